// Restore requests of every kind: prepared for their kind, queued in the
// request lists of the restore object, and run list by list by the driver
// of their kind.
//
// The restore object's request list object (rmSetReqListObj) belongs to
// the caller; queued restore specifications stay the caller's too.  Runs in
// the caller's thread; nothing here is locked.
#pragma once

#include <cstdint>

#include "restore/restore_obj.h"
#include "restore/restore_spec.h"

// Mode 0 queues spec (0, or the failure of its set-up or queuing; 131 for
// a kind not accepted here: 9, 10, 16, 18, 21 and above, and 14, whose list
// the request list object does not have); any other mode ignores spec,
// runs every queued list (image, backup set, system objects, default, kind
// 7, in that order) and returns the largest result, a negative image
// result counting 0.  Kinds 19 and 20 are queued and never run here.
int rpRequestHandler(RestorePrivObject_t *restObj, RestoreSpec_t *spec, int mode);

// Runs one request list: builds the restore list of each restore specification
// into the restore object and runs it by the kind of the last one: 0 (an
// empty list, or nothing matched) or the first failure.
int DefaultRequestHandler(RestorePrivObject_t *restObj, int listType);

// Builds the restore list of one restore specification and applies the pick
// dialog, for the consumers of a multi-session restore (which then run
// rpDoIt): 0 (also when nothing matched; an object of a file list is then
// reported not found, code 4 with rc 2), 131 for a kind not accepted, or
// the failure of list building, the pick dialog or the session check.
int rpPreRestoreProcessing(RestorePrivObject_t *restObj, RestoreSpec_t *spec);

// The pick dialog's mode for a request kind (and the retention event kind
// of kind 12).
int rdPickMode(func_t func, uint32_t eventKind);
