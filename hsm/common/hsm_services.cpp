// Services of the space-management layer that the base layers call:
// formatted text in fresh memory and whether space management is installed
// (the login callback is in console_login.cpp).
#include "hsm/common/hsm_services.h"

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/shell_commands.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_file.h"
#include "messages/messages.h"
#include "messages/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

static const char trSrcFile[] = __FILE_NAME__;

int vudDestroySession(uint64_t sid) {
    return dmiCloseSession(sid == 0 ? dmiGetSid() : sid, 0);
}

char *mprintf(const char *format, ...) {
    static_assert(MPRINTF_BUFFER_SIZE > 1);
    char *buffer = static_cast<char *>(VUD_MALLOC(MPRINTF_BUFFER_SIZE));
    if (buffer == nullptr) {
        osmerrno = OSM_NO_MEMORY;
        return nullptr;
    }
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, MPRINTF_BUFFER_SIZE, format, args);
    va_end(args);
    if (length < 0) {
        VUD_FREE(buffer);
        return nullptr;
    }
    if (static_cast<unsigned>(length) >= MPRINTF_BUFFER_SIZE - 1) {
        // A text this long means a caller lost control of its data: stop
        // before anything acts on a cut text.
        char *text = nullptr;
        nlLogMessage(&text, 9171, buffer);
        TRACE(TR_SM, "%s", text ? text : buffer);
        abort();
    }
    char *copy = StrDup(buffer);
    VUD_FREE(buffer);
    if (copy == nullptr)
        osmerrno = OSM_NO_MEMORY;
    return copy;
}

int vudTarnwellIsInstalled(const char *fsName) {
    struct stat st;
    if (stat(TARNWELL_RECALL_DAEMON, &st) != 0) {
        TRACE(TR_SM, "vudTarnwellIsInstalled: no.\n");
        return -1;
    }
    if (fsName == nullptr) {
        TRACE(TR_SM, "vudTarnwellIsInstalled: yes.\n");
        return 0;
    }
    int state = getTarnwellState(fsName);
    // Without a DMAPI session (-1) nothing is known of the file system: it
    // does not count as managed.
    bool managed = state > TARNWELL_NONE;
    TRACE(TR_SM, "vudTarnwellIsInstalled(%s): %s, tarnWellState(%d).\n", fsName,
          managed ? "yes" : "no", state);
    return managed ? 0 : -1;
}
