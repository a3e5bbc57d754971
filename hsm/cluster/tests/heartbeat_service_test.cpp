// The responsiveness service over a fake transport and clock: misses and
// failure, the handling of requests by state, peer-fail reports, the peer
// table, and three services wired together that join, ping, fail and
// recover.  The loop's passes are driven by the tests; the thread itself is
// started only where its start, leave and stop are the subject.
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/text_exception.h"
#include "hsm/cluster/responsiveness_service.h"
#include "hsm/cluster/tests/heartbeat_fakes.h"

using namespace HSMResponsivenessService;
using namespace hbtest;
typedef ResponsivenessServiceState S;
typedef ResponsivenessPeer P;
typedef ResponsivenessInternalMessage M;

namespace {

const ResponsivenessPeerId A("a", 1), B("b", 2), C("c", 3);

struct Single {
    FakeClock clock{1000};
    RecordingTransport t;
    ResponsivenessAsynchComQueue q{t, clock, 0};
    S state{S::UNINITIALIZED};
    ResponsivenessService svc{A, state, q, clock};
    RecordingListener l;
    size_t seen = 0;

    Single() { svc.addListener(&l); }
    ~Single() { svc.removeListener(&l); }
    P::OthersState stateOf(const ResponsivenessPeerId &p) {
        for (const P &r : svc.peers())
            if (r.m_id == p)
                return r.m_state;
        return static_cast<P::OthersState>(-1);
    }
    unsigned missesOf(const ResponsivenessPeerId &p) {
        for (const P &r : svc.peers())
            if (r.m_id == p)
                return r.m_pingMisses;
        return 99;
    }
    void to(S::MyState s) { state.changeState(s); }
    // Answers every join and every ping sent since the last call to one of
    // the given peers (joins positively).
    void answer(const std::vector<ResponsivenessPeerId> &pingers) {
        for (; seen < t.sent.size(); seen++) {
            const std::string &s = t.sent[seen];
            char kind[16], host[16];
            unsigned port, id;
            if (sscanf(s.c_str(), "%15s %15[^:]:%u id %u", kind, host, &port, &id) != 4)
                continue;
            ResponsivenessPeerId p(host, port);
            for (const ResponsivenessPeerId &x : pingers) {
                if (x != p)
                    continue;
                if (std::string(kind) == "join")
                    q.joinResponse(610, p, id, 0);
                else if (std::string(kind) == "ping")
                    q.pingResponse(p, id);
            }
        }
    }
    void passAt(time_t at) {
        clock.set(at);
        svc.runPass();
    }
};

} // namespace

// B stops answering pings, C answers: B's first ping times out at T+16 (not
// T+15), the second miss makes it FAILED; one peer-fails message goes to each
// peer ONLINE at that moment (B included) and listeners hear one failure.
TEST(HeartbeatService, TwoMissedPingsFailThePeer) {
    Single s;
    s.t.rc = 2; // unreachable as far as the transport knows: only time-outs tell
    s.to(S::ONLINE);
    s.passAt(1000);
    s.q.addPossiblePeer(B);
    s.q.addPossiblePeer(C);
    s.passAt(1000);
    EXPECT_EQ((std::vector<std::string>{"join b:2 id 1", "join c:3 id 2"}), s.t.sent);
    s.answer({B, C});
    s.passAt(1001);
    ASSERT_EQ(P::ONLINE, s.stateOf(B));
    ASSERT_EQ(P::ONLINE, s.stateOf(C));
    time_t firstPing = 0, failedAt = 0;
    for (time_t now = 1002; now <= 1120 && failedAt == 0; now++) {
        int before = s.t.countPrefix("ping b:2");
        s.passAt(now);
        if (firstPing == 0 && s.t.countPrefix("ping b:2") > before)
            firstPing = now;
        if (firstPing != 0 && now == firstPing + 15) {
            EXPECT_EQ(0u, s.missesOf(B)) << "still in time at T+15";
        }
        if (firstPing != 0 && now == firstPing + 16) {
            EXPECT_EQ(1u, s.missesOf(B)) << "timed out at T+16";
        }
        s.answer({C});
        if (s.stateOf(B) == P::FAILED)
            failedAt = now;
    }
    EXPECT_EQ(1031, firstPing); // the first ping check after more than 30 s
    EXPECT_EQ(1078, failedAt);  // second ping at 1062, timed out after 16 s
    EXPECT_EQ(1, s.t.countPrefix("peerfails b:2 b:2"));
    EXPECT_EQ(1, s.t.countPrefix("peerfails c:3 b:2"));
    EXPECT_EQ(2, s.t.countPrefix("peerfails"));
    EXPECT_EQ(1, s.l.count("failed b:2"));
    EXPECT_EQ(P::ONLINE, s.stateOf(C));
    EXPECT_EQ(2u, s.missesOf(B)); // FAILED keeps the misses
    // FAILED peers are not pinged but asked to join every 20 s.
    int pings = s.t.countPrefix("ping b:2"), joins = s.t.countPrefix("join b:2");
    for (time_t now = failedAt + 1; now <= failedAt + 61; now++) {
        s.passAt(now);
        s.answer({C});
    }
    EXPECT_EQ(pings, s.t.countPrefix("ping b:2"));
    EXPECT_GE(s.t.countPrefix("join b:2"), joins + 2);
    EXPECT_LE(s.t.countPrefix("join b:2"), joins + 3);
    EXPECT_EQ(P::FAILED, s.stateOf(B));
}

// One miss followed by an answer clears the count; no failure.
TEST(HeartbeatService, OneMissThenAnAnswerIsNoFailure) {
    Single s;
    s.to(S::ONLINE);
    s.passAt(1000);
    s.q.addPossiblePeer(B);
    s.passAt(1000);
    s.answer({B});
    for (time_t now = 1001; now <= 1050; now++)
        s.passAt(now); // the ping at 1031 gets no answer: one miss at 1047
    EXPECT_EQ(1u, s.missesOf(B));
    for (time_t now = 1051; now <= 1200; now++) {
        s.passAt(now);
        s.answer({B});
    }
    EXPECT_EQ(0u, s.missesOf(B));
    EXPECT_EQ(P::ONLINE, s.stateOf(B));
    EXPECT_EQ(0, s.l.count("failed b:2"));
}

// Requests by the local state.
TEST(HeartbeatService, RequestsByState) {
    struct Case {
        S::MyState state;
        M::MessageType type;
        unsigned version;
        ResponsivenessPeerId from;
        std::vector<std::string> expected; // "*" ends a prefix match
    } cases[] = {
        {S::UNINITIALIZED, M::REQUEST_JOIN, 611, B, {"joinresp b:2 id 5 r -1"}},
        {S::UNINITIALIZED, M::REQUEST_JOIN, 610, B, {}},
        {S::UNINITIALIZED, M::REQUEST_PING, 0, B, {}},
        {S::UNINITIALIZED, M::REQUEST_LEAVE, 0, B, {}},
        {S::ONLINE, M::REQUEST_JOIN, 611, B, {"joinresp b:2 id 5 r -1"}},
        {S::ONLINE, M::REQUEST_JOIN, 610, B, {"joinresp b:2 id 5 r 0"}},
        {S::ONLINE, M::REQUEST_JOIN, 610, C, {"joinresp c:3 id 5 r -1"}},
        {S::ONLINE, M::REQUEST_PING, 0, C, {"pingresp c:3 id 5"}},
        {S::ONLINE, M::REQUEST_LEAVE, 0, B, {"leaveresp b:2 id 5 r 0"}},
        {S::ONLINE, M::REQUEST_LEAVE, 0, C, {"leaveresp c:3 id 5 r -1"}},
        {S::LEAVING, M::REQUEST_JOIN, 610, B, {"joinresp b:2 id 5 r -1"}},
        {S::LEAVING, M::REQUEST_PING, 0, B, {"pingresp b:2 id 5", "leave b:2 id *"}},
        {S::LEAVING, M::REQUEST_LEAVE, 0, B, {"leaveresp b:2 id 5 r 0"}},
        {S::OFFLINE, M::REQUEST_JOIN, 610, B, {"joinresp b:2 id 5 r -1"}},
        {S::OFFLINE, M::REQUEST_PING, 0, B, {"pingresp b:2 id 5", "leave b:2 id *"}},
        {S::OFFLINE, M::REQUEST_LEAVE, 0, B, {"leaveresp b:2 id 5 r 0"}},
    };
    for (const Case &c : cases) {
        Single s;
        s.to(S::OFFLINE);
        s.svc.messageAddPeer(B);
        if (c.state == S::ONLINE || c.state == S::LEAVING)
            s.to(S::ONLINE);
        if (c.state == S::LEAVING)
            s.to(S::LEAVING);
        if (c.state == S::UNINITIALIZED)
            s.to(S::UNINITIALIZED);
        s.t.sent.clear();
        M m;
        m.m_messageId = 5;
        m.m_type = c.type;
        m.m_peer = c.from;
        m.m_peerServiceVersion = c.version;
        if (c.type == M::REQUEST_JOIN)
            s.svc.messageRequestJoin(m);
        else if (c.type == M::REQUEST_PING)
            s.svc.messageRequestPing(m);
        else
            s.svc.messageRequestLeave(m);
        std::string what = S::stateString(c.state) + " " + M::typeString(c.type) + " " +
                           std::to_string(c.version) + " " + c.from.toString();
        ASSERT_EQ(c.expected.size(), s.t.sent.size()) << what;
        for (size_t i = 0; i < c.expected.size(); i++) {
            std::string e = c.expected[i];
            if (!e.empty() && e.back() == '*')
                EXPECT_EQ(0, s.t.sent[i].compare(0, e.size() - 1, e, 0, e.size() - 1)) << what;
            else
                EXPECT_EQ(e, s.t.sent[i]) << what;
        }
    }
}

TEST(HeartbeatService, ResponsesToJoinsAndPings) {
    Single s;
    s.to(S::ONLINE);
    s.passAt(1000);
    s.svc.messageAddPeer(B);
    s.svc.messageResponseJoin(611, B, 0); // wrong version: ignored
    EXPECT_EQ(P::OFFLINE, s.stateOf(B));
    s.svc.messageResponseJoin(610, B, 0);
    EXPECT_EQ(P::ONLINE, s.stateOf(B));
    s.svc.markPeerFailed(B);
    s.svc.messageResponseJoin(610, B, -1); // failed and not knowing us: stays FAILED
    EXPECT_EQ(P::FAILED, s.stateOf(B));
    s.clock.set(1500);
    s.svc.messageResponsePing(B); // updates the record but does not recover it
    EXPECT_EQ(P::FAILED, s.stateOf(B));
    EXPECT_EQ(1500, s.svc.peers()[0].m_lastPingTime);
    s.svc.messageResponseJoin(610, B, 0);
    EXPECT_EQ(P::ONLINE, s.stateOf(B));
    EXPECT_EQ((std::vector<std::string>{"added b:2", "online b:2", "failed b:2", "recovered b:2"}),
              s.l.events());
    s.svc.messageResponseJoin(610, B, -1); // ONLINE and refused: offline
    EXPECT_EQ(P::OFFLINE, s.stateOf(B));
}

// A report that a peer fails is acted on only when our own ping of it gets no
// answer either.
TEST(HeartbeatService, PeerFailsReportIsCheckedWithOurOwnPing) {
    Network net;
    Node &a = net.add("a", 1);
    net.add("b", 2);
    net.add("c", 3);
    net.meshAndJoin();
    net.runUntil(1005);
    ASSERT_EQ(P::ONLINE, a.stateOf(C));
    ASSERT_EQ(P::ONLINE, a.stateOf(B));
    // C answers: the report is wrong and changes nothing.
    int pings = net.sentCount("ping a:1>c:3");
    a.m_queue.peerFails(B, C);
    net.runUntil(1025);
    EXPECT_EQ(pings + 1, net.sentCount("ping a:1>c:3"));
    EXPECT_EQ(P::ONLINE, a.stateOf(C));
    // A report from a node that is no peer is not even checked.
    a.m_queue.peerFails(ResponsivenessPeerId("x", 9), C);
    net.runUntil(1027);
    EXPECT_EQ(pings + 1, net.sentCount("ping a:1>c:3"));
    // C is gone: our own check ping times out and confirms the report.
    net.setDown(C, true);
    a.m_queue.peerFails(B, C);
    net.passAt(1028);
    net.runUntil(1043); // the check ping went out at 1028
    EXPECT_EQ(P::ONLINE, a.stateOf(C)) << "the check ping is still in time";
    net.runUntil(1044);
    EXPECT_EQ(P::FAILED, a.stateOf(C));
    EXPECT_EQ(1, a.m_listener.count("failed c:3"));
}

// Three services: all join each other and stay online while they answer; a
// stopped one becomes FAILED on the others within two ping intervals and a
// time-out, and recovers after it answers again, with a positive join.
TEST(HeartbeatService, ThreeServicesJoinPingFailAndRecover) {
    Network net;
    Node &a = net.add("a", 1);
    Node &b = net.add("b", 2);
    Node &c = net.add("c", 3);
    net.meshAndJoin();
    net.runUntil(1003);
    for (Node *n : {&a, &b, &c})
        for (Node *m : {&a, &b, &c})
            if (n != m) {
                EXPECT_EQ(P::ONLINE, n->stateOf(m->m_id))
                    << n->m_id.toString() << " sees " << m->m_id.toString();
            }
    net.runUntil(1200);
    EXPECT_GE(net.sentCount("ping a:1>c:3"), 5);
    EXPECT_GE(net.sentCount("pingresp c:3>a:1"), 5);
    EXPECT_EQ(0, a.m_listener.count("failed c:3"));
    EXPECT_EQ(P::ONLINE, a.stateOf(C));

    net.setDown(C, true);
    time_t stopped = 1200, failedA = 0, failedB = 0;
    for (time_t t = 1201; t <= 1300 && (failedA == 0 || failedB == 0); t++) {
        net.runUntil(t);
        if (!failedA && a.stateOf(C) == P::FAILED)
            failedA = t;
        if (!failedB && b.stateOf(C) == P::FAILED)
            failedB = t;
    }
    ASSERT_NE(0, failedA);
    ASSERT_NE(0, failedB);
    EXPECT_GT(failedA, stopped + 15);
    EXPECT_LE(failedA, stopped + 2 * 31 + 16);
    EXPECT_LE(failedB, stopped + 2 * 31 + 16);
    EXPECT_EQ(1, a.m_listener.count("failed c:3"));
    EXPECT_EQ(1, b.m_listener.count("failed c:3"));
    EXPECT_EQ(P::ONLINE, a.stateOf(B));

    // C comes back: it stays FAILED on the others until a join is answered
    // positively, then it is recovered.
    net.runUntil(1320);
    net.setDown(C, false);
    net.passAt(1321);
    EXPECT_EQ(P::FAILED, a.stateOf(C));
    time_t recovered = 0;
    for (time_t t = 1322; t <= 1360 && recovered == 0; t++) {
        net.runUntil(t);
        if (a.stateOf(C) == P::ONLINE)
            recovered = t;
    }
    ASSERT_NE(0, recovered);
    EXPECT_LE(recovered, 1321 + 22);
    EXPECT_EQ(1, a.m_listener.count("recovered c:3"));
    net.runUntil(1360);
    EXPECT_EQ(P::ONLINE, b.stateOf(C));
    EXPECT_EQ(P::ONLINE, c.stateOf(A));
    EXPECT_EQ(P::ONLINE, c.stateOf(B));
}

// A node made to fail tells every online peer about itself, once; the peers
// check it and, since it no longer answers, mark it failed.
TEST(HeartbeatService, FailAnnouncesOurFailureToOnlinePeers) {
    Network net;
    Node &a = net.add("a", 1);
    Node &b = net.add("b", 2);
    net.add("c", 3);
    net.meshAndJoin();
    net.runUntil(1003);
    S::MyState un = S::UNINITIALIZED;
    a.m_state.changeState(un);
    net.runUntil(1004);
    EXPECT_EQ(1, net.sentCount("peerfails a:1>b:2"));
    EXPECT_EQ(1, net.sentCount("peerfails a:1>c:3"));
    EXPECT_EQ(P::ONLINE, a.stateOf(B)); // our own records keep their states
    net.runUntil(1025);
    EXPECT_EQ(P::FAILED, b.stateOf(A));
    EXPECT_EQ(1, net.sentCount("peerfails a:1>b:2"));
}

// Leaving: leave requests to the online peers, which mark us offline and
// answer; with none online any more we go OFFLINE and every peer record is
// reset.
TEST(HeartbeatService, LeaveTellsThePeersAndGoesOffline) {
    Network net;
    Node &a = net.add("a", 1);
    Node &b = net.add("b", 2);
    net.meshAndJoin();
    net.runUntil(1003);
    S::MyState leaving = S::LEAVING;
    ASSERT_EQ(1, a.m_state.changeState(leaving));
    net.runUntil(1006);
    EXPECT_EQ(1, net.sentCount("leave a:1>b:2"));
    EXPECT_EQ(S::OFFLINE, a.m_state.getState());
    EXPECT_EQ(P::OFFLINE, b.stateOf(A));
    EXPECT_EQ(P::OFFLINE, a.stateOf(B));
    EXPECT_EQ(1, b.m_listener.count("offline a:1"));
}

TEST(HeartbeatService, PeerTableAddAndRemove) {
    Single s;
    s.to(S::OFFLINE);
    s.svc.setOneInstancePerHost(1);
    ResponsivenessPeerId b1("b", 1), b2("b", 2);
    s.svc.messageAddPeer(A);                          // ourselves
    s.svc.messageAddPeer(ResponsivenessPeerId("a", 7)); // our own host
    EXPECT_TRUE(s.svc.peers().empty());
    s.svc.messageAddPeer(b1);
    s.clock.set(2000);
    s.svc.messageAddPeer(b1); // again: renews the discovery time only
    ASSERT_EQ(1u, s.svc.peers().size());
    EXPECT_EQ(2000, s.svc.peers()[0].m_discoveryTime);
    s.to(S::ONLINE);
    s.svc.markPeerOnline(b1);
    s.svc.messageAddPeer(b2); // replaces b:1 on the same host
    ASSERT_EQ(1u, s.svc.peers().size());
    EXPECT_EQ(b2, s.svc.peers()[0].m_id);
    EXPECT_EQ(1, s.t.countPrefix("join b:2")); // ONLINE: asked to join at once
    s.svc.messageRemovePeer(C); // unknown: nothing
    s.svc.messageRemovePeer(b2);
    EXPECT_TRUE(s.svc.peers().empty());
    EXPECT_EQ((std::vector<std::string>{"added b:1", "online b:1", "offline b:1", "removed b:1",
                                        "added b:2", "removed b:2"}),
              s.l.events());
}

TEST(HeartbeatService, DeadEntriesAreRemovedWhenEnabled) {
    Single s;
    s.to(S::OFFLINE);
    s.svc.setDeadEntryCleanup(1);
    s.passAt(1000); // first check
    s.svc.messageAddPeer(B);
    s.svc.messageAddPeer(C);
    s.to(S::ONLINE);
    s.svc.markPeerOnline(C);
    s.passAt(1000 + 345600 + 3601);
    ASSERT_EQ(1u, s.svc.peers().size());
    EXPECT_EQ(C, s.svc.peers()[0].m_id);
}

// Operations before init, then the thread: join, leave with no peer online
// returning at once, and destruction while ONLINE.
TEST(HeartbeatService, LifecycleWithTheThread) {
    FakeClock clock;
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    S state(S::UNINITIALIZED);
    {
        ResponsivenessService svc(A, state, q, clock);
        EXPECT_EQ(0, svc.join());
        EXPECT_EQ(0, svc.leave());
        EXPECT_EQ(0, svc.fail());
        svc.init();
        svc.init(); // ignored
        EXPECT_EQ(S::OFFLINE, state.getState());
        EXPECT_EQ(0, svc.leave()); // OFFLINE cannot leave
        EXPECT_EQ(1, svc.join());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(1, svc.leave());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(S::OFFLINE, state.getState());
        EXPECT_EQ(1, svc.join());
        start = std::chrono::steady_clock::now();
        // Destroyed while ONLINE: a forced leave, then the thread is stopped.
        (void)start;
    }
    EXPECT_EQ(S::OFFLINE, state.getState());
}

namespace {
class FlakyStart : public ResponsivenessService {
public:
    FlakyStart(int failures, S &state, ResponsivenessAsynchComQueue &q, FakeClock &clock)
        : ResponsivenessService(A, state, q, clock), failures_(failures) {}
    ~FlakyStart() override { Kill(); }
    int attempts = 0;

protected:
    int startThread() override {
        attempts++;
        if (attempts <= failures_)
            return 11; // EAGAIN
        return ResponsivenessService::startThread();
    }

private:
    int failures_;
};
} // namespace

// A failing thread start is tried again after growing pauses, then given up.
TEST(HeartbeatService, StartRetriesThenThrows) {
    FakeClock clock;
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    {
        S state(S::UNINITIALIZED);
        FlakyStart svc(2, state, q, clock);
        svc.init();
        EXPECT_EQ(3, svc.attempts);
        EXPECT_TRUE(svc.isInitialized());
    }
    S state(S::UNINITIALIZED);
    FlakyStart svc(100, state, q, clock);
    auto start = std::chrono::steady_clock::now();
    try {
        svc.init();
        FAIL() << "no exception";
    } catch (const cTextException &e) {
        EXPECT_STREQ("Could not start the main service thread.", e.what());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
    EXPECT_EQ(5, svc.attempts);
    EXPECT_FALSE(svc.isInitialized());
    EXPECT_EQ(S::OFFLINE, state.getState());
}

// Leaving while a peer stays ONLINE on our side but never answers: leave
// requests every 5 s, pings every 30 s; once the peer has failed no peer is
// online and we go OFFLINE, the failed record reset with a notice.
TEST(HeartbeatService, LeaveWithASilentPeerEndsWhenItFails) {
    Network net;
    Node &a = net.add("a", 1);
    net.add("b", 2);
    net.meshAndJoin();
    net.runUntil(1003);
    ASSERT_EQ(P::ONLINE, a.stateOf(B));
    net.setDown(B, true);
    S::MyState leaving = S::LEAVING;
    ASSERT_EQ(1, a.m_state.changeState(leaving));
    time_t offline = 0;
    for (time_t t = 1004; t <= 1120 && offline == 0; t++) {
        net.runUntil(t);
        if (a.m_state.getState() == S::OFFLINE)
            offline = t;
    }
    ASSERT_NE(0, offline);
    net.runUntil(offline + 1); // the next pass reacts to the change
    EXPECT_GE(net.sentCount("leave a:1>b:2"), 10);
    EXPECT_EQ(1, a.m_listener.count("failed b:2"));
    EXPECT_EQ(1, a.m_listener.count("offline b:2"));
    EXPECT_EQ(P::OFFLINE, a.stateOf(B));
}

// After fail, a new join first empties the queue: what came in meanwhile is
// dropped.
TEST(HeartbeatService, JoinAfterFailResetsTheQueue) {
    Single s;
    s.to(S::ONLINE);
    s.passAt(1000);
    s.q.addPossiblePeer(B);
    s.passAt(1001);
    s.answer({B});
    s.passAt(1002);
    ASSERT_EQ(P::ONLINE, s.stateOf(B));
    s.to(S::UNINITIALIZED);
    s.passAt(1003);
    EXPECT_EQ(1, s.t.countPrefix("peerfails b:2 a:1"));
    s.q.incomingPing(B, 77);
    s.to(S::ONLINE);
    s.passAt(1004);
    EXPECT_EQ(0, s.t.countPrefix("pingresp"));
}
