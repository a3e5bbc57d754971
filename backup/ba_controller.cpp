/*
 * Runs the worker threads of a backup: requests are copied onto requestQueue for the producers,
 * consumers are started against the transaction queues, and a monitor is woken through completion.
 * bacInit must succeed before requests are handed in; bacWaitTillComplete then waits for the
 * finished flag, and the destructor blocks until the last thread has left. Counters are guarded by
 * lock, the return code by rcLock and the live thread count by liveLock, while the yes/no states
 * are single atomic fields.
 */
#include "backup/ba_controller.h"

#include <cassert>
#include <cstdio>
#include <pthread.h>
#include <cstring>
#include <new>

#include "backup/backup_spec.h"
#include "backup/ba_threads.h"
#include "backup/pi_snapshot.h"
#include "backup/snapdiff_entries.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"
#include "session/id_names.h"
#include "session/session_globals.h"
#include "session/session_object.h"
#include "snapshot/snap_volumes.h"
#include "taskstatus/journal_client.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_status.h"

static const char trSrcFile[] = __FILE_NAME__;

// Indexed directly by resourceUtil from 0 to 10, so the order and number of rows matter;
// bacComputeLimits handles values outside that range itself.
const bacResourceRow_t resourceUtilTable[11] = {
    {2, 1, 45}, {1, 0, 45}, {2, 1, 45}, {3, 1, 45}, {3, 1, 30}, {4, 2, 30},
    {4, 2, 20}, {5, 2, 20}, {6, 3, 20}, {7, 3, 20}, {8, 4, 10},
};

// Pure calculation apart from the TEST_ overrides: it returns the limits and leaves storing them
// to bacInit. A threshold of 1 or less returns early with one session and one producer, so neither
// the table nor the overrides apply there.
bacLimits_t bacComputeLimits(int threshold, int funcMap10, int resourceUtil,
                             cliFuncState_t funcState) {
    bacLimits_t l{};
    if (threshold <= 1) {
        l.sessionThreshold = threshold;
        l.maxProducerThreads = 1;
        l.producerSessions = 1;
        l.timeOut = 60;
        l.singleSession = 1;
        return l;
    }
    const bacResourceRow_t *row = nullptr;
    // Without funcMap10 a resourceUtil of 3 or more falls back to row 0, so 8 gives the same
    // limits as 0. With funcMap10, 8 selects row 8. Negative values are clamped to row 0, and row
    // stays null only for values above 10 with funcMap10 set.
    if (!funcMap10 && resourceUtil >= 3)
        row = &resourceUtilTable[0];
    else if (resourceUtil <= 10)
        row = &resourceUtilTable[resourceUtil < 0 ? 0 : resourceUtil];
    if (row != nullptr) {
        l.sessionThreshold = row->sessionThreshold;
        l.producerSessions = row->producerSessions;
        l.timeOut = row->timeOut;
    } else {
        // Above the table the limits are derived from the value itself: resourceUtil 12 gives a
        // session threshold of 12, a timeOut of 10 and 12 / 2 = 6 producer sessions; an odd 13
        // also gives 6.
        l.sessionThreshold = resourceUtil;
        l.timeOut = 10;
        l.producerSessions = resourceUtil / 2;
    }
    l.maxProducerThreads = l.producerSessions;
    // These two states are held to one producer thread while producerSessions keeps its table
    // value. The overrides come afterwards, so TEST_MAXPRODUCERS can still raise the number.
    if (funcState == 14 || funcState == 17)
        l.maxProducerThreads = 1;
    if (TEST_SESSTHRESHOLD.set)
        l.sessionThreshold = TEST_SESSTHRESHOLD.number;
    if (TEST_TIMEOUT.set)
        l.timeOut = TEST_TIMEOUT.number;
    if (TEST_MAXPRODUCERS.set)
        l.maxProducerThreads = TEST_MAXPRODUCERS.number;
    return l;
}

void bacShowThreadName(Thread_o *mgr) {
    const char *name = mgr != nullptr ? mgr->thrd_returnThreadName(mgr) : nullptr;
    if (name == nullptr || name[0] == '\0')
        return;
    // Linux accepts thread names of at most 15 characters plus the terminator and rejects longer
    // ones, so the name is cut first. "B/A Txn Producer" has 16 characters and is shown as "B/A
    // Txn Produce"; "B/A Performance" just fits.
    char shown[16];
    snprintf(shown, sizeof shown, "%s", name);
    pthread_setname_np(pthread_self(), shown);
}

static void freeListItem(void *item) {
    VUD_FREE(item);
}

static void freeJbbSpec(void *entry) {
    ZolBackupController::jbbSpecDeleteEntry(entry);
}

// Frees the entry together with the fsName string it owns. A null entry or a null fsName is
// accepted, and the result is 0 in either case.
int ZolBackupController::jbbSpecDeleteEntry(void *entry) {
    auto *e = static_cast<jbbSpec *>(entry);
    if (e == nullptr)
        return 0;
    if (e->fsName != nullptr)
        VUD_FREE(e->fsName);
    VUD_FREE(e);
    return 0;
}

// Sets up what exists for the controller's whole life. The queues, lock, snapMutex and taskStatus
// come later from bacInit, which is why other methods test them for null.
ZolBackupController::ZolBackupController() {
    if (TEST_NUMBERTXNQS.set)
        numTxnQueues = TEST_NUMBERTXNQS.number < BAC_MAX_TXN_QUEUES ? TEST_NUMBERTXNQS.number
                                                                     : BAC_MAX_TXN_QUEUES;
    // Points at the controller's own flag until bacInit is given a caller's flag, so finishedFlag
    // and setFinished can always dereference it.
    finished = &internalFinished;
    // The two lists need different deleters: a jbbSpec entry owns a second allocation, its fsName,
    // while a vssNames item is a single block.
    jbbSpecs = new_LinkedList(freeJbbSpec, 0);
    vssNames = new_LinkedList(freeListItem, 0);
    pkInitCb(&completion, 0);
    psMutexInit(&rcLock, nullptr, "backup return code");
    psMutexInit(&liveLock, nullptr, "backup threads");
    psCreateCondition(&liveCond);
    txnLayer.handleRequest = baRequestHandler;
    txnLayer.send = tlSend;
}

void ZolBackupController::Cleanup(void *controller) {
    TRACE(TR_ENTER, "Entering --> ZolBackupController::Cleanup\n");
    delete static_cast<ZolBackupController *>(controller);
}

// The acquire load pairs with the release store in setFinished: a thread that sees 1 also sees
// what the finishing thread wrote before it.
int ZolBackupController::finishedFlag() const {
    return __atomic_load_n(finished, __ATOMIC_ACQUIRE);
}

// The flag is stored before the wake-up, so a waiter roused by ccPostWake finds it already set
// when it tests its condition again.
void ZolBackupController::setFinished() {
    __atomic_store_n(finished, 1, __ATOMIC_RELEASE);
    if (taskStatus != nullptr)
        taskStatus->ccPostWake();
}

// The test setting is in units of 1024 bytes, so 64 yields 65536. Unset yields 0, the same value
// bacInit passes for the monitor thread.
unsigned ZolBackupController::threadStackSize() {
    return TEST_THREADSTACKSIZE.set ? static_cast<unsigned>(TEST_THREADSTACKSIZE.number) * 1024u
                                    : 0u;
}

// Balances the increment in bacStartThread, and must happen once per counted thread or the
// destructor waits forever. Count and signal change under liveLock, so the destructor cannot test
// the count and then miss the signal before it sleeps.
void ZolBackupController::threadEnded() {
    psMutexLock(&liveLock, 1);
    liveThreads--;
    psSignalCondition(&liveCond);
    psMutexUnlock(&liveLock);
}

int ZolBackupController::liveThreadCount() {
    psMutexLock(&liveLock, 1);
    int n = liveThreads;
    psMutexUnlock(&liveLock);
    return n;
}

// Releases a queued request copy and what hangs off it. Null and the death token are ignored,
// since the token is a marker on the queue and not an allocation.
void ZolBackupController::freeRequestCopy(backupSpec *request) {
    if (request == nullptr || baIsDeathToken(request))
        return;
    if (request->fileSpec != nullptr)
        fmDeleteFileSpec(request->fileSpec);
    for (char *&t : request->texts)
        if (t != nullptr) {
            VUD_FREE(t);
            t = nullptr;
        }
    if (request->errMsgId != nullptr)
        VUD_FREE(request->errMsgId);
    if (request->nameLimits != nullptr)
        VUD_FREE(request->nameLimits);
    baFreeRequestVolumeList(request);
    baDropSnapDiffDb(request);
    VUD_FREE(request);
}

// Tears down in a fixed order: tell the threads to end, wait for them, empty the queues, then free
// the shared objects. It blocks in the wait, so it must not run on a thread that is itself counted
// in liveThreads. The finished flag is read here, so a flag passed to bacInit must outlive the
// controller.
ZolBackupController::~ZolBackupController() {
    TRACE(TR_PFM, "Clean baController, Producers %d, Consumers %d,  isBaCFinished %s\n",
          bacChangeReturnNum(BAC_NUM_PRODUCERS, 0, nullptr),
          bacChangeReturnNum(BAC_NUM_CONSUMERS, 0, nullptr), finishedFlag() ? "true" : "false");
    if (finishedFlag() == 0 && liveThreadCount() > 0) {
        // Threads still run: every one of them is told to end, and nothing
        // is freed before the last has left.
        bacStore(allRequestsIn, 1);
        // Stored before the tokens are pushed, so bacNewCPRequest refuses further threads while
        // the existing ones are being told to end.
        bacStore(abort, 1);
        // One token per counted producer, on the queue they share. If lock was never created the
        // call returns -1 and the loop does not run.
        int producers = bacChangeReturnNum(BAC_NUM_PRODUCERS, 0, nullptr);
        for (int i = 0; i < producers && requestQueue != nullptr; i++) {
            TRACE(TR_PFM, "Placing death token on ba Spec Q.\n");
            requestQueue->fifoQpush(requestQueue, BA_DEATH_TOKEN, 0);
        }
        if (lock != nullptr) {
            // Held across the walk so that numConsumers and the queue pointers are read as one
            // consistent state while consumers are still running.
            pkAcquireMutex(lock);
            for (int r = 0; r < numTxnQueues; r++) {
                bacTxnQEntry &e = txnQueues[r];
                for (int i = 0; e.txnQ != nullptr && i < e.numConsumers; i++) {
                    TRACE(TR_PFM, "Placing death token on txn Q, %p.\n", e.txnQ);
                    e.txnQ->fifoQpush(e.txnQ, BA_DEATH_TOKEN, 0);
                }
            }
            pkReleaseMutex(lock);
        }
    }
    // This wait also runs when the finished flag was already set, because a thread may still be on
    // its way out and using the controller. The count is tested in a loop, so a wake-up that
    // leaves threads running just waits again.
    psMutexLock(&liveLock, 1);
    while (liveThreads > 0) {
        TRACE(TR_PFM, "Waiting for %d backup thread(s) to end.\n", liveThreads);
        psWaitCondition(&liveCond, &liveLock);
    }
    psMutexUnlock(&liveLock);
    TRACE(TR_PFM, "Producers: %d, Consumers: %d, on baSpecQ %u.\n", numProducers, numConsumers,
          requestQueue != nullptr ? requestQueue->fifoQreturnNumEntries(requestQueue) : 0u);

    void *item = nullptr;
    // The entry count is checked before each flush, so an empty queue ends the loop. Leftover
    // death tokens are dropped without being freed.
    while (requestQueue != nullptr && requestQueue->fifoQreturnNumEntries(requestQueue) > 0 &&
           requestQueue->fifoQFlushing(requestQueue, &item) == 0) {
        if (item != nullptr && !baIsDeathToken(item)) {
            TRACE(TR_PFM, "Cleaning baSpecQ litter %p.\n", item);
            freeRequestCopy(static_cast<backupSpec *>(item));
        }
        item = nullptr;
    }
    // Leftover transactions go through tlPostProcessTxnSpec with code 125 and no session, not
    // through a plain free. This needs the controller still intact, hence its place before the
    // deletions below.
    for (int r = 0; r < numTxnQueues; r++) {
        fifoObject *q = txnQueues[r].txnQ;
        while (q != nullptr && q->fifoQreturnNumEntries(q) > 0 && q->fifoQFlushing(q, &item) == 0) {
            if (item != nullptr && !baIsDeathToken(item)) {
                TRACE(TR_PFM, "Cleaning txnQ %p litter %p.\n", q, item);
                tlPostProcessTxnSpec(nullptr, static_cast<txnSpec_t *>(item), 125, this);
            }
            item = nullptr;
        }
    }

    // The snapshot goes before taskStatus because bacInit gave it a callback pointer to that
    // object.
    delete snapshot;
    snapshot = nullptr;
    if (journal != nullptr)
        jnlClose(journal);
    deletefifoObject(requestQueue);
    for (int r = 0; r < numTxnQueues; r++) {
        deletefifoObject(txnQueues[r].txnQ);
        txnQueues[r].txnQ = nullptr;
        if (txnQueues[r].sharingDone.mutex != nullptr)
            pkDeleteCb(&txnQueues[r].sharingDone);
    }
    // The password inside the clone data is cleared before the memory is returned to the heap.
    if (cloneData != nullptr) {
        sessClearCloneDataPwd(cloneData);
        VUD_FREE(cloneData);
    }
    if (ids != nullptr)
        delete_idObject(ids);
    if (errorFileSpec != nullptr)
        fmDeleteFileSpec(errorFileSpec);
    if (lock != nullptr)
        pkDestroyMutex(lock);
    if (snapMutex != nullptr)
        pkDestroyMutex(snapMutex);
    if (jbbSpecs != nullptr)
        delete_LinkedList(jbbSpecs);
    if (vssNames != nullptr)
        delete_LinkedList(vssNames);
    if (vssAuditDir != nullptr)
        VUD_FREE(vssAuditDir);
    pkDeleteCb(&completion);
    delete taskStatus;
    psMutexDestroy(&rcLock);
    psMutexDestroy(&liveLock);
    psDestroyCondition(&liveCond);
}

// The first non-zero code wins: after 101, a later 102 is ignored. A result of 1 means the
// controller has taken ownership of spec and frees it later; with 0 the spec remains the caller's.
int ZolBackupController::bacSetRc(int code, fileSpec_t *spec) {
    psMutexLock(&rcLock, 1);
    int taken = 0;
    if (rc == 0) {
        rc = code;
        if (errorFileSpec != nullptr)
            fmDeleteFileSpec(errorFileSpec);
        errorFileSpec = spec;
        taken = 1;
    }
    psMutexUnlock(&rcLock);
    return taken;
}

int ZolBackupController::bacGetRc() {
    psMutexLock(&rcLock, 1);
    int v = rc;
    psMutexUnlock(&rcLock);
    return v;
}

// Creates an empty spec on first use when no error has supplied one. The controller keeps
// ownership, so callers must not free the result. While rc is still 0, a later bacSetRc frees this
// object and replaces it, so the pointer should not be kept across such a call.
fileSpec_t *ZolBackupController::bacGetErrorFileSpec() {
    psMutexLock(&rcLock, 1);
    if (errorFileSpec == nullptr)
        errorFileSpec = fmNewFileSpec("", "", "");
    fileSpec_t *spec = errorFileSpec;
    psMutexUnlock(&rcLock);
    return spec;
}

// Logs an internal error with the routine, reason and code. The line number is passed in so that
// the message points at the caller and not at this helper.
static void logInternal(const char *routine, const char *reason, int code, int line) {
    char *text = nullptr;
    nlMessage(&text, 5250, routine, reason, code, trSrcFile, line);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

// Adds change to the chosen counter under lock and returns the new value, so a change of 0 is a
// plain read. It returns -1 when the lock is missing or cannot be taken, or when the file space
// case fails. The caller must not already hold lock unless that mutex permits re-entry.
int ZolBackupController::bacChangeReturnNum(baCtype_t kind, int change, const char *fsName) {
    if (lock == nullptr || pkAcquireMutex(lock) != 0)
        return -1;
    int result = -1;
    switch (kind) {
    case BAC_NUM_PRODUCERS:
        result = numProducers += change;
        break;
    case BAC_OPEN_PRODUCER_SESSIONS:
        result = openProducerSessions += change;
        break;
    case BAC_PRODUCER_SESSIONS:
        result = producerSessions += change;
        break;
    case BAC_NUM_CONSUMERS:
        result = numConsumers += change;
        break;
    case BAC_NUM_BA_SPECS:
        TRACE(TR_GENERAL, "numBaSpecs %d change %d\n", numBaSpecs, change);
        result = numBaSpecs += change;
        break;
    case BAC_PRODUCERS_ENDING:
        result = producersEnding += change;
        break;
    // File space counts live in a list, one entry per name. A fresh entry is built first, then
    // takes over the old total and replaces the old entry: a stored 3 with change -1 becomes a new
    // entry holding 2. An unknown name starts at change itself, so even a read with 0 adds an
    // entry.
    case BAC_NUM_JBB_SPECS: {
        if (fsName == nullptr) {
            TRACE(TR_GENERAL, "bacChangeReturnNum(): Error. Unable to change numJbbSpecs because "
                              "of fsName is NULL.\n");
            logInternal("bacChangeReturnNum()", "Filespace pointer is NULL", 109, __LINE__);
            break;
        }
        TRACE(TR_GENERAL, "bacChangeReturnNum(): Change numJbbSpecs for fs %s. Change %d\n",
              fsName, change);
        auto *entry = static_cast<jbbSpec *>(VUD_CALLOC(1, sizeof(jbbSpec)));
        if (entry != nullptr)
            entry->fsName = StrDup(fsName);
        if (entry == nullptr || entry->fsName == nullptr) {
            if (entry != nullptr)
                VUD_FREE(entry);
            TRACE(TR_GENERAL, "bacChangeReturnNum(): memory allocation error.\n");
            logInternal("bacChangeReturnNum()", "Could not allocate memory", 102, __LINE__);
            break;
        }
        entry->numJbbSpecs = change;
        for (llNode_t *n = llGetNextItem(jbbSpecs, nullptr); n != nullptr;
             n = llGetNextItem(jbbSpecs, n)) {
            auto *old = static_cast<jbbSpec *>(llGetData(jbbSpecs, n));
            if (old != nullptr && strcmp(old->fsName, fsName) == 0) {
                entry->numJbbSpecs = old->numJbbSpecs + change;
                if (!llDeleteItem(jbbSpecs, n))
                    TRACE(TR_GENERAL, "bacChangeReturnNum(): DeleteItem failed.\n");
                // The walk must stop here, because node n has been removed and cannot be used to
                // find the next one.
                break;
            }
        }
        if (llInsertAtBottom(jbbSpecs, entry) == nullptr) {
            jbbSpecDeleteEntry(entry);
            break;
        }
        TRACE(TR_GENERAL, "bacChangeReturnNum(): Fs: %s. numJbbSpecs: %d\n", fsName,
              entry->numJbbSpecs);
        result = entry->numJbbSpecs;
        break;
    }
    default:
        // Released before the assert, so a build with asserts disabled returns -1 without leaving
        // the lock held.
        pkReleaseMutex(lock);
        assert(!"(dsBool_t)0");
        return -1;
    }
    // The lock is dropped before completion is posted, so a woken monitor can read the counters at
    // once. The test on change below keeps a plain read of a zero count from posting.
    pkReleaseMutex(lock);
    // The last request done: the monitor ends the producers now.
    if (kind == BAC_NUM_BA_SPECS && change < 0 && result <= 0)
        pkPostCb(&completion);
    return result;
}

// One entry point for reading and setting the yes/no states, without taking lock. Setters return
// the value they stored. The three that post completion do so after the store, so the woken
// monitor sees the new state.
int ZolBackupController::bacBoolRequest(baCtype_t kind) {
    switch (kind) {
    case BAC_ALL_REQUESTS_IN:
        return bacLoad(allRequestsIn);
    case BAC_SET_ALL_REQUESTS_IN:
        bacStore(allRequestsIn, 1);
        pkPostCb(&completion); // the monitor acts on it at once
        return 1;
    case BAC_CONSUMER_STARTED:
        return bacLoad(consumerStarted);
    case BAC_SET_CONSUMER_STARTED:
        bacStore(consumerStarted, 1);
        pkPostCb(&completion); // the monitor acts on it at once
        return 1;
    case BAC_VSS_MASK:
        return bacLoad(vssMask);
    case BAC_SET_VSS_MASK:
        bacStore(vssMask, 1);
        return 1;
    case BAC_VSS_IMPORT:
        return bacLoad(vssImport);
    case BAC_SET_VSS_IMPORT:
        bacStore(vssImport, 1);
        return 1;
    case BAC_PRODUCER_STARTED:
        return bacLoad(producerStarted);
    case BAC_SET_PRODUCER_STARTED:
        bacStore(producerStarted, 1);
        pkPostCb(&completion); // the monitor acts on it at once
        return 1;
    case BAC_MONITOR_RUNNING:
        return bacLoad(monitorRunning);
    case BAC_SET_MONITOR_RUNNING:
        bacStore(monitorRunning, 1);
        return 1;
    case BAC_CLEAR_PRODUCER_IN_TRANSIT:
        bacStore(producerInTransit, 0);
        return 0;
    case BAC_SET_CONSUMER_IN_ERROR:
        bacStore(consumerInError, 1);
        return 1;
    case BAC_SET_ABORT:
        bacStore(abort, 1);
        return 1;
    case BAC_ABORT:
        return bacLoad(abort);
    case BAC_IS_FINISHED:
        return finishedFlag();
    case BAC_COLLOCATE:
        // The mask result is reduced to 0 or 1, since callers such as bacRequestHandler compare
        // with 1.
        return (bacLoad(initFlags) & BAC_INIT_COLLOCATE) ? 1 : 0;
    case BAC_PREPROCESS:
        return (bacLoad(initFlags) & BAC_INIT_PREPROCESS) ? 1 : 0;
    default:
        return bacLoad(allRequestsIn);
    }
}

// Only the call that moves abort from 0 to 1 goes on to set userAbort; repeated or concurrent
// calls return at the exchange. Threads are not waited for here.
void ZolBackupController::bacAbortProcessing() {
    int expected = 0;
    if (!__atomic_compare_exchange_n(&abort, &expected, 1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return;
    if (taskStatus != nullptr)
        __atomic_store_n(&taskStatus->userAbort, 1, __ATOMIC_RELEASE);
}

// Asks the task status for its final statistics and nothing more; the abort flag is left alone.
void ZolBackupController::bacAbortVssProcessing() {
    if (taskStatus != nullptr)
        taskStatus->ccFinalStats();
}

void ZolBackupController::bacSetOutputObject(ZolStatusOutput *output, int consoleMode,
                                             int quietMode, int scheduleMode) {
    if (taskStatus != nullptr)
        taskStatus->ccSetOutputObject(output, consoleMode, quietMode, scheduleMode);
}

// Returns 0 when there is no snapshot object, so a request simply goes on without preprocessing.
int ZolBackupController::BacHandleSnapshotPreProcess(backupSpec *request) {
    if (request == nullptr)
        return 109;
    if (snapshot == nullptr)
        return 0;
    return baHandleSnapshotPreProcess(snapshot, request, mainSess);
}

// Stores a private copy of the path; null or empty leaves the setting unchanged.
// bacWaitTillComplete removes this directory, so it must not name one whose contents are still
// needed.
void ZolBackupController::setVssAuditDirectory(const char *dir) {
    if (dir == nullptr || dir[0] == '\0')
        return;
    // The new copy is made before the old one is freed, so a failed allocation keeps the previous
    // setting.
    char *copy = StrDup(dir);
    if (copy == nullptr)
        return;
    if (vssAuditDir != nullptr)
        VUD_FREE(vssAuditDir);
    vssAuditDir = copy;
}

int ZolBackupController::lockSnapMutex() {
    return pkAcquireMutex(snapMutex);
}

int ZolBackupController::unlockSnapMutex() {
    return pkReleaseMutex(snapMutex);
}

// Starts a thread with a block holding the controller's current settings. The values are taken at
// this moment, so later changes to fields such as timeOut or initFlags do not reach a block
// already built. Without a thread manager, which bacInit sets, the result is 131.
int ZolBackupController::bacStartThread(bacThreadEntry_t entry, const char *name,
                                        Sess_o *session, Sess_o *secondSess, fifoObject *queue,
                                        unsigned stackSize) {
    if (threadMgr == nullptr)
        return 131;
    auto *block = static_cast<bacThreadStart_t *>(VUD_CALLOC(1, sizeof(bacThreadStart_t)));
    if (block == nullptr)
        return 102;
    block->controller = this;
    block->threadMgr = threadMgr;
    block->session = session;
    block->mainSess = mainSess;
    block->secondSess = secondSess;
    block->cloneData = cloneData;
    block->queue = queue;
    block->requestQueue = requestQueue;
    block->finished = finished;
    block->timeOut = timeOut;
    block->initFlags = initFlags;
    block->ids = ids;
    block->journal = journal;
    block->snapshot = snapshot;
    // Counted before the thread begins: otherwise a quick thread could call threadEnded first and
    // drive the count to -1, or the destructor could see 0 while a thread is starting.
    psMutexLock(&liveLock, 1);
    liveThreads++;
    psMutexUnlock(&liveLock);
    int rc = threadMgr->thrd_BeginNamedThread(threadMgr, entry, block, nullptr, name, stackSize);
    // The thread never ran, so its block is freed here and threadEnded takes back the count. After
    // a successful start the block belongs to the new thread.
    if (rc != 0) {
        TRACE(TR_PFM, "bacStartThread: %s not started, rc %d\n", name, rc);
        VUD_FREE(block);
        threadEnded();
    }
    return rc;
}

// Computes the limits, creates the shared objects and starts the first producer and then the
// monitor. Each failure either sets the finished flag directly or leaves that to
// bacWaitTillComplete, so a waiter is not left hanging.
int ZolBackupController::bacInit(Thread_o *mgr, int *finishedP, Sess_o *main, Sess_o *shared,
                                 int flags, int resourceUtil, cliFuncState_t state,
                                 int countAll) {
    TRACE(TR_ENTER, "bacInit, resourceutil %d, init flag %X.\n", resourceUtil, flags);
    bacLimits_t l = bacComputeLimits(getsessionThreshold(),
                                     main != nullptr && main->sessTestFuncMap(10), resourceUtil,
                                     state);
    // With a single session, a missing shared session is replaced by main and consumers lose their
    // own-session flag. The global session threshold is rewritten only in the other branch.
    if (l.singleSession) {
        if (shared == nullptr)
            shared = main;
        flags &= ~BAC_INIT_OWN_CONSUMER_SESSION;
    } else {
        setsessionThreshold(l.sessionThreshold);
    }
    maxProducerThreads = l.maxProducerThreads;
    producerSessions = l.producerSessions;
    timeOut = l.timeOut;
    TRACE(TR_GENERAL, "ba controller using %d session threshold, %d time, %d producer sessions\n",
          getsessionThreshold(), timeOut, producerSessions);

    sharedSess = shared;
    mainSess = main;
    if (finishedP != nullptr) {
        // The caller's flag is cleared before it is adopted, so a value left over from an earlier
        // run cannot look like completion.
        __atomic_store_n(finishedP, 0, __ATOMIC_RELEASE);
        finished = finishedP;
    }
    threadMgr = mgr != nullptr ? mgr : thrdAnchorManager();
    initFlags = flags;
    countAllRequests = countAll;
    cloneData = main != nullptr ? main->sessExtractCloneData() : nullptr;
    ids = new_idObject();
    if (main != nullptr && main->sessTestFuncMap(21))
        journal = jnlSignon(nullptr);
    lock = pkCreateMutex();
    snapMutex = pkCreateMutex();
    requestQueue = newfifoObject();
    taskStatus = new (std::nothrow) ZolTaskStatus(main, 1);
    snapshot = new (std::nothrow) ZolPISnapshot;
    funcState = state;
    if (requestQueue == nullptr || taskStatus == nullptr || snapshot == nullptr ||
        lock == nullptr || snapMutex == nullptr) {
        TRACE(TR_GENERAL, "bacInit(): SO EARLY!!! Memory allocation error.\n");
        setFinished();
        return 102;
    }
    snapshot->setCallBackTaskStatus(taskStatus);
    snapshot->setCallBackRoutine(ccBackStatusCallbackInterface);
    // Set once the snapshot has its callbacks; from here on bacRequestHandler runs snapshot
    // preprocessing on requests.
    initFlags |= BAC_INIT_PREPROCESS;
    int rc = taskStatus->ccInitTaskStatus(funcState, nullptr,
                                          main != nullptr ? main->sessGetString(89) : nullptr);
    if (rc != 0) {
        setFinished();
        return rc;
    }
    // Raised before the start so that bacNewCPRequest refuses a second producer while the first is
    // still setting up.
    bacStore(producerInTransit, 1);
    rc = bacStartThread(callDoPThread2, "B/A Txn Producer", sharedSess, nullptr, nullptr,
                        threadStackSize());
    if (rc != 0) {
        // No thread runs: nothing would ever set the finished flag.
        bacStore(producerInTransit, 0);
        bacSetRc(rc, nullptr);
        bacAbortProcessing();
        setFinished();
        return rc;
    }
    rc = bacStartThread(callDoMThread2, "B/A Performance", sharedSess, nullptr, nullptr, 0);
    if (rc != 0) {
        // Without the monitor the producer is ended here, and the wait
        // sets the finished flag once it has gone.
        bacStore(noMonitor, 1);
        // setFinished is not called here because the producer is still running; the token lets it
        // leave its queue.
        bacSetRc(rc, nullptr);
        bacAbortProcessing();
        requestQueue->fifoQinsert(requestQueue, BA_DEATH_TOKEN);
        return rc;
    }
    return 0;
}

// Queues a copy of the request. The copy is shallow, so the pointers in request end up owned by
// the copy and are freed through freeRequestCopy; only the early error returns leave them with the
// caller.
int ZolBackupController::bacRequestHandler(Sess_o *, backupSpec *request) {
    TRACE(TR_ENTER, "Entering --> ZolBackupController::bacRequestHandler\n");
    if (request == nullptr)
        return 109;
    if (requestQueue == nullptr)
        return -1;
    auto *copy = static_cast<backupSpec *>(VUD_MALLOC(sizeof(backupSpec)));
    if (copy == nullptr)
        return 102;
    *copy = *request;
    copy->controller = this;
    // Counted before the insert, so a producer that finishes the request quickly cannot lower the
    // count ahead of its own increment.
    if (journal != nullptr || request->vssParams[0] != 0 || request->vssParams[1] != 0 ||
        request->vssParams[2] != 0 || countAllRequests != 0)
        bacChangeReturnNum(BAC_NUM_BA_SPECS, 1, nullptr);
    int rc = 0;
    if (bacBoolRequest(BAC_PREPROCESS) == 1 && copy->backType != BACK_TYPE_MONPROC) {
        rc = BacHandleSnapshotPreProcess(copy);
        TRACE(TR_SNAPSHOT, "bacRequestHandler(): BacHandleSnapshotPreProcess() returned %d.\n",
              rc);
        // For this type, 679 and 680 become -1. Another failure, say 105, is stored in
        // request->preProcessRc and the method returns 0. The message ID moves to the request and
        // is nulled in the copy, so it has one owner.
        if (rc != 0 && copy->backType == BACK_TYPE_SNAPDIFF) {
            if (rc == 679 || rc == 680) {
                rc = -1;
            } else {
                request->preProcessRc = rc;
                request->errMsgId = copy->errMsgId;
                copy->errMsgId = nullptr;
                TRACE(TR_GENERAL,
                      "bacRequestHandler(): Changing rc %d to RC_OK. (error message ID=%s)\n", rc,
                      request->errMsgId != nullptr ? request->errMsgId : "<null>");
                rc = 0;
            }
        }
    }
    // The copy is queued even when preprocessing failed, and rc is still returned. If the insert
    // fails, an earlier rc takes precedence over -1.
    if (requestQueue->fifoQinsert(requestQueue, copy) != 0) {
        freeRequestCopy(copy);
        return rc != 0 ? rc : -1;
    }
    return rc;
}

// Before all requests are in, this makes one pass of the message loop and returns an interim
// result. Afterwards it blocks until the finished flag is set, then shuts the snapshot down and
// returns the recorded code.
int ZolBackupController::bacWaitTillComplete(int printFinalStats) {
    static const char fn[] = "bacWaitTillComplete";
    int allIn = bacBoolRequest(BAC_ALL_REQUESTS_IN);
    int loopRc = 0;
    if (taskStatus != nullptr) {
        if (allIn == 0) {
            int once = 0;
            loopRc = taskStatus->ccMsgLoop(&once, 0);
        } else {
            // The second function covers a run without a monitor: once noMonitor is set and no
            // thread is live, it sets the finished flag that the first function tests.
            loopRc = taskStatus->WaitUntilFinished([this] { return finishedFlag() != 0; },
                                                   [this] {
                                                       if (bacLoad(noMonitor) &&
                                                           liveThreadCount() == 0)
                                                           setFinished();
                                                   });
        }
    }
    // 101 is recorded, unless an earlier error already stands, and the clean-up below continues.
    // 102 returns at once and skips it.
    if (loopRc == 101)
        bacSetRc(101, nullptr);
    else if (loopRc == 102)
        return 102;
    if (bacLoad(vssImport))
        TRACE(TR_VSS, "%s(): calling vssImportSnapshot().\n", fn);
    if (loopRc == 0) {
        TRACE(TR_VSS, "%s(): Preparing to call mask operation.\n", fn);
        for (llNode_t *n = vssNames != nullptr ? llGetNextItem(vssNames, nullptr) : nullptr;
             n != nullptr && !bacLoad(vssImport); n = llGetNextItem(vssNames, n))
            TRACE(TR_VSS, "%s(): calling vssMaskSnapshot() on %s.\n", fn,
                  static_cast<const char *>(llGetData(vssNames, n)));
    }
    if (vssNames != nullptr)
        llDeleteAllItems(vssNames);
    if (vssAuditDir != nullptr && vssAuditDir[0] != '\0') {
        TRACE(TR_VSS, "%s(): Now calling dsFileRemoveDirEx for Directory '%s'\n", fn,
              vssAuditDir);
        int drc = psFileRemoveDirEx(vssAuditDir);
        if (drc != 0)
            TRACE(TR_VSS, "%s(): dsFileRemoveDirEx() failed with rc=<%d>, continuing process...\n",
                  fn, drc);
    }
    // Interim exit: a recorded error goes first, and a loop result of 140 is reported as 0. The
    // snapshot stays open for further requests.
    if (finishedFlag() == 0 || allIn == 0) {
        int have = bacGetRc();
        if (have != 0)
            return have;
        return loopRc == 140 ? 0 : loopRc;
    }
    if (snapshot != nullptr) {
        TRACE(TR_SNAPSHOT, "bacWaitTillComplete(): COORDEND: Calling shutdownSnapshot(0,bTrue).\n");
        // Shutdown comes before the last message pass and the statistics, as the snapshot holds a
        // callback into taskStatus. Both results are traced only and do not alter the returned
        // code.
        int src = snapshot->shutdownSnapshot(0, 1, 0);
        TRACE(TR_SNAPSHOT, "bacWaitTillComplete(): COORDEND: shutdownSnapshot() returned %d.\n",
              src);
        int once = 0;
        int mrc = taskStatus != nullptr ? taskStatus->ccMsgLoop(&once, 0) : 0;
        TRACE(TR_SNAPSHOT, "bacWaitTillComplete(): COORDEND: ccMsgLoop() returned %d.\n", mrc);
    } else {
        TRACE(TR_SNAPSHOT, "bacWaitTillComplete(): snapObjP is NULL!!!\n");
    }
    if (printFinalStats && taskStatus != nullptr)
        taskStatus->ccFinalStats();
    return bacGetRc();
}

// Starts one more producer or consumer if the limits allow. It returns 1 when a thread was started
// and 0 otherwise, so a refusal and a failed start look the same to the caller.
int ZolBackupController::bacNewCPRequest(baCtype_t kind, fifoObject *queue) {
    if (bacLoad(abort))
        return 0;
    unsigned stack = threadStackSize();
    if (kind == BAC_NEW_PRODUCER) {
        int producers = bacChangeReturnNum(BAC_NUM_PRODUCERS, 0, nullptr);
        int openSessions = bacChangeReturnNum(BAC_OPEN_PRODUCER_SESSIONS, 0, nullptr);
        int mayOpen = bacChangeReturnNum(BAC_PRODUCER_SESSIONS, 0, nullptr);
        TRACE(TR_PFM,
              "numProducers %d, maxProducerThreads %d, producerInTransit %s, bacInitFlag %x, "
              "sharedSessP (%p), numServerSessions %d, sessionThreshold %d\n",
              producers, maxProducerThreads, bacLoad(producerInTransit) ? "T" : "F", initFlags,
              sharedSess, getnumServerSessions(), getsessionThreshold());
        // The session limit counts here only without a shared session, because with one the new
        // producer can run without opening another.
        if (producers >= maxProducerThreads || bacLoad(producerInTransit) ||
            (initFlags & BAC_INIT_NO_NEW_PRODUCERS) ||
            (taskStatus != nullptr && !taskStatus->ccNewThreadsOK()) ||
            bacLoad(consumerInError) ||
            (sharedSess == nullptr && getnumServerSessions() >= getsessionThreshold()))
            return 0;
        bacStore(producerInTransit, 1);
        // With 2 producer sessions allowed and 1 open, the thread gets a null session; with 2 open
        // it gets sharedSess.
        Sess_o *session = openSessions < mayOpen ? nullptr : sharedSess;
        if (bacStartThread(callDoPThread2, "B/A Txn Producer", session, nullptr, nullptr, stack) !=
            0) {
            bacStore(producerInTransit, 0);
            return 0;
        }
        return 1;
    }
    if (kind != BAC_NEW_CONSUMER && kind != BAC_REPLACE_CONSUMER)
        return 0;
    fifoObject *q = queue;
    int inTransit = bacTxnQRequest(&q, BAC_Q_CONSUMER_IN_TRANSIT, 0, nullptr, nullptr);
    TRACE(TR_PFM, "numServerSessions %d, sessionThreshold %d, consumerInTransit %s, "
                  "consumerInError %s, %d\n",
          getnumServerSessions(), getsessionThreshold(), inTransit ? "T" : "F",
          bacLoad(consumerInError) ? "T" : "F", (int)kind);
    // These limits apply to a new consumer only; a replacement skips them, so it can start even at
    // the session threshold. A non-zero inTransit, including a negative error result, blocks a new
    // consumer, which keeps set-ups on a queue from piling up.
    if (kind == BAC_NEW_CONSUMER &&
        (getnumServerSessions() >= getsessionThreshold() || inTransit != 0 ||
         bacLoad(consumerInError) || (initFlags & BAC_INIT_COLLOCATE) ||
         (taskStatus != nullptr && !taskStatus->ccNewThreadsOK())))
        return 0;
    // The count is raised before the thread starts, so another request for this queue already sees
    // it.
    if (bacTxnQRequest(&q, BAC_Q_CONSUMER_IN_TRANSIT, 1, nullptr, nullptr) < 0)
        return 0;
    if (bacStartThread(callDoCThread2, "B/A Txn Consumer", nullptr, nullptr, queue, stack) != 0) {
        // Nobody will finish the set-up this count stands for.
        bacTxnQRequest(&q, BAC_Q_CONSUMER_IN_TRANSIT, -1, nullptr, nullptr);
        return 0;
    }
    return 1;
}
