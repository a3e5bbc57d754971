// The attribute record of a local object and the common attribute header
// that precedes the dependent attributes in a verb.
#pragma once

#include <cstdint>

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

struct S_mclass;

// Attribute record of a local object.  In-memory only.
struct Attrib {
    uint64_t objSize;   // object size
    uint32_t mode;      // object type bits as in st_mode
    uint32_t uid;       // owner
    uint16_t attrFlags; // ATTRIB_FLAG_*
    S_mclass *mcP;      // management class
    uint32_t mcNum;     // class number
    uint32_t cgNum;     // copy-group number
    uint8_t bindInfo;   // bits 0-2 binding state, bits 3-5 statement source
    uint8_t fsType;     // file-system type
    uint64_t xattrSize; // extended-attribute stream length
    uint32_t xattrChecksum;
    uint32_t aclSize;
    uint32_t aclChecksum;
    AttribDep dep; // platform-dependent part, always last
};
