#include "session/process_identity.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "testing/setid_child.h"

namespace {

// Programs in a temporary directory: "bin1" holds a non-executable "tool",
// "bin2" an executable one.
class WhoAmI : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/whoami_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        for (const char *d : {"/bin1", "/bin2"})
            ASSERT_EQ(0, mkdir((dir + d).c_str(), 0755));
        make(dir + "/bin1/tool", 0644);
        make(dir + "/bin2/tool", 0755);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    static void make(const std::string &path, mode_t mode) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(2, write(fd, "#!", 2));
        close(fd);
        ASSERT_EQ(0, chmod(path.c_str(), mode));
    }
    // psWhoAmI in a child with the given PATH and working directory; the
    // resolved path (or "rc=N").
    std::string resolve(const char *name, const std::string &path, const std::string &cwd) {
        int fds[2];
        if (pipe(fds) != 0)
            return "pipe";
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            setenv("PATH", path.c_str(), 1);
            if (chdir(cwd.c_str()) != 0)
                _exit(1);
            char *out = nullptr;
            int rc = psWhoAmI(name, &out);
            std::string text = rc == 0 ? (out ? out : "(untouched)") : "rc=" + std::to_string(rc);
            (void)!write(fds[1], text.data(), text.size());
            _exit(0);
        }
        close(fds[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        return text;
    }
    std::string dir;
};

TEST_F(WhoAmI, ResolvesTheProgramsAbsolutePath) {
    const std::string path = dir + "/bin1:" + dir + "/bin2";
    struct Case {
        const char *name;
        std::string pathVar, cwd, expected;
    } cases[] = {
        // A bare name: the first directory with an executable file.
        {"tool", path, "/", dir + "/bin2/tool"},
        {"tool", dir + "/bin1", "/", "rc=-1"}, // only a non-executable one
        {"missing", path, "/", "rc=-1"},
        // An empty element stands for the current directory.
        {"tool", ":" + dir + "/bin1", dir + "/bin2", dir + "/bin2/./tool"},
        // A name with "/" as it is, relative ones after the working directory.
        {"bin2/tool", "/nowhere", dir, dir + "/bin2/tool"},
        {"./tool", "/nowhere", dir + "/bin2", dir + "/bin2/./tool"},
        {"bin1/tool", path, dir, "rc=-1"},
        {"bin1", path, dir, "rc=-1"}, // a directory
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, resolve(c.name, c.pathVar, c.cwd)) << c.name << " " << c.pathVar;
    std::string abs = dir + "/bin2/tool";
    EXPECT_EQ(abs, resolve(abs.c_str(), "", "/"));
}

TEST_F(WhoAmI, EmptyNameLeavesTheOutputAlone) {
    char marker[] = "marker";
    char *out = marker;
    EXPECT_EQ(0, psWhoAmI("", &out));
    EXPECT_EQ(marker, out);
    EXPECT_EQ(0, psWhoAmI(nullptr, &out));
    EXPECT_EQ(marker, out);

    std::string abs = dir + "/bin2/tool";
    ASSERT_EQ(0, psWhoAmI(abs.c_str(), &out));
    EXPECT_EQ(abs, out);
    EXPECT_EQ(0, VUD_FREE(out)); // a guarded copy
}

// A set-id program takes its path from the kernel, not from argv[0] or PATH.
TEST(WhoAmISetId, TakesTheKernelsPathOfTheExecutable) {
    if (inSetIdChild()) {
        ASSERT_NE(0u, getauxval(AT_SECURE));
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        exe[n] = '\0';
        char *out = nullptr;
        ASSERT_EQ(0, psWhoAmI("/bin/sh", &out));
        EXPECT_STREQ(exe, out);
        VUD_FREE(out);
        ASSERT_EQ(0, psWhoAmI("sh", &out));
        EXPECT_STREQ(exe, out);
        VUD_FREE(out);
        return;
    }
    int rc = runAsSetIdChild("WhoAmISetId.TakesTheKernelsPathOfTheExecutable", {{"PATH", "/bin"}});
    if (rc == -1)
        GTEST_SKIP() << "needs root to run a set-user-id copy of the test";
    EXPECT_EQ(0, rc);
}

// ---------------------------------------------------------------------------
// Permission record

class PermRecord : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make files of other owners";
        char tmpl[] = "/tmp/perm_record_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    }
    void TearDown() override {
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            ASSERT_EQ(0, system(cmd.c_str()));
        }
    }
    std::string make(const char *name, mode_t mode, uid_t owner) {
        std::string p = dir + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(0, chown(p.c_str(), owner, 0));
        EXPECT_EQ(0, chmod(p.c_str(), mode));
        return p;
    }
    std::string dir;
};

TEST_F(PermRecord, IdsOnlyWithoutAPath) {
    psPermRecord_t *rec = psExtPConstructor(nullptr);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(getuid(), rec->realUid);
    EXPECT_EQ(geteuid(), rec->effUid);
    EXPECT_EQ(getgid(), rec->realGid);
    EXPECT_EQ(getegid(), rec->effGid);
    EXPECT_EQ(0, rec->dropped);
    EXPECT_EQ(0, rec->pswdAuthorized);
    EXPECT_EQ(0, VUD_FREE(rec));
    char empty[] = "";
    rec = psExtPConstructor(empty);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(0, rec->dropped);
    VUD_FREE(rec);
}

TEST_F(PermRecord, RootProgramIsAuthorisedAndPathBecomesItsDirectory) {
    std::string prog = make("prog", 0755, 0);
    std::string text = prog;
    psPermRecord_t *rec = psExtPConstructor(text.data());
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(dir + "/", text.c_str());
    EXPECT_EQ(1, rec->pswdAuthorized);
    EXPECT_EQ(0, rec->needSwitch);
    EXPECT_EQ(0, rec->setUid);
    EXPECT_EQ(1, rec->dropped);
    EXPECT_EQ(0u, geteuid()); // root's effective id is its real id
    VUD_FREE(rec);
}

TEST_F(PermRecord, SetUidRootProgramRunByAUser) {
    std::string prog = make("prog", 04755, 0);
    EXPECT_EQ(0, runInChild([prog] {
                  CHILD_CHECK(setresuid(SETID_CHILD_UID, 0, 0) == 0);
                  std::string text = prog;
                  psPermRecord_t *rec = psExtPConstructor(text.data());
                  CHILD_CHECK(rec != nullptr);
                  CHILD_CHECK(rec->realUid == SETID_CHILD_UID && rec->effUid == 0);
                  CHILD_CHECK(rec->ownerUid == 0 && rec->setUid == 1);
                  CHILD_CHECK(rec->pswdAuthorized == 0 && rec->needSwitch == 1);
                  CHILD_CHECK(rec->dropped == 1);
                  uid_t r, e, s;
                  CHILD_CHECK(getresuid(&r, &e, &s) == 0);
                  CHILD_CHECK(r == SETID_CHILD_UID && e == SETID_CHILD_UID && s == 0);
                  return 0;
              }));
}

TEST_F(PermRecord, PlainUserProgram) {
    std::string prog = make("prog", 0755, SETID_CHILD_UID);
    EXPECT_EQ(0, runInChild([prog] {
                  CHILD_CHECK(setresuid(SETID_CHILD_UID, SETID_CHILD_UID, SETID_CHILD_UID) == 0);
                  std::string text = prog;
                  psPermRecord_t *rec = psExtPConstructor(text.data());
                  CHILD_CHECK(rec != nullptr);
                  CHILD_CHECK(rec->setUid == 0 && rec->pswdAuthorized == 0);
                  CHILD_CHECK(rec->needSwitch == 0);
                  return 0;
              }));
}

TEST_F(PermRecord, NoRegularFileRecordsTheProcessIdsAndDropsNothing) {
    EXPECT_EQ(0, runInChild([this] {
                  CHILD_CHECK(setresuid(SETID_CHILD_UID, 0, 0) == 0);
                  std::string text = dir; // a directory
                  psPermRecord_t *rec = psExtPConstructor(text.data());
                  CHILD_CHECK(rec != nullptr);
                  CHILD_CHECK(rec->setUid == 1 && rec->ownerUid == 0);
                  CHILD_CHECK(rec->pswdAuthorized == 1); // effective user id 0
                  CHILD_CHECK(rec->dropped == 0);
                  CHILD_CHECK(geteuid() == 0);
                  CHILD_CHECK(text == dir);
                  return 0;
              }));
}

} // namespace
