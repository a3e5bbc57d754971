// The facade of a process that is not root.  Its operations go through the
// root daemon, whose client side is not built yet: the daemon counts as
// unreachable, so initService fails with EPERM (the wrappers' EACCES) and
// the gate stays closed for every other operation.
#include "hsm/dmapi/xdsmapi.h"

#include <cerrno>
#include <unistd.h>

#include "hsm/dmapi/xdsm_internal.h"
#include "hsm/dmapi/xdsm_version.h"
#include "messages/trace.h"

// Answers DMAPI operations for a process without root rights, all of which currently end in a
// local refusal. Each operation opens a trace guard and, initService aside, asks haveService
// before going further; whatever gets past that ends in unreachable, which records EACCES and
// supplies the 0 that callers read as failure. Only the session operations can answer from local
// state first, using the stored session id and process id.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// What a call of the root daemon answers while it cannot be reached.
int unreachable(XDSMAPI *facade, const char *fn) {
    TRACE(TR_SMXDSMDETAIL, "%s: ERROR the root daemon cannot be reached errno: %d\n", fn, EACCES);
    facade->setLastErrno(EACCES);
    // Set last, so that neither the trace nor setLastErrno can leave another value for the caller.
    errno = EACCES;
    return 0;
}

} // namespace

// Unlike XDSM_GATE this leaves errno as haveService left it. An operation that owes its caller
// ENXIO has to write the test out itself, as getDmattr and readInvis do.
#define UX_GATE(name, fail)                                                                        \
    do {                                                                                           \
        if (!haveService(name))                                                                    \
            return fail;                                                                           \
    } while (0)

UXDSMAPI::UXDSMAPI(dm_boolean_t root) {
    xdsmapip->root = root;
}

int UXDSMAPI::initService() {
    static const char fn[] = "UXDSMAPI::initService";
    XdsmEnterExit guard(fn);
    if (isInitialized() == 1) {
        xdsmTraceInit("(%s:%s): DMAPI service already initialized\n", fn);
        return 1;
    }
    // Hands the shared check a ready-made failure, result -1 with errno EACCES, where the outcome
    // of a real call would go.
    return xdsmInitServiceCheck(this, fn, -1, EACCES, nullptr);
}

dm_sessid_t UXDSMAPI::createSession(dm_sessid_t, const char *, int force) {
    static const char fn[] = "UXDSMAPI::createSession";
    XdsmEnterExit guard(fn);
    UX_GATE("createSession", 0);
    // An existing session is reused unless force is exactly 1. With session 7, force 0 returns 7,
    // while force 1 goes on to the daemon and yields 0.
    if (getSID() != 0 && force != 1)
        return getSID();
    return static_cast<dm_sessid_t>(unreachable(this, fn));
}

int UXDSMAPI::destroySession(dm_sessid_t sid, int) {
    static const char fn[] = "UXDSMAPI::destroySession";
    XdsmEnterExit guard(fn);
    // A process other than the one recorded, such as a forked child, does not own the session, so
    // it reports success and leaves it alone. The test stands before the gate and therefore works
    // with the service down too.
    if (static_cast<int>(getpid()) != xdsmapip->pid.load())
        return 1;
    UX_GATE("destroySession", 0);
    // Having nothing to destroy counts as success, but only once the gate has let the call
    // through.
    if (sid == DM_NO_SESSION)
        return 1;
    return unreachable(this, fn);
}

// Forms a whole method body, so nothing can follow it. The name serves twice:
// UX_FORWARD(setDmattr) traces as "UXDSMAPI::setDmattr" and asks the gate for "setDmattr".
#define UX_FORWARD(name)                                                                           \
    static const char fn[] = "UXDSMAPI::" #name;                                                  \
    XdsmEnterExit guard(fn);                                                                       \
    UX_GATE(#name, 0);                                                                             \
    return unreachable(this, fn)

int UXDSMAPI::getAllTokens(dm_sessid_t, unsigned, dm_token_t *, unsigned *) {
    UX_FORWARD(getAllTokens);
}
int UXDSMAPI::setDmattr(dm_sessid_t, xdsm_handle_t, dm_token_t, dm_attrname_t *, int, size_t,
                        void *) {
    UX_FORWARD(setDmattr);
}
int UXDSMAPI::getDmattr(dm_sessid_t, xdsm_handle_t, dm_token_t, dm_attrname_t *, size_t, void *,
                        size_t *) {
    static const char fn[] = "UXDSMAPI::getDmattr";
    XdsmEnterExit guard(fn);
    // Written out instead of using UX_FORWARD because a closed gate must report ENXIO here.
    if (!haveService("getDmattr")) {
        errno = ENXIO;
        return 0;
    }
    return unreachable(this, fn);
}
int UXDSMAPI::removeDmattr(dm_sessid_t, xdsm_handle_t, dm_token_t, int, dm_attrname_t *) {
    UX_FORWARD(removeDmattr);
}
int UXDSMAPI::probeHole(dm_sessid_t, xdsm_handle_t, dm_token_t, dm_off_t, dm_size_t, dm_off_t *,
                        dm_size_t *) {
    UX_FORWARD(probeHole);
}
int UXDSMAPI::punchHole(dm_sessid_t, xdsm_handle_t, dm_token_t, dm_off_t, dm_size_t) {
    UX_FORWARD(punchHole);
}
int UXDSMAPI::requestRight(dm_sessid_t, xdsm_handle_t, dm_token_t, unsigned, dm_right_t) {
    UX_FORWARD(requestRight);
}
int UXDSMAPI::releaseRight(dm_sessid_t, xdsm_handle_t, dm_token_t) {
    UX_FORWARD(releaseRight);
}
int UXDSMAPI::getFileAttr(dm_sessid_t, xdsm_handle_t, dm_token_t, unsigned, dm_stat_t *) {
    UX_FORWARD(getFileAttr);
}
int UXDSMAPI::setFileAttr(dm_sessid_t, xdsm_handle_t, dm_token_t, unsigned, dm_fileattr_t *) {
    UX_FORWARD(setFileAttr);
}
int UXDSMAPI::readInvis(dm_sessid_t, xdsm_handle_t, dm_token_t, dm_off_t, rdmReadAhead_t *,
                        dm_size_t, void *) {
    static const char fn[] = "UXDSMAPI::readInvis";
    XdsmEnterExit guard(fn);
    if (!haveService("readInvis")) {
        errno = ENXIO;
        return -1;
    }
    // Called for its trace line and error codes only. Its 0 is dropped because for a read 0 is a
    // valid byte count, so failure has to be -1.
    unreachable(this, fn);
    return -1;
}
int UXDSMAPI::setRegion(dm_sessid_t, xdsm_handle_t, dm_token_t, unsigned, dm_region_t *,
                        dm_boolean_t *, dm_boolean_t) {
    UX_FORWARD(setRegion);
}
int UXDSMAPI::getEvents(dm_sessid_t, unsigned, unsigned, size_t, void *, size_t *) {
    UX_FORWARD(getEvents);
}
int UXDSMAPI::respondEvent(dm_sessid_t, dm_token_t, dm_response_t, int) {
    UX_FORWARD(respondEvent);
}
int UXDSMAPI::createUserEvent(dm_sessid_t, size_t, void *, dm_token_t *) {
    UX_FORWARD(createUserEvent);
}
