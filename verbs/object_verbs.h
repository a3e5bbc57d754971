// Node registration, object deletion and retrieval by object id, the chunk
// announcement of client-side deduplication, the server's volume-information
// request, and draining what the server still sends after the client has
// stopped a restore or a transaction.
//
//   OpenReg          0xDD    short: 4 nfVchar verifier, 8 nfVchar contact
//                                   (both kind 9, plain); variable area at 12
//   ObjectDel        0x9A    short, 30 bytes: 4 u8 version 0, 5 u8
//                                   repository, 6 u32 id high, 10 u32 id low,
//                                   14-29 reserved
//   ObjRtrv          0x48    short: 4 u8 repository, 5 u8 mount wait, 6
//                                   nfVchar id list {0, 8 per id}; variable
//                                   area at 10: each id as u32 high, u32 low
//   ObjRtrvEnhanced  0x2F400 extended: 12 u16 version 1, 14 u8 repository,
//                                   15 u8 mount wait, 16 u32 object-set token,
//                                   20 nfVchar id list, 24-39 reserved;
//                                   variable area at 40
//   DistDedupChunk   0x600   extended: 12 u8 version 1, 13 u16 data offset
//                                   30, 15 u32 chunk length, 19 nfVchar
//                                   digest, 23 u8 compressed, 24 u32
//                                   compressed length 0, 28 u8 data follows,
//                                   29 u8 found; variable area at 30
//   GetVolumeInfo    0x10000 extended, from the server: 12 u8 version,
//                                   13 u8 volume order, 14 u8 volume number
//
// Repositories: 1 all, 10 archive, 11 backup, 12 any match, 13 disaster
// backup.  Mount wait: 2 wait, 1 do not wait.
#pragma once

#include <cstdint>

#include "verbs/verb_fields.h"

struct Sess_o;

constexpr uint8_t REPOS_ALL = 1;
constexpr uint8_t REPOS_ARCHIVE = 10;
constexpr uint8_t REPOS_BACKUP = 11;
constexpr uint8_t REPOS_ANYMATCH = 12;
constexpr uint8_t REPOS_DISASTERBACKUP = 13;

constexpr uint8_t MOUNT_WAIT = 2;
constexpr uint8_t MOUNT_NOWAIT = 1;

constexpr uint32_t OPEN_REG_VAR_AREA = 12;
constexpr uint32_t OBJECT_DEL_LENGTH = 30;
constexpr uint32_t OBJ_RTRV_VAR_AREA = 10;
constexpr uint32_t OBJ_RTRV_ENH_VAR_AREA = 40;
constexpr uint32_t DEDUP_CHUNK_VAR_AREA = 30;

constexpr unsigned OPEN_REG_VERIFIER_MAX = 64;
constexpr unsigned OPEN_REG_CONTACT_MAX = 255;

// Server functions.
constexpr uint8_t FUNC_OBJECT_DEL = 15;
constexpr uint8_t FUNC_DEDUP_CHUNK = 46;

// Registers the node in an open-registration session, in a transaction of
// its own: 113 for a verifier of 0 or more than 64 bytes or a contact of
// more than 255, 136 without a verb buffer, the transaction's failures, the
// server's reason when it aborts, else 0.  The verifier travels with its
// ASCII letters upper-cased and never goes to the trace.
int cuOpenReg(Sess_o *session, const char *verifier, const char *contact);

// Sends ObjectDel: 58 when the server lacks function 15, 136 without a verb
// buffer, else the send result.
int cuObjectDel(Sess_o *session, uint8_t repository, uint64_t objectId);

// Asks for the data of the objects: 136 without a verb buffer, 109 for more
// ids than one verb holds, else the send result.  The data follows in the
// server's stream.
int cuObjRtrv(Sess_o *session, const uint64_t *ids, uint16_t count, uint8_t repository,
              uint8_t mountWait);
int cuObjRtrvEnhanced(Sess_o *session, const uint64_t *ids, uint16_t count, uint8_t repository,
                      uint8_t mountWait, uint32_t tocSetToken);

// Announces one chunk: -72 without a verb buffer or without server function
// 46, else the send result.  The digest (20 bytes of SHA-1 from the callers)
// goes into the variable area; the low 32 bits of the chunk length travel.
int cuDistDedupChunk(Sess_o *session, const uint8_t *digest, uint8_t digestLength,
                     uint64_t chunkLength, int compressed, int dataFollows, uint8_t found);

// Receives the server's GetVolumeInfo: 0 with volume order and number
// (either pointer may be null), 136 for another verb, or the receive failure.
int cuGetVolumeInfoRequest(Sess_o *session, uint8_t *volumeOrder, uint8_t *volumeNumber);

// After a stopped restore: receives until EndNoQueryRestore or
// EndObjectNoQueryRestore (0), answering Confirm with ConfirmRespNum (2, 0),
// MediaMount with MediaMountResp 2 and EndTxn with EndTxnResp (2, 1), and
// skipping everything else.  A receive or answer failure ends it with that
// failure.
int cuFlushServer(Sess_o *session);
// Receives until a short EndTxn (0), answering every Confirm with
// ConfirmResp 2.  A receive failure is returned, -1 as -50 when the
// connection has failed (session attribute 31).
int cuFlushServerStream(Sess_o *session);
