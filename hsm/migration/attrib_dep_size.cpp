/*
 * Stores a 16-bit length high byte first in an attribute header: 0x0123 puts 0x01 in bytes[3] and
 * 0x23 in bytes[4].
 */
#include "hsm/migration/attrib_dep_size.h"

#include "fileio/net_attrib.h"

void AttribSetDepAttribSize(NetAttribHdr *header, uint16_t length) {
    if (header == nullptr)
        return;
    header->bytes[3] = static_cast<unsigned char>(length >> 8);
    header->bytes[4] = static_cast<unsigned char>(length);
}
