// The external object id that names a migrated file's object on the server:
// 28 bytes, made once when the file is first migrated and kept in its
// attributes.  Multi-byte values are big-endian:
//
//   0-3    the bytes 1, 1, 2, 12
//   4-7    0
//   8-11   host id of the creating machine (gethostid)
//   12-15  creation time, UTC, packed: bits 0-11 year - 1900, 12-15 month
//          (0-11), 16-20 day of the month, 21-25 hour, 26-31 minute
//   16-19  bits 0-5 second, bits 6-31 microsecond
//   20-27  two pseudo-random numbers enciphered with the creator's key
//
// Two ids are equal when all 28 bytes are equal; nothing else reads them.
#pragma once

#include <cstdint>

constexpr unsigned MID_EXT_OBJ_ID_SIZE = 28;

struct s_midExtObjId {
    uint8_t bytes[MID_EXT_OBJ_ID_SIZE];
};

// Size of the key midCreateExtObjId enciphers with (a raw DES-56 key).
constexpr unsigned MID_EXT_OBJ_KEY_SIZE = 8;

// Makes a new id in *id.  With a key (MID_EXT_OBJ_KEY_SIZE bytes) bytes 20-27
// are the two numbers of this call enciphered with it; without one they are
// zero.  0, 109 for a null id, or the cipher's failure (the id
// is then left as it was).
int midCreateExtObjId(const uint8_t *key, s_midExtObjId *id);

// The number of looks at what the host id comes from (/etc/hostid, the host
// name) the ids of this process were made with.
unsigned long midHostIdLooks();
