// ZolBackupController runs one backup operation over several server
// sessions: a request queue drained by producer threads, a registry of up to
// 50 transaction queues drained by consumer threads, and one performance
// monitor that starts and retires threads and sets the finished flag.
//
// Locks: lock guards every counter, the journal-backup list, the registry
// and the deferred list; it is never held while waiting on a queue (the
// quiesce of BAC_Q_PRODUCERS drops it before it waits on sharingDone).  The
// flags are single words read and written atomically without it.  rcLock
// (inside lock's scope, never around it) guards rc and errorFileSpec.
// liveLock counts the threads the controller started; the destructor frees
// nothing before that count is 0.
#pragma once

#include <cstdint>

#include "backup/txn_spec.h"
#include "foundation/fifo.h"
#include "foundation/linked_list.h"
#include "options/binding.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"

struct Sess_o;
struct sessCloneData;
struct Comm_p;
struct fileSpec_t;
struct idObject_t;
struct backupSpec;
class ZolTaskStatus;
class ZolStatusOutput;
class ZolPISnapshot;
class ZolTxnProducer;

enum baCtype_t : int32_t {
    BAC_NUM_PRODUCERS = 2,
    BAC_OPEN_PRODUCER_SESSIONS = 3,
    BAC_PRODUCER_SESSIONS = 4,
    BAC_NUM_CONSUMERS = 5,
    BAC_NUM_BA_SPECS = 6,
    BAC_ALL_REQUESTS_IN = 7,
    BAC_SET_ALL_REQUESTS_IN = 8,
    BAC_NUM_JBB_SPECS = 9,
    BAC_NEW_PRODUCER = 10,
    BAC_NEW_CONSUMER = 11,
    BAC_REPLACE_CONSUMER = 12,
    BAC_CONSUMER_STARTED = 13,
    BAC_SET_CONSUMER_STARTED = 14,
    BAC_VSS_MASK = 15,
    BAC_SET_VSS_MASK = 16,
    BAC_VSS_IMPORT = 17,
    BAC_SET_VSS_IMPORT = 18,
    BAC_PRODUCER_STARTED = 19,
    BAC_SET_PRODUCER_STARTED = 20,
    BAC_MONITOR_RUNNING = 21,
    BAC_SET_MONITOR_RUNNING = 22,
    BAC_CLEAR_PRODUCER_IN_TRANSIT = 23,
    BAC_SET_CONSUMER_IN_ERROR = 24,
    BAC_SET_ABORT = 25,
    BAC_ABORT = 26,
    BAC_IS_FINISHED = 27,
    BAC_COLLOCATE = 28,
    BAC_PREPROCESS = 29,
    BAC_Q_CONSUMERS = 30,
    BAC_Q_PRODUCERS = 31,
    BAC_Q_CONSUMERS_CREATED = 32,
    BAC_Q_DEATH_TOKENS = 33,
    BAC_Q_CONSUMER_IN_TRANSIT = 34,
    BAC_Q_OTHER_QUEUE = 35,
    BAC_Q_NEXT_QUEUE = 36,
    BAC_Q_ADD_QUEUE = 37,
    BAC_Q_DEFERRED_QUEUE = 38,
    BAC_Q_QUIESCING = 39,
    BAC_Q_PROXIED = 40,
    BAC_Q_DEFERRED_TXNS = 41,
    BAC_Q_SHARING = 42,
    BAC_Q_PRODUCER = 43,
    BAC_Q_REDUCTIONS = 44,
    BAC_Q_REDUCTION_TOKENS = 45,
    BAC_PRODUCERS_ENDING = 46,
};

// Init flag bits.
constexpr int BAC_INIT_OWN_CONSUMER_SESSION = 1;
constexpr int BAC_INIT_NO_NEW_PRODUCERS = 2;
constexpr int BAC_INIT_COLLOCATE = 4;
constexpr int BAC_INIT_PREPROCESS = 8;

constexpr int BAC_MAX_TXN_QUEUES = 50;
constexpr int BAC_DEFERRED_QUEUES = 7;
constexpr int BAC_QUEUE_PRODUCERS = 7;
// A new transaction queue holds at most this many transactions, and three
// more for each further consumer.
constexpr int BAC_TXNQ_FIRST_LIMIT = 4;
constexpr int BAC_TXNQ_STEP = 3;

// One row of resourceUtilTable.
struct bacResourceRow_t {
    int sessionThreshold;
    int producerSessions;
    int timeOut; // seconds
};
extern const bacResourceRow_t resourceUtilTable[11];

// The limits bacInit derives (also for the tests of the table).
struct bacLimits_t {
    int sessionThreshold;
    int producerSessions;
    int maxProducerThreads;
    int timeOut;
    int singleSession; // the session threshold was 1 or less
};
// threshold: the process-wide session threshold before the call;
// funcMap10: the main session's function-map bit 10.
bacLimits_t bacComputeLimits(int threshold, int funcMap10, int resourceUtil,
                             cliFuncState_t funcState);

struct bacTxnQEntry {
    fifoObject *txnQ;
    ZolTxnProducer *producers[BAC_QUEUE_PRODUCERS];
    conditionBundle sharingDone;
    int numConsumersCreated;
    int numConsumersDeathtoken;
    int consumerInTransit;
    int numConsumers;
    int numProducers;
    int quiescing;
    int proxied;
    int queueSharing;
    int deferredTxns;
    int reductions;
    int reductionTokens;
};

struct jbbSpec {
    char *fsName;
    int numJbbSpecs;
};

// What bacStartThread hands to a new thread; the thread frees it.
struct bacThreadStart_t {
    ZolBackupController *controller;
    Thread_o *threadMgr;
    Sess_o *session;
    Sess_o *mainSess;
    Sess_o *secondSess;
    sessCloneData *cloneData;
    fifoObject *queue;
    fifoObject *requestQueue;
    volatile int *finished;
    int timeOut;
    int initFlags;
    idObject_t *ids;
    Comm_p *journal;
    ZolPISnapshot *snapshot;
};

typedef int (*bacThreadEntry_t)(void *);

// Gives the calling thread, in the kernel's view, the name the thread
// manager started it under (the kernel keeps 15 characters).
void bacShowThreadName(Thread_o *mgr);

class ZolBackupController {
public:
    ZolBackupController();
    virtual ~ZolBackupController();
    ZolBackupController(const ZolBackupController &) = delete;
    ZolBackupController &operator=(const ZolBackupController &) = delete;

    virtual int bacSetRc(int rc, fileSpec_t *spec);
    virtual int bacGetRc();
    virtual fileSpec_t *bacGetErrorFileSpec();
    virtual int bacChangeReturnNum(baCtype_t kind, int change, const char *fsName);
    virtual int bacTxnQRequest(fifoObject **queue, baCtype_t kind, int value,
                               ZolTxnProducer *producer, fifoObject *secondQueue);
    virtual int bacBoolRequest(baCtype_t kind);
    virtual int bacNewCPRequest(baCtype_t kind, fifoObject *queue);
    virtual int bacStartThread(bacThreadEntry_t entry, const char *name, Sess_o *session,
                               Sess_o *secondSess, fifoObject *queue, unsigned stackSize);
    virtual void bacSetOutputObject(ZolStatusOutput *output, int consoleMode, int quietMode,
                                    int scheduleMode);

    int bacInit(Thread_o *threadMgr, int *finishedP, Sess_o *mainSess, Sess_o *sharedSess,
                int initFlags, int resourceUtil, cliFuncState_t funcState, int countAllRequests);
    int bacRequestHandler(Sess_o *session, backupSpec *request);
    int bacWaitTillComplete(int printFinalStats);
    void bacAbortProcessing();
    void bacAbortVssProcessing();
    int BacHandleSnapshotPreProcess(backupSpec *request);
    void setVssAuditDirectory(const char *dir);
    int lockSnapMutex();
    int unlockSnapMutex();
    ZolTaskStatus *bacGetTaskObject() { return taskStatus; }
    ZolPISnapshot *bacGetSnapObject() { return snapshot; }
    Comm_p *getJournalP() { return journal; }
    ZolBackupController *bacSetMaxBaSpecs(int value) {
        maxBaSpecs = value;
        return this;
    }
    static void Cleanup(void *controller);
    static int jbbSpecDeleteEntry(void *entry);

    // The routines that run the requests and send the transactions.
    void bacSetTxnLayer(const bacTxnLayer_t &layer) { txnLayer = layer; }
    const bacTxnLayer_t &bacGetTxnLayer() const { return txnLayer; }

    // The controller's completion condition: posted by every producer and
    // consumer as it ends.
    conditionBundle completion{};

    // A thread the controller started has ended (the last step of its
    // clean-up); the destructor waits for all of them.
    void threadEnded();
    int liveThreadCount();
    // The finished flag, set once no producer or consumer is left.
    int finishedFlag() const;
    void setFinished();
    // The stack size of new threads (THREADSTACKSIZE, in kilobytes).
    static unsigned threadStackSize();

    int numTxnQueues = BAC_MAX_TXN_QUEUES;
    int txnQueuesInUse = 0;
    Comm_p *journal = nullptr;
    ZolTaskStatus *taskStatus = nullptr;
    LinkedList_t *vssNames = nullptr;
    Sess_o *sharedSess = nullptr;
    Sess_o *mainSess = nullptr;
    MutexDesc *lock = nullptr;
    int numProducers = 0;
    int maxProducerThreads = 0;
    int openProducerSessions = 0;
    int producerSessions = 0;
    int numConsumers = 0;
    int timeOut = 0;
    int maxBaSpecs = -1;
    int numBaSpecs = 0;
    int producersEnding = 0;
    LinkedList_t *jbbSpecs = nullptr;
    int initFlags = 0;
    volatile int *finished = nullptr;
    Thread_o *threadMgr = nullptr;
    bacTxnQEntry txnQueues[BAC_MAX_TXN_QUEUES] = {};
    fifoObject *deferredQueues[BAC_DEFERRED_QUEUES] = {};
    fifoObject *requestQueue = nullptr;
    sessCloneData *cloneData = nullptr;
    int allRequestsIn = 0;
    int consumerStarted = 0;
    int producerStarted = 0;
    int monitorRunning = 0;
    int consumerInError = 0;
    int producerInTransit = 0;
    int abort = 0;
    int countAllRequests = 0;
    idObject_t *ids = nullptr;
    ZolPISnapshot *snapshot = nullptr;
    MutexDesc *snapMutex = nullptr;
    int snapState = 0;
    void *vssSnapshot = nullptr;
    cliFuncState_t funcState{};
    int vssMask = 0;
    int vssImport = 0;
    char *vssAuditDir = nullptr;

private:
    int entryIndex(fifoObject *queue) const;
    // The kinds of bacTxnQRequest with the lock held; quiesce is set when
    // the caller must quiesce entry *index after releasing the lock.
    int txnQLocked(fifoObject **queue, baCtype_t kind, int value, ZolTxnProducer *producer,
                   fifoObject *secondQueue, int *quiesce);
    void quiesce(int index);
    void placeDeathTokens(fifoObject *queue, int count);
    void freeRequestCopy(backupSpec *request);

    fileSpec_t *errorFileSpec = nullptr;
    int rc = 0;
    pthread_mutex_t rcLock;
    pthread_mutex_t liveLock;
    pthread_cond_t liveCond;
    int liveThreads = 0;
    int internalFinished = 0;
    int noMonitor = 0; // the monitor could not be started
    bacTxnLayer_t txnLayer;
};

// Relaxed-free reads and writes of the flag words shared by the threads.
inline int bacLoad(const int &word) {
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
inline void bacStore(int &word, int value) {
    __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}
