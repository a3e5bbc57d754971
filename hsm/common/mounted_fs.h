// Mounted file systems as space management sees them: the node's local
// mounted file systems (`mountedFSTable`, cluster file systems served by
// other nodes left out), whether a path is a mount directory of a supported
// type, the mount point that holds a path, and a file system's space and
// inode figures.
//
// MountPoint and the mount-directory tests read /etc/mtab.  When it is the
// kernel's table of this process (/proc/self/mounts), the table read and the
// identity of each mount directory are kept until the kernel reports a
// change of the mount table (or the process enters another mount
// namespace); otherwise the table is read on every call.
#pragma once

#include <cstdint>

// The type of the cluster file system.
#define SUPPORTED_FS_TYPE "vrex"
constexpr unsigned MOUNTED_FS_NAME_MAX = 1024;

struct hsmFsStat {
    uint32_t blockSize;    // f_bsize, or the pool's block size
    uint32_t fragmentSize; // f_frsize
    uint64_t totalBlocks;  // f_blocks
    uint64_t freeBlocks;   // f_bfree
    uint64_t availBlocks;  // f_bavail
    uint64_t totalFiles;   // f_files
    uint64_t freeFiles;    // f_ffree
    uint32_t mountFlags;   // f_flag
};

class mountedFSTable {
public:
    // Builds the list of the node's local mounted file systems.
    mountedFSTable();
    ~mountedFSTable();
    mountedFSTable(const mountedFSTable &) = delete;
    mountedFSTable &operator=(const mountedFSTable &) = delete;

    void reset();
    // Copies the next mount point (at most MOUNTED_FS_NAME_MAX characters)
    // into buffer (MOUNTED_FS_NAME_MAX + 1 bytes) and returns it; at the end
    // empties the buffer and returns null.
    char *getNextMountedFS(char *buffer);
    int getNumberOfMountedFS() const;
    // The longest listed mount point that is a leading part of path ending
    // at its end or at a "/", copied into buffer; null when the list is
    // empty; buffer unchanged when nothing matches.  Moves the cursor.
    char *getMountedFS(const char *path, char *buffer);

private:
    char **cursor_ = nullptr;
    char **list_ = nullptr;
};

// True for "vrex" in any case.
bool IsSupportedFs(const char *typeName);
// 2: path is the mount directory of a mounted "vrex" file system; 1: of
// another mounted file system; 0: of none; -1: null path or unreadable
// mount table (message 9186, osmerrno 1).
int IsMountedAndSupported(const char *path);
bool IsSupportedFsByFsName(const char *path);
bool IsMounted(const char *path);
// A new guarded copy (vudFree) of the mount directory of the file system
// that holds path, or null with osmerrno 1 (path or table unreadable) or
// 229 (no mount entry matches).
char *MountPoint(const char *path);
// 0 with the figures of path's file system, -1 for a null path or when
// statvfs fails.
int HsmGetFsStat(const char *path, hsmFsStat *stat);
// 0 with the file system's capacity in whole megabytes; -1 when its
// figures cannot be read.
int getQuotaDefault(const char *fsName, uint64_t *quotaMB);
