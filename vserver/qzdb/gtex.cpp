/*
 * Gives threads of a process a shared, counted hold on a machine-wide lock that is an flock on a
 * file. CreateGtex finds or makes the object of a name in a list kept under factoryMutex, and
 * DestroyGtex takes it out with the last reference. Lock and Unlock work under the object's own
 * outer mutex: the file is opened and locked when lockCount goes from 0 to 1 and closed when it
 * returns to 0. Where both mutexes are needed, factoryMutex is taken before outer.
 */
#include "vserver/qzdb/gtex.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

#define GTEXDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, __VA_ARGS__)

namespace {

constexpr int RC_INVALID = 109;
constexpr int RC_NO_MEMORY = 102;
constexpr int RC_TIMEOUT = 964;
// flock has no timeout of its own, so takeNamed tries without blocking and pauses this long
// between tries.
constexpr int POLL_MS = 20;

pthread_mutex_t factoryMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
gtex *gtexList = nullptr;
char lockDirectory[1024] = "";

// Chosen on first use from the effective user and then kept. An empty lockDirectory means not
// chosen yet, so setDirectory with null brings the default back.
const char *directory() {
    if (!lockDirectory[0]) {
        if (geteuid() == 0)
            snprintf(lockDirectory, sizeof lockDirectory, "/run/lock/vud-gtex");
        else
            snprintf(lockDirectory, sizeof lockDirectory, "/tmp/vud-gtex-%u",
                     static_cast<unsigned>(geteuid()));
    }
    return lockDirectory;
}

// The directory must be ours and closed to others: a lock file that
// someone else can replace is no lock.
int openDirectory() {
    const char *dir = directory();
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return errno;
    // The checks below run on this descriptor, and takeNamed opens the lock file relative to it,
    // so the directory checked is the one used even if the path changes meanwhile. O_NOFOLLOW
    // refuses a symbolic link as the last part of the path.
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return errno;
    struct stat st;
    // 022 is the write permission of group and others: mode 0755 passes, 0775 is refused.
    if (fstat(dfd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        GTEXDIAG("gtex: lock directory '%s' is not owned by this user or open to others\n", dir);
        close(dfd);
        return EACCES;
    }
    // Success is coded as a negative number so that it can't be mixed up with an errno: descriptor
    // 0 becomes -1 and 5 becomes -6. takeNamed undoes it with the same formula.
    return -dfd - 1;
}

// A lock name as a file name: letters, digits, '.', '_' and '-' stand as
// they are, every other byte becomes %XX, so that two names never share a
// file and none leaves the directory.
void fileName(const char *name, char *out, size_t size) {
    size_t o = 0;
    // One round writes at most three characters and the terminator follows, hence the reserve of
    // four. A name of GTEX_NAME_LEN bytes needs at most 492 characters and fits the 500 byte
    // buffers of the callers.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p && o + 4 < size;
         p++) {
        unsigned char c = *p;
        // A leading '.' is escaped, so ".." becomes "%2E.", and '%' itself becomes "%25", which
        // keeps an escaped name apart from a literal one.
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-' || (c == '.' && p != reinterpret_cast<const unsigned char *>(name));
        if (plain)
            out[o++] = static_cast<char>(c);
        else
            o += static_cast<size_t>(snprintf(out + o, size - o, "%%%02X", c));
    }
    out[o] = '\0';
}

} // namespace

void gtex::setDirectory(const char *dir) {
    psMutexLock(&factoryMutex, 1);
    snprintf(lockDirectory, sizeof lockDirectory, "%s", dir ? dir : "");
    psMutexUnlock(&factoryMutex);
}

char *gtex::filePath(const char *lockName, char *buffer, size_t size) {
    char file[3 * GTEX_NAME_LEN + 8];
    fileName(lockName, file, sizeof file);
    snprintf(buffer, size, "%s/%s", directory(), file);
    return buffer;
}

gtex::gtex() : refCount(0), outerCreated(false), fd(-1), lockCount(0), next(nullptr) {
    name[0] = '\0';
}

gtex::~gtex() {
    if (outerCreated)
        psMutexDestroy(&outer);
    if (fd >= 0)
        close(fd);
}

int gtex::Init(const char *lockName) {
    snprintf(name, sizeof name, "%s", lockName ? lockName : "");
    int rc = psMutexInit(&outer, nullptr, name);
    if (rc != 0) {
        GTEXDIAG("gtex mutex [%s] failed to create outer mutex rc = %d\n", name, rc);
        return rc;
    }
    // Set only after the mutex exists, because the destructor destroys outer on the strength of
    // this flag.
    outerCreated = true;
    return 0;
}

int gtex::CreateGtex(const char *lockName, gtex **out) {
    if (!out)
        return RC_INVALID;
    *out = nullptr;
    if (!lockName)
        return RC_INVALID;
    psMutexLock(&factoryMutex, 1);
    // Names are compared after the cut, so two names that agree in their first 164 bytes get the
    // same object and the same lock.
    char cut[GTEX_NAME_LEN + 1];
    snprintf(cut, sizeof cut, "%s", lockName);
    for (gtex *g = gtexList; g; g = g->next) {
        if (strcmp(g->name, cut) == 0) {
            g->refCount++;
            TRACE(TR_GENERAL, "gtexThread found match %s == %s using previously created object\n",
                  g->name, cut);
            *out = g;
            psMutexUnlock(&factoryMutex);
            return 0;
        }
    }
    gtex *g = new (std::nothrow) gtex();
    if (!g) {
        psMutexUnlock(&factoryMutex);
        return RC_NO_MEMORY;
    }
    g->refCount = 1;
    int rc = g->Init(cut);
    if (rc != 0) {
        delete g;
        psMutexUnlock(&factoryMutex);
        return rc;
    }
    // Linked in only after Init has succeeded, so a search of the list can't return an object
    // without its mutex.
    g->next = gtexList;
    gtexList = g;
    *out = g;
    psMutexUnlock(&factoryMutex);
    return 0;
}

int gtex::takeNamed(uint16_t waitSeconds) {
    int d = openDirectory();
    if (d >= 0)
        return d;
    int dfd = -d - 1;
    char file[3 * GTEX_NAME_LEN + 8];
    fileName(name, file, sizeof file);
    // The file stays in place after release. Removing it would let one process lock a new file of
    // that name while another still holds the old one. O_CLOEXEC keeps the descriptor, and with it
    // the lock, out of programs started by exec.
    int f = openat(dfd, file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Saved at once, since the close of the directory may change errno.
    int err = errno;
    close(dfd);
    if (f < 0) {
        GTEXDIAG("gtex mutex [%s] failed to create global named mutex rc = %d\n", name, err);
        return err;
    }
    struct timespec start;
    // The monotonic clock keeps the wait independent of changes to the system time.
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(f, LOCK_EX | LOCK_NB) == 0) {
            fd = f;
            return 0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            err = errno;
            close(f);
            return err;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double spent = static_cast<double>(now.tv_sec - start.tv_sec) +
                       static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        // Tested after a failed try, so at least one attempt is made, and the wait can run over by
        // about one pause.
        if (spent >= waitSeconds) {
            close(f);
            return RC_TIMEOUT;
        }
        psThreadDelay(POLL_MS);
    }
}

void gtex::releaseNamed() {
    if (fd >= 0) {
        if (flock(fd, LOCK_UN) != 0)
            GTEXDIAG("gtexThread gtex[%s] failed to unlock global named mutex rc=%d\n", name, errno);
        // Closing the descriptor gives up the lock as well, so a failed LOCK_UN above is only
        // logged.
        close(fd);
        fd = -1;
    }
}

int gtex::Lock(uint16_t waitSeconds) {
    if (waitSeconds <= 1)
        return RC_INVALID;
    // outer stays held while takeNamed waits, so other threads that use this object queue here and
    // one thread at a time competes for the file.
    int rc = psMutexLock(&outer, 1);
    if (rc != 0) {
        GTEXDIAG("gtex::Lock gtex [%s] tid:%lu failed lock outer mutex  rc = %d\n", name,
                 static_cast<unsigned long>(pthread_self()), rc);
        return rc;
    }
    if (lockCount < 0)
        GTEXDIAG("gtex::Lock gtex [%s] tid:%lu failure, unexpected counter in Lock value %d\n", name,
                 static_cast<unsigned long>(pthread_self()), lockCount);
    // The process already holds the file lock, so any thread just adds to the count. After three
    // Locks the file is released by the third Unlock.
    if (lockCount > 0) {
        lockCount++;
        TRACE(TR_GENERAL, "gtex::Lock gtex [%s] already locked count=%d , returning success\n", name,
              lockCount);
        rc = 0;
    } else {
        rc = takeNamed(waitSeconds);
        if (rc == 0)
            lockCount = 1;
        else if (rc != RC_TIMEOUT)
            GTEXDIAG("gtex::Lock gtex [%s] tid:%lu failed rc = %d\n", name,
                     static_cast<unsigned long>(pthread_self()), rc);
    }
    psMutexUnlock(&outer);
    return rc;
}

int gtex::Unlock() {
    int rc = psMutexLock(&outer, 1);
    if (rc != 0) {
        GTEXDIAG("gtex::Unlock gtex [%s] tid:%lu failed lock outer mutex  rc = %d\n", name,
                 static_cast<unsigned long>(pthread_self()), rc);
        return 0;
    }
    if (lockCount < 0)
        GTEXDIAG("gtex::Unlock gtex [%s] tid:%lu failure , unexpected counter in Unlock value %d\n",
                 name, static_cast<unsigned long>(pthread_self()), lockCount);
    if (lockCount == 0) {
        GTEXDIAG("gtex::Unlock gtex [%s] tid:%lu failure, unlock called when the mutex was never "
                 "locked\n",
                 name, static_cast<unsigned long>(pthread_self()));
    } else if (lockCount > 0) {
        if (--lockCount == 0)
            releaseNamed();
    }
    psMutexUnlock(&outer);
    return 0;
}

int gtex::getLockCount() {
    psMutexLock(&outer, 1);
    int n = lockCount;
    psMutexUnlock(&outer);
    return n;
}

int gtex::getRefCount() {
    psMutexLock(&factoryMutex, 1);
    int n = refCount;
    psMutexUnlock(&factoryMutex);
    return n;
}

int gtex::DestroyGtex(gtex *lock) {
    if (!lock)
        return -1;
    psMutexLock(&factoryMutex, 1);
    // The last reference ends the lock whatever its count. A held file lock is released before the
    // object leaves the list.
    if (--lock->refCount <= 0) {
        psMutexLock(&lock->outer, 1);
        if (lock->lockCount > 0) {
            lock->lockCount = 0;
            lock->releaseNamed();
        }
        psMutexUnlock(&lock->outer);
        gtex **p = &gtexList;
        while (*p && *p != lock)
            p = &(*p)->next;
        if (*p) {
            *p = lock->next;
            delete lock;
        } else {
            GTEXDIAG("gtex::DestroyGtex failed not deleting mutex %s it is not in the list\n",
                     lock->name);
        }
    }
    psMutexUnlock(&factoryMutex);
    return 0;
}

int gtexInit(gtex **out, const char *name) { return gtex::CreateGtex(name, out); }
int gtexLock(gtex *lock, uint16_t waitSeconds) { return lock ? lock->Lock(waitSeconds) : RC_INVALID; }
int gtexUnlock(gtex *lock) { return lock ? lock->Unlock() : 0; }
int gtexDestroy(gtex *lock) { return gtex::DestroyGtex(lock); }
