/*
 * Checks that snapshot and request are present: 109 if not, else 0.
 */
#include "backup/pi_snapshot.h"

#include "backup/backup_spec.h"

int baHandleSnapshotPreProcess(ZolPISnapshot *snapshot, backupSpec *request, Sess_o *) {
    if (snapshot == nullptr || request == nullptr)
        return 109;
    return 0;
}
