/*
 * Finishes transactions after a consumer has handled them, and sends the special kinds that are
 * not plain object transfers. The send routines end an empty transaction at once, otherwise do
 * their work and pass the result to tlPostProcessTxnSpec, directly or through tlSpecialSendResult.
 * That function counts the transaction off its function's shared record under the record's mutex.
 * Whoever brings the count to zero after the last transaction was marked ends the snapshot,
 * updates the server's file space, handles the group leader, reports statistics and frees the
 * record. A transaction is freed with its post-processing, so it must not be used afterwards.
 */
#include "backup/post_process.h"

#include <cstring>
#include <string>

#include "backup/ba_controller.h"
#include "backup/backup_spec.h"
#include "backup/request_handler.h"
#include "backup/txn_consumer.h"
#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/fs_register.h"
#include "foundation/guarded_memory.h"
#include "messages/fs_info_block.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "messages/trace.h"
#include "snapshot/snap_take.h"
#include "platform/platform_functions.h"
#include "platform/threads.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "verbs/filespace_verbs.h"
#include "taskstatus/image_driver.h"
#include "taskstatus/remote_op_monitor.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"

static const char trSrcFile[] = __FILE_NAME__;

// The file space's last-incremental date, and the image date.
constexpr uint16_t FS_UPD_INCR_DATE = 16;
constexpr uint16_t FS_UPD_INCR_IMAGE_DATE = 256;
// The file space's information block.
constexpr uint16_t FS_UPD_INFO = 4;

// Request types without a final statistics report.
static bool noFinalStats(int32_t type) {
    // Type 33 is the one groupPostProcess gives the redriven group leader, so that extra pass
    // yields no second report.
    return type == 31 || type == 32 || type == 33 || type == 35;
}

// Results for which tlSpecialSendResult leaves the transaction unfinished and alive for its
// caller, instead of post-processing it.
bool tlIsHandOverResult(int rc) {
    return rc == 41 || rc == 254 || rc == 255 || rc == 257 || rc == 972 || rc == 973;
}

// 1 when the snapshot is to end as failed. 140 is the normal result of a finished send and counts
// as success: with the other arguments 0, rc 140 gives 0 and rc 125 gives 1.
int tlSnapshotFailureFlag(int snapDiffFailed, int incomplete, int funcRc, int rc) {
    if (snapDiffFailed != 0 || incomplete != 0 || funcRc != 0)
        return 1;
    return rc != 0 && rc != 140 ? 1 : 0;
}

int fsCreateSnapshotBackup(Sess_o *, backupSpec *) {
    return 0;
}

// Without a controller nothing can request an abort, so the answer is false.
static bool aborting(ZolBackupController *controller) {
    return controller != nullptr && controller->bacBoolRequest(BAC_ABORT) == 1;
}

// The task's status block shows objects that failed and were flagged: the
// function did not complete for the snapshot's sake.
static int functionIncomplete(ZolBackupController *controller) {
    if (controller == nullptr)
        return 0;
    ZolTaskStatus *task = controller->bacGetTaskObject();
    ZolStatusBlock *block = task != nullptr ? task->ccGetStatusBlock() : nullptr;
    if (block == nullptr)
        return 0;
    // The task's loop adds the workers' figures under its statistics mutex.
    if (task->statsMutex != nullptr)
        pkAcquireMutex(task->statsMutex);
    // Both counters must be nonzero: three failed objects with none flagged still give 0.
    int incomplete = block->objectsFailed != 0 && block->objectsFailedFlagged != 0 ? 1 : 0;
    if (task->statsMutex != nullptr)
        pkReleaseMutex(task->statsMutex);
    return incomplete;
}

// The server's file-space updates at the end of a function that ended well.
static void updateFileSpace(Sess_o *session, txnFuncSpecInfo_t *info) {
    fileSpec_t *spec = info->fileSpec;
    if (spec == nullptr)
        return;
    // The session may have been lost since the data was sent. If it cannot be restored the update
    // is skipped and traced, and the function's result is unchanged.
    int rc = CheckSession(session, SESS_NO_POLICY);
    if (rc != 0) {
        TRACE(TR_TXN, "tlPostProcessTxnSpec(): CheckSession rc = %d\n", rc);
        return;
    }
    if (info->fsUpdateTimes == 1) {
        // With reqWord11 set, one failed object is enough to hold the date back. With reqWord11 at
        // 0 the date moves even when failedObjects is 2.
        if (info->reqWord11 == 0 || info->failedObjects == 0) {
            rc = fsIncrDateUpdate(session, spec->fsID, spec->fs, FS_UPD_INCR_DATE, nullptr);
            TRACE(TR_TXN, "tlPostProcessTxnSpec(): last incremental date of '%s' rc %d\n",
                  spec->fs != nullptr ? spec->fs : "", rc);
        }
    } else if (tlIsImageFunction(info)) {
        TRACE(TR_TXN, "tlPostProcessTxnSpec(): Sending FSUPD_INCRIMAGEDATE\n");
        // Reached only when fsUpdateTimes is not 1, so a function updates one of the two dates at
        // most.
        rc = fsIncrDateUpdate(session, spec->fsID, spec->fs, FS_UPD_INCR_IMAGE_DATE, nullptr);
        if (rc != 0)
            TRACE(TR_TXN, "tlPostProcessTxnSpec(): image date update rc %d\n", rc);
    }
}

// The base snapshot of a snapshot-difference function goes to the server
// with the file space's information block (update kind 4), so that the
// next difference finds it there.  0, 109 without the file space's entry,
// or the update's failure.
static int updateSnapDiffBase(Sess_o *session, txnFuncSpecInfo_t *info) {
    fileSpec_t *spec = info->fileSpec;
    corrSTable_t *table = static_cast<corrSTable_t *>(info->fsTable);
    if (spec == nullptr || table == nullptr)
        return 109;
    int rc = CheckSession(session, SESS_NO_POLICY);
    if (rc != 0)
        return rc;
    char name[FSINFO_SNAPSHOT_NAME_OUT] = {};
    uint64_t timeStamp = 0;
    uint32_t bitMap = 0;
    unsigned char block[FSINFO_SERVER_LEN] = {};
    std::string fsName, fsType;
    // The table is locked just while the entry is read. What the update needs is copied to locals,
    // so the lock is not held during the server call.
    table->ctLockTable(table);
    _CorrSInfo *entry = table->ctFindItem(table, spec->fsID, nullptr);
    if (entry != nullptr) {
        psGetBaseSnapshotInfo(&entry->fsInfo, name, &timeStamp, &bitMap);
        // An entry without a base snapshot passes a null name rather than an empty string.
        fsSetFSInfo(block, entry->fsInfo.lastFSLetter, entry->fsInfo.fsType, 0, 0, 0, nullptr,
                    static_cast<unsigned char>(optionsP != nullptr ? optionsP->clientType : 0),
                    name[0] != '\0' ? name : nullptr, timeStamp, bitMap);
        // Copied as strings because the entry's pointers may change once the table is unlocked.
        fsName = entry->fsName != nullptr ? entry->fsName : "";
        fsType = entry->fsType != nullptr ? entry->fsType : "";
    }
    table->ctUnlockTable(table);
    // After the unlock the pointer is merely compared with null, not followed.
    if (entry == nullptr)
        return 109;
    rc = cuFSUpd(session, spec->fsID, FS_UPD_INFO, fsName.c_str(), fsType.c_str(), block,
                 static_cast<uint16_t>(sizeof block), nullptr, nullptr, nullptr, 0);
    TRACE(TR_TXN,
          "\ntlPostProcessTxnSpec(): Update fs with snapdiff info.\nrc:%d \tbase snapshot:%s "
          "\ttime:%llu \tfsInfoBitMap: %u\n",
          rc, name, static_cast<unsigned long long>(timeStamp), static_cast<unsigned>(bitMap));
    return rc;
}

// The backup group of the function: either done, or its leader is backed up
// again now that all members are in.
static void groupPostProcess(txnFuncSpecInfo_t *info, int incomplete,
                             ZolBackupController *controller) {
    fileSpec_t *spec = info->fileSpec;
    if (spec == nullptr)
        return;
    // Nothing is redriven for a function without a group, or for one with failures: a leader sent
    // now would stand for an incomplete group.
    if (info->groupLeaderSpec == nullptr || incomplete != 0 || info->failedObjects != 0) {
        TRACE(TR_TXN, "Setting PostProcessingComplete\n");
        spec->bPostProcessingComplete = 1;
        return;
    }
    if (info->groupOpened == 0) {
        TRACE(TR_TXN, "GroupPostProcess errors encountered\n");
        spec->bPostProcessingComplete = 1;
        return;
    }
    // The redrive needs the group's object id to address the leader and a controller to queue it;
    // lacking either, processing is just marked complete.
    if (info->masterGroupObjId == 0 || controller == nullptr) {
        TRACE(TR_TXN, "GroupPostProcess masterGroupObjId is zero\n");
        spec->bPostProcessingComplete = 1;
        return;
    }
    // A duplicate is needed because the function's record, with its leader specification, is freed
    // soon after this returns.
    fileSpec_t *leader = fmFileSpecDup(info->groupLeaderSpec);
    if (leader == nullptr) {
        spec->bPostProcessingComplete = 1;
        return;
    }
    // In a function whose specification carries this flag, tlPostProcessTxnSpec skips the
    // snapshot-ending and snapshot-difference steps, so they are not repeated for the leader.
    leader->bGroupPostProcess = 1;
    leader->groupLeaderId = info->masterGroupObjId;
    backupSpec redrive = baInitDefaultSpec(leader, 33);
    // The leader is sent with the management class and copy group recorded for the function, in
    // that order in destNumbers.
    redrive.mgmtClass = info->destNumbers[0];
    redrive.copyGroup = info->destNumbers[1];
    redrive.groupId = info->masterGroupObjId;
    redrive.fsID = info->groupFSID;
    redrive.isGroup = 1;
    redrive.groupLeaderSpec = leader;
    TRACE(TR_TXN, "GroupPostProcess redriving %s%s%s with %llu\n",
          leader->fs != nullptr ? leader->fs : "", leader->hl != nullptr ? leader->hl : "",
          leader->ll != nullptr ? leader->ll : "",
          static_cast<unsigned long long>(info->masterGroupObjId));
    // The controller's copy owns the file specification from here on.
    if (controller->bacRequestHandler(nullptr, &redrive) != 0)
        TRACE(TR_TXN, "GroupPostProcess: the leader could not be queued again\n");
}

static void finalStatistics(txnConsumerObject_t *consumer, txnFuncSpecInfo_t *info,
                            ZolBackupController *controller) {
    if (consumer == nullptr || consumer->callback == nullptr)
        return;
    txnStatusReport_t report{};
    // The status kind is 32 for an aborted run and 8 for a normal end; the other fields are filled
    // the same way for both.
    report.statusKind = aborting(controller) ? 32 : 8;
    report.statusValue = static_cast<uint32_t>(info->failedObjects);
    report.statusNumber = static_cast<uint32_t>(info->rc);
    report.statusCode = info->rc;
    report.statusFileSpec = info->fileSpec;
    report.statusNumber2 = static_cast<uint32_t>(info->prodFinished);
    report.statusFlag = 0; // no journal connection on this platform
    consumer->callback(TXN_CB_STATUS, &report, consumer->callbackData);
}

// Call once per transaction: each call lowers outstandingTxns by one. The work for the whole
// function is done by the call that finds itself last, and most of it outside the mutex.
void tlPostProcessTxnSpec(txnConsumerObject_t *consumer, txnSpec_t *txn, int rc,
                          ZolBackupController *controller) {
    TRACE(TR_TXN, "tlPostProcessTxnSpec(): Entering...\n");
    // A death token is a signal to a consumer and not work, so it is neither counted nor freed
    // here.
    if (txn == nullptr || baIsDeathToken(txn))
        return;
    txnFuncSpecInfo_t *info = txn->funcInfo;
    if (info == nullptr) {
        // A transaction of no function has nothing to finish; its memory
        // still goes.
        TRACE(TR_TXN, "Invalid func spec structure %p\n", static_cast<void *>(info));
        tlFreeTxnSpec(txn);
        return;
    }
    if (info->checkValue != FUNC_SPEC_INFO_CHECK) {
        // A damaged record is not touched, nor what it may still own.
        TRACE(TR_TXN, "Invalid func spec structure %p\n", static_cast<void *>(info));
        return;
    }
    Sess_o *session = consumer != nullptr ? consumer->session : nullptr;
    // Read before info->mutex is taken, so the statistics mutex and the function's mutex are not
    // held together.
    int incomplete = functionIncomplete(controller);
    TRACE(TR_TXN, "Txn Post Processing %x, counter is %d, rc is %d.\n",
          static_cast<unsigned>(txn->txnNumber), info->outstandingTxns, rc);

    bool last = false;
    uint32_t snapHandle = 0;
    int snapFailed = 0;
    // Guards the counter, the failure count and the function's rc, which the consumers finishing
    // transactions of the same function share.
    pkAcquireMutex(info->mutex);
    info->outstandingTxns--;
    // A transaction thrown away with objects in it: none of them reached the
    // server, each counts as failed.
    if (rc == 125 && txn->numItems > 0)
        info->failedObjects += static_cast<int32_t>(txn->numItems);
    // The zero count alone is not enough, since the producer may still be adding transactions.
    // With lastTxn set and two outstanding, the first call leaves 1 and is not last; the second
    // leaves 0 and is.
    last = info->lastTxn == 1 && info->outstandingTxns == 0;
    fileSpec_t *spec = info->fileSpec;
    if (last && (spec == nullptr || spec->bGroupPostProcess == 0)) {
        // The first argument is 0 because the snapshot-difference update has not run yet; its
        // failure is added to snapFailed further down. This transaction's rc is passed separately
        // as it is not yet in info->rc.
        int failureFlag = tlSnapshotFailureFlag(0, incomplete, info->rc, rc);
        if (info->snapshot != nullptr) {
            TRACE(TR_TXN,
                  "tlPostProcessTxnSpec(%lu): Calling baCleanUpSnapshot() for snapHandle '%lu'\n",
                  static_cast<unsigned long>(psThreadSelf()),
                  static_cast<unsigned long>(spec != nullptr ? spec->snapHandle : 0));
            if (spec != nullptr) {
                // Copied for use after the mutex is released. It stays 0 when the function has no
                // snapshot, and the cleanup is then not called.
                snapHandle = spec->snapHandle;
                snapFailed = failureFlag;
            }
        }
        if (info->vssObj != nullptr && failureFlag != 0)
            TRACE(TR_TXN, "tlPostProcessTxnSpec: vssAbortBackup()\n");
    }
    // The first failure is kept: results 0, 125 and 102 leave 125. 140 is not a failure and is not
    // recorded.
    if (info->rc == 0 && rc != 0 && rc != 140)
        info->rc = rc;
    // From here on info may be read only if last is set. Otherwise another consumer can finish the
    // final transaction and free the record at any moment, which is why the tests below check last
    // first.
    pkReleaseMutex(info->mutex);

    // A snapshot difference's new base goes to the server before its
    // snapshot ends; a failed update fails the snapshot's end too.
    if (last && info->requestType == BACK_TYPE_SNAPDIFF && info->rc == 0 && session != nullptr &&
        !aborting(controller) && info->fsTable != nullptr &&
        (spec == nullptr || spec->bGroupPostProcess == 0)) {
        int u = updateSnapDiffBase(session, info);
        if (u != 0) {
            TRACE(TR_TXN, "tlPostProcessTxnSpec(): snapshot-difference update rc %d\n", u);
            snapFailed = 1;
        }
    }
    // The function's snapshot ends outside the function's mutex: the stop
    // may wait for the snapshot's callback thread.
    if (last && snapHandle != 0)
        baCleanUpSnapshot(info->snapshot, snapHandle, snapFailed);
    if (last) {
        // The dates move only for a function with no recorded failure, on a live session and not
        // during an abort.
        if (info->rc == 0 && session != nullptr && !aborting(controller))
            updateFileSpace(session, info);
        if (consumer != nullptr)
            groupPostProcess(info, incomplete, controller);
        // A function with a group leader gives no final statistics here.
        if (consumer != nullptr && info->groupLeaderSpec == nullptr &&
            !noFinalStats(info->requestType))
            finalStatistics(consumer, info, controller);
        // One function fewer is in progress; this is done once per function, not once per
        // transaction.
        if (controller != nullptr)
            controller->bacChangeReturnNum(BAC_NUM_BA_SPECS, -1, nullptr);
        TRACE(TR_TXN, "Txn Post Processing deleting info Mutex.\n");
        // Must come after every step above, since they read the record and its file specification.
        tlFreeFuncSpecInfo(info);
    }
    // Done for each transaction, last or not.
    tlFreeTxnSpec(txn);
}

static void reportError(txnConsumerObject_t *consumer, int rc) {
    if (consumer == nullptr || consumer->callback == nullptr)
        return;
    txnErrorStatus_t status{0, 0, rc};
    consumer->callback(TXN_CB_FATAL, &status, consumer->callbackData);
}

int tlSpecialSendResult(txnConsumerObject_t *consumer, txnSpec_t *txn, TxnBlock *item, int rc,
                        ZolBackupController *controller) {
    if (txn == nullptr)
        return 109;
    if (tlIsHandOverResult(rc)) {
        // The code is left in the transaction for whoever handles it next; nothing is counted off
        // or freed on this path.
        txn->flushRc = rc;
        txn->reason = rc;
        // These three also turn client-side deduplication off: 255 clears the item's dedupEligible
        // as well, while 41, 254 and 972 leave both alone.
        if (rc == 255 || rc == 257 || rc == 973) {
            // The process's one switch: producers and consumers see it.
            tlSwitchClientDedupOff();
            if (item != nullptr)
                item->dedupEligible = 0;
        }
        return rc;
    }
    if (rc != 0)
        reportError(consumer, rc);
    tlPostProcessTxnSpec(consumer, txn, rc, controller);
    // The failure was already reported and recorded, so the caller gets 140, meaning the
    // transaction is finished. Only 101 is passed through, so that a user abort can still be seen.
    // The transaction is freed by now.
    return rc == 101 ? 101 : 140;
}

// An empty transaction has nothing to send: it only ends.
static bool endEmpty(txnConsumerObject_t *consumer, txnSpec_t *txn,
                     ZolBackupController *controller, const char *who) {
    // A count without an item array is treated as empty too, so callers may use items[0] once this
    // returns false.
    if (txn->numItems != 0 && txn->items != nullptr)
        return false;
    TRACE(TR_TXN, "%s() exit.  txnSpecP->txnListCount = 0\n", who);
    tlPostProcessTxnSpec(consumer, txn, 0, controller);
    return true;
}

int tlImageSend(txnConsumerObject_t *consumer, txnSpec_t *txn, ZolBackupController *controller) {
    if (consumer == nullptr || txn == nullptr)
        return 109;
    if (endEmpty(consumer, txn, controller, "tlImageSend"))
        return 140;
    // An image transaction is sent from its first item alone.
    TxnBlock *item = &txn->items[0];
    txnFuncSpecInfo_t *info = txn->funcInfo;
    int rc = 0;
    imageObject_t *img = new_ImageObject(consumer->session, &rc, 0, nullptr, 0);
    if (img == nullptr) {
        if (rc == 0)
            rc = 102;
        item->txnRc = rc;
        item->txnType = 33;
        if (info != nullptr)
            item->fileSpec = info->fileSpec;
        if (consumer->callback != nullptr)
            consumer->callback(TXN_CB_FAILED, item, consumer->callbackData);
        return rc;
    }
    // The specification is borrowed from the function, or from the item when the transaction has
    // no function record.
    img->volumeSpec = info != nullptr ? info->fileSpec : item->fileSpec;
    img->txnBlock = item;
    img->backupCallback = consumer->callback;
    img->cbData = consumer->callbackData;
    // The two areas may differ in size, so the smaller size is copied: neither the source is
    // overread nor the target overrun.
    if (info != nullptr)
        memcpy(img->imageInfo, &info->imgInfo,
               sizeof info->imgInfo < sizeof img->imageInfo ? sizeof info->imgInfo
                                                            : sizeof img->imageInfo);
    rc = imgSelective(img);
    // 143: the LAN-free path failed; once more over the LAN where the
    // platform has a LAN-free path at all.
    if (rc == 143 && psSupportsLanFree()) {
        img->lanFreeRetry = 1;
        rc = imgSelective(img);
    }
    img->volumeSpec = nullptr; // the function's, not the image object's
    delete_ImageObject(img);
    return tlSpecialSendResult(consumer, txn, item, rc, controller);
}

// The plug-in object of NAS and mail-server database transactions is handed
// over by the producer's request code; a transaction without one cannot be
// sent and ends as failed.
static int noPluginObject(txnConsumerObject_t *consumer, txnSpec_t *txn,
                          ZolBackupController *controller, const char *trace) {
    TRACE(TR_TXN, "%s", trace);
    // Reported before the post-processing, which frees the transaction and, if it is the last, the
    // function's record.
    reportError(consumer, 131);
    tlPostProcessTxnSpec(consumer, txn, 131, controller);
    // 0 tells the caller the transaction was dealt with; the failure itself, 131, travels through
    // the callback and the function's rc.
    return 0;
}

int tlNasSend(txnConsumerObject_t *consumer, txnSpec_t *txn, ZolBackupController *controller) {
    if (consumer == nullptr || txn == nullptr)
        return 109;
    if (endEmpty(consumer, txn, controller, "tlNasSend"))
        return 140;
    return noPluginObject(consumer, txn, controller,
                          "tlNasSend() Exit.  nasP passed from producer is NULL.\n");
}

int tlVelqSend(txnConsumerObject_t *consumer, txnSpec_t *txn, ZolBackupController *controller) {
    if (consumer == nullptr || txn == nullptr)
        return 109;
    if (endEmpty(consumer, txn, controller, "tlVelqSend"))
        return 140;
    return noPluginObject(consumer, txn, controller,
                          "tlVelqSend() Exit.  velqP passed from producer is NULL.\n");
}

int tlRz4Send(txnConsumerObject_t *consumer, txnSpec_t *txn, ZolBackupController *controller) {
    if (consumer == nullptr || txn == nullptr)
        return 109;
    // An empty transaction yields 140 and one with objects 0, though both are post-processed with
    // result 0.
    if (endEmpty(consumer, txn, controller, "tlRz4Send"))
        return 140;
    // The request code sent the objects already.
    tlPostProcessTxnSpec(consumer, txn, 0, controller);
    return 0;
}

// The virtual-machine backup of this platform: not supported.
static int vmBackupVM(Sess_o *, void *, txnConsumerObject_t *, TxnBlock *, txnFuncSpecInfo_t *) {
    // With this code tlSpecialSendResult reports the error, ends the transaction as failed and
    // returns 140.
    return 906;
}

int tlVMSend(txnConsumerObject_t *consumer, txnSpec_t *txn, ZolBackupController *controller) {
    if (consumer == nullptr || txn == nullptr)
        return 109;
    if (endEmpty(consumer, txn, controller, "tlVMSend"))
        return 140;
    TxnBlock *item = &txn->items[0];
    // Set before the attempt, so that the type is in place when the item is passed on.
    item->txnType = 42;
    txnFuncSpecInfo_t *info = txn->funcInfo;
    int rc = vmBackupVM(consumer->session, info != nullptr ? info->vmData : nullptr, consumer,
                        item, info);
    return tlSpecialSendResult(consumer, txn, item, rc, controller);
}

int tlMonProcSend(txnConsumerObject_t *consumer, txnSpec_t *txn,
                  ZolBackupController *controller) {
    if (consumer == nullptr || txn == nullptr)
        return 109;
    if (endEmpty(consumer, txn, controller, "tlMonProcSend"))
        return 140;
    TxnBlock *item = &txn->items[0];
    // Starts zeroed; the monitor gets the consumer's session and callback and works on the first
    // item.
    monProcSpec_t spec{};
    spec.session = consumer->session;
    spec.cbData = consumer->callbackData;
    spec.backupCallback = consumer->callback;
    spec.txnBlock = item;
    // Announces the item before monitorProcess runs, as that call does the whole work of the
    // transaction.
    if (consumer->callback != nullptr)
        consumer->callback(TXN_CB_SENDING, item, consumer->callbackData);
    int rc = monitorProcess(&spec);
    if (rc != 0) {
        TRACE(TR_TXN, "tlMonProcSend(): monitorProcess() failed.  rc = %d\n", rc);
        reportError(consumer, rc);
    }
    // Runs for success and failure alike; a nonzero rc reaches the function's record here, while
    // the caller gets 0.
    tlPostProcessTxnSpec(consumer, txn, rc, controller);
    return 0;
}
