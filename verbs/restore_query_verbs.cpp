// Restore queries and no-query restores.
#include "verbs/restore_query_verbs.h"

#include <cstring>
#include <string>

#include "fileio/file_spec.h"
#include "foundation/strings.h"
#include "messages/instrumentation.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "verbs/backup_verbs.h"
#include "verbs/object_build.h"
#include "verbs/object_set_verbs.h"
#include "verbs/signon_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Asks the server for its restartable restores and starts no-query restores, either for one file
// space or for an object set. A sender writes fixed fields at set offsets, appends variable-length
// texts behind them, closes the verb and hands it to the session. NoQueryRestore and
// NoQueryRestoreEnh share one builder, as do the two restore answers one reader, with a table of
// offsets standing for each form. The list is read by sending one query and then calling the
// reader until it returns something other than 0. Texts, the transaction limit and some fields
// depend on the client type and on the functions the server reports.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// A missing verb buffer shares its code with an invalid field, so a caller cannot tell the two
// apart by the return value.
constexpr int NO_BUFFER = CU_RC_INVALID_FIELD;

// Turns a null pointer into an empty string, so names that were not given can be edited and traced
// like the others.
std::string str(const char *text) {
    return text != nullptr ? text : "";
}

// A specification without a delimiter is treated as using '/'; both pattern builders rely on this
// so that they agree on the same character.
char delimiterOf(const fileSpec_t *spec) {
    return spec->dirDelimiter != '\0' ? spec->dirDelimiter : '/';
}

// Serves the trace only: 2 alone reads as true, so a mountWait of 1 is shown as "false".
const char *yesNo(uint8_t mountWait) {
    return mountWait == 2 ? "true" : "false";
}

// Any value other than the two named requests is traced as "false", which stands for a new
// restore.
const char *restartWord(uint8_t restart) {
    return restart == NQR_RESTART ? "true" : restart == NQR_DELETE ? "delete" : "false";
}

// The high-level text of a restore pattern: the delimiter appended unless
// the name ends in '*' or in it; the delimiter alone for an empty name.
std::string patternHl(const fileSpec_t *spec) {
    const char d = delimiterOf(spec);
    std::string hl = str(spec->hl);
    // The empty case must come first, because back() on an empty string is undefined.
    if (hl.empty())
        return std::string(1, d);
    // With '/' as delimiter, "/home" becomes "/home/", while "/home/" and "/home*" stay as they
    // are.
    if (hl.back() != '*' && hl.back() != d)
        hl += d;
    return hl;
}

// The low-level text: without a leading delimiter, "*" when empty.
std::string patternLl(const fileSpec_t *spec) {
    std::string ll = str(spec->ll);
    // Only one delimiter goes: "/report" becomes "report" and "//a" becomes "/a".
    if (!ll.empty() && ll[0] == delimiterOf(spec))
        ll.erase(0, 1);
    // Tested after the removal, so a name that was just the delimiter also ends up as "*".
    return ll.empty() ? std::string("*") : ll;
}

// A qualifier name: its u16 length, then its bytes, at the running end.
int addQualifierName(cuVerbBuild_t *b, uint8_t kind, encode_t encoding, std::string text,
                     Sess_o *session, uint8_t unicode, cliType_t type) {
    // Space left in the variable area. The test below adds 2 for the length prefix and also keeps
    // the text within what a u16 can count.
    const uint32_t room = b->capacity - b->varOffset - b->used;
    if (text.size() + 2 > room || text.size() > 0xFFFF)
        return CU_RC_TOO_BIG;
    uint8_t *at = b->verb + b->varOffset + b->used;
    uint32_t length = 0;
    // The bytes are written first, two past the prefix, because their final length is known only
    // once the conversion has returned it.
    cuInsertVerb(kind, encoding, text.data(), at + 2, &length, session, unicode, type, 0);
    SetTwo(at, static_cast<uint16_t>(length));
    // The prefix does not count itself: a name of 6 converted bytes stores 6 but moves the running
    // end by 8, where the next name begins.
    b->used += 2 + length;
    return 0;
}

// Where a no-query restore request keeps its fields.
struct NqrLayout {
    // Offsets count from the start of the verb, except that varArea is also where the appended
    // data begins. The member order must match the initializers below, since these are positional
    // and a swapped pair of numbers would still compile.
    uint32_t code, varArea;
    const char *fn, *verbName;
    uint32_t node, fsID, objType, owner, pit, migrInfo, confirms, acl, mountWait, qualCount,
        qualStart, topDir, restart, maxTxn, minSize, options, processLAN, timeStamp, agent;
};

const NqrLayout kNqr = {vc::NoQueryRestore, NO_QRY_RESTORE_VAR_AREA, "cuNoQryRestore",
                        "NoQueryRestore", 4, 8, 12, 13, 17, 24, 25, 26, 27, 28, 30, 32, 33, 34,
                        38, 42, 46, 47, 54};
// Each field from the node on sits 9 bytes later than in the plain form, for example the node at
// 13 instead of 4 and the storage agent at 63 instead of 54. The variable area does not follow
// that shift: it starts at 91, not 67.
const NqrLayout kNqrEnh = {vc::NoQueryRestoreEnh, NO_QRY_RESTORE_ENH_VAR_AREA,
                           "cuNoQryRestoreEnh", "NoQueryRestoreEnh", 13, 17, 21, 22, 26, 33, 34,
                           35, 36, 37, 39, 41, 42, 43, 47, 51, 55, 56, 63};

// The transaction byte limit of the restart options (kilobytes) in the
// unit the server reads limits in: kilobytes with function 46, else bytes.
uint32_t limitForServer(Sess_o *session, uint32_t kilobytes) {
    // The options hold kilobytes, so a server with this function gets the number unchanged.
    if (session->sessTestFuncMap(FUNC_TXN_LIMIT_KB))
        return kilobytes;
    // Widened before multiplying, since 4194304 kilobytes are 4294967296 bytes, one more than 32
    // bits hold. That limit and larger ones go out as 0xFFFFFFFF instead of wrapping to a small
    // number.
    uint64_t bytes = uint64_t(kilobytes) * 1024;
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

// Builds and sends either request from its layout. Once the buffer is obtained, texts are appended
// in sequence and each step runs only while rc is 0, so the first failure is the one returned and
// nothing is sent. The options must not be null, as they are read without a test.
int sendNqr(const NqrLayout &l, Sess_o *session, fileSpec_t *spec, const char *node,
            const char *owner, const RestartOpts_t *opts, uint8_t restart,
            const uint8_t *options, uint16_t optionsLength, const nfDate *pitDate,
            const uint8_t *processLAN, const nfDate *timeStamp, const char *stAgentName) {
    const bool enhanced = l.code == vc::NoQueryRestoreEnh;
    // Despite the wording of the trace, the process goes on: the caller gets the same code as for
    // a verb that does not fit.
    if (spec == nullptr || spec->fsID == 0) {
        TRACE(TR_VERBINFO, "%s: assertion failed: fsID != 0\n", l.fn);
        return CU_RC_TOO_BIG;
    }
    TRACE(TR_VERBINFO, "%s: Repository: %s, objType: %u, mountWait: %s, restart: %s\n", l.fn,
          "BACKUP", unsigned(opts->objType), yesNo(opts->mountWait), restartWord(restart));
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, l.varArea))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    const uint8_t unicode = spec->fsCsType;
    uint8_t *v = b.verb;
    if (enhanced)
        v[12] = 1;
    int rc = cuObjAddNode(&b, l.node, node, ENC_PLAIN, session);
    SetFour(v + l.fsID, spec->fsID);
    if (rc == 0)
        rc = cuObjAddText(&b, l.owner, KIND_OWNER, ENC_PATTERN, cuObjGiven(owner) ? owner : "*",
                          session, type);
    // A server without this function gets none of the three fields. The storage agent is variable
    // data, so it has to be added here, before the start of the qualifier is recorded.
    if (rc == 0 && session->sessTestFuncMap(FUNC_NQR_LAN_FREE)) {
        if (processLAN != nullptr)
            v[l.processLAN] = *processLAN;
        nfDate stamp;
        if (timeStamp != nullptr)
            stamp = *timeStamp;
        else
            dateSetMinusInfinite(&stamp);
        char dateText[32], timeText[32];
        dateFmt(&stamp, dateText, timeText);
        TRACE(TR_VERBINFO, "%s: timestamp date: %s, time: %s\n", l.fn, dateText, timeText);
        std::memcpy(v + l.timeStamp, &stamp, sizeof stamp);
        rc = cuObjAddText(&b, l.agent, KIND_PLAIN, ENC_PATTERN, stAgentName, session, type);
    }
    if (rc != 0)
        return rc;

    v[l.objType] = opts->objType;
    v[l.migrInfo] = 0;
    v[l.confirms] = opts->confirmsRequested;
    v[l.acl] = opts->aclInfoRequested;
    v[l.mountWait] = opts->mountWait;
    SetTwo(v + l.qualCount, 1);
    // The start is counted from the variable area, not from the verb. It must be taken after node,
    // owner and agent and before the two names: if those texts used 12 bytes, it is 12. Text added
    // in between would make the server read the qualifier from the wrong place.
    SetTwo(v + l.qualStart, static_cast<uint16_t>(b.used));
    v[l.topDir] = opts->includeTopDir;
    v[l.restart] = restart;
    SetFour(v + l.maxTxn, limitForServer(session, opts->maxTxnByteLimit));
    SetFour(v + l.minSize, opts->minFileSize);

    std::string hl = patternHl(spec), ll = patternLl(spec);
    // The forms differ only in how the high-level name's case is treated; the low-level name goes
    // through cuUpper in both. The work is done on local copies, so the specification keeps its
    // spelling.
    if (enhanced)
        cuQueryHlCase(hl, type, spec);
    else
        cuUpper(hl.data(), type, spec);
    cuUpper(ll.data(), type, spec);
    encode_t encoding = ENC_PATTERN;
    // With this test setting on, both names are encoded with ENC_SELECTIVE in place of
    // ENC_PATTERN; the encoding has to be chosen before either name is added.
    if (TEST_WILDCARDSARELITERALS.set) {
        encoding = ENC_SELECTIVE;
        TRACE(TR_VERBINFO, "%s(): SELECTENCODE for VF_HL %s\n", l.fn, hl.c_str());
        TRACE(TR_VERBINFO, "%s(): SELECTENCODE for VF_LL %s\n", l.fn, ll.c_str());
    }
    // High-level name first, then low-level name, directly behind it. Neither has an offset of its
    // own, so the reader finds the second only through the length of the first. The pair makes up
    // the one qualifier counted above.
    rc = addQualifierName(&b, KIND_HL_NAME, encoding, hl, session, unicode, type);
    if (rc == 0)
        rc = addQualifierName(&b, KIND_LL_NAME, encoding, ll, session, unicode, type);
    // The options have their own reference in the fixed part, so they can follow the qualifier
    // without disturbing it. A null pointer counts as length 0, whatever optionsLength says.
    if (rc == 0)
        rc = cuBuildAddBin(&b, l.options, options, options != nullptr ? optionsLength : 0);
    if (rc != 0)
        return rc;
    // The point in time comes from this argument; opts->pitRestDate is not consulted, so a caller
    // resuming a restore has to pass it on.
    if (pitDate != nullptr)
        std::memcpy(v + l.pit, pitDate, sizeof *pitDate);
    // A result of 0 means the verb could not be completed, and it is not sent.
    if (cuBuildEnd(&b, l.code) == 0)
        return CU_RC_TOO_BIG;
    // The enhanced form is dumped before the send, the plain one only after a successful send, so
    // a failed NoQueryRestore leaves no dump.
    if (enhanced && TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, v);
    instrObj.beginCategory(instrDataVerb);
    rc = session->sessSendVerb(v);
    // Closed before rc is looked at, so a failed send does not leave the category open.
    instrObj.endCategory(instrDataVerb);
    if (rc != 0) {
        TRACE(TR_SESSION, "%s: Received rc: %d trying to send %s verb\n", l.fn, rc, l.verbName);
        return rc;
    }
    if (!enhanced && TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, v);
    return 0;
}

// Where a restartable-restore response keeps its fields.
struct RqrLayout {
    // Positions of the fields read from an answer. As with the requests, the initializers are
    // positional and must keep this order.
    uint32_t varArea, node, objType, owner, start, pit, migrInfo, confirms, acl, mountWait,
        topDir, maxTxn, minSize, options, sessionNum;
};

const RqrLayout kRqr = {RESTORE_QRY_RESP_VAR_AREA, 4, 12, 13, 17, 24, 31, 32, 33, 34, 39, 41,
                        45, 49, 53};
// From the node to the mount wait the fields lie 8 bytes later than in the plain answer. From the
// top directory on it is 10, for instance 49 instead of 39, because the qualifier start before it
// grew from two bytes to four.
const RqrLayout kRqrEnh = {RESTORE_QRY_ENH_RESP_VAR_AREA, 12, 20, 21, 25, 32, 39, 40, 41, 42,
                           49, 51, 55, 59, 63};

} // namespace

// Starts the list; the answers are then fetched one per call with cuGetRestQryResp, which has to
// be repeated until the list ends so that no answer is left for the next receive.
int cuRestQry(Sess_o *session, const char *node, const char *owner) {
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, RESTORE_QRY_VAR_AREA))
        return NO_BUFFER;
    int rc = cuObjAddNode(&b, 4, node, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, 8, KIND_OWNER, ENC_PATTERN, cuObjGiven(owner) ? owner : "*",
                          session, cuGetClientType(session));
    if (rc != 0)
        return rc;
    rc = cuObjSend(session, &b, vc::RestoreQry, "cuRestQry", "RestoreQry");
    if (rc != 0)
        TRACE(TR_SESSION, "cuRestQry: error %d sending the restore query\n", rc);
    return rc;
}

// Receives one verb, picks the layout by its code and copies the fields out. The options structure
// must exist, while node, owner, options and optionsLength may be null.
int cuGetRestQryResp(Sess_o *session, char *node, uint32_t nodeSize, char *owner,
                     uint32_t ownerSize, RestartOpts_t *opts, const uint8_t **options,
                     uint16_t *optionsLength) {
    static const char fn[] = "cuGetRestQryResp";
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0)
        return rc;
    // The field readers report a bad field by throwing an int, which the handler below turns into
    // the return code. Outputs written before the throw keep their new values, so they count only
    // when 0 is returned.
    try {
        const uint32_t code = cuGetVerbCode(verb);
        // EndTxn is tested before the layouts because it is a regular end of the list, or an
        // abort, and not a verb out of order.
        if (code == vc::EndTxn)
            return cuListEnd(verb, fn, 20120);
        const RqrLayout *l = code == vc::RestoreQryResp      ? &kRqr
                             : code == vc::RestoreQryEnhResp ? &kRqrEnh
                                                             : nullptr;
        if (l == nullptr) {
            int out = cuOutOfSequence(verb, fn, 20732);
            trLogVerb(trSrcFile, __LINE__, TR_SESSION, verb);
            return out;
        }
        const cliType_t type = cuGetClientType(session);
        uint8_t *var = verb + l->varArea;
        if (node != nullptr && nodeSize > 0) {
            // Emptied first so that the caller holds a terminated string even if the extraction
            // puts nothing there.
            node[0] = '\0';
            cuExtractVchar(KIND_PLAIN, verb, verb + l->node, var, node, nodeSize, session, 0, type,
                           "node");
        }
        // At least two bytes are required, because the replacement below writes "*" and its
        // terminator.
        if (owner != nullptr && ownerSize > 1) {
            owner[0] = '\0';
            cuExtractVchar(KIND_OWNER, verb, verb + l->owner, var, owner, ownerSize, session, 0,
                           type, "owner");
            // The wildcard byte of the wire form becomes a readable "*", which can be passed back
            // as an owner. The cast matters where char is signed: a byte above 127 would otherwise
            // compare as a negative number.
            if (static_cast<uint8_t>(owner[0]) == CU_WILD_STAR)
                std::strcpy(owner, "*");
        }
        uint16_t length = 0;
        const uint8_t *bytes = cuGetVcharData(verb, l->options, l->varArea, &length);
        opts->objType = cuGetU8(verb, l->objType);
        opts->requestMigrInfo = cuGetU8(verb, l->migrInfo);
        opts->confirmsRequested = cuGetU8(verb, l->confirms);
        opts->aclInfoRequested = cuGetU8(verb, l->acl);
        opts->mountWait = cuGetU8(verb, l->mountWait);
        opts->includeTopDir = cuGetU8(verb, l->topDir);
        uint32_t limit = cuGetU32(verb, l->maxTxn);
        // The same function test as in limitForServer, so both directions agree on the unit and
        // maxTxnByteLimit is in kilobytes after either branch.
        if (session->sessTestFuncMap(FUNC_TXN_LIMIT_KB)) {
            TRACE(TR_VERBINFO, "cuGetRestQryResp: receiving transaction byte limit in KILOBYTES: %u\n",
                  limit);
        } else {
            TRACE(TR_VERBINFO, "cuGetRestQryResp: receiving transaction byte limit in BYTES: %u\n",
                  limit);
            // Whole kilobytes only: 10485760 becomes 10240, and less than 1024 bytes becomes 0. A
            // limit that was capped at 0xFFFFFFFF when sent comes back as 4194303.
            limit /= 1024;
        }
        opts->maxTxnByteLimit = limit;
        if (TR_CONFIG) {
            char text[16];
            std::snprintf(text, sizeof text, "%u", limit);
            TRACE(TR_CONFIG, "                          maxTxnByteLimitInKb: '%s'\n", text);
        }
        opts->minFileSize = cuGetU32(verb, l->minSize);
        cuGetDate(verb, l->start, &opts->restStartTime);
        cuGetDate(verb, l->pit, &opts->pitRestDate);
        opts->sessionNum = cuGetU32(verb, l->sessionNum);
        // Without options the caller gets a null pointer rather than one into the verb, which
        // matches what the senders accept as no options.
        if (options != nullptr)
            *options = length != 0 ? bytes : nullptr;
        if (optionsLength != nullptr)
            *optionsLength = length;
        return 0;
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "cuGetRestQryResp: caught %d\n", thrown);
        return thrown;
    }
}

int cuNoQryRestore(Sess_o *session, fileSpec_t *spec, const char *node, const char *owner,
                   const RestartOpts_t *opts, uint8_t restart, const uint8_t *options,
                   uint16_t optionsLength, const nfDate *pitDate, const uint8_t *processLAN,
                   const nfDate *timeStamp, const char *stAgentName) {
    // The layout settles verb code, offsets and case handling together, so this is the single
    // place where the server's level decides the form.
    const NqrLayout &l = session->sessTestFuncMap(FUNC_NQR_ENHANCED) ? kNqrEnh : kNqr;
    return sendNqr(l, session, spec, node, owner, opts, restart, options, optionsLength, pitDate,
                   processLAN, timeStamp, stAgentName);
}

// Uses the enhanced form without asking the server's function map; that choice is the caller's.
int cuNoQryRestoreEnh(Sess_o *session, fileSpec_t *spec, const char *node, const char *owner,
                      const RestartOpts_t *opts, uint8_t restart, const uint8_t *options,
                      uint16_t optionsLength, const nfDate *pitDate, const uint8_t *processLAN,
                      const nfDate *timeStamp, const char *stAgentName) {
    return sendNqr(kNqrEnh, session, spec, node, owner, opts, restart, options, optionsLength,
                   pitDate, processLAN, timeStamp, stAgentName);
}

// Builds the object-set request on its own rather than through a layout. Unlike the other senders
// it takes the limit in bytes, and it names the file space by text, so no fsID is needed. The
// specification must not be null.
int cuObjNoQryRestore(Sess_o *session, const char *setNode, const char *setOwner,
                      const char *objectSetName, uint8_t objectSetType, const char *node,
                      const char *owner, uint8_t objType, fileSpec_t *spec,
                      uint8_t includeTopDir, uint8_t confirmsRequested, uint32_t minFileSize,
                      uint64_t txnByteLimit, uint8_t lastRequested, uint32_t tocSetToken) {
    static const char fn[] = "cuObjNoQryRestore";
    uint8_t *buffer = session->sessGetBufferP();
    if (buffer == nullptr)
        return NO_BUFFER;
    // The date at 47 and the byte at 69 are not set further down; they go out as zero because of
    // this clearing, which has to come before the build starts.
    std::memset(buffer, 0, OBJ_NO_QRY_RESTORE_CLEAR);
    cuVerbBuild_t b;
    cuBuildBegin(&b, buffer, OBJ_NO_QRY_RESTORE_VAR_AREA, SESS_VERB_BUFFER_SIZE);
    const cliType_t type = cuGetClientType(session);
    uint8_t *v = b.verb;
    v[12] = 2;
    // Upper-cased in a copy, which leaves the caller's set name untouched.
    std::string setName = str(objectSetName);
    StrUpper(setName.data());
    int rc = cuObjAddNode(&b, 13, setNode, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, 17, KIND_PLAIN, ENC_PATTERN,
                          cuObjGiven(setOwner) ? setOwner : "*", session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 21, KIND_PLAIN, ENC_PLAIN, setName.c_str(), session, type);
    v[25] = objectSetType;
    if (rc == 0)
        rc = cuObjAddNode(&b, 26, node, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, 30, KIND_OWNER, ENC_PATTERN, cuObjGiven(owner) ? owner : "*",
                          session, type);
    v[34] = objType;
    std::string fsName = str(spec->fs);
    // For a specification marked as Mac HFS, its separate name replaces fs, but only if one is
    // given; if the result is still empty, "*" is sent.
    if (spec->bIsMacHfsFS == 1 && cuObjGiven(spec->macHfsFsName))
        fsName = spec->macHfsFsName;
    if (fsName.empty())
        fsName = "*";
    std::string hl = patternHl(spec), ll = patternLl(spec);
    cuUpper(hl.data(), type, spec);
    cuUpper(ll.data(), type, spec);
    // Adds the three names in one step, with their references in a row from 35. It runs after the
    // case conversion, since later changes to the strings would not reach the verb.
    if (rc == 0)
        rc = cuObjSetAddNames(&b, 35, fsName.c_str(), hl.c_str(), ll.c_str(), session);
    if (rc != 0)
        return rc;
    v[54] = includeTopDir;
    v[55] = confirmsRequested;
    SetFour(v + 56, minFileSize);
    uint32_t limit;
    // A shift by 10 divides by 1024, so 10485760 bytes go out as 10240 to a server that counts in
    // kilobytes.
    if (session->sessTestFuncMap(FUNC_TXN_LIMIT_KB)) {
        limit = static_cast<uint32_t>(txnByteLimit >> 10);
        TRACE(TR_CONFIG, "cuObjNoQryRestore: sending transaction byte limit in KILOBYTES: %u\n",
              limit);
    } else {
        limit = static_cast<uint32_t>(txnByteLimit);
        TRACE(TR_CONFIG, "cuObjNoQryRestore: sending transaction byte limit in BYTES: %u\n",
              limit);
    }
    SetFour(v + 60, limit);
    v[64] = lastRequested;
    SetFour(v + 65, tocSetToken);
    // The names are traced through str() because a null pointer must not reach a %s; the outer
    // test spares building those strings when the trace is off.
    if (TR_VERBINFO) {
        TRACE(TR_VERBINFO, "cuObjNoQryRestore: version: '%u', setNode: '%s', setOwner: '%s'\n",
              2u, str(setNode).c_str(), str(setOwner).c_str());
        if (objectSetName != nullptr)
            TRACE(TR_VERBINFO, "                          objectSetName: '%s', objectSetType: '%u'\n",
                  setName.c_str(), unsigned(objectSetType));
        else
            TRACE(TR_VERBINFO, "cuObjNoQryRestore: objectSetName is NULL\n");
        TRACE(TR_VERBINFO, "                          node: '%s', owner: '%s', objType: '%u'\n",
              str(node).c_str(), str(owner).c_str(), unsigned(objType));
        TRACE(TR_VERBINFO, "                          fsName: '%s', hl: '%s', ll: '%s'\n",
              fsName.c_str(), hl.c_str(), ll.c_str());
        TRACE(TR_VERBINFO, "                          includeTopDir: '%u', confirmsRequested: '%u'\n",
              unsigned(includeTopDir), unsigned(confirmsRequested));
        TRACE(TR_VERBINFO, "                          minFileSize: '%lu'\n",
              static_cast<unsigned long>(minFileSize));
        char text[24];
        std::snprintf(text, sizeof text, "%u", limit);
        TRACE(TR_VERBINFO, "                          maxTxnByteLimit: '%s'\n", text);
        TRACE(TR_VERBINFO, "                          lastRequested: '%u'\n",
              unsigned(lastRequested));
    }
    if (cuBuildEnd(&b, vc::ObjectNoQueryRestore) == 0)
        return CU_RC_TOO_BIG;
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, v);
    instrObj.beginCategory(instrDataVerb);
    rc = session->sessSendVerb(v);
    instrObj.endCategory(instrDataVerb);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_VERBINFO,
                     "%s: Received rc: %d trying to send ObjNoQryRestore verb\n", fn, rc);
    return rc;
}

// Takes one progress answer. The output pointers are written without a null test, so all five must
// be valid.
int cuGetLoadTocResp(Sess_o *session, uint32_t *tocSetToken, uint8_t *status,
                     uint16_t *abortReason, uint8_t *percentComplete, uint16_t *statusQryDelay) {
    TRACE(TR_ENTER, "=========> Entering cuLoadTocResp()\n");
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_VERBINFO, "cuGetLoadTocResp: Received rc: %d\n", rc);
        return rc;
    }
    try {
        // Another verb in its place is not read as progress.
        if (cuGetVerbCode(verb) != vc::LoadTocResp)
            return cuOutOfSequence(verb, "cuGetLoadTocResp");
        // Code and version are checked before the first output is stored, so a rejected verb
        // leaves the caller's values alone. Only a reader that throws partway can leave some of
        // them changed.
        if (cuGetU16(verb, 12) != 1)
            return CU_RC_BAD_LENGTH;
        *tocSetToken = cuGetU32(verb, 14);
        *status = cuGetU8(verb, 18);
        *abortReason = cuGetU16(verb, 19);
        *percentComplete = cuGetU8(verb, 21);
        *statusQryDelay = cuGetU16(verb, 22);
        return 0;
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "cuGetLoadTocResp: caught %d\n", thrown);
        return thrown;
    }
}
