// Identify and the sign-on verbs against canned server verbs: the bytes
// each builder sends, how each parser stores or refuses what it reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "platform/system_info.h"
#include "session/code_set.h"
#include "session/comm_method.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "transforms/crypto.h"
#include "verbs/signon_verbs.h"
#include "testing/peer/verb_builder.h"
#include "verbs/tests/verb_fixtures.h"
#include "testing/peer/storage_peer.h"
#include "testing/peer/tcp_session.h"
#include "testing/peer/verb_test_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

using V = vudpeer::VerbBuilder;

// The result holds the characters without a terminating zero, so its size is the text length a
// descriptor carries.
Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Bits count from the top bit of the first byte: bit 26 lands in byte 3 (26 / 8) with mask 0x20
// (0x80 >> 2). There is no bounds check, so a 16-byte map takes bits 0 to 127.
void setBit(uint8_t *map, unsigned bit) {
    map[bit / 8] |= uint8_t(0x80 >> (bit % 8));
}

// A date as it travels in a verb: the year in two bytes, high byte first (0x07EA is 2026), then
// month 12, day 16 and the time 10:20:30.
const Bytes kDate = {0x07, 0xEA, 12, 16, 10, 20, 30};

// Builds the Identify answer for both senders: the tests pass code 0xBB for the storage agent and
// 0x1E for the server. The fixed part is 45 bytes, so a 16-byte map at 29 ends exactly where the
// variable area starts. Name and type go into that area, in this order.
Bytes identifyResp(uint32_t code, uint8_t version, uint8_t charSet, const Bytes &name,
                   const Bytes &type, std::vector<uint16_t> level, const Bytes &map) {
    V v(code, 45);
    v.u8(4, version).u8(5, charSet).raw(6, kDate).var(13, name).var(17, type);
    // The four level numbers take two bytes each at 21, 23, 25 and 27. The index is not checked,
    // so a caller must pass at least four values.
    for (int i = 0; i < 4; ++i)
        v.u16(21 + 2 * i, level[i]);
    v.raw(29, map);
    return v.bytes();
}

class SignOnVerbs : public verbtest::CannedFixture {
protected:
    // The session key is cleared while the fixture's session is still there, before the base class
    // takes its own things down.
    void TearDown() override {
        sessClearSessKey(session);
        CannedFixture::TearDown();
    }
    // Each call states the whole set of server capabilities, not an addition: tests call it again
    // with a shorter or empty list and expect the earlier bits to be gone.
    void serverCaps(std::initializer_list<int> bits) { verbtest::giveFunctions(session, bits); }
    // Installs a DES session key as the challenge exchange would.
    Bytes useSessionKey() {
        // Eight key bytes followed by eight zeros make up a 16-byte buffer. The same bytes are
        // returned, so that a test can decipher what the client sent with them.
        Bytes key = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE, 0, 0, 0, 0, 0, 0, 0, 0};
        sessSetSessKey(session, key.data());
        session->sessSetUint8(23, 1);
        session->sessSetUint8(79, 1);
        return key;
    }
    // Reverses the client's encipherment with a Crypto object of its own, so a test can compare
    // clear text. The checks are EXPECT and not ASSERT because a fatal assertion cannot be used in
    // a function that returns a value.
    std::string decipher(const Bytes &key, const Bytes &in) {
        int rc = 0;
        Crypto *c = new_Crypto(1, &rc);
        EXPECT_NE(c, nullptr);
        // The parameters are const, so cipherData works on writable copies. The output has 16
        // bytes to spare, and the length reported in n decides how much of it becomes the result.
        Bytes k = key, src = in, out(in.size() + 16);
        unsigned n = 0;
        EXPECT_EQ(c->cipherData(CRYPTO_DECRYPT, k.data(), src.data(), unsigned(src.size()),
                                out.data(), &n),
                  0);
        delete_Crypto(c);
        return std::string(out.begin(), out.begin() + n);
    }
};

// Asks the system for the user running the test, since the sign-on verb is expected to name that
// user as owner. A user id without a passwd entry gives an empty string.
std::string realUserName() {
    passwd *pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : "";
}

// ---- Builders: every verb by its bytes
// ----------------------------------------------------

TEST_F(SignOnVerbs, FixedVerbsByTheirBytes) {
    const uint8_t msg[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    const uint8_t user[] = {0x77, 0x88};
    ASSERT_EQ(cuIdentify(session), 0);
    ASSERT_EQ(cuSignOnAuth(session, msg, sizeof msg), 0);
    ASSERT_EQ(cuSignOnAuthEx(session, msg, sizeof msg, user, sizeof user), 0);
    // A null message of length 0 must leave the node descriptor empty and not shift the user
    // message's own descriptor.
    ASSERT_EQ(cuSignOnAuthEx(session, nullptr, 0, user, sizeof user), 0);
    // cuPing waits for an answer, so the ping that comes back has to be queued before the call.
    // The four sends above read nothing.
    peer.addVerb({0x00, 0x04, 0x18, 0xA5});
    ASSERT_EQ(cuPing(session), 0);

    // A fatal check, because the lines below index into the list of sent verbs.
    ASSERT_EQ(peer.sent.size(), 5u);
    EXPECT_EQ(peer.sent[0], (Bytes{0x00, 0x04, 0x1D, 0xA5}));
    // 4 bytes of header, 4 of descriptor (offset 0, length 5) and the 5 message bytes add up to
    // 13, the 0x0D in the length field.
    EXPECT_EQ(peer.sent[1], (Bytes{0x00, 0x0D, 0x16, 0xA5, 0, 0, 0, 5, 0xDE, 0xAD, 0xBE, 0xEF, 1}));
    Bytes ex(32, 0);
    // The total length is the 32-byte fixed part plus messages of 5 and 2 bytes: 39. The layout is
    // written out by hand here, so that the expectation does not rest on the verb builder.
    ex[1] = 39;
    ex[2] = 0x3A;
    ex[3] = 0xA5;
    ex[7] = 5; // node message {0, 5}
    ex[9] = 5; // user message {5, 2}
    ex[11] = 2;
    ex.insert(ex.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x77, 0x88});
    EXPECT_EQ(peer.sent[2], ex);
    // An absent node message: the user message starts the variable area.
    EXPECT_EQ(peer.sent[3], V(0x3A, 32).var(8, Bytes{0x77, 0x88}).bytes());
    EXPECT_EQ(peer.sent[4], (Bytes{0x00, 0x04, 0x18, 0xA5}));
}

TEST_F(SignOnVerbs, SignOnForANodeAndForAnAdministrator) {
    // The name is stored in lower case and expected as NODE_A1, so this also checks that the verb
    // carries it in upper case.
    session->sessSetString(5, "node_a1");
    const std::string owner = realUserName();
    // This pointer is kept for the whole test. The first sign-on is compared with a masked copy of
    // the map, the second with the map as it then stands in the session.
    const uint8_t *clientMap = reinterpret_cast<const uint8_t *>(session->sessGetString(41));
    Bytes map(clientMap, clientMap + 16);
    // Unicode (6) and extended data (7) are withdrawn: the server lacks
    // capability 4 and large buffers are off.
    map[0] &= uint8_t(~0x03);
    // The sign-on verb of node NODE_A1 for owner: version, the one-byte
    // fields 9 and 10, and the function map.
    auto signOn = [&](uint8_t version, uint8_t f9, uint8_t f10, const Bytes &funcMap) {
        // The fixed part is 42 bytes: the map starts at 26 and its 16 bytes fill the rest. The
        // variable area holds platform, node name and owner in the order they are added.
        return V(0x1A, 42)
            .u8(4, version)
            .var(5, "Linux86")
            .u8(9, f9)
            .u8(10, f10)
            .var(11, "NODE_A1")
            .var(15, owner)
            .raw(26, funcMap)
            .bytes();
    };

    ASSERT_EQ(cuSignOn(session), 0);
    Bytes expect = signOn(102, 4, 2, map);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], expect);
    // Signing on also leaves the owner's name in attribute 8 of the session.
    EXPECT_STREQ(session->sessGetString(8), owner.c_str());

    // An administrator: version 103; with the server's unicode capability
    // and large buffers the client map goes as it is.
    serverCaps({4});
    session->sessSetBool(40, 1);
    session->sessSetUint8(22, 1);
    // The 7 stored in attribute 19 is expected back in the byte at 9, where the first sign-on sent
    // 4.
    session->sessSetUint8(19, 7);
    ASSERT_EQ(cuSignOn(session), 0);
    // Bits 6 and 7 are not masked this time, so the expectation takes the 16 bytes directly from
    // the session.
    Bytes admin = signOn(103, 7, 1, Bytes(clientMap, clientMap + 16));
    EXPECT_EQ(peer.sent[1], admin);
}

TEST_F(SignOnVerbs, EnhancedSignOnInBothForms) {
    dsSystemInfo_t *info = dsGetSystemInfo();
    // The operating system level comes from the machine running the test, so the expected verbs
    // are computed from it instead of being written out.
    ASSERT_NE(info, nullptr);
    const std::string osLevel = info->osLevel;
    // The fields of SignOnEnhanced that both forms below share.
    auto enhanced = [&] {
        // A new builder is returned per call, so the two forms can add their own fields without
        // affecting one another.
        return V(0x1B, 33).u16(4, 6).u16(6, 2).u16(8, 2).u16(10, 3).var(12, osLevel).u8(16, 1);
    };

    // Without capability 26: SignOnEnhanced, no user id.
    session->sessSetUint16(59, 0x0102);
    ASSERT_EQ(cuSignOnEnhanced(session), 0);
    // The user id descriptor at 17 and the field at 21 are left unset, unlike in the user-id form
    // below.
    Bytes plain = enhanced().u16(23, 0x0102).bytes();
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], plain);

    // User-id sign-on: attribute 55, capability 10 and a user id kind.
    serverCaps({10});
    session->sessSetBool(55, 1);
    session->sessSetUint8(53, 2);
    // Stored in lower case and expected as ADMIN7, in this verb and again in SignOnEnhanced2.
    session->sessSetString(57, "admin7");
    ASSERT_EQ(cuSignOnEnhanced(session), 0);
    Bytes withUser = enhanced().var(17, "ADMIN7").u16(21, 14).u16(23, 0x0102).bytes();
    EXPECT_EQ(peer.sent[1], withUser);

    // Capability 26 (and 46): SignOnEnhanced2 with the host's identity.
    serverCaps({10, 26, 46});
    // Together with capability 46 this lets attribute 95 into the field at 49. The other
    // combinations are checked in ParentAffinityNeedsCapability46AndTheWorkerSession.
    session->sessSetBool(111, 1);
    session->sessSetUint32(95, 0xA1B2C3D4);
    char host[PS_HOST_NAME_SIZE];
    psGetComputerName(host);
    ASSERT_EQ(cuSignOnEnhanced(session), 0);
    V two(0x2A, 53);
    two.u16(4, 2).u16(6, 53).u16(8, 6).u16(10, 2).u16(12, 2).u16(14, 3);
    // The order of the var calls matters, as it fixes the offsets: system level, system
    // description, user id, computer name, then the machine id. The description comes second
    // although its descriptor, at 45, lies behind the others.
    two.var(16, osLevel).var(45, std::string(info->osDescription)).u8(20, 1);
    two.var(21, "ADMIN7").u16(25, 14).u16(27, 0x0102).var(29, std::string(host));
    static const uint8_t zeros[16] = {};
    // The machine id is expected only if it was read successfully and is not all zeros. On a
    // machine without one the descriptor at 37 stays empty, so the test passes there too.
    if (info->machineIdStatus == 0 && memcmp(info->machineId, zeros, 16) != 0)
        two.var(37, Bytes(info->machineId, info->machineId + 16));
    two.u32(49, 0xA1B2C3D4);
    // No client address is expected at 33 on this canned session. The TCP tests at the end of the
    // file cover that field.
    EXPECT_EQ(peer.sent[2], two.bytes());
}

TEST_F(SignOnVerbs, AdministrativeSignOnSendsItsTokenOnlyUnderTheSessionKey) {
    // Without a token no session key is needed: the verb goes out with just the name, in upper
    // case.
    ASSERT_EQ(cuSignOnAsAdmin(session, const_cast<char *>("boss"), nullptr, 0), 0);
    EXPECT_EQ(peer.sent.back(), V(0x27, 20).var(4, "BOSS").bytes());

    // Without a session key the token is refused and nothing goes out.
    char token[] = "secret";
    EXPECT_EQ(cuSignOnAsAdmin(session, const_cast<char *>("boss"), token, 1), 136);
    EXPECT_EQ(peer.sent.size(), 1u);

    Bytes key = useSessionKey();
    ASSERT_EQ(cuSignOnAsAdmin(session, const_cast<char *>("boss"), token, 1), 0);
    const Bytes &v = peer.sent.back();
    // 20 bytes of fixed part, 4 for BOSS and 6 for the token, which keeps its length when
    // enciphered.
    ASSERT_EQ(v.size(), 20u + 4 + 6);
    // Two descriptors: the name at offset 0 with length 4, then the token at offset 4 with length
    // 6.
    EXPECT_EQ(Bytes(v.begin() + 4, v.begin() + 12), (Bytes{0, 0, 0, 4, 0, 4, 0, 6}));
    EXPECT_EQ(Bytes(v.begin() + 12, v.begin() + 20), Bytes(8, 0));
    Bytes sentToken(v.begin() + 24, v.end());
    // Checked apart from the deciphering below, so that a token sent in clear text is reported as
    // such.
    EXPECT_NE(sentToken, text("secret"));
    EXPECT_EQ(decipher(key, sentToken), "secret");

    // Three answers are queued and read by the three calls below in the same order. The byte at 7
    // is the result: 0 is success and 3 becomes 53. The last one is a ping, a verb of the wrong
    // kind, and gives 136.
    peer.addVerb(V(0x28, 16).u16(4, 8).u8(6, 1).u8(7, 0).bytes());
    peer.addVerb(V(0x28, 16).u16(4, 2).u8(6, 0).u8(7, 3).bytes());
    peer.addVerb({0x00, 0x04, 0x18, 0xA5});
    EXPECT_EQ(cuSignOnAsAdminResp(session), 0);
    // The 8 and the 1 of the accepted answer are stored in attributes 49 and 16.
    EXPECT_EQ(session->sessGetUint16(49), 8);
    EXPECT_EQ(session->sessGetUint8(16), 1);
    EXPECT_EQ(cuSignOnAsAdminResp(session), 53);
    EXPECT_EQ(cuSignOnAsAdminResp(session), 136);
}

// ---- Password change
// ----------------------------------------------------------------------

TEST_F(SignOnVerbs, PasswordChangeChecksLengthsAndNeedsTheSessionKey) {
    session->sessSetPassword("oldpw");
    char tooLong[70];
    // 65 characters and the terminator fit the 70-byte array, so the refusal is about the
    // password's length.
    memset(tooLong, 'a', 65);
    tooLong[65] = '\0';
    EXPECT_EQ(cuUpdatePassword(session, tooLong, 1), 113);
    char empty[] = "";
    // The last argument is 0, meaning the old verifier is not sent. The empty new password is
    // refused all the same.
    EXPECT_EQ(cuUpdatePassword(session, empty, 0), 113);
    // An old verifier that is missing.
    session->sessClearPassword();
    char fresh[] = "newpw";
    // The new password is acceptable here, so the 113 comes from the old one, cleared just above.
    EXPECT_EQ(cuUpdVerifier(session, fresh), 113);
    // No session key: refused, nothing sent (not even BeginTxn).
    session->sessSetPassword("oldpw");
    EXPECT_EQ(cuUpdatePassword(session, fresh, 1), 136);
    EXPECT_TRUE(peer.sent.empty());
}

TEST_F(SignOnVerbs, PasswordChangeSendsBothVerifiersEnciphered) {
    Bytes key = useSessionKey();
    session->sessSetPassword("oldpw");
    char newPw[] = "new.pw9";
    // cuUpdatePassword runs a whole transaction by itself, so the answer to its EndTxn must be
    // waiting before it is called.
    peer.addEndTxn(1, 0);
    ASSERT_EQ(cuUpdatePassword(session, newPw, 1), 0);
    // The upper-casing is done in the caller's own buffer. This is why the new password has to be
    // a writable array and not a string literal.
    EXPECT_STREQ(newPw, "NEW.PW9");
    // Three verbs make up the change: BeginTxn, the password verb and EndTxn with vote 1 and
    // reason 0.
    ASSERT_EQ(peer.sent.size(), 3u);
    EXPECT_EQ(peer.sent[0], (Bytes{0x00, 0x04, 0x12, 0xA5}));
    const Bytes &v = peer.sent[1];
    ASSERT_EQ(v[2], 0xDA);
    // DES keeps lengths: old 5 bytes at 0, new 7 bytes right after it.
    EXPECT_EQ(Bytes(v.begin() + 4, v.begin() + 12), (Bytes{0, 0, 0, 5, 0, 5, 0, 7}));
    ASSERT_EQ(v.size(), 12u + 5 + 7);
    // The old password was set as oldpw, and its verifier deciphers to upper case like the new
    // one.
    EXPECT_EQ(decipher(key, Bytes(v.begin() + 12, v.begin() + 17)), "OLDPW");
    EXPECT_EQ(decipher(key, Bytes(v.begin() + 17, v.end())), "NEW.PW9");
    EXPECT_EQ(peer.sent[2], (Bytes{0x00, 0x06, 0x13, 0xA5, 1, 0}));

    // Without the old one the new verifier is at offset 0; an abort vote
    // gives the server's reason.
    peer.sent.clear();
    peer.addEndTxn(2, 14);
    char other[] = "x";
    // The server's vote of 2 with reason 14 comes back as the return code, though the password
    // verb itself was sent without trouble.
    EXPECT_EQ(cuUpdatePassword(session, other, 0), 14);
    ASSERT_EQ(peer.sent.size(), 3u);
    // The old verifier's descriptor is {0, 0} and the new one's {0, 1}: one byte, at the start of
    // the variable area.
    EXPECT_EQ(Bytes(peer.sent[1].begin() + 4, peer.sent[1].begin() + 12),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
}

// ---- Parsers
// ------------------------------------------------------------------------------

TEST_F(SignOnVerbs, IdentifyAnswersClientInfoAndTakesTheStorageAgent) {
    // The two maps carry different bits, so that the agent's and the server's functions can be
    // told apart after parsing.
    Bytes saMap(16, 0), srvMap(16, 0);
    setBit(saMap.data(), 3);
    setBit(srvMap.data(), 26);
    setBit(srvMap.data(), 34);
    // The server speaks EBCDIC: its texts arrive converted.
    Bytes name = text("SRV1"), type = text("Linux");
    // These bytes go with character set 22 in the server's answer. The agent's answer carries 21,
    // and its texts are expected to arrive unchanged.
    for (uint8_t &c : name)
        c = asciitoebcdic[c];
    for (uint8_t &c : type)
        c = asciitoebcdic[c];
    // One call of cuIdentifyResp reads all three verbs: it answers the client info request, stores
    // the storage agent's Identify (0xBB) and goes on to the server's (0x1E).
    peer.addVerb(V(0x10002, 13).u8(12, 1).bytes());
    peer.addVerb(identifyResp(0xBB, 3, 21, text("AGENT1"), text("STA"), {6, 1, 5, 0}, saMap));
    peer.addVerb(identifyResp(0x1E, 9, 22, name, type, {6, 2, 1, 4}, srvMap));

    ASSERT_EQ(cuIdentifyResp(session), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    // An 8 in byte 2 marks the long header. The verb code then stands further on, with its low
    // byte at 7.
    EXPECT_EQ(peer.sent[0][2], 8);
    EXPECT_EQ(peer.sent[0][7], 0x03); // GetClientInfoResp

    // The agent's values have attributes of their own (83, 81, 84, 85), so they do not collide
    // with the server's, which are checked further down.
    EXPECT_EQ(session->sessGetUint8(83), 3);
    EXPECT_EQ(session->sessGetUint8(81), 21);
    EXPECT_STREQ(session->sessGetString(84), "AGENT1");
    EXPECT_STREQ(session->sessGetString(85), "STA");
    uint16_t l[4];
    session->sessGetSALevel(&l[0], &l[1], &l[2], &l[3]);
    EXPECT_EQ((std::vector<uint16_t>{l[0], l[1], l[2], l[3]}), (std::vector<uint16_t>{6, 1, 5, 0}));
    EXPECT_TRUE(session->sessHaveSAFuncMap());

    EXPECT_EQ(session->sessGetUint8(18), 9);
    EXPECT_EQ(session->sessGetUint8(10), 22);
    nfDate d;
    session->sessGetDate(27, &d);
    // The date in the session has the same seven bytes as on the wire, so the two can be compared
    // directly.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&d), reinterpret_cast<uint8_t *>(&d) + 7), kDate);
    // Back in readable form: the EBCDIC bytes built above were converted before they were stored.
    EXPECT_STREQ(session->sessGetString(34), "SRV1");
    EXPECT_STREQ(session->sessGetString(33), "Linux");
    session->sessGetServerLevel(&l[0], &l[1], &l[2], &l[3]);
    EXPECT_EQ((std::vector<uint16_t>{l[0], l[1], l[2], l[3]}), (std::vector<uint16_t>{6, 2, 1, 4}));
    EXPECT_EQ(session->sessTestFuncMap(26), 1);
    EXPECT_EQ(session->sessGetUint8(79), 1);
}

TEST_F(SignOnVerbs, AServerWithoutAesWithdrawsAesOnlyThroughAStorageAgent) {
    Bytes noAes(16, 0);
    // Mode 0 goes first, while nothing has been withdrawn from the client's map. Both rounds share
    // one session, so the order of the two matters.
    for (int mode : {0, 1}) {
        session->sessSetUint8(61, uint8_t(mode));
        // Function 25 is read before the answer comes in, so the direct case checks that it did
        // not change, whatever it was to begin with.
        bool before = session->sessTestClientFuncMap(25);
        peer.addVerb(identifyResp(0x1E, 1, 21, text("S"), text("T"), {6, 2, 0, 0}, noAes));
        ASSERT_EQ(cuIdentifyResp(session), 0);
        if (mode == 1) {
            EXPECT_FALSE(session->sessTestClientFuncMap(25));
            EXPECT_EQ(session->saNoAes, 1);
        } else {
            EXPECT_EQ(bool(session->sessTestClientFuncMap(25)), before);
            EXPECT_EQ(session->saNoAes, 0);
        }
    }
}

// The BUMPDAYS test flag moves the server's date forward.
TEST_F(SignOnVerbs, BumpDaysMovesTheServerDate) {
    // The flag is global to the process, so its old values are kept and put back for the tests
    // that run afterwards.
    TestFlag saved = TEST_BUMPDAYS;
    TEST_BUMPDAYS.set = 1;
    TEST_BUMPDAYS.number = 20;
    peer.addVerb(identifyResp(0x1E, 1, 21, text("S"), text("T"), {6, 2, 0, 0}, Bytes(16, 0)));
    // The result is held until the flag is restored. An ASSERT at this point would leave the test
    // on failure with the flag still set.
    int rc = cuIdentifyResp(session);
    TEST_BUMPDAYS.set = saved.set;
    TEST_BUMPDAYS.number = saved.number;
    ASSERT_EQ(rc, 0);
    nfDate d;
    session->sessGetDate(27, &d);
    // 2026-12-16 plus 20 days, the time of day kept.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&d), reinterpret_cast<uint8_t *>(&d) + 7),
              (Bytes{0x07, 0xEB, 1, 5, 10, 20, 30}));
}

TEST_F(SignOnVerbs, IdentifyRefusesOtherVerbsAndFieldsOutsideTheVerb) {
    Bytes map(16, 0);
    // A name whose offset is inside but whose end is past the verb.
    Bytes bad = identifyResp(0x1E, 1, 21, text("SRV"), text("T"), {6, 2, 0, 0}, map);
    // This is the low byte of the length in the descriptor at 13. The offset stays 0, so only a
    // check of offset plus length can catch it.
    bad[16] = 9; // name length 9 of a 4-byte variable area
    peer.addVerb(bad);
    EXPECT_EQ(cuIdentifyResp(session), 136);
    // A complete verb, but of another code (0x1C, the sign-on response), is refused before its
    // fields matter.
    peer.addVerb(V(0x1C, 18).bytes());
    EXPECT_EQ(cuIdentifyResp(session), 136);
    // A receive failure comes back as it is.
    peer.failNextRecv(-50);
    EXPECT_EQ(cuIdentifyResp(session), -50);
}

// Builds the sign-on answer with an 18-byte fixed part: the platform's descriptor at 4, the result
// at 8, then the values the session is to store.
Bytes signOnResp(uint8_t result, const std::string &platform = "LINUX") {
    return V(0x1C, 18)
        .var(4, platform)
        .u8(8, result)
        .u8(9, 1)
        .u8(10, 2)
        .u8(11, 3)
        .u8(12, 1)
        .u8(13, 2)
        .u8(14, 1)
        .u8(15, 1)
        .u16(16, 4096)
        .bytes();
}

TEST_F(SignOnVerbs, SignOnResponseResults) {
    // A value of 7 is set beforehand so that both outcomes are visible: a successful sign-on keeps
    // it, and the refused twin resets it to 0.
    session->sessSetUint16(59, 7);
    peer.addVerb(signOnResp(0));
    ASSERT_EQ(cuSignOnResp(session), 0);
    EXPECT_STREQ(session->sessGetString(35), "LINUX");
    EXPECT_EQ(session->sessGetUint8(21), 1);
    EXPECT_EQ(session->sessGetUint8(20), 2);
    EXPECT_EQ(session->sessGetUint8(11), 3);
    EXPECT_EQ(session->sessGetUint8(13), 1);
    EXPECT_EQ(session->sessGetUint8(14), 2);
    EXPECT_EQ(session->sessGetUint8(15), 1);
    EXPECT_EQ(session->sessGetUint8(16), 1);
    EXPECT_EQ(session->sessGetUint16(25), 4096);
    EXPECT_EQ(session->sessGetUint16(59), 7);

    // 19 on a session that is not a twin: success with the expired flag.
    peer.addVerb(signOnResp(19));
    // The call returns success, so a caller learns of the expired password only from attribute 45.
    EXPECT_EQ(cuSignOnResp(session), 0);
    EXPECT_EQ(session->sessGetBool(45), 1);
    // On a twin it is a refusal: 69, and attribute 59 is reset.
    session->sessSetBool(45, 0);
    // Attribute 58 makes the session a twin. Attribute 45 was cleared just before, so finding it
    // still 0 shows that the refusal does not set it.
    session->sessSetBool(58, 1);
    peer.addVerb(signOnResp(19));
    EXPECT_EQ(cuSignOnResp(session), 69);
    EXPECT_EQ(session->sessGetBool(45), 0);
    EXPECT_EQ(session->sessGetUint16(59), 0);
    // The twin mark is taken back, so that the remaining answers are read by an ordinary session.
    session->sessSetBool(58, 0);

    peer.addVerb(signOnResp(3));
    EXPECT_EQ(cuSignOnResp(session), 53);
    // A platform longer than 16 characters, a platform past the end, a
    // verb of another code.
    peer.addVerb(signOnResp(0, "ABCDEFGHIJKLMNOPQ"));
    EXPECT_EQ(cuSignOnResp(session), 136);
    Bytes cut = signOnResp(0);
    // The low byte of the platform's length: 40 bytes are claimed where the variable area holds
    // the 5 of LINUX.
    cut[7] = 40;
    peer.addVerb(cut);
    EXPECT_EQ(cuSignOnResp(session), 136);
    peer.addVerb(V(0x1F, 29).bytes());
    EXPECT_EQ(cuSignOnResp(session), 136);
}

// Builds the extended answer with a 29-byte fixed part. The version at 22 matters to the parser:
// with version 0 the number at 25 is not stored.
Bytes signOnEResp(uint8_t result, const Bytes &events, uint8_t version = 1) {
    return V(0x1F, 29)
        .u8(4, result)
        .var(5, events)
        .u32(9, 3600)
        .u16(13, 4)
        .u16(15, 0x0A0B)
        .u8(17, 2)
        .u8(19, 1)
        .u16(20, 12)
        .u8(22, version)
        .u16(23, 29)
        .u32(25, 0x01020304)
        .bytes();
}

TEST_F(SignOnVerbs, ExtendedSignOnResponse) {
    // 125 bytes are 1000 event bits, counted from the top bit of the first byte.
    Bytes events(125, 0);
    events[0] = 0x80; // event 14000
    // With both 10 and 23 the values in the answer are stored. The second half of the test takes
    // both away and expects defaults.
    serverCaps({10, 23});
    session->sessSetUint8(53, 2);
    session->sessSetBool(94, 1);
    peer.addVerb(signOnEResp(0, events));
    ASSERT_EQ(cuSignOnEResp(session), 0);
    EXPECT_EQ(session->sessTestEventVector(14000), 1);
    EXPECT_EQ(session->sessGetUint32(42), 3600u);
    EXPECT_EQ(session->sessGetUint16(49), 4);
    EXPECT_EQ(session->sessGetUint16(59), 0x0A0B);
    EXPECT_EQ(session->sessGetUint8(60), 2);
    EXPECT_EQ(session->sessGetUint16(65), 12);
    EXPECT_EQ(session->sessGetUint32(95), 0x01020304u);
    EXPECT_EQ(session->sessGetUint8(62), 2);

    // Without capabilities 10 and 23: authority 2, 999 sessions, and 59 is
    // left alone; version 0 leaves 95.
    serverCaps({});
    // The values differ from those in the answer (0x0A0B and 0x01020304), so a field stored by
    // mistake would be noticed.
    session->sessSetUint16(59, 5);
    session->sessSetUint32(95, 0);
    peer.addVerb(signOnEResp(0, events, 0));
    ASSERT_EQ(cuSignOnEResp(session), 0);
    // The answer still says 4 at 13 and 12 at 20. Without the capabilities these are passed over
    // for the defaults.
    EXPECT_EQ(session->sessGetUint16(49), 2);
    EXPECT_EQ(session->sessGetUint16(65), 999);
    EXPECT_EQ(session->sessGetUint16(59), 5);
    EXPECT_EQ(session->sessGetUint32(95), 0u);

    // 313 bytes of event vector are taken, 314 are not.
    peer.addVerb(signOnEResp(0, Bytes(313, 0)));
    EXPECT_EQ(cuSignOnEResp(session), 0);
    peer.addVerb(signOnEResp(0, Bytes(314, 0)));
    EXPECT_EQ(cuSignOnEResp(session), 136);
    peer.addVerb(signOnEResp(61, events));
    // Result 61 in the answer is turned into 111 for the caller.
    EXPECT_EQ(cuSignOnEResp(session), 111);
    peer.addVerb(signOnResp(0));
    EXPECT_EQ(cuSignOnEResp(session), 136);
}

TEST_F(SignOnVerbs, ChallengeMessagesAreBoundedWhenRead) {
    uint8_t buf[64];
    // The length works both ways: going in it is the size of the buffer, coming out the size of
    // the message. It is therefore set again before a call that needs the full size.
    uint16_t len = sizeof buf;
    peer.addVerb(V(0x16, 8).var(4, Bytes(16, 0x5A)).bytes());
    ASSERT_EQ(cuGetSignOnAuth(session, buf, &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(buf[15], 0x5A);
    len = sizeof buf;
    // One byte more than the 64 the buffer holds.
    peer.addVerb(V(0x16, 8).var(4, Bytes(65, 1)).bytes());
    EXPECT_EQ(cuGetSignOnAuth(session, buf, &len), 136);
    // A caller's buffer smaller than the message.
    len = 8;
    peer.addVerb(V(0x16, 8).var(4, Bytes(16, 1)).bytes());
    EXPECT_EQ(cuGetSignOnAuth(session, buf, &len), 136);
    peer.addVerb(V(0x3A, 32).bytes());
    len = sizeof buf;
    EXPECT_EQ(cuGetSignOnAuth(session, buf, &len), 136);

    // The double form answers a GetClientInfo first.
    uint8_t node[64], user[64];
    uint16_t nl = sizeof node, ul = sizeof user;
    peer.addVerb(V(0x10002, 13).u8(12, 1).bytes());
    peer.addVerb(V(0x3A, 32).var(4, Bytes(16, 2)).var(8, Bytes(24, 3)).bytes());
    ASSERT_EQ(cuGetSignOnAuthEx(session, node, &nl, user, &ul), 0);
    EXPECT_EQ(nl, 16);
    EXPECT_EQ(ul, 24);
    EXPECT_EQ(user[23], 3);
    // The two reads caused a single send, the answer to the client info request.
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0][7], 0x03);
}

TEST_F(SignOnVerbs, AuthenticationResults) {
    const Bytes access = {0x07, 0xEA, 1, 2, 3, 4, 5};
    // Pairs the result byte of the answer with the return code. 1 is success, 4 gives 61 and 3
    // gives 52, while 2 and the unassigned 0 both end as 137.
    struct Case {
        uint8_t code;
        int rc;
    } cases[] = {{1, 0}, {4, 61}, {3, 52}, {2, 137}, {0, 137}};
    for (const Case &c : cases) {
        peer.addVerb(V(0x11, 12).raw(4, access).u8(11, c.code).bytes());
        nfDate d{};
        EXPECT_EQ(cuGetAuthResult(session, &d), c.rc) << int(c.code);
        // The date of the last access is checked for the successful case only.
        if (c.rc == 0) {
            EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&d), reinterpret_cast<uint8_t *>(&d) + 7),
                      access);
        }
    }
    peer.addVerb(V(0x3B, 44).bytes());
    // The wrong verb is refused although it is long enough, and no date is asked for.
    EXPECT_EQ(cuGetAuthResult(session, nullptr), 136);
}

TEST_F(SignOnVerbs, DoubleAuthenticationResults) {
    // The two parts are judged separately: n and u are the codes expected for node and user. The
    // return code alone is not enough: {3, 1} returns 0 while the node's code is 52, and {4, 3}
    // returns 0 with 61 and 52. In this table only {1, 4} and {2, 2} return something else than 0.
    struct Case {
        uint8_t node, user;
        int n, u, rc;
    } cases[] = {
        {1, 1, 0, 0, 0},   {1, 4, 0, 80, 80},   {2, 2, 137, 137, 137}, {3, 1, 52, 0, 0},
        {4, 3, 61, 52, 0}, {2, 24, 137, 74, 0}, {1, 25, 0, 75, 0},     {1, 9, 0, 137, 0},
    };
    const Bytes nodeDate = {0x07, 0xEA, 3, 4, 5, 6, 7}, userDate = {0x07, 0xE9, 8, 9, 10, 11, 12};
    for (const Case &c : cases) {
        peer.addVerb(V(0x3B, 44)
                         .raw(4, nodeDate)
                         .raw(11, userDate)
                         .u8(18, c.node)
                         .u8(19, c.user)
                         .var(20, Bytes{9, 8, 7})
                         .bytes());
        // Neither -1 is an expected code, so a result the call leaves unset would fail the
        // comparison.
        int n = -1, u = -1;
        nfDate nd{}, ud{};
        uint8_t key[16];
        // The buffer's size goes in and the key's length, 3, comes out, also in the rows where a
        // part was refused.
        uint16_t keyLength = sizeof key;
        EXPECT_EQ(cuGetAuthResultEx(session, &n, &u, &nd, &ud, key, &keyLength), c.rc);
        EXPECT_EQ(n, c.n);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(keyLength, 3);
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&ud), reinterpret_cast<uint8_t *>(&ud) + 7),
                  userDate);
    }
    // The key is not read without a buffer, so a bad key field is harmless
    // then and refused otherwise.
    Bytes badKey = V(0x3B, 44).u8(18, 1).u8(19, 1).u16(20, 0).u16(22, 30).bytes();
    int n, u;
    peer.addVerb(badKey);
    EXPECT_EQ(cuGetAuthResultEx(session, &n, &u, nullptr, nullptr, nullptr, nullptr), 0);
    // The 64-byte buffer has room for the 30 bytes claimed, so the refusal comes from the field
    // lying outside the 44-byte verb.
    uint8_t key[64];
    uint16_t keyLength = sizeof key;
    peer.addVerb(badKey);
    EXPECT_EQ(cuGetAuthResultEx(session, &n, &u, nullptr, nullptr, key, &keyLength), 136);
    peer.addVerb(V(0x11, 12).u8(11, 1).bytes());
    EXPECT_EQ(cuGetAuthResultEx(session, &n, &u, nullptr, nullptr, nullptr, nullptr), 136);
}

// The parent affinity id goes only when both hold: the server has
// capability 46 and the session is the deduplication worker's (111).
TEST_F(SignOnVerbs, ParentAffinityNeedsCapability46AndTheWorkerSession) {
    // Not zero, so that a 0 on the wire means the value was held back.
    session->sessSetUint32(95, 0x01020304);
    const struct {
        bool cap46, worker;
        uint32_t sent;
    } cases[] = {{false, false, 0}, {true, false, 0}, {false, true, 0}, {true, true, 0x01020304}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.cap46) + "/" + std::to_string(c.worker));
        // Capability 26 is in both lists because it selects SignOnEnhanced2, the form that has the
        // field at 49.
        if (c.cap46)
            serverCaps({26, 46});
        else
            serverCaps({26});
        session->sessSetBool(111, c.worker);
        peer.sent.clear();
        ASSERT_EQ(cuSignOnEnhanced(session), 0);
        ASSERT_EQ(peer.sent.size(), 1u);
        const Bytes &v = peer.sent[0];
        ASSERT_GE(v.size(), 53u);
        EXPECT_EQ(v[2], 0x2A);
        // Puts the four bytes at 49 together, high byte first.
        EXPECT_EQ(uint32_t(v[49]) << 24 | uint32_t(v[50]) << 16 | uint32_t(v[51]) << 8 | v[52],
                  c.sent);
    }
}

TEST_F(SignOnVerbs, PingWantsAPingBack) {
    peer.addVerb(V(0x1C, 18).bytes());
    EXPECT_EQ(cuPing(session), 136);
    // A failure to send comes back unchanged, before any answer is waited for.
    peer.failNextSend(-58);
    EXPECT_EQ(cuPing(session), -58);
}

// SignOnEnhanced2 over a real TCP/IP connection to the test peer (method
// 1 on 127.0.0.1, method 6 on ::1): the client's own address of that
// connection goes at 33, unless the host is not to be named.
class EnhancedSignOnOverTcp : public vudpeer::PeerTcpSessionTest {
protected:
    void SetUp() override {
        PeerTcpSessionTest::SetUp();
        // A skip or a fatal failure in the base class's SetUp ends that function but not this one,
        // so it has to be asked for before the session is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(s->sessInit(), 0);
        ASSERT_EQ(s->sessOpen(), 0);
        // Capability 26 selects SignOnEnhanced2, the form that carries the address.
        verbtest::giveFunctions(s, {26});
    }
    // The text of the variable field whose descriptor is at offset.
    static std::string field(const Bytes &v, size_t offset) {
        // Offsets in a descriptor count from the end of the 53-byte fixed part, not from the start
        // of the verb. Offset and length are two bytes each, high byte first.
        size_t at = 53 + (size_t(v[offset]) << 8 | v[offset + 1]);
        size_t length = size_t(v[offset + 2]) << 8 | v[offset + 3];
        // A descriptor pointing past the end gives a marker text, so the comparison fails with a
        // readable message and nothing is read beyond the verb.
        if (at + length > v.size())
            return "(outside the verb)";
        return std::string(v.begin() + long(at), v.begin() + long(at + length));
    }
};

TEST_P(EnhancedSignOnOverTcp, CarriesTheClientAddressOfTheConnection) {
    char host[PS_HOST_NAME_SIZE];
    psGetComputerName(host);
    const struct {
        const char *platform;
        bool named;
    } cases[] = {{"Linux86", true}, {"ZIMNAS", false}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].platform);
        s->sessSetString(7, cases[i].platform);
        ASSERT_EQ(cuSignOnEnhanced(s), 0);
        // The verb has to be flushed before the peer can be expected to see it.
        ASSERT_EQ(s->sessFlushVerb(), 0);
        // Both rounds use one connection and the peer keeps what it received, so round i waits for
        // i + 1 verbs and looks at the one with index i.
        ASSERT_TRUE(peer.waitForVerbs(i + 1, std::chrono::seconds(2)));
        const Bytes v = peer.received().at(i).bytes;
        ASSERT_GE(v.size(), 53u);
        EXPECT_EQ(v[2], 0x2A);
        if (cases[i].named) {
            EXPECT_EQ(field(v, 29), host);
            EXPECT_EQ(field(v, 33), GetParam().address);
            // The address follows the computer name in the variable area.
            EXPECT_EQ(size_t(v[33]) << 8 | v[34], (size_t(v[29]) << 8 | v[30]) + strlen(host));
        } else {
            // These 12 bytes are the descriptors at 29, 33 and 37: computer name, address and
            // machine id are withheld together.
            EXPECT_EQ(Bytes(v.begin() + 29, v.begin() + 41), Bytes(12, 0));
        }
    }
}

// Runs the test once per address family. The name of the parameter becomes part of the test's
// name, so a failure shows which family it was.
INSTANTIATE_TEST_SUITE_P(Families, EnhancedSignOnOverTcp,
                         ::testing::Values(vudpeer::kTcpV4, vudpeer::kTcpV6),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
