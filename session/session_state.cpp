// The transition table of the session states.
#include "session/session_state.h"

const char *const sessStateNames[SESS_STATE_COUNT] = {"sUninit", "sInit", "sOpened", "sSignedOn",
                                                      "sTRANSERR"};

namespace {

// Rows: events; columns: the state it starts from.  sTRANSERR is refused.
const int32_t transitions[SESS_EVENT_COUNT][SESS_STATE_COUNT] = {
    // sUninit  sInit      sOpened    sSignedOn  sTRANSERR
    {sInit, sTRANSERR, sTRANSERR, sTRANSERR, sInit},         // init
    {sTRANSERR, sOpened, sTRANSERR, sTRANSERR, sTRANSERR},   // open
    {sTRANSERR, sTRANSERR, sSignedOn, sTRANSERR, sTRANSERR}, // signed on
    {sTRANSERR, sInit, sOpened, sSignedOn, sTRANSERR},       // send, receive, flush
    {sUninit, sInit, sInit, sInit, sTRANSERR},               // close
    {sUninit, sUninit, sTRANSERR, sTRANSERR, sTRANSERR},     // terminate
};

} // namespace

sessStateType sessNextState(sessEventType event, sessStateType from) {
    if (event < 0 || event >= SESS_EVENT_COUNT || from < 0 || from >= SESS_STATE_COUNT)
        return sTRANSERR;
    return static_cast<sessStateType>(transitions[event][from]);
}

const char *sessStateName(int32_t state) {
    if (state < 0 || state >= SESS_STATE_COUNT)
        return "?";
    return sessStateNames[state];
}

// The session operations that the table governs: init, open, close, flush
// and terminate.  They reach the connection only through the verb link.

#include <sys/time.h>

#include "messages/trace.h"
#include "session/session_object.h"
#include "session/verb_framing.h"

static const char trSrcFile[] = __FILE_NAME__;

int Sess_o::sessCheckTransition(sessEventType event, const char *operation) {
    sessStateType next = sessNextState(event, state);
    if (next != sTRANSERR) {
        state = next;
        return 0;
    }
    if (state == sTRANSERR)
        return SESS_RC_BAD_VERB;
    TRACE(TR_SESSION, "%s: operation refused in state %s\n", operation, sessStateName(state));
    PrintTransition(operation, state, sTRANSERR, 1);
    state = sTRANSERR;
    return SESS_RC_BAD_VERB;
}

void Sess_o::PrintTransition(const char *operation, int32_t from, int32_t to, int log) {
    TRACE(TR_SESSION, "%s%s: state transition %s -> %s\n", log ? "Error: " : "", operation,
          sessStateName(from), sessStateName(to));
}

int Sess_o::sessCommFailure(int rc) {
    commFailed = 1;
    sessClose();
    return rc;
}

void Sess_o::sessStartTiming() {
    if (noTiming)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    commStartSec = static_cast<uint32_t>(now.tv_sec);
    commActive = 1;
}

void Sess_o::sessStopTiming() {
    if (!noTiming)
        commActive = 0;
}

int Sess_o::sessInit() {
    int rc = sessCheckTransition(sessEvInit, "sessInit");
    if (rc != 0)
        return rc;
    commFailed = 0;
    connKind = 0;
    TRACE(TR_SESSION, "sessInit(): session initialised, state %s\n", sessStateName(state));
    return 0;
}

int Sess_o::sessOpen() {
    int rc = sessCheckTransition(sessEvOpen, "sessOpen");
    if (rc != 0)
        return rc;
    TRACE(TR_SESSION, "sessOpen(): calling the communication specific open routine\n");
    rc = link == nullptr ? SESS_RC_NO_CONNECTION : link->open();
    if (rc != 0) {
        TRACE(TR_SESSION, "sessOpen(): open failed, rc = %d\n", rc);
        commFailed = 1;
        sessClose();
        return rc;
    }
    state = sessNextState(sessEvSignedOn, state);
    TRACE(TR_SESSION, "sessOpen(): state %s\n", sessStateName(state));
    commFailed = 0;
    return 0;
}

int Sess_o::sessFlushVerb() {
    if (link == nullptr)
        return SESS_RC_NO_CONNECTION;
    int rc = sessCheckTransition(sessEvMove, "sessFlushVerb");
    if (rc != 0)
        return rc;
    sessStartTiming();
    rc = link->flush();
    if (rc != 0) {
        TRACE(TR_SESSION, "sessFlushVerb(): flush failed, rc = %d\n", rc);
        return sessCommFailure(rc);
    }
    sessStopTiming();
    return 0;
}

int Sess_o::sessClose() {
    sessStateType from = state;
    int rc = sessCheckTransition(sessEvClose, "sessClose");
    if (rc != 0)
        return rc;
    if (from == sOpened || from == sSignedOn) {
        if (!commFailed && serverSession && link != nullptr) {
            uint8_t *buffer = sessGetBufferP();
            if (buffer == nullptr)
                return SESS_RC_BAD_VERB;
            TRACE(TR_SESSION, "sessClose(): sending SignOff\n");
            verbSetShortHeader(buffer, VERB_SIGN_OFF, VERB_SHORT_HEADER);
            // Best effort: the close goes on whatever these answer.
            (void)link->sendVerb(buffer, VERB_SHORT_HEADER);
            (void)link->flush();
        }
        state = sInit;
        if (link != nullptr) {
            rc = link->close();
            if (rc != 0) {
                TRACE(TR_SESSION, "sessClose(): close failed, rc = %d\n", rc);
                commFailed = 1;
                return rc;
            }
        }
    }
    TRACE(TR_SESSION, "sessClose(): state %s\n", sessStateName(state));
    return 0;
}

int Sess_o::sessTerminate() {
    int rc = sessCheckTransition(sessEvTerminate, "sessTerminate");
    if (rc != 0)
        return rc;
    TRACE(TR_SESSION, "sessTerminate(): state %s\n", sessStateName(state));
    return 0;
}
