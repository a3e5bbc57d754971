// The root daemon's connections: accept with the caller's user, request
// records assembled without blocking, replies on a record stream.
#include "hsm/rootd/rootd_transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <type_traits>

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

// --- Who the peer is -------------------------------------------------------

namespace {

bool isLoopback(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET) {
        const auto *s = reinterpret_cast<const sockaddr_in *>(&a);
        return (ntohl(s->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto *s = reinterpret_cast<const sockaddr_in6 *>(&a);
        if (IN6_IS_ADDR_LOOPBACK(&s->sin6_addr))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr))
            return s->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

int gDiagSocket = -1;

// The user of the TCP peer socket, asked of the kernel's socket
// diagnostics: the peer is the socket whose source is our peer address and
// whose destination is our local address (both ends are on this host).
// Only an ESTABLISHED socket that a process still holds (it has an inode)
// has a user: a socket whose process has closed it lingers orphaned in
// FIN-WAIT or TIME-WAIT, and the kernel reports it with user 0 and inode
// 0, which names nobody.
bool tcpPeerUser(const sockaddr_storage &local, const sockaddr_storage &peer, uid_t *uid) {
    if (gDiagSocket < 0) {
        gDiagSocket = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (gDiagSocket < 0)
            return false;
    }
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    static uint32_t seq = 0;
    msg.nlh.nlmsg_seq = ++seq;
    msg.req.sdiag_family = static_cast<uint8_t>(peer.ss_family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << TCP_ESTABLISHED;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (peer.ss_family == AF_INET) {
        const auto *p = reinterpret_cast<const sockaddr_in *>(&peer);
        const auto *l = reinterpret_cast<const sockaddr_in *>(&local);
        msg.req.id.idiag_sport = p->sin_port;
        msg.req.id.idiag_dport = l->sin_port;
        std::memcpy(msg.req.id.idiag_src, &p->sin_addr, 4);
        std::memcpy(msg.req.id.idiag_dst, &l->sin_addr, 4);
    } else {
        const auto *p = reinterpret_cast<const sockaddr_in6 *>(&peer);
        const auto *l = reinterpret_cast<const sockaddr_in6 *>(&local);
        msg.req.id.idiag_sport = p->sin6_port;
        msg.req.id.idiag_dport = l->sin6_port;
        std::memcpy(msg.req.id.idiag_src, &p->sin6_addr, 16);
        std::memcpy(msg.req.id.idiag_dst, &l->sin6_addr, 16);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(gDiagSocket, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof msg))
        return false;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n = recv(gDiagSocket, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        size_t len = static_cast<size_t>(n);
        for (size_t at = 0; at + sizeof(nlmsghdr) <= len;) {
            nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - at)
                break;
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE)
                return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *d = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (d->id.idiag_sport != msg.req.id.idiag_sport ||
                d->id.idiag_dport != msg.req.id.idiag_dport)
                continue;
            // The answer is for this one request: whatever it says, the
            // look-up ends here.
            if (d->idiag_state != TCP_ESTABLISHED || d->idiag_inode == 0)
                return false;
            *uid = static_cast<uid_t>(d->idiag_uid);
            return true;
        }
    }
}

} // namespace

bool rootdPeerUser(int fd, uid_t *uid) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0)
        return false;
    if (local.ss_family == AF_UNIX && peer.ss_family == AF_UNIX) {
        // The credentials the kernel took when the peer connected; a
        // peer without a process names nobody.
        ucred cred{};
        socklen_t cl = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cl != sizeof cred ||
            cred.pid <= 0)
            return false;
        *uid = cred.uid;
        return true;
    }
    if (local.ss_family != peer.ss_family || !isLoopback(peer) || !isLoopback(local))
        return false;
    return tcpPeerUser(local, peer, uid);
}

// --- Connections -------------------------------------------------------------

struct RootdTransport::Conn {
    SVCXPRT xprt;         // what the dispatcher is given
    int fd = -1;
    RootdCaller caller;
    XDR out;              // the reply stream
    XDR in;               // the request being served
    uint32_t xid = 0;     // of the request being answered
    std::atomic<bool> sendFailed{false};
    // The request record being assembled.
    std::vector<char> rec;
    size_t have = 0;
    uint8_t mark[4] = {};
    size_t markHave = 0;
    uint32_t fragLeft = 0;
    bool inFragment = false;
    bool lastFragment = false;
    bool inRecord = false;
    int64_t recordStart = 0;
    int64_t recordServing = 0; // servingMs_ when the record began
    int64_t lastUsed = 0;
    bool dead = false;
    bool readRoad = false; // accepted from the read socket
    // The reply still being sent, in order: bytes, and the bytes of a
    // file sent from the file itself.  While any is left, the connection
    // is polled for room to send and no further request of it is read.
    struct Segment {
        std::vector<char> bytes;
        size_t at = 0;
        int fd = -1; // a file part: its descriptor, the transport's own
        uint64_t off = 0, left = 0;
    };
    std::deque<Segment> outQueue;
    size_t outBytes = 0;     // of the byte segments, not yet sent
    int64_t outSince = 0;    // when the oldest reply in the queue began
};

namespace {

using Conn = RootdTransport::Conn;

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Conn *connOf(SVCXPRT *xprt) { return static_cast<Conn *>(xprt->xp_p1); }

// The reply stream only writes.
int noRead(void *, void *, int) { return -1; }

// Bytes of replies a connection may have waiting for its peer, at most:
// two of the largest (a client takes each reply before it asks again).
constexpr size_t kQueuedBytesMax = 2 * ROOTD_RECORD_MAX;

void closeSegment(Conn::Segment &s) {
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
}

void clearQueue(Conn &c) {
    for (Conn::Segment &s : c.outQueue)
        closeSegment(s);
    c.outQueue.clear();
    c.outBytes = 0;
}

void queueBytes(Conn &c, const char *p, size_t n) {
    if (c.outQueue.empty())
        c.outSince = nowMs();
    if (c.outQueue.empty() || c.outQueue.back().fd >= 0 || !c.outQueue.back().bytes.empty()) {
        c.outQueue.emplace_back();
    }
    Conn::Segment &s = c.outQueue.back();
    s.bytes.insert(s.bytes.end(), p, p + n);
    c.outBytes += n;
}

// Sends what the socket takes now of the queue, never waiting: true when
// the queue is empty.  A failed send, or a file that has fewer bytes than
// its part promised (it shrank meanwhile), fails the connection: the peer
// gets no byte that is not the file's.
bool flushQueue(Conn &c) {
    while (!c.outQueue.empty() && !c.sendFailed) {
        Conn::Segment &s = c.outQueue.front();
        if (s.fd < 0) {
            if (s.at < s.bytes.size()) {
                ssize_t n = send(c.fd, s.bytes.data() + s.at, s.bytes.size() - s.at,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return false;
                if (n <= 0) {
                    c.sendFailed = true;
                    break;
                }
                s.at += static_cast<size_t>(n);
                c.outBytes -= static_cast<size_t>(n);
                continue;
            }
        } else if (s.left > 0) {
            off_t off = static_cast<off_t>(s.off);
            size_t want = static_cast<size_t>(std::min<uint64_t>(s.left, 1u << 30));
            ssize_t n = sendfile(c.fd, s.fd, &off, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            if (n <= 0) {
                TRACE(TR_SMLOG, "vudrootd: a file part could not be sent (%s), errno(%d)\n",
                      n == 0 ? "the file is shorter" : "failed", n == 0 ? 0 : errno);
                c.sendFailed = true;
                break;
            }
            s.off += static_cast<uint64_t>(n);
            s.left -= static_cast<uint64_t>(n);
            continue;
        }
        closeSegment(s);
        c.outQueue.pop_front();
    }
    if (c.sendFailed)
        clearQueue(c);
    return c.outQueue.empty();
}

// The reply stream's output: sent at once as far as the socket takes it,
// the rest queued for the service loop (a peer that does not read holds
// up only its own connection).
int writeAll(void *handle, void *buf, int len) {
    Conn *c = static_cast<Conn *>(handle);
    if (c->sendFailed)
        return -1;
    const char *p = static_cast<const char *>(buf);
    size_t left = static_cast<size_t>(len);
    while (left > 0 && c->outQueue.empty()) {
        ssize_t n = send(c->fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            c->sendFailed = true;
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (left > 0) {
        if (c->outBytes + left > kQueuedBytesMax) {
            TRACE(TR_SMLOG, "vudrootd: the peer on descriptor %d takes no replies\n", c->fd);
            c->sendFailed = true;
            clearQueue(*c);
            return -1;
        }
        queueBytes(*c, p, left);
    }
    return len;
}

// The operations the RPC library's reply and argument calls use
// (svc_sendreply, svcerr_*, svc_getargs, svc_freeargs).  Receiving, status
// and destruction are the transport's own: the library never polls these
// connections.
bool_t opRecv(SVCXPRT *, rpc_msg *) { return FALSE; }
enum xprt_stat opStat(SVCXPRT *xprt) {
    return connOf(xprt)->sendFailed ? XPRT_DIED : XPRT_IDLE;
}
bool_t opGetargs(SVCXPRT *xprt, xdrproc_t proc, void *args) {
    return proc(&connOf(xprt)->in, args);
}
bool_t opFreeargs(SVCXPRT *, xdrproc_t proc, void *args) {
    XDR x;
    std::memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    return proc(&x, args);
}
bool_t opReply(SVCXPRT *xprt, rpc_msg *msg) {
    Conn *c = connOf(xprt);
    if (c->sendFailed)
        return FALSE;
    msg->rm_xid = c->xid;
    // A reply that cannot be encoded (a part beyond its bound) is not begun,
    // so that the error reply the dispatcher sends instead is the only one.
    if (xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_replymsg), msg) == 0)
        return FALSE;
    c->out.x_op = XDR_ENCODE;
    bool_t ok = xdr_replymsg(&c->out, msg);
    if (!xdrrec_endofrecord(&c->out, TRUE))
        ok = FALSE;
    if (!ok)
        c->sendFailed = true;
    return ok;
}
void opDestroy(SVCXPRT *) {}
bool_t opControl(SVCXPRT *, const u_int, void *) { return FALSE; }

// The operation tables are types of the transport handle's own.
using Ops = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
using Ops2 = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops2)>>;
const Ops kOps = {opRecv, opStat, opGetargs, opReply, opFreeargs, opDestroy};
const Ops2 kOps2 = {opControl};

} // namespace

namespace {
// The transports of the process (the daemon has one).
std::vector<RootdTransport *> gTransports;

void put32(char *p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}
} // namespace

RootdTransport::RootdTransport(Dispatch dispatch, Admit admit)
    : dispatch_(dispatch), admit_(admit) {
    gTransports.push_back(this);
    // What the connections may take of the descriptor limit: not the
    // reserve, nor what the daemon holds already.
    rlimit rl{};
    long limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = rl.rlim_cur > (1u << 20) ? (1l << 20) : static_cast<long>(rl.rlim_cur);
    long held = 16;
    if (DIR *d = opendir("/proc/self/fd")) {
        held = -1; // the directory's own
        while (readdir(d) != nullptr)
            held++;
        held -= 2; // "." and ".."
        closedir(d);
    }
    long room = limit - std::max<long>(ROOTD_RESERVED_FDS, limit / 8) - held;
    maxConnections_ = static_cast<size_t>(std::max<long>(room, 16));
}

RootdTransport::~RootdTransport() {
    for (Conn *c : conns_)
        if (!c->dead)
            drop(*c, nullptr);
    reap();
    gTransports.erase(std::remove(gTransports.begin(), gTransports.end(), this),
                      gTransports.end());
}

bool RootdTransport::replyWithFile(SVCXPRT *xprt, return_t *result, int fd, uint64_t off,
                                   uint32_t count) {
    if (xprt == nullptr || xprt->xp_ops != &kOps || result->buf.buf_t_len != 0 ||
        count > VUDROOTD_BUF_MAX || off > static_cast<uint64_t>(INT64_MAX) - count) {
        close(fd);
        return false;
    }
    Conn *c = connOf(xprt);
    if (c->sendFailed) {
        close(fd);
        return false;
    }
    rpc_msg m;
    std::memset(&m, 0, sizeof m);
    m.rm_xid = c->xid;
    m.rm_direction = REPLY;
    m.rm_reply.rp_stat = MSG_ACCEPTED;
    m.acpted_rply.ar_verf = xprt->xp_verf;
    m.acpted_rply.ar_stat = SUCCESS;
    m.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(result);
    m.acpted_rply.ar_results.proc =
        reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_return_t));
    // The record: the reply with an empty buffer part, whose length (the
    // last field) is then made count, the bytes from the file and their
    // padding; one fragment.
    u_int size = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_replymsg), &m);
    if (size < 4 || size > ROOTD_RECORD_MAX) {
        close(fd);
        return false;
    }
    std::vector<char> head(4 + size);
    XDR x;
    xdrmem_create(&x, head.data() + 4, size, XDR_ENCODE);
    bool ok = xdr_replymsg(&x, &m) && xdr_getpos(&x) == size;
    xdr_destroy(&x);
    if (!ok) {
        close(fd);
        return false;
    }
    uint32_t pad = (4 - count % 4) % 4;
    put32(head.data(), 0x80000000u | (size + count + pad));
    put32(head.data() + 4 + size - 4, count);
    if (writeAll(c, head.data(), static_cast<int>(head.size())) < 0) {
        close(fd);
        return false;
    }
    if (count > 0) {
        if (c->outQueue.empty())
            c->outSince = nowMs();
        Conn::Segment part;
        part.fd = fd;
        part.off = off;
        part.left = count;
        c->outQueue.push_back(std::move(part));
    } else {
        close(fd);
    }
    if (pad > 0) {
        static const char zeros[4] = {};
        queueBytes(*c, zeros, pad);
    }
    flushQueue(*c);
    return !c->sendFailed;
}

void RootdTransport::captureFileParts() {
    for (Conn *c : conns_) {
        if (c->dead)
            continue;
        for (Conn::Segment &s : c->outQueue) {
            if (s.fd < 0)
                continue;
            std::vector<char> b;
            bool ok = true;
            try {
                b.resize(static_cast<size_t>(s.left));
            } catch (const std::bad_alloc &) {
                ok = false;
            }
            size_t got = 0;
            while (ok && got < b.size()) {
                ssize_t n = pread(s.fd, b.data() + got, b.size() - got,
                                  static_cast<off_t>(s.off + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    ok = false;
                else
                    got += static_cast<size_t>(n);
            }
            closeSegment(s);
            if (!ok) {
                // The peer gets no byte that is not the file's.
                c->sendFailed = true;
                break;
            }
            s.bytes = std::move(b);
            s.at = 0;
            s.left = 0;
            c->outBytes += s.bytes.size();
        }
        if (c->sendFailed)
            clearQueue(*c);
    }
}

void rootdCaptureFileParts() {
    for (RootdTransport *t : gTransports)
        t->captureFileParts();
}

const RootdCaller *RootdTransport::callerOf(const SVCXPRT *xprt) {
    if (xprt == nullptr || xprt->xp_ops != &kOps)
        return nullptr;
    return &static_cast<const Conn *>(xprt->xp_p1)->caller;
}

size_t RootdTransport::connections(uid_t uid) const {
    size_t n = 0;
    for (const Conn *c : conns_)
        if (!c->dead && (uid == static_cast<uid_t>(-1) || c->caller.uid == uid))
            n++;
    return n;
}

void RootdTransport::listenOn(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    listen_ = fd;
}

void RootdTransport::listenReadOn(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    readListen_ = fd;
}

bool RootdTransport::adopt(int fd) { return admitConnection(fd); }

bool RootdTransport::admitConnection(int fd, bool readRoad) {
    RootdCaller who;
    if (!admit_(fd, &who)) {
        close(fd);
        return false;
    }
    if (connections(who.uid) >= ROOTD_USER_CONNECTIONS && !makeRoom(&who.uid)) {
        TRACE(TR_SMLOG, "vudrootd: user %u holds %zu connections, none idle: a new one is closed\n",
              static_cast<unsigned>(who.uid), connections(who.uid));
        close(fd);
        return false;
    }
    if (connections() >= maxConnections_ && !makeRoom(nullptr)) {
        TRACE(TR_SMLOG, "vudrootd: no descriptor to spare and no idle connection: a new one is closed\n");
        close(fd);
        return false;
    }
    Conn *c = new (std::nothrow) Conn;
    if (c == nullptr) {
        close(fd);
        return false;
    }
    std::memset(&c->xprt, 0, sizeof c->xprt);
    c->xprt.xp_fd = fd;
    c->xprt.xp_ops = &kOps;
    c->xprt.xp_ops2 = &kOps2;
    c->xprt.xp_verf = _null_auth;
    c->xprt.xp_p1 = c;
    c->fd = fd;
    c->caller = who;
    c->readRoad = readRoad;
    std::memset(&c->out, 0, sizeof c->out);
    xdrrec_create(&c->out, ROOTD_SEND_SIZE, 0, c, noRead, writeAll);
    if (c->out.x_ops == nullptr) {
        delete c;
        close(fd);
        return false;
    }
    // A reply's last piece leaves at once, not after the peer's
    // acknowledgement of the piece before it.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Room for a whole 2 MiB reply and the next, so that sending one never
    // waits for the peer to take in the one before.
    int snd = 2 * VUDROOTD_BUF_MAX;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    // Never a blocking send: a peer that does not read holds up only its
    // own connection.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        XDR_DESTROY(&c->out);
        delete c;
        close(fd);
        return false;
    }
    c->lastUsed = nowMs();
    conns_.push_back(c);
    return true;
}

void RootdTransport::acceptSome(int listenFd, bool readRoad) {
    // A few at a time: the connections already made are served between.
    for (int i = 0; i < 16; i++) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            admitConnection(fd, readRoad);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        int err = errno;
        if (err == ECONNABORTED || err == EPROTO || err == EPERM || err == ENETDOWN ||
            err == ENETUNREACH || err == EHOSTDOWN || err == EHOSTUNREACH || err == ENONET ||
            err == ENOPROTOOPT || err == EOPNOTSUPP)
            continue; // that connection went before it was accepted
        // Out of descriptors or memory: the most idle connection makes
        // room.  Without one, or on any other failure, the listener (which
        // stays readable) is left out of the poll for a second.
        if ((err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) &&
            makeRoom(nullptr))
            continue;
        TRACE(TR_SMLOG, "vudrootd: no new connection for a second, errno(%d)\n", err);
        acceptPausedUntil_ = nowMs() + 1000;
        return;
    }
}

bool RootdTransport::idle(Conn &c) {
    if (c.dead || c.inRecord || !c.outQueue.empty())
        return false;
    // Bytes of a request waiting: it is about to be served.
    int pending = 0;
    return ioctl(c.fd, FIONREAD, &pending) == 0 && pending == 0;
}

// Closes the most idle connection of the user (of the user holding most
// connections, when uid is null); false when none is idle.
bool RootdTransport::makeRoom(const uid_t *uid) {
    std::map<uid_t, size_t> held;
    for (Conn *c : conns_)
        if (!c->dead)
            held[c->caller.uid]++;
    Conn *best = nullptr;
    size_t bestHeld = 0;
    for (Conn *c : conns_) {
        if (c->dead || (uid != nullptr && c->caller.uid != *uid))
            continue;
        size_t h = held[c->caller.uid];
        if (best != nullptr && (h < bestHeld || (h == bestHeld && c->lastUsed >= best->lastUsed)))
            continue;
        if (!idle(*c))
            continue;
        best = c;
        bestHeld = h;
    }
    if (best == nullptr)
        return false;
    drop(*best, "the most idle connection of its user makes room");
    return true;
}

void RootdTransport::drop(Conn &c, const char *why) {
    if (why != nullptr)
        TRACE(TR_SMLOG, "vudrootd: the connection on descriptor %d (user %u) is closed: %s\n", c.fd,
              static_cast<unsigned>(c.caller.uid), why);
    clearQueue(c);
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
    c.xprt.xp_fd = -1;
    c.dead = true;
}

void RootdTransport::reap() {
    size_t keep = 0;
    for (Conn *c : conns_) {
        if (!c->dead) {
            conns_[keep++] = c;
            continue;
        }
        XDR_DESTROY(&c->out);
        delete c;
    }
    conns_.resize(keep);
}

int64_t RootdTransport::ownMs(const Conn &c, int64_t now) const {
    return (now - c.recordStart) - (servingMs_ - c.recordServing);
}

RootdTransport::Read RootdTransport::readRecord(Conn &c, const char **why) {
    *why = nullptr;
    for (;;) {
        ssize_t n;
        if (!c.inFragment) {
            n = recv(c.fd, c.mark + c.markHave, sizeof c.mark - c.markHave, MSG_DONTWAIT);
        } else {
            if (c.rec.size() < c.have + c.fragLeft) {
                // The buffer grows with what arrives, not with what the
                // record mark announces.
                size_t to = std::min<size_t>(c.have + c.fragLeft,
                                             std::max<size_t>(2 * c.rec.size(), c.have + 65536));
                try {
                    c.rec.resize(to);
                } catch (const std::bad_alloc &) {
                    *why = "no memory for its request";
                    return Read::Drop;
                }
            }
            size_t room = std::min<size_t>(c.fragLeft, c.rec.size() - c.have);
            n = recv(c.fd, c.rec.data() + c.have, room, MSG_DONTWAIT);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Read::Wait;
        if (n <= 0) {
            // Closed by the peer, or failed.
            if (c.inRecord)
                *why = "the request ended before its end";
            return Read::Drop;
        }
        if (!c.inRecord) {
            c.inRecord = true;
            c.recordStart = nowMs();
            c.recordServing = servingMs_;
        }
        if (!c.inFragment) {
            c.markHave += static_cast<size_t>(n);
            if (c.markHave < sizeof c.mark)
                continue;
            uint32_t m = static_cast<uint32_t>(c.mark[0]) << 24 | static_cast<uint32_t>(c.mark[1]) << 16 |
                         static_cast<uint32_t>(c.mark[2]) << 8 | c.mark[3];
            c.markHave = 0;
            c.fragLeft = m & 0x7fffffffu;
            c.lastFragment = (m & 0x80000000u) != 0;
            if (c.fragLeft > ROOTD_RECORD_MAX - c.have) {
                *why = "its request is beyond the largest";
                return Read::Drop;
            }
            if (c.fragLeft == 0 && !c.lastFragment) {
                *why = "an empty piece of a request";
                return Read::Drop;
            }
            c.inFragment = true;
        } else {
            c.have += static_cast<size_t>(n);
            c.fragLeft -= static_cast<uint32_t>(n);
        }
        if (c.inFragment && c.fragLeft == 0) {
            c.inFragment = false;
            if (c.lastFragment)
                return Read::Record;
        }
    }
}

void RootdTransport::serveRecord(Conn &c) {
    int64_t t0 = nowMs();
    xdrmem_create(&c.in, c.rec.data(), static_cast<u_int>(c.have), XDR_DECODE);
    rpc_msg msg;
    std::memset(&msg, 0, sizeof msg);
    char cred[MAX_AUTH_BYTES], verf[MAX_AUTH_BYTES];
    msg.rm_call.cb_cred.oa_base = cred;
    msg.rm_call.cb_verf.oa_base = verf;
    bool decoded = xdr_callmsg(&c.in, &msg);
    if (decoded) {
        c.xid = msg.rm_xid;
        c.xprt.xp_verf = _null_auth;
        svc_req rq;
        std::memset(&rq, 0, sizeof rq);
        rq.rq_prog = static_cast<u_int32_t>(msg.rm_call.cb_prog);
        rq.rq_vers = static_cast<u_int32_t>(msg.rm_call.cb_vers);
        rq.rq_proc = static_cast<u_int32_t>(msg.rm_call.cb_proc);
        rq.rq_cred = msg.rm_call.cb_cred;
        rq.rq_xprt = &c.xprt;
        // The caller is the connection's user: the credentials of the call
        // are not looked at beyond their kind.
        enum_t flavor = msg.rm_call.cb_cred.oa_flavor;
        if (flavor != AUTH_NONE && flavor != AUTH_SYS)
            svcerr_auth(&c.xprt, AUTH_REJECTEDCRED);
        else if (rq.rq_prog != ROOTD_PROGRAM)
            svcerr_noprog(&c.xprt);
        else if (rq.rq_vers != ROOTD_VERSION)
            svcerr_progvers(&c.xprt, ROOTD_VERSION, ROOTD_VERSION);
        else if (c.readRoad && !rootdIsReadProc(rq.rq_proc))
            svcerr_noproc(&c.xprt);
        else
            dispatch_(&rq, &c.xprt);
    }
    // The next record from the start; a large buffer is not kept idle.
    c.have = 0;
    c.inRecord = false;
    if (c.rec.capacity() > 256 * 1024)
        std::vector<char>().swap(c.rec);
    int64_t t1 = nowMs();
    c.lastUsed = t1;
    servingMs_ += t1 - t0;
    if (!decoded)
        drop(c, "not a call");
}

int RootdTransport::pollSet(std::vector<pollfd> &fds) {
    polled_.clear();
    polledListen_.clear();
    int64_t now = nowMs();
    int64_t timeout = -1;
    for (int l : {listen_, readListen_}) {
        if (l < 0)
            continue;
        if (now >= acceptPausedUntil_) {
            fds.push_back(pollfd{l, POLLIN, 0});
            polled_.push_back(nullptr);
            polledListen_.push_back(l);
        } else {
            timeout = acceptPausedUntil_ - now;
        }
    }
    for (Conn *c : conns_) {
        if (c->dead)
            continue;
        if (c->sendFailed) {
            drop(*c, "a reply could not be sent");
            continue;
        }
        if (!c->outQueue.empty()) {
            // Its reply first: room to send, within the reply's time.
            fds.push_back(pollfd{c->fd, POLLOUT, 0});
            polled_.push_back(c);
            polledListen_.push_back(-1);
            int64_t left = std::max<int64_t>(0, ROOTD_REPLY_SECONDS * 1000 - (now - c->outSince)) + 1;
            if (timeout < 0 || left < timeout)
                timeout = left;
            continue;
        }
        fds.push_back(pollfd{c->fd, POLLIN, 0});
        polled_.push_back(c);
        polledListen_.push_back(-1);
        if (c->inRecord) {
            int64_t left = std::max<int64_t>(0, ROOTD_RECORD_SECONDS * 1000 - ownMs(*c, now)) + 1;
            if (timeout < 0 || left < timeout)
                timeout = left;
        }
    }
    reap();
    return static_cast<int>(timeout);
}

void RootdTransport::handle(const pollfd *fds, size_t n) {
    for (size_t i = 0; i < n && i < polled_.size(); i++) {
        if (fds[i].revents == 0)
            continue;
        Conn *c = polled_[i];
        if (c == nullptr) {
            acceptSome(polledListen_[i], polledListen_[i] == readListen_);
            continue;
        }
        // Closed meanwhile (room made for another).
        if (c->dead)
            continue;
        if ((fds[i].revents & POLLNVAL) != 0) {
            drop(*c, "not a descriptor");
            continue;
        }
        if (!c->outQueue.empty() || c->sendFailed) {
            // Polled for room to send (a request served before this poll
            // may have queued a reply since: that waits for the next).
            if ((fds[i].events & POLLOUT) != 0)
                flushQueue(*c);
            if (c->sendFailed)
                drop(*c, "a reply could not be sent");
            continue;
        }
        const char *why = nullptr;
        switch (readRecord(*c, &why)) {
        case Read::Wait:
            break;
        case Read::Record:
            serveRecord(*c);
            break;
        case Read::Drop:
            drop(*c, why);
            break;
        }
    }
    expire();
    reap();
}

void RootdTransport::expire() {
    int64_t now = nowMs();
    for (Conn *c : conns_) {
        if (c->dead)
            continue;
        if (!c->outQueue.empty()) {
            if (now - c->outSince >= ROOTD_REPLY_SECONDS * 1000)
                drop(*c, "its peer did not take a reply in time");
            continue;
        }
        if (c->inRecord && ownMs(*c, now) >= ROOTD_RECORD_SECONDS * 1000)
            drop(*c, "its request was not complete in time");
    }
}
