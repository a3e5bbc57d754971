// Backup object verbs: inserting a backup copy in four forms, deleting,
// updating, rebinding and renaming it, the backup queries, logical groups,
// and the two verbs a data sender puts inside an object's data stream.
//
//   BackIns             0x8D  4 u32 fsID, 8 u8 type, 9 hl, 13 ll, 17 u32 copy
//                             group, 21 u32 class, 25 owner, 29 objInfo,
//                             33/37 u32 size high/low, 41 u8 space wait 0, 42
//                             u8 mount wait; at 43
//   BackInsEnhanced     0xC6  as BackIns, 43 recogToken, 47 u8 client header
//                             given, 48 client header; at 79
//   BackInsNorm         0x8F  4 u8 version, 5 node, 9 platform, 13 domain, 17
//                             file space (kind 0), 21 u8 type, 22 hl, 26 ll,
//                             30 copy-group name, 34 class name, 38 owner, 42
//                             objInfo, 46/50 size, 54 date7 zero, 61 u8 space
//                             wait 0, 62 u8 mount wait; at 66
//   BackInsNormEnhanced 0xC5  as BackInsNorm, 63 u8 group type 0, 64/68 group
//                             leader 0, 72 u8 state 0, 73 u8 client header
//                             given, 74 client header, 78 recogToken, 82
//                             client key, 86 u8 token bypassed; at 104
//   BackDel             0x8C  4 fsID, 8 type, 9 hl, 13 ll, 17 copy group; at 21
//   BackUpd             0x91  ..., 21 u16 action vector, 23 owner, 27
//                             objInfo; at 31
//   BackRebind          0x90  ..., 21 u32 new class; at 25
//   BackRename          0x96  4 fsID, 8 type, 9 hl, 13 ll, 17 new hl, 21 new
//                             ll; at 25
//   BackRenameEnhanced  0x97  4 u8 version, 5 fsID, 9 type, 10 hl, 14 ll, 18
//                             new hl, 22 new ll, 26 u8 merge, 27 u8 force
//                             merge; at 43
//   BackQry             0x47  4 node, 8 fsID, 12 type, 13 hl, 17 ll, 21 copy
//                             group, 25 class, 29 owner, 33 u8 state, 34 u8
//                             defunct 0, 35 u8 ordering, 36 date7; at 43
//   BackQryEnhanced3  0x3F00  12 node, 16 fsID, 20 type, 21 hl, 25 ll, 29 copy
//                             group, 33 class, 37 owner, 41 state, 42 date7,
//                             49/53 version id, 57 u8 group type, 58 defunct,
//                             59 ordering, 60 u32 object-set token; at 80
//   BackActiveQry       0x60  4 fsID, 8 type (9 bytes)
//   BackQryGroups       0x4E  4 u8 version 2, 5 node, 9 fsID, 13 owner, 17 u8
//                             group type, 18/22 leader, 26 type, 27 hl, 31 u8
//                             state, 32 u32 token; at 43
//   PITReconQry         0x4A  4 node, 8 fsID, 12 type, 13 u8 action, 14 date7
//                             from, 21 date7 to; at 44
//   GroupHandler      0x3E00  12 u16 action, 14 u8 group type, 15 u8 version,
//                             16/20 leader, 24 u32 count, 28 member list (8
//                             bytes each); at 47
//   StreamMarker       0x400  12 u8 type (1 metadata, 2 data); 13 bytes
//   EndDataStream      0x700  12 u8 version 1, 13 u16 data offset 19, 15
//                             digest; at 19
//
// Results: 0 or the send failure; -72 without a verb buffer; 58 when the
// server lacks a function a verb needs; 109 for a zero file-space id,
// management class or copy group, an invalid group action or type, or a
// verb too long for its header; 119 for a low-level name over 512 bytes in
// BackInsNormEnhanced.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/dates.h"
#include "verbs/verb_fields.h"

struct Sess_o;
struct fileSpec_t;
struct LinkedList_t;
struct sendMarkerState;

// The case rule of a query's high-level name: upper case (cuUpper), except
// in a system-state file space ("\\SystemState\\NULL\\" in its name), where
// the part before a '|' (or a name that begins with "\\\\") is lower-cased.
void cuQueryHlCase(std::string &hl, cliType_t type, const fileSpec_t *spec);

constexpr uint32_t BACK_INS_VAR_AREA = 43;
constexpr uint32_t BACK_INS_ENH_VAR_AREA = 79;
constexpr uint32_t BACK_INS_NORM_VAR_AREA = 66;
constexpr uint32_t BACK_INS_NORM_ENH_VAR_AREA = 104;
constexpr uint32_t BACK_DEL_VAR_AREA = 21;
constexpr uint32_t BACK_UPD_VAR_AREA = 31;
constexpr uint32_t BACK_REBIND_VAR_AREA = 25;
constexpr uint32_t BACK_RENAME_VAR_AREA = 25;
constexpr uint32_t BACK_RENAME_ENH_VAR_AREA = 43;
constexpr uint32_t BACK_QRY_VAR_AREA = 43;
constexpr uint32_t BACK_QRY_ENH3_VAR_AREA = 80;
constexpr uint32_t BACK_ACTIVE_QRY_LENGTH = 9;
constexpr uint32_t BACK_QRY_GROUPS_VAR_AREA = 43;
constexpr uint32_t PIT_RECON_QRY_VAR_AREA = 44;
constexpr uint32_t GROUP_HANDLER_VAR_AREA = 47;
constexpr uint32_t STREAM_MARKER_LENGTH = 13;
constexpr uint32_t END_DATA_STREAM_VAR_AREA = 19;

constexpr unsigned RECOG_TOKEN_LEN = 32;
constexpr unsigned BACK_LL_MAX = 512;

// Server functions.
constexpr uint8_t FUNC_LOGICAL_GROUPS = 15;
constexpr uint8_t FUNC_RENAME_ENHANCED = 18;
constexpr uint8_t FUNC_GROUP_MEMBERS = 23;
constexpr uint8_t FUNC_FORCED_MERGE = 25;
constexpr uint8_t FUNC_EVENT_POLICY = 29;
constexpr uint8_t FUNC_CLIENT_ENCR_KEY = 33;
constexpr uint8_t FUNC_END_DATA_STREAM = 46;

// Group actions and types.
constexpr uint16_t GROUP_BEGIN = 1;
constexpr uint16_t GROUP_OPEN = 2;
constexpr uint16_t GROUP_CLOSE = 3;
constexpr uint16_t GROUP_ADD = 4;
constexpr uint16_t GROUP_ASSIGNTO = 5;
constexpr uint16_t GROUP_REMOVE = 6;
constexpr uint8_t GROUP_TYPE_MAX = 4; // NONE, DELTA, PEER, IMAGEDELTA, ATTR

constexpr uint8_t MARKER_METADATA = 1;
constexpr uint8_t MARKER_DATA = 2;

// The four bytes before the client's encryption key in clientEncrKey, by
// which the server recognises a correct decipherment; the restore side
// checks the same value.
constexpr uint8_t CLIENT_KEY_CHECK_MARKER[4] = {0x4B, 0x43, 0x4B, 0x01};
constexpr unsigned CLIENT_KEY_MAX = 76;

int cuBackIns(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t mgmtClass,
              uint32_t copyGroup, const char *owner, const uint8_t *objInfo,
              uint32_t objInfoLength, uint64_t sizeEstimate, uint8_t mountWait);
// The file specification's client encryption key goes out only enciphered under
// the session key: without one in force the insert is refused with 136.
int cuBackInsEnh(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t mgmtClass,
                 uint32_t copyGroup, const char *owner, const uint8_t *objInfo,
                 uint32_t objInfoLength, uint64_t sizeEstimate, uint8_t mountWait,
                 const uint32_t *recogToken, const fileSpec_t *groupSpec, bool useGroupSpec,
                 const uint8_t *clientHdr, uint16_t clientHdrLength);
int cuBackDel(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t copyGroup);
int cuBackUpd(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t copyGroup,
              const char *owner, const uint8_t *objInfo, uint32_t objInfoLength,
              uint16_t actionVector);
int cuBackRebind(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t copyGroup,
                 uint32_t newMgmtClass);
// Names equal to the old ones: 0 without sending.
int cuBackRename(Sess_o *session, uint32_t fsID, uint8_t objType, const char *hl, const char *ll,
                 const char *newHl, const char *newLl);
int cuBackRenameEnhanced(Sess_o *session, uint8_t codeSetType, uint32_t fsID, uint8_t objType,
                         const char *hl, const char *ll, const char *newHl, const char *newLl,
                         bool merge, char delimiter);
int cuBackQry(Sess_o *session, const char *node, const fileSpec_t *spec, uint8_t objType,
              uint32_t mgmtClass, uint32_t copyGroup, const char *owner, uint8_t objState,
              uint8_t ordering, const nfDate *pitDate, bool selectiveEncoding);
int cuBackQryEnh(Sess_o *session, const char *node, const fileSpec_t *spec, uint8_t objType,
                 uint32_t mgmtClass, uint32_t copyGroup, const char *owner, uint8_t objState,
                 uint8_t ordering, const nfDate *pitDate, uint64_t versionId,
                 uint32_t tocSetToken, bool selectiveEncoding);
int cuBackActiveQry(Sess_o *session, uint32_t fsID, uint8_t objType);
int cuBackQryGroups(Sess_o *session, const char *node, const char *owner, uint32_t fsID,
                    uint8_t groupType, uint64_t groupLeader, uint8_t objType,
                    const fileSpec_t *spec, uint8_t objState, uint32_t tocSetToken);
int cuPitReconQry(Sess_o *session, const char *node, uint32_t fsID, uint8_t objType,
                  uint8_t action, const nfDate *fromDate, const nfDate *toDate);
// members: items pointing to uint64_t ids (may be null).  More members than
// the 16-bit list length holds are refused with 109.
int cuGroupHandler(Sess_o *session, uint16_t action, uint8_t groupType, const uint64_t *leader,
                   LinkedList_t *members);
int cuSendMarker(Sess_o *session, uint8_t *headerLength, sendMarkerState *state);
int cuSendEndDataStream(Sess_o *session, const uint8_t *digest, uint8_t digestLength);
// True for a null token or 32 zero bytes.
bool CuIsEmptyRecogToken(const uint32_t *token);
