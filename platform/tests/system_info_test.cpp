/*
 * Checks what the program learns about its surroundings: the system description, the process-wide
 * system record, password entries, the host name and local time as text. Expected values come from
 * fake files in a temporary directory or straight from the system calls. The record is filled once
 * and shared by the whole process, so tests that start the program up, change its arguments or
 * lower its privileges run their bodies through runInChild. In those bodies order matters:
 * psInitialization or psCommonInit records arguments, program directory and privileges, and
 * psUnInitialization takes them back.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session/process_identity.h"
#include "testing/guid_sandbox.h"
#include "testing/setid_child.h"

namespace {

// A directory standing for /etc, a fake lsb_release and an issue file.
class OsDescription : public ::testing::Test {
protected:
    // Only the directories are made here. lsb and issue are just names until a test creates the
    // files, and that choice decides which source the description comes from.
    void SetUp() override {
        char tmpl[] = "/tmp/os_desc_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        etc = dir + "/etc";
        ASSERT_EQ(0, mkdir(etc.c_str(), 0755));
        lsb = dir + "/lsb_release";
        issue = etc + "/issue";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    static void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
        // The temporary stream closes at the end of the statement, so the text is complete before
        // the mode is set. A script still open for writing could not be executed.
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), mode);
    }
    // A program that prints output on standard output and noise on standard
    // error.
    void fakeLsb(const std::string &output) {
        // The text goes through a file so that quotes in it reach the reader without the shell
        // interpreting them. The script fails unless its first argument is -ds, and its noise
        // would spoil the description if standard error were read too.
        writeFile(dir + "/lsb_output", output);
        writeFile(lsb,
                  "#!/bin/sh\n[ \"$1\" = -ds ] || exit 1\necho noise >&2\ncat '" + dir +
                      "/lsb_output'\n",
                  0755);
    }
    std::string describe() {
        char out[64];
        // The filler leaves no zero byte behind, so the returned string is right only if
        // psFindOsDescription terminates the text itself.
        memset(out, 'x', sizeof out);
        psFindOsDescription(lsb.c_str(), etc.c_str(), issue.c_str(), out);
        return out;
    }
    std::string dir, etc, lsb, issue;
};

TEST_F(OsDescription, LsbReleaseTextBetweenItsQuotes) {
    fakeLsb("\"Example Linux 12.1 (stable)\"\n");
    // Present but unused: a working lsb_release comes before the release files.
    writeFile(etc + "/example-release", "Not this one\n");
    EXPECT_EQ("Example Linux 12.1 (stable)", describe());
    fakeLsb("Unquoted Linux\n");
    EXPECT_EQ("Unquoted Linux", describe());
}

TEST_F(OsDescription, ReleaseFileWhenLsbReleaseIsMissingOrNotExecutable) {
    // Without an execute bit the script cannot be run, not even by root, so "Never" must not
    // appear.
    writeFile(lsb, "#!/bin/sh\necho Never\n", 0644);
    // lsb-release is passed over although its name has the right ending, and os-release.bak lacks
    // that ending. That leaves example-release, of which only the first line counts.
    writeFile(etc + "/lsb-release", "DISTRIB_ID=Ignored\n");
    writeFile(etc + "/os-release.bak", "Not a release file name\n");
    writeFile(etc + "/example-release", "Example Release 3.0\nsecond line\n");
    EXPECT_EQ("Example Release 3.0", describe());
}

// With no lsb_release program and no usable release file, the issue text is taken. Leading blank
// space and "Welcome to " in any case are dropped, and the text ends at the first backslash or
// line end: "Plain Linux 1.0 \n \l" gives "Plain Linux 1.0 " with its last space kept.
TEST_F(OsDescription, IssueWithoutWelcomeAndGettyEscapes) {
    writeFile(etc + "/lsb-release", "DISTRIB_ID=Ignored\n");
    struct Case {
        const char *issue, *description;
    } cases[] = {
        {"Welcome to Example OS \\l\n", "Example OS "},
        {"\n\t  WELCOME TO Other OS\nsecond line\n", "Other OS"},
        {"Plain Linux 1.0 \\n \\l\n\n", "Plain Linux 1.0 "},
    };
    for (const Case &c : cases) {
        writeFile(issue, c.issue);
        EXPECT_EQ(c.description, describe()) << c.issue;
    }
}

TEST_F(OsDescription, LinuxWhenNothingElseIsThereAndLongTextsAreCut) {
    EXPECT_EQ("Linux", describe());
    // The caller's buffer has 64 bytes, so 63 of the 100 characters fit before the terminator.
    writeFile(issue, std::string(100, 'a') + "\n");
    EXPECT_EQ(std::string(63, 'a'), describe());
}

// The description the program started ahead gives is the one found when
// asked, in the process that started it and in one forked from it before
// it ended (which runs it again: its parent's output is the parent's).
// In a process of its own, whose description is not known yet.
TEST(SystemInfoDeathTest, DescriptionStartedAheadIsTheOneFoundWhenAsked) {
    // This style runs the test program afresh for the statement instead of only forking it. A
    // plain fork would inherit a description already found by an earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 3 is the forked child's wrong answer, which the parent turns into 4; 5 means the
    // parent's own answer was wrong or changed after the second start.
    EXPECT_EXIT(
        {
            char expected[64];
            psFindOsDescription("/usr/bin/lsb_release", "/etc", "/etc/issue", expected);
            psStartOsDescription();
            pid_t child = fork();
            if (child == 0)
                _exit(strcmp(dsOsDescription(), expected) == 0 ? 0 : 3);
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            const bool mine = strcmp(dsOsDescription(), expected) == 0;
            // Kept: a second start runs nothing, the answer stays.
            psStartOsDescription();
            const bool kept = strcmp(dsOsDescription(), expected) == 0;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                _exit(4);
            _exit(mine && kept ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SystemInfo, FilledOnceWithLevelIdentifierAndProgramDirectory) {
    dsSystemInfo_t *info = dsGetSystemInfo();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(info, dsGetSystemInfo());

    struct utsname uts;
    ASSERT_EQ(0, uname(&uts));
    // At most nine characters of the kernel release are kept, so "6.1.0-18-amd64" would give
    // "6.1.0-18-".
    EXPECT_EQ(std::string(uts.release).substr(0, 9), info->osLevel);
    EXPECT_GT(strlen(dsOsDescription()), 0u);
    EXPECT_EQ(dsOsDescription(), info->osDescription);
    EXPECT_EQ(0, info->expandCellPrefixes[0]);
    EXPECT_EQ(0, info->expandCellPrefixes[1]);

    // The identifier is the one the GUID file holds.
    ASSERT_EQ(0, info->machineIdStatus);
    unsigned char fromFile[GUID_LEN];
    ASSERT_EQ(0, psReadGuid(fromFile));
    EXPECT_EQ(0, memcmp(fromFile, info->machineId, GUID_LEN));

    ASSERT_NE(nullptr, info->privileges);
    EXPECT_EQ(getuid(), info->privileges->realUid);
    // Asking for the record notes the user ids but lowers nothing; dropped becomes 1 only after a
    // start-up call, as the next tests show.
    EXPECT_EQ(0, info->privileges->dropped);

    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    *(strrchr(exe, '/') + 1) = '\0';
    ASSERT_NE(nullptr, info->programDir);
    // The directory keeps its final slash: /usr/bin/prog gives /usr/bin/.
    EXPECT_STREQ(exe, info->programDir);
}

TEST(SystemInfo, StartUpRecordsArgumentsPathAndPrivileges) {
    EXPECT_EQ(0, runInChild([] {
                  char exe[PATH_MAX];
                  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
                  CHILD_CHECK(n > 0);
                  exe[n] = '\0';
                  std::string dir(exe, strrchr(exe, '/') + 1);
                  char arg1[] = "--flag";
                  // psInitialization gets no count, so it has to find argc = 2 by walking to the
                  // null entry.
                  char *argv[] = {exe, arg1, nullptr};

                  CHILD_CHECK(psInitialization(argv) == 0);
                  dsSystemInfo_t *info = dsGetSystemInfo();
                  CHILD_CHECK(info->argc == 2);
                  // The same pointer, not a copy: the caller's array must live as long as the
                  // record refers to it.
                  CHILD_CHECK(info->argv == argv);
                  CHILD_CHECK(info->programDir != nullptr && dir == info->programDir);
                  CHILD_CHECK(info->privileges != nullptr);
                  CHILD_CHECK(info->privileges->dropped == 1);
                  CHILD_CHECK(strcmp(argv[0], exe) == 0); // the caller's text stays whole

                  // A path that cannot be resolved keeps what was there.
                  psPermRecord_t *before = info->privileges;
                  char missing[] = "/nonexistent/program";
                  char *bad[] = {missing, nullptr};
                  CHILD_CHECK(psInitialization(bad) == -1);
                  CHILD_CHECK(info->privileges == before);

                  // Arguments already known: psCommonInit does nothing.
                  dsInitInfo init{1, bad};
                  // The next test shows that this kind of block gives -1 when no arguments are
                  // known. The 0 here means it was not looked at, so the failed psInitialization
                  // had already recorded bad.
                  CHILD_CHECK(psCommonInit(&init) == 0);
                  CHILD_CHECK(info->argv == bad);

                  psUnInitialization();
                  CHILD_CHECK(info->programDir == nullptr);
                  CHILD_CHECK(info->privileges == nullptr);
                  return 0;
              }));
}

TEST(SystemInfo, CommonInitTakesArgumentsFromTheStartUpBlock) {
    EXPECT_EQ(0, runInChild([] {
                  char exe[PATH_MAX];
                  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
                  CHILD_CHECK(n > 0);
                  exe[n] = '\0';
                  char *argv[] = {exe, nullptr};
                  dsInitInfo init{1, argv};
                  dsSystemInfo_t *info = dsGetSystemInfo();
                  CHILD_CHECK(psCommonInit(&init) == 0);
                  CHILD_CHECK(info->argc == 1 && info->argv == argv);
                  CHILD_CHECK(info->privileges && info->privileges->dropped == 1);
                  return 0;
              }));
    // A separate child, because arguments recorded by the first one would make psCommonInit return
    // 0 without trying the path.
    EXPECT_EQ(0, runInChild([] {
                  char missing[] = "/nonexistent/program";
                  char *argv[] = {missing, nullptr};
                  dsInitInfo init{1, argv};
                  dsSystemInfo_t *info = dsGetSystemInfo();
                  psPermRecord_t *before = info->privileges;
                  CHILD_CHECK(psCommonInit(&init) == -1);
                  CHILD_CHECK(info->privileges == before); // no record without a path
                  return 0;
              }));
}

TEST(SystemInfo, StartUpOfASetUidProgramLowersTheEffectiveUserId) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/sysinfo_setuid_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    // mkdtemp creates the directory with mode 0700, which would keep out any user but its owner.
    ASSERT_EQ(0, chmod(tmpl, 0755)); // the real user must reach the program
    std::string prog = std::string(tmpl) + "/prog";
    std::ofstream(prog) << "#!/bin/sh\n";
    // 04000 is the set-user-ID bit; with root as the file's owner it marks a program that runs
    // with effective user id 0.
    ASSERT_EQ(0, chmod(prog.c_str(), 04755));
    EXPECT_EQ(0, runInChild([prog] {
                  // Real id ordinary, effective and saved id 0: the state in which the kernel
                  // starts a set-user-ID root program. The saved 0 is what later allows the
                  // effective id to return.
                  CHILD_CHECK(setresuid(SETID_CHILD_UID, 0, 0) == 0);
                  std::string arg = prog;
                  char *argv[] = {arg.data(), nullptr};
                  CHILD_CHECK(psInitialization(argv) == 0);
                  CHILD_CHECK(geteuid() == SETID_CHILD_UID);
                  psPermRecord_t *rec = dsGetSystemInfo()->privileges;
                  CHILD_CHECK(rec->effUid == 0 && rec->needSwitch == 1);
                  psUnInitialization(); // takes the effective user id back
                  CHILD_CHECK(geteuid() == 0);
                  return 0;
              }));
    unlink(prog.c_str());
    rmdir(tmpl);
}

TEST(UserInfo, EntriesOfThePasswordDatabase) {
    struct passwd *root = getpwuid(0);
    ASSERT_NE(nullptr, root);
    std::string name = root->pw_name, home = root->pw_dir, shell = root->pw_shell;

    // The u suffix selects the lookup by id; a plain 0 could also convert to the null name pointer
    // of the other overload.
    osUserInfo_t *byId = psGetUserInfo(0u);
    ASSERT_NE(nullptr, byId);
    EXPECT_EQ(name, byId->name);
    EXPECT_EQ(home, byId->homeDir);
    EXPECT_EQ(shell, byId->shell);
    EXPECT_EQ(0u, byId->uid);
    EXPECT_EQ(root->pw_gid, byId->gid);
    // Each entry found is the caller's to release, and the null given for an unknown user may be
    // passed as well.
    psFreeUserInfo(byId);

    osUserInfo_t *byName = psGetUserInfo(name.c_str());
    ASSERT_NE(nullptr, byName);
    EXPECT_EQ(0u, byName->uid);
    psFreeUserInfo(byName);

    EXPECT_EQ(nullptr, psGetUserInfo("no-such-user-here"));
    // Too large for a signed 32-bit number, so the id has to stay unsigned on its way to the
    // lookup.
    EXPECT_EQ(nullptr, psGetUserInfo(4000000000u));
    psFreeUserInfo(nullptr);
}

TEST(HostName, IsTheSystemsHostName) {
    // The zero fill and the byte held back keep the name terminated, since gethostname need not
    // terminate a name it cuts.
    char expected[PS_HOST_NAME_SIZE] = {};
    ASSERT_EQ(0, gethostname(expected, sizeof expected - 1));
    char out[PS_HOST_NAME_SIZE];
    psGetComputerName(out);
    EXPECT_STREQ(expected, out);
}

} // namespace

namespace {

TEST(DateTimeText, LocalTimeInTheDisplayForm) {
    const char *old = getenv("TZ");
    // Copied because setenv may invalidate the text getenv points to. The zone is put back before
    // the final comparison, so later tests see the old one even if it fails.
    std::string saved = old ? old : "";
    // In this notation a positive offset lies west of UTC, so second 0, midnight on 1 January
    // 1970, becomes 22:00 on the day before.
    setenv("TZ", "XYZ+2", 1); // two hours behind UTC
    tzset();
    long t = 0;
    char out[64];
    EXPECT_EQ(out, psDateTimeToString(&t, out));
    std::string text = out;
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ("12/31/1969 22:00:00", text);
}

} // namespace
