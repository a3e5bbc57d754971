// How much of a managed file system is migrated and premigrated, in which
// migration state a file is, and which files space management is meant to
// handle: the include/exclude check and the file selection of the migrate
// and recall commands.
#pragma once

#include <cstdint>

#include "hsm/common/external_object_id.h"
#include "hsm/common/fsms_stat.h"

struct migStatus;
struct fileSpec_t;
struct Attrib;
class mountedFSTable;

// Results of checkFSforMFSstat, getMFSstat and getPoolMigrationStatus.
constexpr int MFS_NO_MOUNT_POINT = 1;
constexpr int MFS_NOT_MANAGED = 2;
constexpr int MFS_NOT_MOUNTED = 3;
constexpr int MFS_STAT_FAILED = 4;
constexpr int MFS_RECORD_UNREADABLE = 5;

// 0 with *mountPoint a new guarded copy (vudFree) of the mount point of the
// file system that holds path; 1 none found, 2 not managed, 3 not mounted.
int checkFSforMFSstat(char **mountPoint, const char *path);
// The status record of the managed file system that holds path, with the
// space and inode figures of its statvfs: 0, the codes above, or the
// status file's open failure.  Nothing is written into out on failure.
int getMFSstat(const char *path, status *out);
// The same for one storage pool of that file system; a pool without a
// record in the status file gives 0 and an all-zero record.
int getPoolMigrationStatus(const char *path, uint32_t poolId, status *out);

// The migration state of objName (with fsPath, its file system) into st.
// With pmigOnly set only a premigrated marker is read into it.  A file the
// DMAPI layer does not manage (EPERM, EBADF) is resident (3).  0, or -1
// with errno (message 9126, osmerrno 1); ENAMETOOLONG for a name or path
// of more than 1279 characters.
int MigStat(uint64_t sid, const char *objName, const char *fsPath, mountedFSTable *table,
            migStatus *st, int unused, int pmigOnly);
// 1 for state 1, 2 for state 3, 3 for state 11, 0 for any other state.
int MigState(const migStatus *st);

// 0 when an include/exclude statement of space management excludes path,
// 3 when none does (also for a path of more than 1279 characters, which is
// refused rather than cut).
int hsmDoExclCheck(const char *path);

// When operand has no wildcard and spec names a directory, spec is made to
// name every file in it.  A joined path of more than 6000 characters
// leaves spec unchanged.
void addWildcardToDir(const char *operand, fileSpec_t *spec);

// 0 with the migration state (0 resident, 1 premigrated, 2 migrated) in
// attrib's flag byte and, for premigrated and migrated files, the external
// object id in *id (when id is not null); -1 when the state cannot be read
// or the file is in none of the three states.
int hsmGetFileMigrState(uint64_t sid, const char *fileName, const char *fsPath,
                        mountedFSTable *table, Attrib *attrib, s_midExtObjId *id = nullptr);
// 0 with *id and *state (0 resident, 1 premigrated, 2 migrated) of the file
// spec names; -1 when no status record can be had; otherwise MigStat's
// failure.
int GetMigrFileAttrib(fileSpec_t *spec, mountedFSTable *table, s_midExtObjId *id,
                      unsigned *state);

// Nothing to do on this platform: 0.
int isFsName(const char *name);
int setSACLPrivilege();
int resetSACLPrivilege();
