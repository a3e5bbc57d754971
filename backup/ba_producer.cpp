// The producer thread: takes backup requests from the controller's request
// queue and runs each through the request handling into transactions on its
// transaction queue.
#include <new>

#include "backup/backup_spec.h"
#include "backup/ba_threads.h"
#include "backup/pi_snapshot.h"
#include "backup/snapdiff_entries.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/option_manager.h"
#include "session/session_check.h"
#include "session/session_globals.h"
#include "session/session_object.h"
#include "snapshot/snap_volumes.h"
#include "taskstatus/journal_client.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_status.h"

// Each thread owns one ZolTxnProducer, which acquires a session, a tasklet, a backup object and a
// transaction queue, then serves requests until it takes a death token or an error occurs. Run
// registers the clean-up before SetUp, because the destructor undoes whatever part was reached,
// guided by inTransit, counted and queueCounted. HandleQueue holds the request being worked on in
// current, and a request still there when the thread ends is freed by the destructor. A producer
// that gets a new queue also starts that queue's first consumer. Failures stop the other threads
// through the controller's abort processing.
static const char trSrcFile[] = __FILE_NAME__;

int callDoPThread2(void *block) {
    return ZolTxnProducer::DoThread(block);
}

void callPCleanup2(void *producer) {
    ZolTxnProducer::Cleanup(producer);
}

int ZolTxnProducer::DoThread(void *b) {
    auto *block = static_cast<bacThreadStart_t *>(b);
    bacShowThreadName(block->threadMgr);
    TRACE(TR_ENTER, "Entering --> ZolTxnProducer::Run\n");
    auto *producer = new (std::nothrow) ZolTxnProducer;
    if (producer == nullptr) {
        ZolBackupController *c = block->controller;
        // There is no object whose destructor could do this, so the in-transit mark is cleared and
        // the thread's end reported by hand. The controller pointer is taken from the block before
        // that is freed.
        c->bacBoolRequest(BAC_CLEAR_PRODUCER_IN_TRANSIT);
        VUD_FREE(block);
        c->bacAbortProcessing();
        c->threadEnded();
        return 102;
    }
    return producer->Run(block);
}

void ZolTxnProducer::Cleanup(void *producer) {
    TRACE(TR_ENTER, "Entering --> ZolTxnProducer::CleanupThread\n");
    delete static_cast<ZolTxnProducer *>(producer);
}

ZolTxnProducer::ZolTxnProducer() {
    TRACE(TR_INCR, "====> Producer Thread (%p) created\n", this);
}

bool ZolTxnProducer::IsDisplayable(cliFuncState_t state) {
    // Thread tracing overrides the state, making the tasklet displayable for whatever operation
    // runs.
    if (TR_THREAD) {
        TRACE(TR_TXN, "ZolTxnProducer::IsDisplayable set to bTrue because THREAD trace is "
                      "running.\n");
        return true;
    }
    if (state == 39 || state == 40) {
        TRACE(TR_TXN, "ZolTxnProducer::IsDisplayable set to bTrue because this is a rz4 "
                      "backup/restore.\n");
        return true;
    }
    if (state == 42) {
        TRACE(TR_TXN, "ZolTxnProducer::IsDisplayable set to bTrue because this is a vss "
                      "backup.\n");
        return true;
    }
    TRACE(TR_TXN, "ZolTxnProducer::IsDisplayable set to bFalse.\n");
    return false;
}

// Moves just the pointers; the producer counts of the old and new queue are not touched here. The
// release store comes last, so a thread that acquires the new pointer also sees the backup
// object's change.
void ZolTxnProducer::switchTxnQ(fifoObject *queue) {
    baSetTxnQ(backupObj, queue);
    __atomic_store_n(&txnQueue, queue, __ATOMIC_RELEASE);
}

ZolTxnProducer::~ZolTxnProducer() {
    baDeleteBackupObj(backupObj);
    backupObj = nullptr;
    if (session != nullptr)
        delete_SessionObject(session);
    if (journalInbound != nullptr)
        jnlClose(journal, journalInbound);
    // Not null when the thread ends with a request in hand, for example when putting it back on
    // the queue failed.
    if (current != nullptr && !baIsDeathToken(current)) {
        // If the controller kept the file spec as its error spec, freeing it here would leave the
        // controller with a dangling pointer.
        if (current->fileSpec != nullptr && !controllerKeepsSpec)
            fmDeleteFileSpec(current->fileSpec);
        for (char *t : current->texts)
            if (t != nullptr)
                VUD_FREE(t);
        if (current->nameLimits != nullptr)
            VUD_FREE(current->nameLimits);
        baFreeRequestVolumeList(current);
        baDropSnapDiffDb(current);
        VUD_FREE(current);
        current = nullptr;
    }
    ZolBackupController *c = controller;
    if (c == nullptr)
        return;
    // Still set when the thread ends before Run has cleared it; left standing, it would make the
    // monitor count a starting producer that no longer exists.
    if (inTransit)
        c->bacBoolRequest(BAC_CLEAR_PRODUCER_IN_TRANSIT);
    // Raised before the producer count drops, so the monitor does not end the operation while this
    // thread still works on the registry below.
    c->bacChangeReturnNum(BAC_PRODUCERS_ENDING, 1, nullptr);
    if (counted)
        c->bacChangeReturnNum(BAC_NUM_PRODUCERS, -1, nullptr);
    fifoObject *q = getTxnQueue();
    // A producer that ended before joining its queue must not lower that queue's count.
    if (q != nullptr && queueCounted) {
        c->bacTxnQRequest(&q, BAC_Q_PRODUCERS, -1, nullptr, nullptr);
        c->bacTxnQRequest(&q, BAC_Q_PRODUCER, 0, this, nullptr);
    }
    c->bacChangeReturnNum(BAC_PRODUCERS_ENDING, -1, nullptr);
    // After the counts: the monitor woken by it sees this producer gone.
    pkPostCb(&c->completion);
    TRACE(TR_INCR, "====> Producer Thread (%p) destroyed\n", this);
    // The last use of the controller, which may be destroyed once this thread no longer counts as
    // live.
    c->threadEnded();
}

// The set-up of Run: 0, or the code the thread ends with.
int ZolTxnProducer::SetUp(bacThreadStart_t *block) {
    // The result includes this producer, so 1 means it is the first. The counted flag lets the
    // destructor take the count back on every later exit.
    int n = controller->bacChangeReturnNum(BAC_NUM_PRODUCERS, 1, nullptr);
    counted = 1;
    controller->bacBoolRequest(BAC_SET_PRODUCER_STARTED);

    if (block->session == nullptr) {
        Sess_o *own = new_SessionObject(optGetThreadOptionP(), 1);
        if (own == nullptr) {
            controller->bacAbortProcessing();
            return -1;
        }
        if (block->cloneData != nullptr)
            own->sessCopyCloneData(block->cloneData);
        own->sessSetBool(58, 1);
        own->sessLock(GETLOCK);
        int src = CheckSession(own, SESS_NO_POLICY);
        own->sessLock(FREELOCK);
        if (src == 0) {
            session = own;
            controller->bacChangeReturnNum(BAC_OPEN_PRODUCER_SESSIONS, 1, nullptr);
        } else {
            // A further producer without a session simply leaves, since others carry on. The first
            // one falls back to sharing the main session, and if that fails too the operation is
            // aborted.
            if (n > 1) {
                delete_SessionObject(own);
                return src;
            }
            if (block->mainSess == nullptr || block->mainSess->sessRequestToShare() != 0) {
                delete_SessionObject(own);
                controller->bacAbortProcessing();
                return -1;
            }
            delete_SessionObject(own);
            session = block->mainSess;
            int have = controller->bacChangeReturnNum(BAC_PRODUCER_SESSIONS, 0, nullptr);
            // Subtracts the value just read, so 4 producer sessions become 0.
            controller->bacChangeReturnNum(BAC_PRODUCER_SESSIONS, -have, nullptr);
        }
    } else {
        if (block->session->sessRequestToShare() != 0) {
            controller->bacAbortProcessing();
            return -1;
        }
        session = block->session;
    }

    if (journal != nullptr) {
        journalInbound = jnlInitInbound(nullptr);
        // The producer goes on without the journal; HandleQueue then clears the journal flags of
        // its requests.
        if (journalInbound == nullptr)
            journal = nullptr;
    }
    ZolTaskStatus *task = controller->bacGetTaskObject();
    tasklet = task != nullptr ? task->ccAddTasklet(session, IsDisplayable(controller->funcState))
                              : nullptr;
    if (tasklet == nullptr) {
        controller->bacAbortProcessing();
        return 102;
    }
    backupObj = baNewBackupObj(session, ccBackStatusCallbackInterface, tasklet, journal,
                               journalInbound);
    if (backupObj == nullptr) {
        controller->bacAbortProcessing();
        return 102;
    }
    backupObj->controller = controller;

    fifoObject *q = nullptr;
    bool isNew = false;
    pkAcquireMutex(controller->lock);
    // Just a first look: the lock is released before the queue is added, so another producer may
    // take the last slot. BAC_Q_ADD_QUEUE decides, and a result other than 1 leads to sharing an
    // existing queue.
    bool room = controller->txnQueuesInUse < controller->numTxnQueues;
    pkReleaseMutex(controller->lock);
    if (room) {
        q = newfifoObject();
        if (q == nullptr) {
            controller->bacAbortProcessing();
            return -1;
        }
        // The call takes a difference, not a size: the default plus (4 - default) gives a limit of
        // 4.
        q->fifoQchangeMaxQSize(q, BAC_TXNQ_FIRST_LIMIT - FIFO_DEFAULT_MAX_SIZE);
        if (controller->bacTxnQRequest(&q, BAC_Q_ADD_QUEUE, 0, nullptr, nullptr) != 1) {
            deletefifoObject(q);
            q = nullptr;
        } else {
            isNew = true;
        }
    }
    if (q == nullptr) {
        int shared = controller->bacTxnQRequest(&q, BAC_Q_OTHER_QUEUE, 0, nullptr, nullptr);
        if (shared <= 0 || q == nullptr) {
            // Without a queue no consumer would ever start: a first producer
            // ends the operation rather than leave it waiting.
            if (controller->bacChangeReturnNum(BAC_NUM_CONSUMERS, 0, nullptr) <= 0)
                controller->bacAbortProcessing();
            return -1;
        }
        TRACE(TR_PFM, "Sharing txnQ %p\n", q);
    }
    __atomic_store_n(&txnQueue, q, __ATOMIC_RELEASE);
    controller->bacTxnQRequest(&q, BAC_Q_PRODUCERS, 1, nullptr, nullptr);
    queueCounted = 1;
    controller->bacTxnQRequest(&q, BAC_Q_PRODUCER, 1, this, nullptr);
    baSetTxnQ(backupObj, q);
    baSetIdObject(backupObj, ids);
    baSetSnapObjP(backupObj, snapshot);

    if (isNew) {
        // Set before the thread starts. Otherwise the monitor could see a producer without a
        // consumer in the gap before the new thread counts itself, and abort the operation.
        controller->bacTxnQRequest(&q, BAC_Q_CONSUMER_IN_TRANSIT, 1, nullptr, nullptr);
        // The consumer is started without a session of its own to use only if the flag asks for it
        // and the threshold allows more than one session; otherwise it gets this producer's.
        Sess_o *consumerSess =
            (block->initFlags & BAC_INIT_OWN_CONSUMER_SESSION) && getsessionThreshold() > 1
                ? nullptr
                : session;
        if (controller->bacStartThread(callDoCThread2, "B/A Txn Consumer", consumerSess, session,
                                       q, 0) != 0) {
            // No thread exists to clear the mark, so it is taken back here.
            controller->bacTxnQRequest(&q, BAC_Q_CONSUMER_IN_TRANSIT, -1, nullptr, nullptr);
            controller->bacSetRc(-1, nullptr);
            controller->bacAbortProcessing();
            return -1;
        }
    }
    return 0;
}

int ZolTxnProducer::Run(bacThreadStart_t *block) {
    controller = block->controller;
    threadMgr = block->threadMgr;
    requestQueue = block->requestQueue;
    ids = block->ids;
    journal = block->journal;
    snapshot = block->snapshot;
    // Set before the clean-up is registered, so the destructor clears the controller's mark even
    // if SetUp does not return.
    inTransit = 1;
    threadMgr->thrdRegisterCleanUp(threadMgr, callPCleanup2, this);
    TRACE(TR_ENTER, "Entering --> ZolTxnProducer::Run\n");
    int rc = SetUp(block);
    // SetUp still reads the block, so it is freed only now, for success and failure alike.
    VUD_FREE(block);
    // A set-up that failed must not leave the next producer's start barred.
    controller->bacBoolRequest(BAC_CLEAR_PRODUCER_IN_TRANSIT);
    inTransit = 0;
    if (rc != 0)
        return rc;
    rc = HandleQueue();
    ZolTaskStatus *task = controller->bacGetTaskObject();
    if (task != nullptr && tasklet != nullptr) {
        task->ccDeleteTasklet(tasklet);
        tasklet = nullptr;
    }
    return rc;
}

// Returns 0 after a death token, otherwise the error of a queue call or of the request that
// failed.
int ZolTxnProducer::HandleQueue() {
    const char *server = session != nullptr ? session->sessGetString(34) : "";
    const char *node = session != nullptr ? session->sessGetString(38) : "";
    TRACE(TR_ENTER, "Entering --> ZolTxnProducer::HandleQueue, (txn queue %p).\n", getTxnQueue());
    for (;;) {
        int rc = requestQueue->fifoQgetNextWait(requestQueue, 1);
        if (rc != 0)
            return rc;
        void *entry = nullptr;
        rc = requestQueue->fifoQgetNext(requestQueue, &entry);
        if (rc != 0)
            return rc;
        // Another producer may take the entry between the wait and the get, so an empty result
        // means waiting again.
        if (entry == nullptr)
            continue;
        current = static_cast<backupSpec *>(entry);
        TRACE(TR_INCR, "Producer backup Spec entry is: %p\n", entry);
        if (baIsDeathToken(entry)) {
            current = nullptr;
            return 0;
        }
        if (controller->bacBoolRequest(BAC_PREPROCESS) == 1 &&
            controller->bacBoolRequest(BAC_ALL_REQUESTS_IN) == 0) {
            TRACE(TR_INCR, "PreProcess enabled; requeuing (%p) until all requests are in.\n",
                  entry);
            // Back in front of any end marker: while the request was off
            // the queue the monitor may have found it empty with all
            // requests in and queued the marker; behind it the request
            // would never be processed and the backup would end as a
            // success without it.
            backupSpec *back = current;
            // Cleared before the insert, because once the request is queued another producer may
            // process and free it. If the insert fails, ownership comes back and the destructor
            // frees it.
            current = nullptr;
            rc = requestQueue->fifoQinsertB4DT(requestQueue, back);
            if (rc != 0) {
                current = back;
                TRACE(TR_INCR, "PreProcess enabled; error %d requeuing (%p).\n", rc, entry);
                return rc;
            }
            // Keeps the producer from cycling through the same requests without pause.
            psThreadDelay(1000);
            continue;
        }
        if (current->vssParams[0] != 0)
            metVssMarker = 1;
        // Looks for a request with vssParams set by putting others back. With 3 more requests
        // queued and none of them marked, requeues rises from 0 to 3 over three passes; then 3 < 3
        // fails and the fourth request taken is run. Once a marked one is met, nothing more is put
        // back here.
        if (!metVssMarker && requeues < requestQueue->fifoQreturnNumEntries(requestQueue)) {
            backupSpec *back = current;
            current = nullptr;
            requeues++;
            rc = requestQueue->fifoQinsertB4DT(requestQueue, back); // as above
            if (rc != 0) {
                current = back;
                return rc;
            }
            continue;
        }
        fileSpec_t *spec = current->fileSpec;
        if (journal == nullptr) {
            if (spec != nullptr)
                spec->bJournalNotify = 0;
            current->journaled = 0;
        } else {
            jnlFlag state = 0;
            // True only for a whole file system with backType 0 or 1.
            int whole = (current->backType == 0 || current->backType == 1) && current->entireFs;
            // A failed contact or an unexpected state switches off both journal flags. State 1
            // clears just journaled, and state 0 leaves both as they were.
            if (jnlContact(journal, journalInbound, server, node, spec, whole, &state) != 0 ||
                (state != 0 && state != 1)) {
                if (spec != nullptr)
                    spec->bJournalNotify = 0;
                current->journaled = 0;
            } else if (state == 1) {
                current->journaled = 0;
            }
        }
        rc = controller->bacGetTxnLayer().handleRequest(backupObj, current);
        if (rc != 0) {
            TRACE(TR_INCR, "Leaving Producer with rc: %d\n", rc);
            // A result of 1 means the controller kept the file spec, so neither the release below
            // nor the destructor may free it.
            if (controller->bacSetRc(rc, current->fileSpec) == 1)
                controllerKeepsSpec = 1;
            controller->bacAbortProcessing();
            if (current->vssObj != nullptr)
                TRACE(TR_GENERAL, "baRequestHandler failed rc = %d\nDelete vssObj and post "
                                  "VssInProgressCondition",
                      rc);
        }
        // The request is released whether it succeeded or failed, and current is then cleared so
        // the destructor does not free it a second time.
        if (current->fileSpec != nullptr && !controllerKeepsSpec)
            fmDeleteFileSpec(current->fileSpec);
        for (char *t : current->texts)
            if (t != nullptr)
                VUD_FREE(t);
        if (current->nameLimits != nullptr)
            VUD_FREE(current->nameLimits);
        if (current->errMsgId != nullptr)
            VUD_FREE(current->errMsgId);
        baFreeRequestVolumeList(current);
        baDropSnapDiffDb(current);
        VUD_FREE(current);
        current = nullptr;
        // Applies to one request; left set, it would leak the file spec of the next.
        controllerKeepsSpec = 0;
        if (rc != 0)
            return rc;
    }
}
