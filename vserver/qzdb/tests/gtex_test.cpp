// The process-owned named lock against other processes: flock(1) from
// outside, a holder that dies, and Locks and Unlocks on several threads.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "vserver/qzdb/gtex.h"
#include "vserver/qzdb/tests/qzdb_test_support.h"

using namespace qztest;

namespace {

// Checks a named lock that belongs to the whole process, as seen by its own threads and by other
// processes. Lock and Unlock move a count, and the lock file is given up when that count reaches 0
// or when the last reference to the name is destroyed. The probe runs flock(1) as a separate
// process on the same file, so its answer does not depend on what the object says of itself.
// Holders outside the process are a forked child or flock(1), and killing them shows that the lock
// ends with its holder.
class Gtex : public QzFixture {
protected:
    // The return type makes a string out of the pointer before buf goes out of scope.
    std::string path(const char *name) {
        char buf[2048];
        return gtex::filePath(name, buf, sizeof buf);
    }
    // 0 when another process can take the lock at once, 1 when it is held.
    int probe(const char *name) { return run("flock -n '" + path(name) + "' true"); }
};

TEST_F(Gtex, WaitOfOneSecondOrLessIsRefused) {
    gtex *g = nullptr;
    ASSERT_EQ(0, gtexInit(&g, "Global\\wait"));
    // The wait must be more than one second: 0 and 1 both give 109 and leave the count at 0, while
    // 2 is accepted by the tests below.
    EXPECT_EQ(109, gtexLock(g, 0));
    EXPECT_EQ(109, gtexLock(g, 1));
    EXPECT_EQ(0, g->getLockCount());
    // Reports success, and the count must stay at 0; were it to fall to -1, the next Lock would
    // bring it only to 0.
    EXPECT_EQ(0, gtexUnlock(g)) << "unlock of a lock never taken";
    EXPECT_EQ(0, g->getLockCount());
    EXPECT_EQ(109, gtexInit(nullptr, "x"));
    EXPECT_EQ(-1, gtexDestroy(nullptr));
    gtexDestroy(g);
}

TEST_F(Gtex, OneObjectPerNameAndTheLastReferenceReleases) {
    gtex *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, gtexInit(&a, "Global\\shared"));
    ASSERT_EQ(0, gtexInit(&b, "Global\\shared"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(2, a->getRefCount());
    ASSERT_EQ(0, gtexLock(a, 5));
    // Drops one of two references. The object lives on through b, and the single Lock taken
    // through a is still in force.
    gtexDestroy(a);
    EXPECT_EQ(1, probe("Global\\shared")) << "one reference left: still held";
    gtexDestroy(b);
    EXPECT_EQ(0, probe("Global\\shared")) << "the last reference gives the lock up";
}

TEST_F(Gtex, ReleasedOnlyAtTheLastUnlockWhateverTheThread) {
    gtex *g = nullptr;
    ASSERT_EQ(0, gtexInit(&g, "Global\\QzDbObjectsLock__NODE_0000"));
    int rcA = -1, rcB = -1;
    // Each thread is joined before the next starts, so the holder has already ended when the
    // second Lock and the Unlocks come. Ownership by thread would fail here.
    std::thread([&] { rcA = gtexLock(g, 5); }).join();
    std::thread([&] { rcB = gtexLock(g, 5); }).join();
    EXPECT_EQ(0, rcA);
    EXPECT_EQ(0, rcB);
    EXPECT_EQ(2, g->getLockCount());
    EXPECT_EQ(1, probe(g->getName()));
    std::thread([&] { gtexUnlock(g); }).join();
    EXPECT_EQ(1, probe(g->getName())) << "one Lock still outstanding";
    gtexUnlock(g);
    EXPECT_EQ(0, probe(g->getName()));
    gtexDestroy(g);
}

TEST_F(Gtex, AnotherProcessHoldingTheNameTimesOut) {
    gtex *g = nullptr;
    ASSERT_EQ(0, gtexInit(&g, "Global\\QzDbNodeProxyLock"));
    // Make the lock file first, then hold it from outside.
    ASSERT_EQ(0, gtexLock(g, 2));
    gtexUnlock(g);
    const std::string ready = dir + "/ready";
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        setpgid(0, 0); // a group of its own, so that the test ends all of it
        // flock takes the lock before it starts sh, so the ready file appears only once the lock
        // is held. If exec fails, the child exits with 127 and the file never appears.
        execlp("flock", "flock", "-x", path(g->getName()).c_str(), "sh", "-c",
               ("touch '" + ready + "'; sleep 30").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Waits at most about 5 seconds, 500 rounds of 10 ms.
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); i++)
        usleep(10000);
    ASSERT_TRUE(std::filesystem::exists(ready)) << "flock(1) is needed";

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(964, gtexLock(g, 2));
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The wait was 2 seconds: the lower bound shows that it was really waited out, the upper one
    // leaves room for a slow machine.
    EXPECT_GE(spent, 1.9);
    EXPECT_LT(spent, 4.0);
    EXPECT_EQ(0, g->getLockCount());

    // The minus sign sends the signal to the whole group. The shell and its sleep inherit the open
    // lock file, so killing flock alone would leave the lock held.
    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    int rc = gtexLock(g, 5);
    EXPECT_EQ(0, rc);
    if (rc == 0)
        gtexUnlock(g);
    gtexDestroy(g);
}

TEST_F(Gtex, AHolderThatDiesReleasesIt) {
    const char *name = "Global\\QzDbFilespacesLock_NODE";
    HeldChild child;
    ASSERT_TRUE(child.start([&] {
        gtex *g = nullptr;
        return gtexInit(&g, name) == 0 && gtexLock(g, 5) == 0;
    }));
    EXPECT_EQ(1, probe(name));
    gtex *g = nullptr;
    ASSERT_EQ(0, gtexInit(&g, name));
    child.kill();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, gtexLock(g, 5));
    // The limit lies well under the wait of 5 seconds, so the lock must come from the death of its
    // holder and not from a long wait.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    gtexUnlock(g);
    gtexDestroy(g);
}

TEST_F(Gtex, NamesStayInTheLockDirectory) {
    struct {
        const char *name;
        const char *file;
    } cases[] = {
        {"Global\\QzDbNodeProxyLock", "Global%5CQzDbNodeProxyLock"},
        {"../../etc/x", "%2E.%2F..%2Fetc%2Fx"},
        {"a/b", "a%2Fb"},
        {"a%2Fb", "a%252Fb"},
    };
    // A leading dot, slashes, backslashes and percent signs are written as % and two hex digits;
    // later dots stay. Encoding the percent sign keeps names apart: "a/b" becomes a%2Fb, so the
    // name "a%2Fb" has to become a%252Fb.
    for (const auto &c : cases)
        EXPECT_EQ(locks + "/" + c.file, path(c.name)) << c.name;
    gtex *g = nullptr;
    ASSERT_EQ(0, gtexInit(&g, "../escape"));
    ASSERT_EQ(0, gtexLock(g, 2));
    EXPECT_TRUE(std::filesystem::exists(locks + "/%2E.%2Fescape"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/escape"));
    struct stat st;
    ASSERT_EQ(0, stat(locks.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    gtexUnlock(g);
    gtexDestroy(g);
}

} // namespace
