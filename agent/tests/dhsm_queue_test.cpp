// The queue primitives of distributed migration: the condition's time-out,
// the queue's table of results (full without waiting, woken readers and
// writers), the writer's wake-up below the margin, the map's ownership and
// the thread list's stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "agent/queue_sync.h"
#include "messages/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Counted : cQueueBaseObject {
    explicit Counted(int v, std::atomic<int> *gone = nullptr) : value(v), deleted(gone) {}
    ~Counted() override {
        if (deleted)
            ++*deleted;
    }
    int value;
    std::atomic<int> *deleted;
};

int valueOf(cQueueBaseObject *o) { return static_cast<Counted *>(o)->value; }

// Sets the queue's size and margin test flags for one scope.
struct QueueFlags {
    QueueFlags(int size, int margin) {
        TEST_HSMCOMMQUEUESIZE.set = 1;
        TEST_HSMCOMMQUEUESIZE.number = size;
        TEST_HSMCOMMQUEUELOCK.set = 1;
        TEST_HSMCOMMQUEUELOCK.number = margin;
    }
    ~QueueFlags() {
        TEST_HSMCOMMQUEUESIZE.set = 0;
        TEST_HSMCOMMQUEUELOCK.set = 0;
    }
};

// Waits (bounded) until pred holds.
template <typename P> bool eventually(P pred) {
    for (int i = 0; i < 5000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

TEST(DhsmCondition, WaitTimesOutOrIsSignalled) {
    cSyncObjectCondition c;
    auto t0 = Clock::now();
    EXPECT_EQ(964, c.Wait(250));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 240);
    EXPECT_LT(ms, 2000);

    std::thread signaller([&] {
        eventually([&] { return c.IsWaiting(); });
        c.Signal();
    });
    t0 = Clock::now();
    EXPECT_EQ(0, c.Wait(5000));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(4000));
    signaller.join();

    // A signal given before anyone waits is not lost.
    EXPECT_EQ(0, c.Signal());
    EXPECT_EQ(0, c.Wait(0));
    EXPECT_FALSE(c.IsWaiting());
}

TEST(DhsmQueue, DefaultsAndOrder) {
    cQueue q(250);
    EXPECT_EQ(250, q.m_uiWaitTime);
    EXPECT_EQ(50000, q.Size());
    EXPECT_EQ(1000, q.Margin());
    Counted a(1), b(2), c(3);
    EXPECT_EQ(0, q.WriteElement(&a, 0, 0));
    EXPECT_EQ(0, q.WriteElement(&b, 0, 0));
    EXPECT_EQ(0, q.WriteElement(&c, 1, 0)); // at the front: read next
    cQueueBaseObject *o = nullptr;
    std::vector<int> got;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, q.ReadElement(o));
        got.push_back(valueOf(o));
    }
    EXPECT_EQ((std::vector<int>{3, 1, 2}), got);
    EXPECT_EQ(0, q.Count());
}

// The table of the queue's results.
TEST(DhsmQueue, ResultTable) {
    QueueFlags flags(3, 1);
    struct Row {
        const char *what;
        int expected;
    };
    Counted e(7);
    {
        // A full queue with no-wait: 102 at once, the queue as it was.
        cQueue q(250);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(0, q.WriteElement(&e, 0, 1));
        auto t0 = Clock::now();
        EXPECT_EQ(102, q.WriteElement(&e, 0, 1)) << "full, no-wait";
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));
        EXPECT_EQ(3, q.Count());
    }
    {
        // An empty queue's reader woken by unlockWaiters: 964, no element.
        cQueue q(250);
        int rc = -1;
        cQueueBaseObject *o = &e;
        std::thread reader([&] { rc = q.ReadElement(o); });
        ASSERT_TRUE(eventually([&] { return q.WaitingReaders() == 1; }));
        q.unlockWaiters(0);
        reader.join();
        EXPECT_EQ(964, rc);
        EXPECT_EQ(nullptr, o);
        // A wake-up nobody waited for is not kept for the next reader.
        q.unlockWaiters(0);
        ASSERT_EQ(0, q.WriteElement(&e, 0, 0));
        EXPECT_EQ(0, q.ReadElement(o));
        EXPECT_EQ(&e, o);
    }
    {
        // A writer on a full queue woken by unlockWaiters inserts anyway.
        cQueue q(250);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(0, q.WriteElement(&e, 0, 0));
        int rc = -1;
        std::thread writer([&] { rc = q.WriteElement(&e, 0, 0); });
        ASSERT_TRUE(eventually([&] { return q.WaitingWriters() == 1; }));
        q.unlockWaiters(0);
        writer.join();
        EXPECT_EQ(0, rc);
        EXPECT_EQ(4, q.Count());
    }
    {
        // A reader that waits gets the element written after it began to
        // wait, however close the two come (no lost wake-up).
        cQueue q(250);
        for (int round = 0; round < 200; round++) {
            cQueueBaseObject *o = nullptr;
            int rc = -1;
            std::thread reader([&] { rc = q.ReadElement(o); });
            ASSERT_EQ(0, q.WriteElement(&e, 0, 0));
            reader.join();
            ASSERT_EQ(0, rc) << "round " << round;
            ASSERT_EQ(&e, o);
        }
    }
}

TEST(DhsmQueue, FullWriterWokenBelowTheMargin) {
    QueueFlags flags(10, 3);
    cQueue q(250);
    std::vector<std::unique_ptr<Counted>> items;
    for (int i = 0; i < 11; i++)
        items.push_back(std::make_unique<Counted>(i));
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(0, q.WriteElement(items[i].get(), 0, 0));
    std::atomic<int> done{0};
    std::thread writer([&] {
        q.WriteElement(items[10].get(), 0, 0);
        done = 1;
    });
    ASSERT_TRUE(eventually([&] { return q.WaitingWriters() == 1; }));
    cQueueBaseObject *o;
    // 9, 8 elements: still not below 10 - 3.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, q.ReadElement(o));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(0, done.load()) << "woken with " << q.Count() << " elements";
    }
    ASSERT_EQ(0, q.ReadElement(o)); // 6 < 7
    writer.join();
    EXPECT_EQ(1, done.load());
    EXPECT_EQ(7, q.Count());
}

TEST(DhsmQueue, MapOwnsItsElementsTheQueueDoesNot) {
    std::atomic<int> gone{0};
    {
        cQueueMap<int> owning(1);
        owning.m_map[1] = new Counted(1, &gone);
        owning.m_map[2] = new Counted(2, &gone);
    }
    EXPECT_EQ(2, gone.load());
    Counted kept(3, &gone);
    {
        cQueue q(250);
        q.WriteElement(&kept, 0, 0);
        cQueueMap<int> notOwning(0);
        notOwning.m_map[3] = &kept;
    }
    EXPECT_EQ(2, gone.load());
}

class Looper : public cThreadBase {
public:
    Looper(cQueue *q, std::atomic<int> *passes) : cThreadBase("looper"), m_q(q), m_passes(passes) {}
    ~Looper() override { Join(); }
    void ThreadFunc() override {
        cQueueBaseObject *o;
        m_q->ReadElement(o);
        ++*m_passes;
    }

protected:
    void StopRequested() override { m_q->Shutdown(); }

private:
    cQueue *m_q;
    std::atomic<int> *m_passes;
};

TEST(DhsmThreadList, StopsBlockedThreads) {
    cQueue q(250);
    std::atomic<int> passes{0};
    auto t0 = Clock::now();
    {
        cThreadList list;
        for (int i = 0; i < 4; i++) {
            auto *t = new Looper(&q, &passes);
            ASSERT_TRUE(t->Create());
            list.Add(t);
        }
        EXPECT_EQ(4u, list.size());
        ASSERT_TRUE(eventually([&] { return q.WaitingReaders() == 4; }));
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

} // namespace
