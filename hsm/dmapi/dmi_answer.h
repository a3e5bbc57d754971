// Answers to DMAPI events (ok, abort with an errno, don't care), access
// rights requested with waiting and retries, and the user messages the
// daemons send each other over DMAPI (the ping).
#pragma once

#include <cstdint>

#include "emulation/dmapi/dmapi.h"
#include "hsm/dmapi/xdsm_handle.h"

// Kinds of the daemons' user messages.
enum xdsm_eventusertype_t : uint32_t {
    XDSM_EVENT_USER_PING = 1,
    XDSM_EVENT_USER_RECOVER = 2,
    XDSM_EVENT_USER_ADDFS = 3,
    XDSM_EVENT_USER_REMFS = 4,
    XDSM_EVENT_USER_TAKEOVER = 9,
};

// The 76-byte user message: kind, the sender's session id, a text.
#pragma pack(push, 1)
struct xdsm_usermsg_t {
    uint32_t kind;
    uint64_t sid;
    char text[64];
};
#pragma pack(pop)
static_assert(sizeof(xdsm_usermsg_t) == 76, "user message");

// Each answers the event of token on session sid: 0, or -1 with errno.
// A failed abort or don't-care answer logs message 9518.
int dmiRespondEventOk(uint64_t sid, dm_token_t token);
int dmiRespondEventAbort(uint64_t sid, dm_token_t token, int reterror);
int dmiRespondEventDontCare(uint64_t sid, dm_token_t token);

// Gives back any right token holds on the file, then (unless right is
// DM_RIGHT_NULL) requests right, waiting; a busy file (EINTR, EAGAIN,
// EBUSY) is retried after a sleep of 1 ms doubling (back to 1 ms after a
// sleep of more than 30 s), every failed try followed by its sleep, until
// tries requests failed.  0 when the right is held (or given back), -1
// with errno (0 for tries of 0 or less).  caller names the operation in
// the trace.
int dmiRequestRight(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token,
                    dm_right_t right, int tries, const char *caller);

// dmiRequestRight for a token that holds no right on the file yet (one
// just made by dm_create_userevent): the right is requested, with the same
// retries, without first asking which right the token holds.
int dmiTakeRight(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token, dm_right_t right,
                 int tries, const char *caller);

// The sleep of dmiRequestRight's retries (milliseconds).  Null restores
// the real sleep; tests give their own clock.
using dmiSleepFn = void (*)(unsigned milliseconds);
void dmiSetRightSleep(dmiSleepFn sleep);

// A ping (kind 1 with the sender's session id and text, cut to 63
// characters) to session receiver, asynchronously.  0, or -1 with errno
// (EINVAL for receiver 0, without a message).
int dmiSendPing(uint64_t sender, uint64_t receiver, const char *text);
