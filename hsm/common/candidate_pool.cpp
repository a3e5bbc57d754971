// The candidate-pool hand-over between the scout daemon and the migrating
// process.
#include "hsm/common/candidate_pool.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "messages/trace.h"

// Builds file-system and pool ids, turns them into paths in one directory, and creates, finds or
// deletes the empty files that carry a request or its answer between two processes. The presence,
// creation and deletion functions all get their path from notificationPath, so both sides agree on
// a name as long as they use the same directory, pool id and suffix. consumeCandidatesPool runs
// the requester's whole sequence: make the request, poll for the answer, remove the answer, then
// look for the pool file. The directory and the wait limit are process-wide settings that threads
// share; the first is guarded by a mutex, the second is atomic.
static const char trSrcFile[] = "candidatesPool";

namespace {

// Guards poolDir, whose text may be replaced by candidatesPoolSetDir while another thread builds a
// path.
pthread_mutex_t dirMutex = PTHREAD_MUTEX_INITIALIZER;
std::string poolDir;
std::atomic<unsigned> waitSeconds{CANDIDATES_WAIT_SECONDS};

std::string directory() {
    // The text is copied under the lock, so callers go on with a string of their own after a later
    // change of directory.
    pthread_mutex_lock(&dirMutex);
    std::string d = poolDir.empty() ? std::string(CANDIDATES_POOL_DIR) : poolDir;
    pthread_mutex_unlock(&dirMutex);
    return d;
}

// The path of a notification file, or false when the id cannot be formed.
bool notificationPath(const char *fn, const char *fsName, const char *suffix, unsigned poolId,
                      int withPool, std::string *path) {
    char id[CANDIDATES_POOL_ID_SIZE];
    bool made = false;
    // createFilesystemPoolID checks the buffer size itself, but createFilesystemID has no size
    // argument, so the length is tested here before it is called.
    if (withPool != 0)
        made = createFilesystemPoolID(fsName, id, sizeof id, poolId) != nullptr;
    else if (fsName != nullptr && strlen(fsName) < sizeof id)
        made = createFilesystemID(fsName, id) != nullptr;
    if (!made || suffix == nullptr) {
        TRACE(TR_SM,
              "%s: ERROR could not create filesystem id for filesystem '%s' (storage pool %u poolId).\n",
              fn, fsName != nullptr ? fsName : "(null)", poolId);
        return false;
    }
    *path = directory() + "/" + id + suffix;
    return true;
}

void sleepOneSecond() { sleep(1); }

} // namespace

void candidatesPoolSetDir(const char *dir) {
    pthread_mutex_lock(&dirMutex);
    poolDir = dir != nullptr ? dir : "";
    pthread_mutex_unlock(&dirMutex);
}

const char *candidatesPoolDir() {
    // Each thread has its own copy, so the returned pointer holds until the same thread calls this
    // function again.
    static thread_local std::string copy;
    copy = directory();
    return copy.c_str();
}

void candidatesPoolSetWait(unsigned seconds) { waitSeconds = seconds; }

char *createFilesystemID(const char *fsName, char *out) {
    if (fsName == nullptr || out == nullptr)
        return nullptr;
    size_t i = 0;
    for (; fsName[i] != 0; i++)
        out[i] = fsName[i] == '/' ? '.' : fsName[i];
    out[i] = 0;
    return out;
}

char *createFilesystemPoolID(const char *fsName, char *out, unsigned size, unsigned poolId) {
    const char *fn = "createFilesystemPoolID";
    if (fsName == nullptr || out == nullptr || size == 0) {
        TRACE(TR_SM, "%s: could not create id string, invalid parameters.\n", fn);
        return nullptr;
    }
    // snprintf returns the length without the terminator, so a result equal to size is already too
    // long. Pool 12 on /srv/a first gives "12/srv/a", which the loop below turns into "12.srv.a".
    int needed = snprintf(out, size, "%u%s", poolId, fsName);
    if (needed < 0 || static_cast<unsigned>(needed) >= size) {
        TRACE(TR_SM, "%s: could not create id string, bufferSize too small got %u but needed %d.\n",
              fn, size, needed);
        return nullptr;
    }
    for (char *p = out; *p != 0; p++)
        if (*p == '/')
            *p = '.';
    TRACE(TR_SM, "%s: created id string '%s' for pool %u on filesystem '%s'\n", fn, out, poolId,
          fsName);
    return out;
}

int isNotificationFilePresent(const char *fsName, const char *suffix, unsigned poolId,
                              int withPool) {
    const char *fn = "isNotificationFilePresent";
    std::string path;
    if (!notificationPath(fn, fsName, suffix, poolId, withPool, &path))
        return -1;
    TRACE(TR_SM, "%s: checking notification file '%s'.\n", fn, path.c_str());
    struct stat st;
    // Whatever makes stat fail counts as "not there", not only a missing file; -1 is kept for an
    // id that cannot be formed.
    return stat(path.c_str(), &st) == 0 ? 1 : 0;
}

int createNotificationFile(const char *fsName, const char *suffix, unsigned poolId, int withPool) {
    const char *fn = "createNotificationFile";
    std::string path;
    if (!notificationPath(fn, fsName, suffix, poolId, withPool, &path))
        return -1;
    TRACE(TR_SM, "%s: creating notification file '%s'.\n", fn, path.c_str());
    // The directory is shared by the node's space-management processes: the
    // file is never reached through a link put in its place.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags, 0664);
    // tries starts at 1 because the open above was the first attempt. With a limit of 60 there are
    // at most 60 opens and 59 pauses of a second.
    for (unsigned tries = 1; fd < 0; tries++) {
        // errno is saved at once, since mkdir, chmod and the trace below may overwrite it; the
        // saved value picks the branch and is handed back to the caller.
        int err = errno;
        if (err == ENOENT) {
            std::string dir = directory();
            if (mkdir(dir.c_str(), 0700) == 0)
                chmod(dir.c_str(), 0700);
        }
        TRACE(TR_SM, "%s: Unable to create message file %s with errno: %d. Trying again in a sec: %s\n",
              fn, path.c_str(), err, strerror(err));
        // A link where the file belongs does not go away by waiting.
        if (tries >= CANDIDATES_CREATE_TRIES || err == ELOOP) {
            errno = err;
            return -1;
        }
        sleepOneSecond();
        fd = open(path.c_str(), flags, 0664);
    }
    close(fd);
    return 0;
}

int deleteNotificationFile(const char *fsName, const char *suffix, unsigned poolId, int withPool) {
    const char *fn = "deleteNotificationFile";
    std::string path;
    if (!notificationPath(fn, fsName, suffix, poolId, withPool, &path))
        return -1;
    TRACE(TR_SM, "%s: deleteing notification file '%s'.\n", fn, path.c_str());
    unlink(path.c_str());
    return 0;
}

int createCandidateRequest(const char *fsName, unsigned poolId) {
    return createNotificationFile(fsName, CANDIDATES_REQUEST_SUFFIX, poolId, 1);
}
int areCandidatesReady(const char *fsName, unsigned poolId) {
    return isNotificationFilePresent(fsName, CANDIDATES_READY_SUFFIX, poolId, 1);
}
int deleteCandidatesReadyNotification(const char *fsName, unsigned poolId) {
    return deleteNotificationFile(fsName, CANDIDATES_READY_SUFFIX, poolId, 1);
}
int isCandidateRequested(const char *fsName, unsigned poolId) {
    return isNotificationFilePresent(fsName, CANDIDATES_REQUEST_SUFFIX, poolId, 1);
}
int deleteCandidateRequest(const char *fsName, unsigned poolId) {
    return deleteNotificationFile(fsName, CANDIDATES_REQUEST_SUFFIX, poolId, 1);
}
int createCandidatesReadyNotification(const char *fsName, unsigned poolId) {
    return createNotificationFile(fsName, CANDIDATES_READY_SUFFIX, poolId, 1);
}

int consumeCandidatesPool(const char *fsName, unsigned poolId) {
    const char *fn = "consumeCandidatesPool";
    int rc = createCandidateRequest(fsName, poolId);
    if (rc != 0)
        return rc;
    TRACE(TR_SMLOG, "%s: Waiting for candidates file\n", fn);
    // The limit is read once, so a later candidatesPoolSetWait affects only waits that start after
    // it.
    const unsigned limit = waitSeconds;
    unsigned waited = 0;
    // The file is checked before the time, so even a limit of 0 gets one check. With a limit of 3
    // it is looked for four times, after 0, 1, 2 and 3 seconds, before ETIMEDOUT.
    while (areCandidatesReady(fsName, poolId) == 0) {
        if (waited >= limit) {
            TRACE(TR_SMLOG, "%s: no candidates for filesystem '%s' (storage pool %u) after %u seconds\n",
                  fn, fsName, poolId, waited);
            errno = ETIMEDOUT;
            return -1;
        }
        TRACE(TR_SMLOG, "%s: Waiting for candidates file\n", fn);
        sleepOneSecond();
        waited++;
    }
    TRACE(TR_SMLOG, "Deleting \"fire\" notification file for fs %s\n", fsName);
    // The answer is removed before the pool file is checked, so it is used up even when that check
    // fails and cannot be taken for the answer to the next request.
    deleteCandidatesReadyNotification(fsName, poolId);
    char id[CANDIDATES_POOL_ID_SIZE];
    // The pool file is named by the plain file-system id, without the storage-pool number, so
    // requests for pools 0 and 5 of /srv/hsmvol1 both lead to APool.srv.hsmvol1.
    if (fsName == nullptr || strlen(fsName) >= sizeof id || createFilesystemID(fsName, id) == nullptr) {
        TRACE(TR_SM, "%s: ERROR could not create filesystem id for filesystem '%s'.\n", fn,
              fsName != nullptr ? fsName : "(null)");
        return -1;
    }
    TRACE(TR_SMLOG, "%s: Creating candidate list request notification for filesystem '%s' (storage pool %u)\n",
          fn, fsName, poolId);
    std::string pool = directory() + "/APool" + id;
    struct stat st;
    if (stat(pool.c_str(), &st) != 0) {
        TRACE(TR_SMLOG, "%s: ERROR, couldn't stat APool for filesystem '%s'\n", fn, fsName);
        return -1;
    }
    TRACE(TR_SMLOG, "%s: Found APool for filesystem '%s'\n", fn, fsName);
    return 0;
}
