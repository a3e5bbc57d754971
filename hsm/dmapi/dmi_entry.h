// The request entries of the space-management programs into the DMAPI
// file-state layer, one per request: each traces its name on entry and
// exit, calls the operation that does the work, traces a failure with its
// errno and returns the operation's result, errno 0 on success.  (The
// state-file entries are in dmi_recovery.h, the recall-mode entry in
// dmi_file_state.h, the full-stat entry in dmi_file.h.)
#pragma once

#include <cstdint>

#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/mig_file.h"

// dmiQuerySpaceStatus (1024-byte buffer), then, when it gave 0,
// dmiCmdStatus with demandResult.
int dmiEntryFsStatus(uint64_t sid, fileStat *request, int demandResult);
// dmiFinishRecall; only -1 is a failure (message 9548 on standard error).
int dmiEntryFinishRecall(uint64_t sid, mkMigFile *rec);
// dmiRequestRecall; a -1 other than EAGAIN writes message 9550 on standard
// error.
int dmiEntryRequestRecall(mkMigFile *rec, char *serverName, int multiServer);
int dmiEntryFinishMigrate(uint64_t sid, mkMigFile *rec);
int dmiEntryPrepareMigrate(uint64_t sid, mkMigFile *rec);
// dmiPrepareMigMany: each file's result and errno in results and errs.
void dmiEntryPrepareMigrateMany(uint64_t sid, mkMigFile *const *recs, unsigned n, int *results,
                                int *errs, vud_quiet_t *quiets = nullptr);
int dmiEntryRestoreStub(uint64_t sid, mkMigFile *rec);
// The handles from the record's path, its DMAPI status and its migration
// record; a file without record is no failure (0, errno ENOENT or
// EHOSTDOWN).  The handles are freed at the end.
int dmiEntryGetMigrationAndStat(uint64_t sid, mkMigFile *rec);
// Obsolete: always -1 with EINVAL.
int dmiEntryPFSAttr(uint64_t sid, void *request);
