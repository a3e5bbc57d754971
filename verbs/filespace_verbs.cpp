// File-space verbs.
#include "verbs/filespace_verbs.h"

#include <cstring>
#include <string>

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

// Registers, changes, deletes and lists file spaces, building each request in the session's verb
// buffer. An add, update or delete checks its arguments and hands updateTxn a lambda that fills in
// the verb; updateTxn begins the transaction, sends, ends it and turns an abort into the result. A
// query only begins its transaction and sends. The caller then fetches one file space per call
// from a response function until the result is not 0. Fixed fields go to literal byte offsets that
// must match the layout table in the header; texts and binary data go behind them.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int NO_BUFFER = -72;
constexpr uint8_t FUNC_RENAME_STATE = 19; // the server reports the rename state

// The delimiter in the character set of kind 11.
uint8_t delimiterOut(Sess_o *session, char delimiter) {
    // The byte is converted in place between set 21 and the one ConversionCheck picks for this
    // session and client type. fsResponse makes the same call with the two sets swapped, so a
    // change here needs its counterpart there.
    uint8_t d = static_cast<uint8_t>(delimiter);
    cvtCharSet(21, ConversionCheck(KIND_DELIMITER, session, cuGetClientType(session)), &d, 1);
    return d;
}

enum class TxnStep { Begin, Send, End };

// A failed step of an update transaction, logged with the verb's message.
void logUpdateFailure(uint32_t code, const char *builder, TxnStep step, int rc) {
    // FSUpd and FSUpdEx are neither add nor del, so both take the last branch of each step and
    // share messages 20124 to 20126. A delete whose send fails, for example, logs 20113.
    const bool add = code == vc::FSAdd, del = code == vc::FSDel;
    switch (step) {
    case TxnStep::Begin:
        if (add)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20107, builder, rc);
        else if (del)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20111, builder, rc);
        else
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20124, builder, rc);
        break;
    case TxnStep::Send:
        if (add)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20109, builder, rc);
        else if (del)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20113, builder, rc);
        else
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20125, builder, rc);
        break;
    case TxnStep::End:
        if (add)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20110, builder, rc);
        else if (del)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20114, builder, rc);
        else
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20126, builder, rc);
        break;
    }
}

// Runs one update verb in a transaction of its own: fill builds it into the
// session's buffer (0 or a failure).  The server's abort reason is the
// result, not a failure of the transaction.
template <typename Fill>
int updateTxn(Sess_o *session, const char *builder, uint32_t varArea, uint32_t code,
              const char *verbName, Fill fill) {
    int rc = cuBeginTxn(session);
    if (rc != 0) {
        logUpdateFailure(code, builder, TxnStep::Begin, rc);
        return rc;
    }
    // varArea is the length of the verb's fixed part, where the variable data starts. It has to
    // lie behind the highest fixed offset that fill writes, or the texts would share bytes with
    // fixed fields.
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, varArea))
        return NO_BUFFER;
    // A failed fill returns before the send, so a half-built verb does not go out. The lambdas
    // rely on this: they keep writing fixed fields after rc is set and simply return it at the
    // end.
    rc = fill(&b);
    if (rc != 0)
        return rc;
    rc = cuObjSend(session, &b, code, builder, verbName);
    if (rc != 0) {
        logUpdateFailure(code, builder, TxnStep::Send, rc);
        return rc;
    }
    uint8_t vote = 1;
    uint16_t reason = 0;
    rc = cuEndTxn(session, &vote, &reason);
    if (rc != 0) {
        logUpdateFailure(code, builder, TxnStep::End, rc);
        return rc;
    }
    // rc is 0 here even when the server refused the update; only the vote tells. An abort with
    // reason 11 returns 11, while one with reason 0 returns CU_RC_INVALID_FIELD, because a bare 0
    // would read as success.
    if (vote == 2) {
        TRACE(TR_VERBINFO, "%s: the server aborted the transaction, reason %u\n", builder,
              unsigned(reason));
        return reason != 0 ? reason : CU_RC_INVALID_FIELD;
    }
    return 0;
}

// Fills the part that FSUpd and FSUpdEx have in common, bytes 4 to 38. The action vector is stored
// as given and not compared with the pointers, so the caller has to keep the bits and the values
// in step. A null delimiter, occupancy or capacity leaves its bytes as cuObjBuildBegin left them.
int updateFields(Sess_o *session, cuVerbBuild_t *b, uint32_t fsID, uint16_t actionVector,
                 const char *name, const char *type, const uint8_t *info, uint16_t infoLength,
                 const uint64_t *capacity, const uint64_t *occupancy, const char *delimiter) {
    const cliType_t ct = cuGetClientType(session);
    SetFour(b->verb + 4, fsID);
    SetTwo(b->verb + 8, actionVector);
    int rc = cuObjAddText(b, 10, KIND_FS_NAME, ENC_PATTERN, name, session, ct);
    if (rc == 0)
        rc = cuObjAddText(b, 14, KIND_PLAIN, ENC_PATTERN, type, session, ct);
    // Null information counts as length 0 whatever infoLength says, so a stray length never goes
    // with a null pointer.
    if (rc == 0)
        rc = cuBuildAddBin(b, 18, info, info != nullptr ? infoLength : 0);
    if (delimiter != nullptr)
        b->verb[22] = delimiterOut(session, *delimiter);
    // A 64-bit number takes two four-byte fields, named by their offsets. Occupancy covers 23 to
    // 30 and capacity 31 to 38, which ends exactly where FS_UPD_VAR_AREA (39) begins.
    if (occupancy != nullptr)
        cuSetU64(b->verb, 23, 27, *occupancy);
    if (capacity != nullptr)
        cuSetU64(b->verb, 31, 35, *capacity);
    return rc;
}

// Both the name and the rename-state action need a name; the other actions do not. Vector 0x0020
// masked with 0x0201 gives 0, so an occupancy update passes without one, while 0x0200 with an
// empty name is refused.
bool updateNameMissing(uint16_t actionVector, const char *name) {
    return (actionVector & (FSUPD_NAME | FSUPD_RENAME_STATE)) != 0 && !cuObjGiven(name);
}

} // namespace

int cuFSAdd(Sess_o *session, const char *name, const char *type, const uint8_t *info,
            uint16_t infoLength, char delimiter, uint16_t codePage, uint64_t capacity,
            uint64_t occupancy) {
    // Tested before updateTxn so that a missing name costs no exchange with the server and leaves
    // no transaction open.
    if (!cuObjGiven(name)) {
        TRACE(TR_FS, "cuFSAdd: an empty filespace name passed!\n");
        return FS_RC_NO_NAME;
    }
    // The expected lengths, 16 and 288, matter only to this trace line: information of another
    // length is sent all the same.
    TRACE(TR_VERBINFO, "cuFSAdd: '%s' type '%s', information %u bytes (%s)\n", name,
          type != nullptr ? type : "", infoLength,
          infoLength == 16 || infoLength == 288 ? "expected" : "unexpected");
    return updateTxn(session, "cuFSAdd", FS_ADD_VAR_AREA, vc::FSAdd, "FSAdd",
                     [&](cuVerbBuild_t *b) {
                         const cliType_t ct = cuGetClientType(session);
                         int rc = cuObjAddText(b, 4, KIND_FS_NAME, ENC_PATTERN, name, session, ct);
                         if (rc == 0)
                             rc = cuObjAddText(b, 8, KIND_PLAIN, ENC_PATTERN, type, session, ct);
                         if (rc == 0)
                             rc = cuBuildAddBin(b, 12, info, info != nullptr ? infoLength : 0);
                         b->verb[16] = delimiterOut(session, delimiter);
                         SetTwo(b->verb + 17, codePage);
                         // Occupancy comes before capacity in the verb, the reverse of the
                         // parameter order. Capacity ends at byte 34, just below FS_ADD_VAR_AREA
                         // (35).
                         cuSetU64(b->verb, 19, 23, occupancy);
                         cuSetU64(b->verb, 27, 31, capacity);
                         return rc;
                     });
}

int cuFSUpd(Sess_o *session, uint32_t fsID, uint16_t actionVector, const char *name,
            const char *type, const uint8_t *info, uint16_t infoLength, const uint64_t *capacity,
            const uint64_t *occupancy, const char *delimiter, uint8_t) {
    // The name is tested before the fsID, so a call that lacks both returns 935 and not
    // CU_RC_TOO_BIG.
    if (updateNameMissing(actionVector, name)) {
        TRACE(TR_FS, "cuFSUpd: an empty filespace name passed!\n");
        return FS_RC_NO_NAME;
    }
    if (fsID == 0) {
        TRACE(TR_VERBINFO, "cuFSUpd: assertion failed: fsID != 0\n");
        return CU_RC_TOO_BIG;
    }
    TRACE(TR_VERBINFO, "cuFSUpd: fsID %u, actions 0x%04x, information %u bytes (%s)\n", fsID,
          actionVector, infoLength,
          infoLength == 8 || infoLength == 288 ? "expected" : "unexpected");
    return updateTxn(session, "cuFSUpd", FS_UPD_VAR_AREA, vc::FSUpd, "FSUpd",
                     [&](cuVerbBuild_t *b) {
                         return updateFields(session, b, fsID, actionVector, name, type, info,
                                             infoLength, capacity, occupancy, delimiter);
                     });
}

int cuFSUpdEx(Sess_o *session, uint32_t fsID, uint16_t actionVector, const char *name,
              const char *type, const uint8_t *info, uint16_t infoLength,
              const uint64_t *capacity, const uint64_t *occupancy, const char *delimiter,
              uint8_t, const uint32_t *maxPathLength, const uint32_t *objectCount) {
    if (updateNameMissing(actionVector, name)) {
        TRACE(TR_FS, "cuFSUpd: an empty filespace name passed!\n");
        return FS_RC_NO_NAME;
    }
    if (fsID == 0) {
        TRACE(TR_VERBINFO, "cuFSUpdEx: assertion failed: fsID != 0\n");
        return CU_RC_TOO_BIG;
    }
    TRACE(TR_VERBINFO, "cuFSUpdEx: fsID %u, actions 0x%04x\n", fsID, actionVector);
    // Only the two counters are added to what updateFields writes. They sit at 47 and 51, behind
    // bytes 39 to 46, which are not written here, and the texts start at 63 instead of 39. A null
    // pointer leaves its counter untouched.
    return updateTxn(session, "cuFSUpdEx", FS_UPD_EX_VAR_AREA, vc::FSUpdEx, "FSUpdEx",
                     [&](cuVerbBuild_t *b) {
                         int rc = updateFields(session, b, fsID, actionVector, name, type, info,
                                               infoLength, capacity, occupancy, delimiter);
                         if (maxPathLength != nullptr)
                             SetFour(b->verb + 47, *maxPathLength);
                         if (objectCount != nullptr)
                             SetFour(b->verb + 51, *objectCount);
                         return rc;
                     });
}

// Deletes by number alone. The verb has no variable part: the fsID takes bytes 4 to 7 and the
// repository byte 8, which makes the 9 bytes of FS_DEL_LENGTH, so the lambda has nothing that can
// fail.
int cuFSDel(Sess_o *session, uint32_t fsID, uint8_t repository) {
    if (fsID == 0) {
        TRACE(TR_VERBINFO, "cuFSDel: assertion failed: fsID != 0\n");
        return CU_RC_TOO_BIG;
    }
    TRACE(TR_VERBINFO, "cuFSDel: fsID %u, repository %u\n", fsID, repository);
    return updateTxn(session, "cuFSDel", FS_DEL_LENGTH, vc::FSDel, "FSDel",
                     [&](cuVerbBuild_t *b) {
                         SetFour(b->verb + 4, fsID);
                         b->verb[8] = repository;
                         return 0;
                     });
}

namespace {

// Begins the transaction and sends either form of the query. After a successful send the
// transaction stays open, because the answers belong to it and the server's EndTxn closes it; the
// caller has to read them through to that end.
int sendQuery(Sess_o *session, bool enhanced, const char *node, const char *pattern,
              uint32_t tocSetToken) {
    const char *builder = enhanced ? "cuFSQryEnhanced" : "cuFSQry";
    int rc = cuBeginTxn(session);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20115, builder, rc);
        return rc;
    }
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, enhanced ? FS_QRY_ENH_VAR_AREA : FS_QRY_VAR_AREA))
        return NO_BUFFER;
    const cliType_t ct = cuGetClientType(session);
    // Position of the node's descriptor. The pattern's descriptor follows four bytes later, so the
    // plain form uses 4 and 8 and the enhanced form 13 and 17, leaving byte 12 for the version.
    const uint32_t at = enhanced ? 13 : 4;
    if (enhanced) {
        b.verb[12] = 1;
        SetFour(b.verb + 21, tocSetToken);
    }
    // The name is upper-cased in place, so it needs a copy: the caller's text is const. A null
    // node becomes an empty string here.
    std::string n = node != nullptr ? node : "";
    StrUpper7Bit(n.data());
    rc = cuObjAddText(&b, at, KIND_PLAIN, ENC_PLAIN, n.c_str(), session, ct);
    if (rc == 0)
        rc = cuObjAddText(&b, at + 4, KIND_FS_NAME, ENC_PATTERN, pattern, session, ct);
    if (rc != 0)
        return rc;
    rc = cuObjSend(session, &b, enhanced ? vc::FSQryEnhanced : vc::FSQry, builder,
                   enhanced ? "FSQryEnhanced" : "FSQry");
    if (rc != 0 && !enhanced)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20117, builder, rc);
    else if (rc != 0)
        TRACE(TR_VERBINFO, "received rc: %d trying to send FSQryEnhanced verb\n", rc);
    return rc;
}

// Receives one verb and unpacks it into the outputs that are not null. The result is 0 for a file
// space; the end of the list, an abort, a receive failure or an unexpected verb gives another
// value. The api flag selects how failures are reported and how missing dates are filled in.
int fsResponse(Sess_o *session, const fsQryResult &out, bool api) {
    const char *fn = api ? "apicuGetFSQryResp" : "cuGetFSQryResp";
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        if (api)
            TRACE(TR_VERBINFO, "%s: sessP->sessRecvVerb rc = %d\n", fn, rc);
        else
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20119, fn, rc);
        return rc;
    }
    // The field readers throw an int for a field that lies outside the verb. The catch below turns
    // it into the return value, so no exception reaches the caller.
    try {
        const uint32_t code = cuGetVerbCode(verb);
        if (code == vc::EndTxn)
            return cuListEnd(verb, fn, api ? 0 : 20120);
        if (code != vc::FSQryResp && code != vc::FSQryRespEnhanced)
            return cuOutOfSequence(verb, fn, api ? 0 : 20121);
        const bool enh = code == vc::FSQryRespEnhanced;
        const uint32_t va = enh ? FS_QRY_RESP_ENH_VAR_AREA : FS_QRY_RESP_VAR_AREA;
        const cliType_t ct = cuGetClientType(session);
        // Read ahead of the texts, since the Unicode flag derived from it decides how name and
        // type are extracted: 0x7000 gives 1, any other code page 0.
        const uint16_t codePage = cuGetU16(verb, 21);
        const uint8_t unicode = codePage == 0x7000 ? 1 : 0;
        // Every fixed field is checked before any output changes.
        cuGetDate(verb, 30, nullptr);
        // The last fixed field ends where the variable area begins: 72 + 4 = 76 for the enhanced
        // form, 49 + 4 = 53 for the plain one. Reading it first makes a verb that is too short
        // throw before an output is written.
        if (enh)
            cuGetU32(verb, 72);
        else
            cuGetU32(verb, 49);
        if (out.name != nullptr && out.nameSize > 0)
            cuExtractVchar(KIND_FS_NAME, verb, verb + 4, verb + va, out.name, out.nameSize,
                           session, unicode, ct, "fsName");
        if (out.type != nullptr && out.typeSize > 0)
            cuExtractVchar(KIND_PLAIN, verb, verb + 12, verb + va, out.type, out.typeSize,
                           session, unicode, ct, "fsType");
        uint16_t infoLength = 0;
        const uint8_t *info = cuGetVcharData(verb, 16, va, &infoLength);
        // Longer information is cut, and the length reported is the cut one: 600 bytes arrive as
        // 512 with infoLength 512. This cap is what keeps the copy within the caller's buffer of
        // FS_INFO_MAX bytes.
        if (infoLength > FS_INFO_MAX)
            infoLength = FS_INFO_MAX;
        if (out.info != nullptr)
            memcpy(out.info, info, infoLength);
        if (out.infoLength != nullptr)
            *out.infoLength = infoLength;
        uint8_t delimiter = cuGetU8(verb, 20);
        cvtCharSet(ConversionCheck(KIND_DELIMITER, session, ct), 21, &delimiter, 1);
        if (out.delimiter != nullptr)
            *out.delimiter = static_cast<char>(delimiter);
        if (out.codePage != nullptr)
            *out.codePage = codePage;
        if (out.unicode != nullptr)
            *out.unicode = unicode;
        cuGetDate(verb, 23, out.backStart);
        cuGetDate(verb, 30, out.backComplete);
        if (out.occupancy != nullptr)
            *out.occupancy = cuGetU64(verb, 37, 41);
        if (out.capacity != nullptr)
            *out.capacity = cuGetU64(verb, 45, 49);
        if (enh) {
            cuGetDate(verb, 53, out.incrImage);
            cuGetDate(verb, 61, out.deletion);
            if (out.maxPathLength != nullptr)
                *out.maxPathLength = cuGetU32(verb, 68);
            if (out.objectCount != nullptr)
                *out.objectCount = cuGetU32(verb, 72);
            // The state is stored only for an enhanced response from a server with this function.
            // Otherwise the caller's variable keeps its value, so it should be set before the
            // call.
            if (out.renameState != nullptr && session->sessTestFuncMap(FUNC_RENAME_STATE))
                *out.renameState = cuGetU8(verb, 60);
        } else {
            // A plain response carries neither date. The programming interface gets all zero
            // bytes, other callers the value set by dateSetMinusInfinite, so code that tests for a
            // missing date must know which form filled it.
            for (nfDate *d : {out.incrImage, out.deletion}) {
                if (d == nullptr)
                    continue;
                if (api)
                    memset(d, 0, sizeof *d);
                else
                    dateSetMinusInfinite(d);
            }
            if (out.maxPathLength != nullptr)
                *out.maxPathLength = 0;
            if (out.objectCount != nullptr)
                *out.objectCount = 0;
        }
        if (out.fsID != nullptr)
            *out.fsID = cuGetU32(verb, 8);
        return 0;
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "%s: caught %d\n", fn, thrown);
        return thrown;
    }
}

} // namespace

// The token of 0 is only a filler: sendQuery stores a token for the enhanced form alone.
int cuFSQry(Sess_o *session, const char *node, const char *pattern, uint8_t) {
    return sendQuery(session, false, node, pattern, 0);
}

int cuFSQryEnhanced(Sess_o *session, const char *node, const char *pattern, uint8_t,
                    uint32_t tocSetToken) {
    return sendQuery(session, true, node, pattern, tocSetToken);
}

int cuGetFSQryResp(Sess_o *session, const fsQryResult &out) {
    return fsResponse(session, out, false);
}

int apicuGetFSQryResp(Sess_o *session, const fsQryResult &out) {
    return fsResponse(session, out, true);
}
