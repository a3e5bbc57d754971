// Reserved space of a managed file system: up to ten reserved files in the
// hidden directory, filled with blocks of the storage pool that holds the
// hidden directory, and truncated one or more at a time when a write of
// space management fails for lack of room; and the empty spare log files
// that the migrators' transaction logs rename into place.
//
//   <mount>/.Tarnwell/logdir/.mig1 .. .mig<MAXMIGRATORS>   spare log files
//   <mount>/.Tarnwell/reserved/.dmi1 .. .dmi10             reserved files
//
// Every block of a reserved file begins with "PELKTarnwellReserved 3.0" and
// its terminating zero; the rest of the block is 0x01 bytes.
#pragma once

#include <cstdint>

constexpr int DMI_RESERVED_FILES = 10;
constexpr const char *DMI_RESERVED_DIR = ".Tarnwell/reserved";
constexpr const char *DMI_RESERVED_PREFIX = ".dmi";
constexpr const char *DMI_SPARELOG_DIR = ".Tarnwell/logdir";
constexpr const char *DMI_SPARELOG_PREFIX = ".mig";
constexpr const char *DMI_RESERVED_HEADER = "PELKTarnwellReserved 3.0";
constexpr uint64_t DMI_RESERVED_CAP = 1048576000ULL; // 1,000 MiB per file system

// The sizes of reserved space computed from a pool's figures.
struct dmiReservedSizes_t {
    uint32_t blockSize;     // B: the pool's optimal block size
    uint64_t blocks;        // R: blocks to reserve (2% of the pool, capped)
    uint64_t bytes;         // R x B, at most DMI_RESERVED_CAP
    uint64_t blocksPerFile; // bytes / (10 x B), at least 1
    uint64_t targetSize;    // blocksPerFile x B: the size of a full file
};

// The sizes for a pool of totalBlocks blocks of blockSize bytes.  false
// (errno EINVAL) when the block size is not positive.
bool dmiReservedSizes(int64_t totalBlocks, int32_t blockSize, dmiReservedSizes_t *sizes);

// Creates the spare log files and the reserved files that are missing (an
// existing file is left as it is), then fills the reserved files.  0; -1
// with errno when a file cannot be created or the filling fails.
int dmiCreateSpaceReserved(const char *mountPoint);

// Writes every reserved file up to the target size through invisible
// DMAPI writes and flushes it.  0; -1 with errno (ENOSPC when the pool
// lacks the room, ENOMEM, EINVAL, or the errno of the last failed step).
int dmiFillSpaceReserved(const char *mountPoint);

// Truncates up to maxFiles non-empty reserved files in the order 1..10
// (0 or less: every non-empty one), flushing each; the number truncated.
int dmiFreeSpaceReserved(const char *mountPoint, int maxFiles);

// Frees one reserved file of the file system that holds path (which need
// not exist as a managed file: any path inside the file system).  0 always.
int dmiFreeFS(const char *path);
