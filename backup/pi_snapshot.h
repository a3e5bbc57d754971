// The snapshot driver of a backup operation as the controller and its
// threads use it: the task status and status callback it reports through,
// its shut-down at the end of the operation and the count of its callback
// threads.  No snapshot is taken through it yet: the preparation selects
// none.
#pragma once

#include "backup/txn_spec.h"

class ZolTaskStatus;
struct backupSpec;
struct Sess_o;

class ZolPISnapshot {
public:
    ZolPISnapshot() = default;
    virtual ~ZolPISnapshot() = default;
    ZolPISnapshot(const ZolPISnapshot &) = delete;
    ZolPISnapshot &operator=(const ZolPISnapshot &) = delete;

    void setCallBackTaskStatus(ZolTaskStatus *task) { taskStatus = task; }
    void setCallBackRoutine(baStatusCallback_t routine) { callback = routine; }
    // Ends the snapshots started (none): 0.
    int shutdownSnapshot(int handle, int all, int flags);
    // Adds change to the number of callback threads still running; the new
    // number.
    int cbThreadChangeNumReturn(int change);

    ZolTaskStatus *taskStatus = nullptr;
    baStatusCallback_t callback = nullptr;

private:
    int cbThreads = 0;
};

// The snapshot pre-processing of one request: 0 when no snapshot is to be
// taken for it, else the code to report.
int baHandleSnapshotPreProcess(ZolPISnapshot *snapshot, backupSpec *request, Sess_o *mainSess);
