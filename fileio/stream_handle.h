// The handle of one metadata stream of an open object (its extended
// attributes, its structured ACL): the common head that the stream handlers
// fill before they hand the handle to the platform's stream functions.
#pragma once

#include <cstdint>

struct FileHandle;
struct fileSpec_t;

// Bits of fioStreamHandle_t::flags.
constexpr uint32_t FIO_SH_STREAM_READ = 1u << 1; // the stream has been read
constexpr uint32_t FIO_SH_END = 1u << 0;         // the stream is exhausted (reading)

// Values of fioStreamHandle_t::marker while the handle is valid; every
// handle gets FIO_SH_CLOSED when it is closed.
constexpr uint32_t FIO_SH_XATTR_MAGIC = 0x2005ABCD;
constexpr uint32_t FIO_SH_ACL_MAGIC = 0xACACACAC;
constexpr uint32_t FIO_SH_CLOSED = 0xFFFFFFFF;

struct fioStreamHandle_t {
    uint32_t marker; // identifies the kind of handle
    uint32_t seqNum; // sequence number of the stream
    uint32_t flags;  // FIO_SH_*
    FileHandle *fileHandle;
    fileSpec_t *fileSpec;
};
