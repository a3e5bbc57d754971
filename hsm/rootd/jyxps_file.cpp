// JyxpsFile: local system calls on one file.
#include "hsm/rootd/jyxps_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/common/file_owner.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

JyxpsFile::JyxpsFile(const char *path) : path_(path ? path : "") {}

JyxpsFile::~JyxpsFile() {
    if (fd_ >= 0) {
        int saved = errno;
        Unlock();
        Close();
        errno = saved;
    }
}

int JyxpsFile::Open(AccessMode access, OpenMode mode, unsigned permissions, ShareMode) {
    if (fd_ >= 0) {
        errno = EBUSY;
        return -1;
    }
    int flags = O_NONBLOCK;
    switch (access) {
    case AccessRead:
        flags |= O_RDONLY;
        break;
    case AccessWrite:
        flags |= O_WRONLY;
        break;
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
    int fd = open(path_.c_str(), flags, (mode_t)permissions);
    if (fd < 0)
        return -1;
    fd_ = fd;
    held_ = LockNone;
    return 0;
}

int JyxpsFile::Close() {
    if (fd_ < 0)
        return 0;
    int fd = fd_;
    fd_ = -1;
    held_ = LockNone;
    return close(fd) == 0 ? 0 : -1;
}

int JyxpsFile::Unlink() {
    if (fd_ >= 0)
        return JYXPS_RC_STILL_OPEN;
    return unlink(path_.c_str()) == 0 ? 0 : JYXPS_RC_SYSCALL;
}

int JyxpsFile::Read(void *buffer, unsigned length, unsigned *count) {
    if (count)
        *count = 0;
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    ssize_t n;
    do
        n = read(fd_, buffer, length);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return JYXPS_RC_SYSCALL;
    if (count)
        *count = (unsigned)n;
    return 0;
}

int JyxpsFile::Write(const void *buffer, unsigned length, unsigned *count) {
    if (count)
        *count = 0;
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    const char *p = static_cast<const char *>(buffer);
    unsigned done = 0;
    while (done < length) {
        ssize_t n = write(fd_, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return JYXPS_RC_SYSCALL;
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
    return lseek(fd_, (off_t)offset, w) == (off_t)-1 ? JYXPS_RC_SYSCALL : 0;
}

int JyxpsFile::GetSize(uint64_t *size) {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return JYXPS_RC_SYSCALL;
    *size = (uint64_t)st.st_size;
    return 0;
}

int JyxpsFile::Fsync() {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    return fsync(fd_) == 0 ? 0 : JYXPS_RC_SYSCALL;
}

int JyxpsFile::LockOpenedFile(WaitType wait, LockType lock, uint64_t length) {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    struct flock fl = {};
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = (off_t)length;
    fl.l_type = lock == LockShared ? F_RDLCK : lock == LockExclusive ? F_WRLCK : F_UNLCK;
    int cmd = wait != NoWaiting && fl.l_type != F_UNLCK ? F_SETLKW : F_SETLK;
    if (fcntl(fd_, cmd, &fl) != 0) {
        if (cmd == F_SETLK && (errno == EAGAIN || errno == EACCES))
            return JYXPS_RC_LOCKED;
        TRACE(TR_SMVERBOSE, "JyxpsFile::LockOpenedFile(%s): fcntl failed, errno(%d)\n",
              path_.c_str(), errno);
        return JYXPS_RC_SYSCALL;
    }
    held_ = fl.l_type == F_UNLCK ? LockNone : lock;
    return 0;
}

int JyxpsFile::Unlock() {
    if (fd_ < 0 || held_ == LockNone)
        return 0;
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd_, F_SETLK, &fl) != 0)
        return JYXPS_RC_SYSCALL;
    held_ = LockNone;
    return 0;
}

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
    if (fcntl(fd_, F_GETLK, &fl) != 0)
        return -1;
    return fl.l_type == F_UNLCK ? 0 : (int)fl.l_pid;
}

int JyxpsFile::TruncateOpenedExLockedFile(uint64_t length) {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    if (held_ != LockExclusive)
        return JYXPS_RC_NOT_LOCKED;
    return ftruncate(fd_, (off_t)length) == 0 ? 0 : JYXPS_RC_SYSCALL;
}

int JyxpsFile::ChangeFileStat(unsigned mode) {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    return changeFileStat(nullptr, fd_, mode);
}


int JyxpsFile::SetCloseOnExec() {
    if (fd_ < 0)
        return JYXPS_RC_NOT_OPEN;
    int flags = fcntl(fd_, F_GETFD);
    if (flags < 0 || fcntl(fd_, F_SETFD, flags | FD_CLOEXEC) != 0)
        return JYXPS_RC_SYSCALL;
    return 0;
}
