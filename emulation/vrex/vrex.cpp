// The cluster file system's attribute-buffer calls on a plain Linux file
// system: the buffer of a file is kept in one extended attribute of it.
// "trusted.vrex.attrs" is used where the caller may write the trusted
// namespace (CAP_SYS_ADMIN); any other caller gets "user.vrex.attrs".
// Reading looks at the trusted name first, so a privileged reader also finds
// a buffer that an unprivileged writer left.
#include "emulation/vrex/vrex.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <sys/xattr.h>
#include <sys/stat.h>

namespace {

const char kTrustedName[] = "trusted.vrex.attrs";
const char kUserName[] = "user.vrex.attrs";

uint32_t getLE32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// How a call reaches the attributes of its descriptor: not yet known,
// by fgetxattr, or through the descriptor's /proc/self/fd link.
enum class Route { Unknown, Direct, Link };

// fgetxattr of the open file fd.  A descriptor opened as a location only
// (O_PATH) is read through its /proc/self/fd link where the kernel refuses
// it (EBADF): the link names the very file the descriptor holds.  *route
// keeps what the first read of a call found for the descriptor, so that
// its further reads go the same way at once.
ssize_t readAttr(int fd, const char *name, void *value, size_t size, Route *route) {
    char link[32];
    if (*route == Route::Link) {
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        return getxattr(link, name, value, size);
    }
    ssize_t got = fgetxattr(fd, name, value, size);
    if (got >= 0 || errno != EBADF) {
        *route = Route::Direct;
        return got;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH) == 0) {
        errno = EBADF;
        return -1;
    }
    *route = Route::Link;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return getxattr(link, name, value, size);
}

bool missing(int err) {
    return err == ENODATA || err == ENOTSUP || err == EPERM;
}

// The name that holds the file's buffer and its length, or -1 with errno
// EINVAL when the file has none.
ssize_t findBuffer(int fd, const char **name, Route *route) {
    for (const char *candidate : {kTrustedName, kUserName}) {
        ssize_t len = readAttr(fd, candidate, nullptr, 0, route);
        if (len >= 0) {
            *name = candidate;
            return len;
        }
        if (!missing(errno))
            return -1;
    }
    errno = EINVAL;
    return -1;
}

} // namespace

extern "C" int vrex_fgetattrs(int fileDesc, int flags, void *bufferP, int bufferSize,
                              int *attrSizeP) {
    if (flags != 0 || bufferSize < 0 || attrSizeP == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Route route = Route::Unknown;
    for (;;) {
        const char *name = nullptr;
        ssize_t len = findBuffer(fileDesc, &name, &route);
        if (len < 0)
            return -1;
        if (bufferP == nullptr || len > bufferSize) {
            *attrSizeP = (int)len;
            errno = ENOSPC;
            return -1;
        }
        ssize_t got = readAttr(fileDesc, name, bufferP, (size_t)bufferSize, &route);
        if (got >= 0) {
            *attrSizeP = (int)got;
            return 0;
        }
        // The buffer changed between the two calls: look again.
        if (errno != ERANGE && errno != ENODATA)
            return -1;
    }
}

extern "C" int vrex_fputattrswithpathname(int fileDesc, int flags, void *bufferP, const char *) {
    if (flags != 0 && flags != VREX_PUTATTRS_COMMIT_IMMUTABILITY &&
        flags != VREX_PUTATTRS_DEFER_IMMUTABILITY) {
        errno = EINVAL;
        return -1;
    }
    if (bufferP == nullptr) {
        for (const char *name : {kTrustedName, kUserName})
            if (fremovexattr(fileDesc, name) != 0 && !missing(errno))
                return -1;
        return 0;
    }
    const auto *bytes = static_cast<const unsigned char *>(bufferP);
    uint32_t length = getLE32(bytes + 4);
    if (getLE32(bytes) != VREX_ATTRS_MAGIC || length < VREX_ATTRS_HEADER_LEN ||
        length > VREX_ATTRS_MAX_LEN) {
        errno = EINVAL;
        return -1;
    }
    if (fsetxattr(fileDesc, kTrustedName, bufferP, length, 0) == 0) {
        // A copy that an unprivileged writer left under the user name is stale now.
        fremovexattr(fileDesc, kUserName);
        return 0;
    }
    if (errno == EPERM && fsetxattr(fileDesc, kUserName, bufferP, length, 0) == 0)
        return 0;
    if (errno == ENOTSUP)
        errno = EOPNOTSUPP;
    return -1;
}

extern "C" int vrex_stat(const char *path, struct stat *statP) {
    if (path == nullptr || statP == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return lstat(path, statP);
}
