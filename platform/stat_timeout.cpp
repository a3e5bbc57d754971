// Stat and statfs with a time-out.
//
// The timed way: one long-lived stat thread per channel.  A channel is the
// stat thread's request record, a copy of the requested path and two pipes
// (requests to the thread, replies from it).  The caller, holding the request
// mutex, fills the record, taps the request pipe and waits for the reply tap;
// the thread touches the record only between receiving a request tap and
// sending the reply tap.  When no reply comes in time the caller abandons the
// channel: it marks it, closes the write end of the request pipe and forgets
// it.  The thread is not cancelled, so it can never be stopped while it holds
// a lock (the trace mutex, the allocator's); once its system call returns it
// sees the mark and ends, closing its descriptors and freeing the channel.
// Whatever it wrote went into its own record, never into the request of a
// later caller, which gets a channel and a thread of its own.
#include "platform/stat_timeout.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "platform/fs_option_values.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// A stat thread's channel.  refs counts the caller side (while the channel is
// the current one) and the thread; the last one out frees it.  Descriptor
// ownership: the caller closes the write end of the request pipe when it lets
// go; the thread closes the read end of the request pipe and the write end of
// the reply pipe when it ends; the last one out closes the read end of the
// reply pipe, so the thread never writes into a pipe without a reader.
struct statChannel {
    virtfs request;
    char *pathCopy; // the requested path, owned by the channel
    int reqPipe[2];
    int replyPipe[2];
    int abandoned; // set once by the caller, read by the thread (atomic_ref)
    int refs;      // atomic_ref
};

// The request mutex, created once per process.
MutexDesc *pStatMutex = nullptr;
int bStatMutexInitialized = 0;
pthread_once_t statMutexOnce = PTHREAD_ONCE_INIT;

// The current stat thread, guarded by the request mutex.
statChannel *currentChannel = nullptr;
int bStatThreadCreated = 0;
pthread_t thrdId;
unsigned thrdHandle = 0;

// The tap written on the pipes; its value carries nothing.
const char rat_tat = 'T';

int flagLoad(int &word) {
    return std::atomic_ref<int>(word).load();
}

void flagStore(int &word, int value) {
    std::atomic_ref<int>(word).store(value);
}

void closeDescriptor(int &fd) {
    if (fd == -1)
        return;
    if (close(fd) != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS, "cleanUp: close(%d) failed, errno(%d)\n", fd,
                     errno);
    fd = -1;
}

void setPath(statChannel *c, const char *path) {
    if (c->pathCopy != nullptr) {
        VUD_FREE(c->pathCopy);
        c->pathCopy = nullptr;
    }
    if (path != nullptr)
        c->pathCopy = StrDup(path);
}

void dropChannel(statChannel *c) {
    if (std::atomic_ref<int>(c->refs).fetch_sub(1) != 1)
        return;
    for (int *fd : {&c->reqPipe[0], &c->reqPipe[1], &c->replyPipe[0], &c->replyPipe[1]})
        closeDescriptor(*fd);
    setPath(c, nullptr);
    VUD_FREE(c);
}

statChannel *newChannel() {
    statChannel *c = static_cast<statChannel *>(VUD_CALLOC(1, sizeof(statChannel)));
    if (c == nullptr)
        return nullptr;
    c->request.init();
    c->pathCopy = nullptr;
    c->reqPipe[0] = c->reqPipe[1] = c->replyPipe[0] = c->replyPipe[1] = -1;
    c->abandoned = 0;
    c->refs = 1;
    return c;
}

// tryOnTap with a stop word: while waiting, a set stop word ends the wait
// with -1 and errno ECANCELED.
int tapWithStop(int fd, opType_t op, unsigned seconds, int *stop) {
    if (fd == -1) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS, "tryOnTap: undefined descriptor!\n");
        errno = EBADF;
        return -1;
    }
    if (op != opTapReceive && op != opTapSend) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS, "tryOnTap: undefined opType passed!\n");
        return -1;
    }
    timeval start{};
    if (seconds != 0)
        GetTod(&start);
    const char *direction = op == opTapSend ? "SENDING" : "RECEIVING";
    // Every wait gets the full span again, not what is left of it.
    int waitMs = seconds == 0 ? -1 : (seconds > INT_MAX / 1000 ? INT_MAX : int(seconds * 1000));
    for (;;) {
        if (stop != nullptr && flagLoad(*stop)) {
            errno = ECANCELED;
            return -1;
        }
        pollfd p{};
        p.fd = fd;
        p.events = op == opTapSend ? POLLOUT : POLLIN;
        int n = poll(&p, 1, waitMs);
        if (n < 0) {
            if (errno != EINTR)
                return -1;
            if (seconds != 0 && checkElapsedTime(start, seconds) == RC_TAP_TIMEOUT)
                return RC_TAP_TIMEOUT;
            continue;
        }
        if (n == 0) {
            if (seconds != 0) {
                TRACE(TR_FSPS, "tryOnTap: is timed out!\n");
                return RC_TAP_TIMEOUT;
            }
            continue;
        }
        if ((p.revents & (p.events | POLLHUP | POLLERR)) == 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                         "tryOnTap: failed! Descriptor %d is not ready for %s of a tap.\n", fd,
                         direction);
            return -1;
        }
        char tap = rat_tat;
        ssize_t moved = op == opTapSend ? write(fd, &tap, 1) : read(fd, &tap, 1);
        if (moved == 1)
            return 0;
        if (moved > 1) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                         "tryOnTap: partial %s of a signal: (%d) of (%d) on (%d).\n",
                         op == opTapSend ? "write" : "read", int(moved), 1, fd);
            return -1;
        }
        int e = moved == 0 ? EAGAIN : errno;
        if (e != EAGAIN && e != ETIMEDOUT && e != EINTR) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                         "tryOnTap: failed to %s (%d) bytes on fd(%d); rc(%d), errno(%d)\n",
                         op == opTapSend ? "WRITE" : "READ", 1, fd, int(moved), e);
            errno = e;
            return -1;
        }
        if (stop != nullptr && flagLoad(*stop)) {
            errno = ECANCELED;
            return -1;
        }
        // A pipe without a writer stays readable at end of file; pause so
        // that waiting for a writer does not spin.
        if (moved == 0)
            usleep(10000);
        if (seconds != 0 && checkElapsedTime(start, seconds) != RC_TAP_CONTINUE)
            return RC_TAP_TIMEOUT;
    }
}

void *StatFsThread(void *argument) {
    statChannel *c = static_cast<statChannel *>(argument);
    for (;;) {
        int rc = tapWithStop(c->reqPipe[0], opTapReceive, 0, &c->abandoned);
        if (flagLoad(c->abandoned))
            break;
        if (rc != 0) {
            TRACE(TR_FSPS, "StatFsThread: tryOnTap() for RECEIVE failed.\n");
            continue;
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        TRACE(TR_FSPS, "StatFsThread: just got a tap for (%s)\n",
              c->request.path ? c->request.path : "");
        DoStat(c->request);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (flagLoad(c->abandoned))
            break;
        rc = tapWithStop(c->replyPipe[1], opTapSend, 0, &c->abandoned);
        if (flagLoad(c->abandoned))
            break;
        if (rc != 0)
            TRACE(TR_FSPS, "StatFsThread: tryOnTap() for SEND failed.\n");
    }
    // Given up on: no trace from here, the process may be ending its work.
    closeDescriptor(c->reqPipe[0]);
    closeDescriptor(c->replyPipe[1]);
    dropChannel(c);
    return nullptr;
}

// Lets go of the current stat thread: an idle one sees the closed request
// pipe and ends, a busy one ends when its system call returns.
void cleanUp() {
    statChannel *c = currentChannel;
    currentChannel = nullptr;
    bStatThreadCreated = 0;
    if (c == nullptr)
        return;
    flagStore(c->abandoned, 1);
    closeDescriptor(c->reqPipe[1]);
    dropChannel(c);
}

void init_pStatMutex() {
    pStatMutex = pkCreateMutex();
    if (pStatMutex == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS, "init_pStatMutex: pkCreateMutex() failed!\n");
        return;
    }
    flagStore(bStatMutexInitialized, 1);
}

// Makes a new channel and starts its thread; the thread-creation code, or -1
// with errno set.
int CreateStatFsThread() {
    statChannel *c = newChannel();
    if (c == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (pipe2(c->reqPipe, O_CLOEXEC) != 0 || pipe2(c->replyPipe, O_CLOEXEC) != 0) {
        int e = errno;
        trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                     "CreateStatFsThread: unable to open communication, errno(%d)\n", e);
        dropChannel(c);
        errno = e;
        return -1;
    }
    for (int fd : {c->reqPipe[0], c->reqPipe[1], c->replyPipe[0], c->replyPipe[1]}) {
        int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
            TRACE(TR_FSPS, "CreateStatFsThread: cannot make fd(%d) non-blocking, errno(%d)\n", fd,
                  errno);
        if (fpathconf(fd, _PC_PIPE_BUF) <= 0)
            TRACE(TR_FSPS, "CreateStatFsThread: warning: no atomic pipe-write size on fd(%d)\n",
                  fd);
    }
    c->refs = 2; // the caller side and the thread
    ThreadCreate tc;
    tc.thread = &thrdId;
    tc.handle = &thrdHandle;
    tc.start = StatFsThread;
    tc.argument = c;
    int rc = psThreadCreate(&tc);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                     "CreateStatFsThread: unable to start a stat-thread, rc(%d) errno(%d). "
                     "Please, try not to use NFSTIMEOUT option.\n",
                     rc, errno);
        c->refs = 1;
        dropChannel(c);
        errno = rc;
        return rc;
    }
    currentChannel = c;
    return 0;
}

// Releases the request mutex at the end of a call; 0, or -1 with err set.
int releaseStatMutex(int &err) {
    if (pkReleaseMutex(pStatMutex) == 0)
        return 0;
    int e = errno;
    trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                 "vudNFSsyscalls: pkReleaseMutex() failed! rc(%d), errno(%d)\n", -1, e);
    err = e != 0 ? e : EINVAL;
    return -1;
}

const char *opName(int op) {
    switch (op) {
    case VIRTFS_STATFS:
        return "statfs";
    case VIRTFS_STATVFS:
        return "statvfs";
    case VIRTFS_STAT:
        return "stat";
    case VIRTFS_LSTAT:
        return "lstat";
    default:
        return "unknown";
    }
}

void copyResult(const virtfs &r, void *out) {
    if (out == nullptr)
        return;
    if (r.op == VIRTFS_STATFS)
        memcpy(out, &r.buffer.sfs, sizeof(struct statfs));
    else
        memcpy(out, &r.buffer.st, sizeof(struct stat));
}

} // namespace

void virtfs::init() {
    op = 0;
    value = 0;
    error = 0;
    result = -1;
    path = nullptr;
    memset(&buffer, 0, sizeof(buffer));
}

void DoStat(virtfs &r) {
    int rc;
    switch (r.op) {
    case VIRTFS_STATFS:
        rc = statfs(r.path, &r.buffer.sfs);
        break;
    case VIRTFS_STAT:
        rc = stat(r.path, &r.buffer.st);
        break;
    case VIRTFS_LSTAT:
        rc = lstat(r.path, &r.buffer.st);
        break;
    default:
        rc = -1;
        errno = EINVAL;
        break;
    }
    r.result = rc;
    r.error = rc != 0 ? errno : 0;
}

int checkElapsedTime(timeval &start, unsigned seconds) {
    timeval now{};
    GetTod(&now);
    if (now.tv_sec < start.tv_sec || (now.tv_sec == start.tv_sec && now.tv_usec < start.tv_usec)) {
        TRACE(TR_FSPS,
              "checkElapsedTime: incorrect parameters passed(curTime less than startTime!)\n");
        return RC_TAP_TIMEOUT;
    }
    long long elapsedUs = (long long)(now.tv_sec - start.tv_sec) * 1000000LL +
                          (long long)(now.tv_usec - start.tv_usec);
    return elapsedUs / 1000000LL >= (long long)seconds ? RC_TAP_TIMEOUT : RC_TAP_CONTINUE;
}

int tryOnTap(int fd, opType_t op, unsigned seconds) {
    return tapWithStop(fd, op, seconds, nullptr);
}

int vudNFSsyscalls(const char *path, int value, void *out, int op, int &err) {
    err = 0;
    if (TR_GENERAL || TR_FILEOPS || TR_FS || TR_FSPS)
        TRACE_Fkt(trSrcFile, __LINE__)(1, "vudNFSsyscall %s for path %s\n", opName(op),
                                       path ? path : "");
    if (op == VIRTFS_STATVFS) {
        err = EINVAL;
        return -1;
    }
    if (op != VIRTFS_STATFS && op != VIRTFS_STAT && op != VIRTFS_LSTAT) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS, "vudNFSsyscalls: invalid flag(%d).\n", op);
        err = EINVAL;
        return -1;
    }

    unsigned timeout = fsOptNfsTimeout();
    if (timeout == 0) {
        virtfs request(op, path, value);
        DoStat(request);
        if (request.result == 0)
            copyResult(request, out);
        else
            err = request.error;
        return request.result;
    }

    pthread_once(&statMutexOnce, init_pStatMutex);
    if (flagLoad(bStatMutexInitialized) != 1) {
        err = EINVAL;
        trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                     "vudNFSsyscalls: internal data structures were not initialized properly.\n");
        trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                     "Please, restart ZIM client process. If it doesn't help, try not to use "
                     "NFSTIMEOUT option.\n");
        return -1;
    }
    int rc = pkAcquireMutex(pStatMutex);
    if (rc != 0) {
        err = errno != 0 ? errno : EINVAL;
        trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                     "vudNFSsyscalls: pkAcquireMutex() failed! rc(%d), errno(%d)\n", rc, err);
        return -1;
    }

    if (currentChannel == nullptr) {
        rc = CreateStatFsThread();
        if (rc != 0) {
            err = errno;
            trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                         "vudNFSsyscalls: CreateStatFsThread() failed: rc(%d), errno(%d)\n", rc,
                         err);
            cleanUp();
            if (releaseStatMutex(err) != 0)
                rc = -1;
            if (err == 0)
                err = EINVAL;
            return rc;
        }
        bStatThreadCreated = 1;
    }

    statChannel *c = currentChannel;
    c->request.init();
    c->request.op = op;
    c->request.value = value;
    setPath(c, path);
    c->request.path = c->pathCopy;
    if (path != nullptr && c->pathCopy == nullptr) {
        err = ENOMEM;
        releaseStatMutex(err);
        return -1;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);

    rc = tryOnTap(c->reqPipe[1], opTapSend, timeout);
    if (rc == 0)
        rc = tryOnTap(c->replyPipe[0], opTapReceive, timeout);
    if (rc != 0) {
        err = errno;
        cleanUp();
        if (releaseStatMutex(err) != 0) {
            // err and the diagnostic are set
        } else if (rc == RC_TAP_TIMEOUT) {
            err = ESTALE;
            trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                         "vudNFSsyscalls: stale mount point for (%s)\n", path ? path : "");
        } else {
            trLogDiagMsg(trSrcFile, __LINE__, TR_FSPS,
                         "vudNFSsyscalls: tryOnTap() failed, rc(%d), errno(%d)\n", rc, err);
        }
        if (err == 0)
            err = EINVAL;
        return -1;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);

    int result = c->request.result;
    if (result != 0)
        err = c->request.error;
    else
        copyResult(c->request, out);
    if (releaseStatMutex(err) != 0)
        return -1;
    TRACE(TR_FSPS, "vudNFSsyscalls: returns(%d), errCode(%d).\n", result, err);
    return result;
}

void virtStatCleanUp() {
    if (flagLoad(bStatMutexInitialized) != 1) {
        cleanUp();
        return;
    }
    pkAcquireMutex(pStatMutex);
    cleanUp();
    pkReleaseMutex(pStatMutex);
    pkDestroyMutex(pStatMutex);
    pStatMutex = nullptr;
    flagStore(bStatMutexInitialized, 0);
}

int psThreadHandleSelf(unsigned *) {
    return 0;
}

void psSignalUnload(int) {}
