// Directory creation of the file primitives.
#include "platform/file_dirs.h"

#include "messages/trace.h"
#include "platform/file_primitives.h"

#include <cerrno>
#include <sys/stat.h>

// Creates a single directory with mkdir and turns a failure into a translated return code.
static const char trSrcFile[] = __FILE_NAME__;

int psFileCreateDir(const char *path, void *) {
    return psFileCreateDirMode(path, 0777);
}

int psFileCreateDirMode(const char *path, unsigned mode) {
    TRACE(TR_FILEOPS, "psFileCreateDir(%s): Entry.\n", path);
    int rc = mkdir(path, static_cast<mode_t>(mode & 07777));
    int err = rc ? errno : 0;
    TRACE(TR_FILEOPS, "psFileCreateDir, mkdir rc = %d, errno = %d.\n", rc, err);
    if (rc == 0)
        return 0;
    rc = TransErrno(err, "psFileCreateDir:mkdir");
    // Tracing and translation may change errno, so the value saved right after mkdir is put back
    // for the caller.
    errno = err;
    return rc;
}
