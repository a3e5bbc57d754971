// Stat and statfs of a path with a time-out.
//
// A stat of a path on a hard-mounted remote file system whose server is gone
// blocks the calling thread for ever.  vudNFSsyscalls performs the call in
// the calling thread when NFSTIMEOUT is 0; otherwise a stat thread does it
// and the caller gives up after NFSTIMEOUT seconds, reporting the path as
// stale (ESTALE).  The thread that gave up is abandoned, never cancelled: it
// ends by itself once its system call returns, and everything it can still
// write (its request record, its pipes) belongs to it alone.  The next call
// starts a new stat thread.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>

// Operations of a request.
enum {
    VIRTFS_STATFS = 0,
    VIRTFS_STATVFS = 1, // not performed on this platform
    VIRTFS_STAT = 2,
    VIRTFS_LSTAT = 3
};

// The request record: what to do, and what the system call gave.
struct virtfs {
    int op;     // VIRTFS_*
    int value;  // passed through from the caller, not used
    int error;  // the errno of a failed call, else 0
    int result; // the call's result; -1 after init
    const char *path;
    // The system's result record: the stat record for VIRTFS_STAT and
    // VIRTFS_LSTAT, the statfs record for VIRTFS_STATFS (both the large-file
    // forms on this platform).
    union {
        struct stat st;
        struct statfs sfs;
    } buffer;

    virtfs() { init(); }
    virtfs(int operation, const char *p, int v) {
        init();
        op = operation;
        path = p;
        value = v;
    }
    // op, value and error 0, result -1, no path, buffer cleared.
    void init();
};

// Performs op on path and copies the result record into out (a struct statfs
// for VIRTFS_STATFS, a struct stat for VIRTFS_STAT and VIRTFS_LSTAT).
// Returns the call's result (0 or -1); err is set to 0 first and to an errno
// value on failure: 116 (ESTALE) when the stat thread gave no answer within
// NFSTIMEOUT seconds, 22 (EINVAL) for VIRTFS_STATVFS, an unknown op, or when
// the machinery of the timed way cannot be set up.
int vudNFSsyscalls(const char *path, int value, void *out, int op, int &err);

// Ends the current stat thread, closes its pipes and destroys the request
// mutex.  Timed calls made afterwards in the same process fail with err 22.
void virtStatCleanUp();

// Direction of tryOnTap.  Any int is a value of the type; tryOnTap refuses
// all but these two.
enum opType_t : int { opTapReceive = 0, opTapSend = 1 };

// Return codes of tryOnTap and checkElapsedTime.
constexpr int RC_TAP_CONTINUE = 140;
constexpr int RC_TAP_TIMEOUT = 964;

// Moves one tap byte over the descriptor: waits until it is readable
// (receiving) or writable (sending), then reads or writes one byte.  seconds
// 0 waits without limit; otherwise each wait lasts at most that long.
// Returns 0, RC_TAP_TIMEOUT, or -1 on failure (errno EBADF for descriptor -1).
// End of file on a receive counts as "nothing there yet".
int tryOnTap(int fd, opType_t op, unsigned seconds);

// RC_TAP_CONTINUE while fewer than seconds whole seconds have passed since
// start, RC_TAP_TIMEOUT once they have or when the clock reads earlier than
// start.
int checkElapsedTime(timeval &start, unsigned seconds);

// Performs the record's operation in the calling thread and stores the
// result, and the errno when the result is not 0 (else error 0).  Any op
// other than statfs, stat and lstat gives result -1 with error EINVAL.
void DoStat(virtfs &request);

// Thread accessors that have nothing to do on this platform.
int psThreadHandleSelf(unsigned *handle);
void psSignalUnload(int how);
