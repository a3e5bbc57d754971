// fifoObject between real producer and consumer threads: nothing lost or
// duplicated under load, the end marker ends a consumer, producers wait while
// the queue is over its limit, consumers wait for entries, and the balance of
// waiting shows which side waited.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/fifo.h"
#include "platform/threads.h"

using namespace std::chrono_literals;

namespace {

void *v(uintptr_t n) {
    return reinterpret_cast<void *>(n);
}

// Item seq of producer p; never null and never the end marker.
void *item(unsigned p, unsigned seq) {
    return v((uintptr_t{p} + 1) << 24 | (seq + 1));
}
unsigned producerOf(void *it) {
    return static_cast<unsigned>((reinterpret_cast<uintptr_t>(it) >> 24) - 1);
}
unsigned seqOf(void *it) {
    return static_cast<unsigned>((reinterpret_cast<uintptr_t>(it) & 0xFFFFFF) - 1);
}

// Ends the whole test program when a test has not finished in time, so that
// a lost wake-up shows as a failure instead of a hang.
class Watchdog {
public:
    explicit Watchdog(int seconds)
        : thread_([this, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  fprintf(stderr, "FIFO test not finished after %d s: a thread is stuck\n",
                          seconds);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct FifoDeleter {
    void operator()(fifoObject *f) const { deletefifoObject(f); }
};
using FifoPtr = std::unique_ptr<fifoObject, FifoDeleter>;

// Real locking for the test's life; every queue is made after the switch.
class Fifo : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        fifo = newFifo();
        ASSERT_NE(nullptr, fifo);
    }
    void TearDown() override {
        deletefifoObject(fifo);
        psSetThreadMode(0);
    }

    static fifoObject *newFifo(int maxSize = FIFO_DEFAULT_MAX_SIZE) {
        fifoObject *f = newfifoObject();
        if (f != nullptr)
            fifoQchangeMaxQSize(f, maxSize - FIFO_DEFAULT_MAX_SIZE);
        return f;
    }

    // Takes entries until the end marker; false on an error.
    static bool consumeUntilMarker(fifoObject *f, std::vector<void *> &got) {
        for (;;) {
            void *it = nullptr;
            if (fifoQget(f, &it) != 0)
                return false;
            if (it == circQEndMarker)
                return true;
            got.push_back(it);
        }
    }

    fifoObject *fifo = nullptr;
    Watchdog watchdog_{30};
};

// Every item of every producer is taken exactly once, and each consumer sees
// the items of one producer in the order they were inserted.
void expectEachItemOnce(const std::vector<std::vector<void *>> &takes, unsigned producers,
                        unsigned perProducer) {
    std::vector<std::vector<int>> seen(producers, std::vector<int>(perProducer, 0));
    for (const auto &taken : takes) {
        std::vector<long> lastSeq(producers, -1);
        for (void *it : taken) {
            unsigned p = producerOf(it), seq = seqOf(it);
            ASSERT_LT(p, producers) << "foreign entry " << it;
            ASSERT_LT(seq, perProducer) << "foreign entry " << it;
            seen[p][seq]++;
            EXPECT_GT(static_cast<long>(seq), lastSeq[p]) << "producer " << p << " out of order";
            lastSeq[p] = seq;
        }
    }
    unsigned lost = 0, duplicated = 0;
    for (const auto &row : seen)
        for (int n : row) {
            lost += n == 0;
            duplicated += n > 1;
        }
    EXPECT_EQ(0u, lost);
    EXPECT_EQ(0u, duplicated);
}

} // namespace

TEST_F(Fifo, ProducersAndConsumersUnderLoadLoseAndDuplicateNothing) {
    struct Case {
        unsigned producers, consumers;
        int maxSize;
        unsigned perProducer;
    };
    const Case cases[] = {
        {1, 1, FIFO_DEFAULT_MAX_SIZE, 20000}, // the array grows, nobody waits for room
        {1, 1, 4, 20000},
        {4, 1, 16, 5000},
        {4, 3, 1, 3000}, // every side waits all the time
        {3, 4, 200, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.producers << " producers, " << c.consumers
                                        << " consumers, limit " << c.maxSize);
        FifoPtr f(newFifo(c.maxSize));
        ASSERT_NE(nullptr, f);
        std::atomic<int> errors{0};
        std::vector<std::vector<void *>> takes(c.consumers);
        std::vector<std::thread> consumers, producers;
        for (unsigned i = 0; i < c.consumers; i++)
            consumers.emplace_back([&, i] {
                if (!consumeUntilMarker(f.get(), takes[i]))
                    errors++;
            });
        for (unsigned p = 0; p < c.producers; p++)
            producers.emplace_back([&, p] {
                for (unsigned seq = 0; seq < c.perProducer; seq++)
                    if (fifoQinsert(f.get(), item(p, seq)) != 0)
                        errors++;
            });
        for (auto &t : producers)
            t.join();
        // One end marker per consumer, behind every item.
        for (unsigned i = 0; i < c.consumers; i++)
            ASSERT_EQ(0, fifoQinsert(f.get(), circQEndMarker));
        for (auto &t : consumers)
            t.join();
        EXPECT_EQ(0, errors.load());
        EXPECT_EQ(0u, fifoQreturnNumEntries(f.get()));
        expectEachItemOnce(takes, c.producers, c.perProducer);
    }
}

TEST_F(Fifo, EndMarkerEndsAWaitingConsumer) {
    std::vector<void *> got;
    std::atomic<bool> ended{false};
    bool ok = false;
    std::thread consumer([&] {
        ok = consumeUntilMarker(fifo, got);
        ended = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ended.load()) << "a consumer must wait on an empty queue";
    ASSERT_EQ(0, fifoQinsert(fifo, v(1)));
    ASSERT_EQ(0, fifoQinsert(fifo, v(2)));
    ASSERT_EQ(0, fifoQinsert(fifo, circQEndMarker));
    consumer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ((std::vector<void *>{v(1), v(2)}), got);
    EXPECT_EQ(0u, fifoQreturnNumEntries(fifo));
}

// A producer that comes after the end marker was queued still gets its items
// to the consumer, as long as the consumer has not taken the marker.
TEST_F(Fifo, InsertBeforeTheEndMarkerReachesTheConsumer) {
    ASSERT_EQ(0, fifoQinsert(fifo, v(1)));
    ASSERT_EQ(0, fifoQinsert(fifo, circQEndMarker));
    ASSERT_EQ(0, fifoQinsertB4DT(fifo, v(2)));
    std::vector<void *> got;
    EXPECT_TRUE(consumeUntilMarker(fifo, got));
    EXPECT_EQ((std::vector<void *>{v(1), v(2)}), got);
    EXPECT_EQ(0u, fifoQreturnNumEntries(fifo));

    // Under load: the marker is queued first and producers insert in front
    // of it while the consumer runs.  The consumer may reach the marker while
    // producers are still at work; what it did not take stays queued behind.
    const unsigned producers = 3, perProducer = 3000;
    ASSERT_EQ(0, fifoQinsert(fifo, circQEndMarker));
    std::atomic<int> errors{0};
    std::vector<std::vector<void *>> takes(1);
    std::thread consumer([&] {
        if (!consumeUntilMarker(fifo, takes[0]))
            errors++;
    });
    std::vector<std::thread> threads;
    for (unsigned p = 0; p < producers; p++)
        threads.emplace_back([&, p] {
            for (unsigned seq = 0; seq < perProducer; seq++)
                if (fifoQinsertB4DT(fifo, item(p, seq)) != 0)
                    errors++;
        });
    for (auto &t : threads)
        t.join();
    consumer.join();
    EXPECT_EQ(0, errors.load());
    void *it = nullptr;
    while (fifoQFlushing(fifo, &it) == 0 && it != nullptr) {
        ASSERT_NE(circQEndMarker, it) << "the marker is taken once, by the consumer";
        takes[0].push_back(it);
    }
    expectEachItemOnce(takes, producers, perProducer);
}

TEST_F(Fifo, ProducerWaitsWhileTheQueueIsOverItsLimit) {
    fifoQchangeMaxQSize(fifo, 1 - FIFO_DEFAULT_MAX_SIZE);
    ASSERT_EQ(1, fifoQreturnMaxQSize(fifo));
    // A queue over limit 1 holds two entries.
    ASSERT_EQ(0, fifoQinsert(fifo, v(1)));
    ASSERT_EQ(0, fifoQinsert(fifo, v(2)));
    std::atomic<bool> done{false};
    int rc = -100;
    std::thread producer([&] {
        rc = fifoQinsert(fifo, v(3));
        done = true;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(done.load()) << "the third insert must wait for a take";
    EXPECT_EQ(2u, fifoQreturnNumEntries(fifo));

    void *it = nullptr;
    ASSERT_EQ(0, fifoQget(fifo, &it));
    EXPECT_EQ(v(1), it);
    producer.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2u, fifoQreturnNumEntries(fifo));
    // The producer waited about 150 ms, the consumer hardly at all.
    EXPECT_LE(fifoQreturnWaitTime(fifo), -100);
    ASSERT_EQ(0, fifoQget(fifo, &it));
    EXPECT_EQ(v(2), it);
    ASSERT_EQ(0, fifoQget(fifo, &it));
    EXPECT_EQ(v(3), it);
}

// A consumer woken while the queue is empty goes back to waiting unless it
// accepts an empty queue; only the timed wait counts towards the balance.
TEST_F(Fifo, ConsumerWokenWithNothingToTake) {
    struct Case {
        int acceptEmpty;
        bool timed;
    };
    const Case cases[] = {{0, true}, {0, false}, {1, true}, {1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "acceptEmpty " << c.acceptEmpty
                                        << (c.timed ? ", timed wait" : ", untimed wait"));
        FifoPtr f(newFifo());
        ASSERT_NE(nullptr, f);
        std::atomic<bool> returned{false};
        int rcWait = -100, rcNext = -100;
        void *got = v(99);
        std::atomic<std::chrono::steady_clock::time_point> began{};
        std::thread consumer([&] {
            began = std::chrono::steady_clock::now();
            rcWait = c.timed ? fifoQgetNextWait(f.get(), c.acceptEmpty)
                             : fifoQgetNextWaitNoTS(f.get(), c.acceptEmpty);
            returned = true;
            if (rcWait == 0)
                rcNext = fifoQgetNext(f.get(), &got);
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(returned.load());
        // A loaded machine may start the consumer late: the wait counted is
        // at least the time from its start to the post.
        while (began.load() == std::chrono::steady_clock::time_point{})
            std::this_thread::yield();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - began.load())
                                .count();
        EXPECT_EQ(0, fifoQpostConsumer(f.get()));
        if (c.acceptEmpty) {
            consumer.join();
            EXPECT_EQ(0, rcWait);
            EXPECT_EQ(0, rcNext);
            EXPECT_EQ(nullptr, got);
        } else {
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(returned.load()) << "woken on an empty queue, it must wait again";
            ASSERT_EQ(0, fifoQinsert(f.get(), v(7)));
            consumer.join();
            EXPECT_EQ(0, rcWait);
            EXPECT_EQ(0, rcNext);
            EXPECT_EQ(v(7), got);
        }
        if (c.timed)
            EXPECT_GE(fifoQreturnWaitTime(f.get()), std::min<long>(90, waited - 10));
        else
            EXPECT_EQ(0, fifoQreturnWaitTime(f.get()));
    }
}

// A null entry at the top must not stop the consumers: fifoQget takes it
// and goes on to the entry behind it.
TEST_F(Fifo, NullEntriesAreSkipped) {
    void *it = nullptr;
    ASSERT_EQ(0, fifoQinsert(fifo, v(1)));
    ASSERT_EQ(0, fifoQinsert(fifo, nullptr));
    ASSERT_EQ(0, fifoQinsert(fifo, nullptr));
    ASSERT_EQ(0, fifoQinsert(fifo, v(2)));
    ASSERT_EQ(0, fifoQget(fifo, &it));
    EXPECT_EQ(v(1), it);
    ASSERT_EQ(0, fifoQget(fifo, &it));
    EXPECT_EQ(v(2), it);
    EXPECT_EQ(0u, fifoQreturnNumEntries(fifo));

    // The null entry arrives while the consumer waits, the real one later.
    void *got = nullptr;
    int rc = -100;
    std::thread consumer([&] { rc = fifoQget(fifo, &got); });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(0, fifoQinsert(fifo, nullptr));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(0, fifoQinsert(fifo, v(3)));
    consumer.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(v(3), got);
    EXPECT_EQ(0u, fifoQreturnNumEntries(fifo));
}

TEST_F(Fifo, PushedItemIsTakenNext) {
    ASSERT_EQ(0, fifoQinsert(fifo, v(1)));
    ASSERT_EQ(0, fifoQinsert(fifo, v(2)));
    ASSERT_EQ(0, fifoQpush(fifo, v(3), 1));
    ASSERT_EQ(0, fifoQpush(fifo, v(4), 0));
    EXPECT_EQ(v(4), fifoQreturnIndex0(fifo));
    for (uintptr_t want : {4, 3, 1, 2}) {
        void *it = nullptr;
        ASSERT_EQ(0, fifoQget(fifo, &it));
        EXPECT_EQ(v(want), it);
    }

    // A push wakes a waiting consumer, and is not held back by the limit.
    fifoQchangeMaxQSize(fifo, 1 - FIFO_DEFAULT_MAX_SIZE);
    void *got = nullptr;
    std::thread consumer([&] { fifoQget(fifo, &got); });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(0, fifoQpush(fifo, v(5), 1));
    consumer.join();
    EXPECT_EQ(v(5), got);
    for (uintptr_t n = 6; n < 10; n++)
        ASSERT_EQ(0, fifoQpush(fifo, v(n), 1));
    EXPECT_EQ(4u, fifoQreturnNumEntries(fifo));
}

TEST_F(Fifo, DrainingAndQueries) {
    EXPECT_EQ(FIFO_DEFAULT_MAX_SIZE, fifoQreturnMaxQSize(fifo));
    EXPECT_EQ(-5, fifoQchangeMaxQSize(fifo, -5));
    EXPECT_EQ(FIFO_DEFAULT_MAX_SIZE - 5, fifo->fifoQreturnMaxQSize(fifo));
    EXPECT_EQ(0, fifoQreturnWaitTime(fifo));
    EXPECT_EQ(0, fifoQchangeWaitTime(fifo, 12));
    EXPECT_EQ(0, fifo->fifoQchangeWaitTime(fifo, -20));
    EXPECT_EQ(-8, fifoQreturnWaitTime(fifo));

    EXPECT_EQ(nullptr, fifoQreturnIndex0(fifo));
    ASSERT_EQ(0, fifo->fifoQinsert(fifo, v(1)));
    ASSERT_EQ(0, fifo->fifoQinsert(fifo, v(2)));
    EXPECT_EQ(v(1), fifo->fifoQreturnIndex0(fifo));
    EXPECT_EQ(2u, fifo->fifoQreturnNumEntries(fifo));
    fifoQdump(fifo);

    // Draining needs no consumer lock, and an empty queue gives null and 0.
    void *it = nullptr;
    for (uintptr_t want : {1, 2, 0}) {
        ASSERT_EQ(0, fifo->fifoQFlushing(fifo, &it));
        EXPECT_EQ(v(want), it);
    }
    EXPECT_EQ(0u, fifoQreturnNumEntries(fifo));

    // Releasing the consumer lock after a wait, without taking anything.
    ASSERT_EQ(0, fifoQinsert(fifo, v(3)));
    ASSERT_EQ(0, fifoQgetNextWaitNoTS(fifo, 0));
    EXPECT_EQ(0, fifoQgetNextUnlock(fifo));
    int rc = -100;
    std::thread other([&] { rc = fifoQget(fifo, &it); });
    other.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(v(3), it);

    deletefifoObject(nullptr);
}
