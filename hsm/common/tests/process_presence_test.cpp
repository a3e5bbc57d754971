// Presence checks with real processes: a daemon stand-in holding its pid
// file's lock in a directory of the test's own, and processes counted by
// the program they run.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include "hsm/common/named_locks.h"
#include "hsm/common/process_presence.h"
#include "testing/forked_child.h"

namespace {

volatile sig_atomic_t gotUsr1 = 0;
void onUsr1(int) { gotUsr1 = 1; }

class Presence : public ::testing::Test {
protected:
    void SetUp() override {
        char d[] = "/tmp/presence_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        dir = d;
        presenceSetDaemonDir(dir.c_str());
    }
    void TearDown() override {
        presenceSetDaemonDir(nullptr);
        EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
    }
    // A daemon stand-in: locks pidFile, says 'L', reports 'S' for each
    // SIGUSR1 and ends when the parent closes its pipe.
    void startDaemon(vudtest::Child &child, const char *pidFile) {
        std::string d = dir;
        child.start([d, pidFile](int down, int up) {
            gotUsr1 = 0;
            struct sigaction sa {};
            sa.sa_handler = onUsr1; // no restart: the read ends on the signal
            sigaction(SIGUSR1, &sa, nullptr);
            JyxpsFile *lock = nullptr;
            if (serAcquireSysLock(d.c_str(), pidFile, NoWaiting, LockExclusive, &lock, 1) != 0)
                return 1;
            vudtest::tell(up, 'L');
            for (;;) {
                struct pollfd p = {down, POLLIN, 0};
                int ready = poll(&p, 1, 20);
                if (gotUsr1) {
                    gotUsr1 = 0;
                    vudtest::tell(up, 'S');
                }
                char c;
                if (ready == 1 && read(down, &c, 1) == 0)
                    break;
            }
            serReleaseSysLock(lock);
            return 0;
        });
    }
    std::string dir;
};

TEST_F(Presence, MonitorDaemonFoundAndSignalled) {
    EXPECT_EQ(0, isMonitorDaemonRunning()); // no pid file
    vudtest::Child monitor;
    startDaemon(monitor, MONITORD_PID_FILE);
    ASSERT_EQ('L', monitor.receive());
    EXPECT_EQ(monitor.pid, isMonitorDaemonRunning());
    EXPECT_EQ(0, isRecallDaemonRunning());
    EXPECT_EQ(0, isWatchdDaemonRunning());
    smReconfigureNotify();
    EXPECT_EQ('S', monitor.receive());
    EXPECT_EQ(0, monitor.finish());

    // Its pid file is left with its pid in it but nobody holds the lock: no
    // daemon, no signal to anyone.
    std::ifstream in(dir + MONITORD_PID_FILE);
    int leftPid = 0;
    in >> leftPid;
    EXPECT_EQ(monitor.pid, leftPid);
    EXPECT_EQ(0, isMonitorDaemonRunning());
    smReconfigureNotify();
}

TEST_F(Presence, EachDaemonByItsOwnPidFile) {
    struct Case {
        const char *file;
        int (*probe)();
    } cases[] = {{WATCHD_PID_FILE, isWatchdDaemonRunning},
                 {RECALLD_PID_FILE, isRecallDaemonRunning},
                 {MONITORD_PID_FILE, isMonitorDaemonRunning}};
    for (const Case &c : cases) {
        vudtest::Child daemon;
        startDaemon(daemon, c.file);
        ASSERT_EQ('L', daemon.receive()) << c.file;
        for (const Case &other : cases)
            EXPECT_EQ(other.file == c.file ? daemon.pid : 0, other.probe()) << c.file << " " << other.file;
        EXPECT_EQ(0, daemon.finish());
    }
    // A probe that cannot be made is -1.
    presenceSetDaemonDir((dir + "/missing").c_str());
    EXPECT_EQ(-1, isRecallDaemonRunning());
}

// Two automatic migrations run; a shell whose command line only mentions
// the name and a program whose name merely contains it are not counted.
TEST_F(Presence, ProcessesCountedByProgramName) {
    const char *sleepProgram = access("/bin/sleep", X_OK) == 0 ? "/bin/sleep" : "/usr/bin/sleep";
    std::vector<pid_t> pids;
    auto spawn = [&](std::vector<std::string> argv, const char *program) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0); // the shell's own child goes with it
            std::vector<char *> args;
            for (std::string &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execv(program, args.data());
            _exit(127);
        }
        pids.push_back(pid);
    };
    const int before = getNumberOfRunningProcesses(AUTOMIG_PROGRAM);
    ASSERT_GE(before, 0);
    spawn({"/opt/x/bin/vudautomig", "30"}, sleepProgram);
    spawn({"vudautomig", "30"}, sleepProgram);
    spawn({"sh", "-c", "sleep 30; : vudautomig /srv/hsmvol1"}, "/bin/sh");
    spawn({"/opt/x/bin/vudautomigX", "30"}, sleepProgram);
    spawn({"myvudautomig", "30"}, sleepProgram);
    // Until each child has exec'ed, its command line is this test's.
    int count = -1;
    for (int i = 0; i < 200; i++) {
        count = getNumberOfRunningProcesses(AUTOMIG_PROGRAM);
        if (count == before + 2)
            break;
        usleep(10000);
    }
    EXPECT_EQ(before + 2, count);
    EXPECT_EQ(count, isAutomigRunning());
    for (pid_t pid : pids) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(before, getNumberOfRunningProcesses(AUTOMIG_PROGRAM));
    EXPECT_EQ(-1, getNumberOfRunningProcesses(""));
    EXPECT_EQ(-1, getNumberOfRunningProcesses(nullptr));
}

} // namespace
