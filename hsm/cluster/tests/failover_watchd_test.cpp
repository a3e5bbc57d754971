// The watch daemon vudwatchd with the real daemons on one node: a
// loop-mounted ext4 under the DMAPI broker as the node's managed file
// system, the built recall daemon, space monitor and scout, stand-ins for
// the cluster file system's daemon and the root daemon, in private mount
// and process namespaces (testing/node_rerun.h).  The daemons are started
// from a directory of the test's own beside the watch daemon's program.
// Rounds of the watch loop last ten seconds or more, so these tests take a
// minute or two.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/failover_state.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/nodeset_repository.h"
#include "testing/build_paths.h"
#include "testing/node_rerun.h"
#include "testing/recalld_node.h"

namespace {

namespace fs = std::filesystem;
const char kInner[] = "VUD_WATCHD_INNER";

// The pids of the processes named name with parent 1.
std::vector<pid_t> daemonsNamed(const std::string &name) {
    std::vector<pid_t> out;
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = vudtest::recalldReadFile("/proc/" + pid + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
            continue;
        if (stat.substr(open + 1, close - open - 1) != name || stat[close + 2] == 'Z')
            continue;
        if (std::atoi(stat.c_str() + close + 4) == 1)
            out.push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
    }
    return out;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class WatchDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        for (const char *p : {"vudwatchd", "vudrecalld", "vudmonitord", "vudscoutd"})
            if (!fs::exists(vudtest::buildPath(std::string("/programs/") + p)))
                FAIL() << p << " is not built";
        std::string why = vudtest::nodeUpOrSkip(node, base, "96M");
        if (!why.empty())
            FAIL() << why;
        // The node set from the repository, with this node's record.
        unlink(INSTANCE_FILE);
        unlink(NSR_CONFIG_DIR "/" NSR_NODESET_FILE);
        clusterSetRetryPauseScale(0);
        ASSERT_EQ(1, getMyInstanceNo());
        bin = base + "/bin";
        fs::create_directories(bin);
        fs::copy_file(vudtest::buildPath("/programs/vudwatchd"), bin + "/vudwatchd");
        for (const char *p : {"vudrecalld", "vudmonitord", "vudscoutd"})
            fs::create_symlink(vudtest::buildPath(std::string("/programs/") + p),
                               bin + "/" + p);
        // Stand-ins that only run: the cluster file system's daemon, and the
        // root daemon (whose RPC service the watch daemon does not call)
        // holding its pid lock, by which the watch daemon knows it.
        fs::copy_file(vudtest::buildPath("/emulation/vrex/vrexfsd"), bin + "/vrexfsd");
        std::ofstream(bin + "/vudrootd")
            << "#!/usr/bin/python3\n"
               "import fcntl, os, signal\n"
               "fd = os.open('/etc/pelk/Tarnwell/vudrootd.pid', os.O_RDWR | os.O_CREAT, 0o644)\n"
               "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
               "os.ftruncate(fd, 0)\n"
               "os.write(fd, b'%d\\n' % os.getpid())\n"
               "while True:\n"
               "    signal.pause()\n";
        fs::permissions(bin + "/vudrootd", fs::perms(0755));
        for (const char *p : {"vrexfsd", "vudrootd"})
            detached(bin + "/" + p);
        errorLog = node.cfg + "/vuderror.log";
    }
    void TearDown() override {
        if (base.empty())
            return;
        if (watchd > 0) {
            kill(watchd, SIGKILL);
            waitpid(watchd, nullptr, 0);
        }
        if (HasFailure())
            fprintf(stderr, "---- error log ----\n%s\n---- trace ----\n%s\n",
                    vudtest::recalldReadFile(errorLog).c_str(),
                    tail(vudtest::recalldReadFile(node.cfg + "/watch.trace")).c_str());
        for (const char *p : {"vudmonitord", "vudscoutd", "vrexfsd", "vudrootd"})
            for (pid_t pid : daemonsNamed(p))
                kill(pid, SIGKILL);
        node.tearDown();
    }
    static std::string tail(const std::string &s) {
        return s.size() > 20000 ? s.substr(s.size() - 20000) : s;
    }
    bool outer(const char *test) {
        if (!base.empty())
            return false;
        vudtest::runNodeInner(kInner, "watchd", std::string("WatchDaemon.") + test);
        return true;
    }
    // Runs program with parent 1 (this process, the namespace's first).
    void detached(const std::string &program) {
        pid_t pid = fork();
        if (pid == 0) {
            if (fork() == 0) {
                setsid();
                execl(program.c_str(), fs::path(program).filename().c_str(), (char *)nullptr);
                _exit(127);
            }
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
    }
    // A process of an ordinary user named name with parent 1, as anyone can
    // start one; its pid.
    pid_t userDetached(const char *name) {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            pid_t grandchild = fork();
            if (grandchild == 0) {
                if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                    setresuid(65534, 65534, 65534) != 0)
                    _exit(1);
                setsid();
                prctl(PR_SET_NAME, name);
                char c = 1;
                if (write(fds[1], &c, 1) != 1)
                    _exit(1);
                for (;;)
                    pause();
            }
            if (write(fds[1], &grandchild, sizeof grandchild) != sizeof grandchild)
                _exit(1);
            _exit(0);
        }
        close(fds[1]);
        waitpid(pid, nullptr, 0);
        pid_t user = -1;
        char c = 0;
        if (read(fds[0], &user, sizeof user) != sizeof user || read(fds[0], &c, 1) != 1)
            user = -1;
        close(fds[0]);
        return user;
    }
    // Waits up to seconds for the watch daemon's trace to hold what count
    // times.
    bool waitTrace(const std::string &what, size_t times, int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (count(vudtest::recalldReadFile(node.cfg + "/watch.trace"), what) >= times)
                return true;
            usleep(100000);
        }
        return false;
    }
    pid_t startWatchd() {
        std::vector<std::string> env = node.daemonEnv(), args = {
            "vudwatchd", "-TRACEFILE=" + node.cfg + "/watch.trace", "-TRACEFLAGS=RECOV"};
        std::vector<char *> a, e;
        for (std::string &s : args)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (std::string &s : env)
            e.push_back(s.data());
        e.push_back(nullptr);
        std::string prog = bin + "/vudwatchd";
        pid_t pid = fork();
        if (pid == 0) {
            execve(prog.c_str(), a.data(), e.data());
            _exit(127);
        }
        return pid;
    }
    // Waits up to seconds for the error log to hold what count times.
    bool waitLog(const std::string &what, size_t times, int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (count(vudtest::recalldReadFile(errorLog), what) >= times)
                return true;
            usleep(100000);
        }
        return false;
    }
    int waitExit(pid_t pid, int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid)
                return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
            usleep(100000);
        }
        return -1;
    }
    // No temporary node-set file of pid is left.
    bool noTemporaryFiles(pid_t pid) {
        for (const char *f : {NSR_NODESET_FILE, NSR_VERSION_FILE})
            if (fs::exists(std::string(NSR_CONFIG_DIR) + "/" + f + "." + std::to_string(pid)))
                return false;
        return true;
    }

    std::string base, bin, errorLog;
    vudtest::RecalldNode node;
    pid_t watchd = -1;
};

// The missing monitor and scout are started, a killed monitor is started
// again (9400 for its session each time); SIGUSR1 makes the watch daemon
// leave the membership (8513) and end with 1, its pid file gone.
TEST_F(WatchDaemon, RestartsAKilledMonitorAndLeavesOnSIGUSR1) {
    if (outer("RestartsAKilledMonitorAndLeavesOnSIGUSR1"))
        return;
    ASSERT_GT(node.startDaemon(), 0) << "the recall daemon did not get ready";
    watchd = startWatchd();
    ASSERT_TRUE(waitLog("QRM9400W vudwatchd: the daemon of the DMAPI session mon1", 1, 60));
    ASSERT_TRUE(waitLog("QRM9400W vudwatchd: the daemon of the DMAPI session sct1", 1, 60));
    std::vector<pid_t> monitors;
    for (int i = 0; i < 100 && monitors.empty(); ++i) {
        monitors = daemonsNamed("vudmonitord");
        usleep(100000);
    }
    ASSERT_EQ(1u, monitors.size());
    ASSERT_EQ(1u, daemonsNamed("vudscoutd").size());
    kill(monitors[0], SIGKILL);
    EXPECT_TRUE(waitLog("QRM9400W vudwatchd: the daemon of the DMAPI session mon1", 2, 90));
    std::vector<pid_t> again = daemonsNamed("vudmonitord");
    ASSERT_EQ(1u, again.size());
    EXPECT_NE(monitors[0], again[0]);
    // The recall daemon, complete, was left alone.
    EXPECT_EQ(0u, count(vudtest::recalldReadFile(errorLog), "session rec1"));
    ASSERT_TRUE(fs::exists("/etc/pelk/Tarnwell/vudwatchd.pid"));
    kill(watchd, SIGUSR1);
    EXPECT_EQ(1, waitExit(watchd, 60));
    pid_t gone = watchd;
    watchd = -1;
    EXPECT_TRUE(waitLog("QRM8513W", 1, 1));
    EXPECT_FALSE(fs::exists("/etc/pelk/Tarnwell/vudwatchd.pid"));
    EXPECT_TRUE(noTemporaryFiles(gone));
    // Leaving stops nothing.
    EXPECT_EQ(1u, daemonsNamed("vudmonitord").size());
}

// SIGTERM: the node's failover state is active again (Lock 0), every
// space-management daemon is stopped, the node reports its failure (8512)
// and the watch daemon ends with 1, its pid file gone.
TEST_F(WatchDaemon, FailsTheNodeOnSIGTERM) {
    if (outer("FailsTheNodeOnSIGTERM"))
        return;
    ASSERT_GT(node.startDaemon(), 0) << "the recall daemon did not get ready";
    ASSERT_EQ(0, setFailoverPrivateNSR(1, FAILOVER_DEACTIVATED_BY_HSM));
    watchd = startWatchd();
    ASSERT_TRUE(waitLog("QRM9458W", 1, 60));
    ASSERT_TRUE(waitLog("QRM9400W vudwatchd: the daemon of the DMAPI session sct1", 1, 60));
    kill(watchd, SIGTERM);
    EXPECT_EQ(1, waitExit(watchd, 120));
    pid_t gone = watchd;
    watchd = -1;
    EXPECT_TRUE(waitLog("QRM8512W", 1, 1));
    EXPECT_EQ(FAILOVER_ACTIVE, isRemoteFailoverPrivateNSR(1));
    EXPECT_FALSE(fs::exists("/etc/pelk/Tarnwell/vudwatchd.pid"));
    EXPECT_TRUE(noTemporaryFiles(gone));
    for (int i = 0; i < 100 && !(daemonsNamed("vudrecalld").empty() &&
                                 daemonsNamed("vudmonitord").empty());
         ++i)
        usleep(100000);
    EXPECT_TRUE(daemonsNamed("vudrecalld").empty());
    EXPECT_TRUE(daemonsNamed("vudmonitord").empty());
    EXPECT_TRUE(daemonsNamed("vudscoutd").empty());
    EXPECT_TRUE(daemonsNamed("vudrootd").empty());
}

// An ordinary user's processes named vudrecalld and vudrootd with parent 1
// are not taken for the daemons: nothing is signalled, the recall daemon
// is not restarted (it answers every ping), the user's processes run on.
// SIGUSR2, which named processes used to bring on it, ends neither the
// recall daemon nor its workers.
TEST_F(WatchDaemon, UsersProcessesOfTheDaemonsNamesLeaveTheRecallDaemonAlone) {
    if (outer("UsersProcessesOfTheDaemonsNamesLeaveTheRecallDaemonAlone"))
        return;
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0) << "the recall daemon did not get ready";
    std::vector<pid_t> workers = vudtest::RecalldNode::workersOf(master);
    ASSERT_EQ(2u, workers.size());
    pid_t fakeRecall = userDetached("vudrecalld"), fakeRoot = userDetached("vudrootd");
    ASSERT_GT(fakeRecall, 0);
    ASSERT_GT(fakeRoot, 0);
    watchd = startWatchd();
    const std::string checked = "query of the process list finished.";
    ASSERT_TRUE(waitTrace(checked, 3, 120));
    // Running: neither gone nor ended and waiting to be reaped.
    auto alive = [](pid_t p) {
        std::string stat = vudtest::recalldReadFile("/proc/" + std::to_string(p) + "/stat");
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    EXPECT_TRUE(alive(master));
    for (pid_t w : workers)
        EXPECT_TRUE(alive(w)) << w;
    EXPECT_TRUE(alive(fakeRecall));
    EXPECT_TRUE(alive(fakeRoot));
    std::string log = vudtest::recalldReadFile(errorLog);
    EXPECT_EQ(0u, count(log, "session rec1")) << log;
    EXPECT_EQ(0u, count(log, "session roo1")) << log;

    kill(master, SIGUSR2);
    for (pid_t w : workers)
        kill(w, SIGUSR2);
    size_t seen = count(vudtest::recalldReadFile(node.cfg + "/watch.trace"), checked);
    ASSERT_TRUE(waitTrace(checked, seen + 2, 120));
    EXPECT_TRUE(alive(master));
    EXPECT_EQ(workers, vudtest::RecalldNode::workersOf(master));
    EXPECT_EQ(0u, count(vudtest::recalldReadFile(errorLog), "session rec1"));
    kill(fakeRecall, SIGKILL);
    kill(fakeRoot, SIGKILL);
}

// A recall daemon that stops answering pings is started again (9400 for its
// session); when it stays silent after that, the node fails over locally
// (9403).  The stopped daemon takes the end signal once it runs again.
TEST_F(WatchDaemon, SilentRecallDaemonRestartedThenTheNodeFailsOver) {
    if (outer("SilentRecallDaemonRestartedThenTheNodeFailsOver"))
        return;
    pid_t master = node.startDaemon();
    ASSERT_GT(master, 0) << "the recall daemon did not get ready";
    watchd = startWatchd();
    ASSERT_TRUE(waitLog("QRM9400W vudwatchd: the daemon of the DMAPI session sct1", 1, 60));
    EXPECT_EQ(0u, count(vudtest::recalldReadFile(errorLog), "session rec1"));
    kill(master, SIGSTOP);
    EXPECT_TRUE(waitLog("QRM9400W vudwatchd: the daemon of the DMAPI session rec1", 1, 90));
    // Once the watch daemon gives up on it, the held daemon goes, so that
    // stopping the node's processes does not wait for it round after round.
    std::string trace = node.cfg + "/watch.trace";
    bool gaveUp = false;
    for (int i = 0; i < 900 && !gaveUp; ++i) {
        gaveUp = vudtest::recalldReadFile(trace).find("was unsuccessful -> failover!") !=
                 std::string::npos;
        if (!gaveUp)
            usleep(100000);
    }
    EXPECT_TRUE(gaveUp);
    kill(master, SIGKILL);
    EXPECT_TRUE(waitLog("QRM9403W", 1, 90));
    int st = 0;
    for (int i = 0; i < 600 && waitpid(master, &st, WNOHANG) != master; ++i)
        usleep(100000);
}

} // namespace
