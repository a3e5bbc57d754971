// The codec's LAN-free and proxy-node verbs: what the LAN-free proxy asks of
// the client and the storage agent, its statistics answer, the scheduler's
// pending query and the verbs with which a node acts for another node.
//
// Builders take a fresh buffer from the session (none: 136, -72 for
// CSQryPending), build the verb, send it without a flush and return the
// send's code; a text that does not fit is refused (109) and nothing sent.
#pragma once

#include <cstdint>

#include "foundation/dstring.h"
#include "vserver/qz/txn_verbs.h"

constexpr uint32_t VS_VB_GETCLIENTINFO = 0x10002, VS_VB_GETSTATS = 0x10004,
                   VS_VB_GETSTATSRESP = 0x10005, VS_VB_SAIDENTIFYRESP = 0xBB,
                   VS_VB_QUERYCONFIG = 0x9200, VS_VB_QUERYCONFIGRESP = 0x9300,
                   VS_VB_CSQRYPENDING = 0x20, VS_VB_PROXYNODEBEGIN = 0x31100,
                   VS_VB_PROXYNODEOPRESP = 0x31200, VS_VB_PROXYNODEEND = 0x31300,
                   VS_VB_PROXYNODEQRY = 0x31400, VS_VB_PROXYNODEQRYRESP = 0x31500;

// The return code base of a failed proxy-node operation.
constexpr int VS_RC_PROXY_OP_BASE = 5701;

// The four LAN-free counters GetStatsResp reports.
struct vsLanFreeStats_t {
    uint64_t totalToAgent, totalFromAgent, dataToAgent, dataFromAgent;
};

// The sign-on values the proxy sends to a peer in the client's name.
struct vsPeerSignOn_t {
    uint8_t charSet;
    uint8_t version;
    const char *platform;
    uint8_t sessType, idType;
    const char *id, *owner;
    uint8_t matchMethod;
    const char *language;
    char anyMatch, exactMatch;
    const uint8_t *funcMap; // 16 bytes
};

class ZolVirtualServerLanFreeCU : public ZolVirtualServerTxnCU {
public:
    // ---- the session verbs of the proxy's client role ----
    int vscuSendSignOn(ZolVirtualServerSession *s, const vsPeerSignOn_t *on);
    int vscuSendSignOnEnhanced(ZolVirtualServerSession *s, uint8_t charSet, uint16_t version,
                               uint16_t release, uint16_t level, uint16_t subLevel,
                               const char *osLevel, uint8_t applType, const char *userId,
                               uint16_t reqUseridAuths, uint16_t affinity);
    // Receives SignOnEResp: *result is the wire result + 50 when not 0.
    int vscuGetSignOnEnhancedResp(ZolVirtualServerSession *s, int *result);
    // Receives SignOnResp: the result (+ 50 when not 0) and whether the
    // peer asks for the password challenge.
    int vscuGetSignOnResp(ZolVirtualServerSession *s, int *result, uint8_t *authentication);
    // The valid bytes of both buffers (at most VS_AUTH_MSG_MAX each).
    int vscuSendSignOnAuthEx(ZolVirtualServerSession *s, const JyxccBuffer *nodeMsg,
                             const JyxccBuffer *userMsg);
    int vscuSendSignOffEnhanced(ZolVirtualServerSession *s);
    // SignOnEnhanced2 of a client: the user id, application type and
    // requested authorities (the verb stays with the caller).
    int vscuGetSignOnEnhanced2(ZolVirtualServerSession *s, uint8_t *verb, uint8_t charSet,
                               DString *userId, uint8_t *applType, uint16_t *reqUseridAuths);

    int vscuSendGetClientInfo(ZolVirtualServerSession *s);
    int vscuSendQueryConfig(ZolVirtualServerSession *s);
    // Sends GetStatsResp with the four counters.
    int vscuGetStatsResp(ZolVirtualServerSession *s, uint64_t totalToAgent,
                         uint64_t totalFromAgent, uint64_t dataToAgent, uint64_t dataFromAgent);
    // The agent's IdentifyResp (its first 141 bytes) with the type 0xBB; a
    // length field beyond the 141 bytes is cut to 141.
    int vscuSendSAIdentifyResponse(ZolVirtualServerSession *s, const uint8_t *identify);
    int vscuSendCSQryPending(ZolVirtualServerSession *s, uint8_t charSet, const char *node,
                             uint32_t flag, const char *hlAddress, const char *llAddress);
    int vscuSendProxyNodeBegin(ZolVirtualServerSession *s, const char *targetNode,
                               uint16_t affinity);
    // Built in the session's current buffer (136 without one).
    int vscuSendProxyNodeOpResp(ZolVirtualServerSession *s, uint16_t rc, uint8_t operation,
                                const char *node, const char *platform, const uint8_t values[5],
                                uint16_t affinity);
    int vscuSendProxyNodeQryResp(ZolVirtualServerSession *s, uint8_t charSet,
                                 const char *authTarget, const char *peerTarget,
                                 const char *hlAddress, const char *llAddress);
    int vscuSendProxyNodeEnd(ZolVirtualServerSession *s);

    // The given verb (it stays with the caller), or with null the next one
    // received (a CRC verb before it passed over; given back on every
    // path).  136 for another verb, fields outside the verb or an option
    // block of another length; 102 without memory.  The verifier (when
    // asked) may hold VS_VERIFIER_MAX characters; the verb dump under the
    // verb-detail trace shows it masked.
    int vscuGetGetClientInfoResp(ZolVirtualServerSession *s, uint8_t *verb, uint8_t charSet,
                                 DString *verifier, uint8_t *lanFreeOptions);
    // Receives (every CRC verb passed over); each text at most 64
    // characters; the buffer always given back.
    int vscuGetQueryConfigResp(ZolVirtualServerSession *s, uint8_t charSet, DString *hlAddress,
                               DString *llAddress, DString *ssName);
    // The verb stays with the caller; the addresses are read only with
    // the flag 1 (then *present is 1).
    int vscuGetCSQryPending(ZolVirtualServerSession *s, uint8_t charSet, uint8_t *verb,
                            DString *node, uint32_t *flag, DString *hlAddress,
                            DString *llAddress, int32_t *present);
    // Gives the verb back.
    int vscuGetProxyNodeBegin(ZolVirtualServerSession *s, uint8_t *verb, DString *targetNode,
                              DString *platform, uint16_t *affinity);
    // The verb stays with the caller.
    int vscuGetProxyNodeQry(ZolVirtualServerSession *s, uint8_t *verb, DString *targetNode);
    // The verb stays with the caller.  113 for none or another verb;
    // 5701 + n (also in *opRc) for a failed operation n; on success the
    // session acts for the node named (attributes 20, 21 and 22), or, for
    // the answer to an end (operation 2), for no other node any more.
    int vscuGetProxyNodeOpResp(ZolVirtualServerSession *s, uint8_t *verb, uint8_t charSet,
                               uint16_t *opRc);
};
