// Taking the snapshots of a backup operation once, for every request of its
// controller, and ending a snapshot when the request that used it is done.
//
// The first request whose producer holds the controller's snapshot mutex
// while the controller's snapState is 1 (snapshots needed) starts every
// snapshot of the driver (BaStartSnapshot); snapState then becomes 2
// (taken) or 3 (failed).  Later requests find 2 and go on, or 3 and get 650
// (they run without snapshot).  Pointing a request's file specification at
// its snapshot needs the request's snapshot volume list, which the
// selection of snapshots fills; it is not part of this yet.
#pragma once

#include "snapshot/pi_snapshot.h"

class ZolBackupController;
struct backupSpec;

// Controller snapshot states.
constexpr int BAC_SNAP_NONE = 0;
constexpr int BAC_SNAP_NEEDED = 1;
constexpr int BAC_SNAP_TAKEN = 2;
constexpr int BAC_SNAP_FAILED = 3;

// 0 when the request may go on (no snapshot needed, or the snapshots are
// taken), 650 when taking them failed for an earlier request, 109 for a
// missing argument, or the code of this request's failed start.
int baHandleSnapshotStart(ZolBackupController *controller, ZolPISnapshot *driver,
                          backupSpec *request);

// Starts every snapshot of the driver once: initialise the set, run the
// pre-snapshot commands, start, run the post-snapshot commands (also after
// a failed start).  0 at once when a start was attempted already.
int BaStartSnapshot(ZolPISnapshot *driver, backupSpec *request);

// The path of fsName inside the snapshot of the control record: its
// virtual volume followed by what fsName has beyond the record's base (its
// volume node's virtual-mount-point name, else its source name).  0, or
// 109 when fsName does not lie below the base or the path does not fit in
// outSize bytes (nothing is cut).
int baBuildSnapVMPName(const snapControl *control, const char *fsName, char *out, size_t outSize);

// Ends one snapshot: 0 for handle 0 (nothing touched); else the first
// non-zero of the callback-code lookup, the callback code and the stop.
int baCleanUpSnapshot(ZolPISnapshot *driver, unsigned snapHandle, int failed);
