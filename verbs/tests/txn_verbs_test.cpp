// Transaction verbs: their bytes, how the answers are read, and whole
// transactions with votes against the storage-server test peer.
#include "verbs/txn_verbs.h"

#include <gtest/gtest.h>

#include <cstring>

#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_table.h"

using namespace verbtest;

namespace {

class TxnCanned : public CannedFixture {};

TEST_F(TxnCanned, VerbsAreBuiltToTheirLayout) {
    // Function 18 allows the files-only flag of BeginTxnEnhanced, the 0x01 at byte 12 of the
    // expected verb.
    giveFunctions(session, {18});
    // Pairs a call with the exact bytes it must send. The 0xFFFFFFFF given to cuConfirmResp does
    // not appear on the wire: the five bytes hold the header and the response 2. cuConfirmRespNum
    // does send its number, as two bytes.
    struct {
        const char *what;
        std::function<int()> call;
        Bytes wire;
    } cases[] = {
        {"BeginTxn", [&] { return cuBeginTxn(session); }, {0x00, 0x04, 0x12, 0xA5}},
        {"BeginTxnEnhanced",
         [&] { return cuBeginTxnEnhanced(session, 0x0000000123456789ull, 1); },
         {0x00, 0x14, 0xC4, 0xA5, 0x00, 0x00, 0x00, 0x01, 0x23, 0x45,
          0x67, 0x89, 0x01, 0,    0,    0,    0,    0,    0,    0}},
        {"ConfirmResp",
         [&] { return cuConfirmResp(session, 2, 0xFFFFFFFF); },
         {0x00, 0x05, 0x0A, 0xA5, 0x02}},
        {"ConfirmRespNum",
         [&] { return cuConfirmRespNum(session, 3, 0x0102); },
         {0x00, 0x07, 0x56, 0xA5, 0x03, 0x01, 0x02}},
        {"EndTxnResp",
         [&] { return cuEndTxnResp(session, 2, 1); },
         {0x00, 0x06, 0x54, 0xA5, 0x02, 0x01}},
        {"MediaMountResp",
         [&] { return cuMediaMountResp(session, 4); },
         {0x00, 0x05, 0x58, 0xA5, 0x04}},
    };
    // The reserved bytes are zero even over an old verb.
    memset(session->sessGetBufferP(), 0xEE, 64);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One call must produce one verb, so the count is taken before the call and compared
        // afterwards.
        size_t before = peer.sent.size();
        ASSERT_EQ(c.call(), 0);
        ASSERT_EQ(peer.sent.size(), before + 1);
        EXPECT_EQ(peer.sent.back(), c.wire);
    }
    // Without function 18 the files-only flag stays at home.
    giveFunctions(session, {});
    ASSERT_EQ(cuBeginTxnEnhanced(session, 5, 1), 0);
    // The flag was passed as 1 but is sent as 0. The size is unaffected: its low byte, at 11,
    // still says 5.
    EXPECT_EQ(peer.sent.back()[12], 0);
    EXPECT_EQ(peer.sent.back()[11], 5);
}

TEST_F(TxnCanned, EndTxnSendsTheLowByteAndReadsTheVote) {
    peer.addEndTxn(2, 14);
    uint8_t vote = 1;
    // The reason has one byte in this verb, so 0x1234 goes out as 0x34 and the high byte is lost.
    uint16_t reason = 0x1234;
    ASSERT_EQ(cuEndTxn(session, &vote, &reason), 0);
    EXPECT_EQ(peer.sent.back(), (Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x34}));
    // Vote and reason are used in both directions: the server's 2 and 14 replace what the client
    // sent.
    EXPECT_EQ(vote, 2);
    EXPECT_EQ(reason, 14);
}

TEST_F(TxnCanned, EndTxnAnswersOfTheWrongKindAreRefused) {
    // The enhanced answer is refused as well: after a plain EndTxn was sent, a plain one must come
    // back.
    struct {
        const char *what;
        Bytes answer;
    } cases[] = {
        {"another verb", shortVerb(0x0A, {1})},
        {"too short", shortVerb(0x13, {1})},
        {"EndTxnEnhanced", vudpeer::endTxnEnhancedVerb(1, 0, 0, 0, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peer.addVerb(c.answer);
        // Set anew for each answer, because the call takes its vote and reason from these
        // variables.
        uint8_t vote = 1;
        uint16_t reason = 0;
        EXPECT_EQ(cuEndTxn(session, &vote, &reason), 136);
    }
    peer.failNextRecv(-50);
    uint8_t vote = 1;
    uint16_t reason = 0;
    // cuGetEndTxn reads an answer without sending anything, so the receive failure is met directly
    // and returned as it is.
    EXPECT_EQ(cuGetEndTxn(session, &vote, &reason), -50);
}

TEST_F(TxnCanned, EndTxnEnhancedLayoutAndAnswer) {
    giveFunctions(session, {23, 46});
    // Fills the send buffer with old bytes, so the zeros expected in the reserved places must have
    // been written by the builder.
    memset(session->sessGetBufferP(), 0xEE, 64);
    peer.addVerb(vudpeer::endTxnEnhancedVerb(2, 0x0203, 1, 0x0405, 0x0000000700000009ull));
    // The 9s differ from the answer's 1 and 0x0405, which shows that the deferred values are
    // really filled in.
    uint8_t vote = 1, deferredVote = 9;
    uint16_t reason = 0x0110, deferredReason = 9;
    uint64_t leader = 0;
    ASSERT_EQ(cuEndTxnEnhanced(session, &vote, &reason, &deferredVote, &deferredReason, &leader),
              0);
    Bytes wire(28, 0);
    wire[1] = 28;
    wire[2] = 0x3C;
    wire[3] = 0xA5;
    wire[4] = 1;
    // Here the reason takes two bytes, so 0x0110 arrives whole, unlike in the plain EndTxn.
    wire[5] = 0x01;
    wire[6] = 0x10;
    wire[13] = 1; // version
    EXPECT_EQ(peer.sent.back(), wire);
    EXPECT_EQ(vote, 2);
    EXPECT_EQ(reason, 0x0203);
    EXPECT_EQ(deferredVote, 1);
    EXPECT_EQ(deferredReason, 0x0405);
    EXPECT_EQ(leader, 0x0000000700000009ull);

    // cuEndTxn goes the same way with function 46 and keeps vote and reason.
    peer.addVerb(vudpeer::endTxnEnhancedVerb(1, 0, 0, 0, 0));
    // The variables still hold the server's 2 and 0x0203 from the call above and would be sent as
    // the client's vote.
    vote = 1;
    reason = 0;
    ASSERT_EQ(cuEndTxn(session, &vote, &reason), 0);
    // 28 bytes is the length of EndTxnEnhanced; a plain EndTxn has 6.
    EXPECT_EQ(peer.sent.back().size(), 28u);
    EXPECT_EQ(vote, 1);

    // Answered with a plain EndTxn: refused.
    peer.addEndTxn(1, 0);
    EXPECT_EQ(cuEndTxnEnhanced(session, &vote, &reason, &deferredVote, &deferredReason, &leader),
              136);
    // An answer cut short before the group leader: refused.
    Bytes cut = vudpeer::endTxnEnhancedVerb(1, 0, 0, 0, 0);
    // The length field is changed along with the size, so the verb is consistent in itself and is
    // refused for the missing fields.
    cut.resize(20);
    cut[1] = 20;
    peer.addVerb(cut);
    EXPECT_EQ(cuEndTxnEnhanced(session, &vote, &reason, &deferredVote, &deferredReason, &leader),
              136);

    // Without function 23 nothing is sent.
    giveFunctions(session, {46});
    size_t sent = peer.sent.size();
    // Function 46 asks for the enhanced form and 23 is missing, so the call ends with 58 and does
    // not fall back to the plain verb.
    EXPECT_EQ(cuEndTxn(session, &vote, &reason), 58);
    EXPECT_EQ(peer.sent.size(), sent);
}

TEST_F(TxnCanned, ConfirmAnswers) {
    // Response 1 is the one that confirms; 2 and 0 both give 157. A wrong or incomplete verb gives
    // 136, so a refusal can be told from a bad answer.
    struct {
        Bytes answer;
        int rc;
    } cases[] = {
        {shortVerb(0x0A, {1}), 0},      {shortVerb(0x0A, {2}), 157}, {shortVerb(0x0A, {0}), 157},
        {shortVerb(0x13, {1, 0}), 136}, {shortVerb(0x0A, {}), 136}, // no response byte
    };
    for (const auto &c : cases) {
        peer.addVerb(c.answer);
        EXPECT_EQ(cuConfirm(session), c.rc);
        EXPECT_EQ(peer.sent.back(), (Bytes{0x00, 0x04, 0x09, 0xA5}));
    }
    peer.failNextSend(-50);
    EXPECT_EQ(cuConfirm(session), -50);
}

TEST_F(TxnCanned, AnswersLeaveTheReceivedVerbAlone) {
    Bytes data = shortVerb(0x07, {'d', 'a', 't', 'a'});
    peer.addVerb(data);
    uint8_t *verb = nullptr;
    // The pointer leads to the received verb, which a caller may still be reading when it sends
    // its answers. The four sends below must therefore build their verbs without touching it.
    ASSERT_EQ(session->sessRecvVerb(&verb), 0);
    ASSERT_EQ(cuConfirmRespNum(session, 1, 10), 0);
    ASSERT_EQ(cuEndTxnResp(session, 1, 0), 0);
    ASSERT_EQ(cuMediaMountResp(session, 2), 0);
    ASSERT_EQ(cuConfirmResp(session, 1, 0), 0);
    EXPECT_EQ(Bytes(verb, verb + data.size()), data);
}

class TxnPeer : public PeerFixture {};

TEST_F(TxnPeer, TransactionsWithVotes) {
    // Committed: the server saw BeginTxn, a confirm, and EndTxn.
    ASSERT_EQ(cuBeginTxn(session), 0);
    ASSERT_EQ(cuConfirm(session), 0);
    // Ends the transaction with a vote to commit and returns a single code: 0 if the server
    // agrees, otherwise its reason.
    EXPECT_EQ(cuSingleVerbTxnEnd(session), 0);

    // The server aborts with reason 14: a single-verb transaction returns it.
    txn->setVote(2, 14);
    ASSERT_EQ(cuBeginTxn(session), 0);
    EXPECT_EQ(cuSingleVerbTxnEnd(session), 14);
    // An abort without a reason is not a success.
    txn->setVote(2, 0);
    ASSERT_EQ(cuBeginTxn(session), 0);
    // Reason 0 would look like success if it were passed on, so 136 is returned in its place.
    EXPECT_EQ(cuSingleVerbTxnEnd(session), 136);

    // The client aborts; the server agrees with the client's reason.
    txn->setVote(1, 0);
    // The server is set back to committing, so the abort that follows is the client's doing.
    ASSERT_EQ(cuBeginTxn(session), 0);
    uint8_t vote = 2;
    uint16_t reason = 7;
    ASSERT_EQ(cuEndTxn(session, &vote, &reason), 0);
    EXPECT_EQ(vote, 2);
    EXPECT_EQ(reason, 7);

    // A refused confirm.
    txn->setConfirmResponse(2);
    ASSERT_EQ(cuBeginTxnEnhanced(session, 1000, 0), 0);
    // The refusal does not close the transaction. It still needs the EndTxn below, and without it
    // the peer would not list it as finished.
    EXPECT_EQ(cuConfirm(session), 157);
    vote = 1;
    reason = 0;
    ASSERT_EQ(cuEndTxn(session, &vote, &reason), 0);

    auto done = txn->transactions();
    // Five transactions were ended above. The indexes below follow their order, so a new
    // transaction in the middle would shift them.
    ASSERT_EQ(done.size(), 5u);
    EXPECT_EQ(done[0].begin.code, vc::BeginTxn);
    // The list holds what was sent between the begin and the end, here the single Confirm.
    ASSERT_EQ(done[0].verbs.size(), 1u);
    EXPECT_EQ(done[0].verbs[0].code, vc::Confirm);
    EXPECT_EQ(done[1].answer.vote, 2);
    EXPECT_EQ(done[3].clientVote, 2);
    EXPECT_EQ(done[3].clientReason, 7);
    EXPECT_EQ(done[4].begin.code, vc::BeginTxnEnhanced);
    EXPECT_EQ(done[4].begin.bytes.size(), 20u);
}

TEST_F(TxnPeer, EnhancedEndReturnsTheGroupLeader) {
    giveFunctions(session, {23, 46});
    txn->setDeferred(2, 3, 0x0000000A0000000Bull);
    txn->setVerdict([](const vudpeer::PeerTxnRecord &t) {
        // Abort a transaction that announced more than 100 bytes.
        uint64_t bytes = 0;
        // Reads the announced size from bytes 4 to 11 of the begin verb, high byte first.
        for (int i = 4; i < 12; i++)
            bytes = bytes << 8 | t.begin.bytes[size_t(i)];
        return bytes > 100 ? vudpeer::TxnVote{2, 5} : vudpeer::TxnVote{1, 0};
    });
    // 50 is under the limit of 100, so this one commits. The 500 announced further down is over it
    // and is aborted with reason 5.
    ASSERT_EQ(cuBeginTxnEnhanced(session, 50, 1), 0);
    uint8_t vote = 1, deferredVote = 0;
    uint16_t reason = 0, deferredReason = 0;
    uint64_t leader = 0;
    ASSERT_EQ(cuEndTxnEnhanced(session, &vote, &reason, &deferredVote, &deferredReason, &leader),
              0);
    EXPECT_EQ(vote, 1);
    EXPECT_EQ(deferredVote, 2);
    EXPECT_EQ(deferredReason, 3);
    EXPECT_EQ(leader, 0x0000000A0000000Bull);

    ASSERT_EQ(cuBeginTxnEnhanced(session, 500, 1), 0);
    EXPECT_EQ(cuSingleVerbTxnEnd(session), 5);
    auto done = txn->transactions();
    ASSERT_EQ(done.size(), 2u);
    // With function 46 the single-verb end also uses EndTxnEnhanced.
    EXPECT_EQ(done[1].end.code, vc::EndTxnEnhanced);
}

TEST_F(TxnPeer, TheClientsAbortWinsOverAVerdictThatCommits) {
    // The verdict commits whatever it is shown, so the abort in the answer can only come from the
    // client's own vote.
    txn->setVerdict([](const vudpeer::PeerTxnRecord &) { return vudpeer::TxnVote{1, 0}; });
    ASSERT_EQ(cuBeginTxn(session), 0);
    uint8_t vote = 2;
    uint16_t reason = 3;
    ASSERT_EQ(cuEndTxn(session, &vote, &reason), 0);
    EXPECT_EQ(vote, 2);
    EXPECT_EQ(reason, 3);
    auto done = txn->transactions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].clientVote, 2);
    EXPECT_EQ(done[0].answer.vote, 2);
}

} // namespace
