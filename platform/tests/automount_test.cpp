// Automounted file systems, virtual-mount-point checks, volume paths, the
// pseudo file systems and the split of server file specs.
#include "platform/automount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/vol_spec.h"
#include "foundation/guarded_memory.h"
#include "platform/threads.h"
#include "platform/tests/fs_test_support.h"
#include "platform/tests/hung_fs.h"
#include "testing/guid_sandbox.h"

namespace {

// Starts a process whose command name is name; it ends when the test's
// process namespace does.
pid_t startProcessNamed(const char *name) {
    pid_t pid = fork();
    if (pid == 0) {
        close_range(3, ~0u, 0); // keep no descriptor of the test alive
        prctl(PR_SET_NAME, name);
        for (;;)
            pause();
    }
    // The child takes its new name some time after fork, so the parent polls until it shows; a
    // search right after could otherwise still meet the old name. 200 tries of 5 ms limit the wait
    // to about one second. Linux keeps 15 characters of a command name, so a longer one would not
    // compare equal here.
    std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(comm);
        std::string text;
        std::getline(in, text);
        if (text == name)
            break;
        usleep(5000);
    }
    return pid;
}

// Gives each test its own temporary tree with a directory dir and a file named file, whose names
// the expected codes rest on.
class AutomountTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fstest::makeTempDir("automount");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(0, mkdir((dir + "/dir").c_str(), 0755));
        fstest::writeFile(dir + "/file", "x");
    }
    void TearDown() override { fstest::removeTree(dir); }
    // In the child: fs mounted on dir/hung, or the child skips.
    void mountHung(HungFs &fs) {
        ASSERT_EQ(0, mkdir((dir + "/hung").c_str(), 0755));
        std::string reason;
        if (!fs.mountOn(dir + "/hung", &reason))
            fstest::skipChild(reason);
    }
    std::string dir;
    fstest::Options options;
};

TEST_F(AutomountTest, WithoutTheDaemonNothingIsTouched) {
    FS_RUN_IN_CHILD(fstest::PID_NS, [&] {
        HungFs fs;
        ASSERT_NO_FATAL_FAILURE(mountHung(fs));
        // Only this process and its namespace's first one exist here.
        EXPECT_EQ(RC_NO_AUTOMOUNT_DAEMON, look4AutomountDemon());
        EXPECT_EQ(RC_NO_AUTOMOUNT_DAEMON, mountAutoFS((dir + "/hung/hangX").c_str()));
        // A look at hangX would be held by the hung file system. None arrives within the wait, so
        // the missing daemon was noticed before the path was touched.
        EXPECT_FALSE(fs.waitHeld("hangX", 1, 100));
        // An empty or null path yields 109 even without a daemon, so the argument is judged before
        // the missing daemon is reported.
        EXPECT_EQ(109, mountAutoFS(""));
        EXPECT_EQ(109, mountAutoFS(nullptr));
    });
}

TEST_F(AutomountTest, WithTheDaemonThePathIsLookedInto) {
    FS_RUN_IN_CHILD(fstest::PID_NS, [&] {
        HungFs fs;
        ASSERT_NO_FATAL_FAILURE(mountHung(fs));
        startProcessNamed("automount");
        EXPECT_EQ(0, look4AutomountDemon());
        struct Case {
            std::string path;
            int rc;
        };
        const Case cases[] = {
            {dir + "/dir", 0},
            {dir + "/dir/", 0},
            {dir + "/file", RC_AUTOFS_UNREACHABLE}, // "file/." is no directory
            {dir + "/missing", RC_AUTOFS_UNREACHABLE},
            {"", 109},
        };
        for (const Case &c : cases)
            EXPECT_EQ(c.rc, mountAutoFS(c.path.c_str())) << c.path;

        // A hung file system costs at most the time-out.
        options.set("NFSTIMEOUT 1");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RC_AUTOFS_UNREACHABLE, mountAutoFS((dir + "/hung/hangY").c_str()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        // The held request proves that the path was really looked up this time: the error comes
        // from giving up the wait, not from refusing the path beforehand.
        EXPECT_TRUE(fs.waitHeld("hangY", 1, 1000));
    });
}

TEST_F(AutomountTest, DaemonIsFoundByAnyCommandNameHoldingTheWord) {
    FS_RUN_IN_CHILD(fstest::PID_NS, [&] {
        pid_t other = startProcessNamed("automounter2");
        EXPECT_EQ(0, look4AutomountDemon());
        kill(other, SIGKILL);
        // Reaping matters: a killed child that is not waited for stays in /proc as a zombie with
        // its name, and the next search could still find automounter2.
        waitpid(other, nullptr, 0);
        startProcessNamed("autom0unt");
        EXPECT_EQ(RC_NO_AUTOMOUNT_DAEMON, look4AutomountDemon());
    });
}

TEST_F(AutomountTest, AutomountedPathsMatchExactly) {
    // The list as the AUTOMOUNT option leaves it once the automounter took
    // the paths (without a daemon the option itself lists nothing).
    options.addAutomount("/net/a");
    options.addAutomount("/home/");
    struct Case {
        const char *path;
        int expected;
    };
    // Whole strings are compared, with no trimming of slashes: /net/a was added without one, so
    // /net/a/ fails, and /home/ was added with one, so /home fails. A parent such as /net does not
    // match either, and an empty or null path counts as not listed.
    const Case cases[] = {{"/net/a", 1}, {"/net/a/", 0}, {"/net", 0}, {"/home/", 1},
                          {"/home", 0},  {"", 0},        {nullptr, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, isAutomountedFS(c.path)) << (c.path ? c.path : "(null)");
}

TEST_F(AutomountTest, SymbolicLinksAreReadWithTheirText) {
    ASSERT_EQ(0, symlink("dir", (dir + "/rel").c_str()));
    ASSERT_EQ(0, symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()));
    char target[1025];
    EXPECT_EQ(1, psIsFSSymLink((dir + "/rel").c_str(), target));
    EXPECT_STREQ("dir", target);
    // The target need not exist: the link itself is read, not what it leads to.
    EXPECT_EQ(1, psIsFSSymLink((dir + "/dangling").c_str(), target));
    EXPECT_EQ(dir + "/nowhere", target);
    EXPECT_EQ(1, psIsFSSymLink((dir + "/rel").c_str(), nullptr));
    EXPECT_EQ(0, psIsFSSymLink((dir + "/dir").c_str(), target));
    EXPECT_EQ(0, psIsFSSymLink((dir + "/missing").c_str(), target));
}

TEST_F(AutomountTest, VirtualMountPointMustBeADirectory) {
    ASSERT_EQ(0, symlink((dir + "/dir").c_str(), (dir + "/todir").c_str()));
    ASSERT_EQ(0, symlink((dir + "/file").c_str(), (dir + "/tofile").c_str()));
    struct Case {
        const char *name;
        int follow;
        int expected;
    };
    // With follow 0 a link is refused whatever it leads to; with follow 1 its target decides, so
    // todir passes and tofile fails with -1 just as the plain file does. A failed look-up gives a
    // mapped system error instead, 104 for a missing name and 106 for a path that runs through a
    // file.
    const Case cases[] = {
        {"/dir", 0, 0},          {"/dir", 1, 0},
        {"/todir", 1, 0},        {"/todir", 0, RC_VMP_IS_SYMLINK},
        {"/tofile", 1, -1},      {"/tofile", 0, RC_VMP_IS_SYMLINK},
        {"/file", 1, -1},        {"/missing", 1, 104},
        {"/file/below", 1, 106}, // ENOTDIR
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, fsIsVmpValid((dir + c.name).c_str(), c.follow, 0))
            << c.name << " follow " << c.follow;
}

// A server file-space table over a set of names, counting fetches.
struct FakeTable : corrSTable_t {
    std::set<std::string> fileSpaces;
    int fetches = 0;
    // Stands for the private part of a real table. priv points into this object, so a copy of a
    // FakeTable would still refer to the original's data.
    privCorr_t data{};

    FakeTable(std::set<std::string> names) : corrSTable_t{}, fileSpaces(std::move(names)) {
        data.mutex = pkCreateMutex();
        priv = &data;
        // Lambdas without captures convert to plain function pointers, so the callbacks reach the
        // counter and the names by casting the table pointer back.
        ctGetTable = [](corrSTable_t *t, Sess_o *) {
            static_cast<FakeTable *>(t)->fetches++;
            return 0;
        };
        ctFindItem = [](corrSTable_t *t, fsID_t, const char *name) -> _CorrSInfo * {
            FakeTable *f = static_cast<FakeTable *>(t);
            static _CorrSInfo found{};
            return f->fileSpaces.count(name) ? &found : nullptr;
        };
    }
    ~FakeTable() {
        // Stays null unless a refresh stored a node name, which is then released here.
        if (data.nodeName != nullptr)
            VUD_FREE(data.nodeName);
        pkDestroyMutex(data.mutex);
    }
};

TEST(ParseServerFS, SplitsIntoTheLongestServerFileSpaceAndTheRest) {
    FakeTable fake({"/", "/home", "/home/user/a/b"});
    std::unique_ptr<volSpec_t, void (*)(volSpec_t *)> volHolder(fmNewVolSpec(nullptr),
                                                             fmDeleteVolSpec);
    volSpec_t &vol = *volHolder;
    struct Case {
        const char *path;
        int rc;
        const char *fileSpace;
        const char *rest;
    };
    // Braces name the file space outright, so /nothere is accepted although the table lacks it; a
    // missing closing brace gives -1 and empty results. Without braces the longest table entry
    // that ends at a path component wins: /home/user/a/b/c splits after /home/user/a/b, whereas
    // /home/user/a has no entry of its own and falls back to /home with /user/a left over. A
    // wildcard also ends the file space, as in /home*.
    const Case cases[] = {
        {"{/home}:/user/a", 0, "/home", "/user/a"},
        {"{/home}/user/a", 0, "/home", "/user/a"},
        {"{/nothere}x", 0, "/nothere", "x"},
        {"{/home", -1, "", ""},
        {"/home/user/a", 0, "/home", "/user/a"},
        {"/home", 0, "/home", ""},
        {"/home*", 0, "/home", "*"},
        {"/homeless/x", 0, "/", "/homeless/x"}, // the root keeps the whole path
        {"/home/user/a/b/c", 0, "/home/user/a/b", "/c"},
    };
    for (const Case &c : cases) {
        char path[256], fs1[256], fs2[256], rest[256];
        strcpy(path, c.path);
        EXPECT_EQ(c.rc, psParseServerFS(&vol, nullptr, &fake, nullptr, path, fs1, fs2, rest, 0))
            << c.path;
        EXPECT_STREQ(c.fileSpace, fs1) << c.path;
        EXPECT_STREQ(c.fileSpace, fs2) << c.path;
        EXPECT_STREQ(c.rest, rest) << c.path;
    }
    EXPECT_EQ(0, fake.fetches);

    // Without a root file space nothing matches a foreign path; refresh asks
    // the server for the node's list first.
    FakeTable noRoot({"/home"});
    char path[] = "/x/y", fs1[64], fs2[64], rest[64], node[] = "NODE1";
    EXPECT_EQ(0, psParseServerFS(&vol, nullptr, &noRoot, node, path, fs1, fs2, rest, 1));
    EXPECT_STREQ("", fs1);
    EXPECT_STREQ("/x/y", rest);
    EXPECT_EQ(1, noRoot.fetches);
    EXPECT_STREQ("NODE1", noRoot.data.nodeName);
}

TEST(VolumePath, DecidedByTheFileSystemTables) {
    FS_RUN_IN_CHILD(fstest::MOUNT_NS, [] {
        fstest::privateEtc("/dev/sdc1 /mnt ext4 rw 0 0\n/dev/sdd2 /both ext4 rw 0 0\n",
                           "# static file systems\n"
                           "/dev/sdb1 /data ext4 defaults 0 2\n"
                           "/dev/sdd2 /both ext4 defaults 0 2\n");
        struct Case {
            const char *name;
            int expected;
        };
        // For names below /dev the tables are searched as devices and a hit means refusal; for
        // other names they are searched as mount points and a hit means acceptance. One table
        // listing the name is enough.
        const Case cases[] = {
            {"/dev/sdb1", RC_VOLUME_IN_USE}, // listed in fstab
            {"/dev/sdc1", RC_VOLUME_IN_USE}, // mounted
            {"/dev/sdd1", 0},                // neither
            {"/dev/data", 0},
            {"/data", 0}, // an fstab mount point, even unmounted
            {"/mnt", 0},  // mounted
            {"/both", 0},
            {"/other", RC_VOLUME_NOT_MOUNTED},
            {"/dev/", 0},
        };
        for (const Case &c : cases)
            EXPECT_EQ(c.expected, psIsValidLVPath(c.name, nullptr)) << c.name;

        EXPECT_EQ(102, psIsPathValid(nullptr));
        fileSpec_t *spec = fmNewFileSpec("/other", "", "");
        EXPECT_EQ(RC_VOLUME_NOT_MOUNTED, psIsPathValid(spec));
        fmDeleteFileSpec(spec);

        // A table that cannot be read.
        unlink("/etc/mtab");
        EXPECT_EQ(0, psIsValidLVPath("/data", nullptr)); // fstab decides alone
        // /mnt was known from the table of mounted file systems alone, so without it the answer is
        // 131 and not RC_VOLUME_NOT_MOUNTED.
        EXPECT_EQ(131, psIsValidLVPath("/mnt", nullptr));
        unlink("/etc/fstab");
        EXPECT_EQ(131, psIsValidLVPath("/data", nullptr));
    });
}

TEST(FileAccess, PseudoFileSystemsAreRefused) {
    struct Case {
        const char *name;
        int expected;
    };
    // A prefix counts when the name ends there or a slash follows, so /proc/1/maps is refused
    // while /proc2 passes. It must also stand at the start, as /home/proc shows, and the parent
    // /dev stays open.
    const Case cases[] = {
        {"/proc", RC_FILE_ACCESS_DENIED},
        {"/proc/", RC_FILE_ACCESS_DENIED},
        {"/proc/1/maps", RC_FILE_ACCESS_DENIED},
        {"/dev/pts", RC_FILE_ACCESS_DENIED},
        {"/dev/pts/0", RC_FILE_ACCESS_DENIED},
        {"/proc2", 0},
        {"/procx/1", 0},
        {"/dev/ptsx", 0},
        {"/dev", 0},
        {"/", 0},
        {"/home/proc", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, psGetFileAccess(nullptr, c.name)) << c.name;
}

} // namespace
