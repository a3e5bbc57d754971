// The codec's LAN-free and proxy-node verbs byte for byte, on a real
// in-process connection whose server end the test holds.
#include <cstring>
#include <thread>

#include "session/tests/logged_test_dir.h"
#include "verbs/verb_fields.h"
#include "vserver/core/tests/inprocess_fixture.h"
#include "vserver/lanfree/lanfree_verbs.h"
#include "vserver/qz/tests/verb_bytes.h"

namespace {

// Adds to the held connection a way to feed raw client bytes to the server session and keep the
// received verb while a codec call parses it.
class LanFreeCodec : public HeldConnection {
protected:
    // Sends the bytes from the client end and receives them on the session, then clears the
    // session's current receive buffer. The caller now answers for the verb and normally returns
    // it through giveBackServer, or the closing freeBuffers check comes up short.
    uint8_t *take(const std::vector<uint8_t> &bytes) {
        send(bytes);
        uint8_t *verb = nullptr;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used
        // in a function that returns a value.
        EXPECT_EQ(0, s->sessRecvVerb(&verb));
        s->clearCurRecvBufferP(verb);
        return verb;
    }
    void giveBackServer(uint8_t *verb) { s->returnSessionBuffer(verb); }
    ZolVirtualServerLanFreeCU cu;
};

// Copies n bytes starting at from, without a bounds check. from + n must not pass the end, so
// callers assert the size of the verb first.
std::vector<uint8_t> at(const std::vector<uint8_t> &v, size_t from, size_t n) {
    return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
}

TEST_F(LanFreeCodec, FixedVerbsAndStatistics) {
    ASSERT_EQ(0, cu.vscuSendGetClientInfo(s));
    std::vector<uint8_t> v = clientReceives();
    ASSERT_EQ(33u, v.size());
    EXPECT_EQ(0x10002u, GetFour(&v[4]));
    EXPECT_EQ(std::vector<uint8_t>(21, 0), at(v, 12, 21));

    ASSERT_EQ(0, cu.vscuSendQueryConfig(s));
    v = clientReceives();
    ASSERT_EQ(29u, v.size());
    EXPECT_EQ(1, v[12]);

    ASSERT_EQ(0, cu.vscuGetStatsResp(s, (1ull << 32) + 5, 2, 3, 0xFFFFFFFFFFFFFFFFull));
    v = clientReceives();
    ASSERT_EQ(81u, v.size());
    EXPECT_EQ(0x10005u, GetFour(&v[4]));
    EXPECT_EQ(1, v[12]);
    // The counters are eight bytes each, high half first, from offset 13. (1 << 32) + 5 fills both
    // halves, so swapped halves would show. The second and third counters start at 21 and 29, and
    // the checks below read their low halves at 25 and 33.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 5}), at(v, 13, 8));
    EXPECT_EQ(2u, GetFour(&v[25]));
    EXPECT_EQ(3u, GetFour(&v[33]));
    EXPECT_EQ(std::vector<uint8_t>(8, 0xFF), at(v, 37, 8));
    EXPECT_EQ(std::vector<uint8_t>(36, 0), at(v, 45, 36));
    EXPECT_EQ(full, freeBuffers(c));
}

TEST_F(LanFreeCodec, AgentIdentityKeepsAllButItsType) {
    std::vector<uint8_t> agent(141);
    // Neighbouring bytes differ, so a shifted copy cannot pass. The header bytes are overwritten
    // afterwards: length in 0 and 1, type in 2.
    for (size_t i = 0; i < agent.size(); i++)
        agent[i] = (uint8_t)(i * 7);
    SetTwo(agent.data(), 141);
    agent[2] = 0x1E;
    agent[3] = 0xA5;
    ASSERT_EQ(0, cu.vscuSendSAIdentifyResponse(s, agent.data()));
    std::vector<uint8_t> v = clientReceives();
    ASSERT_EQ(141u, v.size());
    // Byte 2 alone may change, from 0x1E to 0xBB; the other 140 bytes must arrive as given.
    for (size_t i = 0; i < 141; i++)
        EXPECT_EQ(i == 2 ? 0xBB : agent[i], v[i]) << i;
    // An identity claiming more than the bytes kept leaves with those only.
    SetTwo(agent.data(), 200);
    ASSERT_EQ(0, cu.vscuSendSAIdentifyResponse(s, agent.data()));
    EXPECT_EQ(141u, clientReceives().size());
    EXPECT_EQ(full, freeBuffers(c));
}

TEST_F(LanFreeCodec, PendingQueryAndProxyNodeVerbs) {
    // With the flag at 0 the two addresses are not sent although they are passed: 20 fixed bytes
    // plus the 5 of the node name make 25, and both address descriptors stay zero.
    ASSERT_EQ(0, cu.vscuSendCSQryPending(s, 21, "node1", 0, "10.0.0.1", "1500"));
    std::vector<uint8_t> v = clientReceives();
    ASSERT_EQ(25u, v.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), at(v, 4, 16));
    ASSERT_EQ(0, cu.vscuSendCSQryPending(s, 21, "node1", 1, "10.0.0.1", "1500"));
    v = clientReceives();
    ASSERT_EQ(20u + 5 + 8 + 4, v.size());
    // Each descriptor is a two-byte offset, counted from the end of the 20 fixed bytes, and a
    // two-byte length. The node takes 0 to 4, so the first address is at 5 with length 8 and the
    // second at 5 + 8 = 13 with length 4.
    EXPECT_EQ((std::vector<uint8_t>{0, 5, 0, 8, 0, 13, 0, 4}), at(v, 12, 8));
    // and read back
    uint8_t *verb = take(v);
    DString node, hl, ll;
    uint32_t flag = 0;
    int32_t present = 0;
    ASSERT_EQ(0, cu.vscuGetCSQryPending(s, 21, verb, &node, &flag, &hl, &ll, &present));
    EXPECT_STREQ("node1", node.getAsString());
    EXPECT_STREQ("10.0.0.1", hl.getAsString());
    EXPECT_STREQ("1500", ll.getAsString());
    EXPECT_EQ(1, present);
    giveBackServer(verb);
    // A verb of just the 20 fixed bytes, with no fields filled in, is refused with 136.
    verb = take(VerbBytes(0x21, 20).bytes());
    EXPECT_EQ(136, cu.vscuGetCSQryPending(s, 21, verb, &node, &flag, &hl, &ll, &present));
    giveBackServer(verb);

    // An empty target: a zero descriptor and the platform first.
    s->sessSetString(vsPlatform, DString("Linux"));
    s->sessSetUint8(vsPeerCharSet, 21);
    ASSERT_EQ(0, cu.vscuSendProxyNodeBegin(s, "", 9));
    v = clientReceives();
    ASSERT_EQ(36u, v.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 5, 0, 9}), at(v, 13, 10));
    ASSERT_EQ(0, cu.vscuSendProxyNodeBegin(s, "target", 0));
    v = clientReceives();
    // Strings start after the 31 fixed bytes. The target is sent in upper case while the platform
    // keeps its case.
    EXPECT_EQ("TARGETLinux", std::string(v.begin() + 31, v.end()));
    DString target, platform;
    // Starts at 1 so that the 0 expected below proves the call wrote it.
    uint16_t affinity = 1;
    // The verb is not given back here, yet the free count at the end must be full, so the test
    // relies on this call to release it.
    ASSERT_EQ(0, cu.vscuGetProxyNodeBegin(s, take(v), &target, &platform, &affinity));
    EXPECT_STREQ("TARGET", target.getAsString());
    EXPECT_EQ(0, affinity);

    ASSERT_EQ(0, cu.vscuSendProxyNodeQryResp(s, 21, "a", "bb", "ccc", "dddd"));
    v = clientReceives();
    ASSERT_EQ(48u + 10, v.size());
    EXPECT_EQ(1, v[12]);
    EXPECT_EQ(1, v[31]);
    // Four descriptors for strings of 1, 2, 3 and 4 characters. Each offset is the sum of the
    // lengths before it: 0, 1, 3, 6.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 0, 2, 0, 3, 0, 3, 0, 6, 0, 4}),
              at(v, 15, 16));
    EXPECT_EQ(full, freeBuffers(c));
}

TEST_F(LanFreeCodec, ProxyNodeAnswerFailsOrActsForTheNode) {
    // Built in the current buffer.
    send(VerbBytes(0x31100, 31).bytes());
    serverTakes();
    const uint8_t values[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(0, cu.vscuSendProxyNodeOpResp(s, 3, 1, "NODEX", "Linux", values, 77));
    std::vector<uint8_t> failed = clientReceives();
    ASSERT_EQ(60u, failed.size());
    // From offset 12: a 1, the operation, the two-byte result 3, the node and platform
    // descriptors, then the five values. The later cases patch the result at 14 and the operation
    // at 13.
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 0, 3, 0, 0, 0, 5, 0, 5, 0, 5, 1, 2, 3, 4, 5}),
              at(failed, 12, 17));
    EXPECT_EQ(77u, GetTwo(&failed[40]));

    ZolVirtualServerSession *peer = s;
    uint16_t opRc = 0;
    uint8_t *verb = take(failed);
    // The nonzero result in the verb comes back as 5704, both as return code and in opRc, and the
    // session must not start acting for the node.
    EXPECT_EQ(5704, cu.vscuGetProxyNodeOpResp(peer, verb, 21, &opRc));
    EXPECT_EQ(5704, opRc);
    EXPECT_FALSE(peer->sessGetBool(vsProxyActive));
    giveBackServer(verb);

    std::vector<uint8_t> ok = failed;
    // The same answer with only its result cleared, so the session changes checked below come from
    // that field alone.
    SetTwo(&ok[14], 0);
    verb = take(ok);
    EXPECT_EQ(0, cu.vscuGetProxyNodeOpResp(peer, verb, 21, &opRc));
    giveBackServer(verb);
    EXPECT_TRUE(peer->sessGetBool(vsProxyActive));
    EXPECT_TRUE(peer->sessGetBool(vsProxiedKnown));
    EXPECT_STREQ("NODEX", peer->sessGetString(vsProxiedNode).getAsString());
    EXPECT_EQ(77, peer->sessGetUint16(vsAffinityId));
    // The answer to an end (operation 2) names the node no longer acted
    // for: the session acts for none.
    std::vector<uint8_t> ended = ok;
    ended[13] = 2;
    // Depends on the successful answer before it: the session is acting for NODEX by now, so the
    // false flags below show that they were reset.
    verb = take(ended);
    EXPECT_EQ(0, cu.vscuGetProxyNodeOpResp(peer, verb, 21, &opRc));
    giveBackServer(verb);
    EXPECT_FALSE(peer->sessGetBool(vsProxyActive));
    EXPECT_FALSE(peer->sessGetBool(vsProxiedKnown));
    EXPECT_EQ(113, cu.vscuGetProxyNodeOpResp(peer, nullptr, 21, &opRc));
    verb = take(VerbBytes(0x31500, 50).bytes());
    EXPECT_EQ(113, cu.vscuGetProxyNodeOpResp(peer, verb, 21, &opRc));
    giveBackServer(verb);
    EXPECT_EQ(full, freeBuffers(c));
}

// The agent's configuration answer, behind CRC verbs; each address at most
// 64 characters.
TEST_F(LanFreeCodec, QueryConfigAnswerBehindCrcVerbs) {
    // A verb in the extended header form: 8 in byte 2, 0xA5 in byte 3, a four-byte type at 4 and
    // the four-byte total length at 8.
    std::vector<uint8_t> crc(16, 0);
    crc[2] = 8, crc[3] = 0xA5;
    SetFour(&crc[4], 0x30000);
    SetFour(&crc[8], 16);
    struct Case {
        std::string hl;
        int rc;
    } cases[] = {{"127.0.0.1", 0}, {std::string(64, 'h'), 0}, {std::string(65, 'h'), 136}};
    for (const Case &k : cases) {
        // Sends from its own thread while the codec call below receives. The lambda captures by
        // reference, so the join must come before k and crc go away. An ASSERT between start and
        // join could return early and destroy a joinable thread, which ends the process.
        std::thread writer([&] {
            send(crc);
            send(crc);
            send(VerbBytes(0x9300, 41).field(13, k.hl).field(17, "1500").field(21, "SA1").bytes());
        });
        DString hl, ll, ss;
        // No verb is passed in, so the call receives for itself and has to step over both CRC
        // verbs. Nothing is given back here either; the count after the loop covers the refused
        // address as well.
        int rc = cu.vscuGetQueryConfigResp(s, 21, &hl, &ll, &ss);
        writer.join();
        EXPECT_EQ(k.rc, rc) << k.hl.size();
        if (rc == 0) {
            EXPECT_EQ(k.hl, hl.getAsString());
            EXPECT_STREQ("1500", ll.getAsString());
            EXPECT_STREQ("SA1", ss.getAsString());
        }
    }
    EXPECT_EQ(full, freeBuffers(c));
}

class ClientInfo : public LanFreeCodec, protected sesstest::LoggedTestDir {
protected:
    // The trace classes are set before the server's listener threads
    // start, which read them, and cleared after those have ended.
    void SetUp() override {
        openLogs("/tmp/vs_lfinfo_XXXXXX", "VERBDETAIL VERBINFO");
        LanFreeCodec::SetUp();
    }
    void TearDown() override {
        LanFreeCodec::TearDown();
        closeLogs();
    }
    // Builds the answer with the verifier's descriptor at 13 and the option block's at 17. The
    // option bytes repeat every 251 rather than 256, so a copy that is off by 256 bytes would
    // show.
    static std::vector<uint8_t> resp(const std::string &verifier, size_t optionBytes) {
        std::string opts(optionBytes, '\0');
        for (size_t i = 0; i < opts.size(); i++)
            opts[i] = (char)(i % 251);
        return VerbBytes(0x10003, 37).u8(12, 1).field(13, verifier).field(17, opts).bytes();
    }
    std::string trace() { return sesstest::slurp(dir + "/trace.out"); }
};

TEST_F(ClientInfo, OptionBlockAndVerifierWithoutTracingIt) {
    // Prefilled with 0xEE, which is 238. The bytes checked later are 250 and 4691 % 251 = 173, so
    // neither can pass unless the block was really written.
    std::vector<uint8_t> block(VS_LANFREE_OPTIONS_LEN, 0xEE);
    DString verifier;
    // Behind a CRC verb, received by the codec itself.
    std::vector<uint8_t> crc(16, 0);
    crc[2] = 8, crc[3] = 0xA5;
    SetFour(&crc[4], 0x30000);
    SetFour(&crc[8], 16);
    std::thread writer([&] {
        send(crc);
        send(resp("Pa55wordX", VS_LANFREE_OPTIONS_LEN));
    });
    int rc = cu.vscuGetGetClientInfoResp(s, nullptr, 21, &verifier, block.data());
    writer.join();
    ASSERT_EQ(0, rc);
    EXPECT_STREQ("Pa55wordX", verifier.getAsString());
    EXPECT_EQ(250, block[250]);
    EXPECT_EQ((uint8_t)(4691 % 251), block[4691]);
    // Both verb trace classes are on, and the verifier's text must still not appear in the trace.
    EXPECT_EQ(std::string::npos, trace().find("Pa55wordX"));

    // A block of another length, or a verifier outside the verb.
    for (size_t n : {VS_LANFREE_OPTIONS_LEN - 1, VS_LANFREE_OPTIONS_LEN + 1}) {
        uint8_t *verb = take(resp("pw", n));
        EXPECT_EQ(136, cu.vscuGetGetClientInfoResp(s, verb, 21, &verifier, block.data())) << n;
        giveBackServer(verb);
    }
    std::vector<uint8_t> bad = resp("pw", VS_LANFREE_OPTIONS_LEN);
    // Bytes 15 and 16 hold the length half of the verifier's descriptor, so a two-character
    // verifier now claims 0x7000 = 28672 bytes.
    SetTwo(&bad[15], 0x7000);
    uint8_t *verb = take(bad);
    EXPECT_EQ(136, cu.vscuGetGetClientInfoResp(s, verb, 21, &verifier, block.data()));
    giveBackServer(verb);
    EXPECT_EQ(full, freeBuffers(c));
}

} // namespace
