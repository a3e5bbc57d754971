// Transaction verbs: opening, pacing and closing server transactions, and
// the client's answers to the questions the server asks during a data
// stream.  All these verbs use the short header.
//
//   BeginTxn          0x12  4 bytes
//   BeginTxnEnhanced  0xC4 20 bytes: 4 u32 bytes high, 8 u32 bytes low,
//                           12 u8 files only, 13-19 reserved
//   EndTxn            0x13  6 bytes: 4 u8 vote, 5 u8 reason
//   EndTxnEnhanced    0x3C 28 bytes: 4 u8 vote, 5 u16 reason, 7 u8 deferred
//                           vote, 8 u16 deferred reason, 10 u16 tuning,
//                           12 u16 version (1), 14 u32 group leader high,
//                           18 u32 low, 22-27 reserved
//   Confirm           0x09  4 bytes
//   ConfirmResp       0x0A  5 bytes: 4 u8 response
//   ConfirmRespNum    0x56  7 bytes: 4 u8 response, 5 u16 next confirm
//   EndTxnResp        0x54  6 bytes: 4 u8 response, 5 u8 confirm requested
//   MediaMountResp    0x58  5 bytes: 4 u8 response
//
// Votes: 1 commit, 2 abort.  Confirm responses: 1 yes, 2 no.
//
// A server update is a transaction of one verb: cuBeginTxn, the verb,
// cuEndTxn with vote 1 and reason 0; when the vote that comes back is 2 the
// result is the reason that came back (cuSingleVerbTxnResult).
#pragma once

#include <cstdint>
#include <functional>

struct Sess_o;

constexpr uint32_t BEGIN_TXN_ENH_LENGTH = 20;
constexpr uint32_t END_TXN_LENGTH = 6;
constexpr uint32_t END_TXN_ENH_LENGTH = 28;
constexpr uint16_t END_TXN_ENH_VERSION = 1;

constexpr uint8_t CONFIRM_YES = 1;
constexpr uint8_t CONFIRM_NO = 2;

// Server functions these verbs test.
constexpr uint8_t FUNC_TXN_FILES_ONLY = 18;
constexpr uint8_t FUNC_END_TXN_ENHANCED = 23;
constexpr uint8_t FUNC_END_TXN_VIA_ENHANCED = 46;

// A refused confirm; a server that lacks a function.
constexpr int CU_RC_CONFIRM_REFUSED = 157;
constexpr int CU_RC_NO_SERVER_FUNC = 58;

// Sends BeginTxn: -72 without a verb buffer, else the send result.
int cuBeginTxn(Sess_o *session);
// Sends BeginTxnEnhanced with the transaction's byte total; the files-only
// flag travels only when the server has function 18 (else 0).
int cuBeginTxnEnhanced(Sess_o *session, uint64_t txnBytes, uint8_t filesOnly);

// Ends a transaction: sends the vote and reason and returns the server's
// vote and reason in the same variables.  With server function 46 through
// EndTxnEnhanced; otherwise EndTxn (the reason's low byte) and cuGetEndTxn.
// whileDeciding, where given, runs once the vote is on its way (sent and
// flushed) and before the server's answer is read: work of the client's
// own that needs no verb of this session overlaps the server's commit.
// It is not run where the vote could not be sent.
int cuEndTxn(Sess_o *session, uint8_t *vote, uint16_t *reason,
             const std::function<void()> &whileDeciding = {});
// Receives the server's EndTxn: 0 with vote and reason, 136 for another
// verb, or the receive failure.
int cuGetEndTxn(Sess_o *session, uint8_t *vote, uint16_t *reason);
// Sends EndTxnEnhanced and receives the server's: 58 without server
// function 23 (nothing sent), 136 for another verb in answer, else 0 with
// all five outputs from the answer.
int cuEndTxnEnhanced(Sess_o *session, uint8_t *vote, uint16_t *reason, uint8_t *deferredVote,
                     uint16_t *deferredReason, uint64_t *groupLeader,
                     const std::function<void()> &whileDeciding = {});

// Asks the server to confirm what it has received: 0 for yes, 157 for any
// other answer, 136 when the answer is not ConfirmResp, or the send or
// receive failure.
int cuConfirm(Sess_o *session);

// Answers to a Confirm, an EndTxn or a MediaMount of the server during a
// data stream; the send result.  The session's buffer, which holds the verb
// just received, is left as it is.
int cuConfirmResp(Sess_o *session, uint8_t response, uint32_t unused);
int cuConfirmRespNum(Sess_o *session, uint8_t response, uint16_t nextConfirm);
int cuEndTxnResp(Sess_o *session, uint8_t response, uint8_t confirmRequested);
int cuMediaMountResp(Sess_o *session, uint8_t response);

// Ends a transaction of one update verb with vote 1, reason 0: the
// cuEndTxn failure, the server's reason when it votes 2 (136 for an abort
// without a reason), else 0.
int cuSingleVerbTxnEnd(Sess_o *session);
