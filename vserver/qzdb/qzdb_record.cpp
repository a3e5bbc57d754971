/*
 * Converts the control record and the record header between structs and their fixed byte layouts,
 * and tests node names. Encoding and decoding repeat the same offsets, so a field moved in one
 * must move in the other, and files already written depend on both. Decoding judges nothing:
 * readCtrl in the frame tests magic and version afterwards.
 */
#include "vserver/qzdb/qzdb_record.h"

const uint8_t QZ_FUNC_BITMAP[16] = {0xF7, 0x7B, 0xBF, 0x6E, 0xF6, 0x80, 0, 0,
                                    0,    0,    0,    0,    0,    0,    0, 0x02};

namespace {

// Cuts text to room - 1 characters, 63 for a 64-byte field, and zeroes the rest, so the field ends
// in a NUL and no stale memory reaches the file.
void putText(unsigned char *out, const char *text, size_t room) {
    size_t n = strnlen(text, room - 1);
    memcpy(out, text, n);
    memset(out + n, 0, room - n);
}

// The bytes come from a file and may lack a NUL, so the last one is forced.
void getText(char *out, const unsigned char *in, size_t room) {
    memcpy(out, in, room);
    out[room - 1] = '\0';
}

} // namespace

void qzCtrlEncode(const qzDbCntrlRecord &r, unsigned char *out) {
    // Also settles the gaps between the fields: bytes 9 to 11, 43, 46 to 51 and 68 to 71.
    memset(out, 0, QZ_CTRL_LEN);
    qzPut32(out + 0, r.dbType);
    memcpy(out + 4, r.dbVersion, 5);
    qzPut32(out + 12, r.dbMagic);
    qzPut32(out + 16, r.openerPid);
    memcpy(out + 20, &r.lastAccessDate, 7);
    memcpy(out + 27, &r.lastReclaimDate, 7);
    qzPut16(out + 34, r.reclaimInterval);
    memcpy(out + 36, &r.lastSaveDate, 7);
    qzPut16(out + 44, r.saveInterval);
    memcpy(out + 52, r.dbCounters, 16);
    qzPut16(out + 72, r.word72);
    putText(out + 74, r.targetNode, 64);
    putText(out + 138, r.agentNode, 64);
    memcpy(out + 202, r.funcBitmap, 16);
    putText(out + 218, r.dbName, 64);
    // The last field ends at 282 + 34 = 316, which is QZ_CTRL_LEN.
    putText(out + 282, r.dbPlatform, 34);
}

void qzCtrlDecode(const unsigned char *in, qzDbCntrlRecord &r) {
    memset(&r, 0, sizeof r);
    r.dbType = qzGet32(in + 0);
    memcpy(r.dbVersion, in + 4, 5);
    r.dbMagic = qzGet32(in + 12);
    r.openerPid = qzGet32(in + 16);
    memcpy(&r.lastAccessDate, in + 20, 7);
    memcpy(&r.lastReclaimDate, in + 27, 7);
    r.reclaimInterval = qzGet16(in + 34);
    memcpy(&r.lastSaveDate, in + 36, 7);
    r.saveInterval = qzGet16(in + 44);
    memcpy(r.dbCounters, in + 52, 16);
    r.word72 = qzGet16(in + 72);
    getText(r.targetNode, in + 74, 64);
    getText(r.agentNode, in + 138, 64);
    memcpy(r.funcBitmap, in + 202, 16);
    getText(r.dbName, in + 218, 64);
    getText(r.dbPlatform, in + 282, 34);
}

uint32_t qzCtrlVersionWord(const qzDbCntrlRecord &r) {
    // Bytes 4 to 7 as stored: the four version bytes (the fifth is byte 8).
    unsigned char b[4] = {r.dbVersion[0], r.dbVersion[1], r.dbVersion[2], r.dbVersion[3]};
    return qzGet32(b);
}

bool qzDateIsZero(const nfDate &d) {
    static const unsigned char zero[7] = {};
    return memcmp(&d, zero, 7) == 0;
}

void qzHeaderWrite(unsigned char *record, uint32_t entryType, const keyCompInfo *info) {
    memset(record, 0, QZ_HEADER_LEN);
    qzPut32(record, QZ_DB_MAGIC);
    record[4] = 1;
    record[5] = 1;
    qzPut32(record + 12, entryType);
    if (info) {
        // Length and offset alternate on disk though the struct holds two arrays: component 0 lies
        // at 16 and 18, component 3 at 28 and 30. Without info they stay zero.
        for (int i = 0; i < 4; i++) {
            qzPut16(record + 16 + 4 * i, info->len[i]);
            qzPut16(record + 18 + 4 * i, info->off[i]);
        }
    }
}

uint32_t qzHeaderType(const unsigned char *record) { return qzGet32(record + 12); }

void qzHeaderReadComp(const unsigned char *record, keyCompInfo *info) {
    for (int i = 0; i < 4; i++) {
        info->len[i] = qzGet16(record + 16 + 4 * i);
        info->off[i] = qzGet16(record + 18 + 4 * i);
    }
}

bool qzNodeNameValid(const char *name) {
    if (!name)
        return false;
    size_t n = strlen(name);
    if (n < 1 || n > 63 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        // Spelled-out ranges keep the result independent of the locale. Slash and backslash fall
        // outside them, so a name can't add a path component.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}
