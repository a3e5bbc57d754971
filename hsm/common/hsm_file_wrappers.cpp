// The generic wrappers: the process's DMAPI session, handles, DMAPI file
// access and the file-system services the platform-neutral code calls.
#include "hsm/common/hsm_file_wrappers.h"

#include "hsm/dmapi/dmi_file_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "fileio/file_spec.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/shell_commands.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_fs_query.h"
#include "hsm/dmapi/dmi_reserved_space.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/rootd/rootd_client.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/file_primitives.h"
#include "platform/threads.h"

// Joins the platform-neutral code to DMAPI: it opens and re-opens the process's session, turns
// paths into handles and forwards file access and file-system requests. A session must have been
// created before the calls that pass dmiGetSid() on, because they fetch the current id each time
// instead of taking one from the caller. Creation is serialised by one mutex, and re-creation
// loops over it with pauses that can be replaced. The full-reconcile request needs no session id
// and only creates a marker file.
static const char trSrcFile[] = __FILE_NAME__;

namespace {
pthread_mutex_t g_sessionLock =
    PTHREAD_MUTEX_INITIALIZER; // one session, even when threads ask at once

vudSessionSleepFn g_sessionSleep = nullptr;

void sessionPause(unsigned seconds) {
    if (g_sessionSleep != nullptr)
        g_sessionSleep(seconds);
    else
        sleep(seconds);
}

// One run is 12 tries with a 5-second pause after each, so about 60 seconds pass before failover
// is considered.
constexpr int kReCreateTries = 12;
constexpr unsigned kReCreatePause = 5;
constexpr int kReconcileTries = 10;
constexpr size_t kReconcileNameMax = 1024;
} // namespace

// Null brings back the real sleep; the pointer is read at each pause, so a change takes effect
// from the next one.
void vudSetSessionSleep(vudSessionSleepFn sleep) {
    g_sessionSleep = sleep;
}

int vudCreateSession(uint64_t *sid, int kind, int quiet) {
    // The lock covers the initialisation check, dmiInit and the opening together, so two threads
    // cannot both find the service uninitialised and start it.
    psMutexLock(&g_sessionLock, 1);
    uint64_t id = 0;
    XDSMAPI *api = XDSMAPI::getXDSMAPI();
    if (api->isInitialized() || dmiInit(quiet) == 0) {
        id = dmiOpenSession(kind);
        // An all-ones id is turned into 0, so that one value stands for "no session" in the test
        // below and in *sid.
        if (id == ~0ull)
            id = 0;
    }
    // Taken before the unlock and the trace, either of which may change errno, and restored for
    // the caller on failure.
    int err = errno;
    psMutexUnlock(&g_sessionLock);
    // Written on failure too: the caller's id becomes 0 and does not keep naming an old session.
    if (sid != nullptr)
        *sid = id;
    if (id == 0) {
        TRACE(TR_SM, "vudCreateSession: no DMAPI session, errno %d\n", err);
        errno = err;
        return -1;
    }
    return 0;
}

int vudReCreateSession(uint64_t *sid, int failoverCheck) {
    // Read first, because the message must show the error that led here and the calls below may
    // overwrite it.
    int err = errno;
    trNlsLogPrintf(trSrcFile, __LINE__, TR_RECOV, 9474, hsmWhoAmI(nullptr), err);
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9474, hsmWhoAmI(nullptr), err);
    bool failoverAsked = false;
    // Success is the only way out, so a caller blocks here for as long as DMAPI stays unavailable.
    for (;;) {
        for (int i = 0; i < kReCreateTries; ++i) {
            if (vudCreateSession(sid, 1, 0) == 0)
                return 0;
            sessionPause(kReCreatePause);
        }
        if (failoverCheck && !failoverAsked) {
            // Set before isFailover is asked, so the question is put once per call even when the
            // answer is no. The tries go on after a failover as well.
            failoverAsked = true;
            if (isFailover() == 1)
                initiateFailover();
        }
        TRACE(TR_RECOV, "%s: Unable to recreate session, retrying....\n", hsmWhoAmI(nullptr));
    }
}

uint64_t vudGetSid() {
    return dmiGetSid();
}

int vudGetHsmHandle(fileSpec_t *spec, unsigned char *buffer, uint16_t *length) {
    if (spec == nullptr || buffer == nullptr || length == nullptr)
        return TransErrno(EINVAL, "vudGetHsmHandle");
    const char *name = fmGetFullName(spec);
    if (name == nullptr)
        return TransErrno(EINVAL, "vudGetHsmHandle");
    xdsm_handle_t handle;
    handleInit(&handle);
    if (!handleSetWithPath(&handle, name))
        return TransErrno(errno, "vudGetHsmHandle");
    // Checked before the copy, as the caller's buffer holds only 32 bytes. A shorter handle fills
    // just its own length and the rest of the buffer is left as it was, so *length must be used
    // with it.
    if (handle.hlen > VUD_HSM_HANDLE_SIZE) {
        handleFree(&handle);
        return TransErrno(ENAMETOOLONG, "vudGetHsmHandle");
    }
    memcpy(buffer, handle.hanp, handle.hlen);
    *length = static_cast<uint16_t>(handle.hlen);
    handleFree(&handle);
    return 0;
}

int vudFileOpen(const char *path, int mode, int flags, const dmiRecallContext_t *context,
                dmiFile_t **file) {
    // The whole 64-bit session id: a shortened one names another session,
    // or none.
    return dmiFileOpen(dmiGetSid(), path, mode, flags, context, file);
}

long vudFileRead(dmiFile_t *file, void *buffer, unsigned length) {
    return dmiFileRead(file, buffer, length);
}

long vudFileWrite(dmiFile_t *file, const void *data, unsigned length, int hole) {
    return dmiFileWrite(file, data, length, hole);
}

int vudFileClose(dmiFile_t *file) {
    return dmiFileClose(file);
}

int vudFreeFS(const char *fsName) {
    return dmiFreeFS(fsName);
}

int vudGetFSPreferredBlockSize(const char *fsName, int *size) {
    if (size == nullptr) {
        errno = EINVAL;
        return -1;
    }
    uint32_t blockSize = 0;
    int rc = dmiGetFSPreferredBlockSize(dmiGetSid(), fsName, &blockSize);
    // The caller's value is left alone on failure.
    if (rc == 0)
        *size = static_cast<int>(blockSize);
    return rc;
}

int vudGetPmigStat(migStatus *status, const char *path, mountedFSTable *) {
    return dmiGetPmigStat(status, path);
}

int vudResetFileMigStat(const char *path) {
    xdsm_handle_t handle;
    handleInit(&handle);
    // A null path is refused before the handle code sees it.
    if (path == nullptr || !handleSetWithPath(&handle, path))
        return -1;
    dm_token_t token;
    memset(&token, 0, sizeof token);
    int rc = dmiResetFileMigStat(dmiGetSid(), handle, token);
    handleFree(&handle);
    return rc;
}

int vudSignalFullReconcile(const char *fsName) {
    // The joined path may have 1024 characters. The relative name has 22 and the slash 1, so a
    // mount point of up to 1001 characters passes; the buffer has room for the terminating null.
    if (fsName == nullptr ||
        strlen(fsName) + strlen(VUD_FULL_RECONCILE_FILE) + 1 > kReconcileNameMax) {
        TRACE(TR_SM, "vudSignalFullReconcile: invalid parameter passed!\n");
        return -1;
    }
    char path[kReconcileNameMax + 2];
    snprintf(path, sizeof path, "%s/%s", fsName, VUD_FULL_RECONCILE_FILE);
    // Never follow a link planted in the hidden directory: the file is made
    // by root.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    int err = 0;
    // The pause comes before each retry only, so neither the first try nor the last failure is
    // delayed.
    for (int attempt = 0; attempt < kReconcileTries; ++attempt) {
        if (attempt > 0)
            delay(10);
        // Chosen anew on each try: a root process opens the file itself, any other asks the root
        // daemon with the same flags and mode. The descriptor is closed unwritten, since the
        // file's existence is the whole request.
        if (XDSMAPI::getXDSMAPI()->getRoot()) {
            int fd = open(path, flags, 0400);
            if (fd >= 0) {
                close(fd);
                return 0;
            }
            // Kept from the latest try, so the trace and the caller get the last failure after the
            // loop.
            err = errno;
        } else {
            int fd = rpcOpen(path, flags, 0400);
            if (fd >= 0) {
                rpcClose(fd);
                return 0;
            }
            err = errno;
        }
    }
    TRACE(TR_SM, "vudSignalFullReconcile: couldn't create '%s' file, errno(%d)\n", path, err);
    errno = err;
    return -1;
}

int psPathCase(fileSpec_t *) {
    return 0;
}

int psHsmReadMigrate(fileSpec_t *, void *, size_t) {
    return 0;
}

// A missing spec or file-space name gives an empty string, not an error. A name longer than the
// buffer is cut without notice: with size 4, "/home" becomes "/ho".
int psGetFsName(fileSpec_t *spec, const char *, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return 0;
    const char *fs = spec != nullptr && spec->fs != nullptr ? spec->fs : "";
    snprintf(buffer, size, "%s", fs);
    return 0;
}
