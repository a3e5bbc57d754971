// Session logs: the names a clean-up accepts, the clean-up of a node's
// session-log directory with the DMAPI layer in-process, and the logs the
// migrate command writes on the first of two managed file systems
// (loop-mounted ext4 images in a private mount namespace).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/sync_object.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_recovery_threads.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_session_log.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/loop_mounts.h"
#include "testing/managed_node.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

TEST(DmiSessionLogNames, OnlyAHexadecimalIdWithTheSuffixIsALog) {
    struct Case {
        const char *name;
        int rc;
        uint64_t sid;
    } cases[] = {
        {"1A2B.sess", 0, 0x1A2B},
        {"1a2b.sess", 0, 0x1A2B},
        {"FFFFFFFFFFFFFFFF.sess", 0, ~0ull},
        {"1FFFFFFFFFFFFFFFF.sess", -1, 0}, // 17 digits: more than an id holds
        {"0.sess", -1, 0},                 // no session
        {".sess", -1, 0},
        {"notes.txt", -1, 0},
        {"1A2B.sess.old", -1, 0},
        {"1A2B.sessx", -1, 0},
        {"0x1A2B.sess", -1, 0},
        {" 1A2B.sess", -1, 0},
        {"1A2G.sess", -1, 0},
        {"1A2B.SESS", -1, 0},
        {"", -1, 0},
    };
    for (const Case &c : cases) {
        uint64_t sid = 7;
        EXPECT_EQ(c.rc, dmiSessionLogNameToID(c.name, &sid)) << c.name;
        EXPECT_EQ(c.rc == 0 ? c.sid : 7u, sid) << c.name;
    }
    uint64_t sid = 0;
    EXPECT_EQ(-1, dmiSessionLogNameToID(nullptr, &sid));
}

TEST(DmiSessionLogNames, DirectoryPathIsBoundedAndNamesTheNode) {
    char buffer[DMI_SESSION_LOG_PATH_SIZE];
    ASSERT_NE(nullptr, getPathNameForSessionLogging(buffer, "/srv/hsmvol1", 3));
    EXPECT_STREQ("/srv/hsmvol1/.Tarnwell/logdir/sessionlog3", buffer);
    errno = 0;
    EXPECT_EQ(nullptr, getPathNameForSessionLogging(buffer, nullptr, 3));
    EXPECT_EQ(EINVAL, errno);
    // 1024 characters is the longest path.
    std::string name(1024 - strlen("/.Tarnwell/logdir/sessionlog12"), 'a');
    ASSERT_NE(nullptr, getPathNameForSessionLogging(buffer, name.c_str(), 12));
    EXPECT_EQ(1024u, strlen(buffer));
    name += "a";
    strcpy(buffer, "unchanged");
    errno = 0;
    EXPECT_EQ(nullptr, getPathNameForSessionLogging(buffer, name.c_str(), 12));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_STREQ("unchanged", buffer);
}

dm_sessid_t nextBase() {
    static dm_sessid_t next = 0x5E55000000000000ull;
    return next += 0x100000000ull;
}

// A node's session-log directory in a scratch file system, the DMAPI layer
// in-process, this process holding a session of its own.
class DmiSessionLogCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the layer opens handles with open_by_handle_at";
        char tmpl[] = "/tmp/dmi-sesslog-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        fsName = tmpl;
        dir = fsName + "/.Tarnwell/logdir/sessionlog2";
        fs::create_directories(dir);
        dmemu_set_mode(DMEMU_INPROCESS);
        ASSERT_EQ(0, dmemu_reset());
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        own = session("vudtest", 0);
        XDSMAPI::getXDSMAPI()->setSID(own);
        savedOptions = optionsP;
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = own;
        optionsP = opts.get();
        hsmSetWhoAmI("vudrecalld");
    }
    void TearDown() override {
        optionsP = savedOptions;
        if (fsName.empty())
            return;
        dmemu_clear_failures();
        dmemu_reset();
        XDSMAPI::getXDSMAPI()->setSID(0);
        hsmSetWhoAmI("vudtest");
        fs::remove_all(fsName);
    }
    // A session with id base + low (low 0: the layer's next id).  Every
    // test has a base of its own: the layer never issues an id twice.
    dm_sessid_t session(const char *info, dm_sessid_t low) {
        dm_sessid_t wanted = low != 0 ? base + low : 0;
        if (wanted != 0) {
            EXPECT_EQ(0, dmemu_set_next_sid(wanted));
        }
        dm_sessid_t s = 0;
        std::string text = info;
        EXPECT_EQ(0, dm_create_session(DM_NO_SESSION, text.data(), &s)) << strerror(errno);
        if (wanted != 0) {
            EXPECT_EQ(wanted, s);
        }
        return s;
    }
    // The log name of session base + low.
    std::string logName(dm_sessid_t low) {
        char hex[64];
        return std::string(dmiSessionIDToString(base + low, hex)) + ".sess";
    }
    bool alive(dm_sessid_t s) {
        char info[XDSM_SESSION_INFO_SIZE];
        size_t length = 0;
        return dm_query_session(s, sizeof info, info, &length) == 0;
    }
    bool exists(const std::string &name) {
        struct stat st;
        return lstat((dir + "/" + name).c_str(), &st) == 0;
    }
    std::string fsName, dir;
    dm_sessid_t own = 0;
    dm_sessid_t base = nextBase();
    clientOptions *savedOptions = nullptr;
    std::unique_ptr<clientOptions> opts;
};

TEST_F(DmiSessionLogCleanup, LoggedSessionIsClosedAndOnlyItsLogRemoved) {
    base = 0;
    dm_sessid_t migrate = session("vudmigrate", 0x1A2B);
    ASSERT_EQ(0x1A2Bu, migrate);
    ASSERT_TRUE(alive(migrate));
    writeFile(dir + "/1A2B.sess", "");
    writeFile(dir + "/notes.txt", "kept\n");

    EXPECT_EQ(0, dmiSessionLogCleanup(2, fsName.c_str(), nullptr)) << strerror(errno);
    EXPECT_FALSE(alive(migrate));
    EXPECT_FALSE(exists("1A2B.sess"));
    EXPECT_TRUE(exists("notes.txt"));
    // The process keeps its own session, in the facade and in the options.
    EXPECT_EQ(own, XDSMAPI::getXDSMAPI()->getSID());
    EXPECT_EQ(own, optionsP->dmSessionId);
    EXPECT_TRUE(alive(own));
}

TEST_F(DmiSessionLogCleanup, LogOfAGoneSessionIsRemovedAndTheNextOnesStillTakenOver) {
    dm_sessid_t second = session("vudmigrate", 0x2C);
    writeFile(dir + "/" + logName(0x1B), ""); // no such session any more
    writeFile(dir + "/" + logName(0x2C), "");
    EXPECT_EQ(0, dmiSessionLogCleanup(2, fsName.c_str(), nullptr));
    EXPECT_FALSE(exists(logName(0x1B)));
    EXPECT_FALSE(exists(logName(0x2C)));
    EXPECT_FALSE(alive(second));
    EXPECT_EQ(own, XDSMAPI::getXDSMAPI()->getSID());
}

TEST_F(DmiSessionLogCleanup, OnlySessionsOfTheMigrateCommandAreTakenOver) {
    // A log planted for a daemon's session, or for this process's own,
    // must not end either of them.
    dm_sessid_t daemon = session("rec1", 0x51);
    writeFile(dir + "/" + logName(0x51), "");
    char ownName[64];
    writeFile(dir + "/" + dmiSessionIDToString(own, ownName) + ".sess", "");
    EXPECT_EQ(0, dmiSessionLogCleanup(2, fsName.c_str(), nullptr));
    EXPECT_TRUE(alive(daemon));
    EXPECT_TRUE(alive(own));
    EXPECT_FALSE(exists(logName(0x51)));
}

// A migrate command that still runs holds its log locked: a clean-up (a
// daemon started again while the run goes on) leaves its session and its
// log, and takes them once the command is gone.  A log made through the
// root daemon for a user's command carries no lock of its maker and is
// taken as it stands.
TEST_F(DmiSessionLogCleanup, ALivingCommandKeepsItsSessionAndItsLog) {
    dm_sessid_t running = session("vudmigrate", 0x4A);
    dm_sessid_t users = session("vudmigrate", 0x4B);
    writeFile(dir + "/" + logName(0x4A), "");
    writeFile(dir + "/" + logName(0x4B), "");
    ASSERT_EQ(0, chown((dir + "/" + logName(0x4B)).c_str(), 4321, 4321));
    int held = open((dir + "/" + logName(0x4A)).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_SH));

    EXPECT_EQ(0, dmiSessionLogCleanup(2, fsName.c_str(), nullptr));
    EXPECT_TRUE(alive(running)) << "a living command's session was closed";
    EXPECT_TRUE(exists(logName(0x4A)));
    EXPECT_FALSE(alive(users));
    EXPECT_FALSE(exists(logName(0x4B)));

    close(held);
    EXPECT_EQ(0, dmiSessionLogCleanup(2, fsName.c_str(), nullptr));
    EXPECT_FALSE(alive(running));
    EXPECT_FALSE(exists(logName(0x4A)));
    EXPECT_EQ(own, XDSMAPI::getXDSMAPI()->getSID());
}

TEST_F(DmiSessionLogCleanup, EntriesThatAreNoLogsAreLeftAlone) {
    dm_sessid_t migrate = session("vudmigrate", 0x3D);
    // A link named like a log, a directory named like a log, and names that
    // are not hexadecimal ids.
    ASSERT_EQ(0, symlink("/etc/passwd", (dir + "/" + logName(0x3D)).c_str()));
    fs::create_directories(dir + "/" + logName(0x3E));
    writeFile(dir + "/" + logName(0x3E) + "/" + logName(0x3D), "");
    writeFile(dir + "/0x3D.sess", "");
    writeFile(dir + "/3D.sess.old", "");
    writeFile(dir + "/" + std::string(300, 'A') + ".sess", "");
    EXPECT_EQ(0, dmiSessionLogCleanup(2, fsName.c_str(), nullptr));
    EXPECT_TRUE(alive(migrate));
    for (const std::string &name : {logName(0x3D), logName(0x3E), logName(0x3E) + "/" + logName(0x3D),
                                    std::string("0x3D.sess"), std::string("3D.sess.old")})
        EXPECT_TRUE(exists(name)) << name;
    struct stat st;
    EXPECT_EQ(0, stat("/etc/passwd", &st));
}

TEST_F(DmiSessionLogCleanup, WithoutTheDirectoryNothingChanges) {
    dm_sessid_t migrate = session("vudmigrate", 0x4F);
    writeFile(dir + "/" + logName(0x4F), "");
    errno = 0;
    EXPECT_EQ(-1, dmiSessionLogCleanup(3, fsName.c_str(), nullptr)); // sessionlog3
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, dmiSessionLogCleanup(2, nullptr, nullptr));
    EXPECT_TRUE(alive(migrate));
    EXPECT_TRUE(exists(logName(0x4F)));
}

TEST_F(DmiSessionLogCleanup, LogThatCannotBeRemovedStopsTheCleanUp) {
    dm_sessid_t migrate = session("vudmigrate", 0x5A);
    writeFile(dir + "/" + logName(0x5A), "");
    ASSERT_EQ(0, chmod(dir.c_str(), 0500));
    // Root ignores the mode: an immutable directory refuses the removal.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    bool immutable = system(("chattr +i '" + dir + "' 2>/dev/null").c_str()) == 0;
    close(fd);
    if (!immutable) {
        chmod(dir.c_str(), 0700);
        GTEST_SKIP() << "the scratch file system has no immutable flag";
    }
    errno = 0;
    EXPECT_EQ(-1, dmiSessionLogCleanup(2, fsName.c_str(), nullptr));
    EXPECT_EQ(EPERM, errno);
    EXPECT_FALSE(alive(migrate)); // taken over before the removal failed
    EXPECT_EQ(0, system(("chattr -i '" + dir + "'").c_str()));
    chmod(dir.c_str(), 0700);
    EXPECT_TRUE(exists(logName(0x5A)));
}

TEST_F(DmiSessionLogCleanup, ConcurrentCleanUpsGiveTheFacadeItsSessionBack) {
    // Two recovery threads cleaning up two nodes' logs at once: each swaps
    // the facade's session id while it takes a session over.  A handful of
    // rounds, since one round may not overlap at the wrong moment.
    std::string dir3 = fsName + "/.Tarnwell/logdir/sessionlog3";
    fs::create_directories(dir3);
    cSyncObjectMutex closing;
    for (int round = 0; round < 10; round++) {
        std::vector<dm_sessid_t> logged;
        for (int i = 0; i < 100; i++) {
            dm_sessid_t s = session("vudmigrate", 0x1000 * (round + 1) + i + 1);
            logged.push_back(s);
            char hex[64];
            writeFile((i % 2 ? dir : dir3) + "/" + dmiSessionIDToString(s, hex) + ".sess", "");
        }
        int rc2 = 1, rc3 = 1;
        std::thread a([&] { rc2 = dmiSessionLogCleanup(2, fsName.c_str(), &closing); });
        std::thread b([&] { rc3 = dmiSessionLogCleanup(3, fsName.c_str(), &closing); });
        a.join();
        b.join();
        ASSERT_EQ(0, rc2);
        ASSERT_EQ(0, rc3);
        ASSERT_EQ(own, XDSMAPI::getXDSMAPI()->getSID()) << "round " << round;
        ASSERT_EQ(own, optionsP->dmSessionId) << "round " << round;
        for (dm_sessid_t s : logged)
            ASSERT_FALSE(alive(s)) << s;
        ASSERT_TRUE(fs::is_empty(dir));
        ASSERT_TRUE(fs::is_empty(dir3));
    }
    EXPECT_EQ(0, pthread_mutex_trylock(&closing.m_mutex));
    pthread_mutex_unlock(&closing.m_mutex);
}

TEST_F(DmiSessionLogCleanup, RecoveryThreadCleansUpTheNodesLogs) {
    dm_sessid_t migrate = session("vudmigrate", 0x6B);
    writeFile(dir + "/" + logName(0x6B), "");
    Recovery *r = Recovery::Instance(own);
    ASSERT_TRUE(r->startRecovery(Recovery::TRANSACTION, fsName, 2));
    for (int i = 0; i < 5000 && r->toString().find("m_bRun : TRUE") != std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r->cleanup();
    EXPECT_EQ(0u, r->threadCount());
    EXPECT_FALSE(alive(migrate));
    EXPECT_FALSE(exists(logName(0x6B)));
    EXPECT_EQ(own, XDSMAPI::getXDSMAPI()->getSID());
}

TEST_F(DmiSessionLogCleanup, OtherProgramsWriteNoLogsButAForcedRemovalRuns) {
    hsmSetWhoAmI("vudrecalld");
    EXPECT_EQ(0, dmiSessionCreateInfo(0x77));
    // Without a managed file system the forced removal has no directory.
    errno = 0;
    EXPECT_EQ(-1, dmiSessionRemoveInfo(0x77, 1, 2));
    EXPECT_EQ(0, dmiSessionRemoveInfo(0x77, 0, 2));
    hsmSetWhoAmI("vudmigrate");
    EXPECT_EQ(-1, dmiSessionCreateInfo(0x77)); // no managed file system: no directory
    EXPECT_TRUE(fs::is_empty(dir));
}

// ---------------------------------------------------------------------------
// The logs the migrate command writes, on two managed file systems

const char *kInnerVar = "VUD_SESSION_LOG_INNER";

void managedInner(const std::string &root) {
    vudtest::prepareNodeInstance();
    ASSERT_EQ(1, getInstanceNo());
    mpPoolInit();
    std::unique_ptr<clientOptions> opts(
        new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
    optionsP = opts.get();

    std::string fsA = root + "/fsA", fsB = root + "/fsB";
    writeFile(VREX_FS_CONFIG, fsA + " vrexfsA " + vudtest::hostName() + "\n" + fsB + " vrexfsB " +
                                  vudtest::hostName() + "\n");
    vudtest::LoopMounts mounts(root);
    ASSERT_TRUE(mounts.mount("fsA"));
    ASSERT_TRUE(mounts.mount("fsB"));
    for (const std::string &f : {fsA, fsB}) {
        fs::create_directories(f + "/.Tarnwell/logdir");
        HsmFsEntry e(f);
        e.m_spOwnerNode = 1;
        e.m_spPreferredNode = 1;
        e.writeConfig();
    }
    char first[DMI_SESSION_LOG_PATH_SIZE] = {};
    ASSERT_NE(nullptr, getFSNameForSessionLogging(first));
    EXPECT_EQ(fsA, first);

    // Two migrate commands: both log on the first file system.
    hsmSetWhoAmI("vudmigrate");
    std::string dir = fsA + "/.Tarnwell/logdir/sessionlog1";
    mode_t mask = umask(022);
    ASSERT_EQ(0, dmiSessionCreateInfo(0xA1)) << strerror(errno);
    ASSERT_EQ(0, dmiSessionCreateInfo(0xB2)) << strerror(errno);
    ASSERT_EQ(0, dmiSessionCreateInfo(0xB2)) << "an existing log of the session counts as made";
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0750u, st.st_mode & 0777);
    for (const char *name : {"/A1.sess", "/B2.sess"}) {
        ASSERT_EQ(0, lstat((dir + name).c_str(), &st)) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(0, st.st_size);
    }
    EXPECT_FALSE(fs::exists(fsB + "/.Tarnwell/logdir/sessionlog1"));

    // A link planted where a log goes is not followed.
    std::string target = root + "/target";
    ASSERT_EQ(0, symlink(target.c_str(), (dir + "/C3.sess").c_str()));
    errno = 0;
    EXPECT_EQ(-1, dmiSessionCreateInfo(0xC3));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_FALSE(fs::exists(target));

    // Removal: the migrate command's own, or forced in any program.
    EXPECT_EQ(0, dmiSessionRemoveInfo(0xA1, 0, 0));
    EXPECT_FALSE(fs::exists(dir + "/A1.sess"));
    errno = 0;
    EXPECT_EQ(-1, dmiSessionRemoveInfo(0xA1, 0, 0));
    EXPECT_EQ(ENOENT, errno);
    hsmSetWhoAmI("vudrecalld");
    EXPECT_EQ(0, dmiSessionCreateInfo(0xD4));
    EXPECT_FALSE(fs::exists(dir + "/D4.sess"));
    EXPECT_EQ(0, dmiSessionRemoveInfo(0xB2, 0, 0));
    EXPECT_TRUE(fs::exists(dir + "/B2.sess"));
    EXPECT_EQ(0, dmiSessionRemoveInfo(0xB2, 1, 1));
    EXPECT_FALSE(fs::exists(dir + "/B2.sess"));
    umask(mask);
    optionsP = nullptr;
}

TEST(DmiSessionLogFiles, MigrateCommandsLogOnTheFirstManagedFileSystem) {
    if (const char *root = getenv(kInnerVar)) {
        managedInner(root);
        return;
    }
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for loop mounts";
    std::string freeLoop;
    if (vudtest::runCaptured({"losetup", "-f"}, &freeLoop) != 0 ||
        vudtest::trimmed(freeLoop).empty())
        GTEST_SKIP() << "no free loop device: " << freeLoop;
    char tmpl[] = "/tmp/vudsesslogXXXXXX";
    std::string root = mkdtemp(tmpl);
    vudtest::MadeDirs made({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"});
    int rc = vudtest::runIsolatedShowing(
        {"/usr/opk/vrexfs", "/etc/pelk/Tarnwell", root}, {{kInnerVar, root}},
        "DmiSessionLogFiles.MigrateCommandsLogOnTheFirstManagedFileSystem");
    fs::remove_all(root);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

} // namespace
