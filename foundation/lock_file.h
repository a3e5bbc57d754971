// An advisory whole-file lock on a lock file, as the local cache databases
// use it to keep one process at a time on a database.
//
// The locks are the system's record locks: they bind only processes that ask
// for them, they do not exclude other threads of the same process, and
// closing any descriptor of the file releases the process's lock.
//
// platform/file_primitives.h declares a function of the same name; where both
// are visible, name the type as "class psFileLock".
#pragma once

#include <cstdio>
#include <fcntl.h>

class psFileLock {
public:
    // Longest path createLockFile takes, terminator included.
    static constexpr unsigned PATH_BUFFER_SIZE = 1280;

    psFileLock();
    // Only forgets the descriptor: the owner calls closeLockFile first.
    ~psFileLock();
    psFileLock(const psFileLock &) = delete;
    psFileLock &operator=(const psFileLock &) = delete;

    // Opens path for reading and writing without truncating it, creating the
    // file when it is missing; a lock file already open here is closed first.
    // False with the errno in lastResult when it cannot be opened or made
    // (13 for a null or empty path, 36 for a path of 1280 bytes or more); a
    // symbolic link as the last component is refused (40), so that a process
    // running as root cannot be led to create or lock a file elsewhere.
    bool createLockFile(const char *path);
    // Write lock over the whole file; waits for it when wait is 1, otherwise
    // fails at once when another process holds a lock.
    bool lockExclusive(int wait);
    // Releases the lock over the whole file.
    bool unlock();
    // True when another process holds a lock that keeps a whole-file write
    // lock from being placed.
    bool isLocked();
    // Closes the file (which also releases the lock); the file stays.
    void closeLockFile();

    int getDescriptor() const { return descriptor; }
    int getLastResult() const { return lastResult; }
    FILE *getFile() const { return file; }

private:
    void setWholeFile(short type);

    int descriptor;           // -1 when no file is open
    int lastResult;           // 0 or -1 from the last lock call, or the errno of a failed open
    FILE *file;               // the open stream, null when none
    struct flock lockRequest; // filled anew by every lock call
};
