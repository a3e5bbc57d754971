// The compressed data path: the object's stream through the LZW compressor,
// given up with 155 as soon as the output outgrows the input read so far
// (unless COMPRESSALWAYS is in force).
#pragma once

#include <cstdint>

#include "hsm/migration/data_send.h"

// Sends the open object compressed.  *bytesRead is the sum of the input
// buffers, *bytesProduced the compressed bytes and headers put into verbs;
// both hold their values at the decision when the result is 155.
int CompressedFileSend(Sess_o *session, Crypto *cipher, FIOHandle *file, uint8_t compressType,
                       int compressAlways, dsStatusCallback callback, void *data,
                       uint64_t *bytesRead, uint64_t *bytesProduced, uint32_t verbSize,
                       dsConfirmSet *confirms, char *keyText);
