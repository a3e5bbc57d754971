// The monitor's target list and its loop on this node: two loop-mounted
// ext4 file systems configured as managed ones (fs1 with storage pools 0
// and 1, fs2 with pool 0 only, figures from a pool configuration of the
// test's own), the DMAPI layer in-process, inside a private mount
// namespace.  The loop runs in a forked child with a fake clock, a pause
// that waits for its children instead of ten seconds, recording stand-ins
// of the automigration and reconcile programs and a hook after every
// pass that looks at the loop's state and sends it its signals.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "hsm/cluster/dmi_buddy.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/dmi_disposition.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/monitor/fs_monitor_target.h"
#include "hsm/monitor/monitor_loop.h"
#include "hsm/monitor/monitor_platform.h"
#include "hsm/monitor/pool_monitor_target.h"
#include "messages/message_catalogue.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/error_log.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/loop_mounts.h"
#include "testing/managed_node.h"
#include "testing/test_catalogue.h"

namespace {

namespace fs = std::filesystem;

const char kRootVar[] = "VUD_MONITOR_LOOP_ROOT";

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct Node {
    std::string root, fs1, fs2, bin, errorLog, poolConf;
    std::unique_ptr<vudtest::LoopMounts> mounts;
    dm_fsid_t fsid1 = 0, fsid2 = 0;
    dm_sessid_t sid = 0;
    std::unique_ptr<clientOptions> opts;

    // The thresholds and premigration percentages of fs1 and fs2: written
    // before anything reads the table of managed file systems.
    void setUp(int h1 = 90, int l1 = 80, int p1 = HsmFsEntry::DEFAULT_PREMIG_PERCENT, int h2 = 90,
               int l2 = 30, int p2 = HsmFsEntry::DEFAULT_PREMIG_PERCENT) {
        root = getenv(kRootVar);
        vudtest::prepareNodeInstance();
        ASSERT_EQ(1, getInstanceNo());
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        errorLog = root + "/error.log";
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(errorLog));
        fs1 = root + "/fs1";
        fs2 = root + "/fs2";
        bin = root + "/bin";
        fs::create_directories(bin);
        writeFile(VREX_FS_CONFIG, fs1 + " vrexfs1 " + vudtest::hostName() + "\n" + fs2 +
                                      " vrexfs2 " + vudtest::hostName() + "\n");
        mounts.reset(new vudtest::LoopMounts(root));
        ASSERT_TRUE(mounts->mount("fs1"));
        ASSERT_TRUE(mounts->mount("fs2"));
        poolConf = root + "/pools.conf";
        pools(fs1 + " 1 data 1000 500 500\n" + fs2 + " 0 system 1000 300 200\n");
        setenv("VREX_POOL_CONFIG", poolConf.c_str(), 1);
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        for (const std::string &f : {fs1, fs2})
            ASSERT_EQ(0, initTarnwellFS(f.c_str(), 0)) << f;
        configure(fs1, h1, l1, p1);
        configure(fs2, h2, l2, p2);
        dmemu_set_mode(DMEMU_INPROCESS);
        ASSERT_EQ(0, dmemu_enable_fs(fs1.c_str(), "", 0, 0, &fsid1)) << strerror(errno);
        ASSERT_EQ(0, dmemu_enable_fs(fs2.c_str(), "", 0, 0, &fsid2)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        std::string info = "mon1";
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, info.data(), &sid)) << strerror(errno);
        XDSMAPI::getXDSMAPI()->setSID(sid);
        dmiSetSid(sid);
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = sid;
        opts->checkthresholds = 0; // every pass checks the thresholds
        opts->reconcileinterval = 0;
        opts->maxthresholdproc = 3;
        opts->maxreconcileproc = 3;
        optionsP = opts.get();
        hsmSetWhoAmI("vudmonitord");
        // Managed: the state of each file system, and its NOSPACE events.
        for (const std::string &f : {fs1, fs2}) {
            ASSERT_EQ(0, dmiCreateFSState(sid, f.c_str())) << f << ": " << readAll(errorLog);
            void *h = nullptr;
            size_t len = 0;
            ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(f.c_str()), &h, &len));
            dm_eventset_t events = DMEV_BIT(DM_EVENT_NOSPACE);
            ASSERT_EQ(0, dm_set_eventlist(sid, h, len, DM_NO_TOKEN, &events, DM_EVENT_MAX));
            dm_handle_free(h, len);
        }
    }
    ~Node() {
        optionsP = nullptr;
        vudtest::closeErrorLog();
    }
    void pools(const std::string &text) { writeFile(poolConf, text); }
    void configure(const std::string &f, int hwm, int lwm, int premig) {
        HsmFsEntry e(f);
        e.m_spOwnerNode = 1;
        e.m_spPreferredNode = 1;
        e.m_hwm = hwm;
        e.m_lwm = lwm;
        e.m_premigPercent = premig;
        e.writeConfig();
    }
};

// ---- The list -----------------------------------------------------------

void listInner() {
    Node n;
    ASSERT_NO_FATAL_FAILURE(n.setUp());
    // The configuration files' times, so that the newest one is known.
    struct timespec t100[2] = {{100, 0}, {100, 0}}, t250[2] = {{250, 0}, {250, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (n.fs1 + "/.Tarnwell/hsmfsconfig.xml").c_str(), t250, 0));
    ASSERT_EQ(0, utimensat(AT_FDCWD, (n.fs2 + "/.Tarnwell/hsmfsconfig.xml").c_str(), t100, 0));
    std::vector<MonitorConfEntry *> list;
    MonitorConfEntry::createListFromManagedFsTable(list);
    ASSERT_EQ(3u, list.size());
    std::map<std::string, std::vector<MonitorConfStoragePoolEntry *>> byFs;
    for (MonitorConfEntry *e : list) {
        auto *p = dynamic_cast<MonitorConfStoragePoolEntry *>(e);
        ASSERT_NE(nullptr, p);
        byFs[p->getFSName()].push_back(p);
    }
    ASSERT_EQ(2u, byFs[n.fs1].size());
    ASSERT_EQ(1u, byFs[n.fs2].size());
    EXPECT_EQ(0u, byFs[n.fs1][0]->getStoragePoolId());
    EXPECT_EQ(1u, byFs[n.fs1][1]->getStoragePoolId());
    EXPECT_EQ(byFs[n.fs1][0]->fsEntry().get(), byFs[n.fs1][1]->fsEntry().get());
    EXPECT_EQ(2, byFs[n.fs1][0]->fsEntry().count());
    EXPECT_EQ(1, byFs[n.fs2][0]->fsEntry().count());
    EXPECT_EQ(10, byFs[n.fs1][0]->getPmPercentage()) << "90/80: the smaller of 80 and 10";
    EXPECT_EQ(30, byFs[n.fs2][0]->getPmPercentage()) << "90/30: the smaller of 30 and 60";
    EXPECT_EQ(250ull, MonitorConfEntry::getConfListTimestamp());
    EXPECT_FALSE(MonitorConfEntry::isReconfigureNeeded(list));

    // Freeing the list deletes both file-system entries: a reference kept
    // here is the last one afterwards.
    MonitorConfStoragePoolEntry::FsEntryPtr keep1 = byFs[n.fs1][0]->fsEntry();
    MonitorConfStoragePoolEntry::FsEntryPtr keep2 = byFs[n.fs2][0]->fsEntry();
    MonitorConfEntry::freeList(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(1, keep1.count());
    EXPECT_EQ(1, keep2.count());

    // A new pool of a file system, and a pool that went away.
    MonitorConfEntry::createListFromManagedFsTable(list);
    n.pools(n.fs1 + " 1 data 1000 500 500\n" + n.fs2 + " 0 system 1000 300 200\n" + n.fs2 +
            " 4 more 10 10 10\n");
    EXPECT_TRUE(MonitorConfEntry::isReconfigureNeeded(list)) << "pool 4 of fs2 is new";
    n.pools(n.fs2 + " 0 system 1000 300 200\n");
    EXPECT_TRUE(MonitorConfEntry::isReconfigureNeeded(list)) << "pool 1 of fs1 is gone";
    MonitorConfEntry::freeList(list);
    MonitorConfEntry::createListFromManagedFsTable(list);
    EXPECT_EQ(2u, list.size()) << "a file system with pool 0 only: one entry each";
    EXPECT_FALSE(MonitorConfEntry::isReconfigureNeeded(list));
    MonitorConfEntry::freeList(list);
}

void runInside(const char *test) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for loop mounts";
    std::string freeLoop;
    if (vudtest::runCaptured({"losetup", "-f"}, &freeLoop) != 0 ||
        vudtest::trimmed(freeLoop).empty())
        GTEST_SKIP() << "no free loop device: " << freeLoop;
    char tmpl[] = "/tmp/vudmonloopXXXXXX";
    std::string root = mkdtemp(tmpl);
    int rc;
    {
        vudtest::MadeDirs made({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"});
        rc = vudtest::runIsolatedShowing({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"},
                                         {{kRootVar, root}}, test);
    }
    // A stand-in of the last pass may still be finishing.
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(root, ec), fs::exists(root)); ++i)
        usleep(20000);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

TEST(MonitorList, PoolsOfTwoFileSystemsSharedEntriesAndChanges) {
    if (getenv(kRootVar) != nullptr) {
        listInner();
        return;
    }
    runInside("MonitorList.PoolsOfTwoFileSystemsSharedEntriesAndChanges");
}

// ---- The loop, in a forked child -------------------------------------------

Node *node = nullptr;
time_t fakeNow = 1000000;
int clockStep = 10;
int settleMs = 5000;
std::string observations;
void (*scenarioHook)(unsigned long pass) = nullptr;

time_t fakeClock() {
    return fakeNow;
}

// In place of the ten seconds: the clock moves on, and the pause lasts
// until a child has ended (at most settleMs) or none runs.
void settle(unsigned) {
    fakeNow += clockStep;
    for (int waited = 0; waited < settleMs; waited += 5) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return; // no child at all
        if (info.si_pid != 0)
            return;
        usleep(5000);
    }
}

void note(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char line[1024];
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    std::ofstream(observations, std::ios::app) << line << "\n";
}

// The targets as the pass left them, for the messages of a failure.
void dumpTargets(unsigned long pass) {
    for (MonitorConfEntry *e : monitorList)
        note("pass %lu %s okay %d timeout %d busy %d thr %d cant %d retry %d", pass,
             e->toString().c_str(), e->isFsOkay(), e->getErrorTimeout(), e->isBusy(),
             e->isDoThresholdMigration(), e->cantGetSpace(), e->getSecondsToRetryMigration());
}

void hook(unsigned long pass) {
    dumpTargets(pass);
    if (scenarioHook != nullptr)
        scenarioHook(pass);
    if (pass > 40)
        raise(SIGTERM); // a scenario that never ends
}

int replyStatus(uint64_t, fileStat *request, int demandResult) {
    std::ofstream(node->root + "/replies", std::ios::app)
        << request->fsName << " " << request->status << " " << demandResult << "\n";
    return 0;
}

// The recording stand-ins: each run appends its arguments and "--"; the
// automigration's n-th run exits with the n-th code of codes (0 after
// them) and, while the file "block" exists, first waits for "release".
void standIns(Node &n, const std::string &codes) {
    std::string r = n.root;
    writeFile(r + "/codes", codes);
    unlink((r + "/count").c_str());
    writeFile(n.bin + "/vudautomig",
              "#!/bin/sh\nn=$(cat '" + r +
                  "/count' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + r +
                  "/count'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + r +
                  "/automig'; done\necho -- >> '" + r + "/automig'\nif [ -f '" + r +
                  "/block' ]; then while [ -f '" + r + "/block' ] && [ ! -f '" + r +
                  "/release' ]; do sleep 0.01; done; fi\nc=$(sed -n \"${n}p\" '" + r +
                  "/codes')\nexit ${c:-0}\n");
    writeFile(n.bin + "/vudreconcile",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" -- >> '" + r + "/reconcile'\nexit 12\n");
    chmod((n.bin + "/vudautomig").c_str(), 0755);
    chmod((n.bin + "/vudreconcile").c_str(), 0755);
}

// The loop in a child with the pid lock taken as the daemon does; its
// exit status (-1 when it had to be killed).
int runMonitor(Node &n, void (*scenario)(unsigned long)) {
    node = &n;
    observations = n.root + "/observations";
    unlink(observations.c_str());
    scenarioHook = scenario;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        monSetClock(fakeClock);
        monSetSleep(settle);
        monSetPassHook(hook);
        monSetProgramDir(n.bin.c_str());
        monSetFsStatusFn(replyStatus);
        HsmDaemonLock::getLock();
        monitor();
    }
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

MonitorConfStoragePoolEntry *target(const std::string &fsName, unsigned pool) {
    for (MonitorConfEntry *e : monitorList)
        if (MonitorConfEntry::ByNameAndPool(fsName, pool)(e))
            return dynamic_cast<MonitorConfStoragePoolEntry *>(e);
    return nullptr;
}

// Threshold migration of fs2 (capacity 78 against 70/60): a failed run
// (5) is tried again once the retry time of 60 s has passed on the clock,
// a success (0) and a failure without delay (102) at the next pass.  fs1
// has thresholds 100/100 and premigration 0: message 7553 once per target
// and no migration.  SIGTERM ends the loop with 1, the pid lock released.
int lastPid = 0;
void thresholdScenario(unsigned long pass) {
    MonitorConfStoragePoolEntry *t = target(node->fs2, 0);
    int pid = t != nullptr ? t->getOwnBusyPid() : 0;
    if (pid != 0 && pid != lastPid)
        note("start %lu", pass);
    lastPid = pid;
    note("procs %d", currThresProc);
    if (pass == 9)
        raise(SIGTERM);
    // A pass that fails is logged, and the loop goes on with the next.
    if (pass == 3)
        throw std::runtime_error("a test's failure in pass 3");
}

void loopInner() {
    Node n;
    ASSERT_NO_FATAL_FAILURE(n.setUp(100, 100, 0, 70, 60, 10));
    standIns(n, "5\n0\n102\n0\n");
    ASSERT_TRUE(fs::exists("/etc/pelk/Tarnwell"));
    int code = runMonitor(n, thresholdScenario);
    EXPECT_EQ(1, code) << readAll(n.errorLog);
    EXPECT_FALSE(fs::exists("/etc/pelk/Tarnwell/vudmonitord.pid")) << "the pid lock is released";
    EXPECT_FALSE(HsmDaemonLock::IsDaemonLocked("vudmonitord"));
    std::string seen = readAll(observations);
    std::string starts;
    for (std::istringstream in(seen); std::getline(in, seen);)
        if (seen.rfind("start ", 0) == 0)
            starts += seen.substr(6) + " ";
    EXPECT_EQ("1 7 8 9 ", starts) << readAll(observations);
    EXPECT_EQ(0, count(readAll(observations), "procs 2")) << "one automigration at a time";
    EXPECT_NE(std::string::npos, readAll(observations).find("procs 1"))
        << "the count of running children advances without any trace";
    EXPECT_EQ(1, count(readAll(n.errorLog), "QRM9477E")) << readAll(n.errorLog);
    EXPECT_NE(std::string::npos, readAll(n.errorLog).find("a test's failure in pass 3"));
    // The fourth run may still be writing when the loop ended.
    for (int i = 0; i < 300 && count(readAll(n.root + "/replies"), "\n") < 4; ++i)
        usleep(10000);
    std::string runs = "-2\nsystem::" + n.fs2 + "\n--\n";
    EXPECT_EQ(runs + runs + runs + runs, readAll(n.root + "/automig"));
    EXPECT_EQ(n.fs2 + " 2 5\n" + n.fs2 + " 1 0\n" + n.fs2 + " 2 102\n" + n.fs2 + " 1 0\n",
              readAll(n.root + "/replies"));
    EXPECT_EQ(2, count(readAll(n.errorLog), "QRM7553W")) << readAll(n.errorLog);
    EXPECT_FALSE(fs::exists(n.root + "/reconcile")) << "RECONCILEINTERVAL 0";
}

TEST(MonitorLoop, ThresholdMigrationRetriesMessage7553AndSigterm) {
    if (getenv(kRootVar) != nullptr) {
        loopInner();
        return;
    }
    runInside("MonitorLoop.ThresholdMigrationRetriesMessage7553AndSigterm");
}

// SIGUSR1 while fs2's automigration runs: the list is rebuilt at the next
// pass, and the new target of fs2 takes over the running child, so that no
// second automigration starts before it ends.  Reconcile (every 4000 s on
// the clock, RECONCILEINTERVAL 1) runs through pool 0 of fs1 only.
MonitorConfStoragePoolEntry::FsEntryPtr held;
int firstPid = 0;

// Waits up to ms until the loop's child pid has ended, leaving it for the
// loop to reap.
bool endedWithin(int pid, int ms) {
    for (int waited = 0; waited < ms; waited += 5) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return false; // not a child of the loop
        if (info.si_pid == pid)
            return true;
        usleep(5000);
    }
    return false;
}
void rebuildScenario(unsigned long pass) {
    MonitorConfStoragePoolEntry *t = target(node->fs2, 0);
    MonitorConfStoragePoolEntry *pool1 = target(node->fs1, 1);
    if (pool1 != nullptr && pool1->isDoReconcile())
        note("pool 1 asked to reconcile");
    int pid = t != nullptr ? t->getOwnBusyPid() : 0;
    if (pid != 0 && pid != lastPid)
        note("start %lu", pass);
    lastPid = pid;
    note("procs %d", currThresProc);
    if (pass == 2 && t != nullptr) {
        firstPid = pid;
        held = t->fsEntry();
        raise(SIGUSR1);
    }
    if (pass == 3 && t != nullptr) {
        note("rebuilt %d", t->fsEntry().get() != held.get() ? 1 : 0);
        note("kept %d", t->isBusy() && t->getOwnBusyPid() == firstPid ? 1 : 0);
        held.release();
    }
    if (pass == 4) {
        writeFile(node->root + "/release", "");
        // The next pause ends at the end of any child, and fs1's reconciles
        // end at once: without this wait a loaded machine could let every
        // pass up to the last go by before the released run has ended.
        note("first ended %d", endedWithin(firstPid, 30000) ? 1 : 0);
    }
    if (pass == 8)
        raise(SIGTERM);
}

void rebuildInner() {
    Node n;
    ASSERT_NO_FATAL_FAILURE(n.setUp(90, 80, 5, 70, 60, 10));
    standIns(n, "");
    writeFile(n.root + "/block", "");
    n.opts->reconcileinterval = 1;
    clockStep = 4000;
    settleMs = 300;
    lastPid = 0;
    EXPECT_EQ(1, runMonitor(n, rebuildScenario)) << readAll(n.errorLog);
    // A run that the monitor left behind is not kept waiting.
    unlink((n.root + "/block").c_str());
    std::string seen = readAll(observations);
    EXPECT_NE(std::string::npos, seen.find("rebuilt 1")) << seen;
    EXPECT_NE(std::string::npos, seen.find("kept 1")) << seen;
    EXPECT_EQ(0, count(seen, "procs 2")) << seen;
    EXPECT_EQ(0, count(seen, "pool 1 asked")) << seen;
    std::string starts;
    std::istringstream in(seen);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("start ", 0) == 0)
            starts += line.substr(6) + " ";
    EXPECT_NE(std::string::npos, seen.find("first ended 1")) << "the released run goes on";
    // None while the first runs (passes 1 to 4), the next one in the pass
    // that reaps it.
    EXPECT_EQ(0u, starts.find("1 5 ")) << starts;
    std::string reconciles = readAll(n.root + "/reconcile");
    EXPECT_GE(count(reconciles, n.fs1 + "\n--\n"), 1) << reconciles;
    EXPECT_EQ(count(reconciles, "--\n"),
              count(reconciles, n.fs1 + "\n--\n") + count(reconciles, n.fs2 + "\n--\n"))
        << reconciles;
}

TEST(MonitorLoop, SigusrRebuildKeepsTheRunningChildReconcileThroughPoolZero) {
    if (getenv(kRootVar) != nullptr) {
        rebuildInner();
        return;
    }
    runInside("MonitorLoop.SigusrRebuildKeepsTheRunningChildReconcileThroughPoolZero");
}

// Writers short of space on both file systems: fs1 (100/100, premigration
// 0) refuses them with ENOSPC; fs2 starts a demand migration of its full
// pool 0.
dmemu_answer_t writer1{}, writer2{};
void demandScenario(unsigned long pass) {
    if (pass == 1) {
        EXPECT_EQ(0, dmemu_nospace(node->fsid1, 0, &writer1));
        EXPECT_EQ(0, dmemu_nospace(node->fsid2, 0, &writer2));
        note("raised %d %d", writer1.raised, writer2.raised);
    }
    if (pass == 3) {
        dmemu_answer_t a{};
        EXPECT_EQ(0, dmemu_answer_of(writer1.id, 0, &a));
        note("writer1 %d %d %d", a.answered, a.response, a.reterror);
        EXPECT_EQ(0, dmemu_answer_of(writer2.id, 0, &a));
        note("writer2 %d", a.answered);
        raise(SIGTERM);
    }
}

hsmFsStat fullFs;
int fullFsStat(const char *, hsmFsStat *st) {
    *st = fullFs;
    return 0;
}

void demandInner() {
    Node n;
    ASSERT_NO_FATAL_FAILURE(n.setUp(100, 100, 0, 90, 80, 5));
    standIns(n, "");
    fullFs = hsmFsStat{};
    fullFs.totalBlocks = 1000;
    fullFs.availBlocks = 0;
    fullFs.freeFiles = 100;
    dmiSetFsStatFn(fullFsStat);
    EXPECT_EQ(1, runMonitor(n, demandScenario)) << readAll(n.errorLog);
    std::string seen = readAll(observations);
    EXPECT_NE(std::string::npos, seen.find("raised 1 1")) << seen;
    EXPECT_NE(std::string::npos, seen.find("writer1 1 " + std::to_string(DM_RESP_ABORT) + " " +
                                           std::to_string(ENOSPC)))
        << seen << readAll(n.errorLog);
    for (int i = 0; i < 300 && !fs::exists(n.root + "/replies"); ++i)
        usleep(10000);
    // The writers of fs2 are answered in the child's copy of the in-process
    // DMAPI layer, so each pass while they wait starts another demand run.
    std::string run = "-2\nENOSPC\nsystem::" + n.fs2 + "\n--\n";
    std::string runs = readAll(n.root + "/automig");
    EXPECT_EQ(0u, runs.find(run)) << runs << seen << readAll(n.errorLog);
    EXPECT_EQ(count(runs, "--\n"), count(runs, run)) << runs;
    std::string replies = readAll(n.root + "/replies");
    EXPECT_EQ(0u, replies.find(n.fs2 + " 1 0\n")) << replies;
    EXPECT_EQ(0, count(readAll(n.root + "/automig"), "system::" + n.fs1)) << "fs1 migrates nothing";
    dmiSetFsStatFn(nullptr);
}

TEST(MonitorLoop, WritersShortOfSpaceRefusedOrServedByDemandMigration) {
    if (getenv(kRootVar) != nullptr) {
        demandInner();
        return;
    }
    runInside("MonitorLoop.WritersShortOfSpaceRefusedOrServedByDemandMigration");
}

} // namespace
