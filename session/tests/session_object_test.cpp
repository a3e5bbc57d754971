// The session object: attributes, capability maps, the event vector, the
// nested session lock across threads, and the checks on received verbs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/policy.h"
#include "session/session_globals.h"
#include "session/session_object.h"
#include "verbs/verb_test_peer.h"

namespace {

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        s = new_SessionObject(nullptr, 0);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override {
        delete_SessionObject(s);
        psSetThreadMode(0);
    }
    Sess_o *s = nullptr;
};

TEST_F(SessionFixture, TextAttributes) {
    EXPECT_EQ(s->constructed, 1);
    EXPECT_NE(s->policy, nullptr);
    EXPECT_STREQ(s->sessGetString(7), "Linux86");
    EXPECT_STREQ(s->sessGetString(63), "");
    EXPECT_EQ(s->sessGetUint8(56), 1);

    s->sessSetString(5, "NODE7");
    EXPECT_STREQ(s->sessGetString(5), "NODE7");
    EXPECT_STREQ(s->sessGetString(38), "NODE7"); // the from-node follows

    std::string longest(64, 'a'), tooLong(65, 'b');
    s->sessSetString(57, longest.c_str());
    EXPECT_EQ(s->sessGetString(57), longest);
    s->sessSetString(57, tooLong.c_str());
    EXPECT_EQ(s->sessGetString(57), longest); // ignored, the old value stays
    s->sessSetString(5, tooLong.c_str());
    EXPECT_STREQ(s->sessGetString(5), "NODE7");
    EXPECT_STREQ(s->sessGetString(38), "NODE7");

    s->sessSetPassword("secret-Pw9");
    EXPECT_STREQ(s->password, "SECRET-PW9");
    s->sessSetPassword(tooLong.c_str());
    EXPECT_EQ(std::string(s->password), std::string(64, 'B'));
}

struct MapCase {
    const char *what;
    uint8_t mode;       // 1 LAN-free
    bool server, agent; // whether each map has the bit
    uint8_t bit;
    int result;
    uint8_t reason;
};

TEST_F(SessionFixture, CapabilityTestsAndTheirReasons) {
    const MapCase cases[] = {
        {"direct, server has it", 0, true, false, 46, 1, 0},
        {"direct, server lacks it", 0, false, true, 46, 0, 2},
        {"LAN-free, both", 1, true, true, 46, 1, 1},
        {"LAN-free, only the agent", 1, false, true, 46, 0, 2},
        {"LAN-free, only the server", 1, true, false, 46, 0, 3},
        {"LAN-free, neither", 1, false, false, 46, 0, 4},
        {"LAN-free, bit 31 asks the server only", 1, true, false, 31, 1, 0},
        {"LAN-free, bit 11 asks the server only", 1, false, true, 11, 0, 2},
        {"bit 0 is the top bit of byte 0", 0, true, false, 0, 1, 0},
        {"bit 127 is the low bit of byte 15", 0, true, false, 127, 1, 0},
    };
    for (const MapCase &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t server[16] = {}, agent[16] = {};
        if (c.server)
            server[c.bit / 8] = static_cast<uint8_t>(0x80 >> (c.bit % 8));
        if (c.agent)
            agent[c.bit / 8] = static_cast<uint8_t>(0x80 >> (c.bit % 8));
        s->sessCopyFuncMap(server);
        s->sessCopySAFuncMap(agent);
        s->sessSetUint8(61, c.mode);
        EXPECT_EQ(s->sessTestFuncMap(c.bit), c.result);
        EXPECT_EQ(s->sessGetUint8(86), c.reason);
        EXPECT_EQ(s->sessTestSAFuncMap(c.bit), c.agent ? 1 : 0);
        EXPECT_EQ(s->sessHaveSAFuncMap(), c.agent ? 1 : 0);
        // A neighbouring bit is not the same function.
        EXPECT_EQ(s->sessTestFuncMap(static_cast<uint8_t>(c.bit ^ 1)), 0);
    }
}

TEST_F(SessionFixture, EventVector) {
    uint8_t vector[125];
    memset(vector, 0xFF, sizeof vector);
    s->sessSetEventVector(vector, 124); // wrong size: stays empty
    EXPECT_EQ(s->sessTestEventVector(14000), 0);
    s->sessSetEventVector(vector, 125);
    EXPECT_EQ(s->sessTestEventVector(13999), 0);
    EXPECT_EQ(s->sessTestEventVector(14000), 1);
    EXPECT_EQ(s->sessTestEventVector(14999), 1);
    EXPECT_EQ(s->sessTestEventVector(15000), 0);
    memset(vector, 0, sizeof vector);
    vector[2] = 0x20; // event 14018
    s->sessSetEventVector(vector, 125);
    EXPECT_EQ(s->sessTestEventVector(14018), 1);
    EXPECT_EQ(s->sessTestEventVector(14017), 0);
    EXPECT_EQ(s->sessTestEventVector(14019), 0);
}

// The lock nests for its holder and keeps other threads out until the
// last release.
TEST_F(SessionFixture, SessionLockAcrossThreads) {
    psSetThreadMode(1);
    delete_SessionObject(s); // a mutex made in threaded mode
    s = new_SessionObject(nullptr, 0);
    ASSERT_NE(s, nullptr);

    ASSERT_EQ(s->sessLock(GETLOCK), 0);
    ASSERT_EQ(s->sessLock(GETLOCK), 0);
    EXPECT_EQ(s->sessLock(HAVELOCK), 1);
    int otherTry = 0, otherHave = 0;
    std::thread([&] {
        otherTry = s->sessLock(TRYLOCK);
        otherHave = s->sessLock(HAVELOCK);
    }).join();
    EXPECT_NE(otherTry, 0);
    EXPECT_EQ(otherHave, 0);

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        s->sessLock(GETLOCK);
        got = true;
        s->sessLock(FREELOCK);
    });
    EXPECT_EQ(s->sessLock(FREELOCK), 0);
    psThreadDelay(20);
    EXPECT_FALSE(got); // still held once
    EXPECT_EQ(s->sessLock(FREELOCK), 0);
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(s->sessLock(HAVELOCK), 0);
}

TEST_F(SessionFixture, ReceivedVerbsMustHaveAValidHeader) {
    VerbTestPeer peer;
    s->sessSetVerbLink(&peer);
    peer.addVerb({0x00, 0x06, 0x13, 0xA5, 1, 0}); // good
    peer.addVerb({0x00, 0x06, 0x13, 0x5A, 1, 0}); // wrong magic byte
    peer.addVerb({0x00, 0x03, 0x13, 0xA5});       // shorter than its header
    peer.addVerb({0x00, 0x00, 0x08, 0xA5, 0, 0, 0, 0x13, 0, 0, 0, 11, 0}); // extended, too short
    peer.addVerb({0x00, 0x00, 0x08, 0xA5, 0, 0x03, 0, 0, 0x7F, 0, 0, 0});  // longer than the buffer
    peer.addVerb({0x00, 0x00, 0x08, 0xA5, 0, 0x04, 0, 0, 0, 0, 0, 12});    // extended, good
    uint8_t *verb = nullptr;
    EXPECT_EQ(s->sessRecvVerb(&verb), 0);
    ASSERT_NE(verb, nullptr);
    EXPECT_EQ(sessVerbCode(verb), 0x13u);
    EXPECT_EQ(sessVerbLength(verb), 6u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s->sessRecvVerb(&verb), 136) << i;
        EXPECT_EQ(verb, nullptr);
    }
    EXPECT_EQ(s->sessRecvVerb(&verb), 0);
    EXPECT_EQ(sessVerbCode(verb), 0x40000u);
    EXPECT_EQ(sessVerbLength(verb), 12u);
    EXPECT_EQ(s->sessRecvVerb(&verb), -50); // nothing left
    s->sessSetVerbLink(nullptr);
    EXPECT_EQ(s->sessRecvVerb(&verb), -72);
    EXPECT_EQ(s->sessSendVerb(s->sessGetBufferP()), -72);
}

TEST_F(SessionFixture, ReferencesAndCachedEventsGoWithTheLastDelete) {
    s->refCount++; // a second holder
    uint8_t *verb = static_cast<uint8_t *>(vudMalloc(6, __FILE_NAME__, __LINE__));
    memcpy(verb, "\x00\x06\xE0\xA5\x00\x00", 6);
    EXPECT_EQ(s->sessCacheEvent(verb), 0);
    delete_SessionObject(s); // one holder is left
    EXPECT_EQ(s->refCount, 1);
    ASSERT_NE(s->eventCache, nullptr);
    VerbTestPeer peer;
    s->sessSetVerbLink(&peer);
    peer.failNextSend(-50);
    EXPECT_EQ(s->sessFlushEvent(), -50);
    EXPECT_NE(s->eventCache, nullptr); // kept for the next flush
    EXPECT_EQ(s->sessFlushEvent(), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], (std::vector<uint8_t>{0x00, 0x06, 0xE0, 0xA5, 0, 0}));
}

TEST(SessionShare, TwoDeletesAfterOneShareFreeOnce) {
    mpPoolInit();
    Sess_o *s = new_SessionObject(nullptr, 1);
    ASSERT_NE(s, nullptr);
    int servers = getnumServerSessions();
    EXPECT_EQ(s->sessRequestToShare(), 0);
    Sess_o *other = s;
    delete_SessionObject(other);
    EXPECT_NE(other, nullptr); // still held by s
    EXPECT_EQ(s->refCount, 1);
    delete_SessionObject(s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(getnumServerSessions(), servers - 1);

    Sess_o stranger{}; // never registered
    stranger.refCount = 1;
    EXPECT_EQ(stranger.sessRequestToShare(), -1);
    EXPECT_EQ(stranger.refCount, 1);
}

} // namespace
