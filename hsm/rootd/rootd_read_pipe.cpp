// The pipelined connection of invisible reads.
#include "hsm/rootd/rootd_read_pipe.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "foundation/guarded_memory.h"
#include "hsm/rootd/caller_token.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

bool RootdReadKey::operator==(const RootdReadKey &o) const {
    return sid == o.sid && handle == o.handle && std::memcmp(token, o.token, sizeof token) == 0 &&
           off == o.off && len == o.len;
}

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;
// No reply of these procedures comes near this; a longer record is refused.
constexpr uint64_t kRecordMax = 4u << 20;
// Room of one encoded call: the header and an argument record with the
// largest handle.
constexpr size_t kCallMax = 8192;
constexpr int kStaleRepliesMax = 8;
// What one receive stages for the small parts of a reply.
constexpr size_t kSmallFill = 512;

// The receiving side of one connection: record marking undone, small
// pieces through a staging buffer, large ones straight into the caller's
// memory.
class RecordIn {
  public:
    void reset() {
        pos_ = end_ = 0;
        fragLeft_ = 0;
        last_ = true;
        recordBytes_ = 0;
        gotAny_ = false;
    }
    void beginRecord() {
        fragLeft_ = 0;
        last_ = false;
        recordBytes_ = 0;
    }
    bool gotAny() const { return gotAny_; }
    // Counts the bytes received from here on (gotAny).
    void markFresh() { gotAny_ = false; }

    bool bytes(int fd, void *dst, size_t n) {
        uint8_t *d = static_cast<uint8_t *>(dst);
        while (n > 0) {
            if (fragLeft_ == 0 && !nextFragment(fd))
                return false;
            size_t take = n < fragLeft_ ? n : fragLeft_;
            if (!raw(fd, d, take))
                return false;
            fragLeft_ -= take;
            if (d != nullptr)
                d += take;
            n -= take;
        }
        return true;
    }
    bool skip(int fd, size_t n) { return bytes(fd, nullptr, n); }
    bool u32(int fd, uint32_t *v) {
        uint8_t b[4];
        if (!bytes(fd, b, 4))
            return false;
        *v = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
        return true;
    }
    // The rest of the record, read and dropped.
    bool endRecord(int fd) {
        while (!(last_ && fragLeft_ == 0)) {
            if (fragLeft_ == 0) {
                if (!nextFragment(fd))
                    return false;
                continue;
            }
            size_t n = fragLeft_;
            if (!raw(fd, nullptr, n))
                return false;
            fragLeft_ = 0;
        }
        return true;
    }

  private:
    bool nextFragment(int fd) {
        if (last_)
            return false; // the record ended
        uint8_t h[4];
        if (!raw(fd, h, 4))
            return false;
        uint32_t mark = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
        fragLeft_ = mark & ~kLastFragment;
        last_ = (mark & kLastFragment) != 0;
        recordBytes_ += fragLeft_;
        return recordBytes_ <= kRecordMax;
    }

    // Up to max bytes into the staging buffer.
    bool fill(int fd, size_t max) {
        pos_ = end_ = 0;
        for (;;) {
            ssize_t n = recv(fd, stage_, max < sizeof stage_ ? max : sizeof stage_, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            end_ = (size_t)n;
            gotAny_ = true;
            return true;
        }
    }

    // n bytes of the stream into dst (dropped when dst is null).
    bool raw(int fd, uint8_t *dst, size_t n) {
        while (n > 0) {
            if (pos_ < end_) {
                size_t take = end_ - pos_ < n ? end_ - pos_ : n;
                if (dst != nullptr) {
                    std::memcpy(dst, stage_ + pos_, take);
                    dst += take;
                }
                pos_ += take;
                n -= take;
                continue;
            }
            if (dst != nullptr && n >= sizeof stage_ / 4) {
                // Large pieces go to their place at once, in one call
                // (all n bytes belong to the fragment being received, so
                // they are on their way).
                ssize_t got = recv(fd, dst, n, MSG_WAITALL);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return false;
                gotAny_ = true;
                dst += got;
                n -= (size_t)got;
                continue;
            }
            // Small pieces (headers, lengths, the data part) are staged a
            // little at a time, so that the large piece after them is not
            // staged and copied again; bytes dropped are taken in bulk.
            if (!fill(fd, dst != nullptr ? kSmallFill : sizeof stage_))
                return false;
        }
        return true;
    }

    uint8_t stage_[64 * 1024];
    size_t pos_ = 0, end_ = 0;
    uint64_t fragLeft_ = 0;
    bool last_ = true;
    uint64_t recordBytes_ = 0;
    bool gotAny_ = false;
};

struct ReadPipe {
    int fd = -1;
    pid_t pid = 0;
    bool used = false; // a pair was answered on this connection
    uint32_t xid = 0;
    bool pending = false;
    RootdReadKey key;
    uint32_t checkXid = 0, readXid = 0;
    RecordIn in;

    ~ReadPipe() {
        if (fd >= 0 && pid == getpid())
            close(fd);
    }
};

// Two connections per thread, used in turn: the daemon checks the next
// piece asked for on one while it still sends the piece before on the
// other.
constexpr int kPipes = 2;
struct Pipes {
    ReadPipe p[kPipes];
    int next = 0; // the connection of the next pair sent
};

thread_local Pipes *tPipes = nullptr;
// Releases the thread's connections when the thread ends.
struct PipesOwner {
    ~PipesOwner() {
        delete tPipes;
        tPipes = nullptr;
    }
};
thread_local PipesOwner tPipesOwner;

Pipes &pipesOfThread() {
    if (tPipes == nullptr) {
        (void)&tPipesOwner;
        tPipes = new Pipes;
    }
    for (ReadPipe &p : tPipes->p)
        if (p.fd >= 0 && p.pid != getpid()) {
            // Made before a fork: the parent's connection, left to the parent.
            close(p.fd);
            p.fd = -1;
            p.pending = false;
            p.used = false;
            p.in.reset();
        }
    return *tPipes;
}

void closePipe(ReadPipe &p) {
    if (p.fd >= 0)
        close(p.fd);
    p.fd = -1;
    p.pending = false;
    p.used = false;
    p.in.reset();
}

// The daemon's read socket, when it has one and the process at its other
// end is root's (a socket anyone else made is never taken for the
// daemon's); -1 otherwise.
int connectReadSocket() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", ROOTD_READ_SOCKET);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cl != sizeof cred ||
        cred.uid != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection to the daemon over TCP, found through the port mapper.
int connectTcp() {
    CLIENT *clnt = nullptr;
    if (rpcInit(nullptr, 0, &clnt) != 0 || clnt == nullptr)
        return -1;
    int fd = -1;
    bool got = clnt_control(clnt, CLGET_FD, reinterpret_cast<char *>(&fd)) && fd >= 0;
    if (got)
        clnt_control(clnt, CLSET_FD_NCLOSE, nullptr);
    clnt_destroy(clnt);
    if (!got)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool connectPipe(ReadPipe &p) {
    closePipe(p);
    // The read socket first: its bytes cross without the loopback
    // network's work; TCP where the daemon has none.
    int fd = connectReadSocket();
    if (fd < 0)
        fd = connectTcp();
    if (fd < 0)
        return false;
    // Room for the reply of the pair read ahead while the caller still
    // uses the piece before it.
    int rcv = 2 * VUDROOTD_BUF_MAX;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    struct timeval tv = {static_cast<time_t>(ROOTD_CALL_TIMEOUT), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    p.fd = fd;
    p.pid = getpid();
    p.in.reset();
    if (p.xid == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        p.xid = (uint32_t)ts.tv_nsec ^ ((uint32_t)getpid() << 16);
    }
    return true;
}

// One call record (its record mark first) appended to out.
template <class Arg>
bool encodeCall(std::vector<char> &out, uint32_t xid, unsigned long proc,
                bool_t (*xdrArg)(XDR *, Arg *), Arg *arg) {
    size_t at = out.size();
    out.resize(at + 4 + kCallMax);
    XDR x;
    xdrmem_create(&x, out.data() + at + 4, (u_int)kCallMax, XDR_ENCODE);
    rpc_msg m;
    std::memset(&m, 0, sizeof m);
    m.rm_xid = xid;
    m.rm_direction = CALL;
    m.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    m.rm_call.cb_prog = ROOTD_PROGRAM;
    m.rm_call.cb_vers = ROOTD_VERSION;
    m.rm_call.cb_proc = proc;
    m.rm_call.cb_cred = _null_auth;
    m.rm_call.cb_verf = _null_auth;
    bool ok = xdr_callmsg(&x, &m) && xdrArg(&x, arg);
    u_int len = ok ? xdr_getpos(&x) : 0;
    xdr_destroy(&x);
    if (!ok) {
        out.resize(at);
        return false;
    }
    uint32_t mark = kLastFragment | len;
    out[at] = (char)(mark >> 24);
    out[at + 1] = (char)(mark >> 16);
    out[at + 2] = (char)(mark >> 8);
    out[at + 3] = (char)mark;
    out.resize(at + 4 + len);
    return true;
}

bool sendAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

void setHandle(handle_t *h, const std::vector<uint8_t> &bytes) {
    h->handle_t_len = (u_int)bytes.size();
    h->handle_t_val = reinterpret_cast<char *>(const_cast<uint8_t *>(bytes.data()));
}

bool sendPair(ReadPipe &p, const RootdReadKey &key, const char *module) {
    std::vector<char> out;
    out.reserve(2 * (4 + kCallMax));
    rdmhandleisvalid_1_argument check;
    std::memset(&check, 0, sizeof check);
    check.confirm = mkConfirm(module);
    setHandle(&check.handle, key.handle);
    rdmreadinvis_1_argument read;
    std::memset(&read, 0, sizeof read);
    read.confirm = mkConfirm(module);
    read.sid = key.sid;
    setHandle(&read.handle, key.handle);
    read.token.buf_t_len = sizeof key.token;
    read.token.buf_t_val = reinterpret_cast<char *>(const_cast<uint8_t *>(key.token));
    read.off = key.off;
    read.len = key.len;
    uint32_t checkXid = ++p.xid;
    uint32_t readXid = ++p.xid;
    if (!encodeCall(out, checkXid, 1, xdr_rdmhandleisvalid_1_argument, &check) ||
        !encodeCall(out, readXid, 12, xdr_rdmreadinvis_1_argument, &read)) {
        TRACE(TR_SMLOG, "rpc call failed: the arguments cannot be encoded\n");
        return false;
    }
    if (!sendAll(p.fd, out.data(), out.size())) {
        TRACE(TR_SMLOG, "rpc call failed: cannot send, errno(%d)\n", errno);
        closePipe(p);
        return false;
    }
    p.pending = true;
    p.key = key;
    p.checkXid = checkXid;
    p.readXid = readXid;
    return true;
}

// A counted opaque part of at most max bytes into heap storage of its own
// (the reply's convention), or into `into` when it fits intoSize.
bool opaquePart(ReadPipe &p, u_int max, char **val, u_int *len, char *into, size_t intoSize) {
    uint32_t n;
    if (!p.in.u32(p.fd, &n) || n > max)
        return false;
    size_t pad = (4 - n % 4) % 4;
    char *dst = nullptr;
    if (n > 0 || into != nullptr) {
        if (into != nullptr && n <= intoSize) {
            dst = into;
        } else if (into != nullptr) {
            return false;
        } else {
            dst = static_cast<char *>(vudNativeMalloc((int)n));
            if (dst == nullptr)
                return false;
        }
    }
    *val = dst;
    *len = n;
    if (!p.in.bytes(p.fd, dst, n))
        return false;
    return p.in.skip(p.fd, pad);
}

// One reply with the given xid, decoded as return_t; replies of other
// calls before it are dropped.  false when the connection failed or the
// reply is not a successful one.
// afterData: called once the data part is in (before the other parts).
bool receiveReply(ReadPipe &p, uint32_t xid, return_t *r, char *into, size_t intoSize,
                  const std::function<void(const return_t &)> &afterData = nullptr) {
    std::memset(r, 0, sizeof *r);
    for (int stale = 0; stale <= kStaleRepliesMax; ++stale) {
        p.in.beginRecord();
        uint32_t gotXid, dir, stat;
        if (!p.in.u32(p.fd, &gotXid) || !p.in.u32(p.fd, &dir) || dir != REPLY)
            return false;
        if (gotXid != xid) {
            if (!p.in.endRecord(p.fd))
                return false;
            continue;
        }
        if (!p.in.u32(p.fd, &stat) || stat != MSG_ACCEPTED)
            return false;
        uint32_t flavor, verfLen, accept;
        if (!p.in.u32(p.fd, &flavor) || !p.in.u32(p.fd, &verfLen) || verfLen > MAX_AUTH_BYTES ||
            !p.in.skip(p.fd, verfLen + (4 - verfLen % 4) % 4) || !p.in.u32(p.fd, &accept) ||
            accept != SUCCESS)
            return false;
        uint32_t err = 0;
        bool ok = opaquePart(p, VUDROOTD_DATA_MAX, &r->data.data_t_val, &r->data.data_t_len,
                             nullptr, 0);
        if (ok && afterData)
            afterData(*r);
        ok = ok && p.in.u32(p.fd, &err) &&
                  opaquePart(p, VUDROOTD_HANDLE_MAX, &r->handle.handle_t_val,
                             &r->handle.handle_t_len, nullptr, 0) &&
                  opaquePart(p, VUDROOTD_BUF_MAX, &r->buf.buf_t_val, &r->buf.buf_t_len, into,
                             intoSize) &&
                  p.in.endRecord(p.fd);
        r->err = (int)err;
        if (!ok) {
            if (into != nullptr && r->buf.buf_t_val == into)
                r->buf.buf_t_val = nullptr;
            freeResults(r);
            std::memset(r, 0, sizeof *r);
        }
        return ok;
    }
    return false;
}

// The outstanding pair's replies, dropped.
void drainPair(ReadPipe &p) {
    return_t r;
    bool ok = receiveReply(p, p.checkXid, &r, nullptr, 0);
    freeResults(&r);
    ok = ok && receiveReply(p, p.readXid, &r, nullptr, 0);
    freeResults(&r);
    p.pending = false;
    if (!ok)
        closePipe(p);
}

} // namespace

namespace {

// The pair for key on connection q (what q still has outstanding dropped).
bool sendOn(ReadPipe &q, const RootdReadKey &key, const char *module) {
    if (q.pending)
        drainPair(q);
    bool earlier = q.fd >= 0;
    if ((q.fd >= 0 || connectPipe(q)) && sendPair(q, key, module))
        return true;
    // A connection made earlier may have gone with a restarted daemon (a
    // Unix socket refuses the send at once): once more on a new one.
    return earlier && q.fd < 0 && connectPipe(q) && sendPair(q, key, module);
}

int pendingFor(Pipes &ps, const RootdReadKey &key) {
    for (int i = 0; i < kPipes; ++i)
        if (ps.p[i].fd >= 0 && ps.p[i].pending && ps.p[i].key == key)
            return i;
    return -1;
}

} // namespace

bool rootdReadPipeSend(const RootdReadKey &key, const char *module) {
    int saved = errno;
    Pipes &ps = pipesOfThread();
    int q = ps.next;
    ps.next = (q + 1) % kPipes;
    bool ok = sendOn(ps.p[q], key, module);
    errno = saved;
    return ok;
}

bool rootdReadPipeHas(const RootdReadKey &key) { return pendingFor(pipesOfThread(), key) >= 0; }

RootdReadPipeResult rootdReadPipeReceive(const RootdReadKey &key, const char *module,
                                         return_t *check, return_t *read, char *into,
                                         size_t intoSize, bool readAhead) {
    int saved = errno;
    std::memset(check, 0, sizeof *check);
    std::memset(read, 0, sizeof *read);
    Pipes &ps = pipesOfThread();
    for (int attempt = 0; attempt < 2; ++attempt) {
        int at = pendingFor(ps, key);
        if (at < 0) {
            // Pairs of other pieces are of no use now.
            for (ReadPipe &q : ps.p)
                if (q.pending)
                    drainPair(q);
            at = ps.next;
            ps.next = (at + 1) % kPipes;
            if (!sendOn(ps.p[at], key, module)) {
                errno = saved;
                return ROOTD_PIPE_NO_CHECK;
            }
        }
        ReadPipe &p = ps.p[at];
        ReadPipe &other = ps.p[(at + 1) % kPipes];
        bool reused = p.used;
        p.in.markFresh();
        p.pending = false;
        if (!receiveReply(p, p.checkXid, check, nullptr, 0)) {
            bool lost = reused && !p.in.gotAny();
            TRACE(TR_SMLOG, "rpc call failed: no reply to the handle check%s\n",
                  lost ? ", the connection was lost" : "");
            closePipe(p);
            if (lost) {
                // A restarted daemon: the other connection went with it too.
                // Once more on a new one.
                closePipe(other);
                continue;
            }
            errno = saved;
            return ROOTD_PIPE_NO_CHECK;
        }
        uint32_t readXid = p.readXid;
        // A full piece: the pair of the next one goes out on the other
        // connection before this piece's bytes are taken in, so that the
        // daemon checks it while it sends this one.
        auto next = [&](const return_t &r) {
            if (r.data.data_t_len != ROOTD_REC_RESULT2 || key.len == 0 ||
                (int64_t)rootdGet64(reinterpret_cast<const uint8_t *>(r.data.data_t_val)) !=
                    (int64_t)key.len ||
                key.off + key.len > (uint64_t)INT64_MAX)
                return;
            RootdReadKey following = key;
            following.off = key.off + key.len;
            if (sendOn(other, following, module))
                ps.next = at;
        };
        if (!receiveReply(p, readXid, read, into, intoSize,
                          readAhead ? std::function<void(const return_t &)>(next) : nullptr)) {
            TRACE(TR_SMLOG, "rpc call failed: no reply to the read\n");
            closePipe(p);
            errno = saved;
            return ROOTD_PIPE_NO_READ;
        }
        p.used = true;
        errno = saved;
        return ROOTD_PIPE_OK;
    }
    errno = saved;
    return ROOTD_PIPE_NO_CHECK;
}

void rootdReadPipeClose() {
    for (ReadPipe &p : pipesOfThread().p)
        closePipe(p);
}
