// How much of a managed file system is migrated and premigrated, in which
// migration state a file is, and which files space management is meant to
// handle: the include/exclude check and the file selection of the migrate
// and recall commands.
#pragma once

#include <cstdint>

#include "hsm/common/external_object_id.h"
#include "hsm/common/fsms_stat.h"

struct migStatus;
struct AttribDep;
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
// object id in attrib->dep.objId; -1 when the state cannot be read or the
// file is in none of the three states.
int hsmGetFileMigrState(uint64_t sid, const char *fileName, const char *fsPath,
                        mountedFSTable *table, Attrib *attrib);
// 0 with *id and *state (0 resident, 1 premigrated, 2 migrated) of the file
// spec names; -1 when no status record can be had; otherwise MigStat's
// failure.
int GetMigrFileAttrib(fileSpec_t *spec, mountedFSTable *table, s_midExtObjId *id,
                      unsigned *state);

// Nothing to do on this platform: 0.
int isFsName(const char *name);
int setSACLPrivilege();
int resetSACLPrivilege();

// The attributes of a file that the migration code records with its copy.
using hClientType = int32_t;
constexpr hClientType HFILE_DEFAULT_CLIENT_TYPE = 2;

class HFileAttributes {
public:
    HFileAttributes() : HFileAttributes(HFILE_DEFAULT_CLIENT_TYPE) {}
    explicit HFileAttributes(hClientType clientType) : m_clientType(clientType) {}
    virtual ~HFileAttributes() = default;

    // Fills the members from a platform attribute record; 0 on success.
    virtual int setFileAttributes(const AttribDep &dep, const char *text1, const char *text2) = 0;

    hClientType getClientType() const { return m_clientType; }
    void setClientType(hClientType v) { m_clientType = v; }
    uint8_t getAduVersion() const { return aduVersion; }
    void setAduVersion(uint8_t v) { aduVersion = v; }
    uint32_t getAduInodeNumber() const { return aduInodeNumber; }
    void setAduInodeNumber(uint32_t v) { aduInodeNumber = v; }
    uint32_t getAduMode() const { return aduMode; }
    void setAduMode(uint32_t v) { aduMode = v; }
    uint32_t getAduUserId() const { return aduUserId; }
    void setAduUserId(uint32_t v) { aduUserId = v; }
    uint32_t getAduGroupId() const { return aduGroupId; }
    void setAduGroupId(uint32_t v) { aduGroupId = v; }
    uint64_t getAduBlocks() const { return aduBlocks; }
    void setAduBlocks(uint64_t v) { aduBlocks = v; }
    int32_t getAduMTime() const { return aduMTime; }
    void setAduMTime(int32_t v) { aduMTime = v; }
    int32_t getAduCTime() const { return aduCTime; }
    void setAduCTime(int32_t v) { aduCTime = v; }
    int32_t getAduATime() const { return aduATime; }
    void setAduATime(int32_t v) { aduATime = v; }

protected:
    hClientType m_clientType;
    uint8_t aduVersion = 0;
    uint32_t aduInodeNumber = 0;
    uint32_t aduMode = 0;
    uint32_t aduUserId = 0;
    uint32_t aduGroupId = 0;
    uint64_t aduBlocks = 0;
    int32_t aduMTime = 0;
    int32_t aduCTime = 0;
    int32_t aduATime = 0;
};

// This platform's attribute record: version, inode number, mode, owner,
// group, allocated 1 KiB blocks and the three times; the texts are not used.
class HPsFileAttributes : public HFileAttributes {
public:
    using HFileAttributes::HFileAttributes;
    int setFileAttributes(const AttribDep &dep, const char *text1, const char *text2) override;
};
