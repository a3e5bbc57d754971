// Space-management, reconciliation, description and chunk query responses.
#include "verbs/query_resp_verbs.h"

#include <cstring>

#include "fileio/file_attrib.h"
#include "fileio/net_attrib.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "options/policy.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "verbs/migr_verbs.h"
#include "verbs/object_build.h"
#include "verbs/signon_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Turns the server's answers to object queries into caller-supplied structures and text buffers,
// and also sends the chunk query. Each parser takes a verb from sessRecvVerb, picks a layout by
// its code, and reads fixed fields by byte offset and variable ones through the layout's variable
// area. A check that fails throws an int, which the parser catches and hands back as its return
// code. The three list parsers loop until they have one object, the end of the list or an error,
// so records they pass over are not seen by the caller. The chunk reply is a single verb and has
// no loop.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The position in offsets decides the slot: with {17, 21, 25, 29, 33} the word at byte 29 lands in
// order[3]. A layout with other positions needs only another list.
void readOrder(const uint8_t *verb, const uint32_t (&offsets)[5], uint32_t *order) {
    for (int i = 0; i < 5; i++)
        order[i] = cuGetU32(verb, offsets[i]);
}

// The attribute record of a received objInfo field.
int readObjInfo(uint8_t *verb, uint32_t field, uint32_t varArea, Attrib *attrib) {
    uint16_t length = 0;
    const uint8_t *p = cuGetVcharData(verb, field, varArea, &length);
    return NetToAttrib(attrib, p, length);
}

// Fills the binding from what the verb says instead of matching the object against local rules.
// Without a policy in the session mcP stays null while mcNum is still set, so users of the record
// must test mcP.
void bindFromServer(Attrib *attrib, Sess_o *session, uint32_t mcNum, const nfDate &insDate) {
    attrib->mcNum = mcNum;
    attrib->cgNum = 0;
    attrib->mcP = session->policy != nullptr ? psqGetMC_N(session->policy, mcNum, psqOtherNode)
                                             : nullptr;
    attrib->insDate = insDate;
    // Replaces only the state bits; the other bits of bindInfo keep their value.
    attrib->bindInfo = static_cast<uint8_t>((attrib->bindInfo & ~ATTRIB_BIND_STATE_MASK) |
                                            ATTRIB_BIND_FROM_SERVER);
}

// One MigrQryResp or MigrQryRespEnhanced2: 0 with the object, 122 for an
// attribute record to skip, or a thrown return code.
int migrObject(Sess_o *session, uint8_t *verb, bool enhanced, uint32_t *fsID, uint8_t *extObjId,
               char *alias, uint32_t aliasSize, Attrib *attrib, ServerAttrib *sa) {
    const uint32_t varArea = enhanced ? MIGR_QRY_RESP_ENH2_VAR_AREA : MIGR_QRY_RESP_VAR_AREA;
    // Both records are cleared for each verb, so nothing of a skipped object shows up in the next
    // one.
    memset(attrib, 0, sizeof *attrib);
    memset(sa, 0, sizeof *sa);
    *fsID = cuGetU32(verb, 4);
    uint16_t idLength = 0;
    const uint8_t *id = cuGetVcharData(verb, 8, varArea, &idLength);
    // The copies and the comparison below work on MID_EXT_OBJ_ID_LEN bytes whatever the verb says,
    // so an id of another length has to be refused before them.
    if (idLength != MID_EXT_OBJ_ID_LEN) {
        TRACE(TR_VERBINFO, "cuGetMigrQryResp: wrong extObjId.length (%d)\n", idLength);
        throw CU_RC_INVALID_FIELD;
    }
    // The enhanced layout hands the id out at once. The plain one does so only after the id has
    // matched the attribute record, so a mismatch leaves the caller's buffer untouched.
    if (enhanced)
        memcpy(extObjId, id, MID_EXT_OBJ_ID_LEN);
    const uint32_t aliasField = enhanced ? 49 : 37;
    if (alias != nullptr && aliasSize > 0) {
        // Emptied first, so the buffer reads as "no alias" if the extraction writes nothing.
        alias[0] = '\0';
        cuExtractVchar(KIND_CLASS_NAME, verb, verb + aliasField, verb + varArea, alias, aliasSize,
                       session, 0, cuGetClientType(session), "alias");
    }
    sa->objType = 1;
    sa->objId = 0;
    sa->objState = 1;
    if (enhanced) {
        readOrder(verb, {17, 21, 25, 29, 33}, sa->restoreOrder);
        sa->mediaClass = cuGetU8(verb, 37);
    } else {
        // The plain verb carries two order words only. They go to the last two slots, and slots 0
        // to 2 keep the zeros of the memset.
        sa->restoreOrder[3] = cuGetU32(verb, 17);
        sa->restoreOrder[4] = cuGetU32(verb, 21);
    }
    // The date takes seven bytes, which puts the attribute field right behind it: 38 + 7 = 45 in
    // the enhanced layout, 26 + 7 = 33 in the plain one.
    cuGetDate(verb, enhanced ? 38 : 26, &sa->insDate);
    bindFromServer(attrib, session, cuGetU32(verb, 13), sa->insDate);
    int rc = readObjInfo(verb, enhanced ? 45 : 33, varArea, attrib);
    // Returned and not thrown: the caller's loop compares against this one code and moves on to
    // the next verb. Another non-zero code ends the call.
    if (rc == NETATTRIB_RC_UNKNOWN_FORMAT) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_VERBINFO, "cuGetMigrQryResp: Unknown attrib format\n");
        return rc;
    }
    if (rc != 0)
        return rc;
    if (enhanced) {
        attrib->dep.hasMetadata = cuGetU8(verb, 53);
    } else {
        // The id the server names must be the one inside the attributes.
        if (memcmp(id, attrib->dep._adu_sMigObjId, MID_EXT_OBJ_ID_LEN) != 0) {
            TRACE(TR_VERBINFO, "cuGetMigrQryResp: extObjId differs from the attributes' id\n");
            throw CU_RC_INVALID_FIELD;
        }
        memcpy(extObjId, attrib->dep._adu_sMigObjId, MID_EXT_OBJ_ID_LEN);
    }
    TRACE(TR_VERBINFO, "cuGetMigrQryResp: fsID: %lu, alias: %s\n",
          static_cast<unsigned long>(*fsID),
          alias != nullptr && alias[0] != '\0' ? alias : "<none>");
    return 0;
}

} // namespace

// Hands the verb to migrObject and repeats for as long as that reports an unknown attribute
// format. The output arguments may already hold parts of a skipped object, so they count only when
// the result is 0.
int cuGetMigrQryResp(Sess_o *session, uint32_t *fsID, uint8_t *extObjId, char *alias,
                     uint32_t aliasSize, Attrib *attrib, ServerAttrib *serverAttrib) {
    for (;;) {
        uint8_t *verb = nullptr;
        int rc = session->sessRecvVerb(&verb);
        if (rc != 0)
            return rc;
        try {
            const uint32_t code = cuGetVerbCode(verb);
            if (code == vc::MigrQryRespEnhanced2 || code == vc::MigrQryResp) {
                rc = migrObject(session, verb, code == vc::MigrQryRespEnhanced2, fsID, extObjId,
                                alias, aliasSize, attrib, serverAttrib);
                if (rc == NETATTRIB_RC_UNKNOWN_FORMAT)
                    continue; // skipped
                return rc;
            }
            if (code == vc::EndTxn)
                return cuListEnd(verb, "cuGetMigrQryResp", 20725);
            return cuOutOfSequence(verb, "cuGetMigrQryResp", 20726);
        } catch (int thrown) {
            TRACE(TR_VERBINFO, "cuGetMigrQryResp: caught %d\n", thrown);
            return thrown;
        }
    }
}

// Reads the names and the order fields first, then the attributes, then whatever depends on the
// attributes. That order matters: the message for an unreadable record needs the names, and the
// case and name conversion steps need the decoded fsType and os.
int cuGetPitReconQryResp(Sess_o *session, uint32_t fsID, char *hl, uint32_t hlSize, char *ll,
                         uint32_t llSize, Attrib *attrib, Attrib *baseAttrib,
                         ServerAttrib *serverAttrib, uint8_t *action, uint8_t codeSetType,
                         uint8_t *caseSensitive, bool) {
    // Two bytes are the least ll can work with, one for the terminator and one for the delimiter.
    // The test comes before the receive, so a refused call takes no verb from the session.
    if (hl == nullptr || ll == nullptr || hlSize == 0 || llSize < 2)
        return CU_RC_TOO_BIG;
    const cliType_t type = cuGetClientType(session);
    for (;;) {
        uint8_t *verb = nullptr;
        int rc = session->sessRecvVerb(&verb);
        if (rc != 0)
            return rc;
        try {
            const uint32_t code = cuGetVerbCode(verb);
            if (code == vc::EndTxn)
                return cuListEnd(verb, "cuGetPitReconQryResp", 20731);
            if (code != vc::PITReconQryResp && code != vc::PITReconQryRespEnh)
                return cuOutOfSequence(verb, "cuGetPitReconQryResp", 20732);
            const bool enhanced = code == vc::PITReconQryRespEnh;
            const uint32_t varArea =
                enhanced ? PIT_RECON_RESP_ENH_VAR_AREA : PIT_RECON_RESP_VAR_AREA;
            // Cleared inside the loop, because a pass may end in continue after filling part of
            // these records.
            memset(attrib, 0, sizeof *attrib);
            memset(baseAttrib, 0, sizeof *baseAttrib);
            memset(serverAttrib, 0, sizeof *serverAttrib);
            *action = cuGetU8(verb, 4);
            hl[0] = ll[0] = '\0';
            cuExtractVchar(KIND_HL_NAME, verb, verb + 5, verb + varArea, hl, hlSize, session,
                           codeSetType, type, "hl");
            // One byte stays free for the delimiter that moves to ll.
            cuExtractVchar(KIND_LL_NAME, verb, verb + 9, verb + varArea, ll, llSize - 1, session,
                           codeSetType, type, "ll");
            size_t n = strlen(hl);
            // The last character of hl tells which delimiter is in use: for "/a/" n is 3 and
            // hl[2], a '/', is passed. An empty hl has no last character, so '/' stands in for it.
            cuExtractSlashHack(hl, ll, n > 0 ? hl[n - 1] : '/', type);
            serverAttrib->objId = cuGetU64(verb, 13, 17);
            readOrder(verb, {21, 25, 29, 33, 37}, serverAttrib->restoreOrder);
            bool delta = false;
            if (enhanced) {
                serverAttrib->objType = cuGetU8(verb, 45);
                serverAttrib->groupType = cuGetU8(verb, 46);
                serverAttrib->groupObjId = cuGetU64(verb, 47, 51);
                // Both conditions must hold. Otherwise baseRestoreOrder and baseAttrib stay zero,
                // and the base's record at 75 is not looked at.
                delta = serverAttrib->groupType == 1 && serverAttrib->objType == 9;
                if (delta)
                    readOrder(verb, {55, 59, 63, 67, 71}, serverAttrib->baseRestoreOrder);
            }
            // Names, object id and order are already filled at this point, but attrib stays
            // cleared and caseSensitive is not written.
            if (*action == PIT_ACTION_NO_ATTRIBUTES)
                return 0;
            rc = readObjInfo(verb, 41, varArea, attrib);
            if (rc == NETATTRIB_RC_UNKNOWN_FORMAT) {
                trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20729, fsID, hl, ll);
                continue;
            }
            // A plain response is complete here. Case sensitivity, name conversion and the base
            // record belong to the enhanced layout alone.
            if (rc != 0 || !enhanced)
                return rc;
            if (caseSensitive != nullptr)
                *caseSensitive =
                    static_cast<uint8_t>(fioFsIsCaseSensitive(attrib->fsType, nullptr, 0));
            if (type != ctCLAPI) {
                uint16_t length = 0;
                // The raw bytes of the same field are fetched a second time, since readObjInfo
                // gives back only the decoded record and CnvtName takes the encoded one.
                const uint8_t *info = cuGetVcharData(verb, 41, varArea, &length);
                CnvtName(info, length, hl, ll, attrib->os);
            }
            if (delta) {
                rc = readObjInfo(verb, 75, varArea, baseAttrib);
                // An unreadable base drops the whole entry, although the object's own attributes
                // were decoded; a delta is not handed out without its base.
                if (rc == NETATTRIB_RC_UNKNOWN_FORMAT) {
                    trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20729, fsID, hl, ll);
                    continue;
                }
            }
            return rc;
        } catch (int thrown) {
            TRACE(TR_VERBINFO, "cuGetPitReconQryResp: caught %d\n", thrown);
            return thrown;
        }
    }
}

// Answers Confirm verbs on its own and returns at the first description or at the end of the list.
// insDate, descrVersion and codeSetType are written without a null test, unlike the text buffers
// and fsId.
int cuGetArchDescQryResp(Sess_o *session, char *descr, uint32_t descrSize, char *fsName,
                         uint32_t fsNameSize, uint32_t *fsId, char *owner, uint32_t ownerSize,
                         nfDate *insDate, uint8_t *descrVersion, int acceptConfirm,
                         uint8_t *codeSetType) {
    const cliType_t type = cuGetClientType(session);
    // Declared outside the loop, because the Confirm and the EndTxn arrive in different passes.
    bool refused = false;
    *codeSetType = 0;
    for (;;) {
        uint8_t *verb = nullptr;
        int rc = session->sessRecvVerb(&verb);
        if (rc != 0)
            return rc;
        try {
            const uint32_t code = cuGetVerbCode(verb);
            if (code == vc::Confirm) {
                const uint8_t answer = acceptConfirm == 1 ? CONFIRM_YES : CONFIRM_NO;
                if (answer == CONFIRM_NO)
                    refused = true;
                rc = cuConfirmResp(session, answer, 0);
                if (rc != 0)
                    return rc;
                continue;
            }
            if (code == vc::EndTxn) {
                rc = cuListEnd(verb, "cuGetArchDescQryResp", 20725);
                // Only a normal end is turned into the refusal code. With refused set, 121 becomes
                // 907, while an aborted list keeps the server's reason.
                return rc == CU_RC_END_OF_LIST && refused ? CU_RC_CONFIRM_WAS_REFUSED : rc;
            }
            if (code != vc::ArchDescQryResp)
                return cuOutOfSequence(verb, "cuGetArchDescQryResp", 20726);
            const uint32_t va = ARCH_DESC_RESP_VAR_AREA;
            // One row per text field: its kind, the offset of its slot, and the buffer with its
            // size. Another text needs only another row.
            struct {
                uint8_t kind;
                uint32_t field;
                char *dest;
                uint32_t size;
                const char *name;
            } texts[] = {{KIND_DESCRIPTION, 4, descr, descrSize, "descr"},
                         {KIND_FS_NAME, 8, fsName, fsNameSize, "fsName"},
                         {KIND_OWNER, 16, owner, ownerSize, "owner"}};
            for (auto &t : texts) {
                if (t.dest == nullptr || t.size == 0)
                    continue;
                t.dest[0] = '\0';
                cuExtractVchar(t.kind, verb, verb + t.field, verb + va, t.dest, t.size, session, 0,
                               type, t.name);
            }
            const uint32_t id = cuGetU32(verb, 12);
            if (fsId != nullptr)
                *fsId = id;
            cuGetDate(verb, 20, insDate);
            *descrVersion = cuGetU8(verb, 27);
            return 0;
        } catch (int thrown) {
            TRACE(TR_VERBINFO, "cuGetArchDescQryResp: caught %d\n", thrown);
            return thrown;
        }
    }
}

int cuDedupChunkQry(Sess_o *session, const uint8_t *digest, uint8_t digestLength,
                    uint32_t chunkLength, const char *storagePool) {
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, DEDUP_CHUNK_QRY_VAR_AREA))
        return SM_RC_NO_BUFFER;
    b.verb[12] = 1;
    // The reply's reader needs to know where the data begins; it is where the fixed part ends, as
    // the last slot at 23 takes four bytes and 23 + 4 = 27.
    SetTwo(b.verb + 13, DEDUP_CHUNK_QRY_VAR_AREA);
    // The digest is added before the pool name although its slot comes later, which gives the data
    // order the verb has. A null digest goes out as an empty field.
    int rc = cuBuildAddBin(&b, 23, digest, digest != nullptr ? digestLength : 0);
    if (rc == 0)
        rc = cuObjAddText(&b, 15, KIND_PLAIN, ENC_PLAIN, storagePool, session,
                          cuGetClientType(session));
    if (rc != 0)
        return rc;
    SetFour(b.verb + 19, chunkLength);
    return cuObjSend(session, &b, vc::DedupChunkQry, "cuDedupChunkQry", "DedupChunkQry");
}

int cuGetDedupChunkQryResp(Sess_o *session, uint8_t *digest, uint8_t digestSize,
                           uint32_t *chunkLength, uint8_t *found) {
    *found = 0;
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0)
        return rc;
    try {
        // Only a positive answer lets the caller skip the chunk; whatever
        // else comes back (an EndTxn, another verb, found 0) means the
        // chunk is sent again, which costs bytes but never loses data.
        const uint32_t code = cuGetVerbCode(verb);
        if (code != vc::DedupChunkQryResp) {
            TRACE(TR_VERBINFO, "cuGetDedupChunkQryResp: verb 0x%x taken as not found\n",
                  unsigned(code));
            return 0;
        }
        // The byte is passed on as received, so callers should test found against zero.
        const uint8_t isFound = cuGetU8(verb, 23);
        if (isFound == 0)
            return 0;
        const uint16_t dataOffset = cuGetU16(verb, 13);
        // The found flag at 23 is the last fixed byte, so data can begin at 24 at the earliest. An
        // offset of 23 would make the flag part of the digest.
        if (dataOffset < 24)
            throw CU_RC_INVALID_FIELD;
        // Runs before found is set: if the digest field is refused here, the caller still sees
        // found 0.
        cuVchar2Mem(verb, verb + 19, verb + dataOffset, digest, digestSize, "SHAvalue");
        *chunkLength = cuGetU32(verb, 15);
        *found = isFound;
        return 0;
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "cuGetDedupChunkQryResp: caught %d\n", thrown);
        return thrown;
    }
}
