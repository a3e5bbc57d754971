// The snapshot driver as the backup engine uses it (snapshot/pi_snapshot.h)
// and the snapshot pre-processing of one request.
#pragma once

#include "snapshot/pi_snapshot.h"

struct backupSpec;
struct Sess_o;

// The snapshot pre-processing of one request: 0 when no snapshot is to be
// taken for it, else the code to report.
int baHandleSnapshotPreProcess(ZolPISnapshot *snapshot, backupSpec *request, Sess_o *mainSess);
