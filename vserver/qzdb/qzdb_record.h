// The control record that every snapshot-manager database keeps at the
// start of its cacheObject user area, and the 40-byte header that begins
// every record of the three databases.  Both are file formats: they are
// written field by field in little-endian order, never as a memory image.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/dates.h"

constexpr unsigned QZ_CTRL_LEN = 316;
constexpr uint32_t QZ_DB_MAGIC = 0xBABAB00Eu;
constexpr uint32_t QZ_DB_VERSION_WORD = 257; // 1.1.0.0 read as a 32-bit word
constexpr uint16_t QZ_RECORD_SIZE = 1768;
constexpr uint16_t QZ_KEY_SIZE = 2303;
constexpr unsigned QZ_HEADER_LEN = 40;

// Kinds of database (dbType).
enum qzDbKind : uint32_t { qzKindNew = 0, qzKindNodeProxy = 1, qzKindFilespace = 2, qzKindObjects = 3 };

// Result codes of the frame.
constexpr int QZ_RC_NOT_FOUND = 104;
constexpr int QZ_RC_EXISTS = 108;
constexpr int QZ_RC_READ = 152;
constexpr int QZ_RC_BTREE_LEVEL = 224;
constexpr int QZ_RC_CACHE_LEVEL = 225;
constexpr int QZ_RC_DOWNLEVEL = 226;
constexpr int QZ_RC_BAD_MAGIC = 227;
constexpr int QZ_RC_CORRUPT = 228;
constexpr int QZ_RC_RECOVERY_FAILED = 230;
constexpr int QZ_RC_OPEN_READ = 942;
constexpr int QZ_RC_LOCK_TIMEOUT = 964;

// The function bitmap every database carries (the node/proxy/policy one is
// what the server announces to its clients).
extern const uint8_t QZ_FUNC_BITMAP[16];

struct qzDbCntrlRecord {
    uint32_t dbType;
    uint8_t dbVersion[5];
    uint32_t dbMagic;
    uint32_t openerPid;
    nfDate lastAccessDate;
    nfDate lastReclaimDate;
    uint16_t reclaimInterval;
    nfDate lastSaveDate;
    uint16_t saveInterval;
    uint8_t dbCounters[16];
    uint16_t word72;
    char targetNode[64];
    char agentNode[64];
    uint8_t funcBitmap[16];
    char dbName[64];
    char dbPlatform[34];
};

// Little-endian field access.
inline uint16_t qzGet16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t qzGet32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t qzGet64(const unsigned char *p) {
    return static_cast<uint64_t>(qzGet32(p)) | (static_cast<uint64_t>(qzGet32(p + 4)) << 32);
}
inline void qzPut16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void qzPut32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void qzPut64(unsigned char *p, uint64_t v) {
    qzPut32(p, static_cast<uint32_t>(v));
    qzPut32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The 316 bytes of a record, and back.  Reserved bytes are written zero
// and ignored on reading.
void qzCtrlEncode(const qzDbCntrlRecord &rec, unsigned char *out);
void qzCtrlDecode(const unsigned char *in, qzDbCntrlRecord &rec);
// The 32-bit word at offset 4 of the record as stored.
uint32_t qzCtrlVersionWord(const qzDbCntrlRecord &rec);
bool qzDateIsZero(const nfDate &d);

// Record header: magic, version 1.1.0.0, entry type, key component info.
struct keyCompInfo {
    uint16_t len[4];
    uint16_t off[4];
};
void qzHeaderWrite(unsigned char *record, uint32_t entryType, const keyCompInfo *info);
uint32_t qzHeaderType(const unsigned char *record);
void qzHeaderReadComp(const unsigned char *record, keyCompInfo *info);

// Node names that become part of file and lock names: 1 to 63 characters
// of [A-Za-z0-9._-], never "." or "..".
bool qzNodeNameValid(const char *name);
