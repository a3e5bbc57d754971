// Run-time loading of shared libraries and plug-ins.
//
// The loader takes a path, not a descriptor, so a privileged process makes
// the path itself trustworthy before it hands it over: the path is resolved
// (no symbolic link is left in it), the directory and the file are opened and
// checked through their descriptors, and every directory above is checked so
// that nobody but root can rename or replace any part of the path between the
// check and the load.
#include "foundation/library_loader.h"

#include "messages/trace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Owned by root and writable by nobody else.
bool rootOnly(const struct stat &st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Closes a descriptor when the scope ends.
struct Descriptor {
    int fd;
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

// Empty when a privileged process may load the library at path; otherwise
// why not.  resolved receives the path without symbolic links.
std::string checkTrustedLibrary(const char *path, std::string &resolved) {
    if (path[0] != '/')
        return std::string(path) + " is not an absolute path";
    char real[PATH_MAX];
    if (!realpath(path, real))
        return std::string(path) + ": " + strerror(errno);
    resolved = real;

    size_t slash = resolved.rfind('/');
    std::string dir = slash == 0 ? "/" : resolved.substr(0, slash);
    std::string base = resolved.substr(slash + 1);

    Descriptor dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (dirFd.fd < 0 || fstat(dirFd.fd, &st) != 0)
        return dir + ": " + strerror(errno);
    if (!rootOnly(st))
        return "the directory " + dir + " is not owned by root or can be written by others";

    Descriptor fileFd(openat(dirFd.fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fileFd.fd < 0 || fstat(fileFd.fd, &st) != 0)
        return resolved + ": " + strerror(errno);
    if (!S_ISREG(st.st_mode))
        return resolved + " is not a regular file";
    if (!rootOnly(st))
        return resolved + " is not owned by root or can be written by others";

    // The directories above: root's, and closed to others unless sticky (a
    // sticky directory lets nobody else rename root's entries in it).
    while (dir != "/") {
        dir = dir.substr(0, dir.rfind('/'));
        if (dir.empty())
            dir = "/";
        if (lstat(dir.c_str(), &st) != 0)
            return dir + ": " + strerror(errno);
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
            return "the directory " + dir + " is not owned by root or can be written by others";
    }
    return std::string();
}

} // namespace

int psRunsPrivileged() {
    return geteuid() == 0 || getauxval(AT_SECURE) != 0;
}

void *psLibraryLoad(const char *path, int mode) {
    if (!path || !*path)
        return nullptr;
    std::string resolved = path;
    if (psRunsPrivileged() && strchr(path, '/')) {
        std::string refusal = checkTrustedLibrary(path, resolved);
        if (!refusal.empty()) {
            TRACE(TR_FS, "dlopen() of %s failed.\n", path);
            TRACE(TR_FS, "%s.\n", refusal.c_str());
            return nullptr;
        }
    }
    void *handle = dlopen(resolved.c_str(), mode);
    if (!handle) {
        const char *why = dlerror();
        TRACE(TR_FS, "dlopen() of %s failed.\n", path);
        TRACE(TR_FS, "%s.\n", why ? why : "unknown error");
    }
    return handle;
}

bool psPluginIsValid(const char *path, int **handle) {
    void *library = psLibraryLoad(path, RTLD_NOW | RTLD_GLOBAL);
    if (handle)
        *handle = static_cast<int *>(library);
    if (!library)
        return false;
    dlerror();
    return dlsym(library, "piQueryApp") != nullptr;
}

void *psGetProcAddress(int *handle, const char *name) {
    dlerror();
    void *address = handle && name ? dlsym(handle, name) : nullptr;
    if (!address) {
        const char *why = dlerror();
        TRACE(TR_FS, "dlsym() of %s failed.\n", name ? name : "(null)");
        TRACE(TR_FS, "%s.\n", why ? why : "no such symbol");
    }
    return address;
}

int psPluginUnload(int *handle) {
    if (!handle)
        return -1;
    return dlclose(handle) == 0 ? 0 : -1;
}
