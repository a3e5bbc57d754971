// What the system knows about the machine and the running program.
#pragma once

#include <cstdint>

struct dsSystemInfo_t {
    int32_t expandCellPrefixes[2];
    char osLevel[10];
    char osDescription[64];
    int argc;
    char **argv;
    void *privileges;
    unsigned char machineId[16];
    int machineIdStatus;
    char *programDir; // the running program's directory, with a trailing "/"
};

dsSystemInfo_t *dsGetSystemInfo();
