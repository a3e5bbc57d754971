// The staging directory: process directories below a private root, and the
// removal of the directories of dead processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backup/staging.h"
#include "foundation/guarded_memory.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/isolated_rerun.h"

namespace {

// Uses lstat, so a symbolic link counts as present by itself, even when its target is gone. The
// tests rely on this to tell a removed link from a link that was followed.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// A failed open ends only this helper; the calling test records the failure and goes on.
void writeFile(const std::string &p, const char *text = "x") {
    FILE *f = fopen(p.c_str(), "w");
    ASSERT_NE(nullptr, f) << p;
    fputs(text, f);
    fclose(f);
}

// A process id that no process has any more: a child that has ended and
// been reaped.
int deadPid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    // Until it is reaped, an ended child still holds its process id and would look alive to a
    // check by id.
    waitpid(pid, &status, 0);
    return pid;
}

// Pads the id to at least four digits: 7 gives psID_0007, while 12345 gives psID_12345.
std::string processDirName(int pid) {
    char name[32];
    snprintf(name, sizeof name, "psID_%04d", pid);
    return name;
}

// A scratch directory set as STAGINGDIRECTORY for the test.
class StagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vudstageXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base_ = tmpl;
        opts_ = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        // The option object reaches the staging code through the global optionsP, so the previous
        // pointer is kept for TearDown to put back.
        saved_ = optionsP;
        optionsP = opts_;
        setOption(base_);
    }
    void TearDown() override {
        // The global is restored before the object it pointed to is deleted, so it never refers to
        // freed options.
        optionsP = saved_;
        delete opts_;
        std::string cmd = "rm -rf '" + base_ + "'";
        (void)!system(cmd.c_str());
    }
    void setOption(const std::string &value) {
        snprintf(opts_->stagingdirectory, sizeof opts_->stagingdirectory, "%s", value.c_str());
    }
    // The root is the option's value plus a ZIM component. The trailing slash lets callers append
    // a name directly.
    std::string root() const { return base_ + "/ZIM/"; }

    std::string base_;
    clientOptions *opts_ = nullptr;
    clientOptions *saved_ = nullptr;
};

TEST_F(StagingTest, TheRootFollowsTheOptionOrThePlatformDefault) {
    char *r = nullptr;
    ASSERT_EQ(0, GetStagingDir(&r));
    EXPECT_EQ(root(), r);
    EXPECT_EQ(109, GetStagingDir(&r)) << "an out-root that already holds a pointer";
    VUD_FREE(r);
    // The out-pointer must be null on entry, as the 109 just above shows, so it is cleared before
    // the next call.
    r = nullptr;
    setOption("");
    ASSERT_EQ(0, GetStagingDir(&r));
    EXPECT_STREQ("/tmp/ZIM/", r);
    VUD_FREE(r);
}

TEST_F(StagingTest, AProcessGetsItsOwnPrivateDirectory) {
    char *path = nullptr;
    ASSERT_EQ(0, baGetStagingDirectory("ZimSnapDiff", 1, &path));
    std::string expected = root() + processDirName(getpid()) + "/ZimSnapDiff";
    EXPECT_EQ(expected, path);
    struct stat st;
    ASSERT_EQ(0, lstat(path, &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(0, lstat(root().c_str(), &st));
    // The mask keeps the set-id and sticky bits as well, so the mode has to be exactly 0700.
    EXPECT_EQ(0700u, st.st_mode & 07777) << "the root is closed to everyone else";
    EXPECT_EQ(geteuid(), st.st_uid);
    // No temporary name of the root's creation is left beside it.
    std::string cmd = "test $(ls -A '" + base_ + "' | wc -l) -eq 1";
    // ls -A also lists hidden names, so the count of one proves that the scratch directory holds
    // the root and nothing else.
    EXPECT_EQ(0, system(cmd.c_str()));

    // Asked again, the existing directory is handed out once more.
    char *again = nullptr;
    ASSERT_EQ(0, baGetStagingDirectory("ZimSnapDiff", 0, &again));
    EXPECT_STREQ(path, again);
    VUD_FREE(again);

    // Bad arguments.
    EXPECT_EQ(109, baGetStagingDirectory("ZimSnapDiff", 0, &path)) << "out-path not empty";
    // One null pointer serves all the calls with a bad name; finding it still null after the last
    // of them shows that none stored a result.
    char *none = nullptr;
    EXPECT_EQ(109, baGetStagingDirectory(nullptr, 0, &none));
    EXPECT_EQ(109, baGetStagingDirectory("", 0, &none));
    // A name that climbs out of the process directory would land directly in the root, which is
    // where the check below looks for it.
    EXPECT_EQ(109, baGetStagingDirectory("../escape", 0, &none));
    EXPECT_EQ(109, baGetStagingDirectory("ZimSnapDiff", 0, nullptr));
    EXPECT_EQ(nullptr, none);
    EXPECT_FALSE(exists(root() + "escape"));
    VUD_FREE(path);
}

TEST_F(StagingTest, APathThatWouldBeTooLongCreatesNothing) {
    // A root of exactly 1000 characters: 1000 + 20 + 9 + 255 exceeds 1279.
    std::string option = base_;
    // Pads the path with components of 200 characters, short enough for a file name. The 5 is the
    // length of "/ZIM/". With the 19-character scratch path the length goes 19, 220, 421, 622, 823
    // and stops there, as another 201 would overshoot.
    while (option.size() + 5 + 201 < 1000)
        option += "/" + std::string(200, 'a');
    // Fills the exact rest: from 823 the last component gets 1000 - 5 - 823 - 1 = 171 characters,
    // so the option is 995 long and the root 1000.
    option += "/" + std::string(1000 - 5 - option.size() - 1, 'b');
    ASSERT_EQ(1000u, option.size() + 5);
    setOption(option);
    char *path = nullptr;
    EXPECT_EQ(128, baGetStagingDirectory(std::string(20, 'u').c_str(), 0, &path));
    EXPECT_EQ(nullptr, path);
    std::string cmd = "test -z \"$(ls -A '" + base_ + "')\"";
    EXPECT_EQ(0, system(cmd.c_str())) << "nothing was created";
    // Within the limit it is made.
    EXPECT_EQ(0, baGetStagingDirectory(std::string(10, 'u').c_str(), 0, &path));
    VUD_FREE(path);
}

TEST_F(StagingTest, ARootThatIsNotPrivateIsNeitherUsedNorCleaned) {
    int dead = deadPid();
    struct Case {
        const char *what;
        void (*plant)(const std::string &base, const std::string &elsewhere);
    } cases[] = {
        {"open to everyone",
         [](const std::string &base, const std::string &) {
             mkdir((base + "/ZIM").c_str(), 0700);
             // mkdir's mode is cut by the umask, so the wide mode is set separately with chmod.
             chmod((base + "/ZIM").c_str(), 0777);
         }},
        {"open to the group",
         [](const std::string &base, const std::string &) {
             mkdir((base + "/ZIM").c_str(), 0750);
         }},
        {"a symbolic link to another directory",
         [](const std::string &base, const std::string &elsewhere) {
             // The target is a 0700 directory of the same user, so the link itself is the only
             // thing that can cause the refusal.
             ASSERT_EQ(0, symlink(elsewhere.c_str(), (base + "/ZIM").c_str()));
         }},
        {"owned by someone else",
         [](const std::string &base, const std::string &) {
             mkdir((base + "/ZIM").c_str(), 0700);
             ASSERT_EQ(0, chown((base + "/ZIM").c_str(), 65534, 65534));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a directory away needs root. The case is recognised by the word "someone" in its
        // description, so rewording that text would break the skip.
        if (geteuid() != 0 && strstr(c.what, "someone") != nullptr)
            continue;
        // Each case starts from nothing. Without a trailing slash, rm removes a planted link
        // itself and not the directory behind it.
        std::string cmd = "rm -rf '" + base_ + "/ZIM' '" + base_ + "/elsewhere'";
        ASSERT_EQ(0, system(cmd.c_str()));
        std::string elsewhere = base_ + "/elsewhere";
        ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
        c.plant(base_, elsewhere);
        // A dead process's directory in it (through the link: in its target).
        std::string dir = base_ + "/ZIM/" + processDirName(dead);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));

        char *path = nullptr;
        // The clean-up flag is set here, so the refusal must come before any cleaning as well as
        // before any use.
        EXPECT_EQ(STAGING_RC_NOT_PRIVATE, baGetStagingDirectory("ZimSnapDiff", 1, &path));
        EXPECT_EQ(nullptr, path);
        EXPECT_EQ(STAGING_RC_NOT_PRIVATE, baCleanupStagingDirectory());
        EXPECT_TRUE(exists(dir)) << "not cleaned";
        EXPECT_FALSE(exists(base_ + "/ZIM/" + processDirName(getpid()))) << "not used";
    }
}

TEST_F(StagingTest, OnlyTheDirectoriesOfDeadProcessesAreRemoved) {
    int dead = deadPid();
    int deadLinked = deadPid();
    // A reaped id may be handed out again, and the test needs two different names in the root.
    ASSERT_NE(dead, deadLinked);
    char *mine = nullptr;
    ASSERT_EQ(0, baGetStagingDirectory("ZimSnapDiff", 0, &mine));
    writeFile(std::string(mine) + "/db");

    // The dead process's tree, with a link inside that points out of it.
    std::string outside = base_ + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    writeFile(outside + "/keep");
    std::string deadDir = root() + processDirName(dead);
    ASSERT_EQ(0, mkdir(deadDir.c_str(), 0700));
    ASSERT_EQ(0, mkdir((deadDir + "/ZimSnapDiff").c_str(), 0700));
    ASSERT_EQ(0, mkdir((deadDir + "/ZimSnapDiff/deep").c_str(), 0700));
    writeFile(deadDir + "/ZimSnapDiff/deep/file");
    // Removing the tree must unlink this entry without descending into it; the keep file in the
    // target shows whether that held.
    ASSERT_EQ(0, symlink(outside.c_str(), (deadDir + "/ZimSnapDiff/out").c_str()));
    // Planted links named like process directories, one of a dead process.
    ASSERT_EQ(0, symlink(outside.c_str(), (root() + "psID_7").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (root() + processDirName(deadLinked)).c_str()));
    // Names that give no process id count as a running process.
    ASSERT_EQ(0, mkdir((root() + "psID_abc").c_str(), 0700));
    // This name contains a dead process's id, but the prefix is not at its start, so it must not
    // be taken for a process directory.
    ASSERT_EQ(0, mkdir((root() + "xpsID_" + std::to_string(dead)).c_str(), 0700));
    ASSERT_EQ(0, mkdir((root() + "other").c_str(), 0700));

    EXPECT_EQ(0, baCleanupStagingDirectory());
    EXPECT_FALSE(exists(deadDir));
    EXPECT_TRUE(exists(std::string(mine) + "/db")) << "the running process keeps its directory";
    EXPECT_TRUE(exists(root() + "psID_7"));
    EXPECT_TRUE(exists(root() + processDirName(deadLinked)));
    EXPECT_TRUE(exists(outside + "/keep")) << "no link was followed";
    EXPECT_TRUE(exists(root() + "psID_abc"));
    EXPECT_TRUE(exists(root() + "xpsID_" + std::to_string(dead)));
    EXPECT_TRUE(exists(root() + "other"));

    // The clean-up flag of the request does the same.
    ASSERT_EQ(0, mkdir(deadDir.c_str(), 0700));
    char *again = nullptr;
    ASSERT_EQ(0, baGetStagingDirectory("ZimSnapDiff", 1, &again));
    EXPECT_FALSE(exists(deadDir));
    VUD_FREE(again);
    VUD_FREE(mine);
}

TEST_F(StagingTest, ARootWithoutTheMarkIsLeftAlone) {
    int dead = deadPid();
    std::string other = base_ + "/plain/";
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    std::string deadDir = other + processDirName(dead);
    ASSERT_EQ(0, mkdir(deadDir.c_str(), 0700));
    // Skipping an unmarked root counts as success, so only the surviving directory shows that
    // nothing was done.
    EXPECT_EQ(0, baCleanupStagingRoot(other.c_str()));
    EXPECT_TRUE(exists(deadDir));
    // With the mark the same layout is cleaned; a missing root has nothing.
    std::string marked = base_ + "/ZIM/";
    // The rename carries the dead process's directory along, so the path is all that differs
    // between the two calls.
    ASSERT_EQ(0, rename(other.c_str(), marked.c_str()));
    EXPECT_EQ(0, baCleanupStagingRoot(marked.c_str()));
    EXPECT_FALSE(exists(marked + processDirName(dead)));
    EXPECT_EQ(0, baCleanupStagingRoot((base_ + "/gone/ZIM/").c_str()));
}

// A file system mounted below a dead process's directory is not crossed:
// the mount and what is in it stay, the rest of the tree goes.
TEST(StagingMounts, ATmpfsMountedBelowIsNotCrossed) {
    // The test runs in two roles. Without the variable it starts itself again in isolation,
    // passing the scratch directory in the variable; with it, it is that second run and does the
    // mounting and checking.
    const char *child = getenv("VUD_STAGING_CHILD");
    if (child == nullptr) {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
        char tmpl[] = "/tmp/vudstagensXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int rc = vudtest::runIsolatedShowing({tmpl}, {{"VUD_STAGING_CHILD", tmpl}},
                                             "StagingMounts.ATmpfsMountedBelowIsNotCrossed");
        rmdir(tmpl);
        // 125 is the helper's answer when isolation could not be set up, which is a reason to skip
        // and not a failure.
        if (rc == 125)
            GTEST_SKIP() << "cannot make a private mount namespace here";
        EXPECT_EQ(0, rc);
        return;
    }
    std::string base = child;
    auto *opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    clientOptions *saved = optionsP;
    optionsP = opts;
    snprintf(opts->stagingdirectory, sizeof opts->stagingdirectory, "%s", base.c_str());
    char *mine = nullptr;
    // Lets the staging code create the root with its private mode first; the mkdir -p below then
    // only adds directories inside it.
    ASSERT_EQ(0, baGetStagingDirectory("ZimSnapDiff", 0, &mine));
    VUD_FREE(mine);

    std::string deadDir = base + "/ZIM/" + processDirName(deadPid());
    std::string mnt = deadDir + "/zimPellbornDir/m";
    // The loose file lies beside the branch that leads to the mount, so its removal shows that the
    // clean-up went on with the rest of the tree.
    ASSERT_EQ(0, system(("mkdir -p '" + mnt + "' && touch '" + deadDir + "/loose'").c_str()));
    ASSERT_EQ(0, mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"));
    writeFile(mnt + "/inside");

    // A directory that is a mount point cannot be removed while mounted, so its parents stay too
    // and the call reports -1.
    EXPECT_EQ(-1, baCleanupStagingDirectory()) << "the mount point cannot go";
    EXPECT_TRUE(exists(mnt + "/inside"));
    EXPECT_FALSE(exists(deadDir + "/loose"));
    EXPECT_EQ(0, system(("findmnt -n '" + mnt + "' >/dev/null").c_str())) << "still mounted";
    // Once unmounted, the mount point is an ordinary empty directory, so the same clean-up now
    // succeeds and takes the whole tree.
    umount(mnt.c_str());
    EXPECT_EQ(0, baCleanupStagingDirectory());
    EXPECT_FALSE(exists(deadDir));
    optionsP = saved;
    delete opts;
}

} // namespace
