// The reconcile command (vudreconcile, command id 16), started by the space
// monitor as "vudreconcile <fs>": the status file of the file system counted
// again from the files themselves.  Reconciling the file system with the
// storage server is not done here.
#pragma once

#include <cstdint>
#include <vector>

#include "hsm/common/fsms_stat.h"

class mountedFSTable;

// The per-pool counters of the file system's premigrated and migrated files
// (amounts in KiB: the allocated space of a premigrated file, the size of a
// migrated one), pool 0 for files whose pool cannot be had.  0, or -1 when
// the mount point cannot be read.
int hsmCountMigratedFiles(const char *fsName, uint64_t sid, mountedFSTable *mounted,
                          std::vector<StoragePoolMigStatus> &pools);

// Counts and replaces the status file's records: 0, 805 when the status file
// cannot be rewritten, 1 when the file system cannot be read.
int hsmReconcileStatus(const char *fsName, uint64_t sid, mountedFSTable *mounted);
