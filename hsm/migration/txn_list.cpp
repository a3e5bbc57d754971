// The migration transaction object: creation, set-up, queueing, flush,
// end and abort.  The send of a queue is in txn_send.cpp.
#include "hsm/migration/txn_list.h"

#include <cstring>
#include <new>
#include <unistd.h>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/common/space_utils.h"
#include "hsm/migration/confirm_pacing.h"
#include "hsm/migration/stub_queue.h"
#include "hsm/migration/txn_send.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/policy.h"
#include "session/id_names.h"
#include "session/session_object.h"
#include "verbs/migr_verbs.h"
#include "verbs/txn_verbs.h"

// Gathers files into a list of slots and sends them to the server as migration transactions,
// reporting the outcome through callbacks. A caller creates the object, sizes its list with
// hsmTlInitialzeEx, makes the memory pool with hsmTlInit, registers callbacks, adds objects with
// hsmTlMigrObj or hsmTlMigrDel, and finishes with hsmTlFlush, hsmTlEnd or hsmTlAbort. File specs
// in the slots live in that pool and die with it. Files may first wait in a separate ahead list,
// which sendAhead passes through the same slots one at a time. A failed send goes through
// hsmTlAbort first and is then reported with the end record.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr unsigned kPoolKilobytes = 32;
// A high start lets the first real size replace it. It is not traced as a result, because
// traceStatistics prints nothing while no object is committed.
constexpr uint64_t kSmallestStart = 0x7FFFFFFF;
// The end record's kind.
constexpr uint32_t kEndRecordKind = 71;
// Server function: enhanced transactions, grouped media retries.
constexpr uint8_t kFuncEnhancedTxn = 6;

int migState(const Attrib *attrib) {
    return (attrib->flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
}

const char *nz(const char *s) { return s != nullptr ? s : ""; }

// Clears the totals of a run but not itemCount, so it does not empty the queue. A zero
// secondGroupFrom means that no second group has begun.
void resetAccounting(hsmTxnPrivObject_t *txn) {
    txn->smallestObject = kSmallestStart;
    txn->largestObject = 0;
    txn->bytesSent = 0;
    txn->bytesProcessed = 0;
    txn->objectsCommitted = 0;
    txn->queuedBytes = 0;
    txn->secondGroupFrom = 0;
    txn->firstGroupBytes = 0;
    txn->rememberedReason = 0;
    txn->abortReasonCounter = 0;
}

// Hands the end record with the error to the progress callback.
void reportEnd(hsmTxnPrivObject_t *txn, int error) {
    txn->endRecord.kind = kEndRecordKind;
    txn->endRecord.spare = 0;
    txn->endRecord.error = error;
    if (txn->progressCallback != nullptr)
        txn->progressCallback(TL_END_ERROR, reinterpret_cast<TxnBlock *>(&txn->endRecord),
                              txn->userData);
}

// Setting the handle back to -1 makes a second call harmless: hsmTlEnd calls this, and so does the
// hsmTlAbort it may go on to.
void destroyTrees(hsmTxnPrivObject_t *txn) {
    // The directory trees are built in their own pool; this layer builds
    // none for migration items, so only the pool is released.
    txn->dirTrees = nullptr;
    if (txn->treePool != -1) {
        VUDP_DESTROY(txn->treePool);
        txn->treePool = -1;
    }
}

void traceStatistics(const hsmTxnPrivObject_t *txn) {
    if (!TR_TXN || txn->objectsCommitted == 0)
        return;
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20235);
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20236, (unsigned long long)txn->smallestObject);
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20237, (unsigned long long)txn->largestObject);
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20238, (unsigned long long)txn->bytesProcessed);
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20239, (unsigned long long)txn->bytesSent);
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20240, txn->objectsCommitted);
    if (txn->objectsCommitted > 1)
        txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20241,
                       (unsigned long long)(txn->bytesSent / (uint64_t)txn->objectsCommitted));
    // The percentage saved: 1000 bytes processed and 250 sent give 100 - 250 / 10 = 75. It turns
    // negative when more was sent than processed.
    if (txn->bytesProcessed > 100)
        txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20242,
                       100.0 - (double)txn->bytesSent / ((double)txn->bytesProcessed / 100.0));
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20243, txn->abortReasonCounter);
}

// Takes the serialization mode from the copy group that belongs to the kind: baCG for one set of
// kinds, arCG for the other. A missing class or group, or another kind, gives 0.
uint8_t serializationOf(const Attrib *attrib, uint16_t kind) {
    const S_mclass *mc = attrib->mcP;
    if (mc == nullptr)
        return 0;
    switch (kind) {
    case 1:
    case 2:
    case 4:
    case 23: {
        if (mc->baCG == nullptr)
            return 0;
        uint8_t mode = mc->baCG->bacopySer;
        // Kind 2 turns mode 2 into 3; kinds 1, 4 and 23 pass mode 2 on as it is.
        return kind == 2 && mode == 2 ? 3 : mode;
    }
    case 6:
    case 24:
    case 25:
    case 28:
    case 29:
    case 36:
        return mc->arCG != nullptr ? mc->arCG->arcopySer : 0;
    default:
        return 0;
    }
}

// Fills the slot at the item count; 0 or 102.
int fillSlot(hsmTxnPrivObject_t *txn, uint16_t kind, fileSpec_t *fileSpec, const Attrib *attrib,
             uint8_t migrationKind, uint64_t size) {
    TxnBlock *item = &txn->items[txn->itemCount];
    // The slot may still carry the values of an object sent or refused earlier.
    memset(item, 0, sizeof *item);
    item->txnType = kind;
    item->retries = 0;
    item->changingRetries = 0;
    if (attrib != nullptr)
        item->attrib = *attrib;
    item->migKind = migrationKind;
    item->txnRc = 0;
    item->state = 0;
    item->archObjId = 0;
    item->estimateRaise = 0;
    item->description = nullptr;
    // The copy belongs to the pool, so the caller keeps its own file spec, and the slot's pointer
    // is good only until the pool is destroyed.
    item->fileSpec = fmMPCopyFileSpec(txn->pool, fileSpec);
    if (item->fileSpec == nullptr)
        return TL_RC_NO_MEMORY;
    item->mountWait = 2;
    // Objects of up to 1024 bytes go uncompressed: 1024 gives 0, 1025 takes the transaction's
    // state. Callers that pass size 0, as for deletes, therefore get no compression.
    item->compressType = (kind == 7 || kind == 8 || kind == 22 || size <= 1024)
                             ? 0
                             : txn->compressionState;
    item->serialMode = attrib != nullptr ? serializationOf(attrib, kind) : 0;
    // An update of a migrated object exists to hand the server the file's
    // new attributes: they travel with it.
    if (kind == TL_KIND_MIGR_UPDATE)
        item->actionFlags = MIGR_UPD_OBJINFO;
    return 0;
}

// The abort comes before the end record, so by the time the progress callback hears of the error
// the queue is empty and the pool is gone. The message number tells the trace which caller's send
// failed.
int sendFirst(hsmTxnPrivObject_t *txn, unsigned messageNumber) {
    int rc = PrivFlush(txn);
    if (rc != 0) {
        hsmTlAbort(txn);
        txnTraceMsg(TR_TXN, trSrcFile, __LINE__, messageNumber, rc);
        reportEnd(txn, rc);
    }
    return rc;
}

// Without an options object the answer is 0, which means one file for each server transaction.
int groupedMigrate() { return optionsP != nullptr ? optionsP->hsmgroupedmigrate : 0; }

// Whether files to migrate are held ahead of their sends (see TxnAhead):
// one server transaction a file, the batch prepare registered, the
// migration callback on.
bool holdsAhead(const hsmTxnPrivObject_t *txn) {
    return groupedMigrate() == 0 && txn->prepareManyPass && txn->txnType == TL_TYPE_SPACE_MGMT &&
           txn->progressCallback != nullptr && txn->migrCallback != nullptr;
}

bool aheadEmpty(const hsmTxnPrivObject_t *txn) {
    return txn->ahead == nullptr || txn->ahead->entries.empty();
}

// Holds a copy of the filled slot (its file spec its own); false when
// memory is short (nothing held).
bool holdAhead(hsmTxnPrivObject_t *txn, const TxnBlock *slot, uint64_t size) {
    // Made at the first held file and kept for later batches until hsmTlDeleteTransaction frees
    // it.
    if (txn->ahead == nullptr) {
        txn->ahead = new (std::nothrow) TxnAhead;
        if (txn->ahead == nullptr)
            return false;
    }
    TxnAheadEntry e;
    if (!txnBlockWithOwnSpec(slot, &e.block))
        return false;
    e.size = size;
    try {
        txn->ahead->entries.push_back(e);
    } catch (...) {
        // The list did not take the entry, so its own file spec is still ours to free. After a
        // successful push the list owns it.
        fmDeleteFileSpec(e.block.fileSpec);
        return false;
    }
    // The age of a batch counts from its first file; later files do not restart the clock.
    if (txn->ahead->entries.size() == 1)
        txn->ahead->firstAtMs = stubQueueClockMs();
    txn->ahead->bytes += size;
    txn->ahead->taken++;
    return true;
}

// Sends the held files: prepared together, then each alone in its own
// server transaction, in the order held.  0, or the error of a send (the
// run aborted and its end reported, as by sendFirst: the files not sent
// yet are given up with it).
int sendAhead(hsmTxnPrivObject_t *txn) {
    if (aheadEmpty(txn))
        return 0;
    // The batch points into the held entries themselves, so the joint preparation must finish
    // before the loop below starts removing them.
    std::vector<TxnBlock *> batch;
    try {
        for (TxnAheadEntry &e : txn->ahead->entries)
            if (txnPreparableTogether(&e.block))
                batch.push_back(&e.block);
    } catch (...) {
        batch.clear(); // memory short: each prepares at its own start
    }
    txnPrepareTogether(txn, batch);
    while (!aheadEmpty(txn)) {
        // The entry is copied out and removed before its send. If that send fails, the abort's
        // txnAheadDrop then meets only the files not yet begun, and not a file spec already freed
        // here.
        TxnAheadEntry e = txn->ahead->entries.front();
        txn->ahead->entries.pop_front();
        txn->ahead->bytes -= e.size;
        txn->ahead->begun++;
        TxnBlock *item = &txn->items[txn->itemCount];
        *item = e.block;
        // Slots hold file specs from the pool, so the held copy is duplicated there and then
        // freed, whether or not the duplication worked.
        item->fileSpec = fmMPCopyFileSpec(txn->pool, e.block.fileSpec);
        fmDeleteFileSpec(e.block.fileSpec);
        if (item->fileSpec == nullptr) {
            // The item is not yet counted, so the loop in hsmTlAbort would pass it by; it is
            // reported as failed here instead.
            if (txn->migrCallback != nullptr)
                txn->migrCallback(TL_FAILED, item, txn->userData);
            hsmTlAbort(txn);
            reportEnd(txn, TL_RC_NO_MEMORY);
            return TL_RC_NO_MEMORY;
        }
        txn->queuedBytes += e.size;
        txn->itemCount++;
        int rc = sendFirst(txn, 21213);
        if (rc != 0)
            return rc;
        // Raised only after a successful send, while begun goes up before it. A file whose send
        // failed stays counted in begun but not in done.
        txn->ahead->done++;
    }
    return 0;
}

// Whether the held files go now: a batch's worth, the byte limit, or the
// oldest held long enough.
bool aheadDue(const hsmTxnPrivObject_t *txn) {
    if (aheadEmpty(txn))
        return false;
    const TxnAhead &a = *txn->ahead;
    return a.entries.size() >= TL_AHEAD_FILES ||
           (txn->byteLimit != 0 && a.bytes >= txn->byteLimit) ||
           stubQueueClockMs() - a.firstAtMs >= TL_AHEAD_MS;
}

} // namespace

hsmTxnPrivObject_t *hsmTlNewTransaction(Sess_o *session, hsmTlCallback_t progressCallback,
                                         int sparseTreeFlag, void *userData) {
    auto *txn = static_cast<hsmTxnPrivObject_t *>(VUD_MALLOC(sizeof(hsmTxnPrivObject_t)));
    if (txn == nullptr)
        return nullptr;
    // Zeroing also makes the pointers null, which lets hsmTlDeleteTransaction take apart a
    // half-built object. The pool handles need -1 below, because that is the value tested for no
    // pool.
    memset(txn, 0, sizeof *txn);
    txn->session = session;
    txn->progressCallback = progressCallback;
    txn->userData = userData;
    txn->txnType = 1;
    txn->pool = -1;
    txn->treePool = -1;
    txn->mediaWaitState = TL_MEDIA_WAIT_INITIAL;
    txn->smallestObject = kSmallestStart;
    txn->largestObject = 0;
    txn->sparseTree = sparseTreeFlag;
    const int compression = optionsP != nullptr ? optionsP->compression : 0;
    hsmTlSetCompressStates(txn, compression, optionsP != nullptr ? optionsP->compressalways : 0);
    int extended = 0;
    // These session values must be read before the confirm settings are created, as confirmValue
    // and extended are passed to them. Without a session both stay 0.
    if (session != nullptr) {
        if (session->sessTestFuncMap(kFuncEnhancedTxn)) {
            txn->enhancedBegin = 1;
            txn->confirmValue = session->sessGetUint32(42);
            cliType_t type = ctCLBackup;
            if (optionsP != nullptr)
                optionsP->optGetClientType(&type);
            // Off for a space management client. With no options object the type stays ctCLBackup,
            // which turns it on.
            txn->groupedMediaRetry = type == ctCLSpaceMGT ? 0 : 1;
        }
        extended = session->sessGetBool(40);
    }
    txn->confirms = dsCreateConfirmSettings(compression, txn->confirmValue, extended, nullptr);
    txn->idObject = new_idObject();
    if (txn->confirms == nullptr || txn->idObject == nullptr) {
        hsmTlDeleteTransaction(txn);
        return nullptr;
    }
    dsSetupConfirmThresholds(txn->confirms);
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20220, sparseTreeFlag);
    return txn;
}

// Replaces the slot list and goes back to one group, so hsmTlRegStubsAhead has to come after this
// call. The item count is not touched, so the list should hold no queued objects at this point.
int hsmTlInitialzeEx(hsmTxnPrivObject_t *txn, uint32_t byteLimit, uint16_t groupMaximum,
                     uint8_t mode) {
    if (txn == nullptr || groupMaximum == 0)
        return 109;
    txn->byteLimit = byteLimit;
    txn->groupMaximum = groupMaximum;
    txn->mode = mode;
    if (txn->items != nullptr)
        VUD_FREE(txn->items);
    txn->items = static_cast<TxnBlock *>(VUD_CALLOC(groupMaximum, sizeof(TxnBlock)));
    txn->groupsHeld = 1;
    return txn->items == nullptr ? TL_RC_NO_MEMORY : 0;
}

void hsmTlSetTxnType(hsmTxnPrivObject_t *txn, int type) {
    if (txn != nullptr)
        txn->txnType = static_cast<uint8_t>(type);
}

// Needs hsmTlInit first, for the pool, and the transaction type already set: for another type it
// returns 0 without storing the callback. hsmTlEnd and hsmTlAbort clear the callback, so each new
// run registers it again.
int hsmTlRegMigrCB(hsmTxnPrivObject_t *txn, hsmTlCallback_t migrCallback) {
    if (txn == nullptr || txn->pool == -1)
        return TL_RC_NO_MEMORY;
    if (txn->txnType == TL_TYPE_SPACE_MGMT)
        txn->migrCallback = migrCallback;
    return 0;
}

void hsmTlRegStubRecordsPass(hsmTxnPrivObject_t *txn) {
    if (txn != nullptr)
        txn->stubRecordsPass = 1;
}

void hsmTlRegPrepareMany(hsmTxnPrivObject_t *txn) {
    if (txn != nullptr)
        txn->prepareManyPass = 1;
}

void hsmTlRegStubsAhead(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr)
        return;
    txn->stubsAhead = 1;
    // Room for a second group behind the first (an empty list only; where
    // memory or the count does not allow it, one group as before).
    if (txn->items == nullptr || txn->itemCount != 0 || txn->groupsHeld == 2 ||
        2u * txn->groupMaximum > UINT16_MAX)
        return;
    auto *both = static_cast<TxnBlock *>(VUD_CALLOC(2u * txn->groupMaximum, sizeof(TxnBlock)));
    if (both == nullptr)
        return;
    // The old list is freed only once the new one exists, so a failed allocation leaves the
    // transaction usable.
    VUD_FREE(txn->items);
    txn->items = both;
    txn->groupsHeld = 2;
}

int hsmTlInit(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr)
        return 109;
    // The old pool takes the file specs of queued slots with it, so the counts go to zero together
    // with it.
    hsmTlDestroyMP(txn);
    txn->itemCount = 0;
    txn->extraCount = 0;
    txn->queuedBytes = 0;
    txn->secondGroupFrom = 0;
    txn->firstGroupBytes = 0;
    txn->serverTxnOpen = 0;
    txn->pool = VUDP_CREATE(kPoolKilobytes);
    // Any handle of 0 or below counts as failure and is stored as -1, the one value the other
    // methods check.
    if (txn->pool <= 0) {
        txn->pool = -1;
        return TL_RC_NO_MEMORY;
    }
    return 0;
}

// The return value speaks for the run, rcOut for this object. A return of 0 with a nonzero rcOut
// means the object was refused without being sent and the run goes on.
int hsmTlMigrObj(hsmTxnPrivObject_t *txn, uint16_t kind, fileSpec_t *fileSpec, Attrib *attrib,
                 uint8_t migrationKind, int *rcOut) {
    if (rcOut != nullptr)
        *rcOut = 0;
    if (txn == nullptr || fileSpec == nullptr || attrib == nullptr || txn->items == nullptr)
        return 109;
    if (txn->pool == -1)
        return TL_RC_NO_MEMORY;
    // Stub steps that waited long enough are made before the next file.
    if (txnStubQueueDue(txn, 0) == TL_RC_STOP) {
        hsmTlAbort(txn);
        reportEnd(txn, TL_RC_STOP);
        return TL_RC_STOP;
    }
    if (TR_TXN)
        txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 21212, nz(fileSpec->fs), nz(fileSpec->hl),
                       nz(fileSpec->ll), txn->itemCount,
                       attrib->mcP != nullptr ? nz(attrib->mcP->mcName) : "");

    // The files held ahead go before an object that is not held, and when
    // their batch is due.
    const bool hold = kind == TL_KIND_MIGRATE && holdsAhead(txn);
    if (!aheadEmpty(txn) && (!hold || aheadDue(txn))) {
        int rc = sendAhead(txn);
        if (rc != 0)
            return rc;
    }

    // Whether the queue goes out before this object joins it.
    uint64_t size = 0;
    bool sendNow = false;
    bool decided = false;
    if (kind == TL_KIND_MIGRATE) {
        // Only a file in migration state 0 adds its size; one in another state counts as 0 bytes
        // towards the limits.
        size = migState(attrib) == 0 ? fioApproxSize(attrib) : 0;
        if (groupedMigrate() == 0) {
            sendNow = txn->itemCount > 0;
            decided = sendNow;
        } else {
            // The limit is tested before the new file is added, so a group can exceed it by its
            // last file: with a limit of 100 and 90 queued, a file of 50 still joins, and the next
            // file triggers the send at 140.
            sendNow = txn->queuedBytes >= txn->byteLimit;
            decided = sendNow;
        }
    }
    if (!decided)
        sendNow = txn->itemCount >= txn->groupMaximum;
    // Grouped migration with the stub steps ahead: the files that would
    // start the next group are gathered behind this one in the same list,
    // and the list goes out once that second group is full too.
    if (kind == TL_KIND_MIGRATE && txn->groupsHeld == 2 && groupedMigrate() != 0) {
        // With a group maximum of 3 and no byte limit reached, the fourth file sets
        // secondGroupFrom to 3 and joins the list. The seventh finds 6 - 3 = 3 files in the second
        // group, and all six are sent before it is added.
        if (txn->secondGroupFrom == 0) {
            if (sendNow && txn->itemCount > 0) {
                sendNow = false;
                txn->secondGroupFrom = txn->itemCount;
                txn->firstGroupBytes = txn->queuedBytes;
            }
        } else {
            sendNow = txn->queuedBytes - txn->firstGroupBytes >= txn->byteLimit ||
                      txn->itemCount - txn->secondGroupFrom >= txn->groupMaximum;
        }
    }
    if (sendNow && txn->itemCount > 0) {
        int rc = sendFirst(txn, 21213);
        if (rc != 0)
            return rc;
    }

    // Filled after any send above, so that the file spec is copied into the pool now in use and
    // the slot index is current.
    int rc = fillSlot(txn, kind, fileSpec, attrib, migrationKind, size);
    if (rc != 0) {
        hsmTlAbort(txn);
        reportEnd(txn, TL_RC_NO_MEMORY);
        return TL_RC_NO_MEMORY;
    }
    TxnBlock *item = &txn->items[txn->itemCount];

    if (kind == TL_KIND_MIGRATE) {
        // Reasons to refuse a file without asking the server; the first that applies wins.
        int preset = 0;
        const S_mclass *mc = attrib->mcP;
        if (mc != nullptr && mc->smTechnique == 3) {
            preset = TL_RC_NO_SPACE_MGMT;
        } else if (migState(attrib) == 2 &&
                   attrib->dep.sizeKB * 1024 <= getFencePost(nz(fileSpec->fs))) {
            preset = TL_RC_ALREADY_MIGRATED;
        } else {
            const uint8_t verdict = attrib->bindInfo & ATTRIB_BIND_STATE_MASK;
            if (verdict == 0)
                preset = TL_RC_EXCLUDED;
            else if (verdict == 4)
                preset = TL_RC_EXCLUDED2;
        }
        if (preset != 0) {
            // Never sent: the slot is taken by the next object.  Its result
            // comes after those of the files held before it.
            if (!aheadEmpty(txn)) {
                // Their sends make the pool anew: the slot is filled again.
                rc = sendAhead(txn);
                if (rc != 0)
                    return rc;
                if (fillSlot(txn, kind, fileSpec, attrib, migrationKind, size) != 0) {
                    hsmTlAbort(txn);
                    reportEnd(txn, TL_RC_NO_MEMORY);
                    return TL_RC_NO_MEMORY;
                }
                item = &txn->items[txn->itemCount];
            }
            item->txnRc = preset;
            if (txn->progressCallback != nullptr) {
                int answer = txn->progressCallback(TL_FAILED, item, txn->userData);
                // Any other answer stops the run. It goes back to the caller as the return value,
                // and no end record is sent.
                if (answer != TL_RC_CONTINUE) {
                    hsmTlAbort(txn);
                    TRACE(TR_TXN, "hsmTlMigrObj: Callback returned %d\n", answer);
                    return answer;
                }
            }
            if (rcOut != nullptr)
                *rcOut = preset;
            return 0;
        }
    }

    if (hold) {
        // The entry keeps its own copy, so the item count stays as it is and the slot is free for
        // the next object.
        if (!holdAhead(txn, item, size)) {
            hsmTlAbort(txn);
            reportEnd(txn, TL_RC_NO_MEMORY);
            return TL_RC_NO_MEMORY;
        }
        // Asked again because this file may have completed the batch; otherwise a full batch would
        // wait for the next call.
        if (aheadDue(txn)) {
            rc = sendAhead(txn);
            if (rc != 0)
                return rc;
        }
        if (rcOut != nullptr)
            *rcOut = 0;
        return 0;
    }
    txn->queuedBytes += size;
    txn->itemCount++;
    // Without grouping a file that is not held goes out at once, so the queue does not gather
    // several files to migrate.
    if (kind == TL_KIND_MIGRATE && groupedMigrate() == 0) {
        rc = sendFirst(txn, 21213);
        if (rc != 0)
            return rc;
    }
    if (rcOut != nullptr)
        *rcOut = 0;
    return 0;
}

uint64_t hsmTlHeldBytes(const hsmTxnPrivObject_t *txn) {
    return txn == nullptr || aheadEmpty(txn) ? 0 : txn->ahead->bytes;
}

unsigned hsmTlHeldFiles(const hsmTxnPrivObject_t *txn) {
    return txn == nullptr || aheadEmpty(txn) ? 0
                                             : static_cast<unsigned>(txn->ahead->entries.size());
}

// The three result pointers must be valid, as they are written without a check. All three get 0
// when no file was ever held.
void hsmTlHeldCounts(const hsmTxnPrivObject_t *txn, uint64_t *taken, uint64_t *begun,
                     uint64_t *done) {
    const TxnAhead *a = txn != nullptr ? txn->ahead : nullptr;
    *taken = a != nullptr ? a->taken : 0;
    *begun = a != nullptr ? a->begun : 0;
    *done = a != nullptr ? a->done : 0;
}

// The delete is only queued here; it goes out with a later send, flush or end. The attributes may
// be null, in which case the slot's stay zero.
int hsmTlMigrDel(hsmTxnPrivObject_t *txn, fileSpec_t *fileSpec, Attrib *attrib) {
    if (txn == nullptr || fileSpec == nullptr || txn->items == nullptr)
        return 109;
    if (txn->pool == -1)
        return TL_RC_NO_MEMORY;
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 21214, nz(fileSpec->fs), nz(fileSpec->hl),
                   nz(fileSpec->ll), txn->itemCount);
    // Files held earlier go first, which keeps the order in which the caller handed the objects
    // over.
    if (int rc = sendAhead(txn))
        return rc;
    if (txn->itemCount > 0 &&
        (txn->queuedBytes > txn->byteLimit || txn->itemCount >= txn->groupMaximum)) {
        int rc = sendFirst(txn, 21215);
        if (rc != 0)
            return rc;
    }
    if (fillSlot(txn, TL_KIND_MIGR_DELETE, fileSpec, attrib, 0, 0) != 0) {
        hsmTlAbort(txn);
        reportEnd(txn, TL_RC_NO_MEMORY);
        return TL_RC_NO_MEMORY;
    }
    txn->itemCount++;
    return 0;
}

int hsmTlFlush(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr)
        return 109;
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20233);
    // sendAhead has already aborted and reported the error, so it is only passed on; a second end
    // record would otherwise follow.
    if (int held = sendAhead(txn))
        return held;
    int rc = PrivFlush(txn);
    if (rc != 0) {
        hsmTlAbort(txn);
        txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20234, rc);
        reportEnd(txn, rc);
        return rc;
    }
    traceStatistics(txn);
    return 0;
}

// Unlike hsmTlFlush, this also drains the stub queue, destroys the pool and drops the migration
// callback, so another run has to begin with hsmTlInit.
int hsmTlEnd(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr)
        return 109;
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20233);
    destroyTrees(txn);
    if (int held = sendAhead(txn)) {
        resetAccounting(txn);
        return held;
    }
    int rc = PrivFlush(txn);
    // The stub steps that wait are made before the run's end is reported.
    if (hsmTlDrainStubQueue(txn) == TL_RC_STOP && rc == 0)
        rc = TL_RC_STOP;
    // A remembered reason 11 fails the run although the last flush returned 0. It must be read
    // before hsmTlAbort, which clears it.
    if (rc == 0 && txn->rememberedReason == 11)
        rc = 11;
    if (rc != 0) {
        hsmTlAbort(txn);
        txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20234, rc);
        reportEnd(txn, rc);
        resetAccounting(txn);
        return rc;
    }
    hsmTlDestroyMP(txn);
    // Has to come before the reset, which sets the totals it prints to zero.
    traceStatistics(txn);
    resetAccounting(txn);
    txn->migrCallback = nullptr;
    return 0;
}

// Sends no end record; callers add it with reportEnd where they want one. A repeated call finds no
// items, no pool and no open server transaction, so those steps do nothing.
void hsmTlAbort(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr)
        return;
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20222);
    // The queued files' transactions are committed: they are made stubs,
    // not abandoned with the items of the queue.
    hsmTlDrainStubQueue(txn);
    // The files held for their sends are given up with the queue.
    txnAheadDrop(txn);
    destroyTrees(txn);
    if (txn->txnType == TL_TYPE_SPACE_MGMT && txn->progressCallback != nullptr &&
        txn->migrCallback != nullptr && txn->items != nullptr) {
        // Every prepared file is abandoned; the callback knows the items
        // that hold no handle.
        for (unsigned i = 0; i < txn->itemCount; i++)
            txn->migrCallback(TL_FAILED, &txn->items[i], txn->userData);
    }
    // Must follow the callbacks above, which may read file specs that live in this pool.
    hsmTlDestroyMP(txn);
    resetAccounting(txn);
    txn->itemCount = 0;
    txn->extraCount = 0;
    txn->queuedBytes = 0;
    txn->migrCallback = nullptr;
    if (txn->serverTxnOpen) {
        uint8_t vote = 2;
        uint16_t reason = 3;
        // An error here is only traced and the flag is cleared regardless, so the end of the same
        // transaction is not tried twice.
        int rc = cuEndTxn(txn->session, &vote, &reason);
        TRACE(TR_CONFIRM, "hsmTlAbort(): cuEndTxn(): rc=%d .\n", rc);
        TRACE(TR_CONFIRM, "hsmTlAbort(): Number of cuConfirms this txn: %d .\n",
              dsGetNumberOfConfirmsDone(txn->confirms));
        if (rc != 0)
            txnTraceMsg((TR_TXN || TR_GENERAL), trSrcFile, __LINE__, 20257, rc);
        txn->serverTxnOpen = 0;
    }
}

// Queued items are not sent and an open server transaction is not ended here, so hsmTlEnd or
// hsmTlAbort belongs before it. It also accepts a partly built object, as hsmTlNewTransaction
// needs on failure.
void hsmTlDeleteTransaction(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr)
        return;
    txnStubQueueDelete(txn);
    txnAheadDrop(txn);
    // Created with new, so it needs delete to run its destructor; the transaction itself is plain
    // memory given back with VUD_FREE.
    delete txn->ahead;
    txn->ahead = nullptr;
    hsmTlDestroyMP(txn);
    destroyTrees(txn);
    if (txn->items != nullptr)
        VUD_FREE(txn->items);
    if (txn->confirms != nullptr)
        dsDestroyConfirmSettings(txn->confirms);
    if (txn->idObject != nullptr)
        delete_idObject(txn->idObject);
    VUD_FREE(txn);
}

void hsmTlSetCompressStates(hsmTxnPrivObject_t *txn, int compress, int compressAlways) {
    if (txn == nullptr)
        return;
    const uint8_t server = txn->session != nullptr ? txn->session->sessGetUint8(20) : 0;
    // The session's value 1 turns compression on whatever the option says, 3 leaves it to the
    // option, and any other value, or no session, turns it off. Slots already filled keep their
    // setting.
    txn->compressionState = (server == 1 || (server == 3 && compress != 0)) ? 2 : 0;
    txn->compressAlways = compressAlways;
}

// Every file spec in the slots becomes invalid with the pool. The -1 makes further calls do
// nothing.
void hsmTlDestroyMP(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr || txn->pool == -1)
        return;
    VUDP_DESTROY(txn->pool);
    txn->pool = -1;
}

Sess_o *hsmTlGetSessP(hsmTxnPrivObject_t *txn) { return txn != nullptr ? txn->session : nullptr; }

idObject_t *hsmTlGetIdObject(hsmTxnPrivObject_t *txn) {
    return txn != nullptr ? txn->idObject : nullptr;
}

// Gives the address of the field, so the caller can change the list head in place; it is valid as
// long as the transaction is.
void **hsmTlGetbmLL(hsmTxnPrivObject_t *txn) { return txn != nullptr ? &txn->bitmapList : nullptr; }

hsmTxnPrivObject_t *hsmTlSetSparseTree(hsmTxnPrivObject_t *txn, int flag) {
    if (txn != nullptr)
        txn->sparseTree = flag;
    return txn;
}

// Translates a session's reopen event into a progress code and returns the callback's answer.
// Without a callback, or for an unknown event, the answer is to continue.
int hsmTlHandleReopenCallBack(Sess_o * /*session*/, uint8_t event, void *data, char *text) {
    auto *txn = static_cast<hsmTxnPrivObject_t *>(data);
    if (txn == nullptr || txn->progressCallback == nullptr)
        return TL_RC_CONTINUE;
    int code;
    switch (event) {
    case 1:
        code = TL_REOPEN_START;
        break;
    case 2:
        code = TL_REOPEN_WAIT;
        break;
    case 3:
        code = TL_REOPEN_EXPIRED;
        break;
    case 4:
        code = TL_REOPEN_DONE;
        break;
    case 5:
        code = TL_REOPEN_GIVEN_UP;
        break;
    default:
        return TL_RC_CONTINUE;
    }
    // Lives on the stack, so the callback must not keep the pointer. Everything but the text is
    // zero, including the file spec.
    TxnBlock status;
    memset(&status, 0, sizeof status);
    status.txnReopenText = text;
    return txn->progressCallback(code, &status, txn->userData);
}

int hsmQuietHandleReopenCallBack(Sess_o *, uint8_t, void *, char *) { return TL_RC_CONTINUE; }

bool CheckTxnListCount(hsmTxnPrivObject_t *txn, const fileSpec_t *fileSpec) {
    if (txn == nullptr)
        return false;
    if (fileSpec != nullptr &&
        (fileSpec->systemObjectType == 2 || fileSpec->systemObjectType == 4))
        return txn->itemCount + txn->extraCount + 1 >= txn->groupMaximum;
    return txn->itemCount >= txn->groupMaximum;
}

// Returns 1 if the session's owner may handle the item and 0 if not. The cheap tests come first;
// the user name is looked up only when they do not settle it.
int AuthToBackup(hsmTxnPrivObject_t * /*txn*/, Sess_o *session, const TxnBlock *item) {
    if (session == nullptr || item == nullptr)
        return 0;
    const char *owner = session->sessGetString(8);
    if (owner == nullptr || owner[0] == 0)
        return 1;
    if (item->attrib.uid == static_cast<uint32_t>(getuid()))
        return 1;
    const uint16_t type = item->attrib.attrFlags & ATTRIB_FLAG_KIND_MASK;
    // Of the three bits in 0x38, the two in 0x28 must be set and 0x10 must be clear.
    if ((type == 7 || type == 4) && (item->attrib.attrFlags & 0x38) == 0x28)
        return 1;
    // Starts out empty, so a lookup that fills nothing in cannot match: the owner is known to be
    // non-empty by now.
    char name[256] = {};
    idObject_t *ids = new_idObject();
    if (ids != nullptr) {
        ids->idObjGetName(ids, item->attrib.uid, name, 0);
        delete_idObject(ids);
    }
    if (strcmp(name, owner) == 0)
        return 1;
    const fileSpec_t *spec = item->fileSpec;
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20273, spec ? nz(spec->fs) : "",
                   spec ? nz(spec->hl) : "", spec ? nz(spec->ll) : "");
    return 0;
}
