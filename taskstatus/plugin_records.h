// What the special-object drivers share for talking to their plug-ins: the
// fields of a plug-in record written and read by offset, the 32-bit handles
// that stand in the records' pointer slots, the client utility table through
// which a plug-in turns such a handle back into an address, and the call of
// an entry whose input record carries a password.
//
// Handles: a record slot of 32 bits cannot hold an address here, so a
// driver registers what the plug-in must reach (a message buffer, the
// driver object, user data) for the length of the call and writes the
// handle.  0 is the null handle.  The table is process-wide under one
// mutex; handles are never reused while registered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/dates.h"

// The client utility table handed to plug-ins (ClientUtilP).
struct piClientUtil_t {
    uint16_t version; // 1
    void *(*resolveHandle)(uint32_t handle);
};

// The table of this client; ClientUtilP is set to it when it is null.
piClientUtil_t *piRecClientUtil();

// A handle for the address, 0 for null or a full table (4096 entries).
uint32_t piRecHandle(void *address);
void *piRecResolve(uint32_t handle);
void piRecRelease(uint32_t handle);

// Fields in the machine's byte order.
void piRecPut8(uint8_t *rec, size_t off, uint8_t v);
void piRecPut16(uint8_t *rec, size_t off, uint16_t v);
void piRecPut32(uint8_t *rec, size_t off, uint32_t v);
// A 64-bit value as two 32-bit words, the high word first.
void piRecPut64(uint8_t *rec, size_t off, uint64_t v);
uint8_t piRecGet8(const uint8_t *rec, size_t off);
uint16_t piRecGet16(const uint8_t *rec, size_t off);
uint32_t piRecGet32(const uint8_t *rec, size_t off);
uint64_t piRecGet64(const uint8_t *rec, size_t off);
// A zero-terminated text in a field of size bytes, cut to size - 1.
void piRecPutText(uint8_t *rec, size_t off, size_t size, const char *text);
// The text of a field of size bytes into out (outSize bytes), terminated.
void piRecGetText(const uint8_t *rec, size_t off, size_t size, char *out, size_t outSize);
// The 8-byte date of the records: year (16 bits), month, day, hour,
// minute, second.
void piRecPutDate(uint8_t *rec, size_t off, const nfDate *date);
void piRecGetDate(const uint8_t *rec, size_t off, nfDate *date);

// Zeroes memory so that the compiler cannot leave it out.
void piRecWipe(void *address, size_t size);

// The head that the initialisation records of the image and NAS plug-ins
// share: version 1, the levels 6, 2, 2 at 2, the four 1280-byte paths
// (directory, options file, log directory, error log) from 8, and at 5128,
// 5132 and 5136 the argument count and the handles of the argument vector
// and of the client utility table, which the caller releases after the call.
void piRecPutInitHead(uint8_t *in, const char *const paths[4], uint32_t *argvHandle,
                      uint32_t *utilHandle);

// One field of an input record that holds a secret.
struct piSecretField {
    size_t offset;
    size_t size;
};

// Calls the entry with the two records and zeroes the secret fields of the
// input record after the call, whatever it answered.  The entry's 16-bit
// result.
typedef int16_t (*piRecEntry2_t)(uint8_t *in, uint8_t *out);
int16_t piRecCallWiping(void *entry, uint8_t *in, uint8_t *out, const piSecretField *secrets,
                        unsigned count);

// The backup progress callback of the drivers: code, transaction block (or
// the report the code carries), the caller's user data.
typedef int (*piBackCallback_t)(int code, void *block, void *userData);

// The program's own options for a plug-in: for each argument after the
// first that begins with "-" and holds "=", a blank and the argument; a
// value with a blank goes between double quotes.  An argument that holds a
// double quote is left out (it could end the quoted value and add options
// of its own).
#include <string>
std::string piRecProgramOptions(int argc, char **argv);
