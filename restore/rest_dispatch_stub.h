// Least bodies for the work a restore consumer hands to the request
// dispatch and the no-query restore, which are not part of this build yet.
// Each is named for the call it stands in for.
#pragma once

#include "restore/restore_obj.h"
#include "restore/restore_spec.h"

// Stands in for running the collected requests of one list (the restore
// driver or the special-object drivers): returns 0 and does nothing.
int rdDispatchRestoreRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int numCollected);

// Stands in for ending a no-query restore at the server: returns 0.
int rdNotifyEndOfNoQryRestore(RestorePrivObject_t *rObj, int finishRc);
