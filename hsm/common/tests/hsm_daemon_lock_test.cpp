// Daemon pid locks between real processes (in a private mount namespace
// with an empty /etc/pelk, testing/isolate), and the hidden directory of a
// file system made in a scratch directory: modes, owner, contents, what an
// existing directory keeps, and links planted where its files go.
#include "hsm/common/hsm_daemon_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hsm/common/file_owner.h"
#include "hsm/common/program_identity.h"
#include "messages/message_catalogue.h"
#include "testing/captured_output.h"
#include "testing/child_run.h"
#include "testing/forked_child.h"
#include "testing/isolated_rerun.h"
#include "testing/test_catalogue.h"

namespace {

namespace fs = std::filesystem;

const char *kInnerVar = "VUD_DAEMON_LOCK_INNER";
const std::string kRecallPid = std::string(HSM_DAEMON_LOCK_DIR) + "/vudrecalld.pid";

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the named test again in a private mount namespace over /etc/pelk.
void runInner(const char *test) {
    int rc = vudtest::runIsolatedShowing({"/etc/pelk"}, {{kInnerVar, "1"}}, test);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

#define INNER_OR_RERUN(name)                                                                       \
    if (getenv(kInnerVar) == nullptr) {                                                            \
        runInner("DaemonLock." name);                                                              \
        return;                                                                                    \
    }                                                                                              \
    fs::create_directories(HSM_DAEMON_LOCK_DIR)

// A daemon of identity that takes its lock, says 'L' and ends on a byte: 'd'
// through die, 'f' after a forked child of its called die, 'k' without
// clean-up (killed).
void daemonChild(vudtest::Child &child, const char *identity) {
    child.start([identity](int in, int out) {
        hsmSetWhoAmI(identity);
        HsmDaemonLock::getLock();
        vudtest::tell(out, 'L');
        char c = 0;
        if (read(in, &c, 1) != 1)
            return 2;
        if (c == 'f') {
            pid_t pid = fork();
            if (pid == 0) {
                HsmDaemonLock::die();
                _exit(0);
            }
            int st = 0;
            waitpid(pid, &st, 0);
            vudtest::tell(out, 'F');
            if (read(in, &c, 1) != 1)
                return 2;
        }
        if (c == 'k')
            raise(SIGKILL);
        HsmDaemonLock::die();
        vudtest::tell(out, 'D');
        return 0;
    });
}

// Exit status of a process that tries to take identity's lock.
int secondInstance(const char *identity) {
    pid_t pid = fork();
    if (pid == 0) {
        // A program of its own: the parent's lock object is not this one's.
        HsmDaemonLock::pInstance = nullptr;
        HsmDaemonLock::pPid = 0;
        hsmSetWhoAmI(identity);
        HsmDaemonLock::getLock();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(DaemonLock, ASecondInstanceEndsAndThePidFileKeepsTheFirst) {
    INNER_OR_RERUN("ASecondInstanceEndsAndThePidFileKeepsTheFirst");
    vudtest::Child first;
    daemonChild(first, "vudrecalld");
    ASSERT_EQ('L', first.receive());
    EXPECT_EQ(std::to_string(first.pid) + "\n", readFile(kRecallPid));
    EXPECT_TRUE(HsmDaemonLock::IsDaemonLocked("vudrecalld"));
    EXPECT_FALSE(HsmDaemonLock::IsDaemonLocked("vudmonitord"));

    EXPECT_EQ(255, secondInstance("vudrecalld"));
    EXPECT_EQ(std::to_string(first.pid) + "\n", readFile(kRecallPid));
    // Another daemon is not kept out.
    EXPECT_EQ(0, secondInstance("vudscoutd"));

    // A child the daemon forked leaves the pid file where it is.
    first.send('f');
    ASSERT_EQ('F', first.receive());
    EXPECT_EQ(std::to_string(first.pid) + "\n", readFile(kRecallPid));
    EXPECT_TRUE(HsmDaemonLock::IsDaemonLocked("vudrecalld"));

    first.send('d');
    ASSERT_EQ('D', first.receive());
    EXPECT_EQ(0, first.finish());
    EXPECT_FALSE(fs::exists(kRecallPid));
    EXPECT_FALSE(HsmDaemonLock::IsDaemonLocked("vudrecalld"));
}

TEST(DaemonLock, ADaemonKilledWithoutCleanUpKeepsNoSuccessorOut) {
    INNER_OR_RERUN("ADaemonKilledWithoutCleanUpKeepsNoSuccessorOut");
    vudtest::Child first;
    daemonChild(first, "vudrecalld");
    ASSERT_EQ('L', first.receive());
    first.send('k');
    first.finish();
    EXPECT_TRUE(fs::exists(kRecallPid));
    EXPECT_FALSE(HsmDaemonLock::IsDaemonLocked("vudrecalld"));
    EXPECT_EQ(0, secondInstance("vudrecalld"));
}

TEST(DaemonLock, IdentitiesOutsideTheTable) {
    INNER_OR_RERUN("IdentitiesOutsideTheTable");
    EXPECT_EQ(255, secondInstance("vudrecall"));
    EXPECT_FALSE(HsmDaemonLock::IsDaemonLocked("vudrecall"));
    EXPECT_FALSE(HsmDaemonLock::IsDaemonLocked("VUDRECALLD"));
    // Nothing was made for them.
    EXPECT_TRUE(fs::is_empty(HSM_DAEMON_LOCK_DIR));
    for (const char *id : {"vudrecalld", "vudmonitord", "vudscoutd", "vudwatchd", "brivane"})
        EXPECT_EQ("/" + std::string(id) + ".pid", HsmDaemonLock::pidFileOf(id));
}

TEST(DaemonLock, ThePidLockOfTheAskingProcessIsNoOtherProcesss) {
    INNER_OR_RERUN("ThePidLockOfTheAskingProcessIsNoOtherProcesss");
    hsmSetWhoAmI("vudwatchd");
    HsmDaemonLock *lock = HsmDaemonLock::getLock();
    ASSERT_NE(nullptr, lock);
    EXPECT_EQ(lock, HsmDaemonLock::getLock());
    // Read by another process: a close of the file in this one would drop
    // the lock.
    std::string content;
    vudtest::runCaptured({"cat", std::string(HSM_DAEMON_LOCK_DIR) + "/vudwatchd.pid"}, &content);
    EXPECT_EQ(std::to_string(getpid()) + "\n", content);
    // The daemon asking for its own kind neither sees another instance nor
    // waits for itself.
    EXPECT_FALSE(HsmDaemonLock::IsDaemonLocked(nullptr));
    EXPECT_EQ(1, HsmDaemonLock::WaitForDaemonUnlock("vudwatchd"));
    EXPECT_EQ(255, secondInstance("vudwatchd"));
    HsmDaemonLock::die();
    EXPECT_EQ(nullptr, HsmDaemonLock::pInstance);
    EXPECT_EQ(0, HsmDaemonLock::pPid);
    EXPECT_FALSE(fs::exists(std::string(HSM_DAEMON_LOCK_DIR) + "/vudwatchd.pid"));
    EXPECT_EQ(0, secondInstance("vudwatchd"));
}

TEST(DaemonLock, WaitForDaemonUnlockPausesBetweenPolls) {
    INNER_OR_RERUN("WaitForDaemonUnlockPausesBetweenPolls");
    vudtest::Child first;
    daemonChild(first, "vudmonitord");
    ASSERT_EQ('L', first.receive());
    pid_t releaser = fork();
    if (releaser == 0) {
        usleep(600 * 1000);
        first.send('d');
        _exit(0);
    }
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, HsmDaemonLock::WaitForDaemonUnlock("vudmonitord"));
    auto waited = std::chrono::steady_clock::now() - start;
    getrusage(RUSAGE_SELF, &after);
    waitpid(releaser, nullptr, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    auto cpuUs = [](const struct rusage &r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    // A loop without pause would use the processor all the time it waits.
    EXPECT_LT(cpuUs(after) - cpuUs(before), 150 * 1000LL);
    EXPECT_EQ('D', first.receive());
    first.finish();
}

// ---------------------------------------------------------------------------
// initTarnwellFS

class InitTarnwell : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vudtest::openProductCatalogue(); }
    static void TearDownTestSuite() {
        nlterm();
        destroyNlsGlobalObject();
    }
    void SetUp() override {
        char d[] = "/tmp/vudinitXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        fsName = d;
        hidden = fsName + "/.Tarnwell";
    }
    void TearDown() override { fs::remove_all(fsName); }
    unsigned modeOf(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    uid_t ownerOf(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_uid : (uid_t)-1;
    }
    std::string fsName, hidden;
};

const char *kLockFiles[] = {"fslock.pid", "reconcile.pid", "migratelock.pid"};

TEST_F(InitTarnwell, MakesTheDirectoryWithItsFiles) {
    mode_t old = umask(0);
    std::string out = vudtest::messagesOf([&] { EXPECT_EQ(0, initTarnwellFS(fsName.c_str(), 1)); });
    umask(old);
    EXPECT_EQ(02775u, modeOf(hidden));
    EXPECT_EQ(0644u, modeOf(hidden + "/status"));
    EXPECT_EQ(std::string(64, '\0'), readFile(hidden + "/status"));
    for (const char *f : kLockFiles) {
        EXPECT_EQ(0644u, modeOf(hidden + "/" + f)) << f;
        EXPECT_EQ("initial", readFile(hidden + "/" + f)) << f;
    }
    EXPECT_EQ(02770u, modeOf(hidden + "/logdir"));
    if (geteuid() == 0 && getpwnam(FILE_OWNER) != nullptr) {
        for (const char *p : {"", "/status", "/fslock.pid", "/logdir"})
            EXPECT_EQ(getDefaultUID(), ownerOf(hidden + p)) << p;
    }
    // One line for each thing made.
    size_t lines = 0;
    for (size_t at = out.find("QRM9207I"); at != std::string::npos;
         at = out.find("QRM9207I", at + 1))
        ++lines;
    EXPECT_EQ(6u, lines) << out;
}

TEST_F(InitTarnwell, AnExistingDirectoryKeepsItsCounters) {
    fs::create_directories(hidden);
    std::string counters =
        "\x07" + std::string(7, '\0') + "\x03" + std::string(55, '\0') + std::string(36, '\x01');
    std::ofstream(hidden + "/status", std::ios::binary) << counters;
    std::ofstream(hidden + "/fslock.pid") << "123456789\n";
    ASSERT_EQ(0, initTarnwellFS(fsName.c_str(), 0));
    EXPECT_EQ(counters, readFile(hidden + "/status"));
    EXPECT_EQ(0644u, modeOf(hidden + "/status"));
    // Only the first bytes of a lock file are overwritten.
    EXPECT_EQ("initial89\n", readFile(hidden + "/fslock.pid"));

    // A status file no reader can take is made whole.
    std::ofstream(hidden + "/status", std::ios::binary) << std::string(10, 'x');
    ASSERT_EQ(0, initTarnwellFS(fsName.c_str(), 0));
    EXPECT_EQ(std::string(64, '\0'), readFile(hidden + "/status"));
}

TEST_F(InitTarnwell, FailuresStopWithTheirCodeAndKeepWhatWasMade) {
    // A file where the log directory goes.
    fs::create_directories(hidden);
    std::ofstream(hidden + "/logdir") << "x";
    EXPECT_EQ(7, initTarnwellFS(fsName.c_str(), 0));
    EXPECT_EQ(64u, fs::file_size(hidden + "/status"));
    EXPECT_EQ("initial", readFile(hidden + "/migratelock.pid"));

    // A directory where a lock file goes.
    fs::remove(hidden + "/reconcile.pid");
    fs::create_directory(hidden + "/reconcile.pid");
    EXPECT_EQ(8, initTarnwellFS(fsName.c_str(), 0));

    // The hidden directory cannot be made.
    fs::remove_all(hidden);
    std::ofstream(hidden) << "x";
    EXPECT_EQ(3, initTarnwellFS(fsName.c_str(), 0));
    EXPECT_EQ("x", readFile(hidden));
}

TEST_F(InitTarnwell, LinksPlantedInThePathAreNotFollowed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the owner change needs root";
    // The hidden directory as a link to a directory of someone else's.
    std::string victim = fsName + "/victim";
    fs::create_directories(victim);
    chmod(victim.c_str(), 0700);
    fs::create_directory_symlink(victim, hidden);
    EXPECT_EQ(3, initTarnwellFS(fsName.c_str(), 0));
    EXPECT_EQ(0700u, modeOf(victim));
    EXPECT_EQ(0u, ownerOf(victim));
    EXPECT_TRUE(fs::is_empty(victim));

    // The status file and a lock file as links to files of someone else's.
    fs::remove(hidden);
    fs::create_directories(hidden);
    std::string target = victim + "/secret";
    std::ofstream(target) << "keep me";
    chmod(target.c_str(), 0600);
    fs::create_symlink(target, hidden + "/status");
    EXPECT_EQ(6, initTarnwellFS(fsName.c_str(), 0));
    fs::remove(hidden + "/status");
    fs::create_symlink(target, hidden + "/migratelock.pid");
    EXPECT_EQ(9, initTarnwellFS(fsName.c_str(), 0));
    EXPECT_EQ("keep me", readFile(target));
    EXPECT_EQ(0600u, modeOf(target));
    EXPECT_EQ(0u, ownerOf(target));
    EXPECT_EQ(-1, MakeLockFile(fsName.c_str(), "/migratelock.pid", 0));
    EXPECT_EQ("keep me", readFile(target));
}

} // namespace
