// The codec's transaction, backup, group, query, file-space, policy-set,
// registration, restore-information and class-reading verbs.
#include "vserver/qz/txn_verbs.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/trace.h"
#include "options/policy.h"
#include "platform/wire_fields.h"
#include "verbs/verb_fields.h"
#include "vserver/qz/cu_frame.h"

// Translates between the bytes of verbs and the values used by the server. The parsers that take a
// session check code and length, copy out the fields the caller asked for, turn a thrown code into
// a return code, and give the verb's buffer back on success and failure alike; the two policy-set
// readers leave the buffer with their caller. The builders clear and fill a session buffer, append
// variable fields behind the fixed part, write the header with the final length and send. The
// functions for forwarded verbs at the end are given plain bytes and no session, and work on the
// verb in place.
static const char trSrcFile[] = __FILE_NAME__;

using namespace vscu;

namespace {

// The name is joined to the text as adjacent string literals, so the argument must be a literal
// and not a variable.
#define VS_ENTER(name) TRACE(TR_ENTER, "=========> Entering " name "()\n")

// Called after the verb's code and minimum length have been checked, so the printer is not handed
// a verb that the parser is about to refuse.
void dumpVerb(uint8_t *verb) {
    if (TR_VERBDETAIL && verb != nullptr)
        trPrintVerb(trSrcFile, __LINE__, verb);
}

// Throws 136 unless the verb has the code and its fixed part.
void expect(const uint8_t *verb, uint32_t code, uint32_t fixed) {
    // A null verb has to be caught here because the check below reads its header. Callers run
    // inside a try block that turns the thrown integer into their return code.
    if (verb == nullptr)
        throw RC_PROTOCOL;
    cuCheckVerbCode(verb, code, fixed);
}

// The peer's character set as the session stores it. The parsers pass it to the text readers
// together with the descriptor's place.
uint8_t charSetOf(ZolVirtualServerSession *s) {
    return s->sessGetUint8(vsPeerCharSet);
}

// The answer buffer: the current verb's, else a fresh one.
uint8_t *answerBuffer(ZolVirtualServerSession *s) {
    // When a verb is current, the answer is built over the request in the same buffer. Whatever a
    // caller needs from the request must therefore be read before a builder is called. The result
    // can still be null if the session has no buffer to give.
    uint8_t *verb = current(s);
    return verb != nullptr ? verb : s->getSessionBuffer();
}

// The upper bound handed to the functions that append variable fields, since answers are built in
// pool buffers of this size.
uint32_t room() {
    return JyxccSession::poolBufferSize();
}

} // namespace

// ---- transactions ---------------------------------------------------------------------------

int ZolVirtualServerTxnCU::vscuGetBeginTxnEnhanced(ZolVirtualServerSession *s,
                                                   uint64_t *txnBytes, int *filesOnly) {
    VS_ENTER("vscuGetBeginTxnEnhanced");
    // Unlike its neighbours this parser takes the session's current verb and not one passed in. It
    // reads everything into locals first, because the buffer is given back before the result is
    // decided.
    uint8_t *verb = current(s);
    uint32_t code = verb != nullptr ? cuGetVerbCode(verb) : 0;
    uint64_t bytes = 0;
    int only = 0;
    // The last field read is the single byte at 12, so 13 bytes are the least that can be read. A
    // shorter verb leaves the locals at zero and is refused below.
    bool whole = verb != nullptr && cuGetVerbLength(verb) >= 13;
    if (whole) {
        // Two four-byte words form the count, high word first: a 1 at byte 4 and a 2 at byte 8
        // give 4294967298. The cast before the shift is needed, as a 32-bit value cannot be
        // shifted by 32.
        bytes = ((uint64_t)GetFour(verb + 4) << 32) | GetFour(verb + 8);
        only = verb[12] != 0 ? 1 : 0;
    }
    giveBack(s, verb);
    // The code is tested after the buffer has gone back, so refusal and success share one return
    // of the buffer. The outputs are still untouched when the verb is refused.
    if (code != VS_VB_BEGINTXN_ENH || !whole) {
        TRACE(TR_VERBINFO, "vscuGetBeginTxnEnhanced expected VB_BeginTxnEnhanced got %d\n",
              (int)code);
        return RC_PROTOCOL;
    }
    if (txnBytes != nullptr)
        *txnBytes = bytes;
    if (filesOnly != nullptr)
        *filesOnly = only;
    return 0;
}

int ZolVirtualServerTxnCU::vscuGetEndTxnEnhanced(ZolVirtualServerSession *s, uint8_t *verb,
                                                 uint8_t *vote, uint16_t *reason,
                                                 uint8_t *deferredVote, uint16_t *deferredReason,
                                                 uint16_t *txnTune, uint64_t *grpLeader) {
    VS_ENTER("vscuGetEndTxnEnhanced");
    int rc = 0;
    try {
        // The 22 bytes cover the last field, the leader in bytes 14 to 21. With this check passed,
        // the direct reads below stay inside the verb.
        expect(verb, VS_VB_ENDTXN_ENH, 22);
        dumpVerb(verb);
        if (vote != nullptr)
            *vote = verb[4];
        if (reason != nullptr)
            *reason = (uint16_t)GetTwo(verb + 5);
        if (deferredVote != nullptr)
            *deferredVote = verb[7];
        if (deferredReason != nullptr)
            *deferredReason = (uint16_t)GetTwo(verb + 8);
        if (txnTune != nullptr)
            *txnTune = (uint16_t)GetTwo(verb + 10);
        if (grpLeader != nullptr)
            *grpLeader = cuGetU64(verb, 14, 18);
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetEndTxnEnhanced: caught %d\n", code);
        rc = code;
    }
    // Placed behind the try block so that a refused verb is given back as well. The buffer must
    // not be read after this call.
    giveBack(s, verb);
    return rc;
}

int ZolVirtualServerTxnCU::vscuSendEndTxnEnhancedResp(ZolVirtualServerSession *s, int code,
                                                      uint8_t deferredVote, uint64_t leader) {
    VS_ENTER("vscuSendEndTxnEnhancedResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    // The buffer may still hold the request, so the full length of the answer is cleared. Bytes
    // that are not set below, such as 8 to 13, would otherwise carry old content to the peer.
    memset(verb, 0, 28);
    // The vote byte is derived from the code: 0 gives 1, and any other code gives 2 together with
    // the code itself as the reason.
    verb[4] = code == 0 ? 1 : 2;
    // Two bytes hold the reason, so 260 goes out as 0x01 0x04. A code above 65535 would lose its
    // upper bits.
    SetTwo(verb + 5, (unsigned short)(code == 0 ? 0 : code));
    verb[7] = deferredVote;
    cuSetU64(verb, 14, 18, leader);
    cuSetVerbHeader(verb, VS_VB_ENDTXN_ENH, 28);
    return sendVerb(s, verb, trSrcFile, __LINE__);
}

// ---- object updates -------------------------------------------------------------------------

int ZolVirtualServerTxnCU::vscuGetObjectDel(ZolVirtualServerSession *s, uint8_t *verb,
                                            uint8_t *repository, uint64_t *versId) {
    VS_ENTER("vscuGetObjectDel");
    int rc = 0;
    try {
        // The check asks for the whole fixed part of 30 bytes, although the fields read here end
        // at byte 13.
        expect(verb, VS_VB_OBJECTDEL, 30);
        dumpVerb(verb);
        if (repository != nullptr)
            *repository = verb[5];
        if (versId != nullptr)
            *versId = cuGetU64(verb, 6, 10);
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetObjectDel: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetObjRtrv(ZolVirtualServerSession *s, uint8_t *verb,
                                          uint8_t *repository, uint8_t *mountWait) {
    VS_ENTER("vscuGetObjRtrv");
    int rc = 0;
    try {
        // Both fields lie directly behind the four-byte header, and the length check covers them.
        // An output passed as null is skipped.
        expect(verb, VS_VB_OBJRTRV, 10);
        dumpVerb(verb);
        if (repository != nullptr)
            *repository = verb[4];
        if (mountWait != nullptr)
            *mountWait = verb[5];
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetObjRtrv: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

namespace {

// The first fields of BackDel, BackRebind and BackUpd.
void backCommon(const uint8_t *verb, uint32_t varOffset, uint8_t cs, uint32_t *fsID,
                uint8_t *objType, DString *hl, DString *ll, uint32_t *copyGroup) {
    // The three verbs place these fields at the same offsets but have fixed parts of 21, 25 and 31
    // bytes. Name offsets count from the end of the fixed part, so a wrong varOffset would read
    // the names from the wrong place. Callers have already made sure that hl and ll are not null.
    if (fsID != nullptr)
        *fsID = cuGetU32(verb, 4);
    if (objType != nullptr)
        *objType = verb[8];
    *hl = getName(KIND_HL_NAME, verb, 9, varOffset, cs, "hl");
    *ll = getName(KIND_LL_NAME, verb, 13, varOffset, cs, "ll");
    if (copyGroup != nullptr)
        *copyGroup = cuGetU32(verb, 17);
}

} // namespace

int ZolVirtualServerTxnCU::vscuGetBackDel(ZolVirtualServerSession *s, uint8_t *verb,
                                          uint32_t *fsID, uint8_t *objType, DString *hl,
                                          DString *ll, uint32_t *copyGroup) {
    VS_ENTER("vscuGetBackDel");
    // Both names are required outputs, and this is tested before the verb is looked at. The verb
    // is given back on this path too, since the caller handed it over with the call.
    if (hl == nullptr || ll == nullptr) {
        giveBack(s, verb);
        return RC_MISSING;
    }
    int rc = 0;
    try {
        expect(verb, VS_VB_BACKDEL, 21);
        dumpVerb(verb);
        // The 21 passed here must be the same as the fixed length checked above, because it is
        // also the place where the names begin.
        backCommon(verb, 21, charSetOf(s), fsID, objType, hl, ll, copyGroup);
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetBackDel: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetBackRebind(ZolVirtualServerSession *s, uint8_t *verb,
                                             uint32_t *fsID, uint8_t *objType, DString *hl,
                                             DString *ll, uint32_t *copyGroup,
                                             uint32_t *newMgmtClass) {
    VS_ENTER("vscuGetBackRebind");
    if (hl == nullptr || ll == nullptr) {
        giveBack(s, verb);
        return RC_MISSING;
    }
    int rc = 0;
    try {
        // The fixed part is the 21 bytes shared with the delete verb plus four for the new
        // management class at byte 21, hence 25.
        expect(verb, VS_VB_BACKREBIND, 25);
        dumpVerb(verb);
        backCommon(verb, 25, charSetOf(s), fsID, objType, hl, ll, copyGroup);
        if (newMgmtClass != nullptr)
            *newMgmtClass = cuGetU32(verb, 21);
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetBackRebind: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetBackUpd(ZolVirtualServerSession *s, uint8_t *verb,
                                          uint32_t *fsID, uint8_t *objType, DString *hl,
                                          DString *ll, uint32_t *copyGroup,
                                          uint16_t *actionVector, DString *owner,
                                          JyxccBuffer **objInfo) {
    VS_ENTER("vscuGetBackUpd");
    // Cleared before the first return, so the caller finds null and not a stale pointer on every
    // failure, including the one for missing names.
    if (objInfo != nullptr)
        *objInfo = nullptr;
    if (hl == nullptr || ll == nullptr) {
        giveBack(s, verb);
        return RC_MISSING;
    }
    int rc = 0;
    // Held locally until the verb has been given back and then handed to the caller, who must
    // delete it.
    JyxccBuffer *info = nullptr;
    try {
        expect(verb, VS_VB_BACKUPD, 31);
        dumpVerb(verb);
        uint8_t cs = charSetOf(s);
        backCommon(verb, 31, cs, fsID, objType, hl, ll, copyGroup);
        if (actionVector != nullptr)
            *actionVector = cuGetU16(verb, 21);
        if (owner != nullptr)
            *owner = getText(KIND_OWNER, verb, 23, 31, cs, "owner");
        // Reading the bytes is the last step of the block that can throw. If it fails no buffer
        // exists, so the catch block has nothing to delete; a further read that can throw, added
        // behind it, would change that. An empty field still yields a buffer, with length 0.
        if (objInfo != nullptr)
            info = getBytes(verb, 27, 31, "objInfo");
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetBackUpd: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    if (objInfo != nullptr)
        *objInfo = info;
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetBackRenameEnhanced(ZolVirtualServerSession *s, uint8_t *verb,
                                                     uint32_t *fsID, uint8_t *objType,
                                                     DString *hl, DString *ll, DString *newhl,
                                                     DString *newll, uint8_t *merge,
                                                     uint8_t *forceMerge) {
    VS_ENTER("vscuGetBackRenameEnhanced");
    // Old and new names are all required. The remaining outputs may be null and are then skipped.
    if (hl == nullptr || ll == nullptr || newhl == nullptr || newll == nullptr) {
        giveBack(s, verb);
        return RC_MISSING;
    }
    int rc = 0;
    try {
        // The names' descriptors fill bytes 10 to 25, the two flags follow at 26 and 27, and the
        // names themselves start at 43.
        expect(verb, VS_VB_BACKRENAME_ENH, 43);
        dumpVerb(verb);
        uint8_t cs = charSetOf(s);
        if (fsID != nullptr)
            *fsID = cuGetU32(verb, 5);
        if (objType != nullptr)
            *objType = verb[9];
        *hl = getName(KIND_HL_NAME, verb, 10, 43, cs, "hl");
        *ll = getName(KIND_LL_NAME, verb, 14, 43, cs, "ll");
        *newhl = getName(KIND_NEW_HL_NAME, verb, 18, 43, cs, "newhl");
        *newll = getName(KIND_NEW_LL_NAME, verb, 22, 43, cs, "newll");
        if (merge != nullptr)
            *merge = verb[26];
        if (forceMerge != nullptr)
            *forceMerge = verb[27];
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetBackRenameEnhanced: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetBackInsNormEnhanced(ZolVirtualServerSession *s, uint8_t *verb,
                                                      vsBackInsNormEnh_t *out) {
    VS_ENTER("vscuGetBackInsNormEnhanced");
    if (out == nullptr) {
        giveBack(s, verb);
        return RC_MISSING;
    }
    // Overwritten without a delete, so a caller that uses the structure again must first have
    // disposed of the buffer from the previous call.
    out->objInfo = nullptr;
    // Serves both as the least length of the verb and as the start of its variable part, to which
    // the offsets in the descriptors refer.
    constexpr uint32_t V = 104;
    int rc = 0;
    JyxccBuffer *info = nullptr;
    try {
        expect(verb, VS_VB_BACKINSNORM_ENH, V);
        dumpVerb(verb);
        uint8_t cs = charSetOf(s);
        out->nodeName = getText(KIND_PLAIN, verb, 5, V, cs, "nodeName");
        out->platform = getText(KIND_PLAIN, verb, 9, V, cs, "platform");
        out->domainName = getText(KIND_PLAIN, verb, 13, V, cs, "domainName");
        out->fsName = getName(KIND_FS_NAME, verb, 17, V, cs, "fsName");
        out->objType = verb[21];
        out->hl = getName(KIND_HL_NAME, verb, 22, V, cs, "hl");
        out->ll = getName(KIND_LL_NAME, verb, 26, V, cs, "ll");
        out->copyGroupName = getText(KIND_PLAIN, verb, 30, V, cs, "copyGroupName");
        out->mgmtClassName = getText(KIND_PLAIN, verb, 34, V, cs, "mgmtClassName");
        out->owner = getText(KIND_OWNER, verb, 38, V, cs, "owner");
        // Kept out of the structure for now because the checked reads further down can still
        // throw. The catch block then deletes the buffer, and the caller gets null.
        info = getBytes(verb, 42, V, "objInfo");
        out->sizeEstimate = cuGetU64(verb, 46, 50);
        // Copied as raw bytes from 54, directly in front of the field at 61, so the date type has
        // to stay exactly seven bytes long with no padding.
        memcpy(&out->backupDate, verb + 54, sizeof out->backupDate);
        out->spaceWait = verb[61];
        out->mountWait = verb[62];
        out->groupType = verb[63];
        out->groupObjId = cuGetU64(verb, 64, 68);
        out->objBackState = verb[72];
        out->sendClientHdr = verb[73];
        out->bypassRecogToken = verb[86];
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetBackInsNormEnhanced: caught %d\n", code);
        rc = code;
        // Fields read before the failure stay set in the structure, so its content counts only
        // when the return code is 0. The buffer alone is withdrawn.
        delete info;
        info = nullptr;
    }
    giveBack(s, verb);
    out->objInfo = info;
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetGroupHandler(ZolVirtualServerSession *s, uint8_t *verb,
                                               uint16_t *action, uint8_t *groupType,
                                               uint64_t *leader, uint32_t *objCount,
                                               LinkedList_t *ids) {
    VS_ENTER("vscuGetGroupHandler");
    constexpr uint32_t V = 47;
    int rc = 0;
    try {
        expect(verb, VS_VB_GROUPHANDLER, V);
        dumpVerb(verb);
        if (action != nullptr)
            *action = (uint16_t)GetTwo(verb + 12);
        if (groupType != nullptr)
            *groupType = verb[14];
        if (leader != nullptr)
            *leader = cuGetU64(verb, 16, 20);
        // The number of ids as the verb states it, not yet compared with the list. It is passed on
        // even if the list is then refused, so callers must look at the return code before using
        // it.
        uint32_t count = (uint32_t)GetFour(verb + 24);
        if (objCount != nullptr)
            *objCount = count;
        // The list is checked and read only for a caller who wants the ids. With a null list a
        // wrong descriptor goes unnoticed and the call can still succeed.
        if (ids != nullptr) {
            uint32_t listLength = (uint32_t)GetTwo(verb + 30);
            // Both conditions hold before the first id is read: the descriptor stays within the
            // verb, and its length covers eight bytes per id. The product is formed in 64 bits,
            // because a count of 0x20000000 times eight would be 0 in 32 bits and pass. Bytes
            // beyond the last id are tolerated.
            if (!cuIsValidVcharFunc(verb, verb + 28, verb + V) ||
                (uint64_t)listLength < 8ull * count)
                throw RC_PROTOCOL;
            const uint8_t *p = verb + V + GetTwo(verb + 28);
            // With a count of 2 the loop reads bytes 0 to 7 and then 8 to 15 of the list, high
            // word first in each id. The check above keeps p inside the verb.
            for (uint32_t i = 0; i < count; i++, p += 8) {
                // Every id gets its own allocation, which passes to the list on insertion. If
                // memory runs out midway, the ids inserted before stay in the list although the
                // call fails.
                auto *item = static_cast<uint64_t *>(VUD_MALLOC(sizeof(uint64_t)));
                if (item == nullptr)
                    throw RC_NOMEM;
                *item = ((uint64_t)GetFour(p) << 32) | GetFour(p + 4);
                TRACE(TR_VERBINFO, "vscuGetGroupHandler adding objID:%lld to list\n",
                      (long long)*item);
                ids->InsertAtBottom(ids, item);
            }
        }
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetGroupHandler: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

// ---- backup queries -------------------------------------------------------------------------

int ZolVirtualServerTxnCU::vscuGetBackQry(ZolVirtualServerSession *s, uint8_t *verb,
                                          vsBackQry_t *out) {
    VS_ENTER("vscuGetBackQry");
    if (out == nullptr) {
        giveBack(s, verb);
        return RC_MISSING;
    }
    // The date at byte 36 is the last field, and its seven bytes end exactly at 43.
    constexpr uint32_t V = 43;
    int rc = 0;
    try {
        expect(verb, VS_VB_BACKQRY, V);
        dumpVerb(verb);
        // Three parsers share the output structure and fill different parts of it. This one does
        // not touch versId, groupType, grpLeader or tocSetToken, so those keep what the caller had
        // there.
        uint8_t cs = charSetOf(s);
        out->node = getText(KIND_PLAIN, verb, 4, V, cs, "node");
        out->fsID = cuGetU32(verb, 8);
        out->objType = verb[12];
        out->hl = getName(KIND_HL_NAME, verb, 13, V, cs, "hl");
        out->ll = getName(KIND_LL_NAME, verb, 17, V, cs, "ll");
        out->copyGroup = cuGetU32(verb, 21);
        out->mgmtClass = cuGetU32(verb, 25);
        out->owner = getText(KIND_OWNER, verb, 29, V, cs, "owner");
        out->objState = verb[33];
        out->defunct = verb[34];
        out->ordering = verb[35];
        memcpy(&out->pitRestDate, verb + 36, sizeof out->pitRestDate);
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetBackQry: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetBackQryEnhanced3(ZolVirtualServerSession *s, uint8_t *verb,
                                                   vsBackQry_t *out) {
    VS_ENTER("vscuGetBackQryEnhanced3");
    if (out == nullptr) {
        giveBack(s, verb);
        return RC_MISSING;
    }
    constexpr uint32_t V = 80;
    int rc = 0;
    try {
        // The fixed part is 80 bytes long, although the last field read, the token at 60, ends at
        // 63.
        expect(verb, VS_VB_BACKQRY_ENH3, V);
        dumpVerb(verb);
        uint8_t cs = charSetOf(s);
        out->node = getText(KIND_PLAIN, verb, 12, V, cs, "node");
        out->fsID = cuGetU32(verb, 16);
        out->objType = verb[20];
        out->hl = getName(KIND_HL_NAME, verb, 21, V, cs, "hl");
        out->ll = getName(KIND_LL_NAME, verb, 25, V, cs, "ll");
        out->copyGroup = cuGetU32(verb, 29);
        out->mgmtClass = cuGetU32(verb, 33);
        out->owner = getText(KIND_OWNER, verb, 37, V, cs, "owner");
        out->objState = verb[41];
        memcpy(&out->pitRestDate, verb + 42, sizeof out->pitRestDate);
        // The high word is at 49 and the low word at 53. The value starts right behind the seven
        // bytes of the date at 42.
        out->versId = cuGetU64(verb, 49, 53);
        out->groupType = verb[57];
        out->defunct = verb[58];
        out->ordering = verb[59];
        out->tocSetToken = cuGetU32(verb, 60);
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetBackQryEnhanced3: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetBackQryGroups(ZolVirtualServerSession *s, uint8_t *verb,
                                                vsBackQry_t *out) {
    VS_ENTER("vscuGetBackQryGroups");
    constexpr uint32_t V = 43;
    int rc = 0;
    try {
        expect(verb, VS_VB_BACKQRYGROUPS, V);
        dumpVerb(verb);
        // A null output is allowed here, unlike in the two queries above: the verb is still
        // checked and given back, but nothing is decoded. The ll name is not among the fields set.
        if (out != nullptr) {
            uint8_t cs = charSetOf(s);
            out->node = getText(KIND_PLAIN, verb, 5, V, cs, "node");
            out->fsID = cuGetU32(verb, 9);
            out->owner = getText(KIND_OWNER, verb, 13, V, cs, "owner");
            out->groupType = verb[17];
            out->grpLeader = cuGetU64(verb, 18, 22);
            out->objType = verb[26];
            out->hl = getName(KIND_HL_NAME, verb, 27, V, cs, "hl");
            out->objState = verb[31];
            out->tocSetToken = cuGetU32(verb, 32);
        }
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetBackQryGroups: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

int ZolVirtualServerTxnCU::vscuSendBackQryRespEnhanced3(ZolVirtualServerSession *s,
                                                        const vsBackQryResp_t *r) {
    VS_ENTER("vscuSendBackQryRespEnhanced3");
    constexpr uint32_t V = 131;
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    // Only the fixed part needs clearing. The variable bytes are written by the put functions, and
    // the length in the header ends the verb behind the last of them.
    memset(verb, 0, V);
    SetFour(verb + 4, r->fsID);
    verb[8] = r->objType;
    SetFour(verb + 17, r->copyGroup);
    SetFour(verb + 21, r->mgmtClass);
    cuSetU64(verb, 29, 33, r->versId);
    // Two separate runs of five numbers are filled in one loop, bytes 37 to 56 and 87 to 106. They
    // end directly in front of the media class at 57 and the descriptor at 107.
    for (int i = 0; i < 5; i++) {
        SetFour(verb + 37 + 4 * i, r->restoreOrder[i]);
        SetFour(verb + 87 + 4 * i, r->baseRestoreOrder[i]);
    }
    verb[57] = r->mediaClass;
    verb[58] = r->objState;
    memcpy(verb + 59, &r->insDate, 7);
    memcpy(verb + 66, &r->expDate, 7);
    verb[73] = r->defunct;
    verb[78] = r->groupType;
    cuSetU64(verb, 79, 83, r->groupObjId);
    verb[111] = r->isGroupLeader;
    verb[112] = r->tocStatus;
    verb[117] = 0;

    // Declared outside the block that fills it, because groupInfo may point to it until the bytes
    // have been copied into the verb further down.
    uint8_t defaultInfo[9];
    const uint8_t *groupInfo = r->groupInfo;
    uint32_t groupInfoLength = r->groupInfoLength;
    // The default is made only when the caller gave no information, the object belongs to a group
    // and its type is 1. For the id 5 it is a 2 followed by seven zero bytes and a 5, nine bytes
    // in all.
    if ((groupInfo == nullptr || groupInfoLength == 0) && r->groupObjId != 0 && r->objType == 1) {
        defaultInfo[0] = 2;
        SetFour(defaultInfo + 1, (uint32_t)(r->groupObjId >> 32));
        SetFour(defaultInfo + 5, (uint32_t)r->groupObjId);
        groupInfo = defaultInfo;
        groupInfoLength = sizeof defaultInfo;
    }
    // Counts the variable bytes written so far and gives the next field its offset. With "/dir",
    // "/file" and the default information it goes from 0 to 4, 9 and 18, so the verb is 149 bytes
    // long.
    uint32_t used = 0;
    // From here on a failed step skips those after it, and the first error code is the one
    // returned. The order of the calls fixes the order of the fields in the variable part.
    int rc = putText(verb, V, 9, r->hl, &used, KIND_HL_NAME, CS_ASCII, room());
    if (rc == 0)
        rc = putText(verb, V, 13, r->ll, &used, KIND_LL_NAME, CS_ASCII, room());
    if (rc == 0)
        rc = putText(verb, V, 25, r->owner, &used, KIND_OWNER, CS_ASCII, room());
    if (rc == 0)
        rc = putBytes(verb, V, 74, r->objInfo, r->objInfoLength, &used, room());
    if (rc == 0)
        rc = putBytes(verb, V, 107, r->baseObjInfo, r->baseObjInfoLength, &used, room());
    if (rc == 0)
        rc = putBytes(verb, V, 113, groupInfo, groupInfoLength, &used, room());
    // The verb's length must fit into the two bytes of its header, even if the pool buffer has
    // room for more.
    if (rc == 0 && V + used > 0xFFFF)
        rc = RC_MISSING;
    if (rc != 0) {
        TRACE(TR_VERBINFO, "vscuSendBackQryRespEnhanced3: insertion failed %d\n", rc);
        // Only a buffer fetched for this answer is returned here. If the current verb was being
        // reused, it still belongs to the session, and returning it would release it behind the
        // session's back.
        if (verb != current(s))
            s->returnSessionBuffer(verb);
        return rc;
    }
    // Written last, since the total length is known only after all variable fields are in place.
    cuSetVerbHeader(verb, VS_VB_BACKQRYRESP_ENH3, V + used);
    return sendVerb(s, verb, trSrcFile, __LINE__);
}

// ---- file spaces ----------------------------------------------------------------------------

int ZolVirtualServerTxnCU::vscuGetFSQry(ZolVirtualServerSession *s, uint8_t *verb,
                                        DString *node, DString *fsName) {
    VS_ENTER("vscuGetFSQry");
    int rc = 0;
    try {
        // The fixed part is just the four-byte header and two descriptors of four bytes each, so
        // the names begin at 12.
        expect(verb, VS_VB_FSQRY, 12);
        dumpVerb(verb);
        uint8_t cs = charSetOf(s);
        // An output passed as null is not decoded at all, so an invalid descriptor for that name
        // does not make the call fail.
        if (node != nullptr)
            *node = getText(KIND_PLAIN, verb, 4, 12, cs, "node");
        if (fsName != nullptr)
            *fsName = getName(KIND_FS_NAME, verb, 8, 12, cs, "fsName");
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetFSQry: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    if (rc == 0)
        TRACE(TR_VERBINFO, "%s(): Exiting with RC_OK\n", "vscuGetFSQry");
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetFSAdd(ZolVirtualServerSession *s, uint8_t *verb,
                                        vsFileSpace_t *out) {
    VS_ENTER("vscuGetFSAdd");
    constexpr uint32_t V = 35;
    int rc = 0;
    JyxccBuffer *info = nullptr;
    // Done before the verb is checked, so a refused verb leaves null here. A buffer from an
    // earlier call is not deleted.
    if (out != nullptr)
        out->fsInfo = nullptr;
    try {
        expect(verb, VS_VB_FSADD, V);
        dumpVerb(verb);
        if (out != nullptr) {
            uint8_t cs = charSetOf(s);
            out->fsName = getName(KIND_FS_NAME, verb, 4, V, cs, "fsName");
            out->fsType = getText(KIND_PLAIN, verb, 8, V, cs, "fsType");
            // An empty field gives a buffer of length 0, not null, so on success the caller has a
            // buffer to delete in either case.
            info = getBytes(verb, 12, V, "fsInfo");
            out->dirDelimiter = (char)verb[16];
            out->codePage = (uint16_t)GetTwo(verb + 17);
            out->occupancy = cuGetU64(verb, 19, 23);
            // The last field of the fixed part: its words at 27 and 31 end at byte 35, where the
            // variable part begins.
            out->capacity = cuGetU64(verb, 27, 31);
        }
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetFSAdd: caught %d\n", code);
        rc = code;
        // Nothing is handed out on failure, so a buffer that has already been read must be
        // released here. Setting it to null keeps the deleted address from reaching the caller
        // below.
        delete info;
        info = nullptr;
    }
    giveBack(s, verb);
    if (out != nullptr)
        out->fsInfo = info;
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetFSUpd(ZolVirtualServerSession *s, uint8_t *verb,
                                        vsFileSpace_t *out) {
    VS_ENTER("vscuGetFSUpd");
    constexpr uint32_t V = 39;
    int rc = 0;
    JyxccBuffer *info = nullptr;
    if (out != nullptr)
        out->fsInfo = nullptr;
    try {
        expect(verb, VS_VB_FSUPD, V);
        dumpVerb(verb);
        if (out != nullptr) {
            uint8_t cs = charSetOf(s);
            // An update begins with the file space number and the action vector, which moves the
            // name's descriptor to 10, against 4 when a file space is added. There is no code page
            // to read, so out->codePage stays as it was.
            out->fsID = cuGetU32(verb, 4);
            out->actionVector = (uint16_t)GetTwo(verb + 8);
            out->fsName = getName(KIND_FS_NAME, verb, 10, V, cs, "fsName");
            out->fsType = getText(KIND_PLAIN, verb, 14, V, cs, "fsType");
            // The reads of occupancy and capacity still follow, which is why the buffer stays in a
            // local that the catch block can delete.
            info = getBytes(verb, 18, V, "fsInfo");
            out->dirDelimiter = (char)verb[22];
            out->occupancy = cuGetU64(verb, 23, 27);
            out->capacity = cuGetU64(verb, 31, 35);
        }
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetFSUpd: caught %d\n", code);
        rc = code;
        delete info;
        info = nullptr;
    }
    giveBack(s, verb);
    if (out != nullptr)
        out->fsInfo = info;
    return rc;
}

// ---- policy sets ----------------------------------------------------------------------------

int ZolVirtualServerTxnCU::vscuGetPSQry(ZolVirtualServerSession *, uint8_t charSet,
                                        uint8_t *verb, DString *node) {
    VS_ENTER("vscuGetPSQry");
    // The verb is not given back on any path here: it remains the caller's, and the session
    // argument is unused. The character set therefore comes in as an argument too.
    if (verb == nullptr || cuGetVerbCode(verb) != VS_VB_PSQRY)
        return RC_PROTOCOL;
    try {
        // Eight bytes are the header and the single descriptor at byte 4; the node name follows
        // directly.
        cuCheckVerbCode(verb, VS_VB_PSQRY, 8);
        dumpVerb(verb);
        if (node != nullptr)
            *node = getText(KIND_PLAIN, verb, 4, 8, charSet, "node");
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetPSQry: caught %d\n", code);
        return code;
    }
    TRACE(TR_VERBINFO, "vscuGetPSQry: Received an PSQry\n");
    return 0;
}

int ZolVirtualServerTxnCU::vscuSendPSQryResp(ZolVirtualServerSession *s, uint8_t *buffer,
                                             uint16_t itemLength) {
    VS_ENTER("vscuSendPSQryResp");
    // The items must already stand in the buffer from byte 8 on. This function adds only the
    // descriptor and the header in front of them.
    if (buffer == nullptr)
        return RC_NO_BUFFER;
    // The items are limited both by the most that a policy set may hold and by the size of a pool
    // buffer, whose first eight bytes go to the head. Nothing is written when either limit is
    // passed.
    if (itemLength > VS_PSDATA_MAX || 8u + itemLength > room())
        return RC_PROTOCOL;
    // Offset 0 makes the variable part begin with the items at byte 8. For 100 bytes of items the
    // head says length 100 and the verb is 108 bytes long.
    SetTwo(buffer + 4, 0);
    SetTwo(buffer + 6, itemLength);
    cuSetVerbHeader(buffer, VS_VB_PSQRYRESP, 8u + itemLength);
    int rc = sendVerb(s, buffer, trSrcFile, __LINE__);
    TRACE(TR_VERBINFO, "vscuSendPSQryResp: Sent an PSQryResp verb\n");
    return rc;
}

int ZolVirtualServerTxnCU::vscuGetPSQryResp(ZolVirtualServerSession *, uint8_t *verb,
                                            JyxccBuffer *dest) {
    VS_ENTER("vscuGetPSQryResp");
    // These refusals leave the destination untouched, whereas a failure inside the try block below
    // sets its length to 0.
    if (verb == nullptr || cuGetVerbCode(verb) != VS_VB_PSQRYRESP || dest == nullptr)
        return RC_PROTOCOL;
    try {
        cuCheckVerbCode(verb, VS_VB_PSQRYRESP, 8);
        dumpVerb(verb);
        // The stated length is held against the maximum for policy data first. The copy below is
        // bounded separately by the destination's own capacity, so 100 bytes for a buffer of 50
        // are refused.
        uint32_t length = (uint32_t)GetTwo(verb + 6);
        if (length > VS_PSDATA_MAX)
            throw RC_PROTOCOL;
        dest->length = cuVchar2MemFunc(verb, verb + 4, verb + 8, dest->data, dest->capacity,
                                       "psData", trSrcFile, __LINE__);
        // Puts the read position back to the start, so a buffer used before is read from its first
        // new byte.
        dest->position = dest->data;
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetPSQryResp: caught %d\n", code);
        // Keeps the caller from taking content left from an earlier answer for the new one.
        dest->length = 0;
        return code;
    }
    return 0;
}

int ZolVirtualServerTxnCU::vscuSendPSQryEnhanced(ZolVirtualServerSession *s, uint8_t charSet,
                                                 const char *node, const char *ssName) {
    VS_ENTER("vscuSendPSQryEnhanced");
    constexpr uint32_t V = 37;
    // This verb opens an exchange and answers nothing, so it takes a fresh buffer and leaves the
    // session's current verb alone.
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_NO_BUFFER;
    memset(verb, 0, 165);
    verb[12] = 1;
    char text[TEXT_MAX];
    uint32_t used = 0;
    int rc = 0;
    const char *texts[2] = {node, ssName};
    const uint32_t fields[2] = {13, 17};
    // Both names go through the same steps, and the loop ends at the first that does not fit. The
    // node name comes first and so has offset 0.
    for (int i = 0; i < 2 && rc == 0; i++) {
        // A null name is sent as an empty one. The copy is needed because the text is changed to
        // upper case in place, and strncpy does not end a text that fills the array, hence the
        // zero set on the next line. Longer names are cut.
        strncpy(text, texts[i] != nullptr ? texts[i] : "", sizeof text - 1);
        text[sizeof text - 1] = '\0';
        vscuUpper(text);
        rc = putText(verb, V, fields[i], text, &used, KIND_PLAIN, charSet, room());
    }
    if (rc != 0) {
        // The buffer was fetched above and has not been sent, so it has to go back to the session
        // before the error is returned.
        s->returnSessionBuffer(verb);
        return rc;
    }
    cuSetVerbHeader(verb, VS_VB_PSQRY_ENH, V + used);
    return sendVerb(s, verb, trSrcFile, __LINE__);
}

// ---- registration ---------------------------------------------------------------------------

int ZolVirtualServerTxnCU::vscuGetRegisterCad(ZolVirtualServerSession *s, uint8_t *verb,
                                              DString *hlAddress, DString *llAddress) {
    VS_ENTER("vscuGetRegisterCad");
    constexpr uint32_t V = 38;
    int rc = 0;
    try {
        // The two address descriptors stand at 13 and 17, and the texts they point to begin behind
        // the 38 fixed bytes.
        expect(verb, VS_VB_REGISTERCAD, V);
        dumpVerb(verb);
        uint8_t cs = charSetOf(s);
        if (hlAddress != nullptr)
            *hlAddress = getText(KIND_PLAIN, verb, 13, V, cs, "hlAddress", 65);
        if (llAddress != nullptr)
            *llAddress = getText(KIND_PLAIN, verb, 17, V, cs, "llAddress", 65);
    } catch (int code) {
        TRACE(TR_VERBINFO, "vscuGetRegisterCad: caught %d\n", code);
        rc = code;
    }
    giveBack(s, verb);
    return rc;
}

int ZolVirtualServerTxnCU::vscuSendRegisterCadResp(ZolVirtualServerSession *s, uint32_t opRC) {
    VS_ENTER("vscuSendRegisterCadResp");
    uint8_t *verb = answerBuffer(s);
    if (verb == nullptr)
        return RC_PROTOCOL;
    memset(verb, 0, 33);
    verb[12] = 1;
    // The result of the operation travels inside the verb, in bytes 13 to 16. It does not affect
    // what this function returns, which tells only whether the answer could be sent.
    SetFour(verb + 13, opRC);
    cuSetVerbHeader(verb, VS_VB_REGISTERCADRESP, 33);
    return sendVerb(s, verb, trSrcFile, __LINE__);
}

// ---- forwarded verbs ------------------------------------------------------------------------

namespace {

// Offsets that let one piece of code serve both restore verbs. The last one is the length of the
// fixed part as well as the base for the offsets in descriptors.
struct restLayout {
    uint32_t restart, limit, processLAN, timeStamp, agentName, varOffset;
};
// The seven bytes of the time stamp at 47 reach up to the name's descriptor at 54, whose four
// bytes end the fixed part at 58.
constexpr restLayout REST_NQR = {33, 34, 46, 47, 54, 58};
// The same fields in the longer verb. Here the name's descriptor at 63 is followed by 24 more
// fixed bytes, so the variable part begins at 91.
constexpr restLayout REST_NQR_ENH = {42, 43, 55, 56, 63, 91};

// The layout of a no-query restore verb, nullptr for another verb.
const restLayout *restLayoutOf(const uint8_t *verb) {
    // Callers use a null result to tell that the verb carries no restore information, which they
    // do not treat as an error.
    uint32_t code = cuGetVerbCode(verb);
    return code == VS_VB_NOQUERYRESTORE       ? &REST_NQR
           : code == VS_VB_NOQUERYRESTORE_ENH ? &REST_NQR_ENH
                                              : nullptr;
}

// Whether the verb holds the layout's whole fixed part (every field the
// codec reads or writes lies in it); traced when it does not.
bool restVerbWhole(const uint8_t *verb, const restLayout *l, const char *where) {
    uint32_t length = cuGetVerbLength(verb);
    // Equality is enough: a verb of exactly 58 or 91 bytes has all its fixed fields and an empty
    // variable part.
    if (length >= l->varOffset)
        return true;
    TRACE(TR_RESTORE, "%s: verb %d of %u bytes is shorter than its %u-byte fixed part.\n",
          where, (int)cuGetVerbCode(verb), length, l->varOffset);
    return false;
}

} // namespace

int ZolVirtualServerTxnCU::vscuReadRestInfoFromVerb(const uint8_t *verb, uint8_t *processLAN,
                                                    uint8_t *restart, nfDate *timeStamp) {
    if (verb == nullptr || processLAN == nullptr || restart == nullptr || timeStamp == nullptr)
        return RC_MISSING;
    const restLayout *l = restLayoutOf(verb);
    // The call succeeds for other verbs with processLAN 1 and a date of minus infinity. The
    // restart output is left alone, so the caller should set it beforehand.
    if (l == nullptr) {
        *processLAN = 1;
        dateSetMinusInfinite(timeStamp);
        TRACE(TR_RESTORE, "vscuReadRestInfoFromVerb:Error Do not know verb %d. Set processLAN=%d.\n",
              (int)cuGetVerbCode(verb), 1);
        return 0;
    }
    if (!restVerbWhole(verb, l, "vscuReadRestInfoFromVerb"))
        return RC_PROTOCOL;
    // The values are collected here and copied to the outputs only after all reads have succeeded.
    // A failure halfway thus leaves the caller's variables as they were.
    uint8_t lan = 0, again = 0;
    nfDate stamp;
    try {
        // Each field read within the verb's length.
        lan = cuGetU8(verb, l->processLAN);
        again = cuGetU8(verb, l->restart);
        // The stamp is read byte by byte so that each access goes through the check against the
        // verb's length, which a single memcpy would bypass.
        for (uint32_t i = 0; i < sizeof stamp; i++)
            reinterpret_cast<uint8_t *>(&stamp)[i] = cuGetU8(verb, l->timeStamp + i);
    } catch (int rc) {
        TRACE(TR_RESTORE, "vscuReadRestInfoFromVerb: caught %d\n", rc);
        return rc;
    }
    *processLAN = lan;
    *restart = again;
    *timeStamp = stamp;
    TRACE(TR_RESTORE,
          l == &REST_NQR ? "vscuReadRestInfoFromVerb:VB_NoQueryRestore verb has processLAN=%d.\n"
                         : "vscuReadRestInfoFromVerb:VB_NoQueryRestoreEnh verb has processLAN=%d.\n",
          (int)*processLAN);
    return 0;
}

int ZolVirtualServerTxnCU::vscuInsertRestInfoIntoVerb(uint8_t *verb, uint32_t bufferRoom,
                                                      uint8_t charSet, const uint8_t *processLAN,
                                                      const DString *agentName,
                                                      int limitInBytes) {
    // The verb must not be null, as its code is read at once. A verb of another kind is returned
    // unchanged with 0, so forwarded verbs can be passed in without sorting them first.
    const restLayout *l = restLayoutOf(verb);
    if (l == nullptr) {
        TRACE(TR_RESTORE, "vscuInsertRestInfoIntoVerb: Error Do not know verb %d.\n",
              (int)cuGetVerbCode(verb));
        return 0;
    }
    // A short verb is refused before anything of it is changed: its fields
    // would lie past its end, and the name's place would be reckoned from
    // a length below the fixed part.
    if (!restVerbWhole(verb, l, "vscuInsertRestInfoIntoVerb"))
        return RC_PROTOCOL;
    uint32_t code = cuGetVerbCode(verb);
    if (processLAN != nullptr)
        verb[l->processLAN] = *processLAN;
    // Without a name the verb keeps its length and its header, and only the fields of the fixed
    // part change.
    if (agentName != nullptr) {
        char text[TEXT_MAX];
        strncpy(text, agentName->getAsString(), sizeof text - 1);
        text[sizeof text - 1] = '\0';
        vscuUpper(text);
        uint32_t length = cuGetVerbLength(verb);
        // The variable bytes already present count as used, so the name goes behind them. A verb
        // of 70 bytes with a fixed part of 58 has 12 in use, and the name gets offset 12. The
        // length check above keeps this subtraction from going below zero.
        uint32_t used = length - l->varOffset;
        uint32_t limit = bufferRoom;
        // Codes below 0x100 use the short header with a two-byte length, so such a verb cannot
        // grow past 65535 bytes however large the buffer is.
        if (code < 0x100 && limit > 0xFFFF)
            limit = 0xFFFF;
        int rc = putText(verb, l->varOffset, l->agentName, text, &used, KIND_PLAIN, charSet, limit);
        // The header is rewritten only after the name has been stored, so on this return the verb
        // still states its old length.
        if (rc != 0)
            return rc;
        // The call to putText has added the name to used. In the example 12 becomes 15, and the
        // new length is 58 + 15 = 73.
        cuSetVerbHeader(verb, code, l->varOffset + used);
    }
    // Zero means that the limit is to be turned from kilobytes into bytes. The verb bears no mark
    // of this, so a second call with zero would multiply the limit again.
    if (limitInBytes == 0) {
        uint32_t kib = (uint32_t)GetFour(verb + l->limit);
        // A limit in kilobytes beyond what 32 bits hold in bytes becomes
        // the largest one.
        uint32_t bytes = kib > (0xFFFFFFFFu >> 10) ? 0xFFFFFFFFu : kib << 10;
        // A limit of 2048 becomes 2097152. The largest that can still be shifted is 0x3FFFFF,
        // giving 0xFFFFFC00; from 0x400000 on, 0xFFFFFFFF is stored.
        SetFour(verb + l->limit, bytes);
        TRACE(TR_RESTORE, "vscuInsertRestInfoIntoVerb: sending transaction byte limit in BYTES: %u\n",
              bytes);
    }
    return 0;
}

int ZolVirtualServerTxnCU::vscuReadMCFromVerb(const uint8_t *verb, uint8_t charSet,
                                              policyObject_t *policy, uint32_t *mcNum,
                                              uint32_t *cgNum, int *flag) {
    // Some verbs carry the numbers themselves and others only the name of the class. The switch
    // reads the numbers at once or notes where the name stands, and the lookup behind it is
    // shared.
    uint32_t code = cuGetVerbCode(verb);
    uint32_t mc = 0, cg = 0;
    // Cleared for the two migration verbs, which have no copy group, so that the caller's copy
    // group number is not overwritten.
    bool cgSet = true;
    int f = -1; // not set
    const char *byName = nullptr;
    uint32_t nameField = 0, varOffset = 0;
    bool archive = false;
    try {
        switch (code) {
        case VS_VB_MIGRINS:
            mc = cuGetU32(verb, 12);
            cgSet = false;
            f = 0;
            break;
        // Archive and backup inserts have the same offsets, with the copy group at 17 and the
        // class at 21. They differ only in the flag.
        case VS_VB_ARCHINS:
            mc = cuGetU32(verb, 21);
            cg = cuGetU32(verb, 17);
            f = 1;
            break;
        case VS_VB_BACKINS:
        case VS_VB_BACKINS_ENH:
            mc = cuGetU32(verb, 21);
            cg = cuGetU32(verb, 17);
            f = 0;
            break;
        case VS_VB_BACKINSNORM:
            byName = "mgmtClassName", nameField = 34, varOffset = 66;
            break;
        case VS_VB_ARCHINSNORM:
            byName = "mgmtClassName", nameField = 34;
            // The version byte decides how long the fixed part is, and with it where the name
            // begins: at 83 for a nonzero version, at 70 for zero. The descriptor stays at 34 in
            // both.
            varOffset = cuGetU8(verb, 4) != 0 ? 83 : 70;
            archive = true;
            break;
        case VS_VB_MIGRINSNORM:
            byName = "mgmtClassName", nameField = 25, varOffset = 73;
            cgSet = false;
            break;
        case VS_VB_BACKINSNORM_ENH:
            byName = "mgmtClassName", nameField = 34, varOffset = 104;
            break;
        case VS_VB_TXNMCSETTING:
            mc = cuGetU32(verb, 16);
            cg = cuGetU32(verb, 12);
            // Any nonzero byte counts as 1, so the caller gets exactly 0 or 1 from this verb.
            f = cuGetU8(verb, 20) != 0 ? 1 : 0;
            break;
        // Nothing is read from an unknown verb. The caller gets class and copy group 0 with a
        // return code of 0, and the flag is left unset.
        default:
            break;
        }
        if (byName != nullptr) {
            f = 1;
            // The offsets above come from the code alone, so the verb has to be long enough for
            // its fixed part before the descriptor is used.
            if (cuGetVerbLength(verb) < varOffset)
                throw RC_PROTOCOL;
            DString name = getText(KIND_PLAIN, verb, nameField, varOffset, charSet, byName);
            // With no policy, or one without the lookup, the class counts as not found. That is no
            // error: the numbers stay 0 and the flag is still 1.
            S_mclass *found = policy != nullptr && policy->psqGetMC != nullptr
                                  ? policy->psqGetMC(policy, name.getAsString(), psqOtherNode)
                                  : nullptr;
            if (found != nullptr) {
                mc = found->mcNum;
                // A class has separate copy groups for archive and backup, and either may be
                // missing, which gives the number 0. For the migration verb a backup group may be
                // picked here, but cgSet keeps it from being stored.
                if (archive)
                    cg = found->arCG != nullptr ? found->arCG->arcgNum : 0;
                else
                    cg = found->baCG != nullptr ? found->baCG->bacgNum : 0;
            }
        }
    } catch (int rc) {
        TRACE(TR_VERBINFO, "vscuReadMCFromVerb: caught %d\n", rc);
        return rc;
    }
    // Reached only when nothing was thrown, so after an error the outputs keep their old values.
    if (mcNum != nullptr)
        *mcNum = mc;
    if (cgNum != nullptr && cgSet)
        *cgNum = cg;
    // A negative value means that the verb said nothing about the flag, and the caller's own
    // setting stays in force.
    if (flag != nullptr && f >= 0)
        *flag = f;
    return 0;
}
