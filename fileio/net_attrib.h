// The attribute record of a local object and the common attribute header
// that precedes the dependent attributes in a verb.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "platform/wire_fields.h"

// Common attribute header of a verb, kept in its 22-byte wire form and read
// byte by byte at its offsets.
constexpr unsigned NETATTRIBHDR_LEN = 22;
constexpr unsigned NETATTRIBHDR_VERSION_OFFSET = 0; // the header's version
constexpr unsigned NETATTRIBHDR_DEPKIND_OFFSET = 7; // kind of the dependent part
constexpr unsigned char NETATTRIB_DEPKIND_UNIX = 1; // this platform's form

struct NetAttribHdr {
    unsigned char bytes[NETATTRIBHDR_LEN];

    unsigned char version() const { return bytes[NETATTRIBHDR_VERSION_OFFSET]; }
    unsigned char depKind() const { return bytes[NETATTRIBHDR_DEPKIND_OFFSET]; }
};

// Attribute flags.
constexpr uint16_t ATTRIB_FLAG_KIND_MASK = 0x0007; // object kind
constexpr uint16_t ATTRIB_FLAG_LINK_MASK = 0x0038; // equal to 0x10: symbolic link
constexpr uint16_t ATTRIB_FLAG_LINK = 0x0010;
constexpr uint16_t ATTRIB_FLAG_FOREIGN = 0x0040; // received in an older or another form
constexpr uint16_t ATTRIB_FLAG_VMFS = 0x0600;    // both bits: a virtual machine's file system

// The binding byte: bits 0-2 how the class was bound (3: taken from the
// server), bits 3-5 the statement source, bit 6 the attributes came in an
// old short form.
constexpr uint8_t ATTRIB_BIND_STATE_MASK = 0x07;
constexpr uint8_t ATTRIB_BIND_FROM_SERVER = 3;
constexpr uint8_t ATTRIB_BIND_OLD_FORMAT = 0x40;

// Flag byte A (bits 0, 1 and 6 are carried unchanged).
constexpr uint8_t ATTRIB_A_SPARSE = 0x04;
constexpr uint8_t ATTRIB_A_MIGSTATE_MASK = 0x18; // 0 resident, 1 premigrated, 2 migrated
constexpr unsigned ATTRIB_A_MIGSTATE_SHIFT = 3;
constexpr uint8_t ATTRIB_A_COMPRESSED = 0x20;
constexpr uint8_t ATTRIB_A_ENCRYPTED = 0x80;
// Flag byte B (bit 3 is carried unchanged).
constexpr uint8_t ATTRIB_B_CLIENT_KEY = 0x01; // enciphered with the key the client keeps
constexpr uint8_t ATTRIB_B_AES128 = 0x02;     // clear: DES-56
constexpr uint8_t ATTRIB_B_REAL_FS_IN_HL =
    0x04; // the real file-space name is in the high-level name
constexpr uint8_t ATTRIB_B_CLIENT_DEDUP = 0x10; // deduplicated by the client

// What the file layer enters for a local object.
constexpr uint8_t ATTRIB_OS_UNIX = 12;
constexpr uint8_t ATTRIB_BUILD_LEVEL = 30;
constexpr uint8_t ATTRIB_MOD_LEVEL = 3;

struct S_mclass;

// Attribute record of a local object.  In-memory only.
struct Attrib {
    uint64_t objSize;   // object size
    uint32_t mode;      // object type bits as in st_mode
    uint32_t uid;       // owner
    uint16_t attrFlags; // ATTRIB_FLAG_*: the object type word of the verbs
    S_mclass *mcP;      // management class
    uint32_t mcNum;     // class number
    uint32_t cgNum;     // copy-group number
    uint8_t bindInfo;   // ATTRIB_BIND_*: binding state, statement source, old form
    uint8_t fsType;     // file-system type
    uint64_t xattrSize; // extended-attribute stream length
    uint32_t xattrChecksum;
    uint32_t aclSize;
    uint32_t aclChecksum;
    uint8_t os;         // platform code of the client that stored the object
    uint8_t clientKind; // 1 file-level client; 2 and 3 programming-interface objects
    nfDate insDate;     // when the server stored the object
    uint8_t flagsA;     // ATTRIB_A_*
    uint8_t flagsB;     // ATTRIB_B_*
    uint8_t build;      // build level of the attribute format
    uint8_t mod;        // modification level of the attribute format
    uint32_t attrOnly;  // non-zero: only the attributes are to be updated
    AttribDep dep;      // platform-dependent part, always last
};

// ---- The network attribute record ------------------------------------------------------
//
// What the server stores with every object in the verb field objInfo: the
// 22-byte header below, then the platform-dependent block (114 bytes of the
// Unix form, written by transCliAttribDep).  Header of the current form
// (major versions 5 to 9; 5 and 6 end at byte 20):
//
//   0 u8 major (written 9)     1 u8 minor (written 9)    2 u8 header length
//   3 u16 dependent length     5 u8 platform code        6 u8 file-system type
//   7 u8 client kind           8 u32 size high, 12 u32 size low
//   16 u16 object type word    18 u8 flag byte A         19 u8 flag byte B
//   20 u8 build level          21 u8 modification level, bit 7 attributes only
//
// The old form (major 1 or 2, read only): 0 version, 1 u8 dependent length,
// 2 platform, 3 file-system type, 4 u32 size, 8 u16 type word, the short
// dependent block (seven u32) from 10.  Programming-interface objects carry
// the application's own object information in place of the dependent block
// (major 3 or 4: u16 length at 2, the information from 4).
constexpr uint8_t NETATTRIB_MAJOR = 9;
constexpr uint8_t NETATTRIB_MINOR = 9;
constexpr unsigned NETATTRIB_SHORT_HDR_LEN = 20; // majors 5 and 6
constexpr unsigned NETATTRIB_OLD_HDR_LEN = 10;   // majors 1 and 2
constexpr uint8_t NETATTRIB_OS_UPPER_NAMES = 14; // a platform that stores names upper-cased
constexpr uint8_t NETATTRIB_CLIENT_FILE = 1;
constexpr uint8_t NETATTRIB_CLIENT_API = 2;
constexpr uint8_t NETATTRIB_CLIENT_API2 = 3;
constexpr int NETATTRIB_RC_UNKNOWN_FORMAT = 122;
// The longest objInfo this client writes: header and Unix dependent block.
constexpr unsigned NETATTRIB_MAX_LEN = NETATTRIBHDR_LEN + 114;

// Writes the current header for the record (major 9, minor 9, header length
// 22, dependent length 114; flag byte A without bit 0, flag byte B masked
// with 0x1F, bit 7 of byte 21 for an attributes-only record).
void AttribToNet(NetAttribHdr *header, const Attrib *attrib);
// Writes the dependent block of dep to out (ATTRIBDEP_NET_LEN bytes of room)
// and returns its length.
int AttribDepToNetDep(unsigned char *out, const AttribDep *dep);
// Header and dependent block together: the objInfo of an insert verb in out
// (NETATTRIB_MAX_LEN bytes of room); returns its length.
unsigned AttribToObjInfo(unsigned char *out, const Attrib *attrib);

// Fills the record (cleared by the caller, its policy fields set) from a
// received objInfo of length bytes: 0, or 122 for a form the file client
// does not read, including a record shorter than the form it announces.
int NetToAttrib(Attrib *attrib, const unsigned char *objInfo, unsigned length);
// The dependent block of a received current-form record; 0.
int NetDepToAttribDep(const NetAttribHdr *header, Attrib *attrib, const unsigned char *dep,
                      unsigned length);

// What the programming-interface reader returns of a stored object.
struct ApiReturnAttrib {
    uint16_t objInfoLength;   // length of the application's object information
    unsigned char *objInfo;   // the caller's buffer for it
    uint16_t objInfoSize;     // its size in bytes
    uint64_t sizeEstimate;    // the application's size estimate
    uint8_t compressed;       // 0 not stated, 1 yes, 2 no
    uint8_t build;            // build level
    uint8_t mod;              // byte 21 as received (level and attributes-only bit)
    uint8_t encryptFlags;     // API_ENCR_*; none set: not encrypted
    uint8_t clientDedup;      // 1 yes, 0 no
};
constexpr uint8_t API_ENCR_ENCRYPTED = 0x80;
constexpr uint8_t API_ENCR_CLIENT_KEY = 0x40;
constexpr uint8_t API_ENCR_AES128 = 0x02;
constexpr uint8_t API_ENCR_DES56 = 0x01;

// Fills ret from a received objInfo of length bytes: 0, or 122 for a form
// the programming interface does not read (or one shorter than it
// announces); 109 when the application's information does not fit the
// caller's buffer (nothing is copied).
int ApiNetToAttrib(ApiReturnAttrib *ret, const unsigned char *objInfo, unsigned length);

// Adjusts the case of two received names in place: upper case for an object
// of platform 14; names of case-sensitive file systems (all of them, here)
// stay as they came.
void CnvtName(const unsigned char *objInfo, unsigned length, char *hl, char *ll, uint8_t os);
