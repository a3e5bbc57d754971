// The typed block stream (SDB) of an object: a data main header (the
// stream version), then typed blocks, each a header and its payload.  All
// numbers big-endian.
//
//   main header   1 byte: the version (written 5; 1 to 5 read)
//   block header  version 1: type u8, size u32                    (5 bytes)
//                 versions 2-5: type u8, size high u32, low u32    (9 bytes)
//   fdb           0x80, vers, comp, encr, build, mod, checksum u32,
//                 [clientDedup from fdb version 4], the data main header
//                 of the section that follows                (12 or 11 bytes)
//
// Versions 4 and 5 split an object into a metadata section (ACL, extended
// attributes, ended by a BLOCK_METADATA_END block) and a data section with a
// main header of its own; an fdb may stand between the two.
#pragma once

#include <cstdint>

struct fileSpec_t;
struct Attrib;
struct FileHandle;

constexpr uint8_t SDB_VERSION = 5; // the version this client writes
constexpr uint8_t SDB_VERSION_MAX = 5;
constexpr unsigned SDB_BLOCK_HDR_LEN = 9;
constexpr unsigned SDB_BLOCK_HDR_LEN_V1 = 5;

// Block types.
constexpr uint8_t BLOCK_EOF = 0;
constexpr uint8_t BLOCK_NOT_A_TYPE = 1; // ends the table search; never a valid type
constexpr uint8_t BLOCK_FILE_DATA = 2;
constexpr uint8_t BLOCK_STRUCT_ACL = 35;
constexpr uint8_t BLOCK_RESERVED_METADATA = 38;
constexpr uint8_t BLOCK_XATTR = 39;
constexpr uint8_t BLOCK_METADATA_END = 99;

// The first byte of an fdb at a block boundary.
constexpr uint8_t SDB_FDB_MARKER = 0x80;
constexpr unsigned SDB_FDB_LEN = 12;     // fdb version 4 and above
constexpr unsigned SDB_FDB_LEN_OLD = 11; // fdb versions 1 to 3
constexpr uint8_t SDB_FDB_VERSION = 4;   // the version this client writes
constexpr uint8_t SDB_FDB_BUILD = 30;
constexpr uint8_t SDB_FDB_MOD = 3;

// Sections of the rows.
constexpr uint32_t STREAM_NONE = 0;
constexpr uint32_t STREAM_METADATA = 1;
constexpr uint32_t STREAM_DATA = 2;

// Operations of a row.
constexpr uint32_t SDB_OP_END = 0;      // reading stops at this row
constexpr uint32_t SDB_OP_NONE = 1;     // nothing produced; a received block is dropped
constexpr uint32_t SDB_OP_STREAMED = 2; // the handler moves the payload piece by piece
constexpr uint32_t SDB_OP_BUFFERED = 3; // the whole payload in one buffer, one call

// Object kinds of a row.
constexpr uint32_t SDB_KIND_ALL = 0;
constexpr uint32_t SDB_KIND_FILES = 1; // files and special files
constexpr uint32_t SDB_KIND_DIRS = 2;
constexpr uint32_t SDB_KIND_SYSTEM = 3; // system objects of other platforms

// The size of a buffered block's buffer, at least.
constexpr unsigned SDB_BUFFERED_MIN = 64512;
// The largest buffered block accepted from a stream: a structured ACL or
// its like is far smaller; a larger size is a damaged or hostile stream.
constexpr uint64_t SDB_BUFFERED_MAX = 64ull * 1024 * 1024;

// Handler contracts.  open: (spec, attributes or null, mode, out payload
// size (null when writing), out stream handle, the file handle); a payload
// size of 0 when reading means the object has no block of the row.
// read and write: (stream handle, buffer, length, out bytes moved).
using sdbOpenFn = int (*)(fileSpec_t *spec, Attrib *attrib, uint16_t mode, uint64_t *size,
                          void **handle, FileHandle *file);
using sdbCloseFn = int (*)(void *handle);
using sdbIoFn = int (*)(void *handle, void *buffer, unsigned length, unsigned *moved);

struct sdbVectorEntry {
    uint32_t blockType;
    uint32_t objKinds;
    uint32_t readOp;
    uint32_t writeOp;
    sdbOpenFn open;
    sdbCloseFn close;
    sdbIoFn read;
    sdbIoFn write;
    uint32_t one; // 1 in every row
    uint32_t streamType;
};

constexpr int SDB_VECTOR_ROWS = 7;
constexpr int SDB_ROW_METADATA_END = 3;
constexpr int SDB_ROW_FILE_DATA = 4;
extern const sdbVectorEntry sdbVector[SDB_VECTOR_ROWS];

// The row of a block type, or -1; the search ends at the row of type 1,
// which is never a match.
int SearchVector(unsigned blockType);
// Whether the row applies to an object of the type word.
bool sdbRowApplies(const sdbVectorEntry &row, uint16_t attrType);

// Block headers: writes the 9-byte form; reads the form of the version
// (version 1: 5 bytes).
void sdbPutBlockHeader(unsigned char *out, uint8_t type, uint64_t size);
void sdbGetBlockHeader(const unsigned char *in, unsigned version, uint8_t *type, uint64_t *size);
// 5 for version 1, 9 for 2 to 5, 0 for a version that is not read.
unsigned sdbBlockHeaderLen(unsigned version);

// The fdb as a record.
struct sdbFdb {
    uint8_t vers;
    uint8_t comp;
    uint8_t encr;
    uint8_t build;
    uint8_t mod;
    uint32_t checksum;
    uint8_t clientDedup; // fdb version 4 and above
    uint8_t dataMainHdr;
};
// 11 for fdb versions 1 to 3, 12 otherwise.
unsigned sdbFdbLen(uint8_t fdbVersion);
// Writes the fdb (its version decides the length); returns the length.
unsigned sdbPutFdb(unsigned char *out, const sdbFdb &fdb);
// Reads a complete fdb of sdbFdbLen(in[1]) bytes.
void sdbGetFdb(const unsigned char *in, sdbFdb *fdb);

// The file-data header a sender puts in front of each section it sends: the
// fdb without its last byte (the stream's own main header follows).
constexpr unsigned SDB_FILE_DATA_HDR_LEN = SDB_FDB_LEN - 1;

// Where a file's data begins inside its object as the server stores it
// (the bytes of the data verbs, one after the other):
//
//   file-data header 11 | main header 1 | [ACL block 9 + aclSize]
//     | [extended-attribute block 9 + xattrSize] | ...
//
// sectioned (the object was sent with stream markers) and with metadata:
//   ... | end block 9 | file-data header 11 | main header 1 | data block 9
// otherwise:
//   ... | data block 9
//
// Without metadata both forms are the same: the data is 21 bytes in.
uint64_t sdbStoredDataStart(uint64_t aclSize, uint64_t xattrSize, int sectioned);
