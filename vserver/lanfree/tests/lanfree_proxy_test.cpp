// The LAN-free proxy between a real in-process client end, a recording
// storage server and a recording storage agent on 127.0.0.1.
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/global_rc.h"
#include "transforms/builtin_keys.h"
#include "transforms/crypto.h"
#include "testing/sanitizers.h"
#include "testing/peer/peer_proxy.h"
#include "testing/peer/verb_builder.h"
#include "options/policy.h"
#include "verbs/verb_fields.h"
#include "vserver/core/tests/inprocess_fixture.h"
#include "vserver/lanfree/lanfree_protocol.h"
#include "vserver/lanfree/tests/lanfree_options.h"
#include "vserver/lanfree/lanfree_verbs.h"
#include "vserver/qz/tests/verb_bytes.h"
#include "testing/peer/peer_recorder.h"

// Reaches the proxy's private parts for the tests of its waits and its
// password challenge.
struct ZolVsLanFreeProtocolTestAccess {
    static int waitForListener(ZolVsLanFreeProtocol &p, listenThread_t t) {
        return p.waitForListener(t);
    }
    static void pretendListenerRuns(ZolVsLanFreeProtocol &p) {
        p.threadsRunning = 1;
        p.bServerListening = 1;
    }
    static int authenticate(ZolVsLanFreeProtocol &p, const char *node, const char *user,
                            const char *password, ZolVsPeerSession *peer) {
        return p.Authenticate(node, user, password, peer);
    }
};

namespace {

using vudpeer::LanFreePeers;

constexpr uint32_t LANFREE_CLASS = 7, PLAIN_CLASS = 3;

// The classes the proxy routes by: 7 sends backups to the agent.
S_mclass *classByNumber(policyObject_t *, uint32_t number, psqCallType) {
    static baCopyGroup lanFree{}, plain{};
    static S_mclass lf{}, pl{};
    lanFree.babLanFreeDest = 1;
    lf.mcNum = LANFREE_CLASS;
    lf.baCG = &lanFree;
    pl.mcNum = PLAIN_CLASS;
    pl.baCG = &plain;
    return number == LANFREE_CLASS ? &lf : &pl;
}

// A clock that never waits: every pause moves it on.
struct CountingClock : ZolVsLanFreeClock {
    uint64_t now = 0;
    int pauses = 0;
    uint64_t nowMs() override { return now; }
    void waitPosted(conditionBundle *, int ms) override {
        pauses++;
        now += (uint64_t)ms;
    }
    void sleepMs(int ms) override {
        pauses++;
        now += (uint64_t)ms;
    }
};

class Proxy : public InProcessVs {
protected:
    void SetUp() override {
        InProcessVs::SetUp();
        ASSERT_TRUE(peers.start());
        c = client("VS_LANFreeMode");
        ASSERT_EQ(0, commOpen(c));
        ASSERT_NE(nullptr, GvsAnchorP);
        policy = static_cast<policyObject_t *>(GvsAnchorP->slot[0]);
        ASSERT_NE(nullptr, policy);
        savedLookup = policy->psqGetMC_N;
        policy->psqGetMC_N = classByNumber;
    }
    void TearDown() override {
        if (policy != nullptr)
            policy->psqGetMC_N = savedLookup;
        if (c != nullptr)
            commClose(c);
        InProcessVs::TearDown();
    }
    void send(const std::vector<uint8_t> &verb) { sendVerb(c, verb); }
    std::vector<uint8_t> recv() { return receiveVerb(c); }
    static uint32_t code(const std::vector<uint8_t> &v) {
        return v.size() >= 4 ? cuGetVerbCode(v.data()) : 0;
    }
    // Identify and sign on as node NODE1 with the session type.
    void logon(uint8_t sessType) {
        send(header(0x1D));
        ASSERT_EQ(0x10002u, code(recv()));
        std::vector<uint8_t> block = lanFreeOptionsFor(peers.agent.port4());
        send(VerbBytes(0x10003, 37)
                 .u8(12, 1)
                 .field(13, "secret")
                 .field(17, std::string(block.begin(), block.end()))
                 .bytes());
        saIdentify = recv();
        ASSERT_EQ(0xBBu, code(saIdentify));
        ASSERT_EQ(0x1Eu, code(recv()));
        send(nodeSignOnVerb(sessType));
        send(nodeVersionVerb());
        ASSERT_EQ(0x1Fu, code(recv()));
        ASSERT_EQ(0x1Cu, code(recv()));
    }
    static std::vector<uint8_t> insert(uint32_t mgmtClass) {
        return VerbBytes(0xC6, 40).u32(17, 1).u32(21, mgmtClass).bytes();
    }
    static std::vector<uint8_t> groupBegin() {
        return VerbBytes(0x3E00, 47).u16(12, 1).u8(14, 1).bytes();
    }
    static std::vector<uint8_t> endTxn() { return VerbBytes(0x13, 6).u8(4, 1).bytes(); }
    void signOff() {
        send(header(0x14));
        ASSERT_TRUE(LanFreePeers::waitFor(peers.server, vudpeer::kSignOff, 10000));
    }
    // The codes after the last of the code given.
    static std::vector<uint32_t> after(const std::vector<uint32_t> &codes, uint32_t last) {
        size_t i = codes.size();
        while (i > 0 && codes[i - 1] != last)
            i--;
        return std::vector<uint32_t>(codes.begin() + (long)i, codes.end());
    }

    LanFreePeers peers{"secret"};
    Comm_p *c = nullptr;
    policyObject_t *policy = nullptr;
    S_mclass *(*savedLookup)(policyObject_t *, uint32_t, psqCallType) = nullptr;
    std::vector<uint8_t> saIdentify;
};

using Codes = std::vector<uint32_t>;

TEST_F(Proxy, LogonThenABareTransactionGoesToTheServer) {
    ASSERT_NO_FATAL_FAILURE(logon(4));
    // The agent's identity, its type byte changed.
    std::vector<uint8_t> agentId = peers.agentSignOn.identifyResp(peers.agentSignOn.server, false);
    ASSERT_EQ(agentId.size(), saIdentify.size());
    for (size_t i = 0; i < agentId.size(); i++)
        EXPECT_EQ(i == 2 ? 0xBB : agentId[i], saIdentify[i]) << i;
    // The agent was asked where the server is, then left.
    EXPECT_EQ((Codes{0x1D, 0x9200, 0x14}), peers.agentCodes());

    send(header(0x12));
    send(endTxn());
    EXPECT_EQ(0x13u, code(recv()));
    EXPECT_EQ((Codes{0x1D, 0x1A, 0x1B, 0x12, 0x13}), peers.serverCodes());
    EXPECT_EQ((Codes{0x1D, 0x9200, 0x14}), peers.agentCodes());
    ASSERT_NO_FATAL_FAILURE(signOff());
}

TEST_F(Proxy, ALanFreeClassSendsTheHeldVerbsToTheAgent) {
    ASSERT_NO_FATAL_FAILURE(logon(5));
    send(header(0x12));
    send(groupBegin());
    send(insert(LANFREE_CLASS));
    send(VerbBytes(0x07, 4).field(4 - 4, "").bytes());
    send(endTxn());
    // The agent's own sign-on answers never reach the client: its EndTxn
    // is the next verb the client sees.
    EXPECT_EQ(0x13u, code(recv()));
    Codes agent = after(peers.agentCodes(), 0x14);
    EXPECT_EQ((Codes{0x1D, 0x1A, 0x1B, 0x3A, 0x3A, 0x12, 0x3E00, 0xC6, 0x07, 0x13}), agent);
    EXPECT_EQ((Codes{0x1D, 0x1A, 0x1B}), peers.serverCodes());
    // Session type 5 signs on to the agent as 4; the server saw 5.
    std::vector<vudpeer::Bytes> agentSignOn = LanFreePeers::verbsOf(peers.agent, 0x1A);
    ASSERT_EQ(1u, agentSignOn.size());
    EXPECT_EQ(4, agentSignOn[0][9]);
    EXPECT_EQ(5, LanFreePeers::verbsOf(peers.server, 0x1A)[0][9]);

    // GetStats is answered by the proxy and clears its counters.
    send(VerbBytes(0x10004, 12).bytes());
    std::vector<uint8_t> stats = recv();
    ASSERT_EQ(0x10005u, code(stats));
    uint64_t toAgent = ((uint64_t)GetFour(&stats[13]) << 32) | GetFour(&stats[17]);
    uint64_t dataToAgent = ((uint64_t)GetFour(&stats[29]) << 32) | GetFour(&stats[33]);
    // The held BeginTxn and GroupHandler were counted before the choice.
    EXPECT_EQ(40u + 4 + 6, toAgent);
    EXPECT_EQ(0u, dataToAgent); // the Data verb carried no bytes
    send(VerbBytes(0x10004, 12).bytes());
    stats = recv();
    EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(&stats[13], &stats[45]));
    for (uint32_t c : peers.serverCodes())
        EXPECT_NE(0x10004u, c);
    ASSERT_NO_FATAL_FAILURE(signOff());
}

TEST_F(Proxy, TheClassSettingVerbDecidesAndNeverLeaves) {
    ASSERT_NO_FATAL_FAILURE(logon(4));
    send(header(0x12));
    send(VerbBytes(0x10006, 21).u32(12, 1).u32(16, LANFREE_CLASS).bytes());
    send(insert(PLAIN_CLASS));
    send(endTxn());
    EXPECT_EQ(0x13u, code(recv()));
    EXPECT_EQ((Codes{0x12, 0xC6, 0x13}), after(peers.agentCodes(), 0x3A));
    for (uint32_t c : peers.serverCodes())
        EXPECT_NE(0x10006u, c);
    for (uint32_t c : peers.agentCodes())
        EXPECT_NE(0x10006u, c);
    // Without a held BeginTxn it is dropped.
    send(VerbBytes(0x10006, 21).bytes());
    send(header(0x12));
    send(endTxn());
    EXPECT_EQ(0x13u, code(recv()));
    EXPECT_EQ((Codes{0x1D, 0x1A, 0x1B, 0x12, 0x13}), peers.serverCodes());
    ASSERT_NO_FATAL_FAILURE(signOff());
}

TEST_F(Proxy, WithTheAgentDownTheTransactionGoesToTheServer) {
    ASSERT_NO_FATAL_FAILURE(logon(4));
    peers.stopAgent();
    send(header(0x12));
    send(groupBegin());
    send(insert(LANFREE_CLASS));
    send(endTxn());
    EXPECT_EQ(0x13u, code(recv()));
    EXPECT_EQ((Codes{0x1D, 0x1A, 0x1B, 0x12, 0x3E00, 0xC6, 0x13}), peers.serverCodes());
    ASSERT_NO_FATAL_FAILURE(signOff());
}

TEST_F(Proxy, AWrongPasswordKeepsTheTransactionOnTheServer) {
    peers.agentSignOn.nodePassword = "other";
    ASSERT_NO_FATAL_FAILURE(logon(4));
    send(header(0x12));
    send(insert(LANFREE_CLASS));
    send(endTxn());
    EXPECT_EQ(0x13u, code(recv()));
    EXPECT_EQ((Codes{0x1D, 0x1A, 0x1B, 0x12, 0xC6, 0x13}), peers.serverCodes());
    // The agent saw the challenge, never the transaction.
    Codes agent = peers.agentCodes();
    EXPECT_EQ(0x3Au, agent.back());
    ASSERT_NO_FATAL_FAILURE(signOff());
}

// After the client's SignOff the proxy pings the server (a session of type
// 4 or 5) and signs off when the server's Ping comes back.
TEST_F(Proxy, APeerPingAfterTheSignOffEndsThatPeer) {
    ASSERT_NO_FATAL_FAILURE(logon(4));
    send(header(0x14));
    ASSERT_TRUE(LanFreePeers::waitFor(peers.server, vudpeer::kSignOff, 10000));
    EXPECT_EQ((Codes{0x1D, 0x1A, 0x1B, 0x18, 0x14}), peers.serverCodes());
}

// A client of session type 4 or 5 that goes without SignOff: the proxy
// pings the server once on its behalf and signs off after the answer.
TEST_F(Proxy, AClientGoneWithoutSignOffMakesTheProxyPingTheServer) {
    ASSERT_NO_FATAL_FAILURE(logon(5));
    commClose(c);
    c = nullptr;
    ASSERT_TRUE(LanFreePeers::waitFor(peers.server, vudpeer::kSignOff, 10000));
    EXPECT_EQ((Codes{0x1D, 0x1A, 0x1B, 0x18, 0x14}), peers.serverCodes());
}

TEST_F(Proxy, HeldVerbsLongerThanTheirSlotsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(logon(4));
    send(VerbBytes(0xC4, 20).field(16, "overflow").bytes()); // 28 bytes
    // The session ends: the client's next receive fails.
    EXPECT_TRUE(recv().empty());
    for (uint32_t c : peers.serverCodes())
        EXPECT_NE(0xC4u, c);
}

// Function-map bits count from the most significant bit of byte 0: 21 (the
// server knows the restore time stamp) and 46 (the peer takes byte limits
// in bytes).
TEST_F(Proxy, RestoresGoByTheirTimeStampAndThePeersLevels) {
    vudpeer::setCapability(peers.serverSignOn.server.funcMap, 21);
    vudpeer::setCapability(peers.serverSignOn.server.funcMap, 46);
    ASSERT_NO_FATAL_FAILURE(logon(4));
    auto restore = [](bool stamped) {
        VerbBytes b(0x53, 58);
        b.u32(34, 2048);
        if (stamped)
            b.u8(47, 0x07).u8(48, 0xEA).u8(49, 12);
        return b.bytes();
    };
    // A zero time stamp: the server, which takes bytes; the agent's name
    // appended all the same.
    send(restore(false));
    ASSERT_TRUE(LanFreePeers::waitFor(peers.server, 0x53, 5000));
    vudpeer::Bytes toServer = LanFreePeers::verbsOf(peers.server, 0x53).back();
    ASSERT_EQ(61u, toServer.size());
    EXPECT_EQ(2048u, GetFour(&toServer[34]));
    EXPECT_EQ("SA1", std::string(toServer.begin() + 58, toServer.end()));
    EXPECT_EQ(0u, GetTwo(&toServer[54]));
    EXPECT_EQ(3u, GetTwo(&toServer[56]));
    // A time stamp: the agent (logged on now), which takes kilobytes.
    send(restore(true));
    ASSERT_TRUE(LanFreePeers::waitFor(peers.agent, 0x53, 5000));
    vudpeer::Bytes toAgent = LanFreePeers::verbsOf(peers.agent, 0x53).back();
    ASSERT_EQ(61u, toAgent.size());
    EXPECT_EQ(2097152u, GetFour(&toAgent[34]));
    EXPECT_EQ(1u, LanFreePeers::verbsOf(peers.server, 0x53).size());
    ASSERT_NO_FATAL_FAILURE(signOff());
}

TEST_F(Proxy, AServerBelowTheRestoreLevelGetsTheRestoreUnchanged) {
    ASSERT_NO_FATAL_FAILURE(logon(4));
    std::vector<uint8_t> nqr = VerbBytes(0x53, 58).u32(34, 2048).u8(47, 7).bytes();
    send(nqr);
    ASSERT_TRUE(LanFreePeers::waitFor(peers.server, 0x53, 5000));
    EXPECT_EQ(nqr, LanFreePeers::verbsOf(peers.server, 0x53).back());
    EXPECT_TRUE(LanFreePeers::verbsOf(peers.agent, 0x53).empty());
    ASSERT_NO_FATAL_FAILURE(signOff());
}

// A CRC verb before a Ping or a held BeginTxn is dropped; one before an
// insert goes with it.
TEST_F(Proxy, CrcVerbsOfLocalVerbsAreDropped) {
    ASSERT_NO_FATAL_FAILURE(logon(4));
    auto crcFor = [](uint32_t code) {
        return VerbBytes(0x30000, 21).u32(17, code).bytes();
    };
    send(crcFor(0x18));
    send(header(0x18));
    EXPECT_EQ(0x18u, code(recv())); // the server's answer to the Ping
    send(header(0x12));
    send(crcFor(0xC6));
    send(insert(PLAIN_CLASS));
    send(crcFor(0x13));
    send(endTxn());
    EXPECT_EQ(0x13u, code(recv()));
    EXPECT_EQ((Codes{0x1D, 0x1A, 0x1B, 0x18, 0x12, 0xC6, 0x13}), peers.serverCodes());
    // Only the EndTxn came behind a CRC verb (the peer notes it on the
    // verb that follows it).
    for (const vudpeer::ReceivedVerb &v : peers.server.received())
        EXPECT_EQ(v.code == 0x13, v.crc != vudpeer::CrcCheck::None) << v.code;
    ASSERT_NO_FATAL_FAILURE(signOff());
}

// A node acting for another at the server does so at the agent too: the
// agent's answer stays with the proxy; a refusal there ends the protocol.
TEST_F(Proxy, AProxyNodeAtTheServerIsRepeatedAtTheAgent) {
    auto serverProxy = vudpeer::installProxyHandlers(peers.server);
    auto agentProxy = vudpeer::installProxyHandlers(peers.agent);
    ASSERT_NO_FATAL_FAILURE(logon(4));
    send(VerbBytes(0x31100, 31).u8(12, 1).field(13, "TARGET").field(17, "Linux").bytes());
    EXPECT_EQ(0x31200u, code(recv()));
    send(header(0x12));
    send(insert(LANFREE_CLASS));
    send(endTxn());
    EXPECT_EQ(0x13u, code(recv())); // not the agent's ProxyNodeOpResp
    std::vector<vudpeer::Bytes> begins = LanFreePeers::verbsOf(peers.agent, 0x31100);
    ASSERT_EQ(1u, begins.size());
    EXPECT_EQ("TARGET", std::string(begins[0].begin() + 31, begins[0].begin() + 37));
    EXPECT_EQ((Codes{0x3A, 0x3A, 0x31100, 0x12, 0xC6, 0x13}), after(peers.agentCodes(), 0x1B));
    ASSERT_NO_FATAL_FAILURE(signOff());
}

TEST_F(Proxy, AProxyNodeRefusedAtTheAgentEndsTheProtocol) {
    auto serverProxy = vudpeer::installProxyHandlers(peers.server);
    auto agentProxy = vudpeer::installProxyHandlers(peers.agent);
    agentProxy->setBeginResult(4);
    ASSERT_NO_FATAL_FAILURE(logon(4));
    send(VerbBytes(0x31100, 31).u8(12, 1).field(13, "TARGET").field(17, "Linux").bytes());
    EXPECT_EQ(0x31200u, code(recv()));
    auto start = std::chrono::steady_clock::now();
    send(header(0x12));
    send(insert(LANFREE_CLASS));
    send(endTxn());
    // The agent's listener ends on the refusal while the transaction runs
    // there: the client's session is aborted.  A listener that ended that
    // fast has still started: the logon does not wait out its 15 seconds.
    std::vector<uint8_t> next = recv();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(0x31200u, code(next));
    EXPECT_TRUE(next.empty() || code(next) == 0x13);
}

// The policy set the server sends after a PSQry (asked as PSQryEnhanced with
// the agent's name) is loaded before it reaches the client: a new set
// first, added to until the transaction ends.
int loads = 0, appended = 0;
int loadPolicy(policyObject_t *, uint8_t, uint8_t *, uint16_t length, int append) {
    loads++;
    appended += append;
    return length == 3 ? 0 : 136;
}

TEST_F(Proxy, PolicySetsAreLoadedOnTheWay) {
    auto saved = policy->psqSetObjectFromVerbPsDataBuf;
    policy->psqSetObjectFromVerbPsDataBuf = loadPolicy;
    loads = appended = 0;
    vudpeer::VerbBuilder resp(0xA1, 8);
    resp.var(4, vudpeer::Bytes{1, 2, 3});
    peers.server.setReply(0x9100, {resp.bytes(), resp.bytes(), vudpeer::frameVerb(0x13, {1, 0})});
    ASSERT_NO_FATAL_FAILURE(logon(4));
    send(VerbBytes(0xA0, 8).field(4, "node1").bytes());
    EXPECT_EQ(0xA1u, code(recv()));
    EXPECT_EQ(0xA1u, code(recv()));
    EXPECT_EQ(0x13u, code(recv()));
    policy->psqSetObjectFromVerbPsDataBuf = saved;
    EXPECT_EQ(2, loads);
    EXPECT_EQ(1, appended);
    std::vector<vudpeer::Bytes> asked = LanFreePeers::verbsOf(peers.server, 0x9100);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ("NODE1SA1", std::string(asked[0].begin() + 37, asked[0].end()));
    EXPECT_TRUE(LanFreePeers::verbsOf(peers.server, 0xA0).empty());
    ASSERT_NO_FATAL_FAILURE(signOff());
}

// ---- the password challenge against the agent peer itself ----

class Challenge : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        commInitGlobalFuncTable();
        pool = VUDP_CREATE(64);
        ASSERT_TRUE(peers.start());
    }
    void TearDown() override {
        commGlobalTerminate();
        commInitGlobalFuncTable();
        VUDP_DESTROY(pool);
        psSetThreadMode(0);
    }
    // A session to the agent over TCP, its buffers its own.
    int check(const char *node, const char *user, const char *password) {
        Comm_p *comm = commNewCommMethod(pool);
        commLoad(comm, 1);
        auto *info = reinterpret_cast<tcpCommInfo_t *>(commGetCommInfo(comm));
        info->serverPort = peers.agent.port4();
        strcpy(info->serverAddress, "127.0.0.1");
        info->buffSize = 32768;
        info->noDelay = 1;
        ZolVirtualServerSession buffers(nullptr, 0);
        ZolVsPeerSession peer(comm, &buffers);
        peer.sessInit();
        EXPECT_EQ(0, peer.sessOpen());
        peer.sessSetUint8(vsPeerCharSet, 21);
        ZolVsLanFreeProtocol p;
        int rc = ZolVsLanFreeProtocolTestAccess::authenticate(p, node, user, password, &peer);
        peer.sessClose();
        return rc;
    }
    LanFreePeers peers{"secret"};
    int pool = 0;
};

TEST_F(Challenge, RightPasswordPassesWrongGives137) {
    struct Case {
        const char *node, *user, *password;
        int rc;
    } cases[] = {{"NODE1", "NODE1", "secret", 0},
                 {"NODE1", "", "SECRET", 0},
                 {"NODE1", "admin", "secret", 0},
                 {"NODE1", "NODE1", "wrong", 137},
                 {"NODE1", "", "wrong", 137}};
    for (const Case &k : cases)
        EXPECT_EQ(k.rc, check(k.node, k.user, k.password)) << k.user << "/" << k.password;
    // The peer knows another password for the user part: the node part
    // alone passing is not enough.
    peers.agentSignOn.userPassword = "other";
    EXPECT_EQ(137, check("NODE1", "NODE1", "secret"));
    EXPECT_EQ(0, check("NODE1", "", "secret"));
    peers.agentSignOn.userPassword.clear();
    peers.agentSignOn.wrongProof = true;
    EXPECT_EQ(137, check("NODE1", "NODE1", "secret"));
}

// DES-CBC through the openssl command (an implementation of its own), or
// empty when it fails.
vudpeer::Bytes opensslDes(bool encrypt, const uint8_t *key, const uint8_t *iv,
                          const vudpeer::Bytes &in) {
    auto hex = [](const uint8_t *b) {
        char t[17];
        for (int i = 0; i < 8; i++)
            snprintf(t + 2 * i, 3, "%02x", b[i]);
        return std::string(t);
    };
    char inPath[] = "/tmp/vs_des_in_XXXXXX";
    int fd = mkstemp(inPath);
    if (fd < 0 || write(fd, in.data(), in.size()) != (ssize_t)in.size())
        return {};
    close(fd);
    std::string cmd = std::string("openssl enc -des-cbc ") + (encrypt ? "" : "-d ") + "-nopad -K " +
                      hex(key) + " -iv " + hex(iv) + " -provider legacy -provider default -in " +
                      inPath + " 2>/dev/null";
    vudpeer::Bytes out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        uint8_t b[64];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0)
            out.insert(out.end(), b, b + n);
        if (pclose(p) != 0)
            out.clear();
    }
    unlink(inPath);
    return out;
}

// The agent's side of the challenge played with openssl: the proxy's
// R1 || R2 read under the password's key, R2 echoed with a challenge D
// under R1, and the proxy's answer read under R1 must be D.
TEST_F(Challenge, TheExchangeIsDesAsAnOutsideImplementationComputesIt) {
    if (system("openssl enc -des-cbc -provider legacy -provider default -help > /dev/null 2>&1") !=
        0)
        GTEST_SKIP() << "openssl has no single DES here";
    int rc = 0;
    Crypto *crypto = new_Crypto(CRYPTO_DES56, &rc);
    ASSERT_NE(nullptr, crypto);
    uint8_t pwKey[8];
    ASSERT_EQ(0, crypto->utEncKey((unsigned char *)"SECRET", 6, pwKey));
    delete_Crypto(crypto);
    const vudpeer::Bytes d = {9, 8, 7, 6, 5, 4, 3, 2};
    std::mutex m;
    vudpeer::Bytes r1, r2, answer;
    int phase = 0;
    peers.agent.setHandler(0x3A, [&](int, const vudpeer::ReceivedVerb &v) {
        std::lock_guard<std::mutex> g(m);
        vudpeer::Bytes msg(v.bytes.begin() + 32 + GetTwo(&v.bytes[4]),
                           v.bytes.begin() + 32 + GetTwo(&v.bytes[4]) + GetTwo(&v.bytes[6]));
        if (phase++ == 0) {
            vudpeer::Bytes plain = opensslDes(false, pwKey, builtin_keys::kDesOneShotIv, msg);
            if (plain.size() != 16)
                return std::vector<vudpeer::Bytes>{};
            r1.assign(plain.begin(), plain.begin() + 8);
            r2.assign(plain.begin() + 8, plain.end());
            vudpeer::Bytes reply = r2;
            reply.insert(reply.end(), d.begin(), d.end());
            vudpeer::VerbBuilder o(0x3A, 32);
            o.var(4, opensslDes(true, r1.data(), builtin_keys::kDesOneShotIv, reply));
            return std::vector<vudpeer::Bytes>{o.bytes()};
        }
        answer = opensslDes(false, r1.data(), builtin_keys::kDesOneShotIv, msg);
        vudpeer::VerbBuilder o(0x3B, 44);
        o.u8(18, answer == d ? 1 : 2);
        o.u8(19, 2);
        return std::vector<vudpeer::Bytes>{o.bytes()};
    });
    EXPECT_EQ(0, check("NODE1", "", "secret"));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(2, phase);
    EXPECT_EQ(8u, r1.size());
    EXPECT_EQ(d, answer);
}

// ---- bounded waits on a clock of the test's ----

TEST(ProxyWaits, ListenerStartGivesUpAfterFifteenSeconds) {
    psSetThreadMode(1);
    CountingClock clock;
    {
        ZolVsLanFreeProtocol p(&clock);
        EXPECT_EQ(-1, ZolVsLanFreeProtocolTestAccess::waitForListener(p, listenOnAgent));
        EXPECT_EQ(15000u, clock.now);
        EXPECT_EQ(60, clock.pauses);
    }
    psSetThreadMode(0);
}

TEST(ProxyWaits, TeardownGivesUpAfterSixtySecondsWith9999) {
    psSetThreadMode(1);
    CountingClock clock;
    GlobalRC::Instance()->clearAllRC();
    {
        // The proxy keeps what a listener it could not stop would still use.
        vudtest::LeakCheckPause kept;
        auto *p = new ZolVsLanFreeProtocol(&clock);
        ZolVsLanFreeProtocolTestAccess::pretendListenerRuns(*p);
        delete p;
    }
    EXPECT_EQ(60000u, clock.now);
    EXPECT_EQ(60, clock.pauses);
    EXPECT_GE(GlobalRC::Instance()->getMax(), 8); // an error's level
    GlobalRC::Instance()->clearAllRC();
    psSetThreadMode(0);
}

} // namespace
