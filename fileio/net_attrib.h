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
