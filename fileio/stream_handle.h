// The handle of one stream of an open object (its extended attributes, its
// access control list): the part that the file-access layer fills before it
// hands the handle to the stream functions.
#pragma once

#include <cstdint>

struct FileHandle;
struct fileSpec_t;

// Bits of fioStreamHandle_t::flags.
constexpr uint32_t FIO_SH_STREAM_READ = 1u << 1; // the stream has been read

struct fioStreamHandle_t {
    uint32_t marker; // identifies the kind of handle
    uint32_t seqNum; // sequence number of the stream
    uint32_t flags;  // FIO_SH_*
    FileHandle *fileHandle;
    fileSpec_t *fileSpec;
};
