// The recovery controller and its threads, with recoveries of the test's
// own in place of the session-log clean-up and the transaction recovery;
// a run of the real ones over a node's session logs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hsm/common/sync_object.h"
#include "hsm/dmapi/dmi_recovery_threads.h"
#include "testing/child_run.h"

namespace {

// What the stand-in recoveries saw and how they behave.
struct Calls {
    // Guards the maps, the vectors and the two failure counts, which recovery threads and the test
    // body share. The two atomics stand outside it because fakeSession uses them before it takes
    // the lock.
    std::mutex lock;
    std::map<std::string, int> sessionCalls, transCalls;
    std::vector<uint64_t> transSids;
    std::vector<cSyncObjectMutex *> sessionMutexes, transMutexes;
    // Counted per file system, not per run: with 2 here, calls 1 and 2 for a name return -1 and
    // call 3 returns 0.
    int sessionFailures = 0; // attempts that fail
    int transFailures = 0;
    std::atomic<bool> hold{false}; // the clean-up waits while set
    std::atomic<int> blockedSignals{0};
} calls;

int fakeSession(int16_t, const char *fsName, cSyncObjectMutex *mutex) {
    // The wait comes before calls.lock is taken, so a held thread blocks neither the test body nor
    // another recovery that needs the lock.
    while (calls.hold.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sigset_t now;
    // With a null new set, pthread_sigmask changes nothing and just reports the mask of the
    // calling thread.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    // sigismember gives 1 for a blocked signal, so a sum of 4 means that the recovery thread runs
    // with these four signals blocked. Each call overwrites the value of the one before.
    calls.blockedSignals.store(sigismember(&now, SIGCHLD) + sigismember(&now, SIGTERM) +
                               sigismember(&now, SIGINT) + sigismember(&now, SIGQUIT));
    std::lock_guard<std::mutex> g(calls.lock);
    calls.sessionMutexes.push_back(mutex);
    int n = ++calls.sessionCalls[fsName];
    if (n <= calls.sessionFailures) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Counts and fails like fakeSession but never waits on hold; it also keeps the session id, which
// shows what the controller handed to its thread.
int fakeTrans(uint64_t sid, const char *fsName, int16_t, cSyncObjectMutex *mutex) {
    std::lock_guard<std::mutex> g(calls.lock);
    calls.transSids.push_back(sid);
    calls.transMutexes.push_back(mutex);
    int n = ++calls.transCalls[fsName];
    if (n <= calls.transFailures) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Waits until the controller has no running thread (each start removes the
// finished ones first).
bool waitDone(Recovery *r, size_t expected) {
    // At most 5000 naps of 1 ms, so a thread that hangs makes the test fail after some seconds
    // instead of blocking the run.
    for (int i = 0; i < 5000; i++) {
        // The text lists every thread of the controller, so a single TRUE anywhere means that one
        // still runs. The expected count includes finished threads that have not been removed yet.
        bool running = r->toString().find("m_bRun : TRUE") != std::string::npos;
        if (!running && r->threadCount() == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The controller outlives a test, as Instance hands out the same object again. Each test therefore
// starts with cleared records and ends with a cleanup that leaves no threads behind for the next
// one.
class RecoveryThreads : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> g(calls.lock);
        calls.sessionCalls.clear();
        calls.transCalls.clear();
        calls.transSids.clear();
        calls.sessionMutexes.clear();
        calls.transMutexes.clear();
        calls.sessionFailures = 0;
        calls.transFailures = 0;
        calls.hold.store(false);
        // Must come before the first startRecovery, or a thread would run the real recoveries.
        dmiSetRecoveryCalls(fakeSession, fakeTrans);
        r = Recovery::Instance(5);
    }
    void TearDown() override {
        // Released first: a thread still held in fakeSession would never finish, and the wait
        // below would run into its limit.
        calls.hold.store(false);
        waitDone(r, r->threadCount());
        r->cleanup();
        dmiSetRecoveryCalls(nullptr, nullptr);
    }
    Recovery *r = nullptr;
};

TEST_F(RecoveryThreads, SecondStartForARunningFileSystemIsRefused) {
    // Keeps the threads inside fakeSession, so the first one is certainly still running when the
    // next starts are tried.
    calls.hold.store(true);
    ASSERT_TRUE(r->startRecovery(Recovery::TRANSACTION, "/srv/hsmvol1", 1));
    // Same thread name whatever the kind; another file system starts.
    EXPECT_FALSE(r->startRecovery(Recovery::TRANSACTION, "/srv/hsmvol1", 1));
    EXPECT_FALSE(r->startRecovery(Recovery::SESSION, "/srv/hsmvol1", 2));
    EXPECT_TRUE(r->startRecovery(Recovery::SESSION, "/srv/hsmvol2", 1));
    EXPECT_EQ(2u, r->threadCount());
    std::string text = r->toString();
    EXPECT_NE(std::string::npos, text.find("     threadName : RECOV.TRANSACTION.SESSION./srv/hsmvol1\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("         m_type : SESSION\n")) << text;
    EXPECT_NE(std::string::npos, text.find("         m_bRun : TRUE\n")) << text;

    calls.hold.store(false);
    // Both threads have finished but still count, as nothing has removed them yet.
    ASSERT_TRUE(waitDone(r, 2));
    // The finished thread is removed and a new one starts.
    EXPECT_TRUE(r->startRecovery(Recovery::TRANSACTION, "/srv/hsmvol1", 1));
    // One, not three: the start above removed both finished threads, that of the other file system
    // too.
    ASSERT_TRUE(waitDone(r, 1));
    std::lock_guard<std::mutex> g(calls.lock);
    // The first start and the restart make two calls; the refused starts made none.
    EXPECT_EQ(2, calls.sessionCalls["/srv/hsmvol1"]);
    EXPECT_EQ(1, calls.sessionCalls["/srv/hsmvol2"]);
    EXPECT_EQ(4, calls.blockedSignals.load());
}

TEST_F(RecoveryThreads, EachRecoveryHasFiveAttemptsAndTheSecondRunsWhateverTheFirstDid) {
    // Expected calls are the failures plus one, with five as the upper limit. For /managed/d the
    // clean-up fails twice and succeeds at call 3, and the recovery fails four times and succeeds
    // at call 5.
    struct Case {
        const char *fs;
        int sessionFailures, transFailures;
        int sessionCalls, transCalls;
    } cases[] = {
        {"/managed/a", 0, 0, 1, 1},   // both succeed at once: one call each
        {"/managed/b", 5, 0, 5, 1},   // the clean-up gives up, recovery still runs
        {"/managed/c", 9, 9, 5, 5},   // both give up
        {"/managed/d", 2, 4, 3, 5},   // success at the last attempt
    };
    // Every case has a file system name of its own, so its call counters start at zero.
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> g(calls.lock);
            calls.sessionFailures = c.sessionFailures;
            calls.transFailures = c.transFailures;
        }
        ASSERT_TRUE(r->startRecovery(Recovery::TRANSACTION, c.fs, 3));
        ASSERT_TRUE(waitDone(r, 1));
        std::lock_guard<std::mutex> g(calls.lock);
        EXPECT_EQ(c.sessionCalls, calls.sessionCalls[c.fs]) << c.fs;
        EXPECT_EQ(c.transCalls, calls.transCalls[c.fs]) << c.fs;
    }
    std::string text = r->toString();
    // Still 5 after a run that needed five transaction attempts: the field does not count down.
    EXPECT_NE(std::string::npos, text.find("      m_retries : 5\n")) << text;
    EXPECT_NE(std::string::npos, text.find("   m_instanceNo : 3\n")) << text;
    EXPECT_NE(std::string::npos, text.find("         m_bRun : FALSE\n")) << text;
    // Every thread gets the controller's two mutexes, one for each recovery.
    std::lock_guard<std::mutex> g(calls.lock);
    ASSERT_FALSE(calls.sessionMutexes.empty());
    ASSERT_FALSE(calls.transMutexes.empty());
    for (cSyncObjectMutex *m : calls.sessionMutexes)
        EXPECT_EQ(calls.sessionMutexes[0], m);
    for (cSyncObjectMutex *m : calls.transMutexes)
        EXPECT_EQ(calls.transMutexes[0], m);
    EXPECT_NE(calls.sessionMutexes[0], calls.transMutexes[0]);
    EXPECT_NE(nullptr, calls.sessionMutexes[0]);
}

TEST(RecoveryController, KeepsTheSessionIdOfItsFirstCall) {
    // In a fresh run of this test alone: the controller of this process
    // may have been made by another test.
    if (getenv("VUD_RECOVERY_FIRST_CALL") == nullptr) {
        std::string out;
        setenv("VUD_RECOVERY_FIRST_CALL", "1", 1);
        // The child is this same binary, limited to this test. The variable set above sends it
        // past this branch, so it does not start a child again.
        int rc = vudtest::runCaptured(
            {"/proc/self/exe", "--gtest_filter=RecoveryController.KeepsTheSessionIdOfItsFirstCall"},
            &out);
        unsetenv("VUD_RECOVERY_FIRST_CALL");
        EXPECT_EQ(0, rc) << out;
        // The exit code is not enough, since a run whose filter matches no test ends with 0 by
        // default.
        EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
        return;
    }
    dmiSetRecoveryCalls(fakeSession, fakeTrans);
    Recovery *first = Recovery::Instance(5);
    Recovery *second = Recovery::Instance(7);
    // The second call gets the existing object, and its 7 is ignored.
    ASSERT_EQ(first, second);
    EXPECT_EQ(5u, second->sessionId());
    ASSERT_TRUE(second->startRecovery(Recovery::TRANSACTION, "/srv/hsmvol9", 1));
    ASSERT_TRUE(waitDone(second, 1));
    EXPECT_NE(std::string::npos, second->toString().find("          m_sid : 5\n"));
    second->cleanup();
    EXPECT_EQ(0u, second->threadCount());
    std::lock_guard<std::mutex> g(calls.lock);
    ASSERT_EQ(1u, calls.transSids.size());
    EXPECT_EQ(5u, calls.transSids[0]);
    dmiSetRecoveryCalls(nullptr, nullptr);
}

TEST(RecoveryThreadText, NewThreadAndTimes) {
    cSyncObjectMutex a, b;
    RecoveryThread t(Recovery::TRANSACTION, "RECOV.TRANSACTION.SESSION./srv/hsmvol1", 0x1A2B,
                     "/srv/hsmvol1", 2, &a, &b);
    // Formatted before TZ is changed, so the expected text fits whatever zone the run has. A
    // thread that was never started shows time zero for both start and stop.
    time_t zero = 0;
    std::string epoch = RecoveryThread::timeToString(&zero);
    std::string expected = "\n-- RECOVERY THREAD - BEGIN --\n"
                           "     threadName : RECOV.TRANSACTION.SESSION./srv/hsmvol1\n"
                           "         m_type : TRANSACTION\n"
                           "         m_bRun : FALSE\n"
                           "          m_sid : 1A2B\n"
                           "   m_fileSystem : /srv/hsmvol1\n"
                           "   m_instanceNo : 2\n"
                           "        m_start : " + epoch + "\n"
                           "         m_stop : " + epoch + "\n"
                           "      m_retries : 5\n"
                           "-- RECOVERY THREAD - END ----\n";
    EXPECT_EQ(expected, t.toString());

    // Local time: the test's own zone.
    const char *savedTz = getenv("TZ");
    // A copy, because the setenv below may invalidate the text that getenv returned.
    std::string saved = savedTz != nullptr ? savedTz : "";
    setenv("TZ", "UTC", 1);
    // setenv alone does not make the C library take up the new zone; tzset reads TZ again.
    tzset();
    struct Case {
        time_t t;
        const char *text;
    } cases[] = {
        {0, "1970.01.01-00.00.00"},
        {1299215167, "2011.03.04-05.06.07"},
        {1703980799, "2023.12.30-23.59.59"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, RecoveryThread::timeToString(&c.t));
    // In POSIX notation the number is what is added to local time to get UTC, so CET-1 is one hour
    // ahead: 04:06:07 UTC becomes 05:06:07.
    setenv("TZ", "CET-1", 1);
    tzset();
    time_t utc = 1299211567; // 04:06:07 UTC
    EXPECT_EQ("2011.03.04-05.06.07", RecoveryThread::timeToString(&utc));
    if (savedTz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
