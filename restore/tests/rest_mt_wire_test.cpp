// A multi-session no-query restore over loopback: the test peer offers two
// extra sessions while it streams the tree, the session limit is three, and
// the controller's consumers sign on sessions of their own for the offers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testing/nqr_multi_session.h"

namespace {

// diff -r of the two trees, run with an argument vector: its exit code.
int runDiff(const std::string &a, const std::string &b) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execlp("diff", "diff", "-r", a.c_str(), b.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RestMtWire : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rest_mt_wire_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        tree = dir + "/tree";
        out = dir + "/out";
        ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
        ASSERT_EQ(0, mkdir(out.c_str(), 0755));
        ASSERT_TRUE(vudtest::makeSmallTree(tree, 6, 20, files, dirs));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string dir, tree, out;
    std::vector<std::string> files, dirs;
};

// The first offer comes over a LAN session and is left to the restore that
// received it; the second offers two sessions: two more consumers start on
// sessions of their own, each restores what it is sent, every request
// reports its end, the last end leads to one end signal at the server, and
// the task ends with one final report after the last consumer has ended.
TEST_F(RestMtWire, TwoOfferedSessionsRunInConsumersOfTheirOwn) {
    vudtest::NqrClientProcess process;
    vudtest::NqrPeer server;
    ASSERT_TRUE(server.start(dir, 8));
    ASSERT_TRUE(server.storeTree(tree, "/src", dirs, files));
    server.offerSessionsOnce({"/src" + files[3], "/src" + files[10]}, {{0, 0}, {0, 2}});
    // The rest of the objects wait for both sessions, so that they share it.
    server.nqr->setJoinWait(2, std::chrono::seconds(30));
    server.nqr->setObjectsPerTxn(4);

    clientOptions *options = server.newOptions(3);
    Sess_o *parent = new_SessionObject(options, 1);
    ASSERT_NE(parent, nullptr);
    ASSERT_EQ(0, Logon(parent));

    vudtest::NqrRun run =
        vudtest::runNqrTask(parent, vudtest::NqrClientProcess::threadManager(), "/src", out);
    EXPECT_EQ(0, run.initRc);
    EXPECT_EQ(3, run.maxSessions);
    EXPECT_EQ(0, run.rc);
    EXPECT_EQ(1, run.finished);
    EXPECT_EQ(1, run.finalReports);
    EXPECT_EQ(0, run.aliveAtReport);

    // Three restores, each on a session of its own, then one end signal.
    std::set<int> sessions;
    int ends = 0;
    std::vector<vudpeer::NqrRequest> requests = server.nqr->requests();
    for (const vudpeer::NqrRequest &r : requests) {
        if (r.restart == 0)
            sessions.insert(r.session);
        if (r.restart == 2)
            ends++;
    }
    EXPECT_EQ(3u, sessions.size());
    EXPECT_EQ(1, ends);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(2, requests.back().restart);
    EXPECT_FALSE(server.nqr->holds(vudtest::NqrPeer::kNode));
    // Partial preserve path keeps the object's high-level name below the
    // destination.
    EXPECT_EQ(0, runDiff(tree, out + "/src"));
    // The sessions share the restore: each file's data went out once, and
    // every session carried some of it.
    for (const std::string &f : files)
        EXPECT_EQ(1, server.nqr->dataSent("/src" + f)) << f;
    for (int session : sessions)
        EXPECT_GT(server.nqr->objectsSentOn(session), 0) << "session " << session;

    delete_SessionObject(parent);
    server.stop();
    delete options;
}

} // namespace
