// The dependent length of a network attribute header and the saved
// server-side state of an attribute record.
#include "hsm/migration/net_attrib_send.h"

#include <cstring>

// Writes one length field of a network header and carries the server-side fields of an attribute
// record across a re-read of the file. SaveAttrState gathers them from the record into a
// SdAttrSave_t, and RestoreAttrState puts them back into the record once it has been read again.
// The two share one packing of the flag bits, so a change to either needs the matching change in
// the other.
void AttribSetDepAttribSize(NetAttribHdr *header, uint16_t length) {
    if (header == nullptr)
        return;
    header->bytes[3] = static_cast<unsigned char>(length >> 8);
    header->bytes[4] = static_cast<unsigned char>(length);
}

namespace {

constexpr uint8_t MIGSTATE_KEEPS_ATIME = 3;

} // namespace

void SaveAttrState(SdAttrSave_t *save, const Attrib *attrib) {
    // Leaves atime at 0 for the migration states that do not save it.
    memset(save, 0, sizeof(*save));
    save->mcP = attrib->mcP;
    save->mcNum = attrib->mcNum;
    save->cgNum = attrib->cgNum;
    save->insDate = attrib->insDate;
    save->bindBits = attrib->bindInfo & ATTRIB_BIND_STATE_MASK;
    save->sparseBit = (attrib->flagsA & ATTRIB_A_SPARSE) ? 1 : 0;
    uint8_t packed = 0;
    if (attrib->flagsA & ATTRIB_A_ENCRYPTED)
        packed |= 0x01;
    // Low bits 101 of flagsB land in bits 1 to 3 of the packed byte, as 0x0A.
    packed |= static_cast<uint8_t>((attrib->flagsB & 0x07) << 1);
    if (attrib->flagsB & ATTRIB_B_CLIENT_DEDUP)
        packed |= 0x10;
    save->packedFlags = packed;
    memcpy(save->objId, attrib->dep.objId, ATTRIBDEP_OBJID_LEN);
    save->migState = (attrib->flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
    if (save->migState == MIGSTATE_KEEPS_ATIME)
        save->atime = attrib->dep.atime;
}

void RestoreAttrState(Attrib *attrib, const SdAttrSave_t *save) {
    attrib->mcP = save->mcP;
    attrib->mcNum = save->mcNum;
    attrib->cgNum = save->cgNum;
    attrib->insDate = save->insDate;
    attrib->bindInfo = static_cast<uint8_t>((attrib->bindInfo & ~ATTRIB_BIND_STATE_MASK) |
                                            (save->bindBits & ATTRIB_BIND_STATE_MASK));
    // Only the saved bits are cleared, so the rest of flagsA stays as the re-read set it.
    uint8_t a = attrib->flagsA &
                static_cast<uint8_t>(~(ATTRIB_A_SPARSE | ATTRIB_A_ENCRYPTED | ATTRIB_A_MIGSTATE_MASK));
    if (save->sparseBit)
        a |= ATTRIB_A_SPARSE;
    if (save->packedFlags & 0x01)
        a |= ATTRIB_A_ENCRYPTED;
    a |= static_cast<uint8_t>((save->migState << ATTRIB_A_MIGSTATE_SHIFT) & ATTRIB_A_MIGSTATE_MASK);
    attrib->flagsA = a;
    uint8_t b = attrib->flagsB & static_cast<uint8_t>(~0x1F);
    b |= static_cast<uint8_t>((save->packedFlags >> 1) & 0x07);
    if (save->packedFlags & 0x10)
        b |= ATTRIB_B_CLIENT_DEDUP;
    attrib->flagsB = b;
    memcpy(attrib->dep.objId, save->objId, ATTRIBDEP_OBJID_LEN);
    // In other states the atime just read must stand, since the saved one is merely zero.
    if (save->migState == MIGSTATE_KEEPS_ATIME)
        attrib->dep.atime = save->atime;
}
