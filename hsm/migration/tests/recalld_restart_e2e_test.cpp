// The recall daemon killed -9 and started again while vudmigrate runs, with
// the built programs on a managed ext4 (migrate_e2e_fixture.h).
#include "hsm/migration/tests/migrate_e2e_fixture.h"

#include <algorithm>
#include <filesystem>
#include <signal.h>

#include "hsm/dmapi/dmi_session_log.h"
#include "hsm/dmapi/xdsmapi.h"

namespace {

class RecalldRestartE2E : public migratee2e::MigrateE2E {
protected:
    void SetUp() override {
        MigrateE2E::SetUp();
        // The successor's start-up recoveries traced.
        node.traceFlags += ",RECOV,SMSESS,DMI";
    }
    // vudmigrate of operands, its output into cfg/run.out: its pid.
    pid_t startRun(const std::vector<std::string> &operands) {
        return node.startCommand("vudmigrate", operands, node.cfg + "/run.out");
    }
};

// The recall daemon killed -9 and started again (as the watch daemon does)
// while a vudmigrate of many files is held in the middle (a commit held,
// the stub steps of the files before it queued, each file in migration
// under the log its run holds).  The successor's start-up recovery is for
// what dead processes left: the living run keeps its session, its session
// log, its transaction logs and the marks of its files, and ends with every
// file migrated whole.
TEST_F(RecalldRestartE2E, DuringARunLeavesTheRunAlone) {
    E2E_OUTER_AS("RecalldRestartE2E", "DuringARunLeavesTheRunAlone");
    const size_t kSize = 16 << 10;
    const int kFiles = 12, kHeldAt = 6;
    std::vector<std::string> data, paths;
    for (int i = 0; i < kFiles; ++i) {
        data.push_back(file("d" + std::to_string(i), kSize, 140 + i));
        paths.push_back(node.mnt + "/data/d" + std::to_string(i));
    }
    const std::string logdir = node.mnt + "/.Tarnwell/logdir";
    // The names in the log directories whose names begin with prefix.
    auto namesIn = [&](const std::string &prefix) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &d : std::filesystem::directory_iterator(logdir, ec))
            if (d.path().filename().string().rfind(prefix, 0) == 0)
                for (const auto &e : std::filesystem::directory_iterator(d.path(), ec))
                    names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0) << "the daemon did not get ready";
    node.holdCommitsAfter(kHeldAt);
    const std::vector<std::string> operand = {node.mnt + "/data/d*"};
    pid_t pid = startRun(operand);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(node.waitCommits(kHeldAt, 30000)) << "a commit in the middle of the run was held";
    const std::vector<std::string> sessionsBefore = namesIn("sessionlog");
    const std::vector<std::string> logsBefore = namesIn("translog");
    std::vector<int> statesBefore;
    int inMigration = 0;
    for (const std::string &p : paths) {
        statesBefore.push_back(node.state(p));
        inMigration += statesBefore.back() == DMI_MIG_IN_PROGRESS;
    }
    ASSERT_EQ(1u, sessionsBefore.size()) << "the run's session log";
    ASSERT_GT(inMigration, 0) << "no file of the held run is in migration";
    uint64_t runSid = 0;
    ASSERT_EQ(0, dmiSessionLogNameToID(sessionsBefore[0].c_str(), &runSid));

    ASSERT_EQ(0, kill(master, SIGKILL));
    EXPECT_EQ(109, node.waitExit(master, 5000));
    for (int i = 0; i < 500 && !vudtest::recalldProcesses().empty(); i++)
        usleep(10000);
    ASSERT_GT(node.startDaemon(), 0) << "the successor did not get ready";
    // A second of the successor's own look for orphans as well.
    usleep(1500 * 1000);

    EXPECT_EQ(0, kill(pid, 0)) << "the run is alive";
    EXPECT_EQ(sessionsBefore, namesIn("sessionlog")) << "the run's session log was taken";
    char info[XDSM_SESSION_INFO_SIZE] = {};
    size_t infoLength = 0;
    EXPECT_TRUE(node.facade->querySession(runSid, info, &infoLength))
        << "the run's session was closed: " << strerror(errno);
    EXPECT_EQ(logsBefore, namesIn("translog")) << "the run's transaction logs were taken";
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(paths[i]);
        if (statesBefore[i] == DMI_MIG_IN_PROGRESS) {
            EXPECT_EQ(DMI_MIG_IN_PROGRESS, node.state(paths[i])) << "its mark was undone";
        }
    }

    node.releaseCommits();
    int rc = vudtest::MigrateNode::waitCommand(pid, 60000);
    std::string out = vudtest::recalldReadFile(node.cfg + "/run.out");
    EXPECT_EQ(0, rc) << out;
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(kSize, size(paths[i]));
        EXPECT_EQ(DMI_MIG_MIGRATED, node.state(paths[i])) << out;
        std::vector<std::string> stored = objectsNamed("/d" + std::to_string(i));
        ASSERT_FALSE(stored.empty()) << "a stub without its server copy";
        EXPECT_TRUE(stored.back() == data[i]);
        EXPECT_TRUE(catAs(paths[i], 0) == data[i]) << "the file reads its bytes";
    }
    EXPECT_EQ(std::vector<std::string>{}, namesIn("sessionlog")) << "the ended run's session log";
}

} // namespace
