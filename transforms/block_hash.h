// The 256-bit hash of the subfile cache: of each block of a block-hash base,
// of a new file's blocks in the block delta, and of whole base files.
//
// The state is eight 32-bit words, passed in and returned in place; every
// user starts all eight at DS_HASH_INIT before hashing one block or file.
// Input words are read little-endian on any host.  The two forms differ only
// in the width of the length: for any length below 4 GiB they agree, and
// block-hash files written with dsHash32 are compared with dsHash64 results.
#pragma once

#include <cstdint>

constexpr uint32_t DS_HASH_INIT = 0x9E3779B9u; // the golden-ratio constant
constexpr unsigned DS_HASH_WORDS = 8;
constexpr unsigned DS_HASH_BYTES = 32;

void dsHash32(const uint8_t *data, uint32_t length, uint32_t state[DS_HASH_WORDS]);
void dsHash64(const uint8_t *data, uint64_t length, uint32_t state[DS_HASH_WORDS]);

// All eight words set to DS_HASH_INIT.
void dsHashInitState(uint32_t state[DS_HASH_WORDS]);
