// The root daemon's protected space-management files: which names and
// descriptors a caller that is not root may reach through the daemon, and
// the file operations on them (procedures 22 to 34).
//
// A path is protected when it names one of the fixed files under the
// daemon's configuration directory, or the status file, migration lock,
// reconcile request, log directory tree or node-set directory of a managed
// file system.  Files are reached from their base directory with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS and must be regular files.
//
// Descriptors opened for callers are kept in a table of the daemon: each
// belongs to the user that opened it (and the process, while it lives),
// only that user may use it, a user holds at most ROOTD_FDS_PER_USER of
// them, and those of a process that has gone are closed.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// The daemon's configuration directory of the fixed protected files.
#define ROOTD_CONFIG_DIR "/etc/pelk/Tarnwell/config"

constexpr unsigned ROOTD_FDS_PER_USER = 64;
// Creation and permission modes a caller may ask for.
constexpr unsigned ROOTD_OPEN_MODE_MASK = 0660;
constexpr unsigned ROOTD_CHMOD_MODE_MASK = 0664;
// The largest read of procedure 27 (the reply's buffer bound).
constexpr uint32_t ROOTD_READ_MAX = 2097152;

// Who is asking: the user the connection belongs to, and its process when
// known (0 otherwise).
struct rootdCaller_t {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

// Whether path is protected.  May create one missing level below a
// managed file system's log directory (mode 02770).
bool fileIsValid(const char *path);
// Whether the daemon's descriptor fd refers to a protected file.
bool fdIsValid(int fd);
// The mount point of the file system of device dev from the mount table;
// empty when none.
std::string rootdMountPointOfDevice(dev_t dev);
// The mount point of the file system of an open file; empty when none.
std::string MountPoint(int fd);
// 1 when a file below dir (names not beginning with ".", at any depth) is
// the file (dev, ino), else 0.
int findInode(const char *dir, dev_t dev, uint64_t ino);

// The operations of procedures 22 to 34 for one caller.  Each returns what
// the system call would (-1 with errno); a name or descriptor that is not
// protected or not the caller's fails with EACCES.
int rootdFileOpen(const rootdCaller_t &caller, const char *path, int flags, uint64_t mode);
int rootdFileClose(const rootdCaller_t &caller, int fd);
int rootdFileTruncate(const rootdCaller_t &caller, int fd, int64_t length);
int rootdFileWrite(const rootdCaller_t &caller, int fd, const void *data, uint32_t dataLength,
                   int32_t count);
int64_t rootdFileLseek(const rootdCaller_t &caller, int fd, int64_t offset, int whence);
// Reads at most count bytes (at most ROOTD_READ_MAX) into dest.
int rootdFileRead(const rootdCaller_t &caller, int fd, void *dest, int32_t count);
int rootdFileLink(const rootdCaller_t &caller, const char *existing, const char *newName);
int rootdFileUnlink(const rootdCaller_t &caller, const char *path);
int rootdFileFsync(const rootdCaller_t &caller, int fd);
// lock: the 24-byte 64-bit lock record (type, whence, start, length, pid),
// read and written field by field.
int rootdFileFcntlLock(const rootdCaller_t &caller, int fd, int command, unsigned char lock[24]);
int rootdFileFcntlInt(const rootdCaller_t &caller, int fd, int command, int argument);
// stat96: the 96-byte status record, written field by field.
int rootdFileFstat(const rootdCaller_t &caller, int fd, unsigned char stat96[96]);
// The owner change of procedure 34; *chmodErrno gets errno after the
// permission change (0 when none was asked or it succeeded).
int rootdFileChangeStat(const rootdCaller_t &caller, const char *path, uint64_t mode,
                        int *chmodErrno);

// Opens a protected path for the daemon itself (no table entry): beneath
// its base directory, no symbolic link followed, regular files only.  The
// descriptor, or -1 with errno (EACCES for a path that is not protected).
// statusOnly: only a managed file system's status file is taken.
int rootdOpenProtectedPath(const char *path, int flags, bool statusOnly);

// Whether the table holds fd for the caller's user and it refers to a
// protected file (errno EACCES otherwise).
bool rootdFdIsCallers(const rootdCaller_t &caller, int fd);
// The process at the other end of a loopback TCP connection of this
// process (its socket descriptor), 0 when it cannot be found.
pid_t rootdPeerPid(int socketFd);

// Closes the descriptors of processes that have gone; the number closed.
int rootdSweepFiles();
// Descriptors the table holds for uid (all users for uid -1).
unsigned rootdOpenFileCount(uid_t uid);

// The 96-byte status record and the 24-byte lock record, field by field.
void rootdEncodeStat96(const struct stat &st, unsigned char out[96]);
void rootdDecodeStat96(const unsigned char in[96], struct stat *st);
void rootdEncodeLock24(const struct flock &fl, unsigned char out[24]);
void rootdDecodeLock24(const unsigned char in[24], struct flock *fl);
