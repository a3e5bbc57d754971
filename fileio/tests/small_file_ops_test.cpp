// Small file operations, fixed platform answers and directory paths.
#include "fileio/small_file_ops.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fileio/build_path.h"
#include "fileio/file_attrib.h"
#include "fileio/file_exists.h"
#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "fileio/net_attrib.h"

namespace {

// Gives each test an empty directory of its own and removes it with all its contents afterwards.
// isDir follows symbolic links and answers false for a missing path.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // This must be a writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/small_ops_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    bool isDir(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    std::string dir;
};

TEST_F(TempDir, FileExistsReadableDeniedMissing) {
    std::ofstream(dir + "/f") << "x";
    int code = -1;
    EXPECT_EQ(1, fioFileExists((dir + "/f").c_str(), &code));
    EXPECT_EQ(0, code);
    // A missing name, a path below a regular file and an empty path all count as not there, with
    // the same code.
    for (const std::string &p : {dir + "/missing", dir + "/f/below", std::string()}) {
        EXPECT_EQ(0, fioFileExists(p.c_str(), &code)) << p;
        EXPECT_EQ(104, code) << p;
    }
    // A null path is answered with 0, and the code pointer may be null as well.
    EXPECT_EQ(0, fioFileExists(nullptr, nullptr));
    // Mode 0000 as another user: there, but not readable.
    ASSERT_EQ(0, chmod((dir + "/f").c_str(), 0));
    // Root is needed to change the user id, but root can also read a file of mode 0000, so the
    // check itself has to run under another id.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to test as another user";
    // mkdtemp makes the directory with mode 0700, which would stop the other user before the file
    // is reached.
    ASSERT_EQ(0, chmod(dir.c_str(), 0755)); // searchable for the other user
    // The ids are dropped in a child so that the test process stays root for the cleanup and for
    // later tests.
    pid_t child = fork();
    if (child == 0) {
        // The group has to change first: after setuid the process may no longer change it. Exit
        // code 90 tells a failure here from a wrong answer, which exits with 1.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        int c = -1;
        int r = fioFileExists((dir + "/f").c_str(), &c);
        // _exit ends the child without running the exit handlers and stream flushes it inherited
        // from the test process.
        _exit(r == 1 && c == 106 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(TempDir, MkDirPathCreatesTheMissingDirectories) {
    ASSERT_EQ(0, mkdir((dir + "/a").c_str(), 0755));
    // The directories made are those of the second part, "/a/b/c". The first of them exists
    // already and must be accepted.
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "/a/b/c", "/file");
    char failing[FIO_FAILING_PATH_SIZE] = {};
    EXPECT_EQ(0, fioMkDirPath(spec, failing));
    EXPECT_TRUE(isDir(dir + "/a/b"));
    EXPECT_TRUE(isDir(dir + "/a/b/c"));
    EXPECT_EQ(0, fioMkDirPath(spec, failing)); // all there now
    fmDeleteFileSpec(spec);

    // A regular file on the way.
    std::ofstream(dir + "/plain") << "x";
    spec = fmNewFileSpec(dir.c_str(), "/plain/b/c", "");
    EXPECT_EQ(126, fioMkDirPath(spec, failing));
    // The path reported is the component in the way, not the full path that was asked for.
    EXPECT_EQ(dir + "/plain", failing);
    fmDeleteFileSpec(spec);

    // Too long, and a component over 255 bytes.
    spec = fmNewFileSpec(dir.c_str(), ("/" + std::string(1100, 'x')).c_str(), "");
    EXPECT_EQ(128, fioMkDirPath(spec, failing));
    fmDeleteFileSpec(spec);
    spec = fmNewFileSpec(dir.c_str(), ("/" + std::string(300, 'y') + "/z").c_str(), "");
    EXPECT_EQ(119, fioMkDirPath(spec, failing));
    fmDeleteFileSpec(spec);

    // Names that would leave the file space are refused, nothing is made.
    for (const char *hl : {"/a/../../escape", "/a//b", "/.."}) {
        // The check works on the names as written: an empty component, as in "/a//b", is refused
        // like a "..".
        spec = fmNewFileSpec(dir.c_str(), hl, "/f");
        EXPECT_EQ(109, fioMkDirPath(spec, failing)) << hl;
        fmDeleteFileSpec(spec);
    }
    EXPECT_FALSE(isDir(dir + "/../escape"));
    // For a directory object the last part becomes a directory too, so a ".." there has to be
    // refused as well.
    spec = fmNewFileSpec(dir.c_str(), "/r", "/..");
    Attrib dirAttrib{};
    dirAttrib.attrFlags = ATTRIB_KIND_DIR;
    EXPECT_EQ(109, fioMkRestorePath(spec, &dirAttrib));
    fmDeleteFileSpec(spec);

    // The file-space root is never made.
    spec = fmNewFileSpec(dir.c_str(), "", "");
    EXPECT_EQ(0, fioMkDirPath(spec, nullptr));
    fmDeleteFileSpec(spec);
}

// For a file only the directories above it are made; for a directory object its own name is made
// as well. The same spec goes through both cases, with the attribute flags making the difference.
TEST_F(TempDir, MkRestorePathMakesTheDirectoryOfTheObject) {
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "/r/s", "/file");
    Attrib fileAttrib{};
    fileAttrib.attrFlags = ATTRIB_KIND_FILE;
    EXPECT_EQ(0, fioMkRestorePath(spec, &fileAttrib));
    EXPECT_TRUE(isDir(dir + "/r/s"));
    EXPECT_FALSE(isDir(dir + "/r/s/file"));
    Attrib dirAttrib{};
    dirAttrib.attrFlags = ATTRIB_KIND_DIR;
    EXPECT_EQ(0, fioMkRestorePath(spec, &dirAttrib));
    EXPECT_TRUE(isDir(dir + "/r/s/file"));
    // Existing now: the attribute read's result.
    EXPECT_EQ(0, fioMkRestorePath(spec, &dirAttrib));
    fmDeleteFileSpec(spec);
}

// fioBuildPath makes all missing levels and accepts a directory that exists. fioMakeDirectory
// makes one level only: an existing directory gives 108, a missing parent 104.
TEST_F(TempDir, BuildPathAndMakeDirectory) {
    EXPECT_EQ(-1, fioBuildPath(""));
    EXPECT_EQ(-1, fioBuildPath(nullptr));
    EXPECT_EQ(0, fioBuildPath((dir + "/x/y/z/").c_str()));
    EXPECT_TRUE(isDir(dir + "/x/y/z"));
    EXPECT_EQ(0, fioBuildPath((dir + "/x/y").c_str())); // an existing directory is fine
    std::ofstream(dir + "/f") << "x";
    EXPECT_EQ(108, fioBuildPath((dir + "/f").c_str()));
    EXPECT_NE(0, fioBuildPath((dir + "/f/sub").c_str()));
    EXPECT_EQ(108, fioMakeDirectory((dir + "/x").c_str(), 0));
    EXPECT_EQ(104, fioMakeDirectory((dir + "/none/x").c_str(), 0));
}

// The order is the reverse of strcmp: "abd" against "abc" is negative. Two null names give 1, not
// 0, so a null never equals anything. With caseFlag 0 upper and lower case compare equal.
TEST(SmallOps, CompareNamesAndStartKey) {
    struct Case {
        const char *a, *b;
        int caseFlag;
        int sign;
    } cases[] = {
        {"abc", nullptr, 1, 1}, {nullptr, nullptr, 1, 1}, {nullptr, "abc", 1, -1},
        {"abc", "abc", 1, 0},   {"abc", "ABC", 1, -1},    {"abc", "ABC", 0, 0},
        {"abd", "abc", 0, -1},
    };
    for (const Case &c : cases) {
        int r = fioCmpObjectName(nullptr, c.a, c.b, nullptr, nullptr, 0, c.caseFlag);
        // Only the sign is compared, so the size of the result is left open.
        EXPECT_EQ(c.sign, r < 0 ? -1 : r > 0 ? 1 : 0)
            << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
    }
    char key[FIO_START_KEY_SIZE];
    ASSERT_EQ(0, fioStartKey(key));
    char host[256];
    gethostname(host, sizeof host);
    // A host name longer than the key is cut, so the comparison stops one short of the key size.
    EXPECT_EQ(0, strncmp(host, key, FIO_START_KEY_SIZE - 1));
    EXPECT_EQ(0, IsVirtual(nullptr));
    EXPECT_EQ(0, IsVirtual("/not/a/vmp"));
}

TEST(SmallOps, SpecialFileSystemsAndFixedAnswers) {
    fileSpec_t *proc = fmNewFileSpec("/proc", "/self", "/status");
    EXPECT_EQ(196, fioCheckIsSpecialFS(proc));
    fmDeleteFileSpec(proc);
    fileSpec_t *tmp = fmNewFileSpec("/tmp", "", "/x");
    EXPECT_EQ(0, fioCheckIsSpecialFS(tmp));
    EXPECT_EQ(906, fioGetObjectAttrib(tmp, nullptr));
    EXPECT_EQ(906, fioSetGroupAttrib(tmp, nullptr));
    EXPECT_EQ(906, fioResetArchiveAttribute(nullptr, tmp));
    EXPECT_EQ(126, fioCheckObjAccess("/tmp", 0, 0));
    EXPECT_EQ(1, fioIsStagingDirSecure());
    EXPECT_EQ(1, fioIsFilesizeSupported(nullptr));
    EXPECT_EQ(2, fioGetNameSpace(nullptr));
    EXPECT_STREQ("", fioGetAltName(nullptr));
    EXPECT_EQ(nullptr, fioObjScanBegin(0, nullptr));
    // Starts at 5 so that the zero below shows the call wrote it.
    int out = 5;
    EXPECT_EQ(0, getDfsMountPoint("/x", nullptr, nullptr, &out));
    EXPECT_EQ(0, out);
    Attrib a{};
    EXPECT_EQ(0, fioSkipOsEncryptedFile(&a, tmp));
    fmDeleteFileSpec(tmp);
}

TEST_F(TempDir, StdioWrapperAndPrefixExpansion) {
    fioStruct f{};
    EXPECT_EQ(-1, fioFopen((dir + "/no/file").c_str(), "r", &f));
    ASSERT_EQ(0, fioFopen((dir + "/f").c_str(), "w+", &f));
    EXPECT_GE(fioFputs(&f, "line\n"), 0);
    // The result counts the whole buffer as one item, so three bytes give 1, and the read below
    // does the same.
    EXPECT_EQ(1, fioFwrite(&f, "abc", 3));
    EXPECT_EQ(0, fioFflush(&f));
    // A stream open for update needs a flush or a seek between writing and reading; the seek also
    // goes back to the first line.
    EXPECT_EQ(0, fioFseek(&f, 0, SEEK_SET));
    char buf[16];
    EXPECT_EQ(buf, fioFgets(&f, sizeof buf, buf));
    EXPECT_STREQ("line\n", buf);
    EXPECT_EQ(1, fioFread(&f, buf, 3));
    EXPECT_EQ(0, fioFread(&f, buf, 1)); // past the end
    EXPECT_EQ(0, fioFclose(&f));

    char cwdBefore[PATH_MAX], cwdAfter[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwdBefore, sizeof cwdBefore));
    // The marker text shows that a path without the "/:/" prefix leaves the output alone. The
    // working directory is compared because an expansion must not leave the process somewhere
    // else.
    char out[PATH_MAX] = "untouched";
    EXPECT_EQ(0, fioFileSpaceExpand("/plain/path", out));
    EXPECT_STREQ("untouched", out);
    EXPECT_EQ(0, fioFileSpaceExpand("/:/no-such-prefix-here", out));
    ASSERT_NE(nullptr, getcwd(cwdAfter, sizeof cwdAfter));
    EXPECT_STREQ(cwdBefore, cwdAfter);
}

} // namespace
