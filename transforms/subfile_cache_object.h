// The subfile cache object as far as delta computation and file rebuilding
// use it: the cache state's Karp-Rabin window and modulus, read through
// ccGetCacheField, and the mapping window for block processing.  The cache
// database, its entries, the LRU stack and the rest of the object's
// operations come with the cache itself.
#pragma once

#include <cstdint>

// Karp-Rabin window and modulus of the byte delta (2^20: also the size of
// its index of base offsets).
constexpr uint32_t CC_DIFF_WINDOW = 16;
constexpr uint32_t CC_DIFF_MODULUS = 1048576;

// Cache field ids read by the delta code.
constexpr int CC_FIELD_DIFF_WINDOW = 18;
constexpr int CC_FIELD_DIFF_MODULUS = 19;

// Block processing maps at most this much of a file at a time.
constexpr uint32_t CC_MAPPING_MAX = 65536;

struct ccCacheState {
    uint32_t diffWindow;  // CC_DIFF_WINDOW
    uint32_t diffModulus; // CC_DIFF_MODULUS
};

struct dcObject {
    ccCacheState *state;
};

// Reads a cache field into *value (a uint32_t for the two fields here): 0,
// or 109 for a missing object or value or an unknown field.
int ccGetCacheField(dcObject *obj, int field, void *value);

// The mapping window for block processing of a file: the file size when it
// is at most 65536; otherwise 65536 when that is a multiple of the block
// size, else the largest multiple of the block size below 65536 (one block
// when the block is larger than that).
uint32_t ccGetMappingSize(dcObject *obj, uint32_t blockSize, uint64_t fileSize);
