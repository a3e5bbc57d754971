// Peer identities, the listener list (including removal during a
// notification) and the status listener.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "hsm/cluster/responsiveness_peer.h"
#include "hsm/cluster/tests/heartbeat_fakes.h"

using namespace HSMResponsivenessService;
using hbtest::RecordingListener;

// Checks peer ids, the listener manager and the status listener directly, without a service or a
// network. The manager tests register listeners, fire notifications and compare what was recorded.
// Remover changes the list from inside a callback and Slow holds a callback open, so removal is
// tried both on the notifying thread and from another one. The status test calls the event methods
// by hand and reads the resulting list.
TEST(HeartbeatPeerId, EqualityOrderAndText) {
    ResponsivenessPeerId a1("a", 1), a2("a", 2), ab("ab", 0), empty("", 9);
    EXPECT_EQ("a:1", a1.toString());
    EXPECT_TRUE(a1 == ResponsivenessPeerId("a", 1));
    EXPECT_FALSE(a1 == a2);
    EXPECT_TRUE(a1 < a2);
    EXPECT_TRUE(a2 < ab); // a proper prefix first
    // The host decides before the port: the empty host comes first although its port 9 is the
    // larger.
    EXPECT_TRUE(empty < a1);
    EXPECT_FALSE(a1 < a1);
    // Ports compare as unsigned: as a signed 32-bit number 4000000000 would be negative and sort
    // before 2.
    EXPECT_TRUE(ResponsivenessPeerId("a", 2) < ResponsivenessPeerId("a", 4000000000u));
}

TEST(HeartbeatListeners, AddRemoveAndNotify) {
    ResponsivenessListenerManager m;
    RecordingListener l;
    ResponsivenessPeerId b("b", 2);
    m.notifyAdded(b); // nobody to tell
    EXPECT_EQ(1, m.addListener(&l));
    // A second registration is refused with 0; were it stored, each event below would be recorded
    // twice.
    EXPECT_EQ(0, m.addListener(&l));
    m.notifyAdded(b);
    m.notifyRemoved(b);
    m.notifyFailed(b);
    m.notifyOnline(b);
    m.notifyOffline(b);
    m.notifyRecovered(b);
    EXPECT_EQ((std::vector<std::string>{"added b:2", "removed b:2", "failed b:2", "online b:2",
                                        "offline b:2", "recovered b:2"}),
              l.events());
    RecordingListener other;
    EXPECT_EQ(0, m.removeListener(&other));
    EXPECT_EQ(1, m.removeListener(&l));
    m.notifyAdded(b);
    // Still the six events from before the removal.
    EXPECT_EQ(6u, l.events().size());
}

namespace {
// Removes another listener (or adds one) from inside its callback.
class Remover : public ResponsivenessEventListener {
public:
    Remover(ResponsivenessListenerManager &m, ResponsivenessEventListener *victim, bool add)
        : m_(m), victim_(victim), add_(add) {}
    // Runs while the manager is inside notifyAdded on the same thread, so a non-recursive lock
    // held across callbacks would deadlock here.
    void peerAdded(const ResponsivenessPeerId &) override {
        if (add_)
            m_.addListener(victim_);
        else
            m_.removeListener(victim_);
    }
    void peerRemoved(const ResponsivenessPeerId &) override {}
    void peerFailed(const ResponsivenessPeerId &) override {}
    void peerOnline(const ResponsivenessPeerId &) override {}
    void peerOffline(const ResponsivenessPeerId &) override {}
    void peerRecovered(const ResponsivenessPeerId &) override {}

private:
    ResponsivenessListenerManager &m_;
    ResponsivenessEventListener *victim_;
    bool add_;
};
} // namespace

TEST(HeartbeatListeners, ListenerRemovedDuringNotificationIsNotCalled) {
    ResponsivenessListenerManager m;
    RecordingListener later;
    Remover remover(m, &later, false);
    // The order matters: remover must be told first, so that later is gone before its turn comes.
    m.addListener(&remover);
    m.addListener(&later);
    m.notifyAdded(ResponsivenessPeerId("b", 2));
    EXPECT_TRUE(later.events().empty());
    // One added during a notification hears from the next one on.
    RecordingListener fresh;
    Remover adder(m, &fresh, true);
    m.addListener(&adder);
    // remover is still registered and tries to remove later again, which changes nothing; adder
    // then registers fresh in the middle of this notification.
    m.notifyAdded(ResponsivenessPeerId("c", 3));
    EXPECT_TRUE(fresh.events().empty());
    // Both Remover objects ignore this event, so the list stays as it is and fresh hears exactly
    // one.
    m.notifyOnline(ResponsivenessPeerId("c", 3));
    EXPECT_EQ(std::vector<std::string>{"online c:3"}, fresh.events());
}

namespace {
class Slow : public ResponsivenessEventListener {
public:
    std::atomic<int> inside{0}, done{0};
    std::atomic<int> release{0};
    // Sets inside, then stays in the callback until the test sets release. done is set last, so
    // whoever sees it knows the callback's work is over.
    void peerAdded(const ResponsivenessPeerId &) override {
        inside = 1;
        while (!release.load())
            usleep(1000);
        done = 1;
    }
    void peerRemoved(const ResponsivenessPeerId &) override {}
    void peerFailed(const ResponsivenessPeerId &) override {}
    void peerOnline(const ResponsivenessPeerId &) override {}
    void peerOffline(const ResponsivenessPeerId &) override {}
    void peerRecovered(const ResponsivenessPeerId &) override {}
};
} // namespace

// removeListener from another thread returns only after the running callback
// of that listener has ended, so the listener can be freed right after.
TEST(HeartbeatListeners, RemoveWaitsForARunningCallback) {
    ResponsivenessListenerManager m;
    Slow slow;
    m.addListener(&slow);
    std::thread notifier([&] { m.notifyAdded(ResponsivenessPeerId("b", 2)); });
    // Without this wait the remover could take slow off the list before the notification reached
    // it, and there would be no running callback to wait for.
    while (!slow.inside.load())
        usleep(1000);
    // 0 while removeListener has not returned, 1 if it returned after the callback ended, -1 if it
    // returned too early.
    std::atomic<int> removed{0};
    std::thread remover([&] {
        m.removeListener(&slow);
        removed = slow.done.load() ? 1 : -1;
    });
    // Gives a removal that does not wait time to show itself. A slow machine can only hide such an
    // error here, not cause a false one.
    usleep(20000);
    EXPECT_EQ(0, removed.load());
    // Must come before the joins, since both threads are held up until the callback ends.
    slow.release = 1;
    remover.join();
    notifier.join();
    EXPECT_EQ(1, removed.load());
}

TEST(HeartbeatListeners, StatusListenerFollowsTheEvents) {
    ResponsivenessStatusListener s;
    ResponsivenessPeerId a("a", 1), b("b", 2), c("c", 3);
    s.peerOnline(a); // never added: nothing
    EXPECT_TRUE(s.getStatus().empty());
    s.peerAdded(a);
    s.peerAdded(b);
    s.peerAdded(c);
    s.peerFailed(a);
    s.peerAdded(a); // known and FAILED: back to OFFLINE, keeps its place
    // Recovery sets status 1 even though b had not failed before.
    s.peerRecovered(b);
    s.peerRemoved(c);
    s.peerAdded(c);
    s.peerOffline(c);
    std::vector<ResponsivenessStatusListener::PeerStatus> st = s.getStatus();
    ASSERT_EQ(3u, st.size());
    EXPECT_EQ(a, st[0].m_peer);
    // a went from added to failed to added again and ends at 0, like c, which was added anew and
    // then reported offline.
    EXPECT_EQ(0, st[0].m_status);
    EXPECT_EQ(b, st[1].m_peer);
    EXPECT_EQ(1, st[1].m_status);
    EXPECT_EQ(c, st[2].m_peer);
    EXPECT_EQ(0, st[2].m_status);
}
