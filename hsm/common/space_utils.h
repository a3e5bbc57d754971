// Questions about the space of a managed file system: the fence post below
// which files are not migrated, the usage percentage compared with the
// thresholds, the migration quota, candidate weights, file-count estimates
// and free space.  Nothing here throws; a statistics call that fails gives
// the neutral value each function names.
#pragma once

#include <cstdint>
#include <sys/time.h>

// Bytes per file of the file-count estimates.
constexpr unsigned long long HSM_BYTES_PER_FILE = 8192;
// The result of chkMigFSQuota when the quota is reached.
constexpr int HSM_RC_QUOTA_REACHED = 823;

// The largest size in bytes of a file that is not migrated; 4294967295 when
// the default stub size cannot be had.
uint32_t getFencePost(const char *fsName);
// Usage in percent: 100 - trunc(100 * available / (total - (free -
// available))), on single-precision inputs.  100 when nothing is usable.
int calculateThreshold(unsigned long long total, unsigned long long free,
                       unsigned long long available);
// The file system's usage in percent; -1 (message 9126) when its statistics
// cannot be read.
int getCurrentThreshold(const char *fsName);
// 0 below the quota; 823 when (currentKB + addKB) in whole MB reaches it; 1
// when the quota is negative (the file-system default) and that cannot be
// had.
int chkMigFSQuota(const char *fsName, long long quotaMB, unsigned long long currentKB,
                  unsigned long long addKB);
// ageFactor * days since the last access + sizeFactor * size in KB.
float getMigCandWeight(int ageFactor, int sizeFactor, unsigned long long sizeBytes,
                       timeval lastAccess);
// 0 with the total blocks and fragment size, or -1 (outputs unchanged).
int getSizeInBlocks(const char *path, unsigned long long &totalBlocks,
                    unsigned long long &fragmentSize);
// 1 when "/tmp" has no block available to ordinary users.
int isTmpFsFull();
// 1 with the figures (bytesPerFile 8192, usedFiles total - free file
// slots); 0 when the statistics cannot be read (outputs unchanged).
int getVfsAttributes(const char *path, unsigned long long *totalBlocks,
                     unsigned long long *fragmentSize, unsigned long long *bytesPerFile,
                     unsigned long long *usedFiles);
// The files the file system is configured for (its MaxFiles, else its size
// / 8192), at most 4294967295; 0 when its statistics cannot be read.
uint32_t getConfiguredFiles(const char *fsName);
// Size / 8192 without limit; 0 when the statistics cannot be read.
unsigned long long getTotalInodesNumber(const char *fsName);
// Free bytes (fragment size * free blocks); 0 on failure.
unsigned long long getFreeFilesystemSize(const char *path);
// Free bytes of the storage pool of the hidden directory; 0 on failure.
unsigned long long getFreeDotTarnwellSize(const char *fsName);
// 1 for every name.
int isLargeFileEnabled(const char *fsName);
