// Object-set verbs: the object sets of a node (ObjectSetQuery, answered by
// ObjectSetInsNorm), their descriptions (ObjectDescQry, ObjectDescQryResp),
// the file spaces inside one (FSObjectSetQry answered by FSQryRespEnhanced,
// and ObjectSetforFSQuery), the table of contents of one
// (ObjectSetContentsQuery, answered by ObjectInsNorm and ObjectSetTOC), the
// answer to the server's request for a volume (GetVolumeInfoResp) and the
// cancel of a restartable restore (CancelRestore).
//
//   ObjectSetQuery          0x1400   12 u8 version 2, 13 node, 17 owner, 21
//                                    set name, 25 u8 set type, 26 descr,
//                                    30/37/44/51 date7 bounds, 58 u8 data
//                                    type, 59 u8 contents wanted; at 90
//   ObjectSetInsNorm        0x1100   reply, one per set; at 122
//   ObjectSetContentsQuery  0x1500   12 u8 version 1, 13 set node, 17 set
//                                    owner, 21 set name, 25 u8 set type, 26
//                                    node, 30 owner, 34 u8 objType, 35
//                                    fsName, 39 hl, 43 ll; at 79
//   ObjectInsNorm           0x1000   contents entry; at 149
//   ObjectSetTOC            0x1200   contents header entry; at 170
//   FSObjectSetQry          0xBA     4 node, 8 fsName, 12 set name, 16 u8
//                                    volume type, 17 u8 0; at 49
//   ObjectSetforFSQuery     0x2F000  12 u16 version 1, 14 node, 18 fsName;
//                                    at 38
//   ObjectDescQry           0xB8     4 u8 version 1, 5 node, 9 descr, 13
//                                    owner, 17/24 date7 bounds, 31 u8 set
//                                    type, 32 u8 0; at 48
//   ObjectDescQryResp       0xB9     5 descr, 9 owner, 13 date7, 20 u8
//                                    version of the description, 21 u8 set
//                                    type; at 38
//   GetVolumeInfoResp       0x10001  12 u8 version 2, 13 u8 volume type, 14
//                                    volume name, 18 record layouts;
//                                    at 38
//   CancelRestore           0x64     4 u32 session, 8 date7; 26 bytes
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct Sess_o;
struct fileSpec_t;
struct cuVerbBuild_t;
struct Attrib;
struct ServerAttrib;

constexpr uint32_t OBJ_SET_QUERY_VAR_AREA = 90;
constexpr uint32_t OBJ_SET_INS_NORM_VAR_AREA = 122;
constexpr uint32_t OBJ_SET_CONTENTS_QUERY_VAR_AREA = 79;
constexpr uint32_t OBJECT_INS_NORM_VAR_AREA = 149;
constexpr uint32_t OBJ_SET_TOC_VAR_AREA = 170;
constexpr uint32_t FS_OBJ_SET_QRY_VAR_AREA = 49;
constexpr uint32_t OBJ_SET_FOR_FS_QUERY_VAR_AREA = 38;
constexpr uint32_t OBJ_DESC_QRY_VAR_AREA = 48;
constexpr uint32_t OBJ_DESC_QRY_RESP_VAR_AREA = 38;
constexpr uint32_t GET_VOLUME_INFO_RESP_VAR_AREA = 38;
constexpr uint32_t CANCEL_RESTORE_LENGTH = 26;

// What the reply parsers of these queries return beside 0 and failures.
constexpr int OBJSET_RC_CONFIRM = 4219;       // answer with ConfirmRespNum, read on
constexpr int OBJSET_RC_VOLUME_FIRST = 4200;  // GetVolumeInfo: the first volume
constexpr int OBJSET_RC_VOLUME_THIRD = 4201;  // GetVolumeInfo with volume order 3
constexpr int OBJSET_RC_VOLUME_OTHER = 4202;  // GetVolumeInfo with another order
constexpr int OBJSET_RC_END = 121;            // EndTxn commit: the end of the stream

// The three names of an object-set request: the file space (kind 5) at
// field, the high-level name (kind 1) at field + 4, the low-level name
// (kind 2) at field + 8, all pattern-encoded; empty ones stay absent.
int cuObjSetAddNames(cuVerbBuild_t *build, uint32_t field, const char *fsName, const char *hl,
                     const char *ll, Sess_o *session);

// The pattern that matches any owner.
extern const char gStrOSAnyMatch[];

// A restartable restore as the restart list holds it: what CancelRestore
// names.
struct cancelRestoreEntry_t {
    uint32_t sessionNum;
    nfDate restStartTime;
};

// One object set of an ObjectSetInsNorm.  Texts are cut to their buffers
// (136 when one does not fit); fsNameList is allocated (VUD_FREE it).
struct objectSetInfo {
    uint8_t version;
    char nodeName[65];
    char platform[65];
    char domainName[65];
    char objectSetName[257];
    uint8_t objectSetType;
    uint8_t tocExists;
    char *fsNameList;
    char descr[257];
    char command[1025];
    char langAttr[65];
    uint32_t retention;
    nfDate generationDate;
    uint64_t objId;
    char serverName[65];
    uint8_t protocol;
    uint8_t dataType;
    uint64_t baseObjId;
    char nodeNmList[1025];
    uint8_t baseDataType;
};

int cuObjectSetQuery(Sess_o *session, const char *node, const char *owner,
                     const char *objectSetName, uint8_t objectSetType, const char *descr,
                     const nfDate *insLower, const nfDate *insUpper, const nfDate *expLower,
                     const nfDate *expUpper, uint8_t objectSetDataType, uint8_t tocReqd);
// One reply of the stream: 0 with *info filled (the owner output is left
// as it is), or the classification of the received verb.
int cuGetObjectSetQryResp(Sess_o *session, objectSetInfo *info, char *owner);

int cuObjectSetContentsQuery(Sess_o *session, const char *setNode, const char *setOwner,
                             const char *objectSetName, uint8_t objectSetType, const char *node,
                             const char *owner, uint8_t objType, const fileSpec_t *spec);
// One entry of a table of contents: an ObjectInsNorm fills the names and,
// unless it is a file space or a group entry, both attribute records (the
// result is that of decoding the network attributes); an ObjectSetTOC
// fills fsName only.
int cuGetObjectSetTOCResp(Sess_o *session, char *fsName, uint32_t fsNameSize, char *hl,
                          uint32_t hlSize, char *ll, uint32_t llSize, Attrib *attrib,
                          ServerAttrib *serverAttrib, uint8_t unicode);

// Begins the transaction and sends FSObjectSetQry.
int cuFSObjSetQry(Sess_o *session, const char *node, const char *fsName, const char *objSetName,
                  const uint8_t *volType, int caseSensitive, uint8_t unicode);
// One FSQryRespEnhanced; every output may be null.  fsInfoSize is the
// buffer's size in and the count of bytes copied out.
int cuGetFSObjSetQryResp(Sess_o *session, char *fsName, uint32_t fsNameSize, uint32_t *fsID,
                         char *fsType, uint32_t fsTypeSize, uint8_t *fsInfo,
                         uint16_t *fsInfoSize, char *dirDelimiter, uint16_t *codePage,
                         nfDate *backStartDate, nfDate *backCompleteDate, nfDate *incrImageDate,
                         uint8_t *fsRenameState);
// Begins the transaction and sends ObjectSetforFSQuery.
int cuObjectSetforFSQuery(Sess_o *session, const char *node, const char *fsName,
                          uint8_t unicode);

int cuObjectDescQry(Sess_o *session, uint8_t objectSetType, const char *node, const char *owner,
                    const nfDate *insLower, const nfDate *insUpper, const char *descr);
int cuGetObjectDescQryResp(Sess_o *session, char *descr, uint32_t descrSize, char *owner,
                           uint32_t ownerSize, nfDate *insDate, uint8_t *descrVer,
                           uint8_t *objectSetType);

int cuSendGetVolumeInfoResp(Sess_o *session, uint8_t volumeType, const char *volumeName,
                            const uint8_t *recSpecs, uint16_t recSpecsLength);

// A transaction of CancelRestore: 0, the server's abort reason, or a
// failure's code.
int cuCancelRestore(Sess_o *session, const cancelRestoreEntry_t *entry);
