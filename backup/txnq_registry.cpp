// The transaction-queue registry of the backup controller: bacTxnQRequest.
#include <cassert>
#include <cstring>

#include "backup/ba_controller.h"
#include "backup/ba_threads.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

// Null is turned away first because a free entry has a null txnQ, so a search for null would find
// an unused slot.
int ZolBackupController::entryIndex(fifoObject *queue) const {
    if (queue == nullptr)
        return -1;
    for (int r = 0; r < numTxnQueues; r++)
        if (txnQueues[r].txnQ == queue)
            return r;
    return -1;
}

void ZolBackupController::placeDeathTokens(fifoObject *queue, int count) {
    for (int i = 0; i < count && queue != nullptr; i++)
        queue->fifoQinsertB4DT(queue, BA_DEATH_TOKEN);
}

// Runs one registry request under the controller's lock. The result is -1 for an unknown kind, a
// missing lock or an empty table; otherwise it is what txnQLocked returns, taken before any
// quiescing changes the entry.
int ZolBackupController::bacTxnQRequest(fifoObject **queue, baCtype_t kind, int value,
                                        ZolTxnProducer *producer, fifoObject *secondQueue) {
    if (kind < BAC_Q_CONSUMERS || kind > BAC_Q_REDUCTION_TOKENS) {
        assert(!"(dsBool_t)0");
        return -1;
    }
    if (lock == nullptr || numTxnQueues < 1 || pkAcquireMutex(lock) != 0)
        return -1;
    int quiesceIndex = -1;
    int result = txnQLocked(queue, kind, value, producer, secondQueue, &quiesceIndex);
    pkReleaseMutex(lock);
    // Done only after the lock is released, because quiesce takes the lock itself and may wait for
    // other threads that need it.
    if (quiesceIndex >= 0)
        quiesce(quiesceIndex);
    return result;
}

// The caller holds the lock. The first switch serves the kinds that search the tables and return
// from there; the second serves those that work on the entry of the queue passed in. Most of the
// latter add value to a counter and return the new count, so a value of 0 just reads it.
int ZolBackupController::txnQLocked(fifoObject **queue, baCtype_t kind, int value,
                                    ZolTxnProducer *producer, fifoObject *secondQueue,
                                    int *quiesceIndex) {
    // Copied up front because some kinds use *queue both for the queue passed in and for the
    // answer.
    fifoObject *q = queue != nullptr ? *queue : nullptr;
    switch (kind) {
    // Looks for a registered queue other than the caller's that is not proxied. Value 0 only
    // reports it with its producer count; any other value claims it by setting queueSharing to 1,
    // and entries already shared are passed over. Without a match *queue is left null.
    case BAC_Q_OTHER_QUEUE: {
        if (queue == nullptr)
            return -1;
        *queue = nullptr;
        for (int r = 0; r < numTxnQueues; r++) {
            bacTxnQEntry &e = txnQueues[r];
            if (e.txnQ == nullptr || e.txnQ == q || e.proxied != 0)
                continue;
            if (value == 0) {
                *queue = e.txnQ;
                TRACE(TR_PFM, "Returning txn Q %p, # of producers %d, queueSharing %d\n", e.txnQ,
                      e.numProducers, e.queueSharing);
                return e.numProducers;
            }
            if (e.queueSharing != 0)
                continue;
            e.queueSharing = 1;
            *queue = e.txnQ;
            TRACE(TR_PFM, "Returning txn Q %p, # of producers %d, queueSharing %d\n", e.txnQ, 1,
                  e.queueSharing);
            return 1;
        }
        TRACE(TR_PFM, "Returning txn Q %p, # of producers %d, queueSharing %d\n", nullptr, -1, 0);
        return -1;
    }
    // Lets a caller walk the table by passing the last result plus 1. With queues at 0 and 2 of
    // three entries, value 1 gives 2 and value 3 gives -1.
    case BAC_Q_NEXT_QUEUE:
        if (value < 0)
            value = 0;
        for (int r = value; r < numTxnQueues; r++)
            if (txnQueues[r].txnQ != nullptr) {
                if (queue != nullptr)
                    *queue = txnQueues[r].txnQ;
                return r;
            }
        return -1;
    case BAC_Q_ADD_QUEUE:
        if (q == nullptr)
            return -1;
        for (int r = 0; r < numTxnQueues; r++) {
            bacTxnQEntry &e = txnQueues[r];
            if (e.txnQ != nullptr)
                continue;
            // A condition left from the slot's earlier use has to be deleted before the memset
            // wipes its handle.
            if (e.sharingDone.mutex != nullptr)
                pkDeleteCb(&e.sharingDone);
            memset(&e, 0, sizeof e);
            e.txnQ = q;
            pkInitCb(&e.sharingDone, 0);
            txnQueuesInUse++;
            TRACE(TR_PFM, "Using index %d for txn queue %p\n", r, q);
            return 1;
        }
        return -1;
    // A non-zero value parks the queue in the first free place, given at least two consumers.
    // Value 0 takes out a parked queue other than the caller's and clears its place, so it is
    // handed out once.
    case BAC_Q_DEFERRED_QUEUE:
        if (value != 0) {
            for (fifoObject *&place : deferredQueues) {
                if (place != nullptr)
                    continue;
                if (numConsumers < 2)
                    return -1;
                place = q;
                TRACE(TR_PFM, "Entering deferred txn Q %p.\n", q);
                return 1;
            }
            return -1;
        }
        for (fifoObject *&place : deferredQueues) {
            if (place == nullptr || place == q)
                continue;
            if (queue != nullptr)
                *queue = place;
            TRACE(TR_PFM, "Returning deferred txn Q %p.\n", place);
            place = nullptr;
            return 1;
        }
        return -1;
    // Works only on the queue in entry 0. A producer with a non-zero value is registered if the
    // first place is free, and with value 0 it is removed if it holds that place. A null producer
    // moves all registered ones to secondQueue. The result is -1 in each case.
    case BAC_Q_PRODUCER: {
        bacTxnQEntry &first = txnQueues[0];
        if (q == nullptr || first.txnQ != q)
            return -1;
        if (producer != nullptr && value != 0) {
            if (first.producers[0] == nullptr)
                first.producers[0] = producer;
        } else if (producer != nullptr) {
            if (first.producers[0] == producer)
                first.producers[0] = nullptr;
        } else {
            for (ZolTxnProducer *p : first.producers)
                if (p != nullptr)
                    p->switchTxnQ(secondQueue);
        }
        return -1;
    }
    default:
        break;
    }

    int r = entryIndex(q);
    if (r < 0)
        return -1;
    bacTxnQEntry &e = txnQueues[r];
    switch (kind) {
    case BAC_Q_CONSUMERS:
        return e.numConsumers += value;
    case BAC_Q_PRODUCERS:
        e.numProducers += value;
        // Only a decrease starts the quiescing: going from 1 to 0 does, while reading a count of 0
        // with value 0 does not. The index is handed back because the work must wait until the
        // lock is free.
        if (e.numProducers <= 0 && value < 0)
            *quiesceIndex = r;
        return e.numProducers;
    case BAC_Q_CONSUMERS_CREATED:
        return e.numConsumersCreated += value;
    case BAC_Q_DEATH_TOKENS:
        return e.numConsumersDeathtoken += value;
    case BAC_Q_CONSUMER_IN_TRANSIT:
        return e.consumerInTransit += value;
    case BAC_Q_QUIESCING:
        return e.quiescing += value;
    case BAC_Q_PROXIED:
        return e.proxied += value;
    case BAC_Q_DEFERRED_TXNS:
        return e.deferredTxns += value;
    case BAC_Q_SHARING:
        e.queueSharing += value;
        if (value < 0) {
            // quiesce clears this mutex when it deletes the condition, so a null one means there
            // is nothing left to post.
            if (e.sharingDone.mutex != nullptr) {
                TRACE(TR_PFM, "Posting condition to %p queue\n", e.txnQ);
                pkPostCb(&e.sharingDone);
            }
            if (e.quiescing == 1) {
                e.numConsumersDeathtoken += e.numConsumers;
                placeDeathTokens(e.txnQ, e.numConsumers);
            }
        }
        return e.queueSharing;
    case BAC_Q_REDUCTIONS:
        return e.reductions += value;
    case BAC_Q_REDUCTION_TOKENS:
        // Tokens are added only while fewer than the reductions, and taken only while some remain.
        // With 2 reductions and 1 token, adding 1 gives 2, and adding 1 again leaves 2.
        if (value > 0) {
            if (e.reductionTokens < e.reductions)
                e.reductionTokens += value;
        } else if (value < 0) {
            if (e.reductionTokens > 0)
                e.reductionTokens += value;
        }
        return e.reductionTokens;
    default:
        return -1;
    }
}

// The last producer has left the queue: every consumer on it gets a death
// token behind the transactions still queued, once no consumer of another
// queue forwards into it any more.  Runs without the controller's lock
// except for its short steps.
void ZolBackupController::quiesce(int r) {
    bacTxnQEntry &e = txnQueues[r];
    pkAcquireMutex(lock);
    fifoObject *q = e.txnQ;
    TRACE(TR_PFM, "Quiescing txn queue %p, placing %d death tokens\n", q, e.numConsumers);
    e.quiescing = 1;
    TRACE(TR_PFM, "Queue %p is shared by %d consumers\n", q, e.queueSharing);
    // Copied under the lock, since both are used after it is released.
    int deferred = e.deferredTxns;
    MutexDesc *cbMutex = e.sharingDone.mutex;
    pkReleaseMutex(lock);

    // With deferred transactions there is no wait for sharers, and a single token is placed below.
    if (deferred == 0) {
        for (;;) {
            pkAcquireMutex(lock);
            int sharing = e.queueSharing;
            // Released before the wait, because a sharing consumer needs this lock to lower
            // queueSharing and post the condition.
            pkReleaseMutex(lock);
            if (sharing <= 0 || cbMutex == nullptr)
                break;
            TRACE(TR_PFM, "Waiting for %d consumers sharing queue %p to complete\n", sharing, q);
            // The post leaves its flag set, so a post between the read above
            // and this wait is not lost.
            if (pkAcquireMutex(cbMutex) == 0) {
                // The wait is timed and the loop reads the count again, so a timeout or an early
                // wake only costs another round.
                if (!e.sharingDone.posted)
                    pkTimedWaitCb(&e.sharingDone, 1000);
                e.sharingDone.posted = 0;
                pkReleaseMutex(cbMutex);
            }
        }
    }

    pkAcquireMutex(lock);
    int tokens = 1;
    // The consumers are counted afresh here, as their number may have changed during the wait.
    // Three consumers with any in transit give 4 tokens, however many are in transit.
    if (deferred == 0)
        tokens = e.numConsumers + (e.consumerInTransit != 0 ? 1 : 0);
    e.numConsumersDeathtoken += tokens;
    placeDeathTokens(q, tokens);
    // Deleted under the lock that BAC_Q_SHARING posts it under.
    if (e.sharingDone.mutex != nullptr) {
        pkDeleteCb(&e.sharingDone);
        // The null mutex tells BAC_Q_SHARING not to post the deleted condition and BAC_Q_ADD_QUEUE
        // not to delete it a second time.
        e.sharingDone.mutex = nullptr;
    }
    pkReleaseMutex(lock);
}
