// Volume specs.
#include "fileio/vol_spec.h"

#include <cstdio>

void fmSetVolFileSpace(volSpec_t *vol, const char *fileSpace) {
    if (vol == nullptr)
        return;
    snprintf(vol->fileSpace, sizeof vol->fileSpace, "%s", fileSpace ? fileSpace : "");
}
