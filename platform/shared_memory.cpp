// Private System V shared-memory segments.
#include "platform/shared_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

// The result is a literal or points into buf, so buf must outlive its use.
static const char *errnoName(int e, char *buf, size_t size) {
    switch (e) {
    case ENOENT:
        return "ENOENT";
    case ENOMEM:
        return "ENOMEM";
    case EACCES:
        return "EACCES";
    case EEXIST:
        return "EEXIST";
    case EINVAL:
        return "EINVAL";
    case EIDRM:
        return "EIDRM";
    default:
        snprintf(buf, size, "%d", e);
        return buf;
    }
}

// IPC_PRIVATE makes a new segment on each call, and mode 0600 limits access to its owner.
void *pkShmMalloc(unsigned size, int *id) {
    const int flags = IPC_CREAT | 0600;
    int shmId = shmget(IPC_PRIVATE, size, flags);
    if (shmId == -1) {
        int e = errno;
        char num[16];
        trLogDiagMsg(trSrcFile, __LINE__, TR_COMM,
                     "Error allocating Shared Memory block: errno(%s), reason(%s), shmflg(%o)\n",
                     errnoName(e, num, sizeof num), strerror(e), flags);
        *id = 0;
        return nullptr;
    }
    // The segment belongs to the real user of the process.
    struct shmid_ds ds;
    // IPC_SET also writes the group and mode, so the current values are read first and only the
    // uid is replaced.
    if (shmctl(shmId, IPC_STAT, &ds) == 0) {
        ds.shm_perm.uid = getuid();
        shmctl(shmId, IPC_SET, &ds);
    }
    void *address = shmat(shmId, nullptr, 0);
    // shmat reports failure as -1, not as null. A segment outlives its process, so one that cannot
    // be attached is removed here.
    if (address == reinterpret_cast<void *>(-1)) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_COMM,
                     "Unable to attach shared memory block, errno = %d.\n", errno);
        shmctl(shmId, IPC_RMID, nullptr);
        return nullptr;
    }
    TRACE(TR_COMM, "Value of shrMemP (sys-client): %p\n", address);
    *id = shmId;
    return address;
}

void pkReleaseShrMem(int id, void *address) {
    if (id == -1)
        return;
    // Detaching alone would leave the segment in the system. After IPC_RMID the kernel frees it
    // once the last attached process has let go.
    shmdt(address);
    shmctl(id, IPC_RMID, nullptr);
}

void pkDeleteSemaphores(void *) {}
