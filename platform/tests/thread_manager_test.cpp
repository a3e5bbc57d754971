// The thread manager with real threads: names, the limit of 60 live threads,
// inherited thread data, finishing, killing and the thread table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/guarded_memory.h"
#include "options/option_manager.h"
#include "platform/signals.h"
#include "platform/tests/signal_test_support.h"
#include "platform/tests/threads_test_support.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"

namespace {

// Polls done about once a millisecond, because nothing wakes the test when another thread changes
// the state it waits for. The condition is tested before the clock, so it is evaluated at least
// once, even with ms at 0. The deadline only ends the polling; the caller has to check the result.
template <class P> bool eventually(P done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The exit value that a join returns for a killed thread: the address of ThreadExitCode. It cannot
// be mixed up with the small integers that worker bodies return as their results.
void *const killedValue = &ThreadExitCode;

// Records the clean-up calls of key index 3.
std::mutex recordMutex;
// Written by ending threads, so access while workers run needs recordMutex. SetUp empties it
// before any worker exists.
std::vector<std::string> keyThreeCleanUps;
// Registered as the clean-up of key index 3. It copies the text, so the record stays valid
// whatever becomes of the data, and it needs a non-null, zero-terminated string.
void recordKeyThree(void *p) {
    std::lock_guard<std::mutex> lock(recordMutex);
    keyThreeCleanUps.push_back(static_cast<const char *>(p));
}

// Gives each test a fresh manager whose main thread is the test's own thread. Workers go through
// start, which keeps their Job alive and lets runJob record their ids; TearDown stops and joins
// whatever a test left running. A test that joins a worker itself must first take the id off the
// list with takeTid or claim, since a thread may be joined only once.
class ManagerTest : public MultiThreaded {
protected:
    void SetUp() override {
        MultiThreaded::SetUp();
        ASSERT_EQ(0, pkTSDscanTSD()) << "a slot was left held before this test";
        // Made before the manager and deleted after it, so it spans the changes to the signal mask
        // and the SIGUSR1 handler that the first test looks for.
        guard_ = new SignalStateGuard;
        keyThreeCleanUps.clear();
        // Only index 3 gets a clean-up from the test. The manager fills indexes 0 to 2 of this
        // same array during creation, which the first test checks, so the array is a member and
        // not a local.
        for (auto &c : cleanUps)
            c = nullptr;
        cleanUps[3] = recordKeyThree;
        mgr = new_ThreadMgrObject(cleanUps);
        ASSERT_NE(nullptr, mgr);
        p = static_cast<ThreadMgrPrivate *>(mgr->privateP);
        // Calls such as thrdKillAllThreadsByName take no manager argument, so the manager is also
        // set as the anchor. TearDown resets it before the manager is deleted, which keeps it from
        // pointing at freed memory.
        thrdSetAnchorManager(mgr);
        pthread_attr_init(&joinable);
        pthread_attr_setdetachstate(&joinable, PTHREAD_CREATE_JOINABLE);
    }

    // The order matters: the workers end first, then the main thread's data and the keys go, then
    // the anchor and the manager. The null test covers a SetUp that stopped before it had a
    // manager.
    void TearDown() override {
        if (mgr != nullptr) {
            // Must come before joinAll, because worker bodies loop until they see this flag and
            // the joins would otherwise never return.
            stopAll = true;
            joinAll();
            // Detached workers cannot be joined, so the table is polled until only the main thread
            // is left. Deleting the manager sooner would pull it away from a thread that is still
            // ending.
            EXPECT_TRUE(eventually([&] { return live() == 1 && inTable() == 1; }))
                << "live " << live() << ", in table " << inTable();
            // The main thread's own data and descriptor go, then every key.
            pkTSD_callCleanUps();
            pkTSDfinalCleanUps();
            thrdSetAnchorManager(nullptr);
            delete_ThreadMgrObject(mgr);
        }
        pthread_attr_destroy(&joinable);
        delete guard_;
        // The counterpart of the check in SetUp: a slot still held is reported by the test that
        // kept it, not by the next one.
        EXPECT_EQ(0, pkTSDscanTSD());
        MultiThreaded::TearDown();
    }

    // A worker: its body runs in a thread started by the manager.  Joinable
    // workers record their thread id so that the test can join them.
    struct Job {
        // Gives runJob access to the fixture's lists and counters, since a start routine receives
        // just one pointer.
        ManagerTest *test;
        std::function<int()> body;
        bool joinable;
    };

    // The start routine of the workers that start creates. The int it returns becomes the thread's
    // exit value, so a body returning 5 is joined as the pointer value 5.
    static int runJob(void *arg) {
        Job *job = static_cast<Job *>(arg);
        if (job->joinable) {
            std::lock_guard<std::mutex> lock(job->test->jobsMutex);
            job->test->tids.push_back(pthread_self());
        }
        // Raised after the id is stored. A test that has seen started reach 59 can therefore rely
        // on 59 recorded ids when all workers are joinable.
        job->test->started++;
        return job->body();
    }

    // Starts a worker from whatever thread calls it.
    int start(const char *name, std::function<int()> body, bool join = true) {
        Job *job;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            // A deque keeps references to its elements valid when more are added at the end, so
            // the pointer handed to a running thread survives later starts. A vector could move
            // the jobs. Entries are never removed before the fixture goes.
            jobs.push_back(Job{this, std::move(body), join});
            job = &jobs.back();
        }
        // Called after jobsMutex is released, because the new thread takes the same mutex in
        // runJob. Without attributes the worker is detached. The manager's return code is passed
        // on: 0 for success, -1 when the limit is reached, or a system error number.
        return mgr->thrd_BeginNamedThread(mgr, runJob, job, join ? &joinable : nullptr, name, 0);
    }

    // A worker body that waits until the test ends, is killed, or takes one
    // of the finishes handed out through finishQuota.
    std::function<int()> waitForEnd() {
        // The body holds only the fixture pointer, so it may outlive the function that called
        // waitForEnd.
        return [this] {
            while (!stopAll) {
                int q = finishQuota.load();
                // The exchange succeeds only if the quota still has the value just read, so each
                // finish is taken once. With a quota of 1, two workers may both read 1; one
                // changes it to 0 and returns, the other fails and goes on looping.
                if (q > 0 && finishQuota.compare_exchange_strong(q, q - 1))
                    return 0;
                psThreadDelay(5);
            }
            return 0;
        };
    }

    // The thread ids recorded by the joinable workers, taken off the list.
    pthread_t takeTid(size_t i) {
        // The entry is overwritten, not erased, so the other positions stay valid. An index beyond
        // the recorded ids makes at() throw. The caller now has the duty to join the thread.
        std::lock_guard<std::mutex> lock(jobsMutex);
        pthread_t t = tids.at(i);
        tids[i] = NULLTHREADID;
        return t;
    }

    // The value starts as -2 so that a failed join is not mistaken for a thread that returned 0.
    void *join(pthread_t t) {
        void *value = reinterpret_cast<void *>(-2);
        EXPECT_EQ(0, pthread_join(t, &value));
        return value;
    }

    // Takes t off the list that the test's end joins.
    pthread_t claim(pthread_t t) {
        // For tests whose worker body reports its own id. The entry is already in the list by
        // then, because runJob stores it before it calls the body. Cleared entries are skipped
        // before the comparison.
        std::lock_guard<std::mutex> lock(jobsMutex);
        for (auto &r : tids)
            if (r != NULLTHREADID && pthread_equal(r, t))
                r = NULLTHREADID;
        return t;
    }

    // Joins every recorded worker; their exit values.
    std::vector<void *> joinAllValues() {
        // The list is swapped out under the lock and joined without it, since a worker just
        // starting needs jobsMutex to record itself and would otherwise block the join for good.
        // Ids already taken by a test are NULLTHREADID and are skipped, so there may be fewer
        // values than starts.
        std::vector<pthread_t> all;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            all.swap(tids);
        }
        std::vector<void *> values;
        for (pthread_t t : all)
            if (t != NULLTHREADID)
                values.push_back(join(t));
        return values;
    }

    // Works like joinAllValues but drops the exit values, because a worker may have been killed or
    // have returned any result by the time it is used for clearing up.
    void joinAll() {
        std::vector<pthread_t> all;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            all.swap(tids);
        }
        for (pthread_t t : all)
            if (t != NULLTHREADID)
                pthread_join(t, nullptr);
    }

    // Counters and table contents, read under the manager's lock.
    template <class F> auto locked(F f) {
        // The result is copied into v while the lock is held, so the caller gets a consistent
        // value that may be out of date once the lock is released. The function passed in must
        // return a value and must not throw, or the lock stays held.
        pkAcquireMutexNested(p->lock);
        auto v = f();
        pkReleaseMutexNested(p->lock);
        return v;
    }
    // Includes the main thread, so 1 means that no worker is left.
    int live() {
        return locked([&] { return p->liveThreads; });
    }
    int freeCount() {
        return locked([&] { return p->freeCount; });
    }
    // Looks at the whole capacity, not just the first entries, because an ended thread leaves a
    // gap between those still in use. The main thread's entry is counted too.
    int inTable() {
        return locked([&] {
            int n = 0;
            for (uint32_t i = 0; i < p->table.capacity; i++)
                if (p->table.entries[i] != nullptr)
                    n++;
            return n;
        });
    }

    // Starts workers until 60 threads live: 48 from eight threads, then
    // sixteen threads start one each at the same moment, so the last places
    // are contested.  Returns how many starts were refused.
    int fillToLimit() {
        // Counted by the starter threads at the same time, hence atomic. With the main thread
        // already live, 59 places remain: the first 48 starts fit, and of the 16 contested ones 11
        // fit and 5 are refused.
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < 8; c++)
            threads.emplace_back([&] {
                for (int i = 0; i < 6; i++)
                    if (start("filler", waitForEnd()) != 0)
                        refused++;
            });
        for (auto &t : threads)
            t.join();
        // The joined thread objects are dropped so that the next loop's joins do not meet them
        // again.
        threads.clear();
        std::latch go(16);
        for (int c = 0; c < 16; c++)
            threads.emplace_back([&] {
                // None of the sixteen goes on until all have arrived, which makes the checks of
                // the live count overlap as much as possible.
                go.arrive_and_wait();
                if (start("contested", waitForEnd()) != 0)
                    refused++;
            });
        // This joins only the threads that called start; the workers they created keep running and
        // hold their places.
        for (auto &t : threads)
            t.join();
        return refused;
    }

    Thread_o *mgr = nullptr;
    ThreadMgrPrivate *p = nullptr;
    // The manager's clean-up table by key index, shared with it in place.
    thrdCleanUp_t cleanUps[THRD_NUM_KEYS];
    pthread_attr_t joinable;
    // Tells every looping worker body to return. Once set, it stays set for the rest of the test.
    std::atomic<bool> stopAll{false};
    // The number of waitForEnd workers that may finish while stopAll is still false. Which ones do
    // so is left open.
    std::atomic<int> finishQuota{0};
    std::atomic<int> started{0};
    // Guards jobs and tids.
    std::mutex jobsMutex;
    std::deque<Job> jobs;
    // In the order in which the workers began to run, which can differ from the order of the start
    // calls.
    std::vector<pthread_t> tids;

private:
    SignalStateGuard *guard_ = nullptr;
};

} // namespace

TEST_F(ManagerTest, CreationSetsUpKeysTheMainDescriptorSparesAndSignals) {
    EXPECT_EQ(thrd_CleanUpDesc, cleanUps[0]);
    EXPECT_EQ(optmgrCleanUpOpt, cleanUps[1]);
    EXPECT_EQ(pkTSD_deleteTSD, cleanUps[2]);
    EXPECT_EQ(recordKeyThree, cleanUps[3]);
    // The test may use key indexes and the key numbers behind them interchangeably only because
    // each key has its own index as its value.
    for (int i = 0; i < THRD_NUM_KEYS; i++)
        EXPECT_EQ(static_cast<unsigned>(i), p->keys[i]);

    // The main thread takes a place and a table entry, yet the list of spare descriptors is still
    // full, so its descriptor does not reduce the spares.
    EXPECT_EQ(1, live());
    EXPECT_EQ(THRD_MAX_FREE, freeCount());
    EXPECT_EQ(THRD_TABLE_STEP, p->table.capacity);
    EXPECT_EQ(1, inTable());

    EXPECT_STREQ("main", mgr->thrd_returnThreadName(mgr));
    EXPECT_EQ(0, mgr->thrd_getTable_id(mgr));
    auto *mainDesc = static_cast<ThreadDesc_t *>(mgr->thrd_returnTSD(mgr, THRD_KEY_DESC));
    ASSERT_NE(nullptr, mainDesc);
    // Parent 0 is the main thread's own index, so a plain search for entries with parent 0 would
    // find the main thread itself. The AnyChildren check below makes sure it is left out.
    EXPECT_EQ(0, mainDesc->parent);
    EXPECT_TRUE(pthread_equal(pthread_self(), mainDesc->thread));
    EXPECT_EQ(1, mainDesc->detached);
    EXPECT_EQ(0, mgr->thrd_AnyChildren(mgr)) << "the main thread is not its own child";

    ASSERT_NE(nullptr, mgr->signalSet);
    sigset_t mask;
    // With a null new set, the call changes nothing and only reads the current mask; the same goes
    // for the sigaction call below.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGTERM));
    struct sigaction usr1 = {};
    sigaction(SIGUSR1, nullptr, &usr1);
    EXPECT_EQ(psTrapHandler, usr1.sa_handler);

    // Deleting a null manager must do nothing.
    delete_ThreadMgrObject(nullptr);
}

TEST_F(ManagerTest, ThreadsKnowTheirNameAndIndexOthersAreUnknown) {
    // The longest name kept is 32 characters. The cases try exactly 32, which stays whole, and 40,
    // which is cut to its first 32.
    const std::string forty(40, 'n');
    struct Case {
        std::string given;
        std::string kept;
    } cases[] = {
        {"recall", "recall"},
        {"", ""},
        {std::string(32, 'x'), std::string(32, 'x')},
        {forty, forty.substr(0, 32)},
    };
    for (const Case &c : cases) {
        std::string name;
        // Starts at a value none of the calls returns, so a body that never ran cannot pass.
        int index = -9, result = -9;
        void *ownDesc = nullptr;
        ASSERT_EQ(0, start(c.given.c_str(), [&] {
                      name = mgr->thrd_returnThreadName(mgr);
                      index = mgr->thrd_getTable_id(mgr);
                      ownDesc = mgr->thrd_returnTSD(mgr, THRD_KEY_DESC);
                      mgr->thrd_setResult(mgr, 9);
                      result = mgr->thrd_returnResult(mgr);
                      return 0;
                  }));
        // The join also makes it valid to read the locals that the body wrote through references.
        join(takeTid(tids.size() - 1));
        EXPECT_EQ(c.kept, name);
        // Each round gets index 1 again, because the worker before it was joined and its entry was
        // free by then.
        EXPECT_EQ(1, index) << "the lowest free index after the main thread's";
        EXPECT_EQ(9, result);
        // Key index 0 holds each thread's own descriptor, so the worker must not see the
        // creator's.
        EXPECT_NE(mgr->thrd_returnTSD(mgr, THRD_KEY_DESC), ownDesc);
    }

    // A thread the manager did not start.
    std::thread plain([&] {
        EXPECT_STREQ("unknown", mgr->thrd_returnThreadName(mgr));
        EXPECT_EQ(-1, mgr->thrd_getTable_id(mgr));
        mgr->thrd_setResult(mgr, 4);
        // The result set just before is dropped, since a thread without a descriptor has nowhere
        // to keep it.
        EXPECT_EQ(0, mgr->thrd_returnResult(mgr));
        EXPECT_EQ(0, mgr->thrd_AnyChildren(mgr));
        EXPECT_EQ(0, mgr->thrd_FinishThread(mgr, 1)) << "returns at once without a descriptor";
    });
    plain.join();
}

TEST_F(ManagerTest, SixtyThreadsLiveAtMostAndAFinishedOneMakesRoom) {
    // Exactly 59 workers join the main thread.
    EXPECT_EQ(48 + 16 - 59, fillToLimit());
    EXPECT_EQ(THRD_MAX_THREADS, live());
    // The refusal is -1 and must leave the live count as it was, which the next line checks.
    EXPECT_EQ(-1, start("one too many", waitForEnd()));
    EXPECT_EQ(THRD_MAX_THREADS, live());
    ASSERT_TRUE(eventually([&] { return started == 59; }));

    finishQuota = 1;
    // The place becomes free at some moment after a worker takes the quota, so the count has to be
    // polled.
    ASSERT_TRUE(eventually([&] { return live() == THRD_MAX_THREADS - 1; }));
    // The new thread gets its descriptor even while the finished one may
    // still be giving its thread-specific slot back.
    std::atomic<bool> named{false};
    std::string lateName;
    ASSERT_EQ(0, start("late", [&] {
                  lateName = mgr->thrd_returnThreadName(mgr);
                  named = true;
                  // Keeps the place occupied, so the next start has to be refused. After setting
                  // named, the body touches only stopAll, a member of the fixture, so it may run
                  // on after the test's locals are gone.
                  while (!stopAll)
                      psThreadDelay(5);
                  return 0;
              }));
    // Tried before the late thread is known to run: a place counts as taken as soon as its start
    // has returned, not when the body begins.
    EXPECT_EQ(-1, start("again too many", waitForEnd()));
    ASSERT_TRUE(eventually([&] { return named.load(); }));
    EXPECT_EQ("late", lateName);
}

TEST_F(ManagerTest, KilledThreadsGiveTheirPlaceBack) {
    EXPECT_EQ(48 + 16 - 59, fillToLimit());
    ASSERT_TRUE(eventually([&] { return started == 59; }));

    // One killed by the per-thread kill: once it is gone, its place, its
    // table entry and its descriptor are free again.
    pthread_t victim = takeTid(0);
    // The victim sits in the waiting loop of waitForEnd and would not end by itself, so the join
    // below returns because of the kill.
    EXPECT_EQ(0, psThreadKill(victim, 0));
    EXPECT_EQ(killedValue, join(victim));
    // No polling is needed here, unlike after a normal finish that is not joined: the ending
    // thread gives everything back before the join can return.
    EXPECT_EQ(THRD_MAX_THREADS - 1, live());
    EXPECT_EQ(THRD_MAX_THREADS - 1, inTable());
    // Sixty live threads used up all the spares, so the killed thread's descriptor is the only one
    // on the free list.
    EXPECT_EQ(1, freeCount());

    std::atomic<bool> named{false};
    std::string name;
    ASSERT_EQ(0, start("replacement", [&] {
                  name = mgr->thrd_returnThreadName(mgr);
                  named = true;
                  while (!stopAll)
                      psThreadDelay(5);
                  return 0;
              }));
    EXPECT_EQ(-1, start("one too many", waitForEnd()));
    ASSERT_TRUE(eventually([&] { return named.load(); }));
    EXPECT_EQ("replacement", name);

    // All the others at once.
    EXPECT_EQ(static_cast<int>(p->table.capacity), mgr->thrdExitAllThreads(mgr));
    std::vector<void *> values = joinAllValues();
    // The 58 fillers left plus the replacement make 59. The victim's cleared id adds no value.
    EXPECT_EQ(59u, values.size());
    for (void *v : values)
        EXPECT_EQ(killedValue, v);
    // The main thread made the call and is still counted, so it was spared.
    EXPECT_EQ(1, live());
    EXPECT_EQ(1, inTable());
    // Far more descriptors came back than the free list takes, and it stops at its maximum.
    EXPECT_EQ(THRD_MAX_FREE, freeCount());
    // The manager has to stay usable after all workers were killed at once. TearDown ends this
    // one.
    EXPECT_EQ(0, start("room again", waitForEnd()));
}

TEST_F(ManagerTest, ExitAllSparesTheMainThreadTheCallerAndThoseAskedNotToBeSignalled) {
    std::atomic<int> ready{0};
    std::atomic<bool> callNow{false};
    // Starts at -5 so that a change shows the call has returned; the results tested in this file
    // are the table's capacity or -1.
    std::atomic<int> exitAllResult{-5};
    std::atomic<int> cleanUps{0};
    pthread_t caller{}, plain{}, keep{};
    auto loop = [&] {
        while (!stopAll)
            psThreadDelay(5);
    };

    ASSERT_EQ(0, start("caller", [&] {
                  caller = pthread_self();
                  ready++;
                  while (!callNow)
                      psThreadDelay(2);
                  exitAllResult = mgr->thrdExitAllThreads(mgr);
                  loop();
                  return 11;
              }));
    ASSERT_EQ(0, start("plain", [&] {
                  plain = pthread_self();
                  // Ties the clean-up to the calling thread's descriptor, so it shows whether a
                  // killed thread still goes through its clean-up.
                  mgr->thrdRegisterCleanUp(
                      mgr, [](void *c) { ++*static_cast<std::atomic<int> *>(c); }, &cleanUps);
                  ready++;
                  loop();
                  return 12;
              }));
    ASSERT_EQ(0, start("keep", [&] {
                  keep = pthread_self();
                  // Asks for this thread to be left out, and must be done before the caller starts
                  // killing, which ready guarantees.
                  pkTSD_setDonotSignal();
                  ready++;
                  loop();
                  return 13;
              }));
    ASSERT_TRUE(eventually([&] { return ready == 3; }));

    // Set only when all three workers have reported, so the clean-up is registered and the opt-out
    // is in place before any signal is sent.
    callNow = true;
    ASSERT_TRUE(eventually([&] { return exitAllResult != -5; }));
    // The result is the table's capacity, not the number of threads signalled, which is one here.
    EXPECT_EQ(static_cast<int>(THRD_TABLE_STEP), exitAllResult.load());

    EXPECT_EQ(killedValue, join(claim(plain)));
    EXPECT_EQ(1, cleanUps.load()) << "a killed thread's descriptor clean-up runs";
    // The main thread, the caller and the one that opted out.
    EXPECT_EQ(3, live());

    // The two spared workers now end by themselves. Their own results 11 and 13, in place of the
    // killed value, prove that they were not ended by the call.
    stopAll = true;
    EXPECT_EQ(reinterpret_cast<void *>(11), join(claim(caller)));
    EXPECT_EQ(reinterpret_cast<void *>(13), join(claim(keep)));
}

TEST_F(ManagerTest, ExitAllOnAnEmptyTableReturnsMinusOne) {
    // Copies the table's structure, not its entries. The capacity is put back afterwards because
    // the lookups and TearDown need it to find the main thread's entry again.
    Objmgr_o saved = p->table;
    p->table.capacity = 0;
    EXPECT_EQ(-1, mgr->thrdExitAllThreads(mgr));
    p->table = saved;
}

TEST_F(ManagerTest, DataIsInheritedFromCreatorsAndChildrenPassToTheGrandparent) {
    static char mainData[] = "main data";
    static char aData[] = "A data";
    // Key 4 is set by the main thread alone and key 5 by A alone, so B's two lookups tell which
    // ancestor each value came from.
    ASSERT_EQ(0, mgr->thrd_setTSD(mgr, mainData, 4));

    struct {
        pthread_t a{}, b{};
        int aIndex = -9, aHasChildren = -9;
        void *aDesc = nullptr, *bDesc = nullptr;
        int bParentBefore = -9, bParentAfter = -9;
        void *b4Before = nullptr, *b5Before = nullptr, *b4After = nullptr, *b5After = nullptr;
        void *own4 = nullptr;
    } seen;
    std::atomic<bool> bReady{false}, bDone{false};
    // Holds B at two points: until 1 it waits for A to end, until 2 it stays alive so that the
    // main thread can look for its child.
    std::atomic<int> phase{0};

    ASSERT_EQ(0, start("A", [&] {
                  seen.a = pthread_self();
                  seen.aIndex = mgr->thrd_getTable_id(mgr);
                  seen.aDesc = mgr->thrd_returnTSD(mgr, THRD_KEY_DESC);
                  mgr->thrd_setTSD(mgr, aData, 5);
                  // Started from inside A's body, which makes A the creator and parent of B.
                  start("B", [&] {
                      seen.b = pthread_self();
                      auto *d =
                          static_cast<ThreadDesc_t *>(mgr->thrd_returnTSD(mgr, THRD_KEY_DESC));
                      seen.bDesc = d;
                      seen.bParentBefore = d->parent;
                      seen.b4Before = mgr->thrd_returnTSD(mgr, 4);
                      seen.b5Before = mgr->thrd_returnTSD(mgr, 5);
                      bReady = true;
                      while (phase < 1)
                          psThreadDelay(2);
                      // Read under the manager's lock, because the parent index is changed by
                      // another thread when A finishes.
                      seen.bParentAfter = locked([&] { return d->parent; });
                      seen.b4After = mgr->thrd_returnTSD(mgr, 4);
                      seen.b5After = mgr->thrd_returnTSD(mgr, 5);
                      bDone = true;
                      while (phase < 2)
                          psThreadDelay(2);
                      return 0;
                  });
                  // A must stay alive until B has read its first set of values, or B would already
                  // belong to the main thread.
                  while (!bReady)
                      psThreadDelay(2);
                  seen.aHasChildren = mgr->thrd_AnyChildren(mgr);
                  return 0;
              }));

    ASSERT_TRUE(eventually([&] { return bReady.load(); }));
    EXPECT_EQ(1, mgr->thrd_AnyChildren(mgr));
    ASSERT_TRUE(eventually([&] { return seen.aHasChildren != -9; }));
    EXPECT_EQ(1, seen.aHasChildren);
    EXPECT_EQ(seen.aIndex, seen.bParentBefore);
    EXPECT_NE(seen.aDesc, seen.bDesc) << "key index 0 is never inherited";
    EXPECT_EQ(static_cast<void *>(mainData), seen.b4Before) << "from the creator's creator";
    EXPECT_EQ(static_cast<void *>(aData), seen.b5Before) << "from the creator";

    // A finishes: B is handed to the main thread.
    EXPECT_EQ(nullptr, join(claim(seen.a)));
    // Set only after A was joined, so B's second set of values is read when the handover is
    // complete.
    phase = 1;
    ASSERT_TRUE(eventually([&] { return bDone.load(); }));
    // Index 0 is the main thread, which was A's parent.
    EXPECT_EQ(0, seen.bParentAfter);
    EXPECT_EQ(static_cast<void *>(mainData), seen.b4After);
    EXPECT_EQ(nullptr, seen.b5After) << "A's data went with A";
    EXPECT_EQ(1, mgr->thrd_AnyChildren(mgr)) << "B is the main thread's child now";

    phase = 2;
    join(claim(seen.b));
    // With B joined, no entry names the main thread as parent any longer.
    EXPECT_EQ(0, mgr->thrd_AnyChildren(mgr));

    // A thread the manager did not start inherits nothing.
    std::thread other([&] { EXPECT_EQ(nullptr, mgr->thrd_returnTSD(mgr, 4)); });
    other.join();
}

TEST_F(ManagerTest, StringsAreFoundBySlotAndOnlyOwnDataIsRemoved) {
    static char alpha[] = "alpha";
    ASSERT_EQ(0, mgr->thrd_setTSD(mgr, alpha, 5));
    // Data under key 6 is allocated because this test removes it, while the strings under key 5
    // are static and are never removed by hand.
    char *mainOwn = static_cast<char *>(VUD_MALLOC(8));
    strcpy(mainOwn, "mine");
    ASSERT_EQ(0, mgr->thrd_setTSD(mgr, mainOwn, 6));

    std::atomic<bool> ready{false};
    void *inheritedBefore = nullptr, *afterOwnRemoved = nullptr, *ownAfterRemove = nullptr;
    ASSERT_EQ(0, start("worker", [&] {
                  static char beta[] = "beta";
                  mgr->thrd_setTSD(mgr, beta, 5);
                  // No own data under key index 6: removing leaves the
                  // creator's alone.
                  mgr->thrd_removeTSDdata(mgr, 6);
                  inheritedBefore = mgr->thrd_returnTSD(mgr, 6);
                  char *own = static_cast<char *>(VUD_MALLOC(8));
                  strcpy(own, "own");
                  mgr->thrd_setTSD(mgr, own, 6);
                  mgr->thrd_removeTSDdata(mgr, 6);
                  // Reads just the thread's own slot. thrd_returnTSD on the next line goes on to
                  // the creator's data when the own slot is empty, so the two together show that
                  // the removal worked and that the fallback still does.
                  ownAfterRemove = pkTSD_getspecific(p->keys[6]);
                  afterOwnRemoved = mgr->thrd_returnTSD(mgr, 6);
                  ready = true;
                  while (!stopAll)
                      psThreadDelay(5);
                  return 0;
              }));
    ASSERT_TRUE(eventually([&] { return ready.load(); }));

    // Returns the slot number of the thread whose data under the key equals the string, and 0 when
    // there is none, as the next checks show. The number is then valid for thrd_TSDgivenIndex.
    int slot = mgr->thrd_matchString(mgr, 5, "beta");
    EXPECT_GT(slot, 0);
    EXPECT_STREQ("beta", static_cast<const char *>(mgr->thrd_TSDgivenIndex(mgr, 5, slot)));
    EXPECT_EQ(0, mgr->thrd_matchString(mgr, 5, "gamma"));
    EXPECT_EQ(0, mgr->thrd_matchString(mgr, 5, "bet")) << "whole strings only";

    EXPECT_EQ(static_cast<void *>(mainOwn), inheritedBefore);
    EXPECT_EQ(nullptr, ownAfterRemove);
    EXPECT_EQ(static_cast<void *>(mainOwn), afterOwnRemoved);
    // The worker removed data under the same key twice, and the main thread's string must have
    // survived both.
    EXPECT_STREQ("mine", mainOwn);

    mgr->thrd_removeTSDdata(mgr, 6);
    EXPECT_EQ(nullptr, mgr->thrd_returnTSD(mgr, 6));

    // Key indexes outside the manager's 14.
    EXPECT_EQ(-1, mgr->thrd_setTSD(mgr, alpha, THRD_NUM_KEYS));
    EXPECT_EQ(-1, mgr->thrd_setTSD(mgr, alpha, -1));
    EXPECT_EQ(nullptr, mgr->thrd_returnTSD(mgr, THRD_NUM_KEYS));
    // A slot number equal to the table size is one too high and gives null.
    EXPECT_EQ(nullptr, mgr->thrd_TSDgivenIndex(mgr, 5, TSD_MAX_THREADS));
}

TEST_F(ManagerTest, FinishingKeepsTheResultOfJoinableThreadsAndCleansUpInTheEndingThread) {
    // One per observed thread. The test may read the plain fields only after it has joined the
    // thread or has seen calls change.
    struct CleanUpSeen {
        std::atomic<int> calls{0};
        pthread_t thread{};
        int lockHeld = -1;
        ThreadMgrPrivate *p = nullptr;
    };
    auto recordCleanUp = [](void *arg) {
        auto *c = static_cast<CleanUpSeen *>(arg);
        c->thread = pthread_self();
        c->lockHeld = pkDoIhaveMutex(c->p->lock);
        // Raised last. For the detached thread this count is the only sign the test waits for, so
        // the other fields must be written before it.
        c->calls++;
    };
    CleanUpSeen seenA, seenC;
    seenA.p = seenC.p = p;
    static char aKeyThree[] = "A's key 3";

    // Returns 5 from its start routine.
    pthread_t a{}, b{}, c{};
    ASSERT_EQ(0, start("A", [&] {
                  a = pthread_self();
                  mgr->thrdRegisterCleanUp(mgr, recordCleanUp, &seenA);
                  mgr->thrd_setTSD(mgr, aKeyThree, 3);
                  return 5;
              }));
    ASSERT_TRUE(eventually([&] { return started == 1; }));
    EXPECT_EQ(reinterpret_cast<void *>(5), join(claim(a)));
    EXPECT_EQ(1, seenA.calls.load());
    EXPECT_TRUE(pthread_equal(a, seenA.thread)) << "runs in the ending thread";
    EXPECT_EQ(0, seenA.lockHeld) << "runs without the manager's lock";
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        // Exactly one call with A's string: the key's clean-up ran once, for the one thread that
        // had data under index 3.
        EXPECT_EQ(std::vector<std::string>{aKeyThree}, keyThreeCleanUps);
    }
    // Counts joinable threads that have finished. It is not lowered by a join: both A and B have
    // been joined when it is checked to be 2.
    EXPECT_EQ(1, locked([&] { return p->finishedJoinable; }));

    // Finishes explicitly; nothing after the call runs.
    std::atomic<bool> returned{false};
    ASSERT_EQ(0, start("B", [&] {
                  b = pthread_self();
                  // For a thread with a descriptor this call does not come back, in contrast to
                  // the thread without one in an earlier test. Its argument becomes the exit
                  // value.
                  mgr->thrd_FinishThread(mgr, 6);
                  returned = true;
                  return 0;
              }));
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    EXPECT_EQ(reinterpret_cast<void *>(6), join(claim(b)));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(2, locked([&] { return p->finishedJoinable; }));

    // Detached: no result kept.
    ASSERT_EQ(0, start(
                     "C",
                     [&] {
                         c = pthread_self();
                         mgr->thrdRegisterCleanUp(mgr, recordCleanUp, &seenC);
                         return 7;
                     },
                     false));
    ASSERT_TRUE(eventually([&] { return seenC.calls == 1; }));
    // The clean-up was seen from inside, so the thread may still be busy ending; this waits until
    // its clean-up phase is over.
    EXPECT_TRUE(eventually([&] { return pkTSD_inCleanUp(c) == 0; }));
    EXPECT_TRUE(pthread_equal(c, seenC.thread));
    EXPECT_EQ(2, locked([&] { return p->finishedJoinable; }));
    EXPECT_TRUE(eventually([&] { return live() == 1 && inTable() == 1; }));
}

TEST_F(ManagerTest, TheFreeListNeverHoldsMoreThanSixteen) {
    // Two more than the free list can hold, so returning all the descriptors has to run into its
    // maximum.
    for (int i = 0; i < 18; i++)
        ASSERT_EQ(0, start("short", waitForEnd()));
    ASSERT_TRUE(eventually([&] { return started == 18; }));
    EXPECT_EQ(0, freeCount());
    EXPECT_EQ(19, inTable());

    // Lets each of the 18 workers take one finish and end normally, without stopAll. joinAll then
    // waits for all of them, so the counts below need no polling.
    finishQuota = 18;
    joinAll();
    EXPECT_EQ(1, live());
    EXPECT_EQ(THRD_MAX_FREE, freeCount());
}

TEST_F(ManagerTest, KillAllByNameEndsExactlyTheThreadsOfThatName) {
    // The near misses check both ends of the match: a longer name with the same beginning and the
    // same letters in another case must be left alone.
    const char *names[] = {"scan", "scanner", "scan", "Scan"};
    pthread_t t[4] = {};
    std::atomic<int> ready{0};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, start(names[i], [&, i] {
                      t[i] = pthread_self();
                      ready++;
                      while (!stopAll)
                          psThreadDelay(5);
                      return 1;
                  }));
    ASSERT_TRUE(eventually([&] { return ready == 4; }));

    thrdKillAllThreadsByName("scan");
    EXPECT_EQ(killedValue, join(claim(t[0])));
    EXPECT_EQ(killedValue, join(claim(t[2])));
    // The main thread and the two workers with other names.
    EXPECT_EQ(3, live());

    stopAll = true;
    EXPECT_EQ(reinterpret_cast<void *>(1), join(claim(t[1])));
    EXPECT_EQ(reinterpret_cast<void *>(1), join(claim(t[3])));
}

TEST_F(ManagerTest, ARefusedCreationReturnsTheSystemErrorAndLeavesNoTrace) {
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setdetachstate(&huge, PTHREAD_CREATE_JOINABLE);
    // The attribute call accepts this size of 2 to the power of 50 bytes, but no such stack can be
    // mapped, so the failure comes from the thread creation itself.
    ASSERT_EQ(0, pthread_attr_setstacksize(&huge, size_t(1) << 50));
    int rc = mgr->thrd_BeginNamedThread(
        mgr, [](void *) { return 0; }, nullptr, &huge, "huge", 0);
    pthread_attr_destroy(&huge);
    EXPECT_GT(rc, 0) << "the creation's own error number";
    // The place and the table entry taken for the new thread must be given back when its creation
    // fails, or failed starts would use up the limit.
    EXPECT_EQ(1, live());
    EXPECT_EQ(1, inTable());
    EXPECT_EQ(0, start("normal", waitForEnd()));
}

// The growable table on its own.
class ThreadTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, mgrInit_table(&t)); }
    void TearDown() override { mgrDelete_table(&t); }
    // Returns a value that is neither null nor a marker for an index beyond the capacity, so a
    // wrong index fails the comparison and does not read past the entries.
    void *at(unsigned i) { return i < t.capacity ? t.entries[i] : reinterpret_cast<void *>(-7); }
    // Distinct non-null pointers to compare with; they are stored and never followed.
    static void *marker(int i) {
        return reinterpret_cast<void *>(static_cast<intptr_t>(0x1000 + i));
    }
    Objmgr_o t{};
};

TEST_F(ThreadTable, PutEntryStoresInTheLowestFreeEntryWithinTheLimit) {
    struct Case {
        const char *what;
        int taken;
        unsigned limit;
        int rc;
        // The limit is the highest index that may be used, not a number of entries. With 0 to 4
        // taken and limit 5 the entry goes to 5; with 5 taken as well the call returns 931 and
        // stores nothing.
        int storedAt; // -1: nowhere
    } cases[] = {
        {"empty table, no limit", 0, unsigned(-1), 0, 0},
        {"entry 0 taken, limit 0", 1, 0, 931, -1},
        {"entries 0 to 4 taken, limit 5", 5, 5, 0, 5},
        {"entries 0 to 5 taken, limit 5", 6, 5, 931, -1},
        {"full table, no limit: it grows", 20, unsigned(-1), 0, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh table, the first one included, so no entry carries over.
        mgrDelete_table(&t);
        ASSERT_EQ(0, mgrInit_table(&t));
        for (int i = 0; i < c.taken; i++)
            ASSERT_EQ(0, mgrPutEntry(&t, marker(i), unsigned(-1)));
        // Outside the range of the markers 0 to 19 used as filling, so the search below can only
        // find this one.
        void *x = marker(99);
        EXPECT_EQ(c.rc, mgrPutEntry(&t, x, c.limit));
        int found = -1;
        for (unsigned i = 0; i < t.capacity; i++)
            if (t.entries[i] == x)
                found = static_cast<int>(i);
        EXPECT_EQ(c.storedAt, found);
        for (int i = 0; i < c.taken; i++)
            EXPECT_EQ(marker(i), at(i));
    }
}

TEST_F(ThreadTable, ReservedEntriesAreSkippedAndClearedEntriesReused) {
    EXPECT_EQ(0, mgrGetnext_table(&t));
    // mgrGetnext_table marks the entry it hands out, so the next call gives 1 and not 0 again,
    // even though nothing was stored.
    EXPECT_EQ(THRD_RESERVED_ENTRY, at(0));
    EXPECT_EQ(1, mgrGetnext_table(&t));
    EXPECT_EQ(0, mgrPutEntry(&t, marker(2), unsigned(-1)));
    EXPECT_EQ(marker(2), at(2));
    mgrClearIndex(&t, 1);
    EXPECT_EQ(1, mgrGetnext_table(&t));
    mgrClearIndex(&t, 500); // outside: nothing happens
    EXPECT_EQ(THRD_TABLE_STEP, t.capacity);

    // Extending is done with the table's lock held, while the other calls in these tests are made
    // without it.
    pkAcquireMutex(t.lock);
    // The result is the old capacity, which is also the index of the first new entry.
    EXPECT_EQ(20, mgrExtend_table(&t));
    pkReleaseMutex(t.lock);
    EXPECT_EQ(40u, t.capacity);
    EXPECT_EQ(marker(2), at(2));
    for (unsigned i = 20; i < 40; i++)
        EXPECT_EQ(nullptr, at(i));
}

TEST_F(ThreadTable, TopEntryPushAndPopShiftTheOthers) {
    // Starts non-null so that the null below must have been written by the call.
    void *top = marker(-1);
    EXPECT_EQ(0, mgrGetTopEntry(&t, &top));
    EXPECT_EQ(nullptr, top) << "a table without entries";

    EXPECT_EQ(0, mgrPutEntryatTop(&t, marker(0)));
    EXPECT_EQ(marker(0), at(0));

    // [0, 1, -, 3]: the entries up to the first free one move up.
    for (int i = 1; i < 4; i++)
        mgrPutEntry(&t, marker(i), unsigned(-1));
    mgrClearIndex(&t, 2);
    // The shift stops at the gap: 0 and 1 move up and fill index 2, which gives 9, 0, 1, 3. Entry
    // 3 keeps its place.
    EXPECT_EQ(0, mgrPutEntryatTop(&t, marker(9)));
    EXPECT_EQ(marker(9), at(0));
    EXPECT_EQ(marker(0), at(1));
    EXPECT_EQ(marker(1), at(2));
    EXPECT_EQ(marker(3), at(3));
    EXPECT_EQ(nullptr, at(4));

    // Taking the top moves everything after it down one, so 0, 1, 3 remain and index 3 becomes
    // free.
    EXPECT_EQ(0, mgrGetTopEntry(&t, &top));
    EXPECT_EQ(marker(9), top);
    EXPECT_EQ(marker(0), at(0));
    EXPECT_EQ(marker(3), at(2));
    EXPECT_EQ(nullptr, at(3));
    EXPECT_EQ(nullptr, at(19));

    // A full table grows and everything moves up one.
    for (unsigned i = 3; i < 20; i++)
        mgrPutEntry(&t, marker(100 + i), unsigned(-1));
    ASSERT_EQ(20u, t.capacity) << "full";
    void *last = at(19);
    EXPECT_EQ(0, mgrPutEntryatTop(&t, marker(50)));
    EXPECT_EQ(40u, t.capacity);
    EXPECT_EQ(marker(50), at(0));
    EXPECT_EQ(marker(0), at(1));
    // The entry from the old last index 19 has moved into the new part, so nothing was lost when
    // the table grew.
    EXPECT_EQ(last, at(20));
}
