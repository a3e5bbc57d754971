// The administrative sign-on: the verb goes out, its response is taken in.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/memory_pools.h"
#include "session/session_object.h"
#include "testing/peer/verb_test_peer.h"

namespace {

// Each test runs against one session whose verb link is the scripted peer: addVerb queues an
// answer, sent keeps what went out.
class AdminSignOn : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        s = new_SessionObject(nullptr, 1);
        ASSERT_NE(s, nullptr);
        s->sessSetVerbLink(&peer);
    }
    // The session was given the peer's address, so it is deleted here, while the peer member still
    // exists.
    void TearDown() override { delete_SessionObject(s); }
    VerbTestPeer peer;
    Sess_o *s = nullptr;
};

TEST_F(AdminSignOn, SendsTheVerbAndTakesTheResponse) {
    // SignOnAsAdminResp: authority 8, authentication on, result 0.
    peer.addVerb({0x00, 0x08, 0x28, 0xA5, 0x00, 0x08, 0x01, 0x00});
    char admin[] = "admin";
    EXPECT_EQ(scSignOnAsAdmin(s, admin, nullptr, 0), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0][2], 0x27); // SignOnAsAdmin
    std::string verb(peer.sent[0].begin(), peer.sent[0].end());
    // The name was passed as "admin"; finding "ADMIN" shows that it travels in upper case.
    EXPECT_NE(verb.find("ADMIN"), std::string::npos);
    EXPECT_EQ(s->sessGetUint16(49), 8);
    EXPECT_EQ(s->sessGetUint8(16), 1);
}

TEST_F(AdminSignOn, FailuresComeBack) {
    peer.addVerb({0x00, 0x08, 0x28, 0xA5, 0x00, 0x02, 0x01, 0x03}); // refused: result 3
    char admin[] = "ADMIN";
    EXPECT_EQ(scSignOnAsAdmin(s, admin, nullptr, 0), 53);
    // The first call used up the one queued response, so this send succeeds and the receive finds
    // nothing. The next call fails earlier, in the send, whose code comes back unchanged.
    EXPECT_EQ(scSignOnAsAdmin(s, admin, nullptr, 0), -50); // no response at all
    peer.failNextSend(-72);
    EXPECT_EQ(scSignOnAsAdmin(s, admin, nullptr, 0), -72);
}

} // namespace
