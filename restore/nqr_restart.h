// The restart position of a no-query restore: after a broken attempt the
// server streams everything again, and the client skips the objects before
// the one at which the failed attempt stood (RestoreData_t::lastName).
#pragma once

struct RestorePrivObject_t;
struct RestoreData_t;

// True when the object just announced (data->aliasPath) is to be restored:
// it is the restart position, or there is none (then it becomes the
// position).  Either way the seeking ends (data->nqrRestart 0).  False for
// an object before the position.  Asked only while data->nqrRestart is 1.
bool IsThisTheRestartItem(RestorePrivObject_t *restObj, RestoreData_t *data);
