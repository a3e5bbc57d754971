#include "backup/txn_spec.h"

#include <cstring>

#include "backup/backup_spec.h"
#include "fileio/file_spec.h"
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
    txn->itemCapacity = numItems;
    txn->funcInfo = funcInfo;
    return txn;
}

void tlFreeTxnSpec(txnSpec_t *txn) {
    if (txn == nullptr || baIsDeathToken(txn))
        return;
    if (txn->items != nullptr) {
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

void tlPostProcessTxnSpec(txnConsumerObject_t * /*consumer*/, txnSpec_t *txn, int rc,
                          ZolBackupController * /*controller*/) {
    if (txn == nullptr || baIsDeathToken(txn))
        return;
    txnFuncSpecInfo_t *info = txn->funcInfo;
    bool freeInfo = false;
    if (info != nullptr && info->checkValue == FUNC_SPEC_INFO_CHECK) {
        pkAcquireMutex(info->mutex);
        if (info->rc == 0 && rc != 0 && rc != 140)
            info->rc = rc;
        info->outstandingTxns--;
        freeInfo = info->lastTxn != 0 && info->outstandingTxns <= 0;
        pkReleaseMutex(info->mutex);
    }
    TRACE(TR_TXN, "tlPostProcessTxnSpec: txn %p rc %d\n", txn, rc);
    tlFreeTxnSpec(txn);
    if (freeInfo)
        tlFreeFuncSpecInfo(info);
}

// The special objects need their drivers' sends, which this layer does not
// reach yet: the transaction fails and the consumer ends the operation.
static int noSpecialSender(const char *what, txnSpec_t *txn) {
    TRACE(TR_TXN, "%s: no sender for this special object\n", what);
    if (txn != nullptr)
        txn->flushRc = 109;
    return 109;
}

int tlImageSend(txnConsumerObject_t *, txnSpec_t *txn, ZolBackupController *) {
    return noSpecialSender("tlImageSend", txn);
}
int tlNasSend(txnConsumerObject_t *, txnSpec_t *txn, ZolBackupController *) {
    return noSpecialSender("tlNasSend", txn);
}
int tlVelqSend(txnConsumerObject_t *, txnSpec_t *txn, ZolBackupController *) {
    return noSpecialSender("tlVelqSend", txn);
}
int tlRz4Send(txnConsumerObject_t *, txnSpec_t *txn, ZolBackupController *) {
    return noSpecialSender("tlRz4Send", txn);
}
int tlVMSend(txnConsumerObject_t *, txnSpec_t *txn, ZolBackupController *) {
    return noSpecialSender("tlVMSend", txn);
}
int tlMonProcSend(txnConsumerObject_t *, txnSpec_t *txn, ZolBackupController *) {
    return noSpecialSender("tlMonProcSend", txn);
}

backupPrivObject_t *baNewBackupObj(Sess_o *session, baStatusCallback_t callback,
                                   void *callbackData, Comm_p *journal, Comm_p *journalInbound) {
    auto *obj = static_cast<backupPrivObject_t *>(VUD_CALLOC(1, sizeof(backupPrivObject_t)));
    if (obj == nullptr)
        return nullptr;
    obj->session = session;
    obj->callback = callback;
    obj->callbackData = callbackData;
    obj->journal = journal;
    obj->journalInbound = journalInbound;
    return obj;
}

void baDeleteBackupObj(backupPrivObject_t *obj) {
    if (obj == nullptr)
        return;
    // A function information still named here belongs to the transactions
    // that count into it; their post-processing frees it.
    VUD_FREE(obj);
}

void baSetTxnQ(backupPrivObject_t *obj, fifoObject *queue) {
    if (obj != nullptr)
        __atomic_store_n(&obj->producer.txnQueue, queue, __ATOMIC_RELEASE);
}

void baSetIdObject(backupPrivObject_t *obj, idObject_t *ids) {
    if (obj != nullptr)
        obj->ids = ids;
}

void baSetSnapObjP(backupPrivObject_t *obj, ZolPISnapshot *snapshot) {
    if (obj != nullptr)
        obj->snapshot = snapshot;
}

// The walks and lists of the request types are not reached from here yet:
// a request is refused rather than reported as backed up.
int baRequestHandler(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr || request == nullptr)
        return 109;
    TRACE(TR_GENERAL, "baRequestHandler: no routine for backup type %d\n",
          (int)request->backType);
    return 109;
}
