// The programs of threshold migration against the real kernel: a
// loop-mounted ext4 in a private mount namespace, managed by vudmigfs with a
// DMAPI broker of the build at the node's default socket.  vudscoutd answers
// a candidate request with the file system's files in weight order and
// keeps its scout record; vudreconcile counts the status file again.  Skips
// with a message where the kernel gives no pre-content events.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sched.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/scout_comm.h"
#include "hsm/common/candidate_pool.h"
#include "hsm/common/fsms_stat.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/monitor/candidate_list.h"
#include "hsm/monitor/scout_progress.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "platform/threads.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"
#include "testing/managed_node.h"

namespace {

namespace fs = std::filesystem;

const char kInner[] = "VUD_SCOUT_KERNEL_INNER";
const char kSocketDir[] = "/run/vuddmapi";
const std::vector<std::string> kPrivateDirs = {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs",
                                               kSocketDir};

void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class ScoutKernel : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        // A network of its own: the scout's dispatcher takes its port
        // whatever other tests' daemons hold on the machine.
        // The node's host name names the loopback there.
        if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
            std::printf("SKIP: no network namespace here\n");
            std::fflush(stdout);
            _exit(125);
        }
        writeFile(base + "/hosts", "127.0.0.1 localhost " + vudtest::hostName() + "\n");
        ASSERT_EQ(0, mount((base + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr))
            << strerror(errno);
        fs1 = base + "/fs1";
        mkdir(fs1.c_str(), 0755);
        std::string img = fs1 + ".img";
        std::string cmd = "truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                          "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + fs1 + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::printf("SKIP: no loop-mounted ext4 here\n");
            std::fflush(stdout);
            _exit(125);
        }
        mounted = true;
        fs::create_directories(base + "/store");
        std::string config = base + "/dmapi.conf";
        writeFile(config, std::string("socket ") + kSocketDir + "/broker.sock\nmanaged " + fs1 +
                              " store=" + base + "/store\n");
        setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
        setenv("VUD_DMAPI_BROKER", vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
        brokerPid = dmemu_broker_pid();
        ASSERT_GT(brokerPid, 0);
        std::printf("broker pid %d\n", brokerPid);
        std::fflush(stdout);
        if (dmemu_dump().find("\"kernel\":true") == std::string::npos) {
            dmemu_stop_broker();
            std::printf("SKIP: the kernel gives no pre-content events for ext4 here\n");
            std::fflush(stdout);
            _exit(125);
        }
        vudtest::prepareNodeInstance();
        writeFile(VREX_FS_CONFIG, fs1 + " vrexfs1 " + vudtest::hostName() + "\n");
        dir = base + "/inst";
        fs::create_directories(dir + "/EN_US");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      dir + "/EN_US/vudclientV3.cat");
        writeFile(dir + "/vud.sys", "SERVERNAME SRV1\n   TCPSERVERADDRESS 127.0.0.1\n");
        writeFile(dir + "/vud.opt", "TRACEFILE " + dir + "/trace.out\nTRACEFLAGS SM\n");
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        // The recall daemon's and the monitor's sessions, which the
        // administration command gives the file system's events to.
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        dm_sessid_t recall = 0, monitor = 0;
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("rec1"), &recall));
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("mon1"), &monitor));
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
    }
    void TearDown() override {
        optionsP = nullptr;
        if (scout.pid > 0 && scout.status < 0)
            scout.kill9();
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
        if (mounted && umount2(fs1.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << fs1 << ": " << strerror(errno);
    }
    bool inner() const { return !base.empty(); }

    std::vector<std::string> programArgv(const std::string &program,
                                         const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"env", "VUD_DIR=" + dir, "VUD_CONFIG=" + dir + "/vud.opt",
                                         "VUD_LOG=" + dir, "LANG=C",
                                         "LD_LIBRARY_PATH=" + vudtest::buildPath("/emulation/vrex"),
                                         vudtest::buildPath("/programs/" + program)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    int run(const std::string &program, const std::vector<std::string> &args, std::string *out) {
        vudtest::KernelChild child;
        child.start(programArgv(program, args));
        if (!child.waitMs(60000)) {
            child.kill9();
            *out = child.text;
            return -1;
        }
        *out = child.text;
        return child.code();
    }

    std::string base, fs1, dir;
    bool mounted = false;
    int brokerPid = 0;
    std::unique_ptr<clientOptions> opts;
    vudtest::KernelChild scout;
};

TEST_F(ScoutKernel, ScoutAnswersARequestAndReconcileCountsAgain) {
    if (!inner()) {
        char t[] = "/tmp/vudscoutkXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        vudtest::MadeDirs made(kPrivateDirs);
        vudtest::runKernelInner(kInner, t, "ScoutKernel.ScoutAnswersARequestAndReconcileCountsAgain",
                                kPrivateDirs);
        return;
    }
    std::string out;
    ASSERT_EQ(0, run("vudmigfs", {"add", fs1}, &out)) << out;

    // Files of the file system: two candidates, a link, and the hidden
    // directories' files, which are never candidates.
    fs::create_directories(fs1 + "/a/b");
    writeFile(fs1 + "/a/b/f1", std::string(64 * 1024, '1'));
    writeFile(fs1 + "/f2", std::string(256 * 1024, '2'));
    ASSERT_EQ(0, symlink("f2", (fs1 + "/link").c_str()));
    // The DMAPI layer's database directory, kept on the file system.
    fs::create_directories(fs1 + "/.vuddmapi");
    writeFile(fs1 + "/.vuddmapi/layer.db", std::string(512 * 1024, 'd'));

    // This node entered in the node set as on a first start, where the
    // scout's dispatcher publishes its port and the callers below find it.
    fs::remove(INSTANCE_FILE);
    fs::remove("/etc/pelk/Tarnwell/config/VUDNodeSet");
    ASSERT_EQ(1, getMyInstanceNo());
    scout.start(programArgv("vudscoutd", {}));
    for (int i = 0; i < 300 && scout.text.find("ready") == std::string::npos && !scout.ended(); i++)
        scout.drain(100);
    ASSERT_NE(std::string::npos, scout.text.find("ready")) << scout.text;
    ASSERT_TRUE(fs::exists("/etc/pelk/Tarnwell/vudscoutd.pid"));

    // Its SOAP dispatcher answers for the managed file system of this node
    // and for no other.
    EXPECT_EQ(0, HSM_Comm_ChangeFileStatus(fs1.c_str(), "/a/b/", "f1", HSM_FILE_STATUS_MIGRATED))
        << scout.text;
    EXPECT_EQ(-1, HSM_Comm_ChangeFileStatus("/not/managed", "/", "f1", HSM_FILE_STATUS_MIGRATED));
    EXPECT_EQ(-1, HSM_Comm_ScoutScanFileSystemNow("/not/managed"));

    // The migrators of a run report their stubs at once, each on a
    // connection of its own: the scout serves them side by side and lives
    // on (its dispatcher's workers share its memory pools with its walks).
    psSetThreadMode(1);
    std::vector<std::thread> reporters;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; t++)
        reporters.emplace_back([&, t] {
            for (int i = 0; i < 40; i++)
                if (HSM_Comm_ChangeFileStatus(fs1.c_str(), "/a/b/", ("f" + std::to_string(t)).c_str(),
                                              HSM_FILE_STATUS_MIGRATED) != 0)
                    failed++;
        });
    for (auto &r : reporters)
        r.join();
    EXPECT_EQ(0, failed.load());
    scout.drain(100);
    ASSERT_FALSE(scout.ended()) << scout.text;

    candidatesPoolSetWait(30);
    ASSERT_EQ(0, consumeCandidatesPool(fs1.c_str(), 0));
    std::string id = fs1;
    for (char &c : id)
        if (c == '/')
            c = '.';
    const std::string pool = std::string(CANDIDATES_POOL_DIR) + "/APool" + id;
    CandidateList list;
    ASSERT_EQ(0, list.open(pool.c_str()));
    CandidateLine line;
    std::vector<std::string> paths;
    while (list.next(line) == CandidateList::CANDIDATE) {
        paths.push_back(line.path);
        EXPECT_EQ(0, line.value) << "the pool asked for";
    }
    // The larger file weighs more (size factor 1, both accessed today).
    EXPECT_EQ((std::vector<std::string>{"f2", "a/b/f1"}), paths);
    struct stat st{};
    ASSERT_EQ(0, stat(CANDIDATES_POOL_DIR, &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(pool.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    const std::string record = fs1 + "/.Tarnwell/progress.scout";
    ASSERT_EQ(0, stat(record.c_str(), &st));
    EXPECT_EQ(8296, st.st_size);
    EXPECT_EQ(0200u, st.st_mode & 07777);

    // A second scout is refused while the first holds the lock.
    std::string second;
    EXPECT_NE(0, run("vudscoutd", {}, &second)) << second;

    kill(scout.pid, SIGTERM);
    ASSERT_TRUE(scout.waitMs(20000)) << scout.text;
    EXPECT_EQ(0, scout.code()) << scout.text;
    EXPECT_FALSE(fs::exists("/etc/pelk/Tarnwell/vudscoutd.pid"));
    std::string fields;
    vudtest::runCaptured({"python3", "-c",
                          "import sys,struct\nb=open(sys.argv[1],'rb').read()\n"
                          "v=struct.unpack('<5i4096s4096s9q3i',b)\n"
                          "print(v[1],v[8],v[9],v[10],v[13],v[15])",
                          record},
                         &fields);
    // pid 0 at the end; 2 candidates found and written, files scanned, links
    // and directories counted.
    EXPECT_EQ("0 2 2 2 1 3", vudtest::trimmed(fields)) << fields;

    // The automigration command refuses what it cannot run on.
    EXPECT_EQ(2, run("vudautomig", {"-2", "no-pool-separator"}, &out)) << out;
    EXPECT_EQ(113, run("vudautomig", {"-2", "ENOSPC", "nopool::" + fs1}, &out)) << out;
    EXPECT_EQ(113, run("vudautomig", {"-2", "::" + base}, &out)) << out;

    // The status file made wrong is counted again: nothing is migrated.
    ASSERT_EQ(0, StatusReconcile(fs1.c_str(), 3, 300, 5, 500));
    ASSERT_EQ(0, run("vudreconcile", {fs1}, &out)) << out;
    FsmsStat *stat = createFsmsStat(fs1.c_str());
    ASSERT_EQ(0, stat->Open(fs1.c_str(), AccessRead));
    status summary{};
    ASSERT_EQ(0, stat->Get(fs1.c_str(), &summary));
    stat->Close();
    delete stat;
    EXPECT_EQ(0u, summary.migratedFiles);
    EXPECT_EQ(0u, summary.migratedBlocks);
    EXPECT_EQ(0u, summary.shadowedFiles);
    EXPECT_EQ(0u, summary.shadowedBlocks);
}

} // namespace
