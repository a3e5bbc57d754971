/* A cluster file system library for tests, loaded in place of the
 * stand-in: its attribute read takes only a descriptor open for reading and
 * answers EBADF for one opened as a location (O_PATH), as a library that
 * asks the file system through an ioctl does.  The buffer is the stand-in's
 * trusted extended attribute.  It counts the refusals. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/xattr.h>

static int refusals;

int vrex_fgetattrs(int fd, int flags, void *buffer, int bufferSize, int *attrSize) {
    int mode = fcntl(fd, F_GETFL);
    if (flags != 0 || mode < 0 || (mode & O_PATH) != 0) {
        if (mode >= 0)
            ++refusals;
        errno = mode < 0 || (mode & O_PATH) != 0 ? EBADF : EINVAL;
        return -1;
    }
    ssize_t len = fgetxattr(fd, "trusted.vrex.attrs", NULL, 0);
    if (len < 0) {
        if (errno == ENODATA)
            errno = EINVAL;
        return -1;
    }
    *attrSize = (int)len;
    if (buffer == NULL || len > bufferSize) {
        errno = ENOSPC;
        return -1;
    }
    len = fgetxattr(fd, "trusted.vrex.attrs", buffer, (size_t)bufferSize);
    if (len < 0)
        return -1;
    *attrSize = (int)len;
    return 0;
}

int vrex_fputattrswithpathname(int fd, int flags, void *buffer, const char *path) {
    (void)fd;
    (void)flags;
    (void)buffer;
    (void)path;
    errno = EOPNOTSUPP;
    return -1;
}

int vrexStubRefusals(void) {
    return refusals;
}
