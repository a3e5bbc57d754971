#include "backup/pi_snapshot.h"

#include "backup/backup_spec.h"

int ZolPISnapshot::shutdownSnapshot(int, int, int) {
    return 0;
}

int ZolPISnapshot::cbThreadChangeNumReturn(int change) {
    return __atomic_add_fetch(&cbThreads, change, __ATOMIC_ACQ_REL);
}

int baHandleSnapshotPreProcess(ZolPISnapshot *snapshot, backupSpec *request, Sess_o *) {
    if (snapshot == nullptr || request == nullptr)
        return 109;
    return 0;
}
