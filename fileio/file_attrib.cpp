// Attributes of local objects, case sensitivity, the virtual-mount-point
// check and the expansion of cell-relative prefixes.
#include "fileio/file_attrib.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "fileio/small_file_ops.h"
#include "foundation/strings.h"
#include "platform/automount.h"
#include "platform/file_primitives.h"
#include "platform/fs_option_values.h"

int fioGetAttrib(fileSpec_t *spec, Attrib *attrib, int follow) {
    const char *fullName = fmGetActualFullName(spec);
    if (fullName == nullptr)
        return 102;
    std::string name = fullName;
    struct stat st;
    int rc = follow == 1 ? stat(name.c_str(), &st) : lstat(name.c_str(), &st);
    if (rc != 0)
        return TransErrno(errno, "fioGetAttrib");
    attrib->objSize = (uint64_t)st.st_size;
    attrib->mode = st.st_mode;
    attrib->uid = st.st_uid;
    uint16_t flags = attrib->attrFlags & ~(ATTRIB_FLAG_KIND_MASK | ATTRIB_FLAG_LINK_MASK);
    if (S_ISLNK(st.st_mode))
        flags |= ATTRIB_KIND_FILE | ATTRIB_FLAG_LINK;
    else if (S_ISDIR(st.st_mode))
        flags |= ATTRIB_KIND_DIR | ATTRIB_FLAG_DIR_NO_MOUNTS;
    else
        flags |= ATTRIB_KIND_FILE;
    attrib->attrFlags = flags;
    attrib->os = ATTRIB_OS_UNIX;
    attrib->build = ATTRIB_BUILD_LEVEL;
    attrib->mod = ATTRIB_MOD_LEVEL;
    attrib->dep.version = ATTRIBDEP_VERSION_CURRENT;
    return 0;
}

int fioFsIsCaseSensitive(uint32_t, const char *, int) {
    return 1;
}

int fioCheckIfVmp(const char *path) {
    if (!IsVirtual(path))
        return 0;
    return fsIsVmpValid(path, fsOptFollowSymbolic() == 1 ? 1 : 0, 0);
}

int fioFileSpaceExpand(const char *path, char *out) {
    if (path == nullptr || out == nullptr)
        return 0;
    const char *prefix = nullptr;
    if (StrnCmp(path, "/.:/", 4) == 0)
        prefix = "/.:";
    else if (StrnCmp(path, "/:/", 3) == 0)
        prefix = "/:";
    if (prefix == nullptr)
        return 0;
    // The prefix is resolved by name; the working directory is never changed.
    char real[PATH_MAX];
    struct stat st;
    if (realpath(prefix, real) != nullptr && stat(real, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string expanded = std::string(real) + (path + StrLen(prefix));
        if (expanded.size() < PATH_MAX)
            memcpy(out, expanded.c_str(), expanded.size() + 1);
    }
    return 0;
}
