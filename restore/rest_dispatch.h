// Restore requests of every kind: prepared for their kind, queued in the
// request lists of the restore object, and run list by list by the driver
// of their kind.
#pragma once

#include "restore/restore_obj.h"
#include "restore/restore_spec.h"

// Mode 0 queues spec (0, or the failure of its set-up or queuing); any
// other mode runs every queued list and returns the largest result.
int rpRequestHandler(RestorePrivObject_t *restObj, RestoreSpec_t *spec, int mode);

// Runs one request list: 0 or the first failure.
int DefaultRequestHandler(RestorePrivObject_t *restObj, int listType);

// Builds the restore list of one specification and applies the pick
// dialog, for the consumers of a multi-session restore (which then run
// rpDoIt): 0 (also when nothing matched), 131 for a kind not accepted, or
// the failure of list building, the pick dialog or the session check.
int rpPreRestoreProcessing(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
