// The codec's transaction, backup, group and query verbs, and its
// file-space, policy-set, registration, restore-information and
// class-reading verbs.
//
// Parsers take the received verb, read the fields whose outputs are given
// (a null output skips its field), give the verb back to the session's
// pool and return 0 or a code: 109 for a required output left out, 136 for
// a wrong verb or a field outside the verb, 102 without memory, or the
// field layer's code.  Builders write into the session's current buffer
// (or a fresh one where said), send it and return the send's code.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "foundation/dstring.h"
#include "vserver/core/virtual_server_cu.h"

struct LinkedList_t;
struct policyObject_t;

// Verb codes of these families.
constexpr uint32_t VS_VB_DATA = 0x07, VS_VB_MIGRINS = 0x30, VS_VB_ENDTXN_ENH = 0x3C,
                   VS_VB_BACKQRY = 0x47, VS_VB_OBJRTRV = 0x48, VS_VB_BACKQRYGROUPS = 0x4E,
                   VS_VB_BACKQRYRESP_ENH3 = 0x4D, VS_VB_NOQUERYRESTORE = 0x53,
                   VS_VB_ARCHINS = 0x89, VS_VB_BACKDEL = 0x8C, VS_VB_BACKINS = 0x8D,
                   VS_VB_BACKINSNORM = 0x8F, VS_VB_BACKREBIND = 0x90, VS_VB_BACKUPD = 0x91,
                   VS_VB_ARCHINSNORM = 0x92, VS_VB_MIGRINSNORM = 0x93,
                   VS_VB_BACKRENAME_ENH = 0x97, VS_VB_OBJECTDEL = 0x9A, VS_VB_PSQRY = 0xA0,
                   VS_VB_PSQRYRESP = 0xA1, VS_VB_FSADD = 0xB0, VS_VB_FSUPD = 0xB1,
                   VS_VB_FSQRY = 0xB3, VS_VB_BEGINTXN_ENH = 0xC4, VS_VB_BACKINSNORM_ENH = 0xC5,
                   VS_VB_BACKINS_ENH = 0xC6, VS_VB_EXTDATA = 0x100, VS_VB_GROUPHANDLER = 0x3E00,
                   VS_VB_BACKQRY_ENH3 = 0x3F00, VS_VB_PSQRY_ENH = 0x9100,
                   VS_VB_TXNMCSETTING = 0x10006, VS_VB_REGISTERCAD = 0x31600,
                   VS_VB_REGISTERCADRESP = 0x31700, VS_VB_NOQUERYRESTORE_ENH = 0x65200;

// The longest policy-set answer a caller's buffer takes.
constexpr uint32_t VS_PSDATA_MAX = 32736;

// The fields of a BackQryRespEnhanced3 to build (zero or null: the field
// is zero or absent).
struct vsBackQryResp_t {
    uint32_t fsID;
    uint8_t objType;
    const char *hl, *ll, *owner;
    uint32_t copyGroup, mgmtClass;
    uint64_t versId;
    uint32_t restoreOrder[5];
    uint8_t mediaClass, objState;
    nfDate insDate, expDate;
    uint8_t defunct;
    const uint8_t *objInfo;
    uint32_t objInfoLength;
    uint8_t groupType;
    uint64_t groupObjId;
    uint32_t baseRestoreOrder[5];
    const uint8_t *baseObjInfo;
    uint32_t baseObjInfoLength;
    uint8_t isGroupLeader, tocStatus;
    const uint8_t *groupInfo;
    uint32_t groupInfoLength;
};

// What a BackInsNormEnhanced carries.
struct vsBackInsNormEnh_t {
    DString nodeName, platform, domainName, fsName, hl, ll, copyGroupName, mgmtClassName, owner;
    uint8_t objType;
    JyxccBuffer *objInfo; // the caller's to delete
    uint64_t sizeEstimate;
    nfDate backupDate;
    uint8_t spaceWait, mountWait, groupType;
    uint64_t groupObjId;
    uint8_t objBackState, sendClientHdr, bypassRecogToken;
};

// What a BackQry, BackQryEnhanced3 or BackQryGroups carries (the fields a
// verb lacks stay as they are).
struct vsBackQry_t {
    DString node, hl, ll, owner;
    uint32_t fsID, copyGroup, mgmtClass, tocSetToken;
    uint8_t objType, objState, defunct, ordering, groupType;
    nfDate pitRestDate;
    uint64_t versId, grpLeader;
};

// What an FSAdd or FSUpd carries.
struct vsFileSpace_t {
    DString fsName, fsType;
    JyxccBuffer *fsInfo; // the caller's to delete
    uint32_t fsID;
    uint16_t actionVector, codePage;
    char dirDelimiter;
    uint64_t occupancy, capacity;
};

class ZolVirtualServerTxnCU : public ZolVirtualServerCU {
public:
    // ---- transactions ----
    // Reads the current verb (given back first): *txnBytes and *filesOnly
    // (1 when the flag is not 0).
    int vscuGetBeginTxnEnhanced(ZolVirtualServerSession *s, uint64_t *txnBytes, int *filesOnly);
    int vscuGetEndTxnEnhanced(ZolVirtualServerSession *s, uint8_t *verb, uint8_t *vote,
                              uint16_t *reason, uint8_t *deferredVote, uint16_t *deferredReason,
                              uint16_t *txnTune, uint64_t *grpLeader);
    // code 0 votes commit; any other votes abort with the code as reason.
    int vscuSendEndTxnEnhancedResp(ZolVirtualServerSession *s, int code, uint8_t deferredVote,
                                   uint64_t leader);

    // ---- object updates ----
    int vscuGetObjectDel(ZolVirtualServerSession *s, uint8_t *verb, uint8_t *repository,
                         uint64_t *versId);
    int vscuGetObjRtrv(ZolVirtualServerSession *s, uint8_t *verb, uint8_t *repository,
                       uint8_t *mountWait);
    int vscuGetBackDel(ZolVirtualServerSession *s, uint8_t *verb, uint32_t *fsID,
                       uint8_t *objType, DString *hl, DString *ll, uint32_t *copyGroup);
    int vscuGetBackRebind(ZolVirtualServerSession *s, uint8_t *verb, uint32_t *fsID,
                          uint8_t *objType, DString *hl, DString *ll, uint32_t *copyGroup,
                          uint32_t *newMgmtClass);
    int vscuGetBackUpd(ZolVirtualServerSession *s, uint8_t *verb, uint32_t *fsID,
                       uint8_t *objType, DString *hl, DString *ll, uint32_t *copyGroup,
                       uint16_t *actionVector, DString *owner, JyxccBuffer **objInfo);
    int vscuGetBackRenameEnhanced(ZolVirtualServerSession *s, uint8_t *verb, uint32_t *fsID,
                                  uint8_t *objType, DString *hl, DString *ll, DString *newhl,
                                  DString *newll, uint8_t *merge, uint8_t *forceMerge);
    // hl and ll of out are required (out itself is).
    int vscuGetBackInsNormEnhanced(ZolVirtualServerSession *s, uint8_t *verb,
                                   vsBackInsNormEnh_t *out);
    // With a list: objList must hold objCount ids, else 136 and nothing is
    // added.  The items are 8-byte allocations (VUD_MALLOC) the list owns.
    int vscuGetGroupHandler(ZolVirtualServerSession *s, uint8_t *verb, uint16_t *action,
                            uint8_t *groupType, uint64_t *leader, uint32_t *objCount,
                            LinkedList_t *ids);

    // ---- backup queries ----
    int vscuGetBackQry(ZolVirtualServerSession *s, uint8_t *verb, vsBackQry_t *out);
    int vscuGetBackQryEnhanced3(ZolVirtualServerSession *s, uint8_t *verb, vsBackQry_t *out);
    int vscuGetBackQryGroups(ZolVirtualServerSession *s, uint8_t *verb, vsBackQry_t *out);
    // Without group information, an object of type 1 with a group object
    // id gets the 9 bytes 2, id high, id low.
    int vscuSendBackQryRespEnhanced3(ZolVirtualServerSession *s, const vsBackQryResp_t *r);

    // ---- file spaces ----
    int vscuGetFSQry(ZolVirtualServerSession *s, uint8_t *verb, DString *node, DString *fsName);
    int vscuGetFSAdd(ZolVirtualServerSession *s, uint8_t *verb, vsFileSpace_t *out);
    int vscuGetFSUpd(ZolVirtualServerSession *s, uint8_t *verb, vsFileSpace_t *out);

    // ---- policy sets ----
    // The verb stays with the caller.
    int vscuGetPSQry(ZolVirtualServerSession *s, uint8_t charSet, uint8_t *verb, DString *node);
    // Items at offset 8 of buffer; -72 without a buffer, 136 for more than
    // VS_PSDATA_MAX item bytes.
    int vscuSendPSQryResp(ZolVirtualServerSession *s, uint8_t *buffer, uint16_t itemLength);
    // The item bytes into dest (no more than its capacity: 136 otherwise);
    // the verb stays with the caller.
    int vscuGetPSQryResp(ZolVirtualServerSession *s, uint8_t *verb, JyxccBuffer *dest);
    int vscuSendPSQryEnhanced(ZolVirtualServerSession *s, uint8_t charSet, const char *node,
                              const char *ssName);

    // ---- client-acceptor registration ----
    // Each address at most 64 characters.
    int vscuGetRegisterCad(ZolVirtualServerSession *s, uint8_t *verb, DString *hlAddress,
                           DString *llAddress);
    int vscuSendRegisterCadResp(ZolVirtualServerSession *s, uint32_t opRC);

    // ---- verbs the LAN-free proxy forwards (no session; the verb stays) ----
    // The restore information of a no-query restore verb (another verb
    // gives processLAN 1 and minus infinity, restart untouched).  A
    // no-query restore verb shorter than its fixed part is refused with
    // 136, nothing set; the insert below refuses it the same way, the verb
    // unchanged.
    static int vscuReadRestInfoFromVerb(const uint8_t *verb, uint8_t *processLAN,
                                        uint8_t *restart, nfDate *timeStamp);
    // In place; room is the capacity of the verb's buffer (the name must
    // fit it).  A limit below 2^22 is multiplied by 1024 when limitInBytes
    // is 0; a larger one becomes 0xFFFFFFFF.
    static int vscuInsertRestInfoIntoVerb(uint8_t *verb, uint32_t room, uint8_t charSet,
                                          const uint8_t *processLAN, const DString *agentName,
                                          int limitInBytes);
    // The class number and copy-group number an insert verb names (a
    // class name is looked up in policy; one it does not know gives 0 and
    // 0); *flag per verb as the codes say.
    static int vscuReadMCFromVerb(const uint8_t *verb, uint8_t charSet, policyObject_t *policy,
                                  uint32_t *mcNum, uint32_t *cgNum, int *flag);
};
