// The system log.
#include "platform/system_log.h"

#include <syslog.h>

// Printing through "%s" keeps percent signs in the text literal.
void psLogMsg(short severity, const char *text, int enabled) {
    if (!enabled || severity != 7 || !text)
        return;
    syslog(LOG_ERR, "%s", text);
}
