// File primitives of the platform layer: errno mapping, symbolic links and
// directory creation.
#include "platform/file_primitives.h"

#include "messages/trace.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// errno values 0 to 170; every number not listed maps to 131.
struct ErrnoRC {
    int err;
    int rc;
};
const ErrnoRC errnoTable[] = {
    {0, 0},           {EPERM, 106},        {ENOENT, 104},       {EIO, 164},
    {E2BIG, 102},     {EAGAIN, 112},       {ENOMEM, 102},       {EACCES, 106},
    {EEXIST, 108},    {ENODEV, 104},       {ENOTDIR, 106},      {EISDIR, 106},
    {ENFILE, 164},    {EMFILE, 164},       {ETXTBSY, 116},      {EFBIG, 166},
    {ENOSPC, 111},    {EROFS, 158},        {ENAMETOOLONG, 119}, {ENOTEMPTY, 164},
    {ELOOP, 118},     {EL2NSYNC, 106},     {EREMOTE, 163},      {ETIMEDOUT, 106},
    {EHOSTDOWN, 164}, {EHOSTUNREACH, 164}, {ESTALE, 171},
};

int psTransErrno(int err, const char *operation) {
    int rc = 131;
    bool readWrite =
        operation && (strcmp(operation, "write") == 0 || strcmp(operation, "read") == 0);
    if (readWrite && (err == ENOENT || err == EBADF))
        rc = 104;
    else if (readWrite && err == ESPIPE)
        rc = 815;
    else if (readWrite && err == ECONNABORTED)
        rc = 816;
    else if (err < 0 || err > 170) {
        TRACE(TR_FILEOPS, "TransErrno: Larger than errno in %s, errno = %d\n", operation, err);
        return 131;
    } else {
        for (const ErrnoRC &row : errnoTable)
            if (row.err == err)
                rc = row.rc;
    }
    TRACE(TR_FILEOPS, "TransErrno: Received error from %s, errno = %d, rc = %d\n", operation, err,
          rc);
    return rc;
}

} // namespace

int TransErrno(int err, const char *operation) {
    int rc = psTransErrno(err, operation);
    if ((rc == 131 || rc == 114) && err == EOVERFLOW) {
        TRACE(TR_GENERAL, "TransErrno(): Remapped specific error code = %d from RC %d to RC %d\n",
              err, rc, 434);
        rc = 434;
    }
    return rc;
}

int psIsFileSymLink(const char *path, char *target) {
    char buf[1025];
    ssize_t n = readlink(path, buf, 1024);
    if (n < 0) {
        int err = errno;
        if (err == ENOENT || err == EACCES || err == EINVAL)
            return 104;
        TRACE(TR_FILEOPS, "psIsFileSymLink: Error reading symbolic link%s, errno = %d\n", path,
              err);
        return TransErrno(err, "readlink");
    }
    buf[n] = '\0';
    if (target)
        memcpy(target, buf, n + 1);
    return 0;
}

int psDeleteSymLink(const char *path) {
    if (unlink(path) == 0)
        return 0;
    int err = errno;
    if (err != ENOENT)
        TRACE(TR_FILEOPS, "psDeleteSymLink: Error deleting symbolic link %s, errno = %d\n", path,
              err);
    return TransErrno(err, "unlink");
}

int psFileCreateDir(const char *path, void *) {
    TRACE(TR_FILEOPS, "psFileCreateDir(%s): Entry.\n", path);
    int rc = mkdir(path, 0777);
    int err = errno;
    TRACE(TR_FILEOPS, "psFileCreateDir, mkdir rc = %d, errno = %d.\n", rc, rc ? err : 0);
    if (rc == 0)
        return 0;
    rc = TransErrno(err, "psFileCreateDir:mkdir");
    errno = err;
    return rc;
}
