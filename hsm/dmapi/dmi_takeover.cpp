// Takeover of an orphaned DMAPI session.
#include "hsm/dmapi/dmi_takeover.h"

#include <cerrno>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_clear.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Assumes the session registered under a name, answers the events still pending on it, clears what
// is left, and then destroys the session or keeps it. Both variants start with assume() and share
// answerByTableA(). The older one fetches and answers one event at a time, while the progressive
// one fetches batches and walks each batch twice, mounts first. The facade remembers one current
// session id for the process, so every path that tried to assume a session ends by setting it: to
// the assumed session on reuse, otherwise back to the caller's.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Entry and exit of an operation in the trace (errno kept).
struct EnterExit : TREnterExit<char> {
    // __LINE__ is this constructor's own line whichever function is traced, so name alone tells
    // the operations apart.
    explicit EnterExit(const char *name) : TREnterExit<char>(trSrcFile, __LINE__, name) {}
};

// err comes in as a value, so the caller's errno is read before hsmWhoAmI or the trace can change
// it.
void trace(const char *fn, const char *what, int err) {
    if (TR_SMSESS)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS, "(%s:%s): %s: %s\n", hsmWhoAmI(nullptr), fn,
                                       what, strerror(err));
}

void log9184(int reason) {
    trNlsLogPrintf(trSrcFile, __LINE__, TR_DMI, 9184, hsmWhoAmI(nullptr), strerror(reason));
}

bool sameToken(dm_token_t a, dm_token_t b) { return a.lo == b.lo && a.hi == b.hi; }

// The common start: 1 with the assumed session in *assumed, 0 when no
// session carries the name (result 0), -1 on failure (result in *rc).
int assume(uint64_t callerSid, const char *name, uint64_t *assumed, int *rc) {
    uint64_t old = 0;
    if (dmiGetSidByName(name, old, 0) != 0) {
        *rc = -1;
        return -1;
    }
    if (old == 0) {
        *rc = 0;
        return 0;
    }
    // Passing old asks for that session, with its queued events, to be taken over instead of a
    // fresh one being made.
    uint64_t sid = XDSMAPI::getXDSMAPI()->createSession(old, name, 1);
    if (sid == 0) {
        // Logging and setSID may change errno, so it is saved here and put back for the caller.
        int err = errno;
        char o[DMI_ID_TEXT_SIZE];
        trNlsLogPrintf(trSrcFile, __LINE__, TR_DMI, 9531, hsmWhoAmI(nullptr),
                       dmiSessionIDToString(old, o), hsmWhoAmI(nullptr), strerror(err));
        XDSMAPI::getXDSMAPI()->setSID(callerSid);
        errno = err;
        *rc = -1;
        return -1;
    }
    *assumed = sid;
    return 1;
}

// Table A: the answer of every event the mount pass does not answer.
void answerByTableA(uint64_t sid, const dm_eventmsg_t *msg, size_t length, bool olderMount) {
    dm_token_t token = msg->ev_token;
    uint32_t mode = 0;
    switch (msg->ev_type) {
    case DM_EVENT_MOUNT:
        // The progressive variant passes false because answerMount has already used this token; a
        // second answer must not follow.
        if (!olderMount)
            return;
        if (!dmiEventModeWord(msg, length, &mode))
            mode = 0;
        // An exact match, unlike the bit test for unmounts: mode 12 contains 8 but is still
        // refused. An unreadable mode counts as 0 and is refused too.
        if (mode == 8)
            dmiRespondEventDontCare(sid, token);
        else
            dmiRespondEventAbort(sid, token, EACCES);
        return;
    case DM_EVENT_PREUNMOUNT:
        // An unreadable mode is taken as 4 and so refused. Otherwise bit 4 decides: mode 6 is
        // refused, mode 3 is let through.
        if (!dmiEventModeWord(msg, length, &mode))
            mode = 4;
        if (mode & 4)
            dmiRespondEventAbort(sid, token, EACCES);
        else
            dmiRespondEventOk(sid, token);
        return;
    case DM_EVENT_READ:
    case DM_EVENT_WRITE:
    case DM_EVENT_TRUNCATE: {
        // The offset is compared with length before the subtraction, which would wrap otherwise:
        // length 100 and offset 120 stop at the second test. The data serves the trace only; the
        // answer is the same without it.
        if (TR_SMSESS && msg->ev_data.vd_offset >= sizeof(dm_eventmsg_t) &&
            msg->ev_data.vd_offset <= length &&
            length - msg->ev_data.vd_offset >= sizeof(dm_data_event_t)) {
            dm_data_event_t data;
            memcpy(&data, reinterpret_cast<const char *>(msg) + msg->ev_data.vd_offset,
                   sizeof data);
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS,
                                           "(%s:takeover): data event %u at %lld, %llu bytes\n",
                                           hsmWhoAmI(nullptr), msg->ev_type,
                                           static_cast<long long>(data.de_offset),
                                           static_cast<unsigned long long>(data.de_length));
        }
        dmiRespondEventAbort(sid, token, EACCES);
        return;
    }
    case DM_EVENT_USER:
        // A user event with the invalid token has no one waiting for a reply.
        if (!sameToken(token, DM_INVALID_TOKEN))
            dmiRespondEventAbort(sid, token, EACCES);
        return;
    default:
        dmiRespondEventAbort(sid, token, EACCES);
        return;
    }
}

// Table B: a mount event in the first pass of the progressive variant.
void answerMount(uint64_t sid, const dm_eventmsg_t *msg, size_t length, bool reuse) {
    uint32_t mode = 0;
    if (!dmiEventModeWord(msg, length, &mode))
        mode = 0;
    // Mode 8 comes before reuse. Any other mount, one with an unreadable mode included, goes ahead
    // only if the session is to live on.
    if (mode == 8)
        dmiRespondEventDontCare(sid, msg->ev_token);
    else if (reuse)
        dmiRespondEventOk(sid, msg->ev_token);
    else
        dmiRespondEventAbort(sid, msg->ev_token, EACCES);
}

// Calls fn on each message of the rlen bytes of buf, following the links
// while each message lies within them.
template <typename Fn> void eachMessage(const char *buf, size_t rlen, Fn fn) {
    size_t at = 0;
    while (at <= rlen && rlen - at >= sizeof(dm_eventmsg_t)) {
        auto *msg = reinterpret_cast<const dm_eventmsg_t *>(buf + at);
        uint32_t link = msg->_link;
        // With rlen 300 and a first link of 120, fn gets 120 bytes, and a second message with link
        // 0 gets the remaining 180. A link past the end also yields the remainder, and the walk
        // stops after it.
        size_t limit = link != 0 && link <= rlen - at ? link : rlen - at;
        fn(msg, limit);
        if (link == 0 || link > rlen - at || link % alignof(dm_eventmsg_t) != 0)
            break;
        at += link;
    }
}

int destroyAndRestore(uint64_t callerSid, uint64_t assumed) {
    int rc = 0;
    if (!XDSMAPI::getXDSMAPI()->destroySession(assumed, 0)) {
        trace("dmiRecoverObsoletedSession", "destroy of the assumed session failed", errno);
        rc = -1;
    }
    // Done even when the destroy failed, so the facade does not go on using the assumed session.
    XDSMAPI::getXDSMAPI()->setSID(callerSid);
    return rc;
}

} // namespace

int dmiRecoverObsoletedSession(uint64_t callerSid, const char *name, int reuse) {
    // Without an option block the older variant runs.
    if (optionsP != nullptr && optionsP->hsmprogressivedaemonstart == 1)
        return dmiRecoverObsoletedSession_63(callerSid, name, reuse);
    return dmiRecoverObsoletedSession_62(callerSid, name, reuse);
}

int dmiRecoverObsoletedSession_62(uint64_t callerSid, const char *name, int /*reuse*/) {
    EnterExit guard("dmiRecoverObsoletedSession_62");
    uint64_t sid = 0;
    int rc = 0;
    if (assume(callerSid, name, &sid, &rc) <= 0)
        return rc;
    char *buf = static_cast<char *>(VUD_MALLOC(DMI_TAKEOVER_ONE_EVENT));
    if (buf == nullptr) {
        log9184(ENOMEM);
        destroyAndRestore(callerSid, sid);
        return -1;
    }
    for (;;) {
        size_t rlen = 0;
        // The loop's only way out is a failed fetch; EAGAIN means the queue is empty and is the
        // normal end.
        if (!XDSMAPI::getXDSMAPI()->getEvents(sid, 1, 0, DMI_TAKEOVER_ONE_EVENT, buf, &rlen))
            break;
        if (rlen > DMI_TAKEOVER_ONE_EVENT)
            rlen = DMI_TAKEOVER_ONE_EVENT;
        if (rlen >= sizeof(dm_eventmsg_t))
            answerByTableA(sid, reinterpret_cast<const dm_eventmsg_t *>(buf), rlen, true);
    }
    if (errno != EAGAIN)
        trace("dmiRecoverObsoletedSession_62", "the session could not be cleaned", errno);
    VUD_FREE(buf);
    unsigned count = 0;
    // A failure here is only traced: the result depends on the destroy alone.
    if (dmiClearAllEvents(sid, 1, count) != 0)
        trace("dmiRecoverObsoletedSession_62", "clearing the session failed", errno);
    return destroyAndRestore(callerSid, sid);
}

int dmiRecoverObsoletedSession_63(uint64_t callerSid, const char *name, int reuse) {
    EnterExit guard("dmiRecoverObsoletedSession_63");
    uint64_t sid = 0;
    int rc = 0;
    if (assume(callerSid, name, &sid, &rc) <= 0)
        return rc;
    size_t size = DMI_TAKEOVER_ALL_EVENTS;
    char *buf = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(size)));
    if (buf == nullptr) {
        log9184(ENOMEM);
        destroyAndRestore(callerSid, sid);
        return -1;
    }
    // Starts as the caller's wish and can only turn false: a session whose events could not be
    // read or cleared is destroyed, not reused.
    bool keep = reuse != 0;
    // A library that hands out only what fits leaves the rest queued: the
    // fetch is repeated until nothing is pending, so that no event of the
    // orphan outlives the takeover.
    for (unsigned batch = 0;; ++batch) {
        size_t rlen = 0;
        bool ok;
        for (;;) {
            rlen = 0;
            ok = XDSMAPI::getXDSMAPI()->getEvents(sid, 0, 0, size, buf, &rlen);
            if (ok || errno != E2BIG)
                break;
            // The contents need no copying, since the failed fetch is repeated: 102400 bytes
            // become 204800, then 409600. The larger size stays for later batches.
            VUD_FREE(buf);
            size *= 2;
            buf = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(size)));
            if (buf == nullptr) {
                log9184(ENOMEM);
                destroyAndRestore(callerSid, sid);
                return -1;
            }
        }
        if (!ok) {
            if (errno != EAGAIN) {
                trace("dmiRecoverObsoletedSession_63", "the events could not be read", errno);
                keep = false;
            }
            break;
        }
        if (rlen > size)
            rlen = size;
        eachMessage(buf, rlen, [&](const dm_eventmsg_t *msg, size_t length) {
            if (msg->ev_type == DM_EVENT_MOUNT)
                answerMount(sid, msg, length, keep);
        });
        // The second pass sees the mounts again and skips them, because olderMount is false.
        eachMessage(buf, rlen, [&](const dm_eventmsg_t *msg, size_t length) {
            answerByTableA(sid, msg, length, false);
        });
    }
    VUD_FREE(buf);
    unsigned count = 0;
    if (dmiClearAllEvents(sid, 0, count) != 0) {
        trace("dmiRecoverObsoletedSession_63", "clearing the tokens failed", errno);
        keep = false;
    }
    if (keep) {
        // callerSid is not restored here, and its session is not destroyed either.
        XDSMAPI::getXDSMAPI()->setSID(sid);
        return 0;
    }
    return destroyAndRestore(callerSid, sid);
}
