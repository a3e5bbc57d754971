// The session state machine: every cell of the transition table, through
// the operations themselves, and the SignOff that close sends only while
// the connection has not failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/memory_pools.h"
#include "session/session_object.h"
#include "session/session_state.h"
#include "session/tests/logged_test_dir.h"
#include "testing/peer/verb_test_peer.h"

namespace {

constexpr sessStateType U = sUninit, I = sInit, O = sOpened, S = sSignedOn, E = sTRANSERR;

TEST(SessionStateTable, EveryCell) {
    // Rows: init, open, signed on, move, close, terminate; columns: the
    // state the event starts from.  E is refused.
    const sessStateType expected[6][5] = {
        {I, E, E, E, I}, {E, O, E, E, E}, {E, E, S, E, E},
        {E, I, O, S, E}, {U, I, I, I, E}, {U, U, E, E, E},
    };
    for (int ev = 0; ev < 6; ev++)
        for (int from = 0; from < 5; from++)
            EXPECT_EQ(
                sessNextState(static_cast<sessEventType>(ev), static_cast<sessStateType>(from)),
                expected[ev][from])
                << "event " << ev << " from " << sessStateName(from);
    EXPECT_EQ(sessNextState(sessEvInit, static_cast<sessStateType>(5)), sTRANSERR);
    EXPECT_STREQ(sessStateName(4), "sTRANSERR");
    EXPECT_STREQ(sessStateName(0), "sUninit");
}

enum Op { OpInit, OpOpen, OpSend, OpRecv, OpFlush, OpClose, OpTerminate };

struct Cell {
    Op op;
    sessStateType from;
    int rc;
    sessStateType to;
};

class SessionOps : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        s = new_SessionObject(nullptr, 0);
        ASSERT_NE(s, nullptr);
        s->sessSetVerbLink(&peer); // initialised and opened over the link
        ASSERT_EQ(s->state, sSignedOn);
    }
    void TearDown() override { delete_SessionObject(s); }

    int run(Op op) {
        uint8_t *verb = nullptr;
        uint8_t *b = s->sessGetBufferP();
        switch (op) {
        case OpInit:
            return s->sessInit();
        case OpOpen:
            return s->sessOpen();
        case OpSend:
            b[0] = 0, b[1] = 4, b[2] = 0x31, b[3] = 0xA5;
            return s->sessSendVerb(b);
        case OpRecv:
            peer.addVerb({0x00, 0x05, 0x31, 0xA5, 9});
            return s->sessRecvVerb(&verb);
        case OpFlush:
            return s->sessFlushVerb();
        case OpClose:
            return s->sessClose();
        case OpTerminate:
            return s->sessTerminate();
        }
        return -1;
    }
    VerbTestPeer peer;
    Sess_o *s = nullptr;
};

TEST_F(SessionOps, EveryOperationFromEveryState) {
    const Op ops[] = {OpInit, OpOpen, OpSend, OpRecv, OpFlush, OpClose, OpTerminate};
    // The state each operation leaves from U, I, O, S, E; E means refused
    // with 136.  Open goes on to sSignedOn at once.
    const sessStateType after[7][5] = {
        {I, E, E, E, I}, // init
        {E, S, E, E, E}, // open
        {E, I, O, S, E}, // send
        {E, I, O, S, E}, // receive
        {E, I, O, S, E}, // flush
        {U, I, I, I, E}, // close
        {U, U, E, E, E}, // terminate
    };
    for (int o = 0; o < 7; o++)
        for (int from = 0; from < 5; from++) {
            s->sessSetUint8(32, static_cast<uint8_t>(from));
            size_t sentBefore = peer.sent.size();
            int rc = run(ops[o]);
            sessStateType want = after[o][from];
            EXPECT_EQ(rc, want == E ? 136 : 0) << "op " << o << " from " << sessStateName(from);
            EXPECT_EQ(s->sessGetUint8(32), want) << "op " << o << " from " << sessStateName(from);
            if (ops[o] == OpSend) {
                EXPECT_EQ(peer.sent.size(), sentBefore + (want == E ? 0 : 1));
            }
            if (ops[o] == OpRecv && want == E) {
                EXPECT_EQ(peer.pending(), 1u); // nothing was read
            }
            while (peer.pending() > 0) { // keep the queue empty for the next cell
                uint8_t *v;
                s->sessSetUint8(32, sSignedOn);
                s->sessRecvVerb(&v);
            }
        }
}

TEST_F(SessionOps, RefusedTransitionLeavesOnlyThroughInit) {
    EXPECT_EQ(s->sessTerminate(), 136);
    EXPECT_EQ(s->state, sTRANSERR);
    EXPECT_EQ(s->sessClose(), 136);
    EXPECT_EQ(s->sessOpen(), 136);
    EXPECT_EQ(s->state, sTRANSERR);
    EXPECT_EQ(s->sessInit(), 0);
    EXPECT_EQ(s->state, sInit);
    EXPECT_EQ(s->sessOpen(), 0);
    EXPECT_EQ(s->state, sSignedOn);
    EXPECT_EQ(s->sessClose(), 0);
    EXPECT_EQ(s->sessTerminate(), 0);
    EXPECT_EQ(s->state, sUninit);
    EXPECT_EQ(s->sessClose(), 0); // from sUninit: nothing to do
    EXPECT_EQ(s->state, sUninit);
}

// A session with no communication method loaded and no verb link: the
// state machine answers first, with its code, message and state; only a
// move that the table allows finds the connection missing (-72).
class SessionWithoutMethod : public ::testing::Test, protected sesstest::LoggedTestDir {
protected:
    void SetUp() override {
        openLogs("/tmp/sess_nomethod_XXXXXX", "SESSION -PREFIX -TIMESTAMP");
        ASSERT_FALSE(HasFatalFailure());
        mpPoolInit();
        s = new_SessionObject(nullptr, 0);
        ASSERT_NE(s, nullptr);
        ASSERT_FALSE(s->sessHasConnection());
    }
    void TearDown() override {
        delete_SessionObject(s);
        closeLogs();
    }
    Sess_o *s = nullptr;
};

TEST_F(SessionWithoutMethod, TheTransitionIsCheckedBeforeTheConnection) {
    const struct {
        Op op;
        const char *name, *refusal;
    } moves[] = {
        {OpSend, "sessSendVerb", "QRM0027E sessSendVerb: a verb cannot be sent in state sUninit."},
        {OpRecv, "sessRecvVerb",
         "QRM0023E sessRecvVerb: a verb cannot be received in state sUninit."},
        {OpFlush, "sessFlushVerb",
         "QRM0030E sessFlushVerb: the session cannot be flushed in state sUninit."},
    };
    uint8_t verb[4] = {0x00, 0x04, 0x31, 0xA5};
    auto run = [&](Op op) {
        uint8_t *received = nullptr;
        switch (op) {
        case OpSend:
            return s->sessSendVerb(verb);
        case OpRecv:
            return s->sessRecvVerb(&received);
        default:
            return s->sessFlushVerb();
        }
    };
    for (const auto &m : moves) {
        SCOPED_TRACE(m.name);
        // Refused from sUninit: 136, both messages, sTRANSERR.
        s->sessSetUint8(32, sUninit);
        EXPECT_EQ(run(m.op), 136);
        EXPECT_EQ(s->state, sTRANSERR);
        std::string log = errorLog();
        EXPECT_NE(log.find(m.refusal), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("QRM0051E ") + m.name +
                           ": state transition from sUninit to sTRANSERR."),
                  std::string::npos)
            << log;
        // From sTRANSERR: 136 again, the state kept.
        EXPECT_EQ(run(m.op), 136);
        EXPECT_EQ(s->state, sTRANSERR);
        // Allowed by the table: the missing connection speaks, the state
        // stays as the table keeps it.
        for (sessStateType from : {sInit, sSignedOn}) {
            s->sessSetUint8(32, from);
            EXPECT_EQ(run(m.op), -72);
            EXPECT_EQ(s->state, from);
        }
    }
}

const std::vector<uint8_t> signOff = {0x00, 0x04, 0x14, 0xA5};

TEST(SessionSignOff, OnlyWhileTheConnectionHasNotFailed) {
    mpPoolInit();
    VerbTestPeer peer;
    Sess_o *s = new_SessionObject(nullptr, 1);
    ASSERT_NE(s, nullptr);
    s->sessSetVerbLink(&peer);

    // A receive failure closes the session at once, without SignOff.
    peer.failNextRecv(-50);
    uint8_t *verb = nullptr;
    EXPECT_EQ(s->sessRecvVerb(&verb), -50);
    EXPECT_EQ(s->state, sInit);
    EXPECT_EQ(s->sessGetUint8(31), 1);
    EXPECT_EQ(s->sessClose(), 0);
    EXPECT_TRUE(peer.sent.empty());

    // Open again: the close of a healthy signed-on server session signs off.
    EXPECT_EQ(s->sessOpen(), 0);
    EXPECT_EQ(s->sessGetUint8(31), 0);
    EXPECT_EQ(s->sessClose(), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], signOff);

    // A failed send marks it too; a caller may also set 31 itself.
    EXPECT_EQ(s->sessOpen(), 0);
    peer.failNextSend(-50);
    uint8_t *b = s->sessGetBufferP();
    b[0] = 0, b[1] = 4, b[2] = 0x31, b[3] = 0xA5;
    EXPECT_EQ(s->sessSendVerb(b), -50);
    EXPECT_EQ(s->state, sInit);
    EXPECT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(s->sessOpen(), 0);
    s->sessSetUint8(31, 1);
    EXPECT_EQ(s->sessClose(), 0);
    EXPECT_EQ(peer.sent.size(), 1u);

    // The last delete closes a signed-on session: one more SignOff.
    EXPECT_EQ(s->sessOpen(), 0);
    delete_SessionObject(s);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(peer.sent[1], signOff);
}

TEST(SessionSignOff, NotForAClientSession) {
    mpPoolInit();
    VerbTestPeer peer;
    Sess_o *s = new_SessionObject(nullptr, 0);
    ASSERT_NE(s, nullptr);
    s->sessSetVerbLink(&peer);
    EXPECT_EQ(s->sessClose(), 0);
    EXPECT_TRUE(peer.sent.empty());
    delete_SessionObject(s);
}

} // namespace
