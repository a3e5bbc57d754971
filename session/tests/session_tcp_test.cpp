// A session over the TCP/IP method, against the storage-server test peer:
// the options name the peer, sessInit loads method 1, verbs go out and come
// back framed, a healthy close signs off once, and a connection the peer
// drops fails the session so that its close sends no SignOff.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/comm_method.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "session/tests/peer_session_fixture.h"
#include "testing/peer/storage_peer.h"

using namespace std::chrono_literals;
using vudpeer::Bytes;

namespace {

class SessionOverTcp : public ::testing::Test, protected sesstest::PeerSession {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.start());
        openPeerSession("127.0.0.1", false);
    }
    void TearDown() override { closePeerSession(); }
};

TEST_F(SessionOverTcp, FailedConnectionClosesWithoutSignOffAndReopens) {
    const Bytes reply = vudpeer::frameVerb(0x1E, {9, 8, 7});
    scriptReplyAndDrop(reply);

    ASSERT_EQ(s->sessInit(), 0);
    EXPECT_EQ(s->comm->methodNum, 1);

    // A healthy round: one verb and its reply, then exactly one SignOff.
    ASSERT_EQ(s->sessOpen(), 0);
    ASSERT_NO_FATAL_FAILURE(verbReplyAndSignOff(reply));
    uint8_t *verb = nullptr;

    // The peer drops the connection in the middle of its reply: the receive
    // fails with a communication code, the session is marked failed and
    // closed, and the close that follows sends nothing.
    ASSERT_EQ(s->sessOpen(), 0);
    ASSERT_EQ(send(0x2D, {4}), 0);
    int rc = s->sessRecvVerb(&verb);
    EXPECT_LE(rc, -50);
    EXPECT_EQ(s->sessGetUint8(31), 1);
    EXPECT_EQ(s->comm->connFailed, 1);
    s->sessClose();
    EXPECT_EQ(signOffs(2), 0u);

    // The session opens again on a new connection.
    ASSERT_EQ(s->sessOpen(), 0);
    ASSERT_EQ(send(0x1D, {5}), 0);
    ASSERT_EQ(s->sessRecvVerb(&verb), 0);
    EXPECT_EQ(s->sessClose(), 0);
    EXPECT_EQ(peer.sessionsAccepted(), 3);
    ASSERT_TRUE(peer.waitForVerbs(5, 2s));
    EXPECT_EQ(signOffs(3), 1u);
}

} // namespace
