// The root daemon's protected files and its status-file and command work,
// on real files in a private mount namespace: a tmpfs stands for a managed
// file system, another for the daemon's configuration directory.
#include "hsm/rootd/rootd_proc_files.h"
#include "hsm/rootd/rootd_proc_misc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"

namespace {

const char kFs[] = "/srv/vudrdfs";
const char kOther[] = "/srv/vudrdother";
const char kChildVar[] = "VUD_ROOTD_FILES_CHILD";

bool inChild() { return getenv(kChildVar) != nullptr; }

// Runs the test again in a private mount namespace, tmpfs over the
// configuration directory, the managed file system and a plain directory.
void rerun(const char *test) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    vudtest::MadeDirs made({"/etc/pelk", kFs, kOther});
    int rc = vudtest::runIsolatedShowing({"/etc/pelk", kFs, kOther}, {{kChildVar, "1"}},
                                         std::string("RootdFiles.") + test);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

std::string fs(const std::string &rest) { return std::string(kFs) + "/" + rest; }

void makeTree() {
    ASSERT_EQ(0, system("mkdir -p /etc/pelk/Tarnwell/config /srv/vudrdfs/.Tarnwell/logdir/sub "
                        "/srv/vudrdfs/.Tarnwell/logdir/.hidden /srv/vudrdfs/.Tarnwell/NSR && "
                        "printf '' > /srv/vudrdfs/.Tarnwell/status && "
                        "echo secret > /srv/vudrdother/secret"));
}

void writeFile(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    close(fd);
}

rootdCaller_t user(uid_t uid, pid_t pid = 0) {
    rootdCaller_t c;
    c.uid = uid;
    c.gid = uid;
    c.pid = pid;
    return c;
}

TEST(RootdFiles, ProtectedNames) {
    if (!inChild())
        return rerun("ProtectedNames");
    makeTree();
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {"/etc/pelk/Tarnwell/config/dmiFSGlobalState", true},
        {"/etc/pelk/Tarnwell/config/dmiFSGlobalState.pid", true},
        {"/etc/pelk/Tarnwell/config/VUD.pid", true},
        {"/etc/pelk/Tarnwell/config/vud.Ab12Cd", true},
        {"/etc/pelk/Tarnwell/config/vud.x/y", false},
        {"/etc/pelk/Tarnwell/config/other", false},
        {fs(".Tarnwell/status"), true},
        {fs(".Tarnwell/statusX"), false},
        {fs(".Tarnwell/migratelock.pid"), true},
        {fs(".Tarnwell/.dofullrecon"), true},
        {fs(".Tarnwell/logdir"), true},
        {fs(".Tarnwell/logdir/sub/t1"), true},
        {fs(".Tarnwell/NSR/nodes"), true},
        {fs(".Tarnwell/logdir/../status"), false},
        {fs(".Tarnwell/logdir/./t1"), false},
        {std::string(kFs) + "//.Tarnwell/status", false},
        {".Tarnwell/status", false},
        {fs("data"), false},
        {"/etc/passwd", false},
        {"/.Tarnwell/status", false},
        {std::string(kOther) + "/.Tarnwell/statusX", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.allowed, fileIsValid(c.path.c_str())) << c.path;

    // One missing level below the log directory is made, set-group-id.
    std::string fresh = fs(".Tarnwell/logdir/new/t1");
    EXPECT_TRUE(fileIsValid(fresh.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(fs(".Tarnwell/logdir/new").c_str(), &st));
    EXPECT_EQ(02770u, st.st_mode & 07777);
    // Two missing levels are not, nor one deeper down, where a directory
    // would stand in the place of a log to come.
    EXPECT_FALSE(fileIsValid(fs(".Tarnwell/logdir/a/b/t1").c_str()));
    EXPECT_FALSE(fileIsValid(fs(".Tarnwell/logdir/sub/A1.mig/t1").c_str()));
    EXPECT_NE(0, access(fs(".Tarnwell/logdir/sub/A1.mig").c_str(), F_OK));
    // Nor a level below a link that leads out of the log directory.
    ASSERT_EQ(0, mkdir(fs("user").c_str(), 0755));
    ASSERT_EQ(0, symlink(fs("user").c_str(), fs(".Tarnwell/logdir/out").c_str()));
    EXPECT_FALSE(fileIsValid(fs(".Tarnwell/logdir/out/made/t1").c_str()));
    EXPECT_NE(0, access(fs("user/made").c_str(), F_OK));
}

TEST(RootdFiles, ProtectedDescriptors) {
    if (!inChild())
        return rerun("ProtectedDescriptors");
    makeTree();
    writeFile(fs(".Tarnwell/logdir/sub/t1"), "x");
    writeFile(fs(".Tarnwell/logdir/.hidden/t2"), "x");
    writeFile(fs(".Tarnwell/NSR/nodes"), "x");
    writeFile(fs("data"), "x");
    writeFile("/etc/pelk/Tarnwell/config/vud.Ab12Cd", "x");
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {fs(".Tarnwell/status"), true},
        {fs(".Tarnwell/logdir/sub/t1"), true},
        {fs(".Tarnwell/logdir/.hidden/t2"), false},
        {fs(".Tarnwell/NSR/nodes"), true},
        {fs("data"), false},
        // Allowed by name, not as a descriptor.
        {"/etc/pelk/Tarnwell/config/vud.Ab12Cd", false},
        {std::string(kOther) + "/secret", false},
        {"/etc/hostname", false},
    };
    for (const Case &c : cases) {
        int fd = open(c.path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << c.path;
        EXPECT_EQ(c.allowed, fdIsValid(fd)) << c.path;
        close(fd);
    }
    // A file of another file system with the same inode number as a log
    // file is not a log file: device and inode are compared.
    struct stat logFile;
    ASSERT_EQ(0, stat(fs(".Tarnwell/logdir/sub/t1").c_str(), &logFile));
    EXPECT_EQ(1, findInode(fs(".Tarnwell/logdir").c_str(), logFile.st_dev, logFile.st_ino));
    EXPECT_EQ(0, findInode(fs(".Tarnwell/logdir").c_str(), logFile.st_dev + 1, logFile.st_ino));
}

TEST(RootdFiles, OpensStayBeneathAndRegular) {
    if (!inChild())
        return rerun("OpensStayBeneathAndRegular");
    makeTree();
    rootdCaller_t alice = user(4001);
    // A link in the log directory that leads out of it, to a file of the
    // same file system and to one of another.
    writeFile(fs("data"), "user data");
    ASSERT_EQ(0, symlink(fs("data").c_str(), fs(".Tarnwell/logdir/evil").c_str()));
    EXPECT_TRUE(fileIsValid(fs(".Tarnwell/logdir/evil").c_str()));
    EXPECT_EQ(-1, rootdFileOpen(alice, fs(".Tarnwell/logdir/evil").c_str(), O_RDWR, 0));
    EXPECT_EQ(ELOOP, errno);
    int ignored = 0;
    EXPECT_EQ(-1, rootdFileChangeStat(alice, fs(".Tarnwell/logdir/evil").c_str(), 0600, &ignored));
    ASSERT_EQ(0, symlink("/srv/vudrdother/secret", fs(".Tarnwell/logdir/evil2").c_str()));
    EXPECT_EQ(-1, rootdFileOpen(alice, fs(".Tarnwell/logdir/evil2").c_str(), O_RDONLY, 0));
    // The log directory itself replaced by a link.
    ASSERT_EQ(0, rename(fs(".Tarnwell/NSR").c_str(), fs(".Tarnwell/NSR.old").c_str()));
    ASSERT_EQ(0, symlink(kOther, fs(".Tarnwell/NSR").c_str()));
    EXPECT_EQ(-1, rootdFileOpen(alice, fs(".Tarnwell/NSR/secret").c_str(), O_RDONLY, 0));
    // A directory is not a file to open.
    EXPECT_EQ(-1, rootdFileOpen(alice, fs(".Tarnwell/logdir").c_str(), O_RDONLY, 0));
    EXPECT_EQ(EACCES, errno);
    // Not protected at all.
    EXPECT_EQ(-1, rootdFileOpen(alice, "/etc/passwd", O_RDONLY, 0));
    EXPECT_EQ(EACCES, errno);
    // Created with set-id and execute bits asked for: 0660 at most.
    umask(0);
    int fd = rootdFileOpen(alice, fs(".Tarnwell/logdir/sub/t3").c_str(), O_RDWR | O_CREAT, 06777);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, rootdFileClose(alice, fd));
    // Links and removals only between protected names, never of a directory.
    EXPECT_EQ(-1, rootdFileLink(alice, (std::string(kOther) + "/secret").c_str(),
                                fs(".Tarnwell/logdir/sub/stolen").c_str()));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(0, rootdFileLink(alice, fs(".Tarnwell/logdir/sub/t3").c_str(),
                               fs(".Tarnwell/logdir/sub/t4").c_str()));
    EXPECT_EQ(0, rootdFileUnlink(alice, fs(".Tarnwell/logdir/sub/t4").c_str()));
    EXPECT_EQ(-1, rootdFileUnlink(alice, fs(".Tarnwell/logdir/sub").c_str()));
    // The owner change of procedure 34 keeps the permission bits in bounds.
    int chmodErrno = -1;
    EXPECT_EQ(0, rootdFileChangeStat(alice, fs(".Tarnwell/logdir/sub/t3").c_str(), 04755,
                                     &chmodErrno));
    EXPECT_EQ(0, chmodErrno);
    ASSERT_EQ(0, stat(fs(".Tarnwell/logdir/sub/t3").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
}

TEST(RootdFiles, DescriptorsBelongToTheirCaller) {
    if (!inChild())
        return rerun("DescriptorsBelongToTheirCaller");
    makeTree();
    rootdCaller_t alice = user(4001), bob = user(4002);
    std::string log = fs(".Tarnwell/logdir/sub/t1");
    int fd = rootdFileOpen(alice, log.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(5, rootdFileWrite(alice, fd, "hello", 5, 5));
    // Another user may not use it, nor close it.
    char buf[16];
    EXPECT_EQ(-1, rootdFileRead(bob, fd, buf, sizeof buf));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(-1, rootdFileClose(bob, fd));
    // A descriptor the daemon holds for itself is no caller's.
    int own = open(log.c_str(), O_RDONLY);
    ASSERT_GE(own, 0);
    EXPECT_EQ(-1, rootdFileLseek(alice, own, 0, SEEK_SET));
    close(own);
    // 64-bit positions both ways.
    const int64_t far = 5LL * 1024 * 1024 * 1024 + 5;
    EXPECT_EQ(far, rootdFileLseek(alice, fd, far, SEEK_SET));
    EXPECT_EQ(0, rootdFileTruncate(alice, fd, 5));
    EXPECT_EQ(0, rootdFileLseek(alice, fd, 0, SEEK_SET));
    EXPECT_EQ(5, rootdFileRead(alice, fd, buf, sizeof buf));
    EXPECT_EQ(0, rootdFileRead(alice, fd, buf, sizeof buf));
    // Sizes are checked before anything is read.
    EXPECT_EQ(-1, rootdFileRead(alice, fd, buf, (int32_t)ROOTD_READ_MAX + 1));
    EXPECT_EQ(EINVAL, errno);
    // The write never takes more than arrived.
    EXPECT_EQ(2, rootdFileWrite(alice, fd, "ab", 2, 1000));
    unsigned char st96[96];
    EXPECT_EQ(0, rootdFileFstat(alice, fd, st96));
    struct stat st;
    rootdDecodeStat96(st96, &st);
    EXPECT_EQ(7, st.st_size);
    EXPECT_EQ(0, rootdFileClose(alice, fd));

    // A user holds a bounded number of descriptors.
    std::vector<int> fds;
    for (unsigned i = 0; i < ROOTD_FDS_PER_USER; ++i) {
        int d = rootdFileOpen(alice, log.c_str(), O_RDONLY, 0);
        ASSERT_GE(d, 0) << i;
        fds.push_back(d);
    }
    EXPECT_EQ(-1, rootdFileOpen(alice, log.c_str(), O_RDONLY, 0));
    EXPECT_EQ(EMFILE, errno);
    int bobs = rootdFileOpen(bob, fs(".Tarnwell/logdir/sub/b1").c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(bobs, 0);
    EXPECT_EQ(0, rootdFileClose(bob, bobs));
    for (int d : fds)
        EXPECT_EQ(0, rootdFileClose(alice, d));

    // The descriptors of a process that has gone are closed.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    int d = rootdFileOpen(user(4001, child), log.c_str(), O_RDONLY, 0);
    EXPECT_GE(d, 0);
    EXPECT_EQ(0, rootdSweepFiles());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(1, rootdSweepFiles());
    EXPECT_EQ(0u, rootdOpenFileCount(4001));
    EXPECT_EQ(-1, fcntl(d, F_GETFD));
}

TEST(RootdFiles, LocksThroughTheDaemonsDescriptor) {
    if (!inChild())
        return rerun("LocksThroughTheDaemonsDescriptor");
    makeTree();
    rootdCaller_t alice = user(4001);
    int fd = rootdFileOpen(alice, fs(".Tarnwell/status").c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    unsigned char rec[24];
    rootdEncodeLock24(fl, rec);
    EXPECT_EQ(0, rootdFileFcntlLock(alice, fd, F_SETLK, rec));
    // Another process sees the lock held by this one.
    pid_t me = getpid();
    pid_t child = fork();
    if (child == 0) {
        int f = open(fs(".Tarnwell/status").c_str(), O_RDWR);
        struct flock q = {};
        q.l_type = F_WRLCK;
        q.l_whence = SEEK_SET;
        _exit(f >= 0 && fcntl(f, F_GETLK, &q) == 0 && q.l_type == F_WRLCK && q.l_pid == me ? 0
                                                                                          : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Commands other than the lock commands are refused.
    EXPECT_EQ(-1, rootdFileFcntlLock(alice, fd, F_DUPFD, rec));
    EXPECT_EQ(-1, rootdFileFcntlInt(alice, fd, F_DUPFD, 0));
    EXPECT_EQ(EINVAL, errno);
    // Close-on-exec stays set whatever is asked.
    EXPECT_EQ(0, rootdFileFcntlInt(alice, fd, F_SETFD, 0));
    EXPECT_EQ(FD_CLOEXEC, rootdFileFcntlInt(alice, fd, F_GETFD, 0));
    EXPECT_EQ(0, rootdFileClose(alice, fd));
}

TEST(RootdFiles, StatusFlags) {
    struct Case {
        uint8_t flags;
        uint64_t start[4];
        uint64_t values[4];
        uint64_t expect[4];
    } cases[] = {
        {5, {10, 2, 20, 3}, {1, 1, 2, 2}, {11, 3, 22, 5}},
        // Blocks stop at 0, files stay when the value exceeds them.
        {6, {10, 2, 20, 3}, {100, 5, 7, 1}, {0, 2, 27, 4}},
        {9, {10, 2, 20, 3}, {1, 1, 30, 9}, {11, 3, 0, 3}},
        {10, {10, 2, 20, 3}, {4, 2, 5, 3}, {6, 0, 15, 0}},
        // Bits in order: add then subtract.
        {3, {0, 0, 0, 0}, {5, 1, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        rootdCounters_t k;
        k.migratedBlocks = c.start[0];
        k.migratedFiles = c.start[1];
        k.shadowedBlocks = c.start[2];
        k.shadowedFiles = c.start[3];
        rootdApplyStatusFlags(&k, c.flags, c.values);
        EXPECT_EQ(c.expect[0], k.migratedBlocks) << (int)c.flags;
        EXPECT_EQ(c.expect[1], k.migratedFiles) << (int)c.flags;
        EXPECT_EQ(c.expect[2], k.shadowedBlocks) << (int)c.flags;
        EXPECT_EQ(c.expect[3], k.shadowedFiles) << (int)c.flags;
    }
}

uint64_t le(const std::string &s, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | (unsigned char)s[at + (size_t)i];
    return v;
}

std::string readAll(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    if (fd >= 0)
        close(fd);
    return out;
}

TEST(RootdFiles, StatusFileUpdate) {
    if (!inChild())
        return rerun("StatusFileUpdate");
    makeTree();
    std::string status = fs(".Tarnwell/status");
    std::string header(64, '\0');
    header[0] = 10; // migratedBlocks
    header[8] = 2;  // migratedFiles
    std::string pool7(36, '\0');
    pool7[0] = 7;
    writeFile(status, header + pool7);
    const uint64_t v[4] = {1000, 1000, 3, 4};
    ASSERT_EQ(0, rootdStatusUpdate(status.c_str(), 6, v, true, 9));
    std::string after = readAll(status);
    ASSERT_EQ(64u + 2 * 36, after.size());
    EXPECT_EQ(0u, le(after, 0, 8));
    EXPECT_EQ(2u, le(after, 8, 8));
    EXPECT_EQ(3u, le(after, 16, 8));
    EXPECT_EQ(4u, le(after, 24, 8));
    // Pool 7 untouched, pool 9 appended at 64 + 36.
    EXPECT_EQ(pool7, after.substr(64, 36));
    EXPECT_EQ(9u, le(after, 100, 4));
    EXPECT_EQ(0u, le(after, 104, 8));
    EXPECT_EQ(0u, le(after, 112, 8));
    EXPECT_EQ(3u, le(after, 120, 8));
    EXPECT_EQ(4u, le(after, 128, 8));
    // Found the second time, not appended again.
    ASSERT_EQ(0, rootdStatusUpdate(status.c_str(), 4, v, true, 9));
    after = readAll(status);
    ASSERT_EQ(64u + 2 * 36, after.size());
    EXPECT_EQ(6u, le(after, 120, 8));

    // A damaged file: nothing written, a clear error.
    writeFile(status, std::string(40, '\x01'));
    EXPECT_EQ(-1, rootdStatusUpdate(status.c_str(), 5, v, false, 0));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(std::string(40, '\x01'), readAll(status));
    writeFile(status, header + std::string(20, '\0'));
    EXPECT_EQ(-1, rootdStatusUpdate(status.c_str(), 5, v, true, 3));
    EXPECT_EQ(EIO, errno);

    // Only a status file takes counters: other protected files do not.
    writeFile(fs(".Tarnwell/logdir/sub/t1"), header);
    EXPECT_EQ(-1, rootdStatusUpdate(fs(".Tarnwell/logdir/sub/t1").c_str(), 5, v, false, 0));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(header, readAll(fs(".Tarnwell/logdir/sub/t1")));
}

TEST(RootdFiles, AdministrationCommands) {
    if (!inChild()) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        vudtest::MadeDirs made({"/etc/pelk", "/usr/opk"});
        int rc = vudtest::runIsolatedShowing({"/etc/pelk", "/usr/opk"}, {{kChildVar, "1"}},
                                             "RootdFiles.AdministrationCommands");
        if (rc == 125)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(0, rc);
        return;
    }
    // A stand-in command that prints its arguments, one a line, and more.
    ASSERT_EQ(0, system("mkdir -p /etc/pelk/Tarnwell/config /usr/opk/vrexfs/bin && "
                        "printf '#!/bin/sh\\nfor a in \"$@\"; do echo \"$a\"; done\\n"
                        "[ \"$1\" = vudGetNodesetId ] && yes x | head -c 300\\n"
                        "exit 3\\n' > /usr/opk/vrexfs/bin/vrexvud && "
                        "chmod 755 /usr/opk/vrexfs/bin/vrexvud"));
    const char *dir = "/etc/pelk/Tarnwell/config";
    std::string name;
    std::vector<char> out(256);
    // Command 3: the output file made first, its name the second argument.
    ASSERT_EQ(0, rootdRunScript(3, (uint32_t)out.size(), dir, &name, out.data()));
    EXPECT_EQ(0u, name.find("/etc/pelk/Tarnwell/config/vud."));
    EXPECT_EQ("vudGetFileSystems\n" + name + "\n", std::string(out.data()));
    struct stat st;
    ASSERT_EQ(0, stat(name.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    // Command 2 keeps 0600.
    ASSERT_EQ(0, rootdRunScript(2, (uint32_t)out.size(), dir, &name, out.data()));
    EXPECT_EQ("vudGetHsmversion\n" + name + "\nnorefresh\n", std::string(out.data()));
    ASSERT_EQ(0, stat(name.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Command 5: no output file; the output cut at size - 1 and ended.
    std::vector<char> small(100, 'z');
    ASSERT_EQ(0, rootdRunScript(5, 100, dir, &name, small.data()));
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(99u, strlen(small.data()));
    EXPECT_EQ(0, strncmp(small.data(), "vudGetNodesetId\nx\nx\n", 20));
    // Command 6 and sizes beyond the bound: refused, no file made.
    int before = system("test $(ls /etc/pelk/Tarnwell/config | wc -l) -eq 2");
    EXPECT_EQ(0, before);
    EXPECT_EQ(-2, rootdRunScript(6, 100, dir, &name, small.data()));
    EXPECT_EQ(-2, rootdRunScript(1, ROOTD_SCRIPT_OUTPUT_MAX + 1, dir, &name, small.data()));
    EXPECT_EQ(0, system("test $(ls /etc/pelk/Tarnwell/config | wc -l) -eq 2"));
    // A command that cannot run: -1 with errno.
    ASSERT_EQ(0, unlink("/usr/opk/vrexfs/bin/vrexvud"));
    EXPECT_EQ(-1, rootdRunScript(5, 100, dir, &name, small.data()));
}

} // namespace

// Below the log directory a file made for a user is that user's: no other
// user opens, truncates, links, removes or gives it away, nor a file of
// root's there; root and the user may.  Elsewhere protected files stay
// shared.
TEST(RootdFiles, LogFilesBelongToTheUserThatMadeThem) {
    if (!inChild())
        return rerun("LogFilesBelongToTheUserThatMadeThem");
    makeTree();
    rootdCaller_t alice = user(4001), bob = user(4002), root = user(0);
    std::string mine = fs(".Tarnwell/logdir/sub/A1.mig");
    int fd = rootdFileOpen(alice, mine.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, rootdFileClose(alice, fd));
    struct stat st;
    ASSERT_EQ(0, stat(mine.c_str(), &st));
    EXPECT_EQ(4001u, st.st_uid) << "made for alice";
    // Made by opening when missing (no O_EXCL) counts alike.
    std::string made = fs(".Tarnwell/logdir/sub/A2.sess");
    fd = rootdFileOpen(alice, made.c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, rootdFileClose(alice, fd));
    ASSERT_EQ(0, stat(made.c_str(), &st));
    EXPECT_EQ(4001u, st.st_uid);
    // Root's own log, with content.
    std::string roots = fs(".Tarnwell/logdir/sub/R1.rec");
    writeFile(roots, "handle");
    ASSERT_EQ(0, chmod(roots.c_str(), 0600));
    writeFile(mine, "handle");

    struct Case {
        const char *what;
        rootdCaller_t who;
        std::string path;
    };
    const Case refused[] = {
        {"bob on alice's", bob, mine},
        {"alice on root's", alice, roots},
        {"bob on root's", bob, roots},
    };
    for (const Case &c : refused) {
        for (int flags : {O_RDONLY, O_RDWR, O_RDWR | O_CREAT, O_WRONLY | O_TRUNC}) {
            errno = 0;
            EXPECT_EQ(-1, rootdFileOpen(c.who, c.path.c_str(), flags, 0600))
                << c.what << " flags " << std::oct << flags;
            EXPECT_EQ(EACCES, errno) << c.what;
        }
        EXPECT_EQ(-1, rootdFileUnlink(c.who, c.path.c_str())) << c.what;
        EXPECT_EQ(EACCES, errno) << c.what;
        EXPECT_EQ(-1, rootdFileLink(c.who, c.path.c_str(), fs(".Tarnwell/logdir/sub/x").c_str()))
            << c.what;
        int chmodErrno = 0;
        EXPECT_EQ(-1, rootdFileChangeStat(c.who, c.path.c_str(), 0644, &chmodErrno)) << c.what;
        // Nothing changed.
        EXPECT_EQ("handle", readAll(c.path)) << c.what;
        ASSERT_EQ(0, stat(c.path.c_str(), &st));
        EXPECT_EQ(c.path == mine ? 4001u : 0u, st.st_uid) << c.what;
        EXPECT_EQ(0600u, st.st_mode & 0777) << c.what;
        EXPECT_NE(0, access(fs(".Tarnwell/logdir/sub/x").c_str(), F_OK)) << c.what;
    }
    // A file outside the log tree may not be given a name in it.
    EXPECT_EQ(-1, rootdFileLink(bob, fs(".Tarnwell/status").c_str(),
                                fs(".Tarnwell/logdir/sub/S.mig").c_str()));
    // The status file stays shared.
    fd = rootdFileOpen(bob, fs(".Tarnwell/status").c_str(), O_RDWR, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, rootdFileClose(bob, fd));

    // The owner truncates, links and removes its own; root removes anyone's.
    fd = rootdFileOpen(alice, mine.c_str(), O_WRONLY | O_TRUNC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, rootdFileClose(alice, fd));
    EXPECT_EQ("", readAll(mine));
    EXPECT_EQ(0, rootdFileLink(alice, mine.c_str(), fs(".Tarnwell/logdir/sub/A1.old").c_str()));
    EXPECT_EQ(0, rootdFileUnlink(alice, fs(".Tarnwell/logdir/sub/A1.old").c_str()));
    EXPECT_EQ(0, rootdFileUnlink(alice, mine.c_str()));
    EXPECT_EQ(0, rootdFileUnlink(root, made.c_str()));
    EXPECT_EQ(0, rootdFileUnlink(root, roots.c_str()));
}
