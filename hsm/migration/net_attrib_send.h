// What the object sender adds to the network attribute header of
// fileio/net_attrib.h (AttribToNet, AttribDepToNetDep): the dependent
// length, and the saved server-side state of an attribute record that is
// read again from the file system.
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"

// Writes length into the header's dependent-length field (big-endian u16
// at offset 3).
void AttribSetDepAttribSize(NetAttribHdr *header, uint16_t length);

// The server-side fields of an attribute record, kept across a re-read of
// the file's attributes.
struct SdAttrSave_t {
    S_mclass *mcP;
    uint32_t mcNum;
    uint32_t cgNum;
    nfDate insDate;
    uint8_t bindBits;     // low three bits of the binding byte
    uint8_t sparseBit;    // flag byte A bit 0x04, 0 or 1
    uint8_t packedFlags;  // bit 0 A 0x80; bits 1-3 B bits 0-2; bit 4 B bit 4
    unsigned char objId[ATTRIBDEP_OBJID_LEN];
    int32_t migState;     // flag byte A bits 0x18 shifted down
    int32_t atime;        // kept only for migration state 3
};

void SaveAttrState(SdAttrSave_t *save, const Attrib *attrib);
void RestoreAttrState(Attrib *attrib, const SdAttrSave_t *save);
