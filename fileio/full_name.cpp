// The full name of a file spec, built once in its pool.
#include <cstring>
#include <initializer_list>
#include <string>

#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"

namespace {

// base followed by the path and the name; the root file space "/" is
// followed by a path that begins with its own separator.
std::string joinName(const char *base, const fileSpec_t *spec) {
    std::string name = base ? base : "";
    for (const char *part : {spec->hlName, spec->llName}) {
        if (part == nullptr || *part == '\0')
            continue;
        if (!name.empty() && name.back() == '/' && part[0] == '/')
            name.pop_back();
        name += part;
    }
    return name;
}

char *keepInPool(fileSpec_t *spec, const std::string &name) {
    char *copy = static_cast<char *>(mpAlloc(spec->poolHandle, (unsigned)name.size() + 1));
    if (copy != nullptr)
        memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

} // namespace

char *fmGetFullName(fileSpec_t *spec) {
    if (spec == nullptr)
        return nullptr;
    if (spec->fullName != nullptr)
        return spec->fullName;
    std::string name = spec->volAliasFlag && spec->actualVolName != nullptr
                           ? std::string(spec->actualVolName)
                           : joinName(spec->fsName, spec);
    spec->fullName = keepInPool(spec, name);
    return spec->fullName;
}

char *fmGetActualFullName(fileSpec_t *spec) {
    if (spec == nullptr)
        return nullptr;
    if (spec->actualVolName == nullptr || spec->actualVolName[0] == '\0')
        return fmGetFullName(spec);
    if (spec->actualFullName != nullptr)
        return spec->actualFullName;
    spec->actualFullName = keepInPool(spec, joinName(spec->actualVolName, spec));
    return spec->actualFullName;
}
