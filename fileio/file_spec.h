// The file specification of one object, held in a memory pool of its own.
#pragma once

struct fileSpec_t {
    int poolHandle;      // the specification's own memory pool
    char *actualVolName; // actual volume name, when the file space stands for one
};
