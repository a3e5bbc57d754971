// The performance monitor's decisions, driven pass by pass: the queues'
// accumulated waits stand in for the time that passed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "backup/ba_controller.h"
#include "backup/ba_threads.h"
#include "foundation/fifo.h"
#include "foundation/memory_pools.h"

namespace {

struct MonitorPass : ::testing::Test {
    void SetUp() override {
        mpPoolInit();
        psSetThreadMode(1); // the locks are real: threads share them
    psSetThreadMode(1); // the locks are real: threads share them
        c.lock = pkCreateMutex();
        c.requestQueue = newfifoObject();
        q = newfifoObject();
        q->fifoQchangeMaxQSize(q, BAC_TXNQ_FIRST_LIMIT - FIFO_DEFAULT_MAX_SIZE);
        ASSERT_EQ(1, c.bacTxnQRequest(&q, BAC_Q_ADD_QUEUE, 0, nullptr, nullptr));
        m.controller = &c;
        m.requestQueue = c.requestQueue;
        m.SetTimeOut(45);
    }
    void setWait(fifoObject *f, int ms) { f->fifoQchangeWaitTime(f, ms - f->fifoQreturnWaitTime(f)); }
    int ask(baCtype_t kind, int value) { return c.bacTxnQRequest(&q, kind, value, nullptr, nullptr); }
    unsigned deathTokens() {
        unsigned n = 0;
        std::vector<void *> items;
        void *item = nullptr;
        while (q->fifoQreturnNumEntries(q) > 0 && q->fifoQFlushing(q, &item) == 0) {
            items.push_back(item);
            n += baIsDeathToken(item);
        }
        for (void *i : items)
            q->fifoQinsert(q, i);
        return n;
    }
    ZolBackupController c;
    ZolBaPerformanceMonitor m;
    fifoObject *q = nullptr;
};

TEST(MonitorTimeOut, IntervalAndThresholds) {
    struct {
        int timeOut, interval;
    } cases[] = {{45, 9}, {30, 6}, {20, 4}, {10, 2}, {60, 12}, {4, 1}, {0, 1}};
    for (auto cs : cases) {
        ZolBaPerformanceMonitor m;
        m.SetTimeOut(cs.timeOut);
        EXPECT_EQ(cs.interval, m.interval) << cs.timeOut;
        EXPECT_EQ(cs.timeOut * 1000, m.consumerThreshold);
        EXPECT_EQ(-cs.timeOut * 1000, m.producerThreshold);
    }
}

TEST(MonitorDecide, TableOfDecisions) {
    ZolBaPerformanceMonitor m;
    m.SetTimeOut(45);
    struct {
        int wait, unchanged, producers, created, tokens;
        bacPfmAction_t action;
        int change;
    } cases[] = {
        {-50000, 0, 1, 1, 0, PFM_ADD_CONSUMER, -50000},  // producers held up
        {-45000, 0, 1, 1, 0, PFM_NONE, -5625},           // at the threshold: decay
        {100, 1, 1, 1, 0, PFM_ADD_CONSUMER, 100},        // head did not move
        {60000, 0, 1, 3, 1, PFM_RETIRE_CONSUMER, 60000}, // idle consumers
        {60000, 0, 1, 2, 1, PFM_NONE, 7500},             // too few to retire one
        {60000, 0, 0, 3, 1, PFM_NONE, 7500},             // no producer left
        {-7, 0, 1, 1, 0, PFM_NONE, 0},                   // 1/8 truncated toward 0
        {-15, 0, 1, 1, 0, PFM_NONE, -1},
        {15, 0, 1, 1, 0, PFM_NONE, 1},
    };
    for (auto cs : cases) {
        int change = 99;
        EXPECT_EQ(cs.action,
                  m.Decide(cs.wait, cs.unchanged, cs.producers, cs.created, cs.tokens, &change))
            << cs.wait;
        EXPECT_EQ(cs.change, change) << cs.wait;
    }
}

TEST_F(MonitorPass, RetiringAConsumerPlacesATokenAndLowersLimitAndThreshold) {
    txnSpec_t *a = tlNewTxnSpec(nullptr, 0);
    txnSpec_t *b = tlNewTxnSpec(nullptr, 0);
    q->fifoQinsert(q, a);
    ask(BAC_Q_PRODUCERS, 1);
    ask(BAC_Q_CONSUMERS_CREATED, 3);
    ask(BAC_Q_DEATH_TOKENS, 1);
    m.Balance(nullptr); // remembers head a
    void *first = nullptr;
    q->fifoQFlushing(q, &first);
    tlFreeTxnSpec(static_cast<txnSpec_t *>(first));
    q->fifoQinsert(q, b); // the head moved
    setWait(q, 60000);
    int limit = q->fifoQreturnMaxQSize(q);
    m.Balance(nullptr);
    EXPECT_EQ(1u, deathTokens());
    EXPECT_EQ(limit - 3, q->fifoQreturnMaxQSize(q));
    EXPECT_EQ(1, ask(BAC_Q_REDUCTIONS, 0));
    EXPECT_EQ(2, ask(BAC_Q_DEATH_TOKENS, 0));
    EXPECT_EQ(-54000, m.producerThreshold);
    EXPECT_EQ(0, q->fifoQreturnWaitTime(q));
    // The death token at the head is remembered as no entry.
    while (q->fifoQreturnIndex0(q) != BA_DEATH_TOKEN) {
        void *x = nullptr;
        q->fifoQFlushing(q, &x);
        tlFreeTxnSpec(static_cast<txnSpec_t *>(x));
    }
    m.Balance(nullptr);
    EXPECT_EQ(BAC_NO_HEAD, m.lastHead[0]);
}

TEST_F(MonitorPass, WaitsDecayByAnEighthAndAResetFollowsADecision) {
    ask(BAC_Q_PRODUCERS, 1);
    ask(BAC_Q_CONSUMERS_CREATED, 2);
    ask(BAC_Q_DEATH_TOKENS, 1);
    q->fifoQinsert(q, tlNewTxnSpec(nullptr, 0));
    setWait(q, 60000);
    m.lastHead[0] = BAC_NO_HEAD;
    m.Balance(nullptr);
    EXPECT_EQ(60000 - 7500, q->fifoQreturnWaitTime(q));
    EXPECT_EQ(0u, deathTokens());
    setWait(q, -15);
    void *x = nullptr;
    q->fifoQFlushing(q, &x);
    tlFreeTxnSpec(static_cast<txnSpec_t *>(x));
    m.Balance(nullptr); // empty head: remembered as none
    EXPECT_EQ(-14, q->fifoQreturnWaitTime(q));
    EXPECT_EQ(BAC_NO_HEAD, m.lastHead[0]);
    // Producers held up: a consumer is asked for (none can start here) and
    // the wait is reset all the same.
    setWait(q, -50000);
    m.Balance(nullptr);
    EXPECT_EQ(0, q->fifoQreturnWaitTime(q));
    EXPECT_EQ(0, ask(BAC_Q_CONSUMER_IN_TRANSIT, 0));
}

TEST_F(MonitorPass, AllRequestsInPlacesOneTokenPerProducer) {
    c.numProducers = 3;
    c.numConsumers = 1;
    c.bacBoolRequest(BAC_SET_ALL_REQUESTS_IN);
    m.interval = 100; // no balancing pass in this cycle
    EXPECT_EQ(0, m.Cycle());
    EXPECT_EQ(3u, c.requestQueue->fifoQreturnNumEntries(c.requestQueue));
    // Still producers and an empty head at a later cycle: three more.
    void *x = nullptr;
    while (c.requestQueue->fifoQreturnNumEntries(c.requestQueue) > 0)
        c.requestQueue->fifoQFlushing(c.requestQueue, &x);
    EXPECT_EQ(0, m.Cycle());
    EXPECT_EQ(3u, c.requestQueue->fifoQreturnNumEntries(c.requestQueue));
    while (c.requestQueue->fifoQreturnNumEntries(c.requestQueue) > 0)
        c.requestQueue->fifoQFlushing(c.requestQueue, &x);
    c.numProducers = 0;
    c.numConsumers = 0;
    // A producer still in its end processing keeps the monitor going.
    c.producersEnding = 1;
    EXPECT_EQ(0, m.Cycle());
    c.producersEnding = 0;
    EXPECT_EQ(1, m.Cycle()); // no thread manager: no child left
}

TEST_F(MonitorPass, ConsumersGoneWhileProducersRunAbortAndPurge) {
    c.numProducers = 2;
    c.numConsumers = 0;
    m.interval = 100;
    txnSpec_t *t1 = tlNewTxnSpec(nullptr, 0);
    txnSpec_t *t2 = tlNewTxnSpec(nullptr, 0);
    q->fifoQinsert(q, t1);
    q->fifoQinsert(q, t2);
    q->fifoQinsert(q, BA_DEATH_TOKEN);
    int request = 1;
    c.requestQueue->fifoQinsert(c.requestQueue, &request);
    EXPECT_EQ(0, m.Cycle());
    EXPECT_EQ(1, c.bacBoolRequest(BAC_ABORT));
    EXPECT_EQ(0u, q->fifoQreturnNumEntries(q));
    void *x = nullptr;
    c.requestQueue->fifoQFlushing(c.requestQueue, &x);
}

// A cycle woken by a thread starting or ending does its checks but is no
// second of the balancing interval: the pass waits for the time to run out.
TEST_F(MonitorPass, APostedCycleIsNoSecondOfTheInterval) {
    c.numProducers = 1;
    c.numConsumers = 1;
    ask(BAC_Q_PRODUCERS, 1);
    m.SetTimeOut(10); // a pass every 2 s
    setWait(q, -50000);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(0, m.Cycle(false));
    EXPECT_EQ(-50000, q->fifoQreturnWaitTime(q)) << "no pass after posts only";
    EXPECT_EQ(0, m.Cycle(true));
    EXPECT_EQ(0, m.Cycle(false));
    EXPECT_EQ(-50000, q->fifoQreturnWaitTime(q)) << "one second of two";
    EXPECT_EQ(0, m.Cycle(true));
    EXPECT_EQ(0, q->fifoQreturnWaitTime(q)) << "the pass after two seconds";
}

// A clock whose seconds pass at once: every wait of the monitor moves it on
// and runs the test's script for the second that passed.
namespace fake {
int64_t nowMs = 0;
std::function<void(int64_t second)> everySecond;
void advance(int ms) {
    const int64_t before = nowMs / 1000;
    nowMs += ms;
    for (int64_t s = before + 1; s <= nowMs / 1000; s++)
        if (everySecond)
            everySecond(s);
}
void delay(int ms) {
    advance(ms);
}
void wait(conditionBundle *, int ms) {
    advance(ms);
}
const bacPfmClock_t clock = {delay, wait};
} // namespace fake

struct MonitorClock : MonitorPass {
    void SetUp() override {
        MonitorPass::SetUp();
        fake::nowMs = 0;
        bacSetMonitorClock(&fake::clock);
    }
    void TearDown() override {
        bacSetMonitorClock(nullptr);
        fake::everySecond = nullptr;
        void *x = nullptr;
        while (q->fifoQreturnNumEntries(q) > 0)
            q->fifoQFlushing(q, &x);
    }
};

TEST_F(MonitorClock, WaitsAccumulatedOverTheIntervalDecideAtEachBalancingPass) {
    // Time-out 45 s: a pass every 9 s, thresholds of plus and minus 45 s.
    c.numProducers = 1;
    c.numConsumers = 3;
    ask(BAC_Q_PRODUCERS, 1);
    ask(BAC_Q_CONSUMERS_CREATED, 3);
    ask(BAC_Q_DEATH_TOKENS, 1);
    const int firstLimit = q->fifoQreturnMaxQSize(q);
    struct Seen {
        int wait, entries, limit, producerThreshold;
    };
    std::vector<Seen> after(64, Seen{0, 0, 0, 0}); // [s]: after the cycle of second s
    fake::everySecond = [&](int64_t s) {
        // What the cycle of second s - 1 left behind.
        after[size_t(s - 1)] = {q->fifoQreturnWaitTime(q), int(q->fifoQreturnNumEntries(q)),
                                q->fifoQreturnMaxQSize(q), m.producerThreshold};
        int perSecond = 0;
        if (s <= 9)
            perSecond = 7000; // three consumers idle
        else if (s <= 18)
            perSecond = 1000;
        else if (s <= 27)
            perSecond = -7000; // producers held up by a full queue
        q->fifoQchangeWaitTime(q, perSecond);
        if (s == 37) {
            c.numProducers = 0; // everyone left: the loop ends
            c.numConsumers = 0;
        }
    };
    EXPECT_EQ(0, m.Monitor());
    EXPECT_EQ(37000, fake::nowMs);

    // Between passes the waits only accumulate.
    EXPECT_EQ(56000, after[8].wait);
    EXPECT_EQ(0, after[8].entries);
    // At 9 s, 63 s of idle consumers with a head that moved: one consumer
    // is retired by a death token, the limit and the producer threshold
    // drop, the wait starts again from 0.
    EXPECT_EQ(0, after[9].wait);
    EXPECT_EQ(1, after[9].entries);
    EXPECT_EQ(firstLimit - BAC_TXNQ_STEP, after[9].limit);
    EXPECT_EQ(-54000, after[9].producerThreshold);
    EXPECT_EQ(1, ask(BAC_Q_REDUCTIONS, 0));
    // At 18 s, 9 s below both thresholds: an eighth decays (9000 - 1125);
    // the death token at the head is remembered as no entry.
    EXPECT_EQ(9000 - 1125, after[18].wait);
    EXPECT_EQ(1, after[18].entries);
    // At 27 s the producers' 63 s take the wait to -55125, below the
    // lowered threshold: a consumer is asked for and the wait reset.
    EXPECT_EQ(7875 - 56000, after[26].wait);
    EXPECT_EQ(0, after[27].wait);
    EXPECT_EQ(-54000, after[27].producerThreshold);
    // At 36 s nothing happened: 0 stays 0.
    EXPECT_EQ(0, after[36].wait);
    EXPECT_EQ(BAC_NO_HEAD, m.lastHead[0]);
}

TEST_F(MonitorClock, ADecayTruncatesTowardZeroAndAStillHeadAsksForAConsumer) {
    m.SetTimeOut(4); // a pass every cycle
    c.numProducers = 1;
    c.numConsumers = 1;
    ask(BAC_Q_PRODUCERS, 1);
    ask(BAC_Q_CONSUMERS_CREATED, 1);
    txnSpec_t *t = tlNewTxnSpec(nullptr, 0);
    std::vector<int> waits(16, 0);
    fake::everySecond = [&](int64_t s) {
        waits[size_t(s - 1)] = q->fifoQreturnWaitTime(q);
        if (s == 1) {
            setWait(q, -15);
        } else if (s == 2) {
            q->fifoQinsert(q, t); // a head that will not move
            setWait(q, -7);
        } else if (s == 3) {
            setWait(q, 15);
        } else if (s == 4) {
            void *x = nullptr;
            q->fifoQFlushing(q, &x);
            tlFreeTxnSpec(t);
            c.numProducers = 0;
            c.numConsumers = 0;
        }
    };
    EXPECT_EQ(0, m.Monitor());
    EXPECT_EQ(-14, waits[1]); // -15 less -1
    EXPECT_EQ(-7, waits[2]);  // -7 / 8 is 0; the head is new
    EXPECT_EQ(0, waits[3]);   // the same head again: reset after the request
}

TEST(MonitorFinished, SetOnlyOnceNoProducerOrConsumerIsCounted) {
    mpPoolInit();
    psSetThreadMode(1); // the locks are real: threads share them
    int finished = 0;   // outlives the controller, whose end reads it
    ZolBackupController c;
    c.lock = pkCreateMutex();
    c.finished = &finished;
    c.numConsumers = 1;
    auto *m = new ZolBaPerformanceMonitor;
    m->controller = &c;
    std::thread cleanup([m] { ZolBaPerformanceMonitor::Cleanup(m); });
    // Longer than the monitor's former five tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    EXPECT_EQ(0, __atomic_load_n(&finished, __ATOMIC_ACQUIRE));
    c.bacChangeReturnNum(BAC_NUM_CONSUMERS, -1, nullptr);
    cleanup.join();
    EXPECT_EQ(1, __atomic_load_n(&finished, __ATOMIC_ACQUIRE));
}

} // namespace
