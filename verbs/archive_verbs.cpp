// Archive verbs.
#include "verbs/archive_verbs.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "fileio/file_spec.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "options/policy.h"
#include "platform/wire_fields.h"
#include "session/session_control.h"
#include "session/session_object.h"
#include "verbs/backup_verbs.h"
#include "verbs/object_build.h"
#include "verbs/signon_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Builds the client's archive requests, such as insert, query, update, rename, delete and signal,
// and sends them over a session. Each function checks what it needs, starts a verb with
// cuObjBuildBegin, writes fixed fields at byte offsets from the verb's start, appends variable
// data and hands the verb to cuObjSend. An appended item is described by a slot in the fixed part,
// so offsets and the size given to cuObjBuildBegin must agree. The first append that fails stops
// the later ones and the send; fixed fields may still be written after it, but that verb is never
// sent.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Returned when cuObjBuildBegin cannot start a verb; nothing has been sent at that point.
constexpr int NO_BUFFER = -72;
constexpr int BAD_ARGUMENT = 109;
// The ATTR_ values are attribute numbers for the session's getters: the first two are read as
// strings, ATTR_GROUP_LIMIT as a 16-bit number.
constexpr uint8_t ATTR_NODE = 5;
constexpr uint8_t ATTR_PLATFORM = 7;
constexpr uint8_t ATTR_GROUP_LIMIT = 25;
// The owner pattern that matches every owner.
const char kAnyOwner[] = "*";

const char *orEmpty(const char *text) {
    return text != nullptr ? text : "";
}

// The file-space name of the normalized insert.
const char *insertFsName(const fileSpec_t *spec) {
    // The order decides which name goes out: the HFS name if the flag is 1 and a name is given,
    // then fsServerCorr, then fs. An empty result matters to cuArchIns, which then cannot use a
    // normalized form.
    if (spec->bIsMacHfsFS == 1 && cuObjGiven(spec->macHfsFsName))
        return spec->macHfsFsName;
    if (cuObjGiven(spec->fsServerCorr))
        return spec->fsServerCorr;
    return orEmpty(spec->fs);
}

char delimiterOf(const fileSpec_t *spec) {
    // A specification without a delimiter gets '/', so the name rule never receives a zero
    // character.
    return spec->dirDelimiter != '\0' ? spec->dirDelimiter : '/';
}

// A null date leaves the field as cuObjBuildBegin left it. The queries place dates seven bytes
// apart (34, 41, 48, 55), so nfDate must stay seven bytes long or a copy would run into the next
// field.
void putDate(uint8_t *verb, uint32_t at, const nfDate *date) {
    if (date != nullptr)
        memcpy(verb + at, date, sizeof(nfDate));
}

} // namespace

// Sends one of three layouts. ArchIns carries the numeric file space, class and copy group ids;
// ArchInsNorm, in version 2 or 0, carries names instead, looked up in the session and its policy.
// The numeric ids must be non-zero for all three, because they are checked before the layout is
// chosen.
int cuArchIns(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t mgmtClass,
              uint32_t copyGroup, const char *owner, const char *descr, const uint8_t *objInfo,
              uint32_t objInfoLength, uint64_t sizeEstimate, uint8_t mountWait) {
    if (spec == nullptr || !cuObjRequired(spec->fsID, "cuArchIns", "fsID != 0") ||
        !cuObjRequired(mgmtClass, "cuArchIns", "mgmtClass != 0") ||
        !cuObjRequired(copyGroup, "cuArchIns", "copyGroup != 0"))
        return BAD_ARGUMENT;
    const char *fsName = insertFsName(spec);
    // Version 2 is preferred and needs a server that supports client encryption keys. Version 0 is
    // the second choice, and TEST_NONORMVERB rules out only that one. Without a file space name
    // both are false and the numeric ArchIns is used.
    const bool v2 = session->sessTestFuncMap(FUNC_CLIENT_ENCR_KEY) && fsName[0] != '\0';
    const bool v0 = !v2 && !TEST_NONORMVERB.set && fsName[0] != '\0' &&
                    session->sessTestFuncMap(FUNC_EVENT_POLICY);
    TRACE(TR_VERBINFO, "cuArchIns: fsID %u, '%s' '%s', owner '%s', descr '%s', mountWait %s, "
          "size %llu, class %u, copy group %u\n",
          spec->fsID, orEmpty(spec->hl), orEmpty(spec->ll), orEmpty(owner),
          orEmpty(descr), mountWait == 2 ? "true" : "false",
          static_cast<unsigned long long>(sizeEstimate), mgmtClass, copyGroup);
    cuVerbBuild_t b;
    // The size must belong to the same layout as the offsets written below, since appended data
    // starts where the fixed part ends.
    if (!cuObjBuildBegin(session, &b,
                         v2   ? ARCH_INS_NORM_VAR_AREA
                         : v0 ? ARCH_INS_NORM0_VAR_AREA
                              : ARCH_INS_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    cuNameRule rule;
    rule.delimiter = delimiterOf(spec);
    int rc = 0;
    if (!v2 && !v0) {
        SetFour(b.verb + 4, spec->fsID);
        b.verb[8] = objType;
        // Each name takes a four-byte slot: the high-level name at 9, the low-level name at 13,
        // and the next field follows at 17.
        rc = cuObjAddNames(&b, 9, 13, spec->hl, spec->ll, rule, session, type);
        SetFour(b.verb + 17, copyGroup);
        SetFour(b.verb + 21, mgmtClass);
        if (rc == 0)
            rc = cuObjAddText(&b, 25, KIND_OWNER, ENC_PLAIN, owner, session, type);
        if (rc == 0)
            rc = cuObjAddText(&b, 29, KIND_DESCRIPTION, ENC_PLAIN, descr, session, type);
        if (rc == 0)
            rc = cuBuildAddBin(&b, 33, objInfo, objInfo != nullptr ? objInfoLength : 0);
        // The 64-bit estimate is stored as two halves, at 37 and 41. Byte 45 is not written here;
        // mountWait belongs at 46.
        cuSetU64(b.verb, 37, 41, sizeEstimate);
        b.verb[46] = mountWait;
        // Only a failed send is logged here; a failed append returns its code without this
        // message.
        if (rc == 0 && (rc = cuObjSend(session, &b, vc::ArchIns, "cuArchIns", "ArchIns")) != 0)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20061, "cuArchIns", rc, "ArchIns");
        return rc;
    }

    // The version byte tells the two normalized layouts apart. They share the offsets up to 66;
    // the key slot from 67 on is used by version 2 alone.
    b.verb[4] = v2 ? 2 : 0;
    // Without a policy, or when a lookup finds nothing, the domain, copy group and class names are
    // passed on as null instead of failing the insert.
    PolicySet *ps =
        session->policy != nullptr ? psqGetPolHdr(session->policy, psqOwnNode) : nullptr;
    S_mclass *mc =
        session->policy != nullptr ? psqGetMC_N(session->policy, mgmtClass, psqOwnNode) : nullptr;
    const char *mcName = mc != nullptr ? mc->mcName : nullptr;
    // A class called DEFAULT, in any letter case, is replaced by the policy set's real default
    // class if the server supports it. With defMCName "MONTHLY", for example, "default" goes out
    // as MONTHLY.
    if (mcName != nullptr && strcasecmp(mcName, "DEFAULT") == 0 && ps != nullptr &&
        session->sessTestFuncMap(FUNC_DEFAULT_CLASS_NAME))
        mcName = ps->defMCName;
    rc = cuObjAddText(&b, 5, KIND_PLAIN, ENC_PLAIN, session->sessGetString(ATTR_NODE), session,
                      type);
    if (rc == 0)
        rc = cuObjAddText(&b, 9, KIND_PLAIN, ENC_PLAIN, session->sessGetString(ATTR_PLATFORM),
                          session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 13, KIND_PLAIN, ENC_PLAIN, ps != nullptr ? ps->domainName : nullptr,
                          session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 17, KIND_FS_NAME, ENC_PLAIN, fsName, session, type);
    b.verb[21] = objType;
    if (rc == 0)
        rc = cuObjAddNames(&b, 22, 26, spec->hl, spec->ll, rule, session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 30, KIND_PLAIN, ENC_PLAIN,
                          mc != nullptr && mc->arCG != nullptr ? mc->arCG->arcgName : nullptr,
                          session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 34, KIND_PLAIN, ENC_PLAIN, mcName, session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 38, KIND_OWNER, ENC_PLAIN, owner, session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 42, KIND_DESCRIPTION, ENC_PLAIN, descr, session, type);
    if (rc == 0)
        rc = cuBuildAddBin(&b, 46, objInfo, objInfo != nullptr ? objInfoLength : 0);
    cuSetU64(b.verb, 50, 54, sizeEstimate);
    b.verb[66] = mountWait;
    // The key is appended last, and only for version 2, so its slot does not disturb the layout
    // shared with version 0.
    if (rc == 0 && v2 && cuObjGiven(spec->clientEncrKey))
        rc = cuObjAddClientKey(&b, 67, session, spec->clientEncrKey);
    if (rc != 0)
        return rc;
    // The slot at 67 holds a two-byte offset, counted from the variable area, and at 69 a two-byte
    // length. cuObjSend gets the position from the verb's start: offset 40 becomes
    // ARCH_INS_NORM_VAR_AREA + 40. Version 0 passes zero for both.
    const uint32_t keyAt = v2 ? ARCH_INS_NORM_VAR_AREA + GetTwo(b.verb + 67) : 0;
    const uint32_t keyLength = v2 ? GetTwo(b.verb + 69) : 0;
    rc = cuObjSend(session, &b, vc::ArchInsNorm, "cuArchIns", "ArchInsNorm", keyAt, keyLength);
    if (rc != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20061, "cuArchIns", rc, "ArchInsNorm");
    return rc;
}

// Unlike the insert, the query requires only the file space id; a zero class or copy group is sent
// as it is.
int cuArchQry(Sess_o *session, const char *node, const fileSpec_t *spec, uint8_t objType,
              uint32_t mgmtClass, uint32_t copyGroup, const char *owner, uint8_t ordering,
              const nfDate *insLower, const nfDate *insUpper, const nfDate *expLower,
              const nfDate *expUpper, const char *descr) {
    if (spec == nullptr || !cuObjRequired(spec->fsID, "cuArchQry", "fsID != 0"))
        return BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuArchQry: fsID %u, '%s' '%s', owner '%s', descr '%s'\n", spec->fsID,
          orEmpty(spec->hl), orEmpty(spec->ll), orEmpty(owner), orEmpty(descr));
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, ARCH_QRY_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    int rc = cuObjAddNode(&b, 4, node, ENC_PLAIN, session);
    SetFour(b.verb + 8, spec->fsID);
    b.verb[12] = objType;
    cuNameRule rule;
    rule.delimiter = delimiterOf(spec);
    // Lets the file specification take part in the upper-casing decision, besides the client type.
    rule.upperWith = spec;
    // Wildcards are taken literally only when both the test flag and the specification ask for it.
    // This affects the two names alone; owner and description are still encoded as patterns.
    const bool literal = TEST_WILDCARDSARELITERALS.set && spec->bWildcardsLiteral;
    rule.hlEncoding = rule.llEncoding = literal ? ENC_PLAIN : ENC_PATTERN;
    if (rc == 0)
        rc = cuObjAddNames(&b, 13, 17, spec->hl, spec->ll, rule, session, type);
    SetFour(b.verb + 21, copyGroup);
    SetFour(b.verb + 25, mgmtClass);
    // A missing owner becomes "*", so leaving it out widens the query to every owner.
    if (rc == 0)
        rc = cuObjAddText(&b, 29, KIND_OWNER, ENC_PATTERN, cuObjGiven(owner) ? owner : kAnyOwner,
                          session, type);
    b.verb[33] = ordering;
    putDate(b.verb, 34, insLower);
    putDate(b.verb, 41, insUpper);
    putDate(b.verb, 48, expLower);
    putDate(b.verb, 55, expUpper);
    if (rc == 0)
        rc = cuObjAddText(&b, 62, KIND_DESCRIPTION, ENC_PATTERN, descr, session, type);
    if (rc == 0 && (rc = cuObjSend(session, &b, vc::ArchQry, "cuArchQry", "ArchQry")) != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20063, "cuArchQry", rc, "ArchQry");
    return rc;
}

// Looks up descriptions by node, owner and insertion date, with no file space involved. The last
// parameter is accepted but ignored.
int cuArchDescQry(Sess_o *session, const char *node, const char *owner, const nfDate *insLower,
                  const nfDate *insUpper, const char *descr, uint8_t) {
    TRACE(TR_VERBINFO, "cuArchDescQry: owner: '%s', descr: '%s'\n", orEmpty(owner),
          orEmpty(descr));
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, ARCH_DESC_QRY_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    int rc = cuObjAddNode(&b, 4, node, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, 8, KIND_DESCRIPTION, ENC_PATTERN, descr, session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 12, KIND_OWNER, ENC_PATTERN, cuObjGiven(owner) ? owner : kAnyOwner,
                          session, type);
    putDate(b.verb, 16, insLower);
    putDate(b.verb, 23, insUpper);
    // The failure line names the verb it always has.
    return rc != 0 ? rc : cuObjSend(session, &b, vc::ArchDescQry, "cuArchDescQry", "ArchQry");
}

// The two unnamed parameters are ignored; the object is identified by objId alone.
int cuArchUpd(Sess_o *session, uint8_t, uint64_t objId, uint8_t, const char *owner,
              const uint8_t *objInfo, uint32_t objInfoLength, const char *descr,
              uint16_t actionVector) {
    // Number by number: a level of 10 or more never reads as a lower one.
    if (scCompareServerLevel(session, ARCH_UPD_MIN_VERSION, ARCH_UPD_MIN_RELEASE,
                             ARCH_UPD_MIN_LEVEL, ARCH_UPD_MIN_SUBLEVEL) <= 0)
        return CU_RC_NO_SERVER_FUNC;
    TRACE(TR_VERBINFO, "cuArchUpd: objInfo %s, owner %s\n", objInfo != nullptr ? "UPDATING" : "-",
          cuObjGiven(owner) ? "UPDATING" : "-");
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, ARCH_UPD_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    cuSetU64(b.verb, 4, 8, objId);
    // The action vector goes out exactly as the caller passed it. Nothing here derives it from
    // which of owner, objInfo and descr are given, so the caller has to keep them consistent.
    SetTwo(b.verb + 12, actionVector);
    int rc = cuObjAddText(&b, 14, KIND_OWNER, ENC_PLAIN, owner, session, type);
    // A null objInfo forces the length to 0, so a stale length from the caller cannot cause a read
    // through a null pointer.
    if (rc == 0)
        rc = cuBuildAddBin(&b, 18, objInfo, objInfo != nullptr ? objInfoLength : 0);
    if (rc == 0)
        rc = cuObjAddText(&b, 22, KIND_DESCRIPTION, ENC_PATTERN, descr, session, type);
    if (rc == 0 && (rc = cuObjSend(session, &b, vc::ArchUpd, "cuArchUpd", "ArchUpd")) != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20099, "cuArchUpd", rc, "ArchUpd");
    return rc;
}

// The server's support is tested before the arguments, so an older server gives
// CU_RC_NO_SERVER_FUNC even when fsID is 0.
int cuArchRename(Sess_o *session, uint8_t, uint32_t fsID, uint8_t objType, uint64_t objId,
                 const char *newHl, const char *newLl, char delimiter) {
    if (!session->sessTestFuncMap(FUNC_LOGICAL_GROUPS))
        return CU_RC_NO_SERVER_FUNC;
    if (!cuObjRequired(fsID, "cuArchRename", "fsID != 0"))
        return BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuArchRename: fsID: %lu, objType: %s\n", static_cast<unsigned long>(fsID),
          objType == 1 ? "FILE" : objType == 2 ? "DIR" : "AGGR");
    TRACE(TR_VERBINFO, "              New Path: %s New Name: %s\n", orEmpty(newHl),
          orEmpty(newLl));
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, ARCH_RENAME_VAR_AREA))
        return NO_BUFFER;
    SetFour(b.verb + 5, fsID);
    b.verb[9] = objType;
    cuSetU64(b.verb, 10, 14, objId);
    cuNameRule rule;
    // The new names have kinds of their own, in place of the rule's defaults that the insert and
    // query use.
    rule.hlKind = KIND_NEW_HL_NAME;
    rule.llKind = KIND_NEW_LL_NAME;
    rule.delimiter = delimiter != '\0' ? delimiter : '/';
    // Upper-cased for the client type only: no file specification asks otherwise.
    std::string hl = orEmpty(newHl), ll = orEmpty(newLl);
    const cliType_t type = cuGetClientType(session);
    int rc = cuObjAddNames(&b, 18, 22, hl.c_str(), ll.c_str(), rule, session, type);
    return rc != 0 ? rc : cuObjSend(session, &b, vc::ArchRename, "cuArchRename", "ArchRename");
}

// The verb has a fixed length and no variable data: the object id is all it carries.
int cuArchDel(Sess_o *session, uint64_t objId) {
    TRACE(TR_VERBINFO, "cuArchDel: id %llu\n", static_cast<unsigned long long>(objId));
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, ARCH_DEL_LENGTH))
        return NO_BUFFER;
    cuSetU64(b.verb, 4, 8, objId);
    int rc = cuObjSend(session, &b, vc::ArchDel, "cuArchDel", "ArchDel");
    if (rc != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20055, rc);
    return rc;
}

// Sends one signal for a whole list of object ids. Arguments are checked before the server's
// support, so a bad list gives BAD_ARGUMENT on any server.
int cuSignalObj(Sess_o *session, uint8_t signalType, LinkedList_t *ids) {
    const uint32_t count = ids != nullptr ? llGetNumItems(ids) : 0;
    // A null list is refused, but an empty one passes these checks. The count is bounded by the
    // session's limit and by 0xFFFF / 8 = 8191: at eight bytes an id, 8191 ids take 65528 bytes,
    // which fits a 16-bit length, while 8192 would take 65536.
    if (ids == nullptr || signalType < SIGNAL_EVENT || signalType > SIGNAL_RELEASE ||
        count > session->sessGetUint16(ATTR_GROUP_LIMIT) || count > 0xFFFF / 8)
        return BAD_ARGUMENT;
    if (!session->sessTestFuncMap(FUNC_OBJECT_SIGNAL)) {
        TRACE(TR_VERBINFO, "cuSignalobj: server downlevel.\n");
        return CU_RC_NO_SERVER_FUNC;
    }
    // The last branch can name RELEASE without a test because the range check above has already
    // turned away values outside the signal types.
    TRACE(TR_VERBINFO, "cuSignalObj: num Objects %d signalType: >%s<\n", int(count),
          signalType == SIGNAL_EVENT ? "EVENT" : signalType == SIGNAL_HOLD ? "HOLD" : "RELEASE");
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, OBJECT_SIGNAL_VAR_AREA))
        return NO_BUFFER;
    b.verb[13] = signalType;
    if (int rc = cuObjAddIdList(&b, 14, ids); rc != 0)
        return rc;
    int rc = cuObjSend(session, &b, vc::ObjectSignal, "cuSignalObj", "ObjectSignal");
    if (rc != 0)
        TRACE(TR_VERBINFO, "Received rc: %d trying to send VB_ObjectSignal\n", rc);
    return rc;
}
