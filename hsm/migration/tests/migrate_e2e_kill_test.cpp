// kill -9 at the points where a migration or a recall can be cut off, with
// the built vudmigrate and vudrecalld on a managed ext4
// (migrate_e2e_fixture.h): vudmigrate and its migrators killed while the
// data is on its way (the peer stalls the insert), after the server
// committed the transaction and before the client heard of it (the peer
// holds its answer to the end of the transaction), and in the stub step
// (the DMAPI broker stopped once the commit has been answered, so that the
// first DMAPI call after it, the stub step, waits); the recall daemon
// killed while it recalls (the peer stalls the retrieve).  After each kill
// every file reads its original bytes (through the daemon where it is a
// stub) and a second run completes.
#include "hsm/migration/tests/migrate_e2e_fixture.h"

#include <signal.h>

namespace {

using migratee2e::MigrateE2E;

enum class KillPoint { DuringSend, AfterCommit, DuringStub };

class MigrateE2EKill : public MigrateE2E {
protected:
    // Three files; vudmigrate of all of them with its process group
    // killed at point; then the checks and the second run.
    void killMigrationAt(KillPoint point) {
        const size_t kSize = 2 << 20;
        std::vector<std::string> data, paths;
        for (int i = 0; i < 3; ++i) {
            data.push_back(file("k" + std::to_string(i), kSize, 20 + i));
            paths.push_back(node.mnt + "/data/k" + std::to_string(i));
        }
        ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
        if (point == KillPoint::DuringSend)
            node.peer.setMisbehaviour(vc::MigrIns, vudpeer::Misbehaviour::Stall);
        else
            node.holdCommits();
        pid_t pid = startGroup(paths);
        ASSERT_GT(pid, 0);
        if (point == KillPoint::DuringSend) {
            ASSERT_TRUE(node.peer.waitForStall(std::chrono::milliseconds(20000)))
                << "the insert reached the server";
        } else {
            ASSERT_TRUE(node.waitCommits(0, 20000)) << "a transaction was committed";
        }
        if (point == KillPoint::DuringStub) {
            // The broker stopped, the commit answered: the client goes on to
            // the stub step and waits for the broker there.
            ASSERT_EQ(0, kill(node.brokerPid, SIGSTOP));
            node.releaseCommits();
            ASSERT_TRUE(waitTrace("cuGetEndTxn: vote 1", 10000)) << "the vote reached the client";
            usleep(200 * 1000);
        }
        ASSERT_EQ(0, kill(-pid, SIGKILL));
        EXPECT_EQ(100 + SIGKILL, vudtest::MigrateNode::waitCommand(pid, 10000))
            << "the run ended before the kill";
        if (point == KillPoint::DuringStub) {
            ASSERT_EQ(0, kill(node.brokerPid, SIGCONT));
        }
        node.peer.setMisbehaviour(vc::MigrIns, vudpeer::Misbehaviour::None);
        node.peer.release();
        node.releaseCommits();
        // Every migrator gone with its group.
        for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i)
            usleep(10000);

        std::string states;
        for (int i = 0; i < 3; ++i)
            states += std::to_string(node.state(paths[i])) + " ";
        std::printf("states right after the kill: %s\n", states.c_str());
        // A daemon's start recovers the node's interrupted transactions.
        node.stopDaemon();
        ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready again: " << readiness();
        states.clear();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(paths[i]);
            int st = node.state(paths[i]);
            states += std::to_string(st) + " ";
            EXPECT_EQ(kSize, size(paths[i]));
            if (st == DMI_MIG_MIGRATED) {
                std::vector<std::string> stored = objectsNamed("/k" + std::to_string(i));
                ASSERT_FALSE(stored.empty()) << "a stub without its server copy";
                EXPECT_TRUE(stored.back() == data[i]);
            }
            EXPECT_TRUE(catAs(paths[i], 0) == data[i]) << "the file reads its bytes after the kill";
        }
        std::printf("states after the kill: %s\n", states.c_str());

        std::string out;
        int rc = node.runCommand("vudmigrate", paths, &out);
        states.clear();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(paths[i]);
            int st = node.state(paths[i]);
            states += std::to_string(st) + " ";
            EXPECT_EQ(DMI_MIG_MIGRATED, st) << "migrated by the second run: " << out;
            std::vector<std::string> stored = objectsNamed("/k" + std::to_string(i));
            ASSERT_FALSE(stored.empty());
            EXPECT_TRUE(stored.back() == data[i]);
            EXPECT_TRUE(catAs(paths[i], 0) == data[i]);
        }
        std::printf("states after the second run (exit %d): %s\n", rc, states.c_str());
        EXPECT_EQ(0, rc) << out;
    }
    // What the readiness check of startDaemon sees, for a failure's message.
    std::string readiness() {
        std::string pidText = vudtest::recalldReadFile(vudtest::kRecalldPidFile);
        pid_t master = static_cast<pid_t>(std::atoi(pidText.c_str()));
        std::string text = "pid file '" + pidText + "'";
        for (const vudtest::RecalldProc &p : vudtest::recalldProcesses())
            text += ", vudrecalld " + std::to_string(p.pid) + " of " + std::to_string(p.ppid);
        text += ", workers of the master " + std::to_string(node.workersOf(master).size());
        text += ", rec1 " + std::to_string(node.recallSid());
        text += node.disposed() ? " with READ" : " without READ";
        return text;
    }
    // vudmigrate of paths in a process group of its own.
    pid_t startGroup(const std::vector<std::string> &paths) {
        std::vector<std::string> env = node.daemonEnv();
        std::vector<std::string> argv = {"vudmigrate", "-TRACEFILE=" + node.cfg + "/vudmigrate.trace",
                                         "-TRACEFLAGS=SM,TXN"};
        argv.insert(argv.end(), paths.begin(), paths.end());
        std::string prog = vudtest::buildPath("/programs/vudmigrate");
        std::string outPath = node.cfg + "/killed.out";
        std::vector<char *> a, e;
        for (std::string &s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (std::string &s : env)
            e.push_back(s.data());
        e.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execve(prog.c_str(), a.data(), e.data());
            _exit(127);
        }
        setpgid(pid, pid);
        return pid;
    }
    bool waitTrace(const std::string &what, int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            if (vudtest::recalldReadFile(node.cfg + "/vudmigrate.trace").find(what) !=
                std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(MigrateE2EKill, KilledDuringTheSend) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledDuringTheSend");
    killMigrationAt(KillPoint::DuringSend);
}

TEST_F(MigrateE2EKill, KilledAfterTheServersCommitBeforeTheStub) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledAfterTheServersCommitBeforeTheStub");
    killMigrationAt(KillPoint::AfterCommit);
}

TEST_F(MigrateE2EKill, KilledDuringTheStubStep) {
    E2E_OUTER_AS("MigrateE2EKill", "KilledDuringTheStubStep");
    killMigrationAt(KillPoint::DuringStub);
}

// The recall daemon killed while its worker waits for the server: the
// next daemon answers the held read, the file is a whole stub or resident,
// and cat gets the original bytes.
TEST_F(MigrateE2EKill, RecallDaemonKilledDuringARecall) {
    E2E_OUTER_AS("MigrateE2EKill", "RecallDaemonKilledDuringARecall");
    std::string d = file("r", 1 << 20, 30);
    std::string path = node.mnt + "/data/r";
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0);
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {path}, &out)) << out;
    ASSERT_EQ(DMI_MIG_MIGRATED, node.state(path));
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::Stall);
    vudtest::KernelChild cat;
    cat.start({"cat", path}, false);
    ASSERT_TRUE(node.peer.waitForStall(std::chrono::milliseconds(10000)));
    ASSERT_EQ(0, kill(master, SIGKILL));
    EXPECT_EQ(109, node.waitExit(master, 5000));
    for (int i = 0; i < 500 && !vudtest::recalldProcesses().empty(); i++)
        usleep(10000);
    node.peer.setMisbehaviour(vc::MigrRtrv, vudpeer::Misbehaviour::None);
    node.peer.release();
    ASSERT_GT(node.startDaemon(), 0) << "the successor did not get ready";
    ASSERT_TRUE(cat.waitMs(10000)) << "the held read was answered";
    int st = node.state(path);
    EXPECT_TRUE(st == DMI_MIG_MIGRATED || st == DMI_MIG_PREMIGRATED) << st;
    EXPECT_TRUE(catAs(path, 0) == d);
    // And it migrates again.
    ASSERT_EQ(0, node.runCommand("vudmigrate", {path}, &out)) << out;
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(path));
    EXPECT_TRUE(catAs(path, 0) == d);
}

} // namespace
