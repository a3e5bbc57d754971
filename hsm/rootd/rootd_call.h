// One call of the root daemon as the client stubs and the DMAPI wrappers
// make it: the thread's client (one connection kept between calls), the
// generated stub, the client given up when the call failed; then the
// reply's data part checked for its length and for the caller token at its
// end.
#pragma once

#include <cerrno>
#include <cstring>

#include "hsm/rootd/caller_token.h"
#include "hsm/rootd/rootd_protocol.h"
#include "messages/trace.h"

enum RootdCallResult {
    ROOTD_CALL_OK = 0,
    ROOTD_CALL_NO_CLIENT = 1, // the client could not be created
    ROOTD_CALL_FAILED = 2,    // the call itself failed
};

// Performs stub(arg) on the thread's client.  The reply is the caller's; on
// ROOTD_CALL_OK it holds what the daemon sent (release with freeResults),
// otherwise it is empty.  errno is left as it was.  again: called after a
// reply with the client still open; when it returns true the stub is
// called once more on the same client (it may change *arg).
//
// into: when not null, the reply's buffer part is decoded straight into it
// (it must hold the largest part the procedure may send); the reply's
// buffer pointer then names it and must be cleared before freeResults.
template <class Arg, class Again>
RootdCallResult rootdCall(enum clnt_stat (*stub)(Arg *, return_t *, CLIENT *), Arg *arg,
                          return_t *reply, const char *trSrc, Again again, char *into = nullptr) {
    int saved = errno;
    CLIENT *clnt = nullptr;
    bool reused = false;
    if (rootdThreadClient(reply, sizeof *reply, &clnt, &reused) > 0 || clnt == nullptr) {
        TRACE_Fkt(trSrc, __LINE__)(TR_SMLOG, "rpc initialization failed\n");
        errno = saved;
        return ROOTD_CALL_NO_CLIENT;
    }
    while (true) {
        reply->buf.buf_t_val = into;
        enum clnt_stat st = stub(arg, reply, clnt);
        if (reused && (st == RPC_CANTSEND || st == RPC_CANTRECV)) {
            // The kept connection was lost (a restarted daemon): once more
            // on a new one.
            TRACE_Fkt(trSrc, __LINE__)(TR_SMLOG, "rpc connection lost: %s\n",
                                       clnt_sperror(clnt, "localhost"));
            if (into != nullptr)
                reply->buf.buf_t_val = nullptr;
            xdr_free(reinterpret_cast<xdrproc_t>(xdr_return_t), reinterpret_cast<char *>(reply));
            rootdDropThreadClient();
            reused = false;
            if (rootdThreadClient(reply, sizeof *reply, &clnt) > 0 || clnt == nullptr) {
                TRACE_Fkt(trSrc, __LINE__)(TR_SMLOG, "rpc initialization failed\n");
                errno = saved;
                return ROOTD_CALL_NO_CLIENT;
            }
            continue;
        }
        reused = false;
        if (st != RPC_SUCCESS) {
            TRACE_Fkt(trSrc, __LINE__)(TR_SMLOG, "rpc call failed: %s\n",
                                       clnt_sperror(clnt, "localhost"));
            if (into != nullptr)
                reply->buf.buf_t_val = nullptr;
            xdr_free(reinterpret_cast<xdrproc_t>(xdr_return_t), reinterpret_cast<char *>(reply));
            memset(reply, 0, sizeof *reply);
            rootdDropThreadClient();
            errno = saved;
            return ROOTD_CALL_FAILED;
        }
        if (!again(reply))
            break;
        if (into != nullptr) {
            reply->buf.buf_t_val = nullptr;
            reply->buf.buf_t_len = 0;
        }
        freeResults(reply);
        memset(reply, 0, sizeof *reply);
    }
    errno = saved;
    return ROOTD_CALL_OK;
}

template <class Arg>
RootdCallResult rootdCall(enum clnt_stat (*stub)(Arg *, return_t *, CLIENT *), Arg *arg,
                          return_t *reply, const char *trSrc) {
    return rootdCall(stub, arg, reply, trSrc, [](return_t *) { return false; });
}

// Whether the reply's data part has exactly length bytes and closes with a
// caller token that passes the check of module.
inline bool rootdReplyLengthOk(const return_t *reply, unsigned length) {
    return reply->data.data_t_len == length && reply->data.data_t_val != nullptr;
}
inline bool rootdReplyTokenOk(const return_t *reply, const char *module) {
    const uint8_t *end = reinterpret_cast<const uint8_t *>(reply->data.data_t_val) +
                         reply->data.data_t_len - ROOTD_CONFIRM_LEN;
    confirm_t token = rootdGetConfirm(end);
    return ckConfirm(&token, module) == 0;
}
