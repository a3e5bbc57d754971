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
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const char kTrustedName[] = "trusted.vrex.attrs";
const char kUserName[] = "user.vrex.attrs";

// The names of a file with a few attributes fit here; a longer list is not
// read whole (the names are asked one by one instead).
constexpr size_t kListBytes = 4096;

// Rounds of one call when the buffer keeps changing under it.
constexpr int kRounds = 64;

uint32_t getLE32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// How a call reaches the attributes of its descriptor: by fgetxattr, or, for
// a descriptor opened as a location only (O_PATH), which the kernel refuses
// to fgetxattr, through the descriptor's /proc/self/fd link: the link names
// the very file the descriptor holds.
struct Access {
    int fd = -1;
    bool viaLink = false;
    char link[32] = {};
};

// -1 with errno EBADF for a descriptor that is no open file.
int accessOf(int fd, Access *access) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    access->fd = fd;
    access->viaLink = (flags & O_PATH) != 0;
    if (access->viaLink)
        snprintf(access->link, sizeof access->link, "/proc/self/fd/%d", fd);
    return 0;
}

ssize_t readAttr(const Access &access, const char *name, void *value, size_t size) {
    if (access.viaLink)
        return getxattr(access.link, name, value, size);
    return fgetxattr(access.fd, name, value, size);
}

bool missing(int err) {
    return err == ENODATA || err == ENOTSUP || err == EPERM;
}

// The name that holds the file's buffer, asking each name in turn, and its
// length; -1 with errno EINVAL when the file has none.
ssize_t probeBuffer(const Access &access, const char **name) {
    for (const char *candidate : {kTrustedName, kUserName}) {
        ssize_t len = readAttr(access, candidate, nullptr, 0);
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

enum class Listed { Neither, Trusted, User, Unknown };

// Which name holds the buffer, from one listing of the file's names through
// the link (which follows it).  Unknown when the list does not fit or cannot
// be had: the names are then asked one by one.
Listed listBuffer(const Access &access) {
    char names[kListBytes];
    ssize_t len = listxattr(access.link, names, sizeof names);
    if (len < 0)
        return Listed::Unknown;
    bool user = false;
    size_t at = 0;
    while (at < (size_t)len) {
        const char *entry = names + at;
        const void *end = memchr(entry, '\0', (size_t)len - at);
        size_t n = end != nullptr ? (size_t)(static_cast<const char *>(end) - entry)
                                  : (size_t)len - at;
        if (n == sizeof kTrustedName - 1 && memcmp(entry, kTrustedName, n) == 0)
            return Listed::Trusted;
        if (n == sizeof kUserName - 1 && memcmp(entry, kUserName, n) == 0)
            user = true;
        at += n + 1;
    }
    return user ? Listed::User : Listed::Neither;
}

// Whether the caller may read the file, as the kernel checks before it
// looks for a user attribute of a regular file or directory: one it may not
// read answers EACCES for the user name, listed or not.
bool readable(const Access &access) {
    return faccessat(access.fd, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0;
}

} // namespace

extern "C" int vrex_fgetattrs(int fileDesc, int flags, void *bufferP, int bufferSize,
                              int *attrSizeP) {
    if (flags != 0 || bufferSize < 0 || attrSizeP == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Access access;
    if (accessOf(fileDesc, &access) != 0)
        return -1;
    for (int round = 0; round < kRounds; ++round) {
        // The name, and its length where it is known already.
        const char *name = nullptr;
        ssize_t len = -1;
        Listed listed = access.viaLink ? listBuffer(access) : Listed::Unknown;
        if (listed == Listed::Neither && readable(access)) {
            errno = EINVAL;
            return -1;
        }
        if (listed == Listed::Trusted) {
            name = kTrustedName;
        } else if (listed == Listed::User) {
            name = kUserName;
        } else {
            len = probeBuffer(access, &name);
            if (len < 0)
                return -1;
        }
        if (bufferP == nullptr || bufferSize == 0) {
            if (len < 0)
                len = readAttr(access, name, nullptr, 0);
            if (len < 0) {
                if (errno == ENODATA)
                    continue; // gone since the listing
                return -1;
            }
        }
        if (bufferP == nullptr || len > bufferSize) {
            *attrSizeP = (int)len;
            errno = ENOSPC;
            return -1;
        }
        ssize_t got = readAttr(access, name, bufferP, (size_t)bufferSize);
        if (got >= 0 && got <= bufferSize) {
            *attrSizeP = (int)got;
            return 0;
        }
        if (got < 0 && errno == ERANGE && len < 0) {
            // Read without asking the size first: the buffer is too small,
            // unless the attribute shrank meanwhile.
            len = readAttr(access, name, nullptr, 0);
            if (len > bufferSize) {
                *attrSizeP = (int)len;
                errno = ENOSPC;
                return -1;
            }
            if (len < 0 && errno != ENODATA)
                return -1;
            continue;
        }
        // The buffer changed between the two calls: look again.
        if (got < 0 && errno != ERANGE && errno != ENODATA)
            return -1;
    }
    errno = EAGAIN;
    return -1;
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
