// The threads of a backup operation: producers ("B/A Txn Producer") that
// run backup requests into transactions, consumers ("B/A Txn Consumer") that
// send them, and the performance monitor ("B/A Performance").
//
// Each thread's object is created by its entry, registers its clean-up with
// the thread manager and is deleted by it when the thread ends; the
// clean-up counts the thread out of the controller on every path, set-up
// failures included, and its very last step is the controller's
// threadEnded.
#pragma once

#include <cstdint>

#include "backup/ba_controller.h"

class ZolTaskletStatus;

int callDoPThread2(void *block);
int callDoCThread2(void *block);
int callDoMThread2(void *block);
void callPCleanup2(void *producer);
void callCCleanup2(void *consumer);
void callMCleanup2(void *monitor);

class ZolTxnProducer {
public:
    ZolTxnProducer();
    virtual ~ZolTxnProducer();
    ZolTxnProducer(const ZolTxnProducer &) = delete;
    ZolTxnProducer &operator=(const ZolTxnProducer &) = delete;

    static int DoThread(void *block);
    static void Cleanup(void *producer);
    int Run(bacThreadStart_t *block);
    int HandleQueue();
    void switchTxnQ(fifoObject *queue);
    static bool IsDisplayable(cliFuncState_t state);
    fifoObject *getTxnQueue() const { return __atomic_load_n(&txnQueue, __ATOMIC_ACQUIRE); }

    ZolBackupController *controller = nullptr;
    Sess_o *session = nullptr;
    fifoObject *requestQueue = nullptr;
    ZolTaskletStatus *tasklet = nullptr;
    idObject_t *ids = nullptr;
    fifoObject *txnQueue = nullptr;
    backupPrivObject_t *backupObj = nullptr;
    Comm_p *journal = nullptr;
    Comm_p *journalInbound = nullptr;
    ZolPISnapshot *snapshot = nullptr;
    backupSpec *current = nullptr;

private:
    int SetUp(bacThreadStart_t *block);
    Thread_o *threadMgr = nullptr;
    int counted = 0;       // counted in BAC_NUM_PRODUCERS
    int queueCounted = 0;  // counted in BAC_Q_PRODUCERS of txnQueue
    int inTransit = 0;     // producerInTransit is still this producer's
    unsigned requeues = 0; // requests put back for VSS-marked ones
    int metVssMarker = 0;
    int controllerKeepsSpec = 0;
};

class ZolTxnConsumer {
public:
    ZolTxnConsumer();
    virtual ~ZolTxnConsumer();
    ZolTxnConsumer(const ZolTxnConsumer &) = delete;
    ZolTxnConsumer &operator=(const ZolTxnConsumer &) = delete;

    static int DoThread(void *block);
    static void Cleanup(void *consumer);
    int Run(bacThreadStart_t *block);
    int HandleQueue();
    int HandleRcPrivFlush(txnSpec_t *txn);
    int HandleQueueEnd(int rc);
    // The subfile cache and the deduplication worker: 0 or the code the
    // consumer ends with.
    int SetUpTransforms();

    ZolBackupController *controller = nullptr;
    Sess_o *session = nullptr;
    fifoObject *queue = nullptr;
    fifoObject *otherQueue = nullptr;
    ZolTaskletStatus *tasklet = nullptr;
    txnConsumerObject_t *consumerTxn = nullptr;
    txnSpec_t *current = nullptr;
    txnSpec_t *held = nullptr;
    idObject_t *ids = nullptr;
    Comm_p *journal = nullptr;
    dcObject *subfileCache = nullptr;
    ZolPISnapshot *snapshot = nullptr;
    DedupMT *dedup = nullptr;

private:
    int SetUp(bacThreadStart_t *block, int *ended);
    void giveUpSession();
    // Takes txn back out of the queue it was pushed to; true when found.
    bool takeBack(txnSpec_t *txn);
    int send(txnSpec_t *txn, txnSpec_t *heldTxn);
    int sessionLevel = 0; // levels of the session lock this cycle holds
    int counted = 0;      // counted in BAC_NUM_CONSUMERS
    int queueCounted = 0; // counted in BAC_Q_CONSUMERS of queue
    int inTransit = 0;    // BAC_Q_CONSUMER_IN_TRANSIT is still this one's
    int taskletRemoved = 0;
};

// The monitor's balancing decisions for one transaction queue, from its
// accumulated wait (milliseconds) and whether its head has not moved since
// the last pass.
enum bacPfmAction_t { PFM_NONE = 0, PFM_ADD_CONSUMER = 1, PFM_RETIRE_CONSUMER = 2 };

// The time the monitor waits through: a delay, and a wait of at most ms on
// a condition whose mutex the caller holds (it returns when the condition is
// posted or the time is up).  Tests put a clock of their own in; null
// restores the real one.
struct bacPfmClock_t {
    void (*delay)(int ms);
    void (*waitCondition)(conditionBundle *condition, int ms);
};
void bacSetMonitorClock(const bacPfmClock_t *clock);

class ZolBaPerformanceMonitor {
public:
    ZolBaPerformanceMonitor();
    virtual ~ZolBaPerformanceMonitor() = default;
    ZolBaPerformanceMonitor(const ZolBaPerformanceMonitor &) = delete;
    ZolBaPerformanceMonitor &operator=(const ZolBaPerformanceMonitor &) = delete;

    static int DoThread(void *block);
    static void Cleanup(void *monitor);
    int Run(bacThreadStart_t *block);
    int Monitor();

    // Sets interval and thresholds from a time-out in seconds.
    void SetTimeOut(int seconds);
    // One cycle of the loop after its wait: 1 when the loop is to end.
    // fullSecond is false when the wait was cut short by a post: such a
    // cycle does not count toward the balancing interval.
    int Cycle(bool fullSecond = true);
    // The balancing pass over every registered queue and the request queue.
    void Balance(void *requestHead);
    // The decision and the wait-time change of one queue.
    bacPfmAction_t Decide(int wait, int headUnchanged, int producers, int created,
                          int deathTokens, int *change) const;

    ZolBackupController *controller = nullptr;
    int consumerThreshold = 0;
    int producerThreshold = 0;
    int interval = 1;
    volatile int *finished = nullptr;
    Thread_o *threadMgr = nullptr;
    fifoObject *requestQueue = nullptr;
    int cycles = 0;
    // Heads seen at the last balancing pass; BAC_NO_HEAD for none.
    uintptr_t lastHead[BAC_MAX_TXN_QUEUES];
    uintptr_t lastRequestHead;
};

constexpr uintptr_t BAC_NO_HEAD = static_cast<uintptr_t>(-3);
