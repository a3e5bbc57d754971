// The dm_ calls: each builds one request and hands it to the state machine,
// in this process (in-process mode) or in the node's broker over its
// socket.  A test build's seam (test_seam.h) may log the calls and inject
// failures; a program has none.
#include "emulation/dmapi/call_page.h"
#include "emulation/dmapi/config.h"
#include "emulation/dmapi/dmapi.h"
#include "emulation/dmapi/engine.h"
#include "emulation/dmapi/handles.h"
#include "emulation/dmapi/lease.h"
#include "emulation/dmapi/reply_fds.h"
#include "emulation/dmapi/spin_wait.h"
#include "emulation/dmapi/test_seam.h"
#include "emulation/dmapi/wire.h"
#include "messages/trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

static const char trSrcFile[] = __FILE_NAME__;

const dm_token_t DM_NO_TOKEN = {0, 0};
const dm_token_t DM_INVALID_TOKEN = {0, 1};

extern "C" {
namespace {
// Starts the sweeper of the kept descriptors when this process has none
// running (defined with the descriptor caches below).
void keepSweeping();
} // namespace
}

namespace dmemu {

namespace {

std::atomic<int> gMode{-1};
std::atomic<const TestSeam *> gSeam{nullptr};

int currentMode() {
    int m = gMode.load();
    if (m < 0) {
        const char *e = testSetting("VUD_DMAPI_MODE");
        m = e && std::strcmp(e, "inprocess") == 0 ? kModeInProcess : kModeBroker;
        gMode.store(m);
    }
    return m;
}

// Records the call with the test seam; true with *err when an injected
// failure applies.
bool logCall(const char *fn, dm_sessid_t sid, const std::string &args, int *err) {
    const TestSeam *t = gSeam.load();
    return t && t->logCall && t->logCall(fn, sid, args, err);
}

// The first of the steps [from, to) of a call of many files whose own call
// to the test seam (names[k]) fails, its errno in *err; to when none does.
uint32_t injectedStep(const char *const names[], uint32_t from, uint32_t to, dm_sessid_t sid,
                      const char *label, int *err) {
    for (uint32_t k = from; k < to; ++k)
        if (logCall(names[k], sid, label, err))
            return k;
    return to;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// The number of forks this process's line went through, bumped in every
// child made by fork (a handler registered before the first connection):
// a connection made under another number is a parent's.  It tells a child
// from its parent without a system call before each request.
std::atomic<uint64_t> gForkNumber{0};
uint64_t forkNumber() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        pthread_atfork(nullptr, nullptr,
                       [] { gForkNumber.fetch_add(1, std::memory_order_relaxed); });
    });
    return gForkNumber.load(std::memory_order_relaxed);
}

// One connection to the broker per thread, made again in a forked child.
// Its call page (call_page.h) once asked for: attribute sets go through it.
struct Conn {
    int fd = -1;
    uint64_t madeIn = 0; // the fork number it was made under
    CallPage calls;
    bool callsAsked = false;
    // A bell of the broker's may wait unread on the socket (this thread
    // slept for a reply and found it in the page before any bell came).
    bool bellsMaybe = false;
    ~Conn() {
        if (fd >= 0)
            close(fd);
    }
    void forget() {
        calls.unmap();
        callsAsked = false;
        bellsMaybe = false;
    }
};
thread_local Conn tConn;

std::string socketPath() {
    LayerConfig c;
    readConfig(c, nullptr);
    return c.socket;
}

int connectOnce(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    int sz = static_cast<int>(2 * kMaxBody);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    return fd;
}

// Starts the broker, detached from this process, when none runs.
void startBroker() {
    const char *prog = testSetting("VUD_DMAPI_BROKER");
    std::string path = prog && *prog ? prog : kDefaultBrokerPath;
    // The broker reads the configuration this process reads; a test build's
    // broker also serves the test hooks.
    std::string config = configPath();
    bool test = gSeam.load() != nullptr;
    TRACE(TR_SMXDSM, "dmapi: starting the broker %s\n", path.c_str());
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        setsid();
        if (fork() != 0)
            _exit(0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        closefrom(3);
        signal(SIGPIPE, SIG_DFL);
        // Not this process's service manager's: the broker it starts is
        // none of its units.
        unsetenv("NOTIFY_SOCKET");
        unsetenv("LISTEN_PID");
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_FDNAMES");
        std::vector<char *> argv = {const_cast<char *>("vuddmapid")};
        if (config != kDefaultConfigPath) {
            argv.push_back(const_cast<char *>("--config"));
            argv.push_back(const_cast<char *>(config.c_str()));
        }
        if (test)
            argv.push_back(const_cast<char *>("--test-hooks"));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

int ensureConnected() {
    const uint64_t here = forkNumber();
    if (tConn.fd >= 0 && tConn.madeIn == here)
        return 0;
    if (tConn.fd >= 0) {
        // The parent's connection: leave it to the parent.
        close(tConn.fd);
        tConn.fd = -1;
        tConn.forget();
    }
    std::string path = socketPath();
    int fd = connectOnce(path);
    if (fd < 0 && (errno == ENOENT || errno == ECONNREFUSED) && geteuid() == 0) {
        // A service manager runs the node's broker: it is waited for (its
        // restart takes a moment), never started beside it.
        if (access(serviceMarkerPath(path).c_str(), F_OK) != 0)
            startBroker();
        else
            TRACE(TR_SMXDSM, "dmapi: waiting for the service manager's broker at %s\n", path.c_str());
        for (int i = 0; i < 250 && fd < 0; i++) {
            struct timespec ts = {0, 20000000};
            nanosleep(&ts, nullptr);
            fd = connectOnce(path);
        }
    }
    if (fd < 0) {
        int e = errno;
        TRACE(TR_SMXDSM, "dmapi: no broker at %s (socket of %s): %s\n", path.c_str(),
              configPath().c_str(), strerror(e));
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            std::fprintf(stderr, "dmapi: no broker answers at %s (the socket of %s): %s\n",
                         path.c_str(), configPath().c_str(), strerror(e));
        errno = EIO;
        return -1;
    }
    tConn.fd = fd;
    tConn.madeIn = here;
    return 0;
}

void dropConnection() {
    if (tConn.fd >= 0)
        close(tConn.fd);
    tConn.fd = -1;
    tConn.forget();
}

// A request served by this process's own engine (the in-process mode), as
// the broker would serve it for this process.
void inProcessRequest(uint32_t op, const std::vector<uint8_t> &body, int *rc, int *err,
                      std::vector<uint8_t> &reply, std::vector<int> &fds) {
    Reader in(body.data(), body.size());
    Reply r;
    CallContext ctx;
    ctx.peer.uid = geteuid();
    ctx.peer.pid = getpid();
    Engine::instance().handle(op, in, r, ctx);
    *rc = r.rc;
    *err = r.err;
    reply = std::move(r.body.data());
    closeAll(fds);
    if (r.fd >= 0)
        fds.push_back(r.fd);
    for (int f : r.fds)
        if (f >= 0)
            fds.push_back(f);
}

// What each operation's replies taught this thread: whether the reply
// comes soon enough to poll for it rather than sleep (an attribute set's
// does; a region set's waits for a sync of the store, an event's for the
// event).
SpinHabit &replyHabit(uint32_t op) {
    static thread_local SpinHabit habits[OP_COUNT];
    return habits[op < OP_COUNT ? op : OP_NONE];
}

// After a request went: polls for its reply a little while such replies
// came soon, so that the reply finds this thread awake and costs no
// wake-up.  Returns when the wait began.
uint64_t awaitReply(int sock, uint32_t op) {
    uint64_t from = spinClockMicros();
    SpinHabit &habit = replyHabit(op);
    if (habit.shouldSpin())
        habit.came(spinUntilReadable(sock, kSpinMicros));
    else
        habit.came(false); // a miss unless the reply came soon after all
    return from;
}

// Whether a message of n bytes received into msg is a bell of the call page
// (a late one, for a request answered already, received with no control
// data): it carries nothing else.
bool isBell(const uint8_t *msg, ssize_t n) {
    uint32_t magic = 0;
    if (n != static_cast<ssize_t>(kBellSize))
        return false;
    std::memcpy(&magic, msg, sizeof magic);
    return magic == kBellMagic;
}

// One request and its reply over the connection sock: 0, or -1 with errno
// when the connection failed (*sent says whether the broker got the
// request).
int exchange(int sock, uint32_t op, const std::vector<uint8_t> &body, int *rc, int *err,
             std::vector<uint8_t> &reply, std::vector<int> &fdsOut, bool *sent) {
    closeAll(fdsOut);
    *sent = false;
    // The header and the body go as they are, one message: no copy of the
    // body into a buffer of its own.
    uint32_t h[3] = {kRequestMagic, op, static_cast<uint32_t>(body.size())};
    static_assert(sizeof h == kRequestHeader, "the request header is three words");
    struct iovec out[2] = {{h, sizeof h},
                           {const_cast<uint8_t *>(body.data()), body.size()}};
    struct msghdr request = {};
    request.msg_iov = out;
    request.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n;
    do
        n = sendmsg(sock, &request, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    *sent = true;
    uint64_t waitFrom = awaitReply(sock, op);
    // One receive buffer per thread: a reply is copied out of it at its
    // own length, so that a call does not clear a buffer of the largest
    // body each time.
    static thread_local std::vector<uint8_t> rx;
    if (rx.size() != kReplyHeader + kMaxBody)
        rx.resize(kReplyHeader + kMaxBody);
    bool bare = true;
    for (;;) {
        n = receiveWithFds(sock, rx.data(), rx.size(), fdsOut, &bare);
        if (n < 0 || !bare || !isBell(rx.data(), n))
            break;
    }
    if (spinClockMicros() - waitFrom <= kSpinMicros)
        replyHabit(op).came(true);
    if (n < static_cast<ssize_t>(kReplyHeader) || n > static_cast<ssize_t>(rx.size())) {
        closeAll(fdsOut);
        errno = EIO;
        return -1;
    }
    uint32_t rh[4];
    std::memcpy(rh, rx.data(), sizeof rh);
    if (rh[0] != kReplyMagic || rh[3] != static_cast<size_t>(n) - kReplyHeader) {
        closeAll(fdsOut);
        errno = EIO;
        return -1;
    }
    *rc = static_cast<int32_t>(rh[1]);
    *err = static_cast<int32_t>(rh[2]);
    reply.assign(rx.begin() + kReplyHeader, rx.begin() + kReplyHeader + rh[3]);
    return 0;
}

// Reads what waits on the socket without waiting: bells left from earlier
// sleeps, before a request whose reply comes on the socket.
void dropLateBells(int sock) {
    uint8_t b[kBellSize + 1];
    while (recv(sock, b, sizeof b, MSG_DONTWAIT | MSG_TRUNC) > 0) {
    }
}

// The connection's call page, asked for once a connection: false when the
// broker gives none (the request goes on the socket then).
bool haveCallPage() {
    if (tConn.calls.mapped())
        return true;
    if (tConn.callsAsked)
        return false;
    tConn.callsAsked = true;
    int rc = 0, err = 0;
    bool sent = false;
    std::vector<uint8_t> reply;
    std::vector<int> fds;
    if (exchange(tConn.fd, OP_CALL_PAGE, {}, &rc, &err, reply, fds, &sent) != 0) {
        dropConnection();
        return false;
    }
    bool mapped = rc == 0 && fds.size() == 1 && tConn.calls.map(fds[0]);
    closeAll(fds);
    return mapped;
}

// A request through the connection's call page and its reply: as exchange
// (0, or -1 with errno when the connection failed; *sent says whether the
// broker took the request out of the page, which a broker gone before it
// did not).  The reply is waited for as exchange waits
// on the socket: looked for a little while such replies came soon, then
// slept for on the socket, after saying so in the page.
int callExchange(uint32_t op, const std::vector<uint8_t> &body, int *rc, int *err,
                 std::vector<uint8_t> &reply, bool *sent) {
    *sent = false;
    static thread_local std::vector<uint8_t> msg;
    msg.resize(kRequestHeader + body.size());
    uint32_t h[3] = {kRequestMagic, op, static_cast<uint32_t>(body.size())};
    std::memcpy(msg.data(), h, sizeof h);
    if (!body.empty())
        std::memcpy(msg.data() + kRequestHeader, body.data(), body.size());
    CallPage &calls = tConn.calls;
    int sock = tConn.fd;
    uint64_t seq = calls.post(msg.data(), msg.size());
    if (calls.isAsleep(CallPage::kBroker)) {
        uint8_t bell[kRequestHeader + 8];
        uint32_t bh[3] = {kRequestMagic, OP_CALL_BELL, 8};
        std::memcpy(bell, bh, sizeof bh);
        std::memcpy(bell + kRequestHeader, &seq, sizeof seq);
        if (send(sock, bell, sizeof bell, MSG_NOSIGNAL) < 0) {
            *sent = calls.taken(seq);
            errno = EIO;
            return -1;
        }
    }
    auto done = [&]() { return calls.answered(seq); };
    SpinHabit &habit = replyHabit(op);
    // Looked for while such replies came soon, unless sleeping got them
    // quicker lately (more runnable threads than processors).
    static thread_local WaitChoice choice;
    uint64_t from = spinClockMicros();
    bool spin = habit.shouldSpin();
    bool looked = spin && choice.look();
    bool soon = looked ? spinFor(kSpinMicros, -1, done) : done();
    if (!spin || looked)
        habit.came(soon);
    if (!soon) {
        calls.asleep(CallPage::kCaller, true);
        while (!done()) {
            uint8_t b[kBellSize + 1];
            ssize_t n = recv(sock, b, sizeof b, MSG_TRUNC);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) { // the broker is gone: taken, the set may be done
                calls.asleep(CallPage::kCaller, false);
                *sent = calls.taken(seq) || calls.answered(seq);
                errno = EIO;
                return -1;
            }
        }
        calls.asleep(CallPage::kCaller, false);
        tConn.bellsMaybe = true;
    }
    choice.took(looked, spinClockMicros() - from);
    static thread_local std::vector<uint8_t> rx;
    uint32_t rh[4] = {0, 0, 0, 0};
    if (calls.takeReply(rx))
        std::memcpy(rh, rx.data(), sizeof rh);
    if (rh[0] != kReplyMagic || rh[3] != rx.size() - kReplyHeader) {
        *sent = true;
        errno = EIO;
        return -1;
    }
    *rc = static_cast<int32_t>(rh[1]);
    *err = static_cast<int32_t>(rh[2]);
    reply.assign(rx.begin() + kReplyHeader, rx.end());
    return 0;
}

// A request the broker never took is offered again on new connections, a
// few times.  A killed broker's listening socket can outlive its
// connections for a moment (its process is still closing descriptors): a
// new connection may land there and fail before it is served, and the
// successor the first reconnect starts may find the lock still held and
// stop.  Both leave the request unsent; it goes again after a pause, and a
// broker is started once more if the first successor stopped at once.
constexpr int kSendAttempts = 4;

// Sends a request and waits for the reply.
int brokerRoundtrip(uint32_t op, std::vector<uint8_t> &body, int *rc, int *err,
                    std::vector<uint8_t> &reply, std::vector<int> &fdsOut) {
    closeAll(fdsOut);
    bool startedAgain = false;
    for (int attempt = 0; attempt < kSendAttempts; attempt++) {
        if (attempt > 1) { // the first resend goes at once
            struct timespec ts = {0, 20000000};
            nanosleep(&ts, nullptr);
        }
        if (ensureConnected() != 0) {
            if (attempt == 0 || startedAgain)
                return -1;
            startedAgain = true;
            continue;
        }
        bool sent = false;
        // An attribute set goes through the call page when it fits.
        if (op == OP_SET_DMATTR && kRequestHeader + body.size() <= CallPage::kRequestRoom &&
            haveCallPage()) {
            if (callExchange(op, body, rc, err, reply, &sent) == 0)
                return 0;
            dropConnection();
            if (!sent)
                continue; // the broker never took it: once more on a new connection
            errno = EIO;
            return -1;
        }
        if (tConn.fd < 0)
            continue; // the page's request lost the connection: once more
        if (tConn.bellsMaybe) {
            dropLateBells(tConn.fd);
            tConn.bellsMaybe = false;
        }
        if (exchange(tConn.fd, op, body, rc, err, reply, fdsOut, &sent) == 0)
            return 0;
        int e = errno;
        dropConnection();
        if (!sent && (e == EPIPE || e == ECONNRESET || e == ENOTCONN))
            continue; // the broker never saw it: once more on a new connection
        errno = sent ? EIO : e;
        return -1;
    }
    errno = EIO;
    return -1;
}

// One call of the library.
class Call {
public:
    Call(const char *fn, Op op, dm_sessid_t sid, const std::string &args) : op_(op) {
        injected_ = logCall(fn, sid, args, &injErr_);
    }
    Writer w;
    bool injected() const { return injected_; }
    int injectedErr() const { return injErr_; }
    // A compound call that a test's injected failure cuts back to its
    // first request sends that one instead (the same body).
    void sendAs(Op op) { op_ = op; }
    // 0 when the call succeeded; -1 with errno otherwise.  The reply's body
    // is readable either way (outputs of E2BIG and the like).
    int run() {
        if (injected_) {
            errno = injErr_;
            return -1;
        }
        int rc = 0, err = 0;
        if (currentMode() == kModeInProcess) {
            inProcessRequest(op_, w.data(), &rc, &err, reply_, fds_);
        } else if (brokerRoundtrip(op_, w.data(), &rc, &err, reply_, fds_) != 0) {
            return -1;
        }
        reader_ = Reader(reply_.data(), reply_.size());
        if (rc != 0)
            closeAll(fds_);
        if (rc != 0) {
            errno = err ? err : EIO;
            return -1;
        }
        return 0;
    }
    Reader &out() { return reader_; }
    // The descriptor that came with the reply, now the caller's; -1 if none.
    // A reply of one descriptor brings one: any more go with the call.
    int takeFd() {
        if (fds_.empty())
            return -1;
        int f = fds_[0];
        fds_[0] = -1;
        return f;
    }
    // Every descriptor that came with the reply, in order, now the
    // caller's (a request of several files: its body says whose each is).
    std::vector<int> takeFds() {
        std::vector<int> all;
        all.swap(fds_);
        return all;
    }
    ~Call() { closeAll(fds_); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

private:
    std::vector<int> fds_;
    Op op_;
    bool injected_ = false;
    int injErr_ = 0;
    std::vector<uint8_t> reply_;
    Reader reader_{nullptr, 0};
};

// One file's result of a request of many files whose step `step` of `all`
// a test made fail before the request (injected: its errno): the broker
// did all it was asked, or failed right at that step; either way the file
// failed at that step with the injected errno.
void settleInjected(int32_t &err, uint32_t &reached, uint32_t step, uint32_t all, int injected) {
    if (step >= all)
        return;
    if (err == 0) {
        err = injected;
        reached = step;
    } else if (reached == step) {
        err = injected;
    }
}

// Runs a request of many files and checks that its reply answers as many
// as were sent: the reply's reader after the count, or nullptr (errno set).
Reader *runMany(Call &c, size_t sent) {
    if (c.run() != 0)
        return nullptr;
    Reader &in = c.out();
    uint32_t n = in.u32();
    if (!in.ok() || n != sent) {
        errno = EIO;
        return nullptr;
    }
    return &in;
}

// A handle as a byte string; the special pointers go as "no handle".
void putHandle(Writer &w, const void *hanp, size_t hlen) {
    bool valid = hanp && hanp != DM_INVALID_HANP && hanp != DM_GLOBAL_HANP && hlen <= 64;
    w.bytes(valid ? hanp : nullptr, valid ? hlen : 0);
}

// The (sid, handle, token) head most calls share.
void head(Writer &w, dm_sessid_t sid, const void *hanp, size_t hlen, const dm_token_t &tok) {
    w.u64(sid);
    putHandle(w, hanp, hlen);
    w.u64(tok.lo);
    w.u64(tok.hi);
}

// Copies a byte string of the reply into the caller's buffer.
void copyOut(Reader &r, void *buf, size_t buflen) {
    std::vector<uint8_t> b;
    r.bytes(b);
    if (buf && !b.empty())
        std::memcpy(buf, b.data(), std::min(b.size(), buflen));
}

// The end of a call whose reply is a byte string and the length it needs:
// the length comes back on success and with E2BIG, the bytes on success.
class Call;
int sizedResult(Call &c, size_t *rlenp, void *bufp, size_t buflen);

int efault() {
    errno = EFAULT;
    return -1;
}

// A request sent as it stands, not asked of the test seam (a part of a
// call the seam was asked about already): 0, or -1 with errno.
int uncountedRequest(Op op, std::vector<uint8_t> body) {
    int rc = 0, err = 0;
    std::vector<uint8_t> reply;
    std::vector<int> fds;
    if (currentMode() == kModeInProcess)
        inProcessRequest(op, body, &rc, &err, reply, fds);
    else if (brokerRoundtrip(op, body, &rc, &err, reply, fds) != 0)
        return -1;
    closeAll(fds);
    if (rc != 0) {
        errno = err ? err : EIO;
        return -1;
    }
    return 0;
}

// The same for a call already run, with its result rc.
int sizedResultOf(Call &c, int rc, size_t *rlenp, void *bufp, size_t buflen) {
    int e = errno;
    if (!c.injected() && (rc == 0 || e == E2BIG)) {
        *rlenp = c.out().u64();
        if (rc == 0)
            copyOut(c.out(), bufp, buflen);
    }
    errno = e;
    return rc;
}

int sizedResult(Call &c, size_t *rlenp, void *bufp, size_t buflen) {
    int rc = c.run();
    return sizedResultOf(c, rc, rlenp, bufp, buflen);
}

// The end of a call that answers an event set and its element count (the
// count also with E2BIG).
int eventSetResult(Call &c, unsigned *nelemp, dm_eventset_t *eventsetp) {
    int rc = c.run();
    int e = errno;
    if (!c.injected() && (rc == 0 || e == E2BIG)) {
        *nelemp = c.out().u32();
        dm_eventset_t set = c.out().u32();
        if (rc == 0)
            *eventsetp = set;
    }
    errno = e;
    return rc;
}

// This process's view of the lease page, and the broker connection it came
// over (none in-process).
struct Lease {
    std::mutex mu;
    LeaseView view;
    int sock = -1;
    int mode = -1;
    time_t failed = 0; // when a fetch failed last: not again at once
    void drop() {
        view.unmap();
        if (sock >= 0)
            close(sock);
        sock = -1;
    }
};
Lease gLease;

time_t monoSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Gets the lease page when this process has none (with gLease.mu held).
void fetchLease() {
    Lease &l = gLease;
    int mode = currentMode();
    if (l.view.mapped() && l.mode == mode)
        return;
    l.drop();
    time_t now = monoSeconds();
    if (l.failed && now - l.failed < 2)
        return;
    int rc = -1, err = 0, sock = -1;
    std::vector<uint8_t> reply;
    std::vector<int> fds;
    if (mode == kModeInProcess) {
        inProcessRequest(OP_LEASE, {}, &rc, &err, reply, fds);
    } else if ((sock = connectOnce(socketPath())) >= 0) {
        bool sent;
        if (exchange(sock, OP_LEASE, {}, &rc, &err, reply, fds, &sent) != 0)
            rc = -1;
    }
    bool ok = rc == 0 && fds.size() == 1 && l.view.map(fds[0]);
    closeAll(fds);
    if (!ok) {
        if (sock >= 0)
            close(sock);
        l.failed = now;
        return;
    }
    l.failed = 0;
    l.sock = sock;
    l.mode = mode;
}

// Whether a check that passed at (instance, generation) still holds: the
// page's generation, or with tokenless its generation of the checks made
// without a token, unchanged.
bool leaseStillHolds(uint64_t instance, uint64_t generation, bool tokenless) {
    if (instance == 0)
        return false;
    std::lock_guard<std::mutex> g(gLease.mu);
    Lease &l = gLease;
    if (!l.view.mapped() || l.mode != currentMode() || l.view.instance() != instance ||
        (tokenless ? l.view.tokenlessGeneration() : l.view.generation()) != generation)
        return false;
    if (l.sock >= 0) {
        struct pollfd q = {l.sock, POLLRDHUP, 0};
        if (poll(&q, 1, 0) != 0) { // the broker went: so did its sessions
            l.drop();
            return false;
        }
    }
    return true;
}

bool leaseHolds(uint64_t instance, uint64_t generation) {
    return leaseStillHolds(instance, generation, false);
}

bool tokenlessLeaseHolds(uint64_t instance, uint64_t tokenless) {
    return leaseStillHolds(instance, tokenless, true);
}

bool sameToken(const dm_token_t &a, const dm_token_t &b) { return a.lo == b.lo && a.hi == b.hi; }

// The attributes this process set or read lately, per file, with the
// check (session, token) and the lease generation they are current for:
// while the lease page keeps that generation no attribute of any file
// changed and no session or token went, so a read of the same name with
// the same session and token needs no request.  Each file's entry keeps a
// descriptor of it (O_PATH) from the broker: a file whose last link went is
// asked about again, and the descriptors go after a few seconds unused so
// that a removed file's space is not held.
struct AttrCopy {
    int fd = -1;
    time_t used = 0;
    dm_sessid_t sid = 0;
    dm_token_t tok = {0, 0};
    uint64_t instance = 0, generation = 0;
    std::map<std::string, std::vector<uint8_t>> values; // by the 8 name bytes
};
std::mutex &gAttrMu = *new std::mutex;
std::map<std::string, AttrCopy> &gAttrs = *new std::map<std::string, AttrCopy>;
time_t gAttrSwept = 0;
constexpr size_t kAttrFilesMax = 64;
constexpr time_t kAttrIdle = 5;

void dropAttrCopy(std::map<std::string, AttrCopy>::iterator it) {
    if (it->second.fd >= 0)
        close(it->second.fd);
    gAttrs.erase(it);
}

// With gAttrMu held: the idle entries and those of removed files go.
void sweepAttrCopies(time_t now) {
    if (now == gAttrSwept)
        return;
    gAttrSwept = now;
    for (auto it = gAttrs.begin(); it != gAttrs.end();) {
        auto next = std::next(it);
        if (now - it->second.used > kAttrIdle)
            dropAttrCopy(it);
        it = next;
    }
}

// The value of name of the file hkey when this process holds a current
// copy; false otherwise.
bool attrFromCopy(const std::string &hkey, const std::string &name, dm_sessid_t sid,
                  const dm_token_t &tok, size_t buflen, void *bufp, size_t *rlenp) {
    std::lock_guard<std::mutex> g(gAttrMu);
    time_t now = monoSeconds();
    sweepAttrCopies(now);
    auto it = gAttrs.find(hkey);
    if (it == gAttrs.end())
        return false;
    AttrCopy &c = it->second;
    auto v = c.values.find(name);
    if (c.fd < 0 || v == c.values.end() || c.sid != sid || !sameToken(c.tok, tok) ||
        buflen == 0 || buflen < v->second.size() || (bufp == nullptr && !v->second.empty()))
        return false;
    struct stat st;
    if (fstat(c.fd, &st) != 0 || st.st_nlink == 0) {
        dropAttrCopy(it);
        return false;
    }
    if (!leaseHolds(c.instance, c.generation))
        return false;
    c.used = now;
    if (!v->second.empty())
        std::memcpy(bufp, v->second.data(), v->second.size());
    *rlenp = v->second.size();
    return true;
}

// Notes that name of hkey holds value at (instance, generation), checked
// with (sid, tok); before is the generation the change started from (a
// set), or the same generation (a read).  fd: a descriptor of the file for
// the entry, or -1.
void keepAttrCopy(const std::string &hkey, const std::string &name,
                  const std::vector<uint8_t> &value, dm_sessid_t sid, const dm_token_t &tok,
                  uint64_t instance, uint64_t before, uint64_t generation, int fd) {
    std::lock_guard<std::mutex> g(gAttrMu);
    auto it = gAttrs.find(hkey);
    if (it == gAttrs.end()) {
        if (fd < 0)
            return; // nothing to check the file by: the next read asks
        if (gAttrs.size() >= kAttrFilesMax) {
            auto lru = gAttrs.begin();
            for (auto j = gAttrs.begin(); j != gAttrs.end(); ++j)
                if (j->second.used < lru->second.used)
                    lru = j;
            dropAttrCopy(lru);
        }
        it = gAttrs.emplace(hkey, AttrCopy()).first;
    }
    AttrCopy &c = it->second;
    if (fd >= 0) {
        if (c.fd >= 0)
            close(c.fd);
        c.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    // The other names stay current only when nothing but this change came
    // between their generation and this one.
    bool others = c.instance == instance && c.sid == sid && sameToken(c.tok, tok) &&
                  c.generation == before && (generation == before || generation == before + 1);
    if (!others)
        c.values.clear();
    c.values[name] = value;
    c.sid = sid;
    c.tok = tok;
    c.instance = instance;
    c.generation = generation;
    c.used = monoSeconds();
}

void keepAttrCopyAndSweep(const std::string &hkey, const std::string &name,
                          const std::vector<uint8_t> &value, dm_sessid_t sid,
                          const dm_token_t &tok, uint64_t instance, uint64_t before,
                          uint64_t generation, int fd) {
    keepAttrCopy(hkey, name, value, sid, tok, instance, before, generation, fd);
    keepSweeping();
}

void forgetAttrCopy(const std::string &hkey) {
    std::lock_guard<std::mutex> g(gAttrMu);
    auto it = gAttrs.find(hkey);
    if (it != gAttrs.end())
        dropAttrCopy(it);
}

// The handle's bytes as a key; empty for the special handles.
std::string handleKeyOf(const void *hanp, size_t hlen) {
    bool valid = hanp && hanp != DM_INVALID_HANP && hanp != DM_GLOBAL_HANP && hlen <= 64;
    return valid ? std::string(static_cast<const char *>(hanp), hlen) : std::string();
}

std::mutex gVersionMu;
char gVersion[64];

} // namespace

} // namespace dmemu

using namespace dmemu;

extern "C" {

int dm_init_service(char **versionstrpp) {
    Call c("init_service", OP_INIT_SERVICE, 0, "");
    if (c.run() != 0)
        return -1;
    uint8_t have = c.out().u8();
    std::string v = c.out().str(sizeof gVersion - 1);
    if (versionstrpp) {
        std::lock_guard<std::mutex> g(gVersionMu);
        std::snprintf(gVersion, sizeof gVersion, "%s", v.c_str());
        *versionstrpp = have ? gVersion : nullptr;
    }
    return 0;
}

int dm_create_session(dm_sessid_t oldsid, char *sessinfop, dm_sessid_t *newsidp) {
    Call c("create_session", OP_CREATE_SESSION, oldsid,
           fmt("oldsid=%llu info=%s", (unsigned long long)oldsid, sessinfop ? sessinfop : "(null)"));
    if (newsidp == nullptr)
        return efault();
    c.w.u64(oldsid);
    size_t n = sessinfop ? strnlen(sessinfop, 4096) : 0;
    c.w.bytes(sessinfop, n);
    if (c.run() != 0)
        return -1;
    *newsidp = c.out().u64();
    return 0;
}

int dm_destroy_session(dm_sessid_t sid) {
    Call c("destroy_session", OP_DESTROY_SESSION, sid, fmt("sid=%llu", (unsigned long long)sid));
    c.w.u64(sid);
    return c.run();
}

int dm_getall_sessions(unsigned nelem, dm_sessid_t *sidbufp, unsigned *nelemp) {
    Call c("getall_sessions", OP_GETALL_SESSIONS, 0, fmt("nelem=%u", nelem));
    if (nelemp == nullptr)
        return efault();
    c.w.u32(nelem);
    int rc = c.run();
    int e = errno;
    if (!c.injected()) {
        unsigned n = c.out().u32();
        *nelemp = n;
        if (rc == 0)
            for (unsigned i = 0; i < n; i++) {
                uint64_t s = c.out().u64();
                if (sidbufp)
                    sidbufp[i] = s;
            }
    }
    errno = e;
    return rc;
}

// A call on a session alone that answers bytes the caller's buffer must hold.
static int sessionSized(const char *fn, Op op, dm_sessid_t sid, size_t buflen, void *bufp,
                        size_t *rlenp) {
    Call c(fn, op, sid, fmt("sid=%llu buflen=%zu", (unsigned long long)sid, buflen));
    if (rlenp == nullptr)
        return efault();
    c.w.u64(sid);
    c.w.u64(buflen);
    return sizedResult(c, rlenp, bufp, buflen);
}

int dm_query_session(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp) {
    return sessionSized("query_session", OP_QUERY_SESSION, sid, buflen, bufp, rlenp);
}

int dm_get_events(dm_sessid_t sid, unsigned maxmsgs, unsigned flags, size_t buflen, void *bufp,
                  size_t *rlenp) {
    Call c("get_events", OP_GET_EVENTS, sid,
           fmt("sid=%llu maxmsgs=%u flags=%u buflen=%zu", (unsigned long long)sid, maxmsgs, flags,
               buflen));
    if (rlenp == nullptr || (bufp == nullptr && buflen))
        return efault();
    c.w.u64(sid);
    c.w.u32(maxmsgs);
    c.w.u32(flags);
    c.w.u64(buflen);
    int rc;
    do
        rc = c.run();
    while (rc != 0 && errno == EINTR && !c.injected() && (flags & DM_EV_WAIT) &&
           currentMode() == kModeInProcess);
    return sizedResultOf(c, rc, rlenp, bufp, buflen);
}

namespace {
void dropQuietOfToken(dm_sessid_t sid, const dm_token_t &tok);
struct KeptFd;
int cachedQuiet(const std::string &key, dm_sessid_t sid, const dm_token_t &tok, bool *checked,
                std::shared_ptr<KeptFd> *held = nullptr);
int keptQuietOf(const std::string &key, bool valid, int mine, int given, dm_sessid_t sid,
                const dm_token_t &tok, uint64_t instance, uint64_t generation,
                uint64_t tokenless);
} // namespace

int dm_respond_event(dm_sessid_t sid, dm_token_t token, dm_response_t response, int reterror,
                     size_t, void *) {
    // The descriptors kept for the event's invisible I/O go before its
    // answer: a descriptor open for writing keeps the broker from letting
    // the file's reads through unseen afterwards.
    dropQuietOfToken(sid, token);
    Call c("respond_event", OP_RESPOND_EVENT, sid,
           fmt("sid=%llu token=%llX-%llX response=%d reterror=%d", (unsigned long long)sid,
               (unsigned long long)token.lo, (unsigned long long)token.hi, (int)response,
               reterror));
    c.w.u64(sid);
    c.w.u64(token.lo);
    c.w.u64(token.hi);
    c.w.i32(response);
    c.w.i32(reterror);
    return c.run();
}

int dm_getall_tokens(dm_sessid_t sid, unsigned nelem, dm_token_t *tokenbufp, unsigned *nelemp) {
    Call c("getall_tokens", OP_GETALL_TOKENS, sid,
           fmt("sid=%llu nelem=%u", (unsigned long long)sid, nelem));
    if (nelemp == nullptr)
        return efault();
    c.w.u64(sid);
    c.w.u32(nelem);
    int rc = c.run();
    int e = errno;
    if (!c.injected() && (rc == 0 || e == E2BIG)) {
        unsigned n = c.out().u32();
        *nelemp = n;
        if (rc == 0)
            for (unsigned i = 0; i < n; i++) {
                dm_token_t t;
                t.lo = c.out().u64();
                t.hi = c.out().u64();
                if (tokenbufp)
                    tokenbufp[i] = t;
            }
    }
    errno = e;
    return rc;
}

int dm_find_eventmsg(dm_sessid_t sid, dm_token_t token, size_t buflen, void *bufp,
                     size_t *rlenp) {
    Call c("find_eventmsg", OP_FIND_EVENTMSG, sid,
           fmt("sid=%llu token=%llX-%llX buflen=%zu", (unsigned long long)sid,
               (unsigned long long)token.lo, (unsigned long long)token.hi, buflen));
    if (rlenp == nullptr)
        return efault();
    c.w.u64(sid);
    c.w.u64(token.lo);
    c.w.u64(token.hi);
    c.w.u64(buflen);
    return sizedResult(c, rlenp, bufp, buflen);
}

int dm_create_userevent(dm_sessid_t sid, size_t msglen, void *msgdatap, dm_token_t *tokenp) {
    Call c("create_userevent", OP_CREATE_USEREVENT, sid,
           fmt("sid=%llu msglen=%zu", (unsigned long long)sid, msglen));
    if (tokenp == nullptr || (msglen && msgdatap == nullptr))
        return efault();
    c.w.u64(sid);
    c.w.bytes(msglen ? msgdatap : "", msglen);
    if (c.run() != 0)
        return -1;
    tokenp->lo = c.out().u64();
    tokenp->hi = c.out().u64();
    return 0;
}

int dm_create_userevent_right(dm_sessid_t sid, size_t msglen, void *msgdatap, void *hanp,
                              size_t hlen, dm_right_t right, dm_token_t *tokenp,
                              int *righterrp) {
    Call c("create_userevent", OP_USEREVENT_RIGHT, sid,
           fmt("sid=%llu msglen=%zu right=%d", (unsigned long long)sid, msglen, (int)right));
    if (tokenp == nullptr || righterrp == nullptr || (msglen && msgdatap == nullptr))
        return efault();
    // The right is a call of its own to the test seam: a failure a test
    // injects there makes the token alone and fails the right with it.
    int injectedErr = 0;
    bool rightInjected =
        !c.injected() && logCall("request_right",
                                 sid, fmt("sid=%llu right=%d", (unsigned long long)sid, (int)right),
                                 &injectedErr);
    c.w.u64(sid);
    c.w.bytes(msglen ? msgdatap : "", msglen);
    putHandle(c.w, hanp, hlen);
    c.w.i32(right);
    c.w.u32(rightInjected ? 1 : 2); // the steps to take
    if (c.run() != 0)
        return -1;
    tokenp->lo = c.out().u64();
    tokenp->hi = c.out().u64();
    int32_t rightErr = c.out().i32();
    *righterrp = rightInjected ? injectedErr : c.out().ok() ? rightErr : EIO;
    return 0;
}

} // extern "C"

namespace {

// What the test seam said of a user event's right and reads, asked before
// their request: the right and each read are calls of their own to the
// seam, so that a failure a test injects into one fails it alone, as after
// the calls one by one (a failed right leaves the reads unmade).
struct ReadsSeam {
    bool rightInjected = false;
    int rightErr = 0;
    unsigned what = 0; // the reads the request asks for
    int attrInj = 0, statInj = 0, probeInj = 0;
};

// The seam's calls of the right and of each read but the quiet check's
// (which the caller asks itself); callInjected: the event's own call
// failed, nothing after it is asked.
ReadsSeam askReadsSeam(dm_sessid_t sid, dm_right_t right, vud_userevent_reads_t &r,
                       bool callInjected) {
    ReadsSeam s;
    r.ur_attrerr = r.ur_staterr = r.ur_probeerr = r.ur_quieterr = ECANCELED;
    r.ur_attrrlen = 0;
    r.ur_statnsec.un_mtime = r.ur_statnsec.un_ctime = 0;
    s.rightInjected =
        !callInjected && logCall("request_right", sid,
                                 fmt("sid=%llu right=%d", (unsigned long long)sid, (int)right),
                                 &s.rightErr);
    s.what = s.rightInjected || callInjected
                 ? 0u
                 : r.ur_what & (VUD_UR_ATTRS | VUD_UR_STAT | VUD_UR_PROBE | VUD_UR_QUIET);
    if ((s.what & VUD_UR_ATTRS) &&
        logCall("getall_dmattr", sid, fmt("sid=%llu buflen=%zu", (unsigned long long)sid,
                                          r.ur_attrbuflen), &s.attrInj))
        s.what &= ~VUD_UR_ATTRS;
    if ((s.what & VUD_UR_STAT) &&
        logCall("get_fileattr", sid, fmt("sid=%llu mask=0x%x", (unsigned long long)sid,
                                         r.ur_statmask), &s.statInj))
        s.what &= ~VUD_UR_STAT;
    if ((s.what & VUD_UR_PROBE) && logCall("probe_hole", sid,
                                           fmt("sid=%llu off=%lld len=%llu",
                                               (unsigned long long)sid, (long long)r.ur_probeoff,
                                               (unsigned long long)r.ur_probelen),
                                           &s.probeInj))
        s.what &= ~VUD_UR_PROBE;
    return s;
}

// OP_USEREVENT_RIGHT's body for the reads s asks (quietWant: the quiet
// check hands over a descriptor).
void putReadsRequest(Writer &w, dm_sessid_t sid, size_t msglen, void *msgdatap, void *hanp,
                     size_t hlen, dm_right_t right, const ReadsSeam &s,
                     const vud_userevent_reads_t &r, bool quietWant) {
    w.u64(sid);
    w.bytes(msglen ? msgdatap : "", msglen);
    putHandle(w, hanp, hlen);
    w.i32(right);
    uint32_t steps = s.rightInjected ? 1 : 2;
    if (s.what & VUD_UR_ATTRS)
        steps |= kUserEventAttrs;
    if (s.what & VUD_UR_STAT)
        steps |= kUserEventStat | kUserEventStatNsec;
    if (s.what & VUD_UR_PROBE)
        steps |= kUserEventProbe;
    if (s.what & VUD_UR_QUIET)
        steps |= kUserEventQuiet;
    w.u32(steps);
    if (s.what & VUD_UR_ATTRS)
        w.u64(r.ur_attrbuflen);
    if (s.what & VUD_UR_STAT)
        w.u32(r.ur_statmask);
    if (s.what & VUD_UR_PROBE) {
        w.i64(r.ur_probeoff);
        w.u64(r.ur_probelen);
    }
    if (s.what & VUD_UR_QUIET)
        w.u8(quietWant ? 1 : 0);
}

// The token, the right's errno and the reads but the quiet check's from
// in, the reply to putReadsRequest's body.  False when the reads are not
// to be read (the right is not held).
bool readReadsReply(Reader &in, const ReadsSeam &s, dm_token_t *tokenp, int *righterrp,
                    vud_userevent_reads_t &r) {
    tokenp->lo = in.u64();
    tokenp->hi = in.u64();
    int32_t rightErr = in.i32();
    *righterrp = s.rightInjected ? s.rightErr : in.ok() ? rightErr : EIO;
    if (*righterrp != 0)
        return false;
    // An injected read fails with its errno; one the reply does not hold
    // (a cut reply) with EIO.
    auto errOf = [&](int32_t err) { return in.ok() ? err : EIO; };
    if (r.ur_what & VUD_UR_ATTRS) {
        if (!(s.what & VUD_UR_ATTRS)) {
            r.ur_attrerr = s.attrInj;
        } else {
            int32_t err = in.i32();
            if (in.ok() && (err == 0 || err == E2BIG)) {
                r.ur_attrrlen = in.u64();
                if (err == 0)
                    copyOut(in, r.ur_attrbuf, r.ur_attrbuflen);
            }
            r.ur_attrerr = errOf(err);
        }
    }
    if (r.ur_what & VUD_UR_STAT) {
        if (!(s.what & VUD_UR_STAT)) {
            r.ur_staterr = s.statInj;
        } else {
            int32_t err = in.i32();
            if (in.ok() && err == 0) {
                std::memset(&r.ur_stat, 0, sizeof r.ur_stat);
                uint8_t *to = reinterpret_cast<uint8_t *>(&r.ur_stat);
                for (size_t i = 0; i < sizeof r.ur_stat; i++)
                    to[i] = in.u8();
                r.ur_statnsec.un_mtime = in.u32();
                r.ur_statnsec.un_ctime = in.u32();
            }
            r.ur_staterr = errOf(err);
        }
    }
    if (r.ur_what & VUD_UR_PROBE) {
        if (!(s.what & VUD_UR_PROBE)) {
            r.ur_probeerr = s.probeInj;
        } else {
            int32_t err = in.i32();
            if (in.ok() && err == 0) {
                r.ur_roff = in.i64();
                r.ur_rlen = in.u64();
            }
            r.ur_probeerr = errOf(err);
        }
    }
    return true;
}

// The quiet check of one file of a take of several files, after its other
// reads in one (its own reply): its errno to r.ur_quieterr and, when it
// passed, its check words to q.  True when it passed (its descriptor is
// then due in the reply's trailer).
bool readQuietOfMany(Reader &one, vud_userevent_reads_t &r, vud_quiet_t &q) {
    int32_t err = one.i32();
    if (one.ok() && err == 0) {
        q.qf_instance = one.u64();
        q.qf_generation = one.u64();
        q.qf_tokenless = one.u64();
    }
    r.ur_quieterr = one.ok() ? err : EIO;
    return r.ur_quieterr == 0;
}

// The descriptors of a take of several files whose files asked for the
// quiet check: the reply's trailer says which file (of sent) each belongs
// to.  A file whose check passed gets its own in ue_quiet; a trailer that
// does not match what came (cut, counts that differ, a file named twice
// or one whose check did not pass) gets none kept: every descriptor is
// closed and each such file's check fails with EIO (its reads check
// themselves later).
void claimQuietOfMany(Reader &in, Call &c, vud_userevent_many_t *files,
                      const std::vector<unsigned> &sent, const std::vector<bool> &passed) {
    std::vector<int> fds = c.takeFds();
    std::vector<int> perFile;
    bool ok = claimFilesFds(in, sent.size(), fds, perFile, &passed);
    if (!ok)
        TRACE(TR_SMXDSM, "dmapi: the descriptors of a take of %zu files do not match its reply\n",
              sent.size());
    for (size_t j = 0; j < sent.size(); j++) {
        if (!passed[j])
            continue;
        vud_userevent_many_t &f = files[sent[j]];
        f.ue_quiet.qf_fd = perFile[j];
        if (perFile[j] < 0 && f.ue_reads != nullptr)
            f.ue_reads->ur_quieterr = EIO;
    }
}

} // namespace

extern "C" {

int dm_create_userevent_reads(dm_sessid_t sid, size_t msglen, void *msgdatap, void *hanp,
                              size_t hlen, dm_right_t right, dm_token_t *tokenp,
                              int *righterrp, vud_userevent_reads_t *readsp) {
    Call c("create_userevent", OP_USEREVENT_RIGHT, sid,
           fmt("sid=%llu msglen=%zu right=%d reads=0x%x", (unsigned long long)sid, msglen,
               (int)right, readsp ? readsp->ur_what : 0u));
    if (tokenp == nullptr || righterrp == nullptr || readsp == nullptr ||
        (msglen && msgdatap == nullptr) ||
        ((readsp->ur_what & VUD_UR_ATTRS) && readsp->ur_attrbuflen && !readsp->ur_attrbuf))
        return efault();
    vud_userevent_reads_t &r = *readsp;
    ReadsSeam seam = askReadsSeam(sid, right, r, c.injected());
    // The check of invisible reads without a token: none asked when this
    // process holds one that still holds.
    std::string quietKey = handleKeyOf(hanp, hlen);
    int mine = -1;
    if (seam.what & VUD_UR_QUIET) {
        int quietInj = 0;
        bool checked = false;
        mine = quietKey.empty() || logCall("invis_fd", sid, "", &quietInj)
                   ? -1
                   : cachedQuiet(quietKey, sid, DM_NO_TOKEN, &checked);
        if (quietKey.empty() || quietInj != 0 || checked) {
            if (checked)
                r.ur_quieterr = 0;
            seam.what &= ~VUD_UR_QUIET;
            if (mine >= 0)
                close(mine);
            mine = -1;
        }
    }
    struct CloseMine {
        int &fd;
        ~CloseMine() {
            if (fd >= 0)
                close(fd);
        }
    } closeMine{mine};
    putReadsRequest(c.w, sid, msglen, msgdatap, hanp, hlen, right, seam, r, mine < 0);
    if (c.run() != 0)
        return -1;
    Reader &in = c.out();
    if (!readReadsReply(in, seam, tokenp, righterrp, r))
        return 0;
    if (seam.what & VUD_UR_QUIET) {
        int32_t err = in.i32();
        if (in.ok() && err == 0) {
            uint64_t instance = in.u64(), generation = in.u64(), tokenless = in.u64();
            int given = c.takeFd();
            if (!in.ok()) {
                if (given >= 0)
                    close(given);
                err = EIO;
            } else {
                int fd = keptQuietOf(quietKey, true, mine, given, dm_sessid_t(sid), DM_NO_TOKEN,
                                     instance, generation, tokenless);
                mine = -1; // the kept descriptor's now, or closed
                if (fd >= 0)
                    close(fd);
                else
                    err = errno;
            }
        }
        r.ur_quieterr = in.ok() ? err : EIO;
    }
    return 0;
}

int dm_create_userevent_reads_many(dm_sessid_t sid, unsigned nelem,
                                   vud_userevent_many_t *files) {
    Call c("create_userevent_many", OP_USEREVENT_RIGHT_MANY, sid,
           fmt("sid=%llu files=%u", (unsigned long long)sid, nelem));
    if (files == nullptr)
        return efault();
    for (unsigned i = 0; i < nelem && i < kStubRecordsManyFiles; i++)
        files[i].ue_quiet = vud_quiet_t{-1, 0, 0, 0};
    if (nelem == 0 || nelem > kStubRecordsManyFiles) {
        errno = EINVAL;
        return -1;
    }
    for (unsigned i = 0; i < nelem; i++) {
        const vud_userevent_many_t &f = files[i];
        const vud_userevent_reads_t *r = f.ue_reads;
        if ((f.ue_msglen && f.ue_msgdatap == nullptr) ||
            (r && (r->ur_what & VUD_UR_ATTRS) && r->ur_attrbuflen && !r->ur_attrbuf))
            return efault();
    }
    if (c.injected())
        return c.run(); // the call's own failure: no file served
    // Each file's event, right and reads are calls of their own to the test
    // seam, as dm_create_userevent_reads's are: a failure injected into its
    // event fails that file alone, before its request (no token).
    std::vector<ReadsSeam> seams(nelem);
    std::vector<vud_userevent_reads_t> none(nelem);
    std::vector<unsigned> sent;
    for (unsigned i = 0; i < nelem; i++) {
        vud_userevent_many_t &f = files[i];
        f.ue_token = DM_NO_TOKEN;
        f.ue_righterr = -1;
        int eventInj = 0;
        bool eventInjected = logCall("create_userevent", sid,
                                     fmt("sid=%llu msglen=%zu right=%d reads=0x%x",
                                         (unsigned long long)sid, f.ue_msglen, (int)f.ue_right,
                                         f.ue_reads ? f.ue_reads->ur_what : 0u),
                                     &eventInj);
        vud_userevent_reads_t &r = f.ue_reads ? *f.ue_reads : none[i];
        seams[i] = askReadsSeam(sid, f.ue_right, r, eventInjected);
        // The quiet check is a call of its own to the seam, as the single
        // call's is; injected, the file's send checks its reads itself.
        int quietInj = 0;
        if ((seams[i].what & VUD_UR_QUIET) &&
            (handleKeyOf(f.ue_hanp, f.ue_hlen).empty() || logCall("invis_fd", sid, "", &quietInj)))
            seams[i].what &= ~VUD_UR_QUIET;
        if (eventInjected) {
            f.ue_err = eventInj ? eventInj : EIO;
            continue;
        }
        f.ue_err = 0;
        sent.push_back(i);
    }
    if (sent.empty())
        return 0; // every file failed before its request
    c.w.u32(static_cast<uint32_t>(sent.size()));
    for (unsigned i : sent) {
        vud_userevent_many_t &f = files[i];
        Writer w;
        putReadsRequest(w, sid, f.ue_msglen, f.ue_msgdatap, f.ue_hanp, f.ue_hlen, f.ue_right,
                        seams[i], f.ue_reads ? *f.ue_reads : none[i], true);
        c.w.bytes(w.data().data(), w.data().size());
    }
    Reader *many = runMany(c, sent.size());
    if (many == nullptr)
        return -1;
    Reader &in = *many;
    // Which files' checks passed and wait for their descriptors; the
    // reply has its trailer when any file asked for the check.
    std::vector<bool> quietPassed(sent.size(), false);
    const bool quietAsked = std::any_of(sent.begin(), sent.end(), [&](unsigned i) {
        return (seams[i].what & VUD_UR_QUIET) != 0;
    });
    for (size_t j = 0; j < sent.size(); j++) {
        unsigned i = sent[j];
        vud_userevent_many_t &f = files[i];
        int32_t err = in.i32();
        std::vector<uint8_t> body;
        in.bytes(body, kMaxBody);
        if (!in.ok()) {
            f.ue_err = EIO;
            continue;
        }
        if (err != 0) {
            f.ue_err = err;
            continue;
        }
        Reader one(body.data(), body.size());
        vud_userevent_reads_t &r = f.ue_reads ? *f.ue_reads : none[i];
        if (!readReadsReply(one, seams[i], &f.ue_token, &f.ue_righterr, r) ||
            !(seams[i].what & VUD_UR_QUIET))
            continue;
        quietPassed[j] = readQuietOfMany(one, r, f.ue_quiet);
    }
    if (quietAsked)
        claimQuietOfMany(in, c, files, sent, quietPassed);
    return 0;
}

int vud_quiet_keep(dm_sessid_t sid, void *hanp, size_t hlen, vud_quiet_t *q) {
    if (q == nullptr)
        return efault();
    if (q->qf_fd < 0) {
        errno = EBADF;
        return -1;
    }
    std::string key = handleKeyOf(hanp, hlen);
    if (key.empty()) {
        vud_quiet_close(q);
        errno = EINVAL;
        return -1;
    }
    int fd = keptQuietOf(key, true, -1, q->qf_fd, sid, DM_NO_TOKEN, q->qf_instance,
                         q->qf_generation, q->qf_tokenless);
    q->qf_fd = -1;
    if (fd >= 0)
        close(fd); // the kept copy is this process's now
    return 0;
}

void vud_quiet_close(vud_quiet_t *q) {
    if (q != nullptr && q->qf_fd >= 0) {
        close(q->qf_fd);
        q->qf_fd = -1;
    }
}

int dm_send_msg(dm_sessid_t targetsid, dm_msgtype_t msgtype, size_t buflen, void *bufp) {
    Call c("send_msg", OP_SEND_MSG, targetsid,
           fmt("sid=%llu type=%d buflen=%zu", (unsigned long long)targetsid, (int)msgtype, buflen));
    if (buflen && bufp == nullptr)
        return efault();
    c.w.u64(targetsid);
    c.w.u32(msgtype);
    c.w.bytes(buflen ? bufp : "", buflen);
    return c.run();
}

static int setEvents(const char *fn, Op op, dm_sessid_t sid, void *hanp, size_t hlen,
                     dm_token_t token, dm_eventset_t *eventsetp, unsigned maxevent) {
    Call c(fn, op, sid,
           fmt("sid=%llu hlen=%zu set=0x%x maxevent=%u", (unsigned long long)sid, hlen,
               eventsetp ? *eventsetp : 0u, maxevent));
    if (eventsetp == nullptr)
        return efault();
    c.w.u64(sid);
    c.w.u8(dmemu::isGlobalHandle(hanp, hlen) ? 1 : 0);
    putHandle(c.w, hanp, hlen);
    c.w.u64(token.lo);
    c.w.u64(token.hi);
    c.w.u32(*eventsetp);
    c.w.u32(maxevent);
    return c.run();
}

int dm_set_disp(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                dm_eventset_t *eventsetp, unsigned maxevent) {
    return setEvents("set_disp", OP_SET_DISP, sid, hanp, hlen, token, eventsetp, maxevent);
}

int dm_set_eventlist(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                     dm_eventset_t *eventsetp, unsigned maxevent) {
    return setEvents("set_eventlist", OP_SET_EVENTLIST, sid, hanp, hlen, token, eventsetp,
                     maxevent);
}

int dm_getall_disp(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp) {
    return sessionSized("getall_disp", OP_GETALL_DISP, sid, buflen, bufp, rlenp);
}

int dm_get_eventlist(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned nelem,
                     dm_eventset_t *eventsetp, unsigned *nelemp) {
    Call c("get_eventlist", OP_GET_EVENTLIST, sid,
           fmt("sid=%llu hlen=%zu nelem=%u", (unsigned long long)sid, hlen, nelem));
    if (eventsetp == nullptr || nelemp == nullptr)
        return efault();
    head(c.w, sid, hanp, hlen, token);
    c.w.u32(nelem);
    return eventSetResult(c, nelemp, eventsetp);
}

int dm_set_return_on_destroy(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                             dm_attrname_t *attrnamep, dm_boolean_t enable) {
    Call c("set_return_on_destroy", OP_SET_RETURN_ON_DESTROY, sid,
           fmt("sid=%llu enable=%d", (unsigned long long)sid, enable));
    head(c.w, sid, hanp, hlen, token);
    c.w.bytes(attrnamep ? attrnamep->an_chars : nullptr, attrnamep ? DM_ATTR_NAME_SIZE : 0);
    c.w.i32(enable);
    return c.run();
}

int dm_get_config_events(void *hanp, size_t hlen, unsigned nelem, dm_eventset_t *eventsetp,
                         unsigned *nelemp) {
    Call c("get_config_events", OP_GET_CONFIG_EVENTS, 0, fmt("hlen=%zu nelem=%u", hlen, nelem));
    if (eventsetp == nullptr || nelemp == nullptr)
        return efault();
    putHandle(c.w, hanp, hlen);
    c.w.u32(nelem);
    return eventSetResult(c, nelemp, eventsetp);
}

int dm_get_config(void *hanp, size_t hlen, dm_config_t flagname, dm_size_t *retvalp) {
    Call c("get_config", OP_GET_CONFIG, 0, fmt("hlen=%zu item=%d", hlen, (int)flagname));
    if (retvalp == nullptr)
        return efault();
    putHandle(c.w, hanp, hlen);
    c.w.u32(static_cast<uint32_t>(flagname));
    if (c.run() != 0)
        return -1;
    *retvalp = c.out().u64();
    return 0;
}

// The file systems the engine answered as managed, each with the instance
// of the lease page it answered under.  An engine forgets a managed file
// system only when it is reset, which draws a new instance, or when it
// ends, which hangs up the page's connection: while the page shows the same
// instance the answer stands.  An unmanaged file system is asked about
// every time (it may be managed later).
namespace {

std::mutex gKnownMu;
std::map<uint64_t, uint64_t> gKnownFs;
constexpr size_t kKnownFsMax = 64;

// The instance of this process's lease page while it holds; 0 when there
// is none.
uint64_t leaseInstance() {
    std::lock_guard<std::mutex> g(gLease.mu);
    fetchLease();
    Lease &l = gLease;
    if (!l.view.mapped() || l.mode != currentMode())
        return 0;
    if (l.sock >= 0) {
        struct pollfd q = {l.sock, POLLRDHUP, 0};
        if (poll(&q, 1, 0) != 0) { // the broker went: so did what it knew
            l.drop();
            return 0;
        }
    }
    return l.view.instance();
}

// Whether the engine manages the file system fsid: 0, or -1.
int fsKnown(uint64_t fsid) {
    Call c("fs_known", OP_FS_KNOWN, 0, "");
    uint64_t instance = c.injected() ? 0 : leaseInstance();
    if (instance != 0) {
        std::lock_guard<std::mutex> g(gKnownMu);
        auto it = gKnownFs.find(fsid);
        if (it != gKnownFs.end() && it->second == instance)
            return 0;
    }
    c.w.u64(fsid);
    if (c.run() != 0)
        return -1;
    // Kept under the instance read before the question: a reset meanwhile
    // leaves an instance nobody shows any more.
    if (instance != 0) {
        std::lock_guard<std::mutex> g(gKnownMu);
        if (gKnownFs.size() >= kKnownFsMax && gKnownFs.find(fsid) == gKnownFs.end())
            gKnownFs.clear();
        gKnownFs[fsid] = instance;
    }
    return 0;
}

} // namespace

// Handles from paths: the kernel's handle of the object, on a file system
// this layer manages.
static int handleOfPath(const char *path, int fd, bool fsHandle, void **hanpp, size_t *hlenp) {
    if (hanpp == nullptr || hlenp == nullptr)
        return efault();
    HandleParts p;
    int rc = path ? partsOfPath(AT_FDCWD, path, AT_SYMLINK_FOLLOW, p, nullptr)
                  : partsOfPath(fd, "", AT_EMPTY_PATH, p, nullptr);
    if (rc != 0)
        return -1;
    if (fsKnown(p.fsid) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (fsHandle) {
        p.kind = kKindFs;
        p.ino = 0;
        p.igen = 0;
    }
    return giveHandle(p, hanpp, hlenp);
}

static int pathHandle(const char *fn, char *path, bool fsHandle, void **hanpp, size_t *hlenp) {
    Call log(fn, OP_NONE, 0, fmt("path=%s", path ? path : "(null)"));
    if (log.injected()) {
        errno = log.injectedErr();
        return -1;
    }
    if (path == nullptr)
        return efault();
    return handleOfPath(path, -1, fsHandle, hanpp, hlenp);
}

int dm_path_to_handle(char *path, void **hanpp, size_t *hlenp) {
    return pathHandle("path_to_handle", path, false, hanpp, hlenp);
}

int dm_path_to_fshandle(char *path, void **hanpp, size_t *hlenp) {
    return pathHandle("path_to_fshandle", path, true, hanpp, hlenp);
}

int dm_fd_to_handle(int fd, void **hanpp, size_t *hlenp) {
    Call log("fd_to_handle", OP_NONE, 0, fmt("fd=%d", fd));
    if (log.injected()) {
        errno = log.injectedErr();
        return -1;
    }
    return handleOfPath(nullptr, fd, false, hanpp, hlenp);
}

int dm_handle_to_path(void *dirhanp, size_t dirhlen, void *targhanp, size_t targhlen,
                      size_t buflen, char *pathbufp, size_t *rlenp) {
    Call c("handle_to_path", OP_HANDLE_TO_PATH, 0, fmt("buflen=%zu", buflen));
    if (rlenp == nullptr || pathbufp == nullptr)
        return efault();
    HandleParts d;
    if (!decodeHandle(dirhanp, dirhlen, d)) {
        errno = EBADF;
        return -1;
    }
    head(c.w, 0, targhanp, targhlen, DM_NO_TOKEN);
    if (c.run() != 0)
        return -1;
    std::vector<uint8_t> b;
    c.out().bytes(b);
    *rlenp = b.size() + 1;
    if (buflen < b.size() + 1) {
        errno = E2BIG;
        return -1;
    }
    std::memcpy(pathbufp, b.data(), b.size());
    pathbufp[b.size()] = 0;
    return 0;
}

static std::string attrText(const dm_attrname_t *n) {
    if (!n)
        return "(null)";
    return std::string(reinterpret_cast<const char *>(n->an_chars),
                       strnlen(reinterpret_cast<const char *>(n->an_chars), 8));
}

int dm_set_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                  dm_attrname_t *attrnamep, int setdtime, size_t buflen, void *bufp) {
    Call c("set_dmattr", OP_SET_DMATTR, sid,
           fmt("sid=%llu name=%s setdtime=%d buflen=%zu", (unsigned long long)sid,
               attrText(attrnamep).c_str(), setdtime, buflen));
    if (attrnamep == nullptr || (buflen && bufp == nullptr))
        return efault();
    head(c.w, sid, hanp, hlen, token);
    c.w.bytes(attrnamep->an_chars, DM_ATTR_NAME_SIZE);
    c.w.i32(setdtime);
    c.w.bytes(buflen ? bufp : "", buflen);
    std::string hkey = handleKeyOf(hanp, hlen);
    std::string name(reinterpret_cast<const char *>(attrnamep->an_chars), DM_ATTR_NAME_SIZE);
    if (c.run() != 0) {
        int e = errno;
        if (!hkey.empty())
            forgetAttrCopy(hkey);
        errno = e;
        return -1;
    }
    uint64_t instance = c.out().u64(), before = c.out().u64(), after = c.out().u64();
    if (!hkey.empty()) {
        if (c.out().ok() && instance != 0) {
            const uint8_t *v = static_cast<const uint8_t *>(bufp);
            keepAttrCopy(hkey, name, std::vector<uint8_t>(v, v + buflen), sid, token, instance,
                         before, after, -1);
        } else {
            forgetAttrCopy(hkey);
        }
    }
    return 0;
}

int dm_set_dmattr_respond(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                          dm_attrname_t *attrnamep, int setdtime, size_t buflen, void *bufp,
                          int *failedp) {
    Call c("set_dmattr", OP_SET_DMATTR_RESPOND, sid,
           fmt("sid=%llu name=%s setdtime=%d buflen=%zu respond=1", (unsigned long long)sid,
               attrText(attrnamep).c_str(), setdtime, buflen));
    if (failedp)
        *failedp = 0;
    if (attrnamep == nullptr || (buflen && bufp == nullptr))
        return efault();
    // The answer is a call of its own to the test seam, as dm_make_stub's
    // steps are: a failure injected into it leaves the set done alone.
    int injectedErr = 0;
    bool answerInjected = !c.injected() && logCall("respond_event", sid, "(set_dmattr)",
                                                   &injectedErr);
    // The token ends with its answer: what was kept of its reads goes.
    std::string hkey = handleKeyOf(hanp, hlen);
    if (!hkey.empty())
        forgetAttrCopy(hkey);
    if (!answerInjected)
        dropQuietOfToken(sid, token);
    head(c.w, sid, hanp, hlen, token);
    c.w.bytes(attrnamep->an_chars, DM_ATTR_NAME_SIZE);
    c.w.i32(setdtime);
    c.w.bytes(buflen ? bufp : "", buflen);
    if (answerInjected) {
        c.sendAs(OP_SET_DMATTR);
        if (c.run() != 0)
            return -1;
        if (failedp)
            *failedp = 1;
        errno = injectedErr;
        return -1;
    }
    int rc = c.run();
    int e = errno;
    uint32_t reached = c.out().u32();
    if (rc != 0 && failedp && !c.injected() && c.out().ok())
        *failedp = static_cast<int>(reached);
    errno = e;
    return rc;
}

int dm_set_dmattr_respond_many(dm_sessid_t sid, unsigned nelem, vud_set_respond_t *files) {
    Call c("set_dmattr_respond_many", OP_SET_DMATTR_RESPOND_MANY, sid,
           fmt("sid=%llu files=%u", (unsigned long long)sid, nelem));
    if (files == nullptr)
        return efault();
    if (nelem == 0 || nelem > kStubRecordsManyFiles) {
        errno = EINVAL;
        return -1;
    }
    for (unsigned i = 0; i < nelem; i++) {
        const vud_set_respond_t &f = files[i];
        if (f.sa_name == nullptr || (f.sa_buflen && f.sa_bufp == nullptr))
            return efault();
    }
    if (c.injected())
        return c.run(); // the call's own failure: no file served
    // Each file's set and answer are calls of their own to the test seam,
    // as dm_set_dmattr_respond's are: a failure injected into its set
    // fails that file alone before the request (nothing set, the event
    // unanswered); one injected into its answer sends its set alone.
    std::vector<int> answerErr(nelem, 0);
    std::vector<char> answerInjected(nelem, 0);
    std::vector<unsigned> sent;
    for (unsigned i = 0; i < nelem; i++) {
        vud_set_respond_t &f = files[i];
        f.sa_err = 0;
        f.sa_failed = 0;
        int setErr = 0;
        if (logCall("set_dmattr", sid,
                    fmt("sid=%llu name=%s setdtime=0 buflen=%zu respond=1",
                        (unsigned long long)sid, attrText(f.sa_name).c_str(), f.sa_buflen),
                    &setErr)) {
            f.sa_err = setErr ? setErr : EIO;
            continue;
        }
        answerInjected[i] = logCall("respond_event", sid, "(set_dmattr)", &answerErr[i]);
        sent.push_back(i);
    }
    if (sent.empty())
        return 0; // every file failed before its request
    std::vector<unsigned> asked;
    Writer bodies;
    for (unsigned i : sent) {
        vud_set_respond_t &f = files[i];
        // The token ends with its answer: what was kept of its reads goes.
        std::string hkey = handleKeyOf(f.sa_hanp, f.sa_hlen);
        if (!hkey.empty())
            forgetAttrCopy(hkey);
        if (!answerInjected[i])
            dropQuietOfToken(sid, f.sa_token);
        Writer w;
        head(w, sid, f.sa_hanp, f.sa_hlen, f.sa_token);
        w.bytes(f.sa_name->an_chars, DM_ATTR_NAME_SIZE);
        w.i32(0);
        w.bytes(f.sa_buflen ? f.sa_bufp : "", f.sa_buflen);
        if (answerInjected[i]) {
            // Its answer a test made fail: its set alone, as the single
            // call sends it, and its answer never sent.
            int rc = uncountedRequest(OP_SET_DMATTR, w.data());
            f.sa_err = rc == 0 ? (answerErr[i] ? answerErr[i] : EIO) : errno;
            f.sa_failed = rc == 0 ? 1 : 0;
            continue;
        }
        bodies.bytes(w.data().data(), w.data().size());
        asked.push_back(i);
    }
    if (asked.empty())
        return 0;
    c.w.u32(static_cast<uint32_t>(asked.size()));
    c.w.raw(bodies.data().data(), bodies.data().size());
    Reader *many = runMany(c, asked.size());
    if (many == nullptr)
        return -1;
    Reader &in = *many;
    for (unsigned i : asked) {
        vud_set_respond_t &f = files[i];
        int32_t err = in.i32();
        uint32_t reached = in.u32();
        if (!in.ok()) {
            f.sa_err = EIO;
            f.sa_failed = 0;
            continue;
        }
        f.sa_err = err;
        f.sa_failed = err != 0 ? static_cast<int>(reached) : 0;
    }
    return 0;
}

int dm_get_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                  dm_attrname_t *attrnamep, size_t buflen, void *bufp, size_t *rlenp) {
    Call c("get_dmattr", OP_GET_DMATTR, sid,
           fmt("sid=%llu name=%s buflen=%zu", (unsigned long long)sid, attrText(attrnamep).c_str(),
               buflen));
    if (attrnamep == nullptr || rlenp == nullptr)
        return efault();
    std::string hkey = handleKeyOf(hanp, hlen);
    std::string name(reinterpret_cast<const char *>(attrnamep->an_chars), DM_ATTR_NAME_SIZE);
    if (c.injected()) {
        errno = c.injectedErr();
        return -1;
    }
    if (!hkey.empty() && attrFromCopy(hkey, name, sid, token, buflen, bufp, rlenp))
        return 0;
    bool haveFd = false;
    if (!hkey.empty()) {
        std::lock_guard<std::mutex> g(gAttrMu);
        auto it = gAttrs.find(hkey);
        haveFd = it != gAttrs.end() && it->second.fd >= 0;
    }
    head(c.w, sid, hanp, hlen, token);
    c.w.bytes(attrnamep->an_chars, DM_ATTR_NAME_SIZE);
    c.w.u64(buflen);
    c.w.u8(hkey.empty() || haveFd ? 0 : 1);
    int rc = c.run();
    int e = errno;
    if (rc == 0 || e == E2BIG)
        *rlenp = c.out().u64();
    if (rc != 0) {
        errno = e;
        return rc;
    }
    std::vector<uint8_t> value;
    c.out().bytes(value);
    if (bufp && !value.empty())
        std::memcpy(bufp, value.data(), std::min(value.size(), buflen));
    uint64_t instance = c.out().u64(), generation = c.out().u64();
    if (!hkey.empty() && c.out().ok() && instance != 0) {
        int fd = c.takeFd();
        keepAttrCopyAndSweep(hkey, name, value, sid, token, instance, generation, generation, fd);
        if (fd >= 0)
            close(fd);
        std::lock_guard<std::mutex> g(gLease.mu);
        fetchLease();
    }
    return 0;
}

int dm_remove_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, int setdtime,
                     dm_attrname_t *attrnamep) {
    Call c("remove_dmattr", OP_REMOVE_DMATTR, sid,
           fmt("sid=%llu name=%s", (unsigned long long)sid, attrText(attrnamep).c_str()));
    if (attrnamep == nullptr)
        return efault();
    head(c.w, sid, hanp, hlen, token);
    c.w.i32(setdtime);
    c.w.bytes(attrnamep->an_chars, DM_ATTR_NAME_SIZE);
    std::string hkey = handleKeyOf(hanp, hlen);
    if (!hkey.empty())
        forgetAttrCopy(hkey);
    return c.run();
}

int dm_getall_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, size_t buflen,
                     void *bufp, size_t *rlenp) {
    Call c("getall_dmattr", OP_GETALL_DMATTR, sid,
           fmt("sid=%llu buflen=%zu", (unsigned long long)sid, buflen));
    if (rlenp == nullptr)
        return efault();
    head(c.w, sid, hanp, hlen, token);
    c.w.u64(buflen);
    return sizedResult(c, rlenp, bufp, buflen);
}

int dm_getall_dmattr_many(dm_sessid_t sid, unsigned nelem, void *const *hanps,
                          const size_t *hlens, dm_token_t token, size_t buflen, void *bufs,
                          size_t *rlens, int *errs) {
    Call c("getall_dmattr", OP_GETALL_DMATTR_MANY, sid,
           fmt("sid=%llu files=%u buflen=%zu", (unsigned long long)sid, nelem, buflen));
    if (hanps == nullptr || hlens == nullptr || rlens == nullptr || errs == nullptr ||
        (buflen && bufs == nullptr))
        return efault();
    if (nelem == 0 || nelem > kGetallManyFiles || buflen > kGetallManyBuflen) {
        errno = EINVAL;
        return -1;
    }
    c.w.u64(sid);
    c.w.u64(token.lo);
    c.w.u64(token.hi);
    c.w.u64(buflen);
    c.w.u32(nelem);
    for (unsigned i = 0; i < nelem; i++)
        putHandle(c.w, hanps[i], hlens[i]);
    if (c.run() != 0)
        return -1;
    Reader &in = c.out();
    uint32_t n = in.u32();
    if (!in.ok() || n != nelem) {
        errno = EIO;
        return -1;
    }
    for (unsigned i = 0; i < nelem; i++) {
        int32_t err = in.i32();
        rlens[i] = 0;
        if (in.ok() && (err == 0 || err == E2BIG)) {
            rlens[i] = in.u64();
            if (err == 0)
                copyOut(in, static_cast<uint8_t *>(bufs) + size_t(i) * buflen, buflen);
        }
        errs[i] = in.ok() ? err : EIO;
    }
    return 0;
}

int dm_get_fileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned mask,
                    dm_stat_t *statp) {
    Call c("get_fileattr", OP_GET_FILEATTR, sid,
           fmt("sid=%llu mask=0x%x", (unsigned long long)sid, mask));
    if (statp == nullptr)
        return efault();
    head(c.w, sid, hanp, hlen, token);
    c.w.u32(mask);
    if (c.run() != 0)
        return -1;
    std::memset(statp, 0, sizeof *statp);
    dm_stat_t d;
    std::vector<uint8_t> raw(sizeof d);
    Reader &r = c.out();
    for (auto &b : raw)
        b = r.u8();
    if (!r.ok()) {
        errno = EIO;
        return -1;
    }
    std::memcpy(statp, raw.data(), sizeof d);
    return 0;
}

int dm_set_fileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned mask,
                    dm_fileattr_t *attrp) {
    Call c("set_fileattr", OP_SET_FILEATTR, sid,
           fmt("sid=%llu mask=0x%x", (unsigned long long)sid, mask));
    if (attrp == nullptr)
        return efault();
    head(c.w, sid, hanp, hlen, token);
    c.w.u32(mask);
    c.w.bytes(attrp, sizeof *attrp);
    return c.run();
}

namespace {

// Invisible reads and writes go through a descriptor of the file that
// raises no events, which the broker hands over once per file, and the data
// never crosses the socket.  The broker checks a call (session, token,
// handle) and answers with the generation of its lease page at that check;
// while the page shows the same generation, the same call on the same file
// needs no request.  The page changes when a token is answered, a session
// ends or is assumed, a file system is managed again or the volatile state
// goes; a broker that ends hangs up the connection the page came over.
// The descriptors are kept per file (the handle's bytes), a few and not
// long, so that a removed file's space is not held.
// A kept descriptor, closed when its last holder lets go: the cache's
// entry, and a read or write going through it while the entry goes (a
// sweep, a punch's drop, the token's answer).
struct KeptFd {
    int fd;
    explicit KeptFd(int f) : fd(f) {}
    KeptFd(const KeptFd &) = delete;
    KeptFd &operator=(const KeptFd &) = delete;
    ~KeptFd() { close(fd); }
};
using QuietRef = std::shared_ptr<KeptFd>;

struct QuietFd {
    QuietRef kept;
    time_t used;
    // The check that passed last for this file; instance 0: none.
    dm_sessid_t sid = 0;
    dm_token_t tok = {0, 0};
    uint64_t instance = 0, generation = 0;
    // A check without a token holds while the page's generation of those
    // (which no answered token and no attribute change moves) holds.
    uint64_t tokenless = 0;
};
std::mutex &gQuietMu = *new std::mutex;
std::map<std::string, QuietFd> &gQuiet = *new std::map<std::string, QuietFd>;
constexpr size_t kQuietMax = 16;
constexpr time_t kQuietIdle = 5;

// With gQuietMu held: the idle descriptors and those of removed files go.
void sweepQuiet(time_t now) {
    for (auto it = gQuiet.begin(); it != gQuiet.end();) {
        struct stat st;
        if (now - it->second.used > kQuietIdle || fstat(it->second.kept->fd, &st) != 0 ||
            st.st_nlink == 0) {
            it = gQuiet.erase(it);
        } else {
            ++it;
        }
    }
}

// With gQuietMu held: sweepQuiet at most once a second of the clock it
// counts idleness in.  Within one second the idle test gives what it gave
// at the last sweep, so what a lookup skips is the look at the other files'
// descriptors for removed files, which then go as the sweeper thread's
// sweep lets them go: within the second.  A busy
// caller (a send's reads of file after file) made one fstat of every kept
// descriptor at every lookup before.
time_t gQuietSwept = -1;

void sweepQuietEachSecond(time_t now) {
    if (now == gQuietSwept)
        return;
    gQuietSwept = now;
    sweepQuiet(now);
}

// The cached descriptor of key, duplicated for this call; -1 if none.
// *checked says whether the check of (sid, tok) on it still holds.  With
// held given, a descriptor whose check holds is not duplicated: *held gets
// the kept one itself and its number is returned, not the caller's to
// close (it closes when the last holder lets go).
int cachedQuiet(const std::string &key, dm_sessid_t sid, const dm_token_t &tok, bool *checked,
                QuietRef *held) {
    *checked = false;
    uint64_t instance = 0, generation = 0, tokenless = 0;
    QuietRef kept;
    {
        std::lock_guard<std::mutex> g(gQuietMu);
        time_t now = monoSeconds();
        sweepQuietEachSecond(now);
        auto it = gQuiet.find(key);
        if (it == gQuiet.end())
            return -1;
        // The file looked up is looked at every time: a removed file's
        // descriptor is never handed out, as before.
        struct stat st;
        if (fstat(it->second.kept->fd, &st) != 0 || st.st_nlink == 0) {
            gQuiet.erase(it);
            return -1;
        }
        it->second.used = now;
        if (it->second.sid == sid && sameToken(it->second.tok, tok)) {
            instance = it->second.instance;
            generation = it->second.generation;
            tokenless = it->second.tokenless;
        }
        kept = it->second.kept;
    }
    *checked = sameToken(tok, DM_NO_TOKEN) && tokenless != 0
                   ? tokenlessLeaseHolds(instance, tokenless)
                   : leaseHolds(instance, generation);
    if (*checked && held) {
        *held = std::move(kept);
        return (*held)->fd;
    }
    int fd = fcntl(kept->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        *checked = false;
    return fd;
}

// Keeps fd for key (a new descriptor, or -1 to keep the one there) with the
// check that passed for it.
void keepQuiet(const std::string &key, int fd, dm_sessid_t sid, const dm_token_t &tok,
               uint64_t instance, uint64_t generation, uint64_t tokenless) {
    std::lock_guard<std::mutex> g(gQuietMu);
    auto old = gQuiet.find(key);
    if (fd < 0) {
        if (old != gQuiet.end()) {
            old->second.sid = sid;
            old->second.tok = tok;
            old->second.instance = instance;
            old->second.generation = generation;
            old->second.tokenless = tokenless;
        }
        return;
    }
    int mine = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0)
        return;
    QuietRef kept;
    try {
        kept = std::make_shared<KeptFd>(mine);
    } catch (const std::bad_alloc &) {
        close(mine);
        return;
    }
    if (old != gQuiet.end())
        gQuiet.erase(old);
    if (gQuiet.size() >= kQuietMax) {
        auto lru = gQuiet.begin();
        for (auto it = gQuiet.begin(); it != gQuiet.end(); ++it)
            if (it->second.used < lru->second.used)
                lru = it;
        gQuiet.erase(lru);
    }
    QuietFd q{std::move(kept), monoSeconds()};
    q.sid = sid;
    q.tok = tok;
    q.instance = instance;
    q.generation = generation;
    q.tokenless = tokenless;
    gQuiet[key] = q;
}

// The descriptor kept for key goes (a punch of its file is asked for: the
// broker proves the file open nowhere else by a lease, which an open
// descriptor of ours would deny).
void dropQuiet(const void *hanp, size_t hlen) {
    if (!hanp || hanp == DM_INVALID_HANP || hanp == DM_GLOBAL_HANP || hlen > 64)
        return;
    std::string key(static_cast<const char *>(hanp), hlen);
    std::lock_guard<std::mutex> g(gQuietMu);
    auto it = gQuiet.find(key);
    if (it != gQuiet.end())
        gQuiet.erase(it);
}

// The descriptors kept for the invisible I/O of an event's token go once
// the event is answered (no check of that token holds any more).
void dropQuietOfToken(dm_sessid_t sid, const dm_token_t &tok) {
    if (sameToken(tok, DM_NO_TOKEN))
        return;
    std::lock_guard<std::mutex> g(gQuietMu);
    for (auto it = gQuiet.begin(); it != gQuiet.end();) {
        if (it->second.sid == sid && sameToken(it->second.tok, tok)) {
            it = gQuiet.erase(it);
        } else {
            ++it;
        }
    }
}

// The descriptors kept above go after a few seconds unused even when the
// process makes no further call: a thread sweeps them once a second while
// any are kept, so that an idle daemon neither holds a removed file's space
// nor keeps its file system from being unmounted.  The thread ends when
// nothing is kept and is started again by the next keep; a forked child
// starts its own.
std::mutex &gSweeperMu = *new std::mutex;
// Whether this process's sweeper runs (a forked child has none: its flag
// is cleared in the child by keepSweeping's fork handler).
bool gSweeperRuns = false;

void sweeperLoop() {
    for (;;) {
        sleep(1);
        time_t now = monoSeconds();
        std::lock_guard<std::mutex> s(gSweeperMu);
        std::lock_guard<std::mutex> q(gQuietMu);
        std::lock_guard<std::mutex> a(gAttrMu);
        sweepQuiet(now);
        gAttrSwept = 0;
        sweepAttrCopies(now);
        if (gQuiet.empty() && gAttrs.empty()) {
            gSweeperRuns = false;
            return;
        }
    }
}

void keepSweeping() {
    static std::once_flag atFork;
    std::call_once(atFork, [] {
        // A fork while the sweeper holds the caches would leave the
        // child's locked for ever.
        pthread_atfork(
            [] {
                gSweeperMu.lock();
                gQuietMu.lock();
                gAttrMu.lock();
            },
            [] {
                gAttrMu.unlock();
                gQuietMu.unlock();
                gSweeperMu.unlock();
            },
            [] {
                gSweeperRuns = false; // the parent's thread is not the child's
                gAttrMu.unlock();
                gQuietMu.unlock();
                gSweeperMu.unlock();
            });
    });
    std::lock_guard<std::mutex> g(gSweeperMu);
    if (gSweeperRuns)
        return;
    try {
        std::thread(sweeperLoop).detach();
        gSweeperRuns = true;
    } catch (const std::system_error &) {
        // No thread: the caches are still swept at the next call.
    }
}

int keptQuietOf(const std::string &key, bool valid, int mine, int given, dm_sessid_t sid,
                const dm_token_t &tok, uint64_t instance, uint64_t generation,
                uint64_t tokenless);

// Checks an invisible call (with the broker, unless a check of the same
// call still holds) and gives the descriptor it goes through (the caller's
// to close); -1/errno.  With held given, the kept descriptor of a check
// that still holds comes in *held instead (see cachedQuiet): the caller
// closes the number returned only when *held stays empty.
int quietDescriptor(dm_sessid_t sid, const void *hanp, size_t hlen, const dm_token_t &tok,
                    QuietRef *held = nullptr) {
    bool valid = hanp && hanp != DM_INVALID_HANP && hanp != DM_GLOBAL_HANP && hlen <= 64;
    std::string key = valid ? std::string(static_cast<const char *>(hanp), hlen) : std::string();
    bool checked = false;
    int fd = valid ? cachedQuiet(key, sid, tok, &checked, held) : -1;
    if (checked)
        return fd;
    Call c("invis_fd", OP_INVIS_FD, sid, "");
    head(c.w, sid, hanp, hlen, tok);
    c.w.u8(fd < 0 ? 1 : 0);
    if (c.run() != 0) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        errno = e;
        return -1;
    }
    uint64_t instance = c.out().u64();
    uint64_t generation = c.out().u64();
    uint64_t tokenless = c.out().u64();
    if (!c.out().ok())
        instance = 0;
    return keptQuietOf(key, valid, fd, c.takeFd(), sid, tok, instance, generation, tokenless);
}

// The end of a check of invisible I/O at (instance, generation, tokenless):
// mine, the descriptor this process kept (or -1), or given, the one the
// reply brought, is the caller's; the check is kept with it.
int keptQuietOf(const std::string &key, bool valid, int mine, int given, dm_sessid_t sid,
                const dm_token_t &tok, uint64_t instance, uint64_t generation,
                uint64_t tokenless) {
    if (valid && instance != 0) {
        std::lock_guard<std::mutex> g(gLease.mu);
        fetchLease();
    }
    if (mine >= 0) {
        if (given >= 0)
            close(given);
        keepQuiet(key, -1, sid, tok, instance, generation, tokenless);
        return mine;
    }
    if (given < 0) {
        errno = EIO;
        return -1;
    }
    if (valid) {
        keepQuiet(key, given, sid, tok, instance, generation, tokenless);
        keepSweeping();
    }
    return given;
}

} // namespace

dm_ssize_t dm_read_invis(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                         dm_size_t len, void *bufp) {
    Call log("read_invis", OP_NONE, sid,
             fmt("sid=%llu off=%lld len=%llu", (unsigned long long)sid, (long long)off,
                 (unsigned long long)len));
    if (log.injected()) {
        errno = log.injectedErr();
        return -1;
    }
    if (bufp == nullptr && len)
        return efault();
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    QuietRef held;
    int fd = quietDescriptor(sid, hanp, hlen, token, &held);
    if (fd < 0)
        return -1;
    dm_size_t done = 0;
    int e = 0;
    while (done < len) {
        ssize_t n = pread(fd, static_cast<uint8_t *>(bufp) + done, len - done,
                          off + static_cast<dm_off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            e = errno;
        if (n <= 0)
            break;
        done += static_cast<dm_size_t>(n);
    }
    if (!held)
        close(fd);
    if (e && done == 0) {
        errno = e;
        return -1;
    }
    return static_cast<dm_ssize_t>(done);
}

void vud_invis_done(void *hanp, size_t hlen) {
    dropQuiet(hanp, hlen);
}

int vud_read_invis_fd(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token) {
    // Faults injected for invisible reads hold for this way of reading too.
    Call log("read_invis", OP_NONE, sid, fmt("sid=%llu fd", (unsigned long long)sid));
    if (log.injected()) {
        errno = log.injectedErr();
        return -1;
    }
    return quietDescriptor(sid, hanp, hlen, token);
}

dm_ssize_t dm_write_invis(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, int flags,
                          dm_off_t off, dm_size_t len, void *bufp) {
    Call log("write_invis", OP_NONE, sid,
             fmt("sid=%llu flags=%d off=%lld len=%llu", (unsigned long long)sid, flags,
                 (long long)off, (unsigned long long)len));
    if (log.injected()) {
        if (log.injectedErr() == 0) {
            errno = 0;
            return static_cast<dm_ssize_t>(len / 2); // short count, errno 0
        }
        errno = log.injectedErr();
        return -1;
    }
    if (bufp == nullptr && len)
        return efault();
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    QuietRef held;
    int fd = quietDescriptor(sid, hanp, hlen, token, &held);
    if (fd < 0)
        return -1;
    struct stat st;
    bool times = fstat(fd, &st) == 0;
    dm_size_t done = 0;
    int e = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, static_cast<uint8_t *>(bufp) + done, len - done,
                           off + static_cast<dm_off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A short write is a full file system: say so.
            e = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<dm_size_t>(n);
    }
    if (!e && (flags & DM_WRITE_SYNC) && fdatasync(fd) != 0)
        e = errno;
    // Invisible: the file's times stay as they were.
    if (times) {
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        futimens(fd, ts);
    }
    if (!held)
        close(fd);
    if (e) {
        errno = e;
        return -1;
    }
    return static_cast<dm_ssize_t>(done);
}

int dm_sync_by_handle(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token) {
    Call c("sync_by_handle", OP_SYNC_BY_HANDLE, sid, fmt("sid=%llu", (unsigned long long)sid));
    head(c.w, sid, hanp, hlen, token);
    return c.run();
}

int dm_probe_hole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                  dm_size_t len, dm_off_t *roffp, dm_size_t *rlenp) {
    Call c("probe_hole", OP_PROBE_HOLE, sid,
           fmt("sid=%llu off=%lld len=%llu", (unsigned long long)sid, (long long)off,
               (unsigned long long)len));
    if (roffp == nullptr || rlenp == nullptr)
        return efault();
    head(c.w, sid, hanp, hlen, token);
    c.w.i64(off);
    c.w.u64(len);
    if (c.run() != 0)
        return -1;
    *roffp = c.out().i64();
    *rlenp = c.out().u64();
    return 0;
}

int dm_punch_hole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                  dm_size_t len) {
    Call c("punch_hole", OP_PUNCH_HOLE, sid,
           fmt("sid=%llu off=%lld len=%llu", (unsigned long long)sid, (long long)off,
               (unsigned long long)len));
    dropQuiet(hanp, hlen);
    head(c.w, sid, hanp, hlen, token);
    c.w.i64(off);
    c.w.u64(len);
    return c.run();
}

} // extern "C"

namespace {

// dm_make_stub, and with respond the token's event answered after the
// punch in the same request (dm_make_stub_respond).
// form: 0 the whole step, or kMakeStubRecordsOnly (steps 0-2) or
// kMakeStubFromPunch (steps 3, and 4 with respond).
int makeStubCall(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                 dm_attrname_t *rmname, dm_attrname_t *name, size_t buflen, void *bufp,
                 unsigned nelem, dm_region_t *regbufp, dm_off_t off, dm_size_t len, int *failedp,
                 bool respond, uint32_t form = 0) {
    Call c("make_stub", OP_MAKE_STUB, sid,
           fmt("sid=%llu rmname=%s name=%s buflen=%zu nelem=%u off=%lld len=%llu respond=%d "
               "form=%s",
               (unsigned long long)sid, attrText(rmname).c_str(), attrText(name).c_str(), buflen,
               nelem, (long long)off, (unsigned long long)len, respond ? 1 : 0,
               form == kMakeStubRecordsOnly ? "records"
               : form == kMakeStubFromPunch ? "punch"
                                            : "all"));
    if (failedp)
        *failedp = 0;
    if (name == nullptr || (buflen && bufp == nullptr) || (nelem && regbufp == nullptr))
        return efault();
    if (nelem > 1024) {
        errno = E2BIG;
        return -1;
    }
    // Each step is a call of its own to the test seam: a failure a test
    // injects into one of them stops the request before it, with that
    // failure, as the separate calls would.
    static const char *const kStepNames[] = {"remove_dmattr", "set_dmattr", "set_region",
                                             "punch_hole", "respond_event"};
    const uint32_t first = form == kMakeStubFromPunch ? 3 : rmname ? 0 : 1;
    const uint32_t all = form == kMakeStubRecordsOnly ? 3 : respond ? 5 : 4;
    uint32_t steps = all;
    int injectedErr = 0;
    for (uint32_t i = first; i < all && !c.injected(); ++i)
        if (logCall(kStepNames[i], sid, "(make_stub)", &injectedErr)) {
            steps = i;
            break;
        }
    if (!c.injected() && steps == first) {
        if (failedp)
            *failedp = static_cast<int>(steps);
        errno = injectedErr;
        return -1;
    }
    dropQuiet(hanp, hlen);
    if (respond)
        dropQuietOfToken(sid, token);
    head(c.w, sid, hanp, hlen, token);
    c.w.u8(rmname ? 1 : 0);
    if (rmname)
        c.w.bytes(rmname->an_chars, DM_ATTR_NAME_SIZE);
    c.w.bytes(name->an_chars, DM_ATTR_NAME_SIZE);
    c.w.bytes(buflen ? bufp : "", buflen);
    c.w.u32(nelem);
    c.w.bytes(nelem ? static_cast<const void *>(regbufp) : "", nelem * sizeof(dm_region_t));
    c.w.i64(off);
    c.w.u64(len);
    c.w.u32(steps | form);
    // The file's attributes change in more than one way here: what this
    // process kept of them goes.
    std::string hkey = handleKeyOf(hanp, hlen);
    if (!hkey.empty())
        forgetAttrCopy(hkey);
    int rc = c.run();
    int e = errno;
    uint32_t reached = c.out().u32();
    if (rc != 0 && !c.injected() && c.out().ok() && reached == steps && steps < all)
        e = injectedErr; // the steps before the injected failure are done
    if (rc != 0 && failedp && !c.injected() && c.out().ok())
        *failedp = static_cast<int>(reached);
    if (rc == 0 && steps < all) {
        // The broker did all it was asked; the answer, whose failure a test
        // injected, was not among it.
        if (failedp)
            *failedp = static_cast<int>(steps);
        rc = -1;
        e = injectedErr;
    }
    errno = e;
    return rc;
}

} // namespace

extern "C" {

int dm_make_stub(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                 dm_attrname_t *rmname, dm_attrname_t *name, size_t buflen, void *bufp,
                 unsigned nelem, dm_region_t *regbufp, dm_off_t off, dm_size_t len,
                 int *failedp) {
    return makeStubCall(sid, hanp, hlen, token, rmname, name, buflen, bufp, nelem, regbufp, off,
                        len, failedp, false);
}

int dm_make_stub_respond(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                         dm_attrname_t *rmname, dm_attrname_t *name, size_t buflen, void *bufp,
                         unsigned nelem, dm_region_t *regbufp, dm_off_t off, dm_size_t len,
                         int *failedp) {
    return makeStubCall(sid, hanp, hlen, token, rmname, name, buflen, bufp, nelem, regbufp, off,
                        len, failedp, true);
}

int dm_make_stub_records(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                         dm_attrname_t *rmname, dm_attrname_t *name, size_t buflen, void *bufp,
                         unsigned nelem, dm_region_t *regbufp, int *failedp) {
    return makeStubCall(sid, hanp, hlen, token, rmname, name, buflen, bufp, nelem, regbufp, 0, 0,
                        failedp, false, kMakeStubRecordsOnly);
}

int dm_make_stub_punch(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                       dm_size_t len, int respond, int *failedp) {
    // The request names no attribute and no region: the broker takes
    // only its punch (and answer) steps.
    dm_attrname_t none = {};
    dm_region_t noRegion = {};
    return makeStubCall(sid, hanp, hlen, token, nullptr, &none, 0, nullptr, 0, &noRegion, off,
                        len, failedp, respond != 0, kMakeStubFromPunch);
}

int dm_make_stub_records_many(dm_sessid_t sid, unsigned nelem, vud_stub_records_t *files) {
    Call c("make_stub", OP_MAKE_STUB_RECORDS_MANY, sid,
           fmt("sid=%llu files=%u form=records", (unsigned long long)sid, nelem));
    if (files == nullptr)
        return efault();
    if (nelem == 0 || nelem > kStubRecordsManyFiles) {
        errno = EINVAL;
        return -1;
    }
    for (unsigned i = 0; i < nelem; i++) {
        const vud_stub_records_t &f = files[i];
        if (f.sr_name == nullptr || (f.sr_buflen && f.sr_bufp == nullptr) ||
            (f.sr_nelem && f.sr_regbufp == nullptr))
            return efault();
        if (f.sr_nelem > 1024) {
            errno = E2BIG;
            return -1;
        }
    }
    if (c.injected())
        return c.run(); // the call's own failure: no file served
    // Each file's steps are calls of their own to the test seam, as
    // dm_make_stub_records's are: a failure injected into one of them
    // stops that file before it; a file whose first step fails so is not
    // sent at all.
    static const char *const kStepNames[] = {"remove_dmattr", "set_dmattr", "set_region"};
    constexpr uint32_t kAll = 3;
    std::vector<uint32_t> steps(nelem, kAll);
    std::vector<int> injectedErr(nelem, 0);
    std::vector<unsigned> sent;
    for (unsigned i = 0; i < nelem; i++) {
        vud_stub_records_t &f = files[i];
        f.sr_err = 0;
        f.sr_failed = 0;
        const uint32_t first = f.sr_rmname ? 0 : 1;
        steps[i] = injectedStep(kStepNames, first, kAll, sid, "(make_stub_records_many)",
                                &injectedErr[i]);
        if (steps[i] == first) {
            f.sr_err = injectedErr[i] ? injectedErr[i] : EIO;
            f.sr_failed = static_cast<int>(first);
            continue;
        }
        sent.push_back(i);
    }
    if (sent.empty())
        return 0; // every file failed before its request
    c.w.u32(static_cast<uint32_t>(sent.size()));
    for (unsigned i : sent) {
        const vud_stub_records_t &f = files[i];
        dropQuiet(f.sr_hanp, f.sr_hlen);
        std::string hkey = handleKeyOf(f.sr_hanp, f.sr_hlen);
        if (!hkey.empty())
            forgetAttrCopy(hkey);
        Writer w;
        head(w, sid, f.sr_hanp, f.sr_hlen, f.sr_token);
        w.u8(f.sr_rmname ? 1 : 0);
        if (f.sr_rmname)
            w.bytes(f.sr_rmname->an_chars, DM_ATTR_NAME_SIZE);
        w.bytes(f.sr_name->an_chars, DM_ATTR_NAME_SIZE);
        w.bytes(f.sr_buflen ? f.sr_bufp : "", f.sr_buflen);
        w.u32(f.sr_nelem);
        w.bytes(f.sr_nelem ? static_cast<const void *>(f.sr_regbufp) : "",
                f.sr_nelem * sizeof(dm_region_t));
        w.i64(0);
        w.u64(0);
        w.u32(steps[i] | kMakeStubRecordsOnly);
        c.w.bytes(w.data().data(), w.data().size());
    }
    Reader *many = runMany(c, sent.size());
    if (many == nullptr)
        return -1;
    Reader &in = *many;
    for (unsigned i : sent) {
        vud_stub_records_t &f = files[i];
        int32_t err = in.i32();
        uint32_t reached = in.u32();
        if (!in.ok()) {
            f.sr_err = EIO;
            f.sr_failed = 0;
            continue;
        }
        settleInjected(err, reached, steps[i], kAll, injectedErr[i]);
        f.sr_err = err;
        f.sr_failed = err != 0 ? static_cast<int>(reached) : 0;
    }
    return 0;
}

int dm_make_stub_punch_many(dm_sessid_t sid, unsigned nelem, vud_stub_punch_t *files) {
    Call c("make_stub_punch_many", OP_MAKE_STUB_PUNCH_MANY, sid,
           fmt("sid=%llu files=%u form=punch", (unsigned long long)sid, nelem));
    if (files == nullptr)
        return efault();
    if (nelem == 0 || nelem > kStubRecordsManyFiles) {
        errno = EINVAL;
        return -1;
    }
    if (c.injected())
        return c.run(); // the call's own failure: no file served
    // Each file's call and steps are calls of their own to the test seam,
    // as dm_make_stub_punch's are: a failure injected into its call or its
    // punch fails that file alone before the request (nothing punched);
    // one injected into its answer leaves the answer out of its request.
    static const char *const kStepNames[] = {"remove_dmattr", "set_dmattr", "set_region",
                                             "punch_hole", "respond_event"};
    constexpr uint32_t kFirst = 3;
    std::vector<uint32_t> steps(nelem, 0);
    std::vector<int> injectedErr(nelem, 0);
    std::vector<unsigned> sent;
    for (unsigned i = 0; i < nelem; i++) {
        vud_stub_punch_t &f = files[i];
        f.sp_err = 0;
        f.sp_failed = 0;
        const uint32_t all = f.sp_respond ? 5 : 4;
        steps[i] = all;
        int callErr = 0;
        if (logCall("make_stub", sid,
                    fmt("sid=%llu off=%lld len=%llu respond=%d form=punch",
                        (unsigned long long)sid, (long long)f.sp_off,
                        (unsigned long long)f.sp_len, f.sp_respond ? 1 : 0),
                    &callErr)) {
            f.sp_err = callErr ? callErr : EIO;
            continue;
        }
        steps[i] = injectedStep(kStepNames, kFirst, all, sid, "(make_stub_punch_many)",
                                &injectedErr[i]);
        if (steps[i] == kFirst) {
            f.sp_err = injectedErr[i] ? injectedErr[i] : EIO;
            f.sp_failed = static_cast<int>(kFirst);
            continue;
        }
        sent.push_back(i);
    }
    if (sent.empty())
        return 0; // every file failed before its request
    dm_attrname_t noName = {};
    c.w.u32(static_cast<uint32_t>(sent.size()));
    for (unsigned i : sent) {
        const vud_stub_punch_t &f = files[i];
        dropQuiet(f.sp_hanp, f.sp_hlen);
        if (f.sp_respond)
            dropQuietOfToken(sid, f.sp_token);
        std::string hkey = handleKeyOf(f.sp_hanp, f.sp_hlen);
        if (!hkey.empty())
            forgetAttrCopy(hkey);
        // The status to check, then the punch form of OP_MAKE_STUB's body:
        // no attribute, no region.
        const uint8_t check =
            (f.sp_check & VUD_SP_CHECK)
                ? static_cast<uint8_t>(kPunchCheckOn |
                                       ((f.sp_check & VUD_SP_NSEC) ? kPunchCheckNsec : 0) |
                                       ((f.sp_check & VUD_SP_CTIME) ? kPunchCheckCtime : 0))
                : 0;
        c.w.u8(check);
        if (check != 0) {
            c.w.i64(f.sp_mtime);
            c.w.u32(f.sp_mtimensec);
            c.w.i64(f.sp_ctime);
            c.w.u32(f.sp_ctimensec);
            c.w.i64(f.sp_size);
        }
        Writer w;
        head(w, sid, f.sp_hanp, f.sp_hlen, f.sp_token);
        w.u8(0);
        w.bytes(noName.an_chars, DM_ATTR_NAME_SIZE);
        w.bytes("", 0);
        w.u32(0);
        w.bytes("", 0);
        w.i64(f.sp_off);
        w.u64(f.sp_len);
        w.u32(steps[i] | kMakeStubFromPunch);
        c.w.bytes(w.data().data(), w.data().size());
    }
    Reader *many = runMany(c, sent.size());
    if (many == nullptr)
        return -1;
    Reader &in = *many;
    for (unsigned i : sent) {
        vud_stub_punch_t &f = files[i];
        const uint32_t all = f.sp_respond ? 5 : 4;
        int32_t err = in.i32();
        uint32_t reached = in.u32();
        if (!in.ok()) {
            f.sp_err = EIO;
            f.sp_failed = static_cast<int>(kFirst);
            continue;
        }
        settleInjected(err, reached, steps[i], all, injectedErr[i]);
        f.sp_err = err;
        f.sp_failed = err != 0 ? static_cast<int>(reached) : 0;
    }
    return 0;
}

int dm_get_allocinfo(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t *offp,
                     unsigned nelem, dm_extent_t *extentp, unsigned *nelemp) {
    Call c("get_allocinfo", OP_GET_ALLOCINFO, sid,
           fmt("sid=%llu nelem=%u", (unsigned long long)sid, nelem));
    if (offp == nullptr || extentp == nullptr || nelemp == nullptr)
        return efault();
    head(c.w, sid, hanp, hlen, token);
    c.w.i64(*offp);
    c.w.u32(nelem);
    if (c.run() != 0)
        return -1;
    dm_off_t next = c.out().i64();
    *nelemp = c.out().u32();
    copyOut(c.out(), extentp, nelem * sizeof(dm_extent_t));
    *offp = next;
    return next ? 1 : 0;
}

int dm_request_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned flags,
                     dm_right_t right) {
    Call c("request_right", OP_REQUEST_RIGHT, sid,
           fmt("sid=%llu token=%llX-%llX flags=%u right=%d", (unsigned long long)sid,
               (unsigned long long)token.lo, (unsigned long long)token.hi, flags, (int)right));
    head(c.w, sid, hanp, hlen, token);
    c.w.u32(flags);
    c.w.i32(right);
    return c.run();
}

int dm_release_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token) {
    Call c("release_right", OP_RELEASE_RIGHT, sid, fmt("sid=%llu", (unsigned long long)sid));
    head(c.w, sid, hanp, hlen, token);
    return c.run();
}

int dm_query_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                   dm_right_t *rightp) {
    Call c("query_right", OP_QUERY_RIGHT, sid, fmt("sid=%llu", (unsigned long long)sid));
    if (rightp == nullptr)
        return efault();
    head(c.w, sid, hanp, hlen, token);
    if (c.run() != 0)
        return -1;
    *rightp = static_cast<dm_right_t>(c.out().i32());
    return 0;
}

int dm_set_region(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned nelem,
                  dm_region_t *regbufp, dm_boolean_t *exactflagp) {
    Call c("set_region", OP_SET_REGION, sid,
           fmt("sid=%llu nelem=%u", (unsigned long long)sid, nelem));
    if (regbufp == nullptr || exactflagp == nullptr)
        return efault();
    if (nelem > 1024) {
        errno = E2BIG;
        return -1;
    }
    head(c.w, sid, hanp, hlen, token);
    c.w.u32(nelem);
    c.w.bytes(regbufp, nelem * sizeof(dm_region_t));
    if (c.run() != 0)
        return -1;
    *exactflagp = c.out().i32();
    return 0;
}

int dm_get_region(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned nelem,
                  dm_region_t *regbufp, unsigned *nelemp) {
    Call c("get_region", OP_GET_REGION, sid,
           fmt("sid=%llu nelem=%u", (unsigned long long)sid, nelem));
    if (nelemp == nullptr || (regbufp == nullptr && nelem))
        return efault();
    head(c.w, sid, hanp, hlen, token);
    c.w.u32(nelem);
    int rc = c.run();
    int e = errno;
    if (!c.injected() && (rc == 0 || e == E2BIG)) {
        *nelemp = c.out().u32();
        if (rc == 0)
            copyOut(c.out(), regbufp, nelem * sizeof(dm_region_t));
    }
    errno = e;
    return rc;
}

static int nosys(const char *fn) {
    int err;
    logCall(fn, 0, "", &err);
    errno = ENOSYS;
    return -1;
}

int dm_get_dirattrs(dm_sessid_t, void *, size_t, dm_token_t, unsigned, dm_attrloc_t *, size_t,
                    void *, size_t *) {
    return nosys("get_dirattrs");
}
int dm_init_attrloc(dm_sessid_t, void *, size_t, dm_token_t, dm_attrloc_t *) {
    return nosys("init_attrloc");
}
int dm_get_mountinfo(dm_sessid_t, void *, size_t, dm_token_t, size_t, void *, size_t *) {
    return nosys("get_mountinfo");
}
int dm_get_bulkattr(dm_sessid_t, void *, size_t, dm_token_t, unsigned, dm_attrloc_t *, size_t,
                    void *, size_t *) {
    return nosys("get_bulkattr");
}

} // extern "C"

namespace dmemu {

void installTestSeam(const TestSeam *seam) {
    if (getauxval(AT_SECURE))
        return; // a set-id process takes nothing from its caller's environment
    gSeam.store(seam);
}

const char *testSetting(const char *name) {
    const TestSeam *t = gSeam.load();
    if (!t || !t->setting || getauxval(AT_SECURE))
        return nullptr;
    return t->setting(name);
}

int callMode() { return currentMode(); }

void setCallMode(int mode) {
    gMode.store(mode);
    dropConnection();
}

void dropBrokerConnection() { dropConnection(); }

int hookRequest(uint32_t op, std::vector<uint8_t> &body, std::vector<uint8_t> &reply) {
    int rc = 0, err = 0;
    std::vector<int> fds;
    if (currentMode() == kModeInProcess) {
        inProcessRequest(op, body, &rc, &err, reply, fds);
    } else if (brokerRoundtrip(op, body, &rc, &err, reply, fds) != 0) {
        reply.clear();
        return -1;
    }
    closeAll(fds);
    if (rc != 0) {
        errno = err ? err : EIO;
        return -1;
    }
    return 0;
}

} // namespace dmemu
