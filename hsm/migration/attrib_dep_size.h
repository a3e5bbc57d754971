// The dependent length of a network attribute header, as the migration
// data sender records it after writing the dependent block.
#pragma once

#include <cstdint>

struct NetAttribHdr;

// Writes length into the header's dependent-length field (big-endian u16
// at offset 3).
void AttribSetDepAttribSize(NetAttribHdr *header, uint16_t length);
