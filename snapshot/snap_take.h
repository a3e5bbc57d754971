// Taking the snapshots of a backup operation once, for every request of its
// controller, and ending a snapshot when the request that used it is done.
//
// The first request whose producer holds the controller's snapshot mutex
// while the controller's snapState is 1 (snapshots needed) starts every
// snapshot of the driver (BaStartSnapshot); snapState then becomes 2
// (taken) or 3 (failed).  Later requests find 2 and go on, or 3 and get 650
// (they run without snapshot).  Each request is then pointed at the
// snapshots of its volumes (BaAccessSnapshot: the file specification reads
// through a volume alias inside the snapshot) and runs its system
// post-snapshot work.
#pragma once

#include "snapshot/pi_snapshot.h"

class ZolBackupController;
struct backupPrivObject_t;
struct backupSpec;
struct Sess_o;

// A system post-snapshot command or the audit-file rewrite failed: the
// request's snapshots are cancelled and it runs without them; the code is
// the operation's result, never taken as success.
constexpr int SNAP_RC_SYS_POST_CMD_FAILED = 664;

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

// The snapshot step of a request on its producer thread: the start once
// per controller, then the request pointed at its snapshots and its system
// post-snapshot work.  0 (also when no snapshot is needed), 109, 650 the
// request runs without snapshot (the start failed, or a volume's snapshot
// is not there), 668 a file space of the cluster file system,
// SNAP_RC_SYS_POST_CMD_FAILED, or a failed step's code.
int baHandleSnapshot(backupPrivObject_t *priv, backupSpec *request, ZolPISnapshot *driver,
                     Sess_o *session);

// Points the request's file specification and the producer's current one
// at the snapshot of each volume of the request's list.  0, 109, 115 not
// started or no such snapshot or file space, 650 a volume's snapshot was not
// started, 102.
int BaAccessSnapshot(backupPrivObject_t *priv, backupSpec *request, int followSymbolic);

// Points a file-list object's file specification at the snapshot its file
// space's entry records; a file space without one is left as it is.  0 or
// 115 (no such file space).
int baMapFileToSnapshot(backupPrivObject_t *priv, backupSpec *request, ZolPISnapshot *driver);

// The audit-file rewrite and the system post-snapshot command of the
// request; on failure the request's own snapshots are cancelled and its
// file specification reads the live file system again.  0,
// SNAP_RC_SYS_POST_CMD_FAILED, or the session check's code.
int BaHandleSystemPostSnapshotCmd(backupPrivObject_t *priv, backupSpec *request,
                                  ZolPISnapshot *driver, Sess_o *session);

// What the request does after its snapshot step gave rc: 0 go on (also
// without snapshot, the failure reported), -1 the request fails, 140 it
// fails with the object reported as failed.  The post-snapshot work's code
// becomes the operation's result.
int baSnapshotOutcome(backupPrivObject_t *priv, backupSpec *request, int rc);

// The local-backup step of a request: 0, 109, or the file-server snapshot
// backup's code (none on this platform).
int baCreateLocalBackup(backupPrivObject_t *priv, backupSpec *request);

// Hands a message text to the backup object's status callback (code 83,
// kind 11); the callback's answer, 140 without one.
int baMsgStatusCallBack(backupPrivObject_t *priv, const char *text);

// Ends one snapshot: 0 for handle 0 (nothing touched); else the first
// non-zero of the callback-code lookup, the callback code and the stop.
int baCleanUpSnapshot(ZolPISnapshot *driver, unsigned snapHandle, int failed);
