// The file data sender frame: after the object's insert, streams its data
// inside the open transaction (cipher, open, data path, close) and checks
// that the file did not change while it was read.
#pragma once

#include <cstdint>

#include "hsm/migration/data_send.h"

class DedupMT;
struct fileSpec_t;

// Copy serialization of the bound copy group for a transaction type: the
// backup group's for 1, 2, 4, 8, 9, 23 and 30, the archive group's for 6,
// 24, 25, 28, 29, 31, 32 and 36, else 0.
uint8_t sdCopySerialization(const Attrib *attrib, uint32_t txnType);

constexpr uint8_t SERIAL_STATIC = 1;
constexpr uint8_t SERIAL_SHARED_STATIC = 2;
constexpr uint8_t SERIAL_DYNAMIC = 4;

// Result: 0; 106 the file cannot be opened; 152 it can no longer be read;
// 153 it changed during the send (the block gets the fresh attributes);
// 155 the data grew under compression; or the failure of a step.
int SendFileData(Sess_o *session, fileSpec_t *spec, Attrib *attrib, void *migHandle,
                 uint8_t compressType, int compressAlways, uint8_t encryptKind, char *keyText,
                 dsStatusCallback callback, void *data, int followLink, uint64_t sizeEstimate,
                 uint64_t *bytesProc, uint64_t *bytesSent, uint32_t txnType,
                 dsConfirmSet *confirms, TxnBlock *block, DedupMT *dedup);
