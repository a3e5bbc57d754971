// Event answers, access rights with retries, and the ping.
#include "hsm/dmapi/dmi_answer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "hsm/common/program_identity.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "messages/trace.h"

// Wraps the DMAPI calls that answer events, obtain access rights and send pings, and turns their
// outcome into 0 or -1 with errno. The three respond functions go through one helper and differ in
// the response code, the error number and whether a failure is logged. dmiRequestRight first drops
// what the token holds and then hands over to dmiTakeRight, which runs the retry loop. The sleep
// between tries is a replaceable function pointer shared by all callers.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

void realSleep(unsigned milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time still left back into left, so after a signal the loop sleeps only
    // the remainder. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Atomic, so dmiSetRightSleep can swap it while another thread is retrying; each retry loads it
// again.
std::atomic<dmiSleepFn> rightSleep{realSleep};

void log9518(uint64_t sid, dm_token_t token, int reason) {
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9518,
                   hsmWhoAmI(nullptr), dmiSessionIDToString(sid, s), dmiTokenToString(token, t),
                   strerror(reason));
}

int answer(const char *name, uint64_t sid, dm_token_t token, dm_response_t response,
           int reterror, bool logFailure) {
    char t[DMI_ID_TEXT_SIZE];
    if (XDSMAPI::getXDSMAPI()->respondEvent(sid, token, response, reterror))
        return 0;
    // Saved at once because the trace and log calls may change errno; it is put back before the
    // return.
    int err = errno;
    if (TR_SMSESS)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS, "(%s:%s): answer of token %s failed: %s\n",
                                       hsmWhoAmI(nullptr), name, dmiTokenToString(token, t),
                                       strerror(err));
    if (logFailure)
        log9518(sid, token, err);
    errno = err;
    return -1;
}

} // namespace

// A failed ok answer does not log 9518; it shows only in the trace and in the result.
int dmiRespondEventOk(uint64_t sid, dm_token_t token) {
    return answer("dmiRespondEventOk", sid, token, DM_RESP_CONTINUE, 0, false);
}

int dmiRespondEventAbort(uint64_t sid, dm_token_t token, int reterror) {
    return answer("dmiRespondEventAbort", sid, token, DM_RESP_ABORT, reterror, true);
}

int dmiRespondEventDontCare(uint64_t sid, dm_token_t token) {
    return answer("dmiRespondEventDontCare", sid, token, DM_RESP_DONTCARE, 0, true);
}

void dmiSetRightSleep(dmiSleepFn sleep) { rightSleep.store(sleep != nullptr ? sleep : realSleep); }

int dmiRequestRight(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token,
                    dm_right_t right, int tries, const char *caller) {
    char r[DMI_ID_TEXT_SIZE];
    const char *who = caller != nullptr ? caller : "";
    dm_right_t held = DM_RIGHT_NULL;
    if (XDSMAPI::getXDSMAPI()->queryRight(sid, handle, token, &held)) {
        // A failed release is only traced, and the request below is made all the same.
        if (held != DM_RIGHT_NULL && !XDSMAPI::getXDSMAPI()->releaseRight(sid, handle, token) && TR_SMSESS)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS, "(%s:%s): release of %s failed: %s\n",
                                           hsmWhoAmI(nullptr), who, dmiRightToString(held, r),
                                           strerror(errno));
    } else if (errno != ENOENT && TR_SMSESS) {
        TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS, "(%s:%s): query of the right failed: %s\n",
                                       hsmWhoAmI(nullptr), who, strerror(errno));
    }
    // Giving back was the whole job, so tries is not looked at here and even 0 is accepted.
    if (right == DM_RIGHT_NULL)
        return 0;
    return dmiTakeRight(sid, handle, token, right, tries, caller);
}

int dmiTakeRight(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token, dm_right_t right,
                 int tries, const char *caller) {
    char r[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    const char *who = caller != nullptr ? caller : "";
    // retries is at least 1 when it is compared with tries, so without this test a count of 0 or
    // less would never match and a busy file would be retried without limit.
    if (tries <= 0) {
        errno = 0;
        return -1;
    }
    unsigned delay = 1;
    int retries = 0;
    int err = 0;
    for (;;) {
        if (XDSMAPI::getXDSMAPI()->requestRight(sid, handle, token, DM_RR_WAIT, right)) {
            if (TR_SMSESS)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS, "(%s:%s): %s granted after %d tries\n",
                                               hsmWhoAmI(nullptr), who,
                                               dmiRightToString(right, r), retries + 1);
            return 0;
        }
        err = errno;
        // Only these three errors count as a busy file; another error ends the loop at once,
        // without a sleep.
        if (err != EINTR && err != EAGAIN && err != EBUSY)
            break;
        ++retries;
        rightSleep.load()(delay);
        // The sleeps run 1, 2, 4 up to 32768 ms and then start again at 1. With tries 3 a busy
        // file costs 1 + 2 + 4 = 7 ms, with tries 16 it costs 65535 ms.
        delay = delay > 30000 ? 1 : delay * 2;
        // Tested after the sleep, so the last failed try is followed by its sleep too.
        if (retries == tries)
            break;
    }
    if (TR_SMSESS)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS,
                                       "(%s:%s): %s for token %s not granted: errno %d (%s), "
                                       "%d tries\n",
                                       hsmWhoAmI(nullptr), who, dmiRightToString(right, r),
                                       dmiTokenToString(token, t), err, strerror(err), tries);
    errno = err;
    return -1;
}

int dmiSendPing(uint64_t sender, uint64_t receiver, const char *text) {
    if (receiver == DM_NO_SESSION) {
        errno = EINVAL;
        return -1;
    }
    xdsm_usermsg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.kind = XDSM_EVENT_USER_PING;
    msg.sid = sender;
    // The memset above leaves the last byte zero, so a text of 64 or more characters is cut to 63
    // and still ends properly.
    if (text != nullptr)
        strncpy(msg.text, text, sizeof msg.text - 1);
    char s[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | TR_RECOV), 9439,
                   msg.text, dmiSessionIDToString(receiver, s));
    // The ping is asynchronous, so 0 means that the message was sent, not that the receiver has
    // handled it.
    if (XDSMAPI::getXDSMAPI()->sendMsg(receiver, DM_MSGTYPE_ASYNC, sizeof msg, &msg) < 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9433,
                       hsmWhoAmI(nullptr), err);
        errno = err;
        return -1;
    }
    return 0;
}
