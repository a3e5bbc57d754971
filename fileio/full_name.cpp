// The full name of a file specification, built once in its pool.
#include <cstring>
#include <initializer_list>
#include <string>

#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"

char *fmGetFullName(fileSpec_t *spec) {
    if (spec == nullptr)
        return nullptr;
    if (spec->fullName != nullptr)
        return spec->fullName;
    std::string name;
    if (spec->volAliasFlag && spec->actualVolName != nullptr) {
        name = spec->actualVolName;
    } else {
        name = spec->fsName ? spec->fsName : "";
        for (const char *part : {spec->hlName, spec->llName}) {
            if (part == nullptr || *part == '\0')
                continue;
            // The root file space "/" is followed by a path that begins with
            // its own separator.
            if (!name.empty() && name.back() == '/' && part[0] == '/')
                name.pop_back();
            name += part;
        }
    }
    char *copy = static_cast<char *>(mpAlloc(spec->poolHandle, (unsigned)name.size() + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, name.c_str(), name.size() + 1);
    spec->fullName = copy;
    return copy;
}
