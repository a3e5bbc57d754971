// File primitives and the errno mapping.
#include "platform/file_primitives.h"

#include "messages/trace.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Return code of every errno 0 to 170; unlisted numbers give 131.
struct ErrnoTable {
    int rc[171];
    constexpr ErrnoTable() : rc() {
        for (int &r : rc)
            r = 131;
        rc[0] = 0;
        rc[EPERM] = 106;
        rc[ENOENT] = 104;
        rc[EIO] = 164;
        rc[E2BIG] = 102;
        rc[EAGAIN] = 112;
        rc[ENOMEM] = 102;
        rc[EACCES] = 106;
        rc[EEXIST] = 108;
        rc[ENODEV] = 104;
        rc[ENOTDIR] = 106;
        rc[EISDIR] = 106;
        rc[ENFILE] = 164;
        rc[EMFILE] = 164;
        rc[ETXTBSY] = 116;
        rc[EFBIG] = 166;
        rc[ENOSPC] = 111;
        rc[EROFS] = 158;
        rc[ENAMETOOLONG] = 119;
        rc[ENOTEMPTY] = 164;
        rc[ELOOP] = 118;
        rc[EL2NSYNC] = 106;
        rc[EREMOTE] = 163;
        rc[ETIMEDOUT] = 106;
        rc[EHOSTDOWN] = 164;
        rc[EHOSTUNREACH] = 164;
        rc[ESTALE] = 171;
    }
};
constexpr ErrnoTable errno2RC;

} // namespace

int psTransErrno(int err, const char *operation) {
    const char *op = operation ? operation : "";
    if (strcmp(op, "write") == 0 || strcmp(op, "read") == 0) {
        int rc = 0;
        if (err == ENOENT || err == EBADF)
            rc = 104;
        else if (err == ESPIPE)
            rc = 815;
        else if (err == ECONNABORTED)
            rc = 816;
        if (rc) {
            if (rc != 104)
                TRACE(TR_FILEOPS, "TransErrno: Received error from %s, errno = %d, rc = %d\n", op,
                      err, rc);
            return rc;
        }
    }
    if (err < 0 || err > 170) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_FILEOPS,
                     "TransErrno: Larger than errno in %s, errno = %d\n", op, err);
        return 131;
    }
    int rc = errno2RC.rc[err];
    if (rc == 131)
        trLogDiagMsg(trSrcFile, __LINE__, TR_FILEOPS,
                     "TransErrno: Unexpected error from %s, errno = %d\n", op, err);
    TRACE(TR_FILEOPS, "TransErrno: Received error from %s, errno = %d, rc = %d\n", op, err, rc);
    return rc;
}

int TransErrno(int err, const char *operation) {
    int rc = psTransErrno(err, operation);
    if (TEST_CONTINUEWITHUNKNOWNRC.set) {
        if (rc == 131 || rc == 114) {
            if (err == TEST_CONTINUEWITHUNKNOWNRC.number)
                TRACE(TR_GENERAL,
                      "TransErrno(): Remapped specific error code = %d from RC %d to RC %d\n", err,
                      rc, 106);
            else
                TRACE(TR_GENERAL,
                      "TransErrno(): Remapped RC %d to RC %d (unknown error code = %d)\n", rc, 106,
                      err);
            rc = 106;
        }
    } else if ((rc == 131 || rc == 114) && err == EOVERFLOW) {
        TRACE(TR_GENERAL, "TransErrno(): Remapped specific error code = %d from RC %d to RC %d\n",
              err, rc, 434);
        rc = 434;
    }
    return rc;
}

int psBuildCurrentPath(char *out, const char *name) {
    if (!out || !name || strchr(name, '/'))
        return 0;
    while (*name && isspace((unsigned char)*name))
        name++;
    const char *pwd = getenv("PWD");
    char cwd[PATH_MAX];
    if (!pwd || !*pwd || strlen(pwd) >= PATH_MAX) {
        if (!getcwd(cwd, sizeof cwd))
            cwd[0] = 0;
        pwd = cwd;
    }
    size_t dl = strlen(pwd), nl = strlen(name);
    memmove(out + dl + 1, name, nl + 1); // name may live in out
    memcpy(out, pwd, dl);
    out[dl] = '/';
    return 0;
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
    buf[n] = 0;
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
