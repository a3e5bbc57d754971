// Backup and archive query responses.
#include "verbs/backup_resp_verbs.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <algorithm>

#include "fileio/file_attrib.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "options/policy.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "verbs/backup_verbs.h"
#include "verbs/object_build.h"
#include "verbs/query_resp_verbs.h"
#include "verbs/signon_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Turns the server's answers to backup and archive queries into the caller's names, dates, policy
// binding and attribute records. A table of field offsets for each verb form drives one shared
// reader, readCommon, and the address of the chosen table entry then decides which extra fields
// are read. The two cuGet functions loop until they have an object whose attribute record they can
// read, the end of the list or an error, while the two apicuGet functions go through apiResponse,
// which handles a single verb. An integer thrown while a verb is being read is caught in these
// functions and becomes their return code.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// One type byte followed by the high and low four-byte words of the group id: 1 + 4 + 4.
constexpr uint32_t GROUP_ENTRY_LEN = 9;
// Counts the terminating null, so allVersionsName works towards names of at most 511 characters.
constexpr size_t NAME_MAX_LEN = 512;

// Where a response verb keeps its fields; 0 for a field it does not have.
struct Layout {
    // varArea is where the fixed part of the verb ends and its variable data begins. A text or
    // binary field such as hl is a four-byte slot in the fixed part that is resolved against
    // varArea.
    uint32_t code, varArea;
    uint32_t fsID, objType, hl, ll, copyGroup, mgmtClass, owner, idHi;
    // The index matches ServerAttrib::restoreOrder. BackQryResp and ArchQryResp carry just two
    // words, which go to slots 3 and 4 and leave slots 0 to 2 untouched.
    uint32_t order[5];
    uint32_t media, state, ins, exp, descr, objInfo;
};

const Layout kBackQryResp = {vc::BackQryResp, 66, 4, 8, 9, 13, 17, 21, 25, 29,
                             {0, 0, 0, 37, 41}, 45, 46, 47, 54, 0, 62};
const Layout kBackEnh2 = {vc::BackQryRespEnhanced2, 94, 4, 8, 9, 13, 17, 21, 25, 29,
                          {37, 41, 45, 49, 53}, 57, 58, 59, 66, 0, 74};
const Layout kBackEnh3 = {vc::BackQryRespEnhanced3, 131, 4, 8, 9, 13, 17, 21, 25, 29,
                          {37, 41, 45, 49, 53}, 57, 58, 59, 66, 0, 74};
// This form carries no file space number, object type, object id, state, media class, restore
// order or expiry date. Their offsets are 0, so readCommon leaves the matching outputs as they
// were.
const Layout kBackActive = {vc::BackActiveQryResp, 36, 0, 0, 4, 8, 12, 16, 20, 0,
                            {0, 0, 0, 0, 0}, 0, 0, 24, 0, 0, 32};
const Layout kArchQryResp = {vc::ArchQryResp, 69, 4, 8, 9, 13, 17, 21, 25, 29,
                             {0, 0, 0, 37, 41}, 45, 0, 46, 53, 60, 65};
const Layout kArchEnh2 = {vc::ArchQryRespEnhanced2, 97, 4, 8, 9, 13, 17, 21, 25, 29,
                          {37, 41, 45, 49, 53}, 57, 0, 58, 65, 72, 77};

// Searches the backup or the archive forms by verb code, so an archive response arriving during a
// backup query gives null and is treated as out of sequence. Callers compare the result with the
// address of a table entry, so it has to point at the constants themselves and not at copies.
const Layout *layoutOf(uint32_t code, bool archive) {
    static const Layout *const backup[] = {&kBackQryResp, &kBackEnh2, &kBackEnh3, &kBackActive};
    static const Layout *const arch[] = {&kArchQryResp, &kArchEnh2};
    if (archive) {
        for (const Layout *l : arch)
            if (l->code == code)
                return l;
    } else {
        for (const Layout *l : backup)
            if (l->code == code)
                return l;
    }
    return nullptr;
}

// The fields every response shares, into the caller's outputs.
void readCommon(Sess_o *session, uint8_t *verb, const Layout &l, uint32_t *fsID, char *hl,
                uint32_t hlSize, char *ll, uint32_t llSize, ServerAttrib *sa, uint8_t unicode,
                bool archive) {
    const cliType_t type = cuGetClientType(session);
    // Offset 0 can stand for a missing field because the fields in these tables start at byte 4 or
    // later.
    if (l.fsID != 0 && fsID != nullptr)
        *fsID = cuGetU32(verb, l.fsID);
    if (l.objType != 0)
        sa->objType = cuGetU8(verb, l.objType);
    // Both names are read or neither is, since the delimiter step below works on the pair. llSize
    // must exceed 1 because one byte is held back from the extraction.
    if (hl != nullptr && hlSize > 0 && ll != nullptr && llSize > 1) {
        hl[0] = ll[0] = '\0';
        cuExtractVchar(KIND_HL_NAME, verb, verb + l.hl, verb + l.varArea, hl, hlSize, session,
                       unicode, type, "hl");
        // One byte of ll stays free for the delimiter that comes back to it.
        cuExtractVchar(KIND_LL_NAME, verb, verb + l.ll, verb + l.varArea, ll, llSize - 1, session,
                       unicode, type, "ll");
        // The last character of hl tells cuExtractSlashHack which delimiter is in use; an empty hl
        // falls back to '/'. For hl "/home/" the character passed is the final '/'.
        size_t n = strlen(hl);
        cuExtractSlashHack(hl, ll, n > 0 ? hl[n - 1] : '/', type);
    }
    // The low word of the id directly follows the high word, so one offset is enough for both.
    if (l.idHi != 0)
        sa->objId = cuGetU64(verb, l.idHi, l.idHi + 4);
    // Archive forms have no state byte and count as state 1. A backup form without one keeps the
    // value the caller's record already had.
    sa->objState = archive ? 1 : (l.state != 0 ? cuGetU8(verb, l.state) : sa->objState);
    for (int i = 0; i < 5; i++)
        if (l.order[i] != 0)
            sa->restoreOrder[i] = cuGetU32(verb, l.order[i]);
    if (l.media != 0)
        sa->mediaClass = cuGetU8(verb, l.media);
    // No test for 0 is needed here, as all six layouts have an insertion date.
    cuGetDate(verb, l.ins, &sa->insDate);
    if (l.exp != 0)
        cuGetDate(verb, l.exp, &sa->expDate);
}

// Ties an attribute record to the class and copy group numbers the server sent. mcP is a lookup in
// the session's policy and is null when the session has none. Of bindInfo, just the state bits are
// replaced; the other bits survive.
void bindPolicy(Attrib *a, Sess_o *session, uint32_t mcNum, uint32_t cgNum, const nfDate &date,
                psqCallType callType) {
    a->mcNum = mcNum;
    a->cgNum = cgNum;
    a->mcP = session->policy != nullptr ? psqGetMC_N(session->policy, mcNum, callType) : nullptr;
    a->insDate = date;
    a->bindInfo = static_cast<uint8_t>((a->bindInfo & ~ATTRIB_BIND_STATE_MASK) |
                                       ATTRIB_BIND_FROM_SERVER);
}

const uint8_t *vbin(uint8_t *verb, uint32_t field, uint32_t varArea, uint16_t *length) {
    return cuGetVcharData(verb, field, varArea, length);
}

// The group information of BackQryRespEnhanced3: 102 without memory.
int readGroupInfo(uint8_t *verb, ServerAttrib *sa) {
    // Entries are fixed in size, so the byte length gives the count and a partial entry at the end
    // is ignored: 20 bytes give 2 entries. An empty field leaves groupInfo as it was. On success
    // the array belongs to whoever holds sa.
    uint16_t length = 0;
    const uint8_t *p = vbin(verb, 113, BACK_QRY_RESP_ENH3_VAR_AREA, &length);
    const uint32_t count = length / GROUP_ENTRY_LEN;
    if (count == 0)
        return 0;
    sa->groupInfo = static_cast<groupInfoEntry *>(VUD_CALLOC(count, sizeof(groupInfoEntry)));
    if (sa->groupInfo == nullptr)
        return CU_RC_NOMEM;
    // The cast cannot lose anything: a 16-bit length holds at most 65535 / 9 = 7281 entries.
    sa->groupInfoCount = static_cast<uint16_t>(count);
    for (uint32_t i = 0; i < count; i++, p += GROUP_ENTRY_LEN) {
        sa->groupInfo[i].groupType = p[0];
        // The high word comes first, so the words 1 and 2 give the id 0x100000002. The cast to 64
        // bits must come before the shift.
        sa->groupInfo[i].groupId = uint64_t(GetFour(p + 1)) << 32 | GetFour(p + 5);
        TRACE(TR_VERBINFO, " i = %d group Type %d ID %lu %lu\n", int(i), p[0],
              static_cast<unsigned long>(GetFour(p + 1)),
              static_cast<unsigned long>(GetFour(p + 5)));
    }
    return 0;
}

// Resets the pointer and the count as well, so a second call on the same record does nothing.
void freeGroupInfo(ServerAttrib *sa) {
    if (sa->groupInfo != nullptr)
        VUD_FREE(sa->groupInfo);
    sa->groupInfo = nullptr;
    sa->groupInfoCount = 0;
}

// The name of one version among all: "name-SM[date]ext", kept within 512.
void allVersionsName(char *ll, uint32_t llSize, const nfDate &d) {
    // The extension runs from the last dot and is repeated after the stamp, while the name itself
    // stays whole. "a.txt" stored on 31 January 2024 at 12:05:09 becomes
    // "a.txt-SM[20240131120509].txt".
    std::string name = ll;
    size_t dot = name.rfind('.');
    std::string ext = dot != std::string::npos ? name.substr(dot) : "";
    // The year is kept as two bytes, high byte first: 0x07 and 0xE8 give 2024.
    int year = d.year[0] << 8 | d.year[1];
    char out[NAME_MAX_LEN + 64];
    // The 20 is the stamp's 19 characters, "-SM[" with 14 digits and "]", plus the terminating
    // null. The shortened form adds "..." and so reserves 23. A 500-character name with a
    // 4-character extension is cut to 512 - 23 - 4 = 485, and the result has 485 + 3 + 19 + 4 =
    // 511 characters.
    if (name.size() + ext.size() + 20 >= NAME_MAX_LEN) {
        name.resize(std::min(name.size(), NAME_MAX_LEN - 23 - ext.size()));
        snprintf(out, sizeof out, "%s...-SM[%4d%02d%02d%02d%02d%02d]%s", name.c_str(), year,
                 d.month, d.day, d.hour, d.minute, d.second, ext.c_str());
    } else {
        snprintf(out, sizeof out, "%s-SM[%4d%02d%02d%02d%02d%02d]%s", name.c_str(), year, d.month,
                 d.day, d.hour, d.minute, d.second, ext.c_str());
    }
    // The result goes back into the caller's buffer and is cut short if llSize is smaller than the
    // new name needs.
    snprintf(ll, llSize, "%s", out);
}

} // namespace

int cuGetBackQryResp(Sess_o *session, uint32_t *fsID, char *hl, uint32_t hlSize, char *ll,
                     uint32_t llSize, Attrib *attrib, Attrib *baseAttrib,
                     ServerAttrib *serverAttrib, uint8_t codeSetType, const backQryExtra &extra) {
    static const char fn[] = "cuGetBackQryResp";
    // Set before anything can fail, so the caller finds 0 on an early return and for the active
    // form, which has no media class.
    if (extra.mediaClass != nullptr)
        *extra.mediaClass = 0;
    const cliType_t type = cuGetClientType(session);
    for (;;) {
        // Cleared on each pass so that a skipped object leaves nothing behind in the next one's
        // records. This also drops any groupInfo pointer in serverAttrib, so an array from an
        // earlier call must be released or taken over before the record is used again.
        memset(attrib, 0, sizeof *attrib);
        if (baseAttrib != nullptr)
            memset(baseAttrib, 0, sizeof *baseAttrib);
        memset(serverAttrib, 0, sizeof *serverAttrib);
        uint8_t *verb = nullptr;
        int rc = session->sessRecvVerb(&verb);
        if (rc != 0)
            return rc;
        try {
            const uint32_t code = cuGetVerbCode(verb);
            if (code == vc::EndTxn)
                return cuListEnd(verb, fn, 20731);
            const Layout *l = layoutOf(code, false);
            if (l == nullptr)
                return cuOutOfSequence(verb, fn, 20732);
            const bool active = l == &kBackActive, enh3 = l == &kBackEnh3;
            // The active form knows too little to fill a server record. Its insertion date lands
            // in scratch, from where bindPolicy takes it, and the caller's serverAttrib stays
            // zeroed.
            ServerAttrib scratch{};
            ServerAttrib *sa = active ? &scratch : serverAttrib;
            readCommon(session, verb, *l, active ? nullptr : fsID, hl, hlSize, ll, llSize, sa,
                       codeSetType, false);
            if (extra.mediaClass != nullptr && !active)
                *extra.mediaClass = sa->mediaClass;
            bool delta = false;
            if (enh3) {
                sa->groupType = cuGetU8(verb, 78);
                sa->groupObjId = cuGetU64(verb, 79, 83);
                if (extra.groupLeader != nullptr)
                    *extra.groupLeader = cuGetU8(verb, 111);
                // The base object's fields are read when the group type and object type match and
                // the caller supplied a record for the base. Later steps test delta before they
                // touch baseAttrib.
                delta = sa->groupType == 1 && sa->objType == 9 && baseAttrib != nullptr;
                if (delta)
                    for (int i = 0; i < 5; i++)
                        sa->baseRestoreOrder[i] = cuGetU32(verb, 87 + 4 * i);
                if (extra.wantGroupInfo && session->sessTestFuncMap(FUNC_EVENT_POLICY)) {
                    // A failure here means the allocation gave null, so there is no array to free
                    // before returning.
                    rc = readGroupInfo(verb, sa);
                    if (rc != 0)
                        return rc;
                }
            }
            const uint32_t mcNum = cuGetU32(verb, l->mgmtClass), cgNum = cuGetU32(verb, l->copyGroup);
            bindPolicy(attrib, session, mcNum, cgNum, sa->insDate, psqOtherNode);
            uint16_t infoLength = 0;
            const uint8_t *info = vbin(verb, l->objInfo, l->varArea, &infoLength);
            if (enh3 && extra.depAttrs != nullptr && extra.depAttrsLength != nullptr) {
                // Signed arithmetic matters: an attribute record shorter than its header gives a
                // negative need, which is refused just like a buffer that is too small. The upper
                // bound is the caller's 16-bit length, so the cast back below cannot overflow.
                const int need = int(infoLength) - int(NETATTRIBHDR_LEN);
                if (need < 0 || need > *extra.depAttrsLength) {
                    TRACE(TR_VERBINFO, "insufficient buffer (%u vs. %u)\n", unsigned(need),
                          unsigned(*extra.depAttrsLength));
                    freeGroupInfo(sa);
                    return CU_RC_INVALID_FIELD;
                }
                memcpy(extra.depAttrs, info + NETATTRIBHDR_LEN, size_t(need));
                *extra.depAttrsLength = static_cast<int16_t>(need);
            }
            if (delta) {
                // The base shares the object's class and copy group but gets the lowest possible
                // date, not this object's insertion date.
                nfDate lowest;
                dateSetMinusInfinite(&lowest);
                bindPolicy(baseAttrib, session, mcNum, cgNum, lowest, psqOtherNode);
            }
            rc = NetToAttrib(attrib, info, infoLength);
            uint16_t baseLength = 0;
            const uint8_t *baseInfo = nullptr;
            if (rc == 0 && delta) {
                baseInfo = vbin(verb, 107, BACK_QRY_RESP_ENH3_VAR_AREA, &baseLength);
                rc = NetToAttrib(baseAttrib, baseInfo, baseLength);
            }
            // An unknown format in either the object's or the base's record skips the whole
            // object: it is logged and the next verb is received. Other errors end the call.
            if (rc == NETATTRIB_RC_UNKNOWN_FORMAT) {
                trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, active ? 20727 : 20729,
                               fsID != nullptr ? *fsID : 0u, hl != nullptr ? hl : "",
                               ll != nullptr ? ll : "");
                // The array has to go before the next pass, whose memset would lose the pointer to
                // it.
                freeGroupInfo(sa);
                continue;
            }
            if (rc != 0) {
                freeGroupInfo(sa);
                return rc;
            }
            // Depends on attrib->fsType, so it has to follow NetToAttrib.
            if (extra.caseSensitive != nullptr)
                *extra.caseSensitive =
                    static_cast<uint8_t>(fioFsIsCaseSensitive(attrib->fsType, nullptr, 0));
            if (type != ctCLAPI) {
                CnvtName(info, infoLength, hl, ll, attrib->os);
                if (delta)
                    CnvtName(baseInfo, baseLength, hl, ll, baseAttrib->os);
            }
            // Runs after CnvtName so that the conversion works on the server's name and not on the
            // one with the date stamp.
            if (TEST_GETALLVERSIONS.set && enh3 && sa->objType == 1 && ll != nullptr)
                allVersionsName(ll, llSize, sa->insDate);
            TRACE(TR_VERBINFO, "           maximum objInfoSize supported: %d\n", 1536);
            TRACE(TR_VERBINFO, "           objInfoSize: %d\n", infoLength);
            return 0;
        } catch (int thrown) {
            TRACE(TR_VERBINFO, "%s: caught %d\n", fn, thrown);
            // sa is out of scope here, but group information is read just for
            // BackQryRespEnhanced3, where sa is serverAttrib itself. In the other forms the
            // pointer is still null from the memset.
            freeGroupInfo(serverAttrib);
            return thrown;
        }
    }
}

int cuGetArchQryResp(Sess_o *session, uint32_t *fsID, char *hl, uint32_t hlSize, char *ll,
                     uint32_t llSize, Attrib *attrib, ServerAttrib *serverAttrib, char *descr,
                     uint32_t descrSize, uint8_t codeSetType, uint8_t *mediaClass) {
    static const char fn[] = "cuGetArchQryResp";
    if (mediaClass != nullptr)
        *mediaClass = 0;
    const cliType_t type = cuGetClientType(session);
    // Same loop as in cuGetBackQryResp, without base objects or group information, so no path here
    // has an array to free.
    for (;;) {
        memset(attrib, 0, sizeof *attrib);
        memset(serverAttrib, 0, sizeof *serverAttrib);
        uint8_t *verb = nullptr;
        int rc = session->sessRecvVerb(&verb);
        if (rc != 0)
            return rc;
        try {
            const uint32_t code = cuGetVerbCode(verb);
            if (code == vc::EndTxn)
                return cuListEnd(verb, fn, 20725);
            const Layout *l = layoutOf(code, true);
            if (l == nullptr)
                return cuOutOfSequence(verb, fn, 20726);
            readCommon(session, verb, *l, fsID, hl, hlSize, ll, llSize, serverAttrib, codeSetType,
                       true);
            if (mediaClass != nullptr)
                *mediaClass = serverAttrib->mediaClass;
            // The shorter archive form has no such bytes: its variable area already starts at 69.
            // Both values stay 0 from the memset there.
            if (l == &kArchEnh2) {
                serverAttrib->retentionInitiated = cuGetU8(verb, 81);
                serverAttrib->objHeld = cuGetU8(verb, 82);
            }
            bindPolicy(attrib, session, cuGetU32(verb, l->mgmtClass),
                       cuGetU32(verb, l->copyGroup), serverAttrib->insDate, psqOtherNode);
            uint16_t infoLength = 0;
            const uint8_t *info = vbin(verb, l->objInfo, l->varArea, &infoLength);
            rc = NetToAttrib(attrib, info, infoLength);
            if (rc == NETATTRIB_RC_UNKNOWN_FORMAT) {
                trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20721,
                               fsID != nullptr ? *fsID : 0u, hl != nullptr ? hl : "",
                               ll != nullptr ? ll : "");
                continue;
            }
            if (rc != 0)
                return rc;
            // Read once the attribute record is known to be readable, so a skipped object does not
            // overwrite the caller's description.
            if (descr != nullptr && descrSize > 0) {
                descr[0] = '\0';
                cuExtractVchar(KIND_DESCRIPTION, verb, verb + l->descr, verb + l->varArea, descr,
                               descrSize, session, codeSetType, type, "descr");
            }
            if (type != ctCLAPI)
                CnvtName(info, infoLength, hl, ll, attrib->os);
            if (TEST_GETALLVERSIONS.set && l == &kArchEnh2 && ll != nullptr)
                allVersionsName(ll, llSize, serverAttrib->insDate);
            return 0;
        } catch (int thrown) {
            TRACE(TR_VERBINFO, "%s: caught %d\n", fn, thrown);
            return thrown;
        }
    }
}

namespace {

// One verb for the programming interface.
int apiResponse(Sess_o *session, bool archive, uint32_t *fsID, char *hl, uint32_t hlSize,
                char *ll, uint32_t llSize, ApiReturnAttrib *ret, ServerAttrib *sa,
                ApiQueryResp *resp, uint8_t codeSetType, char *descr, uint32_t descrSize,
                ApiReturnAttrib *baseRet, uint8_t *groupLeader, uint8_t *tocStatus,
                bool wantGroupInfo) {
    const char *fn = archive ? "apicuGetArchQryResp" : "apicuGetBackQryResp";
    const char *name = archive ? "cuGetArchQryResp" : "cuGetBackQryResp";
    // Unlike the file client's functions, this one does not clear the caller's records. A field
    // the verb form lacks keeps its old value, and an attribute record of unknown format is
    // returned as an error instead of being skipped.
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        TRACE(TR_API, "%s: sessP->sessRecvVerb rc = %d\n", fn, rc);
        return rc;
    }
    try {
        const uint32_t code = cuGetVerbCode(verb);
        if (code == vc::EndTxn)
            return cuListEnd(verb, name);
        const Layout *l = layoutOf(code, archive);
        if (l == nullptr)
            return cuOutOfSequence(verb, name);
        const cliType_t type = cuGetClientType(session);
        resp->owner[0] = '\0';
        cuExtractVchar(KIND_OWNER, verb, verb + l->owner, verb + l->varArea, resp->owner,
                       sizeof resp->owner, session, codeSetType, type, "owner");
        readCommon(session, verb, *l, fsID, hl, hlSize, ll, llSize, sa, codeSetType, archive);
        resp->mcNum = cuGetU32(verb, l->mgmtClass);
        resp->cgNum = cuGetU32(verb, l->copyGroup);
        resp->mcP = session->policy != nullptr
                        ? psqGetMC_N(session->policy, resp->mcNum, psqOwnNode)
                        : nullptr;
        resp->insDate = sa->insDate;
        resp->bindInfo = static_cast<uint8_t>((resp->bindInfo & ~ATTRIB_BIND_STATE_MASK) |
                                              ATTRIB_BIND_FROM_SERVER);
        resp->mediaClass = sa->mediaClass;
        if (archive && descr != nullptr && descrSize > 0) {
            descr[0] = '\0';
            cuExtractVchar(KIND_DESCRIPTION, verb, verb + l->descr, verb + l->varArea, descr,
                           descrSize, session, codeSetType, type, "descr");
        }
        uint16_t infoLength = 0;
        const uint8_t *info = vbin(verb, l->objInfo, l->varArea, &infoLength);
        rc = ApiNetToAttrib(ret, info, infoLength);
        if (rc == NETATTRIB_RC_UNKNOWN_FORMAT)
            TRACE(TR_API, "%s: unknown objInfo header format:%lx,%s,%s\n", name,
                  static_cast<unsigned long>(infoLength > 0 ? info[0] : 0), hl != nullptr ? hl : "",
                  ll != nullptr ? ll : "");
        if (rc != 0)
            return rc;
        // ApiNetToAttrib fills ret, so the estimate can be copied only after it has succeeded.
        resp->sizeEstimate = ret->sizeEstimate;
        if (l == &kArchEnh2) {
            TRACE(TR_API_DETAIL, "cuGetArchQryResp: ver3 server using ArchQryRespEnhanced2 \n");
            sa->retentionInitiated = cuGetU8(verb, 81);
            sa->objHeld = cuGetU8(verb, 82);
        }
        if (l == &kBackEnh2 || l == &kBackEnh3)
            TRACE(TR_API_DETAIL, "cuGetBackQryResp: ver3 server using BackQryRespEnhanced2 \n");
        if (l == &kBackEnh3) {
            sa->groupObjId = cuGetU64(verb, 79, 83);
            if (groupLeader != nullptr)
                *groupLeader = cuGetU8(verb, 111);
            if (wantGroupInfo && session->sessTestFuncMap(FUNC_EVENT_POLICY)) {
                rc = readGroupInfo(verb, sa);
                if (rc != 0)
                    return rc;
            }
            // This interface picks out objects with a base by object type 13 or 14, where
            // cuGetBackQryResp tests group type 1 with object type 9. The restore order is stored
            // even if the caller passes no baseRet.
            if (sa->objType == 13 || sa->objType == 14) {
                for (int i = 0; i < 5; i++)
                    sa->baseRestoreOrder[i] = cuGetU32(verb, 87 + 4 * i);
                uint16_t baseLength = 0;
                const uint8_t *baseInfo = vbin(verb, 107, BACK_QRY_RESP_ENH3_VAR_AREA, &baseLength);
                if (baseLength != 0 && baseRet != nullptr) {
                    rc = ApiNetToAttrib(baseRet, baseInfo, baseLength);
                    if (rc != 0) {
                        TRACE(TR_API, "%s: unknown Base objInfo header format:%lx,%s,%s\n", name,
                              static_cast<unsigned long>(baseInfo[0]), hl != nullptr ? hl : "",
                              ll != nullptr ? ll : "");
                        return rc;
                    }
                }
            }
            // Without the server function *tocStatus is left alone, so the caller should give it a
            // starting value.
            if (tocStatus != nullptr && session->sessTestFuncMap(FUNC_EVENT_POLICY))
                *tocStatus = cuGetU8(verb, 112);
        }
        return 0;
    } catch (int thrown) {
        TRACE(TR_API, "%s: caught %d\n", fn, thrown);
        return thrown;
    }
}

} // namespace

// Passes no description buffer, as backup responses carry no description.
int apicuGetBackQryResp(Sess_o *session, uint32_t *fsID, char *hl, uint32_t hlSize, char *ll,
                        uint32_t llSize, ApiReturnAttrib *ret, ServerAttrib *serverAttrib,
                        ApiQueryResp *resp, uint8_t codeSetType, ApiReturnAttrib *baseRet,
                        uint8_t *groupLeader, uint8_t *tocStatus, bool wantGroupInfo) {
    return apiResponse(session, false, fsID, hl, hlSize, ll, llSize, ret, serverAttrib, resp,
                       codeSetType, nullptr, 0, baseRet, groupLeader, tocStatus, wantGroupInfo);
}

// Passes null for the base record, leader and table-of-contents status, which belong to
// BackQryRespEnhanced3.
int apicuGetArchQryResp(Sess_o *session, uint32_t *fsID, char *hl, uint32_t hlSize, char *ll,
                        uint32_t llSize, ApiReturnAttrib *ret, ServerAttrib *serverAttrib,
                        char *descr, uint32_t descrSize, ApiQueryResp *resp,
                        uint8_t codeSetType) {
    return apiResponse(session, true, fsID, hl, hlSize, ll, llSize, ret, serverAttrib, resp,
                       codeSetType, descr, descrSize, nullptr, nullptr, nullptr, false);
}
