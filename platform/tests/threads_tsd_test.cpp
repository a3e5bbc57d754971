// The thread-specific-data table: keys, slots, clean-ups, flags and the
// walk up to a thread's creators, with real threads.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "options/global_options.h"
#include "platform/tests/threads_test_support.h"
#include "platform/threads.h"

namespace {

// Records the clean-up calls: each value is the address of a Tagged.
struct Tagged {
    // Serves only as a label: the value stored under a key is the object's address, and the tag
    // tells which value a clean-up was given.
    std::string tag;
};

// Clean-ups run in whichever thread calls them, so both vectors below need the lock. The tests
// read them without it, at points where no other thread is running a clean-up.
std::mutex callsMutex;
std::vector<std::string> calls;
// Grows in step with calls: entry i is what pkTSD_inCleanUp said of the calling thread during
// clean-up i.
std::vector<int> inCleanUpSeen;

// The cast is unchecked, so a key whose values are not Tagged objects must be created with a null
// clean-up.
void recordCleanUp(void *p) {
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back(static_cast<Tagged *>(p)->tag);
    inCleanUpSeen.push_back(pkTSD_inCleanUp(pthread_self()));
}

// Starts the table empty and leaves it so: no slot held, no key allocated.
class TSDTest : public MultiThreaded {
protected:
    void SetUp() override {
        MultiThreaded::SetUp();
        ASSERT_EQ(0, pkTSDscanTSD()) << "a slot was left held before this test";
        // Tests start with no parent lookup; the previous one is kept for TearDown.
        savedLookup_ = pkTSD_setParentLookup(nullptr);
        calls.clear();
        inCleanUpSeen.clear();
    }
    void TearDown() override {
        // The test's data is gone by now: drop what is left without calling
        // any clean-up, then free every key.
        for (unsigned key = 0; key < TSD_MAX_KEYS; key++)
            pkTSD_registerCleanUp(key, nullptr);
        // Gives back the slot of the test's own thread. It has to precede pkTSDfinalCleanUps,
        // which frees the keys but leaves thread ids in place, so the scan below would still find
        // this one.
        pkTSD_callCleanUps();
        pkTSDfinalCleanUps();
        pkTSD_setParentLookup(savedLookup_);
        EXPECT_EQ(0, pkTSDscanTSD());
        MultiThreaded::TearDown();
    }

    unsigned newKey(void (*cleanup)(void *) = recordCleanUp) {
        // 99 is no valid key, so a create call that stores nothing cannot pass for key 0.
        unsigned key = 99;
        EXPECT_EQ(0, pkTSD_key_create(&key, cleanup));
        return key;
    }

private:
    pkTSDparentLookup_t savedLookup_ = nullptr;
};

} // namespace

TEST_F(TSDTest, KeysAreTakenLowestFirstAndFreedOnlyAtTheEnd) {
    for (unsigned expected = 0; expected < TSD_MAX_KEYS; expected++)
        EXPECT_EQ(expected, newKey(nullptr));
    unsigned key = 99;
    EXPECT_EQ(-1, pkTSD_key_create(&key, nullptr)) << "the 21st key";
    // A refused call leaves the caller's variable as it was.
    EXPECT_EQ(99u, key);

    // Key 5 is allocated and can change its clean-up; 20 is one past the last key.
    EXPECT_EQ(0, pkTSD_registerCleanUp(5, recordCleanUp));
    EXPECT_EQ(-1, pkTSD_registerCleanUp(20, recordCleanUp));

    pkTSDfinalCleanUps();
    EXPECT_EQ(-1, pkTSD_registerCleanUp(5, recordCleanUp)) << "keys are free again";
    EXPECT_EQ(0u, newKey());
}

TEST_F(TSDTest, OutOfRangeKeysAndSlots) {
    int data = 1;
    unsigned key = newKey(nullptr);
    ASSERT_EQ(0, pkTSD_setspecific(key, &data));
    // The first two pairs break one limit each, the third both; ~0u would turn into -1 if the
    // check were done on signed numbers.
    struct {
        unsigned key, slot;
    } outside[] = {{20, 0}, {0, 60}, {TSD_MAX_KEYS, TSD_MAX_THREADS}, {~0u, 0}};
    for (auto c : outside)
        EXPECT_EQ(nullptr, pkTSD_getGivenIndex(c.key, c.slot)) << c.key << "," << c.slot;
    EXPECT_EQ(&data, pkTSD_getGivenIndex(key, 0));
    EXPECT_EQ(nullptr, pkTSD_getspecific(20));
    EXPECT_EQ(nullptr, pkTSD_getrelatedTSD(20));
    EXPECT_EQ(-1, pkTSD_setspecific(20, &data));
}

TEST_F(TSDTest, DataIsPerThread) {
    unsigned key = newKey(nullptr);
    int mine = 1, theirs = 2;
    EXPECT_EQ(nullptr, pkTSD_getspecific(key)) << "no slot yet";
    ASSERT_EQ(0, pkTSD_setspecific(key, &mine));
    EXPECT_EQ(&mine, pkTSD_getspecific(key));

    std::thread([&] {
        EXPECT_EQ(nullptr, pkTSD_getspecific(key));
        EXPECT_EQ(0, pkTSD_setspecific(key, &theirs));
        EXPECT_EQ(&theirs, pkTSD_getspecific(key));
        // The main thread took slot 0 with its own store, so this thread got slot 1.
        EXPECT_EQ(&theirs, pkTSD_getGivenIndex(key, 1));
        // A std::thread does not end through psThreadExit, so it runs the clean-ups itself to give
        // its slot back.
        pkTSD_callCleanUps();
    }).join();

    EXPECT_EQ(&mine, pkTSD_getspecific(key));
    EXPECT_EQ(&mine, pkTSD_getGivenIndex(key, 0));
}

TEST_F(TSDTest, CleanUpsRunFromTheHighestKeyAndNeverFreeTheOptions) {
    clientOptions *savedOptions = optionsP;
    Tagged options{"options"};
    // Only the address matters here. Should the clean-up be called for this value after all,
    // "options" would turn up in calls.
    optionsP = reinterpret_cast<clientOptions *>(&options);

    unsigned k0 = newKey(), k1 = newKey(), k2 = newKey(), plain = newKey(nullptr);
    Tagged d0{"key0"}, d2{"key2"}, other{"plain"};
    std::thread([&] {
        ASSERT_EQ(0, pkTSD_setspecific(k0, &d0));
        ASSERT_EQ(0, pkTSD_setspecific(k1, &options));
        ASSERT_EQ(0, pkTSD_setspecific(k2, &d2));
        ASSERT_EQ(0, pkTSD_setspecific(plain, &other));
        EXPECT_EQ(0, pkTSD_inCleanUp(pthread_self()));
        pkTSD_callCleanUps();
        EXPECT_EQ(nullptr, pkTSD_getspecific(k0)) << "the slot is gone";
    }).join();
    // Put back only after the join, because the thread's clean-ups depend on optionsP.
    optionsP = savedOptions;

    // Of keys 3 down to 0, plain has no clean-up and k1 holds the options pointer, which leaves
    // key2 and then key0.
    EXPECT_EQ((std::vector<std::string>{"key2", "key0"}), calls);
    EXPECT_EQ((std::vector<int>{1, 1}), inCleanUpSeen);
    // The entries are emptied even where no clean-up was called, as for k1 and plain.
    for (unsigned key : {k0, k1, k2, plain})
        EXPECT_EQ(nullptr, pkTSD_getGivenIndex(key, 0)) << "entry of key " << key;
    EXPECT_EQ(0, pkTSDscanTSD());
}

TEST_F(TSDTest, AFinishedThreadsSlotIsTakenAgainClean) {
    unsigned key = newKey(nullptr), keyB = newKey(nullptr);
    int dataA = 1, dataB = 2;
    // The thread holds its slot between the two promises: stored says there is something to look
    // at, finish lets it go.
    std::promise<void> stored, finish;
    std::thread a([&] {
        pkTSD_setspecific(key, &dataA);
        pkTSD_setDonotSignal();
        stored.set_value();
        finish.get_future().wait();
        pkTSD_callCleanUps();
    });
    stored.get_future().wait();
    EXPECT_EQ(1, pkTSD_DonotSignal(a.native_handle()));
    EXPECT_EQ(0, pkTSD_DonotSignal(pthread_self())) << "no slot";
    EXPECT_EQ(0, pkTSD_inCleanUp(pthread_self())) << "no slot";
    finish.set_value();
    a.join();

    std::promise<void> bStored, bFinish;
    std::thread b([&] {
        // Stores under keyB only, so anything found under key would be left over from thread a.
        pkTSD_setspecific(keyB, &dataB);
        EXPECT_EQ(&dataB, pkTSD_getGivenIndex(keyB, 0)) << "lowest free slot";
        EXPECT_EQ(nullptr, pkTSD_getspecific(key)) << "the previous holder's data";
        EXPECT_EQ(0, pkTSD_DonotSignal(pthread_self()));
        bStored.set_value();
        bFinish.get_future().wait();
        pkTSD_callCleanUps();
    });
    bStored.get_future().wait();
    EXPECT_EQ(0, pkTSD_inCleanUp(b.native_handle()));
    // Sets the flag for another thread by its id, where thread a set its own.
    pkTSD_setDonotSignalID(b.native_handle());
    EXPECT_EQ(1, pkTSD_DonotSignal(b.native_handle()));
    bFinish.set_value();
    b.join();
}

TEST_F(TSDTest, SixtyFirstThreadGetsNoSlot) {
    unsigned key = newKey(nullptr);
    int data = 0;
    // Opens once every thread has tried to store. None gives its slot back before release, so the
    // table is full at that moment.
    std::latch holding(TSD_MAX_THREADS);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (unsigned i = 0; i < TSD_MAX_THREADS; i++) {
        threads.emplace_back([&] {
            if (pkTSD_setspecific(key, &data) != 0)
                failures++;
            // Counted down after a failed store too, or the main thread would wait here for good.
            holding.count_down();
            released.wait();
            pkTSD_callCleanUps();
        });
    }
    holding.wait();
    EXPECT_EQ(0, failures.load());
    // The main thread has stored nothing so far, which makes it the one thread too many.
    EXPECT_EQ(-1, pkTSD_setspecific(key, &data));
    EXPECT_EQ(nullptr, pkTSD_getspecific(key));
    release.set_value();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, pkTSDscanTSD());
    EXPECT_EQ(0, pkTSD_setspecific(key, &data)) << "slots are free again";
}

TEST_F(TSDTest, ThreadExitRunsTheCleanUps) {
    unsigned key = newKey();
    Tagged data{"exiting"};
    // The start routine is a plain function pointer and can capture nothing, so key and data
    // travel through this struct. It lives on the test's stack, which is enough because the thread
    // is joined below.
    struct Arg {
        unsigned key;
        Tagged *data;
    } arg{key, &data};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_t tid;
    ThreadCreate c;
    c.thread = &tid;
    c.attributes = &attr;
    c.argument = &arg;
    c.start = [](void *p) -> void * {
        Arg *a = static_cast<Arg *>(p);
        pkTSD_setspecific(a->key, a->data);
        // No explicit clean-up call comes before this: psThreadExit has to run them, and hand 42
        // to pthread_join.
        psThreadExit(reinterpret_cast<void *>(42), 0);
    };
    ASSERT_EQ(0, psThreadCreate(&c));
    pthread_attr_destroy(&attr);
    void *result = nullptr;
    ASSERT_EQ(0, pthread_join(tid, &result));
    EXPECT_EQ(reinterpret_cast<void *>(42), result);
    EXPECT_EQ(std::vector<std::string>{"exiting"}, calls);
    EXPECT_EQ(0, pkTSDscanTSD());
}

TEST_F(TSDTest, FinalCleanUpsRunEverySlotButKeepThreadIds) {
    unsigned k0 = newKey(), k1 = newKey();
    Tagged m0{"main0"}, m1{"main1"}, t1{"other1"};
    ASSERT_EQ(0, pkTSD_setspecific(k0, &m0)); // slot 0
    ASSERT_EQ(0, pkTSD_setspecific(k1, &m1));
    std::promise<void> stored, finish;
    std::thread t([&] {
        pkTSD_setspecific(k1, &t1); // slot 1
        stored.set_value();
        finish.get_future().wait();
        pkTSD_callCleanUps();
    });
    stored.get_future().wait();

    pkTSDfinalCleanUps();
    // Key 1 is cleaned in slot 1 before slot 0, and key 0 comes last.
    EXPECT_EQ((std::vector<std::string>{"other1", "main1", "main0"}), calls);
    // Two threads still hold slots here, so the 1 means "some", not a count.
    EXPECT_EQ(1, pkTSDscanTSD()) << "thread ids stay";
    EXPECT_EQ(nullptr, pkTSD_getspecific(k0));
    EXPECT_EQ(0u, newKey()) << "every key is free";

    finish.set_value();
    t.join();
    // The thread's own clean-up call finds its entries already emptied.
    EXPECT_EQ(3u, calls.size()) << "nothing left to clean";
}

// ---------------------------------------------------------------------------
// Inherited data

namespace {

// Stands in for a thread manager's descriptor; the walk needs nothing from it but the creator's
// id.
struct FakeDescriptor {
    pthread_t parent;
};

// The parent lookup: it is handed the value a thread stored under key 0 and answers with the id of
// the thread to try next.
pthread_t parentOf(void *descriptor) {
    return static_cast<FakeDescriptor *>(descriptor)->parent;
}

} // namespace

TEST_F(TSDTest, RelatedDataComesFromTheCreators) {
    unsigned kDesc = newKey(nullptr), k2 = newKey(nullptr), k3 = newKey(nullptr),
             k4 = newKey(nullptr);
    // The walk takes descriptors from key 0, so this key must be the first one allocated.
    ASSERT_EQ(0u, kDesc);
    pkTSD_setParentLookup(parentOf);

    FakeDescriptor mainDesc{NULLTHREADID};
    std::string main3 = "main3", child2 = "child2";
    ASSERT_EQ(0, pkTSD_setspecific(kDesc, &mainDesc)); // slot 0
    ASSERT_EQ(0, pkTSD_setspecific(k3, &main3));
    pthread_t mainId = pthread_self();

    std::thread child([&] {
        FakeDescriptor childDesc{mainId};
        pkTSD_setspecific(kDesc, &childDesc);
        pkTSD_setspecific(k2, &child2);
        pthread_t childId = pthread_self();
        std::thread grandchild([&] {
            FakeDescriptor grandDesc{childId};
            pkTSD_setspecific(kDesc, &grandDesc);
            EXPECT_EQ(nullptr, pkTSD_getspecific(k3));
            // The grandchild has no k3 entry and its descriptor leads to the child; the child has
            // none either and leads to the main thread, which holds main3.
            EXPECT_EQ(&main3, pkTSD_getrelatedTSD(k3));
            EXPECT_EQ(&child2, pkTSD_getrelatedTSD(k2));
            EXPECT_EQ(nullptr, pkTSD_getrelatedTSD(k4)) << "nobody stored it";
            // A thread's own entry wins, so the creators' descriptors are not returned.
            EXPECT_EQ(&grandDesc, pkTSD_getrelatedTSD(kDesc));

            pkTSD_setParentLookup(nullptr);
            EXPECT_EQ(nullptr, pkTSD_getrelatedTSD(k3)) << "no thread manager to ask";
            pkTSD_setParentLookup(parentOf);
            pkTSD_callCleanUps();
        });
        // The child keeps its slot and its descriptor, a local variable, until the grandchild has
        // finished walking through them.
        grandchild.join();
        pkTSD_callCleanUps();
    });
    child.join();

    std::thread([&] {
        pkTSD_setspecific(k2, &child2); // a slot, but no descriptor under key 0
        EXPECT_EQ(nullptr, pkTSD_getrelatedTSD(k3));
        EXPECT_EQ(nullptr, pkTSD_getrelatedTSD(kDesc));
        pkTSD_callCleanUps();
    }).join();
    EXPECT_EQ(nullptr, inOtherThread([&] { return pkTSD_getrelatedTSD(k3); })) << "no slot";
}

TEST_F(TSDTest, WalkEndsAtSlotZeroAndAtAThreadThatIsItsOwnParent) {
    unsigned kDesc = newKey(nullptr), k3 = newKey(nullptr), k4 = newKey(nullptr);
    pkTSD_setParentLookup(parentOf);
    pthread_t mainId = pthread_self();
    std::string main4 = "main4";
    std::promise<void> stored, check, finish;
    // Starts as a non-null address, so the null expected at the end can only come from the lookup
    // in the thread.
    std::atomic<void *> seenBySlot0{&main4};
    std::thread first([&] {
        FakeDescriptor desc{mainId};
        pkTSD_setspecific(kDesc, &desc); // takes slot 0
        stored.set_value();
        check.get_future().wait();
        // The descriptor names the main thread, which holds main4 by now, yet a walk from slot 0
        // must not follow it.
        seenBySlot0 = pkTSD_getrelatedTSD(k4);
        finish.get_future().wait();
        pkTSD_callCleanUps();
    });
    stored.get_future().wait();

    // The thread manager's main descriptor names the main thread as parent.
    FakeDescriptor self{mainId};
    ASSERT_EQ(0, pkTSD_setspecific(kDesc, &self)); // slot 1
    ASSERT_EQ(0, pkTSD_setspecific(k4, &main4));
    // Here the parent is the thread itself and k3 is empty, so a walk without a check for this
    // would go round for ever.
    EXPECT_EQ(nullptr, pkTSD_getrelatedTSD(k3));

    // Signalled only after main4 is stored; earlier, a null answer in slot 0 would prove nothing.
    check.set_value();
    finish.set_value();
    first.join();
    EXPECT_EQ(nullptr, seenBySlot0.load()) << "slot 0 inherits from nobody";
}
