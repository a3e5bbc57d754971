// The administration command vudmigfs as a child process against the real
// kernel: two loop-mounted ext4 images in a private mount namespace stand
// for the node's cluster file systems, served by a broker of the build at
// the node's default socket (the command has no test hooks).  Adding both
// makes their hidden directories, reserved files, state files and the
// global state file and gives their events to the daemons' sessions; the
// deactivation words change the state the library reads.  Skips with a
// message where the kernel gives no pre-content events.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"
#include "testing/managed_node.h"

namespace {

namespace fs = std::filesystem;

// Runs each test of the fixture in two processes. The outer one makes a temporary directory and
// reruns the same test by name; the inner one finds that directory in this environment variable
// and does the real work. There, SetUp mounts the images, starts the broker, writes the
// configuration and opens the sessions, the test drives the command through run(), and TearDown
// stops the broker before it unmounts. What the command did is read back from the broker's dump,
// the files on disk and the library's own state calls.
const char kInner[] = "VUD_MIGFS_KERNEL_INNER";
const char kSocketDir[] = "/run/vuddmapi";
// Directories the inner run gets privately, so the configuration, state files and socket written
// at these fixed paths stay out of the machine's own.
const std::vector<std::string> kPrivateDirs = {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs",
                                               kSocketDir};

// mkdtemp fills in the X's inside the string itself. An empty result means failure, and callers
// have to check for it.
std::string makeTempDir(const char *tag) {
    std::string t = std::string("/tmp/vud") + tag + "XXXXXX";
    return mkdtemp(t.data()) != nullptr ? t : std::string();
}

// The stream is a temporary, so the data is flushed and the file closed when the statement ends,
// before another program reads it.
void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The events a session holds for an object (hex of its handle) in the
// broker's dump.
xdsm_eventset_t dispositionsOf(const std::string &dump, dm_sessid_t sid, const std::string &objectHex) {
    // The dump has one entry per object, event and session. Bit n of the result stands for event
    // n, so entries for events 3 and 17 give 0x20008. No matching entry gives 0.
    xdsm_eventset_t set = 0;
    std::regex entry("\\{\"object\":\"([^\"]*)\",\"event\":(\\d+),\"sid\":(\\d+)\\}");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), entry); it != std::sregex_iterator();
         ++it) {
        if ((*it)[1] == objectHex && std::stoull((*it)[3]) == sid)
            set |= 1u << std::stoi((*it)[2]);
    }
    return set;
}

xdsm_eventset_t eventListOf(const std::string &dump, const std::string &mount) {
    std::regex fsEntry("\"mount\":\"" + mount + "\",\"kernel\":(true|false),\"events\":(\\d+)");
    std::smatch m;
    // A mount absent from the dump gives all bits set, which differs both from a real event list
    // and from the 0 of a file system with no events.
    if (!std::regex_search(dump, m, fsEntry))
        return 0xFFFFFFFF;
    dm_eventset_t lib = static_cast<dm_eventset_t>(std::stoul(m[2]));
    xdsm_eventset_t set = 0;
    // The library's set is read through DMEV_ISSET and rebuilt with bit e for event e, the form
    // dispositionsOf returns, so both can be compared with the same kind of constant. Events 1 to
    // 23 are looked at.
    for (int e = 1; e < 24; e++)
        if (DMEV_ISSET(e, lib))
            set |= 1u << e;
    return set;
}

// Writes the handle as two lower-case hex digits per byte, the form in which the dump names
// objects. An empty string means that no handle could be made.
std::string fsHandleHex(const std::string &mount) {
    xdsm_handle_t h;
    if (!handleSetFsWithPath(&h, mount.c_str()))
        return "";
    std::string hex;
    char b[3];
    for (size_t i = 0; i < h.hlen; i++) {
        // The bytes are read as unsigned: a signed 0xff would be widened and print as ffffffff
        // instead of ff.
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char *>(h.hanp)[i]);
        hex += b;
    }
    handleFree(&h);
    return hex;
}

class MigFsKernel : public ::testing::Test {
protected:
    // The order matters: mounts first, then the broker that manages them, then the cluster
    // configuration, and last this process's sessions, which need the broker.
    void SetUp() override {
        const char *b = std::getenv(kInner);
        // In the outer process nothing is set up: base stays empty, inner() answers false, and
        // TearDown finds no broker and no mounts.
        if (b == nullptr)
            return;
        base = b;
        fs1 = base + "/fs1";
        fs2 = base + "/fs2";
        for (const std::string &m : {fs1, fs2}) {
            mkdir(m.c_str(), 0755);
            std::string img = m + ".img";
            // The commands are chained, so a failure of any one gives a nonzero result. -F lets
            // mkfs work on a plain file, which is no block device.
            std::string cmd = "truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                              "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + m + "'";
            if (std::system(cmd.c_str()) != 0) {
                std::printf("SKIP: no loop-mounted ext4 here\n");
                std::fflush(stdout);
                // Exit code 125 tells the outer process to skip. _exit does not flush stdio, hence
                // the fflush before it.
                _exit(125);
            }
            // Recorded only after a successful mount, so TearDown unmounts nothing else.
            mounted.push_back(m);
        }
        // The broker at the node's default socket, where a program without
        // test hooks finds it.
        std::string config = base + "/dmapi.conf";
        writeFile(config, std::string("socket ") + kSocketDir + "/broker.sock\nmanaged " + fs1 +
                              " store=" + fs1 + "/.vuddmapi\nmanaged " + fs2 + " store=" + fs2 +
                              "/.vuddmapi\n");
        // Both variables have to be in the environment before the switch to broker mode below.
        setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
        setenv("VUD_DMAPI_BROKER", vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
        brokerPid = dmemu_broker_pid();
        ASSERT_GT(brokerPid, 0);
        std::printf("broker pid %d\n", brokerPid);
        std::fflush(stdout);
        if (dmemu_dump().find("\"kernel\":true") == std::string::npos) {
            // _exit bypasses TearDown, so the broker has to be stopped here.
            dmemu_stop_broker();
            std::printf("SKIP: the kernel gives no pre-content events for ext4 here\n");
            std::fflush(stdout);
            _exit(125);
        }
        // The emulated cluster configuration, the node instance and the
        // cluster's administration command.
        vudtest::prepareNodeInstance();
        // Each line gives mount directory, device and serving node. Both file systems name this
        // host, so both count as local.
        writeFile(VREX_FS_CONFIG, fs1 + " vrexfs1 " + vudtest::hostName() + "\n" + fs2 +
                                      " vrexfs2 " + vudtest::hostName() + "\n");
        // The command's installation directory.
        dir = base + "/inst";
        fs::create_directories(dir + "/EN_US");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      dir + "/EN_US/vudclientV3.cat");
        writeFile(dir + "/vud.sys", "SERVERNAME SRV1\n   TCPSERVERADDRESS 127.0.0.1\n");
        writeFile(dir + "/vud.opt", "");
        // This process: the daemons' sessions and one to read state with.
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        // These two sessions play the recall and monitor daemons. They must exist before the first
        // "add", which gives them the events the tests look for under these ids.
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("rec1"), &recall));
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("mon1"), &monitor));
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        // optionsP only borrows the object; opts owns it. TearDown clears the pointer before opts
        // is destroyed.
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
        ASSERT_EQ(0, vudCreateSession(nullptr, 0, 1)) << strerror(errno);
    }
    void TearDown() override {
        optionsP = nullptr;
        if (brokerPid > 0) {
            dmemu_stop_broker();
            // Signal 0 only asks whether the process exists. The wait ends after at most 300 times
            // 10 ms, about 3 s.
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
        // The DMAPI library keeps a few descriptors of recently read files
        // for a few seconds: the loop devices go with the lazy unmount.
        for (const std::string &m : mounted)
            if (umount2(m.c_str(), MNT_DETACH) != 0)
                ADD_FAILURE() << "umount " << m << ": " << strerror(errno);
    }
    bool inner() const { return !base.empty(); }

    // vudmigfs with the arguments; its exit code and output.
    int run(const std::vector<std::string> &args, std::string *out) {
        // env adds these variables to the inherited environment for the child alone, leaving this
        // process's own settings unchanged.
        std::vector<std::string> argv = {"env", "VUD_DIR=" + dir, "VUD_CONFIG=" + dir + "/vud.opt",
                                         "VUD_LOG=" + dir, "LANG=C",
                                         "LD_LIBRARY_PATH=" + vudtest::buildPath("/emulation/vrex"),
                                         vudtest::buildPath("/programs/vudmigfs")};
        argv.insert(argv.end(), args.begin(), args.end());
        vudtest::KernelChild child;
        child.start(argv);
        // A command that hangs is killed after 60 s and reported as -1, with whatever it had
        // printed by then.
        if (!child.waitMs(60000)) {
            child.kill9();
            *out = child.text;
            return -1;
        }
        *out = child.text;
        return child.code();
    }

    std::string base, fs1, fs2, dir;
    std::vector<std::string> mounted;
    int brokerPid = 0;
    dm_sessid_t recall = 0, monitor = 0;
    std::unique_ptr<clientOptions> opts;
};

TEST_F(MigFsKernel, AddMakesTheFilesAndGivesTheEventsToTheDaemons) {
    if (!inner()) {
        std::string b = makeTempDir("migfsk");
        ASSERT_FALSE(b.empty());
        // Must stay in scope until the inner run is over, since that run uses these directories.
        vudtest::MadeDirs made(kPrivateDirs);
        // The name has to match this test exactly, as it selects what the inner process runs.
        vudtest::runKernelInner(kInner, b, "MigFsKernel.AddMakesTheFilesAndGivesTheEventsToTheDaemons",
                                kPrivateDirs);
        return;
    }
    std::string out;
    ASSERT_EQ(0, run({"add", fs1}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9541I")) << out;
    EXPECT_NE(std::string::npos, out.find(fs1)) << out;
    for (const char *f : {"hsmfsconfig.xml", "status", "fslock.pid", "reconcile.pid",
                          "migratelock.pid", "logdir", "dmiFSState", "reserved"})
        EXPECT_TRUE(fs::exists(fs1 + "/.Tarnwell/" + f)) << f;
    EXPECT_FALSE(fs::is_empty(fs1 + "/.Tarnwell/reserved"));
    std::string dump = dmemu_dump();
    std::string hex = fsHandleHex(fs1);
    ASSERT_FALSE(hex.empty());
    // 0xE0008 is bits 3, 17, 18 and 19; the monitor's 0x20 is bit 5.
    EXPECT_EQ(0xE0008u, dispositionsOf(dump, recall, hex)) << dump;
    EXPECT_EQ(0x20u, dispositionsOf(dump, monitor, hex)) << dump;
    // 0x28 is bits 3 and 5: one event of the recall session and the monitor's, while 17 to 19 are
    // not in the file system's list.
    EXPECT_EQ(0x28u, eventListOf(dump, fs1)) << dump;

    ASSERT_EQ(0, run({"add", fs2}, &out)) << out;
    struct stat st {};
    ASSERT_EQ(0, stat(DMI_GLOBAL_STATE_FILE, &st));
    // 4 + 2 * 72 = 148.
    EXPECT_EQ(148, st.st_size) << "a switches word and two 72-byte records";
    std::string py;
    // The length fields lie at 32 and 68 within a record. The first record starts at 4, giving 36
    // and 72; the second at 76, giving 108 and 144.
    vudtest::runCaptured({"python3", "-c",
                          "import struct,sys\nd=open(sys.argv[1],'rb').read()\n"
                          "print(struct.unpack('<I',d[36:40])[0],struct.unpack('<I',d[72:76])[0],"
                          "struct.unpack('<I',d[108:112])[0],struct.unpack('<I',d[144:148])[0])",
                          DMI_GLOBAL_STATE_FILE},
                         &py);
    EXPECT_EQ("32 32 32 32", vudtest::trimmed(py)) << "the length fields of both records";

    // Adding it again is refused and changes nothing.
    EXPECT_NE(0, run({"add", fs1}, &out)) << out;
    EXPECT_EQ(148, fs::file_size(DMI_GLOBAL_STATE_FILE));

    // Removing a file system that still counts migrated files is refused;
    // without them its record, state file and configuration go.
    ASSERT_EQ(0, StatusReconcile(fs2.c_str(), 0, 0, 1, 8));
    EXPECT_NE(0, run({"remove", fs2}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9145E")) << out;
    EXPECT_TRUE(fs::exists(fs2 + "/.Tarnwell/hsmfsconfig.xml"));
    // Setting the counts back to zero is what lets the next "remove" succeed.
    ASSERT_EQ(0, StatusReconcile(fs2.c_str(), 0, 0, 0, 0));
    ASSERT_EQ(0, run({"remove", fs2}, &out)) << out;
    EXPECT_FALSE(fs::exists(fs2 + "/.Tarnwell/hsmfsconfig.xml"));
    EXPECT_FALSE(fs::exists(fs2 + "/" + DMI_STATE_FILE_NAME));
    // One record fewer: 148 - 72 = 76.
    EXPECT_EQ(76, fs::file_size(DMI_GLOBAL_STATE_FILE));
    EXPECT_EQ(TARNWELL_ACTIVE, getTarnwellState(fs1.c_str()));
    dump = dmemu_dump();
    EXPECT_EQ(0u, dispositionsOf(dump, recall, fsHandleHex(fs2))) << dump;
    EXPECT_EQ(0u, dispositionsOf(dump, monitor, fsHandleHex(fs2))) << dump;
    // Zero rather than 0xFFFFFFFF: the broker still lists fs2, which stays mounted, but with no
    // events.
    EXPECT_EQ(0u, eventListOf(dump, fs2)) << dump;
    EXPECT_EQ(0xE0008u, dispositionsOf(dump, recall, hex)) << "fs1 keeps its events";
}

TEST_F(MigFsKernel, DeactivationWordsChangeTheStateTheLibraryReads) {
    if (!inner()) {
        std::string b = makeTempDir("migfsk");
        ASSERT_FALSE(b.empty());
        vudtest::MadeDirs made(kPrivateDirs);
        vudtest::runKernelInner(kInner, b, "MigFsKernel.DeactivationWordsChangeTheStateTheLibraryReads",
                                kPrivateDirs);
        return;
    }
    std::string out;
    ASSERT_EQ(0, run({"add", fs1}, &out)) << out;
    EXPECT_EQ(TARNWELL_ACTIVE, getTarnwellState(fs1.c_str()));
    ASSERT_EQ(0, run({"deactivate", fs1}, &out)) << out;
    EXPECT_EQ(TARNWELL_INACTIVE, getTarnwellState(fs1.c_str()));
    // Called in this process, not through the command. It moves the file system from inactive to a
    // state that allows recalls but not migration.
    ASSERT_EQ(0, deactMigrate(fs1.c_str()));
    EXPECT_EQ(TARNWELL_RECALL_ACTIVE, getTarnwellState(fs1.c_str()));
    char *mp = nullptr;
    EXPECT_EQ(RC_OK, IsMigFsOK(fs1.c_str(), &mp, MIGFS_KIND_RECALL));
    if (mp != nullptr)
        VUD_FREE(mp);
    // Reset so that the null check below shows that the refused call handed nothing back.
    mp = nullptr;
    EXPECT_EQ(RC_FS_NOT_TARNWELL_ACTIVE, IsMigFsOK(fs1.c_str(), &mp, MIGFS_KIND_MIGRATE));
    EXPECT_EQ(nullptr, mp);
    ASSERT_EQ(0, run({"globaldeactivate"}, &out)) << out;
    // The global switch hides the file system's own state without overwriting it: after
    // "globalreactivate" the recall-only state is back.
    EXPECT_EQ(TARNWELL_GLOBAL_INACTIVE, getTarnwellState(fs1.c_str()));
    ASSERT_EQ(0, run({"query"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find(fs1 + ": inactive on this node")) << out;
    ASSERT_EQ(0, run({"globalreactivate"}, &out)) << out;
    EXPECT_EQ(TARNWELL_RECALL_ACTIVE, getTarnwellState(fs1.c_str()));
    ASSERT_EQ(0, run({"reactivate", fs1}, &out)) << out;
    EXPECT_EQ(TARNWELL_ACTIVE, getTarnwellState(fs1.c_str()));

    // Words without a file system, a word this command does not serve, and
    // a file system that may never be managed.
    EXPECT_NE(0, run({"deactivate"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9146E")) << out;
    EXPECT_NE(0, run({"start"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9141E")) << out;
    EXPECT_NE(0, run({"add", "/tmp"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9144E")) << out;
    EXPECT_EQ(0, run({"help"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9140I")) << out;
    EXPECT_EQ(0, run({"version"}, &out)) << out;
}

} // namespace
