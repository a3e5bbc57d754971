// The extended attributes of a file as one stream of the object: produced
// in pieces on backup, measured in advance, and written back in pieces on
// restore.  Both directions are resumable state machines over one handle.
//
// Stream format: one record per attribute, in the order the system lists the
// names, nothing before the first record and nothing after the last:
//   0 version (1 byte; 2 written, 1 and 2 read)
//   1 magic 0x2005ABCD (4 bytes)
//   5 name length (4 bytes, without a terminator)
//   9 value length (8 bytes for version 2, 4 for version 1)
//   17 (13) the name, full namespace prefix included, no terminator
//   then the value
// All numbers big-endian.  A version-2 record is 17 + name + value bytes.
#pragma once

#include <cstdint>

#include "fileio/stream_handle.h"

struct fileSpec_t;
struct Attrib;

constexpr uint8_t XATTR_STREAM_VERSION = 2;
constexpr uint32_t XATTR_STREAM_MAGIC = 0x2005ABCD;
constexpr unsigned XATTR_HEADER_LEN = 17;    // version 2
constexpr unsigned XATTR_HEADER_LEN_V1 = 13; // version 1
// The longest name a received record may carry: the system's own limit.
constexpr unsigned XATTR_MAX_NAME_LEN = 255;
// The longest value the system sets (its XATTR_SIZE_MAX): a received record
// with a longer value is passed over, never held in memory.
constexpr unsigned XATTR_MAX_VALUE_LEN = 65536;

// Return code of getAttrData and skipXattrData: the attribute is left out.
constexpr int XATTR_RC_SKIP = 140;

// States of a stream handle.
enum {
    XATTR_STATE_CLOSED = 0,
    XATTR_STATE_START = 1,  // at the start of a record
    XATTR_STATE_HEADER = 2, // in the header
    XATTR_STATE_NAME = 3,
    XATTR_STATE_VALUE = 4,
    XATTR_STATE_DONE = 5, // record complete
    XATTR_STATE_END = 6   // end of stream (reading only)
};

// The handle of one extended-attribute stream.  The file-access layer
// allocates it and fills the common part (hdr.marker, hdr.seqNum,
// hdr.flags); psXattrOpen sets up the rest.
struct XattrHandle {
    fioStreamHandle_t hdr; // file handle (open mode, full name) and file spec
    int32_t state;         // XATTR_STATE_*
    uint32_t checksum;     // 0 at open
    uint32_t total;        // bytes moved so far
    uint32_t count;        // records completed so far
    uint8_t version;       // 2
    uint32_t magic;        // XATTR_STREAM_MAGIC
    uint32_t nameLength;   // of the current record
    uint32_t valueLength;  // of the current record
    uint8_t inVersion;     // version byte of the record being received
    unsigned char header[XATTR_HEADER_LEN];
    uint32_t headerCursor;
    // Reading: the system's name list (NUL-separated, ending in an empty
    // name).  Writing: the received name, XATTR_MAX_NAME_LEN + 1 bytes.
    char *nameBuf;
    char *curName; // reading: the current name in the list
    uint32_t nameCursor;
    unsigned char *valueBuf; // the current value; reused, only grows
    uint32_t valueCursor;
    uint32_t valueBufSize;
    int32_t follow;     // 1: attribute calls follow a symbolic link to its target
    int32_t follow2;    // second follow word of the file spec (not used)
    int32_t discarding; // writing: a corrupt header was met; the rest is dropped
};

// Sets up *handle (an XattrHandle) for the open mode of the open-file record
// file.  Read modes list the names and set *size to the stream length that
// psGetXattrAttrib stored in attrib (0 when listing fails; the listing code,
// -1 or 102, is returned).  Write modes get the name buffer.  0.
int psXattrOpen(fileSpec_t *spec, Attrib *attrib, unsigned long long *size, void **handle,
                void *file);
// Fills buffer with up to size further stream bytes; *moved gets their
// number, 0 once the stream is exhausted.  0.
int psXattrRead(void *handle, void *buffer, unsigned size, unsigned *moved);
// Takes up to size received stream bytes, sets every completed attribute on
// the file, *used gets the bytes taken.  An attribute is set through the
// open file's descriptor (a directory's own descriptor), by path only for a
// symbolic link or another object without one; a value longer than
// XATTR_MAX_VALUE_LEN is passed over and refused (message 1590).  0; errors
// are reported by message and trace.
int psXattrWrite(void *handle, void *buffer, unsigned size, unsigned *used);
// Frees the handle's buffers; a null handle or one without file handle is
// ignored.  0.
int psXattrClose(void *handle);
// Removes every attribute of path that can be removed; the listing code when
// the names cannot be listed, else 0.
int psXattrReset(const char *path, int ignored, int follow);
// Stores in attrib the length the stream will have (xattrSize) and the
// checksum of the values (xattrChecksum).  109 for a null spec, 102 when the
// full name cannot be built, the listing code when listing fails, else 0.
int psGetXattrAttrib(fileSpec_t *spec, Attrib *attrib);

// Lists the names of path into a new name buffer of the handle: 0 (also with
// no buffer when there are none), -1 when listing fails, 102 when memory is
// short.
int getListOfAttrName(const char *path, XattrHandle *handle);
// Makes the value of the current name ready: 0, or XATTR_RC_SKIP when the
// attribute is left out (the current name has then moved on).
int getAttrData(const char *path, XattrHandle *handle);
// XATTR_RC_SKIP; nothing else on this platform.
int skipXattrData(XattrHandle *handle);

// System-call wrappers.  follow 1 follows a symbolic link, anything else
// works on the link itself.
// The name list (size needed with a null buffer and size 0); 0 for no
// attributes, loops, missing link targets and unsupported file systems; -1
// with message 1587 otherwise.
int psGetXattrNameList(const char *path, char *buffer, unsigned size, int ignored, int follow);
// The value or its length (null buffer); 0 for a vanished attribute; -1 when
// not supported (trace) or on another error (message 1588).
int psGetXattrData(const char *path, const char *name, unsigned char *buffer, unsigned size,
                   unsigned ignored1, int ignored2, int follow);
// setxattr with flags 1 create only, 2 replace only, 0 either.  An existing
// "security.selinux" is replaced.  0, or -1 (message 1590 unless not
// supported).
int psSetXattrData(const char *path, const char *name, const void *value, unsigned size,
                   unsigned ignored, int flags, int follow);
// The same on an open descriptor (fsetxattr); path names the object in
// the messages.
int psSetXattrDataFd(int fd, const char *path, const char *name, const void *value,
                     unsigned size, int flags);
// removexattr: 0, or -1 (message 1589 unless not supported).  A
// "security.selinux" that may not be removed is left (0).
int psRemoveXattr(const char *path, const char *name, int ignored, int follow);
