// Threading mode, threads, system mutexes, mutex descriptors and condition
// bundles, exercised with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/tests/threads_test_support.h"
#include "platform/threads.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds down to whole milliseconds, so a wait can read almost one millisecond shorter than it
// was.
long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// An error-checking mutex: relocking by its holder is reported, not hung.
void initErrorCheck(pthread_mutex_t *m) {
    // The attributes can be destroyed as soon as the mutex exists. A failed ASSERT here leaves
    // only this helper, not the test that called it.
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    ASSERT_EQ(0, psMutexInit(m, &a, "errorcheck"));
    pthread_mutexattr_destroy(&a);
}

// A robust mutex left locked by a thread that has ended.
void initOwnerDead(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    ASSERT_EQ(0, psMutexInit(m, &a, "robust"));
    pthread_mutexattr_destroy(&a);
    // Joined at once, so the owner is certain to be gone on return. The next thread to lock gets
    // the mutex together with the report that its owner died.
    std::thread([m] { pthread_mutex_lock(m); }).join();
}

} // namespace

// ---------------------------------------------------------------------------
// Threading mode

TEST_F(SingleThreaded, MutexCallsReturnZeroWithoutTouchingTheMutex) {
    pthread_mutex_t untouched;
    // A fixed pattern in place of an initialised mutex, so that any byte written by psMutexInit
    // shows up.
    memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(0, psMutexInit(&untouched, nullptr, "x"));
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&untouched);
    for (size_t i = 0; i < sizeof untouched; i++)
        ASSERT_EQ(0xAB, bytes[i]) << "psMutexInit wrote byte " << i;

    // A mutex this thread really holds: a real relock would report deadlock.
    pthread_mutex_t held;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&held, &a);
    pthread_mutexattr_destroy(&a);
    pthread_mutex_lock(&held);
    EXPECT_EQ(0, psMutexLock(&held, 1));
    EXPECT_EQ(0, psMutexTryLock(&held));
    EXPECT_EQ(0, psMutexUnlock(&held));
    EXPECT_EQ(0, psMutexDestroy(&held));
    // Asked from another thread with the system call itself, since the ps functions report success
    // in this mode whatever the state.
    EXPECT_EQ(EBUSY, inOtherThread([&] { return pthread_mutex_trylock(&held); }))
        << "the no-op unlock must leave the mutex locked";
    // The real calls undo the real lock, which psMutexUnlock and psMutexDestroy left alone.
    pthread_mutex_unlock(&held);
    pthread_mutex_destroy(&held);

    EXPECT_EQ(1, psIsMainThread());
    // In single-threaded mode every caller counts as the main thread, even one that plainly is
    // not.
    EXPECT_EQ(1, inOtherThread([] { return psIsMainThread(); }));
    EXPECT_EQ(getpid(), psGetMainPID());

    // Descriptors must still work as a matching acquire and release in this mode, so code using
    // them needs no case of its own.
    MutexDesc *m = pkCreateMutex();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, pkAcquireMutex(m));
    EXPECT_EQ(1, pkDoIhaveMutex(m));
    EXPECT_EQ(0, pkTryMutex(m));
    EXPECT_EQ(0, pkReleaseMutex(m));
    EXPECT_EQ(0, pkDestroyMutex(m));
}

TEST_F(ThreadModeTest, SwitchToThreadsRecordsMainThreadAndProcess) {
    // The thread that switches the mode on is recorded as the main thread, so this has to run in
    // the thread that is compared below.
    psSetThreadMode(1);
    EXPECT_EQ(1, psIsMainThread());
    EXPECT_EQ(0, inOtherThread([] { return psIsMainThread(); }));
    EXPECT_TRUE(pthread_equal(pthread_self(), psGetMainThreadId()));
    EXPECT_EQ(getpid(), psGetMainPID());

    psSetThreadMode(0);
    // Switching back makes the answer 1 for all threads again.
    EXPECT_EQ(1, inOtherThread([] { return psIsMainThread(); }));
}

TEST_F(MultiThreaded, SignalExitTurnsMutexCallsIntoNoOps) {
    // The flag is one-way, so it is raised in a child process.
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        // Error-checking, so a real second lock returns 936 instead of hanging the child.
        pthread_mutex_t m;
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
        psMutexInit(&m, &a, "errorcheck");
        pthread_cond_t c;
        psCreateCondition(&c);
        // Shows that the calls are real before the flag is raised. The mutex is left locked for
        // the steps below.
        if (psMutexLock(&m, 1) != 0 || psMutexLock(&m, 1) != 936)
            _exit(10);
        if (getGlobalInSignal() != 0)
            _exit(11);
        psSetInSignalExit();
        if (getGlobalInSignal() != 1)
            _exit(12);
        // The mutex is still held by this thread, so results of 0 are possible only if the calls
        // do nothing.
        if (psMutexLock(&m, 1) != 0 || psMutexTryLock(&m) != 0)
            _exit(13);
        if (psMutexUnlock(&m) != 0 || psMutexDestroy(&m) != 0 || psDestroyCondition(&c) != 0)
            _exit(14);
        // The mutex was neither unlocked nor destroyed by the calls above.
        if (pthread_mutex_unlock(&m) != 0 || pthread_mutex_destroy(&m) != 0)
            _exit(15);
        // Each step has its own exit code, 10 to 15, which names the failing step to the parent.
        // _exit skips the exit handlers and buffered output that the child inherited.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// ---------------------------------------------------------------------------
// System mutexes

TEST_F(MultiThreaded, DefaultMutexIsRecursive) {
    pthread_mutex_t m;
    ASSERT_EQ(0, psMutexInit(&m, nullptr, "recursive"));
    EXPECT_EQ(0, psMutexLock(&m, 1));
    EXPECT_EQ(0, psMutexLock(&m, 1));
    // Asked from another thread, because the holder's own try would succeed on a recursive mutex.
    EXPECT_EQ(932, inOtherThread([&] { return psMutexTryLock(&m); }));
    EXPECT_EQ(0, psMutexUnlock(&m));
    EXPECT_EQ(932, inOtherThread([&] { return psMutexTryLock(&m); }))
        << "one unlock of two locks must keep the mutex";
    EXPECT_EQ(0, psMutexUnlock(&m));
    // Try and unlock run in the same thread, since a recursive mutex can be unlocked only by the
    // thread that locked it.
    EXPECT_EQ(0, inOtherThread([&] {
                  int rc = psMutexTryLock(&m);
                  psMutexUnlock(&m);
                  return rc;
              }));
    EXPECT_EQ(0, psMutexDestroy(&m));
}

TEST_F(MultiThreaded, LockFailuresMapToReturnCodes) {
    pthread_mutex_t ec;
    initErrorCheck(&ec);
    ASSERT_EQ(0, psMutexLock(&ec, 1));
    EXPECT_EQ(936, psMutexLock(&ec, 1)) << "relock of an error-checking mutex";
    EXPECT_EQ(932, psMutexTryLock(&ec));
    EXPECT_EQ(0, psMutexUnlock(&ec));
    // The unlock result is not translated: the system's EPERM comes through, unlike the mapped 936
    // and 932 above.
    EXPECT_EQ(EPERM, psMutexUnlock(&ec)) << "unlock returns the system result";
    EXPECT_EQ(0, psMutexDestroy(&ec));

    // Owner died: an error other than deadlock or busy.
    pthread_mutex_t robust;
    initOwnerDead(&robust);
    // The lock call reports an error although this thread now owns the mutex. It therefore has to
    // be repaired and unlocked below.
    EXPECT_EQ(102, psMutexLock(&robust, 1));
    // Must come before the unlock. A robust mutex unlocked without it can never be locked again.
    pthread_mutex_consistent(&robust);
    pthread_mutex_unlock(&robust);
    // A second owner ends while holding it, to bring the same state to the try call, which maps it
    // to -1 and not to 102.
    std::thread([&] { pthread_mutex_lock(&robust); }).join();
    EXPECT_EQ(-1, psMutexTryLock(&robust));
    pthread_mutex_consistent(&robust);
    pthread_mutex_unlock(&robust);
    EXPECT_EQ(0, psMutexDestroy(&robust));
}

// ---------------------------------------------------------------------------
// Mutex descriptors

TEST(MutexDescTest, NullDescriptor) {
    EXPECT_EQ(-1, pkAcquireMutex(nullptr));
    EXPECT_EQ(0, pkDestroyMutex(nullptr));
    EXPECT_EQ(0, pkDoIhaveMutex(nullptr));
}

TEST_F(MultiThreaded, OnlyTheOwnerReleasesADescriptor) {
    MutexDesc *m = pkCreateMutex();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(NULLTHREADID, m->owner);
    EXPECT_EQ(0, pkDoIhaveMutex(m));

    ASSERT_EQ(0, pkAcquireMutex(m));
    EXPECT_EQ(1, pkDoIhaveMutex(m));
    EXPECT_EQ(0, inOtherThread([&] { return pkDoIhaveMutex(m); }));
    // The foreign release also returns 0, so the result does not tell whether anything was
    // released; the try below does.
    EXPECT_EQ(0, inOtherThread([&] { return pkReleaseMutex(m); }));
    EXPECT_EQ(932, inOtherThread([&] { return pkTryMutex(m); }))
        << "a release by another thread must leave the mutex locked";
    EXPECT_EQ(1, pkDoIhaveMutex(m));

    EXPECT_EQ(0, pkReleaseMutex(m));
    EXPECT_EQ(NULLTHREADID, m->owner);
    // A full cycle in another thread shows that the mutex really became free and that ownership
    // moved with it.
    EXPECT_EQ(0, inOtherThread([&] {
                  int rc = pkTryMutex(m);
                  int mine = pkDoIhaveMutex(m);
                  pkReleaseMutex(m);
                  return rc == 0 && mine == 1 ? 0 : 1;
              }));
    EXPECT_EQ(0, pkDestroyMutex(m));
}

TEST_F(MultiThreaded, NestedAcquisitionsNeedAsManyReleases) {
    MutexDesc *m = pkCreateMutex();
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(0, pkAcquireMutexNested(m));
    ASSERT_EQ(0, pkAcquireMutexNested(m));
    ASSERT_EQ(0, pkTryMutexNested(m)); // the owner's try counts as one more
    // The depth counts the two acquisitions and the successful try alike.
    EXPECT_EQ(3, m->depth);
    EXPECT_EQ(932, inOtherThread([&] { return pkTryMutexNested(m); }));
    // Returns 0 but must not lower the depth, which the loop below would notice on its first pass.
    EXPECT_EQ(0, inOtherThread([&] { return pkReleaseMutexNested(m); }));

    // After the first release 2 remain, after the second 1, and the mutex stays closed to others
    // both times. Only the third release clears the owner.
    for (int left = 2; left >= 1; left--) {
        ASSERT_EQ(0, pkReleaseMutexNested(m));
        EXPECT_EQ(left, m->depth);
        EXPECT_EQ(932, inOtherThread([&] { return pkTryMutex(m); })) << left << " left";
    }
    ASSERT_EQ(0, pkReleaseMutexNested(m));
    EXPECT_EQ(NULLTHREADID, m->owner);
    EXPECT_EQ(0, inOtherThread([&] {
                  int rc = pkAcquireMutexNested(m);
                  pkReleaseMutexNested(m);
                  return rc;
              }));
    EXPECT_EQ(0, pkReleaseMutexNested(m)) << "release without holding does nothing";
    EXPECT_EQ(0, pkDestroyMutex(m));
}

TEST_F(MultiThreaded, OtherThreadWaitsForTheDescriptor) {
    MutexDesc *m = pkCreateMutex();
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(0, pkAcquireMutex(m));
    std::atomic<bool> got{false};
    std::thread t([&] {
        pkAcquireMutex(m);
        got = true;
        pkReleaseMutex(m);
    });
    // Gives the other thread time to reach the acquire and block there. If it is slow to start,
    // the check still holds, because the mutex is taken.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(got.load());
    pkReleaseMutex(m);
    t.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(0, pkDestroyMutex(m));
}

TEST_F(MultiThreaded, NestedHoldersExcludeEachOther) {
    MutexDesc *m = pkCreateMutex();
    ASSERT_NE(nullptr, m);
    // Deliberately not atomic: if two holders ever overlapped, increments would be lost and the
    // total would fall short of 12000.
    long counter = 0;
    std::atomic<int> notOwner{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                pkAcquireMutexNested(m);
                pkAcquireMutexNested(m);
                if (!pkDoIhaveMutex(m))
                    notOwner++;
                // The read and the write lie on either side of the inner release. If that release
                // already freed the mutex, another thread could read the same value in between.
                long seen = counter;
                pkReleaseMutexNested(m);
                counter = seen + 1; // still held once
                pkReleaseMutexNested(m);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(6 * 2000, counter);
    EXPECT_EQ(0, notOwner.load());
    EXPECT_EQ(0, pkDestroyMutex(m));
}

// ---------------------------------------------------------------------------
// Condition bundles

class BundleTest : public MultiThreaded {
protected:
    // The bundle is created after the base fixture is set up and deleted before it is torn down,
    // because the system mutex calls do nothing in single-threaded mode.
    void SetUp() override {
        MultiThreaded::SetUp();
        ASSERT_EQ(0, pkInitCb(&cb, 0));
    }
    void TearDown() override {
        EXPECT_EQ(0, pkDeleteCb(&cb));
        MultiThreaded::TearDown();
    }
    conditionBundle cb;
};

TEST_F(BundleTest, WaitWithoutHoldingTheMutexFails) {
    EXPECT_EQ(0, cb.posted);
    EXPECT_EQ(-1, pkWaitCb(&cb));
    EXPECT_EQ(-1, pkTimedWaitCb(&cb, 10));
    ASSERT_EQ(0, pkAcquireMutex(cb.mutex));
    // The mutex is locked at this point, but by the test's thread. The wait has to look at the
    // owner, not just at the locked state.
    EXPECT_EQ(-1, inOtherThread([&] { return pkWaitCb(&cb); }))
        << "held by another thread is not held";
    pkReleaseMutex(cb.mutex);
}

TEST_F(BundleTest, WaitReturnsAtOnceWhenAlreadyPosted) {
    // Posted before anyone waits. The condition alone would forget this wake-up; the flag keeps
    // it, so the wait below cannot hang.
    ASSERT_EQ(0, pkPostCb(&cb));
    EXPECT_EQ(1, cb.posted);
    ASSERT_EQ(0, pkAcquireMutex(cb.mutex));
    EXPECT_EQ(0, pkWaitCb(&cb));
    EXPECT_EQ(1, pkDoIhaveMutex(cb.mutex));
    EXPECT_EQ(1, cb.posted) << "the bundle never clears the flag";
    pkReleaseMutex(cb.mutex);
}

TEST_F(BundleTest, WaiterWakesOnPost) {
    // Taken first, since the wait refuses a caller that does not hold it. The wait gives the mutex
    // up while it sleeps and holds it again on return.
    ASSERT_EQ(0, pkAcquireMutex(cb.mutex));
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        pkPostCb(&cb);
    });
    EXPECT_EQ(0, pkWaitCb(&cb));
    EXPECT_EQ(1, cb.posted);
    EXPECT_EQ(1, pkDoIhaveMutex(cb.mutex));
    EXPECT_EQ(0, pkReleaseMutex(cb.mutex));
    poster.join();
}

TEST_F(BundleTest, TimedWaitExpiresWithoutPost) {
    ASSERT_EQ(0, pkAcquireMutex(cb.mutex));
    // Wake-ups that come without a post do not end the wait.
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        pkAcquireMutex(cb.mutex);
        // Signals the condition without setting posted, so the waiter wakes after about 20 ms,
        // finds the flag still 0 and has to go on waiting.
        psSignalCondition(&cb.condition);
        pkReleaseMutex(cb.mutex);
    });
    auto t0 = Clock::now();
    // 964 is the result for a wait that ran out of time.
    EXPECT_EQ(964, pkTimedWaitCb(&cb, 120));
    // Slightly below 120 to allow for differences between clocks, yet far above the 20 ms at which
    // the bare signal arrives.
    EXPECT_GE(msSince(t0), 110);
    EXPECT_EQ(1, pkDoIhaveMutex(cb.mutex));
    // Released before the join, because a waker that runs late would still need the mutex to
    // finish.
    pkReleaseMutex(cb.mutex);
    waker.join();
}

TEST_F(BundleTest, TimedWaitReturnsWhenPostedBeforeTheDeadline) {
    ASSERT_EQ(0, pkAcquireMutex(cb.mutex));
    std::thread poster([&] {
        std::this_thread::sleep_for(30ms);
        pkPostCb(&cb);
    });
    // 999 ms: the nanosecond part of the deadline passes a full second and
    // must carry into the seconds.
    auto t0 = Clock::now();
    EXPECT_EQ(0, pkTimedWaitCb(&cb, 999));
    // Well under the 999 ms limit, so it was the post that ended the wait.
    EXPECT_LT(msSince(t0), 900);
    EXPECT_EQ(1, pkDoIhaveMutex(cb.mutex));
    pkReleaseMutex(cb.mutex);
    poster.join();
}

TEST(BundleNullTest, DeleteOfNullIsZero) {
    EXPECT_EQ(0, pkDeleteCb(nullptr));
}

// ---------------------------------------------------------------------------
// Threads

namespace {

// Filled in by probeThread. The starting values are ones no successful query gives, so a failed
// query makes the test fail.
struct Probe {
    std::promise<void> done;
    int detachState = -1;
    size_t stackSize = 0;
    void *argument = nullptr;
};

// Asks the running thread for its real attributes, not the ones it was requested with. The
// attribute object filled by the query has to be destroyed again.
void *probeThread(void *p) {
    Probe *probe = static_cast<Probe *>(p);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &probe->detachState);
        pthread_attr_getstacksize(&attr, &probe->stackSize);
        pthread_attr_destroy(&attr);
    }
    probe->argument = p;
    // Comes last: the thread is detached, so this is what tells the test that the fields are
    // complete and may be read.
    probe->done.set_value();
    return nullptr;
}

void *returnArgument(void *p) {
    return p;
}

} // namespace

TEST(ThreadCreateTest, MissingArgumentsGive109) {
    EXPECT_EQ(109, psThreadCreate(nullptr));
    EXPECT_EQ(109, psAPIthreadCreate(nullptr, "none"));
    EXPECT_EQ(109, psSetThreadStackSize(nullptr, 1 << 20));
}

TEST_F(MultiThreaded, DefaultThreadIsDetachedWithTheGivenStack) {
    Probe probe;
    pthread_t tid = NULLTHREADID;
    // This flag is 0 for a thread that can be joined and 1 for a detached one, as the next test
    // shows for both cases.
    int32_t joinable = 1;
    ThreadCreate c;
    c.thread = &tid;
    c.start = probeThread;
    c.argument = &probe;
    c.joinable = &joinable;
    c.stackSize = 1 << 20;
    ASSERT_EQ(0, psThreadCreate(&c));
    // Waits at most five seconds, so a thread that never runs fails the test and does not hang it.
    ASSERT_EQ(std::future_status::ready, probe.done.get_future().wait_for(5s));
    EXPECT_NE(NULLTHREADID, tid);
    EXPECT_EQ(PTHREAD_CREATE_DETACHED, probe.detachState);
    EXPECT_GE(probe.stackSize, 1u << 20);
    // The upper bound shows that the requested size of 1 MiB was used and not a larger default.
    EXPECT_LT(probe.stackSize, 2u << 20);
    EXPECT_EQ(1, joinable);
}

TEST_F(MultiThreaded, GivenAttributesDecideJoinability) {
    for (int state : {PTHREAD_CREATE_JOINABLE, PTHREAD_CREATE_DETACHED}) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, state);
        int marker = 7;
        pthread_t tid = NULLTHREADID;
        int32_t joinable = 1;
        ThreadCreate c;
        c.thread = &tid;
        c.attributes = &attr;
        c.start = returnArgument;
        c.argument = &marker;
        c.joinable = &joinable;
        ASSERT_EQ(0, psThreadCreate(&c));
        // Has no effect on the thread already created, which took its settings at creation.
        pthread_attr_destroy(&attr);
        if (state == PTHREAD_CREATE_JOINABLE) {
            EXPECT_EQ(0, joinable);
            void *result = nullptr;
            ASSERT_EQ(0, pthread_join(tid, &result));
            // The exit value is the address passed as argument, so both the argument and the
            // result went through unchanged.
            EXPECT_EQ(&marker, result);
        } else {
            EXPECT_EQ(1, joinable);
            std::this_thread::sleep_for(10ms); // let it finish before marker goes
        }
    }
}

TEST_F(MultiThreaded, APIThreadRunsStartWithItsArgument) {
    Probe probe;
    pthread_t tid = NULLTHREADID;
    ThreadCreate c;
    c.thread = &tid;
    c.start = probeThread;
    c.argument = &probe;
    // Neither attributes nor a stack size nor the joinable pointer is given, so this runs on the
    // defaults, and the thread comes out detached.
    ASSERT_EQ(0, psAPIthreadCreate(&c, "prober"));
    ASSERT_EQ(std::future_status::ready, probe.done.get_future().wait_for(5s));
    EXPECT_EQ(&probe, probe.argument);
    EXPECT_EQ(PTHREAD_CREATE_DETACHED, probe.detachState);
}

namespace {
std::atomic<pthread_t> usr1Receiver{NULLTHREADID};
// A handler runs in the thread that received the signal, so its own id tells where the signal
// went.
void onUsr1(int) {
    usr1Receiver = pthread_self();
}
} // namespace

TEST_F(MultiThreaded, KillSendsSIGUSR1ToThatThread) {
    struct sigaction act = {}, old = {};
    act.sa_handler = onUsr1;
    sigemptyset(&act.sa_mask);
    // The default action of SIGUSR1 would end the whole test process, so the handler must be in
    // place before the signal is sent.
    ASSERT_EQ(0, sigaction(SIGUSR1, &act, &old));
    usr1Receiver = NULLTHREADID;

    std::promise<pthread_t> started;
    std::thread target([&] {
        started.set_value(pthread_self());
        // Bounded to 400 rounds of 5 ms, about two seconds, so a lost signal ends in a failed
        // comparison and not in an endless loop.
        for (int i = 0; i < 400 && usr1Receiver.load() == NULLTHREADID; i++)
            psThreadDelay(5);
    });
    // Waits until the target is running, so the signal goes to a live thread.
    pthread_t tid = started.get_future().get();
    EXPECT_EQ(0, psThreadKill(tid, 0));
    // The old handler is put back only after this join, when the signal can no longer arrive.
    target.join();
    EXPECT_TRUE(pthread_equal(tid, usr1Receiver.load()));
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(ThreadDelayTest, SleepsTheGivenMilliseconds) {
    auto t0 = Clock::now();
    psThreadDelay(60);
    long elapsed = msSince(t0);
    // One less than 60, because msSince rounds down. The upper bound would catch a delay taken as
    // seconds, this one a delay taken as microseconds.
    EXPECT_GE(elapsed, 59);
    EXPECT_LT(elapsed, 1000);
}
