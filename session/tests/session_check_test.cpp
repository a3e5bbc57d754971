// Keeping a session: the check before an operation, the reopen of a lost
// connection with its callback steps, and a new sign-on under another node,
// against the storage-server test peer over loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/memory_pools.h"
#include "options/policy.h"
#include "options/tests/wire_items.h"
#include "platform/threads.h"
#include "session/comm_method.h"
#include "session/comm_object.h"
#include "session/connection_info.h"
#include "session/logon.h"
#include "session/node_password.h"
#include "session/password_access.h"
#include "session/server_prompted.h"
#include "session/session_check.h"
#include "session/session_control.h"
#include "session/session_object.h"
#include "session/tests/logged_test_dir.h"
#include "session/tests/logon_fixture.h"
#include "testing/peer/peer_proxy.h"

using namespace vudpeer;
using sesstest::script;

namespace {

// The steps a reopen callback saw, and what it answers at each.
struct Steps {
    std::vector<int> seen;
    std::vector<std::string> texts;
    int stopAt = 0; // the step answered with stopWith
    int stopWith = 0;
};

int recordSteps(Sess_o *, uint8_t step, void *data, char *text) {
    auto *steps = static_cast<Steps *>(data);
    steps->seen.push_back(step);
    if (step == REOPEN_STEP_WAIT)
        steps->texts.emplace_back(text);
    return step == steps->stopAt ? steps->stopWith : REOPEN_GO_ON;
}

class SessionCheck : public sesstest::LogonFixture {
protected:
    Sess_o *signedOn() {
        Sess_o *s = newSession();
        sessions.push_back(s);
        EXPECT_EQ(0, Logon(s));
        return s;
    }
};

// With the catalogue and the error log open: the reopen's warning reaches
// the log (the informational "back again" stays out of it), and the connection information carries the catalogue's texts.
class SessionCheckLogged : public SessionCheck, public sesstest::LoggedTestDir {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(openLogs("/tmp/session_check_XXXXXX", "SESSION"));
        SessionCheck::SetUp();
    }
    void TearDown() override {
        SessionCheck::TearDown();
        closeLogs();
    }
};

TEST_F(SessionCheck, IsConnectedFollowsThePeer) {
    Sess_o *s = signedOn();
    EXPECT_TRUE(IsConnected(s));
    peer.dropSessions();
    EXPECT_FALSE(IsConnected(s));
    EXPECT_NE(sSignedOn, s->state);
}

// A killed connection comes back through ReopenSess: step 1, a step 2 for
// each second of each interval (the first attempt is refused), step 4.
TEST_F(SessionCheck, ReopenSessBringsAKilledConnectionBack) {
    Sess_o *s = signedOn();
    options->commrestartduration = 1;
    options->commrestartinterval = 1;
    peer.dropSessions();
    peer.refuseConnections(1);
    Steps steps;
    EXPECT_EQ(0, ReopenSess(s, recordSteps, &steps));
    EXPECT_EQ((std::vector<int>{1, 2, 2, 4}), steps.seen);
    ASSERT_EQ(2u, steps.texts.size());
    EXPECT_EQ("00:00:01", steps.texts[0]);
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_EQ(1u, s->sessGetUint32(46));
    EXPECT_EQ(1, peer.sessionsRefused());
    EXPECT_TRUE(IsConnected(s));
}

TEST_F(SessionCheck, ReopenSessIsOffWithARestartDurationOfZero) {
    Sess_o *s = signedOn();
    options->commrestartduration = 0;
    peer.dropSessions();
    Steps steps;
    EXPECT_EQ(500, ReopenSess(s, recordSteps, &steps));
    EXPECT_TRUE(steps.seen.empty());
    EXPECT_EQ(1, peer.sessionsAccepted());
}

// A provider of server-prompted connections in prompted mode turns both
// retry loops off: no step, no new connection, 500.  One that is installed
// but not prompted, or none at all, leaves the reopen as it is.
int promptedFlag(void *anchor) { return *static_cast<int *>(anchor); }

TEST_F(SessionCheck, AServerPromptedProviderTurnsTheReopenOff) {
    Sess_o *s = signedOn();
    options->commrestartduration = 1;
    options->commrestartinterval = 1;
    int prompted = 1;
    sessPromptedProvider_t provider{promptedFlag, &prompted};
    sessSetPromptedProvider(&provider);
    EXPECT_EQ(1, sessServerPrompted());
    peer.dropSessions();
    peer.refuseConnections(100);
    Steps reopen, check;
    EXPECT_EQ(500, ReopenSess(s, recordSteps, &reopen));
    EXPECT_EQ(500, CheckSession2(s, SESS_NO_POLICY, recordSteps, &check));
    EXPECT_TRUE(reopen.seen.empty());
    EXPECT_TRUE(check.seen.empty());
    EXPECT_EQ(1, peer.sessionsAccepted());

    // Prompted mode off: the retries run again (here until the callback
    // stops the wait).
    prompted = 0;
    EXPECT_EQ(0, sessServerPrompted());
    Steps off;
    off.stopAt = REOPEN_STEP_WAIT;
    off.stopWith = 9;
    EXPECT_EQ(9, CheckSession2(s, SESS_NO_POLICY, recordSteps, &off));
    EXPECT_EQ((std::vector<int>{1, 2}), off.seen);

    // Without a provider the session comes back once the peer accepts again.
    sessSetPromptedProvider(nullptr);
    EXPECT_EQ(0, sessServerPrompted());
    peer.refuseConnections(0);
    Steps none;
    EXPECT_EQ(0, ReopenSess(s, recordSteps, &none));
    EXPECT_EQ((std::vector<int>{1, 2, 4}), none.seen);
    EXPECT_EQ(sSignedOn, s->state);
}

// A callback that stops the wait ends the retries with its value; ReopenSess
// still tells it that it gave up, CheckSession2 does not.
TEST_F(SessionCheck, ACallbackThatStopsTheWaitEndsTheRetries) {
    Sess_o *s = signedOn();
    options->commrestartduration = 1;
    options->commrestartinterval = 1;
    peer.dropSessions();
    Steps steps;
    steps.stopAt = REOPEN_STEP_WAIT;
    steps.stopWith = 7;
    EXPECT_EQ(7, ReopenSess(s, recordSteps, &steps));
    EXPECT_EQ((std::vector<int>{1, 2, 5}), steps.seen);

    // CheckSession2 reaches its retries only when the check itself fails
    // on the connection: the peer refuses every connection meanwhile.
    peer.refuseConnections(100);
    Steps again;
    again.stopAt = REOPEN_STEP_WAIT;
    again.stopWith = 9;
    EXPECT_EQ(9, CheckSession2(s, SESS_NO_POLICY, recordSteps, &again));
    EXPECT_EQ((std::vector<int>{1, 2}), again.seen);
}

TEST_F(SessionCheck, CheckSessionSignsALostSessionOnAgain) {
    Sess_o *s = signedOn();
    EXPECT_EQ(0, CheckSession(s, SESS_NO_POLICY));
    EXPECT_EQ(1, peer.sessionsAccepted());
    peer.dropSessions();
    EXPECT_EQ(0, CheckSession(s, SESS_NO_POLICY));
    EXPECT_EQ(2, peer.sessionsAccepted());
    EXPECT_EQ(sSignedOn, s->state);
}

TEST_F(SessionCheck, ALostSessionThatCannotBeReachedGivesTheFailure) {
    Sess_o *s = signedOn();
    peer.dropSessions();
    peer.refuseConnections(100);
    int rc = CheckSession(s, SESS_NO_POLICY);
    EXPECT_LT(rc, -49);
    EXPECT_NE(sSignedOn, s->state);
}

// The as-node reports (kind 13) the login callback received: name and code.
std::vector<std::pair<std::string, int>> asNodeReports;

int recordAsNode(uint16_t kind, loginStruct_t *login) {
    if (kind == SC_LOGIN_AS_NODE)
        asNodeReports.emplace_back(login->slot[0].text ? login->slot[0].text : "",
                                   login->slot[1].i32);
    return sesstest::scriptedLogin(kind, login);
}

// A session that acts for NODEB on a server that knows proxies.
class ProxyCheck : public SessionCheck {
protected:
    void SetUp() override {
        SessionCheck::SetUp();
        setCapability(server.server.funcMap, SC_CAP_PROXY);
        proxy = installProxyHandlers(peer);
        asNodeReports.clear();
        scSetLoginCallback(recordAsNode);
    }
    Sess_o *actingForNodeB() {
        Sess_o *s = signedOn();
        s->sessSetString(75, "NODEB");
        EXPECT_EQ(1, s->sessGetBool(73));
        return s;
    }
    int verbs(uint32_t code) const {
        int n = 0;
        for (const ReceivedVerb &v : peer.received())
            n += v.code == code;
        return n;
    }
    std::shared_ptr<ProxyServer> proxy;
};

// The check begins the proxy: the session then names the as-node, the
// server's sign-on values for it are taken, the person hears of it, and a
// shadow copy keeps the node's own options.
TEST_F(ProxyCheck, CheckSessionBeginsTheProxyForTheAsNode) {
    ProxyAnswer answer;
    answer.platform = "PROXYPLAT";
    answer.affinity = 0x4242;
    answer.dedup = 1;
    answer.txnGroupLimit = 77;
    proxy->setAnswer(answer);
    Sess_o *s = actingForNodeB();
    s->sessSetUint16(87, 0x1717);
    ASSERT_EQ(0, CheckSession(s, SESS_NO_POLICY));
    EXPECT_EQ(1, s->sessGetBool(74));
    EXPECT_EQ(0, s->sessGetBool(73));
    EXPECT_EQ("NODEB", proxy->actingFor(1));
    EXPECT_EQ("Linux86", proxy->lastPlatform());
    EXPECT_EQ(0x1717, proxy->lastAffinity());
    EXPECT_STREQ("NODEB", s->sessGetString(5));
    EXPECT_STREQ("NODEB", s->sessGetString(38));
    EXPECT_STREQ("PROXYPLAT", s->sessGetString(35));
    EXPECT_EQ(0x4242, s->sessGetUint16(87));
    EXPECT_EQ(77, s->sessGetUint16(25));
    EXPECT_EQ(1, s->sessGetUint8(96));
    EXPECT_NE(nullptr, s->shadowOptions);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"NODEB", 0}}), asNodeReports);

    // A second check with nothing changed sends nothing more.
    ASSERT_EQ(0, CheckSession(s, SESS_NO_POLICY));
    EXPECT_EQ(1, proxy->begins());
    EXPECT_EQ(0, proxy->ends());

    // The as-node dropped: the proxy ends, the node's options come back
    // from the shadow copy, and the session is its own node again.
    const uint64_t saved = s->shadowOptions->txnbytelimit;
    options->txnbytelimit = saved + 1; // a value the proxied node's options changed
    s->sessSetString(75, "");
    EXPECT_EQ(1, s->sessGetBool(73));
    ASSERT_EQ(0, CheckSession(s, SESS_NO_POLICY));
    EXPECT_EQ(1, proxy->ends());
    EXPECT_EQ("", proxy->actingFor(1));
    EXPECT_EQ(0, s->sessGetBool(74));
    EXPECT_EQ(0, s->sessGetBool(73));
    EXPECT_EQ(nullptr, s->shadowOptions);
    EXPECT_EQ(saved, options->txnbytelimit);
    EXPECT_STREQ("NODEA", s->sessGetString(5));
    EXPECT_STREQ("NODEA", s->sessGetString(38));
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"NODEB", 0}, {"NODEA", 0}}),
              asNodeReports);
    EXPECT_EQ(sSignedOn, s->state);
}

// A lost connection ends the proxy with it; the check signs on again and
// begins the proxy anew, with a fresh shadow copy of the node's options.
TEST_F(ProxyCheck, ALostConnectionGetsItsProxyBack) {
    Sess_o *s = actingForNodeB();
    ASSERT_EQ(0, CheckSession(s, SESS_NO_POLICY));
    const uint64_t own = options->txnbytelimit;
    options->txnbytelimit = own + 1; // changed while acting for NODEB
    peer.dropSessions();
    ASSERT_EQ(0, CheckSession(s, SESS_NO_POLICY));
    EXPECT_EQ(2, peer.sessionsAccepted());
    EXPECT_EQ(2, proxy->begins());
    EXPECT_EQ(0, proxy->ends());
    EXPECT_EQ("NODEB", proxy->actingFor(2));
    EXPECT_EQ(1, s->sessGetBool(74));
    ASSERT_NE(nullptr, s->shadowOptions);
    EXPECT_EQ(own, s->shadowOptions->txnbytelimit);
    EXPECT_EQ(own, options->txnbytelimit);
}

// Refusals: the server's operation result + 5701, a proxy on a cluster
// node, a server without proxies; each closes the session and logs 1662.
TEST_F(ProxyCheck, ARefusedProxyFailsTheCheck) {
    struct Case {
        const char *name;
        uint16_t beginRc;
        bool cluster;
        bool noCapability;
        int expected;
    } const cases[] = {
        {"server refuses", 3, false, false, 5704},
        {"cluster node", 0, true, false, SC_RC_PROXY_ON_CLUSTER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxy->setBeginResult(c.beginRc);
        options->clusternode = c.cluster;
        Sess_o *s = actingForNodeB();
        EXPECT_EQ(c.expected, CheckSession(s, SESS_NO_POLICY));
        EXPECT_EQ(0, s->sessGetBool(74));
        EXPECT_EQ(0, s->sessGetBool(73));
        EXPECT_EQ(nullptr, s->shadowOptions);
        EXPECT_EQ(sUninit, s->state);
    }
    options->clusternode = 0;
    EXPECT_EQ(1, proxy->begins()); // the cluster node asked for nothing
}

// ReopenSess ends the proxy with the lost connection and begins it again
// on the reopened one; a refused begin is the reopen's result.
TEST_F(ProxyCheck, ReopenSessBeginsTheProxyAgain) {
    Sess_o *s = actingForNodeB();
    ASSERT_EQ(0, CheckSession(s, SESS_NO_POLICY));
    options->commrestartduration = 1;
    options->commrestartinterval = 0;
    peer.dropSessions();
    Steps steps;
    ASSERT_EQ(0, ReopenSess(s, recordSteps, &steps));
    EXPECT_EQ(1, s->sessGetBool(74));
    EXPECT_EQ("NODEB", proxy->actingFor(2));
    EXPECT_EQ(2, proxy->begins());

    proxy->setBeginResult(9);
    peer.dropSessions();
    Steps refused;
    EXPECT_EQ(5710, ReopenSess(s, recordSteps, &refused));
    EXPECT_EQ(REOPEN_STEP_GIVEN_UP, refused.seen.back());
    EXPECT_EQ(0, s->sessGetBool(74));
}

// A password change closes the session, and with it the proxy; after the
// new sign-on the session acts for the as-node again.
TEST_F(ProxyCheck, APasswordChangeBeginsTheProxyAgain) {
    Sess_o *s = actingForNodeB();
    ASSERT_EQ(0, CheckSession(s, SESS_NO_POLICY));
    authorise(1);
    char old[] = "secret", fresh[] = "changed2";
    ASSERT_EQ(0, NewPassword(s, old, fresh));
    EXPECT_EQ("CHANGED2", logon.account("NODEA").password);
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_EQ(1, s->sessGetBool(74));
    EXPECT_EQ(2, proxy->begins());
    EXPECT_EQ("NODEB", proxy->actingFor(peer.sessionsAccepted()));
}

// The policy set after the check: the server's options and then the
// policy set of the node the session works for; a policy query the server
// refuses logs the session off.
TEST_F(ProxyCheck, CheckSessionLoadsThePolicySet) {
    using namespace wireitems;
    Bytes items = cat({text(2010, "STANDARD_DOM"), text(2020, "ACTIVE_PS"), text(2040, "GOLD"),
                       u32(2050, 7), u32(2060, 99), u16(2070, 30), u16(2080, 365),
                       item(3000, cat({text(3010, "GOLD"), u32(3020, 7)}))});
    txn->setPolicySet({items});
    Sess_o *s = signedOn();
    ASSERT_EQ(0, CheckSession(s, SESS_LOAD_POLICY));
    EXPECT_EQ(1, verbs(0xA2)); // OptQry
    EXPECT_EQ((std::vector<std::string>{"NODEA"}), txn->policyQueries());
    PolicySet *set = s->policy->psqGetPolHdr(s->policy, psqOwnNode);
    ASSERT_NE(nullptr, set);
    EXPECT_STREQ("STANDARD_DOM", set->domainName);
    EXPECT_STREQ("GOLD", set->defMCName);
    EXPECT_EQ(7u, set->defMCNum);

    // Acting for NODEB, the policy set is NODEB's.
    s->sessSetString(75, "NODEB");
    ASSERT_EQ(0, CheckSession(s, SESS_LOAD_POLICY));
    EXPECT_EQ((std::vector<std::string>{"NODEA", "NODEB"}), txn->policyQueries());

    // Without policy loading nothing is asked.
    ASSERT_EQ(0, CheckSession(s, SESS_NO_POLICY));
    EXPECT_EQ(2u, txn->policyQueries().size());

    txn->setPolicySet({}, {2, 2});
    EXPECT_EQ(188, CheckSession(s, SESS_LOAD_POLICY));
    EXPECT_NE(sSignedOn, s->state);
}

// The in-process virtual server of a LAN-free path whose storage agent is
// gone: it accepts each connection and ends it at once.
class GoneAgent {
public:
    GoneAgent() {
        psSetThreadMode(1);
        pool_ = VUDP_CREATE(64);
        listener_ = commNewCommMethod(pool_);
        commLoad(listener_, 5);
        commSetCommOption(listener_, 0, const_cast<char *>("VS_LANFreeMode"));
        started_ = commInitInbound(listener_, 0) == 0;
        if (started_)
            thread_ = std::thread([this] {
                for (;;) {
                    Comm_p *end = commNewCommMethod(pool_);
                    commLoad(end, 5);
                    if (commAcceptInbound(listener_, &end, 0, 0, 0) != 0)
                        break;
                    accepted_++;
                    commClose(end);
                }
            });
    }
    ~GoneAgent() {
        if (started_) {
            commTerminateInbound(listener_);
            thread_.join();
        }
        // The in-process method's end stops the process's virtual server,
        // whose threads need threading on until they are gone.
        commGlobalTerminate();
        commInitGlobalFuncTable();
        VUDP_DESTROY(pool_);
        psSetThreadMode(0);
    }
    bool started() const { return started_; }
    int accepted() const { return accepted_; }

private:
    int pool_ = 0;
    Comm_p *listener_ = nullptr;
    bool started_ = false;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A LAN-free session whose storage agent is gone signs on over the direct
// path; the server hears of the failed path once, however often the check
// runs.
TEST_F(SessionCheckLogged, ALanFreeSessionWithoutItsAgentTakesTheDirectPath) {
    GoneAgent agent;
    ASSERT_TRUE(agent.started());
    server.eventVector[6] |= 0x80; // event 14048
    options->enablelanfree = 1;
    Sess_o *s = newSession();
    sessions.push_back(s);
    ASSERT_EQ(1, s->sessGetUint8(61));
    EXPECT_EQ(0, CheckAndSwitchSession(s, SESS_NO_POLICY, 0)); // a LAN-free parent: nothing
    EXPECT_EQ(0, peer.sessionsAccepted());
    EXPECT_EQ(0, CheckAndSwitchSession(s, SESS_NO_POLICY, 1));
    EXPECT_EQ(0, s->sessGetUint8(61));
    EXPECT_EQ(1, s->sessGetBool(88));
    EXPECT_EQ(sSignedOn, s->state);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(0, CheckAndSwitchSession(s, SESS_NO_POLICY, 0));
    EXPECT_EQ(0, s->sessGetUint8(61));
    EXPECT_EQ(sSignedOn, s->state);
    size_t events = 0;
    for (const ReceivedVerb &v : peer.received())
        events += v.code == 0xE0;
    EXPECT_EQ(1u, events);
    EXPECT_EQ(3, agent.accepted());
    EXPECT_NE(std::string::npos, errorLog().find("QRM9201W")) << errorLog();
}

// COMMRESTARTDURATION 9999 retries without end: every refused attempt is
// followed by another interval until the callback stops it.
TEST_F(SessionCheck, ARestartDurationOf9999RetriesUntilTheCallbackStops) {
    Sess_o *s = signedOn();
    options->commrestartduration = 9999;
    options->commrestartinterval = 1;
    peer.dropSessions();
    peer.refuseConnections(1000);
    struct Count {
        std::vector<int> seen;
        int waits = 0;
    } count;
    auto stopAtThird = [](Sess_o *, uint8_t step, void *data, char *) -> int {
        auto *c = static_cast<Count *>(data);
        c->seen.push_back(step);
        return step == REOPEN_STEP_WAIT && ++c->waits == 3 ? 33 : REOPEN_GO_ON;
    };
    EXPECT_EQ(33, ReopenSess(s, stopAtThird, &count));
    EXPECT_EQ((std::vector<int>{1, 2, 2, 2, 5}), count.seen);
    EXPECT_EQ(2, peer.sessionsRefused());
}

// The object-set session takes the authentication state and the password
// and goes over the in-process method; it has password-file access of its
// own only when ENCRYPTKEY is save (1), which keeps its key in that file.
TEST_F(SessionCheck, TheObjectSetSessionCopiesTheAuthenticationState) {
    Sess_o *s = signedOn();
    s->sessSetBool(55, 1);
    s->sessSetUint8(54, 3);
    options->passwordaccess = PSWD_ACCESS_GENERATE;
    authorise(1);
    for (int32_t encryptKey : {0, 1}) {
        SCOPED_TRACE(encryptKey);
        options->encryptkey = encryptKey;
        Sess_o *vs = CreateVSSession(s);
        ASSERT_NE(nullptr, vs);
        sessions.push_back(vs);
        EXPECT_EQ(PSWD_ACCESS_GENERATE, options->passwordaccess);
        EXPECT_EQ(encryptKey == 1, vs->pswdFI != nullptr);
        EXPECT_EQ(5, vs->sessGetUint16(26));
        EXPECT_EQ(2, vs->sessGetUint8(61));
        EXPECT_EQ(1, vs->sessGetBool(55));
        EXPECT_EQ(3, vs->sessGetUint8(54));
        EXPECT_EQ(s->sessGetUint8(56), vs->sessGetUint8(56));
        EXPECT_STREQ("NODEA", vs->sessGetString(57));
        EXPECT_STREQ(s->password, vs->password);
    }
    options->passwordaccess = 0;
}

int newNode(uint16_t kind, loginStruct_t *login) {
    script.calls.emplace_back(kind, 0);
    if (kind == SC_LOGIN_PSWD_PROMPT)
        return 137;
    if (kind == SC_LOGIN_NODE_USER) {
        std::snprintf(login->slot[0].text, SC_TEXT_BUFFER, "%s", script.prompted.c_str());
        std::snprintf(login->slot[2].text, SC_TEXT_BUFFER, "%s", script.expiredNew.c_str());
    }
    return 0;
}

// LogonNewSession: refused without the right to the password (never 0),
// 58 from a server that cannot sign on a user id, and otherwise a new
// sign-on under the node given; a failed one puts the old node back.
TEST_F(SessionCheck, LogonNewSessionSignsOnUnderAnotherNode) {
    Sess_o *s = signedOn();
    options->passwordaccess = PSWD_ACCESS_GENERATE;
    authorise(0);
    EXPECT_NE(0, LogonNewSession(s));
    EXPECT_EQ(1, script.reasons(SC_REASON_NO_CHANGE));
    options->passwordaccess = 0;

    EXPECT_EQ(58, LogonNewSession(s));

    setCapability(server.server.funcMap, 10);
    s->sessSetBool(55, 1);
    s->sessClose();
    ASSERT_EQ(0, Logon(s));
    logon.setAccount("NODEB", {"bpass", false, false});
    scSetLoginCallback(newNode);
    script.prompted = "nodeb";
    script.expiredNew = "wrong";
    EXPECT_EQ(137, LogonNewSession(s));
    EXPECT_STREQ("NODEA", options->nodename);
    EXPECT_EQ(0, options->virtualNodeSet);

    script.expiredNew = "bpass";
    EXPECT_EQ(0, LogonNewSession(s));
    EXPECT_STREQ("NODEB", options->nodename);
    EXPECT_STREQ("NODEB", s->sessGetString(57));
    EXPECT_EQ(1, options->virtualNodeSet);
    EXPECT_EQ(sSignedOn, s->state);

    script.prompted = "";
    EXPECT_EQ(407, LogonNewSession(s));
}

TEST_F(SessionCheckLogged, AReopenIsLogged) {
    Sess_o *s = signedOn();
    options->commrestartduration = 1;
    peer.dropSessions();
    Steps steps;
    ASSERT_EQ(0, ReopenSess(s, recordSteps, &steps));
    std::string log = errorLog();
    EXPECT_NE(std::string::npos, log.find("QRM1809W")) << log;
    EXPECT_EQ(std::string::npos, log.find("QRM1811E")) << log;
}

struct SeenInfo {
    std::string status, server, level, authority, node;
    int calls = 0;
};
SeenInfo seenInfo;

int captureInfo(uint16_t kind, loginStruct_t *login) {
    if (kind != SC_LOGIN_CONN_INFO)
        return 0;
    auto *info = static_cast<scConnectionInfo_t *>(login->slot[0].ptr);
    seenInfo.calls++;
    seenInfo.status = info->status;
    seenInfo.server = info->serverName;
    seenInfo.level = info->serverLevel ? info->serverLevel : "";
    seenInfo.authority = info->authority ? info->authority : "";
    seenInfo.node = info->node;
    return 0;
}

TEST_F(SessionCheckLogged, ConnectionInfoDescribesTheSession) {
    Sess_o *s = signedOn();
    scSetLoginCallback(captureInfo);
    seenInfo = {};
    ConnectionInfo(s);
    EXPECT_EQ(1, seenInfo.calls);
    EXPECT_EQ("", seenInfo.status);
    EXPECT_EQ("PEERSRV", seenInfo.server);
    EXPECT_NE(std::string::npos, seenInfo.level.find("6.2.0.0")) << seenInfo.level;
    EXPECT_FALSE(seenInfo.authority.empty());
    EXPECT_EQ("NODEA", seenInfo.node);

    s->sessClose();
    seenInfo = {};
    ConnectionInfo(s);
    EXPECT_EQ("NOT CONNECTED", seenInfo.status);
    EXPECT_EQ("", seenInfo.server);
    EXPECT_EQ("", seenInfo.level);
}

} // namespace
