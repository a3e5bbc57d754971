// The network attribute record: the attributes of an object as the server
// stores them in objInfo, written before an insert and read back from every
// query response.
#include "fileio/net_attrib.h"

#include <cstring>

#include "foundation/strings.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Packs object attributes into the objInfo record and unpacks them again: a header with fields at
// fixed offsets, followed by a dependent block. AttribToObjInfo joins both parts and puts the real
// block length into the header. NetToAttrib chooses between the current and the old form by the
// first byte, while ApiNetToAttrib takes out the application's own data that API objects carry in
// place of the block. Lengths found in a record are compared with the number of bytes received
// before data is read by them.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Header offsets of the current form.
constexpr unsigned H_MAJ = 0, H_MIN = 1, H_HDRLEN = 2, H_DEPLEN = 3, H_OS = 5, H_FS = 6,
                   H_CLIENT = 7, H_SIZE = 8, H_TYPE = 16, H_FLAGA = 18, H_FLAGB = 19,
                   H_BUILD = 20, H_MOD = 21;
// Header offsets of the old form.
constexpr unsigned O_DEPLEN = 1, O_OS = 2, O_FS = 3, O_SIZE = 4, O_TYPE = 8;

// Cleared when a header is written, although the reader accepts this bit from records that have
// it.
constexpr uint8_t FLAGA_SENT_ZERO = 0x01;
constexpr uint8_t FLAGA_BASE_BITS = 0x3F; // bits 0 to 5, read from every current form
constexpr uint8_t FLAGA_BIT6 = 0x40;
constexpr uint8_t FLAGB_SENT_BITS = 0x1F;
// One byte holds two values: the top bit says attributes only, the lower seven hold the level.
constexpr uint8_t MOD_ATTR_ONLY = 0x80;
constexpr uint8_t MOD_LEVEL_MASK = 0x7F;
// The length AttribToNet announces at first; AttribToObjInfo replaces it with the length really
// written.
constexpr uint8_t UNIX_DEP_LEN = 114;

// Without an option object the program counts as the backup client.
cliType_t programClientType() {
    cliType_t type = ctCLBackup;
    if (optionsP != nullptr)
        optionsP->optGetClientType(&type);
    return type;
}

const char *yesNo(bool b) {
    return b ? "YES" : "NO";
}

// A header of our own with the received bytes, zero beyond them.
NetAttribHdr headerCopy(const unsigned char *objInfo, unsigned length) {
    // A header longer than the one known here is cut. The caller finds the dependent block by the
    // record's own header length, so the cut does not move it.
    NetAttribHdr h{};
    memcpy(h.bytes, objInfo, length < NETATTRIBHDR_LEN ? length : NETATTRIBHDR_LEN);
    return h;
}

// The dependent block by platform: this client's family through the Unix
// reader, any other platform's attributes cleared.
int convertDependent(const NetAttribHdr *h, Attrib *attrib, uint8_t os, const unsigned char *dep,
                     unsigned depLength) {
    if (os == ATTRIB_OS_UNIX)
        return NetDepToAttribDep(h, attrib, dep, depLength);
    psCrossClientCnvtAttribs(&attrib->dep);
    return 0;
}

void traceRecord(const Attrib *a, uint8_t maj, uint8_t min) {
    char size[32];
    snprintf(size, sizeof size, "%llu", static_cast<unsigned long long>(a->objSize));
    TRACE(TR_VERBINFO, "NetToAttrib(): maj: %d, min: %d, os: %d, fs: %d, client: %d, fileSize: %s\n",
          maj, min, a->os, a->fsType, a->clientKind, size);
    TRACE(TR_VERBINFO, "               type: %d, build: %d, mod: %d, attrOnly: %d\n", a->attrFlags,
          a->build, a->mod, a->attrOnly != 0);
    if (min > 8) {
        bool encrypted = (a->flagsA & ATTRIB_A_ENCRYPTED) != 0;
        const char *alg = (a->flagsB & ATTRIB_B_AES128) ? "KIV_128BIT_AES"
                          : encrypted                   ? "KIV_56BIT_DES"
                                                        : "NONE";
        TRACE(TR_VERBINFO,
              " compressed: %s, encrypted: %s, encrAlg: %s realFSInHL: %s clientDedup :%s\n",
              yesNo(a->flagsA & ATTRIB_A_COMPRESSED), yesNo(encrypted), alg,
              yesNo(a->flagsB & ATTRIB_B_REAL_FS_IN_HL), yesNo(a->flagsB & ATTRIB_B_CLIENT_DEDUP));
    }
}

} // namespace

void AttribToNet(NetAttribHdr *header, const Attrib *attrib) {
    unsigned char *h = header->bytes;
    // Bytes that no field below fills go out as zero.
    memset(h, 0, NETATTRIBHDR_LEN);
    h[H_MAJ] = NETATTRIB_MAJOR;
    h[H_MIN] = NETATTRIB_MINOR;
    h[H_HDRLEN] = NETATTRIBHDR_LEN;
    SetTwo(h + H_DEPLEN, UNIX_DEP_LEN);
    h[H_OS] = attrib->os;
    h[H_FS] = attrib->fsType;
    h[H_CLIENT] = attrib->clientKind;
    SetEight(h + H_SIZE, attrib->objSize);
    SetTwo(h + H_TYPE, attrib->attrFlags);
    h[H_FLAGA] = static_cast<unsigned char>(attrib->flagsA & ~FLAGA_SENT_ZERO);
    h[H_FLAGB] = static_cast<unsigned char>(attrib->flagsB & FLAGB_SENT_BITS);
    h[H_BUILD] = attrib->build;
    // Level 5 with attributes only gives 0x85, which NetToAttrib splits again into 5 and 1.
    h[H_MOD] = static_cast<unsigned char>((attrib->mod & MOD_LEVEL_MASK) |
                                          (attrib->attrOnly != 0 ? MOD_ATTR_ONLY : 0));
}

int AttribDepToNetDep(unsigned char *out, const AttribDep *dep) {
    return transCliAttribDep(out, dep);
}

// No buffer size is passed, so the caller has to provide room for the header and the longest
// dependent block. The result is the total length of both.
unsigned AttribToObjInfo(unsigned char *out, const Attrib *attrib) {
    NetAttribHdr h;
    AttribToNet(&h, attrib);
    memcpy(out, h.bytes, NETATTRIBHDR_LEN);
    int depLength = AttribDepToNetDep(out + NETATTRIBHDR_LEN, &attrib->dep);
    // The header announces what was written (the local-backup form has a
    // length of its own).
    SetTwo(out + H_DEPLEN, static_cast<unsigned short>(depLength));
    return NETATTRIBHDR_LEN + static_cast<unsigned>(depLength);
}

int NetDepToAttribDep(const NetAttribHdr *header, Attrib *attrib, const unsigned char *dep,
                      unsigned length) {
    return transSrvAttribDep(header, attrib, dep, static_cast<int>(length));
}

int NetToAttrib(Attrib *attrib, const unsigned char *objInfo, unsigned length) {
    // Two bytes are the least needed to read the version fields.
    if (objInfo == nullptr || length < 2)
        return NETATTRIB_RC_UNKNOWN_FORMAT;
    const cliType_t clientType = programClientType();
    const uint8_t maj = objInfo[H_MAJ];
    const uint8_t min = objInfo[H_MIN];
    // Offset 7 may lie beyond a short record; the client then counts as 0.
    const uint8_t client = length > H_CLIENT ? objInfo[H_CLIENT] : 0;
    int rc = 0;

    // API objects are read here too, except when the program runs as ctGUIBackup. Majors 3 and 4
    // match neither branch and are refused, though ApiNetToAttrib accepts them.
    if (maj > 4 && (client == NETATTRIB_CLIENT_FILE ||
                    (client == NETATTRIB_CLIENT_API && clientType != ctGUIBackup))) {
        // Majors 5 and 6 have the short header, without the build and level bytes.
        const unsigned fixed = maj > 6 ? NETATTRIBHDR_LEN : NETATTRIB_SHORT_HDR_LEN;
        if (length < fixed)
            return NETATTRIB_RC_UNKNOWN_FORMAT;
        // The dependent block starts where the record says its header ends, not at the length
        // known here. A header of 40 bytes and a block of 114 need at least 154 received bytes.
        const unsigned hdrLen = objInfo[H_HDRLEN];
        const unsigned depLen = GetTwo(objInfo + H_DEPLEN);
        // The dependent block must lie inside what was received.
        if (client == NETATTRIB_CLIENT_FILE && (hdrLen < fixed || hdrLen + depLen > length))
            return NETATTRIB_RC_UNKNOWN_FORMAT;
        attrib->os = objInfo[H_OS];
        attrib->fsType = objInfo[H_FS];
        attrib->clientKind = client;
        attrib->objSize = GetEight(objInfo + H_SIZE);
        attrib->attrFlags = static_cast<uint16_t>(GetTwo(objInfo + H_TYPE));
        const uint8_t a = objInfo[H_FLAGA], b = objInfo[H_FLAGB];
        attrib->flagsA = a & FLAGA_BASE_BITS;
        // Cleared first, because majors 5 and 6 set neither field and the caller's record may hold
        // old values.
        attrib->flagsB = 0;
        attrib->attrOnly = 0;
        if (maj > 6) {
            attrib->build = objInfo[H_BUILD];
            attrib->mod = objInfo[H_MOD] & MOD_LEVEL_MASK;
            attrib->flagsA |= a & FLAGA_BIT6;
            // The encryption flag and the second flag byte are taken over only from minor 9 on.
            if (min > 8) {
                attrib->flagsA |= a & ATTRIB_A_ENCRYPTED;
                attrib->flagsB = b & FLAGB_SENT_BITS;
            }
            attrib->attrOnly = (objInfo[H_MOD] & MOD_ATTR_ONLY) ? 1 : 0;
        }
        // The block of an API object is the application's data and not file attributes, so it is
        // not converted and dep is zeroed.
        if (client == NETATTRIB_CLIENT_API) {
            memset(&attrib->dep, 0, sizeof attrib->dep);
        } else {
            NetAttribHdr h = headerCopy(objInfo, hdrLen);
            rc = convertDependent(&h, attrib, attrib->os, objInfo + hdrLen, depLen);
        }
    } else if (maj == 1 || maj == 2) {
        // In the old form offset 1 holds the length of the dependent block, a single byte, where
        // the current form has the minor version.
        if (length < NETATTRIB_OLD_HDR_LEN ||
            NETATTRIB_OLD_HDR_LEN + objInfo[O_DEPLEN] > length)
            return NETATTRIB_RC_UNKNOWN_FORMAT;
        // Added to the bits already there, so other binding information survives.
        attrib->bindInfo |= ATTRIB_BIND_OLD_FORMAT;
        attrib->os = objInfo[O_OS];
        attrib->fsType = objInfo[O_FS];
        attrib->clientKind = NETATTRIB_CLIENT_FILE;
        // The old form has four bytes for the size, so the largest it can express is 4 GiB less
        // one byte.
        attrib->objSize = GetFour(objInfo + O_SIZE);
        attrib->attrFlags = static_cast<uint16_t>(GetTwo(objInfo + O_TYPE));
        NetAttribHdr h = headerCopy(objInfo, NETATTRIB_OLD_HDR_LEN);
        rc = convertDependent(&h, attrib, attrib->os, objInfo + NETATTRIB_OLD_HDR_LEN,
                              objInfo[O_DEPLEN]);
    } else {
        rc = NETATTRIB_RC_UNKNOWN_FORMAT;
    }
    // With an unknown format the record may not have been filled, so it is not traced; other
    // errors from the conversion still are.
    if (rc != NETATTRIB_RC_UNKNOWN_FORMAT && TR_VERBINFO)
        traceRecord(attrib, maj, min);
    return rc;
}

int ApiNetToAttrib(ApiReturnAttrib *ret, const unsigned char *objInfo, unsigned length) {
    // These are reset before the checks, so they are 0 even when the format is refused. The
    // encryption flags are built up by OR and need this start.
    ret->compressed = 0;
    ret->encryptFlags = 0;
    if (objInfo == nullptr || length < 4)
        return NETATTRIB_RC_UNKNOWN_FORMAT;
    const uint8_t maj = objInfo[H_MAJ];
    if (maj > 9 || maj < 3)
        return NETATTRIB_RC_UNKNOWN_FORMAT;

    unsigned infoLength, infoAt;
    // Majors 3 and 4 have only a two-byte length at offset 2 and the data from offset 4: 20 bytes
    // of data need a record of 24.
    if (maj <= 4) {
        infoLength = GetTwo(objInfo + 2);
        infoAt = 4;
    } else {
        const unsigned fixed = maj > 6 ? NETATTRIBHDR_LEN : NETATTRIB_SHORT_HDR_LEN;
        if (length < fixed)
            return NETATTRIB_RC_UNKNOWN_FORMAT;
        const uint8_t client = objInfo[H_CLIENT];
        if (client != NETATTRIB_CLIENT_API && client != NETATTRIB_CLIENT_API2)
            return NETATTRIB_RC_UNKNOWN_FORMAT;
        infoLength = GetTwo(objInfo + H_DEPLEN);
        infoAt = fixed;
    }
    if (infoAt + infoLength > length)
        return NETATTRIB_RC_UNKNOWN_FORMAT;
    // The caller sets objInfo and its capacity objInfoSize beforehand. A missing or too small
    // buffer gives 109 with nothing copied; empty data needs no buffer.
    if (infoLength > 0 && (ret->objInfo == nullptr || infoLength > ret->objInfoSize))
        return 109;
    if (infoLength > 0)
        memcpy(ret->objInfo, objInfo + infoAt, infoLength);
    ret->objInfoLength = static_cast<uint16_t>(infoLength);
    // The oldest forms hold nothing more, so size estimate, build and level keep the caller's
    // values.
    if (maj <= 4)
        return 0;

    ret->sizeEstimate = GetEight(objInfo + H_SIZE);
    if (maj > 6) {
        const uint8_t a = objInfo[H_FLAGA], b = objInfo[H_FLAGB];
        // 1 means compressed and 2 not compressed; the 0 set at the start remains for majors up to
        // 6, where this is not read.
        ret->compressed = (a & ATTRIB_A_COMPRESSED) ? 1 : 2;
        ret->build = objInfo[H_BUILD];
        ret->mod = objInfo[H_MOD];
        // The client-key bit counts only together with the encryption bit. Without the AES bit an
        // encrypted object is reported as 56-bit DES.
        if (a & ATTRIB_A_ENCRYPTED) {
            if (b & ATTRIB_B_CLIENT_KEY)
                ret->encryptFlags |= API_ENCR_CLIENT_KEY;
            ret->encryptFlags |= (b & ATTRIB_B_AES128) ? (API_ENCR_ENCRYPTED | API_ENCR_AES128)
                                                       : (API_ENCR_ENCRYPTED | API_ENCR_DES56);
        }
        // Only major 9 gets this far with a value above 8; for the others clientDedup is left as
        // the caller had it.
        if (maj > 8)
            ret->clientDedup = (b & ATTRIB_B_CLIENT_DEDUP) ? 1 : 0;
        TRACE(TR_API,
              "ApiNetToAttrib: obj compressed: >%s< encrypt type :>%s< encryptAlg >%s< "
              "clientdedup >%s< SizeEstimate >%lu %lu<\n",
              ret->compressed == 1 ? "YES" : "NO",
              (ret->encryptFlags & API_ENCR_CLIENT_KEY) ? "CLIENTENCRKEY"
              : ret->encryptFlags != 0                  ? "USERENCR"
                                                        : "NO",
              (ret->encryptFlags & API_ENCR_AES128)  ? "KIV_128BIT_AES"
              : (ret->encryptFlags & API_ENCR_DES56) ? "KIV_56BIT_DES"
                                                     : "UNKNOWN",
              ret->clientDedup ? "YES" : "NO", static_cast<unsigned long>(ret->sizeEstimate >> 32),
              static_cast<unsigned long>(ret->sizeEstimate & 0xFFFFFFFFu));
    }
    return 0;
}

// Changes the names in place, and only for the one platform value tested; either name may be null.
void CnvtName(const unsigned char *, unsigned, char *hl, char *ll, uint8_t os) {
    if (os == NETATTRIB_OS_UPPER_NAMES) {
        if (hl != nullptr)
            StrUpper(hl);
        if (ll != nullptr)
            StrUpper(ll);
    }
    // Every file system is case-sensitive here: no case pattern to apply.
}
