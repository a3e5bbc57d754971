// The dependent attributes of the local-backup form and their 24-byte
// network form.
//
// Network form (numbers big-endian):
//   0  1  version (201)
//   1  7  bytes copied as they are
//   8  8  64-bit value
//  16  1  byte
//  17  1  byte
//  18  2  16-bit value
//  20  4  32-bit value
#pragma once

#include <cstdint>

constexpr unsigned char LOCALBKUP_DEPATTRIB_VERSION = 201;
constexpr int LOCALBKUP_DEPATTRIB_NET_LEN = 24;

struct localBkupDepAttrib_t {
    uint8_t version;      // 201
    unsigned char raw[7]; // carried byte for byte
    uint64_t value64;
    uint8_t byte16;
    uint8_t byte17;
    uint16_t value16;
    uint32_t value32;
};

static_assert(sizeof(localBkupDepAttrib_t) == 24, "the record is 24 bytes");

// Writes the 24-byte network form of in to out, version byte 201 whatever
// the record's version field holds (the attribute conversion hands over
// records whose own field is not set); returns 24.
int lbDepAttibToNet(unsigned char *out, const localBkupDepAttrib_t *in);

// Reads the network form back into out when version is 201: 0 (the version
// field is the buffer's first byte).  A null
// argument or another version: 109 (the version is traced under FILEOPS).
int lbNetToDepAttib(localBkupDepAttrib_t *out, const unsigned char *in, unsigned char version);
