// The small operations every restore path uses around a list entry: the
// progress record filled for the entry, the names of a private copy freed,
// a media wait asked and reported, and the restore list discarded.
#pragma once

#include "restore/restore_callback.h"

struct RestorePrivObject_t;
struct RestoreSpec_t;
struct RestEntry_t;

// Asks and reports a media wait for the server's return code rc; the
// restore object's tapePromptCode is the media-wait state.  907 wait and
// retry, 144 skip the object, 101 abort, or the callback's other answer.
int HandleMediaWaitCallBack(RestorePrivObject_t *restObj, int rc);
// Fills the restore object's record for the entry; the names point into the
// entry, nothing is copied.
void SetupCallback(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestEntry_t *entry);
// Frees srcHl, srcLl, destHl, destLl, destFs, and waitText1 and waitText2
// when set, and clears them (a private copy's names).
void FreeRCBData(rCallBackData *data);
// 113 while the restore object is busy; else the list is discarded, 0.
int rpAbort(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
