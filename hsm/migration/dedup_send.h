// The deduplicated data path: the object's data cut into chunks by the
// deduplicator's worker; known chunks go out as references, new ones with
// their data (compressed or not); the metadata section goes out whole; the
// object ends with EndDataStream carrying the MD5 of its data section.
#pragma once

#include <cstdint>

#include "hsm/migration/data_send.h"

class DedupMT;

// Chunks of this size or less are never compressed.
constexpr uint32_t DEDUP_MIN_COMPRESS = 1024;

// Result: 0; 109 without a deduplicator; 154 no compressor; -72 no verb
// buffer; 6302 an unexpected queue object; or the failure of a step.  The
// block's deduplication statistics grow by this object's.
int DedupFileSend(Sess_o *session, FIOHandle *file, Attrib *attrib, uint8_t compressType,
                  int compressAlways, dsStatusCallback callback, void *data, uint64_t *bytesProc,
                  uint64_t *bytesSent, uint32_t verbSize, dsConfirmSet *confirms,
                  uint32_t txnType, TxnBlock *block, DedupMT *dedup);

// Compresses n bytes on their own: *grew is set when the output is at
// least as long as the input (or n is 0).  0, 102 or 154.
int CheckCompressGrew(uint8_t *data, uint32_t n, int *grew);
