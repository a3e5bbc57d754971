// The failover of a failed node on one node: two loop-mounted managed file
// systems, the DMAPI layer in-process, this node 1 and a failed node 2 in
// the node set over the emulated repository, everything in a private mount
// namespace (testing/isolate).  The process list is a directory of the
// test's own, so no process of the machine is looked at or signalled.  The
// administrator's takeover and rollback also run between two node
// identities over one repository (testing/cluster_node_ns.h).
#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/daemon_control.h"
#include "hsm/cluster/dispo_sync.h"
#include "hsm/cluster/failover.h"
#include "hsm/cluster/failover_comm.h"
#include "hsm/cluster/failover_state.h"
#include "hsm/cluster/failover_switch.h"
#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/nodeset_repository.h"
#include "hsm/cluster/soap_dispatcher.h"
#include "hsm/cluster/takeover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulation/dmapi/dmapi.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_disposition.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/cluster_node_ns.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/error_log.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/loop_mounts.h"
#include "testing/managed_node.h"
#include "testing/test_catalogue.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
void noSleep(unsigned) {}
// The status of a process of root's in a process list of the test's own
// (only such a process counts as the cluster file system's daemon).
const char kRootsStatus[] = "Name:\tvrexfsd\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n";

int *heapNode(int node) {
    int *p = static_cast<int *>(VUD_MALLOC(sizeof(int)));
    *p = node;
    return p;
}

std::atomic<int> g_syncRequests{0};
std::atomic<int> g_scoutStops{0};
int recordScoutStop(const char *) {
    ++g_scoutStops;
    return 0;
}
int recordSync() {
    ++g_syncRequests;
    return 0;
}
const FailoverComm kRecording = {recordScoutStop, recordSync};

int loadOneAndAHalf(double *load) {
    *load = 1.5;
    return 0;
}
int noLoad(double *) { return -1; }

// This node (1) with fs1 of its own and fs2 of the failed node 2.
struct Node {
    std::string root, fs1, fs2, errorLog, procDir;
    std::unique_ptr<vudtest::LoopMounts> mounts;
    dm_fsid_t fsid1 = 0, fsid2 = 0;
    dm_sessid_t sid = 0;
    std::unique_ptr<clientOptions> opts;

    // network: this process becomes the host node1 (10.42.0.11) in a
    // network namespace of its own, node2 being 10.42.0.12 there.
    void setUp(bool network = false) {
        const char *r = getenv("VUD_TAKEOVER_ROOT");
        ASSERT_NE(nullptr, r);
        root = r;
        if (network) {
            ASSERT_EQ(0, unshare(CLONE_NEWNET | CLONE_NEWUTS)) << strerror(errno);
            ASSERT_EQ(0, system("ip link set lo up && ip addr add 10.42.0.11/32 dev lo && "
                                "ip addr add 10.42.0.12/32 dev lo"));
            ASSERT_EQ(0, sethostname("node1", 5));
            fs::create_directories("/etc/pelk/Tarnwell");
            writeFile("/etc/pelk/Tarnwell/hosts",
                      "127.0.0.1 localhost\n10.42.0.11 node1\n10.42.0.12 node2\n");
            ASSERT_EQ(0, mount("/etc/pelk/Tarnwell/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr));
        }
        vudtest::prepareNodeInstance();
        // The number and the node set from the repository: this host is
        // node 1, node2 is node 2.
        unlink(INSTANCE_FILE);
        unlink(NSR_CONFIG_DIR "/" NSR_NODESET_FILE);
        clusterSetRetryPauseScale(0);
        ASSERT_EQ(1, getInstanceNo());
        {
            NodeInformations nodes;
            ASSERT_EQ(0, nodes.ReadNodeInformation());
            NodeInfo two;
            two.NodeID = 2;
            snprintf(two.Hostname, sizeof two.Hostname, "%s", "node2");
            ASSERT_EQ(0, nodes.AddNewNodeInfo(two));
            ASSERT_EQ(0, nodes.WriteNodeInformation());
        }
        ASSERT_EQ(1, isRemoteFailover(2));
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        errorLog = root + "/error.log";
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(errorLog));
        fs1 = root + "/fs1";
        fs2 = root + "/fs2";
        writeFile(VREX_FS_CONFIG, fs1 + " vrexfs1 " + vudtest::hostName() + "\n" + fs2 +
                                      " vrexfs2 " + vudtest::hostName() + "\n");
        mounts.reset(new vudtest::LoopMounts(root));
        ASSERT_TRUE(mounts->mount("fs1"));
        ASSERT_TRUE(mounts->mount("fs2"));
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        for (const std::string &f : {fs1, fs2}) {
            fs::create_directories(f + "/.Tarnwell/logdir");
            writeFile(f + "/.Tarnwell/status", "");
            writeFile(f + "/.Tarnwell/fslock.pid", "initial");
            writeFile(f + "/.Tarnwell/migratelock.pid", "initial");
            HsmFsEntry e(f);
            e.m_spOwnerNode = f == fs1 ? 1 : 2;
            e.m_spPreferredNode = e.m_spOwnerNode;
            e.writeConfig();
        }
        dmemu_set_mode(DMEMU_INPROCESS);
        ASSERT_EQ(0, dmemu_enable_fs(fs1.c_str(), "", 0, 0, &fsid1)) << strerror(errno);
        ASSERT_EQ(0, dmemu_enable_fs(fs2.c_str(), "", 0, 0, &fsid2)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        std::string info = "vudwatchd";
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, info.data(), &sid));
        XDSMAPI::getXDSMAPI()->setSID(sid);
        dmiSetSid(sid);
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = sid;
        optionsP = opts.get();
        hsmSetWhoAmI("vudwatchd");
        dmiSetStateSleep(noSleep);
        ASSERT_EQ(0, dmiCreateFSState(sid, fs1.c_str()));
        ASSERT_EQ(0, dmiCreateFSState(sid, fs2.c_str()));
        // A process list of the test's own with the cluster daemon in it.
        procDir = root + "/proc";
        fs::create_directories(procDir + "/4242");
        writeFile(procDir + "/4242/comm", "vrexfsd\n");
        writeFile(procDir + "/4242/status", kRootsStatus);
        failoverSetProcDir(procDir.c_str());
        failoverSetSleep(noSleep);
        failoverSetBaseDelay(0);
        failoverSetLoadFn(noLoad);
        failoverSetComm(&kRecording);
    }
    ~Node() {
        failoverSetProcDir(nullptr);
        failoverSetSleep(nullptr);
        failoverSetComm(nullptr);
        optionsP = nullptr;
        vudtest::closeErrorLog();
    }
    std::string log() { return readFile(errorLog); }
    void clearLog() { writeFile(errorLog, ""); }
    int owner(const std::string &f) {
        HsmFsEntry e(f);
        e.readConfig(1, 0);
        return e.m_spOwnerNode;
    }
    int preferred(const std::string &f) {
        HsmFsEntry e(f);
        e.readConfig(1, 0);
        return e.m_spPreferredNode;
    }
    uint32_t footprint(const std::string &f) {
        fsmState s{};
        EXPECT_EQ(0, dmiGetFSstateLocally(f.c_str(), &s));
        return s.time;
    }
    void setOwners(const std::string &f, int owner, int preferred) {
        HsmFsEntry e(f);
        e.readConfig(1, 0);
        e.m_spOwnerNode = owner;
        e.m_spPreferredNode = preferred;
        // Through the process's table, whose copy would otherwise stay.
        HsmFsTable::the()->updateFs(e);
    }
    // The user messages waiting in session s: their types and texts.
    std::vector<std::pair<uint32_t, std::string>> userMessages(dm_sessid_t s) {
        std::vector<std::pair<uint32_t, std::string>> out;
        for (;;) {
            std::vector<char> buf(4096);
            size_t rlen = 0;
            if (dm_get_events(s, 1, 0, buf.size(), buf.data(), &rlen) != 0)
                break;
            auto *m = reinterpret_cast<dm_eventmsg_t *>(buf.data());
            XdsmUserMessage u;
            if (xdsmUserMessageRead(reinterpret_cast<const uint8_t *>(buf.data()) +
                                        m->ev_data.vd_offset,
                                    m->ev_data.vd_length, &u))
                out.push_back({u.type, u.text});
        }
        return out;
    }
    void setFootprint(const std::string &f, uint32_t t) {
        fsmState s{};
        ASSERT_EQ(0, dmiGetFSstateLocally(f.c_str(), &s));
        s.time = t;
        ASSERT_EQ(0, dmiSetFSstateLocally(f.c_str(), &s));
    }
};

void runInside(const char *test) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for loop mounts";
    std::string freeLoop;
    if (vudtest::runCaptured({"losetup", "-f"}, &freeLoop) != 0 ||
        vudtest::trimmed(freeLoop).empty())
        GTEST_SKIP() << "no free loop device: " << freeLoop;
    char tmpl[] = "/tmp/vudtakeoverXXXXXX";
    std::string root = mkdtemp(tmpl);
    vudtest::MadeDirs made({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"});
    int rc = vudtest::runIsolatedShowing(
        {"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"},
        {{"VUD_TAKEOVER_CHILD", "1"}, {"VUD_TAKEOVER_ROOT", root}},
        std::string("FailoverTakeover.") + test);
    fs::remove_all(root);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

bool inside() { return getenv("VUD_TAKEOVER_CHILD") != nullptr; }

#define INSIDE_OR_RUN(name)                                                                        \
    if (!inside()) {                                                                               \
        runInside(#name);                                                                          \
        return;                                                                                    \
    }                                                                                              \
    Node n;                                                                                        \
    ASSERT_NO_FATAL_FAILURE(n.setUp())

// The failed node's file system changes owner (the preferred node stays),
// gets a new footprint and loses the old migration lock; the lock file of
// the takeover stays (it is never removed while held) and is free again.
TEST(FailoverTakeover, FailedNodesFileSystemIsTakenOver) {
    INSIDE_OR_RUN(FailedNodesFileSystemIsTakenOver);
    n.setFootprint(n.fs2, 1000);
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(0, processNSRmigfsForFailover(2));
    EXPECT_EQ(1, n.owner(n.fs2));
    EXPECT_EQ(2, n.preferred(n.fs2));
    EXPECT_EQ(1, n.owner(n.fs1));
    EXPECT_GE(n.footprint(n.fs2), before);
    EXPECT_FALSE(fs::exists(n.fs2 + "/.Tarnwell/migratelock.pid"));
    EXPECT_TRUE(fs::exists(n.fs1 + "/.Tarnwell/migratelock.pid"));
    EXPECT_TRUE(fs::exists(n.fs2 + "/.Tarnwell/fslock.pid"));
    EXPECT_EQ(0, serQueryFileLock((n.fs2 + "/.Tarnwell").c_str(), "/fslock.pid", LockExclusive));
    EXPECT_EQ(1, g_scoutStops.load());
    std::string log = n.log();
    EXPECT_NE(std::string::npos, log.find("QRM9405W")) << log;
    EXPECT_NE(std::string::npos, log.find("QRM9426W")) << log;
    EXPECT_NE(std::string::npos, log.find(n.fs2 + ".")) << log;
    // Nothing of node 2 is left.
    n.clearLog();
    EXPECT_EQ(2, processNSRmigfsForFailover(2));
    EXPECT_NE(std::string::npos, n.log().find("QRM9450W")) << n.log();
    int active = 0;
    EXPECT_EQ(0, AmIactive(&active));
    EXPECT_EQ(1, active);
}

// A file system whose lock another process holds is left to that node.
TEST(FailoverTakeover, FileSystemLockedElsewhereIsLeft) {
    INSIDE_OR_RUN(FileSystemLockedElsewhereIsLeft);
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t holder = fork();
    if (holder == 0) {
        close(done[1]);
        int fd = open((n.fs2 + "/.Tarnwell/fslock.pid").c_str(), O_RDWR);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        char c = fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0;
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0)
            _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ(1, c);
    EXPECT_EQ(2, processNSRmigfsForFailover(2));
    EXPECT_EQ(2, n.owner(n.fs2));
    EXPECT_TRUE(fs::exists(n.fs2 + "/.Tarnwell/migratelock.pid"));
    close(done[1]);
    waitpid(holder, nullptr, 0);
    // Once the other node let go, the file system is taken over here.
    EXPECT_EQ(0, processNSRmigfsForFailover(2));
    EXPECT_EQ(1, n.owner(n.fs2));
}

// A migration lock another process still holds is not removed.
TEST(FailoverTakeover, HeldMigrationLockStays) {
    INSIDE_OR_RUN(HeldMigrationLockStays);
    int fd = open((n.fs2 + "/.Tarnwell/migratelock.pid").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    pid_t holder = fork();
    if (holder == 0) {
        struct flock fl{};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        if (fcntl(fd, F_SETLK, &fl) != 0)
            _exit(1);
        pause();
        _exit(0);
    }
    for (int i = 0; i < 500 && serQueryFileLock((n.fs2 + "/.Tarnwell").c_str(),
                                                 "/migratelock.pid", LockExclusive) == 0;
         ++i)
        usleep(10000);
    EXPECT_EQ(0, processNSRmigfsForFailover(2));
    EXPECT_TRUE(fs::exists(n.fs2 + "/.Tarnwell/migratelock.pid"));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(fd);
}

// The whole thread: the takeover, 9429, the failed node's failover state
// set to deactivated by space management (9472) and one request to the
// other nodes.  Without the cluster daemon the failover ends early (9451).
TEST(FailoverTakeover, FailoverThreadEndToEnd) {
    INSIDE_OR_RUN(FailoverThreadEndToEnd);
    fs::remove_all(n.procDir + "/4242");
    EXPECT_EQ(-1, doFailoverFromRemoteNode(2));
    EXPECT_NE(std::string::npos, n.log().find("QRM9451E")) << n.log();
    EXPECT_EQ(2, n.owner(n.fs2));
    fs::create_directories(n.procDir + "/4243");
    writeFile(n.procDir + "/4243/comm", "vrexfsd64\n");
    writeFile(n.procDir + "/4243/status", kRootsStatus);
    n.clearLog();
    g_syncRequests = 0;
    EXPECT_EQ(0, startFailover(heapNode(2)));
    std::string log = n.log();
    EXPECT_NE(std::string::npos, log.find("QRM9429W")) << log;
    EXPECT_NE(std::string::npos, log.find("QRM9472W")) << log;
    EXPECT_EQ(1, n.owner(n.fs2));
    EXPECT_EQ(FAILOVER_DEACTIVATED_BY_HSM, isRemoteFailoverPrivateNSR(2));
    EXPECT_EQ(1, g_syncRequests.load());
    EXPECT_EQ(1, iAmActive);
    // A second failure of node 2 finds nothing and leaves its state.
    ASSERT_EQ(0, setFailoverPrivateNSR(2, FAILOVER_ACTIVE));
    n.clearLog();
    EXPECT_EQ(0, startFailover(heapNode(2)));
    EXPECT_NE(std::string::npos, n.log().find("QRM9430E")) << n.log();
    EXPECT_EQ(FAILOVER_ACTIVE, isRemoteFailoverPrivateNSR(2));
}

// Without a DMAPI session the failover gives up after ten polls.
TEST(FailoverTakeover, NoSessionEndsTheFailover) {
    INSIDE_OR_RUN(NoSessionEndsTheFailover);
    dmiSetSid(0);
    EXPECT_EQ(-1, doFailoverFromRemoteNode(2));
    EXPECT_NE(std::string::npos, n.log().find("QRM9452E")) << n.log();
    EXPECT_EQ(2, n.owner(n.fs2));
    dmiSetSid(n.sid);
}

// The listener's decisions: a host outside the node set, a failed node
// whose failover is not active, and failover disabled here.
TEST(FailoverTakeover, PeerFailedDecisions) {
    INSIDE_OR_RUN(PeerFailedDecisions);
    using HSMResponsivenessService::ResponsivenessPeerId;
    failoverListener.peerFailed(ResponsivenessPeerId("stranger", 23157));
    std::string log = n.log();
    EXPECT_NE(std::string::npos, log.find("QRM8518W")) << log;
    EXPECT_EQ(std::string::npos, log.find("QRM8510W")) << log;

    ASSERT_EQ(0, setFailoverPrivateNSR(2, FAILOVER_DEACTIVATED_BY_USER));
    n.clearLog();
    failoverListener.peerFailed(ResponsivenessPeerId("node2", 23157));
    log = n.log();
    EXPECT_NE(std::string::npos, log.find("QRM8510W")) << log;
    EXPECT_NE(std::string::npos, log.find("QRM8517W")) << log;

    ASSERT_EQ(0, setFailoverPrivateNSR(2, FAILOVER_ACTIVE));
    writeFile(FAILOVER_DISABLED_FILE, "");
    n.clearLog();
    failoverListener.peerFailed(ResponsivenessPeerId("node2", 23157));
    log = n.log();
    EXPECT_NE(std::string::npos, log.find("QRM8510W")) << log;
    EXPECT_NE(std::string::npos, log.find("QRM9412W")) << log;
    EXPECT_EQ(std::string::npos, log.find("QRM8517W")) << log;
    EXPECT_EQ(2, n.owner(n.fs2));
    unlink(FAILOVER_DISABLED_FILE);

    failoverListener.peerOnline(ResponsivenessPeerId("node2", 23157));
    EXPECT_NE(std::string::npos, n.log().find("QRM8507W")) << n.log();
}

// The footprint of the file systems this node owns, and the load delay.
TEST(FailoverTakeover, FootprintAndLoad) {
    INSIDE_OR_RUN(FootprintAndLoad);
    n.setFootprint(n.fs1, 1000);
    n.setFootprint(n.fs2, 1000);
    EXPECT_EQ(0, LeaveFootPrint());
    EXPECT_GT(n.footprint(n.fs1), 1000u);
    EXPECT_EQ(1000u, n.footprint(n.fs2));
    failoverSetLoadFn(loadOneAndAHalf);
    EXPECT_EQ(45, getWorkLoad());
    failoverSetLoadFn(noLoad);
    EXPECT_EQ(-1, getWorkLoad());
}

// The local failover step with nothing left to stop: 9403, and this node
// counts as inactive; refused with failover disabled.
TEST(FailoverTakeover, LocalFailoverStep) {
    INSIDE_OR_RUN(LocalFailoverStep);
    iAmActive = 1;
    EXPECT_EQ(0, initiateFailover());
    EXPECT_NE(std::string::npos, n.log().find("QRM9403W")) << n.log();
    EXPECT_EQ(0, iAmActive);
    writeFile(FAILOVER_DISABLED_FILE, "");
    EXPECT_EQ(-1, initiateFailover());
    EXPECT_NE(std::string::npos, n.log().find("QRM9412W")) << n.log();
    unlink(FAILOVER_DISABLED_FILE);
}

// The administrator's takeover: both nodes of the file system become this
// one, and the watch daemon is told; a name that is not managed changes
// nothing and tells nobody.
TEST(FailoverTakeover, AdministratorTakeover) {
    INSIDE_OR_RUN(AdministratorTakeover);
    std::string info = "wat1";
    dm_sessid_t watch = 0;
    ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, info.data(), &watch));
    EXPECT_EQ(-1, takeoverFS((n.root + "/nothere").c_str()));
    EXPECT_NE(std::string::npos, n.log().find("QRM9430E")) << n.log();
    EXPECT_TRUE(n.userMessages(watch).empty());
    EXPECT_EQ(0, takeoverFS(n.fs2.c_str()));
    EXPECT_EQ(1, n.owner(n.fs2));
    EXPECT_EQ(1, n.preferred(n.fs2));
    EXPECT_GT(n.footprint(n.fs2), 0u);
    EXPECT_TRUE(fs::exists(n.fs2 + "/.Tarnwell/migratelock.pid")); // no lock files touched
    auto msgs = n.userMessages(watch);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(XDSM_EVENT_USER_TAKEOVER, msgs[0].first);
    EXPECT_EQ("Hallo World!", msgs[0].second);
    std::string log = n.log();
    EXPECT_NE(std::string::npos, log.find("QRM9405W")) << log;
    EXPECT_NE(std::string::npos, log.find("QRM9429W")) << log;
}

// The rollback takes back what this node prefers and another owns (only the
// owner changes, the footprint is the rollback's); a file system whose lock
// another node holds is left; nothing left to roll back gives 2.
TEST(FailoverTakeover, RollbackToThePreferredNode) {
    INSIDE_OR_RUN(RollbackToThePreferredNode);
    n.setOwners(n.fs1, 2, 1);
    n.setOwners(n.fs2, 2, 1);
    n.setFootprint(n.fs1, 1000);
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t holder = fork();
    if (holder == 0) {
        close(done[1]);
        int fd = open((n.fs2 + "/.Tarnwell/fslock.pid").c_str(), O_RDWR);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        char c = fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0;
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0)
            _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ(1, c);
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(0, processNSRmigfsForRollback());
    EXPECT_EQ(1, n.owner(n.fs1));
    EXPECT_EQ(1, n.preferred(n.fs1));
    EXPECT_GE(n.footprint(n.fs1), before);
    EXPECT_FALSE(fs::exists(n.fs1 + "/.Tarnwell/migratelock.pid"));
    EXPECT_TRUE(fs::exists(n.fs1 + "/.Tarnwell/fslock.pid"));
    // The other node's file system and its lock files are untouched.
    EXPECT_EQ(2, n.owner(n.fs2));
    EXPECT_TRUE(fs::exists(n.fs2 + "/.Tarnwell/fslock.pid"));
    EXPECT_TRUE(fs::exists(n.fs2 + "/.Tarnwell/migratelock.pid"));
    EXPECT_NE(std::string::npos, n.log().find("QRM9422W")) << n.log();
    close(done[1]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(0, processNSRmigfsForRollback());
    EXPECT_EQ(1, n.owner(n.fs2));
    n.clearLog();
    EXPECT_EQ(2, doRollbackTakeover(0, nullptr));
    EXPECT_NE(std::string::npos, n.log().find("QRM9484E")) << n.log();
    EXPECT_EQ(-1, rollbackFS());
}

// With failover disabled here both are refused with 9443 and change nothing.
TEST(FailoverTakeover, RefusedWhileFailoverDisabled) {
    INSIDE_OR_RUN(RefusedWhileFailoverDisabled);
    n.setOwners(n.fs1, 2, 1);
    writeFile(FAILOVER_DISABLED_FILE, "");
    EXPECT_EQ(-1, takeoverFS(n.fs2.c_str()));
    EXPECT_EQ(-1, rollbackFS());
    EXPECT_EQ(2, n.owner(n.fs2));
    EXPECT_EQ(2, n.owner(n.fs1));
    std::string log = n.log();
    size_t first = log.find("QRM9443E");
    EXPECT_NE(std::string::npos, first) << log;
    EXPECT_NE(std::string::npos, log.find("QRM9443E", first + 1)) << log;
    unlink(FAILOVER_DISABLED_FILE);
}

// Whether session s holds READ on the file system at path.
bool holdsRead(dm_sessid_t s, const std::string &path) {
    xdsm_handle_t fsh;
    if (handleSetFsWithPath(&fsh, path.c_str()) != 1)
        return false;
    std::vector<char> buf(8192);
    size_t rlen = 0;
    bool found = false;
    if (dm_getall_disp(s, buf.size(), buf.data(), &rlen) == 0 && rlen > 0) {
        auto *d = reinterpret_cast<const dm_dispinfo_t *>(buf.data());
        for (; d != nullptr; d = DM_STEP_TO_NEXT(d, const dm_dispinfo_t *)) {
            xdsm_handle_t h{DM_GET_VALUE(d, di_fshandle, void *), DM_GET_LEN(d, di_fshandle)};
            if (DMEV_ISSET(DM_EVENT_READ, d->di_eventset) && handleCompare(&fsh, h) == 0)
                found = true;
        }
    }
    handleFree(&fsh);
    return found;
}

// With fs1 owned here and fs2 elsewhere, the recall session loses fs2's
// dispositions, keeps fs1's and one request goes to the other nodes; a
// second pass removes nothing and asks nobody.  A node that owns nothing
// loses them all.  The first listing may be too small for the records.
TEST(FailoverTakeover, DispositionsFollowTheOwners) {
    INSIDE_OR_RUN(DispositionsFollowTheOwners);
    EXPECT_EQ(-1, cHSM_Comm_Function_Implementation_SynchronizeDMAPIDispositions
                      .SynchronizeDMAPIDispositions()); // no recall daemon yet
    std::string info = "rec1";
    dm_sessid_t rec = 0;
    ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, info.data(), &rec));
    for (const std::string &f : {n.fs1, n.fs2}) {
        xdsm_handle_t fsh;
        ASSERT_EQ(1, handleSetFsWithPath(&fsh, f.c_str()));
        ASSERT_EQ(0, dmiRefreshRecallDispo(rec, fsh));
        handleFree(&fsh);
    }
    ASSERT_TRUE(holdsRead(rec, n.fs1));
    ASSERT_TRUE(holdsRead(rec, n.fs2));
    g_syncRequests = 0;
    dispoSetFirstBufferSize(8);
    EXPECT_EQ(0, cHSM_Comm_Function_Implementation_SynchronizeDMAPIDispositions
                     .SynchronizeDMAPIDispositions());
    dispoSetFirstBufferSize(0);
    EXPECT_TRUE(holdsRead(rec, n.fs1));
    EXPECT_FALSE(holdsRead(rec, n.fs2));
    EXPECT_EQ(1, g_syncRequests.load());
    EXPECT_EQ(0, synchronizeDispo(rec));
    EXPECT_EQ(1, g_syncRequests.load());
    // Owning nothing, every READ disposition goes.
    n.setOwners(n.fs1, 2, 1);
    xdsm_handle_t fsh;
    ASSERT_EQ(1, handleSetFsWithPath(&fsh, n.fs2.c_str()));
    ASSERT_EQ(0, dmiRefreshRecallDispo(rec, fsh));
    handleFree(&fsh);
    EXPECT_EQ(0, synchronizeNSR());
    EXPECT_FALSE(holdsRead(rec, n.fs1));
    EXPECT_FALSE(holdsRead(rec, n.fs2));
    EXPECT_EQ(2, g_syncRequests.load());
}

// The request to the other nodes travels as the one-way SOAP operation to
// node 2's watch daemon, here a Python listener that logs what it gets:
// one synchronisation that removed something sends exactly one request.
TEST(FailoverTakeover, SyncRequestReachesTheOtherNode) {
    if (!inside()) {
        runInside("SyncRequestReachesTheOtherNode");
        return;
    }
    Node n;
    ASSERT_NO_FATAL_FAILURE(n.setUp(true));
    failoverSetComm(nullptr);
    signal(SIGPIPE, SIG_IGN);
    HSM_Comm_SetStartupAttempts(3, 10);
    ASSERT_NO_THROW(HSM_Comm_StartUpDispatcher(HSM_DAEMON_WATCH));
    {
        NodeInformations nodes;
        ASSERT_EQ(0, nodes.ReadNodeInformation());
        NodeInfo *two = nodes.FindNodeInfo(2);
        ASSERT_NE(nullptr, two);
        two->VudwatchPort = 23157;
        ASSERT_EQ(0, nodes.WriteNodeInformation());
    }
    std::string log = n.root + "/peers.log", ready = n.root + "/ready";
    pid_t peer = fork();
    if (peer == 0) {
        std::string script = vudtest::sourcePath("/hsm/cluster/tests/soap_fake_peer.py");
        execlp("python3", "python3", script.c_str(), "--name", "watch2", "--bind",
               "10.42.0.12:23157", "--log", log.c_str(), "--ready", ready.c_str(),
               (char *)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(ready); ++i)
        usleep(10000);
    ASSERT_TRUE(fs::exists(ready));
    std::string info = "rec1";
    dm_sessid_t rec = 0;
    ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, info.data(), &rec));
    xdsm_handle_t fsh;
    ASSERT_EQ(1, handleSetFsWithPath(&fsh, n.fs2.c_str()));
    ASSERT_EQ(0, dmiRefreshRecallDispo(rec, fsh));
    handleFree(&fsh);
    EXPECT_EQ(0, synchronizeDispo(rec));
    auto requests = [&] {
        std::string text = readFile(log);
        size_t c = 0;
        for (size_t at = text.find("\"SynchronizeDMAPIDispositions\""); at != std::string::npos;
             at = text.find("\"SynchronizeDMAPIDispositions\"", at + 1))
            ++c;
        return c;
    };
    for (int i = 0; i < 300 && requests() < 1; ++i)
        usleep(10000);
    EXPECT_EQ(1u, requests()) << readFile(log);
    // Nothing left to remove: no further request.
    EXPECT_EQ(0, synchronizeDispo(rec));
    usleep(300000);
    EXPECT_EQ(1u, requests()) << readFile(log);
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    HSM_Comm_ShutdownDispatcher();
}

// The sessions of a name are closed, the caller's own (first in the list)
// kept and every other examined; other names stay.
TEST(FailoverTakeover, SessionsOfANameAreClosed) {
    INSIDE_OR_RUN(SessionsOfANameAreClosed);
    auto make = [](const char *name) {
        std::string info = name;
        dm_sessid_t s = 0;
        EXPECT_EQ(0, dm_create_session(DM_NO_SESSION, info.data(), &s));
        return s;
    };
    auto alive = [](dm_sessid_t s) {
        char buf[256];
        size_t len = 0;
        return dm_query_session(s, sizeof buf, buf, &len) == 0;
    };
    dm_sessid_t own = make("vudmigrate"), a = make("vudmigrate"), b = make("vudmigrate"),
                other = make("vudrecall");
    EXPECT_EQ(0, dmiCleanupAllTokensAndSessions(own, "vudmigrate"));
    EXPECT_TRUE(alive(own));
    EXPECT_FALSE(alive(a));
    EXPECT_FALSE(alive(b));
    EXPECT_TRUE(alive(other));
    EXPECT_EQ(n.sid, XDSMAPI::getXDSMAPI()->getSID());
    EXPECT_EQ(n.sid, n.opts->dmSessionId);
}

// ----- Two node identities over one repository -------------------------------

// One node of two: a process of its own (testing/cluster_node_ns.h) with its
// number from the shared repository, the DMAPI layer in-process with the
// watch daemon's session "wat<N>", and the file systems mounted before the
// node processes were forked.
struct PeerNode {
    std::string errorLog;
    dm_sessid_t sid = 0, watch = 0;
    std::unique_ptr<clientOptions> opts;

    // 0, or the line that failed.
    int setUp(const std::string &root, int number, const std::vector<std::string> &fss) {
        errorLog = root + "/error-" + std::to_string(number) + ".log";
        if (getInstanceNo() != number)
            return __LINE__;
        vudtest::openProductCatalogue();
        vudtest::openErrorLog(errorLog);
        if (dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                   RTLD_NOW | RTLD_GLOBAL) == nullptr)
            return __LINE__;
        dmemu_set_mode(DMEMU_INPROCESS);
        for (const std::string &f : fss) {
            dm_fsid_t id = 0;
            if (dmemu_enable_fs(f.c_str(), "", 0, 0, &id) != 0)
                return __LINE__;
        }
        if (dmemu_reset() != 0 || XDSMAPI::getXDSMAPI()->initService() != 1)
            return __LINE__;
        std::string info = "vudmigfs", winfo = "wat" + std::to_string(number);
        if (dm_create_session(DM_NO_SESSION, info.data(), &sid) != 0 ||
            dm_create_session(DM_NO_SESSION, winfo.data(), &watch) != 0)
            return __LINE__;
        XDSMAPI::getXDSMAPI()->setSID(sid);
        dmiSetSid(sid);
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = sid;
        optionsP = opts.get();
        hsmSetWhoAmI("vudmigfs");
        dmiSetStateSleep(noSleep);
        std::string procDir = root + "/proc-" + std::to_string(number);
        fs::create_directories(procDir);
        failoverSetProcDir(procDir.c_str());
        failoverSetSleep(noSleep);
        failoverSetComm(&kRecording);
        return 0;
    }
    std::string log() { return readFile(errorLog); }
    // The takeover messages the node's watch daemon got.
    int takeoverMessages() {
        int n = 0;
        for (;;) {
            std::vector<char> buf(4096);
            size_t rlen = 0;
            if (dm_get_events(watch, 1, 0, buf.size(), buf.data(), &rlen) != 0)
                return n;
            auto *m = reinterpret_cast<dm_eventmsg_t *>(buf.data());
            XdsmUserMessage u;
            if (xdsmUserMessageRead(reinterpret_cast<const uint8_t *>(buf.data()) +
                                        m->ev_data.vd_offset,
                                    m->ev_data.vd_length, &u) &&
                u.type == XDSM_EVENT_USER_TAKEOVER)
                ++n;
        }
    }
};

// Owner and preferred node of f as stored in its configuration, read as
// node 1 (the test's own process keeps no node number, which the node
// processes it forks would take over).
std::pair<int, int> nodesOf(const std::string &f) {
    int both = vudtest::asNode("node1", [&f] {
        HsmFsEntry e(f);
        e.readConfig(1, 0);
        return e.m_spOwnerNode * 10 + e.m_spPreferredNode;
    });
    return {both / 10, both % 10};
}

// Node 2's file system, moved to node 1 by a failover, is rolled back by
// node 2 (only the owner changes, with a new footprint) unless node 1 holds
// its lock, whose file then stays; node 1's takeover moves it back (both
// nodes change); node 2 then has nothing to roll back.  With failover
// disabled on node 2 both are refused with 9443 and change nothing.
TEST(FailoverTakeover, TakeoverAndRollbackBetweenTwoNodes) {
    if (!inside()) {
        runInside("TakeoverAndRollbackBetweenTwoNodes");
        return;
    }
    std::string root = getenv("VUD_TAKEOVER_ROOT");
    vudtest::installNodeCommand(VUD_VREXVUD_PROGRAM);
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    // The node numbers in the order the nodes first ask.
    ASSERT_EQ(0, vudtest::asNode("node1", [] { return getInstanceNo() == 1 ? 0 : 1; }));
    ASSERT_EQ(0, vudtest::asNode("node2", [] { return getInstanceNo() == 2 ? 0 : 1; }));
    const std::string fs1 = root + "/fs1", fs2 = root + "/fs2";
    writeFile(VREX_FS_CONFIG, fs1 + " vrexfs1 node1\n" + fs2 + " vrexfs2 node2\n");
    vudtest::LoopMounts mounts(root);
    ASSERT_TRUE(mounts.mount("fs1"));
    ASSERT_TRUE(mounts.mount("fs2"));
    ASSERT_EQ(0, vudtest::asNode("node1", [&] {
                  for (const std::string &f : {fs1, fs2}) {
                      fs::create_directories(f + "/.Tarnwell/logdir");
                      writeFile(f + "/.Tarnwell/status", "");
                      writeFile(f + "/.Tarnwell/fslock.pid", "");
                      writeFile(f + "/.Tarnwell/migratelock.pid", "");
                      HsmFsEntry e(f);
                      e.m_spOwnerNode = 1; // fs2 was taken over from node 2
                      e.m_spPreferredNode = f == fs1 ? 1 : 2;
                      e.writeConfig();
                  }
                  return 0;
              }));
    const std::vector<std::string> both = {fs1, fs2};
    // Node 1 holds fs2's lock while node 2 rolls back for the first time.
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t holder = fork();
    if (holder == 0) {
        close(done[1]);
        int rc = vudtest::asNode("node1", [&] {
            int fd = open((fs2 + "/.Tarnwell/fslock.pid").c_str(), O_RDWR);
            struct flock fl{};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            char c = fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0;
            if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0)
                return 1;
            return 0;
        });
        _exit(rc);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ(1, c);
    EXPECT_EQ(0, vudtest::asNode("node2", [&] {
                  PeerNode p;
                  int line = p.setUp(root, 2, both);
                  if (line != 0) {
                      fprintf(stderr, "node2 set-up failed at line %d\n", line);
                      return 1;
                  }
                  NODE_CHECK(rollbackFS() == -1);
                  NODE_CHECK(p.log().find("QRM9484E") != std::string::npos);
                  NODE_CHECK(p.takeoverMessages() == 0);
                  return 0;
              }));
    EXPECT_EQ(std::make_pair(1, 2), nodesOf(fs2));
    EXPECT_TRUE(fs::exists(fs2 + "/.Tarnwell/fslock.pid"));
    EXPECT_TRUE(fs::exists(fs2 + "/.Tarnwell/migratelock.pid"));
    close(done[1]);
    int st = 0;
    ASSERT_EQ(holder, waitpid(holder, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    // Node 1 is gone from fs2: node 2 takes it back.
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(0, vudtest::asNode("node2", [&] {
                  PeerNode p;
                  int line = p.setUp(root, 2, both);
                  if (line != 0) {
                      fprintf(stderr, "node2 set-up failed at line %d\n", line);
                      return 1;
                  }
                  NODE_CHECK(rollbackFS() == 0);
                  std::string log = p.log();
                  NODE_CHECK(log.find("QRM9422W") != std::string::npos);
                  NODE_CHECK(log.find("QRM9456W") != std::string::npos);
                  NODE_CHECK(p.takeoverMessages() == 1);
                  fsmState state{};
                  NODE_CHECK(dmiGetFSstateLocally(fs2.c_str(), &state) == 0);
                  NODE_CHECK(state.time >= before);
                  return 0;
              }));
    EXPECT_EQ(std::make_pair(2, 2), nodesOf(fs2));
    EXPECT_EQ(std::make_pair(1, 1), nodesOf(fs1)); // node 1's own stays
    EXPECT_TRUE(fs::exists(fs2 + "/.Tarnwell/fslock.pid"));
    EXPECT_FALSE(fs::exists(fs2 + "/.Tarnwell/migratelock.pid"));

    // Node 1 takes fs2 over: both of its nodes become node 1.
    EXPECT_EQ(0, vudtest::asNode("node1", [&] {
                  PeerNode p;
                  int line = p.setUp(root, 1, both);
                  if (line != 0) {
                      fprintf(stderr, "node1 set-up failed at line %d\n", line);
                      return 1;
                  }
                  NODE_CHECK(takeoverFS(fs2.c_str()) == 0);
                  NODE_CHECK(p.log().find("QRM9405W") != std::string::npos);
                  NODE_CHECK(p.takeoverMessages() == 1);
                  return 0;
              }));
    EXPECT_EQ(std::make_pair(1, 1), nodesOf(fs2));

    // Node 2 prefers nothing now; with failover disabled it is refused.
    EXPECT_EQ(0, vudtest::asNode("node2", [&] {
                  PeerNode p;
                  int line = p.setUp(root, 2, both);
                  if (line != 0) {
                      fprintf(stderr, "node2 set-up failed at line %d\n", line);
                      return 1;
                  }
                  NODE_CHECK(rollbackFS() == -1);
                  NODE_CHECK(p.log().find("QRM9484E") != std::string::npos);
                  std::ofstream(FAILOVER_DISABLED_FILE).close();
                  NODE_CHECK(takeoverFS(fs2.c_str()) == -1);
                  NODE_CHECK(rollbackFS() == -1);
                  std::string log = p.log();
                  size_t first = log.find("QRM9443E");
                  NODE_CHECK(first != std::string::npos);
                  NODE_CHECK(log.find("QRM9443E", first + 1) != std::string::npos);
                  NODE_CHECK(p.takeoverMessages() == 0);
                  return 0;
              }));
    EXPECT_EQ(std::make_pair(1, 1), nodesOf(fs2));
}

} // namespace
