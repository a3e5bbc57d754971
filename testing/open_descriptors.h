// The number of descriptors this process holds open, for tests that check
// a call leaves none behind.
#pragma once

#include <cstddef>
#include <dirent.h>

namespace vudtest {

inline size_t openDescriptorCount() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own
}

} // namespace vudtest
