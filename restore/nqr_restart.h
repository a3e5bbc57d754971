// The restart position of a no-query restore: after a broken attempt the
// server streams everything again from the object whose header went out
// last, and the client skips the objects before the one at which the failed
// attempt stood (RestoreData_t::lastName).  When that object had come whole
// (its end verb received) the client passes over it as well and restores
// from the next one, so that nothing is restored twice.
#pragma once

#include <cstdint>

struct RestorePrivObject_t;
struct RestoreData_t;

// RestoreData_t::lastComplete: how far the object named lastName came.
constexpr uint32_t NQR_LAST_OPEN = 0;     // not ended: a restart restores it
constexpr uint32_t NQR_LAST_COMPLETE = 1; // ended whole: a restart passes over it
constexpr uint32_t NQR_LAST_PASSING = 2;  // seeking, and passing over it now

// True when the object just announced (data->aliasPath) is to be restored:
// it is the restart position and was not complete, it is the first object
// after a complete restart position, or there is no position (then it
// becomes the position).  In each of these cases the seeking ends
// (data->nqrRestart 0).  False for an object before the position and for
// the complete position object itself.  Asked only while data->nqrRestart
// is 1.
bool IsThisTheRestartItem(RestorePrivObject_t *restObj, RestoreData_t *data);

// The object just announced becomes the last one (lastName), not yet ended.
void nqrNewLastObject(RestoreData_t *data);

// The end verb of the current object came: when it is the last one named
// and the restart position is behind, it is complete.
void nqrObjectEnded(RestoreData_t *data);
