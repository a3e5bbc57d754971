// The asynchronous message queue: ids, sends, matching of responses,
// time-outs, clean-up for a failing peer, and that no transport call is made
// under the queue's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "hsm/cluster/responsiveness_queue.h"
#include "hsm/cluster/tests/heartbeat_fakes.h"

using namespace HSMResponsivenessService;
using hbtest::FakeClock;
using hbtest::RecordingTransport;
typedef ResponsivenessInternalMessage M;

namespace {
const ResponsivenessPeerId B("b", 2), C("c", 3);

std::vector<M> drain(ResponsivenessAsynchComQueue &q) {
    std::vector<M> out;
    M m;
    while (q.recvResponse(m))
        out.push_back(m);
    return out;
}
} // namespace

TEST(HeartbeatQueue, IdsAscendFromTheBaseAndGoOnAfterReset) {
    FakeClock clock;
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    q.sendJoin(B);
    q.sendPing(C);
    q.reset();
    EXPECT_EQ(0u, q.pendingCount());
    q.sendLeave(B);
    EXPECT_EQ((std::vector<std::string>{"join b:2 id 1", "ping c:3 id 2", "leave b:2 id 3"}), t.sent);
}

// The ids on the wire start at a random point, so they differ from one start
// of the daemon to the next.
TEST(HeartbeatQueue, DefaultIdsStartAtARandomPoint) {
    FakeClock clock;
    RecordingTransport t1, t2;
    ResponsivenessAsynchComQueue q1(t1, clock), q2(t2, clock);
    q1.sendPing(B);
    q2.sendPing(B);
    EXPECT_NE(t1.sent[0], t2.sent[0]);
    EXPECT_NE("ping b:2 id 1", t1.sent[0]);
}

// Across the wrap of the counter 0 is skipped and responses still find their
// requests.
TEST(HeartbeatQueue, IdWrapKeepsMatching) {
    FakeClock clock;
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0xFFFFFFFEu);
    q.sendPing(B);
    q.sendPing(B);
    q.sendPing(B);
    EXPECT_EQ((std::vector<std::string>{"ping b:2 id 4294967295", "ping b:2 id 1", "ping b:2 id 2"}),
              t.sent);
    q.pingResponse(B, 2);
    q.pingResponse(B, 4294967295u);
    q.pingResponse(B, 1);
    std::vector<M> got = drain(q);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(2u, got[0].m_messageId);
    EXPECT_EQ(4294967295u, got[1].m_messageId);
    EXPECT_EQ(1u, got[2].m_messageId);
    EXPECT_EQ(0u, q.pendingCount());
}

TEST(HeartbeatQueue, SendResultsAndTimeouts) {
    FakeClock clock(1000);
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    t.rc = 1; // not sent: not kept
    EXPECT_EQ(1, q.sendPing(B));
    EXPECT_EQ(0u, q.pendingCount());
    t.rc = 2; // unreachable: left to the time-out
    EXPECT_EQ(2, q.sendPing(B));
    t.rc = 0;
    q.sendJoin(C);
    EXPECT_EQ(2u, q.pendingCount());
    struct Step {
        time_t at;
        std::vector<M::MessageType> timedOut;
    } steps[] = {
        {1010, {}},
        {1011, {M::RESPONSE_JOIN}}, // join: 10 s
        {1015, {}},                 // the ping at exactly 15 s is still in time
        {1016, {M::RESPONSE_PING}},
    };
    for (const Step &s : steps) {
        clock.set(s.at);
        q.checkTimeouts();
        std::vector<M> got = drain(q);
        ASSERT_EQ(s.timedOut.size(), got.size()) << s.at;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(s.timedOut[i], got[i].m_type) << s.at;
            EXPECT_EQ(0, got[i].m_inTime);
        }
    }
    EXPECT_EQ(0u, q.pendingCount());
    // The one that was not sent never comes back.
    clock.set(5000);
    q.checkTimeouts();
    EXPECT_TRUE(drain(q).empty());
}

TEST(HeartbeatQueue, ZeroTimeoutNeverExpires) {
    FakeClock clock(1000);
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    q.setPingTimeout(0);
    q.sendPing(B);
    clock.set(1000000);
    q.checkTimeouts();
    EXPECT_TRUE(drain(q).empty());
    EXPECT_EQ(1u, q.pendingCount());
}

// A response completes a request only when sender, kind and id all match.
TEST(HeartbeatQueue, ResponsesMatchSenderKindAndId) {
    FakeClock clock;
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    q.sendPing(B);     // 1
    q.sendJoin(B);     // 2
    q.sendLeave(C);    // 3
    q.leaveResponse(B, 1, 0);    // kind differs
    q.pingResponse(C, 1);        // sender differs
    q.joinResponse(610, B, 9, 0); // never sent
    EXPECT_TRUE(drain(q).empty());
    EXPECT_EQ(3u, q.pendingCount());
    q.joinResponse(610, B, 2, -1);
    q.pingResponse(B, 1);
    q.leaveResponse(C, 3, 0);
    q.pingResponse(B, 1); // already answered
    std::vector<M> got = drain(q);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(M::RESPONSE_JOIN, got[0].m_type);
    EXPECT_EQ(-1, got[0].m_response);
    EXPECT_EQ(610u, got[0].m_peerServiceVersion);
    EXPECT_EQ(1, got[0].m_inTime);
    EXPECT_EQ(M::RESPONSE_PING, got[1].m_type);
    EXPECT_EQ(B, got[1].m_peer);
    EXPECT_EQ(M::RESPONSE_LEAVE, got[2].m_type);
    EXPECT_EQ(0, got[2].m_response);
    EXPECT_EQ(0u, q.pendingCount());
}

TEST(HeartbeatQueue, IncomingMessagesInOrderAndEmptyRead) {
    FakeClock clock;
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    M out;
    out.m_messageId = 77;
    EXPECT_FALSE(q.recvResponse(out));
    EXPECT_EQ(77u, out.m_messageId);
    q.incomingJoin(611, B, 5);
    q.incomingPing(B, 6);
    q.incomingLeave(C, 7);
    q.peerFails(B, C);
    q.addPossiblePeer(C);
    q.removePossiblePeer(C);
    std::vector<M> got = drain(q);
    ASSERT_EQ(6u, got.size());
    EXPECT_EQ(M::REQUEST_JOIN, got[0].m_type);
    EXPECT_EQ(611u, got[0].m_peerServiceVersion);
    EXPECT_EQ(5u, got[0].m_messageId);
    EXPECT_EQ(M::REQUEST_PING, got[1].m_type);
    EXPECT_EQ(M::REQUEST_LEAVE, got[2].m_type);
    EXPECT_EQ(M::PEER_FAILS, got[3].m_type);
    EXPECT_EQ(B, got[3].m_peer);
    EXPECT_EQ(C, got[3].m_failingPeer);
    EXPECT_EQ(M::ADD_PEER, got[4].m_type);
    EXPECT_EQ(0u, got[4].m_messageId);
    EXPECT_EQ(M::REMOVE_PEER, got[5].m_type);
    EXPECT_EQ(-2, got[5].m_response);
    EXPECT_EQ("id: 5 type: REQUEST_JOIN peer: b:2 timeout: 0", got[0].toString());
}

TEST(HeartbeatQueue, CleanupForFailingPeer) {
    FakeClock clock;
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    q.sendPing(B);
    q.sendJoin(B);
    q.sendPing(C);
    q.peerFails(C, B);
    q.incomingPing(B, 9);
    q.cleanupForFailingPeer(B);
    EXPECT_EQ(2u, q.pendingCount()); // the join to B and the ping to C stay
    std::vector<M> got = drain(q);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(M::REQUEST_PING, got[0].m_type);
    q.pingResponse(B, 1);
    EXPECT_TRUE(drain(q).empty());
    q.joinResponse(610, B, 2, 0);
    EXPECT_EQ(1u, drain(q).size());
}

namespace {
// A transport whose send has another thread deliver into the queue and
// waits (a while) for that delivery to get through.
class DeliveringTransport : public RecordingTransport {
public:
    ResponsivenessAsynchComQueue *q = nullptr;
    bool deliveredDuringSend = false;
    int sendPing(const ResponsivenessPeerId &to, unsigned int id) override {
        std::packaged_task<void()> task([this, to, id] { q->pingResponse(to, id); });
        std::future<void> done = task.get_future();
        std::thread th(std::move(task));
        deliveredDuringSend = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        th.join();
        return 0;
    }
};
} // namespace

// Incoming messages never wait for a send on the wire, and an answer that
// arrives before the send has returned finds its request.
TEST(HeartbeatQueue, NoTransportCallUnderTheLock) {
    FakeClock clock;
    DeliveringTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    t.q = &q;
    EXPECT_EQ(0, q.sendPing(B));
    EXPECT_TRUE(t.deliveredDuringSend);
    std::vector<M> got = drain(q);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(M::RESPONSE_PING, got[0].m_type);
    EXPECT_EQ(1, got[0].m_inTime);
}
