// The session's five states and the table of the transitions between them.
#pragma once

#include <cstdint>

enum sessStateType : int32_t { sUninit = 0, sInit = 1, sOpened = 2, sSignedOn = 3, sTRANSERR = 4 };

// The events of the table, one row each.  Send, receive and flush share
// the row sessEvMove.
enum sessEventType : int32_t {
    sessEvInit = 0,
    sessEvOpen = 1,
    sessEvSignedOn = 2,
    sessEvMove = 3,
    sessEvClose = 4,
    sessEvTerminate = 5
};

constexpr int SESS_EVENT_COUNT = 6;
constexpr int SESS_STATE_COUNT = 5;

// "sUninit" ... "sTRANSERR", indexed by the state.
extern const char *const sessStateNames[SESS_STATE_COUNT];

// The state that the event leads to from the state; sTRANSERR when the
// table refuses the event there (or the state or event is out of range).
sessStateType sessNextState(sessEventType event, sessStateType from);

// The name of a state; "?" out of range.
const char *sessStateName(int32_t state);

struct Sess_o;

// The first step of a send, receive or flush (operation and message name
// the refusal): the transition check, which refuses with 136 and leaves the
// session in sTRANSERR; then -72 when the session has no communication
// method loaded and no verb link.  0 when the verb may move.
int sessCheckMove(Sess_o *sess, const char *operation, unsigned message);
