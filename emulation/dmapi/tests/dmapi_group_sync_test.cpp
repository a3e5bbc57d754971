// Group commit: writers that wait at once share a sync, none returns
// before a sync that began after its write, and a failed sync reaches
// every waiter it covered.
#include "emulation/dmapi/group_sync.h"
#include "emulation/dmapi/tests/dmapi_fixture.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace dmtest;

namespace {

TEST(DmapiGroupSync, TicketsTakenBeforeASyncShareIt) {
    std::string dir = makeTempDir("gsync");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/log";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    dmemu::GroupSync g(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    ASSERT_EQ(pwrite(fd, "a", 1, 0), 1);
    uint64_t a = g.ticket();
    ASSERT_EQ(pwrite(fd, "b", 1, 1), 1);
    uint64_t b = g.ticket();
    ASSERT_EQ(g.wait(a), 0);
    EXPECT_EQ(g.syncs(), 1u);
    ASSERT_EQ(g.wait(b), 0);
    EXPECT_EQ(g.syncs(), 1u) << "b's write was in the file before the first sync began";
    ASSERT_EQ(pwrite(fd, "c", 1, 2), 1);
    uint64_t c = g.ticket();
    ASSERT_EQ(g.wait(c), 0);
    EXPECT_EQ(g.syncs(), 2u) << "a write after the sync needs one of its own";
    ASSERT_EQ(g.wait(a), 0);
    EXPECT_EQ(g.syncs(), 2u) << "a ticket already durable waits for nothing";
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// Many writers at once: each returns once its write is covered, and they
// share syncs (fewer syncs than writes whenever any two overlapped).
TEST(DmapiGroupSync, ConcurrentWritersAllReturnCovered) {
    std::string dir = makeTempDir("gsyncmt");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/log";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    dmemu::GroupSync g(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    const int threads = 8, rounds = 100;
    std::atomic<int> failures{0};
    std::atomic<uint64_t> maxSeen{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++) {
                char b = static_cast<char>('a' + t);
                if (pwrite(fd, &b, 1, static_cast<off_t>(t * rounds + r)) != 1) {
                    failures++;
                    continue;
                }
                uint64_t k = g.ticket();
                if (g.wait(k) != 0)
                    failures++;
                uint64_t m = maxSeen.load();
                while (k > m && !maxSeen.compare_exchange_weak(m, k)) {
                }
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(maxSeen.load(), static_cast<uint64_t>(threads * rounds));
    EXPECT_LE(g.syncs(), static_cast<uint64_t>(threads * rounds));
    EXPECT_GE(g.syncs(), 1u);
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// A descriptor that cannot be synced (a pipe): the waiter gets the error,
// not a success, and so does the next one.
TEST(DmapiGroupSync, AFailedSyncIsReported) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    dmemu::GroupSync g(p[0]);
    uint64_t a = g.ticket();
    EXPECT_EQ(g.wait(a), EINVAL);
    uint64_t b = g.ticket();
    EXPECT_EQ(g.wait(b), EINVAL);
    close(p[1]);
}

} // namespace
