// Clearing the events and tokens of a session.
#include "hsm/dmapi/dmi_clear.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Empties a DMAPI session by answering its events under fixed rules that depend on event type,
// mode word and reuse mode. dmiClearUndeliveredEvents fetches queued messages one at a time and
// answers each through dmiClearEvent. dmiClearAllEvents can run that step first, then goes through
// the outstanding tokens, looking up the message of each only in reuse mode. Both start with a
// fixed buffer and enlarge it when DMAPI reports E2BIG. An event whose answer fails is left out of
// the count but does not stop the run.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr size_t MSG_BUFFER = 4096;
constexpr unsigned TOKEN_ROOM = 100;

// Entry and exit of an operation in the trace (errno kept).
struct EnterExit : TREnterExit<char> {
    explicit EnterExit(const char *name) : TREnterExit<char>(trSrcFile, __LINE__, name) {}
};

// Keeps errno across the logging, so a caller's error code survives the message.
void log9184(int reason) {
    int saved = errno;
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184,
                   hsmWhoAmI(nullptr), strerror(reason));
    errno = saved;
}

bool sameToken(dm_token_t a, dm_token_t b) { return a.lo == b.lo && a.hi == b.hi; }

// Header plus data of a message, as far as it can be told.
size_t messageLength(const dm_eventmsg_t *msg) {
    // Never less than the header, even when the data area is absent or ends inside it. The offset
    // and length come from the message itself, so the caller must pass a message that is complete
    // in memory.
    size_t end = sizeof(dm_eventmsg_t);
    if (msg->ev_data.vd_offset >= 2) {
        size_t dataEnd = static_cast<size_t>(msg->ev_data.vd_offset) + msg->ev_data.vd_length;
        if (dataEnd > end)
            end = dataEnd;
    }
    return end;
}

} // namespace

bool dmiEventModeWord(const dm_eventmsg_t *msg, size_t length, uint32_t *mode) {
    if (msg == nullptr || length < sizeof(dm_eventmsg_t))
        return false;
    size_t off = msg->ev_data.vd_offset;
    size_t len = msg->ev_data.vd_length;
    // off is compared with length before the subtraction, which is unsigned and would wrap
    // otherwise. With length 200 and offset 198 only 2 bytes remain, so no mode is read.
    if (off < sizeof(dm_eventmsg_t) || len < sizeof(uint32_t) || off > length ||
        length - off < sizeof(uint32_t))
        return false;
    // Copied bytewise because the data offset need not be aligned for a 32-bit read.
    memcpy(mode, reinterpret_cast<const char *>(msg) + off, sizeof(uint32_t));
    return true;
}

bool dmiSessionReuseMode() {
    // optionsP is tested first because the last condition reads through it. The identity only has
    // to contain the name, so a longer program name matches as well.
    return optionsP != nullptr && strstr(hsmWhoAmI(nullptr), "vudrecalld") != nullptr &&
           optionsP->hsmprogressivedaemonstart == 1;
}

// The caller passes reuse in, so dmiClearAllEvents can settle the mode once and apply it to the
// whole run.
static int clearEvent(uint64_t sid, const dm_eventmsg_t *msg, size_t length, dm_token_t token,
                      bool reuse) {
    uint32_t mode = 0;
    switch (msg->ev_type) {
    case DM_EVENT_MOUNT:
        // An unreadable mode becomes 0, which rules out the don't-care answer and leaves the
        // choice to reuse.
        if (!dmiEventModeWord(msg, length, &mode))
            mode = 0;
        // The whole word is compared here, while the preunmount case tests a single bit: mode 12
        // is not a don't-care mount, but it does count as a forced unmount.
        if (mode == 8)
            return dmiRespondEventDontCare(sid, token);
        if (reuse)
            return dmiRespondEventOk(sid, token);
        return dmiRespondEventAbort(sid, token, EACCES);
    case DM_EVENT_PREUNMOUNT:
        // A mode that cannot be read is treated as a forced unmount.
        if (!dmiEventModeWord(msg, length, &mode))
            mode = 4;
        if (mode & 4)
            return dmiRespondEventAbort(sid, token, EACCES);
        return dmiRespondEventOk(sid, token);
    default:
        // No answer is due for this token, yet 0 is returned, so the callers count the event as
        // cleared.
        if (sameToken(token, DM_INVALID_TOKEN))
            return 0;
        return dmiRespondEventAbort(sid, token, EACCES);
    }
}

int dmiClearEvent(uint64_t sid, const dm_eventmsg_t *msg, size_t length, dm_token_t token) {
    if (msg == nullptr || length < sizeof(dm_eventmsg_t)) {
        errno = EINVAL;
        return -1;
    }
    return clearEvent(sid, msg, length, token, dmiSessionReuseMode());
}

int dmiClearEvent(uint64_t sid, const dm_eventmsg_t *msg, dm_token_t token) {
    if (msg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return dmiClearEvent(sid, msg, messageLength(msg), token);
}

int dmiClearUndeliveredEvents(uint64_t sid, unsigned &count) {
    EnterExit guard("dmiClearUndeliveredEvents");
    count = 0;
    size_t size = MSG_BUFFER;
    char *buf = static_cast<char *>(VUD_MALLOC(size));
    if (buf == nullptr) {
        log9184(ENOMEM);
        errno = ENOMEM;
        return -1;
    }
    unsigned received = 0;
    for (;;) {
        size_t rlen = 0;
        // Asks for one message without waiting, so an empty queue fails with EAGAIN instead of
        // blocking.
        bool ok = XDSMAPI::getXDSMAPI()->getEvents(sid, 1, 0, size, buf, &rlen);
        // On E2BIG rlen holds the size needed. The old buffer has no message in it and is freed
        // before the larger one is allocated. The fetch is repeated once; a second failure goes to
        // the common error check below.
        if (!ok && errno == E2BIG && rlen > size) {
            VUD_FREE(buf);
            size = rlen;
            buf = static_cast<char *>(VUD_MALLOC(size));
            if (buf == nullptr) {
                log9184(ENOMEM);
                errno = ENOMEM;
                return -1;
            }
            ok = XDSMAPI::getXDSMAPI()->getEvents(sid, 1, 0, size, buf, &rlen);
        }
        if (!ok) {
            int err = errno;
            // The normal end of the loop: the queue is empty.
            if (err == EAGAIN)
                break;
            char s[DMI_ID_TEXT_SIZE];
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9510,
                           hsmWhoAmI(nullptr), dmiSessionIDToString(sid, s),
                           static_cast<unsigned>(size), static_cast<unsigned>(rlen),
                           strerror(err));
            VUD_FREE(buf);
            errno = err;
            return -1;
        }
        ++received;
        if (rlen > size)
            rlen = size;
        auto *msg = reinterpret_cast<const dm_eventmsg_t *>(buf);
        // The length is tested before ev_token is read, so a message shorter than the header is
        // counted as received but not answered.
        if (rlen >= sizeof(dm_eventmsg_t) && dmiClearEvent(sid, msg, rlen, msg->ev_token) == 0)
            ++count;
    }
    VUD_FREE(buf);
    if (TR_SMSESS)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS,
                                       "(%s:dmiClearUndeliveredEvents): %u received, %u "
                                       "answered\n",
                                       hsmWhoAmI(nullptr), received, count);
    return 0;
}

int dmiClearAllEvents(uint64_t sid, int undelivered, unsigned &count) {
    EnterExit guard("dmiClearAllEvents");
    count = 0;
    bool reuse = dmiSessionReuseMode();
    // count already holds the undelivered events when this returns, and the token loop adds to it.
    // A failure here ends the call before the tokens are touched.
    if (undelivered && dmiClearUndeliveredEvents(sid, count) != 0)
        return -1;
    size_t size = MSG_BUFFER;
    unsigned room = TOKEN_ROOM;
    char *buf = static_cast<char *>(VUD_MALLOC(size));
    auto *tokens = static_cast<dm_token_t *>(VUD_MALLOC(room * sizeof(dm_token_t)));
    // Captures by reference, so it frees the buffers current at the time of the call. errno is set
    // last because freeing may change it.
    auto fail = [&](int err) {
        if (buf != nullptr)
            VUD_FREE(buf);
        if (tokens != nullptr)
            VUD_FREE(tokens);
        errno = err;
        return -1;
    };
    if (buf == nullptr || tokens == nullptr) {
        log9184(ENOMEM);
        return fail(ENOMEM);
    }
    unsigned n = 0;
    bool ok = XDSMAPI::getXDSMAPI()->getAllTokens(sid, room, tokens, &n);
    // On E2BIG n is the number of tokens there are: with 250 outstanding the first call with room
    // for 100 fails and the array is made anew for 250.
    if (!ok && errno == E2BIG && n > room) {
        VUD_FREE(tokens);
        room = n;
        tokens = static_cast<dm_token_t *>(VUD_MALLOC(room * sizeof(dm_token_t)));
        if (tokens == nullptr) {
            log9184(ENOMEM);
            return fail(ENOMEM);
        }
        ok = XDSMAPI::getXDSMAPI()->getAllTokens(sid, room, tokens, &n);
    }
    if (!ok)
        return fail(errno);
    // Keeps the loop inside the array should the reported number exceed its room.
    if (n > room)
        n = room;
    char t[DMI_ID_TEXT_SIZE];
    for (unsigned i = 0; i < n; ++i) {
        // Outside reuse mode the answer does not depend on the event, so the message is not looked
        // up.
        if (!reuse) {
            if (dmiRespondEventAbort(sid, tokens[i], EACCES) == 0)
                ++count;
            continue;
        }
        size_t rlen = 0;
        bool found = XDSMAPI::getXDSMAPI()->findEventMsg(sid, tokens[i], size, buf, &rlen);
        // The enlarged buffer and its size stay in use for the following tokens.
        if (!found && errno == E2BIG && rlen > size) {
            VUD_FREE(buf);
            size = rlen;
            buf = static_cast<char *>(VUD_MALLOC(size));
            if (buf == nullptr) {
                log9184(ENOMEM);
                return fail(ENOMEM);
            }
            found = XDSMAPI::getXDSMAPI()->findEventMsg(sid, tokens[i], size, buf, &rlen);
        }
        // Without a full header the rules cannot be applied; the token stays unanswered and
        // uncounted, and the call can still return 0.
        if (!found || rlen < sizeof(dm_eventmsg_t)) {
            if (TR_SMSESS)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS,
                                               "(%s:dmiClearAllEvents): no message for token "
                                               "%s: %s\n",
                                               hsmWhoAmI(nullptr), dmiTokenToString(tokens[i], t),
                                               strerror(errno));
            continue;
        }
        if (rlen > size)
            rlen = size;
        if (clearEvent(sid, reinterpret_cast<const dm_eventmsg_t *>(buf), rlen, tokens[i], true) ==
            0)
            ++count;
    }
    if (TR_SMSESS)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS, "(%s:dmiClearAllEvents): %u of %u answered\n",
                                       hsmWhoAmI(nullptr), count, n);
    VUD_FREE(buf);
    VUD_FREE(tokens);
    return 0;
}
