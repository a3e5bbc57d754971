// The consumer thread: drains one transaction queue, sends each transaction
// and decides from its code whether to go on, hand it to another consumer
// or queue, start a replacement, or end the operation.
#include <new>

#include "backup/ba_threads.h"
#include "backup/txn_consumer.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/option_manager.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "messages/messages.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "taskstatus/rc_log.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_status.h"
#include "transforms/dedup_db.h"
#include "transforms/dedup_worker.h"
#include "transforms/subfile_cache_object.h"

// Each consumer runs as one thread from Run: it counts itself in the controller, sets up a
// session, transforms and a transaction consumer, drains the queue in HandleQueue and winds down
// in HandleQueueEnd, which may move it to a deferred queue and drain again. After a send,
// HandleRcPrivFlush turns the code left in the transaction into 140 (go on), 194 (hold it for the
// next send) or a code to leave with. The counts kept per queue by the controller tie consumers
// together, so a change made there must be undone exactly once. The flags counted, queueCounted,
// inTransit and taskletRemoved let the destructor undo just what is still outstanding, wherever
// the thread stopped.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The option DEDUPLICATION as the consumers see it: off for good once the
// transaction layer switched client deduplication off for the process (the
// options are shared with threads that read them without a lock, so the
// switch is read instead of the option being written).
bool dedupOption(const clientOptions *o) {
    return o != nullptr && o->deduplication == 1 && !tlClientDedupOff();
}

// The message that tells why the adaptive subfile cache cannot be used, 0
// for codes that need none.
unsigned subfileCacheMessage(int rc) {
    // Known codes map to their own message and the rest share 9167. For example 4551 gives 13024,
    // 922 gives 0 so nothing is logged, and 4510 falls to 9167, for which the caller also traces
    // the code itself.
    switch (rc) {
    case 0:
    case 922:
    case 4503:
        return 0;
    case 4500:
    case 4551:
        return 13024;
    case 4509:
        return 13025;
    case 4535:
        return 13027;
    default:
        return 9167;
    }
}

} // namespace

int callDoCThread2(void *block) {
    return ZolTxnConsumer::DoThread(block);
}

void callCCleanup2(void *consumer) {
    ZolTxnConsumer::Cleanup(consumer);
}

// Without a consumer object no destructor will run, so the failure path does its part by hand: it
// takes back the in-transit count, frees the block and aborts the operation. The controller and
// queue are read out of the block before it is freed, and threadEnded comes last, as in the
// destructor, with no use of the controller after it.
int ZolTxnConsumer::DoThread(void *b) {
    auto *block = static_cast<bacThreadStart_t *>(b);
    bacShowThreadName(block->threadMgr);
    TRACE(TR_ENTER, "Entering --> ZolTxnConsumer::Run\n");
    auto *consumer = new (std::nothrow) ZolTxnConsumer;
    if (consumer == nullptr) {
        ZolBackupController *c = block->controller;
        fifoObject *q = block->queue;
        c->bacTxnQRequest(&q, BAC_Q_CONSUMER_IN_TRANSIT, -1, nullptr, nullptr);
        VUD_FREE(block);
        c->bacAbortProcessing();
        c->threadEnded();
        return 102;
    }
    return consumer->Run(block);
}

void ZolTxnConsumer::Cleanup(void *consumer) {
    TRACE(TR_ENTER, "Entering --> ZolTxnConsumer::Cleanup\n");
    delete static_cast<ZolTxnConsumer *>(consumer);
}

ZolTxnConsumer::ZolTxnConsumer() {
    TRACE(TR_INCR, "====> Consumer Thread (%p) created\n", this);
}

// Teardown runs against the order of set-up. The transaction consumer goes first because it was
// given the cache, the dedup worker and the session; the worker is shut down before its deletion,
// and the session goes last because the others were made with it.
ZolTxnConsumer::~ZolTxnConsumer() {
    // The transaction consumer took the subfile cache object: it destroys
    // it.  A set-up that failed before the consumer was made leaves it here.
    if (consumerTxn != nullptr) {
        tlDeleteConsumerTxn(consumerTxn);
        consumerTxn = nullptr;
        subfileCache = nullptr;
    }
    if (dedup != nullptr) {
        dedup->shutdownDedupThread();
        delete dedup;
        dedup = nullptr;
    }
    if (subfileCache != nullptr) {
        destroy_dcObject(subfileCache);
        subfileCache = nullptr;
    }
    if (session != nullptr) {
        TRACE(TR_DEDUP, "Deleting session %p\n", session);
        // sessionLevel counts the locks this consumer still holds on the session. HandleQueue can
        // break out between taking the lock and freeing it, so what is left is released here
        // before the session is deleted.
        while (sessionLevel > 0) {
            session->sessLock(FREELOCK);
            sessionLevel--;
        }
        delete_SessionObject(session);
    }
    ZolBackupController *c = controller;
    // The controller is set by the first statement of Run; without it nothing was counted and
    // there is nothing to take back.
    if (c == nullptr)
        return;
    if (tasklet != nullptr && !taskletRemoved && c->bacGetTaskObject() != nullptr)
        c->bacGetTaskObject()->ccDeleteTasklet(tasklet);
    // The queue is read now rather than remembered from the start: HandleQueueEnd may have moved
    // this consumer to a deferred queue, moving its count along, and the count must come off the
    // queue it serves at the end.
    fifoObject *q = queue;
    if (inTransit)
        c->bacTxnQRequest(&q, BAC_Q_CONSUMER_IN_TRANSIT, -1, nullptr, nullptr);
    if (q != nullptr && queueCounted)
        c->bacTxnQRequest(&q, BAC_Q_CONSUMERS, -1, nullptr, nullptr);
    if (counted)
        c->bacChangeReturnNum(BAC_NUM_CONSUMERS, -1, nullptr);
    // After the counts: the monitor woken by it sees this consumer gone.
    pkPostCb(&c->completion);
    TRACE(TR_INCR, "====> Consumer Thread (%p) destroyed\n", this);
    c->threadEnded();
}

// The set-up of Run: 0 to go on, else the code the thread ends with
// (*ended 1 when it ends without an error: a death token came first).
int ZolTxnConsumer::SetUp(bacThreadStart_t *block, int *ended) {
    controller->bacChangeReturnNum(BAC_NUM_CONSUMERS, 1, nullptr);
    counted = 1;
    int a = controller->bacTxnQRequest(&queue, BAC_Q_CONSUMERS, 1, nullptr, nullptr);
    queueCounted = 1;
    controller->bacBoolRequest(BAC_SET_CONSUMER_STARTED);

    // Waits for a first entry and only looks at it: the queue is unlocked again with the entry
    // still in place. A consumer that finds a death token thus leaves before any session is
    // opened.
    int rc = queue->fifoQgetNextWaitNoTS(queue, 0);
    if (rc != 0)
        return rc;
    void *first = queue->fifoQreturnIndex0(queue);
    queue->fifoQgetNextUnlock(queue);
    if (baIsDeathToken(first)) {
        // The token stays for another consumer.
        *ended = 1;
        return 0;
    }

    clientOptions *threadOpts = optGetThreadOptionP();
    // With deduplication in effect the consumer opens a session of its own even if the starter
    // offered one to share.
    if (block->session == nullptr || dedupOption(threadOpts)) {
        Sess_o *own = new_SessionObject(threadOpts, 1);
        if (own == nullptr)
            return -1;
        if (block->cloneData != nullptr)
            own->sessCopyCloneData(block->cloneData);
        own->sessSetBool(58, 1);
        clientOptions *opts = optGetThreadOptionP();
        cliFuncState_t state = controller->funcState;
        // SetUpTransforms leaves out the same four states, and 43 as well, before it starts a
        // dedup worker; a change to one list needs a look at the other.
        if (dedupOption(opts) && state != 14 && state != 17 && state != 18 && state != 19)
            own->sessSetBool(94, 1);
        if (opts != nullptr && opts->diskbuffsize >= 32)
            opts->uselargebuffers = 1;
        own->sessLock(GETLOCK);
        int src = CheckSession(own, SESS_NO_POLICY);
        own->sessLock(FREELOCK);
        // The failed session is deleted before any fallback. If a is 2 or more, another consumer
        // is counted on the queue and this one leaves with the code; if a is 1, it is the sole one
        // and tries to share the second session, giving up only when there is none or sharing is
        // refused.
        if (src != 0) {
            delete_SessionObject(own);
            if (a > 1)
                return src;
            if (block->secondSess == nullptr || block->secondSess->sessRequestToShare() != 0)
                return src != 0 ? src : -1;
            session = block->secondSess;
        } else {
            session = own;
        }
    } else {
        if (block->session->sessRequestToShare() != 0)
            return -1;
        session = block->session;
    }
    return 0;
}

// Returns the code the thread ends with. The object does not delete itself here: the clean-up
// routine registered with the thread manager does it, and it is registered before SetUp so that an
// early return is covered too.
int ZolTxnConsumer::Run(bacThreadStart_t *block) {
    controller = block->controller;
    queue = block->queue;
    ids = block->ids;
    journal = block->journal;
    snapshot = block->snapshot;
    inTransit = 1;
    Thread_o *mgr = block->threadMgr;
    mgr->thrdRegisterCleanUp(mgr, callCCleanup2, this);
    TRACE(TR_ENTER, "Entering --> ZolTxnConsumer::Run, txn queue %p.\n", queue);
    int ended = 0;
    int rc = SetUp(block, &ended);
    // The block belongs to this thread. It can be freed only now, since SetUp still reads the
    // sessions and clone data from it; what is needed later was copied into members above.
    VUD_FREE(block);
    if (rc == 0 && !ended) {
        ZolTaskStatus *task = controller->bacGetTaskObject();
        tasklet = task != nullptr ? task->ccAddTasklet(session, 1) : nullptr;
        if (tasklet == nullptr)
            rc = 102;
    }
    if (rc == 0 && !ended)
        rc = SetUpTransforms();
    if (rc == 0 && !ended) {
        consumerTxn = tlNewConsumerTxn(session, ccBackStatusCallbackInterface, tasklet, ids,
                                       journal, subfileCache, dedup);
        if (consumerTxn == nullptr)
            rc = 102;
    }
    // Whatever the set-up's outcome, it is over: the monitor may start the
    // next consumer for this queue.
    controller->bacTxnQRequest(&queue, BAC_Q_CONSUMER_IN_TRANSIT, -1, nullptr, nullptr);
    inTransit = 0;
    // This consumer is still in the count read here, because the destructor lowers it later, so 1
    // means no other is left. With 2 the code is returned and the operation goes on. An early
    // death token gives rc 0 and skips the error path.
    if (rc != 0 || ended) {
        // A consumer that leaves its queue without any other ends the
        // operation: nothing would drain the queue.
        if (rc != 0 &&
            controller->bacTxnQRequest(&queue, BAC_Q_CONSUMERS, 0, nullptr, nullptr) <= 1) {
            TRACE(TR_TXN, "Consumer set-up ended with %d\n", rc);
            controller->bacBoolRequest(BAC_SET_CONSUMER_IN_ERROR);
            controller->bacSetRc(rc, nullptr);
            controller->bacAbortProcessing();
        }
        return rc;
    }
    controller->bacTxnQRequest(&queue, BAC_Q_CONSUMERS_CREATED, 1, nullptr, nullptr);
    return HandleQueueEnd(HandleQueue());
}

// The adaptive subfile cache and the deduplication worker of the session.
// The subfile step's codes never end the consumer by themselves: the
// deduplication step decides by its own result only.
int ZolTxnConsumer::SetUpTransforms() {
    clientOptions *opts = optGetThreadOptionP();
    if (opts == nullptr || session == nullptr)
        return 0;
    if (opts->subfilebackup) {
        // The subfile cache needs a session that reports 2 here; with another value a message is
        // given and the backup goes on without the cache.
        if (session->sessGetUint8(60) != 2) {
            nlprintf(1272);
        } else if (subfileCache == nullptr) {
            int src = 0;
            subfileCache = new_dcObject(session, 2, &src);
            // 102 is the one code of the cache set-up that stops the consumer. The others end in a
            // message at most, and control goes on to the deduplication step.
            if (src == 102)
                return 102;
            const unsigned message = subfileCacheMessage(src);
            if (message != 0) {
                // The backup goes on without the cache.
                trLogDiagMsg(trSrcFile, __LINE__, TR_DELTA, "Unable to use adaptive subfile backup: \n");
                if (message == 9167)
                    trLogDiagMsg(trSrcFile, __LINE__, TR_DELTA,
                                 "Error accessing subfile cache db (rc = %d).\n", src);
                trNlsLogPrintf(trSrcFile, __LINE__, TR_DELTA, message);
                TRACE(TR_DELTA, "\n");
            }
        }
    }
    // dedupOption would also refuse in this case; testing it apart lets the trace tell a
    // switched-off process from an option that was not set.
    if (opts->deduplication == 1 && tlClientDedupOff()) {
        TRACE(TR_DEDUP, "ZolTxnConsumer::Run client deduplication was switched off\n");
        return 0;
    }
    cliFuncState_t state = controller->funcState;
    if (!dedupOption(opts) || session->sessGetUint8(96) == 0 ||
        !session->sessTestFuncMap(46) || state == 14 || state == 17 || state == 18 ||
        state == 19 || state == 43)
        return 0;
    // The dedup database is shared through DedupDBP, so the lock covers both the test and the
    // creation: the first consumer makes it and later ones find it set. Each way out of this block
    // has to unlock, including the one for failed memory.
    dedupDbLock();
    if (DedupDBP == nullptr && opts->enablededupcache) {
        auto *db = new (std::nothrow) DedupDB;
        if (db == nullptr) {
            dedupDbUnlock();
            nlprintf(ZolRCMap::ccMap(102));
            return 102;
        }
        char dir[1024];
        // A configured path wins over the default one. The copy is cut to 1023 characters plus the
        // terminator.
        if (opts->dedupcachepath[0] != '\0')
            snprintf(dir, sizeof dir, "%s", opts->dedupcachepath);
        else
            optGetDedupCachePath(opts, dir, sizeof dir);
        const char *node = session->sessGetString(75);
        if (node == nullptr || node[0] == '\0')
            node = session->sessGetString(5);
        int drc = db->Initialize(dir, session->sessGetString(34), node, opts->dedupcachesize);
        // A database that fails to initialise is dropped and DedupDBP stays null, so the next
        // consumer to come here tries again. This consumer still goes on to start its worker.
        if (drc != 0) {
            TRACE(TR_DEDUP, "ZolTxnConsumer::Run DedupDB Initialize failed rc = %d\n", drc);
            delete db;
        } else {
            DedupDBP = db;
        }
    }
    dedupDbUnlock();
    dedup = new (std::nothrow) DedupMT;
    if (dedup == nullptr) {
        nlprintf(ZolRCMap::ccMap(102));
        return 102;
    }
    int drc = dedup->init(session);
    // A worker that did not initialise is deleted and the pointer cleared, so the destructor will
    // not shut down a thread for it. Unlike a failed database, this ends the consumer.
    if (drc != 0) {
        TRACE(TR_DEDUP, "ZolTxnConsumer::Run DedupMT->init failed rc = %d\n", drc);
        delete dedup;
        dedup = nullptr;
        nlprintf(ZolRCMap::ccMap(drc));
        return drc;
    }
    return 0;
}

// Passes on a new transaction and the one held from the round before; HandleQueue sends null for
// the new one when it only flushes the held one. The callers ignore the return value and take each
// result from flushRc through HandleRcPrivFlush.
int ZolTxnConsumer::send(txnSpec_t *txn, txnSpec_t *heldTxn) {
    return controller->bacGetTxnLayer().send(consumerTxn, txn, heldTxn);
}

// Frees the locks still held, deletes the session and clears the transaction consumer's pointer to
// it, so that no stale pointer stays behind. HandleQueue then runs without locking, which is how a
// consumer that merely forwards transactions works.
void ZolTxnConsumer::giveUpSession() {
    if (session == nullptr)
        return;
    while (sessionLevel > 0) {
        session->sessLock(FREELOCK);
        sessionLevel--;
    }
    TRACE(TR_TXN, "Deleting session %p\n", session);
    delete_SessionObject(session);
    session = nullptr;
    if (consumerTxn != nullptr)
        consumerTxn->session = nullptr;
}

int ZolTxnConsumer::HandleQueue() {
    // prevRc is the outcome of the last held transaction. It starts at 140 so that rounds without
    // one do not stop the loop.
    int prevRc = 140;
    int rc = 0;
    for (;;) {
        current = nullptr;
        // A successful wait leaves the queue locked. From here on either fifoQgetNext takes the
        // entry or fifoQgetNextUnlock lets go of the queue.
        rc = queue->fifoQgetNextWait(queue, 1);
        if (rc != 0)
            break;
        if (session != nullptr) {
            int lrc = session->sessLock(TRYLOCK);
            // 932 means another thread has the session. The queue is released and posted before
            // blocking on the session, or other consumers would be kept from an entry they could
            // send. The lock is then taken and freed merely to wait, and the round starts over
            // because the entry may be gone by then.
            if (lrc == 932) {
                queue->fifoQgetNextUnlock(queue);
                queue->fifoQpostConsumer(queue);
                if (session->sessLock(GETLOCK) != 0) {
                    rc = 932;
                    break;
                }
                session->sessLock(FREELOCK);
                continue;
            }
            if (lrc != 0) {
                queue->fifoQgetNextUnlock(queue);
                controller->bacBoolRequest(BAC_SET_CONSUMER_IN_ERROR);
                controller->bacSetRc(lrc, nullptr);
                rc = lrc;
                break;
            }
            sessionLevel++;
        }
        void *entry = nullptr;
        rc = queue->fifoQgetNext(queue, &entry);
        if (rc != 0)
            break;
        current = static_cast<txnSpec_t *>(entry);
        bool endLoop = false;
        if (current == nullptr) {
            // nothing taken
        } else if (baIsDeathToken(current)) {
            // A death token ends the loop only if nothing speaks against it. A consumer that
            // handed its transaction back and left raised the reduction tokens by one, so the next
            // token is swallowed: 1 becomes 0, the death token count drops and this consumer goes
            // on. A token is also dropped while the sharing count is above 0, as another queue may
            // still forward transactions here.
            if (controller->bacTxnQRequest(&queue, BAC_Q_REDUCTION_TOKENS, 0, nullptr, nullptr) >
                0) {
                controller->bacTxnQRequest(&queue, BAC_Q_REDUCTION_TOKENS, -1, nullptr, nullptr);
                controller->bacTxnQRequest(&queue, BAC_Q_DEATH_TOKENS, -1, nullptr, nullptr);
                controller->bacTxnQRequest(&queue, BAC_Q_REDUCTIONS, -1, nullptr, nullptr);
            } else {
                if (controller->bacTxnQRequest(&queue, BAC_Q_REDUCTIONS, 0, nullptr, nullptr) > 0)
                    controller->bacTxnQRequest(&queue, BAC_Q_REDUCTIONS, -1, nullptr, nullptr);
                if (controller->bacTxnQRequest(&queue, BAC_Q_SHARING, 0, nullptr, nullptr) > 0) {
                    controller->bacTxnQRequest(&queue, BAC_Q_DEATH_TOKENS, -1, nullptr, nullptr);
                } else {
                    rc = 0;
                    // No further transaction will come to carry the held one along, so it is sent
                    // alone. Its 140 becomes 0, the code of a normal end.
                    if (held != nullptr) {
                        send(nullptr, held);
                        txnSpec_t *h = held;
                        held = nullptr;
                        rc = HandleRcPrivFlush(h);
                        if (rc == 140)
                            rc = 0;
                    }
                    endLoop = true;
                }
            }
        } else {
            TRACE(TR_TXN, "Consumer txn entry is: %p\n", current);
            txnFuncSpecInfo_t *info = current->funcInfo;
            // After HandleRcPrivFlush has paired this queue with another one, transactions taken
            // here are passed on unsent. Clearing current marks them as no longer this consumer's
            // to end.
            if (otherQueue != nullptr &&
                controller->bacTxnQRequest(&queue, BAC_Q_PROXIED, 0, nullptr, nullptr) != 0) {
                otherQueue->fifoQinsertB4DT(otherQueue, current);
                TRACE(TR_TXN, "Inserted on other consumer queue: %p\n", current);
                current = nullptr;
            } else if (info != nullptr &&
                       (tlIsImageFunction(info) || info->nasOpType != 0 ||
                        info->requestType == 34 || info->requestType == 35 ||
                        info->requestType == 45 || info->requestType == 46 ||
                        current->txnType == TXN_TYPE_MONPROC)) {
                txnSpec_t *txn = current;
                int src;
                bool image = tlIsImageFunction(info);
                // The order of tests matters: an image function wins over a NAS operation, and
                // that over the request type. Request 35 in its plain form is the one that leaves
                // the count of BA specs alone.
                if (info->requestType == 35 && !image && info->nasOpType == 0) {
                    src = tlRz4Send(consumerTxn, txn, controller);
                } else {
                    controller->bacChangeReturnNum(BAC_NUM_BA_SPECS, -1, nullptr);
                    if (image)
                        src = tlImageSend(consumerTxn, txn, controller);
                    else if (info->nasOpType != 0)
                        src = tlNasSend(consumerTxn, txn, controller);
                    else if (info->requestType == 34)
                        src = tlVelqSend(consumerTxn, txn, controller);
                    else if (info->requestType == 45 || info->requestType == 46)
                        src = tlVMSend(consumerTxn, txn, controller);
                    else
                        src = tlMonProcSend(consumerTxn, txn, controller);
                }
                if (src == 0 || src == 140) {
                    current = nullptr;
                } else if (image && (src == 41 || src == 254 || src == 255 || src == 257 ||
                                     src == 972 || src == 973)) {
                    // HandleRcPrivFlush reads the code from the transaction, so it is stored there
                    // first. As an example, 254 on a first try is handed over and comes back as
                    // 254, which ends the loop, while 41 for the sole consumer comes back as 140
                    // and the loop goes on.
                    txn->flushRc = src;
                    current = nullptr;
                    rc = HandleRcPrivFlush(txn);
                    if (!(rc == 140 && prevRc == 140))
                        endLoop = true;
                } else {
                    current = nullptr;
                    // Other codes are fatal: the transaction is ended here and the operation
                    // aborted.
                    tlPostProcessTxnSpec(consumerTxn, txn, src, controller);
                    controller->bacBoolRequest(BAC_SET_CONSUMER_IN_ERROR);
                    controller->bacSetRc(src, nullptr);
                    controller->bacAbortProcessing();
                    rc = src;
                    endLoop = true;
                }
            } else {
                txnSpec_t *txn = current;
                current = nullptr;
                txnSpec_t *h = held;
                // Suppose T1 ended well but voted to hold: it gives 194 and is kept. The next
                // round sends T2 with T1 as the held one, then puts T1's outcome in prevRc and
                // T2's in rc. If T2 is not held in turn, both must be 140 for the loop to go on.
                send(txn, h);
                if (h != nullptr) {
                    held = nullptr;
                    prevRc = HandleRcPrivFlush(h);
                }
                rc = HandleRcPrivFlush(txn);
                if (rc == 194) {
                    held = txn;
                } else if (!(rc == 140 && prevRc == 140)) {
                    endLoop = true;
                }
            }
        }
        // The level is tested as well as the session because giveUpSession may have freed the lock
        // and deleted the session during this round.
        if (session != nullptr && sessionLevel > 0) {
            session->sessLock(FREELOCK);
            sessionLevel--;
        }
        if (endLoop)
            break;
    }
    // When a token ended the loop, current still points to it. A consumer that leaves for another
    // reason has taken no token, so it adds one to the count in its place.
    if (!baIsDeathToken(current)) {
        controller->bacTxnQRequest(&queue, BAC_Q_DEATH_TOKENS, 1, nullptr, nullptr);
        TRACE(TR_TXN, "HandleQueue() increment numConsumerDeathtoken\n");
    }
    current = nullptr;
    return rc;
}

bool ZolTxnConsumer::takeBack(txnSpec_t *txn) {
    // The transaction was pushed to the head; whoever took it since has it.
    if (queue->fifoQgetNextWaitNoTS(queue, 1) != 0)
        return false;
    void *head = queue->fifoQreturnIndex0(queue);
    // Another entry at the head means the transaction is no longer where it was pushed. The queue
    // is unlocked without taking anything, and the caller must not touch the transaction again.
    if (head != txn) {
        queue->fifoQgetNextUnlock(queue);
        return false;
    }
    void *taken = nullptr;
    queue->fifoQgetNext(queue, &taken);
    return taken == txn;
}

// Decides from flushRc what becomes of a sent transaction. On return it has been ended with
// tlPostProcessTxnSpec, is to be held (194), or was put on a queue for another consumer, so the
// caller must not end it again except when it holds it.
int ZolTxnConsumer::HandleRcPrivFlush(txnSpec_t *txn) {
    TRACE(TR_TXN, "HandleRcPrivFlush() Entering...\n");
    int rc = txn->flushRc;
    bool image = tlHasImageWord(txn->funcInfo);
    auto handOver = [&]() -> int {
        TRACE(TR_TXN, "HandleRcPrivFlush(): Let a new consumer handle this transaction.\n");
        // The dedup worker was initialised with this session, so it is shut down and detached from
        // the transaction consumer before the session is deleted.
        if (dedup != nullptr) {
            dedup->shutdownDedupThread();
            delete dedup;
            dedup = nullptr;
            if (consumerTxn != nullptr)
                consumerTxn->dedup = nullptr;
        }
        giveUpSession();
        psThreadDelay(500);
        // The transaction goes to the head of the queue, and the reduction token is counted before
        // a replacement is requested, to balance this consumer's departure.
        queue->fifoQpush(queue, txn, 1);
        controller->bacTxnQRequest(&queue, BAC_Q_REDUCTION_TOKENS, 1, nullptr, nullptr);
        if (controller->bacNewCPRequest(BAC_REPLACE_CONSUMER, queue) == 1) {
            queue->fifoQchangeMaxQSize(queue, BAC_TXNQ_STEP);
            // With no producer left nobody else is sure to add a death token, so one is inserted
            // and counted here; otherwise the replacement could send the transaction and then wait
            // for ever.
            if (controller->bacTxnQRequest(&queue, BAC_Q_PRODUCERS, 0, nullptr, nullptr) <= 0) {
                queue->fifoQinsert(queue, BA_DEATH_TOKEN);
                controller->bacTxnQRequest(&queue, BAC_Q_DEATH_TOKENS, 1, nullptr, nullptr);
            }
            return rc;
        }
        TRACE(TR_TXN, "HandleRcPrivFlush(): Cannot start a new consumer, continue processing "
                      "transaction.\n");
        // The transaction goes back out of the queue so that it is ended
        // exactly once, here; without a session this consumer ends.
        controller->bacTxnQRequest(&queue, BAC_Q_REDUCTION_TOKENS, -1, nullptr, nullptr);
        if (!takeBack(txn))
            return rc;
        tlReportFailedObjects(consumerTxn, txn);
        if (image)
            controller->bacSetRc(1, nullptr);
        tlPostProcessTxnSpec(consumerTxn, txn, rc, controller);
        return rc;
    };

    switch (rc) {
    case 0:
    case 140:
        // A held transaction is not ended yet: that waits until it has been sent again along with
        // the next one, or alone when the queue ends.
        if (txn->vote == TXN_VOTE_HOLD)
            return 194;
        tlPostProcessTxnSpec(consumerTxn, txn, rc, controller);
        return 140;
    case 41: {
        controller->bacBoolRequest(BAC_SET_CONSUMER_IN_ERROR);
        // Code 41 goes down a ladder. With one consumer in the whole operation the transaction is
        // ended here. With three in all and two on this queue it is pushed back for the neighbour.
        // With three in all but one here, it is deferred under collocation, or else passed to
        // another queue.
        if (controller->bacChangeReturnNum(BAC_NUM_CONSUMERS, 0, nullptr) <= 1) {
            TRACE(TR_TXN, "HandleRcPrivFlush(): We are the only consumer in the system, continue "
                          "processing transaction.\n");
            tlReportFailedObjects(consumerTxn, txn);
            if (image)
                controller->bacSetRc(12, nullptr);
            tlPostProcessTxnSpec(consumerTxn, txn, 41, controller);
            return 140;
        }
        if (controller->bacTxnQRequest(&queue, BAC_Q_CONSUMERS, 0, nullptr, nullptr) > 1) {
            TRACE(TR_TXN, "HandleRcPrivFlush(): Let other consumer on this queue handle this "
                          "transaction.\n");
            queue->fifoQpush(queue, txn, 1);
            controller->bacTxnQRequest(&queue, BAC_Q_REDUCTION_TOKENS, 1, nullptr, nullptr);
            return 41;
        }
        if (controller->bacBoolRequest(BAC_COLLOCATE)) {
            TRACE(TR_TXN, "HandleRcPrivFlush(): Collocation is set, put transaction in the "
                          "deferred queue.\n");
            // The deferred count is raised before the push because HandleQueueEnd clears leftovers
            // only while that count is 0. Without it, this consumer could end the transaction with
            // 125 on its way out.
            controller->bacTxnQRequest(&queue, BAC_Q_DEFERRED_TXNS, 1, nullptr, nullptr);
            queue->fifoQpush(queue, txn, 1);
            if (controller->bacTxnQRequest(&queue, BAC_Q_DEFERRED_QUEUE, 1, nullptr, nullptr) ==
                    -1 &&
                rc == txn->reason) {
                tlReportFailedObjects(consumerTxn, txn);
                if (image)
                    controller->bacSetRc(12, nullptr);
            }
            return 41;
        }
        TRACE(TR_TXN, "HandleRcPrivFlush(): Need some other consumer queue to pass the "
                      "transaction.\n");
        // The variable goes in as this queue and comes back as the one to use, null if there is
        // none; then the transaction is reported as failed and deferred.
        fifoObject *other = queue;
        controller->bacTxnQRequest(&other, BAC_Q_OTHER_QUEUE, 1, nullptr, nullptr);
        if (other == nullptr) {
            tlReportFailedObjects(consumerTxn, txn);
            if (image)
                controller->bacSetRc(12, nullptr);
            controller->bacTxnQRequest(&queue, BAC_Q_DEFERRED_TXNS, 1, nullptr, nullptr);
            queue->fifoQpush(queue, txn, 1);
            controller->bacTxnQRequest(&queue, BAC_Q_DEFERRED_QUEUE, 1, nullptr, nullptr);
            return 41;
        }
        // From now on this consumer forwards. HandleQueue needs both otherQueue and a proxied
        // count other than 0 to do so, and the 140 returned keeps it looping without a session.
        otherQueue = other;
        TRACE(TR_TXN, "This Q %p, will proxy txns to %p\n", queue, otherQueue);
        controller->bacTxnQRequest(&queue, BAC_Q_PROXIED, 1, nullptr, nullptr);
        otherQueue->fifoQinsertB4DT(otherQueue, txn);
        giveUpSession();
        return 140;
    }
    case 254:
    case 255:
    case 257:
        // One more try is allowed. The first failure takes retries from 0 to 1 and hands the
        // transaction over; the second makes it 2, and the transaction is ended with 863 while the
        // consumer goes on.
        txn->retries = static_cast<uint8_t>(txn->retries + 1);
        if (txn->retries > 1) {
            TRACE(TR_TXN, "HandleRcPrivFlush(): We re-tried this transaction before, continue "
                          "processing transaction.\n");
            tlReportFailedObjects(consumerTxn, txn);
            if (image)
                controller->bacSetRc(863, nullptr);
            tlPostProcessTxnSpec(consumerTxn, txn, 863, controller);
            return 140;
        }
        return handOver();
    case 972:
    case 973:
        // These two codes are handed over without touching the retry count.
        return handOver();
    default:
        if (controller->bacChangeReturnNum(BAC_NUM_BA_SPECS, 0, nullptr) > 0) {
            // Brings the count of outstanding BA specs to zero by adding its negative: a count of
            // 5 is changed by -5.
            int n = controller->bacChangeReturnNum(BAC_NUM_BA_SPECS, 0, nullptr);
            controller->bacChangeReturnNum(BAC_NUM_BA_SPECS, -n, nullptr);
        }
        TRACE(TR_TXN, "HandleRcPrivFlush(): Handling a rc '%d'.\n", rc);
        if (rc == txn->reason || rc == 12)
            tlReportFailedObjects(consumerTxn, txn);
        controller->bacBoolRequest(BAC_SET_CONSUMER_IN_ERROR);
        controller->bacSetRc(rc, nullptr);
        tlPostProcessTxnSpec(consumerTxn, txn, rc, controller);
        controller->bacAbortProcessing();
        return rc;
    }
}

// Runs once for each queue this consumer served, going round again only after a move to a deferred
// queue. Its result is the thread's end code.
int ZolTxnConsumer::HandleQueueEnd(int rc) {
    for (;;) {
        // The last consumer of the queue; one still starting (a replacement
        // that is to send what was handed over) counts.
        if (controller->bacTxnQRequest(&queue, BAC_Q_CONSUMERS, 0, nullptr, nullptr) <= 1 &&
            controller->bacTxnQRequest(&queue, BAC_Q_CONSUMER_IN_TRANSIT, 0, nullptr, nullptr) <=
                0) {
            controller->bacTxnQRequest(&queue, BAC_Q_PROXIED, 1, nullptr, nullptr);
            if (controller->bacTxnQRequest(&queue, BAC_Q_DEFERRED_TXNS, 0, nullptr, nullptr) ==
                0) {
                for (;;) {
                    // Looks at the head first, so that an empty queue or a waiting death token
                    // stops the clean-up without blocking. Transactions found before that are
                    // ended with 125, as no consumer is left to send them.
                    void *head = queue->fifoQreturnIndex0(queue);
                    if (head == nullptr || baIsDeathToken(head))
                        break;
                    if (queue->fifoQgetNextWaitNoTS(queue, 1) != 0)
                        break;
                    void *taken = nullptr;
                    queue->fifoQgetNext(queue, &taken);
                    if (taken == nullptr)
                        continue;
                    if (baIsDeathToken(taken)) {
                        // Raced with another taker: put the token back.
                        queue->fifoQpush(queue, taken, 1);
                        break;
                    }
                    TRACE(TR_PFM, "Cleaning txnQ %p litter %p.\n", queue, taken);
                    tlPostProcessTxnSpec(consumerTxn, static_cast<txnSpec_t *>(taken), 125,
                                         controller);
                }
            }
        }
        // Tells the other queue that this one forwards no more, so that a death token there can
        // count again. The move below requires otherQueue to be null, so the loop cannot come back
        // and lower the count twice.
        if (otherQueue != nullptr)
            controller->bacTxnQRequest(&otherQueue, BAC_Q_SHARING, -1, nullptr, nullptr);
        if (current != nullptr && !baIsDeathToken(current)) {
            tlPostProcessTxnSpec(consumerTxn, current, 125, controller);
            current = nullptr;
            controller->bacTxnQRequest(&queue, BAC_Q_DEATH_TOKENS, 1, nullptr, nullptr);
        }
        // A transaction can still be held if the loop stopped on a failed wait or lock; it is
        // ended here so that it is not lost.
        if (held != nullptr) {
            tlPostProcessTxnSpec(consumerTxn, held, 125, controller);
            held = nullptr;
        }
        if (tlIsErrorNoSpace(consumerTxn))
            controller->bacSetRc(11, nullptr);
        // A consumer that ended in good order and still has a session may take over a deferred
        // queue. Those that left with 41 are kept out, since they are the ones that deferred.
        if ((rc == 0 || rc == 140 || rc == 972 || rc == 973) && otherQueue == nullptr &&
            session != nullptr) {
            fifoObject *deferred = queue;
            if (controller->bacTxnQRequest(&deferred, BAC_Q_DEFERRED_QUEUE, 0, nullptr, nullptr) ==
                    1 &&
                deferred != nullptr && deferred != queue) {
                fifoObject *old = queue;
                // The consumer count moves from the old queue to the new one before queue is
                // switched, which keeps it in step with what the destructor lowers.
                if (controller->bacTxnQRequest(&old, BAC_Q_CONSUMERS, -1, nullptr, nullptr) <= 0)
                    controller->bacTxnQRequest(&old, BAC_Q_PRODUCER, 0, nullptr, deferred);
                controller->bacTxnQRequest(&deferred, BAC_Q_CONSUMERS, 1, nullptr, nullptr);
                queue = deferred;
                rc = HandleQueue();
                continue;
            }
        }
        break;
    }
    ZolTaskStatus *task = controller->bacGetTaskObject();
    if (task != nullptr && tasklet != nullptr && !taskletRemoved) {
        task->ccDeleteTasklet(tasklet);
        // Marks the tasklet as gone so that the destructor does not delete it a second time. After
        // a failed set-up this function is not reached and the destructor does it.
        taskletRemoved = 1;
    }
    return rc;
}
