// Space management end to end with the real daemons against the real
// kernel: a loop-mounted ext4 under the DMAPI broker as this node's managed
// file system (thresholds 80/60), the storage-server test peer as the
// server, and the built vudrecalld, vudscoutd and vudmonitord as child
// processes, the monitor starting the real vudautomig from its
// installation directory.  Filled past the high threshold, the file system
// is brought below the low one and its stubs read back through the recall
// daemon; a writer short of space waits for the demand migration and then
// completes; vudautomig or vudmonitord killed outright leave every file
// whole, and a monitor started again finishes the run.  Skips with a
// message where the kernel gives no pre-content events.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/dmapi/mig_record.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"
#include "testing/node_rerun.h"
#include "testing/peer/peer_filespace.h"
#include "testing/recalld_node.h"

namespace {

namespace fs = std::filesystem;

const char kInner[] = "VUD_MONITOR_E2E_INNER";
const size_t kFileSize = 8u << 20;

std::string pattern(size_t size, unsigned seed) {
    std::string s(size, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// The pids of the live processes named name.
std::vector<pid_t> processesNamed(const std::string &name) {
    std::vector<pid_t> out;
    for (const auto &e : fs::directory_iterator("/proc")) {
        pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (pid <= 0)
            continue;
        std::string stat = vudtest::kernelReadFile(e.path().string() + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        if (stat.substr(open + 1, close - open - 1) == name && stat[close + 2] != 'Z')
            out.push_back(pid);
    }
    return out;
}

class MonitorE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        began = std::chrono::steady_clock::now();
        std::string why = vudtest::nodeUpOrSkip(node, base, "256M");
        if (!why.empty())
            FAIL() << why;
        mnt = node.mnt;
        // Its management class migrates automatically, without a backup first.
        using namespace wireitems;
        node.txn->setPolicySet({wireitems::cat({text(2010, "STANDARD_DOM"), text(2020, "ACTIVE_PS"),
                                     text(2040, "STANDARD"), u32(2050, 1), u32(2060, 2),
                                     item(3000, wireitems::cat({text(3010, "STANDARD"), u32(3020, 1),
                                                     u8(3040, 1), u16(3050, 0), u8(3060, 0),
                                                     text(3070, "MIGPOOL")}))})});
        // The migrators look up the file system's file space.
        spaces = std::make_shared<vudpeer::PeerFileSpaceStore>();
        vudpeer::PeerFileSpace space;
        space.id = 7;
        space.name = mnt;
        spaces->add("NODEA", space);
        auto query = [s = spaces](int session, const vudpeer::ReceivedVerb &verb) {
            return s->onQuery(session, verb);
        };
        node.peer.setHandler(vudpeer::kFSQry, query);
        node.peer.setHandler(vudpeer::kFSQryEnhanced, query);
        {
            HsmFsEntry e(mnt);
            e.m_spOwnerNode = 1;
            e.m_spPreferredNode = 1;
            e.m_hwm = 80;
            e.m_lwm = 60;
            e.writeConfig();
        }
        // The status file's records, as adding the file system writes them.
        ASSERT_EQ(0, StatusReconcile(mnt.c_str(), 0, 0, 0, 0));
        std::ofstream(node.cfg + "/vud.opt", std::ios::trunc) << "HSMENABLEIMMEDIATEMIGRATE YES\nTRACEFILE " << node.cfg << "/trace.out\nTRACEFLAGS SM\n";
        // The programs the monitor starts, in its installation directory.
        for (const char *p : {"vudautomig", "vudreconcile"})
            fs::copy_file(vudtest::buildPath(std::string("/programs/") + p), node.cfg + "/" + p,
                          fs::copy_options::overwrite_existing);
        // The monitor's NOSPACE events of the file system.
        void *h = nullptr;
        size_t len = 0;
        ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(mnt.c_str()), &h, &len));
        dm_eventset_t events = DMEV_BIT(DM_EVENT_NOSPACE);
        ASSERT_EQ(0, dm_set_eventlist(node.sid, h, len, DM_NO_TOKEN, &events, DM_EVENT_MAX));
        dm_handle_free(h, len);
        node.traceFlags.clear();
        ASSERT_GT(node.startDaemon(), 0) << "vudrecalld does not start";
        scout.start(programArgv("vudscoutd"));
        for (int i = 0; i < 300 && scout.text.find("ready") == std::string::npos && !scout.ended();
             i++)
            scout.drain(100);
        ASSERT_NE(std::string::npos, scout.text.find("ready")) << scout.text;
        mark("set up");
    }
    void TearDown() override {
        if (base.empty())
            return;
        mark("tear down");
        // The scout serves the whole run, whatever else was killed.
        EXPECT_FALSE(scout.ended() || scout.status >= 0) << "the scout has ended";
        if (HasFailure()) {
            std::fprintf(stderr, "---- monitor (status %d) ----\n%s\n---- scout ----\n%s\n",
                         monitor.status, monitor.text.c_str(), scout.text.c_str());
            std::fprintf(stderr, "---- trace ----\n%s\n", tail(vudtest::kernelReadFile(node.cfg + "/trace.out")).c_str());
        }
        monitor.kill9();
        scout.kill9();
        for (pid_t p : processesNamed("vudautomig"))
            kill(p, SIGKILL);
        mark("children killed");
        node.tearDown();
        mark("node down");
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    static std::string tail(const std::string &s) {
        return s.size() > 20000 ? s.substr(s.size() - 20000) : s;
    }
    bool outer(const char *test) {
        if (!base.empty())
            return false;
        vudtest::runNodeInner(kInner, "monitor-e2e", std::string("MonitorE2E.") + test);
        return true;
    }
    void mark(const char *what) {
        std::printf("%s at %lld ms\n", what,
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count());
        std::fflush(stdout);
    }
    std::vector<std::string> programArgv(const std::string &program) {
        std::vector<std::string> argv = {"env"};
        for (const std::string &e : node.daemonEnv())
            argv.push_back(e);
        argv.push_back(vudtest::buildPath("/programs/" + program));
        return argv;
    }
    // The used share of the file system as df shows it.
    int usage() {
        struct statvfs v{};
        if (statvfs(mnt.c_str(), &v) != 0)
            return -1;
        unsigned long long used = v.f_blocks - v.f_bfree;
        return static_cast<int>((used * 100 + used + v.f_bavail - 1) / (used + v.f_bavail));
    }
    // Files of kFileSize at mnt/fN until the file system is more than
    // percent full, on disk and written a day ago.
    void fill(int percent) {
        while (usage() <= percent) {
            std::string path = mnt + "/f" + std::to_string(files.size());
            files.push_back(pattern(kFileSize, static_cast<unsigned>(files.size()) + 1));
            int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ((ssize_t)kFileSize, write(fd, files.back().data(), kFileSize));
            ASSERT_EQ(0, fsync(fd));
            close(fd);
            struct timespec t[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
        }
    }
    std::string pathOf(size_t i) const { return mnt + "/f" + std::to_string(i); }
    // The file's bytes as an outside reader (cat) sees them.
    static std::string cat(const std::string &path) {
        int p[2];
        if (pipe(p) != 0)
            return "<no pipe>";
        const char *argv[] = {"cat", path.c_str(), nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            execvp("cat", const_cast<char **>(argv));
            _exit(127);
        }
        close(p[1]);
        std::string out;
        char buf[1 << 16];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        close(p[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "<cat failed>";
    }
    // Every file whole, whatever its state; the count of stubs among them.
    int checkWhole() {
        int stubs = 0;
        for (size_t i = 0; i < files.size(); i++) {
            int s = node.state(pathOf(i));
            // A run killed between its steps leaves a file marked in
            // progress, its data in place.
            EXPECT_TRUE(s == DMI_MIG_RESIDENT || s == DMI_MIG_PREMIGRATED || s == DMI_MIG_MIGRATED ||
                        s == DMI_MIG_IN_PROGRESS)
                << pathOf(i) << " in state " << s;
            stubs += s == DMI_MIG_MIGRATED;
            EXPECT_TRUE(cat(pathOf(i)) == files[i]) << pathOf(i) << " (state " << s << ") differs";
        }
        return stubs;
    }
    void startMonitor() {
        monitor.kill9();
        monitor = vudtest::KernelChild();
        monitor.start(programArgv("vudmonitord"));
        // Ready once its loop catches SIGUSR1 and its session holds the
        // file system's NOSPACE events.  The session and the dispositions
        // of a monitor killed before stay behind, and its successor holds
        // the pid lock before it sets its handlers: neither says that the
        // new one is ready.
        bool ready = false;
        for (int i = 0; i < 1000 && !ready && !monitor.ended(); ++i) {
            uint64_t sid = 0;
            ready = catches(monitor.pid, SIGUSR1) && HsmDaemonLock::IsDaemonLocked("vudmonitord") &&
                    dmiGetSidByName("mon1", sid, 0) == 0 && sid != 0 && nospaceHeldBy(sid);
            if (!ready)
                usleep(10000);
        }
        ASSERT_TRUE(ready) << monitor.text;
        ASSERT_FALSE(monitor.ended()) << "vudmonitord ended with " << monitor.code() << ": "
                                      << monitor.text;
        mark("monitor ready");
    }
    // Whether a NOSPACE event is queued for the monitor's session or held
    // by it, as the broker's state shows.
    static bool nospaceWaits() {
        std::string state = dmemu_dump();
        size_t at = state.find("\"info\":\"mon1\"");
        if (at == std::string::npos)
            return false;
        size_t end = state.find("{\"sid\":", at);
        std::string session = state.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t q = session.find("\"queued\":[");
        if (q == std::string::npos)
            return false;
        std::string queued = "," + session.substr(q + 10, session.find(']', q) - q - 10) + ",";
        return queued.find(",5,") != std::string::npos ||
               session.find("\"type\":5,") != std::string::npos;
    }
    // Whether the process has a handler for sig (its SigCgt mask).
    static bool catches(pid_t pid, int sig) {
        std::string status = vudtest::kernelReadFile("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("SigCgt:");
        if (at == std::string::npos)
            return false;
        unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
        return (mask >> (sig - 1) & 1) != 0;
    }
    bool nospaceHeldBy(uint64_t sid) {
        std::vector<char> buf(4096);
        size_t rlen = 0;
        if (dm_getall_disp(sid, buf.size(), buf.data(), &rlen) != 0 || rlen == 0)
            return false;
        auto *d = reinterpret_cast<const dm_dispinfo_t *>(buf.data());
        for (; d != nullptr; d = DM_STEP_TO_NEXT(d, const dm_dispinfo_t *))
            if (DMEV_ISSET(DM_EVENT_NOSPACE, d->di_eventset))
                return true;
        return false;
    }
    // Waits up to ms until done() holds, the children's output drained.
    template <class F> bool waitFor(int ms, F done) {
        for (int i = 0; i < ms / 20; i++) {
            if (done())
                return true;
            monitor.ended();
            scout.ended();
            usleep(20000);
        }
        return done();
    }
    int stubCount() {
        int n = 0;
        for (size_t i = 0; i < files.size(); i++)
            n += node.state(pathOf(i)) == DMI_MIG_MIGRATED;
        return n;
    }
    // The automigration run the monitor started (not one of its
    // migrators), 0 when none runs.
    static pid_t automigChild() {
        for (pid_t p : processesNamed("vudautomig")) {
            std::string stat = vudtest::kernelReadFile("/proc/" + std::to_string(p) + "/stat");
            size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::string parent = vudtest::kernelReadFile(
                "/proc/" + std::to_string(std::atoi(stat.c_str() + close + 4)) + "/comm");
            if (parent != "vudautomig\n")
                return p;
        }
        return 0;
    }
    // Waits until the monitor's automigration has made a stub and still
    // runs; its pid, 0 when it ended first.
    pid_t automigMidRun() {
        pid_t child = 0;
        waitFor(30000, [&] { return (child = automigChild()) != 0 && stubCount() > 0; });
        return automigChild() == child ? child : 0;
    }
    // Below the low threshold with no automigration left running.
    bool belowLow() { return usage() < 60 && processesNamed("vudautomig").empty(); }

    std::string base, mnt;
    std::chrono::steady_clock::time_point began;
    vudtest::RecalldNode node;
    std::shared_ptr<vudpeer::PeerFileSpaceStore> spaces;
    vudtest::KernelChild scout, monitor;
    std::vector<std::string> files;
};

TEST_F(MonitorE2E, FilledPastTheHighThresholdEndsBelowTheLowOne) {
    if (outer("FilledPastTheHighThresholdEndsBelowTheLowOne"))
        return;
    fill(80);
    mark("filled");
    int before = usage();
    startMonitor();
    // The first threshold check follows a reconfiguration at once.
    ASSERT_EQ(0, kill(monitor.pid, SIGUSR1));
    EXPECT_TRUE(waitFor(60000, [&] { return belowLow(); }))
        << "usage " << usage() << "% after " << before << "%";
    mark("below the low threshold");
    EXPECT_GT(stubCount(), 0);
    checkWhole();
    mark("read back");
}

// A writer that asks for more than the free space waits on NOSPACE; the
// monitor's demand migration makes room and answers it, and its writes
// complete.
TEST_F(MonitorE2E, AWriterShortOfSpaceCompletesAfterTheDemandMigration) {
    if (outer("AWriterShortOfSpaceCompletesAfterTheDemandMigration"))
        return;
    fill(74);
    startMonitor();
    // A demand run passes over files changed just before the shortage (the
    // writers' own): the files get older than that first.
    struct stat last{};
    ASSERT_EQ(0, stat(pathOf(files.size() - 1).c_str(), &last));
    waitFor(30000, [&] { return time(nullptr) > last.st_ctime + 20; });
    struct statvfs v{};
    ASSERT_EQ(0, statvfs(mnt.c_str(), &v));
    const size_t size = v.f_bfree * v.f_bsize + (16u << 20);
    const std::string data = pattern(size, 99);
    const std::string path = mnt + "/writer";
    // A child of its own: the writes of a DMAPI application raise no
    // NOSPACE events.
    vudtest::KernelChild writer;
    writer.startFn([&] {
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0)
            return 2;
        for (size_t at = 0; at < size;) {
            ssize_t n = write(fd, data.data() + at, std::min<size_t>(1u << 20, size - at));
            if (n <= 0)
                return 3;
            at += static_cast<size_t>(n);
        }
        return fsync(fd) == 0 && close(fd) == 0 ? 0 : 4;
    });
    // Once its NOSPACE event waits for the monitor, the monitor's pass
    // comes at once rather than after the rest of its ten-second pause (a
    // pass before that would see a full file system and no waiting writer,
    // and start a threshold migration instead).
    ASSERT_TRUE(waitFor(30000, [&] { return writer.ended() || nospaceWaits(); }))
        << "the writer neither ends nor waits";
    ASSERT_EQ(0, kill(monitor.pid, SIGUSR1));
    ASSERT_TRUE(waitFor(60000, [&] { return writer.ended(); })) << "the writer still waits";
    EXPECT_EQ(0, writer.code());
    mark("written");
    EXPECT_NE(std::string::npos, vudtest::kernelReadFile(node.cfg + "/trace.out")
                                     .find("vudautomig -2 ENOSPC system::" + mnt + "'"))
        << "no demand migration";
    EXPECT_GT(stubCount(), 0);
    EXPECT_TRUE(cat(path) == data) << "the writer's file differs";
    checkWhole();
}

// vudautomig and then vudmonitord killed outright in the middle of a run
// leave every file whole; a monitor started again finishes the run.
TEST_F(MonitorE2E, KilledMidRunEveryFileStaysWholeAndARestartFinishes) {
    if (outer("KilledMidRunEveryFileStaysWholeAndARestartFinishes"))
        return;
    fill(80);
    startMonitor();
    ASSERT_EQ(0, kill(monitor.pid, SIGUSR1));
    pid_t automig = automigMidRun();
    ASSERT_NE(0, automig) << "no automigration caught in its run";
    ASSERT_EQ(0, kill(automig, SIGKILL));
    mark("vudautomig killed");
    EXPECT_TRUE(waitFor(20000, [&] { return processesNamed("vudautomig").empty(); }))
        << "migrators outlive their run";
    checkWhole(); // the stubs recalled: past the high threshold again
    mark("whole after vudautomig");

    // The monitor waits before it tries again; one started afresh runs at
    // once, and is killed in its run.
    monitor.kill9();
    startMonitor();
    ASSERT_EQ(0, kill(monitor.pid, SIGUSR1));
    ASSERT_NE(0, automigMidRun()) << "no automigration caught in its run";
    monitor.kill9();
    mark("vudmonitord killed");
    // Its child goes on to its end on its own.
    EXPECT_TRUE(waitFor(30000, [&] { return processesNamed("vudautomig").empty(); }));
    checkWhole();
    mark("whole after vudmonitord");

    startMonitor();
    ASSERT_EQ(0, kill(monitor.pid, SIGUSR1));
    EXPECT_TRUE(waitFor(60000, [&] { return belowLow(); })) << "usage " << usage() << "%";
    EXPECT_GT(stubCount(), 0);
    checkWhole();
}

} // namespace
