// The performance monitor: once a second, and whenever a producer or
// consumer starts or ends or the last request is done, it checks the
// operation; every interval seconds it balances producers and consumers
// against the waits their queues accumulate and retires idle ones.  It ends
// the producers once all work is in and done, and sets the finished flag
// when no producer and no consumer is left.
#include <new>

#include "backup/ba_threads.h"
#include "backup/pi_snapshot.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "taskstatus/journal_client.h"

// Drives the operation from one thread: DoThread builds the object, Run waits until work has
// started or been aborted, and Monitor then repeats Cycle until it reports the end. Cycle reads
// the controller's counters, posts the queues and places death tokens where threads should leave;
// after enough full seconds it calls Balance. Balance compares accumulated wait times with a
// positive threshold for idle consumers and a negative one for waiting producers. Between passes
// the object remembers the head entry of the request queue and of each registry slot, so an
// unchanged head reveals a queue that is not moving. Cleanup raises the finished flag.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

void realDelay(int ms) {
    psThreadDelay(ms);
}

void realWait(conditionBundle *condition, int ms) {
    pkTimedWaitCb(condition, ms);
}

const bacPfmClock_t gRealClock = {realDelay, realWait};
// Can be replaced while the monitor runs, so it is read and written through atomic operations.
const bacPfmClock_t *gClock = &gRealClock;

const bacPfmClock_t *pfmClock() {
    return __atomic_load_n(&gClock, __ATOMIC_ACQUIRE);
}

// Waits at most ms on the controller's completion condition and clears it:
// true when it was posted (a thread started or ended, or the last request
// was done) rather than the time running out.
bool waitCompletion(conditionBundle &done, int ms) {
    if (pkAcquireMutex(done.mutex) != 0) {
        // Without the mutex no wait on the condition is possible. Sleeping the full time instead
        // keeps the caller's loop from spinning, and the false result counts as a second that ran
        // out.
        pfmClock()->delay(ms);
        return false;
    }
    // A post made before the mutex was taken is still recorded here, so the wait is skipped and
    // the wake-up is not lost.
    if (!done.posted)
        pfmClock()->waitCondition(&done, ms);
    bool posted = done.posted != 0;
    // Several posts may collapse into one. That is enough, because the caller rereads the counters
    // rather than counting posts.
    done.posted = 0;
    pkReleaseMutex(done.mutex);
    return posted;
}

} // namespace

void bacSetMonitorClock(const bacPfmClock_t *c) {
    // Null restores the real clock. Just the pointer is kept, so the caller's object must outlive
    // its use by the monitor.
    __atomic_store_n(&gClock, c != nullptr ? c : &gRealClock, __ATOMIC_RELEASE);
}

int callDoMThread2(void *block) {
    return ZolBaPerformanceMonitor::DoThread(block);
}

void callMCleanup2(void *monitor) {
    ZolBaPerformanceMonitor::Cleanup(monitor);
}

ZolBaPerformanceMonitor::ZolBaPerformanceMonitor() {
    // No slot has a remembered entry yet, so the first transaction seen in a queue is not mistaken
    // for one left over from an earlier pass.
    for (uintptr_t &h : lastHead)
        h = BAC_NO_HEAD;
    lastRequestHead = BAC_NO_HEAD;
}

int ZolBaPerformanceMonitor::DoThread(void *b) {
    auto *block = static_cast<bacThreadStart_t *>(b);
    bacShowThreadName(block->threadMgr);
    TRACE(TR_ENTER, "Entering --> ZolBaPerformanceMonitor::Run\n");
    auto *monitor = new (std::nothrow) ZolBaPerformanceMonitor;
    if (monitor == nullptr) {
        // No clean-up is registered yet, so this path must free the block and report the thread's
        // end itself. The controller pointer is saved first because it lives in the block.
        ZolBackupController *c = block->controller;
        VUD_FREE(block);
        c->bacAbortProcessing();
        c->threadEnded();
        return 102;
    }
    return monitor->Run(block);
}

// Derives both thresholds in milliseconds from the time-out. 50 seconds gives an interval of 10
// and thresholds of 50000 and -50000; 3 seconds gives 3 / 5 = 0, which is raised to 1.
void ZolBaPerformanceMonitor::SetTimeOut(int seconds) {
    interval = seconds / 5;
    if (interval < 1)
        interval = 1;
    consumerThreshold = seconds * 1000;
    producerThreshold = -seconds * 1000;
}

void ZolBaPerformanceMonitor::Cleanup(void *m) {
    auto *monitor = static_cast<ZolBaPerformanceMonitor *>(m);
    TRACE(TR_ENTER, "Entering --> ZolBaPerformanceMonitor::CleanupThread\n");
    ZolBackupController *c = monitor->controller;
    // The finished flag releases the driver, which may then destroy the
    // controller: it is set only once no producer or consumer is counted.
    for (int i = 0;; i++) {
        // A change of 0 just reads the counter.
        int consumers = c->bacChangeReturnNum(BAC_NUM_CONSUMERS, 0, nullptr);
        int producers = c->bacChangeReturnNum(BAC_NUM_PRODUCERS, 0, nullptr);
        if (consumers <= 0 && producers <= 0)
            break;
        TRACE(TR_PFM, "consumers: %d, producers: %d, iteration %d.\n", consumers, producers, i);
        pfmClock()->delay(1000);
    }
    TRACE(TR_PFM, "Setting isBaCFinishedP to true\n");
    c->setFinished();
    delete monitor;
    // Must stay last: this thread counts as live until here, which keeps the controller from being
    // destroyed although the finished flag is already set.
    c->threadEnded();
}

int ZolBaPerformanceMonitor::Run(bacThreadStart_t *block) {
    TRACE(TR_ENTER, "Entering --> ZolBaPerformanceMonitor::baPfmThread\n");
    SetTimeOut(block->timeOut);
    controller = block->controller;
    finished = block->finished;
    threadMgr = block->threadMgr;
    requestQueue = block->requestQueue;
    VUD_FREE(block);
    // The clean-up uses the controller pointer, so the fields are filled in before it is
    // registered.
    threadMgr->thrdRegisterCleanUp(threadMgr, callMCleanup2, this);
    // The started flags are set by the first producer and consumer, which
    // post the completion condition as they set them.
    for (;;) {
        // Abort also ends the wait, since an operation that fails early may never start a
        // consumer.
        if ((controller->bacBoolRequest(BAC_CONSUMER_STARTED) &&
             controller->bacBoolRequest(BAC_PRODUCER_STARTED)) ||
            controller->bacBoolRequest(BAC_ABORT))
            break;
        waitCompletion(controller->completion, 1000);
    }
    controller->bacBoolRequest(BAC_SET_MONITOR_RUNNING);
    return Monitor();
}

// Chooses the action for one queue and how much of its wait time to take off. With thresholds of
// 50000 and -50000, a wait of -60000 adds a consumer and removes the whole amount; a wait of 8000
// does nothing and removes 1000, so old waits fade gradually. An unchanged head asks for a
// consumer whatever the wait is.
bacPfmAction_t ZolBaPerformanceMonitor::Decide(int wait, int headUnchanged, int producers,
                                               int created, int deathTokens, int *change) const {
    if (wait < producerThreshold || headUnchanged) {
        *change = wait;
        return PFM_ADD_CONSUMER;
    }
    // At least one consumer must remain without a death token: 2 created and 0 tokens allow a
    // retirement, 2 created and 1 token do not.
    if (wait > consumerThreshold && producers > 0 && created > deathTokens + 1) {
        *change = wait;
        return PFM_RETIRE_CONSUMER;
    }
    *change = wait / 8;
    return PFM_NONE;
}

void ZolBaPerformanceMonitor::Balance(void *requestHead) {
    Comm_p *jnl = controller->getJournalP();
    if (jnl != nullptr)
        jnlShortPing(jnl);
    fifoObject *q = nullptr;
    // The result is the registry slot found, negative at the end; r + 1 resumes the search behind
    // it. The slot also indexes lastHead.
    for (int r = controller->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, 0, nullptr, nullptr); r >= 0;
         r = controller->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, r + 1, nullptr, nullptr)) {
        void *head = q->fifoQreturnIndex0(q);
        int wait = q->fifoQreturnWaitTime(q);
        TRACE(TR_PFM_DETAIL,
              "Txn queue (%p) wait time is: %d, consumer threshold: %d, producer threshold: "
              "%d.\n",
              q, wait, consumerThreshold, producerThreshold);
        // Death tokens have no identity of their own, so a token at the head on two passes must
        // not look like one stuck transaction.
        uintptr_t now = head == nullptr || baIsDeathToken(head)
                            ? BAC_NO_HEAD
                            : reinterpret_cast<uintptr_t>(head);
        TRACE(TR_PFM_DETAIL, "Current txn Q entry is %p, previous entry is %p\n", head,
              reinterpret_cast<void *>(lastHead[r]));
        int producers = controller->bacTxnQRequest(&q, BAC_Q_PRODUCERS, 0, nullptr, nullptr);
        int created = controller->bacTxnQRequest(&q, BAC_Q_CONSUMERS_CREATED, 0, nullptr, nullptr);
        int tokens = controller->bacTxnQRequest(&q, BAC_Q_DEATH_TOKENS, 0, nullptr, nullptr);
        int change = 0;
        bacPfmAction_t action = Decide(wait, reinterpret_cast<uintptr_t>(head) == lastHead[r],
                                       producers, created, tokens, &change);
        if (action == PFM_ADD_CONSUMER) {
            // The queue's limit grows only if the controller reports 1, keeping it in step with
            // the consumers: from 4 to 7 for the second.
            if (controller->bacNewCPRequest(BAC_NEW_CONSUMER, q) == 1) {
                q->fifoQchangeMaxQSize(q, BAC_TXNQ_STEP);
                // With no producers left, the added consumer needs its own end marker, which is
                // also counted.
                if (producers <= 0) {
                    q->fifoQinsert(q, BA_DEATH_TOKEN);
                    controller->bacTxnQRequest(&q, BAC_Q_DEATH_TOKENS, 1, nullptr, nullptr);
                }
            }
        } else if (action == PFM_RETIRE_CONSUMER) {
            TRACE(TR_PFM, "numConsumersCreated is %d, numConsumersDeathtoken is %d\n", created,
                  tokens);
            q->fifoQchangeMaxQSize(q, -BAC_TXNQ_STEP);
            controller->bacTxnQRequest(&q, BAC_Q_REDUCTIONS, 1, nullptr, nullptr);
            q->fifoQinsert(q, BA_DEATH_TOKEN);
            controller->bacTxnQRequest(&q, BAC_Q_DEATH_TOKENS, 1, nullptr, nullptr);
            // Makes the next addition harder after a retirement, so the two do not alternate. With
            // a time-out of 50 the threshold goes from -50000 to -60000, and it applies to all
            // queues.
            producerThreshold -= interval * 1000;
        }
        TRACE(TR_PFM_DETAIL, "Txn queue change is %d\n", -change);
        q->fifoQchangeWaitTime(q, -change);
        lastHead[r] = now;
    }

    int wait = requestQueue->fifoQreturnWaitTime(requestQueue);
    TRACE(TR_PFM_DETAIL, "Current ba Spec Q entry is %p, previous entry is %p\n", requestHead,
          reinterpret_cast<void *>(lastRequestHead));
    int change;
    if (requestHead != nullptr) {
        // The same request is still at the head after a whole interval, so the present producers
        // are not keeping up.
        if (reinterpret_cast<uintptr_t>(requestHead) == lastRequestHead)
            controller->bacNewCPRequest(BAC_NEW_PRODUCER, nullptr);
        lastRequestHead =
            baIsDeathToken(requestHead) ? BAC_NO_HEAD : reinterpret_cast<uintptr_t>(requestHead);
        change = wait;
    } else {
        // An empty queue with a long wait means idle producers. One is retired, but the last stays
        // for requests still to come.
        if (wait > consumerThreshold &&
            controller->bacChangeReturnNum(BAC_NUM_PRODUCERS, 0, nullptr) > 1) {
            requestQueue->fifoQinsert(requestQueue, BA_DEATH_TOKEN);
            change = wait;
        } else {
            change = wait / 8;
        }
        lastRequestHead = BAC_NO_HEAD;
    }
    requestQueue->fifoQchangeWaitTime(requestQueue, -change);
}

// Makes one check of the operation and returns 1 when the monitor can end, otherwise 0.
int ZolBaPerformanceMonitor::Cycle(bool fullSecond) {
    if (fullSecond)
        cycles++;
    int consumers = controller->bacChangeReturnNum(BAC_NUM_CONSUMERS, 0, nullptr);
    int producers = controller->bacChangeReturnNum(BAC_NUM_PRODUCERS, 0, nullptr);
    void *head = requestQueue->fifoQreturnIndex0(requestQueue);
    ZolPISnapshot *snap = controller->bacGetSnapObject();
    int cbThreads = snap != nullptr ? snap->cbThreadChangeNumReturn(0) : 0;
    TRACE(TR_PFM_DETAIL, "consumers: %d, producers: %d, snapCBThreads: %d  on baSpecQ %u.\n",
          consumers, producers, cbThreads, requestQueue->fifoQreturnNumEntries(requestQueue));
    fifoObject *q = nullptr;
    // Threads started but not yet counted (a replacement consumer, a new
    // producer) count as present: they are about to count themselves.
    const int producerStarting = bacLoad(controller->producerInTransit);
    int starting = producerStarting;
    for (int r = controller->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, 0, nullptr, nullptr); r >= 0;
         r = controller->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, r + 1, nullptr, nullptr))
        starting += controller->bacTxnQRequest(&q, BAC_Q_CONSUMER_IN_TRANSIT, 0, nullptr, nullptr);
    int consumersStarting = starting - producerStarting;
    if (consumers <= 0 && producers <= 0 && starting > 0)
        return 0;
    if (consumers <= 0 && producers <= 0) {
        // A departing producer raises this count before it leaves the producer count and lowers it
        // after its queue clean-up, so zero producers alone does not prove that it is done.
        if (controller->bacChangeReturnNum(BAC_PRODUCERS_ENDING, 0, nullptr) > 0)
            return 0;
        if (threadMgr == nullptr || !threadMgr->thrd_AnyChildren(threadMgr))
            return 1;
        if (cbThreads > 0) {
            TRACE(TR_PFM, "Monitor(): Producers/Consumers gone; cbThreads left: %d.\n",
                  cbThreads);
            return 1;
        }
        // Threads started by this monitor are still leaving the manager.
        if (controller->liveThreadCount() > 1)
            return 0;
        TRACE(TR_PFM, "ERROR - lost track of number of threads.\n");
        for (int r = controller->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, 0, nullptr, nullptr);
             r >= 0; r = controller->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, r + 1, nullptr, nullptr))
            if (q->fifoQreturnNumEntries(q) == 0)
                q->fifoQinsert(q, BA_DEATH_TOKEN);
        if (head == nullptr)
            requestQueue->fifoQinsert(requestQueue, BA_DEATH_TOKEN);
    }
    bool wakeOnly = false;
    // Needs an empty queue, the last request announced and no request still counted. One token
    // goes in per producer because each leaves at the first it takes; until they are taken the
    // head is not null, so later cycles add no more.
    if (head == nullptr && controller->bacBoolRequest(BAC_ALL_REQUESTS_IN) &&
        controller->bacChangeReturnNum(BAC_NUM_BA_SPECS, 0, nullptr) <= 0) {
        if (producers <= 0)
            wakeOnly = true;
        for (int i = 0; i < producers; i++) {
            TRACE(TR_PFM, "Placing death token on ba Spec Q.\n");
            requestQueue->fifoQinsert(requestQueue, BA_DEATH_TOKEN);
            requestQueue->fifoQpostConsumer(requestQueue);
        }
    }
    // Nobody is left or on the way to send what the producers queue. The purge makes room so that
    // a producer blocked on a full queue can continue and end.
    if (!wakeOnly && consumers <= 0 && consumersStarting <= 0 && producers > 0) {
        controller->bacAbortProcessing();
        for (int r = controller->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, 0, nullptr, nullptr);
             r >= 0;
             r = controller->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, r + 1, nullptr, nullptr)) {
            TRACE(TR_PFM, "Purging txnQ %p.\n", q);
            void *item = nullptr;
            while (q->fifoQreturnNumEntries(q) > 0 && q->fifoQFlushing(q, &item) == 0) {
                // A death token is not a transaction and must not reach the post-processing.
                if (item != nullptr && !baIsDeathToken(item))
                    tlPostProcessTxnSpec(nullptr, static_cast<txnSpec_t *>(item), 125, controller);
                item = nullptr;
            }
            q->fifoQpostProducer(q);
        }
    }
    requestQueue->fifoQpostConsumer(requestQueue);
    for (int r = controller->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, 0, nullptr, nullptr); r >= 0;
         r = controller->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, r + 1, nullptr, nullptr)) {
        q->fifoQpostProducer(q);
        if (controller->bacTxnQRequest(&q, BAC_Q_CONSUMER_IN_TRANSIT, 0, nullptr, nullptr) == 0)
            q->fifoQpostConsumer(q);
    }
    if (!fullSecond || cycles < interval)
        return 0;
    // The head was read at the start of the cycle, so tokens queued above do not show in it.
    Balance(head);
    cycles = 0;
    return 0;
}

int ZolBaPerformanceMonitor::Monitor() {
    TRACE(TR_ENTER, "Entering --> ZolBaPerformanceMonitor::Monitor\n");
    for (;;) {
        // A post (a thread started or ended, the last request done) is acted
        // on at once; only the seconds that ran out count toward the
        // balancing interval, so that the passes stay interval seconds apart
        // however often threads come and go.
        bool posted = waitCompletion(controller->completion, 1000);
        if (Cycle(!posted) != 0)
            return 0;
    }
}
