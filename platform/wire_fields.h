// Big-endian wire fields and the platform-dependent part of the file
// attributes with its network form.
//
// Every number of a verb and of a stored record is big-endian.  The six
// Set/Get functions below work on any byte address (no alignment assumed);
// every record is composed and parsed with them field by field, never by
// copying a struct.
#pragma once

#include <cstdint>

#include "transforms/local_backup_attrib.h"

// 16-bit field: p[0] the high byte, p[1] the low byte.  Returns the low byte.
inline unsigned char SetTwo(unsigned char *p, unsigned short value) {
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
    return p[1];
}

// 0 to 65535.
inline int GetTwo(const unsigned char *p) {
    return (p[0] << 8) | p[1];
}

inline void SetFour(unsigned char *p, unsigned value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

inline unsigned GetFour(const unsigned char *p) {
    return (static_cast<unsigned>(p[0]) << 24) | (static_cast<unsigned>(p[1]) << 16) |
           (static_cast<unsigned>(p[2]) << 8) | static_cast<unsigned>(p[3]);
}

// 64-bit field: the high 32 bits first.
inline void SetEight(unsigned char *p, unsigned long long value) {
    SetFour(p, static_cast<unsigned>(value >> 32));
    SetFour(p + 4, static_cast<unsigned>(value));
}

inline unsigned long long GetEight(const unsigned char *p) {
    return (static_cast<unsigned long long>(GetFour(p)) << 32) | GetFour(p + 4);
}

// Versions of the dependent block.  1 to 8 are this platform's forms; a
// block of the local-backup form carries 201 and is converted by the
// local-backup functions.
constexpr unsigned char ATTRIBDEP_VERSION_CURRENT = 8;
constexpr unsigned char ATTRIBDEP_VERSION_LOCALBKUP = LOCALBKUP_DEPATTRIB_VERSION;

// Length of the Unix network form of the dependent attributes.
constexpr int ATTRIBDEP_NET_LEN = 114;

// Offsets of the Unix network form.
enum AttribDepNetOffset : unsigned {
    ADN_VERSION = 0,
    ADN_INODE = 1,
    ADN_MODE = 5,
    ADN_UID = 9,
    ADN_GID = 13,
    ADN_MTIME = 17,
    ADN_CTIME = 21,
    ADN_ACLSIZE = 25,
    ADN_ATIME = 29,
    ADN_SIZEKB = 33,
    ADN_OBJID = 37,
    ADN_ACLCHECKSUM = 65,
    ADN_DEVMAJOR = 69,
    ADN_DEVMINOR = 73,
    ADN_LINKFLAG = 77,
    ADN_FIELD16A = 78,
    ADN_FIELD16B = 80,
    ADN_ZERO1 = 82,
    ADN_ZERO2 = 86,
    ADN_XATTRSIZE = 90,
    ADN_XATTRCHECKSUM = 98,
    ADN_FIELD64 = 102,
    ADN_FIELD32 = 110,
};

constexpr unsigned ATTRIBDEP_OBJID_LEN = 28;

// The platform-dependent part of Attrib (its last member).  In-memory only;
// the wire form is written and read by transCliAttribDep and
// transSrvAttribDep.
struct AttribDep {
    uint8_t version;     // 1..8 this platform's forms, 201 the local-backup form
    uint32_t inode;      // low 32 bits of the inode number
    uint32_t mode;       // file mode and type bits
    uint32_t uid;        // owner
    uint32_t gid;        // group
    int32_t mtime;       // seconds since 1970
    int32_t ctime;       // seconds since 1970
    uint32_t aclSize;    // size of the access control list
    uint32_t localOnly;  // kept with the attributes, not carried on the wire
    int32_t atime;       // seconds since 1970
    uint64_t sizeKB;     // allocated size in 1024-byte units; low 32 bits travel
    uint64_t field64;    // carried at wire offset 102
    uint32_t field32;    // carried at wire offset 110
    uint32_t localOnly2; // not carried on the wire
    // The migrated object's external object id, in wire form.
    union {
        unsigned char objId[ATTRIBDEP_OBJID_LEN];
        unsigned char _adu_sMigObjId[ATTRIBDEP_OBJID_LEN];
    };
    uint8_t hasMetadata; // a migrated object: its metadata was kept; not on the wire
    uint32_t aclChecksum;
    uint32_t devMajor; // of a device file
    uint32_t devMinor;
    uint8_t linkFlag;       // passed when a symbolic link is restored
    uint16_t field16a;      // carried at wire offset 78
    uint16_t field16b;      // carried at wire offset 80
    uint64_t xattrSize;     // total size of the extended attributes
    uint32_t xattrChecksum; // of the extended attributes
    // The dependent part when version is 201 (local-backup form).
    localBkupDepAttrib_t localBkup;
};

struct nfDate;
struct NetAttribHdr;
struct Attrib;

// Writes the network form of dep into out (which holds at least
// ATTRIBDEP_NET_LEN bytes) and returns its length: 114, or for the
// local-backup form the length lbDepAttibToNet wrote.
int transCliAttribDep(unsigned char *out, const AttribDep *dep);

// Fills attrib's dependent part from a received block of length bytes that
// followed header in a verb.  Fields that lie beyond the received length read
// as zero; nothing past in + length is read.  Returns 0.
int transSrvAttribDep(const NetAttribHdr *header, Attrib *attrib, const unsigned char *in,
                      int length);

// Attributes of another platform are not converted: clears dep, returns 922.
int psCrossClientCnvtAttribs(AttribDep *dep, ...);
