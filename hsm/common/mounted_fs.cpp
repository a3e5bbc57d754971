// Mounted file systems and file-system statistics.
#include "hsm/common/mounted_fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "hsm/common/device_location.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/shell_commands.h"
#include "messages/trace.h"
#include "platform/mount_snapshot.h"
#include "platform/mount_table.h"
#include "platform/mount_vrex.h"
#include "platform/threads.h"

// Answers questions about mounts from three sources. The mountedFSTable constructor filters a
// GetMountList result into a null-terminated array of owned strings, which one cursor then walks.
// The mount-directory tests and MountPoint share one process-wide snapshot of the mount table:
// they lock its mutex, refresh it, search the rows and unlock. The tests compare directory names,
// while MountPoint compares file-system identities that are worked out on demand and kept with the
// rows. The space figures come straight from statvfs64 and use neither the list nor the snapshot.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *who() { return hsmWhoAmI(nullptr); }

// The identity MountPoint compares: device, file-system type and id.
struct FsIdentity {
    dev_t dev = 0;
    unsigned long type = 0;
    unsigned long fsid = 0;
};

// Fills id only after all three calls succeed, so a failure leaves it untouched and errno set by
// the call that failed.
bool identify(const char *path, FsIdentity &id) {
    struct stat st;
    struct statfs sfs;
    struct statvfs svfs;
    if (lstat(path, &st) != 0 || statfs(path, &sfs) != 0 || statvfs(path, &svfs) != 0)
        return false;
    id.dev = st.st_dev;
    id.type = (unsigned long)sfs.f_type;
    id.fsid = svfs.f_fsid;
    return true;
}

struct MtabRow {
    std::string dir;
    std::string type;
    int identified = 0; // 0 not yet, 1 known, -1 cannot be stat'ed
    // Meaningful only while identified is 1.
    FsIdentity id;
};

// The rows of /etc/mtab with the identity of each mount directory, kept
// while the platform's snapshot of the table stays the same.
class MtabSnapshot {
public:
    // Brings the rows up to date; false (errno) when the table cannot be
    // read.  Called with mutex_ held.
    bool refresh() {
        std::shared_ptr<const MountRows> table = psMountRows(MOUNT_TABLE_FILE);
        if (!table) {
            // Saved because clearing the rows may change errno, which the callers report as the
            // reason.
            int err = errno;
            rows_.clear();
            serial_ = 0;
            errno = err;
            return false;
        }
        // An equal serial keeps the rows together with the identities already worked out for them,
        // so the mount directories need no new stat calls.
        if (table->serial == serial_)
            return true;
        // New rows start with identified 0. This drops old identities and also gives directories
        // marked -1 another try.
        rows_.clear();
        for (const MountRow &m : table->rows) {
            MtabRow row;
            row.dir = m.dir;
            row.type = m.type;
            rows_.push_back(std::move(row));
        }
        serial_ = table->serial;
        return true;
    }

    // The reference may be used only while mutex() is held: refresh replaces the rows and
    // MountPoint writes identities into them.
    std::vector<MtabRow> &rows() { return rows_; }
    pthread_mutex_t *mutex() { return &mutex_; }

private:
    std::vector<MtabRow> rows_;
    uint64_t serial_ = 0;
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

MtabSnapshot &snapshot() {
    // Created on first use and never deleted, so it stays usable while static objects are being
    // destroyed at exit.
    static MtabSnapshot *s = new MtabSnapshot;
    return *s;
}

// Takes the error as an argument because the callers unlock the mutex first, which could change
// errno.
void tableUnreadable(int err) {
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9186, who(), MOUNT_TABLE_FILE, strerror(err));
    osmerrno = OSM_SYSCALL_FAILED;
}

} // namespace

// ---------------------------------------------------------------------------
// mountedFSTable

mountedFSTable::mountedFSTable() {
    // An early return leaves list_ and cursor_ null, which the other methods treat as an empty
    // list.
    privFsQuery_t query{};
    query.filter = 0xFFFF;
    query.pool = VUDP_CREATE(100);
    if (query.pool <= 0)
        return;
    int count = GetMountList(&query);
    if (count <= 0) {
        TRACE(TR_SM, "%s: GetMountList returned %d!\n", who(), count);
        VUDP_DESTROY(query.pool);
        return;
    }
    // One zeroed slot more than there are entries, so the array ends in null even if nothing is
    // skipped. With 3 entries and 1 skipped, slots 0 and 1 are filled and 2 and 3 stay null.
    list_ = static_cast<char **>(VUD_CALLOC((unsigned)count + 1, sizeof(char *)));
    if (list_ == nullptr) {
        VUDP_DESTROY(query.pool);
        return;
    }
    int added = 0;
    for (int i = 0; i < count; ++i) {
        mountEntry_t *e = query.entries[i];
        if (e == nullptr) {
            TRACE(TR_SM, "%s: there is NULL in the list! (i=%d)\n", who(), i);
            continue;
        }
        if (e->fsClass != MNT_CLASS_LOCAL || e->automounted || e->loop) {
            TRACE(TR_SM, "%s: file system=%s is not local.\n", who(), e->mountPoint);
            continue;
        }
        if (strcasecmp(e->type, SUPPORTED_FS_TYPE) == 0) {
            // The location object is created when the first cluster file system turns up and is
            // then reused by later tables; it is not freed here.
            if (VrexDevLocationInfo::vrexDevLocationInfoInstance == nullptr)
                VrexDevLocationInfo::vrexDevLocationInfoInstance = new VrexDevLocationInfo();
            if (!VrexDevLocationInfo::vrexDevLocationInfoInstance->isVREXDeviceLocal(e->device)) {
                TRACE(TR_SM, "%s: file system=%s is not local VREX file system.\n", who(),
                      e->mountPoint);
                continue;
            }
        }
        if (e->mountPoint[0] == '\0') {
            TRACE(TR_SM, "%s: item %d skipped - empty domain name!\n", who(), i);
            continue;
        }
        // The list owns its strings, which the destructor frees one by one. A failed copy loses
        // this entry only.
        char *copy = StrDup(e->mountPoint);
        if (copy == nullptr) {
            TRACE(TR_SM, "%s: item %d skipped - StrDup() failed!\n", who(), i);
            continue;
        }
        if (TR_SM)
            trNlsPrintf(trSrcFile, __LINE__, 21851, copy);
        TRACE(TR_SM, "%s: adding %s to domain list\n", who(), copy);
        // added advances only for accepted entries, so there are no gaps; a null in the middle
        // would end every walk early.
        list_[added++] = copy;
    }
    VUDP_DESTROY(query.pool);
    if (added == 0) {
        TRACE(TR_SM, "%s: is returning empty list!\n", who());
        // An empty result becomes a null list, which is how getMountedFS recognises that there is
        // nothing to search.
        VUD_FREE(list_);
        list_ = nullptr;
    }
    cursor_ = list_;
}

mountedFSTable::~mountedFSTable() {
    if (list_ != nullptr) {
        for (char **p = list_; *p != nullptr; ++p)
            VUD_FREE(*p);
        VUD_FREE(list_);
    }
    list_ = nullptr;
    cursor_ = nullptr;
}

void mountedFSTable::reset() { cursor_ = list_; }

char *mountedFSTable::getNextMountedFS(char *buffer) {
    if (buffer == nullptr)
        return nullptr;
    if (cursor_ == nullptr || *cursor_ == nullptr) {
        buffer[0] = '\0';
        return nullptr;
    }
    size_t n = strlen(*cursor_);
    // A longer name is cut to fit, and the cursor still moves on to the next entry.
    if (n > MOUNTED_FS_NAME_MAX)
        n = MOUNTED_FS_NAME_MAX;
    memcpy(buffer, *cursor_, n);
    buffer[n] = '\0';
    ++cursor_;
    return buffer;
}

int mountedFSTable::getNumberOfMountedFS() const {
    int n = 0;
    if (list_ != nullptr)
        for (char **p = list_; *p != nullptr; ++p)
            ++n;
    return n;
}

// Tries leading parts of path from longest to shortest, so the first hit is the deepest mount
// point. For "/a/b/c" the lengths tried are 6, 4, 2 and 1: "/a/b/c", "/a/b", "/a" and "/". A
// non-null result does not prove a match, so a caller must preset buffer to tell the difference.
char *mountedFSTable::getMountedFS(const char *path, char *buffer) {
    if (list_ == nullptr || path == nullptr || buffer == nullptr)
        return nullptr;
    char entry[MOUNTED_FS_NAME_MAX + 1];
    for (size_t n = strlen(path); n >= 1; --n) {
        // Cuts only at a component boundary, so "/ab" is not taken to lie under "/a". Length 1 is
        // exempt because the character after the root "/" is normally a letter.
        if (n != 1 && path[n] != '\0' && path[n] != '/')
            continue;
        // Each length needs a full walk. This uses the object's only cursor, so a getNextMountedFS
        // loop that calls this method loses its place.
        reset();
        while (getNextMountedFS(entry) != nullptr) {
            if (strlen(entry) == n && strncmp(entry, path, n) == 0) {
                memcpy(buffer, entry, n);
                buffer[n] = '\0';
                return buffer;
            }
        }
    }
    return buffer;
}

// ---------------------------------------------------------------------------
// Mount directories and mount points

bool IsSupportedFs(const char *typeName) {
    return typeName != nullptr && strcasecmp(typeName, SUPPORTED_FS_TYPE) == 0;
}

int IsMountedAndSupported(const char *path) {
    if (path == nullptr)
        return -1;
    MtabSnapshot &s = snapshot();
    psMutexLock(s.mutex(), 1);
    if (!s.refresh()) {
        int err = errno;
        psMutexUnlock(s.mutex());
        tableUnreadable(err);
        return -1;
    }
    int result = 0;
    for (const MtabRow &row : s.rows()) {
        // An exact text comparison in which the first equal row decides: "/home/" does not match a
        // row "/home" and gives 0.
        if (row.dir != path)
            continue;
        bool vrex = vrexConfiguredMount(row.dir.c_str(), nullptr) || IsSupportedFs(row.type.c_str());
        result = vrex ? 2 : 1;
        break;
    }
    psMutexUnlock(s.mutex());
    return result;
}

bool IsSupportedFsByFsName(const char *path) { return IsMountedAndSupported(path) == 2; }

bool IsMounted(const char *path) {
    int rc = IsMountedAndSupported(path);
    // The -1 of an unreadable table also comes out as false, so false does not prove that nothing
    // is mounted there.
    return rc == 1 || rc == 2;
}

// Finds the mount by identity, not by comparing path text, so path may name any object inside the
// file system. If several rows have the same identity, the first one in the table is returned.
char *MountPoint(const char *path) {
    FsIdentity target;
    // Done before the mutex is taken, so a slow stat of path does not hold up other threads.
    if (path == nullptr || !identify(path, target)) {
        int err = path == nullptr ? EINVAL : errno;
        if (TR_GENERAL || TR_SM || TR_SMVERBOSE)
            TRACE_Fkt(trSrcFile, __LINE__)(
                1, "%s: MountPoint() cannot stat %s due to errno(%d), reason(%s)\n", who(),
                path ? path : "(null)", err, strerror(err));
        osmerrno = OSM_SYSCALL_FAILED;
        return nullptr;
    }
    MtabSnapshot &s = snapshot();
    psMutexLock(s.mutex(), 1);
    if (!s.refresh()) {
        int err = errno;
        psMutexUnlock(s.mutex());
        tableUnreadable(err);
        return nullptr;
    }
    const char *found = nullptr;
    for (MtabRow &row : s.rows()) {
        if (row.dir.empty())
            continue;
        // Worked out only when the search reaches the row, then kept. A directory that cannot be
        // stat'ed is marked -1 and passed over until the rows are rebuilt.
        if (row.identified == 0)
            row.identified = identify(row.dir.c_str(), row.id) ? 1 : -1;
        if (row.identified == 1 && row.id.dev == target.dev && row.id.type == target.type &&
            row.id.fsid == target.fsid) {
            found = row.dir.c_str();
            break;
        }
    }
    // Copied before unlocking, since found points into a row that another thread's refresh could
    // free.
    char *copy = found ? StrDup(found) : nullptr;
    psMutexUnlock(s.mutex());
    // A failed copy is reported in the same way as no matching entry.
    if (copy == nullptr)
        osmerrno = OSM_NO_MOUNT_POINT;
    return copy;
}

// ---------------------------------------------------------------------------
// Statistics

int HsmGetFsStat(const char *path, hsmFsStat *out) {
    if (path == nullptr || out == nullptr)
        return -1;
    struct statvfs64 s;
    // On failure out is left unchanged.
    if (statvfs64(path, &s) != 0)
        return -1;
    out->blockSize = (uint32_t)s.f_bsize;
    out->fragmentSize = (uint32_t)s.f_frsize;
    out->totalBlocks = (uint64_t)s.f_blocks;
    out->freeBlocks = (uint64_t)s.f_bfree;
    out->availBlocks = (uint64_t)s.f_bavail;
    out->totalFiles = (uint64_t)s.f_files;
    out->freeFiles = (uint64_t)s.f_ffree;
    out->mountFlags = (uint32_t)s.f_flag;
    return 0;
}

// f_blocks counts units of f_frsize, hence the fragment size and not the block size. The product
// is formed in 64 bits and the shift by 20 rounds down: 4096 * 2,621,440 bytes gives 10,240, and
// 4096 * 300 gives 1.
int getQuotaDefault(const char *fsName, uint64_t *quotaMB) {
    hsmFsStat s{};
    if (quotaMB == nullptr || HsmGetFsStat(fsName, &s) != 0) {
        int err = errno;
        if (TR_GENERAL || TR_SM)
            TRACE_Fkt(trSrcFile, __LINE__)(1, "Cannot stat file system %s: %s\n",
                                           fsName ? fsName : "(null)", strerror(err));
        return -1;
    }
    *quotaMB = ((uint64_t)s.fragmentSize * s.totalBlocks) >> 20;
    return 0;
}
