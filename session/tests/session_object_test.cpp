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
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/policy.h"
#include "session/session_globals.h"
#include "session/session_object.h"
#include "testing/peer/verb_test_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a fresh session without options for each test and deletes it afterwards. A test may
// replace the session in s, change the thread mode or add holders, as long as s is left holding
// one reference for TearDown to delete.
class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        s = new_SessionObject(nullptr, 0);
        ASSERT_NE(s, nullptr);
    }
    // The session goes before the thread mode is reset, so a mutex made in threaded mode is also
    // given up in that mode. The reset keeps a threaded test from changing the mode the next test
    // starts in.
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

    // The two texts sit on either side of the limit: 64 characters are the most that id 57 takes,
    // 65 are one too many.
    std::string longest(64, 'a'), tooLong(65, 'b');
    s->sessSetString(57, longest.c_str());
    EXPECT_EQ(s->sessGetString(57), longest);
    s->sessSetString(57, tooLong.c_str());
    EXPECT_EQ(s->sessGetString(57), longest); // ignored, the old value stays
    // A refused node name must leave both readings alone: id 38 follows id 5, so a half-done
    // update would show as a difference between them.
    s->sessSetString(5, tooLong.c_str());
    EXPECT_STREQ(s->sessGetString(5), "NODE7");
    EXPECT_STREQ(s->sessGetString(38), "NODE7");

    s->sessSetPassword("secret-Pw9");
    EXPECT_STREQ(s->password, "SECRET-PW9");
    // A password is treated unlike the texts above: it is cut instead of ignored, and stored in
    // upper case. The 65 letters 'b' become 64 letters 'B'.
    s->sessSetPassword(tooLong.c_str());
    EXPECT_EQ(std::string(s->password), std::string(64, 'B'));
}

// One row of the capability test: which maps carry the bit, and the answer and reason expected
// from sessTestFuncMap.
struct MapCase {
    const char *what;
    uint8_t mode;       // 1 LAN-free
    bool server, agent; // whether each map has the bit
    uint8_t bit;
    int result;
    // Read back from id 86. In these rows 2 means the server lacks the bit, 3 the agent lacks it
    // and 4 both do; a success gives 0 in direct mode and 1 in LAN-free mode.
    uint8_t reason;
};

// Sets both maps and the mode for each row, then asks for the bit. In LAN-free mode a function
// normally needs the bit in both maps; bits 31 and 11 are the rows where the agent's map has no
// say.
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
        // Bits count from the top of each byte. Bit 46 is in byte 46 / 8 = 5 with mask 0x80 >> 6 =
        // 0x02; bit 127 is in byte 15 with mask 0x01.
        if (c.server)
            server[c.bit / 8] = static_cast<uint8_t>(0x80 >> (c.bit % 8));
        if (c.agent)
            agent[c.bit / 8] = static_cast<uint8_t>(0x80 >> (c.bit % 8));
        s->sessCopyFuncMap(server);
        s->sessCopySAFuncMap(agent);
        s->sessSetUint8(61, c.mode);
        EXPECT_EQ(s->sessTestFuncMap(c.bit), c.result);
        // The reason belongs to the latest sessTestFuncMap call, so it is read before the
        // neighbouring bit is asked for below.
        EXPECT_EQ(s->sessGetUint8(86), c.reason);
        EXPECT_EQ(s->sessTestSAFuncMap(c.bit), c.agent ? 1 : 0);
        // An agent map that was copied in but is all zero counts as having none, so this answer
        // follows c.agent although sessCopySAFuncMap runs for every row.
        EXPECT_EQ(s->sessHaveSAFuncMap(), c.agent ? 1 : 0);
        // A neighbouring bit is not the same function.
        EXPECT_EQ(s->sessTestFuncMap(static_cast<uint8_t>(c.bit ^ 1)), 0);
    }
}

// The vector holds one bit per event from 14000: 125 bytes are 1000 bits, which makes 14999 the
// last event. Numbers outside that range must read as 0 even when every bit is set.
TEST_F(SessionFixture, EventVector) {
    uint8_t vector[125];
    memset(vector, 0xFF, sizeof vector);
    // The bytes are all 0xFF, so if the short vector were taken in spite of its size, event 14000
    // would read as 1.
    s->sessSetEventVector(vector, 124); // wrong size: stays empty
    EXPECT_EQ(s->sessTestEventVector(14000), 0);
    s->sessSetEventVector(vector, 125);
    EXPECT_EQ(s->sessTestEventVector(13999), 0);
    EXPECT_EQ(s->sessTestEventVector(14000), 1);
    EXPECT_EQ(s->sessTestEventVector(14999), 1);
    EXPECT_EQ(s->sessTestEventVector(15000), 0);
    memset(vector, 0, sizeof vector);
    // 14018 - 14000 = 18, which is byte 2, bit 2 from the top: 0x80 >> 2 = 0x20. The events on
    // either side catch a shift by one or a reversed bit order.
    vector[2] = 0x20; // event 14018
    s->sessSetEventVector(vector, 125);
    EXPECT_EQ(s->sessTestEventVector(14018), 1);
    EXPECT_EQ(s->sessTestEventVector(14017), 0);
    EXPECT_EQ(s->sessTestEventVector(14019), 0);
}

// The lock nests for its holder and keeps other threads out until the
// last release.
TEST_F(SessionFixture, SessionLockAcrossThreads) {
    // The mode has to change before the session is built. The fixture made its session in
    // single-threaded mode, so that one is deleted and a new one takes its place.
    psSetThreadMode(1);
    delete_SessionObject(s); // a mutex made in threaded mode
    s = new_SessionObject(nullptr, 0);
    ASSERT_NE(s, nullptr);

    ASSERT_EQ(s->sessLock(GETLOCK), 0);
    ASSERT_EQ(s->sessLock(GETLOCK), 0);
    EXPECT_EQ(s->sessLock(HAVELOCK), 1);
    int otherTry = 0, otherHave = 0;
    // TRYLOCK returns at once with a nonzero code when another thread holds the lock, so this
    // thread has nothing to release. The join comes before the results are read, which is why
    // plain ints are enough here.
    std::thread([&] {
        otherTry = s->sessLock(TRYLOCK);
        otherHave = s->sessLock(HAVELOCK);
    }).join();
    EXPECT_NE(otherTry, 0);
    EXPECT_EQ(otherHave, 0);

    // Atomic because this thread reads it while the waiter may still be running.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        s->sessLock(GETLOCK);
        got = true;
        s->sessLock(FREELOCK);
    });
    // The first of two releases: the lock was taken twice, so one level remains and the waiter has
    // to stay blocked.
    EXPECT_EQ(s->sessLock(FREELOCK), 0);
    // Gives the waiter time to get in if the lock were wrongly free. A waiter that starts late
    // also leaves got false, so slow scheduling cannot fail the check.
    psThreadDelay(20);
    EXPECT_FALSE(got); // still held once
    EXPECT_EQ(s->sessLock(FREELOCK), 0);
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(s->sessLock(HAVELOCK), 0);
}

// A short header is a two-byte big-endian length, a code byte and 0xA5. In the extended form the
// length bytes are zero and the code byte is 0x08, followed by a four-byte code and a four-byte
// length, 12 bytes in all. The verbs are received in the order they are added here.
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
    // The four bad verbs in turn. Each refusal also sets the caller's pointer to null, so the verb
    // from the previous receive is not mistaken for a new one.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s->sessRecvVerb(&verb), 136) << i;
        EXPECT_EQ(verb, nullptr);
    }
    // The refusals did not stop the link: the next verb is still read. Its code comes from bytes 4
    // to 7 (00 04 00 00 = 0x40000) and its length from bytes 8 to 11.
    EXPECT_EQ(s->sessRecvVerb(&verb), 0);
    EXPECT_EQ(sessVerbCode(verb), 0x40000u);
    EXPECT_EQ(sessVerbLength(verb), 12u);
    EXPECT_EQ(s->sessRecvVerb(&verb), -50); // nothing left
    // Without a link both directions answer -72, which is distinct from the -50 of a link that has
    // nothing left to read.
    s->sessSetVerbLink(nullptr);
    EXPECT_EQ(s->sessRecvVerb(&verb), -72);
    EXPECT_EQ(s->sessSendVerb(s->sessGetBufferP()), -72);
}

// A delete with another holder left only lowers the count, so the session and its cached event
// stay usable. The event then has to outlive a failed flush and be sent by the next one.
TEST_F(SessionFixture, ReferencesAndCachedEventsGoWithTheLastDelete) {
    s->refCount++; // a second holder
    uint8_t *verb = static_cast<uint8_t *>(vudMalloc(6, __FILE_NAME__, __LINE__));
    memcpy(verb, "\x00\x06\xE0\xA5\x00\x00", 6);
    // The test does not free the verb after this call; from here on the cached event is reached
    // through the session.
    EXPECT_EQ(s->sessCacheEvent(verb), 0);
    delete_SessionObject(s); // one holder is left
    EXPECT_EQ(s->refCount, 1);
    ASSERT_NE(s->eventCache, nullptr);
    VerbTestPeer peer;
    s->sessSetVerbLink(&peer);
    // Makes one send fail. The failed attempt is not recorded in peer.sent, so the single entry
    // found later is the one from the second flush.
    peer.failNextSend(-50);
    EXPECT_EQ(s->sessFlushEvent(), -50);
    EXPECT_NE(s->eventCache, nullptr); // kept for the next flush
    EXPECT_EQ(s->sessFlushEvent(), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], (std::vector<uint8_t>{0x00, 0x06, 0xE0, 0xA5, 0, 0}));
}

// Every typed attribute keeps what it is given, each in its own place: a
// value written to one id must not show up under another.
TEST_F(SessionFixture, TypedAttributesRoundTrip) {
    const uint8_t u8ids[] = {4,  10, 16, 18, 19, 22, 23, 31, 53, 54,
                             56, 61, 62, 79, 81, 83, 86, 96, 97};
    const uint8_t u16ids[] = {26, 49, 59, 65, 87};
    const uint8_t u32ids[] = {46, 78, 95, 99, 100, 101, 104, 105, 106, 108, 109, 110};
    const uint8_t u64ids[] = {98, 102, 103, 107};
    const uint8_t boolIds[] = {17, 40, 43, 45, 50, 52, 55, 58, 67, 69, 70, 73, 74, 88, 90, 94, 111};
    // All values are written before any is read back; checking each id right after its own write
    // would miss a later write that lands on it. The numeric values contain the id, so a mix-up
    // shows whose value arrived.
    for (uint8_t id : u8ids)
        s->sessSetUint8(id, static_cast<uint8_t>(id + 1));
    // The bases are chosen to outgrow the next smaller type: 1000 does not fit in 8 bits, 100000
    // not in 16 and 2^40 not in 32, so a value cut short on its way fails the comparison.
    for (uint8_t id : u16ids)
        s->sessSetUint16(id, static_cast<uint16_t>(1000 + id));
    for (uint8_t id : u32ids)
        s->sessSetUint32(id, 100000u + id);
    for (uint8_t id : u64ids)
        s->sessSetUint64(id, (uint64_t{1} << 40) + id);
    for (uint8_t id : boolIds)
        s->sessSetBool(id, id % 2);
    for (uint8_t id : u8ids)
        EXPECT_EQ(s->sessGetUint8(id), id + 1) << int(id);
    for (uint8_t id : u16ids)
        EXPECT_EQ(s->sessGetUint16(id), 1000 + id) << int(id);
    for (uint8_t id : u32ids)
        EXPECT_EQ(s->sessGetUint32(id), 100000u + id) << int(id);
    for (uint8_t id : u64ids)
        EXPECT_EQ(s->sessGetUint64(id), (uint64_t{1} << 40) + id) << int(id);
    for (uint8_t id : boolIds)
        EXPECT_EQ(s->sessGetBool(id), id % 2) << int(id);

    // Dates: an id the accessor does not know reads as all zero.
    nfDate d{};
    // The year is two bytes, high byte first: 0x07E6 is 2022.
    d.year[0] = 0x07, d.year[1] = 0xE6, d.month = 12, d.day = 17;
    s->sessSetDate(27, &d);
    nfDate back{}, none{};
    // Filled with 0xFF so that the zeros expected from id 99 can only come from the accessor
    // writing them. In the same way, back still holds month 12 from id 27 when id 30 is read into
    // it.
    memset(&none, 0xFF, sizeof none);
    s->sessGetDate(27, &back);
    EXPECT_EQ(memcmp(&back, &d, sizeof d), 0);
    s->sessGetDate(30, &back);
    EXPECT_EQ(back.month, 0);
    s->sessGetDate(99, &none);
    EXPECT_EQ(none.day, 0);
    EXPECT_EQ(none.year[0], 0);

    int ping = 0;
    // The pointer itself is kept, so the getter must return the same address.
    s->sessSetVoid(71, &ping);
    EXPECT_EQ(s->sessGetVoid(71), &ping);
}

TEST_F(SessionFixture, ConstructionDefaults) {
    EXPECT_EQ(s->sessGetUint8(19), 4);
    EXPECT_EQ(s->sessGetUint8(22), 2);
    EXPECT_EQ(s->sessGetUint8(62), 2);
    EXPECT_EQ(s->sessGetUint8(53), 1);
    EXPECT_EQ(s->sessGetUint8(54), 0);
    EXPECT_EQ(s->sessGetUint8(56), 1);
    EXPECT_EQ(s->sessGetUint8(61), 0);
    EXPECT_EQ(s->sessGetUint8(32), sUninit);
    EXPECT_EQ(s->sessGetVoid(71), nullptr);
    EXPECT_NE(s->comm, nullptr);
    // The creator counts as the first holder, so a single delete_SessionObject ends an unshared
    // session.
    EXPECT_EQ(s->refCount, 1);
}

// Texts of limited size are kept only when they fit; pool copies take any
// length; the as-node and the proxy flag change what the node name reads.
TEST_F(SessionFixture, TextsAsNodeAndProxy) {
    struct Limit {
        uint8_t id;
        size_t max;
    };
    const Limit limits[] = {{8, 64},  {33, 32}, {34, 64}, {35, 16}, {39, 64},
                            {77, 64}, {84, 64}, {85, 32}, {89, 30}};
    // For each id: a text of exactly the limit is stored, one character more is ignored, and so is
    // a null pointer. The last two must leave the first text in place.
    for (const Limit &l : limits) {
        SCOPED_TRACE(int(l.id));
        std::string fits(l.max, 'x'), over(l.max + 1, 'y');
        s->sessSetString(l.id, fits.c_str());
        EXPECT_EQ(s->sessGetString(l.id), fits);
        s->sessSetString(l.id, over.c_str());
        EXPECT_EQ(s->sessGetString(l.id), fits);
        s->sessSetString(l.id, nullptr);
        EXPECT_EQ(s->sessGetString(l.id), fits);
    }
    std::string longText(300, 'L');
    s->sessSetString(6, longText.c_str());
    EXPECT_EQ(s->sessGetString(6), longText);
    s->sessSetString(9, "server.example");
    EXPECT_STREQ(s->sessGetString(9), "server.example");

    s->sessSetString(8, "owner1"); // also the from-owner
    EXPECT_STREQ(s->sessGetString(39), "owner1");

    s->sessSetString(5, "NODEA");
    // Giving an as-node that differs from the node sets flag 73 by itself; the node name reads
    // differently only once flag 74 is set as well.
    s->sessSetString(75, "TARGET");
    EXPECT_STREQ(s->sessGetString(75), "TARGET");
    EXPECT_EQ(s->sessGetBool(73), 1);
    EXPECT_STREQ(s->sessGetString(5), "NODEA");
    s->sessSetBool(74, 1); // proxy in force: the node works as the as-node
    EXPECT_STREQ(s->sessGetString(5), "TARGET");
    EXPECT_STREQ(s->sessGetString(38), "TARGET");
    // While the proxy is in force, id 5 answers with the as-node, and id 76 is where the real node
    // name can still be read.
    EXPECT_STREQ(s->sessGetString(76), "NODEA");
    s->sessSetBool(74, 0);
    s->sessSetString(75, "NODEA"); // the node itself: cleared, 73 follows 74
    EXPECT_STREQ(s->sessGetString(75), "");
    EXPECT_EQ(s->sessGetBool(73), 0);
    // The opposite case to the one above: the as-node is cleared while flag 74 is 1, so 73 takes
    // the value 1 instead of 0.
    s->sessSetString(75, "OTHER");
    s->sessSetBool(74, 1);
    s->sessSetString(75, "");
    EXPECT_EQ(s->sessGetBool(73), 1);

    s->sessSetPassword("pw");
    s->sessSetBool(17, 1);
    s->sessClearPassword();
    EXPECT_EQ(s->sessGetBool(17), 0);
    // Compares the whole 65-byte field by length. A comparison as text would stop at the first
    // zero and miss password characters left behind it.
    EXPECT_EQ(std::string(s->password, sizeof s->password), std::string(65, '\0'));
}

// The client map as the session announces it, by its bytes.
TEST_F(SessionFixture, ClientCapabilityMap) {
    // Id 41 returns 16 raw bytes through the text accessor. They are not a terminated string and
    // may hold zeros, so they are compared by length.
    const uint8_t *map = reinterpret_cast<const uint8_t *>(s->sessGetString(41));
    // Bits 0 1 3 4 5 6 7 | 8 9 10 11 13 15 | 16-20 22 (21 only with
    // retention protection) | 24 25 28 29 30 (26, 27 always off; 25 while
    // AES is usable) | 32 34 35 37 (33 only with retention protection).
    const uint8_t expected[16] = {0xDF, 0xF5, 0xFA, 0xCE, 0xB4};
    EXPECT_EQ(Bytes(map, map + 16), Bytes(expected, expected + 16));
    // Without the crypto library there is no AES to announce.
    TEST_NOAES.set = 1;
    // The switch is on only during construction, and the map is read after it is off again: AES is
    // decided when the session is built.
    Sess_o *noAes = new_SessionObject(nullptr, 0);
    TEST_NOAES.set = 0;
    ASSERT_NE(noAes, nullptr);
    const uint8_t *map2 = reinterpret_cast<const uint8_t *>(noAes->sessGetString(41));
    // 0xCE without the mask of bit 25, 0x80 >> 1 = 0x40, leaves 0x8E; the other bits of the byte
    // stay.
    EXPECT_EQ(map2[3], 0x8E);
    delete_SessionObject(noAes);
    EXPECT_EQ(s->sessTestClientFuncMap(8), 1);
    EXPECT_EQ(s->sessTestClientFuncMap(26), 0);
    s->sessResetClientFuncMap(8);
    EXPECT_EQ(s->sessTestClientFuncMap(8), 0);
    EXPECT_EQ(s->sessTestClientFuncMap(9), 1);

    char name[128];
    const std::pair<unsigned, const char *> clientNames[] = {
        {0, "dynamic node types"},
        {2, "<unknown>"},
        {23, "<unknown>"},
        {25, "AES encryption"},
        {37, "enhanced partial-file-recall verbs"},
        {38, "<unknown>"},
        {127, "<unknown>"}};
    // The same buffer serves every call, so a number without a name has to overwrite it with
    // "<unknown>", or the name of the previous bit would still be there.
    for (auto &[bit, text] : clientNames) {
        ClientBitMapToString(bit, name);
        EXPECT_STREQ(name, text) << bit;
    }
    const std::pair<unsigned, const char *> serverNames[] = {{23, "server version 5.1"},
                                                             {24, "<unknown>"},
                                                             {27, "<unknown>"},
                                                             {41, "<unknown>"},
                                                             {48, "tiered chunk protocol"},
                                                             {49, "<unknown>"},
                                                             {125, "<unknown>"},
                                                             {126, "proxy enable"},
                                                             {127, "rbs"}};
    for (auto &[bit, text] : serverNames) {
        ServerBitMapToString(bit, name);
        EXPECT_STREQ(name, text) << bit;
    }
}

// Each map gets bits that the other lacks, so a line printed under the wrong heading is noticed.
// Numbers are padded to two digits: 00, 18, 127.
TEST_F(SessionFixture, ShowSessListsEachSideItsBits) {
    uint8_t server[16] = {}, agent[16] = {};
    server[0] = 0x80;  // 0
    server[15] = 0x01; // 127
    agent[2] = 0x20;   // 18
    s->sessCopyFuncMap(server);
    s->sessCopySAFuncMap(agent);
    testing::internal::CaptureStdout();
    s->sessShowSess();
    std::string direct = testing::internal::GetCapturedStdout();
    // rfind from position 0 matches only at the very start, so this checks how the output begins
    // and leaves the rest of the client list open.
    EXPECT_EQ(direct.rfind("Current Server Connection Supports:\n"
                           "   00 - dynamic node types\n"
                           "   127 - rbs\n"
                           "\nClient Supports:\n"
                           "   00 - dynamic node types\n",
                           0),
              0u)
        << direct;
    // The agent's map does hold bit 18 here; in direct mode its whole section is left out all the
    // same.
    EXPECT_EQ(direct.find("Storage Agent"), std::string::npos);
    EXPECT_EQ(direct.substr(direct.size() - 2), "\n\n");
    s->sessSetUint8(61, 1);
    testing::internal::CaptureStdout();
    s->sessShowSess();
    std::string lanFree = testing::internal::GetCapturedStdout();
    EXPECT_NE(lanFree.find("   127 - rbs\n\nCurrent Storage Agent Connection Supports:\n"
                           "   18 - server version 3.7.4.0\n\nClient Supports:\n"),
              std::string::npos)
        << lanFree;
}

TEST_F(SessionFixture, FunctionMapReasonsAsReturnCodes) {
    s->sessSetServerLevel(6, 2, 0, 1);
    s->sessSetSALevel(5, 5, 2, 0);
    uint16_t v, r, l, sub;
    s->sessGetSALevel(&v, &r, &l, &sub);
    // Folds the four numbers into one for a single comparison: 5, 5, 2, 0 gives 5000 + 500 + 20 +
    // 0 = 5520.
    EXPECT_EQ(v * 1000 + r * 100 + l * 10 + sub, 5520);
    // Indexed by the reason: 0 to 4 map to 994 to 998, and 5, which is past the known reasons,
    // gives 0.
    const int expected[] = {994, 995, 996, 997, 998, 0};
    for (uint8_t reason = 0; reason < 6; reason++)
        EXPECT_EQ(s->sessFuncMapReasonRCToRC(reason, 46), expected[reason]) << int(reason);
}

// Each filler takes the fields of one response as plain arguments and spreads them over
// attributes, which are then read back by id. A swapped argument shows where neighbouring values
// differ.
TEST_F(SessionFixture, ResponseFillersAndStartUp) {
    s->sessFillSCBsignon(1, 3, 2, 1, 2, 1, 1, 4080);
    const std::pair<uint8_t, uint8_t> bytes[] = {{21, 1}, {20, 3}, {11, 2}, {13, 1},
                                                 {14, 2}, {15, 1}, {16, 1}};
    for (auto &[id, value] : bytes)
        EXPECT_EQ(s->sessGetUint8(id), value) << int(id);
    EXPECT_EQ(s->sessGetUint16(25), 4080);
    s->sessFillSCBsignonE(3600, 2);
    EXPECT_EQ(s->sessGetUint32(42), 3600u);
    EXPECT_EQ(s->sessGetUint8(60), 2);
    s->sessFillSCBadmin('A', 'B', 1);
    EXPECT_EQ(s->sessGetChar(1), 'A');
    EXPECT_EQ(s->sessGetChar(2), 'B');
    EXPECT_EQ(s->sessGetUint8(12), 1);
    s->sessFillSCBproxyResp(2, 1, 1, 1, 2, 200, 1, 3, 8, 1);
    EXPECT_EQ(s->sessGetUint8(62), 3);
    EXPECT_EQ(s->sessGetUint16(65), 8);
    EXPECT_EQ(s->crcLevel, 1);

    s->sessFillSCBstartUp("srv.example", 1600, "NODE9", 6, 1, "en_US", "ignored");
    EXPECT_STREQ(s->sessGetString(9), "srv.example");
    EXPECT_STREQ(s->sessGetString(5), "NODE9");
    EXPECT_STREQ(s->sessGetString(6), "en_US");
    EXPECT_EQ(s->sessGetUint16(26), 6);
    EXPECT_EQ(s->sessGetBool(40), 1);
    // With 5 in place, the second start-up passes method 1 and must not change it, though the
    // server name is still replaced. The first call, made without 5 set, did store its method 6.
    s->sessSetUint16(26, 5); // the in-process method stays
    s->sessFillSCBstartUp("other", 0, "NODE9", 1, 0, "en_US", nullptr);
    EXPECT_EQ(s->sessGetUint16(26), 5);
    EXPECT_STREQ(s->sessGetString(9), "other");
}

// Carries a session's settings over to a second one through a clone record. Most values arrive as
// they were, but the proxy flags and id 95 do not, and the policy object is shared instead of
// copied.
TEST_F(SessionFixture, CloneRecordMakesATwin) {
    s->sessSetBool(55, 1);
    s->sessSetUint8(53, 3);
    s->sessSetUint16(59, 77);
    s->sessSetString(57, "USER1");
    s->sessSetPassword("secret");
    s->sessSetString(63, "login");
    s->sessSetString(75, "ASNODE");
    s->sessSetBool(74, 1);
    s->sessSetUint16(87, 5);
    s->sessSetUint32(95, 1234);
    s->sessSetString(93, "KEYPW");
    sessCloneData *clone = s->sessExtractCloneData();
    ASSERT_NE(clone, nullptr);

    Sess_o *twin = new_SessionObject(nullptr, 0);
    ASSERT_NE(twin, nullptr);
    twin->sessSetBool(58, 1);
    twin->sessCopyCloneData(clone); // its own policy object goes, the clone's is taken
    EXPECT_EQ(twin->policy, s->policy);
    EXPECT_EQ(twin->sessGetBool(55), 1);
    EXPECT_EQ(twin->sessGetUint8(53), 3);
    EXPECT_EQ(twin->sessGetUint16(59), 77);
    EXPECT_STREQ(twin->sessGetString(57), "USER1");
    EXPECT_STREQ(twin->password, "SECRET");
    EXPECT_STREQ(twin->sessGetString(63), "login");
    EXPECT_STREQ(twin->sessGetString(75), "ASNODE");
    // The source has 73 and 74 both set. The twin keeps the as-node and the request in 73, but its
    // 74 starts at 0.
    EXPECT_EQ(twin->sessGetBool(73), 1); // begins its own proxy session
    EXPECT_EQ(twin->sessGetBool(74), 0);
    EXPECT_EQ(twin->sessGetUint16(87), 5);
    EXPECT_EQ(twin->sessGetUint32(95), 0u); // not applied
    EXPECT_STREQ(twin->sessGetString(93), "KEYPW");

    // The record carries both passwords, so they are overwritten before the memory is given back.
    // The caller owns the record and frees it with vudFree.
    sessClearCloneDataPwd(clone);
    EXPECT_EQ(std::string(clone->password, 65), std::string(65, '\0'));
    EXPECT_EQ(std::string(clone->keyPswd, 65), std::string(65, '\0'));
    vudFree(clone, __FILE_NAME__, __LINE__);
    delete_SessionObject(twin); // leaves the shared policy object alone
    EXPECT_NE(s->policy, nullptr);
}

// What construction takes from the options.
TEST(SessionFromOptions, ModeAsNodeRetentionBitsAndGeneratedKey) {
    mpPoolInit();
    clientOptions *opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    ASSERT_EQ(opts->constructed, 1);
    opts->enablelanfree = 1;
    std::snprintf(opts->asnodename, sizeof opts->asnodename, "TARGET");
    opts->enablearchiveretentionprotection = 1;
    opts->enablespmretentionprotection = 1;
    opts->encryptkey = 2; // GENERATE
    Sess_o *s = new_SessionObject(opts, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sessGetUint8(61), 1);
    EXPECT_STREQ(s->sessGetString(75), "TARGET");
    EXPECT_EQ(s->sessGetBool(73), 1);
    // Bits 21 and 33 are the two that the default client map leaves out; the two retention options
    // turn them on.
    EXPECT_EQ(s->sessTestClientFuncMap(21), 1);
    EXPECT_EQ(s->sessTestClientFuncMap(33), 1);
    // Copied into a std::string, so the checks do not depend on the session's own buffer, which is
    // cleared below.
    std::string key = s->sessGetString(93);
    // A generated key has 59 characters, each from a set of 41: 26 capitals, 10 digits and 5
    // signs. Its content is not fixed, so only the length and the set are checked.
    EXPECT_EQ(key.size(), 59u);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+&"),
              std::string::npos);
    s->sessClearEncryptKey();
    EXPECT_STREQ(s->sessGetString(93), "");
    delete_SessionObject(s);

    // The same option object, changed, serves a second session: no key is generated and the mode
    // is direct. The options are deleted after both sessions.
    opts->encryptkey = 0;
    opts->enablelanfree = 0;
    s = new_SessionObject(opts, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->sessGetString(93), "");
    EXPECT_EQ(s->sessGetUint8(61), 0);
    delete_SessionObject(s);
    delete opts;
}

// A share adds a holder, so two deletes are needed. Only the last one frees the session, sets the
// variable it was given to null and lowers the count of server sessions.
TEST(SessionShare, TwoDeletesAfterOneShareFreeOnce) {
    mpPoolInit();
    Sess_o *s = new_SessionObject(nullptr, 1);
    ASSERT_NE(s, nullptr);
    // Taken after construction, so it already includes this session; the last delete must bring it
    // down by exactly one.
    int servers = getnumServerSessions();
    EXPECT_EQ(s->sessRequestToShare(), 0);
    // A second variable for the same object. It is not touched after the last delete, which sets
    // only s to null.
    Sess_o *other = s;
    delete_SessionObject(other);
    EXPECT_NE(other, nullptr); // still held by s
    EXPECT_EQ(s->refCount, 1);
    delete_SessionObject(s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(getnumServerSessions(), servers - 1);

    // Built directly instead of by new_SessionObject. The count is set to 1 so that a refused
    // share can be seen to leave it unchanged.
    Sess_o stranger{}; // never registered
    stranger.refCount = 1;
    EXPECT_EQ(stranger.sessRequestToShare(), -1);
    EXPECT_EQ(stranger.refCount, 1);
}

} // namespace
