/*
 * Builds, queues and frees the transactions that pass from a producer to the consumers. A
 * transaction is one zeroed block with an optional array of zeroed items. Queueing first counts it
 * into the function information it shares with the function's other transactions, under that
 * structure's mutex, and then inserts it into the producer's queue.
 */
#include "backup/txn_spec.h"

#include <cstring>

#include "backup/backup_spec.h"
#include "fileio/file_spec.h"
#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "platform/threads.h"

txnSpec_t *tlNewTxnSpec(txnFuncSpecInfo_t *funcInfo, uint32_t numItems) {
    auto *txn = static_cast<txnSpec_t *>(VUD_CALLOC(1, sizeof(txnSpec_t)));
    if (txn == nullptr)
        return nullptr;
    if (numItems > 0) {
        txn->items = static_cast<TxnBlock *>(VUD_CALLOC(numItems, sizeof(TxnBlock)));
        if (txn->items == nullptr) {
            VUD_FREE(txn);
            return nullptr;
        }
    }
    txn->numItems = numItems;
    txn->itemCapacity = numItems;
    txn->funcInfo = funcInfo;
    return txn;
}

void tlFreeTxnSpec(txnSpec_t *txn) {
    // The death token is a marker, not an allocation, so it is turned away before any field is
    // read.
    if (txn == nullptr || baIsDeathToken(txn))
        return;
    if (txn->items != nullptr) {
        // The larger count also reaches blocks allocated but not counted: capacity 8 with 5 items
        // walks all 8.
        const uint32_t n = txn->itemCapacity > txn->numItems ? txn->itemCapacity : txn->numItems;
        for (uint32_t i = 0; i < n; i++) {
            TxnBlock *item = &txn->items[i];
            if (item->fileSpec != nullptr)
                fmDeleteFileSpec(item->fileSpec);
            if (item->description != nullptr)
                VUD_FREE(item->description);
            if (item->serverAttrib != nullptr)
                VUD_FREE(item->serverAttrib);
        }
        VUD_FREE(txn->items);
    }
    if (txn->objIds != nullptr)
        VUD_FREE(txn->objIds);
    VUD_FREE(txn);
}

int QueueTransaction(txnProducerObject_t *producer, txnSpec_t *txn, int last) {
    fifoObject *queue =
        producer != nullptr ? __atomic_load_n(&producer->txnQueue, __ATOMIC_ACQUIRE) : nullptr;
    if (txn == nullptr || queue == nullptr)
        return 109;
    txnFuncSpecInfo_t *info = txn->funcInfo;
    // Counted before the insert, since a consumer may take and finish the transaction at once; a
    // failed insert takes the count back.
    if (info != nullptr) {
        pkAcquireMutex(info->mutex);
        info->outstandingTxns++;
        if (last)
            info->lastTxn = 1;
        pkReleaseMutex(info->mutex);
    }
    // Written before the insert, because a consumer may already have freed the transaction
    // afterwards.
    txn->lastTxn = last;
    int rc = queue->fifoQinsert(queue, txn);
    if (rc != 0 && info != nullptr) {
        pkAcquireMutex(info->mutex);
        info->outstandingTxns--;
        pkReleaseMutex(info->mutex);
    }
    return rc;
}

// The consumer's send is in txn_consumer.cpp, the post-processing and the
// senders of special objects in post_process.cpp, the backup object in
// backup_object.cpp and the request handling in request_handler.cpp.
