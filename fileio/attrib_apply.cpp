// Owner, mode and times of a restored object, and option values.
#include "fileio/attrib_apply.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/net_attrib.h"
#include "options/global_options.h"

// Puts the owner, mode and times of a record on an object, in that order, and reads option values
// with a fallback for a null optionsP. fioSetOwnerModeTimes works on the caller's descriptor or
// else on an O_PATH one opened from the name, and takes its times from this function, which
// replaces the access time of an old-format record by the current time.
void fioAttribTimes(const Attrib *a, int64_t *atime, int64_t *mtime) {
    *atime = (a->bindInfo & ATTRIB_BIND_OLD_FORMAT) ? (int64_t)time(nullptr) : a->dep.atime;
    *mtime = a->dep.mtime;
}

int fioSetOwnerModeTimes(int fd, const char *path, const Attrib *a, unsigned what,
                         fioApplyFailure *failure) {
    fioApplyFailure local{};
    fioApplyFailure *f = failure ? failure : &local;
    f->call = nullptr;
    f->err = 0;
    // Must run right after the failed call, while errno is still its own. Later failures do not
    // replace the first.
    auto fail = [&](const char *call) {
        if (f->call == nullptr) {
            f->call = call;
            f->err = errno;
        }
    };
    int pathFd = -1;
    bool isLink = false;
    char procName[64];
    if (fd < 0) {
        pathFd = path ? open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (pathFd < 0) {
            if (path == nullptr)
                errno = EINVAL;
            fail("open");
            return -1;
        }
        struct stat st;
        if (fstat(pathFd, &st) == 0)
            isLink = S_ISLNK(st.st_mode);
        // fchmod and futimens refuse an O_PATH descriptor, so mode and times go through this name,
        // which leads to the object already opened.
        snprintf(procName, sizeof procName, "/proc/self/fd/%d", pathFd);
    }
    uid_t euid = geteuid();
    // The owner precedes the mode because chown can clear the set-id bits, which chmod then puts
    // back. A process that is neither root nor the recorded owner skips this step without a
    // failure.
    if ((what & FIO_APPLY_OWNER) && (euid == 0 || euid == a->dep.uid)) {
        int rc = fd >= 0 ? fchown(fd, a->dep.uid, a->dep.gid)
                         : fchownat(pathFd, "", a->dep.uid, a->dep.gid, AT_EMPTY_PATH);
        if (rc != 0)
            fail("chown");
    }
    if ((what & FIO_APPLY_MODE) && !isLink) {
        mode_t mode = a->dep.mode & 07777;
        int rc = fd >= 0 ? fchmod(fd, mode) : chmod(procName, mode);
        if (rc != 0)
            fail("chmod");
    }
    if (what & FIO_APPLY_TIMES) {
        int64_t at, mt;
        fioAttribTimes(a, &at, &mt);
        struct timespec ts[2] = {{(time_t)at, 0}, {(time_t)mt, 0}};
        int rc;
        if (fd >= 0)
            rc = futimens(fd, ts);
        else if (isLink)
            rc = utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
        else
            rc = utimensat(AT_FDCWD, procName, ts, 0);
        if (rc != 0)
            fail("utime");
    }
    if (pathFd >= 0)
        close(pathFd);
    return f->call == nullptr ? 0 : -1;
}

int fioOptMakeSparse() {
    return optionsP ? (optionsP->makesparsefile != 0) : 1;
}

unsigned fioOptDiskBuffBytes() {
    // 64 gives 65536 bytes. Zero and values above 1023 fall back to 32 KB, as does a negative one,
    // which turns into a huge unsigned number.
    unsigned kb = optionsP ? (unsigned)optionsP->diskbuffsize : 32;
    if (kb == 0 || kb > 1023)
        kb = 32;
    return kb * 1024;
}

int fioOptSkipAcl() {
    return optionsP ? (optionsP->skipacl != 0) : 0;
}

int fioOptSkipAclUpdateCheck() {
    return optionsP ? (optionsP->skipaclupdatecheck != 0) : 0;
}

int fioOptPreserveLastAccess() {
    return optionsP ? (optionsP->preservelastaccessdate != 0) : 0;
}
