// The generic file wrappers, the client's DMAPI session and the program
// identity.
#include "hsm/common/hsm_file_wrappers.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <pthread.h>

#include "hsm/dmapi/xdsm_handle.h"
#include "messages/trace.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {
pthread_mutex_t g_sessionLock =
    PTHREAD_MUTEX_INITIALIZER; // one session, even when threads ask at once
} // namespace

int vudCreateSession(const char *, int, int) {
    psMutexLock(&g_sessionLock, 1);
    int rc = 0;
    if (dmiGetSid() == 0 && !XDSMAPI::getXDSMAPI()->initService()) {
        int err = errno;
        TRACE(TR_SMFIO, "vudCreateSession: the DMAPI service is not available, errno %d\n", err);
        errno = err;
        rc = -1;
    } else if (dmiGetSid() == 0) {
        dm_sessid_t sid = DM_NO_SESSION;
        char info[] = "vud client";
        if (dm_create_session(DM_NO_SESSION, info, &sid) == 0) {
            dmiSetSid(sid);
        } else {
            int err = errno;
            TRACE(TR_SMFIO, "vudCreateSession: dm_create_session failed, errno %d\n", err);
            errno = err;
            rc = -1;
        }
    }
    psMutexUnlock(&g_sessionLock);
    return rc;
}

int vudFileOpen(const char *path, int mode, int flags, const dmiRecallContext_t *context,
                dmiFile_t **file) {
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
