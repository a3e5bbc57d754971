// The incoming side: deliveries into the receiver, none without one, the
// blocking marker (only a root-owned regular file under the configuration
// directory counts), and a receiver removed while a delivery runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "hsm/cluster/responsiveness_input.h"
#include "hsm/cluster/tests/heartbeat_fakes.h"

using namespace HSMResponsivenessService;
using hbtest::FakeClock;
using hbtest::RecordingTransport;
typedef ResponsivenessInternalMessage M;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char buf[] = "/tmp/hbinputXXXXXX";
        path = mkdtemp(buf);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string touch(const std::string &name) {
        std::string p = path + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
        close(fd);
        return p;
    }
};

size_t queued(ResponsivenessAsynchComQueue &q) {
    size_t n = 0;
    M m;
    while (q.recvResponse(m))
        n++;
    return n;
}

} // namespace

TEST(HeartbeatInput, DeliversIntoTheReceiver) {
    TempDir dir;
    FakeClock clock;
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    ResponsivenessInput in(dir.path);
    EXPECT_EQ(-1, in.deliverPing("b", 2, 1));
    in.setReceiver(&q);
    EXPECT_EQ(0, in.deliverJoin(611, "b", 2, 1));
    EXPECT_EQ(0, in.deliverPing("", 2, 2)); // an empty host is delivered as it is
    EXPECT_EQ(0, in.deliverLeave("b", 2, 3));
    EXPECT_EQ(0, in.deliverPeerFails("b", 2, "c", 3));
    M m;
    ASSERT_TRUE(q.recvResponse(m));
    EXPECT_EQ(611u, m.m_peerServiceVersion);
    ASSERT_TRUE(q.recvResponse(m));
    EXPECT_EQ("", m.m_peer.m_hostName);
    EXPECT_EQ(2u, queued(q));
    in.removeReceiver();
    EXPECT_EQ(-1, in.deliverPing("b", 2, 4));
    EXPECT_EQ(0u, queued(q));
}

TEST(HeartbeatInput, OnlyARootOwnedMarkerSilencesTheNode) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own and hand over files";
    TempDir dir;
    FakeClock clock;
    RecordingTransport t;
    ResponsivenessAsynchComQueue q(t, clock, 0);
    ResponsivenessInput in(dir.path);
    in.setReceiver(&q);
    EXPECT_EQ(dir.path + "/responsivenessBlocked", in.markerPath());
    EXPECT_FALSE(in.isBlocked());

    std::string marker = dir.touch("responsivenessBlocked");
    EXPECT_TRUE(in.isBlocked());
    EXPECT_EQ(0, in.deliverPing("b", 2, 1));
    EXPECT_EQ(0, in.deliverJoinResponse(610, "b", 2, 1, 0));
    EXPECT_EQ(0u, queued(q)); // dropped

    ASSERT_EQ(0, chown(marker.c_str(), 65534, 65534)); // someone else's file
    EXPECT_FALSE(in.isBlocked());
    EXPECT_EQ(0, in.deliverPing("b", 2, 2));
    EXPECT_EQ(1u, queued(q));

    // A link planted in the marker's place does not count, even to a root file.
    unlink(marker.c_str());
    std::string rootFile = dir.touch("rootfile");
    ASSERT_EQ(0, symlink(rootFile.c_str(), marker.c_str()));
    EXPECT_FALSE(in.isBlocked());
    unlink(marker.c_str());
    ASSERT_EQ(0, mkdir(marker.c_str(), 0700)); // nor a directory
    EXPECT_FALSE(in.isBlocked());

    // The setting names a file in the configuration directory, nothing else.
    EXPECT_FALSE(in.setMarkerName("../rootfile"));
    EXPECT_FALSE(in.setMarkerName("/tmp/x"));
    EXPECT_FALSE(in.setMarkerName(""));
    EXPECT_FALSE(in.setMarkerName(".."));
    EXPECT_TRUE(in.setMarkerName("rootfile"));
    EXPECT_TRUE(in.isBlocked());
}

namespace {
class SlowReceiver : public ResponsivenessReceiver {
public:
    std::atomic<int> inside{0}, release{0}, done{0};
    void incomingJoin(unsigned int, const ResponsivenessPeerId &, unsigned int) override {}
    void incomingPing(const ResponsivenessPeerId &, unsigned int) override {
        inside = 1;
        while (!release.load())
            usleep(1000);
        done = 1;
    }
    void incomingLeave(const ResponsivenessPeerId &, unsigned int) override {}
    void pingResponse(const ResponsivenessPeerId &, unsigned int) override {}
    void joinResponse(unsigned int, const ResponsivenessPeerId &, unsigned int, int) override {}
    void leaveResponse(const ResponsivenessPeerId &, unsigned int, int) override {}
    void peerFails(const ResponsivenessPeerId &, const ResponsivenessPeerId &) override {}
    void addPossiblePeer(const ResponsivenessPeerId &) override {}
    void removePossiblePeer(const ResponsivenessPeerId &) override {}
};
} // namespace

// removeReceiver returns only once the delivery under way has finished, so
// the receiver (the queue) may be destroyed right after.
TEST(HeartbeatInput, RemoveReceiverWaitsForARunningDelivery) {
    TempDir dir;
    ResponsivenessInput in(dir.path);
    SlowReceiver r;
    in.setReceiver(&r);
    std::thread worker([&] { in.deliverPing("b", 2, 1); });
    while (!r.inside.load())
        usleep(1000);
    std::atomic<int> removed{0};
    std::thread remover([&] {
        in.removeReceiver();
        removed = r.done.load() ? 1 : -1;
    });
    usleep(20000);
    EXPECT_EQ(0, removed.load());
    r.release = 1;
    remover.join();
    worker.join();
    EXPECT_EQ(1, removed.load());
}
