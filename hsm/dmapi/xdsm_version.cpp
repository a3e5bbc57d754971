// The check of the DMAPI implementation string.
#include "hsm/dmapi/xdsm_version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hsm/common/program_identity.h"
#include "messages/messages.h"
#include "messages/trace.h"

// Turns the outcome of the service start into the facade's state. A failed call or an
// implementation string that is not accepted leaves an error in both lastErrno and errno and gives
// 0; only an exact match goes on to xdsmSetInitialized. The trace lines on the way share one
// choice of trace class, and none is written when that class is off.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char kBuiltOn[] = "VREX DMAPI 3.20";
const char *const kAccepted[] = {"VREX DMAPI 3.20", "VREX DMAPI 3.30", "VREX DMAPI 3.40"};

// SM wins over SMXDSM, and SMXDSM over DMI. With none of the three on, the result is GENERAL's own
// flag, so 0 tells the callers to skip the trace.
unsigned char initClass() {
    if (TR_SM)
        return TR_SM;
    if (TR_SMXDSM)
        return TR_SMXDSM;
    if (TR_DMI)
        return TR_DMI;
    return TR_GENERAL;
}

} // namespace

void xdsmTraceInit(const char *format, const char *fn, const char *text) {
    unsigned char flag = initClass();
    if (!flag)
        return;
    int saved = errno;
    TRACE(flag, format, hsmWhoAmI(nullptr), fn, text);
    errno = saved;
}

int xdsmInitServiceCheck(XDSMAPI *facade, const char *fn, int rc, int err, const char *version) {
    if (rc == -1) {
        if (err == EACCES)
            err = EPERM;
        facade->setLastErrno(err);
        unsigned char flag = initClass();
        if (flag)
            TRACE(flag, "(%s:%s): ERROR dm_init_service failed rc: %d errno: %d\n",
                  hsmWhoAmI(nullptr), fn, rc, err);
        // Set last, because the trace call above may change errno.
        errno = err;
        return 0;
    }
    const char *shown = version != nullptr ? version : "NULL";
    xdsmTraceInit("(%s:%s): DMAPI VERSION\n", fn);
    xdsmTraceInit("(%s:%s): runtime    : %s\n", fn, shown);
    xdsmTraceInit("(%s:%s): build on   : %s\n", fn, kBuiltOn);
    for (const char *accepted : kAccepted)
        xdsmTraceInit("(%s:%s): supported  : %s\n", fn, accepted);
    bool ok = false;
    // A null version matches nothing and so ends as EINVAL, shown as "NULL".
    for (const char *accepted : kAccepted)
        if (version != nullptr && strcmp(version, accepted) == 0)
            ok = true;
    if (!ok) {
        xdsmTraceInit("(%s:%s): DMAPI VERSION CHECK FAILED\n", fn);
        facade->setLastErrno(EINVAL);
        nlfprintf(stderr, 2171, shown);
        errno = EINVAL;
        return 0;
    }
    xdsmSetInitialized(facade);
    return 1;
}
