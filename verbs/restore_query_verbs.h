// Restore queries and no-query restores: the list of the server's
// restartable restores (RestoreQry, answered by RestoreQryResp or
// RestoreQryEnhResp per restore and EndTxn), the no-query restore requests
// (NoQueryRestore, NoQueryRestoreEnh), the object-set form
// (ObjectNoQueryRestore) and the progress answer of a table-of-contents load
// (LoadTocResp).
//
//   RestoreQry            0x62     4 node, 8 owner; at 20
//   RestoreQryResp        0x63     4 node, 8 u32 fsID, 12 u8 objType, 13
//                                  owner, 17 date7 restart start, 24 date7
//                                  point in time, 31 u8 migration info, 32
//                                  u8 confirms, 33 u8 ACL info, 34 u8 mount
//                                  wait, 35 u16 qualifier count, 37 u16
//                                  qualifier start, 39 u8 top directory, 40
//                                  u8 restart, 41 u32 byte limit, 45 u32
//                                  minimum size, 49 options, 53 u32 session;
//                                  at 65
//   RestoreQryEnhResp     0x65100  the same from 12 (qualifier start u32 at
//                                  45); at 75
//   NoQueryRestore        0x53     4 node, 8 fsID, 12 objType, 13 owner, 17
//                                  date7, 24 to 27 u8 migration info,
//                                  confirms, ACL info, mount wait, 28 u16
//                                  qualifier count, 30 u16 qualifier start,
//                                  32 u8 top directory, 33 u8 restart, 34
//                                  u32 byte limit, 38 u32 minimum size, 42
//                                  options, 46 u8 processLAN, 47 date7 time
//                                  stamp, 54 storage agent; at 58
//   NoQueryRestoreEnh     0x65200  12 u8 version 1, then the same from 13;
//                                  at 91
//   ObjectNoQueryRestore  0x1600   12 u8 version 2, 13 set node, 17 set
//                                  owner, 21 set name, 25 u8 set type, 26
//                                  node, 30 owner, 34 u8 objType, 35 fsName,
//                                  39 hl, 43 ll, 47 date7 0, 54 u8 top
//                                  directory, 55 u8 confirms, 56 u32 minimum
//                                  size, 60 u32 byte limit, 64 u8 last
//                                  requested, 65 u32 token, 69 u8 0; at 105
//   LoadTocResp           0x22300  12 u16 version 1, 14 u32 token, 18 u8
//                                  status, 19 u16 abort reason, 21 u8
//                                  percent, 22 u16 status query delay
//
// The qualifier of a no-query restore is {u16 length, high-level name, u16
// length, low-level name} in the variable area.
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct Sess_o;
struct fileSpec_t;

constexpr uint32_t RESTORE_QRY_VAR_AREA = 20;
constexpr uint32_t RESTORE_QRY_RESP_VAR_AREA = 65;
constexpr uint32_t RESTORE_QRY_ENH_RESP_VAR_AREA = 75;
constexpr uint32_t NO_QRY_RESTORE_VAR_AREA = 58;
constexpr uint32_t NO_QRY_RESTORE_ENH_VAR_AREA = 91;
constexpr uint32_t OBJ_NO_QRY_RESTORE_VAR_AREA = 105;
// The bytes ObjectNoQueryRestore clears before it is built.
constexpr uint32_t OBJ_NO_QRY_RESTORE_CLEAR = 7951;

// The server's functions these verbs look at.
constexpr uint8_t FUNC_NQR_LAN_FREE = 21;  // processLAN, time stamp, storage agent
constexpr uint8_t FUNC_NQR_ENHANCED = 40;  // NoQueryRestoreEnh
constexpr uint8_t FUNC_TXN_LIMIT_KB = 46;  // transaction byte limits in kilobytes

// The options of a no-query restore: filled by the restore engine for a
// new restore, or by cuGetRestQryResp from a restartable one.
struct RestartOpts_t {
    nfDate restStartTime;
    nfDate pitRestDate;
    uint8_t objType;
    uint8_t mountWait; // 2 wait for mounts
    uint8_t includeTopDir;
    uint8_t confirmsRequested;
    uint8_t requestMigrInfo;
    uint8_t aclInfoRequested;
    uint32_t maxTxnByteLimit; // kilobytes
    uint32_t minFileSize;
    uint32_t sessionNum;
};

// Sends RestoreQry: the node when given, the owner ("*" when absent or
// empty).  0, 136 without a verb buffer, or the send's code.
int cuRestQry(Sess_o *session, const char *node, const char *owner);

// One restartable restore into the caller's buffers and options, the
// restore options pointing into the received verb (valid until the next
// receive): 0; 121 at the end of the list; the server's reason for an
// abort; 136 for another verb or a field outside the verb.
int cuGetRestQryResp(Sess_o *session, char *node, uint32_t nodeSize, char *owner,
                     uint32_t ownerSize, RestartOpts_t *opts, const uint8_t **options,
                     uint16_t *optionsLength);

// The restart request of a no-query restore.
constexpr uint8_t NQR_RESTART = 1;
constexpr uint8_t NQR_DELETE = 2;

// Sends NoQueryRestore (NoQueryRestoreEnh on a server with function 40)
// for the file specification, which must have a file-space id (else 109).
// The transaction byte limit goes out in the unit the server reads the
// other limits in: kilobytes with function 46, else bytes.  processLAN,
// timeStamp (minus infinity when null) and stAgentName go only to a server
// with function 21.
int cuNoQryRestore(Sess_o *session, fileSpec_t *spec, const char *node, const char *owner,
                   const RestartOpts_t *opts, uint8_t restart, const uint8_t *options,
                   uint16_t optionsLength, const nfDate *pitDate, const uint8_t *processLAN,
                   const nfDate *timeStamp, const char *stAgentName);
int cuNoQryRestoreEnh(Sess_o *session, fileSpec_t *spec, const char *node, const char *owner,
                      const RestartOpts_t *opts, uint8_t restart, const uint8_t *options,
                      uint16_t optionsLength, const nfDate *pitDate, const uint8_t *processLAN,
                      const nfDate *timeStamp, const char *stAgentName);

// Sends ObjectNoQueryRestore; txnByteLimit is in bytes (kilobytes go out
// to a server with function 46).
int cuObjNoQryRestore(Sess_o *session, const char *setNode, const char *setOwner,
                      const char *objectSetName, uint8_t objectSetType, const char *node,
                      const char *owner, uint8_t objType, fileSpec_t *spec,
                      uint8_t includeTopDir, uint8_t confirmsRequested, uint32_t minFileSize,
                      uint64_t txnByteLimit, uint8_t lastRequested, uint32_t tocSetToken);

// Reads one LoadTocResp: 0; 113 for another version; 136 for another verb;
// the receive's code.
int cuGetLoadTocResp(Sess_o *session, uint32_t *tocSetToken, uint8_t *status,
                     uint16_t *abortReason, uint8_t *percentComplete, uint16_t *statusQryDelay);
