// Verbs that serve the session itself: the deduplication parameters the
// server imposes, a virtual-server agent's transfer statistics, the
// server's clock, a raw verifier update, the node query, the scheduler
// ping and NewClientSession of a server-initiated session, the
// client-information reply a virtual server asks for, and the
// management-class setting of a virtual-server transaction.
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct Sess_o;

constexpr uint32_t DEDUP_QRY_LENGTH = 15;
constexpr uint32_t DEDUP_QRY_RESP_VAR = 85;
constexpr uint32_t GET_STATS_LENGTH = 33;
constexpr uint32_t GET_STATS_RESP_VAR = 81;
constexpr uint32_t TIME_QRY_LENGTH = 4;
constexpr uint32_t TIME_QRY_RESP_LENGTH = 18;
constexpr uint32_t VER_UPD_VAR = 12;
constexpr uint32_t QRY_NODES_VAR = 52;
constexpr uint32_t QRY_NODES_RESP_VAR = 68;
constexpr uint32_t SCHED_PING_VAR = 8;
constexpr uint32_t CLIENT_INFO_RESP_VAR = 37;
constexpr uint32_t VS_TXN_MC_LENGTH = 41;

// Tier thresholds a server of the single-tier protocol implies (MB).
constexpr uint32_t DEDUP_TIER_SIZE_DEFAULT = 1023998976u;

constexpr int CU_RC_SCHED_PING = 307;

// The LAN-free options record a virtual server of this process takes byte
// for byte (host order; its address slots are 32-bit handles of this
// process).
constexpr uint32_t LAN_FREE_OPTIONS_SIZE = 4692;
namespace lfo {
constexpr uint32_t needAgent = 0;
constexpr uint32_t passwordDir = 4;
constexpr uint32_t baseDir = 1028;
constexpr uint32_t serverNameP = 2052;
constexpr uint32_t serverName = 2056;
constexpr uint32_t language = 2121;
constexpr uint32_t errorLogName = 3146;
constexpr uint32_t clientType = 4428;
constexpr uint32_t pswdFileP = 4432;
constexpr uint32_t nodeNameP = 4436;
constexpr uint32_t tcpPort = 4440;
constexpr uint32_t tcpClientPort = 4444;
constexpr uint32_t tcpWindowSize = 4448;
constexpr uint32_t tcpDebug = 4452;
constexpr uint32_t tcpNoDelay = 4456;
constexpr uint32_t tcpBuffSize = 4460;
constexpr uint32_t icssName = 4464;
constexpr uint32_t tcpServerAddress = 4472;
constexpr uint32_t tcpClientAddress = 4537;
constexpr uint32_t commMethod = 4604;
constexpr uint32_t enableLanFree = 4608;
constexpr uint32_t lanFreeCommMethod = 4612;
constexpr uint32_t lanFreeTcpPort = 4616;
constexpr uint32_t lanFreeTcpServerAddress = 4620;
constexpr uint32_t lanFreeShmPort = 4688;
} // namespace lfo

// Deduplication parameters: -72 without a buffer or server capability 46.
int cuSendDedupParmsQry(Sess_o *session);
// Stores the answer as attributes 96 to 110.
int cuGetDedupParmsQryResp(Sess_o *session);

int cuGetStats(Sess_o *session);
int cuGetStatsRespVerb(Sess_o *session, uint64_t *bytesSent, uint64_t *bytesRecv,
                       uint64_t *dataBytesSent, uint64_t *dataBytesRecv);

// Either date may be null.
int cuGetServerTime(Sess_o *session, nfDate *serverDate, nfDate *gmtDate);

// Sends VerUpd with the verifiers as given (opaque, ready to send) inside
// its own transaction; an abort vote gives the server's reason; 109 when
// they would take the verb past 0xFFFF bytes (VerUpd is not sent).
int cuSendVerUpdVerb(Sess_o *session, const uint8_t *oldVerifier, uint32_t oldLength,
                     const uint8_t *newVerifier, uint32_t newLength);

// nodeName may be null.
int cuSendQryNodes(Sess_o *session, const char *nodeName, uint8_t nodeType);
// One answer: 0, 121 at the end of the list, the reason of an abort, 113
// for another verb.  Buffers of 65, 17 and 31 bytes.
int cuGetQryNodesResp(Sess_o *session, char *nodeName, uint8_t *nodeType, char *platform,
                      char *policyDomain, uint32_t *daysSinceAccess, uint32_t *daysSincePassword,
                      int *locked);

// 0 when the ping names this node (the as-node when one is requested),
// else 307.
int cuProcessSchedPing(Sess_o *session, uint8_t *verb);
int cuGetNewClientSession(Sess_o *session);

// Answers GetClientInfo with the LAN-free options record of the session.
// The session's password goes with it only over the in-process method
// (attribute 26 is 5), where the asking virtual server runs in this
// process; over any other method the verifier is sent empty.
int sendClientInfo(Sess_o *session);
// Fills the 4692-byte record from the session and its options.
void cuBuildLanFreeOptions(Sess_o *session, uint8_t *record);
int cuSendGetClientInfoResp(Sess_o *session, const char *verifier, const uint8_t *record);

int cuSendVsTxnMcSetting(Sess_o *session, uint32_t mgmtClass, uint32_t copyGroup, int isArchive);
