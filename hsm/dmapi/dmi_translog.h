// Transaction files of migrations and recalls, and the recovery of the
// files they name after a process or node died in the middle.
//
// Layout below a managed file system's mount point <fs>:
//   <fs>/.Tarnwell/logdir/.mig<N>                 spare files (N 1..MAXMIGRATORS)
//   <fs>/.Tarnwell/logdir/translog<node>/         one node's transaction files
//   <fs>/.Tarnwell/logdir/translog<node>/<HEX>.mig  a migration in progress
//   <fs>/.Tarnwell/logdir/translog<node>/<HEX>.rec  a recall in progress
//   <fs>/.Tarnwell/logdir/translog<node>/<pid>-<n>.spare  a spare of vudmigrate
// <HEX> is the file's handle in its plain text form (two upper-case digits a
// byte, at most 32 bytes).  A transaction file is empty; readers also take a
// file of 1 to 32 bytes that holds the raw handle bytes.  vudmigrate makes
// each log from a spare of its own (renamed to the log's name) and turns a
// log it removes into one (renamed back), holding its lock throughout; a
// spare whose lock is free is removed by the recoveries below.
//
// Results are 0, or -1 with errno, unless stated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsm/common/sync_object.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsm_handle.h"

// Kinds of transaction files.
constexpr int DMI_TRANS_MIG = 1; // ".mig"
constexpr int DMI_TRANS_REC = 2; // ".rec" (any kind but 1)

// The end of a spare log's name.
constexpr const char *DMI_TRANS_SPARE = ".spare";

// The largest transaction file that can hold a handle.
constexpr size_t DMI_TRANS_MAX_CONTENT = 32;

// ----- Names ---------------------------------------------------------------

// "<fs>/.Tarnwell/logdir/translog<node>" into buffer; false (errno
// ENAMETOOLONG or EINVAL) when it does not fit or fs is null.
bool dmiTransDirPath(const char *fsName, int16_t node, char *buffer, size_t size);
// The transaction file's path of the handle for the kind in node's
// directory; false (errno) when the handle has no text form or the path does
// not fit.
bool dmiTransFilePath(const char *fsName, int16_t node, const xdsm_handle_t &handle, int kind,
                      char *buffer, size_t size);
// Reads a directory entry's name: the kind (1 ".mig", 2 ".rec") and, when
// the name part before the extension is an even number of 2 to 64
// hexadecimal digits, its bytes into handle (32 bytes) with their count in
// *handleLen (0 when the name part cannot name a handle).  0 when the name
// is no transaction file name.
int dmiTransParseName(const char *name, size_t nameLen, uint8_t *handle, size_t *handleLen);

// ----- Creating and removing ----------------------------------------------

// Creates the transaction file of the handle for this node (O_EXCL for
// "vudmigrate" and "vudautomig", which get EEXIST for an existing one;
// other programs accept an existing file).  "vudautomig" renames a spare
// file first.  On a full file system one reserved-space file is freed and
// the creation tried once more.
int dmiTransCreateInfo(const char *fsName, xdsm_handle_t &handle, int kind);
// Removes the transaction file (a failed removal is only traced; in
// "vudmigrate" a log it made becomes a spare); in "vudautomig" re-creates
// the first missing spare.  0, -1 only when the
// handle has no text form or (vudautomig) the option block is missing.
int dmiTransRemoveInfo(const char *fsName, xdsm_handle_t &handle, int kind);
// As dmiTransRemoveInfo, the removal made soon by a thread of its own where
// the log is one a root "vudmigrate" made and holds (else at once): the
// next making of any log, and the process's exit, finish it first.
int dmiTransRemoveInfoSoon(const char *fsName, xdsm_handle_t &handle, int kind);
// Makes every removal handed over (a program's normal end, before what the
// removals use is taken down).
void dmiTransFinishRemovals();
// An interrupted end: no removal handed over is begun any more, and the
// one under way is waited for (up to 1 s); those left stay for recovery, as
// after a kill.  Takes no lock another thread may hold.
void dmiTransStopRemovals();

// ----- Recovery ------------------------------------------------------------

// Recovers every file named in node's transaction directory of the file
// system whose log no living process holds (a migration or recall that
// goes on keeps its log, its mark and its file; a log made through the
// root daemon, which no lock judges, is recovered): the snapshot variant
// with option HSMPROGRESSIVEDAEMONSTART, else the streaming one.  mutex
// (may be null) serialises the single-file recoveries of threads that
// share it.
int dmiTransRecoverFS(uint64_t sid, const char *fsName, int16_t node, cSyncObjectMutex *mutex);
// Streaming variant: -1 when the directory cannot be opened.
int dmiTransRecoverFS_62(uint64_t sid, const char *fsName, int16_t node);
// Snapshot variant: 0 when the directory cannot be read.
int dmiTransRecoverFS_63(uint64_t sid, const char *fsName, int16_t node, cSyncObjectMutex *mutex);

// The migrations of the file system (this node) whose process died in the
// middle: each transaction file's maker holds a lock on it while it stands,
// so one whose lock is free is an orphan (a spare whose lock is free is
// removed).  The sessions of dead
// migrate commands are closed first (dmiSessionLogCleanupOrphans: the rights
// they held go), then each orphan's file is recovered as at a daemon's
// start and its transaction file removed.  The count recovered, -1 with
// errno.
int dmiTransRecoverOrphans(uint64_t sid, const char *fsName);
// The same for the one file of handle, its log's lock taken before its
// recovery starts: 1 no dead process's migration is left on it (recovered
// here, or no transaction file: none, or recovered or ended meanwhile by
// another process), so that a state read of it before may be stale and is
// read again; 0 its log stays held for 2 s (its migration goes on) or its
// recovery failed; -1 with errno.
int dmiTransRecoverOrphan(uint64_t sid, const char *fsName, const xdsm_handle_t &handle);

// Recovers one file: state 10 with a migration log is made resident (a
// file prepared from a stub gets its stub back), with a recall log a stub
// again; states 1, 2, 3 (and 12 for a migration) need nothing.  -1 with
// ENOENT when the file no longer exists.
int dmiTransRecoverFile(uint64_t sid, xdsm_handle_t handle, const char *fsName, int kind);

// Drops the space-management attributes of the file of rec (sid, handle,
// token set) so that it is resident again.  With check 1 a file with a
// read-managed region is refused (EPERM).
int dmiMakeItResident(mkMigFile &rec, int check);
// Undoes a prepared migration of the file of rec (sid, handle, token set):
// a file that was a stub when it was prepared gets its stub record back
// (in progress 0), any other is made resident (dmiMakeItResident with
// check).
int dmiUndoPreparedMig(mkMigFile &rec, int check);
struct dmiInfo;
// Puts the stub record info back on the file of rec (in progress 0), with
// the stub's managed region (flags 7) and without a premigrated marker.
int dmiPutStubBack(mkMigFile &rec, const dmiInfo &info);
// Turns the file of rec (sid, handle, token set) whose recall was
// interrupted back into a stub; EPERM when it has no managed region.
int dmiRecoverStubFile(mkMigFile &rec);
// Makes the resident file the restore engine has just written into the
// stub the record describes.  EBADF not managed, EIO migration
// deactivated, EAGAIN the file is not resident.
int dmiRestoreStub(uint64_t sid, mkMigFile *rec);
