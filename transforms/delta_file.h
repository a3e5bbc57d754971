// Delta files: the commands that turn a base into the new version of a file,
// and the two ways of computing them.
//
// Format (big-endian): the header 0xC5 0x01, then commands, ended by END.
//   0x00            END
//   0x01 to 0x7F    ADD: that many literal bytes follow
//   0x80 to 0xFF    COPY of base bytes; the low five bits are bits 0 to 4 of
//                   the length, bits 5 and 6 (mask 0x60) select the form:
//     0x00 short    offset u16
//     0x20 medium   offset u16, length bits 5-12
//     0x40 long     offset u24, length bits 5-12
//     0x60 full     offset u32, length bits 21-28, 13-20, 5-12
//
// dcHPCPDiff finds runs of at least 16 bytes of the new file anywhere in a
// byte-copy base (Karp-Rabin hash, an index of the first base offset of each
// hash); dcBlock2Delta compares each block of the new file with the block at
// the same place of a block-hash base.  COPY commands of the byte delta pass
// through the fixup queue, where a COPY that continues the one before is
// merged with it.
#pragma once

#include <cstdint>

#include "transforms/subfile_cache_object.h"

constexpr uint8_t DC_DELTA_MAGIC = 0xC5;
constexpr uint8_t DC_DELTA_VERSION = 0x01;
constexpr unsigned DC_DELTA_HEADER_SIZE = 2;
constexpr uint8_t DC_CMD_END = 0x00;
constexpr uint32_t DC_ADD_MAX = 127;
// The longest length one COPY command can carry (29 bits).
constexpr uint32_t DC_COPY_MAX = 0x1FFFFFFFu;

// Return codes.
constexpr int DC_RC_NO_MEMORY = 102;
constexpr int DC_RC_BAD_ARGS = 109;
constexpr int DC_RC_DELTA_EXISTS = 4504;
constexpr int DC_RC_NOT_DELTA = 4508;
constexpr int DC_RC_MAP_FAILED = 4515;
constexpr int DC_RC_SHORT_READ = 4517;
constexpr int DC_RC_WRITE_FAILED = 4519;
constexpr int DC_RC_BAD_COPY = 4531;
constexpr int DC_RC_TOO_BIG = 4539;

// Fixup queue: a ring of 4096 16-byte slots.
constexpr unsigned DC_FIXUP_SLOTS = 4096;
constexpr uint8_t DC_FIXUP_ADD = 0;
constexpr uint8_t DC_FIXUP_COPY = 1;
constexpr uint8_t DC_FIXUP_FREE = 0xFF;

struct fixupBuffer {
    uint8_t type; // DC_FIXUP_ADD, DC_FIXUP_COPY or DC_FIXUP_FREE
    uint8_t reserved[3];
    uint32_t offset;    // base offset (COPY) or new-file offset (ADD)
    uint32_t length;
    uint32_t newOffset; // where the command's output starts in the new file
};
static_assert(sizeof(fixupBuffer) == 16);

struct fixupQueue {
    fixupBuffer *start; // the ring
    fixupBuffer *first; // oldest queued command
    fixupBuffer *last;  // newest queued command, or a free slot when empty
    fixupBuffer *end;   // the ring's last slot
};

// Byte delta of newPath against the byte-copy base basePath into a new file
// deltaPath (which must not exist).  0 or a code; after a failure no delta
// file of this call is left.
int dcHPCPDiff(dcObject *obj, const char *basePath, const char *newPath, const char *deltaPath);
// Block delta of newPath (newSize bytes) against the block-hash base.
int dcBlock2Delta(dcObject *obj, const char *blockBasePath, const char *newPath,
                  const char *deltaPath, uint64_t newSize);

// Emitters: write commands to the delta file descriptor.
int dcEmitAdd(dcObject *obj, uint32_t start, uint32_t length, const uint8_t *data, int deltaFd);
int dcBlockEmitAdd(dcObject *obj, uint64_t start, uint32_t length, int newFd, int deltaFd);
int dcEmitCopy(dcObject *obj, uint64_t offset, uint32_t length, int deltaFd);
int dcEmitEnd(dcObject *obj, int deltaFd);

int dcInitFixup(dcObject *obj, fixupQueue *queue);
int dcTerminateFixup(dcObject *obj, fixupQueue *queue);
int dcFlushFixup(dcObject *obj, fixupQueue *queue, const uint8_t *newData, int deltaFd);
int dcFlushFixupEntry(dcObject *obj, fixupBuffer *slot, const uint8_t *newData, int deltaFd);
int dcCacheCommand(dcObject *obj, uint8_t type, uint32_t offset, uint32_t length,
                   uint32_t newOffset, const uint8_t *newData, const uint8_t *baseData,
                   int deltaFd, fixupQueue *queue);
