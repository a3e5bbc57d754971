// The mount table and file-system information: which file systems are
// mounted, how the client classifies them, and the type, capacity and
// occupancy of the file system that holds a path.
//
// Lists are built from the rows of /etc/mtab on every call, in a memory pool
// that belongs to the list; the rows come from mount_snapshot.h, which reads
// the kernel's table only after a change.  Every read of the mount tables
// is made under mntMutex.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "foundation/dates.h"

struct fileSpec_t;

// Guards every read of /etc/mtab and /etc/fstab.
extern pthread_mutex_t mntMutex;

// The mount tables read here.
#define MOUNT_TABLE_FILE "/etc/mtab"
#define PROC_MOUNTS_FILE "/proc/mounts"
#define FSTAB_FILE "/etc/fstab"

constexpr unsigned MNT_FIELD_SIZE = 4096;
constexpr unsigned FS_NAME_SIZE = 1025;

// Classes of a mount entry; bits, tested against the type filters.
constexpr int32_t MNT_CLASS_LOCAL = 1;   // local file system of a supported type
constexpr int32_t MNT_CLASS_NFS = 2;     // NFS
constexpr int32_t MNT_CLASS_RO_FS = 4;   // read-only ISO 9660 media
constexpr int32_t MNT_CLASS_OTHER = 256; // anything else
// Filter bit of GetNextFSName: excluded entries keep their class.
constexpr uint32_t MNT_FILTER_EXCLUDED_TOO = 0x200;

// File-system type codes.
constexpr uint32_t FS_TYPE_LOCAL = 0;
constexpr uint32_t FS_TYPE_NFS = 2;
constexpr uint32_t FS_TYPE_XFS = 40;
constexpr uint32_t FS_TYPE_VREX = 41;
constexpr uint32_t FS_TYPE_NSS = 57;

// Return code of the iterators at the end of the list.
constexpr int RC_FS_LIST_END = 121;

// One accepted line of /etc/mtab, or one virtual mount point.
struct mountEntry_t {
    char mountPoint[MNT_FIELD_SIZE];
    char device[MNT_FIELD_SIZE];
    char type[MNT_FIELD_SIZE]; // "iso9660" becomes "RO-FS"
    char options[MNT_FIELD_SIZE];
    char name[MNT_FIELD_SIZE]; // the name returned to callers
    int32_t fsClass;           // MNT_CLASS_*
    int32_t virtualMountPoint;
    int32_t excluded;
    int32_t indirect;    // loop and bind mounts, automounter mounts, virtual mount points
    int32_t automount;   // an automounter mount or a file system mounted below one
    int32_t automounted; // a file system found below an automounter mount
    int32_t loop;        // options contain "loop" or "bind"
    int32_t nfs;         // type "nfs"
};

// The private query that GetMountList fills.
struct privFsQuery_t {
    uint32_t filter;
    uint32_t position; // of the next entry
    uint32_t count;
    int32_t pool; // memory-pool handle
    mountEntry_t **entries;
};

// The file-system information block.  Fields that GetFSInfo does not set keep
// what the caller put there.
struct fioStatFSInfo {
    char fsSeparator;
    char fsUnused;
    uint16_t fsAttributes;
    uint64_t fsCapacity;  // bytes
    uint64_t fsOccupancy; // bytes; the reserve counts as used
    double fsCapacityKB;  // fsCapacity / 1024 + 0.5
    uint32_t fsBlockSize;
    uint32_t fsPercntUsed;
    uint8_t fsDriveLetter; // not set on this platform
    uint32_t fsIsRealFS;   // 1 here
    uint32_t fsFlag1;      // 1 here
    uint32_t fsFlag2;      // 0 here
    uint32_t fsRemote;     // 1 for NFS
    uint32_t fsRemovable;  // 1 for ISO 9660
    char fsPrevName[FS_NAME_SIZE];
    char fsName[FS_NAME_SIZE];
    char fsType[FS_NAME_SIZE]; // type name, "EXT4", "NFS", ...
    uint64_t fsInode;          // of the path itself
    uint64_t fsDevice;         // of the path itself
    uint32_t fsTypeCode;       // FS_TYPE_*
    uint32_t fsAutomount;      // copied from the mount entry by the iterators
    uint32_t fsAutomounted;
    uint32_t fsUnsetWord; // never set here
    uint32_t fsVirtualMountPoint;
    uint32_t fsIndirect;
    uint32_t fsIsMSDfs;
    uint32_t fsZero1;
    uint32_t fsClusterDisk;
    uint32_t bIsFSCaseSensitive;
    char fsAliasName[FS_NAME_SIZE]; // left empty here
};

// The file-space list of new_FileSpaceList.
struct FileSystemQuery_t {
    int (*next)(FileSystemQuery_t *query, fioStatFSInfo *info, fileSpec_t *spec);
    privFsQuery_t *query;
};

// An element of the list of fsGetMountEntries, allocated from the caller's pool.
struct fsMountEntry_t {
    fsMountEntry_t *next;
    uint64_t inode;
    uint64_t device;
    uint32_t typeCode;
    uint32_t automount;
    uint32_t automounted;
    uint32_t unsetWord;
    uint32_t virtualMountPoint;
    uint32_t remote;
    uint32_t indirect;
    char fsName[1024];
};

// The file-space information block the server keeps: 288 bytes.
constexpr unsigned FSINFO_SERVER_LEN = 288;
constexpr unsigned FSINFO_PLATFORM_LEN = 272;
constexpr unsigned FSINFO_SNAPSHOT_NAME_LEN = 259;

// Its client form: bytes 0-11 in order, then the platform block (the byte
// image of bytes 16-287), which the owner frees with vudFree.
struct dsFSInfo_t {
    nfDate LastIncremental;
    uint8_t lastFSLetter;
    uint8_t version;
    uint8_t osType;
    uint8_t fsType;
    uint8_t cliType;
    unsigned char *platformInfo;
};

// Offsets in the platform block.
constexpr unsigned FSINFO_PS_VERSION = 0;
constexpr unsigned FSINFO_PS_SNAPSHOT_NAME = 1;
constexpr unsigned FSINFO_PS_SNAPSHOT_TIME = 260;
constexpr unsigned FSINFO_PS_BITMAP = 268;

// Mount table.
int GetMountNumber();
int GetMountList(privFsQuery_t *query);
int GetNextFSName(privFsQuery_t *query, char **name, fioStatFSInfo *info);
char **GetFSList(int flags);
int fsGetMountEntries(void **list, int pool);

// File-space lists.
FileSystemQuery_t *new_FileSpaceList(unsigned short filter);
int fsGetNextFileSpace(FileSystemQuery_t *list, fioStatFSInfo *info, fileSpec_t *spec);
void delete_FileSpaceList(FileSystemQuery_t *list);

// File-system information.
int GetFSInfo(const char *path, fioStatFSInfo *info);
int fioStatFS(fileSpec_t *spec, fioStatFSInfo *info);
// fioStatFS for those who need the type code, not the name: the type name
// of an ext file system is left empty (the mount table is not read for it),
// inode and device 0 (no stat of the path).
int fioStatFSType(fileSpec_t *spec, fioStatFSInfo *info);
int fsGetFSInfo(unsigned char *out, char *in);
int psIsFSCaseInsensitive(const char *type);
int fsIsFSTypeSupported(char separator, const char *type);
