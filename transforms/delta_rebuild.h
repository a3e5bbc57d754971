// Rebuilding a file from its base and a delta file (delta_file.h), and the
// two helpers of the restore side: the copy of a restored delta object that
// the rebuild reads, and the plain copy for items whose base component
// carries the whole content.
//
// The output is the restored delta object's own file: it must exist; its
// modification (and for the plain copy access) time is kept, it is made
// writable by its owner, rewritten from offset 0 and cut to the rebuilt
// length.  Every COPY range is checked against the base's size.  The base is
// read through views of at most 512 MiB (test flag DELTARECONMAPSIZE sets
// another maximum, 0 the whole base), remapped only when a COPY falls outside
// the current view.
#pragma once

#include <cstdint>

constexpr uint32_t DC_RECON_MAP_MAX = 536870912; // 512 MiB
constexpr int DC_RC_COPY_ERROR = 164;             // read or write error of a copy
constexpr int DC_RC_DISK_FULL = 111;

// The mapping state of the base during one rebuild.
struct dcFileMapRecon {
    int mapFd;          // the base, open for reading
    uint64_t baseSize;
    uint64_t winOffset; // the view mapped now
    uint64_t winLength;
    int whole;          // the whole base is mapped
    uint64_t maxWindow; // 0: the whole base
};

// Rebuilds outputPath from basePath and deltaPath; *count is the bytes
// written to the output.  0; 109 missing arguments; 4508 not a delta file;
// 4515 mapping failure; 4517 short read (also a delta without END); 4519
// write failure (111 for a full disk); 4531 a COPY of length 0 or outside
// the base, or nothing written; an open's code.
int dcReconstruct(const char *basePath, const char *deltaPath, const char *outputPath,
                  uint64_t *count);
// Copies the whole of sourcePath into outputPath without interpreting it.
int dcReconstructHSMWin(const char *sourcePath, const char *outputPath, uint64_t *count);
// Copies sourcePath to templatePath (created 0600 or replaced): 0, 102, 164
// or the open's code.
int dcReconCopyToTemplate(const char *sourcePath, const char *templatePath);

// Internal steps, open for tests.
// The offset rounded down to the allocation granularity.
uint64_t AdjustOffsetAllocGranularity(uint64_t offset);
// The view for [offset, offset + length): sets winOffset and winLength.
void GetNewMappingRange(uint64_t offset, uint64_t length, dcFileMapRecon *map);
// Whether [offset, offset + length) lies inside the mapped view.
bool CheckOffsetLengthRange(uint64_t offset, uint64_t length, const dcFileMapRecon *map);
