// FIFO calls of the journal client's pipes.  The descriptor of a pipe is
// kept in the connection object's sock field; zimSide tells an inbound pipe
// (1, made here and removed at close) from an outbound one (2).
#include "taskstatus/journal_pipe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages/trace.h"
#include "session/comm_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int SIDE_INBOUND = 1;
constexpr int SIDE_OUTBOUND = 2;

const char *pipeName(Comm_p *c) {
    return reinterpret_cast<const char *>(c->commInfo + 4);
}

long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool trustedOwner(const struct stat &st) {
    return st.st_uid == 0 || st.st_uid == geteuid();
}

int fifoOpen(Comm_p *c) {
    const char *name = pipeName(c);
    struct stat st {};
    if (lstat(name, &st) != 0)
        return JNL_PIPE_RC_NO_PEER;
    if (!S_ISFIFO(st.st_mode) || !trustedOwner(st)) {
        TRACE(TR_JOURNAL, "fifoOpen(): '%s' is no FIFO of root or of this user, uid %u.\n", name,
              static_cast<unsigned>(st.st_uid));
        return JNL_PIPE_RC_UNTRUSTED;
    }
    int fd = open(name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENXIO || errno == ENOENT ? JNL_PIPE_RC_NO_PEER : JNL_PIPE_RC_SYSTEM;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        !S_ISFIFO(opened.st_mode) || !trustedOwner(opened)) {
        close(fd);
        return JNL_PIPE_RC_UNTRUSTED;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    c->sock = fd;
    c->zimSide = SIDE_OUTBOUND;
    c->isOpen = 1;
    return 0;
}

int fifoInitInbound(Comm_p *c, int) {
    const char *name = pipeName(c);
    if (mkfifo(name, 0600) != 0)
        return errno == EEXIST ? JNL_PIPE_RC_EXISTS : JNL_PIPE_RC_SYSTEM;
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        if (fd >= 0)
            close(fd);
        unlink(name);
        return JNL_PIPE_RC_SYSTEM;
    }
    c->sock = fd;
    c->zimSide = SIDE_INBOUND;
    c->isOpen = 1;
    return 0;
}

// Waits until data can be read: 0 or the time-out.  Between writers a FIFO
// reports a hang-up; in the middle of a message (midMessage) that means the
// writer went away (severed), otherwise the next writer is awaited.
int waitReadable(Comm_p *c, long long deadline, bool midMessage) {
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0)
            return JNL_PIPE_RC_TIMEOUT;
        pollfd p{c->sock, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left > 50 ? 50 : left));
        if (n < 0 && errno != EINTR)
            return JNL_PIPE_RC_SYSTEM;
        if (n > 0 && (p.revents & POLLIN))
            return 0;
        if (n > 0 && (p.revents & POLLHUP)) {
            if (midMessage)
                return JNL_PIPE_RC_SEVERED;
            usleep(5000);
        }
    }
}

// The daemon connects to a response pipe by opening it and writing its
// answer: accepting waits for the first bytes.
int fifoAccept(Comm_p *c, Comm_p **newEnd, int, uint32_t, int) {
    if (newEnd)
        *newEnd = c;
    return waitReadable(c, nowMs() + jnlPipeWaitMs(), false);
}

// Reads exactly length bytes, waiting at most the pipe's wait for the first
// and between the following ones.
int fifoReadAvailable(Comm_p *c, uint8_t *buffer, uint32_t length, int *got) {
    uint32_t done = 0;
    *got = 0;
    while (done < length) {
        int rc = waitReadable(c, nowMs() + jnlPipeWaitMs(), done > 0);
        if (rc != 0)
            return rc;
        ssize_t n = read(c->sock, buffer + done, length - done);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return JNL_PIPE_RC_SYSTEM;
        }
        if (n == 0) {
            if (done > 0)
                return JNL_PIPE_RC_SEVERED;
            continue; // no writer at the moment
        }
        done += static_cast<uint32_t>(n);
        *got = static_cast<int>(done);
    }
    return 0;
}

int fifoRead(Comm_p *c, uint8_t *buffer, uint32_t length) {
    int got = 0;
    return fifoReadAvailable(c, buffer, length, &got);
}

// Writes the whole message; a reader that went away gives severed.  SIGPIPE
// is held off the calling thread meanwhile and taken off again.
int fifoWrite(Comm_p *c, uint8_t *data, uint32_t length) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    int rc = 0;
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = write(c->sock, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = errno == EPIPE ? JNL_PIPE_RC_SEVERED : JNL_PIPE_RC_SYSTEM;
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    if (rc == JNL_PIPE_RC_SEVERED) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

int fifoClose(Comm_p *c) {
    int rc = 0;
    if (c->isOpen && c->sock >= 0)
        rc = close(c->sock) == 0 ? 0 : JNL_PIPE_RC_SYSTEM;
    if (c->zimSide == SIDE_INBOUND)
        unlink(pipeName(c));
    c->sock = -1;
    c->isOpen = 0;
    c->zimSide = 0;
    return rc;
}

int fifoTerminateInbound(Comm_p *) {
    return 0;
}

} // namespace

unsigned jnlPipeWaitMs() {
    if (TEST_JNLINBNPTIMEOUT.set && TEST_JNLINBNPTIMEOUT.number > 0)
        return static_cast<unsigned>(TEST_JNLINBNPTIMEOUT.number);
    return 60000;
}

void jnlLoadFifoMethod(Comm_p *c) {
    memset(&c->method, 0, sizeof c->method);
    c->method.commOpen = fifoOpen;
    c->method.commRead = fifoRead;
    c->method.commReadAvailable = fifoReadAvailable;
    c->method.commWrite = fifoWrite;
    c->method.commWriteAsync = fifoWrite; // a whole message always goes out at once
    c->method.commClose = fifoClose;
    c->method.commInitInbound = fifoInitInbound;
    c->method.commAcceptInbound = fifoAccept;
    c->method.commTerminateInbound = fifoTerminateInbound;
    c->methodNum = 2;
    c->sock = -1;
}
