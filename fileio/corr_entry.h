// One entry of the file-space correspondence table: what the file-access
// layer keeps about a file space it has met.
#pragma once

#include <cstdint>

struct corrSEntry_t {
    uint16_t fsTypeCode; // file-system type code of the file space, 0xFFFF when not known
};
