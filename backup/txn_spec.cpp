#include "backup/txn_spec.h"

#include <cstring>

#include "backup/backup_spec.h"
#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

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
    txn->funcInfo = funcInfo;
    return txn;
}

void tlFreeTxnSpec(txnSpec_t *txn) {
    if (txn == nullptr || baIsDeathToken(txn))
        return;
    if (txn->items != nullptr)
        VUD_FREE(txn->items);
    VUD_FREE(txn);
}

int QueueTransaction(txnProducerObject_t *producer, txnSpec_t *txn, int last) {
    fifoObject *queue =
        producer != nullptr ? __atomic_load_n(&producer->txnQueue, __ATOMIC_ACQUIRE) : nullptr;
    if (txn == nullptr || queue == nullptr)
        return 109;
    txnFuncSpecInfo_t *info = txn->funcInfo;
    if (info != nullptr) {
        pkAcquireMutex(info->mutex);
        info->outstandingTxns++;
        if (last)
            info->lastTxn = 1;
        pkReleaseMutex(info->mutex);
    }
    txn->lastTxn = last;
    int rc = queue->fifoQinsert(queue, txn);
    if (rc != 0 && info != nullptr) {
        pkAcquireMutex(info->mutex);
        info->outstandingTxns--;
        pkReleaseMutex(info->mutex);
    }
    return rc;
}

txnConsumerObject_t *tlNewConsumerTxn(Sess_o *session, baStatusCallback_t callback,
                                      void *callbackData, idObject_t *ids, Comm_p *journal,
                                      dcObject *subfileCache, DedupMT *dedup) {
    auto *c = static_cast<txnConsumerObject_t *>(VUD_CALLOC(1, sizeof(txnConsumerObject_t)));
    if (c == nullptr)
        return nullptr;
    c->session = session;
    c->callback = callback;
    c->callbackData = callbackData;
    c->ids = ids;
    c->journal = journal;
    c->subfileCache = subfileCache;
    c->dedup = dedup;
    return c;
}

void tlDeleteConsumerTxn(txnConsumerObject_t *consumer) {
    if (consumer != nullptr)
        VUD_FREE(consumer);
}

int tlIsErrorNoSpace(txnConsumerObject_t *consumer) {
    return consumer != nullptr && consumer->errorNoSpace != 0;
}

// Only a transaction without objects needs no server transaction; the send
// of objects is the object sender's, which this layer does not reach yet.
static int sendOne(txnSpec_t *txn) {
    if (txn->numItems == 0) {
        txn->flushRc = 0;
        txn->vote = TXN_VOTE_COMMIT;
    } else {
        TRACE(TR_TXN, "tlSend: no object sender for a transaction of %u objects\n",
              (unsigned)txn->numItems);
        txn->flushRc = 109;
        txn->vote = TXN_VOTE_ABORT;
        txn->reason = 109;
    }
    return txn->flushRc;
}

int tlSend(txnConsumerObject_t *consumer, txnSpec_t *txn, txnSpec_t *held) {
    if (consumer == nullptr || (txn == nullptr && held == nullptr))
        return 109;
    if (held != nullptr)
        sendOne(held);
    return txn != nullptr ? sendOne(txn) : held->flushRc;
}

void tlReportFailedObjects(txnConsumerObject_t *consumer, txnSpec_t *txn) {
    if (consumer == nullptr || txn == nullptr || consumer->callback == nullptr)
        return;
    for (uint32_t i = 0; i < txn->numItems; i++) {
        TxnBlock *item = &txn->items[i];
        if (item->txnRc == 0)
            item->txnRc = txn->flushRc;
        consumer->callback(TXN_CB_FAILED, item, consumer->callbackData);
    }
}

// The post-processing and the senders of special objects are in
// post_process.cpp, the backup object in backup_object.cpp and the request
// handling in request_handler.cpp.
