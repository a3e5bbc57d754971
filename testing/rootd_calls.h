// Test support: calls of the root daemon's procedures made the way its
// clients make them (the generated stubs, a fresh caller token each call)
// with the reply's data record read back field by field, and the raw RPC
// client of hsm/rootd/tests/rootd_raw_rpc.py for requests no client sends.
#pragma once

#include <cstring>
#include <string>

#include "hsm/rootd/caller_token.h"
#include "hsm/rootd/rootd_protocol.h"
#include "testing/build_paths.h"
#include "testing/rootd_netns.h"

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

} // namespace vudtest
