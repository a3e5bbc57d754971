// Daemon pid locks over the named file locks, and the hidden directory of a
// file system put under space management.
#include "hsm/common/hsm_daemon_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/common/file_owner.h"
#include "hsm/common/fsms_stat.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/threads.h"

// Keeps a daemon to one running instance through an exclusive lock on its pid file, and lays out
// the hidden directory of a managed file system. The lock side maps a program identity to a file
// name, locks that file in the constructor and gives it up in the destructor; the shared pPid
// tells the process that took the lock from its forked children. The directory side opens the
// hidden directory first and makes its entries relative to that descriptor. Its helpers log a
// failure themselves and return -1, so callers only pick a result code.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int UNLOCK_POLL_MS = 100;

const char kLockText[] = "initial";
constexpr unsigned TARNWELL_DIR_MODE = 02775;
constexpr unsigned LOG_DIR_MODE = 02770;
constexpr unsigned LOCK_FILE_MODE = 0644;

struct PidFile {
    const char *identity;
    const char *file;
};

// Identities are compared exactly, so a daemon without an entry here cannot construct a lock: the
// constructor ends the process.
const PidFile kPidFiles[] = {
    {"vudrecalld", "/vudrecalld.pid"}, {"vudmonitord", "/vudmonitord.pid"},
    {"vudscoutd", "/vudscoutd.pid"},   {"vudwatchd", "/vudwatchd.pid"},
    {"brivane", "/brivane.pid"},
};

void logFailure(unsigned message, const std::string &path, int err) {
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, message, hsmWhoAmI(nullptr), path.c_str(),
                   strerror(err));
    // Logging may change errno, so the logged value is put back for callers that read it
    // afterwards.
    errno = err;
}

void showMade(int verbose, const std::string &path) {
    if (verbose)
        nlfprintf(stderr, 9207, path.c_str());
}

// Opens the directory dir/name (made when missing) without following a
// link and gives it to the space-management owner with mode.  The
// descriptor, or -1 after message 9169 or 9312.
int makeOwnedDir(int dirFd, const std::string &path, const char *name, unsigned mode) {
    // A negative dirFd selects the full path, and name is then unused and may be null; otherwise
    // path only serves the messages.
    int rc = dirFd < 0 ? mkdir(path.c_str(), (mode_t)mode) : mkdirat(dirFd, name, (mode_t)mode);
    // An existing directory is accepted, so the set-up can be run again on a file system that
    // already has one.
    if (rc != 0 && errno != EEXIST) {
        logFailure(9169, path, errno);
        return -1;
    }
    // Not a link or a file of someone else's making: what is given to the
    // owner below must be the directory itself.
    int fd = dirFd < 0 ? open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                       : openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        logFailure(9169, path, errno == ELOOP ? ENOTDIR : errno);
        return -1;
    }
    // The umask can cut the mode given to mkdir, and an existing directory may have another one,
    // so owner and mode are set here through the open descriptor.
    if (changeFileStat(nullptr, fd, mode) != 0) {
        logFailure(9312, path, errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Opens dir's regular file name for writing, created with mode when
// missing; links, devices and pipes are refused.  The descriptor, or -1
// after message 9178; *created tells whether it was made here.
int openOwnedFile(int dirFd, const std::string &path, const char *name, unsigned mode,
                  bool *created) {
    *created = false;
    // O_EXCL makes this open succeed only when the file is new, which is how *created is known
    // without a separate check that could race with another process.
    int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    // The second open has no O_CREAT and takes only what is already there. O_NONBLOCK keeps a pipe
    // without a reader from blocking the open; any first failure other than EEXIST skips this and
    // is logged below.
    if (errno == EEXIST)
        fd = openat(dirFd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // The type is checked on the descriptor, not the path, so the object tested is the one that
    // will be written.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0)
        logFailure(9178, path, errno == ELOOP ? EINVAL : errno);
    return fd;
}

// Writes from offset 0 whatever the file position is, and carries on after a short write: if 40 of
// 64 bytes go out, the next call writes 24 at offset 40. It never truncates, so bytes beyond
// length stay.
int writeAll(int fd, const void *buffer, size_t length) {
    const char *p = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, p + done, length - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes would repeat for ever, so it counts as an I/O error; errno is set
        // because the call itself left none.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

// The lock file name ("/fslock.pid") in the hidden directory; 0 or -1.
int makeLockFileIn(int dirFd, const std::string &dirPath, const char *fileName, int verbose) {
    std::string path = dirPath + fileName;
    // The leading slash belongs to the joined path only. openat would take "/fslock.pid" as an
    // absolute path and ignore dirFd, so it gets "fslock.pid".
    const char *name = fileName[0] == '/' ? fileName + 1 : fileName;
    bool created = false;
    int fd = openOwnedFile(dirFd, path, name, LOCK_FILE_MODE, &created);
    if (fd < 0)
        return -1;
    if (changeFileStat(nullptr, fd, LOCK_FILE_MODE) != 0) {
        logFailure(9312, path, errno);
        close(fd);
        return -1;
    }
    showMade(verbose, path);
    int rc = 0;
    // Writes the 7 characters without the terminating null. An existing lock file is overwritten
    // in the same way.
    if (writeAll(fd, kLockText, sizeof kLockText - 1) != 0) {
        logFailure(9160, path, errno);
        rc = -1;
    }
    close(fd);
    return rc;
}

// The status file: a new or unreadable one gets 64 zero bytes, one that a
// reader can take keeps its counters.  0 or -1.
int makeStatusFile(int dirFd, const std::string &dirPath, int verbose) {
    std::string path = dirPath + "/status";
    bool created = false;
    int fd = openOwnedFile(dirFd, path, "status", FSMS_STATUS_MODE, &created);
    if (fd < 0)
        return -1;
    struct stat st;
    // Two layouts count as readable: exactly the old size, or at least the current one. Any other
    // size, such as that of a file just created, leads to the zero fill.
    bool readable = fstat(fd, &st) == 0 &&
                    (st.st_size == FSMS_STATUS_OLD_SIZE || st.st_size >= FSMS_STATUS_SIZE);
    int failed = 0;
    if (!readable) {
        unsigned char zeros[FSMS_STATUS_SIZE] = {};
        if (writeAll(fd, zeros, sizeof zeros) != 0) {
            logFailure(9160, path, errno);
            failed = 1;
        }
    }
    // Runs for kept files too, so an existing status file gets the expected owner and mode without
    // its contents being touched.
    if (!failed && changeFileStat(nullptr, fd, FSMS_STATUS_MODE) != 0) {
        logFailure(9312, path, errno);
        failed = 1;
    }
    close(fd);
    if (failed) {
        // Only a file made here goes: an existing one holds counters.
        if (created)
            unlinkat(dirFd, "status", 0);
        return -1;
    }
    showMade(verbose, path);
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// HsmDaemonLock

HsmDaemonLock *HsmDaemonLock::pInstance = nullptr;
int HsmDaemonLock::pPid = 0;

const char *HsmDaemonLock::pidFileOf(const char *identity) {
    if (identity == nullptr)
        return nullptr;
    for (const PidFile &p : kPidFiles)
        if (strcmp(identity, p.identity) == 0)
            return p.file;
    return nullptr;
}

// Both failures end the process instead of reporting to the caller, so a constructed object always
// stands for a lock that was taken.
HsmDaemonLock::HsmDaemonLock(const char *identity) {
    const char *file = pidFileOf(identity ? identity : hsmWhoAmI(nullptr));
    if (file == nullptr) {
        TRACE(TR_SM, "HsmDaemonLock::HsmDaemonLock(): cannot find file to lock\n");
        exit(-1);
    }
    // NoWaiting makes a second instance fail at once instead of queueing behind the running
    // daemon.
    if (serAcquireSysLock(HSM_DAEMON_LOCK_DIR, file, NoWaiting, LockExclusive, &m_lockFile, 1) !=
        0) {
        TRACE(TR_SM, "HsmDaemonLock::HsmDaemonLock(): serAcquireSysLock failed\n");
        exit(-1);
    }
    // Recorded only when still unset; the destructor compares against it to decide whether the
    // lock is this process's to release.
    if (pPid == 0)
        pPid = (int)getpid();
}

HsmDaemonLock::~HsmDaemonLock() {
    if (m_lockFile == nullptr)
        return;
    if ((int)getpid() == pPid) {
        TRACE(TR_SM, "HsmDaemonLock::~HsmDaemonLock(): cleanup\n");
        // Removed while still locked, so that a successor's pid file is
        // never the one removed.
        std::string path = m_lockFile->GetName();
        if (unlink(path.c_str()) != 0)
            TRACE(TR_SM, "HsmDaemonLock::~HsmDaemonLock(): unlink(%s): %s\n", path.c_str(),
                  strerror(errno));
        serReleaseSysLock(m_lockFile);
    } else {
        // A forked child holds no lock of its parent: only its descriptor
        // goes.
        delete m_lockFile;
    }
    m_lockFile = nullptr;
}

// Construction happens on the first call, so that call can end the process when another instance
// is running. The creation is not guarded by a mutex.
HsmDaemonLock *HsmDaemonLock::getLock() {
    if (pInstance == nullptr)
        pInstance = new HsmDaemonLock();
    if (pPid == 0)
        pPid = (int)getpid();
    return pInstance;
}

void HsmDaemonLock::die() {
    if (pInstance != nullptr) {
        delete pInstance;
        pInstance = nullptr;
        // Clearing the pid lets a later getLock record the process that then takes the lock. A
        // forked child that calls die and then getLock thus competes for the lock under its own
        // pid.
        pPid = 0;
    }
}

bool HsmDaemonLock::IsDaemonLocked(const char *identity) {
    const char *file = pidFileOf(identity ? identity : hsmWhoAmI(nullptr));
    if (file == nullptr)
        return false;
    // A positive result is the pid of the holder; zero or a negative result counts as not locked.
    int holder = serQuerySysLock(HSM_DAEMON_LOCK_DIR, file, LockExclusive);
    // This process's own lock is no other process's.
    if (holder > 0 && holder != (int)getpid()) {
        TRACE(TR_SM, "(%s): serQuerySysLock returned with lock\n", hsmWhoAmI(nullptr));
        return true;
    }
    return false;
}

// There is no time limit: the loop lasts as long as another process holds the lock. An identity
// outside the table returns at once, since IsDaemonLocked is false for it.
int HsmDaemonLock::WaitForDaemonUnlock(const char *identity) {
    while (IsDaemonLocked(identity))
        psThreadDelay(UNLOCK_POLL_MS);
    return 1;
}

// ---------------------------------------------------------------------------
// The hidden directory

int initTarnwellFS(const char *fsName, int verbose) {
    if (fsName == nullptr) {
        errno = EINVAL;
        return INIT_TARNWELL_RC_DIR;
    }
    std::string dirPath = std::string(fsName) + "/" TARNWELL_DIR_NAME;
    // This comes first because every later step works relative to the descriptor it returns.
    int dirFd = makeOwnedDir(-1, dirPath, nullptr, TARNWELL_DIR_MODE);
    if (dirFd < 0)
        return INIT_TARNWELL_RC_DIR;
    showMade(verbose, dirPath);

    int rc = 0;
    // The chain stops at the first failure, so rc names the step that failed and later entries are
    // not attempted. "fslock.pid" shares its code with the status file.
    if (makeStatusFile(dirFd, dirPath, verbose) != 0)
        rc = INIT_TARNWELL_RC_STATUS;
    else if (makeLockFileIn(dirFd, dirPath, "/fslock.pid", verbose) != 0)
        rc = INIT_TARNWELL_RC_STATUS;
    else if (makeLockFileIn(dirFd, dirPath, "/reconcile.pid", verbose) != 0)
        rc = INIT_TARNWELL_RC_RECONCILE;
    else if (makeLockFileIn(dirFd, dirPath, "/migratelock.pid", verbose) != 0)
        rc = INIT_TARNWELL_RC_MIGRATELOCK;
    else {
        int logFd = makeOwnedDir(dirFd, dirPath + "/logdir", "logdir", LOG_DIR_MODE);
        if (logFd < 0) {
            rc = INIT_TARNWELL_RC_LOGDIR;
        } else {
            close(logFd);
            showMade(verbose, dirPath + "/logdir");
        }
    }
    // Closing the directory may change errno, so the value left by the failed step is carried over
    // it.
    int err = errno;
    close(dirFd);
    errno = err;
    return rc;
}

int MakeLockFile(const char *fsName, const char *fileName, int verbose) {
    // Only a single name below the hidden directory is accepted: "/fslock.pid" passes, while
    // "fslock.pid" and "/a/b" give EINVAL.
    if (fsName == nullptr || fileName == nullptr || fileName[0] != '/' ||
        strchr(fileName + 1, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string dirPath = std::string(fsName) + "/" TARNWELL_DIR_NAME;
    // Unlike initTarnwellFS, this does not make the hidden directory; a missing one is a failure.
    int dirFd = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        logFailure(9178, dirPath + fileName, errno == ELOOP ? ENOTDIR : errno);
        return -1;
    }
    int rc = makeLockFileIn(dirFd, dirPath, fileName, verbose);
    int err = errno;
    close(dirFd);
    errno = err;
    return rc;
}
