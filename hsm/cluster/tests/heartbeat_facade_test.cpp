// The responsiveness facade: its results before init, the wiring at init,
// peers added through it (also from a peer list), the status list, and the
// tear-down.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/text_exception.h"
#include "hsm/cluster/responsiveness_facade.h"
#include "hsm/cluster/tests/heartbeat_fakes.h"

using namespace HSMResponsivenessService;
using hbtest::FakeClock;
using hbtest::RecordingListener;

namespace {

// Drives a ResponsivenessFacade against a faked endpoint, with no real network. At init the facade
// asks the endpoint for its host name and port, registers a receiver and has it create a sender;
// the tests then read what those fakes recorded. LockedTransport guards its log with a mutex so
// that a test can count sends while another thread makes them, and waitFor polls for results that
// do not show at once.
class LockedTransport : public ResponsivenessCommunication {
public:
    int sendJoin(const ResponsivenessPeerId &to, unsigned int) override { return log("join", to); }
    int sendLeave(const ResponsivenessPeerId &to, unsigned int) override { return log("leave", to); }
    int sendPing(const ResponsivenessPeerId &to, unsigned int) override { return log("ping", to); }
    int sendPeerFails(const ResponsivenessPeerId &to, const ResponsivenessPeerId &) override {
        return log("peerfails", to);
    }
    int sendJoinResponse(const ResponsivenessPeerId &to, unsigned int, int) override {
        return log("joinresp", to);
    }
    int sendLeaveResponse(const ResponsivenessPeerId &to, unsigned int, int) override {
        return log("leaveresp", to);
    }
    int sendPingResponse(const ResponsivenessPeerId &to, unsigned int) override {
        return log("pingresp", to);
    }
    int count(const std::string &what) {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (const std::string &s : sent)
            n += s == what;
        return n;
    }

private:
    // An entry is the kind, a blank and the peer's text, such as "join nodec:1234", and count
    // compares it whole. The answer is 2 for each send, the same as NetTransport gives for an
    // unreachable node, so no peer comes online in these tests.
    int log(const char *kind, const ResponsivenessPeerId &to) {
        std::lock_guard<std::mutex> l(m);
        sent.push_back(std::string(kind) + " " + to.toString());
        return 2;
    }
    std::mutex m;
    std::vector<std::string> sent;
};

class FakeEndpoint : public ResponsivenessEndpoint {
public:
    bool hostKnown = true;
    int startups = 0, shutdowns = 0;
    ResponsivenessReceiver *receiver = nullptr;
    LockedTransport *sender = nullptr;
    ResponsivenessPeerId senderFor;

    // 1 means the name was written to host; 0 means it is unknown and host is left alone, which
    // makes init throw.
    int getServiceHostname(std::string &host) override {
        if (!hostKnown)
            return 0;
        host = "nodea";
        return 1;
    }
    int startup() override {
        startups++;
        return 0;
    }
    int getServicePort() override { return 1234; }
    void setReceiver(ResponsivenessReceiver *r) override { receiver = r; }
    void removeReceiver() override { receiver = nullptr; }
    int shutdown() override {
        shutdowns++;
        return 0;
    }
    // The fake never deletes the sender; it keeps a second pointer only so that the test can count
    // sends, and the test uses that pointer only before shutdown.
    ResponsivenessCommunication *createSender(const ResponsivenessPeerId &own) override {
        senderFor = own;
        sender = new LockedTransport;
        return sender;
    }
};

class TwoNodes : public ResponsivenessPeerList {
public:
    // Three entries, not two: the last equals the host and port FakeEndpoint reports, so it is the
    // facade's own id.
    std::vector<ResponsivenessPeerId> peers() const override {
        return {ResponsivenessPeerId("nodeb", 1234), ResponsivenessPeerId("nodec", 1234),
                ResponsivenessPeerId("nodea", 1234)};
    }
};

// Tests the condition before looking at the time, so one that already holds returns at once. After
// five seconds it gives up with false, so a missing result fails the test instead of hanging it.
// The steady clock keeps the limit independent of changes to the system time.
template <typename F> bool waitFor(F cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

TEST(HeartbeatFacade, ResultsBeforeInit) {
    FakeEndpoint ep;
    ResponsivenessFacade f(ep);
    RecordingListener l;
    EXPECT_EQ(0, f.join());
    EXPECT_EQ(0, f.leave());
    // Unlike join and leave, fail answers 1 before init; once the facade is initialised but
    // OFFLINE it answers 0, as the last test checks.
    EXPECT_EQ(1, f.fail());
    EXPECT_FALSE(f.isJoined());
    EXPECT_EQ(0, f.addPeer("nodeb", 1));
    EXPECT_EQ(0, f.removePeer("nodeb", 1));
    // The same list gives 3 after init.
    EXPECT_EQ(0, f.addPeers(TwoNodes()));
    EXPECT_EQ(0, f.addListener(&l));
    EXPECT_EQ(0, f.removeListener(&l));
    EXPECT_TRUE(f.getStatus().empty());
    f.shutdown(); // only traces
    // Neither the calls above nor the early shutdown may reach the endpoint.
    EXPECT_EQ(0, ep.startups);
    EXPECT_EQ(0, ep.shutdowns);
}

TEST(HeartbeatFacade, InitWithoutHostNameBuildsNothing) {
    FakeEndpoint ep;
    ep.hostKnown = false;
    ResponsivenessFacade f(ep);
    try {
        f.init();
        // Reached only when init returns normally.
        FAIL() << "no exception";
    } catch (const cTextException &e) {
        EXPECT_STREQ("Could not determine hostname.", e.what());
    }
    // The host name is needed before the endpoint is started or given a receiver, so the failed
    // init leaves nothing to undo.
    EXPECT_EQ(0, ep.startups);
    EXPECT_EQ(nullptr, ep.receiver);
    // Still the answer of a facade that was never initialised.
    EXPECT_EQ(0, f.join());
}

TEST(HeartbeatFacade, InitJoinPeersStatusAndShutdown) {
    // The endpoint and the clock are declared before the facade, so they are destroyed after it.
    FakeEndpoint ep;
    FakeClock clock;
    ResponsivenessFacade f(ep, clock);
    f.init();
    f.init(); // ignored
    EXPECT_EQ(1, ep.startups);
    EXPECT_EQ(ResponsivenessPeerId("nodea", 1234), f.ownId());
    EXPECT_EQ(f.ownId(), ep.senderFor);
    ASSERT_NE(nullptr, ep.receiver);
    EXPECT_EQ(0, f.fail()); // OFFLINE: nothing to fail
    EXPECT_FALSE(f.isJoined());

    // The result counts the entries handed over, not the peers kept: 3 go in, 2 appear in the
    // status list. They appear there later, hence the wait.
    EXPECT_EQ(3, f.addPeers(TwoNodes())); // our own entry is dropped by the service
    ASSERT_TRUE(waitFor([&] { return f.getStatus().size() == 2; }));
    std::vector<ResponsivenessStatusListener::PeerStatus> st = f.getStatus();
    EXPECT_EQ(ResponsivenessPeerId("nodeb", 1234), st[0].m_peer);
    EXPECT_EQ(0, st[0].m_status);

    EXPECT_EQ(1, f.join());
    EXPECT_TRUE(f.isJoined());
    LockedTransport *sender = ep.sender;
    // join has already returned 1 by now, but the message to each peer may go out afterwards, so
    // the log is polled.
    ASSERT_TRUE(waitFor([&] { return sender->count("join nodec:1234") == 1; }));
    // 1 means the removal was accepted; the status list shrinks from 2 to 1 some time later.
    EXPECT_EQ(1, f.removePeer("nodeb", 1234));
    ASSERT_TRUE(waitFor([&] { return f.getStatus().size() == 1; }));

    f.shutdown(); // leave (no peer online: at once), then the tear-down
    EXPECT_EQ(1, ep.shutdowns);
    EXPECT_EQ(nullptr, ep.receiver);
    EXPECT_FALSE(f.isJoined());
    f.shutdown(); // only traces
    EXPECT_EQ(1, ep.shutdowns);
}
