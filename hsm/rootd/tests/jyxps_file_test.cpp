// The file object of the space-management files on real files, and the
// root daemon's client calls while no daemon answers.
#include "hsm/rootd/jyxps_file.h"
#include "hsm/rootd/rootd_client.h"
#include "hsm/common/program_identity.h"
#include "testing/setid_child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct TempFile {
    std::string dir, path;
    TempFile() {
        char tmpl[] = "/tmp/vudjyxXXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/f";
    }
    ~TempFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

TEST(JyxpsFile, CallsOnAClosedFileSayNotOpen) {
    TempFile t;
    JyxpsFile f(t.path.c_str());
    char buffer[4];
    unsigned count = 7;
    uint64_t size = 0;
    EXPECT_EQ(JYXPS_RC_NOT_OPEN, f.Read(buffer, sizeof(buffer), &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(JYXPS_RC_NOT_OPEN, f.Write("x", 1, nullptr));
    EXPECT_EQ(JYXPS_RC_NOT_OPEN, f.Lseek(0, WhenceSet));
    EXPECT_EQ(JYXPS_RC_NOT_OPEN, f.GetSize(&size));
    EXPECT_EQ(JYXPS_RC_NOT_OPEN, f.LockOpenedFile(NoWaiting, LockExclusive, 1));
    EXPECT_EQ(JYXPS_RC_NOT_OPEN, f.TruncateOpenedExLockedFile(0));
    EXPECT_EQ(0, f.Close());
    EXPECT_EQ(-1, f.Open(AccessRead, OpenNone, 0, ShareAll)); // missing, not created
    EXPECT_EQ(ENOENT, errno);
    EXPECT_STREQ(t.path.c_str(), f.GetName());
}

TEST(JyxpsFile, ReadWriteTruncateAndUnlink) {
    TempFile t;
    JyxpsFile f(t.path.c_str());
    ASSERT_EQ(0, f.Open(AccessReadWrite, OpenCreateExcl, 0640, ShareAll));
    EXPECT_EQ(-1, f.Open(AccessReadWrite, OpenCreate, 0640, ShareAll)); // one descriptor only
    EXPECT_EQ(EBUSY, errno);
    unsigned count = 0;
    EXPECT_EQ(0, f.Write("hello world", 11, &count));
    EXPECT_EQ(11u, count);
    uint64_t size = 0;
    EXPECT_EQ(0, f.GetSize(&size));
    EXPECT_EQ(11u, size);
    // Truncation asks for the object's own write lock.
    EXPECT_EQ(JYXPS_RC_NOT_LOCKED, f.TruncateOpenedExLockedFile(5));
    ASSERT_EQ(0, f.LockOpenedFile(NoWaiting, LockExclusive, 0));
    EXPECT_EQ(1, f.QueryLock(LockExclusive, 0)); // this object holds it
    EXPECT_EQ(0, f.TruncateOpenedExLockedFile(5));
    EXPECT_EQ(0, f.Lseek(0, WhenceSet));
    char buffer[16] = {};
    EXPECT_EQ(0, f.Read(buffer, sizeof(buffer), &count));
    EXPECT_EQ(std::string("hello"), std::string(buffer, count));
    EXPECT_EQ(0, f.Fsync());
    EXPECT_EQ(0, f.SetCloseOnExec());
    EXPECT_EQ(JYXPS_RC_STILL_OPEN, f.Unlink());
    EXPECT_EQ(0, f.Close());
    EXPECT_EQ(LockNone, f.HeldLock());
    EXPECT_EQ(0, f.Unlink());
    EXPECT_EQ(JYXPS_RC_SYSCALL, f.Unlink());
    struct stat st;
    EXPECT_NE(0, stat(t.path.c_str(), &st));
}

// Another process's lock: refused when not waiting, its pid from the probe.
TEST(JyxpsFile, LocksOfAnotherProcess) {
    TempFile t;
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t holder = fork();
    if (holder == 0) {
        JyxpsFile f(t.path.c_str());
        char c = f.Open(AccessReadWrite, OpenCreate, 0644, ShareAll) == 0 &&
                         f.LockOpenedFile(NoWaiting, LockShared, 1) == 0
                     ? 'L'
                     : 'F';
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1)
            _exit(2);
        _exit(0); // the destructor is skipped: the kernel drops the lock
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('L', c);
    JyxpsFile f(t.path.c_str());
    ASSERT_EQ(0, f.Open(AccessReadWrite, OpenNone, 0, ShareAll));
    EXPECT_EQ(holder, f.QueryLock(LockExclusive, 1));
    EXPECT_EQ(0, f.QueryLock(LockShared, 1));
    EXPECT_EQ(JYXPS_RC_LOCKED, f.LockOpenedFile(NoWaiting, LockExclusive, 1));
    EXPECT_EQ(0, f.LockOpenedFile(NoWaiting, LockShared, 1));
    EXPECT_EQ(LockShared, f.HeldLock());
    EXPECT_EQ(JYXPS_RC_LOCKED, f.LockOpenedFile(NoWaiting, LockExclusive, 1)); // no upgrade
    EXPECT_EQ(0, f.LockOpenedFile(NoWaiting, LockNone, 0)); // an unlock
    EXPECT_EQ(0, f.Unlock());
    c = 'x';
    ASSERT_EQ(1, write(done[1], &c, 1));
    int status = 0;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    EXPECT_EQ(0, f.LockOpenedFile(NoWaiting, LockExclusive, 1));
    EXPECT_EQ(0, f.Close());
}

TEST(RootDaemonClient, EveryCallFailsAsWithoutADaemon) {
    // One connection attempt per call, as the backup-archive command makes.
    char saved[256];
    hsmWhoAmI(saved);
    hsmSetWhoAmI("vudc");
    struct Restore {
        const char *who;
        ~Restore() { hsmSetWhoAmI(who); }
    } restore{saved};
    char buffer[16] = "junk", name[16] = "junk";
    errno = 0;
    EXPECT_EQ(-1, rpcStatusUpdate("/fs/.Tarnwell/status", 1, 1, 1, 0, 0, 0));
    EXPECT_EQ(ECONNABORTED, errno);
    errno = 0;
    EXPECT_EQ(-1, rpcRunVrexvudScript(4, buffer, sizeof(buffer), name));
    EXPECT_EQ(ECONNABORTED, errno);
    EXPECT_STREQ("", buffer);
    EXPECT_STREQ("", name);
    errno = 0;
    EXPECT_EQ(-1, rpcOpen("/etc/pelk/Tarnwell/config/VUD.pid", O_RDWR, 0644));
    EXPECT_EQ(ECONNABORTED, errno);
    errno = 0;
    EXPECT_EQ(-1, rpcClose(3));
    EXPECT_EQ(ECONNABORTED, errno);
    errno = 0;
    EXPECT_EQ(-1, rpcUnlink("/etc/pelk/Tarnwell/config/vud.abcdef"));
    EXPECT_EQ(ECONNABORTED, errno);
}

} // namespace

namespace {

// Which names and open modes go through the root daemon, in a process that
// is not root and in one that is.
TEST(JyxpsFile, RoutingToTheDaemon) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take another user's ids";
    struct Case {
        const char *name;
        AccessMode access;
        bool daemon;
    } cases[] = {
        {"/etc/pelk/Tarnwell/config/dmiFSGlobalState", AccessRead, true},
        {"/etc/pelk/Tarnwell/config/dmiFSGlobalState.pid", AccessRead, true},
        {"/fs/.Tarnwell/status", AccessRead, false},
        {"/fs/.Tarnwell/status", AccessWrite, true},
        {"/fs/.Tarnwell/status", AccessReadWrite, true},
        {"/fs/.Tarnwell/logdir/t1", AccessRead, true},
        {"/fs/.Tarnwell/NSR/nodes", AccessRead, true},
        {"/etc/pelk/Tarnwell/config/VUD.pid", AccessRead, true},
        {"/tmp/VUD.pid", AccessRead, false},
        {"/fs/.Tarnwell/migratelock.pid", AccessReadWrite, false},
        {"/fs/.Tarnwell/.dofullrecon", AccessReadWrite, false},
        {"/etc/pelk/Tarnwell/config/vud.Ab12Cd", AccessRead, false},
    };
    auto expectedFlags = [](AccessMode a) {
        return O_NONBLOCK | (a == AccessRead ? O_RDONLY : a == AccessWrite ? O_WRONLY : O_RDWR);
    };
    for (const Case &c : cases) {
        // Root: never the daemon; the flags of a failed open are kept.
        JyxpsFile f(c.name);
        f.Open(c.access, OpenNone, 0, ShareNone);
        EXPECT_EQ(expectedFlags(c.access), f.OpenFlags()) << c.name;
        EXPECT_FALSE(f.RpcNeeded()) << c.name;
    }
    int rc = runInChild([&]() {
        CHILD_CHECK(setresgid(4001, 4001, 4001) == 0 && setresuid(4001, 4001, 4001) == 0);
        char saved[256];
        hsmWhoAmI(saved);
        hsmSetWhoAmI("vudc"); // one connection attempt: no daemon runs here
        for (const Case &c : cases) {
            JyxpsFile f(c.name);
            f.Open(c.access, OpenNone, 0, ShareNone);
            if (f.RpcNeeded() != c.daemon) {
                fprintf(stderr, "%s access %d: daemon %d expected\n", c.name, (int)c.access,
                        (int)c.daemon);
                return 1;
            }
        }
        // Without a daemon a routed open fails with a reason, never as
        // success.
        JyxpsFile g("/fs/.Tarnwell/logdir/t1");
        errno = 0;
        CHILD_CHECK(g.Open(AccessRead, OpenNone, 0, ShareNone) == -1);
        CHILD_CHECK(errno == ECONNABORTED);
        CHILD_CHECK(!g.IsOpen());
        return 0;
    });
    EXPECT_EQ(0, rc);
}

} // namespace

namespace {

// A descriptor opened by a root process stays that process's when it
// gives up root: every call on it reaches the same file, none goes to the
// root daemon with a number the daemon never gave (and a file the daemon
// opened would be reached through it only).
TEST(JyxpsFile, ADescriptorStaysWhereItWasOpenedWhenTheUserChanges) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take another user's ids";
    TempFile t;
    std::string dir = t.dir + "/.Tarnwell";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    std::string status = dir + "/status"; // routed to the daemon for a non-root writer
    int rc = runInChild([&]() {
        hsmSetWhoAmI("vudc"); // one connection attempt: no daemon runs here
        JyxpsFile f(status.c_str());
        CHILD_CHECK(f.Open(AccessReadWrite, OpenCreate, 0644, ShareNone) == 0);
        CHILD_CHECK(!f.RpcNeeded());
        CHILD_CHECK(setresgid(4001, 4001, 4001) == 0 && setresuid(4001, 4001, 4001) == 0);
        CHILD_CHECK(f.RpcNeeded()); // a new open would go to the daemon
        unsigned count = 0;
        CHILD_CHECK(f.LockOpenedFile(NoWaiting, LockExclusive, 0) == 0);
        CHILD_CHECK(f.Write("counts", 6, &count) == 0 && count == 6);
        uint64_t size = 0;
        CHILD_CHECK(f.GetSize(&size) == 0 && size == 6);
        CHILD_CHECK(f.TruncateOpenedExLockedFile(5) == 0);
        CHILD_CHECK(f.Lseek(0, WhenceSet) == 0);
        char buffer[8] = {};
        CHILD_CHECK(f.Read(buffer, sizeof buffer, &count) == 0 && count == 5);
        CHILD_CHECK(std::string(buffer, count) == "count");
        CHILD_CHECK(f.Fsync() == 0 && f.SetCloseOnExec() == 0);
        CHILD_CHECK(f.Unlock() == 0);
        CHILD_CHECK(f.Close() == 0);
        return 0;
    });
    EXPECT_EQ(0, rc);
    unlink(status.c_str());
    rmdir(dir.c_str());
}

} // namespace
