// The receive loop of a no-query restore: the verbs the server streams after
// the request (transaction brackets, object headers, data, object ends, mount
// and volume requests, restore-object information, the end verb), each acted
// on as it arrives on the restore's session.
#pragma once

#include <cstddef>
#include <ctime>

struct RestorePrivObject_t;
struct RestoreSpec_t;
struct RestoreData_t;
struct rCallBackData;
struct fileSpec_t;

// Room of the restart name a caller keeps across attempts (the object at
// which the previous attempt stopped; empty when none).
constexpr size_t NQR_RESTART_NAME_SIZE = 1281;

// One pass over one server stream.  restartName (NQR_RESTART_NAME_SIZE
// bytes) goes in as the restart position and comes back, after a non-zero
// result, as the object at which this pass stopped.  *migrState is 1 when
// migrated files are restored as stubs.  0 or the code that ended the loop.
int RestoreFiles(RestorePrivObject_t *restObj, RestoreSpec_t *spec, time_t startTime,
                 char *restartName, int *migrState);

// Fills the restore object's progress record for the current object.
void SetupCallBack(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *rd,
                   fileSpec_t *dest);

// Copies the destination fields (destFs, destHl, destLl, hasDest, destSpec)
// of src into dst; returns dst.
rCallBackData *CopyCallBack(rCallBackData *dst, const rCallBackData *src);
