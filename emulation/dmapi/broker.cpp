// The broker: socket server, kernel listener and orderly stop.
#include "emulation/dmapi/broker.h"

#include "emulation/dmapi/config.h"
#include "emulation/dmapi/engine.h"
#include "emulation/dmapi/kernel_events.h"
#include "emulation/dmapi/wire.h"
#include "messages/trace.h"
#include "platform/threads.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

static const char trSrcFile[] = __FILE_NAME__;

namespace dmemu {

namespace {

int gStopPipe[2] = {-1, -1};

// Requests a peer that is not root may make: the read-only queries.
bool readOnly(uint32_t op) {
    switch (op) {
    case OP_GETALL_SESSIONS:
    case OP_QUERY_SESSION:
    case OP_GET_CONFIG:
    case OP_GET_CONFIG_EVENTS:
    case OP_GET_EVENTLIST:
    case OP_GETALL_DISP:
    case OP_QUERY_RIGHT:
    case OP_FS_KNOWN:
    case OP_EMU_PING:
        return true;
    default:
        return false;
    }
}

struct ConnArg {
    int fd;
    struct ucred cred;
};

void sendReply(int fd, Reply &r) {
    std::vector<uint8_t> &b = r.body.data();
    std::vector<uint8_t> msg(kReplyHeader + b.size());
    uint32_t h[4] = {kReplyMagic, static_cast<uint32_t>(r.rc), static_cast<uint32_t>(r.err),
                     static_cast<uint32_t>(b.size())};
    std::memcpy(msg.data(), h, sizeof h);
    if (!b.empty())
        std::memcpy(msg.data() + kReplyHeader, b.data(), b.size());
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0)
        TRACE(TR_SMXDSM, "dmapi broker: reply lost: %s\n", strerror(errno));
}

void *serveConnection(void *p) {
    ConnArg a = *static_cast<ConnArg *>(p);
    delete static_cast<ConnArg *>(p);
    std::vector<uint8_t> buf(kRequestHeader + kMaxBody + 1);
    CallContext ctx;
    ctx.peer.uid = a.cred.uid;
    ctx.peer.pid = a.cred.pid;
    int fd = a.fd;
    ctx.peerGone = [fd]() {
        struct pollfd q = {fd, POLLRDHUP, 0};
        return poll(&q, 1, 0) > 0 && (q.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Every message is checked before use: a malformed one closes this
        // connection and nothing else.
        uint32_t op = 0, bodyLength = 0;
        if (!checkRequestHeader(buf.data(), static_cast<size_t>(n), &op, &bodyLength))
            break;
        Reply r;
        if (a.cred.uid != 0 && !readOnly(op)) {
            r.fail(EPERM);
        } else if (op == OP_EMU_SHUTDOWN) {
            char c = 1;
            if (write(gStopPipe[1], &c, 1) < 0)
                r.fail(errno);
        } else {
            Reader in(buf.data() + kRequestHeader, bodyLength);
            Engine::instance().handle(op, in, r, ctx);
        }
        sendReply(fd, r);
    }
    close(fd);
    return nullptr;
}

struct ListenArg {
    int fd;
};

void *acceptLoop(void *p) {
    int lfd = static_cast<ListenArg *>(p)->fd;
    delete static_cast<ListenArg *>(p);
    for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno == EMFILE || errno == ENFILE)
                    psThreadDelay(50);
                continue;
            }
            return nullptr;
        }
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            close(c);
            continue;
        }
        int sz = static_cast<int>(2 * kMaxBody);
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
        ThreadCreate tc;
        tc.start = serveConnection;
        tc.argument = new ConnArg{c, cred};
        if (psThreadCreate(&tc) != 0) {
            delete static_cast<ConnArg *>(tc.argument);
            close(c);
        }
    }
}

void *kernelLoop(void *p) {
    static_cast<KernelEvents *>(p)->run();
    return nullptr;
}

// The socket's directory: made root-only, and refused when someone else
// owns it or may write to it.
int secureDir(const std::string &dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0)
        return EPERM;
    if ((st.st_mode & 077) && chmod(dir.c_str(), 0700) != 0)
        return errno;
    return 0;
}

} // namespace

int brokerMain(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc)
            setenv("VUD_DMAPI_CONFIG", argv[++i], 1);
        else {
            std::fprintf(stderr, "usage: vuddmapid [--config FILE]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "vuddmapid: must run as root\n");
        return 1;
    }
    LayerConfig cfg;
    int bad = 0;
    if (readConfig(cfg, &bad) != 0) {
        std::fprintf(stderr, "vuddmapid: %s line %d: not understood\n", cfg.path.c_str(), bad);
        return 1;
    }
    size_t slash = cfg.socket.rfind('/');
    std::string dir(cfg.socket, 0, slash == 0 ? 1 : slash);
    if (int e = secureDir(dir)) {
        std::fprintf(stderr, "vuddmapid: %s: %s\n", dir.c_str(), strerror(e));
        return 1;
    }
    // One broker per node: the lock beside the socket decides.
    std::string lockPath = cfg.socket + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "vuddmapid: another broker holds %s\n", lockPath.c_str());
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSigs;
    sigemptyset(&stopSigs);
    sigaddset(&stopSigs, SIGTERM);
    sigaddset(&stopSigs, SIGINT);
    sigaddset(&stopSigs, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);
    int sfd = signalfd(-1, &stopSigs, SFD_CLOEXEC);
    if (pipe2(gStopPipe, O_CLOEXEC) != 0 || sfd < 0)
        return 1;

    Engine &engine = Engine::instance();
    engine.setRrWaitMs(cfg.rrWaitMs);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Session ids of a restarted broker never meet those of the last one.
    engine.setSidSeed((static_cast<uint64_t>(now.tv_sec) << 16) | 1);

    // Mark before the file systems are used: files opened earlier raise nothing.
    KernelEvents kernel;
    bool haveKernel = kernel.init() == 0;
    if (!haveKernel)
        std::fprintf(stderr, "vuddmapid: no pre-content events (%s): accesses are not seen\n",
                     strerror(errno));
    for (const FsConfig &f : cfg.managed) {
        uint64_t fsid = 0;
        if (int e = engine.enableFs(f, &fsid)) {
            std::fprintf(stderr, "vuddmapid: %s: cannot manage: %s\n", f.mount.c_str(),
                         strerror(e));
            continue;
        }
        if (haveKernel && kernel.mark(f.mount) != 0)
            std::fprintf(stderr, "vuddmapid: %s: cannot mark: %s\n", f.mount.c_str(),
                         strerror(errno));
        else if (haveKernel)
            engine.setKernelMarked(fsid);
    }

    int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (lfd < 0 || cfg.socket.size() >= sizeof a.sun_path) {
        std::fprintf(stderr, "vuddmapid: cannot make the socket %s\n", cfg.socket.c_str());
        return 1;
    }
    std::memcpy(a.sun_path, cfg.socket.c_str(), cfg.socket.size() + 1);
    unlink(cfg.socket.c_str()); // a stale one: the lock says no broker owns it
    mode_t old = umask(077);
    int brc = bind(lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    umask(old);
    if (brc != 0 || chmod(cfg.socket.c_str(), 0600) != 0 || listen(lfd, 128) != 0) {
        std::fprintf(stderr, "vuddmapid: %s: %s\n", cfg.socket.c_str(), strerror(errno));
        return 1;
    }
    ThreadCreate tk;
    if (haveKernel) {
        tk.start = kernelLoop;
        tk.argument = &kernel;
        psThreadCreate(&tk);
    }
    ThreadCreate ta;
    ta.start = acceptLoop;
    ta.argument = new ListenArg{lfd};
    psThreadCreate(&ta);

    struct pollfd p[2] = {{sfd, POLLIN, 0}, {gStopPipe[0], POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    // Orderly stop: nothing new gets through, what waits is denied, and only
    // then does the group go.
    unlink(cfg.socket.c_str());
    kernel.stopping();
    engine.denyAllPending(EIO);
    psThreadDelay(50);
    engine.denyAllPending(EIO);
    kernel.close();
    return 0;
}

} // namespace dmemu
