// The open-file record of the file-access layer.
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"

// Open modes of an object or one of its streams.  Each mode is one of these
// bits; the first group reads the object, the second writes it.
constexpr uint16_t FIO_READ_MODES = 1 | 8 | 16 | 128;
constexpr uint16_t FIO_WRITE_MODES = 2 | 4 | 32 | 64 | 256;

inline bool fioIsReadMode(unsigned mode) {
    return (mode & FIO_READ_MODES) != 0;
}
inline bool fioIsWriteMode(unsigned mode) {
    return !fioIsReadMode(mode) && (mode & FIO_WRITE_MODES) != 0;
}

// Bits of FileHandle::flags.
constexpr uint32_t FIO_FH_ACLS_RESTORED = 1u << 2; // the ACL stream has been written

struct FileHandle {
    void *specialData; // special-file data from psSpecialOpen
    uint16_t openMode; // one of FIO_READ_MODES or FIO_WRITE_MODES
    Attrib attrib;     // the object's attributes (owner, type bits ...)
    uint32_t flags;    // FIO_FH_*
    // A copy of the cluster file system's attribute buffer restored onto the
    // object (guarded allocator), written once more when the object is
    // closed to commit its immutability settings; null when none.
    void *cachedVrexAttrs;
    char *fullName; // the object's full name
};
