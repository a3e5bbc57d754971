// The mount table and file-system information.
#include "platform/mount_table.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mntent.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "fileio/back_operand.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/automount.h"
#include "platform/file_primitives.h"
#include "platform/fs_option_values.h"
#include "platform/mount_snapshot.h"
#include "platform/mount_vrex.h"
#include "platform/numeric_conversions.h"
#include "platform/stat_timeout.h"
#include "platform/threads.h"
#include "platform/wire_fields.h"

// Builds lists of the mounted file systems and tells the type, size and use of the one that holds
// a path. GetMountList turns mount-table rows into entries in the query's pool, classifies them,
// marks automounted ones and appends virtual mount points. GetNextFSName walks those entries by
// filter and position; the file-space functions wrap such a query and run GetFSInfo on the names
// it yields. GetFSInfo and the fioStatFS pair share fsInfo, which asks the device for /dev/ paths
// and statfs for others. A query must be filled before it is walked, and its entries live as long
// as its pool.
static const char trSrcFile[] = __FILE_NAME__;

// A default mutex, not a recursive one: a thread that holds it must not lock it again. The
// functions below call psMountRows without taking it themselves.
pthread_mutex_t mntMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Copies text into a field of size bytes, always terminated.
void copyField(char *out, const char *text, size_t size) {
    // A null text counts as empty, so the field still ends up terminated. size must be at least 1,
    // since one byte is kept for the terminator.
    size_t n = text ? strlen(text) : 0;
    // Longer text is cut: with a size of 4, "abcdef" gives n = 3 and the field holds "abc".
    if (n >= size)
        n = size - 1;
    if (n > 0)
        memcpy(out, text, n);
    out[n] = '\0';
}

bool isOneOf(const char *text, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (StrCmp(text, name) == 0)
            return true;
    return false;
}

// Applies the type rules to a new entry; the rules are tried in order and a
// later one overrides an earlier one.  Type names are compared whole.
void classify(mountEntry_t *e, struct mntent *m) {
    // The default for types that no rule below names. Every entry leaves here with exactly one
    // class bit, which the filters rely on.
    e->fsClass = MNT_CLASS_OTHER;
    if (isOneOf(e->type, {"ext2", "ext3", "ext4", "vrex", "episode", "reiserfs", "jfs", "xfs",
                          "vfat", "vxfs", "stfs", "nssvol"}))
        e->fsClass = MNT_CLASS_LOCAL;
    // The nfs flag is kept apart from the class because the loop rule below can change the class
    // to local while the flag stays set.
    if (StrCmp(e->type, "nfs") == 0) {
        e->fsClass = MNT_CLASS_NFS;
        e->nfs = 1;
    }
    // The automount flag set here is what markBelowAutomounts starts from when it looks for file
    // systems mounted under an automounter.
    if (StrCmp(e->type, "autofs") == 0) {
        e->fsClass = MNT_CLASS_OTHER;
        e->automount = 1;
    }
    // This is a substring search in the whole option text, and it comes after the type rules, so
    // it makes an entry local whatever class its type gave it.
    if (StrStr(e->options, "loop") != nullptr || StrStr(e->options, "bind") != nullptr) {
        e->fsClass = MNT_CLASS_LOCAL;
        e->loop = 1;
        e->indirect = 1;
    }
    // The stored type is rewritten as well, so later readers of the entry, such as the copy made
    // for a virtual mount point, see "RO-FS" and not the kernel's name.
    if (StrCmp(e->type, "iso9660") == 0) {
        copyField(e->type, "RO-FS", sizeof(e->type));
        e->fsClass = MNT_CLASS_RO_FS;
    }
    // An entry is excluded by its "ignore" option or by its type without asking the options
    // module. For the rest, only the answer 3 from fsOptCheckFsExclude keeps the entry in. The
    // class stays untouched; GetNextFSName applies the exclusion when it filters.
    if (hasmntopt(m, "ignore") != nullptr ||
        isOneOf(e->type, {"ignore", "swap", "proc", "devpts", "autofs"}))
        e->excluded = 1;
    else
        e->excluded = fsOptCheckFsExclude(e->mountPoint) == 3 ? 0 : 1;
}

// True when path lies below mountPoint ("/" holds every absolute path).
bool below(const char *path, const char *mountPoint) {
    // The root needs its own case: the general test would look for a second slash after "/". The
    // root is not below itself, hence the check for a further character.
    if (StrCmp(mountPoint, "/") == 0)
        return path[0] == '/' && path[1] != '\0';
    size_t n = strlen(mountPoint);
    // The character after the prefix must be a slash, so that "/home2/x" is not taken to lie below
    // "/home": there path[5] is '2'. An empty mount point holds nothing.
    return n > 0 && strncmp(path, mountPoint, n) == 0 && path[n] == '/';
}

// Equality covers a file system mounted directly on the automounter's own mount point, which below
// alone would miss.
bool atOrBelow(const char *path, const char *mountPoint) {
    return StrCmp(path, mountPoint) == 0 || below(path, mountPoint);
}

// Sets automount too, not just automounted, so the entry counts as an automounter mount in the
// tests that follow, including the scan in markBelowAutomounts.
void markAutomounted(mountEntry_t *e) {
    e->automount = 1;
    e->automounted = 1;
    e->indirect = 1;
}

// First way: file systems mounted at or below an automounter mount that
// comes earlier in the table.  True when anything was marked.
bool markBelowAutomounts(mountEntry_t **entries, unsigned count) {
    bool marked = false;
    // Entries marked in an earlier pass have automount set and so act as parents themselves when j
    // reaches them. The scan runs forward only, which relies on the table listing a parent before
    // what is mounted on it.
    for (unsigned j = 0; j < count; ++j) {
        mountEntry_t *a = entries[j];
        if (!a->automount)
            continue;
        for (unsigned k = j + 1; k < count; ++k) {
            mountEntry_t *e = entries[k];
            // Only local and NFS entries are marked; an autofs entry, or one of another class,
            // below the automounter is left as it is.
            if (e->fsClass != MNT_CLASS_LOCAL && !e->nfs)
                continue;
            // With autofs on /net and NFS on /net/host, the NFS entry is marked as automounted and
            // the /net entry as indirect.
            if (!atOrBelow(e->mountPoint, a->mountPoint))
                continue;
            markAutomounted(e);
            a->indirect = 1;
            marked = true;
            TRACE(TR_FS, "GetMountList(): found %s %s(%s), i(%d), j(%d)\n",
                  StrCmp(e->mountPoint, a->mountPoint) == 0 ? "direct" : "indirect",
                  e->nfs ? "AUTONFS" : "AUTOLOFS", e->mountPoint, int(j), int(k));
        }
    }
    // GetMountList turns to /proc/mounts only when this is false, that is, when the table's own
    // rows led to no marking.
    return marked;
}

// Second way: the automounter mounts the kernel lists in /proc/mounts.
void markBelowKernelAutomounts(mountEntry_t **entries, unsigned count) {
    std::shared_ptr<const MountRows> table = psMountRows(PROC_MOUNTS_FILE);
    if (!table) {
        TRACE(TR_FS, "GetMountList(): cannot open /proc/mounts\n");
        // Without the kernel's table the entries simply stay unmarked; the list itself is still
        // usable.
        return;
    }
    for (const MountRow &m : table->rows) {
        if (StrCmp(m.type.c_str(), "autofs") != 0)
            continue;
        // Unlike the first way, this takes entries of any class and does not look at their order,
        // since the automounter rows come from a different table than the entries.
        for (unsigned k = 0; k < count; ++k)
            if (atOrBelow(entries[k]->mountPoint, m.dir.c_str()))
                markAutomounted(entries[k]);
    }
}

// The link text of path resolved against the link's directory, or the path
// itself when it is no symbolic link.
std::string resolveOneLink(const char *path) {
    char target[1025];
    // readlink does not terminate its result. Asking for 1024 bytes leaves room in the 1025-byte
    // buffer for the terminator written below.
    ssize_t n = readlink(path, target, 1024);
    // Covers both an error, such as a path that is no link, and an empty result.
    if (n <= 0)
        return path;
    target[n] = '\0';
    if (target[0] == '/')
        return target;
    std::string dir = path;
    size_t slash = dir.rfind('/');
    // Keeps the directory with its trailing slash: for the link /a/b with the text "c" this yields
    // "/a/" and the result is "/a/c". Only this one link is followed, and ".." in the text is not
    // folded.
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    return dir + target;
}

// The mount entry of the file system that holds path: an exact match wins;
// else the longest mount point below which path lies, the first among equals.
mountEntry_t *holdingEntry(mountEntry_t **entries, unsigned count, const char *path, bool *exact) {
    *exact = false;
    mountEntry_t *best = nullptr;
    size_t bestLength = 0;
    for (unsigned i = 0; i < count; ++i) {
        mountEntry_t *e = entries[i];
        if (StrCmp(e->mountPoint, path) == 0) {
            *exact = true;
            // An exact match ends the search at once, even if a longer candidate was already
            // noted.
            return e;
        }
        size_t n = strlen(e->mountPoint);
        // For /data/a/b with mounts on / and /data both hold the path, and /data wins with length
        // 5 over 1.
        if (below(path, e->mountPoint) && (best == nullptr || n > bestLength)) {
            best = e;
            bestLength = n;
        }
    }
    return best;
}

// Adds the virtual mount points to the list; returns the new count.
unsigned addVirtualMountPoints(privFsQuery_t *query, unsigned mtabCount) {
    mountEntry_t **entries = query->entries;
    unsigned count = mtabCount;
    for (unsigned i = 0; const char *vmp = fsOptVirtualMountPoint(i); ++i) {
        // A virtual mount point that fails the check is left out of the list, and the others are
        // still handled.
        if (fsIsVmpValid(vmp, fsOptFollowSymbolic() == 1 ? 1 : 0, 1) != 0)
            continue;
        // The holder is looked up by the link's target, while the new entry below keeps the
        // configured name.
        std::string resolved = resolveOneLink(vmp);
        bool exact = false;
        // Only the first mtabCount entries are searched, so a virtual mount point added earlier in
        // this loop is never the holder of a later one.
        mountEntry_t *holder =
            mtabCount == 0 ? nullptr : holdingEntry(entries, mtabCount, resolved.c_str(), &exact);
        if (holder == nullptr) {
            nlprintf(11135, resolved.c_str());
            continue;
        }
        // A path that already is a mount point of a known class has its own entry. One of class
        // MNT_CLASS_OTHER is let through, and gets a second entry that counts as local.
        if (exact && holder->fsClass != MNT_CLASS_OTHER) {
            nlprintf(1278, resolved.c_str());
            continue;
        }
        // Tested after the marking in GetMountList, so this also refuses places on file systems
        // that were found below an automounter.
        if (holder->automount) {
            TRACE(TR_FS, "GetMountList(): VMP(%s) points to AutoFS, ignoring.\n", vmp);
            nlprintf(1279, vmp);
            continue;
        }
        mountEntry_t *e = static_cast<mountEntry_t *>(mpAlloc(query->pool, sizeof(mountEntry_t)));
        if (e == nullptr) {
            TRACE(TR_FS, "GetMountList: mpAlloc() failed.\n");
            // The entries added so far are kept, and the caller gets their count.
            break;
        }
        // Flags not copied below stay 0. In particular excluded is not taken over from the holder,
        // so a virtual mount point can be listed although its holder is excluded.
        memset(e, 0, sizeof(*e));
        copyField(e->device, holder->device, sizeof(e->device));
        copyField(e->type, holder->type, sizeof(e->type));
        copyField(e->options, holder->options, sizeof(e->options));
        copyField(e->mountPoint, vmp, sizeof(e->mountPoint));
        copyField(e->name, vmp, sizeof(e->name));
        e->virtualMountPoint = 1;
        e->indirect = 1;
        e->loop = holder->loop;
        e->nfs = holder->nfs;
        // A holder of an unlisted type has class 256; the virtual mount point gets 1 instead, so
        // that a filter for local file systems selects it.
        e->fsClass = holder->fsClass == MNT_CLASS_OTHER ? MNT_CLASS_LOCAL : holder->fsClass;
        // There is always a slot, because GetMountList reserved one for each configured virtual
        // mount point.
        entries[count++] = e;
        TRACE(TR_FS, "Adding VMP:\"%s\"\n", vmp);
    }
    return count;
}

// The type name of an ext file system holding path, from the mount table.
const char *extTypeName(const char *path) {
    std::shared_ptr<const MountRows> table = psMountRows(MOUNT_TABLE_FILE);
    if (!table) {
        TRACE(TR_FS, "IsFSExt3: setmntent() failed.\n");
        // EXT2 is the answer whenever nothing more exact is known, here and at the end.
        return "EXT2";
    }
    std::string exactType, prefixType;
    bool exactFound = false;
    size_t prefixLength = 0;
    size_t pathLength = strlen(path);
    for (const MountRow &m : table->rows) {
        if (StrCmp(m.dir.c_str(), path) == 0) {
            // The first exact row wins, and later rows for the same directory do not replace it.
            if (!exactFound) {
                exactFound = true;
                exactType = m.type;
            }
            continue;
        }
        // A plain character prefix, shorter than the path.
        size_t n = m.dir.size();
        if (n < pathLength && strncmp(path, m.dir.c_str(), n) == 0 && n > prefixLength) {
            prefixLength = n;
            prefixType = m.type;
        }
    }
    // The prefix match counts only when no row names the path itself.
    const std::string &type = exactFound ? exactType : prefixType;
    if (type == "ext4")
        return "EXT4";
    if (type == "ext3")
        return "EXT3";
    return "EXT2";
}

// Needs fsCapacity to be set already, since the kilobyte figure is derived from it: 1048576 bytes
// give 1024.5, so that a cast to an integer rounds to the nearest kilobyte.
void setCommonFields(fioStatFSInfo *info, const char *path) {
    info->fsSeparator = '/';
    info->fsAttributes = 0;
    copyField(info->fsName, path, sizeof(info->fsName));
    info->fsIsRealFS = 1;
    info->fsFlag1 = 1;
    info->fsFlag2 = 0;
    info->fsZero1 = 0;
    info->fsClusterDisk = 0;
    info->fsCapacityKB = (double)info->fsCapacity / 1024 + 0.5;
}

// A raw volume: its size from the device.
int rawVolumeInfo(const char *path, fioStatFSInfo *info) {
    // Its nonzero code goes straight to the caller, before the device is opened.
    int rc = psIsValidLVPath(path, nullptr);
    if (rc != 0)
        return rc;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        TRACE(TR_FS, "GetLVAttrib(): open() failed for %s, errno(%d)\n", path, errno);
        return -1;
    }
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
        // The trace comes before close, which could change errno.
        TRACE(TR_FS, "GetLVAttrib(): ioctl() failed for %s, errno(%d)\n", path, errno);
        close(fd);
        return -1;
    }
    close(fd);
    info->fsCapacity = size;
    // A raw volume has no free space to report, so its whole size counts as occupied, which
    // matches the 100 percent below.
    info->fsOccupancy = size;
    info->fsBlockSize = 512;
    info->fsPercntUsed = 100;
    setCommonFields(info, path);
    info->fsTypeCode = FS_TYPE_LOCAL;
    info->fsInode = 0;
    info->fsDevice = 0;
    copyField(info->fsType, "RAW", sizeof(info->fsType));
    info->fsRemote = 0;
    info->fsRemovable = 0;
    info->fsIsMSDfs = 0;
    return 0;
}

// Whether the file system holding path (the longest mount point it is or
// lies below) is one of the node's cluster file systems.
bool holdingMountIsVrex(const char *path) {
    if (!vrexAnyConfigured())
        return false;
    std::string holder;
    std::shared_ptr<const MountRows> table = psMountRows(MOUNT_TABLE_FILE);
    if (!table)
        return false;
    // The longest, and of equal ones the last (the one mounted on top).
    for (const MountRow &m : table->rows)
        if (atOrBelow(path, m.dir.c_str()) && m.dir.size() >= holder.size())
            holder = m.dir;
    // The configuration as the look above found it: one reading answers both.
    return !holder.empty() && vrexConfiguredMountAsRead(holder.c_str());
}

// extName false leaves the type name of an ext file system empty instead
// of reading the mount table for it.
void setTypeFromMagic(const char *path, uint32_t magic, fioStatFSInfo *info, bool extName) {
    // The mount configuration takes precedence over the magic number: for a configured mount the
    // switch is never reached, and fsRemote and fsRemovable keep the values fsInfo put there.
    if (holdingMountIsVrex(path)) {
        info->fsTypeCode = FS_TYPE_VREX;
        copyField(info->fsType, "VREX", sizeof(info->fsType));
        return;
    }
    // Cases that set only a name rely on fsInfo having set fsTypeCode to FS_TYPE_LOCAL beforehand.
    // An unlisted magic number therefore gives "UNKNOWN" with the local code.
    const char *name = "UNKNOWN";
    switch (magic) {
    case 0xEF53:
        // The ext types share this magic number, so the exact name has to come from the mount
        // table.
        name = extName ? extTypeName(path) : "";
        break;
    case 0x6969:
        name = "NFS";
        info->fsTypeCode = FS_TYPE_NFS;
        info->fsRemote = 1;
        break;
    case 0x9660:
        name = "ISOFS";
        info->fsRemovable = 1;
        break;
    case 0x9FA0:
        name = "VMFS";
        break;
    case 0xBEEF:
    case 0x56524558:
        name = "VREX";
        info->fsTypeCode = FS_TYPE_VREX;
        break;
    case 0x4D44:
        name = "VFAT";
        break;
    case 0x3153464A:
        name = "JFS";
        break;
    case 0x52654973:
        name = "REISERFS";
        break;
    case 0x58465342:
        name = "XFS";
        info->fsTypeCode = FS_TYPE_XFS;
        break;
    case 0x5CAD5883:
        name = "EFS";
        break;
    case 0x6E737300:
        name = "NSS";
        info->fsTypeCode = FS_TYPE_NSS;
        TRACE(TR_FS, "fileSystem %s is NSS\n", path);
        break;
    case 0xA501FCF5:
        name = "VXFS";
        break;
    default:
        TRACE(TR_FS, "GetFSInfo(%s): unknown file system type found, magic(%lx).\n", path,
              (unsigned long)magic);
        break;
    }
    copyField(info->fsType, name, sizeof(info->fsType));
}

} // namespace

// ---------------------------------------------------------------------------
// Mount table

int GetMountNumber() {
    // Comes before the read, so that file systems mounted by this call are already in the table.
    // GetMountList keeps the same order.
    mountAllAutoFS();
    std::shared_ptr<const MountRows> table = psMountRows(MOUNT_TABLE_FILE);
    return table ? (int)table->rows.size() : 0;
}

// Returns the number of entries, or 0 when the table is empty or unreadable or memory runs out.
// The caller supplies the pool, and must have zeroed position for a walk from the start, as it is
// not reset here. After a failure the pool is still the caller's to destroy.
int GetMountList(privFsQuery_t *query) {
    if (TR_FS)
        trNlsPrintf(trSrcFile, __LINE__, 21856);
    mountAllAutoFS();
    // One read of the table serves the count and the rows.
    std::shared_ptr<const MountRows> table = psMountRows(MOUNT_TABLE_FILE);
    if (!table) {
        TRACE(TR_FS, "GetMountList: setmntent() failed.\n");
        return 0;
    }
    int lines = (int)table->rows.size();
    if (lines <= 0)
        return 0;
    unsigned vmps = 0;
    for (const char *vmp; (vmp = fsOptVirtualMountPoint(vmps)) != nullptr; ++vmps)
        TRACE(TR_FS, "VMP: \"%s\".\n", vmp);
    // One slot for each row and each virtual mount point, plus spares that hold the closing null:
    // 20 rows and 2 virtual mount points give 24 slots for at most 22 entries.
    unsigned slots = (unsigned)lines + vmps + 2;
    mountEntry_t **entries =
        static_cast<mountEntry_t **>(mpAlloc(query->pool, slots * sizeof(mountEntry_t *)));
    if (entries == nullptr) {
        TRACE(TR_FS, "GetMountList: mpAlloc() failed.\n");
        return 0;
    }
    memset(entries, 0, slots * sizeof(mountEntry_t *));

    unsigned count = 0;
    for (const MountRow &row : table->rows) {
        mountEntry_t *e = static_cast<mountEntry_t *>(mpAlloc(query->pool, sizeof(mountEntry_t)));
        if (e == nullptr) {
            TRACE(TR_FS, "GetMountList: mpAlloc() failed.\n");
            // query->entries and query->count are not set yet, so no half-built list becomes
            // visible.
            return 0;
        }
        memset(e, 0, sizeof(*e));
        copyField(e->mountPoint, row.dir.c_str(), sizeof(e->mountPoint));
        copyField(e->device, row.fsname.c_str(), sizeof(e->device));
        copyField(e->type, row.type.c_str(), sizeof(e->type));
        copyField(e->options, row.opts.c_str(), sizeof(e->options));
        copyField(e->name, row.dir.c_str(), sizeof(e->name));
        // The node's cluster file systems report their own type and device.
        vrexMapMountEntry(e->mountPoint, e->type, sizeof(e->type), e->device, sizeof(e->device));
        // classify reads the options through hasmntopt.
        std::string opts = row.opts;
        struct mntent m = {};
        // mnt_opts is a pointer to writable text while the shared rows are const, hence the copy
        // above. It is the only member hasmntopt looks at.
        m.mnt_opts = opts.data();
        classify(e, &m);
        entries[count++] = e;
    }

    // Both ways need every row classified first, since they compare entries with each other.
    if (!markBelowAutomounts(entries, count))
        markBelowKernelAutomounts(entries, count);

    // Reports a configured automount path that is mounted but was not recognised as automounted.
    // It runs before the virtual mount points are added, so only table rows are checked.
    for (unsigned i = 0; const char *path = fsOptAutomount(i); ++i)
        for (unsigned k = 0; k < count; ++k)
            if (StrCmp(entries[k]->mountPoint, path) == 0 && !entries[k]->automount)
                trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 11108, path);

    // addVirtualMountPoints reads the array through the query, so this must be set before the
    // call.
    query->entries = entries;
    count = addVirtualMountPoints(query, count);
    entries[count] = nullptr;
    query->count = count;
    return (int)count;
}

// Yields the next entry that passes the filter and moves position past it. The name points into
// the entry and is valid only while the query's pool exists. Without an info block only the name
// is returned.
int GetNextFSName(privFsQuery_t *query, char **name, fioStatFSInfo *info) {
    for (unsigned i = query->position; i < query->count; ++i) {
        mountEntry_t *e = query->entries[i];
        int32_t fsClass = e->fsClass;
        // An excluded entry is filtered as if it were of class 256. With filter 1 an excluded
        // local entry is skipped; with 0x201 it keeps class 1 and is returned.
        if (e->excluded && (query->filter & MNT_FILTER_EXCLUDED_TOO) == 0)
            fsClass = MNT_CLASS_OTHER;
        if (((uint32_t)fsClass & query->filter) == 0)
            continue;
        *name = e->name;
        if (info != nullptr) {
            info->fsVirtualMountPoint = (uint32_t)e->virtualMountPoint;
            info->fsIndirect = (uint32_t)e->indirect;
            info->fsAutomount = (uint32_t)e->automount;
            info->fsAutomounted = (uint32_t)e->automounted;
        }
        query->position = i + 1;
        return 0;
    }
    // Keeps later calls at the end of the list: they return RC_FS_LIST_END again.
    query->position = query->count;
    return RC_FS_LIST_END;
}

// Returns a null-terminated array of mount points that the caller owns, or null both on failure
// and when nothing matches. The flags are a bit set of their own, not the filter of GetNextFSName,
// and the excluded mark is not consulted.
char **GetFSList(int flags) {
    TRACE(TR_FS, "GetFSList(): FSType(%x) requested.\n", flags);
    privFsQuery_t query{};
    query.pool = VUDP_CREATE(100);
    if (query.pool <= 0)
        return nullptr;
    int count = GetMountList(&query);
    if (count <= 0) {
        TRACE(TR_FS, "GetFSList(): GetMountList() returned %d.\n", count);
        VUDP_DESTROY(query.pool);
        return nullptr;
    }
    char **list = static_cast<char **>(VUD_MALLOC((unsigned)(count + 1) * sizeof(char *)));
    if (list == nullptr) {
        VUDP_DESTROY(query.pool);
        return nullptr;
    }
    unsigned selected = 0;
    for (int i = 0; i < count; ++i) {
        mountEntry_t *e = query.entries[i];
        // Each entry maps to one or two flag bits, and any common bit selects it. A plain local
        // file system has 0x41, so flags of 0x01 or 0x40 both select it, while a loop mount needs
        // 0x08 and an automounted local one 0x20.
        int wanted = 0;
        if (e->fsClass == MNT_CLASS_LOCAL)
            wanted = e->automount ? 0x20 : (e->loop ? 0x08 : 0x01 | 0x40);
        else if (e->fsClass == MNT_CLASS_NFS && e->nfs)
            wanted = e->automount ? 0x10 : 0x02 | 0x80;
        else if (e->fsClass == MNT_CLASS_RO_FS)
            wanted = 0x04;
        else if (e->fsClass == MNT_CLASS_OTHER)
            wanted = 0x100;
        if ((flags & wanted) == 0)
            continue;
        if (e->mountPoint[0] == '\0') {
            TRACE(TR_FS, "GetFSList(): item %d skipped - empty domain name!\n", i);
            continue;
        }
        // The names are copied because the entries vanish with the pool below.
        char *copy = StrDup(e->mountPoint);
        if (copy == nullptr) {
            TRACE(TR_FS, "GetFSList(): item %d skipped - StrDup() failed!\n", i);
            continue;
        }
        list[selected++] = copy;
    }
    list[selected] = nullptr;
    VUDP_DESTROY(query.pool);
    if (selected == 0) {
        TRACE(TR_FS, "GetFSList(): is returning empty list!\n");
        VUD_FREE(list);
        return nullptr;
    }
    return list;
}

// ---------------------------------------------------------------------------
// File-space lists

FileSystemQuery_t *new_FileSpaceList(unsigned short filter) {
    int pool = VUDP_CREATE(500);
    if (pool <= 0)
        return nullptr;
    // The query lives in the pool it describes, so destroying that pool frees the query, its array
    // and its entries together. Only the outer list is a separate allocation.
    privFsQuery_t *query = static_cast<privFsQuery_t *>(mpAlloc(pool, sizeof(privFsQuery_t)));
    if (query == nullptr) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    memset(query, 0, sizeof(*query));
    // Set after the memset, which also puts position at 0 for the first call of GetNextFSName.
    query->filter = filter;
    query->pool = pool;
    int count = GetMountList(query);
    TRACE(TR_FS, "new_FileSpaceList number of fs: %d.\n", count);
    if (count <= 0) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    FileSystemQuery_t *list = static_cast<FileSystemQuery_t *>(VUD_MALLOC(sizeof(*list)));
    if (list == nullptr) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    list->next = fsGetNextFileSpace;
    list->query = query;
    return list;
}

// Returns the next file system that can be examined, with its name in spec. The mount flags in
// info come from GetNextFSName and the rest from GetFSInfo, which leaves those flags alone.
int fsGetNextFileSpace(FileSystemQuery_t *list, fioStatFSInfo *info, fileSpec_t *spec) {
    for (;;) {
        info->fsIndirect = 0;
        char *name = nullptr;
        if (GetNextFSName(list->query, &name, info) != 0)
            return RC_FS_LIST_END;
        // A file system that cannot be queried is passed over; position has already advanced, so
        // the loop cannot meet it twice.
        if (GetFSInfo(name, info) != 0)
            continue;
        TRACE(TR_FS, "fsGetNextFileSpace: Returning info about fs %s.\n", name);
        fmSetFileSpace(spec, name);
        return 0;
    }
}

void delete_FileSpaceList(FileSystemQuery_t *list) {
    if (list == nullptr)
        return;
    // The pool handle is read from the query before the pool, and the query with it, goes away;
    // the list is freed last. Names obtained from the list are invalid afterwards.
    VUDP_DESTROY(list->query->pool);
    VUD_FREE(list);
}

int fsGetMountEntries(void **listOut, int pool) {
    *listOut = nullptr;
    fileSpec_t *spec = fmNewFileSpec("", "", "");
    if (spec == nullptr)
        return 102;
    // All 16 bits set include MNT_FILTER_EXCLUDED_TOO and every class, so no entry is filtered
    // out, excluded ones included.
    FileSystemQuery_t *list = new_FileSpaceList(0xFFFF);
    if (list == nullptr) {
        fmDeleteFileSpec(spec);
        return 102;
    }
    // One zeroed block serves the whole walk, so a field that no call sets, such as fsUnsetWord,
    // reads 0 in each element.
    fioStatFSInfo *info = static_cast<fioStatFSInfo *>(VUD_CALLOC(1, sizeof(fioStatFSInfo)));
    fsMountEntry_t *first = nullptr, *last = nullptr;
    while (info != nullptr && fsGetNextFileSpace(list, info, spec) == 0) {
        // Elements come from the caller's pool, so they outlast the file-space list deleted below.
        fsMountEntry_t *e = static_cast<fsMountEntry_t *>(mpAlloc(pool, sizeof(fsMountEntry_t)));
        if (e == nullptr)
            break;
        memset(e, 0, sizeof(*e));
        e->inode = info->fsInode;
        e->device = info->fsDevice;
        e->typeCode = info->fsTypeCode;
        e->automount = info->fsAutomount;
        e->automounted = info->fsAutomounted;
        e->unsetWord = info->fsUnsetWord;
        e->virtualMountPoint = info->fsVirtualMountPoint;
        e->remote = info->fsRemote;
        e->indirect = info->fsIndirect;
        copyField(e->fsName, spec->fs, sizeof(e->fsName));
        if (last == nullptr)
            first = e;
        else
            last->next = e;
        // Appending at the tail keeps the order of the mount list.
        last = e;
    }
    if (info != nullptr)
        VUD_FREE(info);
    delete_FileSpaceList(list);
    fmDeleteFileSpec(spec);
    *listOut = first;
    return 0;
}

// ---------------------------------------------------------------------------
// File-system information

namespace {

// extName false: the form for a type code, without the ext file system's
// name from the mount table and without the stat for inode and device.
int fsInfo(const char *path, fioStatFSInfo *info, bool extName) {
    if (path == nullptr || *path == '\0') {
        TRACE(TR_FS, "GetFSInfo: an empty file system name passed!\n");
        return 104;
    }
    // A device path is taken as a raw volume and never reaches statfs, which would describe the
    // file system holding the device node.
    if (StrnCmp(path, "/dev/", 5) == 0)
        return rawVolumeInfo(path, info);
    // Mounting comes first, so that statfs reports on the file system that belongs there.
    if (isAutomountedFS(path))
        mountAutoFS(path);
    struct statfs sfs;
    int err = 0;
    if (vudNFSsyscalls(path, 0, &sfs, VIRTFS_STATFS, err) != 0)
        return TransErrno(err, "GetFSInfo:statfs");
    // Zeroed, so that inode and device read 0 when extName is false and the stat below is skipped.
    struct stat st {};
    if (extName && vudNFSsyscalls(path, 0, &st, VIRTFS_STAT, err) != 0)
        return TransErrno(err, "GetFSInfo:stat");

    // f_blocks and f_bavail count fragments of f_frsize bytes.
    uint64_t unit = sfs.f_frsize != 0 ? (uint64_t)sfs.f_frsize : (uint64_t)sfs.f_bsize;
    info->fsCapacity = (uint64_t)sfs.f_blocks * unit;
    // Blocks reserved for root are missing from f_bavail and so count as used. With 1000 blocks,
    // 850 of them available, and a unit of 4096, the capacity is 4096000 and the occupancy 614400
    // bytes.
    info->fsOccupancy = ((uint64_t)sfs.f_blocks - (uint64_t)sfs.f_bavail) * unit;
    info->fsBlockSize = (uint32_t)sfs.f_bsize;
    info->fsPercntUsed = (uint32_t)Percent64(info->fsOccupancy, info->fsCapacity);
    info->fsRemote = 0;
    info->fsRemovable = 0;
    info->fsIsMSDfs = 0;
    info->fsTypeCode = FS_TYPE_LOCAL;
    // The defaults above must come first, as this call overrides only those that differ for the
    // type.
    setTypeFromMagic(path, (uint32_t)sfs.f_type, info, extName);
    setCommonFields(info, path);
    info->fsInode = (uint64_t)st.st_ino;
    info->fsDevice = (uint64_t)st.st_dev;
    info->bIsFSCaseSensitive = (uint32_t)fioFsIsCaseSensitive(info->fsTypeCode, "", 0);
    return 0;
}

// Decides which path to examine for spec, runs fsInfo on it and then puts the name from spec back
// into info. Without bUseVolAlias the examined path is spec->fs itself.
int statFs(fileSpec_t *spec, fioStatFSInfo *info, bool extName) {
    std::string examined = spec->fs ? spec->fs : "";
    if (spec->bUseVolAlias) {
        if (spec->bSnapshotRoot) {
            int rc = 0;
            fileSpec_t *parsed = parseBackOperand(spec->fs, &rc, 0);
            if (parsed == nullptr) {
                char reason[FS_NAME_SIZE + 64];
                snprintf(reason, sizeof(reason),
                         "Invalid Snapshotroot value, failed to parse '%s'\n",
                         spec->fs ? spec->fs : "");
                char *text = nullptr;
                nlMessage(&text, 5250, "fioStatFs", reason, rc, trSrcFile, __LINE__);
                if (text != nullptr) {
                    LogMsg(text);
                    VUD_FREE(text);
                }
                return rc;
            }
            // Copied into the string before the parsed spec, which owns the text, is deleted.
            examined = parsed->fs ? parsed->fs : "";
            fmDeleteFileSpec(parsed);
        } else if (fioCheckIfVmp(spec->actualVolName) == 0 && spec->actualVolName != nullptr) {
            examined = spec->actualVolName;
        }
    }
    int rc = fsInfo(examined.c_str(), info, extName);
    // fsInfo stored the examined path as the name. The caller is to see the file space's own name,
    // even when the data came from a snapshot or an alias volume.
    copyField(info->fsName, spec->fs, sizeof(info->fsName));
    // Repeated here because the raw-volume branch of fsInfo does not set this field.
    info->bIsFSCaseSensitive = (uint32_t)fioFsIsCaseSensitive(info->fsTypeCode, "", 0);
    spec->bIsFSCaseSensitive = (int32_t)info->bIsFSCaseSensitive;
    return rc;
}

} // namespace

int GetFSInfo(const char *path, fioStatFSInfo *info) {
    return fsInfo(path, info, true);
}

int fioStatFS(fileSpec_t *spec, fioStatFSInfo *info) {
    return statFs(spec, info, true);
}

int fioStatFSType(fileSpec_t *spec, fioStatFSInfo *info) {
    return statFs(spec, info, false);
}

// Unpacks the server's block, so in must hold all FSINFO_SERVER_LEN bytes. The result is 0 in
// every case; platformInfo is null when its memory could not be had.
int fsGetFSInfo(unsigned char *out, char *in) {
    dsFSInfo_t *d = reinterpret_cast<dsFSInfo_t *>(out);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(in);
    memset(d, 0, sizeof(*d));
    memcpy(&d->LastIncremental, b, sizeof(nfDate));
    d->lastFSLetter = b[7];
    d->version = b[8];
    d->osType = b[9];
    d->fsType = b[10];
    d->cliType = b[11];
    unsigned char *p = static_cast<unsigned char *>(VUD_CALLOC(1, FSINFO_PLATFORM_LEN));
    if (p == nullptr)
        return 0;
    // The platform block is bytes 16 to 287 of the input, so an offset here is the input offset
    // less 16: the name at 17 goes to 1, the time at 276 to 260 and the bitmap at 284 to 268.
    unsigned char psVersion = b[16];
    p[FSINFO_PS_VERSION] = psVersion;
    memcpy(p + FSINFO_PS_SNAPSHOT_NAME, b + 17, FSINFO_SNAPSHOT_NAME_LEN);
    memcpy(p + FSINFO_PS_SNAPSHOT_TIME, b + 276, 8);
    // Version 1 uses a single byte as a yes/no value, which is widened to a four-byte 0 or 1.
    // Higher versions carry all four bytes, and version 0 leaves the zeros from the allocation.
    if (psVersion > 1)
        memcpy(p + FSINFO_PS_BITMAP, b + 284, 4);
    else if (psVersion == 1)
        SetFour(p + FSINFO_PS_BITMAP, b[284] != 0 ? 1 : 0);
    d->platformInfo = p;
    if (TR_FS) {
        char dateText[DATE_TEXT_SIZE + 1], timeText[DATE_TEXT_SIZE + 1];
        dateFmt(&d->LastIncremental, dateText, timeText);
        std::string when = std::string(dateText) + " " + timeText;
        TRACE(TR_FS, "\tLastIncremental: %s\n", when.c_str());
        TRACE(TR_FS, "\tlastFSLetter: %c\n", d->lastFSLetter ? d->lastFSLetter : ' ');
        TRACE(TR_FS, "\tversion: %u\n", d->version);
        TRACE(TR_FS, "\tosType: %u\n", d->osType);
        TRACE(TR_FS, "\tfsType: %u\n", d->fsType);
        TRACE(TR_FS, "\tcliType: %u\n", d->cliType);
        TRACE(TR_FS, "\tpsFSInfoVersion: %u\n", psVersion);
        // The precision bounds the output to the field's 259 bytes, as a name that fills the field
        // has no terminator within it.
        TRACE(TR_FS, "\tBaseSnapshotName: %.259s\n", (const char *)(p + FSINFO_PS_SNAPSHOT_NAME));
        TRACE(TR_FS, "\tfsInfoBitMap: %u\n", GetFour(p + FSINFO_PS_BITMAP));
    }
    return 0;
}

// Null and every other type name give 0.
int psIsFSCaseInsensitive(const char *type) {
    return type != nullptr && StrCmp(type, "API:ZIMVM") == 0 ? 1 : 0;
}

// Judges by separator first: anything but '/' or an unset one is refused whatever the type. After
// that only the listed types are refused, so an unknown or null type counts as supported.
int fsIsFSTypeSupported(char separator, const char *type) {
    if (separator != '/' && separator != '\0')
        return 0;
    if (type != nullptr &&
        isOneOf(type, {"NTWFS", "NTW:MAC", "NTW:NFS", "NTW:FTAM", "NTW:LONG", "NWBINDRY",
                       "NWDIRECT", "NovellSMS", "NWDOSTSA", "NWOS2TSA", "NDS"}))
        return 0;
    return 1;
}
