// Transparent recall of one file, as the recall daemon runs it for every
// DMAPI read, write or truncate event on a migrated file: qryAlias finds the
// file system, the thread's server session and the migrated object and
// settles the recall mode; HandleReload runs the recall (Recaller, which
// retrieves the data through the restore engine and repeats it on
// transient errors) and always answers the event once.  hsmInitRestSpec
// fills a restore spec (`RestoreSpec_t`) with the recall settings of the control
// block (the selective recall command uses it too).
#pragma once

#include <cstdint>

#include "fileio/file_attrib.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "restore/restore_obj.h"

struct mkMigFile;
struct Sess_o;
struct RestoreSpec_t;
class JyxpsFile;

constexpr size_t MFS_RECALL_PATH_SIZE = 1025;
constexpr size_t QRY_MOUNT_POINT_SIZE = 1028;

// The recall-table entry of one recall.
struct mfsRecallTabEnt {
    int32_t recallKind = 0; // 1 selective recall, otherwise transparent
    uint8_t handle[32] = {};
    uint32_t handleLen = 0;
    // On entry the file's path; after qryAlias the name under which the
    // server stores the object (its alias).
    char path[MFS_RECALL_PATH_SIZE] = {};
};

// What qryAlias learns of the file and its migrated object.
struct qryData_t {
    char mountPoint[QRY_MOUNT_POINT_SIZE] = {};
    Attrib attrib{};
    uint32_t fsId = 0;
};

// The work record's completion kinds (its resStat at the finish).
constexpr int32_t RECALL_COMPLETE = 3;    // recalled; the file changes state
constexpr int32_t RECALL_NO_CHANGE = 2;   // the file keeps its state

// Result codes of Recaller.
constexpr int RECALLER_RC_NO_SPACE = 111;
constexpr int RECALLER_RC_ABORTED = 816;
constexpr int RECALLER_RC_FAILED = 131;
constexpr int RECALLER_RC_LOST = 500;

// Counted attempts of a recall; the repeats one attempt may make on the
// transient codes 143 and 907 (and the reopens of a lost session); the
// uncounted attempts on 815.  Past a bound the code counts as a failure.
constexpr int RECALLER_MAX_ATTEMPTS = 3;
constexpr int RECALLER_MAX_TRANSIENT_REPEATS = 20;
constexpr int RECALLER_MAX_UNCOUNTED_ATTEMPTS = 10;

int qryAlias(mkMigFile *rec, mfsRecallTabEnt *entry, qryData_t *query);

void HandleReload(int code, JyxpsFile *file, uint64_t sid, mkMigFile *rec,
                  mfsRecallTabEnt *entry, qryData_t *query);

int Recaller(uint64_t sid, mkMigFile *rec, mfsRecallTabEnt *entry, int unused1, JyxpsFile *file,
             int unused2, qryData_t *query, Sess_o *session, int postProc);

void hsmInitRestSpec(RestoreSpec_t *spec, rpType_t kind);

// The DMAPI session id and the operation word of the recall the calling
// thread runs (0 before its first): each recall thread keeps its own.
uint64_t recallerThreadSid();
uint32_t recallerThreadOpWord();

// How a recall ends the process's use of its services where the steps above
// run their post-processing: a command that recalls and ends tears them down
// (smPostProc, the default); a daemon whose workers recall file after file
// (on) only closes the calling thread's server session and keeps its
// options, catalogue and trace for the next recall.
void recallerSetDaemonMode(bool on);

// ---- Seams --------------------------------------------------------------
// The steps below the recall logic that a test replaces; a null member
// keeps the product's own step.

// One retrieval of the recall's data (what rpMigrRecallOneFile does with
// the restore object and the file spec).
struct RecallRetrieve {
    RestorePrivObject_t *rObj;
    RestoreSpec_t *spec;
    mkMigFile *rec;
    qryData_t *query;
    Sess_o *session;
};

struct RecallerSeams {
    int (*retrieve)(RecallRetrieve *call) = nullptr;
    // The mount point of the file system of the handle (hsmGetMfsRoot).
    int (*mountPoint)(uint64_t sid, const void *handle, size_t length, char *buffer) = nullptr;
    // The thread's session made usable for the file system.
    int (*checkSession)(Sess_o **session, const char *fsName) = nullptr;
    // The answer to the event and the new state of the file (dmiFinishRecall).
    int (*finishRecall)(uint64_t sid, mkMigFile *rec) = nullptr;
    // The status-file update of a recalled file.
    int (*statusUpdate)(const char *fsName, uint64_t premigrated, uint64_t migrated, int kind,
                        unsigned pool) = nullptr;
    // The storage pool of the file with the handle.
    unsigned (*filePoolId)(xdsm_handle_t handle, uint64_t sid) = nullptr;
    // The end of a command's use of the session (smPostProc).
    int (*postProc)() = nullptr;
};

// Replaces the seams (a default-made set restores the product's steps).
void recallerSetSeams(const RecallerSeams &seams);
