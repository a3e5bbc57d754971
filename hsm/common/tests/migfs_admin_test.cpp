// Administration of managed file systems on loop-mounted ext4 images that
// stand for the node's cluster file systems (in a private mount namespace,
// with empty /etc/pelk/Tarnwell, /usr/opk/vrexfs and /opt/velmar), the
// DMAPI layer in its in-process mode: adding a file system, its state
// through deactivation and the node's switches, the path check, the status
// counters, the full-reconcile request, the space-managed test and the
// mount command.  Without root, loop devices or a mount namespace the tests
// skip with a message.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "fileio/file_spec.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/daemon_control.h"
#include "hsm/cluster/failover_switch.h"
#include "hsm/common/fsms_stat.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_fs_query.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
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
#include "testing/test_catalogue.h"
#include "testing/managed_node.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so a search in the result then
// simply finds nothing.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// data can be read back as soon as this returns. Failures are not reported, and missing
// directories are not created.
void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Stands in for the real pause, so that waits of the state layer cost the tests no time.
void noSleep(unsigned) {}

// The node: managed file systems fs1 and fs2 (added by the test), DMAPI
// in-process over both, the recall and monitor sessions of instance 1, the
// product's catalogue and an error log of the test's own.
struct Node {
    // Members are destroyed in reverse order: the options go before the mounts, and the mounts
    // before the paths.
    std::string root, fs1, fs2, errorLog;
    std::unique_ptr<vudtest::LoopMounts> mounts;
    dm_fsid_t fsid1 = 0, fsid2 = 0;
    dm_sessid_t recall = 0, monitor = 0;
    uint64_t sid = 0;
    std::unique_ptr<clientOptions> opts;

    // Kept apart from the constructor because the ASSERT macros need a void function. They return
    // from this function alone, so the caller has to wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    void setUp() {
        // Handed over by runInside through the environment of the isolated run.
        const char *r = getenv("VUD_MIGFS_ROOT");
        ASSERT_NE(nullptr, r);
        root = r;
        vudtest::prepareNodeInstance();
        ASSERT_EQ(1, getInstanceNo());
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        errorLog = root + "/error.log";
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(errorLog));
        fs1 = root + "/fs1";
        fs2 = root + "/fs2";
        // One line for each file system: mount point, file system name and the host's name, parted
        // by blanks.
        writeFile(VREX_FS_CONFIG, fs1 + " vrexfs1 " + vudtest::hostName() + "\n" + fs2 +
                                      " vrexfs2 " + vudtest::hostName() + "\n");
        // Both images have to be mounted before the DMAPI emulation is enabled on their mount
        // points further down.
        mounts.reset(new vudtest::LoopMounts(root));
        ASSERT_TRUE(mounts->mount("fs1"));
        ASSERT_TRUE(mounts->mount("fs2"));
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        // The mode is chosen before the first call that enables a file system.
        dmemu_set_mode(DMEMU_INPROCESS);
        ASSERT_EQ(0, dmemu_enable_fs(fs1.c_str(), "", 0, 0, &fsid1)) << strerror(errno);
        ASSERT_EQ(0, dmemu_enable_fs(fs2.c_str(), "", 0, 0, &fsid2)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        // The global is a plain pointer into the object that opts owns, so the destructor has to
        // clear it.
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
        dmiSetStateSleep(noSleep);
        // The daemons' sessions, which the enabling gives the events to.
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("rec1"), &recall));
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("mon1"), &monitor));
        // This is the session of the code under test, separate from the two raw ones above. It
        // also becomes the process's current session, which vudGetSid has to report.
        ASSERT_EQ(0, vudCreateSession(&sid, 0, 1)) << strerror(errno);
        ASSERT_NE(0u, sid);
        EXPECT_EQ(sid, vudGetSid());
    }
    ~Node() {
        // Runs before the members are destroyed, so the global never points at freed options.
        optionsP = nullptr;
        vudtest::closeErrorLog();
    }
    // Reads the log afresh at each call, so a test sees the messages logged up to that moment,
    // those of earlier steps included.
    std::string log() { return readFile(errorLog); }
    // Adds a file system with nothing but its name, all other settings left as empty strings. Text
    // still buffered for stdout is written out first, so it comes ahead of anything printed while
    // adding. Returns 0 on success.
    int add(const std::string &f) {
        fflush(stdout);
        return addMigFS(f.c_str(), "", "", "", "", "", "", "", "", "", "", "", "", "", 0);
    }
};

// Runs in the outer process: it starts the same test again in a private mount namespace and turns
// the exit code into a result. GTEST_SKIP returns from this function alone, so the calling macro
// has its own return.
void runInside(const char *test) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for loop mounts";
    std::string freeLoop;
    // losetup -f prints the first unused loop device. A failing command and empty output both mean
    // that the images could not be mounted.
    if (vudtest::runCaptured({"losetup", "-f"}, &freeLoop) != 0 ||
        vudtest::trimmed(freeLoop).empty())
        GTEST_SKIP() << "no free loop device: " << freeLoop;
    char tmpl[] = "/tmp/vudmigfsXXXXXX";
    std::string root = mkdtemp(tmpl);
    const std::vector<std::string> dirs = {"/usr/opk/vrexfs", "/etc/pelk/Tarnwell", "/opt/velmar"};
    vudtest::MadeDirs made(dirs);
    // The two variables tell the inner run that it is inside and where its images go. The filter
    // names exactly one test of the MigFsAdmin suite, so the tests without a node are not repeated
    // there.
    int rc = vudtest::runIsolatedShowing(dirs, {{"VUD_MIGFS_CHILD", "1"}, {"VUD_MIGFS_ROOT", root}},
                                         std::string("MigFsAdmin.") + test);
    // Comes before the result is looked at, so the directory is removed on the skipping path too.
    fs::remove_all(root);
    // This exit code stands for a namespace that could not be made, which is a skip. Any other
    // nonzero code is a failure of the inner run.
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

// Looks just at whether the variable exists; its value does not matter.
bool inside() {
    return getenv("VUD_MIGFS_CHILD") != nullptr;
}

// Has to be the first statement of a MigFsAdmin test. In the outer process the test body ends here
// after the isolated run; in the inner one it goes on with a node called n that is set up. The
// argument must repeat the test's own name, because it becomes the filter of the second run; with
// another name a different test, or none, would run. It expands to several statements, so it
// cannot stand under an if without braces.
#define INSIDE_OR_RUN(name)                                                                        \
    if (!inside()) {                                                                               \
        runInside(#name);                                                                          \
        return;                                                                                    \
    }                                                                                              \
    Node n;                                                                                        \
    ASSERT_NO_FATAL_FAILURE(n.setUp())

// ----- Without a node ----------------------------------------------------------

TEST(MigFsAdminPlain, OnlyRootAndTmpAreNeverAllowed) {
    // The names are compared whole, not as prefixes: "/tmp" is refused while "/tmp2" and "/tmp/x"
    // are allowed. The empty name is allowed too, so this check does not catch a missing name.
    struct Case {
        const char *name;
        int allowed;
    } cases[] = {{"/", 0}, {"/tmp", 0}, {"/tmp2", 1}, {"/tmp/x", 1}, {"/srv/hsmvol1", 1}, {"", 1}};
    for (const Case &c : cases)
        EXPECT_EQ(c.allowed, isFsAllowed(c.name)) << c.name;
}

TEST(MigFsAdminPlain, FullReconcileRefusesNullAndOverlongNames) {
    EXPECT_EQ(-1, vudSignalFullReconcile(nullptr));
    EXPECT_EQ(-1, vudSignalFullReconcile(std::string(1000, 'a').c_str()));
}

TEST(MigFsAdminPlain, VfsNumberOfATypeName) {
    char tmpl[] = "/tmp/vudvfsXXXXXX";
    // Used to get a unique name; the file is closed at once and filled through writeFile.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // Covers the forms a line may take: a comment, a % directive, an empty line, blanks or tabs
    // between fields, a further field after the number and a comment at the end.
    writeFile(tmpl, "# comment\n%defaultvfs vrex\n\nvrex 11 /sbin/helper\next4\t3 # x\n");
    setVfsFilePath(tmpl);
    EXPECT_EQ(11, getVfsNumber("vrex"));
    EXPECT_EQ(3, getVfsNumber("ext4"));
    // The directive's line is no entry, although it too starts with a word followed by another.
    EXPECT_EQ(-1, getVfsNumber("%defaultvfs"));
    EXPECT_EQ(-1, getVfsNumber("nfs"));
    unlink(tmpl);
    // The same name gave 11 a moment ago, so the table is read again at each lookup and a missing
    // file counts as an unknown type.
    EXPECT_EQ(-1, getVfsNumber("vrex"));
    // The path is held for the whole process; without this, later lookups would still go to the
    // deleted file.
    setVfsFilePath(nullptr);
}

TEST(MigFsAdminPlain, SessionIsRefusedWhenTheServiceCannotStart) {
    // A child: the facade of the process is fresh there.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dmemu_set_mode(DMEMU_INPROCESS);
        dmemu_fail("init_service", ENOSYS, -1, 0, 0);
        // Starts with a value other than 0, so the check below proves that the failing call itself
        // cleared it.
        uint64_t sid = 77;
        int rc = vudCreateSession(&sid, 0, 1);
        // The result travels in the exit code, because gtest failures recorded in the child would
        // not reach the parent. _exit also keeps the child from flushing copies of the parent's
        // buffered output.
        _exit(rc == -1 && sid == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// ----- On the node ------------------------------------------------------------

TEST(MigFsAdmin, AddThenStatesThroughDeactivationAndTheNodeSwitches) {
    INSIDE_OR_RUN(AddThenStatesThroughDeactivationAndTheNodeSwitches);
    ASSERT_EQ(0, n.add(n.fs1)) << n.log();
    EXPECT_TRUE(fs::exists(n.fs1 + "/.Tarnwell/hsmfsconfig.xml"));
    EXPECT_TRUE(fs::exists(n.fs1 + "/" + DMI_STATE_FILE_NAME));
    EXPECT_EQ(TARNWELL_ACTIVE, getTarnwellState(n.fs1.c_str()));
    // Not managed: no hidden directory.
    EXPECT_EQ(TARNWELL_NONE, getTarnwellState(n.fs2.c_str()));

    EXPECT_EQ(0, deactMigFS(n.fs1.c_str()));
    EXPECT_EQ(TARNWELL_INACTIVE, getTarnwellState(n.fs1.c_str()));
    // Starts from the inactive state: switching off migration alone leaves recall switched on,
    // even though both were off before.
    EXPECT_EQ(0, deactMigrate(n.fs1.c_str()));
    EXPECT_EQ(TARNWELL_RECALL_ACTIVE, getTarnwellState(n.fs1.c_str()));
    // The node's switch covers the state of the file system without changing it. RECALL_ACTIVE
    // reads as GLOBAL_INACTIVE while the node is off and is back, unchanged, after reactMigGlobal.
    EXPECT_EQ(0, deactMigGlobal());
    EXPECT_EQ(TARNWELL_GLOBAL_INACTIVE, getTarnwellState(n.fs1.c_str()));
    EXPECT_EQ(0, reactMigGlobal());
    EXPECT_EQ(TARNWELL_RECALL_ACTIVE, getTarnwellState(n.fs1.c_str()));
    EXPECT_EQ(0, actMigFS(n.fs1.c_str()));
    EXPECT_EQ(TARNWELL_ACTIVE, getTarnwellState(n.fs1.c_str()));

    // A file system without a hidden directory cannot be switched.
    EXPECT_EQ(2, deactMigFS(n.fs2.c_str()));
    EXPECT_NE(std::string::npos, n.log().find("QRM9178E")) << n.log();
}

TEST(MigFsAdmin, PathCheckUsesTheStateOfTheFileSystemHoldingThePath) {
    INSIDE_OR_RUN(PathCheckUsesTheStateOfTheFileSystemHoldingThePath);
    ASSERT_EQ(0, n.add(n.fs1)) << n.log();
    fs::create_directories(n.fs1 + "/dir/sub");
    std::string deep = n.fs1 + "/dir/sub";
    // The steps build on each other, so their order matters: "global off" is reached with
    // migration on fs1 already off. Code 809 stands for a managed file system whose state forbids
    // the kind of access asked for.
    struct Case {
        const char *step;
        int migrate, recall;
    } cases[] = {{"active", 0, 0}, {"recall only", 809, 0}, {"global off", 809, 809}};
    for (const Case &c : cases) {
        if (std::string(c.step) == "recall only") {
            ASSERT_EQ(0, deactMigrate(n.fs1.c_str()));
        }
        if (std::string(c.step) == "global off") {
            ASSERT_EQ(0, deactMigGlobal());
        }
        // The mount point itself and a directory two levels below it have to give the same answer
        // and the same mount point.
        for (const std::string &p : {n.fs1, deep}) {
            // A value that is neither null nor a real string: on refusal the call has to set the
            // pointer to null itself, or the check in the else branch fails.
            char *mp = reinterpret_cast<char *>(1);
            EXPECT_EQ(c.migrate, IsMigFsOK(p.c_str(), &mp, MIGFS_KIND_MIGRATE)) << c.step << " " << p;
            if (c.migrate == 0) {
                ASSERT_NE(nullptr, mp);
                EXPECT_EQ(n.fs1, mp);
                // The returned mount point belongs to the caller, who frees it with VUD_FREE.
                VUD_FREE(mp);
            } else {
                EXPECT_EQ(nullptr, mp);
            }
            // Drops the pointer freed above, so that it cannot be freed a second time after the
            // recall check.
            mp = nullptr;
            EXPECT_EQ(c.recall, IsMigFsOK(p.c_str(), &mp, MIGFS_KIND_RECALL)) << c.step << " " << p;
            if (mp != nullptr)
                VUD_FREE(mp);
        }
    }
    // With the node still off, the answer for fs2 could come from the switch. With it on, 810 has
    // to come from fs2 not being managed.
    ASSERT_EQ(0, reactMigGlobal());
    // A mounted file system that is not managed.
    char *mp = nullptr;
    EXPECT_EQ(810, IsMigFsOK(n.fs2.c_str(), &mp, MIGFS_KIND_RECALL));
    EXPECT_EQ(nullptr, mp);
}

TEST(MigFsAdmin, WithoutASessionNothingCountsAsManaged) {
    INSIDE_OR_RUN(WithoutASessionNothingCountsAsManaged);
    ASSERT_EQ(0, n.add(n.fs1)) << n.log();
    fs::create_directories("/opt/velmar/zim/client/hsm/bin");
    // An empty file will do, but its directory has to exist first, as writeFile does not create
    // it.
    writeFile(TARNWELL_RECALL_DAEMON, "");
    EXPECT_EQ(0, vudTarnwellIsInstalled(n.fs1.c_str()));
    EXPECT_EQ(-1, vudTarnwellIsInstalled(n.fs2.c_str())) << "state none";
    // Zeroed apart from the file system name, which is what the support check is given to go by.
    mkMigFile record{};
    snprintf(record.fsName, sizeof record.fsName, "%s", n.fs1.c_str());
    EXPECT_EQ(DMI_FS_SUPPORTED, DmiIsOnSupportedFS(0, &record));
    ASSERT_EQ(0, deactMigFS(n.fs1.c_str()));
    EXPECT_EQ(DMI_FS_SUPPORTED, DmiIsOnSupportedFS(0, &record)) << "whatever the switches say";

    // The session goes.
    ASSERT_EQ(0, vudDestroySession(0));
    EXPECT_EQ(0u, vudGetSid());
    // The options object holds a session id of its own, so it is cleared in addition to destroying
    // the session.
    n.opts->dmSessionId = 0;
    EXPECT_EQ(TARNWELL_NO_SESSION, getTarnwellState(n.fs1.c_str()));
    EXPECT_EQ(-1, vudTarnwellIsInstalled(n.fs1.c_str()));
    // Cleared first, so that EBADF can only come from the call below.
    errno = 0;
    EXPECT_EQ(DMI_FS_NOT_SUPPORTED, DmiIsOnSupportedFS(0, &record));
    EXPECT_EQ(EBADF, errno);
    char *mp = nullptr;
    // A missing session has its own code, 813, distinct from 809 for a forbidden state and 810 for
    // an unmanaged file system. In the same way deactMigFS gives 1 here, but 2 for a file system
    // without a hidden directory.
    EXPECT_EQ(813, IsMigFsOK(n.fs1.c_str(), &mp, MIGFS_KIND_RECALL));
    EXPECT_EQ(1, deactMigFS(n.fs1.c_str()));
    EXPECT_EQ(1, reactMigGlobal());
    EXPECT_EQ(-1, DmiIsOnSupportedFS(0, nullptr));
}

TEST(MigFsAdmin, UnreadableGlobalStateCountsAsActiveAndIsLogged) {
    INSIDE_OR_RUN(UnreadableGlobalStateCountsAsActiveAndIsLogged);
    ASSERT_EQ(0, n.add(n.fs1)) << n.log();
    ASSERT_EQ(0, deactMigGlobal());
    // No waiting for the lock, so the read below gives up quickly while the other process keeps
    // it.
    dmiSetReadWaitPolls(0);
    // Another process holds the global lock: the switches cannot be read.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    std::string lock = std::string(DMI_GLOBAL_STATE_DIR) + DMI_GLOBAL_STATE_LOCK;
    // The lock has to be held by another process, since fcntl locks never conflict within the
    // process that owns them.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
        // Start and length stay zero, which locks the whole file whatever its size.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            _exit(1);
        char c = 1;
        // Sent once the lock is held. The parent waits for this byte, so its read of the state
        // cannot run ahead of the lock.
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    int state = getTarnwellState(n.fs1.c_str());
    // The state is already taken, so the checks can wait. Ending the child releases its lock, and
    // waitpid makes sure it is gone before the state is read again below.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(TARNWELL_ACTIVE, state) << "the node counts as active";
    EXPECT_NE(std::string::npos, n.log().find("QRM9147E")) << n.log();
    // With the lock gone the same call sees the switch set at the start, so ACTIVE above came from
    // the failed read and not from a changed state.
    EXPECT_EQ(TARNWELL_GLOBAL_INACTIVE, getTarnwellState(n.fs1.c_str()));
}

TEST(MigFsAdmin, StatusCountersFollowEachChangeKind) {
    INSIDE_OR_RUN(StatusCountersFollowEachChangeKind);
    ASSERT_EQ(0, n.add(n.fs1)) << n.log();
    const char *fs = n.fs1.c_str();
    // Each case starts from 100 migrated blocks in 5 files and 30 shadowed blocks in 2 files.
    // StatusPremigToStub with b = 10 moves one file across: 110 in 6 and 20 in 1.
    // StatusRecalledToPremig moves 10 blocks and a file the other way: 90 in 4 and 40 in 3.
    // StatusPremigrated adds a to the shadowed side, 30 + 7 = 37, and StatusMigrated adds b to the
    // migrated side, 100 + 7 = 107. The 99 in these two marks the argument that must have no
    // effect.
    struct Case {
        int type;
        unsigned long long a, b;
        uint64_t mb, mf, sb, sf;
    } cases[] = {
        {StatusPremigToStub, 0, 10, 110, 6, 20, 1},
        {StatusRecalledToPremig, 10, 10, 90, 4, 40, 3},
        {StatusPremigrated, 7, 99, 100, 5, 37, 3},
        {StatusMigrated, 99, 7, 107, 6, 30, 2},
    };
    for (const Case &c : cases) {
        // Sets all four counters anew, so no case depends on the one before. The order is shadowed
        // files, shadowed blocks, migrated files, migrated blocks.
        ASSERT_EQ(0, StatusReconcile(fs, 2, 30, 5, 100));
        ASSERT_EQ(0, statusUpdate(fs, c.a, c.b, c.type, 0)) << c.type;
        FsmsStatStoragePool stat(fs);
        std::vector<StoragePoolMigStatus> pools;
        status sum{};
        ASSERT_EQ(0, stat.Open(fs, AccessReadWrite));
        ASSERT_EQ(0, stat.GetPools(fs, pools, sum));
        stat.Close();
        EXPECT_EQ(c.mb, sum.migratedBlocks) << c.type;
        EXPECT_EQ(c.mf, sum.migratedFiles) << c.type;
        EXPECT_EQ(c.sb, sum.shadowedBlocks) << c.type;
        EXPECT_EQ(c.sf, sum.shadowedFiles) << c.type;
        int count = -1;
        // Counts the migrated files alone; shadowed ones are left out.
        EXPECT_EQ(0, getNumOfMigdFiles(fs, &count));
        EXPECT_EQ(static_cast<int>(c.mf), count);
    }
    // The summary as the file holds it, field by field.
    ASSERT_EQ(0, StatusReconcile(fs, 4, 3, 2, 1));
    std::string raw = readFile(n.fs1 + "/.Tarnwell/status").substr(0, 32);
    std::string got;
    // Reads the file without the product's own code, as four unsigned 64-bit little-endian
    // numbers. The arguments 4, 3, 2, 1 come back as 1, 2, 3, 4, because the file keeps them in
    // the opposite order.
    vudtest::runCaptured({"python3", "-c",
                          "import struct,sys\nd=open(sys.argv[1],'rb').read()\n"
                          "print(struct.unpack('<4Q',d[:32]))",
                          n.fs1 + "/.Tarnwell/status"},
                         &got);
    EXPECT_EQ("(1, 2, 3, 4)", vudtest::trimmed(got)) << "migrated blocks, files, shadowed blocks, files";
    EXPECT_NE(0, statusUpdate(n.fs2.c_str(), 1, 1, StatusMigrated, 0)) << "no status file";
}

TEST(MigFsAdmin, FullReconcileRequestIsExactlyTheFileAndNoLink) {
    INSIDE_OR_RUN(FullReconcileRequestIsExactlyTheFileAndNoLink);
    ASSERT_EQ(0, n.add(n.fs1)) << n.log();
    std::string req = n.fs1 + "/.Tarnwell/.dofullrecon";
    ASSERT_EQ(0, vudSignalFullReconcile(n.fs1.c_str()));
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link would fail the check for a regular file.
    ASSERT_EQ(0, lstat(req.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0400u, st.st_mode & 07777);
    // A link planted there is not followed: its target stays untouched.
    unlink(req.c_str());
    std::string victim = n.root + "/victim";
    writeFile(victim, "keep");
    ASSERT_EQ(0, symlink(victim.c_str(), req.c_str()));
    // The request has to fail rather than write through the link; the victim's content shows that
    // it was not truncated either.
    EXPECT_EQ(-1, vudSignalFullReconcile(n.fs1.c_str()));
    EXPECT_EQ("keep", readFile(victim));
}

TEST(MigFsAdmin, PreferredBlockSizeComesFromTheStatusFile) {
    INSIDE_OR_RUN(PreferredBlockSizeComesFromTheStatusFile);
    ASSERT_EQ(0, n.add(n.fs1)) << n.log();
    int size = 0;
    ASSERT_EQ(0, vudGetFSPreferredBlockSize(n.fs1.c_str(), &size));
    struct stat st {};
    ASSERT_EQ(0, stat((n.fs1 + "/.Tarnwell/status").c_str(), &st));
    // The expected value is the st_blksize that stat reports for the status file itself, so the
    // test holds for whatever block size the image has.
    EXPECT_EQ(static_cast<int>(st.st_blksize), size);
    EXPECT_EQ(-1, vudGetFSPreferredBlockSize(n.fs2.c_str(), &size)) << "no status file";
}

TEST(MigFsAdmin, UnmountActsOnExactlyAMountPointWithBlankAndSemicolon) {
    INSIDE_OR_RUN(UnmountActsOnExactlyAMountPointWithBlankAndSemicolon);
    // "a b;x" beside "a" and "a b": a shell would split the name.
    vudtest::LoopMounts m(n.root);
    ASSERT_TRUE(m.mount("a b;x"));
    ASSERT_TRUE(m.mount("a b"));
    ASSERT_TRUE(m.mount("a"));
    std::string odd = n.root + "/a b;x";
    // Here 1 means success and 0 failure, unlike most calls in these tests. The second argument is
    // 0 to unmount and 1 to mount.
    EXPECT_EQ(1, DmiSetMountState(odd.c_str(), 0));
    std::string mounts = readFile("/proc/self/mounts");
    // The mount table writes a blank inside a name as \040. The blank that ends each pattern
    // closes the field, so "/a " cannot match the entry of "/a b".
    EXPECT_EQ(std::string::npos, mounts.find(n.root + "/a\\040b;x ")) << mounts;
    EXPECT_NE(std::string::npos, mounts.find(n.root + "/a\\040b ")) << mounts;
    EXPECT_NE(std::string::npos, mounts.find(n.root + "/a ")) << mounts;
    // Not mounted any more: the command fails and says so.
    EXPECT_EQ(0, DmiSetMountState(odd.c_str(), 0));
    // Mounted again from the file-system table of this namespace.
    if (access("/etc/fstab", F_OK) == 0) {
        std::string table = n.root + "/fstab";
        writeFile(table, n.root + "/a\\040b;x.img " + n.root + "/a\\040b;x ext4 loop 0 0\n");
        // Binding over the existing file changes the table for this mount namespace alone; the
        // machine's own file stays as it is.
        ASSERT_EQ(0, mount(table.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr)) << strerror(errno);
        EXPECT_EQ(1, DmiSetMountState(odd.c_str(), 1));
        EXPECT_NE(std::string::npos, readFile("/proc/self/mounts").find(n.root + "/a\\040b;x "));
        EXPECT_EQ(1, DmiSetMountState(odd.c_str(), 0));
        umount2("/etc/fstab", MNT_DETACH);
    }
    // No temporary file stays behind.
    for (const auto &e : fs::directory_iterator(DMI_TEMP_DIR))
        EXPECT_NE(0u, e.path().filename().string().rfind(DMI_TEMP_PREFIX, 0)) << e.path();
}

TEST(MigFsAdmin, HandleOfASpecAndItsFileSpaceName) {
    INSIDE_OR_RUN(HandleOfASpecAndItsFileSpaceName);
    writeFile(n.fs1 + "/f", "x");
    fileSpec_t *spec = fmNewFileSpec(n.fs1.c_str(), "", "/f");
    ASSERT_NE(nullptr, spec);
    unsigned char buffer[VUD_HSM_HANDLE_SIZE];
    uint16_t length = 0;
    ASSERT_EQ(0, vudGetHsmHandle(spec, buffer, &length));
    xdsm_handle_t h;
    ASSERT_EQ(1, handleSetWithPath(&h, (n.fs1 + "/f").c_str()));
    ASSERT_EQ(h.hlen, length);
    // The handle built from the file specification has to equal, byte for byte, the one built from
    // the full path.
    EXPECT_EQ(0, memcmp(h.hanp, buffer, length));
    handleFree(&h);
    // Room for seven characters and the closing null: a path such as /tmp/vudmigfs.../fs1 comes
    // back as "/tmp/vu", still with result 0.
    char name[8];
    EXPECT_EQ(0, psGetFsName(spec, nullptr, name, sizeof name));
    EXPECT_EQ(n.fs1.substr(0, 7), name) << "cut to the buffer";
    fmDeleteFileSpec(spec);
    // A specification can be built for a file that does not exist; it is the handle that cannot be
    // had.
    spec = fmNewFileSpec(n.fs1.c_str(), "", "/missing");
    EXPECT_NE(0, vudGetHsmHandle(spec, buffer, &length));
    fmDeleteFileSpec(spec);
}

TEST(MigFsAdminPlain, CleanUpHandlerEndsWith255) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        mpPoolInit();
        // Has to end the process itself. The checks below want a normal exit with 255, not a death
        // by the signal whose number is passed.
        DmiCleanUp(SIGTERM);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(255, WEXITSTATUS(st));
}

TEST(MigFsAdmin, ConfigurationOfTheFileSystemOfAHandle) {
    INSIDE_OR_RUN(ConfigurationOfTheFileSystemOfAHandle);
    fflush(stdout);
    // The second argument is the value that comes back as m_hwm below.
    ASSERT_EQ(0, addMigFS(n.fs1.c_str(), "80", "", "", "", "", "", "", "", "", "", "", "", "", 0))
        << n.log();
    // Both file systems get a file, so both handles are valid and the refusal for h2 can only come
    // from fs2 not being managed.
    writeFile(n.fs1 + "/file", "data");
    writeFile(n.fs2 + "/file", "data");
    xdsm_handle_t h1, h2;
    ASSERT_EQ(1, handleSetWithPath(&h1, (n.fs1 + "/file").c_str()));
    ASSERT_EQ(1, handleSetWithPath(&h2, (n.fs2 + "/file").c_str()));
    HsmFsEntry e;
    // The file system is found from the handle alone; no path is passed in.
    ASSERT_EQ(0, dmiGetFsFactors(n.sid, h1, e)) << n.log();
    EXPECT_EQ(n.fs1, e.m_fsName);
    EXPECT_EQ(80, e.m_hwm);
    // A later change of the configuration is seen by the next call.
    ASSERT_EQ(0, updMigFS(n.fs1.c_str(), "85", "", "", "", "", "", "", "", "", "", "", "", "", "", ""));
    ASSERT_EQ(0, dmiGetFsFactors(n.sid, h1, e)) << n.log();
    EXPECT_EQ(85, e.m_hwm);
    // The file system of the other handle is not managed.
    EXPECT_EQ(-1, dmiGetFsFactors(n.sid, h2, e));
    handleFree(&h1);
    handleFree(&h2);
}

TEST(MigFsAdmin, SessionIsCreatedAgainAfterRunsOfFailedTries) {
    INSIDE_OR_RUN(SessionIsCreatedAgainAfterRunsOfFailedTries);
    // Static, so that the lambda can count without a capture and still be passed as a plain
    // function.
    static unsigned pauses;
    pauses = 0;
    vudSetSessionSleep([](unsigned seconds) {
        EXPECT_EQ(5u, seconds);
        ++pauses;
    });
    // The current session has to go first, so that the id found at the end is a newly created one.
    ASSERT_EQ(0, vudDestroySession(0));
    // The local failover step after the first run looks for the node's
    // processes in a list of the test's own (empty), so nothing of the
    // machine is signalled, and does not pause.
    char procDir[] = "/tmp/migfs-proc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(procDir));
    failoverSetProcDir(procDir);
    failoverSetSleep([](unsigned) {});
    // Thirteen refusals: a whole run of twelve and one more.
    dmemu_fail("create_session", EIO, 13, 0, 0);
    uint64_t sid = 0;
    errno = EIO;
    // Each of the thirteen refused tries is followed by one pause of 5 seconds, counted but not
    // slept. The fourteenth try succeeds, which gives the 13 pauses expected below.
    ASSERT_EQ(0, vudReCreateSession(&sid, 1));
    dmemu_clear_failures();
    // The replaced hooks hold for the whole process; null takes the test's own ones out again.
    vudSetSessionSleep(nullptr);
    failoverSetProcDir(nullptr);
    failoverSetSleep(nullptr);
    rmdir(procDir);
    EXPECT_NE(std::string::npos, n.log().find("QRM9403W")) << n.log();
    EXPECT_NE(0u, sid);
    EXPECT_EQ(sid, vudGetSid());
    EXPECT_EQ(13u, pauses);
    EXPECT_NE(std::string::npos, n.log().find("QRM9474W")) << n.log();
}

} // namespace
