// The frame every facade operation shares: the gate, the refusal of an
// argument, and the report of the one library call.
#pragma once

#include <cerrno>

#include "hsm/dmapi/xdsmapi.h"
#include "messages/trace.h"

// The gate: ENXIO and the failure value when the service is not up.
#define XDSM_GATE(name, fail)                                                                     \
    do {                                                                                           \
        if (!haveService(name)) {                                                                  \
            errno = ENXIO;                                                                         \
            return fail;                                                                           \
        }                                                                                          \
    } while (0)

// A refused argument: one line, EINVAL, the failure value, no call.
#define XDSM_REFUSE(fail, ...)                                                                     \
    do {                                                                                           \
        TRACE(TR_SMXDSMDETAIL, __VA_ARGS__);                                                      \
        errno = EINVAL;                                                                            \
        return fail;                                                                               \
    } while (0)

// After a library call whose result is rc (-1: failed) and errno err:
// the call line, lastErrno and the error line on failure, errno = err.
// 1 when the call succeeded.
inline int xdsmCallDone(XDSMAPI *facade, const char *trSrc, const char *fn, const char *dmName,
                        long long rc, int err) {
    if (TR_SMXDSM)
        TRACE_Fkt(trSrc, 0)(TR_SMXDSM, "%s: %s, rc: %lld, errno: %d\n", fn, dmName, rc, err);
    if (rc == -1) {
        facade->setLastErrno(err);
        if (TR_SMXDSMDETAIL)
            TRACE_Fkt(trSrc, 0)(TR_SMXDSMDETAIL, "%s: ERROR %s failed errno: %d\n", fn, dmName,
                                err);
        errno = err;
        return 0;
    }
    errno = err;
    return 1;
}
