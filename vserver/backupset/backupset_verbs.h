// The verbs of a backup-set stream as the backup-set server reads them, the
// object-set requests it receives from the client and the answers it builds.
//
// Stream verbs (extended header; fields by offset from the verb's first
// byte, texts as {u16 offset, u16 length} in the variable area):
//   ObjectSetInsNorm   0x1100  12 version, 13 nodeName, 35 descr, 82
//                              protocol, 83 dataType; at 122
//   ObjectInsNorm      0x1000  12 version, 14 nodeName, 26 fsName, 30
//                              fsType, 34 dirDelim, 35 objType, 36 hl, 40
//                              ll, 52 owner, 56 objInfo, 118 u16 codepage;
//                              at 149
//   FramedData         0x200   23/27 objId; at 51
//   EndFramedData      0x300   24/28 objId; at 52
//   ObjectSetTOC       0x1200  names, ids, dates and sizes; at 170
//   ObjectSetTOCIndex  0x1300  12/16 index; at 36
//   ObjectSetVol       0x1800  17 devClassName, 21 volCount; at 29
//   ObjectSetMTOC      0x1900  17 nodeName, 51 dataType, 61 and 69 volume
//                              indexes; at 77
//   ObjectSetMTOCIndex 0x1A00  12/16 index; at 36
//
// The decoders read the verb they are given (their callers dispatch by
// code); the request readers read the current verb of the session's buffer
// object and refuse another code with 136; the builders build in that
// buffer and send it.  Extraction failures are returned (136 for a field
// outside the verb or longer than its destination).
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "foundation/dstring.h"

class ZolVirtualServerSession;

constexpr uint32_t VS_VB_OBJECTINSNORM = 0x1000, VS_VB_OBJECTSETINSNORM = 0x1100,
                   VS_VB_OBJECTSETTOC = 0x1200, VS_VB_OBJECTSETTOCINDEX = 0x1300,
                   VS_VB_OBJECTSETQUERY = 0x1400, VS_VB_OBJECTSETCONTENTSQUERY = 0x1500,
                   VS_VB_OBJECTNOQUERYRESTORE = 0x1600, VS_VB_ENDOBJECTNOQUERYRESTORE = 0x1700,
                   VS_VB_OBJECTSETVOL = 0x1800, VS_VB_OBJECTSETMTOC = 0x1900,
                   VS_VB_OBJECTSETMTOCINDEX = 0x1A00, VS_VB_FRAMEDDATA = 0x200,
                   VS_VB_ENDFRAMEDDATA = 0x300, VS_VB_FSOBJECTSETQRY = 0xBA,
                   VS_VB_OBJECTDESCQRY = 0xB8, VS_VB_OBJECTDESCQRYRESP = 0xB9,
                   VS_VB_FSQRYRESPENHANCED = 0xB5;

// Object type of a file-space entry; the code page of tagged names.
constexpr uint8_t VS_OBJTYPE_FILESPACE = 8;
constexpr uint16_t VS_CODEPAGE_TAGGED = 0x7000;
// The object or data type that stands for any.
constexpr uint8_t VS_TYPE_ANY = 255;

struct ObjectSetInsNormData {
    uint8_t version = 0;
    DString nodeName;
    uint8_t protocol = 0;
    uint8_t dataType = 0;
};

struct ObjectInsNormData {
    uint8_t version = 0;
    uint8_t objType = 0;
    uint16_t codepage = 0;
    DString nodeName;
    DString fsName;
    DString hl; // not for file-space entries
    DString ll;
};

struct ObjectSetTOCData {
    uint8_t entryType = 0;
    DString nodeName, platform, domainName, fsName, fsType;
    uint32_t volumeID = 0;
    uint8_t dirDelim = 0;
    uint8_t objType = 0;
    DString hl, ll;
    nfDate backStartDate{}, backCompleteDate{};
    uint32_t occupancyHi = 0, occupancyLo = 0, capacityHi = 0, capacityLo = 0;
    nfDate insertDate{};
    uint32_t objIdHi = 0, objIdLo = 0, seqNoHi = 0, seqNoLo = 0, offsetHi = 0, offsetLo = 0;
    uint8_t groupType = 0;
    uint32_t groupObjIdHi = 0, groupObjIdLo = 0;
    DString copyGroupName, mgmtClassName;
    uint32_t sizeEstimateHi = 0, sizeEstimateLo = 0;
};

struct ObjectSetMTOCData {
    DString nodeName;
    uint8_t dataType = 0;
    uint32_t objectSetVolIdx = 0;
    uint32_t objSetTocVolIdx = 0;
};

// ObjectSetTOCIndex and ObjectSetMTOCIndex.
struct ObjectSetIndexData {
    uint32_t indexHi = 0, indexLo = 0;
};

// FramedData and EndFramedData.
struct FramedDataData {
    uint32_t objIdHi = 0, objIdLo = 0;
};

// A decoded ObjectNoQueryRestore.
struct ObjectNoQueryRestoreData {
    char objectSetName[55] = {};
    char node[65] = {};
    char owner[65] = {};
    uint8_t objType = 0; // 255: any type
    char fsName[1024] = {};
    char hl[1024] = {};
    char ll[255] = {};
    uint8_t lastRequested = 0;
    uint8_t areTagged = 0;
    uint8_t dataType = 0;
};

// Stream decoders.
int vscuGetObjectSetInsNorm(const uint8_t *verb, ObjectSetInsNormData *out);
int vscuGetObjectInsNorm(const uint8_t *verb, ObjectInsNormData *out);
// 136 at once when fsName does not lie inside the verb.
int vscuGetObjectSetTOC(const uint8_t *verb, ObjectSetTOCData *out);
int vscuGetObjectSetMTOC(const uint8_t *verb, ObjectSetMTOCData *out);
// These four always answer 0 (a field outside the verb reads as 0).
int vscuGetObjectSetTOCIndex(const uint8_t *verb, ObjectSetIndexData *out);
int vscuGetObjectSetMTOCIndex(const uint8_t *verb, ObjectSetIndexData *out);
int vscuGetFramedData(const uint8_t *verb, FramedDataData *out);
int vscuGetEndFramedData(const uint8_t *verb, FramedDataData *out);
// A text field of a stream verb into dest (destSize bytes with the
// terminator): 0 or the extraction error.
int vscuGetStreamText(const uint8_t *verb, uint32_t field, uint32_t varOffset, uint8_t kind,
                      char *dest, uint32_t destSize);
// A byte field: 0 with *length, or the extraction error.
int vscuGetStreamBytes(const uint8_t *verb, uint32_t field, uint32_t varOffset, uint8_t *dest,
                       uint32_t destSize, uint32_t *length);

// Requests (every output may be null; a text buffer with its size).
int vscuGetObjectSetQueryRequest(ZolVirtualServerSession *s, char *node, uint32_t nodeSize,
                                 char *owner, uint32_t ownerSize, char *setName,
                                 uint32_t setNameSize, char *descr, uint32_t descrSize,
                                 uint8_t *setType, uint8_t *dataType, uint8_t *tocReqd);
int vscuGetObjectSetContentsQueryRequest(ZolVirtualServerSession *s, char *node,
                                         uint32_t nodeSize, uint8_t *setType, uint8_t *objType);
int vscuGetObjectNoQueryRestoreRequest(ZolVirtualServerSession *s, ObjectNoQueryRestoreData *out);
int vscuGetObjectSetFsQueryRequest(ZolVirtualServerSession *s, char *node, uint32_t nodeSize,
                                   char *fsName, uint32_t fsNameSize, char *setName,
                                   uint32_t setNameSize, uint8_t *volType, uint8_t *dataType,
                                   uint8_t *areTagged);
int vscuGetObjectDescQryRequest(ZolVirtualServerSession *s, char *node, uint32_t nodeSize,
                                uint8_t *setType);

// Answers.
int vscuSendEndObjectNoQueryResp(ZolVirtualServerSession *s, uint8_t abortCode);
// The current verb as it is.
int vscuSendObjectSetQueryResp(ZolVirtualServerSession *s);
int vscuSendObjectSetFsQueryResp(ZolVirtualServerSession *s, const char *fsName, uint32_t fsId,
                                 const char *fsType, const uint8_t *fsInfo, uint32_t fsInfoLength,
                                 const char *dirDelimiter, uint16_t codePage,
                                 const nfDate *backStart, const nfDate *backComplete,
                                 const nfDate *incrImage, uint8_t renameState);
int vscuSendObjectSetTOCResp(ZolVirtualServerSession *s, const char *fsName, const char *hl,
                             const char *ll);
int vscuSendObjectDescQryResp(ZolVirtualServerSession *s, const char *descr, uint32_t length);
