#include "fileio/file_exists.h"

#include <cerrno>
#include <unistd.h>

int fioFileExists(const char *path, int *err) {
    int rc = 0;
    if (path == nullptr || *path == '\0')
        rc = ENOENT;
    else if (access(path, R_OK) != 0)
        rc = errno;
    if (err != nullptr)
        *err = rc;
    return rc == 0 ? 1 : 0;
}
