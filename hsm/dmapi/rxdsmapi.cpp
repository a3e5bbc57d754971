// The facade of a root process: each of the eighteen operations checks its
// arguments and makes one library call.
#include "hsm/dmapi/xdsmapi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "hsm/common/program_identity.h"
#include "hsm/dmapi/xdsm_call.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "hsm/dmapi/xdsm_version.h"
#include "messages/trace.h"

// Turns operations on sessions, tokens and file handles into direct dm_ library calls in the
// calling process. The expected order is initService, createSession, then the operations that take
// the session id. A typical operation passes a service gate, refuses bad arguments, makes its call
// and gives 1, or 0 with errno; createSession gives the session id or 0, and readInvis a byte
// count or -1. The state behind xdsmapip is shared by the methods: createSession records the
// session id and its own pid there, and destroySession consults and clears them. Since errno
// belongs to the result, it is captured before tracing and put back afterwards.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Reduces the int answer of handleIsValid to a bool. getDmattr and getFileAttr do not use this
// check: they test only for a null pointer or a zero length, so a malformed handle reaches the
// library there and is left for it to judge.
bool validHandle(const xdsm_handle_t &handle) {
    return handleIsValid(&handle) != 0;
}

// Serves the detail trace of respondEvent and has no say in what is sent. A value outside 0 to 3
// still yields a string, so the result can go to a %s without a null test.
const char *responseText(int response) {
    switch (response) {
    case 0:
        return "response: invalid";
    case 1:
        return "response: continue";
    case 2:
        return "response: abort";
    case 3:
        return "response: dontcare";
    default:
        return "response: unknown";
    }
}

} // namespace

// The flag goes into the state behind xdsmapip, not into a member of this class, so that state
// must already exist when this body runs; the base class part is constructed before it.
RXDSMAPI::RXDSMAPI(dm_boolean_t root) {
    xdsmapip->root = root;
}

// Can be called repeatedly: once the service is initialized, further calls return 1 without
// touching the library. Otherwise the verdict on the library's answer, version string included, is
// left to xdsmInitServiceCheck, whose result is returned unchanged.
int RXDSMAPI::initService() {
    static const char fn[] = "RXDSMAPI::initService";
    XdsmEnterExit guard(fn);
    if (isInitialized() == 1) {
        xdsmTraceInit("(%s:%s): DMAPI service already initialized\n", fn);
        return 1;
    }
    char *version = nullptr;
    // Cleared so that the errno handed to the check below comes from dm_init_service and not from
    // some earlier, unrelated call. A successful library call need not reset errno itself.
    errno = 0;
    int rc = dm_init_service(&version);
    return xdsmInitServiceCheck(this, fn, rc, errno, version);
}

// Gives the session id, or 0 with errno on failure. Without force equal to 1 an existing session
// is returned as it is, and oldSid and sessionInfo then have no effect. With force 1 the new id
// replaces the stored one, and the earlier session is not destroyed here, so a caller that still
// needs its id must keep it.
dm_sessid_t RXDSMAPI::createSession(dm_sessid_t oldSid, const char *sessionInfo, int force) {
    static const char fn[] = "RXDSMAPI::createSession";
    XdsmEnterExit guard(fn);
    XDSM_GATE("createSession", 0);
    XdsmIdText idText;
    TRACE(TR_SMXDSMDETAIL, "%s: sessionInfoP: >%s< oldSessionId: %s\n", fn,
          sessionInfo != nullptr ? sessionInfo : "(null)", idText.sid(oldSid));
    dm_sessid_t current = getSID();
    // Only the exact value 1 forces a new session; any other nonzero force behaves like 0.
    if (current != 0 && force != 1) {
        TRACE(TR_SMXDSMDETAIL, "%s: WARNING session already exists\n", fn);
        return current;
    }
    char info[XDSM_SESSION_INFO_SIZE];
    if (sessionInfo == nullptr) {
        // A session needs some text to be recognised by, so a null sessionInfo becomes the decimal
        // process id; pid 4711 gives the string "4711".
        snprintf(info, sizeof info, "%d", static_cast<int>(getpid()));
        TRACE(TR_SMXDSMDETAIL, "%s: WARNING sess info NULL, using pid\n", fn);
    } else {
        // The search for the terminator stops at the size of info, so a longer string is never
        // scanned to its end. A text of sizeof info - 1 characters still fits whole; one character
        // more gives length == sizeof info and is cut back by one to leave room for the terminator
        // added below.
        size_t length = strnlen(sessionInfo, sizeof info);
        if (length >= sizeof info) {
            length = sizeof info - 1;
            TRACE(TR_SMXDSMDETAIL, "%s: WARNING sessionInfo too long truncating\n", fn);
        }
        memcpy(info, sessionInfo, length);
        info[length] = '\0';
    }
    int pid = static_cast<int>(getpid());
    // Starts as no session, so the variable has a defined value even if the library fails without
    // writing an id.
    dm_sessid_t newSid = DM_NO_SESSION;
    int rc = dm_create_session(oldSid, info, &newSid);
    int err = errno;
    // Any nonzero result counts as a failure here, whereas destroySession and several others test
    // for -1 alone. The stored sid and pid are left untouched on this path, so a failed forced
    // creation keeps the earlier session on record.
    if (rc == -1 || rc != 0) {
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_create_session failed errno: %d\n", fn, err);
        errno = err;
        return 0;
    }
    // Recorded only after the library has succeeded. The pid stored with the id is what
    // destroySession later compares with its caller, which is how it tells the creating process
    // from a forked child that inherited this state.
    xdsmapip->sid.store(newSid);
    xdsmapip->pid.store(pid);
    TRACE(TR_SMXDSMDETAIL, "%s: succeeded -> newSid: %s\n", fn, idText.sid(newSid));
    errno = err;
    return newSid;
}

// Gives 0 only when the gate refuses or the library call fails. The cases where there is nothing
// for this caller to destroy, a foreign process or DM_NO_SESSION, give 1, so a result of 1 does
// not prove that a session was removed.
int RXDSMAPI::destroySession(dm_sessid_t sid, int anyProcess) {
    static const char fn[] = "RXDSMAPI::destroySession";
    XdsmEnterExit guard(fn);
    int pid = static_cast<int>(getpid());
    // A child made by fork carries a copy of the state, and its cleanup must not end the session
    // its parent still uses. If pid 100 created the session and pid 101 calls with anyProcess 0,
    // the call stops here with 1; a nonzero anyProcess lifts the restriction. The test precedes
    // the gate, so it applies even when no service is available.
    if (pid != xdsmapip->pid.load() && anyProcess == 0) {
        TRACE(TR_SMXDSMDETAIL, "%s: WARNING xdsmapip->pid(%d) != the caller's pid(%d)\n", fn,
              xdsmapip->pid.load(), pid);
        return 1;
    }
    XDSM_GATE("destroySession", 0);
    XdsmIdText idText;
    TRACE(TR_SMXDSMDETAIL, "%s: sessionId: %s\n", fn, idText.sid(sid));
    if (sid == DM_NO_SESSION) {
        TRACE(TR_SMXDSMDETAIL, "%s: WARNING sessionId = DM_NO_SESSION\n", fn);
        // The one path that sets an error code yet returns 1: the caller can tell from errno that
        // no session was named, while cleanup code that looks at the result alone carries on.
        errno = EINVAL;
        return 1;
    }
    int rc = dm_destroy_session(sid);
    int err = errno;
    TRACE(TR_SMXDSM, "%s: dm_destroy_session(), rc: %d, errno: %d\n", fn, rc, err);
    if (rc == -1) {
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_destroy_session() failed, errno: %d\n", fn, err);
        errno = err;
        return 0;
    }
    // Clears the stored id only if it is still the one just destroyed, in a single atomic step.
    // With 7 stored, destroying 5 leaves 7 in place; destroying 7 sets it to 0, after which
    // createSession no longer finds an existing session. A session stored by another thread in the
    // meantime survives for the same reason.
    dm_sessid_t expected = sid;
    xdsmapip->sid.compare_exchange_strong(expected, 0);
    errno = err;
    return 1;
}

// Fills tokenbufp, an array of the caller's with room for nelem tokens, and puts the count in
// *nelemp. Both pointers are required, even when nelem is 0.
int RXDSMAPI::getAllTokens(dm_sessid_t sid, unsigned nelem, dm_token_t *tokenbufp,
                           unsigned *nelemp) {
    static const char fn[] = "RXDSMAPI::getAllTokens";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getAllTokens", 0);
    if (tokenbufp == nullptr || nelemp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null sidbufp or nelemp\n", fn);
    int rc = dm_getall_tokens(sid, nelem, tokenbufp, nelemp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_getall_tokens", rc, errno))
        return 0;
    if (TR_SMXDSMDETAIL) {
        int saved = errno;
        XdsmIdText idText;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s has %u tokens\n", fn, idText.sid(sid), *nelemp);
        // Bounded by the reported count and by the array's capacity: with nelem 4 and a count of
        // 6, entries 0 to 3 are traced and nothing past the caller's array is read.
        for (unsigned i = 0; i < *nelemp && i < nelem; i++)
            TRACE(TR_SMXDSMDETAIL, " entry: %u token: %s\n", i, idText.token(tokenbufp[i]));
        errno = saved;
    }
    return 1;
}

// An empty value still needs a non-null bufp, because the pointer is checked whatever buflen says.
// A nonzero setdtime is passed through for the library to act on.
int RXDSMAPI::setDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                        dm_attrname_t *attrnamep, int setdtime, size_t buflen, void *bufp) {
    static const char fn[] = "RXDSMAPI::setDmattr";
    XdsmEnterExit guard(fn);
    XDSM_GATE("setDmattr", 0);
    if (!validHandle(handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (attrnamep == nullptr || bufp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    // The precision in %.8s bounds the read: an attribute name may fill its eight bytes without a
    // terminator, and a plain %s would run on past it.
    TRACE(TR_SMXDSMDETAIL, "%s: attrname>%.8s<, setdtim: %d, blen: %zu, bufP: %p\n", fn,
          reinterpret_cast<const char *>(attrnamep->an_chars), setdtime, buflen, bufp);
    traceHandle(&handle, "handle");
    int rc = dm_set_dmattr(sid, handle.hanp, handle.hlen, token, attrnamep, setdtime, buflen,
                           bufp);
    return xdsmCallDone(this, trSrcFile, fn, "dm_set_dmattr", rc, errno);
}

// Looks the attribute up by name and puts its value in bufp and its length in *rlenp. A missing
// attribute is a failure like any other here, so callers that expect it must look at errno after a
// result of 0.
int RXDSMAPI::getDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                        dm_attrname_t *attrnamep, size_t buflen, void *bufp, size_t *rlenp) {
    static const char fn[] = "RXDSMAPI::getDmattr";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getDmattr", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: Error aSid = DM_NO_SESSION\n", fn);
    // One refusal covers the handle and the three pointers, but the message prints the pointers
    // alone. If all three look fine in the trace, the handle was the empty one.
    if (handle.hanp == nullptr || handle.hlen == 0 || attrnamep == nullptr || bufp == nullptr ||
        rlenp == nullptr)
        XDSM_REFUSE(0, "%s: null pointer(s) passed! (%p) (%p) (%p)\n", fn,
                    static_cast<void *>(attrnamep), bufp, static_cast<void *>(rlenp));
    traceHandle(&handle, "handle");
    int rc = dm_get_dmattr(sid, handle.hanp, handle.hlen, token, attrnamep, buflen, bufp, rlenp);
    int err = errno;
    TRACE(TR_SMXDSM, "%s: dm_get_dmattr, rc: %d, errno: %d\n", fn, rc, err);
    if (rc == -1) {
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_get_dmattr failed, errno: %d reason: %s\n", fn,
              err, strerror(err));
        // Both strerror and the tracing may change errno, so the library's code is restored as the
        // last step before returning.
        errno = err;
        return 0;
    }
    errno = err;
    return 1;
}

// Takes setdtime before the name, the reverse of setDmattr, following the parameter order of
// dm_remove_dmattr.
int RXDSMAPI::removeDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                           int setdtime, dm_attrname_t *attrnamep) {
    static const char fn[] = "RXDSMAPI::removeDmattr";
    XdsmEnterExit guard(fn);
    XDSM_GATE("removeDmattr", 0);
    if (!validHandle(handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR no session\n", fn);
    if (attrnamep == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    if (TR_SMXDSMDETAIL) {
        // Two separate text objects, one for each id, so that both strings exist side by side
        // while the single trace call formats them.
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL,
              "%s: sid: %s, token: %s, setdtime: %d, attrnameP: %p, attrname: >%.8s<\n", fn,
              s.sid(sid), t.token(token), setdtime, static_cast<void *>(attrnamep),
              reinterpret_cast<const char *>(attrnamep->an_chars));
    }
    int rc = dm_remove_dmattr(sid, handle.hanp, handle.hlen, token, setdtime, attrnamep);
    return xdsmCallDone(this, trSrcFile, fn, "dm_remove_dmattr", rc, errno);
}

// Asks which hole the library would really make for the wanted range. The answer in *roffp and
// *rlenp may differ from off and len, so a caller should go by the returned range; both are
// meaningful only after a result of 1.
int RXDSMAPI::probeHole(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                        dm_size_t len, dm_off_t *roffp, dm_size_t *rlenp) {
    static const char fn[] = "RXDSMAPI::probeHole";
    XdsmEnterExit guard(fn);
    XDSM_GATE("probeHole", 0);
    if (!validHandle(handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (roffp == nullptr || rlenp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    int rc = dm_probe_hole(sid, handle.hanp, handle.hlen, token, off, len, roffp, rlenp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_probe_hole", rc, errno))
        return 0;
    TRACE(TR_SMXDSMDETAIL, "%s: dm_probe_hole returned offset: %lld, length: %lld\n", fn,
          static_cast<long long>(*roffp), static_cast<long long>(*rlenp));
    return 1;
}

// Hands the range to the library unchanged and returns no adjusted one. probeHole is the method
// that reports which range can be punched.
int RXDSMAPI::punchHole(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                        dm_size_t len) {
    static const char fn[] = "RXDSMAPI::punchHole";
    XdsmEnterExit guard(fn);
    XDSM_GATE("punchHole", 0);
    if (!validHandle(handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    int rc = dm_punch_hole(sid, handle.hanp, handle.hlen, token, off, len);
    return xdsmCallDone(this, trSrcFile, fn, "dm_punch_hole", rc, errno);
}

// Runs one of four combined library calls, picked by form and respond, so that the steps of making
// a stub need a single call. *failedp is passed on to the library to report on the failure; what
// does not apply to the chosen form is ignored, not refused.
int RXDSMAPI::makeStub(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                       dm_attrname_t *rmname, dm_attrname_t *name, size_t buflen, void *bufp,
                       unsigned nelem, dm_region_t *regbufp, dm_off_t off, dm_size_t len,
                       int *failedp, bool respond, int form) {
    static const char fn[] = "RXDSMAPI::makeStub";
    XdsmEnterExit guard(fn);
    // A caller may pass null for failedp; the local variable then takes its place and the code
    // below can write without testing. Zeroing it ahead of the gate means that a refusal leaves 0
    // there and not an old value of the caller's.
    int own = 0;
    if (failedp == nullptr)
        failedp = &own;
    *failedp = 0;
    XDSM_GATE("makeStub", 0);
    if (!validHandle(handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR no session\n", fn);
    // This form uses just the range and the respond flag. It is handled before the pointer check
    // because name and regbufp play no part in it and may be null.
    if (form == XDSM_STUB_PUNCH) {
        int rc = dm_make_stub_punch(sid, handle.hanp, handle.hlen, token, off, len,
                                    respond ? 1 : 0, failedp);
        return xdsmCallDone(this, trSrcFile, fn, "dm_make_stub_punch", rc, errno);
    }
    // An empty region list may come with a null regbufp, but nelem 2 with a null pointer is
    // refused. rmname and bufp are not tested and go to the library as given.
    if (name == nullptr || (nelem != 0 && regbufp == nullptr))
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    traceRegion(nelem, regbufp);
    // This form passes neither the range nor respond to the library, so setting respond has no
    // effect here.
    if (form == XDSM_STUB_RECORDS) {
        int rc = dm_make_stub_records(sid, handle.hanp, handle.hlen, token, rmname, name, buflen,
                                      bufp, nelem, regbufp, failedp);
        return xdsmCallDone(this, trSrcFile, fn, "dm_make_stub_records", rc, errno);
    }
    // The remaining forms share one argument list; respond alone decides which of the two calls is
    // made, and the same choice picks the name reported below.
    int rc = respond ? dm_make_stub_respond(sid, handle.hanp, handle.hlen, token, rmname, name,
                                            buflen, bufp, nelem, regbufp, off, len, failedp)
                     : dm_make_stub(sid, handle.hanp, handle.hlen, token, rmname, name, buflen,
                                    bufp, nelem, regbufp, off, len, failedp);
    return xdsmCallDone(this, trSrcFile, fn, respond ? "dm_make_stub_respond" : "dm_make_stub", rc,
                        errno);
}

// Joins setDmattr and the answer to the event in one library call. The caller has no setdtime
// parameter: the fixed 0 after attrnamep stands in the place where dm_set_dmattr takes it. As in
// makeStub, *failedp may be null and reads 0 after a refusal.
int RXDSMAPI::setDmattrAndRespond(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                                  dm_attrname_t *attrnamep, size_t buflen, void *bufp,
                                  int *failedp) {
    static const char fn[] = "RXDSMAPI::setDmattrAndRespond";
    XdsmEnterExit guard(fn);
    int own = 0;
    if (failedp == nullptr)
        failedp = &own;
    *failedp = 0;
    XDSM_GATE("setDmattrAndRespond", 0);
    if (!validHandle(handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (attrnamep == nullptr || bufp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    int rc = dm_set_dmattr_respond(sid, handle.hanp, handle.hlen, token, attrnamep, 0, buflen,
                                   bufp, failedp);
    return xdsmCallDone(this, trSrcFile, fn, "dm_set_dmattr_respond", rc, errno);
}

// Traces the request before looking for the service, so that a request refused for want of one
// still shows up with its flags, right and token. The service check is therefore written out, with
// ENXIO as its errno.
int RXDSMAPI::requestRight(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                           unsigned flags, dm_right_t right) {
    static const char fn[] = "RXDSMAPI::requestRight";
    XdsmEnterExit guard(fn);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, flags: %x, right: %s, handle: %s, token: %s\n", fn,
              s.sid(sid), flags, RightToString(right), handleHexString(&handle),
              t.token(token));
    }
    if (!haveService("requestRight")) {
        TRACE(TR_SMXDSMDETAIL, "%s: FAILED, no service\n", fn);
        errno = ENXIO;
        return 0;
    }
    if (!validHandle(handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    int rc = dm_request_right(sid, handle.hanp, handle.hlen, token, flags, right);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_request_right", rc, errno))
        return 0;
    TRACE(TR_SMXDSMDETAIL, "%s: right GRANTED\n", fn);
    return 1;
}

// The counterpart of requestRight, with the same early trace. The session is checked before the
// handle here, so when both are bad the session is the one reported.
int RXDSMAPI::releaseRight(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token) {
    static const char fn[] = "RXDSMAPI::releaseRight";
    XdsmEnterExit guard(fn);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, handle: %s, token: %s\n", fn, s.sid(sid),
              handleHexString(&handle), t.token(token));
    }
    if (!haveService("releaseRight")) {
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR no service\n", fn);
        errno = ENXIO;
        return 0;
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (!validHandle(handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    int rc = dm_release_right(sid, handle.hanp, handle.hlen, token);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_release_right", rc, errno))
        return 0;
    TRACE(TR_SMXDSMDETAIL, "%s: succeeded\n", fn);
    return 1;
}

// Fills *statp with the attributes that mask selects; fields outside the mask should not be relied
// on.
int RXDSMAPI::getFileAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                          unsigned mask, dm_stat_t *statp) {
    static const char fn[] = "RXDSMAPI::getFileAttr";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getFileAttr", 0);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, token: %s, mask: %x, statP: %p\n", fn, s.sid(sid),
              t.token(token), mask, static_cast<void *>(statp));
        traceHandle(&handle, "handle");
        traceDmStatMask(mask);
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    // The message names statP, but an empty handle ends up here as well.
    if (handle.hanp == nullptr || handle.hlen == 0 || statp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR statP null\n", fn);
    int rc = dm_get_fileattr(sid, handle.hanp, handle.hlen, token, mask, statp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_get_fileattr", rc, errno))
        return 0;
    if (TR_SMXDSMDETAIL) {
        int saved = errno;
        // The trace works on a copy, so nothing it does can alter the result the caller is about
        // to read. errno is kept across it for the same reason.
        dm_stat_t copy = *statp;
        traceDmStat(sid, handle, token, &copy, mask);
        errno = saved;
    }
    return 1;
}

// mask decides which fields of *attrp are applied, so the caller has to fill in just those. Both
// are traced before the call, which leaves a record of what was asked even if the library refuses
// it.
int RXDSMAPI::setFileAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                          unsigned mask, dm_fileattr_t *attrp) {
    static const char fn[] = "RXDSMAPI::setFileAttr";
    XdsmEnterExit guard(fn);
    XDSM_GATE("setFileAttr", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (!validHandle(handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (attrp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR attrP null\n", fn);
    traceFileAttrMask(mask);
    traceFileAttr(attrp);
    int rc = dm_set_fileattr(sid, handle.hanp, handle.hlen, token, mask, attrp);
    return xdsmCallDone(this, trSrcFile, fn, "dm_set_fileattr", rc, errno);
}

// The read-ahead buffer is unnamed because it is not used: each call reads straight from the
// library at off. A count below len is returned as it is, so callers must advance by the result
// and not by len.
int RXDSMAPI::readInvis(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                        rdmReadAhead_t *, dm_size_t len, void *bufp) {
    // A refusal is -1 with errno, never 0: a caller reading a file for
    // migration takes 0 as its end and would send a short object.
    static const char fn[] = "RXDSMAPI::readInvis";
    XdsmEnterExit guard(fn);
    XDSM_GATE("readInvis", -1);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, token: %s, offset: %lld, length: %llu, bufP: %p\n",
              fn, s.sid(sid), t.token(token), static_cast<long long>(off),
              static_cast<unsigned long long>(len), bufp);
        traceHandle(&handle, "handle");
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(-1, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (bufp == nullptr)
        XDSM_REFUSE(-1, "%s: ERROR bufP null\n", fn);
    if (!validHandle(handle))
        XDSM_REFUSE(-1, "%s: ERROR invalid handle\n", fn);
    dm_ssize_t rc = dm_read_invis(sid, handle.hanp, handle.hlen, token, off, len, bufp);
    int err = errno;
    TRACE(TR_SMXDSM, "%s: dm_read_invis, rc: %lld, errno: %d\n", fn, static_cast<long long>(rc),
          err);
    // No early return is needed: -1 passes through the common exit below, which restores errno and
    // returns it like any count.
    if (rc == -1) {
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_read_invis failed errno: %d\n", fn, err);
    }
    TRACE(TR_SMXDSMDETAIL, "%s: dm_read_invis returned rc: %d\n", fn, static_cast<int>(rc));
    errno = err;
    return static_cast<int>(rc);
}

// The last flag is part of the signature but has no effect here. regbufp is required even for
// nelem 0, unlike in makeStub, so a caller clearing the regions must still pass a valid pointer.
int RXDSMAPI::setRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned nelem,
                        dm_region_t *regbufp, dm_boolean_t *exactflagp, dm_boolean_t) {
    static const char fn[] = "RXDSMAPI::setRegion";
    XdsmEnterExit guard(fn);
    XDSM_GATE("setRegion", 0);
    if (!validHandle(handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR no session\n", fn);
    if (regbufp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null regbufp pointer\n", fn);
    // exactflagp is optional for the caller, but the library call and the trace after it both need
    // a place for the answer.
    dm_boolean_t own = DM_FALSE;
    if (exactflagp == nullptr)
        exactflagp = &own;
    traceRegion(nelem, regbufp);
    int rc = dm_set_region(sid, handle.hanp, handle.hlen, token, nelem, regbufp, exactflagp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_set_region", rc, errno))
        return 0;
    TRACE(TR_SMXDSMDETAIL, "%s: got exactflag %s\n", fn, *exactflagp == 1 ? "true" : "false");
    return 1;
}

// Puts a batch of event messages in bufp and their total length in *rlenp. A result of 0 covers
// every failure of the library call, so a polling caller must use errno to tell an empty queue
// from a real error.
int RXDSMAPI::getEvents(dm_sessid_t sid, unsigned maxmsgs, unsigned flags, size_t buflen,
                        void *bufp, size_t *rlenp) {
    static const char fn[] = "RXDSMAPI::getEvents";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getEvents", 0);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s;
        TRACE(TR_SMXDSMDETAIL,
              "%s: sid: %s, maxmsgs: %u, flags: 0x%x, buflen: %zu, bufp: %p, rlenp %p\n", fn,
              s.sid(sid), maxmsgs, flags, buflen, bufp, static_cast<void *>(rlenp));
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: aSid == DM_NO_SESSION\n", fn);
    if (bufp == nullptr || rlenp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    int rc = dm_get_events(sid, maxmsgs, flags, buflen, bufp, rlenp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_get_events", rc, errno))
        return 0;
    int saved = errno;
    TRACE(TR_SMXDSMDETAIL, "%s: got events buffer length: %zu\n", fn, *rlenp);
    // The index serves only the count in the trace and is dropped on return; callers that need the
    // events one by one must walk bufp themselves.
    xdsm_eventIndex_t index[XDSM_EVENT_INDEX_SIZE] = {};
    // The walk must stay inside the caller's buffer, whatever length was reported: with buflen
    // 4096 and *rlenp 5000 it stops at 4096.
    size_t length = *rlenp < buflen ? *rlenp : buflen;
    int count = analyzeEventBuffer(bufp, length, index, XDSM_EVENT_INDEX_SIZE);
    TRACE(TR_SMXDSMDETAIL, "%s: eventCount: %u\n", fn, static_cast<unsigned>(count));
    errno = saved;
    return 1;
}

// Answers the event that token stands for. No response data is sent, hence the 0 and null at the
// end of the library call. reterror is passed on for any response, without a check that it fits.
int RXDSMAPI::respondEvent(dm_sessid_t sid, dm_token_t token, dm_response_t response,
                           int reterror) {
    static const char fn[] = "RXDSMAPI::respondEvent";
    XdsmEnterExit guard(fn);
    XDSM_GATE("respondEvent", 0);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, token: %s, reterror: %d\n", fn, s.sid(sid),
              t.token(token), reterror);
        TRACE(TR_SMXDSMDETAIL, " %s\n", responseText(static_cast<int>(response)));
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    int rc = dm_respond_event(sid, token, response, reterror, 0, nullptr);
    int err = errno;
    TRACE(TR_SMXDSM, "(%s): dm_respond_event, rc: %d, errno: %d\n", fn, rc, err);
    if (rc == -1) {
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_respond_event failed errno: %d, reason(%s)\n", fn,
              err, strerror(err));
        errno = err;
        return 0;
    }
    errno = err;
    return 1;
}

// Creates the event and requests the right on handle in one library call. The result and *rightErr
// are separate answers: 1 says that the event exists, and the caller must read *rightErr to learn
// about the right.
int RXDSMAPI::createUserEventWithRight(dm_sessid_t sid, size_t msglen, void *msgdatap,
                                       xdsm_handle_t handle, dm_right_t right,
                                       dm_token_t *tokenp, int *rightErr) {
    static const char fn[] = "RXDSMAPI::createUserEventWithRight";
    XdsmEnterExit guard(fn);
    int own = -1;
    if (rightErr == nullptr)
        rightErr = &own;
    *rightErr = -1;
    XDSM_GATE("createUserEventWithRight", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (tokenp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    // An unusable handle is no error here: the event is created without a right and *rightErr
    // stays -1. A caller that looks at the result alone would wrongly believe it holds the right.
    if (!validHandle(handle))
        return createUserEvent(sid, msglen, msgdatap, tokenp);
    int rc = dm_create_userevent_right(sid, msglen, msgdatap, handle.hanp, handle.hlen, right,
                                       tokenp, rightErr);
    return xdsmCallDone(this, trSrcFile, fn, "dm_create_userevent_right", rc, errno);
}

// Adds file reads to the combined creation, with an error code for each of the three in *reads. A
// result of 1 speaks for the event; the caller must check each code before using the matching
// data.
int RXDSMAPI::createUserEventWithReads(dm_sessid_t sid, size_t msglen, void *msgdatap,
                                       xdsm_handle_t handle, dm_right_t right,
                                       dm_token_t *tokenp, int *rightErr,
                                       vud_userevent_reads_t *reads) {
    static const char fn[] = "RXDSMAPI::createUserEventWithReads";
    XdsmEnterExit guard(fn);
    // Without a place for the results or a usable handle the base class takes over. The qualified
    // name matters: an unqualified call would come back to this method and recurse without end.
    // This comes before any write through reads, which may be null.
    if (reads == nullptr || !validHandle(handle))
        return XDSMAPI::createUserEventWithReads(sid, msglen, msgdatap, handle, right, tokenp,
                                                 rightErr, reads);
    // Marks all three reads as not done before anything can refuse. Otherwise a caller might find
    // a leftover 0 in one of them and take unfilled data for a result.
    reads->ur_attrerr = reads->ur_staterr = reads->ur_probeerr = ECANCELED;
    int own = -1;
    if (rightErr == nullptr)
        rightErr = &own;
    *rightErr = -1;
    XDSM_GATE("createUserEventWithReads", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (tokenp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    int rc = dm_create_userevent_reads(sid, msglen, msgdatap, handle.hanp, handle.hlen, right,
                                       tokenp, rightErr, reads);
    return xdsmCallDone(this, trSrcFile, fn, "dm_create_userevent_reads", rc, errno);
}

// Creates an event with no handle or right attached, and is also the fallback of
// createUserEventWithRight. Neither msgdatap nor msglen is checked here; the token in *tokenp is
// for the caller to keep, as respondEvent needs it to finish the event.
int RXDSMAPI::createUserEvent(dm_sessid_t sid, size_t msglen, void *msgdatap,
                              dm_token_t *tokenp) {
    static const char fn[] = "RXDSMAPI::createUserEvent";
    XdsmEnterExit guard(fn);
    XDSM_GATE("createUserEvent", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (tokenp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    int rc = dm_create_userevent(sid, msglen, msgdatap, tokenp);
    int err = errno;
    TRACE(TR_SMXDSM, "(%s): dm_create_userevent, rc: %d, errno: %d\n", fn, rc, err);
    if (rc == -1) {
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_create_userevent failed errno: %d\n", fn, err);
        errno = err;
        return 0;
    }
    errno = err;
    return 1;
}
