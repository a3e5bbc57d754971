// Test support: calls of the root daemon's procedures made the way its
// clients make them (the generated stubs, a fresh caller token each call)
// with the reply's data record read back field by field, and the raw RPC
// client of hsm/rootd/tests/rootd_raw_rpc.py for requests no client sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hsm/rootd/caller_token.h"
#include "hsm/rootd/rootd_protocol.h"
#include "testing/build_paths.h"
#include "testing/rootd_netns.h"
#include "testing/test_user.h"

namespace vudtest {

// One client handle for the local daemon.
class RootdClient {
public:
    RootdClient() {
        clnt_ = clnt_create("localhost", ROOTD_PROGRAM, ROOTD_VERSION, "tcp");
        if (clnt_ != nullptr) {
            struct timeval tv = {60, 0};
            clnt_control(clnt_, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
        }
    }
    ~RootdClient() {
        if (clnt_ != nullptr)
            clnt_destroy(clnt_);
    }
    RootdClient(const RootdClient &) = delete;
    RootdClient &operator=(const RootdClient &) = delete;
    CLIENT *get() const { return clnt_; }
    bool ok() const { return clnt_ != nullptr; }

private:
    CLIENT *clnt_ = nullptr;
};

// The reply of a call, owned (released by the destructor).
struct RootdReply {
    return_t r;
    enum clnt_stat stat = RPC_FAILED;
    RootdReply() { std::memset(&r, 0, sizeof r); }
    ~RootdReply() { xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_return_t)),
                             reinterpret_cast<char *>(&r)); }
    RootdReply(const RootdReply &) = delete;
    RootdReply &operator=(const RootdReply &) = delete;
    size_t dataLen() const { return r.data.data_t_len; }
    RootdRecordReader reader() const { return RootdRecordReader(r.data.data_t_val, r.data.data_t_len); }
    // The caller token that closes the data record, checked as a client
    // checks it: 0 when accepted.
    int tokenCheck() const {
        if (r.data.data_t_len < ROOTD_CONFIRM_LEN)
            return -100;
        confirm_t c = rootdGetConfirm(reinterpret_cast<const uint8_t *>(r.data.data_t_val) +
                                      r.data.data_t_len - ROOTD_CONFIRM_LEN);
        return ckConfirm(&c, CONFIRM_MODULE_DMAPI_CLIENT);
    }
    std::string buf() const { return std::string(r.buf.buf_t_val, r.buf.buf_t_len); }
};

inline confirm_t rootdToken() { return mkConfirm(CONFIRM_MODULE_DMAPI_CLIENT); }

// A token part holding a DMAPI token.
struct TokenPart {
    uint8_t bytes[ROOTD_TOKEN_BYTES];
    explicit TokenPart(const dm_token_t &t) { rootdTokenToBytes(t, bytes); }
    buf_t part() { return buf_t{ROOTD_TOKEN_BYTES, reinterpret_cast<char *>(bytes)}; }
};

// A caller token in the hex form of the raw client.
inline std::string rootdTokenHex(const confirm_t &c) {
    uint8_t b[ROOTD_CONFIRM_LEN];
    // XDR hypers: big-endian words.
    const int64_t w[4] = {c.cf_build, c.cf_host, c.cf_module, c.cf_time};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 8; j++)
            b[i * 8 + j] = static_cast<uint8_t>(static_cast<uint64_t>(w[i]) >> (56 - 8 * j));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t x : b) {
        out += hex[x >> 4];
        out += hex[x & 15];
    }
    return out;
}

// The raw client's one-line answer for a call of proc with the items (as
// the user uid when not 0).
inline std::string rootdRaw(int proc, const std::string &items, uid_t uid = 0, gid_t gid = 0) {
    // The system's interpreter: one under root's home is not the users'.
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string cmd = python + " '" + sourcePath("/hsm/rootd/tests/rootd_raw_rpc.py") + "' " +
                      std::to_string(proc) + " " + items;
    if (uid != 0)
        cmd = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
              " --clear-groups " + cmd;
    std::string out = rootdShell(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}


// --- Connections of the test's own ---------------------------------------

// The daemon's TCP port, asked of the port mapper; 0 when not registered.
inline int rootdPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return pmap_getport(&a, ROOTD_PROGRAM, ROOTD_VERSION, IPPROTO_TCP);
}

// A TCP connection to port on the loopback address; -1 when none.
inline int rootdConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A record mark: the length of a piece, the bit of the last one.
inline std::string rootdRecordMark(uint32_t length, bool last) {
    uint32_t m = htonl(length | (last ? 0x80000000u : 0u));
    return std::string(reinterpret_cast<const char *>(&m), 4);
}

// One call of the daemon's program as a client sends it: the call header
// (no credentials), the argument record encoded by args (none when null),
// in one record.
inline std::string rootdCallRecord(uint32_t xid, uint32_t proc, xdrproc_t args = nullptr,
                                   void *arg = nullptr) {
    std::vector<char> buf(64 * 1024);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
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
    if (!xdr_callmsg(&x, &m) || (args != nullptr && !args(&x, arg)))
        return "";
    u_int len = xdr_getpos(&x);
    return rootdRecordMark(len, true) + std::string(buf.data(), len);
}

// Waits up to ms for one whole reply record on fd: 1 with it in *body, 0
// when the connection was closed first, -1 when the time ran out.
inline int rootdReadReply(int fd, int ms, std::string *body = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // n bytes into out, or the reason they did not come.
    auto take = [&](size_t n, std::string *out) -> int {
        while (out->size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return -1;
            char b[65536];
            ssize_t got = recv(fd, b, std::min(sizeof b, n - out->size()), 0);
            if (got <= 0)
                return 0;
            out->append(b, static_cast<size_t>(got));
        }
        return 1;
    };
    std::string record;
    for (;;) {
        std::string mark;
        int rc = take(4, &mark);
        if (rc != 1)
            return rc;
        uint32_t m;
        std::memcpy(&m, mark.data(), 4);
        m = ntohl(m);
        std::string piece;
        rc = take(m & 0x7fffffffu, &piece);
        if (rc != 1)
            return rc;
        record += piece;
        if ((m & 0x80000000u) != 0) {
            if (body != nullptr)
                *body = record;
            return 1;
        }
    }
}

// Whether the peer has closed the connection fd (or reset it) within ms;
// bytes it sent meanwhile are read and dropped.
inline bool rootdClosedWithin(int fd, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

// fn run in a forked child as the user (uid, gid): its result through a
// pipe; -999 when the child could not become the user, -1000 and below when
// it gave no result.
inline int64_t rootdAsUser(uid_t uid, gid_t gid, const std::function<int64_t()> &fn) {
    int p[2];
    if (pipe(p) != 0)
        return -1000;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int64_t v = becomeUser(uid, gid) ? fn() : -999;
        ssize_t n = write(p[1], &v, sizeof v);
        (void)n;
        _exit(0);
    }
    close(p[1]);
    int64_t v = -1001;
    ssize_t n = read(p[0], &v, sizeof v);
    (void)n;
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return v;
}

} // namespace vudtest
