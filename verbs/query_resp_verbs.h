// Response parsers of the space-management, point-in-time reconciliation
// and archive-description queries, and the deduplication chunk query.  The
// caller sends the query and calls the parser until it returns non-zero:
// 0 one object, 121 the end of the list (EndTxn with commit), the server's
// reason for an aborted list (136 for an abort without a reason), 136 for a
// verb out of sequence or a field outside its verb, or the receive failure.
//
//   MigrQryResp           0x36  4 u32 fsID, 8 nfVchar extObjId, 12 u8 state,
//                               13 u32 class, 17/21 u32 restore order high/
//                               low, 25 u8 media class, 26 date7 inserted,
//                               33 nfVchar objInfo, 37 nfVchar alias; at 57
//   MigrQryRespEnhanced2  0x29  4 fsID, 8 extObjId, 12 state, 13 class,
//                               17..33 five u32 restore order, 37 media
//                               class, 38 inserted, 45 objInfo, 49 alias,
//                               53 u8 has metadata; at 69
//   PITReconQryResp       0x4B  4 u8 action, 5 hl, 9 ll, 13/17 u32 object
//                               id, 21..37 restore order, 41 objInfo; at 61
//   PITReconQryRespEnh    0x4C  as above to 41, 45 u8 type, 46 u8 group
//                               type, 47/51 group leader, 55..71 the base's
//                               restore order, 75 base objInfo; at 99
//   ArchDescQryResp       0x0F  4 descr, 8 fsName, 12 u32 fsId, 16 owner,
//                               20 date7 inserted, 27 u8 version, 28 u16
//                               code page; at 44
//   DedupChunkQry       0x4600  12 u8 version 1, 13 u16 data offset 27, 15
//                               nfVchar pool name, 19 u32 chunk length, 23
//                               nfVchar digest; at 27: digest, pool name
//   DedupChunkQryResp   0x4700  12 u8 version, 13 u16 data offset, 15 u32
//                               chunk length, 19 nfVchar digest, 23 u8 found
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "verbs/server_attrib.h"

struct Sess_o;
struct Attrib;

constexpr int CU_RC_END_OF_LIST = 121;
constexpr int CU_RC_CONFIRM_WAS_REFUSED = 907;

constexpr uint32_t MIGR_QRY_RESP_VAR_AREA = 57;
constexpr uint32_t MIGR_QRY_RESP_ENH2_VAR_AREA = 69;
constexpr uint32_t PIT_RECON_RESP_VAR_AREA = 61;
constexpr uint32_t PIT_RECON_RESP_ENH_VAR_AREA = 99;
constexpr uint32_t ARCH_DESC_RESP_VAR_AREA = 44;
constexpr uint32_t DEDUP_CHUNK_QRY_VAR_AREA = 27;

constexpr uint8_t PIT_ACTION_NO_ATTRIBUTES = 1;

// One migrated object: its file-space id, its 28-byte external object id,
// its alias (when a buffer is given), its attributes and what the server
// keeps of it.  An object whose attribute record this client cannot read is
// skipped.  A MigrQryResp whose id is not 28 bytes long or differs from the
// id inside its attribute record ends the call with 136.
int cuGetMigrQryResp(Sess_o *session, uint32_t *fsID, uint8_t *extObjId, char *alias,
                     uint32_t aliasSize, Attrib *attrib, ServerAttrib *serverAttrib);

// One entry of a point-in-time reconciliation: action, names (the slash
// hack undone; the low-level buffer keeps one byte for the delimiter that
// comes back to it), the object's attributes and, for a delta, its base's.
// Action 1 comes without attributes.  caseSensitive may be null.
int cuGetPitReconQryResp(Sess_o *session, uint32_t fsID, char *hl, uint32_t hlSize, char *ll,
                         uint32_t llSize, Attrib *attrib, Attrib *baseAttrib,
                         ServerAttrib *serverAttrib, uint8_t *action, uint8_t codeSetType,
                         uint8_t *caseSensitive, bool convertFromHfs);

// One archive description.  Text buffers and fsId may be null.  A Confirm on
// the way is answered yes when acceptConfirm is 1, else no; a list that
// ends after a refusal gives 907.
int cuGetArchDescQryResp(Sess_o *session, char *descr, uint32_t descrSize, char *fsName,
                         uint32_t fsNameSize, uint32_t *fsId, char *owner, uint32_t ownerSize,
                         nfDate *insDate, uint8_t *descrVersion, int acceptConfirm,
                         uint8_t *codeSetType);

// Asks whether the server holds a chunk with the digest: -72 without a verb
// buffer, else the send result.
int cuDedupChunkQry(Sess_o *session, const uint8_t *digest, uint8_t digestLength,
                    uint32_t chunkLength, const char *storagePool);
// The answer: 0 with found 0 for a chunk the server does not hold, 0 with
// found 1, the chunk length and the digest copied for one it holds.  Any
// other verb (an EndTxn included) is "not found" as well: 0 with found 0.
// A receive error is returned; a positive answer with a bad digest field 136.
int cuGetDedupChunkQryResp(Sess_o *session, uint8_t *digest, uint8_t digestSize,
                           uint32_t *chunkLength, uint8_t *found);
