// Stat and statfs with a time-out: the untimed and the timed way give the
// system's answers, a stat that hangs in the kernel gives up after the time-out,
// and a stat thread that was given up on never answers a later request.
#include "platform/stat_timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "messages/trace.h"
#include "platform/tests/fs_test_support.h"
#include "platform/tests/hung_fs.h"
#include "platform/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A directory with a file and a symbolic link to it, and an option object of
// the test's own.
class StatTimeoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fstest::makeTempDir("stat_timeout");
        ASSERT_FALSE(dir.empty());
        file = dir + "/file";
        link = dir + "/link";
        fstest::writeFile(file, "twelve bytes");
        ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    }
    void TearDown() override { fstest::removeTree(dir); }

    void setNfsTimeout(unsigned seconds) { options.set("NFSTIMEOUT " + std::to_string(seconds)); }

    // Every operation against what the system call itself says.
    void checkAgainstSystem() {
        struct stat fileSt, linkSt;
        struct statfs dirFs;
        ASSERT_EQ(0, stat(file.c_str(), &fileSt));
        ASSERT_EQ(0, lstat(link.c_str(), &linkSt));
        ASSERT_EQ(0, statfs(dir.c_str(), &dirFs));

        struct Case {
            int op;
            std::string path;
            int rc;
            int err;
            ino_t ino; // for the stat ops
        };
        const Case cases[] = {
            {VIRTFS_STAT, file, 0, 0, fileSt.st_ino},
            {VIRTFS_STAT, link, 0, 0, fileSt.st_ino}, // followed
            {VIRTFS_LSTAT, link, 0, 0, linkSt.st_ino},
            {VIRTFS_STATFS, dir, 0, 0, 0},
            {VIRTFS_STAT, dir + "/missing", -1, ENOENT, 0},
            {VIRTFS_LSTAT, file + "/below", -1, ENOTDIR, 0},
            {VIRTFS_STATFS, dir + "/missing", -1, ENOENT, 0},
            {VIRTFS_STATVFS, dir, -1, EINVAL, 0},
            {7, dir, -1, EINVAL, 0},
            {-1, dir, -1, EINVAL, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE("op " + std::to_string(c.op) + " on " + c.path);
            union {
                struct stat st;
                struct statfs sfs;
            } out;
            memset(&out, 0xA5, sizeof(out));
            int err = 12345;
            EXPECT_EQ(c.rc, vudNFSsyscalls(c.path.c_str(), 0, &out, c.op, err));
            EXPECT_EQ(c.err, err);
            if (c.rc != 0)
                continue;
            if (c.op == VIRTFS_STATFS) {
                EXPECT_EQ(dirFs.f_type, out.sfs.f_type);
                EXPECT_EQ(dirFs.f_blocks, out.sfs.f_blocks);
                EXPECT_EQ(dirFs.f_bsize, out.sfs.f_bsize);
            } else {
                EXPECT_EQ(c.ino, out.st.st_ino);
                EXPECT_EQ(c.op == VIRTFS_LSTAT, S_ISLNK(out.st.st_mode) != 0);
                if (c.op == VIRTFS_STAT) {
                    EXPECT_EQ(12, out.st.st_size);
                }
            }
        }
    }

    std::string dir, file, link;
    fstest::Options options;
};

TEST_F(StatTimeoutTest, WithoutTimeOutTheCallerDoesTheCallAndNoThreadIsMade) {
    setNfsTimeout(0);
    int before = fstest::threadCount();
    checkAgainstSystem();
    EXPECT_EQ(before, fstest::threadCount());
}

TEST_F(StatTimeoutTest, WithTimeOutOneStatThreadGivesTheSameAnswers) {
    FS_RUN_IN_CHILD(fstest::PLAIN, [&] {
        setNfsTimeout(5);
        int before = fstest::threadCount();
        checkAgainstSystem();
        // One thread serves every call and stays for the next one.
        EXPECT_EQ(before + 1, fstest::threadCount());
        checkAgainstSystem();
        EXPECT_EQ(before + 1, fstest::threadCount());
    });
}

// A trace file in the child's directory with the file-system classes on.
void startTrace(const std::string &dir) {
    ASSERT_EQ(0, new_TraceObject(ctCLSpaceMGT, 0, nullptr));
    ASSERT_EQ(0, trBegin((dir + "/trace.out").c_str(), 0));
    ASSERT_EQ(0, trEnable("-PREFIX -TIMESTAMP FSPS", 1));
}

std::string traceText(const std::string &dir) {
    trClose(0);
    std::ifstream in(dir + "/trace.out");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Mounts a file system that hangs on demand on dir/hung in the child.
void mountHungFs(HungFs &fs, const std::string &dir) {
    std::string mountPoint = dir + "/hung";
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0755));
    std::string reason;
    if (!fs.mountOn(mountPoint, &reason))
        fstest::skipChild(reason);
}

TEST_F(StatTimeoutTest, HungStatGivesUpAsStaleAndTheNextCallWorks) {
    FS_RUN_IN_CHILD(fstest::MOUNT_NS, [&] {
        startTrace(dir);
        HungFs fs;
        mountHungFs(fs, dir);
        setNfsTimeout(1);
        int base = fstest::threadCount();
        std::string hung = dir + "/hung/hangA";

        struct stat st;
        int err = 0;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(-1, vudNFSsyscalls(hung.c_str(), 0, &st, VIRTFS_STAT, err));
        double took = secondsSince(start);
        EXPECT_EQ(ESTALE, err);
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 3.0);
        // The stat really is inside the kernel, in the thread given up on.
        EXPECT_TRUE(fs.waitHeld("hangA", 1, 1000));
        EXPECT_EQ(base + 1, fstest::threadCount());

        // The next call gets a new thread and its own answer.
        struct stat fileSt;
        ASSERT_EQ(0, stat(file.c_str(), &fileSt));
        EXPECT_EQ(0, vudNFSsyscalls(file.c_str(), 0, &st, VIRTFS_STAT, err));
        EXPECT_EQ(0, err);
        EXPECT_EQ(fileSt.st_ino, st.st_ino);
        EXPECT_EQ(base + 2, fstest::threadCount());

        // Once its stat returns, the abandoned thread ends by itself.
        fs.release("hangA", 1111, 11);
        EXPECT_TRUE(fstest::waitThreadCount(base + 1, 3000));
        EXPECT_EQ(0, vudNFSsyscalls(file.c_str(), 0, &st, VIRTFS_STAT, err));

        std::string trace = traceText(dir);
        EXPECT_NE(std::string::npos,
                  trace.find("vudNFSsyscalls: stale mount point for (" + hung + ")"))
            << trace;
    });
}

TEST_F(StatTimeoutTest, AnAbandonedThreadNeverAnswersALaterRequest) {
    FS_RUN_IN_CHILD(fstest::MOUNT_NS, [&] {
        HungFs fs;
        mountHungFs(fs, dir);
        int base = fstest::threadCount();
        std::string first = dir + "/hung/hangA";
        std::string second = dir + "/hung/hangB";

        setNfsTimeout(1);
        struct stat st;
        int err = 0;
        ASSERT_EQ(-1, vudNFSsyscalls(first.c_str(), 0, &st, VIRTFS_STAT, err));
        ASSERT_EQ(ESTALE, err);
        ASSERT_TRUE(fs.waitHeld("hangA", 1, 1000));

        // A later request that is still waiting for its own stat...
        setNfsTimeout(20);
        std::atomic<bool> done{false};
        int laterRc = 99, laterErr = 99;
        struct stat laterSt {};
        std::thread later([&] {
            laterRc = vudNFSsyscalls(second.c_str(), 0, &laterSt, VIRTFS_STAT, laterErr);
            done = true;
        });
        EXPECT_TRUE(fs.waitHeld("hangB", 1, 2000));

        // ...is not answered when the first stat finally fails and its
        // thread ends.
        fs.release("hangA", 0, 0, EIO);
        // The first thread ends; the later caller and its stat thread remain.
        EXPECT_TRUE(fstest::waitThreadCount(base + 2, 3000));
        usleep(200000);
        EXPECT_FALSE(done.load());

        fs.release("hangB", 2222, 2222);
        later.join();
        EXPECT_EQ(0, laterRc);
        EXPECT_EQ(0, laterErr);
        EXPECT_EQ(2222u, laterSt.st_ino);
        EXPECT_EQ(2222, laterSt.st_size);
    });
}

TEST_F(StatTimeoutTest, ConcurrentCallersEachGetTheirOwnAnswer) {
    FS_RUN_IN_CHILD(fstest::PLAIN, [&] {
        psSetThreadMode(1);
        setNfsTimeout(5);
        const int threads = 4;
        std::vector<std::string> paths;
        std::vector<ino_t> inodes;
        for (int i = 0; i < threads; ++i) {
            paths.push_back(dir + "/f" + std::to_string(i));
            fstest::writeFile(paths.back(), std::string(size_t(i + 1), 'x'));
            struct stat st;
            ASSERT_EQ(0, stat(paths.back().c_str(), &st));
            inodes.push_back(st.st_ino);
        }
        std::atomic<int> wrong{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                for (int k = 0; k < 200; ++k) {
                    struct stat st;
                    int err = 0;
                    int rc = vudNFSsyscalls(paths[i].c_str(), 0, &st, VIRTFS_STAT, err);
                    if (rc != 0 || err != 0 || st.st_ino != inodes[i] || st.st_size != i + 1)
                        ++wrong;
                }
            });
        for (auto &w : workers)
            w.join();
        EXPECT_EQ(0, wrong.load());
    });
}

TEST_F(StatTimeoutTest, AfterCleanUpTimedCallsAreRefusedAndTheIdleThreadEnds) {
    FS_RUN_IN_CHILD(fstest::PLAIN, [&] {
        startTrace(dir);
        int base = fstest::threadCount();
        setNfsTimeout(2);
        struct stat st;
        int err = 0;
        ASSERT_EQ(0, vudNFSsyscalls(file.c_str(), 0, &st, VIRTFS_STAT, err));
        EXPECT_EQ(base + 1, fstest::threadCount());

        virtStatCleanUp();
        EXPECT_TRUE(fstest::waitThreadCount(base, 3000));
        EXPECT_EQ(-1, vudNFSsyscalls(file.c_str(), 0, &st, VIRTFS_STAT, err));
        EXPECT_EQ(EINVAL, err);
        EXPECT_EQ(-1, vudNFSsyscalls(file.c_str(), 0, &st, 7, err));
        EXPECT_EQ(EINVAL, err);

        setNfsTimeout(0); // the untimed way needs none of it
        EXPECT_EQ(0, vudNFSsyscalls(file.c_str(), 0, &st, VIRTFS_STAT, err));

        std::string trace = traceText(dir);
        EXPECT_NE(std::string::npos,
                  trace.find("vudNFSsyscalls: internal data structures were not initialized "
                             "properly.\n"))
            << trace;
        EXPECT_NE(std::string::npos, trace.find("Please, restart ZIM client process."));
        EXPECT_NE(std::string::npos, trace.find("vudNFSsyscalls: invalid flag(7).\n"));
    });
}

TEST(TryOnTap, MovesOneByteOrWaitsUpToItsLimit) {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
    // Descriptor -1.
    errno = 0;
    EXPECT_EQ(-1, tryOnTap(-1, opTapReceive, 1));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, tryOnTap(p[0], static_cast<opType_t>(5), 1));

    // One byte each way.
    EXPECT_EQ(0, tryOnTap(p[1], opTapSend, 1));
    EXPECT_EQ(0, tryOnTap(p[0], opTapReceive, 1));
    char extra;
    EXPECT_EQ(-1, read(p[0], &extra, 1)); // exactly one byte was moved

    // Nothing to receive: the limit.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(RC_TAP_TIMEOUT, tryOnTap(p[0], opTapReceive, 1));
    EXPECT_GE(secondsSince(start), 0.9);

    // A writer that went away is waited for until the limit too.
    close(p[1]);
    start = Clock::now();
    EXPECT_EQ(RC_TAP_TIMEOUT, tryOnTap(p[0], opTapReceive, 1));
    EXPECT_GE(secondsSince(start), 0.9);
    close(p[0]);
}

TEST(CheckElapsedTime, ContinuesUntilTheWholeSecondsHavePassed) {
    struct Case {
        long offsetSeconds; // start relative to now
        unsigned limit;
        int expected;
    };
    const Case cases[] = {
        {0, 5, RC_TAP_CONTINUE},   {-3, 5, RC_TAP_CONTINUE}, {-3, 3, RC_TAP_TIMEOUT},
        {-3, 2, RC_TAP_TIMEOUT},   {0, 0, RC_TAP_TIMEOUT},   {10, 5, RC_TAP_TIMEOUT}, // the future
        {10, 100, RC_TAP_TIMEOUT},
    };
    for (const Case &c : cases) {
        timeval start;
        gettimeofday(&start, nullptr);
        start.tv_sec += c.offsetSeconds;
        EXPECT_EQ(c.expected, checkElapsedTime(start, c.limit))
            << "start " << c.offsetSeconds << " s, limit " << c.limit;
    }
}

} // namespace
