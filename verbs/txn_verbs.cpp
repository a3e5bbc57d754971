// Transaction verbs and the answers during a server's data stream.
#include "verbs/txn_verbs.h"

#include <cstring>

#include "messages/trace.h"
#include "messages/trace_output.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Builds the transaction verbs at fixed offsets in a buffer, sends them and, for an end or a
// confirm, reads the server's verdict. Each sender takes its buffer from the session, fills the
// fields, writes the header and hands the verb to sessSendVerb; a verb that arrives is checked for
// code and length before its fields are read. cuEndTxn picks the plain or the enhanced form by
// server function, and both run the caller's overlapping work between send and receive. Failures
// come back as return codes: integers thrown by the field checks are caught here.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int NO_BUFFER = -72;

// Without pooled verb buffers (session attribute 66) the answers are built
// in a small buffer of their own, so that the session's buffer keeps the
// verb just received; with them in a pool buffer, which the send gives back.
constexpr uint32_t ANSWER_SIZE = 8;
constexpr uint8_t ATTR_POOLED_BUFFERS = 66;

// The caller's own array must live until the send has returned. A null result can come only from
// the pooled case.
uint8_t *answerBuffer(Sess_o *session, uint8_t *own) {
    return session->sessGetBool(ATTR_POOLED_BUFFERS) ? session->sessGetBufferP() : own;
}

// The body may be at most 4 bytes, since the header takes the other 4 of ANSWER_SIZE. The longest
// one here is cuConfirmRespNum's 3 bytes, which makes a verb of 7.
int sendAnswer(Sess_o *session, uint32_t code, const uint8_t *body, uint32_t bodyLength) {
    uint8_t own[ANSWER_SIZE];
    uint8_t *verb = answerBuffer(session, own);
    if (verb == nullptr)
        return NO_BUFFER;
    memset(verb, 0, ANSWER_SIZE);
    memcpy(verb + 4, body, bodyLength);
    cuSetVerbHeader(verb, code, 4 + bodyLength);
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    return session->sessSendVerb(verb);
}

} // namespace

int cuBeginTxn(Sess_o *session) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return NO_BUFFER;
    // The header is the whole verb, so nothing else in the buffer needs clearing.
    cuSetVerbHeader(verb, vc::BeginTxn, 4);
    return session->sessSendVerb(verb);
}

int cuBeginTxnEnhanced(Sess_o *session, uint64_t txnBytes, uint8_t filesOnly) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return NO_BUFFER;
    // Clears the reserved bytes 13 to 19, which no later step sets; the buffer's earlier contents
    // would travel in them otherwise.
    memset(verb, 0, BEGIN_TXN_ENH_LENGTH);
    // The high half goes to offset 4 and the low half to offset 8: 5368709120 bytes (0x140000000)
    // travel as 1 and 0x40000000.
    cuSetU64(verb, 4, 8, txnBytes);
    verb[12] = session->sessTestFuncMap(FUNC_TXN_FILES_ONLY) ? filesOnly : 0;
    cuSetVerbHeader(verb, vc::BeginTxnEnhanced, BEGIN_TXN_ENH_LENGTH);
    TRACE(TR_TXN, "cuBeginTxnEnhanced: transaction bytes %llu, files only %d\n",
          static_cast<unsigned long long>(txnBytes), verb[12]);
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    return session->sessSendVerb(verb);
}

int cuGetEndTxn(Sess_o *session, uint8_t *vote, uint16_t *reason) {
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0)
        return rc;
    // Read ahead of the check so that the handler can still name the verb that came instead.
    uint32_t code = cuGetVerbCode(verb);
    try {
        // Throws for another verb and for one under 6 bytes, so offsets 4 and 5 can be read
        // directly afterwards. On failure the caller's vote and reason keep their values.
        cuCheckVerbCode(verb, vc::EndTxn, END_TXN_LENGTH);
    } catch (int failure) {
        TRACE(TR_TXN, "cuGetEndTxn: Out of sequence verb: verb: %X\n", code);
        return failure;
    }
    *vote = verb[4];
    *reason = verb[5];
    TRACE(TR_TXN, "cuGetEndTxn: vote %d, reason %d\n", *vote, *reason);
    return 0;
}

namespace {

// Once a vote is sent: the work that overlaps the server's decision, after
// the vote is flushed onto the connection (a buffered vote would wait for
// the receive, and the server with it).  The flush's failure, else 0.
int whileServerDecides(Sess_o *session, const std::function<void()> &whileDeciding) {
    // Without work to overlap, the flush is skipped too and a buffered vote is left to the receive
    // that follows.
    if (!whileDeciding)
        return 0;
    int rc = session->sessFlushVerb();
    if (rc != 0)
        return rc;
    whileDeciding();
    return 0;
}

} // namespace

int cuEndTxn(Sess_o *session, uint8_t *vote, uint16_t *reason,
             const std::function<void()> &whileDeciding) {
    // The enhanced form makes its own test for function 23, so a server with 46 but not 23 yields
    // 58 here. The deferred vote, its reason and the group leader are dropped.
    if (session->sessTestFuncMap(FUNC_END_TXN_VIA_ENHANCED)) {
        uint8_t deferredVote = 0;
        uint16_t deferredReason = 0;
        uint64_t groupLeader = 0;
        return cuEndTxnEnhanced(session, vote, reason, &deferredVote, &deferredReason,
                                &groupLeader, whileDeciding);
    }
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return NO_BUFFER;
    verb[4] = *vote;
    // This verb has one byte for the reason: 0x0102 is sent as 0x02.
    verb[5] = static_cast<uint8_t>(*reason);
    cuSetVerbHeader(verb, vc::EndTxn, END_TXN_LENGTH);
    TRACE(TR_TXN, "cuEndTxn: vote %d, reason %d\n", verb[4], verb[5]);
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    int rc = session->sessSendVerb(verb);
    if (rc == 0)
        rc = whileServerDecides(session, whileDeciding);
    if (rc != 0)
        return rc;
    return cuGetEndTxn(session, vote, reason);
}

int cuEndTxnEnhanced(Sess_o *session, uint8_t *vote, uint16_t *reason, uint8_t *deferredVote,
                     uint16_t *deferredReason, uint64_t *groupLeader,
                     const std::function<void()> &whileDeciding) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return NO_BUFFER;
    // The deferred fields, the tuning and the group leader are sent as zero; only the server's
    // answer fills them.
    memset(verb, 0, END_TXN_ENH_LENGTH);
    if (!session->sessTestFuncMap(FUNC_END_TXN_ENHANCED))
        return CU_RC_NO_SERVER_FUNC;
    verb[4] = *vote;
    SetTwo(verb + 5, *reason);
    SetTwo(verb + 12, END_TXN_ENH_VERSION);
    cuSetVerbHeader(verb, vc::EndTxnEnhanced, END_TXN_ENH_LENGTH);
    if (TR_TXN)
        trNlsPrintf(trSrcFile, __LINE__, 20440, *vote, *reason);
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    int rc = session->sessSendVerb(verb);
    if (rc == 0)
        rc = whileServerDecides(session, whileDeciding);
    if (rc != 0)
        return rc;
    // From here verb points to the received answer and no longer to the buffer that was sent.
    rc = session->sessRecvVerb(&verb);
    if (rc != 0)
        return rc;
    uint32_t code = cuGetVerbCode(verb);
    try {
        // 22 bytes reach to the end of the last field read, the low leader half at 18 to 21, so an
        // answer without the reserved tail is accepted. Checking this first also keeps the outputs
        // from being written in part.
        cuCheckVerbCode(verb, vc::EndTxnEnhanced, 22);
        *vote = verb[4];
        *reason = cuGetU16(verb, 5);
        *deferredVote = verb[7];
        *deferredReason = cuGetU16(verb, 8);
        *groupLeader = cuGetU64(verb, 14, 18);
    } catch (int failure) {
        TRACE(TR_TXN, "cuEndTxnEnhanced: Out of sequence verb: verb: %X\n", code);
        return failure;
    }
    TRACE(TR_TXN, "cuEndTxnEnhanced: server vote %d, reason %d\n", *vote, *reason);
    return 0;
}

int cuConfirm(Sess_o *session) {
    uint8_t own[ANSWER_SIZE];
    uint8_t *verb = answerBuffer(session, own);
    if (verb == nullptr)
        return NO_BUFFER;
    cuSetVerbHeader(verb, vc::Confirm, 4);
    if (TR_TXN)
        trNlsPrintf(trSrcFile, __LINE__, 20100);
    int rc = session->sessSendVerb(verb);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_TXN, 20101, rc);
        return rc;
    }
    // The answer arrives in a buffer of the session's choosing: the one that
    // held the Confirm is back in the pool or was too small to take it.
    uint8_t *answer = nullptr;
    rc = session->sessRecvVerb(&answer);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_TXN, 20102, rc);
        return rc;
    }
    uint8_t response = 0;
    try {
        // A minimum of 5 covers the response byte at offset 4, which is then read without a check
        // of its own.
        cuCheckVerbCode(answer, vc::ConfirmResp, 5);
        response = answer[4];
    } catch (int failure) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_TXN, 20103, cuGetVerbCode(answer));
        return failure;
    }
    if (TR_TXN)
        trNlsPrintf(trSrcFile, __LINE__, 20104,
                    response == CONFIRM_YES ? "Confirm=Yes" : "Confirm=No");
    // Every response but 1 counts as a refusal, so 0 or an unknown value gives 157 just as 2 does.
    return response == CONFIRM_YES ? 0 : CU_RC_CONFIRM_REFUSED;
}

// The last argument is ignored and does not travel.
int cuConfirmResp(Sess_o *session, uint8_t response, uint32_t) {
    return sendAnswer(session, vc::ConfirmResp, &response, 1);
}

int cuConfirmRespNum(Sess_o *session, uint8_t response, uint16_t nextConfirm) {
    uint8_t body[3] = {response};
    SetTwo(body + 1, nextConfirm);
    return sendAnswer(session, vc::ConfirmRespNum, body, 3);
}

int cuEndTxnResp(Sess_o *session, uint8_t response, uint8_t confirmRequested) {
    const uint8_t body[2] = {response, confirmRequested};
    return sendAnswer(session, vc::EndTxnResp, body, 2);
}

int cuMediaMountResp(Sess_o *session, uint8_t response) {
    return sendAnswer(session, vc::MediaMountResp, &response, 1);
}

int cuSingleVerbTxnEnd(Sess_o *session) {
    uint8_t vote = 1;
    uint16_t reason = 0;
    // Vote and reason go in as the client's and come back as the server's, so they are tested only
    // after a successful return.
    int rc = cuEndTxn(session, &vote, &reason);
    if (rc != 0)
        return rc;
    // Vote 2 with reason 11 returns 11, and vote 2 with reason 0 returns CU_RC_INVALID_FIELD. Any
    // other vote counts as success.
    if (vote == 2) {
        TRACE(TR_TXN, "the server aborted the transaction, reason %d\n", reason);
        // An abort must not read as success.
        return reason != 0 ? reason : CU_RC_INVALID_FIELD;
    }
    return 0;
}
