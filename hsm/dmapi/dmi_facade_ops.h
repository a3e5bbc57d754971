// The facade operations the daemon-session code calls, in one place: each
// is one call of the DMAPI facade's operation of the same name, with its
// result convention (1 or 0 with errno; a session id, 0 on failure).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "emulation/dmapi/dmapi.h"
#include "hsm/dmapi/xdsm_handle.h"

namespace dmiops {

inline XDSMAPI *facade() { return XDSMAPI::getXDSMAPI(); }

// A new session (taking over oldSid when not 0) with info; the facade
// remembers it.  With force 0 a session the facade already remembers is
// returned as it is.
inline uint64_t createSession(uint64_t oldSid, const char *info, int force) {
    XDSMAPI *f = facade();
    if (force != 1 && f->getSID() != 0)
        return f->getSID();
    char text[XDSM_SESSION_INFO_SIZE];
    snprintf(text, sizeof text, "%s", info != nullptr ? info : "");
    dm_sessid_t sid = DM_NO_SESSION;
    if (dm_create_session(oldSid, text, &sid) != 0)
        return 0;
    f->setSID(sid);
    return sid;
}

inline int destroySession(uint64_t sid, int /*anyProcess*/) {
    if (sid == DM_NO_SESSION) {
        errno = EINVAL;
        return 1;
    }
    if (dm_destroy_session(sid) != 0)
        return 0;
    if (facade()->getSID() == sid)
        facade()->setSID(0);
    return 1;
}

inline int getEvents(uint64_t sid, unsigned maxMsgs, unsigned flags, size_t bufLen, void *buf,
                     size_t *rlen) {
    return dm_get_events(sid, maxMsgs, flags, bufLen, buf, rlen) == 0 ? 1 : 0;
}

inline int respondEvent(uint64_t sid, dm_token_t token, dm_response_t response, int reterror) {
    return dm_respond_event(sid, token, response, reterror, 0, nullptr) == 0 ? 1 : 0;
}

inline int getAllTokens(uint64_t sid, unsigned nelem, dm_token_t *tokens, unsigned *nelemp) {
    return dm_getall_tokens(sid, nelem, tokens, nelemp) == 0 ? 1 : 0;
}

inline int findEventMsg(uint64_t sid, dm_token_t token, size_t bufLen, void *buf, size_t *rlen) {
    return dm_find_eventmsg(sid, token, bufLen, buf, rlen) == 0 ? 1 : 0;
}

inline int requestRight(uint64_t sid, const xdsm_handle_t &h, dm_token_t token, unsigned flags,
                        dm_right_t right) {
    return dm_request_right(sid, h.hanp, h.hlen, token, flags, right) == 0 ? 1 : 0;
}

inline int releaseRight(uint64_t sid, const xdsm_handle_t &h, dm_token_t token) {
    return dm_release_right(sid, h.hanp, h.hlen, token) == 0 ? 1 : 0;
}

inline int queryRight(uint64_t sid, const xdsm_handle_t &h, dm_token_t token, dm_right_t *right) {
    return dm_query_right(sid, h.hanp, h.hlen, token, right) == 0 ? 1 : 0;
}

// The library's result, -1 on failure.
inline int sendMsg(uint64_t target, dm_msgtype_t type, size_t len, void *buf) {
    if (target == DM_NO_SESSION || (buf == nullptr && len != 0)) {
        errno = EINVAL;
        return -1;
    }
    return dm_send_msg(target, type == DM_MSGTYPE_SYNC ? DM_MSGTYPE_SYNC : DM_MSGTYPE_ASYNC, len,
                       buf);
}

} // namespace dmiops
