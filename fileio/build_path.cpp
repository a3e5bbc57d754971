// Creating directories and missing directory paths.
#include "fileio/build_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_manager.h"
#include "platform/file_primitives.h"
#include "platform/fs_option_values.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr unsigned MAX_FULL_PATH = 1024;
constexpr unsigned MAX_COMPONENT = 255;

void copyFailing(char *failingPath, const std::string &path) {
    if (failingPath != nullptr)
        snprintf(failingPath, FIO_FAILING_PATH_SIZE, "%s", path.c_str());
}

bool isDirectory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool secureType(uint32_t t) {
    switch (t) {
    case 32: case 64: case 128: case 256: case 2048: case 32768: case 131072: case 262144:
    case 2097152:
        return true;
    default:
        return false;
    }
}

// The part of the full path that is never created.
std::string neverCreated(const fileSpec_t *spec) {
    if (spec->bFsIsVMP == 1)
        return spec->volume != nullptr ? spec->volume : "";
    if (spec->bFsIsLocal == 1 && spec->driveLetter != 0)
        return std::string(1, (char)spec->driveLetter) + ":";
    std::string fs = spec->fs != nullptr ? spec->fs : "";
    return fs == "/" ? "" : fs;
}

// A name that would leave the directory it is made below: a ".."
// component, or an empty one between two delimiters.
bool leavesPrefix(const std::string &part, char d) {
    size_t start = !part.empty() && part[0] == d ? 1 : 0;
    while (start <= part.size()) {
        size_t end = part.find(d, start);
        std::string component = part.substr(start, end == std::string::npos ? end : end - start);
        if (component.empty() ? start < part.size() || end != std::string::npos : component == "..")
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

} // namespace

int fioMakeDirectory(const char *path, int) {
    TRACE(TR_FILEOPS, "fioMakeDirectory(%s): Entry.\n", path != nullptr ? path : "");
    if (path == nullptr || path[0] == '\0')
        return 109;
    if (mkdir(path, 0777) == 0)
        return 0;
    return TransErrno(errno, "fioMakeDirectory:mkdir");
}

int fioBuildPath(const char *path) {
    if (path == nullptr || path[0] == '\0')
        return -1;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    int rc = fioMakeDirectory(p.c_str(), 0);
    // An existing directory is what the caller asked for.
    if (rc == 0 || (rc == 108 && isDirectory(p.c_str())))
        return 0;
    if (rc != 104)
        return rc;
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        TRACE(TR_FILEOPS, "fioBuildPath: no parent of '%s'.\n", p.c_str());
        return -1;
    }
    rc = fioBuildPath(p.substr(0, slash).c_str());
    if (rc != 0)
        return rc;
    rc = fioMakeDirectory(p.c_str(), 0);
    return rc == 108 && isDirectory(p.c_str()) ? 0 : rc;
}

int fioMkDirPath(fileSpec_t *spec, char *failingPath) {
    clientOptions *opts = optGetThreadOptionP();
    if (opts != nullptr && opts->casesensitiveaware && !TEST_CASESENSITIVE.set) {
        // A case-corrected directory name of the platform replaces hl when
        // there is one (never on this platform).
        char corrected[MAX_FULL_PATH + 1];
        const char *full = fmGetFullPath(spec);
        if (full != nullptr && psFileCaseDirectory(full, corrected) == 0)
            fmSetPathName(spec, corrected);
    }
    const char *fullPath = fmGetFullPath(spec);
    if (fullPath == nullptr)
        return 102;
    TRACE(TR_FILEOPS, "fioMkDirPath(): Making path %s\n", fullPath);
    if (spec->bFnIsRoot == 1)
        return 0;
    const std::string full = fullPath;
    if (full.size() > MAX_FULL_PATH) {
        copyFailing(failingPath, full);
        return 128;
    }
    const std::string prefix = neverCreated(spec);
    // The part to be made comes from the object's name, which may come from
    // the server: it must stay below the prefix.
    if (full.compare(0, prefix.size(), prefix) == 0 &&
        leavesPrefix(full.substr(prefix.size()), spec->dirDelimiter)) {
        TRACE(TR_FILEOPS, "fioMkDirPath(): refusing path %s\n", full.c_str());
        copyFailing(failingPath, full);
        return 109;
    }
    if (secureType(spec->systemObjectType)) {
        TRACE(TR_FILEOPS, "systemObjectType = %lu\n", (unsigned long)spec->systemObjectType);
        TRACE(TR_FILEOPS, "bIsSecure = %d\n", 1);
    }
    // A temporary file specification for the attribute reads: same file space and
    // settings, hl the part being looked at.
    fileSpec_t *tmp = fmFileSpecDup(spec);
    if (tmp == nullptr)
        return 102;
    fmSetFileName(tmp, "");
    fmSetMntPntFlag(tmp, 0);
    const int follow = fsOptFollowSymbolic() == 1 ? 1 : 0;
    const char d = spec->dirDelimiter;
    // The full path is the composed file-space prefix followed by hl; a
    // shorter path keeps that prefix and a shorter hl.
    const size_t composedPrefix = full.size() - std::min(full.size(), strlen(spec->hl));
    auto readAt = [&](const std::string &path) {
        std::string hl = path.substr(std::min(path.size(), composedPrefix));
        fmSetPathName(tmp, hl.c_str());
        Attrib attrib{};
        int rc = fioGetAttrib(tmp, &attrib, follow);
        return std::make_pair(rc, attrib);
    };
    // Going up: cut components until something exists or the prefix is reached.
    std::string path = full;
    auto [rc, attrib] = readAt(path);
    bool reachedPrefix = false;
    std::vector<std::string> missing;
    while (rc == 104 || rc == 105 || rc == 106 || rc == 286) {
        size_t cut = path.find_last_of(d);
        if (cut == std::string::npos) {
            fmDeleteFileSpec(tmp);
            return 124;
        }
        if (path.size() - cut - 1 > MAX_COMPONENT) {
            copyFailing(failingPath, path);
            fmDeleteFileSpec(tmp);
            return 119;
        }
        missing.push_back(path);
        path.resize(cut);
        if (path.size() <= prefix.size()) {
            reachedPrefix = true;
            break;
        }
        std::tie(rc, attrib) = readAt(path);
    }
    fmDeleteFileSpec(tmp);
    if (reachedPrefix) {
        if (rc != 0 && rc != 104 && rc != 105)
            return rc;
    } else if (rc == 0) {
        if (!S_ISDIR(attrib.mode)) {
            copyFailing(failingPath, path);
            return 126;
        }
    } else {
        return rc;
    }
    // Going down: make each missing directory.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        int mrc = fioMakeDirectory(it->c_str(), secureType(spec->systemObjectType));
        if (mrc == 108) {
            TRACE(TR_FILEOPS, "fioMkDirPath: Directory already exists.\n");
            continue;
        }
        if (mrc != 0) {
            trNlsPrintf(trSrcFile, __LINE__, 20523, it->c_str(), mrc);
            copyFailing(failingPath, *it);
            return mrc == 106 ? 167 : mrc;
        }
    }
    return 0;
}

int fioMkRestorePath(fileSpec_t *spec, Attrib *attrib) {
    Attrib local{};
    Attrib *a = attrib != nullptr ? attrib : &local;
    Attrib probe{};
    int rc = fioGetAttrib(spec, &probe, 0);
    if (rc != 104)
        return rc;
    fileSpec_t *tmp = fmFileSpecDup(spec);
    if (tmp == nullptr)
        return 102;
    if ((a->attrFlags & ATTRIB_FLAG_KIND_MASK) == ATTRIB_KIND_DIR) {
        if (leavesPrefix(spec->ll != nullptr ? spec->ll : "", spec->dirDelimiter)) {
            fmDeleteFileSpec(tmp);
            return 109;
        }
        std::string hl = std::string(spec->hl != nullptr ? spec->hl : "") +
                         (spec->ll != nullptr ? spec->ll : "");
        fmSetPathName(tmp, hl.c_str());
        fmSetFileName(tmp, "");
    }
    rc = fioMkDirPath(tmp, nullptr);
    fmDeleteFileSpec(tmp);
    return rc;
}
