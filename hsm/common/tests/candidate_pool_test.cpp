// The candidate-pool hand-over: the identifiers, and a requester and a
// producer in two processes meeting through the files of a directory of
// the test's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/common/candidate_pool.h"
#include "testing/forked_child.h"

namespace {

TEST(CandidateIds, FileSystemAndPoolIdentifiers) {
    char out[64];
    EXPECT_STREQ(".", createFilesystemID("/", out));
    EXPECT_STREQ("fs1", createFilesystemID("fs1", out));
    EXPECT_STREQ(".srv.hsmvol1", createFilesystemID("/srv/hsmvol1", out));
    EXPECT_EQ(nullptr, createFilesystemID(nullptr, out));
    EXPECT_EQ(nullptr, createFilesystemID("/a", nullptr));

    EXPECT_STREQ("0.srv.hsmvol1", createFilesystemPoolID("/srv/hsmvol1", out, sizeof out, 0));
    EXPECT_STREQ("65537.vrex.fs1", createFilesystemPoolID("/vrex/fs1", out, 15, 65537));
    memset(out, 'x', sizeof out);
    EXPECT_EQ(nullptr, createFilesystemPoolID("/vrex/fs1", out, 14, 65537));
    EXPECT_STREQ("65537/vrex/fs", out); // the first 13 characters, terminated
    EXPECT_EQ(nullptr, createFilesystemPoolID(nullptr, out, sizeof out, 0));
    EXPECT_EQ(nullptr, createFilesystemPoolID("/a", nullptr, sizeof out, 0));
    EXPECT_EQ(nullptr, createFilesystemPoolID("/a", out, 0, 0));
}

class CandidatePool : public ::testing::Test {
protected:
    void SetUp() override {
        char d[] = "/tmp/candpool_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        base = d;
        dir = base + "/candidatesPool";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0775));
        candidatesPoolSetDir(dir.c_str());
        candidatesPoolSetWait(CANDIDATES_WAIT_SECONDS);
    }
    void TearDown() override {
        candidatesPoolSetDir(nullptr);
        candidatesPoolSetWait(CANDIDATES_WAIT_SECONDS);
        EXPECT_EQ(0, system(("rm -rf '" + base + "'").c_str()));
    }
    bool exists(const std::string &name) {
        struct stat st;
        return lstat((dir + "/" + name).c_str(), &st) == 0;
    }
    void touch(const std::string &name) { std::ofstream(dir + "/" + name) << ""; }
    static double secondsSince(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }

    std::string base, dir;
    const char *fs = "/srv/hsmvol1";
};

// The scout in a child process: it waits for the request, writes the pool,
// takes the request away and signals ready.
TEST_F(CandidatePool, RequesterAndProducerInTwoProcesses) {
    vudtest::Child producer;
    producer.start([&](int, int up) {
        for (int i = 0; i < 500; i++) {
            if (isCandidateRequested(fs, 3) == 1) {
                vudtest::tell(up, 'r');
                std::ofstream(dir + "/APool.srv.hsmvol1") << "/srv/hsmvol1/a\n";
                if (deleteCandidateRequest(fs, 3) != 0 ||
                    createCandidatesReadyNotification(fs, 3) != 0)
                    return 2;
                return 0;
            }
            usleep(10000);
        }
        return 1;
    });
    EXPECT_EQ(0, consumeCandidatesPool(fs, 3));
    EXPECT_EQ('r', producer.receive());
    EXPECT_EQ(0, producer.finish());
    EXPECT_FALSE(exists("3.srv.hsmvol1go4automig"));
    EXPECT_FALSE(exists("3.srv.hsmvol1fire"));
    EXPECT_TRUE(exists("APool.srv.hsmvol1")); // left for the requester to read
}

TEST_F(CandidatePool, ReadyBeforeTheCall) {
    // With the pool file: found at the first check, no sleep.
    touch("0.srv.hsmvol1fire");
    touch("APool.srv.hsmvol1");
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(0, consumeCandidatesPool(fs, 0));
    EXPECT_LT(secondsSince(t), 0.9);
    EXPECT_FALSE(exists("0.srv.hsmvol1fire"));
    EXPECT_TRUE(exists("0.srv.hsmvol1go4automig"));
    // Ready without a pool file: -1, and the ready file goes all the same.
    unlink((dir + "/APool.srv.hsmvol1").c_str());
    touch("0.srv.hsmvol1fire");
    EXPECT_EQ(-1, consumeCandidatesPool(fs, 0));
    EXPECT_FALSE(exists("0.srv.hsmvol1fire"));
}

TEST_F(CandidatePool, WaitIsBounded) {
    candidatesPoolSetWait(2);
    auto t = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(-1, consumeCandidatesPool(fs, 1));
    EXPECT_EQ(ETIMEDOUT, errno);
    double took = secondsSince(t);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 10);
    EXPECT_TRUE(exists("1.srv.hsmvol1go4automig")); // the request stands for the producer
}

TEST_F(CandidatePool, NotificationFiles) {
    EXPECT_EQ(0, isNotificationFilePresent(fs, "fire", 7, 1));
    EXPECT_EQ(0, deleteNotificationFile(fs, "fire", 7, 1)); // missing: no error
    EXPECT_EQ(0, createNotificationFile(fs, "fire", 7, 1));
    EXPECT_EQ(1, isNotificationFilePresent(fs, "fire", 7, 1));
    EXPECT_TRUE(exists("7.srv.hsmvol1fire"));
    EXPECT_EQ(0, createNotificationFile(fs, "x", 7, 0));
    EXPECT_TRUE(exists(".srv.hsmvol1x"));
    EXPECT_EQ(-1, isNotificationFilePresent(nullptr, "fire", 7, 1));
    EXPECT_EQ(-1, createNotificationFile(nullptr, "fire", 7, 1));
    EXPECT_EQ(-1, deleteNotificationFile(nullptr, "fire", 7, 1));
    std::string longName(3000, 'a');
    EXPECT_EQ(-1, createNotificationFile(longName.c_str(), "fire", 7, 1));
}

TEST_F(CandidatePool, MissingDirectoryIsMade) {
    ASSERT_EQ(0, rmdir(dir.c_str()));
    mode_t old = umask(022);
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(0, createCandidateRequest(fs, 0));
    umask(old);
    EXPECT_GE(secondsSince(t), 0.9); // the second attempt comes a second later
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_TRUE(exists("0.srv.hsmvol1go4automig"));
}

// A link put where a notification file belongs is not followed: the file
// it points to keeps its contents.
TEST_F(CandidatePool, LinkInPlaceOfANotificationFileIsNotFollowed) {
    std::string victim = base + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/0.srv.hsmvol1fire").c_str()));
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, createCandidatesReadyNotification(fs, 0));
    EXPECT_LT(secondsSince(t), 0.9);
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ("keep me", text);
}

} // namespace
