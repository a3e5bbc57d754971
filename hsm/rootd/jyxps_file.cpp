// JyxpsFile: one file, by local system calls or through the root daemon.
#include "hsm/rootd/jyxps_file.h"
#include "hsm/rootd/jyxps_file_ops.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/common/file_owner.h"
#include "hsm/common/hsm_utils.h"
#include "hsm/rootd/rootd_client.h"
#include "messages/trace.h"

// Performs file operations for one path on a single descriptor that belongs either to this process
// or to the root daemon. Open computes the flags, picks the side and records it in remote_; later
// calls on the descriptor follow remote_, because its number means nothing on the other side.
// Calls that work by name ask RpcNeeded again, which looks at the path and the flags of the last
// Open. held_ tracks the record lock taken through the object: truncation demands it, Unlock and
// QueryLock consult it, and closing clears it.
static const char trSrcFile[] = __FILE_NAME__;

// The path is matched by substring, so a part counts wherever it stands in the name. The result
// also depends on flags_, which is 0 before the first Open and outlives Close: after an Open for
// writing, an Unlink of a status file still goes to the daemon.
bool JyxpsFile::RpcNeeded() const {
    if (isRootUser())
        return false;
    const std::string &n = path_;
    auto has = [&n](const char *part) { return n.find(part) != std::string::npos; };
    if (has("dmiFSGlobalState"))
        return true;
    // O_RDONLY has no bit of its own, so writing shows only in these two. Opened with AccessRead
    // the status file stays local, with AccessWrite or AccessReadWrite it goes to the daemon.
    if (has(".Tarnwell/status") && (flags_ & (O_WRONLY | O_RDWR)) != 0)
        return true;
    if (has(".Tarnwell/logdir") || has(".Tarnwell/NSR"))
        return true;
    // Both parts must match; a VUD.pid in some other directory is handled locally.
    return has("/VUD.pid") && has("/etc/pelk/Tarnwell/config");
}

// A null path becomes the empty name, which matches no protected part and which the system calls
// refuse.
JyxpsFile::JyxpsFile(const char *path) : path_(path ? path : "") {}

// An object may go out of scope between a failed call and the caller's look at errno, so errno is
// put back. Unlock comes first because it needs the descriptor.
JyxpsFile::~JyxpsFile() {
    if (fd_ >= 0) {
        int saved = errno;
        Unlock();
        Close();
        errno = saved;
    }
}

// A second Open is refused rather than replacing fd_, which would lose the first descriptor and
// its locks.
int JyxpsFile::Open(AccessMode access, OpenMode mode, unsigned permissions, ShareMode) {
    if (fd_ >= 0) {
        errno = EBUSY;
        return -1;
    }
    // Keeps the open itself from waiting, for instance on a FIFO whose other end nobody has open.
    int flags = O_NONBLOCK;
    switch (access) {
    case AccessRead:
        flags |= O_RDONLY;
        break;
    case AccessWrite:
        flags |= O_WRONLY;
        break;
    // Takes AccessReadWrite and also any value outside the enumeration.
    default:
        flags |= O_RDWR;
        break;
    }
    switch (mode) {
    case OpenCreate:
        flags |= O_CREAT;
        break;
    case OpenCreateExcl:
        flags |= O_CREAT | O_EXCL;
        break;
    case OpenCreateSync:
        flags |= O_CREAT | O_SYNC;
        break;
    case OpenSync:
        flags |= O_SYNC;
        break;
    default:
        break;
    }
    // Must be stored before RpcNeeded is asked, since that reads flags_. The value stays even if
    // the open fails.
    flags_ = flags;
    permissions_ = permissions;
    bool remote = RpcNeeded();
    int fd = remote ? rpcOpen(path_.c_str(), flags, (int)permissions)
                    : open(path_.c_str(), flags, (mode_t)permissions);
    if (fd < 0) {
        // Tracing and strerror may change errno, so it is saved first and restored for the caller;
        // the other failure paths that do this have the same reason.
        int err = errno;
        TRACE(TR_SM, "open(%s, %x, %o) errno: %d; reason: %s\n", path_.c_str(), flags,
              permissions, err, strerror(err));
        errno = err;
        return -1;
    }
    TRACE(TR_SM, "open(%s, %x, %o) returns %d\n", path_.c_str(), flags, permissions, fd);
    // The state changes only after success, descriptor and side together, so a failed Open leaves
    // the object closed.
    fd_ = fd;
    remote_ = remote;
    held_ = LockNone;
    return 0;
}

int JyxpsFile::Close() {
    if (fd_ < 0) {
        TRACE(TR_SMVERBOSE, "JyxpsFile::Close(): file(%s) has been closed already.\n",
              path_.c_str());
        return 0;
    }
    if (remote_) {
        // The daemon's descriptor stays ours until the daemon closed it.
        if (rpcClose(fd_) != 0) {
            // Nothing is reset on this path: IsOpen still says true and Close can be called again.
            int err = errno;
            TRACE(TR_SM, "JyxpsFile::Close(%s): fails with errno(%d), reason(%s)\n",
                  path_.c_str(), err, strerror(err));
            errno = err;
            return -1;
        }
        fd_ = -1;
        held_ = LockNone;
        return 0;
    }
    // The local descriptor is forgotten before close and whatever close returns. Linux releases
    // the number even when close reports an error, and a second close could hit a descriptor
    // another thread has just been given.
    int fd = fd_;
    fd_ = -1;
    held_ = LockNone;
    return close(fd) == 0 ? 0 : -1;
}

int JyxpsFile::Unlink() {
    if (fd_ >= 0)
        return JYXPS_RC_STILL_OPEN;
    int rc = RpcNeeded() ? rpcUnlink(path_.c_str()) : unlink(path_.c_str());
    if (rc != 0) {
        int err = errno;
        TRACE(TR_SM, "JyxpsFile::Unlink(%s): fails, errno(%d), reason(%s)\n", path_.c_str(), err,
              strerror(err));
        errno = err;
        return JYXPS_RC_SYSCALL;
    }
    return 0;
}

// An open file gives 945 here too, which is positive, so callers must test for non-zero and not
// for a negative value.
int JyxpsFile::Delete() {
    if (fd_ >= 0)
        return JYXPS_RC_STILL_OPEN;
    int rc = RpcNeeded() ? rpcUnlink(path_.c_str()) : unlink(path_.c_str());
    if (rc != 0) {
        int err = errno;
        TRACE(TR_SM, "JyxpsFile::Delete(%s): fails with errno(%d), reason(%s)\n", path_.c_str(),
              err, strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}

// The side is chosen by the existing name alone; newName has no part in it. The object keeps its
// old path afterwards.
int JyxpsFile::Link(const char *newName) {
    int rc = RpcNeeded() ? rpcLink(path_.c_str(), newName) : link(path_.c_str(), newName);
    if (rc != 0) {
        int err = errno;
        TRACE(TR_SM, "JyxpsFile::Link(%s): fails, errno(%d), reason(%s)\n", path_.c_str(), err,
              strerror(err));
        errno = err;
        return JYXPS_RC_SYSCALL;
    }
    return 0;
}

// Makes one transfer, which may be shorter than length; 0 with a count of 0 is the end of the
// file. Through the daemon one call brings at most VUDROOTD_BUF_MAX bytes.
int JyxpsFile::Read(void *buffer, unsigned length, unsigned *count) {
    if (count)
        *count = 0;
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    ssize_t n;
    if (remote_) {
        n = rpcRead(fd_, buffer, length);
    } else {
        // EINTR means that no byte was transferred yet, so repeating the read loses nothing.
        do
            n = read(fd_, buffer, length);
        while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        int err = errno;
        TRACE(TR_SM, "JyxpsFile::Read(%s): read(%d) fails, errno(%d), reason(%s)\n",
              path_.c_str(), fd_, err, strerror(err));
        errno = err;
        return JYXPS_RC_SYSCALL;
    }
    if (count)
        *count = (unsigned)n;
    return 0;
}

// Repeats until all bytes are out, which also covers the size limit of rpcWrite. On failure the
// count stays 0 although earlier parts may be in the file: with 100 bytes, 60 written and then an
// error, the caller gets 114 and count 0, and the file offset has moved by 60.
int JyxpsFile::Write(const void *buffer, unsigned length, unsigned *count) {
    if (count)
        *count = 0;
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    const char *p = static_cast<const char *>(buffer);
    unsigned done = 0;
    while (done < length) {
        ssize_t n = remote_ ? rpcWrite(fd_, p + done, length - done)
                           : write(fd_, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno and would keep the loop going forever, so it is turned
        // into EIO.
        if (n <= 0) {
            int err = n == 0 ? EIO : errno;
            TRACE(TR_SM, "JyxpsFile::Write(%s): write(%d) fails, errno(%d), reason(%s)\n",
                  path_.c_str(), fd_, err, strerror(err));
            errno = err;
            return JYXPS_RC_SYSCALL;
        }
        done += (unsigned)n;
    }
    if (count)
        *count = done;
    return 0;
}

int JyxpsFile::Lseek(int64_t offset, Whence whence) {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    int w = whence == WhenceCur ? SEEK_CUR : whence == WhenceEnd ? SEEK_END : SEEK_SET;
    // A negative offset survives the unsigned parameter, as rpcLseek casts it back to the same
    // signed value.
    int64_t pos = remote_ ? rpcLseek(fd_, (uint64_t)offset, w)
                              : (int64_t)lseek(fd_, (off_t)offset, w);
    if (pos == -1) {
        int err = errno;
        TRACE(TR_SM, "JyxpsFile::Lseek(%s): lseek(%d) fails, errno(%d), reason(%s)\n",
              path_.c_str(), fd_, err, strerror(err));
        errno = err;
        return JYXPS_RC_SYSCALL;
    }
    return 0;
}

int JyxpsFile::GetSize(uint64_t *size) {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    struct stat st;
    if ((remote_ ? rpcFstat(fd_, &st) : fstat(fd_, &st)) != 0) {
        int err = errno;
        TRACE(TR_SM, "JyxpsFile::GetSize(%s): fstat(%d) fails, errno(%d), reason(%s)\n",
              path_.c_str(), fd_, err, strerror(err));
        errno = err;
        return JYXPS_RC_SYSCALL;
    }
    *size = (uint64_t)st.st_size;
    return 0;
}

int JyxpsFile::Fsync() {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    if ((remote_ ? rpcFsync(fd_) : fsync(fd_)) != 0) {
        int err = errno;
        TRACE(TR_SM, "JyxpsFile::Fsync(%s): fsync(%d) fails, errno(%d), reason(%s)\n",
              path_.c_str(), fd_, err, strerror(err));
        errno = err;
        return JYXPS_RC_SYSCALL;
    }
    return 0;
}

// A new lock replaces what the process already held on the range, so a shared lock can be turned
// into an exclusive one by a second call. held_ records the type but not the length.
int JyxpsFile::LockOpenedFile(WaitType wait, LockType lock, uint64_t length) {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    struct flock fl = {};
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = (off_t)length;
    fl.l_type = lock == LockShared ? F_RDLCK : lock == LockExclusive ? F_WRLCK : F_UNLCK;
    // An unlock has nothing to wait for, so it uses F_SETLK even when waiting was asked for.
    int cmd = wait != NoWaiting && fl.l_type != F_UNLCK ? F_SETLKW : F_SETLK;
    // POSIX lets F_SETLK report a conflict as EAGAIN or EACCES, so locally both become 145. The
    // daemon stubs also set EACCES when a reply fails their checks.
    if (lockCall(cmd, &fl) != 0) {
        // Through the daemon EACCES is a refusal, not a lock held elsewhere.
        if (cmd == F_SETLK && (errno == EAGAIN || (errno == EACCES && !remote_)))
            return JYXPS_RC_LOCKED;
        TRACE(TR_SMVERBOSE, "JyxpsFile::LockOpenedFile(%s): fcntl failed, errno(%d)\n",
              path_.c_str(), errno);
        return JYXPS_RC_SYSCALL;
    }
    // Set only after success, so another thread asking during a waiting call sees the previous
    // state.
    held_ = fl.l_type == F_UNLCK ? LockNone : lock;
    return 0;
}

int JyxpsFile::Unlock() {
    if (fd_ < 0 || held_ == LockNone)
        return 0;
    // Start and length stay 0, which covers the whole file whatever length was locked.
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    if (lockCall(F_SETLK, &fl) != 0)
        return JYXPS_RC_SYSCALL;
    held_ = LockNone;
    return 0;
}

// The object's own lock is checked first because F_GETLK does not report locks of the calling
// process. For the same reason a local object holding LockExclusive that is asked about LockShared
// gets 0 unless another process conflicts.
int JyxpsFile::QueryLock(LockType lock, uint64_t length) {
    if (lock != LockNone && held_ == lock)
        return 1;
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    struct flock fl = {};
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = (off_t)length;
    fl.l_type = lock == LockShared ? F_RDLCK : F_WRLCK;
    if (lockCall(F_GETLK, &fl) != 0) {
        int err = errno;
        TRACE(TR_SM, "JyxpsFile::QueryLock(%s): fcntl(%d) fails, errno(%d), reason(%s)\n",
              path_.c_str(), fd_, err, strerror(err));
        errno = err;
        return -1;
    }
    // F_GETLK overwrites fl with the blocking lock, or sets only the type to F_UNLCK when nothing
    // conflicts.
    return fl.l_type == F_UNLCK ? 0 : (int)fl.l_pid;
}

int JyxpsFile::TruncateOpenedExLockedFile(uint64_t length) {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    // The lock must have been taken through this object; one held by another object of the process
    // does not count.
    if (held_ != LockExclusive)
        return JYXPS_RC_NOT_LOCKED;
    if ((remote_ ? rpcFtruncate(fd_, length) : ftruncate(fd_, (off_t)length)) != 0) {
        int err = errno;
        TRACE(TR_SM,
              "JyxpsFile::TruncateOpenedExLockedFile(%s): ftruncate(%d) fails, errno(%d), "
              "reason(%s)\n",
              path_.c_str(), fd_, err, strerror(err));
        errno = err;
        return JYXPS_RC_SYSCALL;
    }
    return 0;
}

// A closed file can be changed only if its name is routed to the daemon; a closed local file gives
// 941.
int JyxpsFile::ChangeFileStat(unsigned mode) {
    // Through the daemon the file goes to root, by name (an open file: where
    // its descriptor is).
    if (fd_ >= 0 ? remote_ : RpcNeeded())
        return rpcChangeFileStat(path_.c_str(), mode);
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    return changeFileStat(nullptr, fd_, mode);
}

// For F_GETLK the answer comes back in *fl on either side, as rpcFcntl decodes the daemon's lock
// into it.
int JyxpsFile::lockCall(int command, struct flock *fl) {
    return remote_ ? rpcFcntl(fd_, command, fl) : fcntl(fd_, command, fl);
}


int JyxpsFile::SetCloseOnExec() {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    // F_SETFD replaces the whole set of descriptor flags, so the present ones are read first and
    // kept.
    int flags = remote_ ? rpcFcntlInt(fd_, F_GETFD, 0) : fcntl(fd_, F_GETFD);
    if (flags < 0 || (remote_ ? rpcFcntlInt(fd_, F_SETFD, flags | FD_CLOEXEC)
                             : fcntl(fd_, F_SETFD, flags | FD_CLOEXEC)) != 0) {
        int err = errno;
        TRACE(TR_SM, "JyxpsFile::SetCloseOnExec(%s): fcntl(%d) fails, errno(%d), reason(%s)\n",
              path_.c_str(), fd_, err, strerror(err));
        errno = err;
        return JYXPS_RC_SYSCALL;
    }
    return 0;
}

// --- One-call uses -----------------------------------------------------

bool jyxpsRpcNeeded(const char *path) {
    // The object was never opened, so flags_ is 0 and a status file counts as local.
    JyxpsFile file(path);
    return file.RpcNeeded();
}

// Without exclusive an existing file keeps its content, since no truncation flag is used.
int jyxpsCreateEmpty(const char *path, bool exclusive, unsigned permissions) {
    JyxpsFile file(path);
    if (file.Open(AccessRead, exclusive ? OpenCreateExcl : OpenCreate, permissions, ShareNone) !=
        0)
        return -1;
    return file.Close();
}

int jyxpsUnlink(const char *path) {
    JyxpsFile file(path);
    // 945 cannot occur because nothing was opened; 114 becomes -1 with errno intact.
    return file.Unlink() == 0 ? 0 : -1;
}
