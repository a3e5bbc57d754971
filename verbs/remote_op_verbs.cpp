// Remote-operation verbs.
#include "verbs/remote_op_verbs.h"

#include <cstring>

#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "verbs/object_build.h"
#include "verbs/signon_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Builds the requests for operations that run away from this client and reads their replies. A
// sender takes a verb buffer through begin, fills fixed and variable fields, and ends in
// cuObjSend; a failed step returns before anything is sent. A reader passes a lambda to
// parseReply, which receives one verb and turns thrown codes into return values. List readers give
// one entry per call and ask listEnd first whether the list is over. The token that readOperation
// stores has the form the progress and cancel senders expect, so it links a reported operation to
// later requests about it.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Here a missing buffer shares its code with a bad field, unlike cuDedupChunkQry, which returns
// SM_RC_NO_BUFFER. Callers cannot tell the two apart by the result.
constexpr int NO_BUFFER = CU_RC_INVALID_FIELD;

void enter(const char *fn) {
    TRACE(TR_ENTER, "=========> Entering %s()\n", fn);
}

// Takes the buffer, clears the fixed part and sets verbVersion.
bool begin(Sess_o *session, cuVerbBuild_t *b, uint32_t varArea, uint16_t version) {
    // Must run before any field is written, because it clears the fixed part. On false there is no
    // verb to fill, and the senders return NO_BUFFER.
    if (!cuObjBuildBegin(session, b, varArea))
        return false;
    // The version takes bytes 12 and 13, which is why the fields of these verbs start at 14.
    SetTwo(b->verb + 12, version);
    return true;
}

// The zero byte behind the data of a "data from N" verb.
void trailingZero(cuVerbBuild_t *b) {
    // Goes to the first unused data byte and counts it as data, so it is sent too: with varOffset
    // 50 and used 8 it is byte 58, and used becomes 9. Call it after the last variable field, or
    // that field's bytes would follow the zero.
    b->verb[b->varOffset + b->used] = 0;
    b->used += 1;
}

// The bytes of a kept token (length byte first), checked.
int addToken(cuVerbBuild_t *b, uint32_t field, const uint8_t *token) {
    // No token still fills the slot, with an empty field, and is not an error here.
    if (token == nullptr)
        return cuBuildAddBin(b, field, nullptr, 0);
    // The length byte itself is not sent as data: a token of {3, a, b, c} adds the three bytes a,
    // b, c.
    return cuBuildAddBin(b, field, token + 1, token[0]);
}

// A received token into the kept form: the length byte, the bytes cut to
// the buffer, the rest cleared.  A token longer than a length byte can
// name is refused.
void readToken(uint8_t *verb, uint32_t field, uint32_t varArea, uint8_t *out, uint32_t size) {
    uint16_t length = 0;
    const uint8_t *bytes = cuGetVcharData(verb, field, varArea, &length);
    // The length is kept in a single byte below, so the limit has to be checked before the
    // narrowing cast.
    if (length > REMOTE_TOKEN_MAX) {
        TRACE(TR_VERBINFO, "process token of %u bytes refused\n", unsigned(length));
        throw CU_RC_INVALID_FIELD;
    }
    std::memset(out, 0, size);
    uint32_t n = length < size - 1 ? length : size - 1;
    out[0] = static_cast<uint8_t>(length);
    std::memcpy(out + 1, bytes, n);
}

// Optional text output: a null or zero-sized buffer means the caller does not want the field.
// Otherwise the buffer is emptied first, so it holds a valid string even if the extraction writes
// nothing.
void text(uint8_t kind, Sess_o *session, uint8_t *verb, uint32_t field, uint32_t varArea,
          char *dest, uint32_t size, const char *name) {
    if (dest == nullptr || size == 0)
        return;
    dest[0] = '\0';
    cuExtractVchar(kind, verb, verb + field, verb + varArea, dest, size, session, 0,
                   cuGetClientType(session), name);
}

// Receives one verb and reads it with read, which may throw a return code:
// read's result, the thrown code, or the receive's (message 20119 logged).
template <typename Read> int parseReply(Sess_o *session, const char *fn, Read read) {
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    // After a failed receive read is not called, so the reader's outputs keep what they held
    // before.
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20119, fn, rc);
        return rc;
    }
    try {
        // The one place where codes thrown by expect, readToken or a reader's own checks are
        // caught; the lambdas need no handler of their own.
        return read(verb);
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "%s: caught %d\n", fn, thrown);
        return thrown;
    }
}

// The reply must be of the code and have verbVersion 1 (else 113).
void expect(const uint8_t *verb, uint32_t code) {
    // The code is compared first, so the version is read only from a verb of the expected kind.
    if (cuGetVerbCode(verb) != code || cuGetU16(verb, 12) != 1)
        throw REMOTE_RC_BAD_REPLY;
}

// The end of a list reply: -1 when the verb is not EndTxn.
int listEnd(const uint8_t *verb, const char *fn, bool logAbort) {
    // Tells the reader to go on with the verb as an entry. It cannot be mistaken for an abort
    // reason, because that is read as an unsigned byte.
    if (cuGetVerbCode(verb) != vc::EndTxn)
        return -1;
    const uint8_t vote = cuGetU8(verb, 4), reason = cuGetU8(verb, 5);
    // Only vote 2 is an abort; any other value counts as the regular end of the list.
    if (vote != 2)
        return REMOTE_RC_END;
    // An empty result is no failure worth a log message, so it is only traced, even with logAbort
    // set. The caller still gets 2 as the result.
    if (reason == 2)
        TRACE(TR_VERBINFO, "%s: Server returned NO_MATCH.\n", fn);
    else if (logAbort)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20120, fn, int(reason));
    // An abort must not come back as 0, since 0 tells the caller that an entry was read. Vote 2
    // with reason 0 therefore gives CU_RC_INVALID_FIELD.
    return reason != 0 ? reason : CU_RC_INVALID_FIELD;
}

// Byte offsets of the operation fields in one reply, so that a single reader serves two layouts.
// An offset of 0 marks a field the layout lacks; this is unambiguous because fields begin at 14.
// The tables below are filled by position, so a new member must be added to both at the same
// place.
struct OpLayout {
    uint32_t code, varArea;
    uint32_t token, processID, start, mover, op, srcFs, srcHl, srcLl, dstFs, dstHl, dstLl;
    uint32_t elapsed, moved, total, node, admin, status, percent, abort, ignore;
};

// Has no elapsed time, bytes moved or percentage, but does carry an abort reason at 72. The token
// follows the start date here: 18 + 7 = 25.
const OpLayout kEndDef = {vc::RemoteOpEndDefResp, REMOTE_OP_END_DEF_RESP_VAR_AREA,
                          25, 14, 18, 29, 30, 31, 35, 39, 43, 47, 51,
                          0, 0, 55, 63, 67, 71, 0, 72, 73};
// Starts with the token and has the running figures, but no abort reason. The offsets are not
// ascending: status and percentage at 79 and 80 lie between the node slot at 75 and the admin slot
// at 81.
const OpLayout kQry = {vc::RemoteOpQryResp, REMOTE_OP_QRY_RESP_VAR_AREA,
                       14, 18, 22, 29, 30, 31, 35, 39, 43, 47, 51,
                       55, 59, 67, 75, 81, 79, 80, 0, 85};

// Expects op to be cleared by the caller, because fields missing from the layout are skipped and
// not reset. For a query reply abortReasonCode thus stays 0, which means "not reported".
void readOperation(Sess_o *session, uint8_t *verb, const OpLayout &l, remoteOpInfo *op) {
    const uint32_t var = l.varArea;
    op->processID = cuGetU32(verb, l.processID);
    cuGetDate(verb, l.start, &op->procStartTime);
    readToken(verb, l.token, var, op->token, sizeof op->token);
    op->remoteMoverType = cuGetU8(verb, l.mover);
    op->operationType = cuGetU8(verb, l.op);
    text(KIND_FS_NAME, session, verb, l.srcFs, var, op->sourceFsName, sizeof op->sourceFsName,
         "sourceFsName");
    text(KIND_HL_NAME, session, verb, l.srcHl, var, op->sourceHL, sizeof op->sourceHL, "sourceHL");
    text(KIND_LL_NAME, session, verb, l.srcLl, var, op->sourceLL, sizeof op->sourceLL, "sourceLL");
    text(KIND_FS_NAME, session, verb, l.dstFs, var, op->destFsName, sizeof op->destFsName,
         "destFsName");
    text(KIND_HL_NAME, session, verb, l.dstHl, var, op->destHL, sizeof op->destHL, "destHL");
    text(KIND_LL_NAME, session, verb, l.dstLl, var, op->destLL, sizeof op->destLL, "destLL");
    if (l.elapsed != 0)
        op->elapsedTime = cuGetU32(verb, l.elapsed);
    // A 64-bit value lies in two neighbouring words, so one offset is enough: 59 in the query
    // layout means the words at 59 and 63.
    if (l.moved != 0)
        op->bytesMoved = cuGetU64(verb, l.moved, l.moved + 4);
    op->totalBytesInOp = cuGetU64(verb, l.total, l.total + 4);
    text(KIND_PLAIN, session, verb, l.node, var, op->nodeName, sizeof op->nodeName, "nodeName");
    text(KIND_PLAIN, session, verb, l.admin, var, op->initiatingAdmin, sizeof op->initiatingAdmin,
         "initiatingAdmin");
    op->status = cuGetU8(verb, l.status);
    if (l.percent != 0)
        op->percentComplete = cuGetU8(verb, l.percent);
    if (l.abort != 0)
        op->abortReasonCode = cuGetU8(verb, l.abort);
    op->valuesToIgnore = cuGetU8(verb, l.ignore);
}

// A verb of version 1 whose only field is a node name (kind 9, plain, 7-bit
// upper case), its data from 50.
int sendNodeVerb(Sess_o *session, const char *nodeName, uint32_t code, const char *fn,
                 const char *name) {
    enter(fn);
    cuVerbBuild_t b;
    if (!begin(session, &b, REMOTE_OP_DATA_AT, 1))
        return NO_BUFFER;
    int rc = cuObjAddNode(&b, 14, nodeName, ENC_PLAIN, session);
    if (rc != 0)
        return rc;
    // Comes after the node name, so that the zero ends the data.
    trailingZero(&b);
    return cuObjSend(session, &b, code, fn, name);
}

} // namespace

// Byte fields go straight into the fixed part; the pool, the node and the disk list follow as
// variable data in that order. Each addition runs only if the one before succeeded, so the first
// failure is the one returned and no partial verb is sent.
int cuSendRemoteOpInit(Sess_o *session, uint8_t remoteMoverType, uint8_t operation,
                       uint8_t mountWait, const char *destinationPool, const char *nodeName,
                       uint16_t diskListLength, const uint8_t *diskList) {
    static const char fn[] = "cuSendRemoteOpInit";
    enter(fn);
    cuVerbBuild_t b;
    const uint16_t version = session->sessTestFuncMap(FUNC_REMOTE_OP_V1) ? 1 : 2;
    if (!begin(session, &b, REMOTE_OP_INIT_VAR_AREA, version))
        return NO_BUFFER;
    b.verb[14] = remoteMoverType;
    b.verb[15] = operation;
    b.verb[16] = mountWait;
    int rc = cuObjAddNode(&b, 17, destinationPool, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddNode(&b, 21, nodeName, ENC_PLAIN, session);
    // Without a list the field is empty, whatever diskListLength says.
    if (rc == 0)
        rc = cuBuildAddBin(&b, 25, diskList, diskList != nullptr ? diskListLength : 0);
    return rc != 0 ? rc : cuObjSend(session, &b, vc::RemoteOpInit, fn, "RemoteOpInit");
}

int cuGetRemoteOpInitResp(Sess_o *session, uint16_t *resultCode, void *, void *, void *) {
    static const char fn[] = "cuGetRemoteOpInitResp";
    return parseReply(session, fn, [&](uint8_t *verb) {
        if (cuGetVerbCode(verb) != vc::RemoteOpInitResp)
            return REMOTE_RC_BAD_REPLY;
        const uint16_t version = cuGetU16(verb, 12);
        // The lowest version accepted depends on the session's function map. With
        // FUNC_REMOTE_OP_CRC it is 2, so 1 is refused; with only FUNC_REMOTE_OP_V1 it is 1, so
        // just 0 is refused; with neither, any version passes. resultCode is written only after
        // this test.
        if (session->sessTestFuncMap(FUNC_REMOTE_OP_CRC) ? version < 2
                                                          : (session->sessTestFuncMap(
                                                                 FUNC_REMOTE_OP_V1) &&
                                                             version == 0)) {
            TRACE(TR_VERBINFO, "%s: verbVersion %u refused\n", fn, unsigned(version));
            return REMOTE_RC_BAD_REPLY;
        }
        *resultCode = cuGetU16(verb, 14);
        return 0;
    });
}

int cuSendRemoteOpEndDef(Sess_o *session, const char *nodeName) {
    return sendNodeVerb(session, nodeName, vc::RemoteOpEndDef, "cuSendRemoteOpEndDef",
                        "RemoteOpEndDef");
}

int cuGetRemoteOpEndDefResp(Sess_o *session, remoteOpInfo *op) {
    static const char fn[] = "cuGetRemoteOpEndDefResp";
    // Cleared before the receive, so a failed call leaves an empty record and the fields this
    // layout lacks read as zero.
    std::memset(op, 0, sizeof *op);
    return parseReply(session, fn, [&](uint8_t *verb) {
        // The offsets of kEndDef mean something only in this verb, so the code and version are
        // checked before a field is read.
        expect(verb, vc::RemoteOpEndDefResp);
        readOperation(session, verb, kEndDef, op);
        return 0;
    });
}

int cuSendRemoteOpQry(Sess_o *session, const char *nodeName, uint8_t remoteMoverType) {
    static const char fn[] = "cuSendRemoteOpQry";
    enter(fn);
    cuVerbBuild_t b;
    if (!begin(session, &b, REMOTE_OP_QRY_VAR_AREA, 1))
        return NO_BUFFER;
    // The name is added as a pattern here, where sendNodeVerb adds it as plain text. This verb
    // also gets no trailing zero.
    int rc = cuObjAddNode(&b, 14, nodeName, ENC_PATTERN, session);
    // The name's slot covers bytes 14 to 17, so the mover type is the next byte. Setting it before
    // rc is tested does no harm, as a failed verb is not sent.
    b.verb[18] = remoteMoverType;
    return rc != 0 ? rc : cuObjSend(session, &b, vc::RemoteOpQry, fn, "RemoteOpQry");
}

int cuGetRemoteOpQryResp(Sess_o *session, remoteOpInfo *op) {
    static const char fn[] = "cuGetRemoteOpQryResp";
    std::memset(op, 0, sizeof *op);
    return parseReply(session, fn, [&](uint8_t *verb) {
        // Has to come before expect, which would turn the EndTxn that closes the list into
        // REMOTE_RC_BAD_REPLY.
        int rc = listEnd(verb, fn, true);
        if (rc != -1)
            return rc;
        expect(verb, vc::RemoteOpQryResp);
        readOperation(session, verb, kQry, op);
        return 0;
    });
}

// The token is the kept form with the length byte first, as readOperation stores it in
// remoteOpInfo.
int cuSendRemoteOpProgress(Sess_o *session, const uint8_t *token) {
    static const char fn[] = "cuSendRemoteOpProgress";
    enter(fn);
    cuVerbBuild_t b;
    if (!begin(session, &b, REMOTE_OP_DATA_AT, 1))
        return NO_BUFFER;
    int rc = addToken(&b, 14, token);
    if (rc != 0)
        return rc;
    trailingZero(&b);
    return cuObjSend(session, &b, vc::RemoteOpProgress, fn, "RemoteOpProgress");
}

// Reads one progress report; no output pointer may be null, since they are written without a test.
// The delay at 40 is read only if the session has FUNC_STATUS_QRY_DELAY; otherwise the caller gets
// 3, and a verb without that field is still accepted.
int cuGetRemoteOpProgressResp(Sess_o *session, uint32_t *processID, nfDate *procEndTime,
                              uint32_t *elapsedTime, uint64_t *bytesMoved, uint8_t *status,
                              uint8_t *abortReasonCode, uint8_t *percentComplete,
                              uint16_t *statusQryDelay) {
    static const char fn[] = "cuGetRemoteOpProgressResp";
    return parseReply(session, fn, [&](uint8_t *verb) {
        expect(verb, vc::RemoteOpProgressResp);
        *processID = cuGetU32(verb, 14);
        cuGetDate(verb, 18, procEndTime);
        *elapsedTime = cuGetU32(verb, 25);
        *bytesMoved = cuGetU64(verb, 29, 33);
        *status = cuGetU8(verb, 37);
        *abortReasonCode = cuGetU8(verb, 38);
        *percentComplete = cuGetU8(verb, 39);
        *statusQryDelay =
            session->sessTestFuncMap(FUNC_STATUS_QRY_DELAY) ? cuGetU16(verb, 40) : uint16_t(3);
        return 0;
    });
}

int cuRemoteOpCancel(Sess_o *session, const uint8_t *token) {
    static const char fn[] = "cuRemoteOpCancel";
    enter(fn);
    // The verb is built inside the callback, so the buffer is not taken until cuTxnOfOneVerb runs
    // it. Errors from building or sending go back through that helper, whose result is the result
    // of the cancel.
    return cuTxnOfOneVerb(session, fn, "RemoteOpCancelVerb", [&] {
        cuVerbBuild_t b;
        if (!begin(session, &b, REMOTE_OP_DATA_AT, 1))
            return NO_BUFFER;
        int rc = addToken(&b, 14, token);
        if (rc != 0)
            return rc;
        trailingZero(&b);
        return cuObjSend(session, &b, vc::RemoteOpCancel, fn, "RemoteOpCancel");
    });
}

int cuSendRemoteDataRef(Sess_o *session, uint16_t length, const uint8_t *extentList) {
    static const char fn[] = "cuSendRemoteDataRef";
    enter(fn);
    cuVerbBuild_t b;
    if (!begin(session, &b, REMOTE_DATA_REF_VAR_AREA, 1))
        return NO_BUFFER;
    // A null list gives an empty field and ignores length. The 16-bit length limits one verb to
    // 65535 bytes of extents.
    int rc = cuBuildAddBin(&b, 14, extentList, extentList != nullptr ? length : 0);
    return rc != 0 ? rc : cuObjSend(session, &b, vc::RemoteDataRef, fn, "RemoteDataRef");
}

int cuSendRemoteRefNDMPBck(Sess_o *session) {
    static const char fn[] = "cuSendRemoteRefNDMPBck";
    enter(fn);
    cuVerbBuild_t b;
    // This verb has nothing after the version, so its full length is passed as the start of the
    // data and no data is added.
    if (!begin(session, &b, REMOTE_REF_NDMP_BCK_LENGTH, 1))
        return NO_BUFFER;
    return cuObjSend(session, &b, vc::RemoteRefNDMPBck, fn, "RemoteRefNDMPBck");
}

int cuSendRemoteRefNDMPRst(Sess_o *session, const char *destFsName, const char *destHL,
                           const char *destLL) {
    static const char fn[] = "cuSendRemoteRefNDMPRst";
    enter(fn);
    cuVerbBuild_t b;
    if (!begin(session, &b, REMOTE_REF_NDMP_RST_VAR_AREA, 1))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    // The three names are added one by one, each in its own slot, without the delimiter handling
    // that cuSendImageObjRtrv gets from cuObjAddNames. A failure stops the chain and the send.
    int rc = cuObjAddText(&b, 14, KIND_FS_NAME, ENC_PLAIN, destFsName, session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 18, KIND_HL_NAME, ENC_PLAIN, destHL, session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 22, KIND_LL_NAME, ENC_PLAIN, destLL, session, type);
    return rc != 0 ? rc : cuObjSend(session, &b, vc::RemoteRefNDMPRst, fn, "RemoteRefNDMPRst");
}

int cuSendQryAuthNodes(Sess_o *session, uint8_t nodeType) {
    static const char fn[] = "cuSendQryAuthNodes";
    enter(fn);
    cuVerbBuild_t b;
    if (!begin(session, &b, QRY_AUTH_NODES_LENGTH, 1))
        return NO_BUFFER;
    // The only field of the verb, right behind the version.
    b.verb[14] = nodeType;
    return cuObjSend(session, &b, vc::QryAuthNodes, fn, "QryAuthNodes");
}

// Gives one node per call. The text buffers may be null, but the two day counts and locked are
// always written for an entry. locked is true only if the byte at 34 is exactly 1.
int cuGetQryAuthNodesResp(Sess_o *session, char *nodeName, uint32_t nodeNameSize, char *platform,
                          uint32_t platformSize, char *policyDomain, uint32_t policyDomainSize,
                          uint32_t *daysSinceLastAccess, uint32_t *daysSincePasswordSet,
                          bool *locked) {
    static const char fn[] = "cuGetQryAuthNodesResp";
    return parseReply(session, fn, [&](uint8_t *verb) {
        // With logAbort false an abort leaves no log message here, yet its reason is still
        // returned.
        int rc = listEnd(verb, fn, false);
        if (rc != -1)
            return rc;
        expect(verb, vc::QryAuthNodesResp);
        const uint32_t var = QRY_AUTH_NODES_RESP_VAR_AREA;
        text(KIND_PLAIN, session, verb, 14, var, nodeName, nodeNameSize, "nodeName");
        text(KIND_PLAIN, session, verb, 18, var, platform, platformSize, "platform");
        text(KIND_PLAIN, session, verb, 22, var, policyDomain, policyDomainSize, "policyDomain");
        *daysSinceLastAccess = cuGetU32(verb, 26);
        *daysSincePasswordSet = cuGetU32(verb, 30);
        *locked = cuGetU8(verb, 34) == 1;
        return 0;
    });
}

int cuSendQryRemoteFS(Sess_o *session, const char *nodeName) {
    return sendNodeVerb(session, nodeName, vc::QryRemoteFS, "cuSendQryRemoteFS", "QryRemoteFS");
}

// The verb holds capacity at 22 and occupancy at 30, the reverse of the parameter order, so take
// care when changing either. Both pointers must be valid; the text buffers may be null.
int cuGetQryRemoteFSResp(Sess_o *session, char *fsName, uint32_t fsNameSize, char *fsType,
                         uint32_t fsTypeSize, uint64_t *occupancy, uint64_t *capacity) {
    static const char fn[] = "cuGetQryRemoteFSResp";
    return parseReply(session, fn, [&](uint8_t *verb) {
        int rc = listEnd(verb, fn, true);
        if (rc != -1)
            return rc;
        expect(verb, vc::QryRemoteFSResp);
        text(KIND_FS_NAME, session, verb, 14, QRY_REMOTE_FS_RESP_VAR_AREA, fsName, fsNameSize,
             "fsName");
        text(KIND_PLAIN, session, verb, 18, QRY_REMOTE_FS_RESP_VAR_AREA, fsType, fsTypeSize,
             "fsType");
        *capacity = cuGetU64(verb, 22, 26);
        *occupancy = cuGetU64(verb, 30, 34);
        return 0;
    });
}

int cuSendLoadToc(Sess_o *session, uint8_t action, LinkedList_t *ids, uint32_t tocSetToken,
                  uint8_t mergeActive) {
    static const char fn[] = "cuSendLoadToc";
    enter(fn);
    cuVerbBuild_t b;
    // Sent with verbVersion 2, while most senders here use 1.
    if (!begin(session, &b, LOAD_TOC_DATA_AT, 2))
        return NO_BUFFER;
    b.verb[14] = action;
    // The id list takes the slot at 15 to 18, which leaves 19 for the set token and 23 for the
    // merge flag. Its data must be complete before the trailing zero is added.
    int rc = cuObjAddIdList(&b, 15, ids);
    if (rc != 0)
        return rc;
    SetFour(b.verb + 19, tocSetToken);
    b.verb[23] = mergeActive;
    trailingZero(&b);
    return cuObjSend(session, &b, vc::LoadToc, fn, "LoadToc");
}

int cuSendImageObjRtrv(Sess_o *session, uint32_t fsID, uint8_t objType, const char *hlPath,
                       const char *llName, uint32_t objIdHi, uint32_t objIdLo, uint8_t objState,
                       uint32_t tocSetToken) {
    static const char fn[] = "cuSendImageObjRtrv";
    enter(fn);
    // The low-level name is required because its first character serves as the delimiter below.
    // Testing it first means no buffer is taken for a request that cannot be built.
    if (!cuObjGiven(llName)) {
        TRACE(TR_VERBINFO, "%s: no low-level name\n", fn);
        return REMOTE_RC_NO_LL_NAME;
    }
    cuVerbBuild_t b;
    if (!begin(session, &b, IMAGE_OBJ_RTRV_DATA_AT, 1))
        return NO_BUFFER;
    SetFour(b.verb + 14, fsID);
    b.verb[18] = objType;
    cuNameRule rule;
    rule.hlEncoding = ENC_PATTERN;
    rule.llEncoding = ENC_PATTERN;
    // The delimiter is taken from the name itself instead of from the platform: "/vol1" gives '/'.
    rule.delimiter = llName[0];
    // Both names are added by one call, since the rule covers the pair: the high level goes to the
    // slot at 19, the low level to the one at 23.
    int rc = cuObjAddNames(&b, 19, 23, hlPath, llName, rule, session, cuGetClientType(session));
    if (rc != 0)
        return rc;
    // The object id is sent as two words, the high one first, at 27 and 31.
    SetFour(b.verb + 27, objIdHi);
    SetFour(b.verb + 31, objIdLo);
    b.verb[35] = objState;
    SetFour(b.verb + 36, tocSetToken);
    trailingZero(&b);
    return cuObjSend(session, &b, vc::ImageObjRtrv, fn, "ImageObjRtrv");
}
