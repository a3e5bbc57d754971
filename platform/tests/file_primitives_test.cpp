/*
 * Tests wrappers around the system's file calls against real files, locks and links, and the
 * mapping of errno numbers to return codes on which many of them rest. The mapping comes first, as
 * tables of number, operation and expected code; later tests provoke real errors and expect the
 * codes from those tables. Wrappers that pass the raw system result on are checked for -1 instead,
 * some with errno. The lock test needs a second process, which LockHolder keeps alive through two
 * pipes. Functions with fixed results on this platform are pinned down at the end.
 */
#include "platform/file_primitives.h"

#include "messages/trace.h"
#include "platform/tests/file_test_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Sets the test flag CONTINUEWITHUNKNOWNRC for one scope.
class ContinueWithUnknownRc {
public:
    // The flag is copied into saved before the body changes it, so the destructor can put back set
    // and number together.
    explicit ContinueWithUnknownRc(int number = 0) : saved(TEST_CONTINUEWITHUNKNOWNRC) {
        TEST_CONTINUEWITHUNKNOWNRC.set = 1;
        TEST_CONTINUEWITHUNKNOWNRC.number = number;
    }
    ~ContinueWithUnknownRc() { TEST_CONTINUEWITHUNKNOWNRC = saved; }

private:
    TestFlag saved;
};

// The operation belongs to the key because one number can mean different codes: 9 gives 104 for
// read but 131 for unlink.
struct ErrnoCase {
    int err;
    const char *operation;
    int rc;
};

TEST(TransErrno, MapsEveryListedNumberAndTheUnlistedTo131) {
    const ErrnoCase cases[] = {
        {0, "unlink", 0},
        {1, "unlink", 106},
        {2, "unlink", 104},
        {5, "unlink", 164},
        {7, "unlink", 102},
        {11, "unlink", 112},
        {12, "unlink", 102},
        {13, "unlink", 106},
        {17, "unlink", 108},
        {19, "unlink", 104},
        {20, "unlink", 106},
        {21, "unlink", 106},
        {23, "unlink", 164},
        {24, "unlink", 164},
        {26, "unlink", 116},
        {27, "unlink", 166},
        {28, "unlink", 111},
        {30, "unlink", 158},
        {36, "unlink", 119},
        {39, "unlink", 164},
        {40, "unlink", 118},
        {45, "unlink", 106},
        {66, "unlink", 163},
        {110, "unlink", 106},
        {112, "unlink", 164},
        {113, "unlink", 164},
        {116, "unlink", 171},
        // Unlisted numbers, the ends of the table and numbers outside it.
        {3, "unlink", 131},
        {22, "unlink", 131},
        {95, "unlink", 131},
        {170, "unlink", 131},
        {171, "unlink", 131},
        {500, "unlink", 131},
        {-1, "unlink", 131},
    };
    for (const auto &c : cases) {
        // Without the test flag both functions agree on these numbers; they part at 75, which
        // TransErrno remaps.
        EXPECT_EQ(c.rc, TransErrno(c.err, c.operation)) << "errno " << c.err;
        EXPECT_EQ(c.rc, psTransErrno(c.err, c.operation)) << "errno " << c.err;
    }
}

TEST(TransErrno, ReadAndWriteHaveTheirOwnCodes) {
    // The special codes need the exact word read or write: readlink, reading and Write with a
    // capital get 131 for number 9, as unlink does. Numbers in the general mapping keep their
    // code, as 5 and 28 show.
    const ErrnoCase cases[] = {
        {2, "read", 104},     {2, "write", 104},   {2, "psFileCreateDir:mkdir", 104},
        {9, "read", 104},     {9, "write", 104},   {9, "unlink", 131},
        {9, "readlink", 131}, {29, "read", 815},   {29, "write", 815},
        {29, "unlink", 131},  {103, "read", 816},  {103, "write", 816},
        {103, "unlink", 131}, {28, "write", 111},  {5, "read", 164},
        {9, "Write", 131},    {9, "reading", 131},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, TransErrno(c.err, c.operation)) << c.operation << " errno " << c.err;
}

TEST(TransErrno, OverflowAndUnknownErrorsDependOnTheTestFlag) {
    // The raw lookup knows no EOVERFLOW; the remapping does.
    EXPECT_EQ(131, psTransErrno(75, "read"));
    EXPECT_EQ(434, TransErrno(75, "read"));
    EXPECT_EQ(434, TransErrno(75, "unlink"));
    EXPECT_EQ(131, TransErrno(500, "unlink"));
    {
        // With the flag set, results that would be 131 become 106, and so does the 434 of
        // EOVERFLOW.
        ContinueWithUnknownRc flag;
        EXPECT_EQ(106, TransErrno(75, "read"));
        EXPECT_EQ(106, TransErrno(500, "unlink"));
        EXPECT_EQ(106, TransErrno(22, "unlink"));
        EXPECT_EQ(106, TransErrno(9, "unlink"));
        // Known results stay.
        EXPECT_EQ(104, TransErrno(2, "unlink"));
        EXPECT_EQ(111, TransErrno(28, "write"));
        EXPECT_EQ(815, TransErrno(29, "read"));
        EXPECT_EQ(0, TransErrno(0, "read"));
    }
    {
        // The number in the flag does not limit it: 95 is turned into 106 although the flag
        // carries 22.
        ContinueWithUnknownRc flag(22);
        EXPECT_EQ(106, TransErrno(22, "unlink"));
        EXPECT_EQ(106, TransErrno(95, "unlink"));
    }
    EXPECT_EQ(131, TransErrno(22, "unlink")) << "the flag is off again";
}

class FilePrimitives : public FileTestDir {};

TEST_F(FilePrimitives, OpenWriteReadClose) {
    std::string p = path("data");
    int unused = -7;
    // The mask is fixed so that 0640 arrives whole (0640 without 022 is still 0640); a mask of 077
    // would make it 0600. It is process-wide, hence put back right after the open.
    mode_t mask = umask(022);
    int fd = psFileOpen(p.c_str(), O_RDWR, 0, O_CREAT | O_EXCL, 0, 0640, &unused);
    umask(mask);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-7, unused) << "the rc argument is not written";
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);

    int rc = -1;
    EXPECT_EQ(5u, psFileWrite(fd, "hello", 5, &rc));
    EXPECT_EQ(0, rc);
    ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
    char buf[16] = {};
    rc = -1;
    EXPECT_EQ(5u, psFileRead(fd, buf, sizeof buf, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_STREQ("hello", buf);
    rc = -1;
    // A failed read returns 0 bytes too, so rc is what tells the end of the file from an error.
    EXPECT_EQ(0u, psFileRead(fd, buf, sizeof buf, &rc)) << "end of file";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, psFileClose(fd));

    // Creating exclusively again fails; a missing file without create fails.
    EXPECT_EQ(-1, psFileOpen(p.c_str(), O_RDWR, 0, O_CREAT | O_EXCL, 0, 0600, nullptr));
    // psFileOpen leaves the reason in errno, unmapped, so errno has to be read before another call
    // can change it.
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, psFileOpen(path("missing").c_str(), O_RDONLY, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(FilePrimitives, ReadAndWriteErrorsAreMapped) {
    int fd = open(path("f").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    int rc = 0;
    EXPECT_EQ(0u, psFileWrite(fd, "x", 1, &rc)) << "read-only descriptor";
    EXPECT_EQ(104, rc);
    close(fd);
    rc = 0;
    char buf[4];
    EXPECT_EQ(0u, psFileRead(fd, buf, sizeof buf, &rc)) << "closed descriptor";
    EXPECT_EQ(104, rc);

    // Each write to /dev/full fails with ENOSPC, number 28, which maps to 111; where the device
    // cannot be opened this part is passed over.
    int full = open("/dev/full", O_WRONLY);
    if (full >= 0) {
        rc = 0;
        EXPECT_EQ(0u, psFileWrite(full, "x", 1, &rc));
        EXPECT_EQ(111, rc);
        close(full);
    }

    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    rc = 0;
    EXPECT_EQ(0u, psFileRead(dirFd, buf, sizeof buf, &rc));
    EXPECT_EQ(106, rc) << "EISDIR";
    close(dirFd);
}

TEST_F(FilePrimitives, WriteOfNothingReportsOnlyItsOwnError) {
    int fd = open(path("f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    int rc = -1;
    // A write of no bytes returns 0 just like a failure. Were the old errno taken for the reason,
    // ENOENT would come out as 104 here.
    errno = ENOENT; // left over from an earlier call
    EXPECT_EQ(0u, psFileWrite(fd, "", 0, &rc));
    EXPECT_EQ(0, rc);
    close(fd);
    rc = 0;
    EXPECT_EQ(0u, psFileWrite(fd, "", 0, &rc));
    EXPECT_EQ(104, rc) << "a closed descriptor fails even for nothing";
}

// Runs body in a child process that first takes a write lock on bytes
// [start, start+len) of the file and keeps it until told to go.
class LockHolder {
public:
    // fcntl locks belong to a process and do not conflict within it, so the lock has to be held by
    // a child. The constructor waits for the child's report, and locked says whether it got the
    // lock; a test must check that before it relies on a conflict.
    LockHolder(const std::string &file, off_t start, off_t len) {
        if (pipe(ready) != 0 || pipe(go) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The child must give up its own write end of go, or its read below would not see the
            // end of the pipe and it would wait for ever.
            close(go[1]);
            int fd = open(file.c_str(), O_RDWR);
            struct flock lk = {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            lk.l_start = start;
            lk.l_len = len;
            char ok = (fd >= 0 && fcntl(fd, F_SETLK, &lk) == 0) ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            // No byte is sent: the read returns when the parent closes its end of go. The lock
            // goes with the process.
            char c;
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        // With this end open in the parent, the read below would hang if the child died without
        // reporting.
        close(ready[1]);
        close(go[0]);
        char ok = 0;
        locked = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~LockHolder() { release(); }
    void release() {
        // A second call, as from the destructor after an explicit release, does nothing because
        // pid is -1 by then.
        if (pid <= 0)
            return;
        // Closing comes before waiting, since the child ends on the close; once waitpid has reaped
        // the child, its lock is gone.
        close(go[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    pid_t pid = -1;
    bool locked = false;

private:
    int ready[2] = {-1, -1};
    int go[2] = {-1, -1};
};

// A len of 0 reaches from start to the end of the file, however far it grows.
struct flock lockRecord(short type, off_t start, off_t len) {
    struct flock lk = {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = start;
    lk.l_len = len;
    return lk;
}

TEST_F(FilePrimitives, LocksConflictBetweenProcesses) {
    std::string p = path("lock");
    writeFile(p, std::string(200, 'x'));
    int fd = open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    LockHolder holder(p, 0, 100);
    ASSERT_TRUE(holder.locked);

    struct flock want = lockRecord(F_WRLCK, 0, 0); // whole file
    EXPECT_EQ(holder.pid, psFileLockTest(fd, &want));
    // F_GETLK overwrites its record with the lock in the way. The wrapper must keep that from the
    // caller, as want is used again for psFileLock below.
    EXPECT_EQ(F_WRLCK, want.l_type) << "the record is left as given";
    EXPECT_EQ(0, want.l_len);
    struct flock read50 = lockRecord(F_RDLCK, 50, 10);
    EXPECT_EQ(holder.pid, psFileLockTest(fd, &read50)) << "a read lock conflicts with a write lock";
    struct flock beyond = lockRecord(F_WRLCK, 100, 100);
    EXPECT_EQ(0, psFileLockTest(fd, &beyond)) << "the bytes after the held range are free";

    EXPECT_EQ(-1, psFileLock(fd, F_SETLK, &want));
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES);
    EXPECT_EQ(0, psFileLock(fd, F_SETLK, &beyond));

    holder.release();
    // This process still holds bytes 100 to 199 itself, but its own lock is no obstacle to it.
    EXPECT_EQ(0, psFileLockTest(fd, &want));
    EXPECT_EQ(0, psFileLock(fd, F_SETLK, &want));
    struct flock unlock = lockRecord(F_UNLCK, 0, 0);
    EXPECT_EQ(0, psFileLock(fd, F_SETLK, &unlock));
    close(fd);

    EXPECT_EQ(-1, psFileLockTest(fd, &want)) << "closed descriptor";
}

TEST_F(FilePrimitives, RemovingFilesLinksAndEmptyDirectories) {
    std::string f = path("f"), l = path("l"), d = path("d");
    writeFile(f, "x");
    ASSERT_EQ(0, symlink("f", l.c_str()));
    ASSERT_EQ(0, mkdir(d.c_str(), 0700));

    EXPECT_EQ(0, psDeleteSymLink(l.c_str()));
    EXPECT_FALSE(exists(l));
    EXPECT_TRUE(exists(f)) << "the link's target stays";
    EXPECT_EQ(104, psDeleteSymLink(l.c_str()));

    EXPECT_EQ(0, psFileRemove(f.c_str(), nullptr));
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(104, psFileRemove(f.c_str(), nullptr));
    EXPECT_EQ(106, psFileRemove(d.c_str(), nullptr)) << "unlink of a directory: EISDIR";

    writeFile(d + "/inside", "x");
    EXPECT_EQ(-1, psFileRemoveDir(d.c_str())) << "not empty: the system result";
    ASSERT_EQ(0, unlink((d + "/inside").c_str()));
    EXPECT_EQ(0, psFileRemoveDir(d.c_str()));
    EXPECT_FALSE(exists(d));
    EXPECT_EQ(0, psFileRemoveDir(nullptr));
    EXPECT_EQ(0, psFileRemoveDir(""));
}

TEST_F(FilePrimitives, SymLinkTargets) {
    std::string f = path("f"), l = path("l");
    writeFile(f, "x");
    ASSERT_EQ(0, symlink("some/where", l.c_str()));
    char target[1025];
    // readlink adds no terminating null, so the filled buffer makes a missing one show in the
    // comparison.
    memset(target, 'z', sizeof target);
    // 0 means that the path is a link, the reverse of psIsFSSymLink.
    EXPECT_EQ(0, psIsFileSymLink(l.c_str(), target));
    EXPECT_STREQ("some/where", target);
    EXPECT_EQ(0, psIsFileSymLink(l.c_str(), nullptr));
    // For something that is no link readlink gives EINVAL, which the general mapping would turn
    // into 131; callers get the 104 of a missing file instead.
    EXPECT_EQ(104, psIsFileSymLink(f.c_str(), target)) << "a regular file";
    EXPECT_EQ(104, psIsFileSymLink(path("missing").c_str(), target));
    EXPECT_EQ(106, psIsFileSymLink((f + "/below").c_str(), target)) << "ENOTDIR is mapped";
}

TEST_F(FilePrimitives, RemovingATreeLeavesWhatLinksPointTo) {
    std::string outside = path("outside"), tree = path("tree");
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    writeFile(outside + "/keep", "k");
    ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
    ASSERT_EQ(0, mkdir((tree + "/a").c_str(), 0700));
    ASSERT_EQ(0, mkdir((tree + "/a/b").c_str(), 0700));
    ASSERT_EQ(0, mkdir((tree + "/empty").c_str(), 0700));
    writeFile(tree + "/top", "1");
    writeFile(tree + "/a/b/deep", "2");
    // Links inside the tree must be unlinked, not entered: going through dirlink would delete keep
    // outside the tree.
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/a/dirlink").c_str()));
    ASSERT_EQ(0, symlink((outside + "/keep").c_str(), (tree + "/filelink").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (tree + "/dangling").c_str()));
    // Opening a fifo with nobody at the other end can block, so it has to be removed by name.
    ASSERT_EQ(0, mkfifo((tree + "/a/fifo").c_str(), 0600));

    EXPECT_EQ(0, psFileRemoveDirEx(tree.c_str()));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ("k", readFile(outside + "/keep"));

    EXPECT_EQ(0, psFileRemoveDirEx(tree.c_str())) << "a missing path";
    EXPECT_EQ(0, psFileRemoveDirEx(nullptr));
    EXPECT_EQ(0, psFileRemoveDirEx(""));
}

TEST_F(FilePrimitives, RemovingATreeGivenAsALinkOrAFileTouchesNothing) {
    std::string outside = path("outside"), link = path("link"), file = path("file");
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    writeFile(outside + "/keep", "k");
    ASSERT_EQ(0, symlink(outside.c_str(), link.c_str()));
    writeFile(file, "f");

    // A link given as the root is refused and kept, whereas links found inside a tree are removed.
    EXPECT_EQ(-1, psFileRemoveDirEx(link.c_str()));
    EXPECT_EQ("k", readFile(outside + "/keep")) << "the linked directory keeps its contents";
    EXPECT_TRUE(exists(link));
    EXPECT_EQ(-1, psFileRemoveDirEx(file.c_str()));
    EXPECT_EQ("f", readFile(file));
}

TEST_F(FilePrimitives, ExistsAndNames) {
    writeFile(path("f"), "");
    EXPECT_EQ(1, psFileExists(path("f").c_str()));
    EXPECT_EQ(1, psFileExists(dir.c_str()));
    EXPECT_EQ(0, psFileExists(path("missing").c_str()));
    EXPECT_EQ(0, psFileExists(""));
    EXPECT_EQ(0, psFileExists(nullptr));

    char out[16];
    int a = 5, b = 6;
    EXPECT_EQ(0, psGetNonUncName("/fs/a", out, sizeof out, &a, &b));
    EXPECT_STREQ("/fs/a", out);
    EXPECT_EQ(0, a);
    EXPECT_EQ(0, b);
    EXPECT_EQ(109, psGetNonUncName("/fs/a", nullptr, 16, &a, &b));
    // The path has 19 characters and needs 20 bytes with its null, more than the 16 of out.
    EXPECT_EQ(119, psGetNonUncName("/fs/a/much/too/long", out, sizeof out, &a, &b));
    EXPECT_STREQ("", out) << "no cut path";

    EXPECT_EQ(dsEqual, sourceCmp((void *)"\"/a b\"", (void *)"\"/a b\""));
    EXPECT_EQ(dsLess, sourceCmp((void *)"\"/a b\"", (void *)"\"/a c\""));
    EXPECT_EQ(dsLess, sourceCmp((void *)"\"/a c\"", (void *)"\"/a b\""));
}

TEST(BuildCurrentPath, PrefixesPlainNamesWithTheCurrentDirectory) {
    // setenv may invalidate the pointer from getenv, so the value is copied into saved; old itself
    // serves later just as a sign that PWD was set.
    const char *old = getenv("PWD");
    std::string saved = old ? old : "";
    char out[PATH_MAX + 64];

    setenv("PWD", "/some/dir", 1);
    EXPECT_EQ(0, psBuildCurrentPath(out, "  \tname"));
    EXPECT_STREQ("/some/dir/name", out);

    strcpy(out, "untouched");
    // A name with a slash is left alone and still returns 0, so the result does not tell whether
    // out was written.
    EXPECT_EQ(0, psBuildCurrentPath(out, "a/name"));
    EXPECT_STREQ("untouched", out);

    unsetenv("PWD");
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_EQ(0, psBuildCurrentPath(out, "name"));
    EXPECT_EQ(std::string(cwd) + "/name", out);

    if (old)
        setenv("PWD", saved.c_str(), 1);
}

TEST(TempNames, EachNameIsAFreshPrivateFile) {
    char a[L_tmpnam], b[L_tmpnam], c[L_tmpnam];
    ASSERT_EQ(0, psFileTempName(a));
    ASSERT_EQ(0, psFileTempNameEx("/ignored", "x", b));
    // The directory and the name given here do not steer the place; the file still lands below
    // P_tmpdir.
    ASSERT_EQ(0, psGetAccessibleTempName("/ignored", "RepositoryInfo", 0, c));
    for (const char *n : {a, b, c}) {
        struct stat st;
        ASSERT_EQ(0, lstat(n, &st)) << n;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_EQ(0, st.st_size);
        EXPECT_EQ(getuid(), st.st_uid);
        EXPECT_EQ(0, strncmp(n, P_tmpdir "/", strlen(P_tmpdir) + 1)) << n;
    }
    EXPECT_STRNE(a, b);
    EXPECT_STRNE(b, c);
    EXPECT_STRNE(a, c);
    // The functions create the files and do not just make up names, so the caller has to remove
    // them.
    for (const char *n : {a, b, c})
        unlink(n);

    EXPECT_EQ(-1, psFileTempName(nullptr));
    EXPECT_EQ(-1, psFileTempNameEx(nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, psGetAccessibleTempName(nullptr, nullptr, 0, nullptr));
}

// A rename moves the file (replacing one at the new name) or reports why not.
TEST_F(FilePrimitives, RenameMovesTheFileOrSaysWhyNot) {
    writeFile(path("a"), "content of a");
    writeFile(path("b"), "old b");
    EXPECT_EQ(0, psFileRename(path("a").c_str(), path("b").c_str()));
    EXPECT_FALSE(exists(path("a")));
    EXPECT_EQ("content of a", readFile(path("b")));
    EXPECT_EQ(104, psFileRename(path("a").c_str(), path("c").c_str()));
    EXPECT_FALSE(exists(path("c")));
    // A missing target directory gives the same 104 as a missing source, and the source stays in
    // place.
    EXPECT_EQ(104, psFileRename(path("b").c_str(), path("no/dir/c").c_str()));
    EXPECT_EQ("content of a", readFile(path("b")));
    EXPECT_EQ(109, psFileRename(nullptr, path("c").c_str()));
    EXPECT_EQ(109, psFileRename(path("b").c_str(), ""));
}

// The listing of a directory: names by pattern, files and directories by
// mode, subdirectories after their entry when recursive, never through a
// symbolic link.
TEST_F(FilePrimitives, EnumEntriesListsMatchingPaths) {
    writeFile(path("a.txt"), "");
    writeFile(path(".hidden"), "");
    writeFile(path("b.dat"), "");
    ASSERT_EQ(0, mkdir(path("sub").c_str(), 0755));
    writeFile(path("sub/c.txt"), "");
    ASSERT_EQ(0, mkdir(path("sub/deeper.txt").c_str(), 0755));
    writeFile(path("sub/deeper.txt/d.txt"), "");
    ASSERT_EQ(0, mkdir(path("outside").c_str(), 0755));
    writeFile(path("outside/e.txt"), "");
    ASSERT_EQ(0, symlink("outside", path("zlink").c_str()));
    const std::string d = dir;
    auto listed = [&](const char *pattern, int recursive, int mode) {
        LinkedList_t *list = nullptr;
        std::vector<std::string> out;
        EXPECT_EQ(0, psFileEnumEntries(d.c_str(), pattern, recursive, &list, mode));
        EXPECT_NE(nullptr, list);
        for (uint32_t i = 0; list != nullptr && i < llGetNumItems(list); ++i)
            out.push_back(
                static_cast<const char *>(llGetData(list, llGetItemAt(list, i))) + d.size() + 1);
        if (list != nullptr)
            delete_LinkedList(list);
        return out;
    };
    using V = std::vector<std::string>;
    // Mode 1 lists non-directories, 2 directories, 3 both, and 0 gives the same as 3. zlink counts
    // as a file because links are not followed. The pattern picks what is listed, not where the
    // search goes: with *.txt sub is left out while sub/c.txt is found. The star also matches a
    // leading dot, and a null pattern acts as *. The order is compared too, so the names must come
    // back sorted.
    struct Case {
        const char *pattern;
        int recursive, mode;
        V expected;
    } cases[] = {
        {"*", 0, 1, {".hidden", "a.txt", "b.dat", "zlink"}},
        {"*", 0, 3, {".hidden", "a.txt", "b.dat", "outside", "sub", "zlink"}},
        {"*", 0, 0, {".hidden", "a.txt", "b.dat", "outside", "sub", "zlink"}},
        {"*", 0, 2, {"outside", "sub"}},
        {"*.txt", 0, 1, {"a.txt"}},
        {"?.dat", 0, 1, {"b.dat"}},
        {"*.txt", 1, 1, {"a.txt", "outside/e.txt", "sub/c.txt", "sub/deeper.txt/d.txt"}},
        {"*.txt", 1, 3,
         {"a.txt", "outside/e.txt", "sub/c.txt", "sub/deeper.txt", "sub/deeper.txt/d.txt"}},
        {nullptr, 0, 2, {"outside", "sub"}},
        {"nothing*", 1, 3, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern ? c.pattern : "(null)") + " recursive " +
                     std::to_string(c.recursive) + " mode " + std::to_string(c.mode));
        EXPECT_EQ(c.expected, listed(c.pattern, c.recursive, c.mode));
    }

    // An impossible start value shows that list is set to null on failure and not just left alone.
    LinkedList_t *list = reinterpret_cast<LinkedList_t *>(0x1);
    EXPECT_EQ(104, psFileEnumEntries(path("missing").c_str(), "*", 0, &list, 3));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(106, psFileEnumEntries(path("a.txt").c_str(), "*", 0, &list, 3));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(109, psFileEnumEntries(nullptr, "*", 0, &list, 3));
    EXPECT_EQ(109, psFileEnumEntries(d.c_str(), "*", 0, nullptr, 3));
}

TEST(FixedResults, FunctionsOtherPlatformsImplement) {
    // The start values tell an untouched result from a zeroed one: psFileGetFileSize returns 0 but
    // leaves 77, while psFileGetDirSize returns 4321 and clears both counts.
    unsigned long long size = 77, files = 88;
    EXPECT_EQ(0, psFileSeek(0, 10, SEEK_SET));
    EXPECT_EQ(0, psFileSeek64(0, 10, SEEK_SET, &size));
    EXPECT_EQ(0, psFileGetTime(0, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, psFileSetTime(0, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, psFileGetFileSize("/", &size));
    EXPECT_EQ(77u, size) << "the size is not set";
    EXPECT_EQ(0, psIsHardLink("/"));
    EXPECT_EQ(0u, psGetAllocationGranularity());
    EXPECT_EQ(0, psDcMakeCachePath("/x"));
    EXPECT_EQ(0, psDcMakeDirList("/x"));
    EXPECT_EQ(0, psDeltaCompressSupported());

    EXPECT_EQ(906, psFileRemoveEx("/", "*"));
    EXPECT_EQ(906, psFileRenameEx("a", "b", 1));
    EXPECT_EQ(906, psFileCaseDirectory("/x", nullptr));

    char buf[16];
    EXPECT_EQ(4500, psDcGetVerificationPath(buf));
    EXPECT_EQ(4500, psDcGetDefaultCachePath(buf, sizeof buf));
    EXPECT_EQ(4321, psFileGetDirSize("/", &size, &files));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0u, files);

    // Mapping is refused with -1 or null, and unmapping null must simply return.
    EXPECT_EQ(-1, psCreateFileMap(0, 10));
    EXPECT_EQ(nullptr, psFileMap(0, 10));
    EXPECT_EQ(nullptr, psFileMapEx(0, 0, 10));
    EXPECT_EQ(nullptr, psFileMapView(0, 0, 10));
    psFileUnmap(nullptr, 0);
}

} // namespace
