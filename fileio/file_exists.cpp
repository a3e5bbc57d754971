/*
 * Probes a path with access() and, only after EACCES, with stat(), which tells an existing but
 * unreadable file from one it cannot find.
 */
#include "fileio/file_exists.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

int fioFileExists(const char *path, int *code) {
    int rc = 104, exists = 0;
    struct stat st;
    if (path != nullptr && *path != '\0') {
        if (access(path, R_OK) == 0) {
            rc = 0;
            exists = 1;
        } else if (errno == EACCES && stat(path, &st) == 0) {
            rc = 106;
            exists = 1;
        }
    }
    if (code != nullptr)
        *code = rc;
    return exists;
}
