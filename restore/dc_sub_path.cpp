/*
 * Builds a temporary directory name from a hash of the name and the current second.
 */
#include "restore/dc_sub_path.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

int rcBuildDcSubPath(char *buffer, const char *name, const char *suffix) {
    if (buffer == nullptr)
        return 102;
    if (name == nullptr)
        name = "SUBFILE";
    uint32_t hash = 1;
    // The name "A" gives 1 * 65 = 65, printed as 00000041.
    for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p)
        hash = (hash * *p) % 93512249u;
    sprintf(buffer, "/~zimtemp/%.8x%.8x%s", hash, static_cast<uint32_t>(time(nullptr)),
            suffix != nullptr ? suffix : "");
    return 0;
}
