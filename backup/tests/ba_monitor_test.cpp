// The performance monitor's decisions, driven pass by pass: the queues'
// accumulated waits stand in for the time that passed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
