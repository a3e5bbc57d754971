// Backup object verbs.
#include "verbs/backup_verbs.h"

#include <cstring>
#include <string>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/send_marker_state.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "options/policy.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "verbs/object_build.h"
#include "verbs/signon_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Builds and sends the verbs that insert, delete, update, rebind, rename, group and query backup
// objects, and those that mark and end a data stream. Most functions check their arguments and the
// server's abilities, start a buffer sized by the verb's fixed part, write numbers at fixed
// offsets, append texts and binary data to the variable area and hand the result to cuObjSend. The
// first error code stops further appending and keeps the verb from being sent. Inserts choose
// between a plain form with numeric ids and a normalized form that spells out names, and the
// enhanced inserts and queries fall back to the older call on servers without logical groups.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The result when no verb buffer can be had. cuSendEndDataStream also returns it when the server
// lacks the function.
constexpr int NO_BUFFER = -72;
constexpr int BAD_ARGUMENT = 109;
// Attribute numbers for sessGetString and sessGetBool.
constexpr uint8_t ATTR_NODE = 5;
constexpr uint8_t ATTR_PLATFORM = 7;
[[maybe_unused]] constexpr uint8_t ATTR_SESSION_KEY = 23;
constexpr uint8_t ATTR_POOLED_BUFFERS = 66;
constexpr uint8_t ATTR_PROXY = 74;
// Takes the place of the caller's object state in a query that carries a real point-in-time date.
constexpr uint8_t STATE_PIT = 255;

// Makes a null pointer an empty string, since building a std::string from null is undefined.
// Comparisons through it therefore treat null and "" as equal.
std::string str(const char *text) {
    return text != nullptr ? text : "";
}

// The file-space name of the normalized verbs.
const char *normFsName(const fileSpec_t *spec) {
    // The first name given wins: virtual name, then the Mac name if the HFS flag is set, then the
    // server's counterpart, then the plain name. The result is never null and may point to memory
    // held by spec, so it must not outlive it.
    if (cuObjGiven(spec->virtualFSName))
        return spec->virtualFSName;
    if (spec->bIsMacHfsFS == 1 && cuObjGiven(spec->macHfsFsName))
        return spec->macHfsFsName;
    if (cuObjGiven(spec->fsServerCorr))
        return spec->fsServerCorr;
    return spec->fs != nullptr ? spec->fs : "";
}

// True when the object is stored under a virtual file space whose name differs from the real one.
// With virtual name "/v" and fs "/home" it holds unless keepPath is set; with both "/home" it does
// not.
bool virtualPrefixApplies(const fileSpec_t *spec) {
    return cuObjGiven(spec->virtualFSName) && !spec->keepPath &&
           str(spec->virtualFSName) != str(spec->fs);
}

bool actualVolume(const fileSpec_t *spec) {
    return spec->bUseVolAlias == 1 || spec->useActualVolName == 1;
}

// The high-level name an insert sends.
std::string insertHl(const fileSpec_t *spec) {
    // Under a virtual file space the real location would be lost, so for operation types 31 to 33
    // it is put in front of the path: fs "/home" and hl "/docs" give "/home/docs". The volume name
    // replaces fs if the specification asks for it. cuBackIns does not use this and sends hl as it
    // stands.
    std::string hl = str(spec->hl);
    if (!virtualPrefixApplies(spec) || spec->objOperType < 31 || spec->objOperType > 33)
        return hl;
    std::string prefix = actualVolume(spec) ? str(spec->actualVolName) : str(spec->fs);
    // Only the prefix is put in upper case; the path behind it keeps its spelling.
    if (spec->bFsIsUncName && !prefix.empty())
        StrUpper(prefix.data());
    return prefix + hl;
}

// An unset delimiter counts as '/'.
char delimiterOf(const fileSpec_t *spec) {
    return spec->dirDelimiter != '\0' ? spec->dirDelimiter : '/';
}

bool hasNames(const fileSpec_t *spec) {
    return cuObjGiven(spec->hl) || cuObjGiven(spec->ll);
}

// The fields the four insert forms share.
struct InsertArgs {
    // Pointers in this structure are borrowed for the length of one call. cuBackInsEnh redirects
    // spec to a local copy that carries another file space number.
    const fileSpec_t *spec;
    uint8_t objType;
    uint32_t mgmtClass;
    uint32_t copyGroup;
    const char *owner;
    const uint8_t *objInfo;
    uint32_t objInfoLength;
    uint64_t sizeEstimate;
    uint8_t mountWait;
};

int insertPlain(Sess_o *session, const InsertArgs &a, const std::string &hl, bool enhanced,
                const uint32_t *token, const uint8_t *clientHdr, uint16_t clientHdrLength) {
    // Sends ids and not names: the server gets the file space, copy group and class as numbers.
    // With enhanced set, the fields from byte 43 on are added for the recognition token and the
    // client header.
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, enhanced ? BACK_INS_ENH_VAR_AREA : BACK_INS_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    SetFour(b.verb + 4, a.spec->fsID);
    b.verb[8] = a.objType;
    cuNameRule rule;
    rule.delimiter = delimiterOf(a.spec);
    int rc = cuObjAddNames(&b, 9, 13, hl.c_str(), a.spec->ll, rule, session, type);
    SetFour(b.verb + 17, a.copyGroup);
    SetFour(b.verb + 21, a.mgmtClass);
    if (rc == 0)
        rc = cuObjAddText(&b, 25, KIND_OWNER, ENC_PLAIN, a.owner, session, type);
    // A null pointer forces the length to 0, whatever length the caller gave.
    if (rc == 0)
        rc = cuBuildAddBin(&b, 29, a.objInfo, a.objInfo != nullptr ? a.objInfoLength : 0);
    cuSetU64(b.verb, 33, 37, a.sizeEstimate);
    b.verb[42] = a.mountWait;
    if (enhanced) {
        // An empty token is left out entirely, so its field is not filled in.
        if (rc == 0 && !CuIsEmptyRecogToken(token))
            rc = cuBuildAddBin(&b, 43, token, RECOG_TOKEN_LEN);
        b.verb[47] = clientHdrLength != 0 ? 1 : 0;
        if (rc == 0)
            rc = cuBuildAddBin(&b, 48, clientHdr, clientHdr != nullptr ? clientHdrLength : 0);
    }
    if (rc != 0)
        return rc;
    return cuObjSend(session, &b, enhanced ? vc::BackInsEnhanced : vc::BackIns,
                     enhanced ? "cuBackInsEnh" : "cuBackIns",
                     enhanced ? "BackInsEnhanced" : "BackIns");
}

int insertNorm(Sess_o *session, const InsertArgs &a, const std::string &hl, bool enhanced,
               const fileSpec_t *fsSpec, const uint32_t *token, const uint8_t *clientHdr,
               uint16_t clientHdrLength) {
    // Sends the node, platform, policy domain, file space, copy group and class as texts instead
    // of ids. The names of the policy objects are looked up in the session's policy by class
    // number; without a policy, null is passed for them.
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b,
                         enhanced ? BACK_INS_NORM_ENH_VAR_AREA : BACK_INS_NORM_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    const bool keyCapable = session->sessTestFuncMap(FUNC_CLIENT_ENCR_KEY);
    // Byte 4 is 3 only for the enhanced form on a server that accepts a client key. The same test
    // guards the key's field further down, so the two must be changed together.
    b.verb[4] = enhanced && keyCapable ? 3 : 0;
    PolicySet *ps =
        session->policy != nullptr ? psqGetPolHdr(session->policy, psqOwnNode) : nullptr;
    S_mclass *mc =
        session->policy != nullptr ? psqGetMC_N(session->policy, a.mgmtClass, psqOwnNode) : nullptr;
    int rc = cuObjAddText(&b, 5, KIND_PLAIN, ENC_PLAIN, session->sessGetString(ATTR_NODE), session,
                          type);
    if (rc == 0)
        rc = cuObjAddText(&b, 9, KIND_PLAIN, ENC_PLAIN, session->sessGetString(ATTR_PLATFORM),
                          session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 13, KIND_PLAIN, ENC_PLAIN, ps != nullptr ? ps->domainName : nullptr,
                          session, type);
    // The comparison is by address. An object in its own file space gets the full choice of
    // normFsName, while a group's specification contributes its fs name alone.
    if (rc == 0)
        rc = cuObjAddText(&b, 17, KIND_FS_NAME, ENC_PLAIN,
                          fsSpec == a.spec ? normFsName(fsSpec) : fsSpec->fs, session, type);
    b.verb[21] = a.objType;
    if (rc == 0) {
        cuNameRule rule;
        rule.delimiter = delimiterOf(a.spec);
        rc = cuObjAddNames(&b, 22, 26, hl.c_str(), a.spec->ll, rule, session, type);
        // A name field holds a two-byte offset and then a two-byte length, so the length of the
        // field at 26 sits at 28. It is checked after the names are added, so the limit applies to
        // the name as it goes into the verb and not as the caller passed it.
        if (rc == 0 && enhanced && unsigned(GetTwo(b.verb + 28)) > BACK_LL_MAX)
            return CU_RC_NAME_TOO_LONG;
    }
    if (rc == 0)
        rc = cuObjAddText(&b, 30, KIND_PLAIN, ENC_PLAIN,
                          mc != nullptr && mc->baCG != nullptr ? mc->baCG->bacgName : nullptr,
                          session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 34, KIND_PLAIN, ENC_PLAIN, mc != nullptr ? mc->mcName : nullptr,
                          session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 38, KIND_OWNER, ENC_PLAIN, a.owner, session, type);
    if (rc == 0)
        rc = cuBuildAddBin(&b, 42, a.objInfo, a.objInfo != nullptr ? a.objInfoLength : 0);
    cuSetU64(b.verb, 46, 50, a.sizeEstimate);
    b.verb[62] = a.mountWait;
    if (enhanced && rc == 0) {
        if (!CuIsEmptyRecogToken(token)) {
            // With the test flag set, byte 86 records that there was a token and the token itself
            // stays out of the verb.
            if (TEST_BYPASSRECOGTOKEN.set) {
                TRACE(TR_VERBINFO, "Bypassing subfile recognition token.\n");
                b.verb[86] = 1;
            } else {
                rc = cuBuildAddBin(&b, 78, token, RECOG_TOKEN_LEN);
            }
        }
        b.verb[73] = clientHdrLength != 0 ? 1 : 0;
        if (rc == 0)
            rc = cuBuildAddBin(&b, 74, clientHdr, clientHdr != nullptr ? clientHdrLength : 0);
        if (rc == 0 && keyCapable && cuObjGiven(a.spec->clientEncrKey)) {
            rc = cuObjAddClientKey(&b, 82, session, a.spec->clientEncrKey);
        }
    }
    if (rc != 0)
        return rc;
    // The key's field never shows in the trace.
    const uint32_t keyAt = enhanced ? BACK_INS_NORM_ENH_VAR_AREA + GetTwo(b.verb + 82) : 0;
    // The key's field at 82 is split the same way: its offset, counted from the variable area, in
    // two bytes and its length in the next two. An offset of 40 means the key starts 40 bytes
    // behind the fixed part. The forms without a key pass 0 for both.
    const uint32_t keyLength = enhanced ? GetTwo(b.verb + 84) : 0;
    return cuObjSend(session, &b, enhanced ? vc::BackInsNormEnhanced : vc::BackInsNorm,
                     enhanced ? "cuBackInsEnh" : "cuBackIns",
                     enhanced ? "BackInsNormEnhanced" : "BackInsNorm", keyAt, keyLength);
}

// The null test comes first, as the other checks read through spec. A zero file space, class or
// copy group is refused.
bool insertChecks(const InsertArgs &a, const char *builder) {
    return a.spec != nullptr && cuObjRequired(a.spec->fsID, builder, "fsID != 0") &&
           cuObjRequired(a.mgmtClass, builder, "mgmtClass != 0") &&
           cuObjRequired(a.copyGroup, builder, "copyGroup != 0");
}

// The normalized form needs a file space name to send, a server with the event policy function and
// the test switch off. In other cases the insert goes out in the plain form.
bool useNormForm(Sess_o *session, const fileSpec_t *fsSpec) {
    const char *fs = normFsName(fsSpec);
    return !TEST_NONORMVERB.set && fs[0] != '\0' && session->sessTestFuncMap(FUNC_EVENT_POLICY);
}

} // namespace

void cuQueryHlCase(std::string &hl, cliType_t type, const fileSpec_t *spec) {
    // For such a file space the part before the bar is put in lower case and the rest goes through
    // cuUpper: in "\\Srv\C$|\Dir" the head becomes "\\srv\c$" and "|\Dir" is handled by cuUpper.
    // Without a bar, a name that starts with two backslashes is put in lower case as a whole. The
    // bar is the one queryNames places between volume and path.
    if (str(spec->fs).find("\\SystemState\\NULL\\") != std::string::npos) {
        size_t bar = hl.find('|');
        if (bar != std::string::npos) {
            std::string head = hl.substr(0, bar), tail = hl.substr(bar);
            StrLower(head.data());
            cuUpper(tail.data(), type, spec);
            hl = head + tail;
        } else if (hl.compare(0, 2, "\\\\") == 0) {
            StrLower(hl.data());
        } else {
            cuUpper(hl.data(), type, spec);
        }
    } else {
        cuUpper(hl.data(), type, spec);
    }
}

// A missing token and one whose words are all zero mean the same to the insert functions.
bool CuIsEmptyRecogToken(const uint32_t *token) {
    if (token == nullptr)
        return true;
    for (unsigned i = 0; i < RECOG_TOKEN_LEN / 4; i++)
        if (token[i] != 0)
            return false;
    return true;
}

int cuBackIns(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t mgmtClass,
              uint32_t copyGroup, const char *owner, const uint8_t *objInfo,
              uint32_t objInfoLength, uint64_t sizeEstimate, uint8_t mountWait) {
    InsertArgs a{spec, objType, mgmtClass, copyGroup, owner, objInfo, objInfoLength, sizeEstimate,
                 mountWait};
    // Has to come before the trace, which reads through spec.
    if (!insertChecks(a, "cuBackIns"))
        return BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuBackIns: fsID %u, '%s' '%s', mgmtClass %u, copyGroup %u\n", spec->fsID,
          str(spec->hl).c_str(), str(spec->ll).c_str(), mgmtClass, copyGroup);
    // The path goes out without the file space prefix that cuBackInsEnh may add.
    const std::string hl = str(spec->hl);
    if (useNormForm(session, spec))
        return insertNorm(session, a, hl, false, spec, nullptr, nullptr, 0);
    return insertPlain(session, a, hl, false, nullptr, nullptr, 0);
}

int cuBackInsEnh(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t mgmtClass,
                 uint32_t copyGroup, const char *owner, const uint8_t *objInfo,
                 uint32_t objInfoLength, uint64_t sizeEstimate, uint8_t mountWait,
                 const uint32_t *recogToken, const fileSpec_t *groupSpec, bool useGroupSpec,
                 const uint8_t *clientHdr, uint16_t clientHdrLength) {
    // An older server gets the simple insert; the token, the group's specification and the client
    // header are dropped without an error.
    if (!session->sessTestFuncMap(FUNC_LOGICAL_GROUPS))
        return cuBackIns(session, spec, objType, mgmtClass, copyGroup, owner, objInfo,
                         objInfoLength, sizeEstimate, mountWait);
    InsertArgs a{spec, objType, mgmtClass, copyGroup, owner, objInfo, objInfoLength, sizeEstimate,
                 mountWait};
    if (!insertChecks(a, "cuBackInsEnh"))
        return BAD_ARGUMENT;
    // A group's specification is used only if the caller both asks for it and supplies one.
    const fileSpec_t *fsSpec = useGroupSpec && groupSpec != nullptr ? groupSpec : spec;
    TRACE(TR_VERBINFO, "cuBackInsEnh: fsID %u, '%s' '%s', mgmtClass %u, copyGroup %u\n",
          fsSpec->fsID, str(spec->hl).c_str(), str(spec->ll).c_str(), mgmtClass,
          copyGroup);
    // The group's file specification gives the file space of the normalized form.
    fileSpec_t owned = *spec;
    // spec is const, so the number is changed in a copy. If the object has file space 3 and its
    // group 7, the verb carries 7 with the object's own path and name. The copy lives until the
    // insert functions below have returned.
    owned.fsID = fsSpec->fsID;
    a.spec = &owned;
    const std::string hl = insertHl(spec);
    // For a group the test looks at fs and not at normFsName, because fs is the name insertNorm
    // sends in that case.
    const bool norm = fsSpec == spec ? useNormForm(session, spec)
                                     : !TEST_NONORMVERB.set && cuObjGiven(fsSpec->fs) &&
                                           session->sessTestFuncMap(FUNC_EVENT_POLICY);
    // When no group is used, the address of the copy is passed, not spec. insertNorm compares it
    // with a.spec, which now points to the copy, and would otherwise take the object for a group
    // member.
    if (norm)
        return insertNorm(session, a, hl, true, fsSpec == spec ? &owned : fsSpec, recogToken,
                          clientHdr, clientHdrLength);
    return insertPlain(session, a, hl, true, recogToken, clientHdr, clientHdrLength);
}

namespace {

// BackDel, BackUpd and BackRebind: the names of the file specification, without prefix.
int objectVerb(Sess_o *session, const fileSpec_t *spec, uint32_t varArea, uint8_t objType,
               uint32_t copyGroup, bool upper, cuVerbBuild_t *b) {
    // Bytes 4 to 20 have the same layout in the three verbs, so the callers add their own fields
    // from byte 21 on. The buffer is begun here, with the length of the caller's fixed part.
    if (!cuObjBuildBegin(session, b, varArea))
        return NO_BUFFER;
    SetFour(b->verb + 4, spec->fsID);
    b->verb[8] = objType;
    SetFour(b->verb + 17, copyGroup);
    cuNameRule rule;
    rule.delimiter = delimiterOf(spec);
    // Set for delete and rebind; an update passes false and leaves it null.
    rule.upperWith = upper ? spec : nullptr;
    return cuObjAddNames(b, 9, 13, spec->hl, spec->ll, rule, session,
                         cuGetClientType(session));
}

// Like insertChecks but without a class number, which delete and update do not send.
bool specChecks(const fileSpec_t *spec, uint32_t copyGroup, const char *builder) {
    return spec != nullptr && cuObjRequired(spec->fsID, builder, "fsID != 0") &&
           cuObjRequired(copyGroup, builder, "copyGroup != 0");
}

} // namespace

// Names the object by file space, type, path and copy group; the verb has no fields beyond those
// objectVerb fills.
int cuBackDel(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t copyGroup) {
    if (!specChecks(spec, copyGroup, "cuBackDel"))
        return BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuBackDel: fsID %u, '%s' '%s', copyGroup %u\n", spec->fsID,
          str(spec->hl).c_str(), str(spec->ll).c_str(), copyGroup);
    cuVerbBuild_t b;
    int rc = objectVerb(session, spec, BACK_DEL_VAR_AREA, objType, copyGroup, true, &b);
    return rc != 0 ? rc : cuObjSend(session, &b, vc::BackDel, "cuBackDel", "BackDel");
}

// Replaces the owner and attribute record of a stored object. The 16-bit actionVector takes bytes
// 21 and 22, which is why the owner's field starts at 23.
int cuBackUpd(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t copyGroup,
              const char *owner, const uint8_t *objInfo, uint32_t objInfoLength,
              uint16_t actionVector) {
    if (!specChecks(spec, copyGroup, "cuBackUpd"))
        return BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuBackUpd: fsID %u, '%s' '%s', actions 0x%04x\n", spec->fsID,
          str(spec->hl).c_str(), str(spec->ll).c_str(), actionVector);
    cuVerbBuild_t b;
    int rc = objectVerb(session, spec, BACK_UPD_VAR_AREA, objType, copyGroup, false, &b);
    SetTwo(b.verb + 21, actionVector);
    if (rc == 0)
        rc = cuObjAddText(&b, 23, KIND_OWNER, ENC_PLAIN, owner, session,
                          cuGetClientType(session));
    if (rc == 0)
        rc = cuBuildAddBin(&b, 27, objInfo, objInfo != nullptr ? objInfoLength : 0);
    return rc != 0 ? rc : cuObjSend(session, &b, vc::BackUpd, "cuBackUpd", "BackUpd");
}

// Needs the new class number besides the usual arguments, and a zero there is refused before a
// buffer is begun.
int cuBackRebind(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t copyGroup,
                 uint32_t newMgmtClass) {
    if (!specChecks(spec, copyGroup, "cuBackRebind") ||
        !cuObjRequired(newMgmtClass, "cuBackRebind", "newMgmtClass != 0"))
        return BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuBackRebind: fsID %u, '%s' '%s', new class %u\n", spec->fsID,
          str(spec->hl).c_str(), str(spec->ll).c_str(), newMgmtClass);
    cuVerbBuild_t b;
    int rc = objectVerb(session, spec, BACK_REBIND_VAR_AREA, objType, copyGroup, true, &b);
    SetFour(b.verb + 21, newMgmtClass);
    return rc != 0 ? rc : cuObjSend(session, &b, vc::BackRebind, "cuBackRebind", "BackRebind");
}

namespace {

// A null name equals an empty one here, so a rename from null to "" counts as no change.
bool sameNames(const char *hl, const char *ll, const char *newHl, const char *newLl) {
    return str(hl) == str(newHl) && str(ll) == str(newLl);
}

// Fills four name fields in a row, at offsets at, at + 4, at + 8 and at + 12: old path, old name,
// new path, new name. Starting at 9 they take 9, 13, 17 and 21. The encoding argument applies to
// the old low-level name alone.
int renameNames(Sess_o *session, cuVerbBuild_t *b, uint32_t at, const char *hl, const char *ll,
                const char *newHl, const char *newLl, char delimiter, encode_t oldLlEncoding) {
    const cliType_t type = cuGetClientType(session);
    cuNameRule oldRule;
    oldRule.delimiter = delimiter;
    oldRule.llEncoding = oldLlEncoding;
    int rc = cuObjAddNames(b, at, at + 4, hl, ll, oldRule, session, type);
    if (rc != 0)
        return rc;
    cuNameRule newRule;
    newRule.delimiter = delimiter;
    newRule.hlKind = KIND_NEW_HL_NAME;
    newRule.llKind = KIND_NEW_LL_NAME;
    return cuObjAddNames(b, at + 8, at + 12, newHl, newLl, newRule, session, type);
}

} // namespace

int cuBackRename(Sess_o *session, uint32_t fsID, uint8_t objType, const char *hl, const char *ll,
                 const char *newHl, const char *newLl) {
    if (!cuObjRequired(fsID, "cuBackRename", "fsID != 0"))
        return BAD_ARGUMENT;
    // Renaming an object to its own name succeeds without anything being sent.
    if (sameNames(hl, ll, newHl, newLl))
        return 0;
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, BACK_RENAME_VAR_AREA))
        return NO_BUFFER;
    SetFour(b.verb + 4, fsID);
    b.verb[8] = objType;
    // Uses '/' as the delimiter and pattern encoding for the old name, where the enhanced form
    // takes the caller's delimiter and plain encoding.
    int rc = renameNames(session, &b, 9, hl, ll, newHl, newLl, '/', ENC_PATTERN);
    if (rc == 0 && (rc = cuObjSend(session, &b, vc::BackRename, "cuBackRename", "BackRename")) != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_VERBINFO,
                     "cuBackRename: Received rc: %d trying to send BackRename verb\n", rc);
    return rc;
}

int cuBackRenameEnhanced(Sess_o *session, uint8_t, uint32_t fsID, uint8_t objType,
                         const char *hl, const char *ll, const char *newHl, const char *newLl,
                         bool merge, char delimiter) {
    // There is no fallback to cuBackRename: without the server function the caller gets an error
    // and must decide for itself.
    if (!session->sessTestFuncMap(FUNC_RENAME_ENHANCED))
        return CU_RC_NO_SERVER_FUNC;
    if (!cuObjRequired(fsID, "cuBackRenameEnhanced", "fsID != 0"))
        return BAD_ARGUMENT;
    if (sameNames(hl, ll, newHl, newLl))
        return 0;
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, BACK_RENAME_ENH_VAR_AREA))
        return NO_BUFFER;
    // The merge request travels in one of two bytes. With forced merge, byte 4 is 1 and the
    // request goes to byte 27; otherwise byte 4 is 0 and it goes to byte 26. So merge = true gives
    // 1, 0, 1 in bytes 4, 26 and 27 in the first case and 0, 1, 0 in the second.
    const bool forced =
        session->sessTestFuncMap(FUNC_FORCED_MERGE) && cuGetClientType(session) != ctCLAPI;
    b.verb[4] = forced ? 1 : 0;
    SetFour(b.verb + 5, fsID);
    b.verb[9] = objType;
    int rc = renameNames(session, &b, 10, hl, ll, newHl, newLl, delimiter, ENC_PLAIN);
    b.verb[26] = forced ? 0 : merge;
    b.verb[27] = forced ? merge : 0;
    if (rc == 0 && (rc = cuObjSend(session, &b, vc::BackRenameEnhanced, "cuBackRenameEnhanced",
                                   "BackRenameEnhanced")) != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_VERBINFO,
                     "cuBackRenameEnhanced: Received rc: %d trying to send BackRenameEnhanced "
                     "verb\n",
                     rc);
    return rc;
}

namespace {

// The query's high-level name and how both names are encoded.
struct QueryNames {
    // Both names are finished when they get here: prefix, delimiter and case steps are done, and
    // just the encoding is left for addQueryNames.
    std::string hl, ll;
    encode_t encoding;
};

QueryNames queryNames(Sess_o *session, const fileSpec_t *spec, bool enhanced, bool selective) {
    const cliType_t type = cuGetClientType(session);
    QueryNames q;
    std::string hl = str(spec->hl);
    std::string volume = str(spec->actualVolName);
    // The older query puts the real location in front of the path, as insertHl does for inserts,
    // but regardless of operation type. With the bar option, volume "C:" and path "\dir" give
    // "C:|\dir". The enhanced query sends the path without a prefix.
    if (!enhanced && virtualPrefixApplies(spec)) {
        std::string prefix = actualVolume(spec)
                                 ? (spec->bVfsQueryBar ? volume + "|" : volume)
                                 : str(spec->fs);
        hl = prefix + hl;
    }
    // The slash hack, with room for the delimiter it may append.
    std::string ll = str(spec->ll);
    std::vector<char> hlBuf(hl.begin(), hl.end());
    // Two spare bytes: one for a delimiter that may be appended and one for the terminating null.
    hlBuf.resize(hl.size() + 2, '\0');
    std::vector<char> llBuf(ll.begin(), ll.end());
    llBuf.push_back('\0');
    // The call receives the address of this pointer and may move it, so the name is read back
    // through llP and not from the start of the buffer.
    char *llP = llBuf.data();
    cuInsertSlashHack(hlBuf.data(), &llP, delimiterOf(spec), type);
    hl = hlBuf.data();
    ll = llP;

    cuQueryHlCase(hl, type, spec);
    // Puts the volume's own spelling back over the start of the path, which the case step may have
    // changed: "VOL1|\DIR" with volume "Vol1" becomes "Vol1|\DIR". Both counts are limited to the
    // shorter of the two strings, so the length of hl stays the same.
    if (!enhanced && spec->bVfsQueryBar)
        hl.replace(0, std::min(volume.size(), hl.size()), volume.substr(0, hl.size()));
    cuUpper(ll.data(), type, spec);

    const char *how;
    // Wildcards count as ordinary characters only when the test flag is set and the name comes
    // from a file list. That case outranks the caller's wish for selective encoding.
    if (TEST_WILDCARDSARELITERALS.set && spec->bFileList == 1) {
        q.encoding = ENC_PLAIN;
        how = "NOENCODE";
    } else if (selective) {
        q.encoding = ENC_SELECTIVE;
        how = "SELECTENCODE";
    } else {
        q.encoding = ENC_PATTERN;
        how = "DOENCODE";
    }
    const char *fn = enhanced ? "cuBackQryEnh()" : "cuBackQry()";
    TRACE(TR_VERBINFO, "%s: %s for VF_HL %s\n", fn, how, hl.c_str());
    TRACE(TR_VERBINFO, "%s: %s for VF_LL %s\n", fn, how, ll.c_str());
    q.hl = hl;
    q.ll = ll;
    return q;
}

int addQueryNames(cuVerbBuild_t *b, uint32_t hlField, uint32_t llField, const QueryNames &q,
                  Sess_o *session) {
    const cliType_t type = cuGetClientType(session);
    // Works on copies because q is const while the builder is handed writable text.
    std::string hl = q.hl, ll = q.ll;
    int rc = cuBuildAddText(b, hlField, KIND_HL_NAME, q.encoding, hl.data(), session, type);
    if (rc == 0)
        rc = cuBuildAddText(b, llField, KIND_LL_NAME, q.encoding, ll.data(), session, type);
    return rc;
}

int addQueryOwner(cuVerbBuild_t *b, uint32_t field, const char *owner, Sess_o *session) {
    // Without an owner, or in a session with the proxy attribute, the query asks for objects of
    // any owner with "*".
    std::string o = cuObjGiven(owner) && !session->sessGetBool(ATTR_PROXY) ? owner : "*";
    return cuBuildAddText(b, field, KIND_OWNER, ENC_PATTERN, o.data(), session,
                          cuGetClientType(session));
}

// A null date and the lowest possible date both mean that no point in time was asked for.
bool pointInTime(const nfDate *date) {
    if (date == nullptr)
        return false;
    nfDate minus;
    dateSetMinusInfinite(&minus);
    return dateCmp(date, &minus) != 0;
}

} // namespace

int cuBackQry(Sess_o *session, const char *node, const fileSpec_t *spec, uint8_t objType,
              uint32_t mgmtClass, uint32_t copyGroup, const char *owner, uint8_t objState,
              uint8_t ordering, const nfDate *pitDate, bool selectiveEncoding) {
    if (spec == nullptr || !cuObjRequired(spec->fsID, "cuBackQry", "fsID != 0"))
        return BAD_ARGUMENT;
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, BACK_QRY_VAR_AREA))
        return NO_BUFFER;
    int rc = cuObjAddNode(&b, 4, node, ENC_PLAIN, session, false);
    SetFour(b.verb + 8, spec->fsID);
    b.verb[12] = objType;
    // The names are added even if both are empty, unlike in cuBackQryEnh.
    if (rc == 0)
        rc = addQueryNames(&b, 13, 17, queryNames(session, spec, false, selectiveEncoding),
                           session);
    SetFour(b.verb + 21, copyGroup);
    SetFour(b.verb + 25, mgmtClass);
    if (rc == 0)
        rc = addQueryOwner(&b, 29, owner, session);
    if (rc != 0)
        return rc;
    // A point in time overrides the state the caller asked for. The date is copied below whenever
    // one is given, even the lowest one, which leaves the state as requested.
    b.verb[33] = pointInTime(pitDate) ? STATE_PIT : objState;
    b.verb[35] = ordering;
    if (pitDate != nullptr)
        memcpy(b.verb + 36, pitDate, sizeof(nfDate));
    return cuObjSend(session, &b, vc::BackQry, "cuBackQry", "BackQry");
}

int cuBackQryEnh(Sess_o *session, const char *node, const fileSpec_t *spec, uint8_t objType,
                 uint32_t mgmtClass, uint32_t copyGroup, const char *owner, uint8_t objState,
                 uint8_t ordering, const nfDate *pitDate, uint64_t versionId,
                 uint32_t tocSetToken, bool selectiveEncoding) {
    // The older query has no room for versionId and tocSetToken, so both are dropped, and
    // selective encoding is switched off.
    if (!session->sessTestFuncMap(FUNC_LOGICAL_GROUPS))
        return cuBackQry(session, node, spec, objType, mgmtClass, copyGroup, owner, objState,
                         ordering, pitDate, false);
    if (spec == nullptr || !cuObjRequired(spec->fsID, "cuBackQryEnh", "fsID != 0"))
        return BAD_ARGUMENT;
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, BACK_QRY_ENH3_VAR_AREA))
        return NO_BUFFER;
    int rc = cuObjAddNode(&b, 12, node, ENC_PLAIN, session, false);
    SetFour(b.verb + 16, spec->fsID);
    b.verb[20] = objType;
    // If the specification has neither a path nor a name, both fields are left out and not sent as
    // empty patterns.
    if (rc == 0 && hasNames(spec))
        rc = addQueryNames(&b, 21, 25, queryNames(session, spec, true, selectiveEncoding),
                           session);
    SetFour(b.verb + 29, copyGroup);
    SetFour(b.verb + 33, mgmtClass);
    if (rc == 0)
        rc = addQueryOwner(&b, 37, owner, session);
    if (rc != 0)
        return rc;
    b.verb[41] = pointInTime(pitDate) ? STATE_PIT : objState;
    if (pitDate != nullptr)
        memcpy(b.verb + 42, pitDate, sizeof(nfDate));
    cuSetU64(b.verb, 49, 53, versionId);
    // Byte 57 is 2 for object type 12 and 0 for other types.
    b.verb[57] = objType == 12 ? 2 : 0;
    b.verb[59] = ordering;
    SetFour(b.verb + 60, tocSetToken);
    return cuObjSend(session, &b, vc::BackQryEnhanced3, "cuBackQryEnh", "BackQryEnhanced3");
}

// Sends a verb of fixed length with no variable area. The BackActiveQryResp answers carry no file
// space number or object type, so the caller has to remember what it asked for.
int cuBackActiveQry(Sess_o *session, uint32_t fsID, uint8_t objType) {
    if (!cuObjRequired(fsID, "cuBackActiveQry", "fsID != 0"))
        return BAD_ARGUMENT;
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, BACK_ACTIVE_QRY_LENGTH))
        return NO_BUFFER;
    SetFour(b.verb + 4, fsID);
    b.verb[8] = objType;
    return cuObjSend(session, &b, vc::BackActiveQry, "cuBackActiveQry", "BackActiveQry");
}

int cuBackQryGroups(Sess_o *session, const char *node, const char *owner, uint32_t fsID,
                    uint8_t groupType, uint64_t groupLeader, uint8_t objType,
                    const fileSpec_t *spec, uint8_t objState, uint32_t tocSetToken) {
    // Neither fsID nor spec is checked, so a query by group leader alone is possible.
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, BACK_QRY_GROUPS_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    b.verb[4] = 2;
    int rc = cuObjAddNode(&b, 5, node, ENC_PLAIN, session, false);
    SetFour(b.verb + 9, fsID);
    // Without an owner the field stays empty here; the other object queries send "*" instead.
    if (rc == 0 && cuObjGiven(owner)) {
        std::string o = owner;
        rc = cuBuildAddText(&b, 13, KIND_OWNER, ENC_PATTERN, o.data(), session, type);
    }
    b.verb[17] = groupType;
    cuSetU64(b.verb, 18, 22, groupLeader);
    b.verb[26] = objType;
    if (rc == 0 && spec != nullptr && cuObjGiven(spec->hl)) {
        std::string hl = spec->hl;
        // The path is sent as a directory, with its delimiter at the end: "/home/docs" becomes
        // "/home/docs/", and a path that already ends in one is unchanged. The low-level name of
        // spec is not sent.
        if (hl.back() != delimiterOf(spec))
            hl += delimiterOf(spec);
        cuUpper(hl.data(), type, spec);
        rc = cuBuildAddText(&b, 27, KIND_HL_NAME, ENC_PATTERN, hl.data(), session, type);
    }
    if (rc != 0)
        return rc;
    b.verb[31] = objState;
    SetFour(b.verb + 32, tocSetToken);
    return cuObjSend(session, &b, vc::BackQryGroups, "cuBackQryGroups", "BackQryGroups");
}

int cuPitReconQry(Sess_o *session, const char *node, uint32_t fsID, uint8_t objType,
                  uint8_t action, const nfDate *fromDate, const nfDate *toDate) {
    if (!cuObjRequired(fsID, "cuPitReconQry", "fsID != 0"))
        return BAD_ARGUMENT;
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, PIT_RECON_QRY_VAR_AREA))
        return NO_BUFFER;
    int rc = cuObjAddNode(&b, 4, node, ENC_PLAIN, session, true);
    if (rc != 0)
        return rc;
    SetFour(b.verb + 8, fsID);
    b.verb[12] = objType;
    b.verb[13] = action;
    // Each date is optional. A null pointer skips the copy, and the two fields lie side by side at
    // 14 and 21.
    if (fromDate != nullptr)
        memcpy(b.verb + 14, fromDate, sizeof(nfDate));
    if (toDate != nullptr)
        memcpy(b.verb + 21, toDate, sizeof(nfDate));
    return cuObjSend(session, &b, vc::PITReconQry, "cuPitReconQry", "PITReconQry");
}

int cuGroupHandler(Sess_o *session, uint16_t action, uint8_t groupType, const uint64_t *leader,
                   LinkedList_t *members) {
    // Both ends of the action range and the highest group type are checked before the server's
    // abilities, so a bad argument is reported on an older server too.
    if (action < GROUP_BEGIN || action > GROUP_REMOVE || groupType > GROUP_TYPE_MAX)
        return BAD_ARGUMENT;
    if (!session->sessTestFuncMap(FUNC_LOGICAL_GROUPS)) {
        TRACE(TR_VERBINFO, "cuGroupHandler: server downlevel.\n");
        return CU_RC_NO_SERVER_FUNC;
    }
    // Opening and closing a group need just the logical groups function. The other actions can
    // carry a member list, for which the server must also have the group members function.
    const bool withMembers = action != GROUP_OPEN && action != GROUP_CLOSE;
    if (withMembers && !session->sessTestFuncMap(FUNC_GROUP_MEMBERS)) {
        TRACE(TR_VERBINFO, "cuGroupHandler: server downlevel.\n");
        return CU_RC_NO_SERVER_FUNC;
    }
    // Ids take 8 bytes each, so 8191 of them fill 65528 bytes and 8192 would need 65536, one more
    // than 16 bits can express. Open and close count as 0 here, whatever list was passed.
    const uint32_t count =
        withMembers && members != nullptr ? llGetNumItems(members) : 0;
    // The list's 16-bit length holds at most 8191 ids.
    if (count > 0xFFFF / 8)
        return BAD_ARGUMENT;
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, GROUP_HANDLER_VAR_AREA))
        return NO_BUFFER;
    SetTwo(b.verb + 12, action);
    b.verb[14] = groupType;
    // For open and close the bytes from 15 on are not written and a leader or member list from the
    // caller is ignored.
    if (withMembers) {
        b.verb[15] = 1;
        if (leader != nullptr)
            cuSetU64(b.verb, 16, 20, *leader);
        SetFour(b.verb + 24, count);
        int rc = cuObjAddIdList(&b, 28, members);
        if (rc != 0)
            return rc;
    }
    int rc = cuObjSend(session, &b, vc::GroupHandler, "cuGroupHandler", "GroupHandler");
    if (rc != 0)
        TRACE(TR_VERBINFO, "Received rc: %d trying to send VB_GroupHandler\n", rc);
    return rc;
}

// Sends at most one pending marker per call, the metadata marker before the data marker, so a
// caller with both pending needs two calls. Protocol 0 turns the function off.
int cuSendMarker(Sess_o *session, uint8_t *headerLength, sendMarkerState *state) {
    if (state->markerProtocol == 0)
        return 0;
    TRACE(TR_GENERAL, "Enter cuSendMarker() protocol <%d>, MetadataMarker <%d> DataMarker <%d>\n",
          state->markerProtocol, state->bSendMetadataMarker, state->bSendDataMarker);
    uint8_t type;
    if (state->bSendMetadataMarker) {
        // headerLength is an output that is written only on some paths, so the caller must set it
        // beforehand. With bForceVerbSend it becomes 11 for the metadata marker, and also when no
        // marker is pending and the data marker has not been sent yet.
        if (state->bForceVerbSend)
            *headerLength = 11;
        state->bDataSpecificHeader = 1;
        // The pending flag is cleared and the sent flag set before the verb goes out, so the next
        // call moves on to the data marker and does not repeat this one.
        state->bSendMetadataMarker = 0;
        state->bSentMetadataMarker = 1;
        type = MARKER_METADATA;
    } else if (state->bSendDataMarker) {
        state->bSendDataMarker = 0;
        state->bSentDataMarker = 1;
        type = MARKER_DATA;
    } else {
        if (state->bForceVerbSend && !state->bSentDataMarker)
            *headerLength = 11;
        return 0;
    }
    // The session's own buffer holds the data verb being filled.
    const bool pooled = session->sessGetBool(ATTR_POOLED_BUFFERS) != 0;
    // Using that buffer would overwrite the data, so the marker is built elsewhere: in a buffer
    // obtained from the session when it pools them, otherwise in memory allocated for this one
    // verb.
    uint8_t *verb = pooled ? session->sessGetBufferP()
                           : static_cast<uint8_t *>(VUD_MALLOC(STREAM_MARKER_LENGTH));
    if (verb == nullptr)
        return NO_BUFFER;
    // The buffer may hold old bytes, and just the type and the header are written below, so the
    // rest has to be cleared first.
    memset(verb, 0, STREAM_MARKER_LENGTH);
    verb[12] = type;
    cuSetVerbHeader(verb, vc::StreamMarker, STREAM_MARKER_LENGTH);
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    int rc = session->sessSendVerb(verb);
    // Frees what was allocated here; a buffer obtained from the session is not this function's to
    // free.
    if (!pooled)
        VUD_FREE(verb);
    TRACE(TR_GENERAL, "Exit cuSendMarker() rc is %d\n", rc);
    return rc;
}

int cuSendEndDataStream(Sess_o *session, const uint8_t *digest, uint8_t digestLength) {
    // A server without the function gives the same code as a missing buffer, so the caller cannot
    // tell the two apart by the result.
    if (!session->sessTestFuncMap(FUNC_END_DATA_STREAM))
        return NO_BUFFER;
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, END_DATA_STREAM_VAR_AREA))
        return NO_BUFFER;
    b.verb[12] = 1;
    // Bytes 13 and 14 hold the length of the verb's fixed part, the same value the buffer was
    // begun with.
    SetTwo(b.verb + 13, END_DATA_STREAM_VAR_AREA);
    // A null digest is sent as an empty field, whatever digestLength says.
    int rc = cuBuildAddBin(&b, 15, digest, digest != nullptr ? digestLength : 0);
    return rc != 0 ? rc
                   : cuObjSend(session, &b, vc::EndDataStream, "cuSendEndDataStream",
                               "EndDataStream");
}
