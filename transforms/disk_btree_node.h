// Field access to a node of the disk B-tree in memory (allocSize word, then
// the disk image) and to its entries; shared by the node store and the tree
// operations.  Integers are host byte order, read and written through memcpy
// because entries lie at any even offset.
#pragma once

#include <cstdint>
#include <cstring>

#include "transforms/disk_btree.h"

namespace btnode {

inline uint32_t rd32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void wr32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
inline uint16_t rd16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline void wr16(unsigned char *p, uint16_t v) { memcpy(p, &v, 2); }

// Offsets inside the disk image.
constexpr unsigned OFF_MAGIC = 0, OFF_SIZE = 4, OFF_SLOT = 8, OFF_STATE = 12, OFF_SUB = 16,
                   OFF_COUNT = 20, OFF_BRANCHES = 24;

inline unsigned char *img(bTree::inmemNode *n) { return n + 4; }
inline const unsigned char *img(const bTree::inmemNode *n) { return n + 4; }
inline uint32_t allocSize(const bTree::inmemNode *n) { return rd32(n); }
inline void setAllocSize(bTree::inmemNode *n, uint32_t v) { wr32(n, v); }

inline uint32_t magic(const bTree::inmemNode *n) { return rd32(img(n) + OFF_MAGIC); }
inline uint32_t nodeSize(const bTree::inmemNode *n) { return rd32(img(n) + OFF_SIZE); }
inline void setNodeSize(bTree::inmemNode *n, uint32_t v) { wr32(img(n) + OFF_SIZE, v); }
inline void setSlotLength(bTree::inmemNode *n, uint32_t v) { wr32(img(n) + OFF_SLOT, v); }
inline void setState(bTree::inmemNode *n, uint32_t v) { wr32(img(n) + OFF_STATE, v); }
inline uint32_t diskLoc(const bTree::inmemNode *n) { return rd32(img(n) + OFF_SUB); }
inline void setDiskLoc(bTree::inmemNode *n, uint32_t v) { wr32(img(n) + OFF_SUB, v); }
inline unsigned count(const bTree::inmemNode *n) { return rd16(img(n) + OFF_COUNT); }
inline void setCount(bTree::inmemNode *n, unsigned v) {
    wr16(img(n) + OFF_COUNT, static_cast<uint16_t>(v));
}
inline uint32_t branch(const bTree::inmemNode *n, unsigned i) {
    return rd32(img(n) + OFF_BRANCHES + 4 * i);
}
inline void setBranch(bTree::inmemNode *n, unsigned i, uint32_t v) {
    wr32(img(n) + OFF_BRANCHES + 4 * i, v);
}

// Entries.
inline uint16_t entrySize(const unsigned char *e) { return rd16(e); }
inline uint16_t keyEnd(const unsigned char *e) { return rd16(e + 2); }
inline const char *entryKey(const unsigned char *e) { return reinterpret_cast<const char *>(e + 4); }
inline unsigned char *entryRecord(unsigned char *e) { return e + keyEnd(e) + 2; }
inline const unsigned char *entryRecord(const unsigned char *e) { return e + keyEnd(e) + 2; }

// Size of the entry for a key of keyLen bytes and a record of dataLen bytes.
inline uint32_t entryLength(uint32_t keyLen, uint32_t dataLen) {
    uint32_t n = keyLen + dataLen + 8;
    return ((keyLen + dataLen) & 1) ? n + 1 : n;
}

// The buffer room for a node image of bytes: the image, the slack, rounded
// up to 64.  The node cache counts buffers, so a node takes from its budget
// about what it holds.
inline uint32_t roomFor(uint32_t bytes) { return (bytes + BT_NODE_SLACK + 63) & ~63u; }

// Offset of entry i in the image (entries are packed from 68 on).
inline uint32_t entryOffset(const bTree::inmemNode *n, unsigned i) {
    uint32_t off = BT_NODE_BASE;
    const unsigned char *base = img(n);
    for (unsigned j = 0; j < i; ++j)
        off += entrySize(base + off);
    return off;
}
inline unsigned char *entry(bTree::inmemNode *n, unsigned i) { return img(n) + entryOffset(n, i); }
inline const unsigned char *entry(const bTree::inmemNode *n, unsigned i) {
    return img(n) + entryOffset(n, i);
}

} // namespace btnode
