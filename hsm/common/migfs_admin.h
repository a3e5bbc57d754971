// Administration of managed file systems: adding and updating a file
// system, switching recall and migration on and off for one file system or
// for the whole node, the resulting space-management state, the check that
// a path may be worked on, and the migrated and premigrated counters of the
// status file.
#pragma once

#include <cstdint>
#include <vector>

#include "hsm/common/fsms_stat.h"
#include "options/binding.h"

// Space-management state of a file system (getTarnwellState).
constexpr int TARNWELL_NO_SESSION = -1;
constexpr int TARNWELL_NONE = 0;
constexpr int TARNWELL_ACTIVE = 1;
constexpr int TARNWELL_INACTIVE = 2;
constexpr int TARNWELL_RECALL_ACTIVE = 3;
constexpr int TARNWELL_MIGRATE_ACTIVE = 4;
constexpr int TARNWELL_GLOBAL_INACTIVE = 6;

// Results of IsMigFsOK.
constexpr int RC_OK = 0;
constexpr int RC_FS_NOT_TARNWELL_ACTIVE = 809;
constexpr int RC_FS_NOT_MFS_MOUNTED = 810;
constexpr int RC_FS_NOT_A_MOUNT_POINT = 811;
constexpr int RC_FS_ERROR = 813;

// Operation kinds of IsMigFsOK.
constexpr cliFuncState_t MIGFS_KIND_MIGRATE = 7;
constexpr cliFuncState_t MIGFS_KIND_RECALL = 8;

// A status-file update failed.
constexpr int RC_STATUS_UPDATE = 805;

// Status-counter change kinds of statusUpdate.
enum StatusUpdType : int {
    StatusPremigrated = 0,      // a resident file premigrated
    StatusMigrated = 1,         // a resident file migrated
    StatusPremigToStub = 2,     // a premigrated file made a stub
    StatusRecalledToPremig = 3, // a migrated file recalled, premigrated again
};

// Adds a file system to space management: hidden directory and its files,
// configuration, DMAPI enabling, scout progress record.  The thirteen texts
// as managedFsTable::addEntry takes them after the name.  0; 1 no DMAPI
// session; 2, 3, 14 the configuration; 4 to 10 the initialisation; 13 the
// DMAPI enabling; 17 the file-system table; 18 no reserved-space files;
// other codes passed on.  Message 9541 on standard output once the
// configuration is in place.
int addMigFS(const char *fsName, const char *hwm, const char *lwm, const char *premig,
             const char *ageFactor, const char *sizeFactor, const char *stubSize,
             const char *quota, const char *maxCand, const char *minPartial,
             const char *minStream, const char *minMigFileSize, const char *stanza,
             const char *maxFiles, int report);

// managedFsTable::updateEntry with the same texts.
int updMigFS(const char *fsName, const char *hwm, const char *lwm, const char *premig,
             const char *ageFactor, const char *sizeFactor, const char *stubSize,
             const char *quota, const char *preferredNode, const char *ownerNode,
             const char *maxCand, const char *minPartial, const char *minStream,
             const char *minMigFileSize, const char *stanza, const char *maxFiles);

// 0 for "/" and "/tmp", which are never space managed; 1 otherwise.
int isFsAllowed(const char *fsName);

// State changes of one file system: 0; 1 no DMAPI session; 2 the hidden
// directory (deactMigrate: the path) cannot be opened; 3 the state cannot
// be written.
int actMigFS(const char *fsName);
int deactMigFS(const char *fsName);
int deactMigrate(const char *fsName);
// State changes of the node: 0; 1 no DMAPI session; 2 not written.
int deactMigGlobal();
int reactMigGlobal();

// The space-management state of the file system mounted at fsName (a
// TARNWELL_ value).  An unreadable global state counts as active (and is
// logged).  Without a DMAPI session -1.
int getTarnwellState(const char *fsName);

// Whether path may be worked on for kind (7 migration, 8 recall): RC_OK
// with *mountPoint the mount point of path (vudFree); otherwise 809, 810,
// 811 or 813 and *mountPoint null.  The state is that of the file system
// that holds path.
int IsMigFsOK(const char *path, char **mountPoint, cliFuncState_t kind);

// The status counters of the file system after one migration,
// premigration or recall (amounts in the status file's block unit).  0;
// 805 the update failed; the open's code; a non-root process the root
// daemon's result.
int statusUpdate(const char *fsName, unsigned long long amountA, unsigned long long amountB,
                 int type, unsigned poolId);
// The same for files files of one change kind and pool at once, the
// amounts their sums.
int statusUpdateFiles(const char *fsName, unsigned long long amountA, unsigned long long amountB,
                      int type, unsigned poolId, unsigned long long files);
// Replaces the summary (arguments in the reverse order of the record).
// 0 or 805.
int StatusReconcile(const char *fsName, unsigned long long shadowedFiles,
                    unsigned long long shadowedBlocks, unsigned long long migratedFiles,
                    unsigned long long migratedBlocks);
// Replaces the pool records (and the summary with their sums).  0 or 805.
int StatusReconcile(const char *fsName, std::vector<StoragePoolMigStatus> &pools);
// The number of migrated files: 0 with *count; 805 unreadable; the open's
// code.
int getNumOfMigdFiles(const char *fsName, int *count);

struct Sess_o;
struct fileSpec_t;

// Too long a file-space name for getfsID.
constexpr int RC_FS_NAME_TOO_LONG = 151;

// Makes sure the file space of the file spec is known to the server
// (registered now when it is not) and records its id in the file spec; an empty file-space name
// stands for "/".  0; 151 for a name over 1,024 characters; otherwise the
// registration's code.
int getfsID(Sess_o *session, fileSpec_t *spec);

// The number "/etc/vfs" gives for a file-system type name; -1.
int getVfsNumber(const char *vfsName);
// The file that getVfsNumber reads (a test seam; null: "/etc/vfs").
void setVfsFilePath(const char *path);
