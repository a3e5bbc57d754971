// The open-file record of the file-access layer: made by HlOpen for one
// block-stream handle, freed by HlClose.
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"

// Open modes of an object or one of its streams.  Each mode is one of these
// bits; the first group reads the object, the second writes it.
constexpr uint16_t FIO_READ_MODES = 1 | 8 | 16 | 128;
constexpr uint16_t FIO_WRITE_MODES = 2 | 4 | 32 | 64 | 256;

// The modes of the block-stream handle (fioOpen).
constexpr uint16_t FIO_MODE_READ = 1;          // read for backup or archive
constexpr uint16_t FIO_MODE_WRITE = 2;         // write, replacing any existing object
constexpr uint16_t FIO_MODE_WRITE_NEW = 4;     // write a new object
constexpr uint16_t FIO_MODE_READ_LOCKED = 8;   // read under a shared whole-file lock
constexpr uint16_t FIO_MODE_RESTORE_OVER = 64; // restore over an existing object (becomes 2)
constexpr uint16_t FIO_MODE_DMAPI_READ = 128;  // invisible reads (migration)
constexpr uint16_t FIO_MODE_DMAPI_WRITE = 256; // invisible writes (recall)

inline bool fioIsReadMode(unsigned mode) {
    return (mode & FIO_READ_MODES) != 0;
}
inline bool fioIsWriteMode(unsigned mode) {
    return !fioIsReadMode(mode) && (mode & FIO_WRITE_MODES) != 0;
}

// Bits of FileHandle::flags.
constexpr uint32_t FIO_FH_NO_ATTRIB = 1u << 0;     // the opener gave no attributes
constexpr uint32_t FIO_FH_ACLS_RESTORED = 1u << 2; // the structured ACL has been written
// The file was opened for writing without truncation: bytes of the old
// content lie where the new data leaves holes, so holes are punched, never
// merely skipped.
constexpr uint32_t FIO_FH_IN_PLACE = 1u << 3;

constexpr uint32_t FIO_FH_MAGIC = 0x11112222;
constexpr uint32_t FIO_FH_CLOSED = 0xFFFFFFFF;

struct dmiFile_t;

struct FileHandle {
    void *specialData; // special-file data from psSpecialOpen
    uint16_t openMode; // one of FIO_READ_MODES or FIO_WRITE_MODES
    Attrib attrib;     // the object's attributes (owner, type bits ...)
    uint32_t flags;    // FIO_FH_*
    // A copy of the cluster file system's attribute buffer restored onto the
    // object (guarded allocator), written once more when the object is
    // closed to commit its immutability settings; null when none.
    void *cachedVrexAttrs;
    char *fullName; // the object's full name (guarded allocator)

    // Filled by HlOpen.
    uint32_t magic;          // FIO_FH_MAGIC while valid
    uint32_t seqNum;         // for the trace
    int32_t openFlags;       // the flags given to open(2)
    uint32_t creationMode;   // permission bits of a file the open creates
    uint64_t recordedSize;   // size of the existing file found by the access check
    int32_t aclResetPending; // the cluster file system's attributes are reset at close
    int32_t tempPerms;       // the open had to widen the permissions (never here)
    int32_t fd;              // -1 when the open made no descriptor
    dmiFile_t *dmFile;       // the DMAPI file of the invisible-I/O modes
    int32_t pathLocked;      // the path is registered as written by this thread
    int32_t attrWarning;     // RC_ATTRIBS_NOT_SET: owner, mode or times could not be set
};
