// The directory object over real trees.
#include "fileio/dir_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class DirObject : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/dir_object_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
    }
    // The single quotes suffice because root comes from the template above and contains no quote
    // itself.
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }
    void file(const std::string &rel) { std::ofstream(root + "/" + rel) << "x"; }
    void dir(const std::string &rel) { ASSERT_EQ(0, mkdir((root + "/" + rel).c_str(), 0755)); }
    // lstat looks at the entry itself, so a link counts as present even when its target is gone.
    // The deletion tests need this to tell a removed link from a removed target.
    bool exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    std::string root;
};

TEST_F(DirObject, OpenReadAndClose) {
    JyxpsDir d;
    EXPECT_EQ(RC_DIR_NOT_OPEN, d.ReadDir());
    EXPECT_EQ(RC_DIR_NULL_ARG, d.OpenDir(nullptr));
    // A failure reported by the system gives -1, while misuse of the object, such as a null path
    // or reading before opening, has codes of its own.
    EXPECT_EQ(-1, d.OpenDir((root + "/missing").c_str()));
    file("a");
    ASSERT_EQ(0, d.OpenDir(root.c_str()));
    ASSERT_EQ(0, d.OpenDir(root.c_str())); // the first stream is closed, not leaked
    std::vector<std::string> seen;
    while (d.ReadDir() == 0)
        seen.emplace_back(d.GetCurrentEntryName());
    // Directory order is not defined, so the names are sorted before comparing. The entries "."
    // and ".." are passed through, and callers have to skip them themselves.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<std::string>{".", "..", "a"}), seen);
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    // ReadDir must therefore not take a value left over from an earlier call as its own failure.
    errno = EINVAL; // a stale error number is no read error
    EXPECT_EQ(RC_DIR_END, d.ReadDir());
    EXPECT_EQ(0, d.CloseDir());
    EXPECT_EQ(nullptr, d.GetCurrentEntryName());
}

TEST_F(DirObject, TreeScanBuffersFileNamesOnce) {
    file("a");
    file("b");
    dir("sub");
    file("sub/c");
    ASSERT_EQ(0, symlink(".", (root + "/sub/up").c_str())); // a loop back into the tree
    ASSERT_EQ(0, symlink("nowhere", (root + "/dangling").c_str()));
    JyxpsDir d;
    // An unreadable start gives RC_DIR_NOT_OPEN here, where OpenDir on the same path gives -1.
    EXPECT_EQ(RC_DIR_NOT_OPEN, d.ScanDirTree((root + "/missing").c_str()));
    ASSERT_EQ(0, d.ScanDirTree(root.c_str()));
    std::vector<std::string> names;
    // No size is passed along, so the caller must supply enough room; 256 holds a 255-byte name
    // and its terminator.
    char out[256];
    int rc;
    while ((rc = d.getNextBufferedEntryName(out)) == 0)
        names.emplace_back(out);
    EXPECT_EQ(RC_DIR_END, rc);
    EXPECT_EQ(RC_DIR_END, d.getNextBufferedEntryName(out)); // emptied
    EXPECT_EQ(-1, d.getNextBufferedEntryName(nullptr));
    std::sort(names.begin(), names.end());
    // Names come without their directory: sub/c is listed as "c". The link "up" points at sub
    // itself; following it would list "c" again, and it is not reported as a file. The dangling
    // link is.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "dangling"}), names);
}

TEST_F(DirObject, DeleteTreeRefusesEscapingNamesAndNeverFollowsLinks) {
    dir("outside");
    file("outside/keep");
    dir("victim");
    dir("victim/inner");
    file("victim/inner/f");
    ASSERT_EQ(0, symlink((root + "/outside").c_str(), (root + "/victim/link").c_str()));
    JyxpsDir d;
    // The name must be a single entry below the given directory. An empty name or "." would mean
    // root itself, ".." its parent, and a slash could lead anywhere.
    for (const char *bad : {"", ".", "..", "a/b", "../outside"})
        EXPECT_EQ(RC_DIR_NULL_ARG, d.DeleteDirTree(root.c_str(), bad)) << bad;
    EXPECT_EQ(RC_DIR_NULL_ARG, d.DeleteDirTree(nullptr, "victim"));
    EXPECT_EQ(-1, d.DeleteDirTree((root + "/missing").c_str(), "victim"));
    EXPECT_EQ(0, d.DeleteDirTree(root.c_str(), "victim"));
    EXPECT_FALSE(exists(root + "/victim"));
    EXPECT_TRUE(exists(root + "/outside/keep")); // the link went, not its target
    // A link as the named entry is removed itself.
    ASSERT_EQ(0, symlink((root + "/outside").c_str(), (root + "/alias").c_str()));
    EXPECT_EQ(0, d.DeleteDirTree(root.c_str(), "alias"));
    EXPECT_FALSE(exists(root + "/alias"));
    EXPECT_TRUE(exists(root + "/outside/keep"));
}

TEST_F(DirObject, MakeDir) {
    JyxpsDir d;
    EXPECT_EQ(RC_DIR_NULL_ARG, d.MakeDir(nullptr, 0755));
    EXPECT_EQ(0, d.MakeDir((root + "/new").c_str(), 0700));
    struct stat st;
    ASSERT_EQ(0, stat((root + "/new").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Success means that something exists at the path, not that it was created or is a directory.
    // A caller that needs a directory has to check for one.
    EXPECT_EQ(0, d.MakeDir((root + "/new").c_str(), 0700));
    file("regular");
    EXPECT_EQ(0, d.MakeDir((root + "/regular").c_str(), 0700)); // anything there counts
    // Just the last component is created, so a path whose parent does not exist fails.
    EXPECT_EQ(-1, d.MakeDir((root + "/no/parent").c_str(), 0700));
}

// Fills in the file operations with stubs that return 0, so that the name handling of the base
// class can be tested without a real file. setOpen writes the open flag directly because Open here
// leaves it alone.
class NamedFile : public JyxcgFile {
public:
    using JyxcgFile::JyxcgFile;
    void setOpen(int open) { bOpen = open; }
    int Open(AccessMode, OpenMode, int, ShareMode) override { return 0; }
    int Close() override { return 0; }
    int Delete() override { return 0; }
    int TruncateOpenedExLockedFile(int64_t) override { return 0; }
    int Write(const void *, int, int *) override { return 0; }
    int Read(void *, int, int *) override { return 0; }
    int Lseek(int64_t, Whence) override { return 0; }
    int Fsync() override { return 0; }
    int Link(const char *) override { return 0; }
    int Unlink() override { return 0; }
    int LockOpenedFile(WaitType, LockType, int64_t) override { return 0; }
    int Unlock() override { return 0; }
    int QueryLock(LockType, int64_t) override { return 0; }
    int ChangeFileStat(int) override { return 0; }
    int SetCloseOnExec() override { return 0; }
    int GetSize(int64_t *) override { return 0; }
};

TEST(FileNameBase, RenameOnlyWhileClosed) {
    NamedFile f("/a/b");
    EXPECT_STREQ("/a/b", f.GetName());
    // The refusal must leave the old name in place, so the name is read again before the flag is
    // cleared and the same rename succeeds.
    f.setOpen(1);
    EXPECT_EQ(RC_FILE_IS_OPEN, f.NewName("/c"));
    EXPECT_STREQ("/a/b", f.GetName());
    f.setOpen(0);
    EXPECT_EQ(0, f.NewName("/c"));
    EXPECT_STREQ("/c", f.GetName());
}

} // namespace
