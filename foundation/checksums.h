// CRC-32 routines: the verb CRC (polynomial 0x04C11DB7, most significant bit
// first), the checksum over extended-attribute data (the reflected
// polynomial 0xEDB88320) and the 8-digit hashed name of a path.
#pragma once

#include <array>
#include <cstdint>

// Entry i is the CRC of the byte i shifted into the top of the register
// (256 words, 1024 bytes).
extern const std::array<uint32_t, 256> zim_crctab;
// Reflected table: entry i is the CRC of the byte i in the low end.
extern const std::array<uint32_t, 256> checksum_table;

// Advances the running CRC in *crc over the data: crc = (crc << 8) ^
// zim_crctab[(crc >> 24) ^ b]; no inversion inside, the caller picks the start
// value and any final step.  0; 1 for null data, 2 for a length of 0 or less,
// 3 for a null crc pointer; *crc is unchanged on any error.
int zim_crc_32(const unsigned char *data, int length, unsigned *crc);

// The reflected CRC-32 step from start over the data, stored in *out; 0.
// Started with 0xFFFFFFFF and complemented it is the common CRC-32 of zlib.
int CheckSumBuff(void *data, unsigned length, unsigned *out, unsigned start);

// One step of zim_crc_32 over byte, computed a nibble at a time; the value
// stays within 32 bits.
void utGenerateCRC(unsigned long *crc, char byte);

// The 8-character hashed name of a path: the CRC of its first 64 bytes
// (zero-padded, a longer path cut) from 0xFFFFFFFF, complemented; out gets
// the value's eight lowest decimal digits, least significant first, and a
// terminator (9 bytes).
void utGenerateHashedName(char *path, char *out);
