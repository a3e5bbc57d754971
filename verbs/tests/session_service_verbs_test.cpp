// The session service verbs against canned server verbs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "verbs/signon_verbs.h"
#include "session/session_object.h"
#include "verbs/session_service_verbs.h"
#include "testing/peer/verb_builder.h"
#include "verbs/tests/verb_fixtures.h"
#include "testing/peer/verb_test_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

using V = vudpeer::VerbBuilder;

// Checks the session service verbs from both sides: builders by the bytes that reach the peer,
// parsers by what they make of verbs queued on it. The peer records sent verbs in order and hands
// out queued answers in order, so an answer must be queued before the call that reads it. Some
// calls do both, sending a request and reading its answer in one go. Parsed values arrive in
// output arguments or, for deduplication, in numbered session attributes. Capabilities and
// attributes set on the session decide which form a builder uses and must be in place before it
// runs.
class ServiceVerbs : public verbtest::CannedFixture {
protected:
    // Each call states the full list of capabilities, which is why 46 is named again when 48 is
    // added.
    void serverCaps(std::initializer_list<int> bits) { verbtest::giveFunctions(session, bits); }
};

// A flag of the trace's test-flag table set for one test.
class FlagGuard {
public:
    // The initializer list copies the flag before the body changes it, so saved_ holds the earlier
    // values.
    FlagGuard(TestFlag &flag, int number) : flag_(flag), saved_(flag) {
        flag.set = 1;
        flag.number = number;
    }
    // Runs at the end of the scope even when a failed ASSERT returns early, so the changed flag
    // does not leak into later tests.
    ~FlagGuard() {
        flag_.set = saved_.set;
        flag_.number = saved_.number;
    }

private:
    // A reference to the shared table entry, which must outlive the guard.
    TestFlag &flag_;
    TestFlag saved_;
};

// ---- Builders by their bytes --------------------------------------------------------------

TEST_F(ServiceVerbs, BuildersByTheirBytes) {
    // Without capability 46 the deduplication query is not sent at all.
    EXPECT_EQ(cuSendDedupParmsQry(session), -72);
    EXPECT_TRUE(peer.sent.empty());

    // Capability 46 permits the query, and 48 raises its version byte at offset 12 from 1 to 2, as
    // the first two sent verbs show.
    serverCaps({46});
    ASSERT_EQ(cuSendDedupParmsQry(session), 0);
    serverCaps({46, 48});
    ASSERT_EQ(cuSendDedupParmsQry(session), 0);
    ASSERT_EQ(cuGetStats(session), 0);
    ASSERT_EQ(cuSendVsTxnMcSetting(session, 0x11223344, 0x55667788, 7), 0);
    ASSERT_EQ(cuSendVsTxnMcSetting(session, 1, 2, 0), 0);
    ASSERT_EQ(cuSendQryNodes(session, "nodeb", 3), 0);
    ASSERT_EQ(cuSendQryNodes(session, nullptr, 0), 0);

    ASSERT_EQ(peer.sent.size(), 7u);
    EXPECT_EQ(peer.sent[0], V(0x4400, 15).u8(12, 1).u16(13, 15).bytes());
    // The same verb in plain bytes, which ties the builder used for the other expectations to the
    // real layout: a 12-byte header with verb number 0x4400 at 4 and the length 15 at 8, both high
    // byte first.
    EXPECT_EQ(peer.sent[0], (Bytes{0, 0, 8, 0xA5, 0, 0, 0x44, 0, 0, 0, 0, 15, 1, 0, 15}));
    EXPECT_EQ(peer.sent[1], V(0x4400, 15).u8(12, 2).u16(13, 15).bytes());
    EXPECT_EQ(peer.sent[2], V(0x10004, 33).u8(12, 1).bytes());
    // The two values change places: the second argument goes to offset 12 and the first to 16. The
    // last argument is sent as a yes or no, so 7 becomes 1.
    EXPECT_EQ(peer.sent[3],
              V(0x10006, 41).u32(12, 0x55667788).u32(16, 0x11223344).u8(20, 1).bytes());
    EXPECT_EQ(peer.sent[4], V(0x10006, 41).u32(12, 2).u32(16, 1).bytes());
    // A five-letter node name goes upper-cased in the first five bytes of
    // the variable area: 57 bytes in all.
    EXPECT_EQ(peer.sent[5], V(0x22500, 52).u16(12, 1).var(14, "NODEB").u8(18, 3).bytes());
    EXPECT_EQ(peer.sent[5].size(), 57u);
    // Without a name there is no variable data, and the verb ends with its 52 fixed bytes.
    EXPECT_EQ(peer.sent[6], V(0x22500, 52).u16(12, 1).bytes());
}

TEST_F(ServiceVerbs, VerifierUpdateInItsOwnTransaction) {
    const uint8_t oldV[] = {1, 2, 3}, newV[] = {9, 8, 7, 6};
    // The call reads the server's vote itself after sending its three verbs, so the vote has to be
    // waiting already.
    peer.addEndTxn(1, 0);
    ASSERT_EQ(cuSendVerUpdVerb(session, oldV, 3, newV, 4), 0);
    ASSERT_EQ(peer.sent.size(), 3u);
    EXPECT_EQ(peer.sent[0], (Bytes{0, 4, 0x12, 0xA5}));
    // The descriptors give offset and length within the variable area: the old verifier at 0 with
    // 3 bytes, the new one at 3 with 4. With the 12 fixed bytes that makes 19.
    EXPECT_EQ(peer.sent[1],
              (Bytes{0, 19, 0xDA, 0xA5, 0, 0, 0, 3, 0, 3, 0, 4, 1, 2, 3, 9, 8, 7, 6}));
    EXPECT_EQ(peer.sent[2], (Bytes{0, 6, 0x13, 0xA5, 1, 0}));

    // An empty old verifier: the new one at offset 0.  An abort vote gives
    // the reason.
    peer.sent.clear();
    peer.addEndTxn(2, 33);
    EXPECT_EQ(cuSendVerUpdVerb(session, nullptr, 0, newV, 4), 33);
    EXPECT_EQ(peer.sent[1], (Bytes{0, 16, 0xDA, 0xA5, 0, 0, 0, 0, 0, 0, 0, 4, 9, 8, 7, 6}));
    // A server that answers with another verb.
    peer.addVerb(V(0xB7, 18).bytes());
    EXPECT_EQ(cuSendVerUpdVerb(session, oldV, 3, newV, 4), 136);
    // The failure code of the send comes back unchanged.
    peer.failNextSend(-50);
    EXPECT_EQ(cuSendVerUpdVerb(session, oldV, 3, newV, 4), -50);
}

// ---- Parsers ------------------------------------------------------------------------------

Bytes dedupResp(uint8_t version) {
    V v(0x4500, 85);
    v.u8(12, version).u16(13, 85).u8(15, 1).u8(16, 2).u64(17, 0x0000000F000FFFFFull);
    v.u32(25, 4096).u32(29, 2048).u32(33, 262144).u64(37, 0x100000000ull);
    if (version >= 2) {
        v.u32(45, 100).u64(49, 0x3FFFFF).u32(57, 8192).u32(61, 524288);
        v.u32(65, 1000).u64(69, 0xFFFFFF).u32(77, 16384).u32(81, 1048576);
    }
    return v.bytes();
}

TEST_F(ServiceVerbs, DeduplicationParametersOfBothVersions) {
    peer.addVerb(dedupResp(1));
    ASSERT_EQ(cuGetDedupParmsQryResp(session), 0);
    EXPECT_EQ(session->sessGetUint8(96), 1);
    EXPECT_EQ(session->sessGetUint8(97), 2);
    EXPECT_EQ(session->sessGetUint64(98), 0x0000000F000FFFFFull);
    EXPECT_EQ(session->sessGetUint32(99), 4096u);
    EXPECT_EQ(session->sessGetUint32(100), 2048u);
    EXPECT_EQ(session->sessGetUint32(101), 262144u);
    EXPECT_EQ(session->sessGetUint64(102), 0x100000000ull);
    // Version 1: the tiers repeat the single tier.
    EXPECT_EQ(session->sessGetUint64(103), 0x0000000F000FFFFFull);
    EXPECT_EQ(session->sessGetUint64(107), 0x0000000F000FFFFFull);
    // The first field of each tier has no counterpart in version 1, so it gets a fixed value,
    // 999999 * 1024, and not the 4096 of attribute 99.
    EXPECT_EQ(session->sessGetUint32(104), 1023998976u);
    EXPECT_EQ(session->sessGetUint32(108), 1023998976u);
    EXPECT_EQ(session->sessGetUint32(105), 2048u);
    EXPECT_EQ(session->sessGetUint32(109), 2048u);
    EXPECT_EQ(session->sessGetUint32(106), 262144u);
    EXPECT_EQ(session->sessGetUint32(110), 262144u);

    // Reading version 2 into the same session also shows that the tier values left by version 1
    // are overwritten.
    peer.addVerb(dedupResp(2));
    ASSERT_EQ(cuGetDedupParmsQryResp(session), 0);
    EXPECT_EQ(session->sessGetUint32(104), 100u);
    EXPECT_EQ(session->sessGetUint64(103), 0x3FFFFFull);
    EXPECT_EQ(session->sessGetUint32(105), 8192u);
    EXPECT_EQ(session->sessGetUint32(106), 524288u);
    EXPECT_EQ(session->sessGetUint32(108), 1000u);
    EXPECT_EQ(session->sessGetUint64(107), 0xFFFFFFull);
    EXPECT_EQ(session->sessGetUint32(109), 16384u);
    EXPECT_EQ(session->sessGetUint32(110), 1048576u);

    {
        // With the flag on, attribute 102 no longer takes the 0x100000000 of the answer but the
        // flag's number times 1024000: 5 gives 5120000. The inner scope puts the flag back before
        // the next answers are parsed.
        FlagGuard flag(TEST_MAXCLIENTDEDUPOBJSIZE, 5);
        peer.addVerb(dedupResp(2));
        ASSERT_EQ(cuGetDedupParmsQryResp(session), 0);
        EXPECT_EQ(session->sessGetUint64(102), 5120000u);
    }
    // A version 2 answer cut short, another verb, a receive failure.
    Bytes cut = dedupResp(2);
    // The length in the header is cut as well, so header and data agree and the parser has to
    // notice that 60 bytes are too few for version 2. Changing byte 11 is enough because 85 and 60
    // both fit in the lowest byte of the length.
    cut.resize(60);
    cut[11] = 60;
    peer.addVerb(cut);
    EXPECT_EQ(cuGetDedupParmsQryResp(session), 136);
    peer.addVerb(V(0x10005, 81).bytes());
    EXPECT_EQ(cuGetDedupParmsQryResp(session), 136);
    peer.failNextRecv(-58);
    EXPECT_EQ(cuGetDedupParmsQryResp(session), -58);
}

TEST_F(ServiceVerbs, StatisticsAndServerTime) {
    // The counters use both 32-bit halves: one has bits in each half and another only in the upper
    // one, so a dropped or swapped half shows.
    peer.addVerb(V(0x10005, 81)
                     .u8(12, 1)
                     .u64(13, 0x100000002ull)
                     .u64(21, 3)
                     .u64(29, 0xFFFFFFFF00000000ull)
                     .u64(37, 5)
                     .bytes());
    uint64_t s = 0, r = 0, ds = 0, dr = 0;
    ASSERT_EQ(cuGetStatsRespVerb(session, &s, &r, &ds, &dr), 0);
    EXPECT_EQ(s, 0x100000002ull);
    EXPECT_EQ(r, 3u);
    EXPECT_EQ(ds, 0xFFFFFFFF00000000ull);
    EXPECT_EQ(dr, 5u);
    peer.addVerb(V(0xB7, 18).bytes());
    EXPECT_EQ(cuGetStatsRespVerb(session, &s, &r, &ds, &dr), 136);

    const Bytes local = {0x07, 0xEA, 12, 17, 1, 2, 3}, gmt = {0x07, 0xEA, 12, 17, 0, 2, 3};
    // cuGetServerTime sends its own four-byte query and then reads the answer, so the answer is
    // queued first.
    peer.addVerb(V(0xB7, 18).raw(4, local).raw(11, gmt).bytes());
    nfDate a{}, b{};
    ASSERT_EQ(cuGetServerTime(session, &a, &b), 0);
    EXPECT_EQ(peer.sent.back(), (Bytes{0, 4, 0xB6, 0xA5}));
    EXPECT_EQ(memcmp(&a, local.data(), 7), 0);
    EXPECT_EQ(memcmp(&b, gmt.data(), 7), 0);
    peer.addVerb(V(0xB7, 18).raw(4, local).bytes());
    // Both output pointers may be null; the answer is still read and the call succeeds.
    EXPECT_EQ(cuGetServerTime(session, nullptr, nullptr), 0);
    peer.addVerb(V(0x10005, 81).bytes());
    EXPECT_EQ(cuGetServerTime(session, &a, &b), 136);
}

// Version and name are left to the caller because the parser can refuse an answer for either; the
// other fields stay the same.
Bytes nodeResp(uint16_t version, const std::string &name) {
    return V(0x22600, 68)
        .u16(12, version)
        .var(14, name)
        .u8(18, 2)
        .var(19, "Linux86")
        .var(23, "STANDARD")
        .u32(27, 12)
        .u32(31, 400)
        .u8(35, 1)
        .bytes();
}

TEST_F(ServiceVerbs, NodeQueryAnswers) {
    // Six answers for six calls, in this order. Adding or removing one shifts every result
    // expected below.
    peer.addVerb(nodeResp(1, "NODEB"));
    peer.addVerb(V(0x13, 6).u8(4, 1).bytes());
    peer.addVerb(V(0x13, 6).u8(4, 2).u8(5, 2).bytes());
    peer.addVerb(nodeResp(2, "NODEB"));
    peer.addVerb(nodeResp(1, std::string(65, 'N')));
    peer.addVerb(V(0xB7, 18).bytes());

    // The call receives no buffer sizes, so these arrays have to be as large as the parser
    // assumes. The name has room for 64 characters and the terminator, which is why the answer
    // with 65 must be refused.
    char name[65], platform[17], domain[31];
    uint8_t type = 0;
    uint32_t access = 0, pswd = 0;
    int locked = 0;
    ASSERT_EQ(cuGetQryNodesResp(session, name, &type, platform, domain, &access, &pswd, &locked),
              0);
    EXPECT_STREQ(name, "NODEB");
    EXPECT_EQ(type, 2);
    EXPECT_STREQ(platform, "Linux86");
    EXPECT_STREQ(domain, "STANDARD");
    EXPECT_EQ(access, 12u);
    EXPECT_EQ(pswd, 400u);
    EXPECT_EQ(locked, 1);
    // Repeats the call for its return code alone; the outputs are not looked at again.
    auto next = [&] {
        return cuGetQryNodesResp(session, name, &type, platform, domain, &access, &pswd, &locked);
    };
    EXPECT_EQ(next(), 121); // end of the list
    EXPECT_EQ(next(), 2);   // abort, reason 2 (no match)
    EXPECT_EQ(next(), 113); // verb version 2
    EXPECT_EQ(next(), 136); // a name longer than 64 characters
    // The node query reports a foreign verb as 113, where the deduplication, statistics and server
    // time parsers return 136.
    EXPECT_EQ(next(), 113); // another verb
}

TEST_F(ServiceVerbs, SchedulerPingMustNameThisNode) {
    Bytes ping = V(0x26, 8).var(4, "NODEA").bytes();
    session->sessSetString(5, "NODEA");
    EXPECT_EQ(cuProcessSchedPing(session, ping.data()), 0);
    EXPECT_EQ(cuProcessSchedPing(session, nullptr), 307);
    Bytes other = V(0x26, 8).var(4, "NODEX").bytes();
    EXPECT_EQ(cuProcessSchedPing(session, other.data()), 307);
    Bytes bad = ping;
    // Byte 7 is the low byte of the name's length. It now claims 30 letters where the verb holds
    // five, so the name would run past the end.
    bad[7] = 30;
    EXPECT_EQ(cuProcessSchedPing(session, bad.data()), 307);
    // With an as-node requested the ping must name the as-node.
    session->sessSetString(75, "NODEX");
    // Setting attribute 75 has to turn on attribute 73 as well; without that the next two checks
    // would not exercise the as-node.
    ASSERT_EQ(session->sessGetBool(73), 1);
    Bytes again = V(0x26, 8).var(4, "NODEA").bytes();
    EXPECT_EQ(cuProcessSchedPing(session, again.data()), 307);
    Bytes asNode = V(0x26, 8).var(4, "NODEX").bytes();
    EXPECT_EQ(cuProcessSchedPing(session, asNode.data()), 0);

    // Only the verb 0xA5 counts as the request for a new session; 0x18 is answered with 136.
    peer.addVerb({0, 4, 0xA5, 0xA5});
    peer.addVerb({0, 4, 0x18, 0xA5});
    EXPECT_EQ(cuGetNewClientSession(session), 0);
    EXPECT_EQ(cuGetNewClientSession(session), 136);
}

TEST_F(ServiceVerbs, ClientInformationCarriesThePasswordOnlyInProcess) {
    session->sessSetPassword("pass1234");
    // Over a network method the verifier is left out.
    session->sessSetUint16(26, 1);
    ASSERT_EQ(sendClientInfo(session), 0);
    // In process: 37 + 8 + 4692 bytes.
    session->sessSetUint16(26, 5);
    ASSERT_EQ(sendClientInfo(session), 0);
    ASSERT_EQ(peer.sent.size(), 2u);

    const Bytes &net = peer.sent[0];
    ASSERT_EQ(net.size(), 37u + 4692);
    // Bytes 8 to 11 hold the whole length, 0x1279 = 4729 = 37 + 4692. The verifier's descriptor at
    // 13 is all zero, and the record's at 17 gives offset 0 and length 0x1254 = 4692.
    EXPECT_EQ(
        Bytes(net.begin(), net.begin() + 21),
        (Bytes{0, 0, 8, 0xA5, 0, 1, 0, 3, 0, 0, 0x12, 0x79, 2, 0, 0, 0, 0, 0, 0, 0x12, 0x54}));
    const Bytes &local = peer.sent[1];
    ASSERT_EQ(local.size(), 4737u);
    // Now the verifier takes the first 8 bytes of the variable area, so the record starts at
    // offset 8 with its length unchanged.
    EXPECT_EQ(Bytes(local.begin() + 12, local.begin() + 21),
              (Bytes{2, 0, 0, 0, 8, 0, 8, 0x12, 0x54}));
    EXPECT_EQ(std::string(local.begin() + 37, local.begin() + 45), "PASS1234");
    // The record follows byte for byte: the client type sits at 4428.
    uint32_t type = 99;
    memcpy(&type, local.data() + 45 + 4428, 4);
    EXPECT_EQ(type, 0u);
    EXPECT_TRUE(std::equal(local.begin() + 45, local.end(), net.begin() + 37));
}

// The verb trace shows every verb sent, but never a verifier.
TEST_F(ServiceVerbs, SecretsStayOutOfTheVerbTrace) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/h45trace.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/t.out";
    ASSERT_EQ(new_TraceObject(ctCLBackup, 0, nullptr), 0);
    ASSERT_EQ(trBegin(file.c_str(), 0), 0);
    // Everything is switched off first, so the file holds verb details without prefix or time
    // stamp.
    ASSERT_EQ(trEnable("-ALL -PREFIX -TIMESTAMP", 0), 0);
    ASSERT_EQ(trEnable("VERBDETAIL", 0), 0);

    session->sessSetPassword("plainpw1");
    session->sessSetUint16(26, 5);
    EXPECT_EQ(sendClientInfo(session), 0);
    const uint8_t oldV[] = {'O', 'L', 'D', 'P', 'W', 'X'}, newV[] = {'N', 'E', 'W', 'P', 'W', 'X'};
    peer.addEndTxn(1, 0);
    EXPECT_EQ(cuSendVerUpdVerb(session, oldV, 6, newV, 6), 0);
    EXPECT_EQ(cuPing(session), -50); // sent, then no answer queued

    // The trace is shut down before the file is opened, so the search below covers its final
    // contents.
    trReset(1);
    delete_TraceObject();
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string t = text.str();
    // The verbs are there: the ones that may be shown in full, the others
    // with their secrets masked.
    EXPECT_NE(t.find("GetClientInfoResp"), std::string::npos) << t;
    EXPECT_NE(t.find("VerUpd"), std::string::npos);
    EXPECT_NE(t.find("Ping"), std::string::npos);
    // The password is searched for in upper case, the form in which it is sent, and also as a hex
    // dump with and without spaces: 50 4C 41 49 are the letters PLAI.
    for (const char *secret : {"PLAINPW1", "OLDPW", "NEWPW", "50 4C 41 49", "504C4149"})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret;
    // The in-process reply did carry the password.
    EXPECT_EQ(std::string(peer.sent[0].begin() + 37, peer.sent[0].begin() + 45), "PLAINPW1");
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}

} // namespace
