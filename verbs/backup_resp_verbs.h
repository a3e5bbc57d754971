// Responses to the backup and archive queries, one object per call, for the
// file client (attribute record and server attributes; unreadable objects
// skipped) and for the programming interface (its own records; one verb per
// call).  Results: 0 one object, 121 the end of the list, the server's
// reason for an aborted list (136 for an abort without a reason), 136 for a
// verb out of sequence or a field outside its verb, 102 without memory,
// 122 (programming interface) for an attribute record it does not read.
//
//   BackQryResp           0x0E  4 u32 fsID, 8 u8 type, 9 hl, 13 ll, 17 u32
//                               copy group, 21 u32 class, 25 owner, 29/33
//                               id, 37/41 restore order high/low, 45 u8
//                               media class, 46 u8 state, 47 date7 inserted,
//                               54 date7 expires, 61 u8 defunct, 62 objInfo;
//                               at 66
//   BackQryRespEnhanced2  0x59  as above to 33, 37..53 restore order, 57
//                               media class, 58 state, 59 inserted, 66
//                               expires, 73 defunct, 74 objInfo; at 94
//   BackQryRespEnhanced3  0x4D  as Enhanced2 to 74, 78 u8 group type, 79/83
//                               group leader, 87..103 the base's restore
//                               order, 107 base objInfo, 111 u8 leader, 112
//                               u8 table-of-contents status, 113 group
//                               information (9 bytes an entry), 117 flags;
//                               at 131
//   BackActiveQryResp     0x61  4 hl, 8 ll, 12 copy group, 16 class, 20
//                               owner, 24 inserted, 31 defunct, 32 objInfo;
//                               at 36
//   ArchQryResp           0x0D  4 fsID, 8 type, 9 hl, 13 ll, 17 copy group,
//                               21 class, 25 owner, 29/33 id, 37/41 restore
//                               order, 45 media class, 46 inserted, 53
//                               expires, 60 description, 64 defunct, 65
//                               objInfo; at 69
//   ArchQryRespEnhanced2  0xC3  as above to 33, 37..53 restore order, 57
//                               media class, 58 inserted, 65 expires, 72
//                               description, 76 defunct, 77 objInfo, 81 u8
//                               retention initiated, 82 u8 held; at 97
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "verbs/server_attrib.h"

struct Sess_o;
struct Attrib;
struct ApiReturnAttrib;
struct S_mclass;

constexpr uint32_t BACK_QRY_RESP_VAR_AREA = 66;
constexpr uint32_t BACK_QRY_RESP_ENH2_VAR_AREA = 94;
constexpr uint32_t BACK_QRY_RESP_ENH3_VAR_AREA = 131;
constexpr uint32_t BACK_ACTIVE_QRY_RESP_VAR_AREA = 36;
constexpr uint32_t ARCH_QRY_RESP_VAR_AREA = 69;
constexpr uint32_t ARCH_QRY_RESP_ENH2_VAR_AREA = 97;

// The programming interface's record of one object.
struct ApiQueryResp {
    uint32_t mcNum;
    uint32_t cgNum;
    S_mclass *mcP;
    nfDate insDate;
    uint8_t mediaClass;
    char owner[65];
    uint8_t bindInfo; // low three bits set to 3
    uint64_t sizeEstimate;
};

// What the file client's backup parser fills besides the records; any
// pointer may be null.
struct backQryExtra {
    uint8_t *caseSensitive;
    uint8_t *groupLeader;
    bool wantGroupInfo;
    uint8_t *depAttrs; // the objInfo bytes behind its header
    int16_t *depAttrsLength; // in: the buffer's size; out: the bytes copied
    uint8_t *mediaClass;
};

int cuGetBackQryResp(Sess_o *session, uint32_t *fsID, char *hl, uint32_t hlSize, char *ll,
                     uint32_t llSize, Attrib *attrib, Attrib *baseAttrib,
                     ServerAttrib *serverAttrib, uint8_t codeSetType, const backQryExtra &extra);
int cuGetArchQryResp(Sess_o *session, uint32_t *fsID, char *hl, uint32_t hlSize, char *ll,
                     uint32_t llSize, Attrib *attrib, ServerAttrib *serverAttrib, char *descr,
                     uint32_t descrSize, uint8_t codeSetType, uint8_t *mediaClass);
int apicuGetBackQryResp(Sess_o *session, uint32_t *fsID, char *hl, uint32_t hlSize, char *ll,
                        uint32_t llSize, ApiReturnAttrib *ret, ServerAttrib *serverAttrib,
                        ApiQueryResp *resp, uint8_t codeSetType, ApiReturnAttrib *baseRet,
                        uint8_t *groupLeader, uint8_t *tocStatus, bool wantGroupInfo);
int apicuGetArchQryResp(Sess_o *session, uint32_t *fsID, char *hl, uint32_t hlSize, char *ll,
                        uint32_t llSize, ApiReturnAttrib *ret, ServerAttrib *serverAttrib,
                        char *descr, uint32_t descrSize, ApiQueryResp *resp, uint8_t codeSetType);
