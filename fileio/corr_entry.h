// The entry of a file space in the client file-space table, as far as the
// file-access layer reads it.
#pragma once

#include <cstdint>

struct _CorrCInfo {
    uint16_t fsTypeCode;        // file-system type code of the file space, 0xFFFF when not known
    int32_t bIsFSCaseSensitive; // names of the file system are case-sensitive
};
