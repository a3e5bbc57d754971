// Migration state of files and file systems, and the file selection of the
// migrate and recall commands.
#include "hsm/common/mig_state_query.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

#include "fileio/client_misc.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/shell_commands.h"
#include "hsm/common/storage_pool.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/wire_fields.h"
#include "restore/incl_excl.h"

// Finds out how much of a managed file system or pool is migrated, which migration state a single
// file is in, and whether space management may touch it. The file system queries go through
// checkFSforMFSstat first and then merge counters from the status file with live space figures.
// The per-file queries go through MigStat, which reads the state by way of a DMAPI handle;
// hsmGetFileMigrState and GetMigrFileAttrib translate its record for their callers. The DMAPI
// session id comes in as an argument, except in GetMigrFileAttrib, which takes it from the global
// options, as hsmDoExclCheck does with the exclude list.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Function codes of the statements that concern space management: "All",
// "HSM", "HSM Impl", "File", "File.Spacemgmt".
constexpr uint8_t SPACE_MGMT_FUNCTIONS[] = {1, 4, 5, 7, 9};
constexpr int PATTERN_DIALECT = 12;
// The longest path hsmDoExclCheck matches; its buffer has one byte more for the terminator.
constexpr size_t MAX_EXCL_PATH = 1279;
constexpr size_t MAX_DIR_PATH = 6000;

const char *who() { return hsmWhoAmI(nullptr); }

void logMessage(unsigned number, const char *a, const char *b, const char *c) {
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, number, who(), a, b, c);
}

bool isSpaceMgmtFunction(uint8_t function) {
    return std::find(std::begin(SPACE_MGMT_FUNCTIONS), std::end(SPACE_MGMT_FUNCTIONS), function) !=
           std::end(SPACE_MGMT_FUNCTIONS);
}

// The migration state of a file through its DMAPI handle: 0 with the state
// and the id, -1 with errno.
int fileMigState(uint64_t sid, const char *path, int *state, s_midExtObjId *id) {
    xdsm_handle_t handle;
    // A result of 1 is success here, unlike the 0 of most calls around it. No handle needs freeing
    // when it fails.
    if (handleSetWithPath(&handle, path) != 1)
        return -1;
    int rc = dmiGetFileMigStatOnce(sid, handle, DM_NO_TOKEN, id);
    // errno is kept across handleFree, which may change it: MigStat decides by EPERM and EBADF
    // whether the file counts as resident.
    int err = errno;
    handleFree(&handle);
    errno = err;
    if (rc < 0)
        return -1;
    *state = rc;
    return 0;
}

} // namespace

// The checks run from mount point to managed to mounted, and the first that fails decides the
// code. The copy from MountPoint is handed to the caller only at the end; each failure after it
// was obtained frees it, so *mountPoint is null whenever the result is not 0.
int checkFSforMFSstat(char **mountPoint, const char *path) {
    *mountPoint = nullptr;
    char *mp = path != nullptr ? MountPoint(path) : nullptr;
    if (mp == nullptr) {
        logMessage(9148, path != nullptr ? path : "", nullptr, nullptr);
        TRACE(TR_SM, "checkFSforMFSstat: no mount point for %s\n", path != nullptr ? path : "");
        return MFS_NO_MOUNT_POINT;
    }
    bool managed = false;
    // An exception while the table is fetched or searched counts as "not managed", so callers of
    // this function get a code and never the exception.
    try {
        managed = HsmFsTable::the()->contains(mp, HsmFsTable::s_migOnOtherNode);
    } catch (...) {
        managed = false;
    }
    if (!managed) {
        VUD_FREE(mp);
        return MFS_NOT_MANAGED;
    }
    if (!IsMounted(mp)) {
        logMessage(9170, mp, nullptr, nullptr);
        VUD_FREE(mp);
        return MFS_NOT_MOUNTED;
    }
    *mountPoint = mp;
    return 0;
}

int getMFSstat(const char *path, status *out) {
    char *mp = nullptr;
    int rc = checkFSforMFSstat(&mp, path);
    if (rc != 0)
        return rc;
    // The figures are taken at the mount point, not at path, and before the status file is opened,
    // so a failure here leaves nothing to close.
    struct statvfs vfs;
    if (statvfs(mp, &vfs) != 0) {
        logMessage(9126, mp, strerror(errno), nullptr);
        VUD_FREE(mp);
        return MFS_STAT_FAILED;
    }
    FsmsStat *file = createFsmsStat(mp);
    status record{};
    // Get runs only after a successful Open, and Close follows whether or not Get worked. An Open
    // failure is returned with its own code, a Get failure as MFS_RECORD_UNREADABLE.
    rc = file->Open(mp, AccessReadWrite);
    if (rc == 0) {
        if (file->Get(mp, &record) != 0) {
            logMessage(9147, mp, strerror(errno), nullptr);
            rc = MFS_RECORD_UNREADABLE;
        }
        file->Close();
    }
    delete file;
    VUD_FREE(mp);
    if (rc != 0)
        return rc;
    // The status file supplies the migration counters; these four fields are overwritten with live
    // values. With f_blocks 1000, f_bfree 300 and f_bavail 250, usedBlocks becomes 700 and
    // availBlocks 250, since f_bavail leaves out the blocks reserved for privileged users.
    record.availBlocks = vfs.f_bavail;
    record.totalInodes = vfs.f_files;
    record.usedBlocks = vfs.f_blocks - vfs.f_bfree;
    record.usedInodes = vfs.f_files - vfs.f_ffree;
    *out = record;
    return 0;
}

int getPoolMigrationStatus(const char *path, uint32_t poolId, status *out) {
    char *mp = nullptr;
    int rc = checkFSforMFSstat(&mp, path);
    if (rc != 0)
        return rc;
    vrex_statfspool_s pool{};
    // Both the constructor and getStat stand inside the try block. The failures end in
    // MFS_STAT_FAILED with mp freed, the second handler covering what does not derive from
    // std::exception.
    try {
        StoragePool(mp, poolId).getStat(pool);
    } catch (const std::exception &e) {
        logMessage(9126, mp, e.what(), nullptr);
        VUD_FREE(mp);
        return MFS_STAT_FAILED;
    } catch (...) {
        logMessage(9126, mp, "storage pool", nullptr);
        VUD_FREE(mp);
        return MFS_STAT_FAILED;
    }
    FsmsStatStoragePool file;
    std::vector<StoragePoolMigStatus> records;
    rc = file.Open(mp, AccessReadWrite);
    if (rc == 0) {
        if (file.GetPools(mp, records) != 0) {
            logMessage(9147, mp, strerror(errno), nullptr);
            rc = MFS_RECORD_UNREADABLE;
        }
        file.Close();
    }
    VUD_FREE(mp);
    if (rc != 0)
        return rc;
    // The result starts zeroed and is filled only when the pool has a record. Without one, the
    // space figures already read from the pool are left out as well.
    status result{};
    auto found = std::find_if(records.begin(), records.end(), ByStoragePoolId(poolId));
    if (found != records.end()) {
        result.migratedBlocks = found->migratedBlocks;
        result.migratedFiles = found->migratedFiles;
        result.shadowedBlocks = found->shadowedBlocks;
        result.shadowedFiles = found->shadowedFiles;
        result.availBlocks = static_cast<uint64_t>(pool.f_bavail);
        result.totalInodes = static_cast<uint64_t>(static_cast<int64_t>(pool.f_files));
        result.usedBlocks = static_cast<uint64_t>(pool.f_blocks - pool.f_bfree);
        result.usedInodes = 0;
    }
    *out = result;
    return 0;
}

// Works in two modes. With pmigOnly it only upgrades a record the caller has already filled;
// otherwise it fills the record from the start. The table and the unnamed int are not used.
int MigStat(uint64_t sid, const char *objName, const char *fsPath, mountedFSTable *, migStatus *st,
            int, int pmigOnly) {
    if (st == nullptr || objName == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (pmigOnly) {
        // A record already marked migrated is left alone. A state that cannot be read is no error
        // in this mode: st stays as it was and the result is still 0.
        if (fsPath != nullptr && st->state != DMI_MIG_MIGRATED) {
            int state = 0;
            s_midExtObjId id{};
            if (fileMigState(sid, objName, &state, &id) == 0 && state == DMI_MIG_PREMIGRATED) {
                st->state = DMI_MIG_PREMIGRATED;
                memcpy(st->extObjId, id.bytes, sizeof st->extObjId);
                memcpy(st->statusExtObjId, id.bytes, sizeof st->statusExtObjId);
            }
        }
        return 0;
    }
    size_t nameLength = strlen(objName);
    size_t pathLength = fsPath != nullptr ? strlen(fsPath) : 0;
    // Checked before anything is written into st, so a refused name leaves the record untouched.
    // The >= keeps room for the terminator that the copies below include.
    if (nameLength >= MIG_STATUS_NAME_SIZE || pathLength >= MIG_STATUS_NAME_SIZE) {
        TRACE(TR_SM, "FMigStat: name of %zu or path of %zu characters refused\n", nameLength,
              pathLength);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(st->objName, objName, nameLength + 1);
    if (fsPath != nullptr)
        memcpy(st->fsPath, fsPath, pathLength + 1);
    else
        st->fsPath[0] = '\0';
    // Stands until the state is known, so the record itself shows a failed query.
    st->result = -1;

    int state = 0;
    s_midExtObjId id{};
    // lstat does not follow a symbolic link, so the figures are those of the link itself. The
    // state is asked for only when lstat succeeds.
    int rc = lstat(objName, &st->st) == 0 ? 0 : -1;
    if (rc == 0) {
        st->statValid = 1;
        rc = fileMigState(sid, objName, &state, &id);
    }
    if (rc != 0) {
        int err = errno;
        // For these two errors the file is reported as resident with result 0, and errno keeps the
        // reason although the call succeeds. The object ids in st are not written on this path.
        if (err == EPERM || err == EBADF) {
            st->state = DMI_MIG_RESIDENT;
            st->result = 0;
            errno = err;
            return 0;
        }
        char user[32];
        snprintf(user, sizeof user, "%u", static_cast<unsigned>(geteuid()));
        TRACE(TR_SM, "FMigStat: user (%s) cannot get mkmf info of (%s), errno(%d), reason(%s)\n",
              user, objName, err, strerror(err));
        logMessage(9126, objName, strerror(err), nullptr);
        osmerrno = 1;
        errno = err;
        return -1;
    }
    st->state = state;
    st->result = 0;
    memcpy(st->extObjId, id.bytes, sizeof st->extObjId);
    if (fsPath != nullptr && (state == DMI_MIG_PREMIGRATED || state == DMI_MIG_MIGRATED))
        memcpy(st->statusExtObjId, st->extObjId, sizeof st->statusExtObjId);
    return 0;
}

// The 0 of the default branch includes DMI_MIG_MIGRATED, and GetMigrFileAttrib reads it as
// migrated. hsmGetFileMigrState works on the raw state instead and refuses unknown ones.
int MigState(const migStatus *st) {
    switch (st->state) {
    case DMI_MIG_PREMIGRATED:
        return 1;
    case DMI_MIG_RESIDENT:
        return 2;
    case DMI_MIG_NOT_REGULAR:
        return 3;
    default:
        return 0;
    }
}

int hsmDoExclCheck(const char *path) {
    if (path == nullptr || optionsP == nullptr || optionsP->inclExcl == nullptr)
        return IE_NOT_EXCLUDED;
    mxInclExcl *entry = optionsP->inclExcl->fileInExList;
    if (entry == nullptr)
        return IE_NOT_EXCLUDED;
    // strnlen stops one character past the limit, so an overlong path is noticed without being
    // read to its end. A path of exactly 1279 characters still fits the 1280-byte copy.
    if (strnlen(path, MAX_EXCL_PATH + 1) > MAX_EXCL_PATH) {
        TRACE(TR_SM, "hsmDoExclCheck: path of more than %zu characters not checked\n",
              MAX_EXCL_PATH);
        return IE_NOT_EXCLUDED;
    }
    char copy[MAX_EXCL_PATH + 1];
    strcpy(copy, path);
    specialchars sc;
    memset(&sc, 0, sizeof sc);
    mxSetSpecialChars(PATTERN_DIALECT, &sc);
    // The first matching entry of a space-management function decides, so list order matters: an
    // include entry that matches first keeps a later exclude from being looked at.
    for (; entry != nullptr; entry = entry->next) {
        if (!isSpaceMgmtFunction(entry->function))
            continue;
        if (mxMatch(entry->pattern, copy, &sc, 1) != 1)
            continue;
        return entry->mode == MX_MODE_EXCLUDE ? IE_EXCLUDED : IE_NOT_EXCLUDED;
    }
    return IE_NOT_EXCLUDED;
}

void addWildcardToDir(const char *operand, fileSpec_t *spec) {
    if (operand == nullptr || spec == nullptr || clmAnyWildCards(operand))
        return;
    Attrib attrib;
    if (fioGetAttrib(spec, &attrib, 1) != 0 || fioObjType(&attrib) != ATTRIB_KIND_DIR)
        return;
    std::string dir = std::string(spec->hl != nullptr ? spec->hl : "") +
                      (spec->ll != nullptr ? spec->ll : "");
    if (dir.size() > MAX_DIR_PATH) {
        TRACE(TR_SM, "addWildcardToDir: directory path of %zu characters not taken\n", dir.size());
        return;
    }
    char all[3] = {spec->dirDelimiter, '*', '\0'};
    fmSetPathName(spec, dir.c_str());
    fmSetFileName(spec, all);
}

int hsmGetFileMigrState(uint64_t sid, const char *fileName, const char *fsPath,
                        mountedFSTable *table, Attrib *attrib) {
    migStatus *record = static_cast<migStatus *>(VUD_CALLOC(1, sizeof(migStatus)));
    if (record == nullptr)
        return -1;
    int rc = MigStat(sid, fileName, fsPath, table, record, 1, 0);
    if (rc != 0) {
        TRACE(TR_SM, "Cannot get migration status of %s\n", fileName != nullptr ? fileName : "");
        VUD_FREE(record);
        return -1;
    }
    // Maps the DMAPI states to the 0 to 2 kept in the flag byte. Anything else, such as
    // DMI_MIG_NOT_REGULAR, makes the caller skip the file.
    unsigned state;
    switch (record->state) {
    case DMI_MIG_MIGRATED:
        state = 2;
        break;
    case DMI_MIG_PREMIGRATED:
        state = 1;
        break;
    case DMI_MIG_RESIDENT:
        state = 0;
        break;
    default:
        TRACE(TR_SM,
              "hsmGetFileMigrState: --> skipping file '%s', state (%d). File is either already "
              "in migration or not migratable.\n",
              fileName, record->state);
        VUD_FREE(record);
        return -1;
    }
    // Only the migration bits are replaced; the other flags in the byte survive. For a resident
    // file dep.objId keeps its previous content.
    if (attrib != nullptr)
        attrib->flagsA = static_cast<uint8_t>((attrib->flagsA & ~ATTRIB_A_MIGSTATE_MASK) |
                                              (state << ATTRIB_A_MIGSTATE_SHIFT));
    if (state != 0 && attrib != nullptr)
        memcpy(attrib->dep.objId, record->extObjId, sizeof attrib->dep.objId);
    VUD_FREE(record);
    return 0;
}

int GetMigrFileAttrib(fileSpec_t *spec, mountedFSTable *table, s_midExtObjId *id,
                      unsigned *state) {
    migStatus *record = static_cast<migStatus *>(VUD_CALLOC(1, sizeof(migStatus)));
    if (record == nullptr)
        return -1;
    const char *name = fmGetFullName(spec);
    uint64_t sid = optionsP != nullptr ? optionsP->dmSessionId : 0;
    int rc = MigStat(sid, name != nullptr ? name : "", spec->fs, table, record, 1, 0);
    if (rc != 0) {
        TRACE(TR_SM, "Cannot get migration status of %s\n", name != nullptr ? name : "");
        VUD_FREE(record);
        return rc;
    }
    memcpy(id->bytes, record->extObjId, sizeof id->bytes);
    // MigStat fills statusExtObjId only when it has a file system path and the file is premigrated
    // or migrated. The record starts zeroed, so non-zero bytes in this branch mean premigrated.
    if (MigState(record) == 0) {
        *state = 2;
    } else {
        static const unsigned char zeros[sizeof record->statusExtObjId] = {};
        *state = memcmp(record->statusExtObjId, zeros, sizeof zeros) != 0 ? 1 : 0;
    }
    VUD_FREE(record);
    return 0;
}

int isFsName(const char *) { return 0; }
int setSACLPrivilege() { return 0; }
int resetSACLPrivilege() { return 0; }

// Copies the fields one for one and cannot fail. The client type given at construction is left
// alone.
int HPsFileAttributes::setFileAttributes(const AttribDep &dep, const char *, const char *) {
    aduVersion = dep.version;
    aduInodeNumber = dep.inode;
    aduMode = dep.mode;
    aduUserId = dep.uid;
    aduGroupId = dep.gid;
    aduBlocks = dep.sizeKB;
    aduMTime = dep.mtime;
    aduCTime = dep.ctime;
    aduATime = dep.atime;
    return 0;
}
