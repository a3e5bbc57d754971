// The migration status of one file for the directory scan.
#pragma once

#include <cstdint>

class mountedFSTable;

constexpr unsigned DIR_SCAN_EXT_OBJ_ID_SIZE = 28;

// MigStat of the file: 0 with its status (1 premigrated, 2 migrated, 3
// resident, 10 in migration, 12 ...) and its external object id; else
// MigStat's failure.
int dirScanFileStatus(uint64_t sid, const char *path, const char *fsName, mountedFSTable *table,
                      int *state, uint8_t extObjId[DIR_SCAN_EXT_OBJ_ID_SIZE]);

// The states of paths (files of one directory about to be scanned) read
// ahead in one request of the layer where it can (as root; at most
// DIR_SCAN_READ_AHEAD of them): dirScanFileStatus of such a path, within
// DIR_SCAN_READ_AHEAD_MS, takes its state from there once instead of
// asking for it.  The scan's state is a guide only: the prepare reads the
// file's state again under its exclusive right.  A path whose read failed
// is asked again as before.
constexpr unsigned DIR_SCAN_READ_AHEAD = 64;
constexpr long long DIR_SCAN_READ_AHEAD_MS = 1000;
// A read-ahead older than this is read again from where its user is, so
// that the states of a slow run's next files are still within the bound.
constexpr long long DIR_SCAN_READ_AHEAD_AGAIN_MS = DIR_SCAN_READ_AHEAD_MS * 3 / 4;
// The monotonic clock the read-ahead's ages are of, in ms.
long long dirScanClockMs();
void dirScanReadAhead(uint64_t sid, const char *const *paths, unsigned n);
// Drops what was read ahead and not used.
void dirScanForgetReadAhead();

// A migration of the file cut off by the death of its process (its
// transaction file held by no one) recovered, waiting up to 2 s where
// another process holds that file (its migration, or another recovery):
// 1 no dead process's migration is left on it (recovered here or by
// another process, or no transaction file), so its state is read again;
// 0 its migration goes on (or its recovery failed), -1 on failure.
int dirScanRecoverOrphan(uint64_t sid, const char *path, const char *fsName);

struct fileSpec_t;
// The path case of the file specification (psPathCase).
int dirScanPathCase(fileSpec_t *spec);
// The server-name attribute of the file into name (size bytes): 0, or -1
// when the file has none or it cannot be read.
int dirScanServerName(uint64_t sid, const char *path, char *name, unsigned size);

// Migration states MigStat reports.
constexpr int DIR_SCAN_PREMIGRATED = 1;
constexpr int DIR_SCAN_MIGRATED = 2;
constexpr int DIR_SCAN_RESIDENT = 3;
constexpr int DIR_SCAN_IN_PROGRESS = 10;
constexpr int DIR_SCAN_RECALL_CANCELLED = 12;
