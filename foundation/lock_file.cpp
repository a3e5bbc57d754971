// The lock-file object: open or create the lock file, place, test and release
// a write lock over the whole file.
#include "foundation/lock_file.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

psFileLock::psFileLock() : descriptor(-1), lastResult(0), file(nullptr), lockRequest() {}

psFileLock::~psFileLock() {
    descriptor = -1;
}

bool psFileLock::createLockFile(const char *path) {
    if (file)
        closeLockFile();
    descriptor = -1;
    file = nullptr;
    lastResult = 0;
    if (!path || !*path) {
        lastResult = EACCES;
        return false;
    }
    size_t length = strlen(path);
    if (length >= PATH_BUFFER_SIZE) {
        // A cut path would name another file.
        lastResult = ENAMETOOLONG;
        return false;
    }
    char name[PATH_BUFFER_SIZE];
    memcpy(name, path, length + 1);

    // Open the existing file, or create it (0644 less the umask) when it is
    // missing; never through a symbolic link, and never truncating what
    // another process may hold.
    int fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) // another process made it meanwhile
            fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        lastResult = errno;
        return false;
    }
    FILE *stream = fdopen(fd, "rb+");
    if (!stream) {
        lastResult = errno;
        close(fd);
        return false;
    }
    file = stream;
    descriptor = fileno(stream);
    return true;
}

void psFileLock::setWholeFile(short type) {
    memset(&lockRequest, 0, sizeof lockRequest);
    lockRequest.l_type = type;
    lockRequest.l_whence = SEEK_SET;
    lockRequest.l_start = 0;
    lockRequest.l_len = 0;
    lockRequest.l_pid = getpid();
}

bool psFileLock::lockExclusive(int wait) {
    setWholeFile(F_WRLCK);
    lastResult = fcntl(descriptor, wait == 1 ? F_SETLKW : F_SETLK, &lockRequest);
    return lastResult == 0;
}

bool psFileLock::unlock() {
    setWholeFile(F_UNLCK);
    lastResult = fcntl(descriptor, F_SETLK, &lockRequest);
    return lastResult == 0;
}

bool psFileLock::isLocked() {
    setWholeFile(F_WRLCK);
    lastResult = fcntl(descriptor, F_GETLK, &lockRequest);
    return lastResult == 0 && lockRequest.l_type != F_UNLCK;
}

void psFileLock::closeLockFile() {
    if (file) {
        fclose(file);
        file = nullptr;
        descriptor = -1;
    }
}
