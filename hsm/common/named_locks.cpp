// Named file locks over record locks on lock files.
#include "hsm/common/named_locks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/file_owner.h"
#include "hsm/common/program_identity.h"
#include "messages/trace.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr unsigned LOCK_FILE_MODE = 0644;
constexpr int RETRY_DELAY_MS = 10;

// One lock file this process holds open through these calls.  Record locks
// belong to the process, so shared acquisitions of the same file in this
// process share the one open descriptor: the later ones get an object of
// their own that is never opened, and the descriptor is closed only when
// the last of them releases (closing it earlier would drop the lock of all).
struct HeldFile {
    pid_t pid;       // the process that entered it (a forked child holds nothing)
    JyxpsFile *file; // object form: the open file; or null
    int fd;          // descriptor form, or -1
    LockType lock;   // the lock held; LockNone while it is being taken or let go
    WaitType taking; // the wait type of the acquisition in progress
    int holders;     // acquisitions that hold it (0 while it is being taken)
    bool fileReleased;                // the caller of file has released it
    bool releasing;                   // its last holder is closing it
    std::vector<JyxpsFile *> sharers; // the unopened objects of the later holders
};

pthread_mutex_t heldMutex = PTHREAD_MUTEX_INITIALIZER;
std::map<std::string, HeldFile> *heldFiles;

class HeldLock {
public:
    HeldLock() { psMutexLock(&heldMutex, 1); }
    ~HeldLock() { psMutexUnlock(&heldMutex); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
};

// The entry of path, called with heldMutex held; entries of a parent process
// are dropped.
HeldFile *findHeld(const std::string &path) {
    if (heldFiles == nullptr)
        return nullptr;
    auto it = heldFiles->find(path);
    if (it == heldFiles->end())
        return nullptr;
    if (it->second.pid != getpid()) {
        heldFiles->erase(it);
        return nullptr;
    }
    return &it->second;
}

void enterHeld(const std::string &path, JyxpsFile *file, int fd, WaitType taking) {
    if (heldFiles == nullptr)
        heldFiles = new std::map<std::string, HeldFile>;
    (*heldFiles)[path] = HeldFile{getpid(), file, fd, LockNone, taking, 0, false, false, {}};
}

// What an acquisition of asked does about the entry held of its path.
enum class InProcess { Share, Busy, Retry };

// Called with heldMutex held.  A shared lock held is shared by a shared
// acquisition; one that is still being taken is waited for, unless the
// acquisition does not wait and the one in progress waits for a lock that
// another process holds.  Anything else conflicts: Busy without waiting.
InProcess inProcess(HeldFile &held, LockType asked, WaitType wait) {
    if (asked == LockShared && held.lock == LockShared)
        return InProcess::Share;
    if (asked == LockShared && held.lock == LockNone) {
        // Being let go by its last holder, or being taken: both end soon,
        // unless the one in progress waits for another process.
        if (held.releasing || wait != NoWaiting || held.taking == NoWaiting)
            return InProcess::Retry;
        if (held.file == nullptr)
            return InProcess::Busy;
        int holder = serLockfQuery(held.file, LockShared, 1);
        if (held.file->HeldLock() != LockNone)
            return InProcess::Retry; // granted: the taker enters it soon
        return holder > 0 && holder != (int)getpid() ? InProcess::Busy : InProcess::Retry;
    }
    return wait == NoWaiting ? InProcess::Busy : InProcess::Retry;
}

void leaveHeld(const std::string &path) {
    if (heldFiles != nullptr)
        heldFiles->erase(path);
}

// Message 9399: program identity, operation, directory, name, reason.
void logFailure(const char *operation, const char *dir, const char *name, int err) {
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9399, hsmWhoAmI(nullptr), operation,
                   dir ? dir : "", name ? name : "", strerror(err));
    errno = err;
}

// The joined path; false (errno ENAMETOOLONG) when it is too long.
bool joinPath(const char *dir, const char *name, std::string &path) {
    path = dir ? dir : "";
    if (name != nullptr)
        path += name;
    if (path.size() > LOCK_PATH_MAX) {
        TRACE(TR_SM, "%s: lock file name of %zu characters refused\n", hsmWhoAmI(nullptr),
              path.size());
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Opens file for a lock of the given type: read-write and created for an
// exclusive lock, read-only otherwise (created first when missing).  The
// file gets the space-management owner and mode 0644.  0 or -1.
int openForLock(JyxpsFile *file, LockType lock) {
    if (lock == LockExclusive) {
        if (file->Open(AccessReadWrite, OpenCreate, LOCK_FILE_MODE, ShareAll) != 0)
            return -1;
        file->ChangeFileStat(LOCK_FILE_MODE);
        return 0;
    }
    if (file->Open(AccessRead, OpenNone, 0, ShareAll) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    if (file->Open(AccessReadWrite, OpenCreate, LOCK_FILE_MODE, ShareAll) != 0)
        return -1;
    file->ChangeFileStat(LOCK_FILE_MODE);
    file->Close();
    return file->Open(AccessRead, OpenNone, 0, ShareAll) == 0 ? 0 : -1;
}

// Locks byte 0 of the open file and sets close-on-exec; on failure the
// file is closed.  0, 1 held elsewhere, -1.
int lockOpened(JyxpsFile *file, WaitType wait, LockType lock) {
    int rc = serLockf(file, wait, lock, 1);
    if (rc != 0) {
        int err = errno;
        file->Close();
        if (rc == JYXPS_RC_LOCKED || err == EACCES || err == EAGAIN) {
            TRACE(TR_SM, "serLockf: '%s' is already locked\n", file->GetName());
            if (!TR_SM)
                TRACE(TR_SMVERBOSE, "serLockf: '%s' is already locked\n", file->GetName());
            errno = EAGAIN;
            return 1;
        }
        errno = err;
        return -1;
    }
    if (file->SetCloseOnExec() != 0) {
        int err = errno;
        file->Close();
        errno = err;
        return -1;
    }
    return 0;
}

// fsName's hidden directory.
std::string tarnwellDir(const char *fsName) {
    const char *name = fsName ? fsName : "";
    char buffer[LOCK_PATH_MAX + 2];
    if (strlen(name) + sizeof("/" TARNWELL_DIR_NAME) > sizeof(buffer))
        return std::string(name) + "/" TARNWELL_DIR_NAME; // refused as too long
    return vudFSNameToTarnwellDir(name, buffer);
}

// Whether a held lock conflicts with a lock of the asked type.
bool conflicts(LockType held, LockType asked) {
    if (held == LockNone)
        return false;
    return asked == LockExclusive || held == LockExclusive;
}

} // namespace

// ---------------------------------------------------------------------------
// Object form

int serVerifyDirectory(const char *path) {
    struct stat st;
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
        return 0;
    std::string copy = path;
    size_t slash = copy.rfind('/');
    if (slash == std::string::npos) {
        logFailure("strrchr()", path, "", EINVAL);
        return -1;
    }
    std::string dir = slash == 0 ? std::string("/") : copy.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0) {
        logFailure("stat()", dir.c_str(), "", errno);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        logFailure("stat() not directory", dir.c_str(), "", ENOTDIR);
        return -1;
    }
    return 0;
}

int serLockf(JyxpsFile *file, WaitType wait, LockType lock, unsigned long long length) {
    if (file == nullptr || !file->IsOpen())
        return JYXPS_RC_NOT_OPEN;
    if (lock != LockShared && lock != LockExclusive)
        return file->Unlock();
    return file->LockOpenedFile(wait, lock, length);
}

int serLockfQuery(JyxpsFile *file, LockType lock, unsigned long long length) {
    if (file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return file->QueryLock(lock, length);
}

// True (errno EAGAIN) when this process holds path through the named-lock
// calls: opening it once more here and closing it would drop that lock.
static bool heldHere(const std::string &path) {
    HeldLock guard;
    if (findHeld(path) == nullptr)
        return false;
    TRACE(TR_SM, "serOpenAndLockFile: '%s' is held in this process\n", path.c_str());
    errno = EAGAIN;
    return true;
}

int serOpenAndLockFile(JyxpsFile *file, WaitType wait, LockType lock, OpenMode) {
    if (file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (heldHere(file->GetName()))
        return 1;
    if (openForLock(file, lock) != 0)
        return -1;
    return lockOpened(file, wait, lock);
}

int serUnlockAndCloseFile(JyxpsFile *file) {
    if (file == nullptr)
        return -1;
    if (file->Unlock() != 0)
        logFailure("unlock", file->GetName(), " ", errno);
    int rc = file->Close();
    if (rc != 0)
        logFailure("close", file->GetName(), " ", errno);
    return rc;
}

int serAcquireSysLock(const char *dir, const char *name, WaitType wait, LockType lock,
                      JyxpsFile **out, int writePid) {
    if (out != nullptr)
        *out = nullptr;
    std::string path;
    if (out == nullptr || !joinPath(dir, name, path) || serVerifyDirectory(path.c_str()) != 0)
        return -1;

    // Opened under the table's mutex and entered before the lock call, so
    // that no other call of this process opens and closes the file meanwhile.
    JyxpsFile *file = nullptr;
    for (;;) {
        {
            HeldLock guard;
            HeldFile *held = findHeld(path);
            if (held == nullptr) {
                file = new JyxpsFile(path.c_str());
                if (openForLock(file, lock) != 0) {
                    int err = errno;
                    TRACE(TR_SM, "serAcquireSysLock: received rc: %d for file '%s%s': %s\n",
                          -1, dir ? dir : "", name ? name : "", strerror(err));
                    delete file;
                    errno = err;
                    return -1;
                }
                enterHeld(path, file, -1, wait);
                break;
            }
            InProcess what = inProcess(*held, lock, wait);
            if (what == InProcess::Share && held->file != nullptr) {
                JyxpsFile *sharer = new JyxpsFile(path.c_str());
                held->sharers.push_back(sharer);
                held->holders++;
                TRACE(TR_SMVERBOSE, "serAcquireSysLock: '%s' shared in this process (%d)\n",
                      path.c_str(), held->holders);
                *out = sharer;
                return 0;
            }
            if (what == InProcess::Busy ||
                (what == InProcess::Share && wait == NoWaiting)) { // held by the descriptor form
                TRACE(TR_SM, "serAcquireSysLock: '%s' is held in this process\n", path.c_str());
                errno = EAGAIN;
                return 1;
            }
        }
        psThreadDelay(RETRY_DELAY_MS); // until the other holder in this process releases
    }

    int rc = serLockf(file, wait, lock, 1);
    if (rc == 0 && file->SetCloseOnExec() != 0)
        rc = -1;
    int err = errno;
    {
        // Closed under the table's mutex: a probe of this process may be
        // using the descriptor of a lock being taken.
        HeldLock guard;
        if (rc == 0) {
            if (HeldFile *held = findHeld(path)) {
                held->lock = lock;
                held->holders = 1;
            }
        } else {
            file->Close();
            leaveHeld(path);
        }
    }
    if (rc != 0) {
        if (rc == JYXPS_RC_LOCKED || err == EACCES || err == EAGAIN) {
            TRACE(TR_SM, "serLockf: '%s' is already locked\n", path.c_str());
            rc = 1;
            err = EAGAIN;
        } else {
            rc = -1;
        }
        TRACE(TR_SM, "serAcquireSysLock: received rc: %d for file '%s%s': %s\n", rc,
              dir ? dir : "", name ? name : "", strerror(err));
        delete file;
        errno = err;
        return rc;
    }

    if (lock == LockExclusive) {
        int trc = file->TruncateOpenedExLockedFile(0);
        if (trc != 0) {
            int err = errno;
            logFailure("ftruncate()", dir, name, err);
            serReleaseSysLock(file);
            errno = err;
            return trc;
        }
        if (writePid) {
            char text[32];
            int n = snprintf(text, sizeof(text), "%d\n", (int)getpid());
            if (file->Lseek(0, WhenceSet) != 0 || file->Write(text, (unsigned)n, nullptr) != 0)
                logFailure("write()", dir, name, errno);
        }
    }
    *out = file;
    return 0;
}

int serAcquireFSLock(const char *fsName, const char *name, WaitType wait, LockType lock,
                     JyxpsFile **out) {
    std::string dir = tarnwellDir(fsName);
    int rc = serAcquireSysLock(dir.c_str(), name, wait, lock, out, 1);
    if (TR_SMVERBOSE)
        TRACE(TR_SMVERBOSE, "serAcquireFSLock: %s/%s, rc: %d\n", dir.c_str(), name ? name : "",
              rc);
    return rc;
}

int serReleaseSysLock(JyxpsFile *lockFile) {
    if (lockFile == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string path = lockFile->GetName();
    JyxpsFile *open = lockFile; // the object whose descriptor is closed
    {
        HeldLock guard;
        HeldFile *held = findHeld(path);
        if (held != nullptr && held->lock != LockNone) {
            auto sharer = std::find(held->sharers.begin(), held->sharers.end(), lockFile);
            const bool isSharer = sharer != held->sharers.end();
            if (isSharer || held->file == lockFile) {
                if (isSharer)
                    held->sharers.erase(sharer);
                else
                    held->fileReleased = true;
                if (--held->holders > 0) {
                    // The others still hold it: the descriptor stays open,
                    // and the released open object lives on with the entry.
                    if (isSharer)
                        delete lockFile;
                    return 0;
                }
                // The last holder: the open object goes now, whoever had it.
                if (isSharer) {
                    delete lockFile;
                    open = held->file;
                }
                held->lock = LockNone; // let go: no acquisition shares it any more
                held->releasing = true;
            }
        }
    }
    // The descriptor is closed before the entry goes, so that no other
    // acquisition in this process opens the file while it is still open here.
    int rc = serUnlockAndCloseFile(open);
    {
        HeldLock guard;
        HeldFile *held = findHeld(path);
        if (held != nullptr && held->file == open)
            leaveHeld(path);
    }
    delete open;
    return rc;
}

int serReleaseFSLock(JyxpsFile *lockFile) { return serReleaseSysLock(lockFile); }

int serQueryFileLock(const char *dir, const char *name, LockType lock) {
    std::string path;
    if (!joinPath(dir, name, path) || serVerifyDirectory(path.c_str()) != 0)
        return -1;
    HeldLock guard;
    HeldFile *held = findHeld(path);
    if (held != nullptr && !held->releasing) {
        // Held here: another process can hold only locks compatible with
        // ours, so ours decides.  A lock still being taken is probed through
        // the descriptor already open for it (the taker's thread sets the
        // object's lock when its call succeeds: then that lock decides).
        if (held->lock != LockNone)
            return conflicts(held->lock, lock) ? (int)getpid() : 0;
        if (held->file == nullptr)
            return 0;
        int rc = serLockfQuery(held->file, lock, 1);
        LockType got = held->file->HeldLock();
        if (got != LockNone)
            return conflicts(got, lock) ? (int)getpid() : 0;
        return rc;
    }
    // Not held here, or being let go by its last holder, whose thread closes
    // the descriptor meanwhile: a descriptor of the probe's own.
    JyxpsFile file(path.c_str());
    if (file.Open(AccessRead, OpenNone, 0, ShareAll) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return 0;
        logFailure("open(O_RDONLY)", dir, name, err);
        errno = err;
        return -1;
    }
    int rc = serLockfQuery(&file, lock, 1);
    int err = errno;
    file.Close();
    errno = err;
    return rc;
}

int serQuerySysLock(const char *dir, const char *name, LockType lock) {
    return serQueryFileLock(dir, name, lock);
}

// ---------------------------------------------------------------------------
// Descriptor form

int serLockf(int fd, int cmd, int type, long long length) {
    struct flock fl = {};
    fl.l_type = (short)type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = (off_t)length;
    return fcntl(fd, cmd, &fl);
}

// serOpenAndLockFile without the look at the table (for serAcquireSysLock,
// which has entered the path itself).
static int openAndLockDescriptor(const char *dir, const char *name, int cmd, int type,
                                 int create, int *fdOut) {
    if (fdOut == nullptr)
        return -1;
    *fdOut = -1;
    std::string path;
    if (!joinPath(dir, name, path) || serVerifyDirectory(path.c_str()) != 0)
        return -1;
    int fd;
    if (type == F_WRLCK) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, LOCK_FILE_MODE);
        if (fd < 0) {
            logFailure("open(O_RDWR|O_CREAT)", dir, name, errno);
            return -1;
        }
        changeFileStat(nullptr, fd, LOCK_FILE_MODE);
    } else {
        fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            int err = errno;
            if (err != ENOENT) {
                logFailure("open(O_RDONLY)", dir, name, err);
                return -1;
            }
            if (!create)
                return -1;
            int cfd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, LOCK_FILE_MODE);
            if (cfd < 0) {
                logFailure("creat()", dir, name, errno);
                return -1;
            }
            changeFileStat(nullptr, cfd, LOCK_FILE_MODE);
            if (close(cfd) != 0) {
                logFailure("close()", dir, name, errno);
                return -1;
            }
            fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                logFailure("open(O_RDONLY)", dir, name, errno);
                return -1;
            }
        }
    }
    if (serLockf(fd, cmd, type, 0) != 0) {
        int err = errno;
        close(fd);
        if (err == EACCES || err == EAGAIN) {
            TRACE(TR_SM, "serOpenAndLockFile: '%s' is already locked\n", path.c_str());
            errno = err;
            return 1;
        }
        logFailure("lock", dir, name, err);
        return -1;
    }
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        logFailure("fcntl(F_GETFD)", dir, name, errno);
        close(fd);
        return -1;
    }
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        logFailure("fcntl(F_SETFD)", dir, name, errno);
        close(fd);
        return -1;
    }
    *fdOut = fd;
    return 0;
}

int serOpenAndLockFile(const char *dir, const char *name, int cmd, int type, int create,
                       int *fdOut) {
    if (fdOut != nullptr)
        *fdOut = -1;
    std::string path;
    if (fdOut == nullptr || !joinPath(dir, name, path))
        return -1;
    if (heldHere(path))
        return 1;
    return openAndLockDescriptor(dir, name, cmd, type, create, fdOut);
}

int serAcquireSysLock(const char *dir, const char *name, int cmd, int type, int *fdOut) {
    if (fdOut == nullptr)
        return -1;
    *fdOut = -1;
    std::string path;
    if (!joinPath(dir, name, path))
        return -1;
    LockType asked = type == F_WRLCK ? LockExclusive : LockShared;
    WaitType wait = cmd == F_SETLKW ? Waiting : NoWaiting;
    for (;;) {
        {
            HeldLock guard;
            HeldFile *held = findHeld(path);
            if (held == nullptr) {
                // Entered before the lock call so that no probe of this
                // process opens and closes the file meanwhile.
                enterHeld(path, nullptr, -1, wait);
                break;
            }
            InProcess what = inProcess(*held, asked, wait);
            if (what == InProcess::Share && held->fd >= 0) {
                // The same descriptor: it is closed by the last release.
                held->holders++;
                *fdOut = held->fd;
                return 0;
            }
            if (what == InProcess::Busy || (what == InProcess::Share && wait == NoWaiting)) {
                errno = EAGAIN;
                return 1;
            }
        }
        psThreadDelay(RETRY_DELAY_MS);
    }
    int fd = -1;
    int rc = openAndLockDescriptor(dir, name, cmd, type, 1, &fd);
    if (rc == 0 && type == F_WRLCK) {
        char text[32];
        int n = snprintf(text, sizeof(text), "%d\n", (int)getpid());
        if (ftruncate(fd, 0) != 0) {
            logFailure("ftruncate()", dir, name, errno);
            close(fd);
            rc = -1;
        } else if (pwrite(fd, text, (size_t)n, 0) != n) {
            logFailure("write()", dir, name, errno);
            close(fd);
            rc = -1;
        }
    }
    HeldLock guard;
    if (rc != 0) {
        int err = errno;
        TRACE(TR_SM, "serAcquireSysLock: received rc: %d for file '%s%s': %s\n", rc,
              dir ? dir : "", name ? name : "", strerror(err));
        leaveHeld(path);
        errno = err;
        return rc;
    }
    if (HeldFile *held = findHeld(path)) {
        held->fd = fd;
        held->lock = asked;
        held->holders = 1;
    }
    *fdOut = fd;
    return 0;
}

int serAcquireFSLock(const char *fsName, const char *name, int cmd, int type, int *fdOut) {
    std::string dir = tarnwellDir(fsName);
    int rc = serAcquireSysLock(dir.c_str(), name, cmd, type, fdOut);
    TRACE(TR_SMVERBOSE, "serAcquireFSLock: %s%s, rc: %d\n", dir.c_str(), name ? name : "", rc);
    return rc;
}

int serUnlockAndCloseFile(const char *dir, const char *name, int fd) {
    std::string path;
    joinPath(dir, name, path);
    if (fd < 0) {
        TRACE(TR_SM, "serUnlockAndCloseFile(%s%s): fd(%d) is invalid!\n", dir ? dir : "",
              name ? name : "", fd);
        errno = EBADF;
        return -1;
    }
    {
        HeldLock guard;
        HeldFile *held = findHeld(path);
        if (held != nullptr && held->fd == fd && held->lock != LockNone) {
            if (--held->holders > 0)
                return 0; // others of this process still hold it through fd
            held->lock = LockNone;
            held->releasing = true;
        }
    }
    int rc = 0;
    if (close(fd) != 0) {
        int err = errno;
        TRACE(TR_SM, "serUnlockAndCloseFile(%s%s): close(%d) failed with errno(%d), reason(%s)\n",
              dir ? dir : "", name ? name : "", fd, err, strerror(err));
        errno = err;
        rc = -1;
    }
    HeldLock guard;
    HeldFile *held = findHeld(path);
    if (held != nullptr && held->fd == fd)
        leaveHeld(path);
    return rc;
}

int serReleaseSysLock(const char *dir, const char *name, int fd) {
    return serUnlockAndCloseFile(dir, name, fd);
}

int serReleaseFSLock(const char *fsName, const char *name, int fd) {
    std::string dir = tarnwellDir(fsName);
    int rc = serUnlockAndCloseFile(dir.c_str(), name, fd);
    TRACE(TR_SMVERBOSE, "serReleaseFSLock: %s%s, rc: %d\n", dir.c_str(), name ? name : "", rc);
    return rc;
}
