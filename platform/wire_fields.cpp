// Conversion of the platform-dependent attributes to and from their network
// form.
#include "platform/wire_fields.h"

#include <cstring>

#include "fileio/net_attrib.h"
#include "messages/trace.h"

// Packs the platform-dependent attributes into one fixed block for sending and rebuilds them from
// a received one, field by field at the ADN_ offsets. Both directions look at the version first,
// because the local-backup form goes to its own converters. The receiving side clears the target,
// pads the input with zeros, and then picks one of three layouts: the foreign seven-field one, the
// local-backup one, or the Unix one, where higher versions carry more fields.
static const char trSrcFile[] = __FILE_NAME__;

// Fills the whole layout whatever dep->version says; the receiver's version checks decide which of
// the later fields are used. localOnly, localOnly2 and hasMetadata are not sent.
int transCliAttribDep(unsigned char *out, const AttribDep *dep) {
    if (dep->version == ATTRIBDEP_VERSION_LOCALBKUP)
        return lbDepAttibToNet(out, &dep->localBkup);

    out[ADN_VERSION] = dep->version;
    SetFour(out + ADN_INODE, dep->inode);
    SetFour(out + ADN_MODE, dep->mode);
    SetFour(out + ADN_UID, dep->uid);
    SetFour(out + ADN_GID, dep->gid);
    SetFour(out + ADN_MTIME, static_cast<unsigned>(dep->mtime));
    SetFour(out + ADN_CTIME, static_cast<unsigned>(dep->ctime));
    SetFour(out + ADN_ACLSIZE, dep->aclSize);
    SetFour(out + ADN_ATIME, static_cast<unsigned>(dep->atime));
    // The cast keeps the low 32 bits: 0x100000005 units travel as 5.
    SetFour(out + ADN_SIZEKB, static_cast<unsigned>(dep->sizeKB));
    memcpy(out + ADN_OBJID, dep->objId, ATTRIBDEP_OBJID_LEN);
    SetFour(out + ADN_ACLCHECKSUM, dep->aclChecksum);
    SetFour(out + ADN_DEVMAJOR, dep->devMajor);
    SetFour(out + ADN_DEVMINOR, dep->devMinor);
    out[ADN_LINKFLAG] = dep->linkFlag;
    SetTwo(out + ADN_FIELD16A, dep->field16a);
    SetTwo(out + ADN_FIELD16B, dep->field16b);
    // Bytes 82 to 89 are written explicitly because out is not cleared beforehand; otherwise old
    // buffer contents would be sent.
    SetFour(out + ADN_ZERO1, 0);
    SetFour(out + ADN_ZERO2, 0);
    SetEight(out + ADN_XATTRSIZE, dep->xattrSize);
    SetFour(out + ADN_XATTRCHECKSUM, dep->xattrChecksum);
    SetEight(out + ADN_FIELD64, dep->field64);
    SetFour(out + ADN_FIELD32, dep->field32);
    return ATTRIBDEP_NET_LEN;
}

int transSrvAttribDep(const NetAttribHdr *header, Attrib *attrib, const unsigned char *in,
                      int length) {
    AttribDep *dep = &attrib->dep;
    // Must come before parsing: a field that the received version does not carry keeps this zero,
    // such as devMajor in a version 1 block.
    memset(dep, 0, sizeof *dep);

    // Parse from a zero-filled copy of what was received, so that a short
    // block never makes us read past its end.
    unsigned char b[ATTRIBDEP_NET_LEN] = {};
    // A null or empty block leaves b all zero. Of a 40-byte block, sizeKB (bytes 33 to 36) is
    // complete, while objId gets 3 received bytes and 25 zeros.
    if (in && length > 0)
        memcpy(b, in, length < ATTRIBDEP_NET_LEN ? length : ATTRIBDEP_NET_LEN);

    // This tests the header's version, not the version byte of the block, which the older layout
    // does not have.
    if (header->version() <= 4 || header->depKind() != NETATTRIB_DEPKIND_UNIX) {
        // An older client or another platform: seven 32-bit fields from the
        // start of the block.
        attrib->attrFlags |= ATTRIB_FLAG_FOREIGN;
        // Set by hand, as this layout starts directly with the inode at byte 0.
        dep->version = ATTRIBDEP_VERSION_CURRENT;
        dep->inode = GetFour(b + 0);
        dep->mode = GetFour(b + 4);
        dep->uid = GetFour(b + 8);
        dep->gid = GetFour(b + 12);
        dep->mtime = static_cast<int32_t>(GetFour(b + 16));
        dep->ctime = static_cast<int32_t>(GetFour(b + 20));
        dep->aclSize = GetFour(b + 24);
        // Rounded up without overflowing near the top of the range.
        dep->sizeKB = attrib->objSize / 1024 + (attrib->objSize % 1024 != 0);
        return 0;
    }

    unsigned char version = b[ADN_VERSION];
    if (version == ATTRIBDEP_VERSION_LOCALBKUP) {
        lbNetToDepAttib(&dep->localBkup, b, version);
        // Set after the conversion, so the 201 that transCliAttribDep tests is in place whatever
        // the converter stored.
        dep->version = version;
        return 0;
    }

    // Each threshold names the last version without the fields: device numbers start at version 2,
    // the 16-bit pair at 5, the extended-attribute totals at 7, and field64 and field32 at 8.
    if (version > 1) {
        dep->devMajor = GetFour(b + ADN_DEVMAJOR);
        dep->devMinor = GetFour(b + ADN_DEVMINOR);
    }
    dep->version = version;
    dep->inode = GetFour(b + ADN_INODE);
    dep->mode = GetFour(b + ADN_MODE);
    dep->uid = GetFour(b + ADN_UID);
    dep->gid = GetFour(b + ADN_GID);
    dep->mtime = static_cast<int32_t>(GetFour(b + ADN_MTIME));
    dep->ctime = static_cast<int32_t>(GetFour(b + ADN_CTIME));
    dep->aclSize = GetFour(b + ADN_ACLSIZE);
    dep->atime = static_cast<int32_t>(GetFour(b + ADN_ATIME));
    dep->sizeKB = GetFour(b + ADN_SIZEKB);
    memcpy(dep->objId, b + ADN_OBJID, ATTRIBDEP_OBJID_LEN);
    dep->aclChecksum = GetFour(b + ADN_ACLCHECKSUM);
    dep->linkFlag = b[ADN_LINKFLAG];
    if (version > 4) {
        dep->field16a = static_cast<uint16_t>(GetTwo(b + ADN_FIELD16A));
        dep->field16b = static_cast<uint16_t>(GetTwo(b + ADN_FIELD16B));
    }
    if (version > 6) {
        dep->xattrSize = GetEight(b + ADN_XATTRSIZE);
        dep->xattrChecksum = GetFour(b + ADN_XATTRCHECKSUM);
    }
    if (version > 7) {
        dep->field64 = GetEight(b + ADN_FIELD64);
        dep->field32 = GetFour(b + ADN_FIELD32);
    }
    // A higher version is only traced: the fields known up to version 8 have been taken and the
    // received number stays in dep->version.
    if (version > 8)
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL | TR_FIOATTRIBS,
                     "transSrvAttribDep(): ==============>Attrib type unknown (%d): continuing "
                     "<==============\n",
                     version);
    return 0;
}

int psCrossClientCnvtAttribs(AttribDep *dep, ...) {
    memset(dep, 0, sizeof *dep);
    return 922;
}
