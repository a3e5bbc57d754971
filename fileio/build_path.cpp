// Creating a directory path with its missing parents.
#include "fileio/build_path.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

static bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int fioBuildPath(const char *path) {
    if (path == nullptr || path[0] == '\0')
        return -1;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (isDirectory(p))
        return 0;
    if (mkdir(p.c_str(), 0755) == 0)
        return 0;
    if (errno == EEXIST)
        return isDirectory(p) ? 0 : EEXIST;
    if (errno != ENOENT)
        return errno;
    // A parent is missing: build it first, then this one.
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        TRACE(TR_FILEOPS, "fioBuildPath: no parent of '%s'.\n", p.c_str());
        return -1;
    }
    int rc = fioBuildPath(p.substr(0, slash).c_str());
    if (rc != 0)
        return rc;
    if (mkdir(p.c_str(), 0755) == 0 || (errno == EEXIST && isDirectory(p)))
        return 0;
    return errno;
}
