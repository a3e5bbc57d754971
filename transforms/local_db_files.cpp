// Directories, file names and result codes of the temporary local databases.
#include "transforms/local_db_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "messages/log_file.h"
#include "messages/trace.h"
#include "messages/trace_output.h"

static const char trSrcFile[] = __FILE_NAME__;

// Four codes have a result of their own; any other, such as 5, becomes LOCALDB_RC_FAILED, and the
// trace line keeps the number it came from.
int mapDBResult(int resultCode) {
    int rc;
    switch (resultCode) {
    case 0:
        rc = 0;
        break;
    case 12:
        rc = 102;
        break;
    case 28:
        rc = LOCALDB_RC_NO_SPACE;
        break;
    case 119:
        rc = LOCALDB_RC_KEY_TOO_LONG;
        break;
    default:
        rc = LOCALDB_RC_FAILED;
        break;
    }
    TRACE(TR_CACHEDB, "mapDBResult(): mapped db result code %d to retcode %d .\n", resultCode, rc);
    return rc;
}

// Returns 0, the code from utBuildPath, or an errno value. The descriptor serves only the checks
// and is closed on every path.
int localDbMakeDir(const char *directory, const char *who) {
    int rc = utBuildPath(directory);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB, "%s(): %s('%s') returned %d .\n", who,
                     "utBuildPath", directory, rc);
        return rc;
    }
    // Opened without following a link, so the checks and the mode change
    // apply to the directory the databases will live in.
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // Saved before close, which may change errno.
        int err = errno;
        if (fd >= 0)
            close(fd);
        trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB, "%s(): '%s' is not a directory: errno %d.\n",
                     who, directory, err);
        return err ? err : EACCES;
    }
    // Ownership is settled before the mode is touched, so another user's directory is refused and
    // not altered.
    if (st.st_uid != geteuid()) {
        close(fd);
        trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB,
                     "%s(): directory '%s' belongs to user %u, not to %u.\n", who, directory,
                     static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return EACCES;
    }
    // Clears only the write bits of group and others: 0777 becomes 0755 and 0770 becomes 0750,
    // while 0700 skips the call.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && fchmod(fd, st.st_mode & 07755) != 0) {
        int err = errno;
        close(fd);
        trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB,
                     "%s(): directory '%s' is writable by others: errno %d.\n", who, directory, err);
        return err;
    }
    close(fd);
    return 0;
}

// No separator is added, so dir must end in one. With "/tmp/db/", prefix "x", process 321 and
// thread 4567 the name is "/tmp/db/x__03214567.zimDB". The same thread gets the same name again
// for the same dir and prefix. False means the name did not fit.
bool localDbFileName(char *out, size_t size, const char *dir, const char *prefix) {
    int tid = static_cast<int>(syscall(SYS_gettid));
    int n = snprintf(out, size, "%s%s__%04d%04d.%s", dir, prefix, static_cast<int>(getpid()), tid,
                     "zimDB");
    return n > 0 && static_cast<size_t>(n) < size;
}

bool localDbDirName(char *out, size_t size, const char *base, const char *leaf) {
    size_t len = strlen(base);
    // The length test keeps an empty base from being read at index -1. Both "/var/x" and "/var/x/"
    // with leaf "db" give "/var/x/db".
    bool slash = len > 0 && base[len - 1] == '/';
    int n = snprintf(out, size, "%s%s%s", base, slash ? "" : "/", leaf);
    return n > 0 && static_cast<size_t>(n) < size;
}
