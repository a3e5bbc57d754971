// The block-type table and the header layouts of the block stream.
#include "fileio/sdb_stream.h"

#include "fileio/file_access.h"
#include "fileio/file_attrib.h"
#include "fileio/meta_streams.h"
#include "fileio/net_attrib.h"

// Maps each block type of the stream to its handlers and section, and converts block headers and
// fdbs between memory and their big-endian bytes. SearchVector turns a received type byte into a
// row index, and sdbRowApplies tells whether that row concerns an object. The row order matters:
// SDB_ROW_METADATA_END and SDB_ROW_FILE_DATA are fixed indexes into this table, and the
// BLOCK_NOT_A_TYPE row must stay last because the search stops there.
const sdbVectorEntry sdbVector[SDB_VECTOR_ROWS] = {
    {BLOCK_RESERVED_METADATA, SDB_KIND_ALL, SDB_OP_NONE, SDB_OP_NONE, nullptr, nullptr, nullptr,
     nullptr, 1, STREAM_METADATA},
    {BLOCK_STRUCT_ACL, SDB_KIND_ALL, SDB_OP_BUFFERED, SDB_OP_BUFFERED, StructACLOpen,
     StructACLClose, StructACLRead, StructACLWrite, 1, STREAM_METADATA},
    {BLOCK_XATTR, SDB_KIND_ALL, SDB_OP_STREAMED, SDB_OP_STREAMED, XattrOpen, XattrClose, XattrRead,
     XattrWrite, 1, STREAM_METADATA},
    {BLOCK_METADATA_END, SDB_KIND_ALL, SDB_OP_NONE, SDB_OP_NONE, nullptr, nullptr, nullptr, nullptr,
     1, STREAM_METADATA},
    {BLOCK_FILE_DATA, SDB_KIND_FILES, SDB_OP_STREAMED, SDB_OP_STREAMED, FileOpen, FileClose,
     FileRead, FileWrite, 1, STREAM_DATA},
    {BLOCK_EOF, SDB_KIND_ALL, SDB_OP_END, SDB_OP_END, nullptr, nullptr, nullptr, nullptr, 1,
     STREAM_NONE},
    {BLOCK_NOT_A_TYPE, SDB_KIND_ALL, SDB_OP_NONE, SDB_OP_NONE, nullptr, nullptr, nullptr, nullptr,
     1, STREAM_NONE},
};

int SearchVector(unsigned blockType) {
    for (int i = 0; i < SDB_VECTOR_ROWS; ++i) {
        // Tested before the match, so that looking up type 1 itself gives -1 and not the index of
        // the end row.
        if (sdbVector[i].blockType == BLOCK_NOT_A_TYPE)
            return -1;
        if (sdbVector[i].blockType == blockType)
            return i;
    }
    return -1;
}

bool sdbRowApplies(const sdbVectorEntry &row, uint16_t attrType) {
    // Only the kind bits of the type word are compared; other bits set in it do not affect the
    // result.
    unsigned type = attrType & ATTRIB_FLAG_KIND_MASK;
    switch (row.objKinds) {
    case SDB_KIND_ALL:
        return true;
    case SDB_KIND_FILES:
        return type == ATTRIB_KIND_FILE || type == ATTRIB_KIND_SPECIAL;
    case SDB_KIND_DIRS:
        return type == ATTRIB_KIND_DIR;
    default:
        return false; // other platforms' system objects
    }
}

namespace {
void put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
uint32_t get32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
} // namespace

// The size is split into two 32-bit halves, high half first: 0x100000002 is stored as 00 00 00 01
// 00 00 00 02 after the type byte.
void sdbPutBlockHeader(unsigned char *out, uint8_t type, uint64_t size) {
    out[0] = type;
    put32(out + 1, (uint32_t)(size >> 32));
    put32(out + 5, (uint32_t)size);
}

void sdbGetBlockHeader(const unsigned char *in, unsigned version, uint8_t *type, uint64_t *size) {
    *type = in[0];
    // The caller must have the whole header of this version in memory, since every version other
    // than 1 reads 9 bytes.
    if (version == 1)
        *size = get32(in + 1);
    else
        *size = (uint64_t)get32(in + 1) << 32 | get32(in + 5);
}

unsigned sdbBlockHeaderLen(unsigned version) {
    if (version == 1)
        return SDB_BLOCK_HDR_LEN_V1;
    if (version >= 2 && version <= SDB_VERSION_MAX)
        return SDB_BLOCK_HDR_LEN;
    // Zero marks a version that cannot be read, so callers must test for it before they use the
    // length.
    return 0;
}

unsigned sdbFdbLen(uint8_t fdbVersion) {
    return fdbVersion >= 1 && fdbVersion <= 3 ? SDB_FDB_LEN_OLD : SDB_FDB_LEN;
}

unsigned sdbPutFdb(unsigned char *out, const sdbFdb &f) {
    out[0] = SDB_FDB_MARKER;
    out[1] = f.vers;
    out[2] = f.comp;
    out[3] = f.encr;
    out[4] = f.build;
    out[5] = f.mod;
    put32(out + 6, f.checksum);
    unsigned len = sdbFdbLen(f.vers);
    // Byte 10 is clientDedup in the 12-byte form but the main header in the 11-byte form, hence
    // the last byte is addressed through len.
    if (len == SDB_FDB_LEN)
        out[10] = f.clientDedup;
    out[len - 1] = f.dataMainHdr;
    return len;
}

void sdbGetFdb(const unsigned char *in, sdbFdb *f) {
    f->vers = in[1];
    f->comp = in[2];
    f->encr = in[3];
    f->build = in[4];
    f->mod = in[5];
    f->checksum = get32(in + 6);
    unsigned len = sdbFdbLen(f->vers);
    // The short form has no such field, so it reads as 0 and byte 10 is left to dataMainHdr.
    f->clientDedup = len == SDB_FDB_LEN ? in[10] : 0;
    f->dataMainHdr = in[len - 1];
}

// With aclSize 100 and no extended attributes the metadata is 109 bytes, so data starts at 11 + 1
// + 109 + 9 = 130, or at 151 when sectioned, because the end block and the second pair of headers
// add 21.
uint64_t sdbStoredDataStart(uint64_t aclSize, uint64_t xattrSize, int sectioned) {
    uint64_t metadata = 0;
    if (aclSize != 0)
        metadata += SDB_BLOCK_HDR_LEN + aclSize;
    if (xattrSize != 0)
        metadata += SDB_BLOCK_HDR_LEN + xattrSize;
    uint64_t start = SDB_FILE_DATA_HDR_LEN + 1 + metadata;
    if (metadata != 0 && sectioned)
        start += SDB_BLOCK_HDR_LEN + SDB_FILE_DATA_HDR_LEN + 1;
    return start + SDB_BLOCK_HDR_LEN;
}
