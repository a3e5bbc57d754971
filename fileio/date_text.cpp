#include "fileio/date_text.h"

#include <cstdio>

#include "foundation/dates.h"
#include "messages/display_formats.h"

char *dateNfTimeToString(const nfDate *date, char *out) {
    snprintf(out, 9, "%02u%c%02u%c%02u", date->hour % 100u, time_sep, date->minute % 100u, time_sep,
             date->second % 100u);
    return out;
}
