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
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

int writeAll(void *handle, void *buf, int len) {
    Conn *c = static_cast<Conn *>(handle);
    const char *p = static_cast<const char *>(buf);
    size_t left = static_cast<size_t>(len);
    while (left > 0) {
        ssize_t n = send(c->fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            c->sendFailed = true;
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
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

RootdTransport::RootdTransport(Dispatch dispatch, Admit admit, Busy busy)
    : dispatch_(dispatch), admit_(admit), busy_(busy) {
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

bool RootdTransport::adopt(int fd) { return admitConnection(fd); }

bool RootdTransport::admitConnection(int fd) {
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
    c->lastUsed = nowMs();
    conns_.push_back(c);
    return true;
}

void RootdTransport::acceptSome() {
    // A few at a time: the connections already made are served between.
    for (int i = 0; i < 16; i++) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            admitConnection(fd);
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
    if (c.dead || c.inRecord || busy_(c.fd))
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
    int64_t now = nowMs();
    int64_t timeout = -1;
    if (listen_ >= 0) {
        if (now >= acceptPausedUntil_) {
            fds.push_back(pollfd{listen_, POLLIN, 0});
            polled_.push_back(nullptr);
        } else {
            timeout = acceptPausedUntil_ - now;
        }
    }
    for (Conn *c : conns_) {
        if (c->dead || busy_(c->fd))
            continue;
        if (c->sendFailed) {
            drop(*c, "a reply could not be sent");
            continue;
        }
        fds.push_back(pollfd{c->fd, POLLIN, 0});
        polled_.push_back(c);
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
            acceptSome();
            continue;
        }
        // Closed meanwhile (room made for another), or its reply handed to
        // a thread by a request served before.
        if (c->dead || busy_(c->fd))
            continue;
        if ((fds[i].revents & POLLNVAL) != 0) {
            drop(*c, "not a descriptor");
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
    for (Conn *c : conns_)
        if (!c->dead && c->inRecord && !busy_(c->fd) &&
            ownMs(*c, now) >= ROOTD_RECORD_SECONDS * 1000)
            drop(*c, "its request was not complete in time");
}
