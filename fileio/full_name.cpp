// The composed names of a file specification: full name, full path, the
// NetWare form, the braced form and the actual forms under a volume alias.
// The first three are cached in the file specification's pool.
#include <cstring>
#include <string>

#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"

namespace {

// Composes the names of a file specification from its parts and keeps the results in the
// specification's memory pool. For the full and actual names the parts are gathered in a Parts
// value, joined by composeName or composePath, and copied into the pool. Full name, full path and
// NetWare name are then returned unchanged while their valid flag is 1, so code that changes a
// part has to clear the flags. The actual names under an alias are composed at each call.
const char *orEmpty(const char *text) {
    return text != nullptr ? text : "";
}

// The copy belongs to the pool, so callers do not free it. Null when the pool gives no memory.
char *keepInPool(fileSpec_t *spec, const std::string &name) {
    char *copy = static_cast<char *>(mpAlloc(spec->memPool, (unsigned)name.size() + 1));
    if (copy != nullptr)
        memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

// The parts a composition reads: the real ones, or under a volume alias the
// actual ones in their place.
struct Parts {
    std::string fs, volume, hl, ll;
    uint8_t drive;
};

Parts plainParts(const fileSpec_t *spec) {
    return {orEmpty(spec->fs), orEmpty(spec->volume), orEmpty(spec->hl), orEmpty(spec->ll),
            spec->driveLetter};
}

// Only file space, volume and drive are replaced; the high-level and low-level names are the same
// in both sets.
Parts actualParts(const fileSpec_t *spec) {
    return {orEmpty(spec->actualVolName), orEmpty(spec->actualVolume), orEmpty(spec->hl),
            orEmpty(spec->ll), spec->actualDriveLetter};
}

// The file space leaves no prefix when it is the lone delimiter and the
// high-level name begins with the delimiter itself.
bool prefixNeeded(const fileSpec_t *spec, const Parts &p) {
    // File space "/" with high-level name "/home" would otherwise give "//home"; with an empty
    // high-level name the "/" stays.
    const std::string d = spec->dirDelimiterStr;
    return !(p.fs == d && !p.hl.empty() && p.hl[0] == spec->dirDelimiter);
}

// The volume of a virtual mount point, the drive of a local drive, else
// the file space.
std::string prefixOf(const fileSpec_t *spec, const Parts &p) {
    if (spec->bFsIsVMP == 1) {
        // Works on a copy, so the volume in the specification keeps its second character.
        std::string v = p.volume;
        if (v.size() >= 2)
            v[1] = '/';
        return v;
    }
    if (spec->bFsIsLocal == 1 && p.drive != 0)
        return std::string(1, (char)p.drive) + ":";
    return p.fs;
}

std::string composeName(const fileSpec_t *spec, const Parts &p, bool starRule) {
    const std::string d = spec->dirDelimiterStr;
    std::string name;
    if (spec->bUseVolAlias == 1)
        name = p.fs;
    else if (prefixNeeded(spec, p))
        name = prefixOf(spec, p);
    // "/fs", "*" and "/b" give "/fs/b"; without a low-level name the "*" stays.
    const bool skipHl = starRule && p.hl == "*" && !p.ll.empty();
    const std::string hl = skipHl ? "" : p.hl;
    if (name != d)
        return name + hl + p.ll;
    // The prefix is the lone delimiter here: "/" with only "/b" gives "/b", not "//b", and with
    // both names empty the delimiter itself remains.
    if (p.hl.empty() && !p.ll.empty())
        return p.ll;
    if (!p.hl.empty())
        return hl + p.ll;
    return name;
}

std::string composePath(const fileSpec_t *spec, const Parts &p, bool allTypes) {
    const std::string d = spec->dirDelimiterStr;
    const std::string server = std::string(orEmpty(spec->serverName)) + spec->srvDelimiterStr;
    const bool needed = prefixNeeded(spec, p);
    std::string path;
    // The first match wins: an alias comes before the server forms, and the local prefix comes
    // last.
    if (spec->bUseVolAlias == 1)
        path = p.fs;
    else if (spec->tsaType == FS_TSA_NTW_SERVER)
        path = server + (needed ? p.fs : "");
    else if (spec->tsaType == FS_TSA_NDS)
        path = server + "NDS:";
    else if (allTypes && spec->tsaType == FS_TSA_SERVER_INFO)
        path = server + "SERVER SPECIFIC INFO:";
    else if (needed)
        path = prefixOf(spec, p);
    if (path != d)
        return path + p.hl;
    return p.hl.empty() ? path : p.hl;
}

// An empty name and a lone delimiter both count as root, hence the limit of 1. Paths leave the
// low-level name out of the test.
void setRootFlag(fileSpec_t *spec, bool withLl) {
    spec->bFnIsRoot =
        strlen(orEmpty(spec->hl)) <= 1 && (!withLl || strlen(orEmpty(spec->ll)) <= 1) ? 1 : 0;
}

// Reverses the directory-services name in a pool copy.
char *reversedInPool(fileSpec_t *spec, const std::string &name, size_t from) {
    // Reversing starts at the given offset, so text before it, such as a server name, keeps its
    // order.
    char *copy = keepInPool(spec, name);
    if (copy != nullptr && fmNDSReverse(copy + from) != 0)
        return nullptr;
    return copy;
}

} // namespace

// Gives the leaf of an object directly below the open base directory: "/b" gives "b". The leaf
// points into the low-level name and is no copy; on false both outputs stay untouched.
bool fmBaseRelative(const fileSpec_t *spec, int *dirFd, const char **leaf) {
    if (spec == nullptr || spec->baseDirFd < 0 || (spec->hl != nullptr && spec->hl[0] != 0) ||
        spec->ll == nullptr || spec->ll[0] != spec->dirDelimiter)
        return false;
    const char *name = spec->ll + 1;
    if (name[0] == 0 || strchr(name, spec->dirDelimiter) != nullptr ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    *dirFd = spec->baseDirFd;
    *leaf = name;
    return true;
}

char *fmGetFullName(fileSpec_t *spec) {
    if (spec == nullptr)
        return nullptr;
    if (spec->bFullNameValid == 1)
        return spec->fullName;
    std::string name = composeName(spec, plainParts(spec), true);
    if (strstr(orEmpty(spec->fs), "\\\\?\\") != nullptr && orEmpty(spec->hl)[0] == '\0' &&
        orEmpty(spec->ll)[0] == '\0')
        name += '\\';
    char *copy = spec->nameSpace == 8 ? reversedInPool(spec, name, 0) : keepInPool(spec, name);
    if (copy == nullptr)
        return nullptr;
    // Set only once the copy exists, so the next call tries again after a failure.
    spec->fullName = copy;
    spec->bFullNameValid = 1;
    setRootFlag(spec, true);
    return copy;
}

char *fmGetFullPath(fileSpec_t *spec) {
    if (spec == nullptr)
        return nullptr;
    if (spec->bFullPathValid == 1)
        return spec->fullPath;
    char *copy = keepInPool(spec, composePath(spec, plainParts(spec), true));
    if (copy == nullptr)
        return nullptr;
    spec->fullPath = copy;
    spec->bFullPathValid = 1;
    setRootFlag(spec, false);
    return copy;
}

char *fmGetActualFullName(fileSpec_t *spec) {
    if (spec == nullptr)
        return nullptr;
    if (spec->bUseVolAlias != 1)
        return fmGetFullName(spec);
    // The star rule is off, so a high-level name "*" stays in the actual name.
    std::string name = composeName(spec, actualParts(spec), false);
    char *copy = spec->nameSpace == 8 ? reversedInPool(spec, name, 0) : keepInPool(spec, name);
    if (copy == nullptr)
        return nullptr;
    spec->actualFullName = copy;
    setRootFlag(spec, true);
    return copy;
}

char *fmGetActualFullPath(fileSpec_t *spec) {
    if (spec == nullptr)
        return nullptr;
    if (spec->bUseVolAlias != 1)
        return fmGetFullPath(spec);
    char *copy = keepInPool(spec, composePath(spec, actualParts(spec), false));
    if (copy == nullptr)
        return nullptr;
    spec->actualFullPath = copy;
    setRootFlag(spec, false);
    return copy;
}

char *fmGetNTWFullName(fileSpec_t *spec) {
    if (spec == nullptr)
        return nullptr;
    if (spec->bNtwFullNameValid == 1)
        return spec->ntwFullName;
    const std::string fs = orEmpty(spec->fs), hl = orEmpty(spec->hl), ll = orEmpty(spec->ll);
    const bool fsTakesPart = !(fs == spec->dirDelimiterStr && !(hl.empty() && ll.empty()));
    std::string name;
    // A file space that begins with "/" gets no server name and loses that slash below: "/vol",
    // "/a" and "/b" give "vol/a/b".
    if (fs.empty() || fs[0] != '/')
        name = std::string(orEmpty(spec->serverName)) + "\\";
    const size_t serverPart = name.size();
    if (fsTakesPart) {
        if (spec->bUseVolAlias == 1)
            name += orEmpty(spec->actualVolName);
        else
            name += fs.empty() || fs[0] != '/' ? fs : fs.substr(1);
    }
    name += hl + ll;
    char *copy = spec->nameSpace == 8 ? reversedInPool(spec, name, serverPart)
                                      : keepInPool(spec, name);
    if (copy == nullptr)
        return nullptr;
    spec->ntwFullName = copy;
    spec->bNtwFullNameValid = 1;
    return copy;
}

// The prefix is kept even when it is the lone delimiter: "/", "/a" and "/b" give "{/}/a/b". The
// specification must not be null.
char *fmGetFullBracedName(fileSpec_t *spec) {
    Parts p = plainParts(spec);
    return keepInPool(spec, "{" + prefixOf(spec, p) + "}" + p.hl + p.ll);
}

// Returns the specification's own string, not a copy, and it may be null.
const char *fmGetActualFileSpace(const fileSpec_t *spec) {
    if (spec == nullptr)
        return nullptr;
    if (spec->bUseVolAlias == 1)
        return spec->actualVolName;
    if (spec->tsaType == FS_TSA_NDS)
        return spec->volume;
    return spec->fs;
}
