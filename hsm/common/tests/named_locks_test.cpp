// Named file locks between real processes: the holder's pid in the file, the
// second process refused or made to wait, probes, shared locks, only byte 0
// locked (checked with lslocks and Python's fcntl.lockf), and the faults the
// process-wide table of held lock files prevents (a probe or a second
// acquisition in the holding process dropping the lock).
#include "hsm/common/named_locks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <atomic>
#include <unistd.h>
#include <vector>

#include "platform/threads.h"
#include "testing/forked_child.h"
#include "testing/child_run.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vudlockXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// For the tests whose threads share the table: a program switches to
// multi-threaded mode before it starts threads, and before that its mutexes,
// the table's among them, do nothing.
struct ThreadedProcess {
    ThreadedProcess() { psSetThreadMode(1); }
    ~ThreadedProcess() { psSetThreadMode(0); }
    ThreadedProcess(const ThreadedProcess &) = delete;
    ThreadedProcess &operator=(const ThreadedProcess &) = delete;
};

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(const std::vector<std::string> &argv, std::string *output = nullptr) {
    return vudtest::runCaptured(argv, output);
}

// Python tries a non-blocking lockf of len bytes from start: 0 when granted.
int pythonLockf(const std::string &path, bool exclusive, int len, int start) {
    std::string script = "import fcntl,sys\nf=open(sys.argv[1],'r+')\ntry:\n fcntl.lockf(f," +
                         std::string(exclusive ? "fcntl.LOCK_EX" : "fcntl.LOCK_SH") +
                         "|fcntl.LOCK_NB," + std::to_string(len) + "," +
                         std::to_string(start) + ")\nexcept OSError:\n sys.exit(1)\n";
    return run({"python3", "-c", script, path});
}

// The lines of lslocks for pid: "TYPE MODE START END PATH".
std::string lslocksOf(pid_t pid) {
    std::string out;
    run({"lslocks", "--raw", "--noheadings", "-o", "TYPE,MODE,START,END,PATH", "-p",
         std::to_string(pid)},
        &out);
    return out;
}

// The lines of lslocks for pid once they show line, or the last ones read.
// lslocks looks up the holder of every lock on the machine and may give
// nothing while locks of other processes come and go: asked again for up
// to 2 s.
std::string lslocksShowing(pid_t pid, const std::string &line) {
    std::string locks;
    for (int i = 0; i < 20 && (locks = lslocksOf(pid)).find(line) == std::string::npos; i++)
        usleep(100 * 1000);
    return locks;
}

// A child that takes the lock, says 'L' (or 'B' when busy, 'F' on failure),
// waits for a byte and releases.
void holdInChild(vudtest::Child &child, const std::string &dir, const char *name,
                 LockType lock) {
    child.start([&](int in, int out) {
        JyxpsFile *f = nullptr;
        int rc = serAcquireSysLock(dir.c_str(), name, NoWaiting, lock, &f, 1);
        vudtest::tell(out, rc == 0 ? 'L' : rc == 1 ? 'B' : 'F');
        char c;
        if (read(in, &c, 1) != 1)
            c = 0;
        if (f != nullptr && serReleaseSysLock(f) != 0)
            return 2;
        vudtest::tell(out, 'R');
        return 0;
    });
}

TEST(NamedLocks, ExclusiveHolderIsSeenByEveryTool) {
    TempDir d;
    std::string path = d.path + "/vudmonitord.pid";
    { std::ofstream(path) << "4711\nstale text\n"; }
    vudtest::Child a;
    holdInChild(a, d.path, "/vudmonitord.pid", LockExclusive);
    ASSERT_EQ('L', a.receive());

    EXPECT_EQ(std::to_string(a.pid) + "\n", readFile(path));
    JyxpsFile *f = reinterpret_cast<JyxpsFile *>(&a);
    EXPECT_EQ(1, serAcquireSysLock(d.path.c_str(), "/vudmonitord.pid", NoWaiting,
                                   LockExclusive, &f, 1));
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(1, serAcquireSysLock(d.path.c_str(), "/vudmonitord.pid", NoWaiting, LockShared,
                                   &f, 0));
    EXPECT_EQ(a.pid, serQuerySysLock(d.path.c_str(), "/vudmonitord.pid", LockExclusive));
    EXPECT_EQ(a.pid, serQuerySysLock(d.path.c_str(), "/vudmonitord.pid", LockShared));

    // The kernel's view: one write lock of A from byte 0 to byte 0.
    std::string locks = lslocksShowing(a.pid, "POSIX WRITE 0 0 " + path);
    EXPECT_NE(std::string::npos, locks.find("POSIX WRITE 0 0 " + path)) << locks;
    // Python: byte 0 is refused, bytes 1 and beyond are free.
    EXPECT_EQ(1, pythonLockf(path, true, 1, 0));
    EXPECT_EQ(0, pythonLockf(path, true, 0, 1));

    a.send('x');
    ASSERT_EQ('R', a.receive());
    EXPECT_EQ(0, a.finish());
    // The file stays with its last content; now free.
    EXPECT_EQ(std::to_string(a.pid) + "\n", readFile(path));
    EXPECT_EQ(0, serQuerySysLock(d.path.c_str(), "/vudmonitord.pid", LockExclusive));
    ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/vudmonitord.pid", NoWaiting, LockExclusive,
                                   &f, 1));
    EXPECT_EQ(std::to_string(getpid()) + "\n", readFile(path));
    EXPECT_EQ(0, serReleaseSysLock(f));
}

TEST(NamedLocks, SharedLocksAdmitEachOtherButNoWriter) {
    TempDir d;
    std::string path = d.path + "/migratelock.pid";
    vudtest::Child a;
    holdInChild(a, d.path, "/migratelock.pid", LockShared);
    ASSERT_EQ('L', a.receive());
    // A shared acquisition of a missing file created it empty, mode 0644.
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0644u, st.st_mode & 07777);

    EXPECT_EQ(0, serQuerySysLock(d.path.c_str(), "/migratelock.pid", LockShared));
    EXPECT_EQ(a.pid, serQuerySysLock(d.path.c_str(), "/migratelock.pid", LockExclusive));
    JyxpsFile *f = nullptr;
    EXPECT_EQ(1, serAcquireSysLock(d.path.c_str(), "/migratelock.pid", NoWaiting, LockExclusive,
                                   &f, 1));
    ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/migratelock.pid", NoWaiting, LockShared, &f,
                                   1));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ("", readFile(path));
    EXPECT_EQ(0, serReleaseSysLock(f));
    a.send('x');
    ASSERT_EQ('R', a.receive());
    EXPECT_EQ(0, a.finish());
}

TEST(NamedLocks, WaitingAcquisitionGetsTheLockOnRelease) {
    TempDir d;
    vudtest::Child a;
    holdInChild(a, d.path, "/fslock.pid", LockExclusive);
    ASSERT_EQ('L', a.receive());
    pid_t waiter = fork();
    if (waiter == 0) {
        JyxpsFile *f = nullptr;
        int rc = serAcquireSysLock(d.path.c_str(), "/fslock.pid", Waiting, LockExclusive, &f, 1);
        _exit(rc == 0 && f != nullptr && serReleaseSysLock(f) == 0 ? 0 : 1);
    }
    usleep(200 * 1000);
    int status = 0;
    EXPECT_EQ(0, waitpid(waiter, &status, WNOHANG)); // still waiting
    a.send('x');
    ASSERT_EQ('R', a.receive());
    EXPECT_EQ(0, a.finish());
    ASSERT_EQ(waiter, waitpid(waiter, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::to_string(waiter) + "\n", readFile(d.path + "/fslock.pid"));
}

// A probe, or a second acquisition, in the process that holds the lock must
// not close a descriptor of the file: that would drop the lock.
TEST(NamedLocks, ProbesInTheHoldingProcessKeepTheLock) {
    TempDir d;
    std::string path = d.path + "/VUD.pid";
    JyxpsFile *f = nullptr;
    ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/VUD.pid", NoWaiting, LockExclusive, &f, 1));
    EXPECT_EQ(getpid(), serQuerySysLock(d.path.c_str(), "/VUD.pid", LockExclusive));
    EXPECT_EQ(getpid(), serQuerySysLock(d.path.c_str(), "/VUD.pid", LockShared));
    JyxpsFile *g = nullptr;
    EXPECT_EQ(1, serAcquireSysLock(d.path.c_str(), "/VUD.pid", NoWaiting, LockShared, &g, 0));
    EXPECT_EQ(nullptr, g);
    JyxpsFile other(path.c_str());
    EXPECT_EQ(1, serOpenAndLockFile(&other, NoWaiting, LockShared, OpenNone));
    EXPECT_FALSE(other.IsOpen());
    int fd = -1;
    EXPECT_EQ(1, serOpenAndLockFile(d.path.c_str(), "/VUD.pid", F_SETLK, F_RDLCK, 1, &fd));
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(1, pythonLockf(path, true, 1, 0)); // still held
    EXPECT_EQ(0, serReleaseSysLock(f));
    EXPECT_EQ(std::to_string(getpid()) + "\n", readFile(path));
    EXPECT_EQ(0, pythonLockf(path, true, 1, 0));
    EXPECT_EQ(0, serQuerySysLock(d.path.c_str(), "/VUD.pid", LockExclusive));
}

// A second thread of the holding process waits for the release instead of
// opening the file a second time; the lock never lapses in between.
TEST(NamedLocks, ThreadsOfTheHoldingProcessTakeTurns) {
    ThreadedProcess threaded;
    TempDir d;
    std::string path = d.path + "/dmiFSGlobalState.pid";
    JyxpsFile *first = nullptr;
    ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/dmiFSGlobalState.pid", Waiting,
                                   LockExclusive, &first, 1));
    std::atomic<int> rc{-2};
    JyxpsFile *second = nullptr;
    std::thread t([&] {
        rc = serAcquireSysLock(d.path.c_str(), "/dmiFSGlobalState.pid", Waiting, LockExclusive,
                               &second, 1);
    });
    usleep(100 * 1000);
    EXPECT_EQ(-2, rc.load());
    EXPECT_EQ(1, pythonLockf(path, true, 1, 0));
    EXPECT_EQ(0, serReleaseSysLock(first));
    t.join();
    EXPECT_EQ(0, rc.load());
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(1, pythonLockf(path, true, 1, 0));
    EXPECT_EQ(0, serReleaseSysLock(second));
}

// Shared acquisitions in one process share the lock: threads of a process do
// not exclude each other through shared locks, and no release but the last
// lets the lock go, whichever holder releases first.  A writer of the same
// process is still refused while readers hold it.
TEST(NamedLocks, SharedAcquisitionsOfOneProcessShareTheLock) {
    ThreadedProcess threaded;
    TempDir d;
    std::string path = d.path + "/migratelock.pid";
    for (bool firstGoesFirst : {true, false}) {
        SCOPED_TRACE(firstGoesFirst ? "the first holder releases first" : "the last first");
        JyxpsFile *first = nullptr, *second = nullptr, *third = nullptr;
        ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/migratelock.pid", NoWaiting, LockShared,
                                       &first, 1));
        std::atomic<int> rc{-2};
        std::thread t([&] {
            rc = serAcquireSysLock(d.path.c_str(), "/migratelock.pid", NoWaiting, LockShared,
                                   &second, 1);
        });
        t.join();
        ASSERT_EQ(0, rc.load());
        ASSERT_NE(nullptr, second);
        EXPECT_NE(first, second);
        ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/migratelock.pid", Waiting, LockShared,
                                       &third, 0));
        JyxpsFile *writer = nullptr;
        EXPECT_EQ(1, serAcquireSysLock(d.path.c_str(), "/migratelock.pid", NoWaiting,
                                       LockExclusive, &writer, 1));
        EXPECT_EQ(nullptr, writer);
        EXPECT_EQ(0, serQuerySysLock(d.path.c_str(), "/migratelock.pid", LockShared));
        EXPECT_EQ(getpid(), serQuerySysLock(d.path.c_str(), "/migratelock.pid", LockExclusive));
        // One read lock of this process in the kernel.
        std::string locks = lslocksShowing(getpid(), "POSIX READ 0 0 " + path);
        EXPECT_NE(std::string::npos, locks.find("POSIX READ 0 0 " + path)) << locks;
        std::vector<JyxpsFile *> order = {first, second, third};
        if (!firstGoesFirst)
            order = {third, second, first};
        for (size_t i = 0; i < order.size(); i++) {
            EXPECT_EQ(1, pythonLockf(path, true, 1, 0)) << "still held before release " << i;
            EXPECT_EQ(0, pythonLockf(path, false, 1, 0)) << "readers of other processes admitted";
            EXPECT_EQ(0, serReleaseSysLock(order[i]));
        }
        EXPECT_EQ(0, pythonLockf(path, true, 1, 0)) << "free after the last release";
        EXPECT_EQ(0, serQuerySysLock(d.path.c_str(), "/migratelock.pid", LockExclusive));
        EXPECT_EQ("", readFile(path));
    }
}

// A reader that does not wait, while another thread of its process waits
// for a writer elsewhere, is told that the lock is held; once that thread
// has the lock, the reader shares it.
TEST(NamedLocks, AReaderThatDoesNotWaitSharesOnlyAGrantedLock) {
    ThreadedProcess threaded;
    TempDir d;
    std::string path = d.path + "/migratelock.pid";
    vudtest::Child a;
    holdInChild(a, d.path, "/migratelock.pid", LockExclusive);
    ASSERT_EQ('L', a.receive());
    std::atomic<int> rc{-2};
    JyxpsFile *waiter = nullptr;
    std::thread t([&] {
        rc = serAcquireSysLock(d.path.c_str(), "/migratelock.pid", Waiting, LockShared, &waiter,
                               0);
    });
    usleep(100 * 1000);
    EXPECT_EQ(-2, rc.load());
    JyxpsFile *reader = nullptr;
    EXPECT_EQ(1, serAcquireSysLock(d.path.c_str(), "/migratelock.pid", NoWaiting, LockShared,
                                   &reader, 0));
    EXPECT_EQ(nullptr, reader);
    a.send('x');
    ASSERT_EQ('R', a.receive());
    EXPECT_EQ(0, a.finish());
    t.join();
    ASSERT_EQ(0, rc.load());
    ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/migratelock.pid", NoWaiting, LockShared,
                                   &reader, 0));
    EXPECT_EQ(0, serReleaseSysLock(waiter));
    EXPECT_EQ(1, pythonLockf(path, true, 1, 0));
    EXPECT_EQ(0, serReleaseSysLock(reader));
    EXPECT_EQ(0, pythonLockf(path, true, 1, 0));
}

// Probes in one thread while another takes and lets go the lock over and
// over, exclusive and shared: whatever step the other thread is at (waiting,
// granted but not yet entered, closing), the answer is this process or none,
// never a failed probe or another process.
TEST(NamedLocks, ProbesWhileAnotherThreadTakesAndLetsGoAnswerThisProcessOrNone) {
    ThreadedProcess threaded;
    TempDir d;
    const char *name = "/fslock.pid";
    std::atomic<bool> done{false};
    std::atomic<int> failedTakes{0};
    std::thread taker([&] {
        for (int i = 0; i < 3000; i++) {
            JyxpsFile *f = nullptr;
            LockType lock = i % 2 == 0 ? LockExclusive : LockShared;
            if (serAcquireSysLock(d.path.c_str(), name, Waiting, lock, &f, 1) != 0 ||
                serReleaseSysLock(f) != 0)
                failedTakes++;
        }
        done = true;
    });
    std::map<int, int> wrong; // answer -> how often
    int probes = 0;
    while (!done) {
        for (LockType lock : {LockExclusive, LockShared}) {
            int rc = serQuerySysLock(d.path.c_str(), name, lock);
            probes++;
            if (rc != 0 && rc != (int)getpid())
                wrong[rc]++;
        }
    }
    taker.join();
    EXPECT_EQ(0, failedTakes.load());
    std::string seen;
    for (const auto &[rc, count] : wrong)
        seen += " " + std::to_string(rc) + " (" + std::to_string(count) + "x)";
    EXPECT_TRUE(wrong.empty()) << "of " << probes << " probes, answers other than 0 and "
                               << getpid() << ":" << seen;
    EXPECT_EQ(0, pythonLockf(d.path + name, true, 1, 0)) << "free at the end";
}

// A forked child holds none of its parent's locks and may take them itself
// once the parent lets go.
TEST(NamedLocks, ChildOfHolderDoesNotInheritTheTable) {
    TempDir d;
    JyxpsFile *f = nullptr;
    ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/x.pid", NoWaiting, LockExclusive, &f, 1));
    pid_t child = fork();
    if (child == 0) {
        JyxpsFile *g = nullptr;
        int busy = serAcquireSysLock(d.path.c_str(), "/x.pid", NoWaiting, LockExclusive, &g, 1);
        int holder = serQuerySysLock(d.path.c_str(), "/x.pid", LockExclusive);
        _exit(busy == 1 && holder == getppid() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(1, pythonLockf(d.path + "/x.pid", true, 1, 0));
    EXPECT_EQ(0, serReleaseSysLock(f));
}

TEST(NamedLocks, BadPathsAreErrorsNotExits) {
    TempDir d;
    JyxpsFile *f = reinterpret_cast<JyxpsFile *>(&d);
    struct Case {
        std::string dir;
        std::string name;
    } cases[] = {
        {d.path + "/missing", "/a.pid"},             // directory missing
        {d.path + "/plain", "/a.pid"},               // directory is a file
        {"nodirectory", ""},                          // no "/" at all
        {d.path, "/" + std::string(1100, 'n')},       // joined path too long
    };
    { std::ofstream(d.path + "/plain") << "x"; }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir.substr(0, 60) + c.name.substr(0, 20));
        EXPECT_EQ(-1, serAcquireSysLock(c.dir.c_str(), c.name.c_str(), NoWaiting, LockExclusive,
                                        &f, 1));
        EXPECT_EQ(nullptr, f);
        EXPECT_EQ(-1, serQuerySysLock(c.dir.c_str(), c.name.c_str(), LockExclusive));
    }
    // A missing file is simply not locked.
    EXPECT_EQ(0, serQuerySysLock(d.path.c_str(), "/nothing.pid", LockExclusive));
}

TEST(NamedLocks, FileSystemLockLivesInTheHiddenDirectory) {
    TempDir d;
    fs::create_directory(d.path + "/.Tarnwell");
    JyxpsFile *f = nullptr;
    ASSERT_EQ(0, serAcquireFSLock(d.path.c_str(), "/fslock.pid", NoWaiting, LockExclusive, &f));
    EXPECT_EQ(d.path + "/.Tarnwell/fslock.pid", f->GetName());
    EXPECT_EQ(std::to_string(getpid()) + "\n", readFile(d.path + "/.Tarnwell/fslock.pid"));
    EXPECT_EQ(0, serReleaseFSLock(f));
    // Without the hidden directory the lock is an error.
    TempDir e;
    EXPECT_EQ(-1, serAcquireFSLock(e.path.c_str(), "/fslock.pid", NoWaiting, LockExclusive, &f));
}

TEST(NamedLocks, DescriptorFormLocksTheWholeFile) {
    TempDir d;
    std::string path = d.path + "/whole.pid";
    int fd = -1;
    ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/whole.pid", F_SETLK, F_WRLCK, &fd));
    ASSERT_GE(fd, 0);
    // Read through the held descriptor: any other descriptor of the file
    // closed in this process would drop the lock.
    char text[32] = {};
    EXPECT_LT(0, pread(fd, text, sizeof(text) - 1, 0));
    EXPECT_EQ(std::to_string(getpid()) + "\n", text);
    EXPECT_EQ(1, pythonLockf(path, true, 0, 5)); // beyond byte 0 too
    EXPECT_EQ(getpid(), serQuerySysLock(d.path.c_str(), "/whole.pid", LockShared));
    EXPECT_EQ(1, pythonLockf(path, true, 0, 5)); // the probe kept it
    int other = -1;
    EXPECT_EQ(1, serAcquireSysLock(d.path.c_str(), "/whole.pid", F_SETLK, F_RDLCK, &other));
    EXPECT_EQ(0, serReleaseSysLock(d.path.c_str(), "/whole.pid", fd));
    EXPECT_EQ(0, pythonLockf(path, true, 0, 0));
    EXPECT_EQ(-1, serUnlockAndCloseFile(d.path.c_str(), "/whole.pid", -1));
    EXPECT_EQ(EBADF, errno);

    // Two readers of this process share one descriptor; the second release
    // closes it.
    int r1 = -1, r2 = -1;
    ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/whole.pid", F_SETLK, F_RDLCK, &r1));
    ASSERT_EQ(0, serAcquireSysLock(d.path.c_str(), "/whole.pid", F_SETLK, F_RDLCK, &r2));
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(1, serAcquireSysLock(d.path.c_str(), "/whole.pid", F_SETLK, F_WRLCK, &other));
    EXPECT_EQ(0, serReleaseSysLock(d.path.c_str(), "/whole.pid", r1));
    EXPECT_EQ(1, pythonLockf(path, true, 0, 0));
    EXPECT_EQ(0, fcntl(r2, F_GETFD) < 0 ? -1 : 0) << "still open for the other reader";
    EXPECT_EQ(0, serReleaseSysLock(d.path.c_str(), "/whole.pid", r2));
    EXPECT_EQ(0, pythonLockf(path, true, 0, 0));
}

} // namespace
