// Remote-operation verbs: work the server (or a data mover it controls)
// carries out for the client, which defines, watches and cancels it; the
// nodes this node may act for and another node's file spaces; the load of a
// backup set's table of contents and the retrieval of an image object.
// Every verb has the extended header and a u16 verbVersion at 12.
//
//   RemoteOpInit          0x20400  14 u8 mover type, 15 u8 operation, 16 u8
//                                  mount wait, 17 destination pool, 21 node,
//                                  25 disk list; at 57
//   RemoteOpInitResp      0x20500  14 u16 result
//   RemoteOpEndDef        0x20600  14 node; data from 50
//   RemoteOpEndDefResp    0x20700  one operation (layout below); at 105
//   RemoteOpProgress      0x20800  14 token; data from 50
//   RemoteOpProgressResp  0x20900  14 u32 process, 18 date7 end, 25 u32
//                                  elapsed, 29/33 bytes moved, 37 u8
//                                  status, 38 u8 abort reason, 39 u8
//                                  percent, 40 u16 status query delay
//   RemoteOpQry           0x20A00  14 node, 18 u8 mover type; at 51
//   RemoteOpQryResp       0x20B00  one operation; at 117
//   RemoteRefNDMPBck      0x20C00  47 bytes
//   RemoteRefNDMPRst      0x20D00  14 fsName, 18 hl, 22 ll; at 58
//   RemoteDataRef         0x21000  14 extent list; at 50
//   RemoteOpCancel        0x21200  14 token; data from 50
//   QryAuthNodes          0x20000  14 u8 node type; 48 bytes
//   QryAuthNodesResp      0x20100  14 node, 18 platform, 22 domain, 26 u32,
//                                  30 u32, 34 u8 locked; at 67
//   QryRemoteFS           0x20200  14 node; data from 50
//   QryRemoteFSResp       0x20300  14 fsName, 18 fsType, 22/26 capacity,
//                                  30/34 occupancy; at 70
//   LoadToc               0x22200  14 u8 action, 15 ids, 19 u32 token, 23 u8
//                                  merge; data from 55
//   ImageObjRtrv          0x22400  14 u32 fsID, 18 u8 objType, 19 hl, 23 ll,
//                                  27/31 object id, 35 u8 state, 36 u32
//                                  token; data from 72
//
// "Data from N" verbs carry their variable data from offset N and one zero
// byte behind it: their length is the data length + N + 1.
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct Sess_o;
struct LinkedList_t;

constexpr uint32_t REMOTE_OP_INIT_VAR_AREA = 57;
constexpr uint32_t REMOTE_OP_DATA_AT = 50; // EndDef, Progress, Cancel, QryRemoteFS
constexpr uint32_t REMOTE_OP_END_DEF_RESP_VAR_AREA = 105;
constexpr uint32_t REMOTE_OP_QRY_VAR_AREA = 51;
constexpr uint32_t REMOTE_OP_QRY_RESP_VAR_AREA = 117;
constexpr uint32_t REMOTE_DATA_REF_VAR_AREA = 50;
constexpr uint32_t REMOTE_REF_NDMP_BCK_LENGTH = 47;
constexpr uint32_t REMOTE_REF_NDMP_RST_VAR_AREA = 58;
constexpr uint32_t QRY_AUTH_NODES_LENGTH = 48;
constexpr uint32_t QRY_AUTH_NODES_RESP_VAR_AREA = 67;
constexpr uint32_t QRY_REMOTE_FS_RESP_VAR_AREA = 70;
constexpr uint32_t LOAD_TOC_DATA_AT = 55;
constexpr uint32_t IMAGE_OBJ_RTRV_DATA_AT = 72;

constexpr int REMOTE_RC_BAD_REPLY = 113;   // another code or verbVersion
constexpr int REMOTE_RC_END = 121;         // the end of a list
constexpr int REMOTE_RC_NO_LL_NAME = 935;  // ImageObjRtrv without a low-level name

// The server functions these verbs look at.
constexpr uint8_t FUNC_REMOTE_OP_V1 = 22;    // RemoteOpInit version 1
constexpr uint8_t FUNC_REMOTE_OP_CRC = 23;   // RemoteOpInitResp version 2 or more
constexpr uint8_t FUNC_STATUS_QRY_DELAY = 29; // RemoteOpProgressResp has the delay

// A process token as the client keeps it: a length byte, then the bytes.
constexpr uint32_t REMOTE_TOKEN_MAX = 255;

// One remote operation of a RemoteOpEndDefResp or RemoteOpQryResp.
struct remoteOpInfo {
    uint32_t processID;
    nfDate procStartTime;
    uint8_t token[REMOTE_TOKEN_MAX + 1];
    uint8_t remoteMoverType;
    uint8_t operationType;
    char sourceFsName[1025];
    char sourceHL[1025];
    char sourceLL[257];
    char destFsName[1025];
    char destHL[1025];
    char destLL[257];
    uint32_t elapsedTime;    // RemoteOpQryResp only
    uint64_t bytesMoved;     // RemoteOpQryResp only
    uint64_t totalBytesInOp;
    char nodeName[65];
    char initiatingAdmin[65];
    uint8_t status;
    uint8_t percentComplete; // RemoteOpQryResp only
    uint8_t abortReasonCode; // RemoteOpEndDefResp only
    uint8_t valuesToIgnore;
};

int cuSendRemoteOpInit(Sess_o *session, uint8_t remoteMoverType, uint8_t operation,
                       uint8_t mountWait, const char *destinationPool, const char *nodeName,
                       uint16_t diskListLength, const uint8_t *diskList);
int cuGetRemoteOpInitResp(Sess_o *session, uint16_t *resultCode, void *, void *, void *);

int cuSendRemoteOpEndDef(Sess_o *session, const char *nodeName);
int cuGetRemoteOpEndDefResp(Sess_o *session, remoteOpInfo *op);

int cuSendRemoteOpQry(Sess_o *session, const char *nodeName, uint8_t remoteMoverType);
// One operation of the list: 0, 121 at its end, the server's abort reason,
// 113 for another verb or version.
int cuGetRemoteOpQryResp(Sess_o *session, remoteOpInfo *op);

// token is the kept form (length byte first).
int cuSendRemoteOpProgress(Sess_o *session, const uint8_t *token);
int cuGetRemoteOpProgressResp(Sess_o *session, uint32_t *processID, nfDate *procEndTime,
                              uint32_t *elapsedTime, uint64_t *bytesMoved, uint8_t *status,
                              uint8_t *abortReasonCode, uint8_t *percentComplete,
                              uint16_t *statusQryDelay);

// A transaction of RemoteOpCancel: 0, the server's abort reason, or a
// failure's code.
int cuRemoteOpCancel(Sess_o *session, const uint8_t *token);

int cuSendRemoteDataRef(Sess_o *session, uint16_t length, const uint8_t *extentList);
int cuSendRemoteRefNDMPBck(Sess_o *session);
int cuSendRemoteRefNDMPRst(Sess_o *session, const char *destFsName, const char *destHL,
                           const char *destLL);

int cuSendQryAuthNodes(Sess_o *session, uint8_t nodeType);
int cuGetQryAuthNodesResp(Sess_o *session, char *nodeName, uint32_t nodeNameSize, char *platform,
                          uint32_t platformSize, char *policyDomain, uint32_t policyDomainSize,
                          uint32_t *daysSinceLastAccess, uint32_t *daysSincePasswordSet,
                          bool *locked);

int cuSendQryRemoteFS(Sess_o *session, const char *nodeName);
int cuGetQryRemoteFSResp(Sess_o *session, char *fsName, uint32_t fsNameSize, char *fsType,
                         uint32_t fsTypeSize, uint64_t *occupancy, uint64_t *capacity);

// ids: items pointing to uint64_t object ids.
int cuSendLoadToc(Sess_o *session, uint8_t action, LinkedList_t *ids, uint32_t tocSetToken,
                  uint8_t mergeActive);
int cuSendImageObjRtrv(Sess_o *session, uint32_t fsID, uint8_t objType, const char *hlPath,
                       const char *llName, uint32_t objIdHi, uint32_t objIdLo, uint8_t objState,
                       uint32_t tocSetToken);
