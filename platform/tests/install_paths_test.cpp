/*
 * Checks how the install paths are derived: the client directory from VUD_DIR, the default staging
 * directory, and the full path of an auxiliary program with its checks of owner, set-user-id bit
 * and execution. The directory tests work on the environment and on buffers of chosen size. The
 * program tests create real files owned by root or by another user, so they are skipped without
 * root rights. For other client types the given directory is ignored and the program's own
 * directory is used instead.
 */
#include "platform/install_paths.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "platform/system_info.h"
#include "testing/guid_sandbox.h"
#include "testing/setid_child.h"

namespace {

// Restores VUD_DIR when the scope ends, also when a failed assertion leaves the test early. had_
// keeps an unset variable apart from an empty one.
class SavedVudDir {
public:
    SavedVudDir() {
        const char *v = getenv("VUD_DIR");
        had_ = v != nullptr;
        old_ = v ? v : "";
    }
    ~SavedVudDir() {
        if (had_)
            setenv("VUD_DIR", old_.c_str(), 1);
        else
            unsetenv("VUD_DIR");
    }

private:
    bool had_;
    std::string old_;
};

TEST(InstallPaths, BaDirFromVudDirWithTrailingSlash) {
    SavedVudDir saved;
    struct Case {
        const char *env, *dir;
    } cases[] = {
        {nullptr, "/opt/velmar/zim/client/ba/bin/"},
        {"", "/opt/velmar/zim/client/ba/bin/"},
        {"/opt/client", "/opt/client/"},
        {"/opt/client/", "/opt/client/"},
    };
    for (const Case &c : cases) {
        if (c.env)
            setenv("VUD_DIR", c.env, 1);
        else
            unsetenv("VUD_DIR");
        char buf[1024];
        EXPECT_EQ(0, psGetBADir(buf, sizeof buf));
        EXPECT_STREQ(c.dir, buf) << (c.env ? c.env : "(unset)");
    }
    // A value that does not fit with its "/" is refused.
    setenv("VUD_DIR", "/opt/abc", 1);
    // "/opt/abc" has 8 characters; with the added "/" and the terminating zero it needs 10 bytes.
    // So 9 is one too few and 10 just fits.
    char small[9];
    EXPECT_EQ(109, psGetBADir(small, sizeof small));
    EXPECT_STREQ("", small);
    char fits[10];
    EXPECT_EQ(0, psGetBADir(fits, sizeof fits));
    EXPECT_STREQ("/opt/abc/", fits);
}

TEST(InstallPaths, DefaultStagingDirIsANewCopy) {
    char *dir = nullptr;
    ASSERT_EQ(0, psGetDefaultStagingDir(&dir));
    EXPECT_STREQ("/tmp/ZIM/", dir);
    // The pointer must be null on entry: a second call with the first result still in it is
    // refused and leaves it unchanged, so the copy is not lost and can still be freed.
    char *held = dir;
    EXPECT_EQ(109, psGetDefaultStagingDir(&dir));
    EXPECT_EQ(held, dir);
    EXPECT_EQ(0, VUD_FREE(dir));
    EXPECT_EQ(109, psGetDefaultStagingDir(nullptr));
}

// Auxiliary programs in a temporary directory, as root.
class ProgramPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make root-owned set-user-id files";
        char tmpl[] = "/tmp/prog_path_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped the test; dir is then empty and there is nothing
        // to remove.
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            ASSERT_EQ(0, system(cmd.c_str()));
        }
    }
    void make(const char *name, mode_t mode, uid_t owner) {
        std::string p = dir + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(0, chown(p.c_str(), owner, 0));
        // The mode is set last, because a change of owner clears the set-user-id bit. chmod is
        // also not subject to the umask, unlike the mode given to open.
        ASSERT_EQ(0, chmod(p.c_str(), mode));
    }
    std::string dir;
};

TEST_F(ProgramPath, ChecksOwnerSetUidBitAndExecution) {
    make("agent", 04755, 0);
    make("agent_other_owner", 04755, 43210);
    make("agent_no_setuid", 0755, 0);
    make("agent_no_exec", 04644, 0);
    struct Case {
        const char *name;
        int rc;
    } cases[] = {
        {"agent", 0},           {"agent_other_owner", 138}, {"agent_no_setuid", 138},
        {"agent_no_exec", 161}, {"missing", 160},
    };
    // The path is filled in on failure too, so a caller can name the program in its message. Owner
    // and set-user-id faults give 138, a missing execute bit 161 and a missing file 160.
    for (const Case &c : cases) {
        char path[PATH_MAX];
        EXPECT_EQ(c.rc, GetProgramPath(ctCLAPI, dir.c_str(), c.name, path)) << c.name;
        EXPECT_EQ(dir + "/" + c.name, path);
    }
    // The given directory may already end with "/".
    char path[PATH_MAX];
    EXPECT_EQ(0, GetProgramPath(ctCLAPI, (dir + "/").c_str(), "agent", path));
    EXPECT_EQ(dir + "/agent", path);
}

TEST_F(ProgramPath, UnsearchableDirectoryIsNoPermission) {
    make("agent", 04755, 0);
    ASSERT_EQ(0, chmod(dir.c_str(), 0700));
    std::string d = dir;
    // Root may search a directory of mode 0700 whatever its owner, so the call is made under
    // another user. Changing all three user ids cannot be undone, hence the child process.
    EXPECT_EQ(0, runInChild([d] {
                  CHILD_CHECK(setresuid(SETID_CHILD_UID, SETID_CHILD_UID, SETID_CHILD_UID) == 0);
                  char path[PATH_MAX];
                  CHILD_CHECK(GetProgramPath(ctCLAPI, d.c_str(), "agent", path) == 161);
                  return 0;
              }));
}

TEST(ProgramPathOfOtherClients, LooksInTheProgramsOwnDirectory) {
    const char *programDir = dsGetSystemInfo()->programDir;
    ASSERT_NE(nullptr, programDir);
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate its result; the size passed to it leaves one byte free for this
    // zero.
    exe[n] = '\0';
    std::string self = exe;
    std::string name = self.substr(self.rfind('/') + 1);

    char path[PATH_MAX];
    // The test program itself is there, but it is no set-user-id program.
    EXPECT_EQ(138, GetProgramPath(ctCLBackup, "/nowhere", name.c_str(), path));
    EXPECT_EQ(self, path);
    EXPECT_EQ(160, GetProgramPath(ctCLSpaceMGT, "/nowhere", "vudpux", path));
    EXPECT_EQ(std::string(programDir) + "vudpux", path);
}

} // namespace
