// The structured ACL buffer: a header and a list of subblocks, each of them
// one ACL in the native form of the platform and file system that produced
// it.  Every number in the buffer is 64 bits wide, least significant byte
// first:
//
//   header    0 format (1)   8 total length in bytes   16 number of subblocks
//   subblock  0 length (72 + data length raised to a multiple of 8)
//             8 OsId  16 OsVersion  24 FSId  32 0  40 AclType  48 ACL kind
//             56 0  64 AclSize  72 data, then zero filler to the length
#pragma once

#include <cstdint>

struct LinkedList_t;

constexpr unsigned STRUCT_ACL_HEADER_LEN = 24;
constexpr unsigned STRUCT_ACL_SUBBLOCK_HEADER_LEN = 72;
constexpr uint64_t STRUCT_ACL_FORMAT = 1;

struct structuredAclSubblock_t {
    uint64_t OsId;      // platform number
    uint64_t OsVersion; // operating-system version word
    uint64_t FSId;      // file-system type code of the object
    uint64_t reserved1; // 0
    uint64_t AclType;   // 1 cluster attribute buffer, 2 POSIX ACL (external form)
    uint64_t AclKind;   // POSIX ACL type for AclType 2 (0x8000 access, 0x4000 default)
    uint64_t reserved2; // 0
    uint64_t AclSize;   // number of data bytes
    unsigned char *data;
};

// Length of a buffer with one subblock for every nonzero size: 24 + the sum
// over those sizes of (72 + size raised to a multiple of 8); 0 when count is
// 0 or every size is 0.
int psStructAcl_MultipleLenght(unsigned *sizes, unsigned count);

// Builds the buffer of the subblocks in the list (structuredAclSubblock_t
// items) with the guarded allocator; the caller frees it.  *length gets the
// buffer's length when length is not null.  0, or 102 with a null buffer
// when memory is short.
int psStructAcl_SubblockListToBuffer(LinkedList_t *list, void **buffer, unsigned *length);

// Parses a buffer into a new list of subblocks whose data pointers point into
// the buffer (the buffer must outlive the list; the list frees its items).
// Format and total length are not tested; subblocks are read by their length
// fields until the announced number is reached.  For buffers made by this
// process.  0, or 102 with a null list when memory is short.
int psStructAcl_BufferToSubblockList(void *buffer, LinkedList_t **list);

// The same for a buffer of size bytes received from outside: every subblock,
// its header and its data must lie within the size bytes and within its own
// length.  0; 109 with a null list for a buffer that breaks these bounds; 102
// with a null list when memory is short.
int psStructAcl_BufferToSubblockList(void *buffer, unsigned size, LinkedList_t **list);

// 64-bit little-endian fields and the 8-byte alignment of the buffer.
uint64_t AlignTo8Bytes(uint64_t n);
void uint64ToBuffer(uint64_t value, unsigned char *out);
uint64_t bufferToUint64(const unsigned char *in);

// Length of a buffer with one subblock of n data bytes: n raised to a
// multiple of 8, plus 96.
uint64_t psStructAcl_SimpleLenght(uint64_t n);
// One subblock as a whole buffer (header included), made with the guarded
// allocator: 0, or 102 with a null buffer.
int psStructAcl_SingleSubblockToBuffer(structuredAclSubblock_t *subblock, void **buffer,
                                       unsigned *length);
// Writes one subblock (its length field, the fields, the data and the zero
// filler) at dest, which has room for 72 + AlignTo8Bytes(AclSize) bytes.
void psStructAcl_StructToBuffer(const structuredAclSubblock_t *subblock, unsigned char *dest);
// Reads one subblock at src; its data pointer points into src.
void psStructAcl_BufferToStruct(const unsigned char *src, structuredAclSubblock_t *subblock);
// The destructor of a parsed subblock list's items.
void deleteSubblock(void *subblock);
