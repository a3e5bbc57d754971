// Authorization rules, proxy-node operations and the CAD registration.
#include "verbs/auth_verbs.h"

#include <cstring>
#include <string>
#include <vector>

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "verbs/object_build.h"
#include "verbs/query_resp_verbs.h"
#include "verbs/signon_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Builds and sends the verbs for authorization rules, for acting as another node and for CAD
// registration, and reads the server's answers into caller buffers or the session. A builder takes
// the session's verb buffer, fills fixed fields at byte offsets, appends variable text behind them
// and sends. Rule deletion, rule definition and registration each run in a transaction of their
// own, while the two queries leave their answers to a reader that the caller repeats until a
// nonzero result. cuProxyNodeBegin and cuProxyNodeEnd are both answered through
// cuGetProxyNodeOpResp, which updates the session.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t ATTR_PLATFORM = 7;
// Kept apart from ATTR_PLATFORM: cuProxyNodeBegin sends attribute 7, while the platform in the
// answer is stored under 35, so acting for another node does not overwrite the value sent.
constexpr uint8_t ATTR_PROXY_PLATFORM = 35;
// Read by cuProxyNodeBegin and rewritten from each successful answer, so the next begin sends the
// id the server last gave.
constexpr uint8_t ATTR_AFFINITY = 87;
constexpr uint8_t ATTR_DIST_DEDUP = 96;
constexpr uint32_t PLATFORM_MAX = 16;
// Limit for the high-level and the low-level name alike, without the terminator.
constexpr uint32_t AUTH_HL_MAX = 8192;

// A small verb from a buffer of our own: the header and the fixed bytes.
int sendSmall(Sess_o *session, uint32_t code, uint32_t length, const uint8_t *fixed,
              uint32_t fixedLength, uint32_t fixedAt) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_INVALID_FIELD;
    // Clears the whole verb, so bytes that the caller does not supply go out as zero. It has to
    // come before the header and the fixed bytes are written, since it covers both.
    memset(verb, 0, length);
    // A length of 0 marks a verb that is header only; fixed may then be null, as in cuAuthQry.
    if (fixedLength > 0)
        memcpy(verb + fixedAt, fixed, fixedLength);
    cuSetVerbHeader(verb, code, length);
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    return session->sessSendVerb(verb);
}

// The end of a transaction asking for commit: the server's reason when it
// aborts.
int commit(Sess_o *session, const char *builder) {
    // The builder name serves the trace alone; the result is passed on unchanged.
    int rc = cuSingleVerbTxnEnd(session);
    if (rc != 0)
        TRACE(TR_VERBINFO, "%s: the transaction ended with %d\n", builder, rc);
    return rc;
}

} // namespace

int cuProxyNodeEnd(Sess_o *session) {
    TRACE(TR_ENTER, "=========> Entering cuProxyNodeEnd()\n");
    TRACE(TR_VERBINFO | TR_PROXY, "Sending a ProxyNodeEnd verb.\n");
    const uint8_t version = 1;
    // The version goes to byte 12 and bytes 13 to 24 stay zero. The answer is not read here:
    // cuGetProxyNodeOpResp has to be called next.
    return sendSmall(session, vc::ProxyNodeEnd, PROXY_END_LENGTH, &version, 1, 12);
}

int cuAuthQry(Sess_o *session) {
    int rc = cuBeginTxn(session);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20073, "cuAuthQry", rc);
        return rc;
    }
    TRACE(TR_VERBINFO, "cuAuthQry: sending AuthQry\n");
    // Four bytes are the header alone. On success the transaction stays open, and cuGetAuthQryResp
    // must be called until it meets the server's EndTxn.
    rc = sendSmall(session, vc::AuthQry, 4, nullptr, 0, 0);
    if (rc != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20075, "cuAuthQry", rc, "AuthQry");
    return rc;
}

int cuAuthDel(Sess_o *session, uint32_t ruleNum) {
    int rc = cuBeginTxn(session);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20069, "cuAuthDel", rc);
        return rc;
    }
    uint8_t rule[4];
    SetFour(rule, ruleNum);
    TRACE(TR_VERBINFO, "cuAuthDel: rule %u\n", ruleNum);
    // Eight bytes in all: the 4-byte header and the rule number at 4 to 7.
    rc = sendSmall(session, vc::AuthDel, 8, rule, 4, 4);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20071, "cuAuthDel", rc, "AuthDel");
        return rc;
    }
    // Goes in as 1, a vote to commit, and is read again after the call, where 2 means that the
    // transaction was aborted.
    uint8_t vote = 1;
    uint16_t reason = 0;
    rc = cuEndTxn(session, &vote, &reason);
    // A zero here says just that the exchange worked; whether the rule was deleted depends on the
    // vote tested below.
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20072, "cuAuthDel", rc);
        return rc;
    }
    // An abort must not read as success.
    if (vote == 2)
        return reason != 0 ? reason : CU_RC_INVALID_FIELD;
    return 0;
}

int cuAuthDefEnh(Sess_o *session, uint8_t repository, const char *node, const char *owner,
                 const fileSpec_t *spec) {
    // Both lengths are checked before cuBeginTxn, so a rejected name leaves no transaction behind.
    // The limit excludes the terminator: 64 characters pass, 65 give 113. A null name skips the
    // check.
    if (node != nullptr && strlen(node) > AUTH_NAME_MAX) {
        TRACE(TR_VERBINFO, "cuAuthDefEnh(): node (%s) exceeds max length (%d)\n", node,
              AUTH_NAME_MAX);
        return CU_RC_BAD_LENGTH;
    }
    if (owner != nullptr && strlen(owner) > AUTH_NAME_MAX) {
        TRACE(TR_VERBINFO, "cuAuthDefEnh(): owner (%s) exceeds max length (%d)\n", owner,
              AUTH_NAME_MAX);
        return CU_RC_BAD_LENGTH;
    }
    // Must precede the trace below, which already reads spec->fsID.
    if (spec == nullptr)
        return CU_RC_TOO_BIG;
    // The server's function map picks the form: with tagged Unicode the verb carries a version and
    // a code page, otherwise the shorter AuthDef is sent.
    const bool enhanced = session->sessTestFuncMap(FUNC_TAGGED_UNICODE);
    TRACE(TR_VERBINFO, "cuAuthDefEnh: repository %s, node '%s', owner '%s', fsID %u\n",
          repository == 10 ? "Archive" : "Backup", node != nullptr ? node : "",
          owner != nullptr ? owner : "", spec->fsID);
    int rc = cuBeginTxn(session);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "cuAuthDefEnh: BeginTxn failed with %d\n", rc);
        return rc;
    }
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, enhanced ? AUTH_DEF_ENH_VAR_AREA : AUTH_DEF_VAR_AREA))
        return CU_RC_INVALID_FIELD;
    const cliType_t type = cuGetClientType(session);
    // Both forms hold the same five fields in the same order, so one base serves both. Node,
    // owner, fsId, hl and ll lie at base + 0, 4, 8, 12 and 16: 5, 9, 13, 17, 21 for AuthDef and 8,
    // 12, 16, 20, 24 for AuthDefEnhanced. The area size given to cuObjBuildBegin must match the
    // chosen form.
    const uint32_t base = enhanced ? 8 : 5;
    b.verb[4] = repository;
    if (enhanced) {
        b.verb[5] = 1;
        // The Unicode code page is named just for a file space with fsCsType 1; other types send
        // 0.
        SetTwo(b.verb + 6, spec->fsCsType == 1 ? CODE_PAGE_UNICODE : 0);
    }
    // From here the first failure is kept in rc and the later text steps are skipped. Fixed fields
    // may still be written after a failure, because the verb is sent only while rc is 0.
    rc = cuObjAddNode(&b, base, node, ENC_PATTERN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, base + 4, KIND_OWNER, ENC_PATTERN, owner, session, type);
    SetFour(b.verb + base + 8, spec->fsID);
    cuNameRule rule;
    // A spec without a delimiter falls back to a slash, as cuGetAuthQryResp does when it reads
    // names back.
    rule.delimiter = spec->dirDelimiter != '\0' ? spec->dirDelimiter : '/';
    rule.upperWith = spec;
    rule.hlEncoding = rule.llEncoding = ENC_PATTERN;
    if (rc == 0)
        rc = cuObjAddNames(&b, base + 12, base + 16, spec->hl, spec->ll, rule, session,
                           type);
    if (rc == 0)
        rc = cuObjSend(session, &b, enhanced ? vc::AuthDefEnhanced : vc::AuthDef, "cuAuthDefEnh",
                       enhanced ? "AuthDefEnhanced" : "AuthDef");
    if (rc != 0)
        return rc;
    // Sending the rule does not settle it; the result of this transaction end is what the caller
    // gets.
    return commit(session, "cuAuthDefEnh");
}

int cuGetAuthQryResp(Sess_o *session, uint32_t *ruleNum, uint8_t *repository, char *node,
                     uint32_t nodeSize, char *owner, uint32_t ownerSize, fileSpec_t *spec) {
    static const char fn[] = "cuGetAuthQryResp";
    TRACE(TR_VERBINFO, "%s(): Trying to get an AuthQryResp verb\n", fn);
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        TRACE(TR_SESSION, "%s(): Received rc: %d from sessRecvVerb\n", fn, rc);
        return rc;
    }
    // An int thrown while the fields are read becomes the return value. Output arguments filled
    // before the throw keep their new values, so they count only when 0 is returned.
    try {
        const uint32_t code = cuGetVerbCode(verb);
        if (code == vc::EndTxn) {
            rc = cuListEnd(verb, fn);
            // Emptying the names keeps a caller from taking those of an earlier rule for a match.
            // The rule number, repository and spec are left as they were.
            if (rc == 2) { // no rule matched
                if (node != nullptr && nodeSize > 0)
                    node[0] = '\0';
                if (owner != nullptr && ownerSize > 0)
                    owner[0] = '\0';
            }
            return rc;
        }
        if (code != vc::AuthQryResp && code != vc::AuthQryRespEnhanced) {
            TRACE(TR_VERBINFO, "%s(): Out of sequence verb received; EndTxn wanted\n", fn);
            if (TR_SESSION)
                trPrintVerb(trSrcFile, __LINE__, verb);
            return CU_RC_INVALID_FIELD;
        }
        const bool enh = code == vc::AuthQryRespEnhanced;
        // Start of the variable area, against which the text fields below are resolved; it differs
        // by form, 48 or 29.
        const uint32_t va = enh ? AUTH_QRY_RESP_ENH_VAR_AREA : AUTH_QRY_RESP_VAR_AREA;
        // Rule, repository, node and owner lie at 4, 8, 9 and 13 in the plain form and at 5, 9, 10
        // and 14 in the enhanced one.
        const uint32_t o = enh ? 1 : 0; // the enhanced form is one byte further on to fsId
        // The form is tested first because bytes 18 and 19 hold the code page in the enhanced form
        // alone; in the plain form they lie inside fsId, at 17 to 20.
        const uint8_t unicode = enh && cuGetU16(verb, 18) == CODE_PAGE_UNICODE ? 1 : 0;
        const cliType_t type = cuGetClientType(session);
        *ruleNum = cuGetU32(verb, 4 + o);
        *repository = cuGetU8(verb, 8 + o);
        // A null or zero-sized buffer means that the caller does not want the field; the same
        // holds for owner.
        if (node != nullptr && nodeSize > 0) {
            cuExtractVchar(KIND_PLAIN, verb, verb + 9 + o, verb + va, node, nodeSize, session,
                           unicode, type, "node");
            cuDecode(node);
        }
        if (owner != nullptr && ownerSize > 0) {
            cuExtractVchar(KIND_OWNER, verb, verb + 13 + o, verb + va, owner, ownerSize, session,
                           unicode, type, "owner");
            cuDecode(owner);
        }
        // The 2-byte code page ahead of fsId widens the shift from one byte to three, so o no
        // longer fits: 17, 21 and 25 become 20, 24 and 28.
        const uint32_t fsAt = enh ? 20 : 17, hlAt = enh ? 24 : 21, llAt = enh ? 28 : 25;
        fmSetfsID(spec, cuGetU32(verb, fsAt));
        // Each holds 8192 characters and a terminator. The ll buffer has one byte beyond the size
        // given to cuExtractVchar, which leaves a spare when cuExtractSlashHack gets the pair.
        std::vector<char> hl(AUTH_HL_MAX + 1), ll(AUTH_HL_MAX + 2);
        cuExtractVchar(KIND_HL_NAME, verb, verb + hlAt, verb + va, hl.data(), AUTH_HL_MAX + 1,
                       session, unicode, type, "hl");
        cuExtractVchar(KIND_LL_NAME, verb, verb + llAt, verb + va, ll.data(), AUTH_HL_MAX + 1,
                       session, unicode, type, "ll");
        cuDecode(hl.data());
        cuDecode(ll.data());
        // Runs on the decoded names and before they go into spec. The delimiter comes from the
        // caller's spec, so that has to be set before this call if it is not a slash.
        cuExtractSlashHack(hl.data(), ll.data(),
                           spec->dirDelimiter != '\0' ? spec->dirDelimiter : '/', type);
        fmSetPathName(spec, hl.data());
        fmSetFileName(spec, ll.data());
        TRACE(TR_VERBINFO, "%s(): %d %s %s %s %x '%s' '%s'\n", fn, int(*ruleNum),
              *repository == 10 ? "Archive" : "Backup", node != nullptr ? node : "",
              owner != nullptr ? owner : "", spec->fsID, hl.data(), ll.data());
        return 0;
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "%s(): caught %d\n", fn, thrown);
        return thrown;
    }
}

int cuProxyNodeBegin(Sess_o *session, const char *targetNode) {
    TRACE(TR_ENTER, "=========> Entering cuProxyNodeBegin()\n");
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, PROXY_BEGIN_VAR_AREA))
        return CU_RC_INVALID_FIELD;
    // Fields start at byte 12 in this verb, as in the other proxy and CAD verbs here, whereas the
    // AuthDef family starts at byte 4.
    b.verb[12] = 1;
    int rc = cuObjAddNode(&b, 13, targetNode, ENC_PATTERN, session);
    const char *platform = session->sessGetString(ATTR_PLATFORM);
    if (rc == 0)
        rc = cuObjAddText(&b, 17, KIND_PLAIN, ENC_PLAIN, platform, session,
                          cuGetClientType(session));
    SetTwo(b.verb + 21, session->sessGetUint16(ATTR_AFFINITY));
    if (rc != 0)
        return rc;
    TRACE(TR_VERBINFO | TR_PROXY,
          "Sending a ProxyNodeBegin verb: targetNode = %s current platform = %s\n",
          targetNode != nullptr ? targetNode : "", platform != nullptr ? platform : "");
    // Returns once the verb is sent. Whether the server agreed is known only after
    // cuGetProxyNodeOpResp.
    return cuObjSend(session, &b, vc::ProxyNodeBegin, "cuProxyNodeBegin", "ProxyNodeBegin");
}

int cuGetProxyNodeOpResp(Sess_o *session) {
    TRACE(TR_ENTER, "=========> Entering cuProxyNodeOpResp()\n");
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        TRACE(TR_VERBINFO | TR_PROXY, "cuProxyNodeOpResp: something is wrong %d\n", rc);
        return rc;
    }
    // Byte 2 must be 8 as well as the code matching; cuRegisterCad tests its answer the same way.
    if (verb[2] != 8 || cuGetVerbCode(verb) != vc::ProxyNodeOpResp) {
        TRACE(TR_VERBINFO | TR_PROXY, "cuProxyNodeOpResp: unable to receive verb rc %d\n",
              CU_RC_INVALID_FIELD);
        return CU_RC_INVALID_FIELD;
    }
    try {
        // A refusal returns before any session value changes. The base keeps the server's results
        // apart from local codes: a result of 3 comes back as 5704.
        const uint16_t opRc = cuGetU16(verb, 14);
        if (opRc != 0)
            return opRc + PROXY_RC_BASE;
        const cliType_t type = cuGetClientType(session);
        char platform[PLATFORM_MAX + 1] = {};
        cuExtractVchar(KIND_PLAIN, verb, verb + 20, verb + PROXY_OP_RESP_VAR_AREA, platform,
                       sizeof platform, session, 0, type, "platform");
        // The node name is validated only.
        cuGetVchar(verb, 16, PROXY_OP_RESP_VAR_AREA);
        // Every fixed field read before anything changes in the session.
        const uint8_t compression = cuGetU8(verb, 24), encryption = cuGetU8(verb, 25),
                      archDel = cuGetU8(verb, 26), backDel = cuGetU8(verb, 27),
                      drDel = cuGetU8(verb, 28), subfile = cuGetU8(verb, 31),
                      rename = cuGetU8(verb, 32), protocol = cuGetU8(verb, 35),
                      dedup = cuGetU8(verb, 42);
        const uint16_t groupLimit = cuGetU16(verb, 29), maxMP = cuGetU16(verb, 33),
                       affinity = cuGetU16(verb, 40);
        uint16_t vectorLength = 0;
        const uint8_t *vector =
            cuGetVcharData(verb, 36, PROXY_OP_RESP_VAR_AREA, &vectorLength);
        TRACE(TR_VERBINFO | TR_PROXY, "cuProxyNodeOpResp: ProxyOperation rc %d\n", 0);
        session->sessSetString(ATTR_PROXY_PLATFORM, platform);
        session->sessSetUint16(ATTR_AFFINITY, affinity);
        session->sessFillSCBproxyResp(compression, encryption, archDel, backDel, drDel,
                                      groupLimit, subfile, rename, maxMP, protocol);
        // An empty vector leaves the one in the session untouched.
        if (vectorLength != 0) {
            uint8_t *copy = static_cast<uint8_t *>(VUD_MALLOC(vectorLength));
            if (copy == nullptr)
                return CU_RC_NOMEM;
            memcpy(copy, vector, vectorLength);
            session->sessSetEventVector(copy, vectorLength);
            // The copy is released right after the call, so sessSetEventVector has to take what it
            // needs while it runs.
            VUD_FREE(copy);
        }
        session->sessSetUint8(ATTR_DIST_DEDUP, dedup);
        return 0;
    } catch (int thrown) {
        TRACE(TR_VERBINFO | TR_PROXY, "cuProxyNodeOpResp: caught %d\n", thrown);
        return thrown;
    }
}

int cuProxyNodeQry(Sess_o *session, uint8_t queryType, const char *targetNode) {
    TRACE(TR_ENTER, "=========> Entering cuProxyQry()\n");
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, PROXY_QRY_VAR_AREA))
        return CU_RC_INVALID_FIELD;
    b.verb[12] = 1;
    b.verb[13] = queryType;
    // The target node is encoded as a pattern, as in cuProxyNodeBegin. The answers are then
    // fetched one at a time with cuProxyNodeQryResp.
    int rc = cuObjAddNode(&b, 14, targetNode, ENC_PATTERN, session);
    if (rc != 0)
        return rc;
    TRACE(TR_VERBINFO | TR_PROXY, "Sending a ProxyNodeQry verb: targetNode = %s qryType = %d\n",
          targetNode != nullptr ? targetNode : "", queryType);
    return cuObjSend(session, &b, vc::ProxyNodeQry, "cuProxyNodeQry", "ProxyNodeQry");
}

// Reads one answer per call, so the caller repeats it while it gets 0. The list ends with an
// EndTxn, whose outcome is returned through cuListEnd.
int cuProxyNodeQryResp(Sess_o *session, char *authNode, uint32_t authNodeSize, char *peerNode,
                       uint32_t peerNodeSize, char *hlAddress, uint32_t hlSize, char *llAddress,
                       uint32_t llSize) {
    TRACE(TR_ENTER, "=========> Entering cuProxyNodeQryResp()\n");
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        TRACE(TR_VERBINFO | TR_PROXY, "cuProxyNodeQryResp: unable to receive verb. rc %d\n", rc);
        return rc;
    }
    try {
        const uint32_t code = cuGetVerbCode(verb);
        if (code == vc::EndTxn) {
            rc = cuListEnd(verb, "cuGetQryAuthNodesResp");
            // No match is just traced here; unlike cuGetAuthQryResp, the caller's buffers are not
            // emptied.
            if (rc == 2)
                TRACE(TR_VERBINFO, "cuGetQryAuthNodesResp: Server returned NO_MATCH.\n");
            return rc;
        }
        if (code != vc::ProxyNodeQryResp)
            return CU_RC_INVALID_FIELD;
        // The result sits at 13, one byte earlier than in ProxyNodeOpResp, which has an operation
        // byte there. With the base added, a server result of 2 becomes 5703 and cannot be
        // mistaken for the 2 that means no match.
        const uint16_t opRc = cuGetU16(verb, 13);
        if (opRc != 0)
            return opRc + PROXY_RC_BASE;
        const cliType_t type = cuGetClientType(session);
        // Pairs each text field's offset with the caller's buffer, so one loop applies the same
        // null and size test to all four. A new text field needs just another row.
        struct {
            uint32_t field;
            char *dest;
            uint32_t size;
            const char *name;
        } fields[] = {{15, authNode, authNodeSize, "authTargetNode"},
                      {19, peerNode, peerNodeSize, "peerTargetNode"},
                      {23, hlAddress, hlSize, "hlAddress"},
                      {27, llAddress, llSize, "llAddress"}};
        for (auto &f : fields)
            if (f.dest != nullptr && f.size > 0)
                cuExtractVchar(KIND_PLAIN, verb, verb + f.field, verb + PROXY_QRY_RESP_VAR_AREA,
                               f.dest, f.size, session, 0, type, f.name);
        return 0;
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "cuGetQryAuthNodesResp: caught %d\n", thrown);
        return thrown;
    }
}

int cuRegisterCad(Sess_o *session, const char *hlAddress, const char *llAddress, uint32_t *opRc) {
    TRACE(TR_ENTER, "=========> Entering cuRegisterCad()\n");
    // Tested ahead of cuBeginTxn so that a session without a verb buffer gets 136 with no
    // transaction opened.
    if (session->sessGetBufferP() == nullptr)
        return CU_RC_INVALID_FIELD;
    int rc = cuBeginTxn(session);
    if (rc != 0) {
        TRACE(TR_SESSION, "cuRegisterCad: BeginTxn failed with %d\n", rc);
        return rc;
    }
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, REGISTER_CAD_VAR_AREA))
        return CU_RC_INVALID_FIELD;
    b.verb[12] = 1;
    // The addresses use the node-name builder, but with ENC_PLAIN where the target nodes above use
    // ENC_PATTERN.
    rc = cuObjAddNode(&b, 13, hlAddress, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddNode(&b, 17, llAddress, ENC_PLAIN, session);
    b.verb[21] = 1;
    if (rc != 0)
        return rc;
    TRACE(TR_VERBINFO | TR_PROXY, "Sending a RegisterCad verb: hlAddress = %s llAddress = %s\n",
          hlAddress != nullptr ? hlAddress : "", llAddress != nullptr ? llAddress : "");
    rc = cuObjSend(session, &b, vc::RegisterCad, "cuRegisterCad", "RegisterCad");
    if (rc != 0)
        return rc;
    // Unlike the proxy builders, this one waits for its own answer, so the caller has no separate
    // reader to call.
    uint8_t *verb = nullptr;
    rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        TRACE(TR_VERBINFO | TR_PROXY, "cuRegisterCad: unable to receive verb. rc %d\n", rc);
        return rc;
    }
    // The result is a u32 at bytes 13 to 16, so 17 is the shortest verb that holds it; one of 16
    // bytes is rejected before GetFour reads past its end.
    if (verb[2] != 8 || cuGetVerbCode(verb) != vc::RegisterCadResp ||
        cuGetVerbLength(verb) < 17) {
        TRACE(TR_VERBINFO | TR_PROXY, "cuRegisterCadResp: unable to receive verb rc %d\n",
              CU_RC_INVALID_FIELD);
        return CU_RC_INVALID_FIELD;
    }
    *opRc = GetFour(verb + 13);
    TRACE(TR_VERBINFO | TR_PROXY,
          "cuRegeisterCadResp: received response for cad registration rc %d\n", int(*opRc));
    // The server's end of the transaction: an abort is reported.
    uint8_t vote = 0;
    uint16_t reason = 0;
    // Here the server ends the transaction and its EndTxn is read, whereas cuAuthDel sends its own
    // vote. Leaving it unread would put it in front of the next verb the session receives.
    rc = cuGetEndTxn(session, &vote, &reason);
    if (rc != 0)
        return rc;
    // An abort without a reason still has to be nonzero, hence 136. By now *opRc is already set,
    // even though the call fails.
    if (vote == 2)
        return reason != 0 ? reason : CU_RC_INVALID_FIELD;
    // Zero covers the exchange and the transaction. The server's verdict on the registration is in
    // *opRc, which the caller must check as well.
    return 0;
}
