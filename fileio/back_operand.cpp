// Backup operands.
#include "fileio/back_operand.h"

#include <climits>
#include <string>
#include <unistd.h>

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "platform/mount_table.h"

namespace {

// The longest mount point that holds the absolute path ("/" holds every one).
std::string holdingMountPoint(const std::string &path) {
    std::string best;
    char **list = GetFSList(0xFFFF);
    if (list == nullptr)
        return path;
    for (char **p = list; *p != nullptr; ++p) {
        std::string mp = *p;
        bool holds = mp == "/" ? !path.empty() && path[0] == '/'
                               : path.compare(0, mp.size(), mp) == 0 &&
                                     (path.size() == mp.size() || path[mp.size()] == '/');
        if (holds && mp.size() > best.size())
            best = mp;
        VUD_FREE(*p);
    }
    VUD_FREE(list);
    return best.empty() ? path : best;
}

} // namespace

fileSpec_t *parseBackOperand(const char *operand, int *rc, int) {
    int dummy;
    if (rc == nullptr)
        rc = &dummy;
    if (operand == nullptr || *operand == '\0') {
        *rc = 109;
        return nullptr;
    }
    std::string path;
    if (operand[0] == '/' || operand[0] == '{') {
        path = operand;
    } else {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            *rc = 128;
            return nullptr;
        }
        path = std::string(cwd) + (StrCmp(cwd, "/") == 0 ? "" : "/") + operand;
    }
    if (path.size() >= PATH_MAX) {
        *rc = 128;
        return nullptr;
    }
    std::string fileSpace, rest;
    if (path[0] == '{') {
        size_t close = path.find('}');
        fileSpace = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        rest = close == std::string::npos ? "" : path.substr(close + 1);
    } else {
        fileSpace = holdingMountPoint(path);
        rest = fileSpace == "/" ? path : path.substr(fileSpace.size());
    }
    size_t lastSlash = rest.rfind('/');
    std::string hl = lastSlash == std::string::npos ? "" : rest.substr(0, lastSlash);
    std::string ll = lastSlash == std::string::npos ? rest : rest.substr(lastSlash);
    fileSpec_t *spec = fmNewFileSpec(fileSpace.c_str(), hl.c_str(), ll.c_str());
    *rc = spec == nullptr ? 102 : 0;
    return spec;
}
