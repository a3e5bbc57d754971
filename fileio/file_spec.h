// The file specification of one object, held in a memory pool of its own.
#pragma once

struct fileSpec_t {
    int poolHandle;      // the specification's own memory pool
    char *fileSpace;     // file-space name
    char *hl;            // high-level path (directory part)
    char *ll;            // low-level name (file name part)
    char *fullName;      // cached full name, null until built
    char *actualVolName; // actual volume name, when the file space stands for one
};
