// The LAN-free proxy against a storage agent of the tests' own scripting
// (testing/peer/hostile_agent.h): answers cut short, malformed, extended,
// none at all, or a connection closed mid-verb.  The server is the
// recording peer; the client is an in-process end of the proxy's listener.
#include <chrono>
#include <cstring>
#include <atomic>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "messages/trace.h"
#include "options/policy.h"
#include "testing/peer/hostile_agent.h"
#include "testing/peer/peer_proxy.h"
#include "testing/peer/peer_recorder.h"
#include "testing/peer/verb_builder.h"
#include "verbs/verb_fields.h"
#include "vserver/core/tests/inprocess_fixture.h"
#include "vserver/lanfree/lanfree_protocol.h"
#include "vserver/lanfree/tests/lanfree_options.h"
#include "vserver/lanfree/lanfree_verbs.h"
#include "vserver/qz/tests/verb_bytes.h"

namespace {

using vudpeer::Bytes;
using vudpeer::HostileAgent;
using vudpeer::HostileLink;
using vudpeer::LanFreePeers;
using Clock = std::chrono::steady_clock;

// A clock that runs a hundred times faster than the real one, so that the
// proxy's waits of a minute take well under a second.
struct FastClock : ZolVsLanFreeClock {
    static constexpr int kSpeed = 100;
    uint64_t nowMs() override { return ZolVsLanFreeClock::nowMs() * kSpeed; }
    void waitPosted(conditionBundle *cb, int ms) override {
        ZolVsLanFreeClock::waitPosted(cb, ms / kSpeed > 0 ? ms / kSpeed : 1);
    }
    void sleepMs(int ms) override { ZolVsLanFreeClock::sleepMs(ms / kSpeed > 0 ? ms / kSpeed : 1); }
};

// The proxy run on the test's own in-process connection with the fast
// clock, on a thread of the test's; the server is the recording peer.
class HostileAgentProxy : public InProcessVs {
protected:
    void SetUp() override {
        InProcessVs::SetUp();
        ASSERT_TRUE(peers.start());
        ASSERT_NO_FATAL_FAILURE(openHeld("VS_HostileAgentTest", &listener, &c, &s));
        proxy = std::thread([this] {
            ZolVsLanFreeProtocol p(&clock);
            protocolRc = p.ExecuteProtocol(s);
            ended = true;
            // As the listener's session thread does: the client learns the
            // end from its connection.
            s->sessClose();
        });
    }
    void TearDown() override {
        // The agent goes first: a proxy still waiting for it is let go.
        agent.stop();
        if (c != nullptr)
            commClose(c);
        if (proxy.joinable())
            proxy.join();
        delete s;
        if (listener != nullptr)
            commTerminateInbound(listener);
        InProcessVs::TearDown();
    }
    void send(const std::vector<uint8_t> &verb) { sendVerb(c, verb); }
    std::vector<uint8_t> recv() { return receiveVerb(c); }
    static uint32_t code(const std::vector<uint8_t> &v) {
        return v.size() >= 4 ? cuGetVerbCode(v.data()) : 0;
    }
    // The client's Identify and its LAN-free settings (the verifier
    // "secret"), the proxy's GetClientInfo taken between them.
    void identify(const std::string &verifier = "secret") {
        send(header(0x1D));
        ASSERT_EQ(0x10002u, code(recv()));
        std::vector<uint8_t> block = lanFreeOptionsFor(agentPort != 0 ? agentPort : agent.port());
        send(VerbBytes(0x10003, 37)
                 .u8(12, 1)
                 .field(13, verifier)
                 .field(17, std::string(block.begin(), block.end()))
                 .bytes());
    }
    // The whole logon of node NODE1 with the agent's first session
    // answered (the agent's script must do that).
    void logon(const std::string &verifier = "secret") {
        ASSERT_NO_FATAL_FAILURE(identify(verifier));
        ASSERT_EQ(0xBBu, code(recv()));
        ASSERT_EQ(0x1Eu, code(recv()));
        send(nodeSignOnVerb(4));
        send(nodeVersionVerb());
        ASSERT_EQ(0x1Fu, code(recv()));
        ASSERT_EQ(0x1Cu, code(recv()));
    }
    Bytes agentIdentity() const {
        return peers.agentSignOn.identifyResp(peers.agentSignOn.server, false);
    }
    Bytes goodConfig() const {
        return vudpeer::queryConfigResp("127.0.0.1", std::to_string(peers.server.port4()), "SA1");
    }
    // Waits (real time) for the proxy's loop to end.
    bool proxyEnds(int milliseconds) {
        auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (!ended.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ended.load();
    }

    LanFreePeers peers{"secret"};
    HostileAgent agent;
    // The agent the options name when not the hostile one.
    uint16_t agentPort = 0;
    FastClock clock;
    Comm_p *listener = nullptr;
    Comm_p *c = nullptr;
    ZolVirtualServerSession *s = nullptr;
    std::thread proxy;
    std::atomic<bool> ended{false};
    std::atomic<int> protocolRc{0};
};

// Agents that take a verb of the setup and then say nothing, or send part
// of their answer and stall: the proxy gives up after a minute of its
// clock (well under a second of the fast one) instead of waiting for
// ever.  Each agent watches for the proxy to close its connection for 20
// real seconds; the session then ends without an answer to the client.
struct Stall {
    const char *name;
    // Plays the agent up to its silence; false when the proxy did not
    // get that far.
    std::function<bool(HostileLink &, const Bytes &identity)> until;
};

// Printed by its name, so that the test's listed name is the same in
// every build (its bytes hold addresses).
void PrintTo(const Stall &c, std::ostream *os) { *os << c.name; }

class SilentAgent : public HostileAgentProxy, public ::testing::WithParamInterface<Stall> {};

TEST_P(SilentAgent, IsNotWaitedForForEver) {
    // The script outlives the test's body: what it uses is its own.
    auto seen = std::make_shared<std::promise<bool>>();
    std::future<bool> closed = seen->get_future();
    Bytes identity = agentIdentity();
    ASSERT_TRUE(agent.start([=](int n, HostileLink &link) {
        if (n != 1)
            return;
        bool reached = GetParam().until(link, identity);
        seen->set_value(reached && link.closedByProxy(20000));
    }));
    auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(identify());
    EXPECT_TRUE(closed.get()) << "the proxy still waits for the agent";
    EXPECT_TRUE(recv().empty());
    EXPECT_TRUE(proxyEnds(5000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    Setup, SilentAgent,
    ::testing::Values(
        Stall{"SilentAfterIdentify", [](HostileLink &l, const Bytes &) { return l.readUntil(0x1D); }},
        Stall{"SilentAfterQueryConfig",
              [](HostileLink &l, const Bytes &id) {
                  return l.readUntil(0x1D) && l.write(id) && l.readUntil(vudpeer::kQueryConfig);
              }},
        Stall{"IdentityCutShort",
              [](HostileLink &l, const Bytes &id) {
                  return l.readUntil(0x1D) && l.write(Bytes(id.begin(), id.begin() + 10));
              }},
        Stall{"HeaderOnly",
              [](HostileLink &l, const Bytes &id) {
                  return l.readUntil(0x1D) && l.write(Bytes(id.begin(), id.begin() + 2));
              }}),
    [](const ::testing::TestParamInfo<Stall> &i) { return std::string(i.param.name); });

// Malformed answers of the agent's first session: each ends the session
// (the client's next receive gets nothing) and none crashes the proxy or
// reaches the client, but for the agent's identity when only the server's
// address is wrong.
struct Malformed {
    const char *name;
    // The IdentifyResp (made from the good one) and the QueryConfigResp
    // (from the good one) the agent sends.
    std::function<Bytes(const Bytes &)> identity;
    std::function<Bytes(const Bytes &)> config;
};

// Printed by its name, so that the test's listed name is the same in
// every build.
void PrintTo(const Malformed &m, std::ostream *os) { *os << m.name; }

Bytes same(const Bytes &b) {
    return b;
}

// The verb with its 16-bit length field set to n (the bytes stay).
Bytes lengthField(Bytes b, uint16_t n) {
    SetTwo(b.data(), n);
    return b;
}

class MalformedAgent : public HostileAgentProxy, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedAgent, EndsTheSessionCleanly) {
    Bytes identity = GetParam().identity(agentIdentity());
    Bytes config = GetParam().config(goodConfig());
    ASSERT_TRUE(agent.start([=](int n, HostileLink &link) {
        if (n != 1)
            return;
        if (!link.readUntil(0x1D) || !link.write(identity))
            return;
        if (link.readUntil(vudpeer::kQueryConfig, 3000))
            link.write(config);
        link.closedByProxy(5000);
    }));
    ASSERT_NO_FATAL_FAILURE(identify());
    for (int i = 0; i < 4; i++) {
        std::vector<uint8_t> v = recv();
        if (v.empty())
            break;
        // The agent's identity goes to the client before the server's
        // address is tried: whole, as the agent sent it.
        if (code(v) == 0xBB && v.size() == identity.size())
            continue;
        ADD_FAILURE() << "the client got verb " << std::hex << code(v) << " of " << std::dec
                      << v.size() << " bytes";
    }
    EXPECT_TRUE(proxyEnds(5000));
}

INSTANTIATE_TEST_SUITE_P(
    FirstSession, MalformedAgent,
    ::testing::Values(
        Malformed{"IdentityShorterThanItsFields",
                  [](const Bytes &id) { return lengthField(Bytes(id.begin(), id.begin() + 20), 20); },
                  same},
        Malformed{"IdentityFieldOutsideTheVerb",
                  [](Bytes id) {
                      SetTwo(&id[13], 0x7000);
                      return id;
                  },
                  same},
        Malformed{"IdentityLongerThanAVerbMayBe",
                  [](const Bytes &id) {
                      Bytes big(id);
                      big.resize(0xF000, 0);
                      return lengthField(big, 0xF000);
                  },
                  same},
        Malformed{"IdentityInAnExtendedHeader",
                  [](const Bytes &id) {
                      Bytes x(id.size() + 8, 0);
                      x[0] = 0;
                      x[1] = 2;
                      x[2] = 8;
                      x[3] = 0xA5;
                      SetFour(&x[4], 0x1E);
                      SetFour(&x[8], (uint32_t)x.size());
                      std::copy(id.begin() + 4, id.end(), x.begin() + 12);
                      return x;
                  },
                  same},
        Malformed{"ConfigFieldOutsideTheVerb", same,
                  [](Bytes cf) {
                      SetTwo(&cf[15], 0x7000);
                      return cf;
                  }},
        Malformed{"ConfigTextsTooLong", same,
                  [](const Bytes &) {
                      return vudpeer::queryConfigResp(std::string(200, 'a'), std::string(100, '1'),
                                                      std::string(300, 'S'));
                  }},
        Malformed{"ConfigPortNotANumber", same,
                  [](const Bytes &) { return vudpeer::queryConfigResp("127.0.0.1", "15x", "SA1"); }},
        Malformed{"ConfigAnotherVerb", same,
                  [](const Bytes &) { return vudpeer::frameVerb(0x1F, Bytes(25, 0)); }},
        Malformed{"ConfigCutShort", same,
                  [](const Bytes &cf) { return Bytes(cf.begin(), cf.begin() + 30); }}),
    [](const ::testing::TestParamInfo<Malformed> &i) { return std::string(i.param.name); });

// The class of 7 sends backups to the agent.
S_mclass *lanFreeClass(policyObject_t *, uint32_t number, psqCallType) {
    static baCopyGroup lanFree{}, plain{};
    static S_mclass lf{}, pl{};
    lanFree.babLanFreeDest = 1;
    lf.mcNum = 7;
    lf.baCG = &lanFree;
    pl.mcNum = 3;
    pl.baCG = &plain;
    return number == 7 ? &lf : &pl;
}

// An agent that answers the first session (where the server is) and then
// stalls in the sign-on of the second, taken when a transaction goes
// LAN-free: the proxy gives up on it within its minute and the
// transaction goes to the server, as with an agent that cannot be reached.
TEST_F(HostileAgentProxy, AnAgentSilentInItsSignOnLeavesTheTransactionToTheServer) {
    auto *policy = static_cast<policyObject_t *>(GvsAnchorP->slot[0]);
    auto saved = policy->psqGetMC_N;
    policy->psqGetMC_N = lanFreeClass;
    // The script outlives the test's body: what it uses is its own.
    auto seen = std::make_shared<std::promise<bool>>();
    std::future<bool> closed = seen->get_future();
    Bytes identity = agentIdentity(), config = goodConfig();
    ASSERT_TRUE(agent.start([=](int n, HostileLink &link) {
        if (n == 1) {
            vudpeer::answerAsAgent(link, identity, config);
            return;
        }
        if (n == 2)
            seen->set_value(link.readUntil(0x1D) && link.write(identity) &&
                           link.readUntil(0x1B) && link.closedByProxy(20000));
    }));
    ASSERT_NO_FATAL_FAILURE(logon());
    auto start = Clock::now();
    send(header(0x12));
    send(VerbBytes(0xC6, 40).u32(17, 1).u32(21, 7).bytes());
    send(VerbBytes(0x13, 6).u8(4, 1).bytes());
    EXPECT_EQ(0x13u, code(recv()));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    policy->psqGetMC_N = saved;
    EXPECT_TRUE(closed.get()) << "the proxy still waits for the agent";
    EXPECT_EQ((std::vector<uint32_t>{0x1D, 0x1A, 0x1B, 0x12, 0xC6, 0x13}), peers.serverCodes());
    send(header(0x14));
    EXPECT_TRUE(LanFreePeers::waitFor(peers.server, vudpeer::kSignOff, 10000));
}

// An agent that ends a LAN-free transaction and then cuts its connection,
// half a verb sent or none: the next LAN-free transaction still gets its
// answer, from a fresh logon at the agent.
TEST_F(HostileAgentProxy, AnAgentGoneBetweenTransactionsLeavesTheNextOneAnAnswer) {
    struct Case {
        const char *name;
        Bytes tail; // sent after the EndTxn, before the cut
    } cases[] = {{"cut", {}}, {"half a verb", {0x00, 0x20, 0x07, 0xA5, 1, 2, 3}}};
    size_t done = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Bytes> reply = {vudpeer::frameVerb(0x13, {1, 0})};
        if (!k.tail.empty())
            reply.push_back(k.tail);
        reply.push_back(Bytes{}); // the cut
        peers.agent.setReply(0x13, reply);
        if (std::string(k.name) == "cut") {
            agentPort = peers.agent.port4();
            auto *policy = static_cast<policyObject_t *>(GvsAnchorP->slot[0]);
            policy->psqGetMC_N = lanFreeClass;
            ASSERT_NO_FATAL_FAILURE(logon());
        }
        for (int txn = 0; txn < 2; txn++) {
            auto start = Clock::now();
            send(header(0x12));
            send(VerbBytes(0xC6, 40).u32(17, 1).u32(21, 7).bytes());
            send(VerbBytes(0x13, 6).u8(4, 1).bytes());
            EXPECT_EQ(0x13u, code(recv())) << txn;
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << txn;
            // The proxy learns of the cut from its listener: a transaction
            // placed before that goes to the dead connection and ends the
            // session with an error (left as it is).
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // Each went to the agent, each on a logon of its own.
        done += 2;
        EXPECT_EQ(done, LanFreePeers::verbsOf(peers.agent, 0xC6).size());
        EXPECT_EQ(1 + (int)done, peers.agent.sessionsAccepted());
        EXPECT_TRUE(LanFreePeers::verbsOf(peers.server, 0xC6).empty());
    }
    send(header(0x14));
    EXPECT_TRUE(LanFreePeers::waitFor(peers.server, vudpeer::kSignOff, 10000));
    EXPECT_TRUE(proxyEnds(10000));
}

// An agent that asks for no password (so its logon passes without the
// challenge), takes a LAN-free transaction and then, while the client's
// next transaction is at the server and the server has not voted yet,
// sends an EndTxn of its own with a commit vote.  That vote must not reach
// the client: only the server decides that transaction.
TEST_F(HostileAgentProxy, AnAgentCannotVoteOnATransactionAtTheServer) {
    auto *policy = static_cast<policyObject_t *>(GvsAnchorP->slot[0]);
    auto saved = policy->psqGetMC_N;
    policy->psqGetMC_N = lanFreeClass;
    peers.agentSignOn.authentication = 0;
    // The server's vote on the transaction it gets is abort, after a stall.
    peers.server.setReply(0x13, {vudpeer::frameVerb(0x13, {2, 0})});
    peers.server.setMisbehaviour(0x13, vudpeer::Misbehaviour::Stall);
    Bytes identity = agentIdentity(), config = goodConfig();
    Bytes signOnE = peers.agentSignOn.signOnEResp(), signOn = peers.agentSignOn.signOnResp();
    auto inject = std::make_shared<std::promise<void>>();
    std::shared_future<void> now = inject->get_future().share();
    auto injected = std::make_shared<std::promise<bool>>();
    std::future<bool> sent = injected->get_future();
    const Bytes commit = vudpeer::frameVerb(0x13, {1, 0});
    ASSERT_TRUE(agent.start([=](int n, HostileLink &link) {
        if (n == 1) {
            vudpeer::answerAsAgent(link, identity, config);
            return;
        }
        if (n != 2)
            return;
        bool ok = link.readUntil(0x1D) && link.write(identity) && link.readUntil(0x1B) &&
                  link.write(signOnE) && link.write(signOn) && link.readUntil(0x13) &&
                  link.write(commit);
        if (ok && now.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
            ok = link.write(commit);
        injected->set_value(ok);
        link.closedByProxy(20000);
    }));
    ASSERT_NO_FATAL_FAILURE(logon());
    // The LAN-free transaction, answered by the agent.
    send(header(0x12));
    send(VerbBytes(0xC6, 40).u32(17, 1).u32(21, 7).bytes());
    send(VerbBytes(0x13, 6).u8(4, 1).bytes());
    EXPECT_EQ(0x13u, code(recv()));
    // A transaction of a class that goes to the server, which stalls.
    send(header(0x12));
    send(VerbBytes(0xC6, 40).u32(17, 1).u32(21, 3).bytes());
    send(VerbBytes(0x13, 6).u8(4, 1).bytes());
    ASSERT_TRUE(peers.server.waitForStall(std::chrono::seconds(10)));
    inject->set_value();
    EXPECT_TRUE(sent.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peers.server.setMisbehaviour(0x13, vudpeer::Misbehaviour::None);
    peers.server.release();
    // The server's own vote is the client's next verb.
    std::vector<uint8_t> vote = recv();
    ASSERT_EQ(0x13u, code(vote));
    EXPECT_EQ(2, vote[4]) << "the agent's commit reached the client";
    policy->psqGetMC_N = saved;
    send(header(0x14));
    EXPECT_TRUE(LanFreePeers::waitFor(peers.server, vudpeer::kSignOff, 10000));
}

// The client acts for node TARGET at the server and ends it there again:
// no transaction goes to the agent in TARGET's name afterwards, whether the
// agent was logged on for TARGET before the end or first logs on after it.
TEST_F(HostileAgentProxy, AProxyNodeEndedAtTheServerEndsItForTheAgent) {
    auto serverProxy = vudpeer::installProxyHandlers(peers.server);
    auto agentProxy = vudpeer::installProxyHandlers(peers.agent);
    auto *policy = static_cast<policyObject_t *>(GvsAnchorP->slot[0]);
    auto saved = policy->psqGetMC_N;
    policy->psqGetMC_N = lanFreeClass;
    agentPort = peers.agent.port4();
    ASSERT_NO_FATAL_FAILURE(logon());
    auto lanFreeTxn = [&] {
        send(header(0x12));
        send(VerbBytes(0xC6, 40).u32(17, 1).u32(21, 7).bytes());
        send(VerbBytes(0x13, 6).u8(4, 1).bytes());
        EXPECT_EQ(0x13u, code(recv()));
    };
    auto begin = [&] {
        send(VerbBytes(0x31100, 31).u8(12, 1).field(13, "TARGET").field(17, "Linux").bytes());
        EXPECT_EQ(0x31200u, code(recv()));
    };
    auto end = [&] {
        send(VerbBytes(0x31300, 25).u8(12, 1).bytes());
        EXPECT_EQ(0x31200u, code(recv()));
    };
    // Begun and ended before the agent's first logon: the logon asks the
    // agent for no proxy.
    begin();
    end();
    lanFreeTxn();
    EXPECT_EQ(0, agentProxy->begins());
    EXPECT_EQ(1u, LanFreePeers::verbsOf(peers.agent, 0xC6).size());
    // Begun while the agent is logged on as the node itself: the agent
    // would store TARGET's objects under the node's name; the transaction
    // goes to the server instead.
    begin();
    lanFreeTxn();
    EXPECT_EQ(1u, LanFreePeers::verbsOf(peers.agent, 0xC6).size());
    EXPECT_EQ(1u, LanFreePeers::verbsOf(peers.server, 0xC6).size());
    end();
    EXPECT_EQ(2, serverProxy->ends());
    policy->psqGetMC_N = saved;
    send(header(0x14));
    EXPECT_TRUE(LanFreePeers::waitFor(peers.server, vudpeer::kSignOff, 10000));
}

// Everything traced, verb details and the connections' bytes included,
// over a logon and a LAN-free transaction with the password challenge at
// the agent: the client's password shows nowhere, in any case or in hex.
// The trace is switched on before any thread of the test runs and off
// after the last has ended.
class TracedProxy : public HostileAgentProxy {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, mkdtemp(dir));
        file = std::string(dir) + "/trace.out";
        ASSERT_EQ(0, new_TraceObject(ctCLSpaceMGT, 0, nullptr));
        ASSERT_EQ(0, trBegin(file.c_str(), 0));
        trEnable("-PREFIX -TIMESTAMP ALL", 1);
        HostileAgentProxy::SetUp();
    }
    void TearDown() override {
        HostileAgentProxy::TearDown();
        trEnable("-ALL", 1);
        trReset(1);
        delete_TraceObject();
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        std::string t = text.str();
        unlink(file.c_str());
        rmdir(dir);
        EXPECT_GT(t.size(), 1000u);
        for (char &ch : t)
            ch = (char)tolower((unsigned char)ch);
        EXPECT_EQ(std::string::npos, t.find(password));
        for (const char *hex : {"7a717365", "5a515345", "7a 71 73 65", "5a 51 53 45"})
            EXPECT_EQ(std::string::npos, t.find(hex)) << hex;
    }
    char dir[32] = "/tmp/lanfree_trace_XXXXXX";
    std::string file;
    const std::string password = "zqsesame7";
};

TEST_F(TracedProxy, NoTraceShowsTheClientsPassword) {
    peers.agentSignOn.nodePassword = password;
    agentPort = peers.agent.port4();
    auto *policy = static_cast<policyObject_t *>(GvsAnchorP->slot[0]);
    auto saved = policy->psqGetMC_N;
    policy->psqGetMC_N = lanFreeClass;
    ASSERT_NO_FATAL_FAILURE(logon(password));
    send(header(0x12));
    send(VerbBytes(0xC6, 40).u32(17, 1).u32(21, 7).bytes());
    send(VerbBytes(0x13, 6).u8(4, 1).bytes());
    EXPECT_EQ(0x13u, code(recv()));
    send(header(0x14));
    EXPECT_TRUE(LanFreePeers::waitFor(peers.server, vudpeer::kSignOff, 10000));
    EXPECT_TRUE(proxyEnds(10000));
    policy->psqGetMC_N = saved;
    // The transaction went LAN-free: the challenge was run.
    EXPECT_EQ(1u, LanFreePeers::verbsOf(peers.agent, 0xC6).size());
}

} // namespace
