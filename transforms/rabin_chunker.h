// Content-defined chunking: a rolling fingerprint over the last 64 bytes of a
// byte stream marks a chunk boundary where the fingerprint, masked with the
// tier's mask, is zero, within the tier's minimum and maximum chunk length.
//
// The fingerprint is a polynomial hash modulo 2^62 with the multiplier
// 1048583.  The stream arrives in buffers of any length; the control block
// carries the fingerprint and the last 64 bytes from one call to the next, so
// boundaries do not depend on where the buffers end, with one exception: in
// the first 64 bytes of a buffer that continues the previous buffer's window
// (the seam) a boundary is also taken at a chunk index equal to the minimum,
// elsewhere only above it.
//
// The tier parameters and the two tables are process-wide and written
// without a lock (RabinInit, RabinSetTiers); a control block belongs to one
// thread at a time.
#pragma once

#include <cstdint>

constexpr unsigned RABIN_WINDOW = 64;
constexpr uint64_t RABIN_MULTIPLIER = 1048583; // 0x100007
constexpr char RABIN_MAGIC[] = "RABINFPC";     // with its terminator: 9 bytes
constexpr unsigned RABIN_MAGIC_SIZE = sizeof RABIN_MAGIC;
// Tiers 2 and 3 never apply until RabinSetTiers: no file is this many MB.
constexpr uint32_t RABIN_TIER_NEVER = 999999999;

// RabinLocateFP: fewer than 64 bytes to start a fingerprint (held until the
// next call).
constexpr int RABIN_RC_TOO_SMALL = 1;
// RabinSetMask: the control block has not been through RabinReset.
constexpr int RABIN_RC_NOT_INITIALIZED = 2;

// Process-wide tier parameters.  File sizes of tiers 2 and 3 are in MB
// (units of 1048576 bytes).
extern uint64_t maskT1;
extern uint32_t minChunkSizeT1, maxChunkSizeT1;
extern uint32_t tier2FileSize;
extern uint64_t maskT2;
extern uint32_t minChunkSizeT2, maxChunkSizeT2;
extern uint32_t tier3FileSize;
extern uint64_t maskT3;
extern uint32_t minChunkSizeT3, maxChunkSizeT3;
// 1048583^64 modulo 2^62, and entry b = b * p_to_ws modulo 2^62.
extern uint64_t p_to_ws;
extern uint64_t outgoingByteMap[256];

// The per-stream state, embedded in its deduplicator.
struct _FingerPrintCtlDesc {
    char magic[RABIN_MAGIC_SIZE]; // "RABINFPC" once RabinReset has run
    int restartFlag;              // 1: the next call starts a chunk
    uint64_t fingerprint;
    uint64_t fpMask;       // of the tier chosen by RabinSetMask
    uint32_t minChunkSize; // of that tier
    uint32_t maxChunkSize;
    uint8_t residual[RABIN_WINDOW]; // window bytes kept between calls
    int numResidual;
    uint32_t windowSize; // index within the chunk of the byte rolled in
};

// Sets tier 1, switches tiers 2 and 3 off and builds the two tables.
void RabinInit(uint64_t mask, uint32_t minChunk, uint32_t maxChunk);
void RabinSetTiers(uint32_t tier2SizeMB, uint64_t mask2, uint32_t min2, uint32_t max2,
                   uint32_t tier3SizeMB, uint64_t mask3, uint32_t min3, uint32_t max3);
// Starts a new chunk (and marks the block initialised).
void RabinReset(_FingerPrintCtlDesc *ctl);
// Chooses the tier for a file of fileSize bytes: 0, or 2 for a block that
// RabinReset has not initialised (nothing changes then).
int RabinSetMask(_FingerPrintCtlDesc *ctl, uint64_t fileSize);
// Rolls the fingerprint over numBytes bytes of bufP.  *found is 1 when a
// chunk ends inside the buffer, after *offset bytes of it; the caller then
// calls RabinReset and calls again with the rest of the buffer.  0, or 1
// when the bytes were too few to start a fingerprint (they are kept).
int RabinLocateFP(_FingerPrintCtlDesc *ctl, const uint8_t *bufP, int numBytes, int *found,
                  int *offset);

uint64_t ComputeInitialFP(const uint8_t *window);
uint64_t ComputeNextFP(uint64_t fingerprint, uint8_t outgoing, uint8_t incoming);
