/*
 * Drives restore and retrieve work for a session, either through one restore object on the
 * caller's thread or, with multiSession set, through a monitor thread and consumer threads fed by
 * a queue. A request enters by addRequest, is wrapped in a queue entry and inserted in conQueue;
 * waitTillComplete runs the task status loop and returns the recorded error, if there is one. init
 * builds the services that threads receive as pointers in their arguments, so stopThreads has to
 * wait for those threads before ReleaseResources frees anything. ZolRestoreReqList separately
 * holds specifications in one list per request type.
 */
#include "restore/rest_mt_controller.h"

#include <cstring>
#include <new>

#include "fileio/corr_ctable.h"
#include "fileio/file_spec.h"
#include "fileio/fs_availability.h"
#include "foundation/guarded_memory.h"
#include "foundation/sorted_list.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "options/option_object.h"
#include "restore/rest_mt_threads.h"
#include "restore/restore_globals.h"
#include "restore/sys_objects.h"
#include "session/id_names.h"
#include "session/session_object.h"
#include "taskstatus/journal_client.h"
#include "taskstatus/snap_volume_list.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_status.h"
#include "transforms/delta_restore_list.h"
#include "transforms/key_ring.h"

static const char trSrcFile[] = __FILE_NAME__;

// A marker pointer, recognised by its value alone. It points at no heap block, so code that drains
// the consumer queue must compare against it before freeing an item.
void *const rest_deadb = reinterpret_cast<void *>(REST_DEATH_TOKEN_VALUE);

// ---------------------------------------------------------------------------
// ZolRestoreReqList

ZolRestoreReqList::~ZolRestoreReqList() {
    ReleaseResources();
}

// Creates only the lists that are still null, so a second call keeps the existing ones. If one
// allocation fails, every list is dropped, including those made by an earlier call, and 102 is
// returned.
int ZolRestoreReqList::init() {
    for (unsigned i = 0; i < REST_REQ_LIST_TYPES; i++) {
        if (lists[i] != nullptr)
            continue;
        lists[i] = new_LinkedList(nullptr, 0);
        if (lists[i] == nullptr) {
            ReleaseResources();
            return 102;
        }
    }
    return 0;
}

// Sets each slot to null after deleting its list, which lets the destructor run after a failed
// init and lets init build the lists again.
void ZolRestoreReqList::ReleaseResources() {
    for (auto &list : lists) {
        if (list != nullptr)
            delete_LinkedList(list);
        list = nullptr;
    }
}

int ZolRestoreReqList::GetRequestList(REQUEST_LIST_TYPE type, LinkedList_t **out) {
    // The cast to unsigned turns a negative type into a very large number, so this one comparison
    // rejects values on both sides of the range.
    if (static_cast<uint32_t>(type) >= REST_REQ_LIST_TYPES) {
        if (out != nullptr)
            *out = nullptr;
        return 131;
    }
    // The return code covers only the type. A valid type whose list was not created yields 0 with
    // a null list, which is why the callers below test the pointer as well.
    if (out != nullptr)
        *out = lists[type];
    return 0;
}

int ZolRestoreReqList::addRequestItem(RestoreSpec_t *spec, REQUEST_LIST_TYPE type) {
    LinkedList_t *list = nullptr;
    int rc = GetRequestList(type, &list);
    if (rc != 0)
        return rc;
    if (list == nullptr || llInsertAtBottom(list, spec) == nullptr)
        return 102;
    return 0;
}

// Null stands for a bad type, a list that was not created, and an index at which llGetItemAt finds
// no node; the caller cannot tell them apart.
RestoreSpec_t *ZolRestoreReqList::getRequestItem(unsigned index, REQUEST_LIST_TYPE type) {
    LinkedList_t *list = nullptr;
    if (GetRequestList(type, &list) != 0 || list == nullptr)
        return nullptr;
    llNode_t *node = llGetItemAt(list, index);
    if (node == nullptr)
        return nullptr;
    return static_cast<RestoreSpec_t *>(llGetData(list, node));
}

unsigned ZolRestoreReqList::getNumRequestItems(REQUEST_LIST_TYPE type) {
    LinkedList_t *list = nullptr;
    if (GetRequestList(type, &list) != 0 || list == nullptr)
        return 0;
    return llGetNumItems(list);
}

// Maps a function code to the list that holds its requests; several codes can share one. Codes 3,
// 6 and 15 give list 1, code 16 gives list 7, and a code without a case, such as 8, gives list 0.
// The results run up to 9, so REST_REQ_LIST_TYPES must be at least 10 for GetRequestList to accept
// them all.
REQUEST_LIST_TYPE ZolRestoreReqList::GetRequestListType(func_t func) {
    switch (func) {
    case 3:
    case 6:
    case 15:
        return static_cast<REQUEST_LIST_TYPE>(1);
    case 4:
        return static_cast<REQUEST_LIST_TYPE>(2);
    case 5:
        return static_cast<REQUEST_LIST_TYPE>(3);
    case 7:
        return static_cast<REQUEST_LIST_TYPE>(4);
    case 9:
    case 10:
        return static_cast<REQUEST_LIST_TYPE>(5);
    case 14:
        return static_cast<REQUEST_LIST_TYPE>(6);
    case 16:
        return static_cast<REQUEST_LIST_TYPE>(7);
    case 19:
    case 20:
        return static_cast<REQUEST_LIST_TYPE>(8);
    case 21:
        return static_cast<REQUEST_LIST_TYPE>(9);
    default:
        return static_cast<REQUEST_LIST_TYPE>(0);
    }
}

// ---------------------------------------------------------------------------
// ZolRestoreController

ZolRestoreController::ZolRestoreController() {
    dcSubPath[0] = '\0';
    // The mutexes and the condition last from constructor to destructor and are not part of
    // ReleaseResources, because reInit releases everything else and then goes on using the same
    // controller.
    psMutexInit(&volumeListMutex, nullptr, "restore volume list");
    psMutexInit(&rcLock, nullptr, "restore return code");
    psMutexInit(&copiesLock, nullptr, "restore specification copies");
    psMutexInit(&specLock, nullptr, "restore specification preparation");
    psMutexInit(&liveLock, nullptr, "restore threads");
    psCreateCondition(&liveCond);
}

// The order matters: threads end first, then the services they use are freed, and the mutexes go
// last because ReleaseResources still locks three of them.
ZolRestoreController::~ZolRestoreController() {
    stopThreads();
    ReleaseResources();
    psMutexDestroy(&volumeListMutex);
    psMutexDestroy(&rcLock);
    psMutexDestroy(&copiesLock);
    psMutexDestroy(&specLock);
    psMutexDestroy(&liveLock);
    psDestroyCondition(&liveCond);
}

// Asks the consumers to end and then waits for all threads. When the finished flag is already set,
// or there is no flag, no tokens are placed and only the wait remains.
void ZolRestoreController::stopThreads() {
    if (isRestCFinishedP != nullptr && finishedFlag() == 0) {
        noMoreRequests.store(1);
        if (numLock != nullptr && conQueue != nullptr) {
            // The count is copied under the lock and the lock is released before the pushes, so a
            // consumer that needs the counters is not held up by the queue calls.
            getNumLock();
            int consumers = numOfConsumers;
            freeNumLock();
            for (int i = 0; i < consumers; i++) {
                TRACE(TR_RESTORE, "Placing death token on Consumer Q.\n");
                // One token goes in for each counted consumer, so a count of 3 gives three tokens.
                conQueue->fifoQpush(conQueue, rest_deadb, 1);
            }
        }
    }
    // The queues, the counters and the shared services are freed only once
    // every thread that uses them has ended.
    waitForThreads();
}

void ZolRestoreController::Cleanup(void *controller) {
    delete static_cast<ZolRestoreController *>(controller);
}

// The flag is a plain int supplied by the caller of init, hence the atomic built-ins. The acquire
// load pairs with the release store in setFinishedFlag, so a thread that sees 1 also sees what was
// written before it. Without a flag the answer is 0, not finished.
int ZolRestoreController::finishedFlag() {
    return isRestCFinishedP != nullptr ? __atomic_load_n(isRestCFinishedP, __ATOMIC_ACQUIRE) : 0;
}

void ZolRestoreController::setFinishedFlag() {
    if (isRestCFinishedP != nullptr)
        __atomic_store_n(isRestCFinishedP, 1, __ATOMIC_RELEASE);
    // The wake follows the store, so a waitTillComplete loop woken by it finds the flag already
    // set.
    if (taskStatus != nullptr)
        taskStatus->ccPostWake();
}

// Counterpart of the increment in startThread, which also calls this when a thread could not be
// started. The signal is sent with the lock held, so waitForThreads cannot return and let the
// controller be destroyed between the decrement and the signal.
void ZolRestoreController::threadEnded() {
    psMutexLock(&liveLock, 1);
    liveThreads--;
    psSignalCondition(&liveCond);
    psMutexUnlock(&liveLock);
}

void ZolRestoreController::waitForThreads() {
    psMutexLock(&liveLock, 1);
    // The count is tested again after each wake, because every ending thread signals and a
    // condition wait may also return without a signal.
    while (liveThreads > 0) {
        TRACE(TR_RESTORE, "Waiting for %d restore thread(s) to end.\n", liveThreads);
        if (psWaitCondition(&liveCond, &liveLock) != 0)
            break;
    }
    psMutexUnlock(&liveLock);
}

void ZolRestoreController::setOutputObject(ZolStatusOutput *output, int consoleMode, int quietMode,
                                           int scheduleMode) {
    if (taskStatus != nullptr)
        taskStatus->ccSetOutputObject(output, consoleMode, quietMode, scheduleMode);
}

void ZolRestoreController::setQuietMode(int mode) {
    if (taskStatus != nullptr)
        taskStatus->ccSetQuietMode(mode);
}

int ZolRestoreController::getQuietMode() {
    return taskStatus != nullptr ? taskStatus->ccGetQuietMode() : 0;
}

unsigned ZolRestoreController::consumerStackSize() {
    // The option is scaled by 1024, so 256 becomes 262144. When it is not set, 0 is passed on to
    // the thread manager.
    return TEST_THREADSTACKSIZE.set ? static_cast<unsigned>(TEST_THREADSTACKSIZE.number) * 1024u
                                    : 0u;
}

// Builds the shared services, then splits by mode. With multiSession it starts the monitor and the
// first consumer and returns; otherwise it creates a tasklet and a restore object for the caller's
// thread. A missing parent session or missing options returns 102.
int ZolRestoreController::init(Sess_o *parent, Sess_o *first, Thread_o *mgr, int multiSession,
                               int *finishedP, cliFuncState_t funcState, rpType_t type,
                               corrSTable_t *serverFsTable) {
    parentSess = parent;
    firstSess = first;
    sessP = first;
    // The controller owns this block; ReleaseResources clears its password and frees it.
    cloneData = parent != nullptr ? parent->sessExtractCloneData() : nullptr;
    threadMgr = mgr != nullptr ? mgr : thrdAnchorManager();
    isRestCFinishedP = finishedP;
    rpType = type;

    if (rpType == 0 && firstSess != nullptr && firstSess->sessTestFuncMap(21))
        journalP = jnlSignon(nullptr);

    if (parentSess == nullptr || parentSess->options == nullptr)
        return 102;

    conQueue = newfifoObject();
    monQueue = newfifoObject();
    taskStatus = new (std::nothrow) ZolTaskStatus(parentSess, multiSession);
    numLock = pkCreateMutex();
    restGlobalData = new (std::nothrow) ZolRestoreGlobalData;
    if (restGlobalData != nullptr) {
        restGlobalData->replaceMode = 1;
        restGlobalData->overwriteMode = 0;
        restGlobalData->mountWaitMode = 1;
    }
    parentAttrList = new (std::nothrow) JyxcgLinkedList(nullptr);
    parentAttrMutex = pkCreateMutex();
    // The allocations above are checked together. ReleaseResources tests each pointer, so it can
    // clean up whichever of them succeeded.
    if (conQueue == nullptr || monQueue == nullptr || taskStatus == nullptr || numLock == nullptr ||
        restGlobalData == nullptr || parentAttrList == nullptr || parentAttrMutex == nullptr) {
        ReleaseResources();
        return 102;
    }

    requestListObj = new_RequestListObj();
    if (requestListObj == nullptr) {
        ReleaseResources();
        return 102;
    }
    int keyRc = 0;
    clientOptions *opts = parentSess->options;
    keyRing = new_keyRingObject(parentSess, opts->encryptkey, opts->runasservice, &keyRc);
    if (keyRing == nullptr) {
        ReleaseResources();
        return 102;
    }
    idObject = new_idObject();
    dcList = new_dcListObj();
    if (dcList == nullptr) {
        ReleaseResources();
        return 102;
    }
    clientFsTable = new_CorrCTable();
    if (clientFsTable == nullptr ||
        clientFsTable->ctGetTable(clientFsTable, 0xFFFF, nullptr, nullptr, nullptr, 0) != 0) {
        ReleaseResources();
        return 102;
    }
    systemObjects = new (std::nothrow) ZolSystemObjectList;
    if (systemObjects == nullptr) {
        ReleaseResources();
        return 102;
    }

    int rc = taskStatus->ccInitTaskStatus(funcState, serverFsTable, nullptr);

    maxRestoreSessions = 1;
    // The limit is the smaller of the client option and the server's value, and at least 1. An
    // option of 10 with a server value of 4 gives 4, and a server value of 0 gives 1. When
    // function 23 is not reported, the limit stays 1.
    if (parentSess->sessTestFuncMap(23)) {
        int limit = opts->resourceutilization;
        int server = parentSess->sessGetUint16(65);
        if (server < limit)
            limit = server;
        maxRestoreSessions = limit > 0 ? limit : 1;
    }
    TRACE(TR_RESTORE, "Max number of restore sessions set to: %d\n", maxRestoreSessions);

    if (multiSession) {
        // From here the multi-session path makes no tasklet or restore object in the controller.
        // Both the monitor and the first consumer are given firstSess.
        int startRc = startThread(callStartRestoreMonitor, "Restore Monitor", firstSess, 0);
        if (startRc != 0)
            return startRc;
        startRc = startThread(callStartRestoreConsumer, "1st Restore Consumer", firstSess,
                              consumerStackSize());
        return startRc;
    }

    // A task status failure skips the tasklet, which stays null, but the restore object is still
    // built and the failure code is returned at the end.
    if (rc == 0) {
        if (sessP == nullptr)
            return 131;
        tasklet = taskStatus->ccAddTasklet(sessP, 1);
        if (tasklet == nullptr)
            return 102;
    }
    // The tasklet is handed over with the status callback, and the services are attached below as
    // borrowed pointers. ReleaseResources therefore deletes this object before any of them.
    restObj = new_RestoreObj(sessP, rpType, ccRestStatusCallbackInterface, tasklet);
    if (restObj == nullptr)
        return 102;
    rmSetIdObj(restObj, idObject);
    rmSetDcListObj(restObj, dcList);
    rmSetDcSubPath(restObj, dcSubPath);
    rmSetKeyRingObj(restObj, keyRing);
    rmSetSystemObj(restObj, systemObjects);
    rmSetMonQueue(restObj, monQueue);
    rmSetRestCont(restObj, this);
    rmSetRestGlobalData(restObj, restGlobalData);
    rmSetReqListObj(restObj, requestListObj);
    return rc;
}

// Ends the current run and starts another on the same controller. The finished flag pointer passed
// here is ignored; the one given to the first init is kept and cleared.
int ZolRestoreController::reInit(Sess_o *parent, Sess_o *first, Thread_o *mgr, int multiSession,
                                 int * /*ignored*/, cliFuncState_t funcState, rpType_t type,
                                 corrSTable_t *serverFsTable) {
    int *finishedP = isRestCFinishedP;
    // Threads must end before the release, and the flags are cleared only afterwards, so no thread
    // of the old run can see the state of the new one.
    stopThreads();
    ReleaseResources();
    // A new run: its monitor sets the finished flag again.
    abortFlag.store(0);
    noMoreRequests.store(0);
    monitorStarted.store(0);
    consumerStarted.store(0);
    // No lock is taken for the counters: the threads have ended and ReleaseResources has already
    // destroyed numLock.
    numOfConsumers = 0;
    numWaitingConsumers = 0;
    if (finishedP != nullptr)
        __atomic_store_n(finishedP, 0, __ATOMIC_RELEASE);
    return init(parent, first, mgr, multiSession, finishedP, funcState, type, serverFsTable);
}

// Requires that no restore thread is running. Pointers are set to null once freed, so it can
// follow a failed init and can run again from the destructor. The restore object goes first
// because it holds pointers to most of what is freed after it.
void ZolRestoreController::ReleaseResources() {
    if (restObj != nullptr) {
        delete_RestoreObj(restObj);
        restObj = nullptr;
    }
    if (taskStatus != nullptr) {
        // The tasklet is deleted through the task status, so this has to come before the task
        // status itself is deleted.
        if (tasklet != nullptr)
            taskStatus->ccDeleteTasklet(tasklet);
        tasklet = nullptr;
        delete taskStatus;
        taskStatus = nullptr;
    }
    if (journalP != nullptr) {
        jnlClose(journalP);
        journalP = nullptr;
    }
    if (idObject != nullptr) {
        delete_idObject(idObject);
        idObject = nullptr;
    }
    if (dcList != nullptr) {
        delete_dcListObj(dcList);
        dcList = nullptr;
    }
    if (keyRing != nullptr) {
        delete_keyRingObject(keyRing);
        keyRing = nullptr;
    }
    if (conQueue != nullptr) {
        // Entries still queued are this controller's to free.
        void *item = nullptr;
        // The entry count is tested first, so fifoQFlushing is not called on an empty queue.
        while (conQueue->fifoQreturnNumEntries(conQueue) > 0 &&
               conQueue->fifoQFlushing(conQueue, &item) == 0) {
            // The death token is not heap memory and must be skipped. Only the queue entry is
            // freed; the specification it points at is not touched here.
            if (item != nullptr && item != rest_deadb)
                VUD_FREE(item);
            item = nullptr;
        }
        deletefifoObject(conQueue);
        conQueue = nullptr;
    }
    if (monQueue != nullptr) {
        void *item = nullptr;
        while (monQueue->fifoQreturnNumEntries(monQueue) > 0 &&
               monQueue->fifoQFlushing(monQueue, &item) == 0) {
            if (item != nullptr)
                VUD_FREE(item);
            item = nullptr;
        }
        deletefifoObject(monQueue);
        monQueue = nullptr;
    }
    if (requestListObj != nullptr) {
        delete_RequestListObj(requestListObj);
        requestListObj = nullptr;
    }
    if (systemObjects != nullptr) {
        delete systemObjects;
        systemObjects = nullptr;
    }
    if (restGlobalData != nullptr) {
        delete restGlobalData;
        restGlobalData = nullptr;
    }
    psMutexLock(&rcLock, 1);
    if (errorFileSpec != nullptr) {
        fmDeleteFileSpec(errorFileSpec);
        errorFileSpec = nullptr;
    }
    psMutexUnlock(&rcLock);
    if (cloneData != nullptr) {
        // The password is cleared before the block returns to the heap, since freeing does not
        // erase its contents.
        sessClearCloneDataPwd(cloneData);
        VUD_FREE(cloneData);
        cloneData = nullptr;
    }
    if (numLock != nullptr) {
        pkDestroyMutex(numLock);
        numLock = nullptr;
    }
    if (parentAttrMutex != nullptr) {
        pkDestroyMutex(parentAttrMutex);
        parentAttrMutex = nullptr;
    }
    if (parentAttrList != nullptr) {
        delete parentAttrList;
        parentAttrList = nullptr;
    }
    if (clientFsTable != nullptr) {
        delete_CorrCTable(clientFsTable);
        clientFsTable = nullptr;
    }
    // A snapshot list that the controller does not own is left alone, pointer included.
    if (snapList != nullptr && ownsSnapList) {
        freeSnapList(snapList, 1);
        snapList = nullptr;
    }
    psMutexLock(&copiesLock, 1);
    if (specCopies != nullptr) {
        for (llNode_t *n = llGetNextItem(specCopies, nullptr); n != nullptr;
             n = llGetNextItem(specCopies, n)) {
            // The copies are freed after both queues have been drained, so no queued entry
            // outlasts a copy it points at. The contents of each copy are destroyed before the
            // specification itself.
            auto *copy = static_cast<RestoreSpec_t *>(llGetData(specCopies, n));
            rmDestroyRestSpec(copy);
            delete_RestoreSpec(copy);
        }
        delete_LinkedList(specCopies);
        specCopies = nullptr;
    }
    psMutexUnlock(&copiesLock);
    psMutexLock(&volumeListMutex, 1);
    if (volumeList != nullptr) {
        delete_LinkedList(volumeList);
        volumeList = nullptr;
    }
    psMutexUnlock(&volumeListMutex);
}

// Wraps a specification in a heap entry that carries the list type derived from its function code.
// The entry stores the caller's pointer, so the specification must stay valid while it is queued.
// The entry belongs to the queue once inserted and is freed here if the insert fails.
int ZolRestoreController::queueSpec(RestoreSpec_t *spec, int bDone) {
    if (conQueue == nullptr)
        return 102;
    auto *entry = static_cast<restConQData_t *>(VUD_MALLOC(sizeof(restConQData_t)));
    if (entry == nullptr)
        return 102;
    entry->rlType = ZolRestoreReqList::GetRequestListType(spec->func);
    entry->rpType = rpType;
    entry->spec = spec;
    entry->bDone = bDone;
    entry->SSpec = 0;
    entry->bEndRequest = 0;
    entry->finishRc = 0;
    if (conQueue->fifoQinsert(conQueue, entry) != 0) {
        VUD_FREE(entry);
        return 102;
    }
    return 0;
}

// Queues an ordinary entry with a null specification and bDone set to 1. Unlike the death token it
// is heap memory, so a reader must check spec before using it and must free the entry.
int ZolRestoreController::queueDoneToken() {
    if (conQueue == nullptr)
        return 102;
    auto *entry = static_cast<restConQData_t *>(VUD_MALLOC(sizeof(restConQData_t)));
    if (entry == nullptr)
        return 102;
    entry->rlType = static_cast<REQUEST_LIST_TYPE>(0);
    entry->rpType = rpType;
    entry->spec = nullptr;
    entry->bDone = 1;
    entry->SSpec = 0;
    entry->bEndRequest = 0;
    entry->finishRc = 0;
    if (conQueue->fifoQinsert(conQueue, entry) != 0) {
        VUD_FREE(entry);
        return 102;
    }
    return 0;
}

// The token goes into the queue as it is, without an entry around it, so a reader has to compare
// the item with the token before treating it as a restConQData_t.
int ZolRestoreController::queueDeathToken(void *token) {
    if (conQueue == nullptr)
        return 102;
    return conQueue->fifoQinsert(conQueue, token) == 0 ? 0 : 102;
}

// A null specification is accepted only with bDone equal to 1, as the done token, which skips the
// limit below; with another bDone it returns 102.
int ZolRestoreController::addRequest(RestoreSpec_t *spec, int bDone) {
    if (spec == nullptr)
        return bDone == 1 ? queueDoneToken() : 102;
    // Holds the caller back while the queue is at REST_CONQ_LIMIT, running the status loop after
    // each delay so that messages are still handled. A nonzero result ends the waiting, and the
    // specification is then queued all the same.
    while (conQueue != nullptr && conQueue->fifoQreturnNumEntries(conQueue) >= REST_CONQ_LIMIT) {
        psThreadDelay(1000);
        if (waitTillComplete() != 0)
            break;
    }
    return queueSpec(spec, bDone);
}

// Serves two purposes. While requests may still come it runs the message loop with a local flag;
// once noMoreRequests is set it waits for the finished flag. Without a task status it just returns
// the recorded code.
int ZolRestoreController::waitTillComplete() {
    if (taskStatus == nullptr)
        return getRetCode();
    int rc = 0;
    if (noMoreRequests.load() == 0) {
        int once = 0;
        rc = taskStatus->ccMsgLoop(&once, 0);
    } else {
        // The loop of the task status, with the finished flag read as the
        // monitor writes it; the monitor wakes the loop when it sets it.
        rc = taskStatus->WaitUntilFinished([this] { return finishedFlag() != 0; });
    }
    // Lack of memory in the loop is returned at once, ahead of the recorded code and without final
    // statistics.
    if (rc == 102)
        return 102;
    // The final statistics need both conditions: the run has finished and no further request will
    // be added.
    if (finishedFlag() == 1 && noMoreRequests.load() == 1) {
        taskStatus->ccFinalStats();
        SwitchProcess(0);
        return getRetCode();
    }
    int ret = getRetCode();
    if (ret != 0)
        return ret;
    // A recorded error takes precedence over the loop's result, and 140 counts as success. With
    // nothing recorded, 140 returns 0; with 4 recorded, the same 140 returns 4.
    return rc == 140 ? 0 : rc;
}

// Fills a heap block with the controller's shared pointers and hands it to the new thread. The
// block is freed here only if the thread does not start.
int ZolRestoreController::startThread(int (*function)(void *), const char *name, Sess_o *sess,
                                      unsigned stackSize) {
    if (threadMgr == nullptr)
        return 131;
    auto *args = static_cast<restThreadArgs_t *>(VUD_MALLOC(sizeof(restThreadArgs_t)));
    if (args == nullptr)
        return 102;
    args->controller = this;
    args->threadMgr = threadMgr;
    args->parentSess = parentSess;
    args->sess = sess;
    args->cloneData = cloneData;
    args->conQueue = conQueue;
    args->monQueue = monQueue;
    args->isRestCFinishedP = isRestCFinishedP;
    args->idObject = idObject;
    args->journalP = journalP;
    args->maxRestoreSessions = maxRestoreSessions;
    // The thread is counted before it starts. It may run and call threadEnded before the start
    // call returns, and counting it afterwards would let waitForThreads see 0 while it is alive.
    psMutexLock(&liveLock, 1);
    liveThreads++;
    psMutexUnlock(&liveLock);
    int rc = threadMgr->thrd_BeginNamedThread(threadMgr, function, args, nullptr, name, stackSize);
    if (rc != 0) {
        VUD_FREE(args);
        // Takes back the count made above and signals anyone already waiting for it.
        threadEnded();
    }
    return rc;
}

int ZolRestoreController::newCPRequest(rCtype_t kind) {
    if (kind != RC_NEW_CONSUMER)
        return 0;
    // Unlike the first consumer, this one receives a null session in its arguments.
    startThread(callStartRestoreConsumer, "Res/Ret Consumer", nullptr, consumerStackSize());
    return 1;
}

// Hands a specification copy to the controller, which frees it in ReleaseResources. The list is
// made on first use. On 102 the copy is not in the list and stays with the caller.
int ZolRestoreController::keepSpecCopy(RestoreSpec_t *copy) {
    psMutexLock(&copiesLock, 1);
    if (specCopies == nullptr)
        specCopies = new_LinkedList(nullptr, 0);
    int rc = specCopies != nullptr && llInsertAtBottom(specCopies, copy) != nullptr ? 0 : 102;
    psMutexUnlock(&copiesLock);
    return rc;
}

// Guards the consumer counters. Each call needs a matching freeNumLock, and numLock exists only
// between init and ReleaseResources.
int ZolRestoreController::getNumLock() {
    return pkAcquireMutexNested(numLock);
}

int ZolRestoreController::freeNumLock() {
    return pkReleaseMutexNested(numLock);
}

// Adds delta to a counter and returns the new value, so a delta of 0 just reads it. With 2
// consumers, a delta of -1 returns 1. It takes no lock itself; the caller should hold getNumLock
// across the call and any decision based on the result.
int ZolRestoreController::changeReturnNum(rCtype_t kind, int delta) {
    if (kind == RC_NUM_CONSUMERS) {
        numOfConsumers += delta;
        return numOfConsumers;
    }
    if (kind == RC_NUM_WAITING) {
        numWaitingConsumers += delta;
        return numWaitingConsumers;
    }
    TRACE(TR_RESTORE, "changeReturnNum: invalid counter kind %d\n", (int)kind);
    return -1;
}

// Sets or reads one of the run's flags. The setters return 1 except RC_SET_FINISHED, which reads
// the flag back and so returns 0 when init was given no flag.
int ZolRestoreController::boolRequest(rCtype_t kind) {
    switch (kind) {
    case RC_SET_CONSUMER_STARTED:
        consumerStarted.store(1);
        return 1;
    case RC_GET_CONSUMER_STARTED:
        return consumerStarted.load();
    case RC_SET_MONITOR_STARTED:
        monitorStarted.store(1);
        return 1;
    case RC_GET_MONITOR_STARTED:
        return monitorStarted.load();
    case RC_SET_FINISHED:
        setFinishedFlag();
        return finishedFlag();
    case RC_GET_FINISHED:
        return finishedFlag();
    case RC_SET_ABORT:
        abortFlag.store(1);
        return 1;
    case RC_GET_ABORT:
        return abortFlag.load();
    case RC_SET_NO_MORE_REQUESTS:
        noMoreRequests.store(1);
        return 1;
    default:
        // Any kind without a case above is answered with the noMoreRequests flag, not with an
        // error.
        return noMoreRequests.load();
    }
}

void ZolRestoreController::abortProcessing() {
    int expected = 0;
    // The exchange lets one caller through; later calls do nothing until resetAbortProcessing
    // clears the flag.
    if (!abortFlag.compare_exchange_strong(expected, 1))
        return;
    if (taskStatus != nullptr)
        __atomic_store_n(&taskStatus->userAbort, 1, __ATOMIC_RELEASE);
}

void ZolRestoreController::resetAbortProcessing() {
    // userAbort is cleared before abortFlag. In the opposite order, an abort arriving between the
    // two stores would set userAbort to 1 and have it wiped out here.
    if (taskStatus != nullptr)
        __atomic_store_n(&taskStatus->userAbort, 0, __ATOMIC_RELEASE);
    abortFlag.store(0);
}

int ZolRestoreController::getRetCode() {
    psMutexLock(&rcLock, 1);
    int rc = retCode;
    psMutexUnlock(&rcLock);
    return rc;
}

void ZolRestoreController::setRetCode(int rc) {
    psMutexLock(&rcLock, 1);
    // The first error wins: after 4, a later 12 leaves 4 in place, and 0 never clears it.
    if (retCode == 0 && rc != 0)
        retCode = rc;
    psMutexUnlock(&rcLock);
}

// Records the first error together with the file it concerns. Only when the code is taken does the
// controller become owner of spec, replacing and deleting the one it held.
void ZolRestoreController::setRetCode(int rc, fileSpec_t *spec) {
    psMutexLock(&rcLock, 1);
    bool taken = retCode == 0 && rc != 0;
    if (taken) {
        retCode = rc;
        if (errorFileSpec != nullptr)
            fmDeleteFileSpec(errorFileSpec);
        errorFileSpec = spec;
    }
    psMutexUnlock(&rcLock);
    // A restore specification that is not taken stays the caller's.
}

// Overwrites the code whatever it was. Forcing 0 lets the next setRetCode record an error again;
// the stored file specification is not changed.
void ZolRestoreController::forceRetCode(int rc) {
    psMutexLock(&rcLock, 1);
    retCode = rc;
    psMutexUnlock(&rcLock);
}

// Creates an empty specification when no error file is recorded. The controller keeps ownership,
// so the caller must not delete the result, which stays valid only until setRetCode replaces it or
// ReleaseResources frees it.
fileSpec_t *ZolRestoreController::getErrorFileSpec() {
    psMutexLock(&rcLock, 1);
    if (errorFileSpec == nullptr)
        errorFileSpec = fmNewFileSpec("", "", "");
    fileSpec_t *spec = errorFileSpec;
    psMutexUnlock(&rcLock);
    return spec;
}

int ZolRestoreController::getRebootMsg() {
    psMutexLock(&rcLock, 1);
    int v = rebootMsg;
    psMutexUnlock(&rcLock);
    return v;
}

void ZolRestoreController::setRebootMsg(int msg) {
    psMutexLock(&rcLock, 1);
    rebootMsg = msg;
    psMutexUnlock(&rcLock);
}

unsigned ZolRestoreController::getRestartMsg() {
    psMutexLock(&rcLock, 1);
    unsigned v = restartMsg;
    psMutexUnlock(&rcLock);
    return v;
}

// Replaces the whole word instead of adding bits: setting 1 and then 2 leaves 2.
void ZolRestoreController::setRestartMsg(unsigned bits) {
    psMutexLock(&rcLock, 1);
    restartMsg = bits;
    psMutexUnlock(&rcLock);
}

// Translates a function code into the operation kind stored in the status block. Code 2 gives 4,
// code 9 gives 5, and a code without a case, such as 7, gives 33. It needs a task status that
// already has a status block, otherwise it returns 131.
int ZolRestoreController::updateType(uint8_t func) {
    if (taskStatus == nullptr || taskStatus->ccGetStatusBlock() == nullptr) {
        TRACE(TR_RESTORE, "updateType: no task status or statistics block\n");
        return 131;
    }
    cliFuncState_t kind;
    switch (func) {
    case 1:
        kind = 6;
        break;
    case 2:
        kind = 4;
        break;
    case 3:
        kind = 22;
        break;
    case 12:
        kind = 35;
        break;
    case 13:
        kind = 36;
        break;
    case 15:
        kind = 41;
        break;
    case 0:
    case 4:
    case 5:
    case 9:
    case 10:
    case 14:
    case 17:
    case 19:
    case 20:
        kind = 5;
        break;
    default: // 6, 7, 8, 11, 16, 18 and above 20
        kind = 33;
        break;
    }
    taskStatus->ccGetStatusBlock()->opKind = kind;
    return 0;
}

// Checks against the client file system table that init loaded, so init must have succeeded first.
int ZolRestoreController::checkDestinationFS(fileSpec_t *spec, int flag) {
    return fsCheckAvailability(spec, clientFsTable, 0xFFFF, flag);
}

// A volume entry begins with its volume name.
static const char *volumeNameOf(const snapVolEntry_t *entry) {
    // Reads the first bytes of the entry as a char pointer. This holds only while the name pointer
    // stays the first member of snapVolEntry_t.
    return *reinterpret_cast<char *const *>(entry);
}

// Adds a volume unless StriCmp finds its name in the list. A duplicate also returns 0, and the
// list keeps the entry it already had.
int ZolRestoreController::addVolumeListEntry(snapVolEntry_t *entry) {
    if (entry == nullptr) {
        TRACE(TR_RESTORE, "%s(): Invalid parmater.\n", "addVolumeListEntry");
        return 109;
    }
    // The lock covers both the search and the insert, so two threads cannot both miss a name and
    // add it twice.
    psMutexLock(&volumeListMutex, 1);
    if (volumeList == nullptr) {
        volumeList = new_LinkedList(nullptr, 0);
        if (volumeList == nullptr) {
            psMutexUnlock(&volumeListMutex);
            TRACE(TR_RESTORE, "%s(): No memory to allocae linked list.\n", "addVolumeListEntry");
            return 102;
        }
    }
    const char *name = volumeNameOf(entry);
    bool found = false;
    for (llNode_t *n = llGetNextItem(volumeList, nullptr); n != nullptr;
         n = llGetNextItem(volumeList, n)) {
        auto *have = static_cast<snapVolEntry_t *>(llGetData(volumeList, n));
        const char *haveName = volumeNameOf(have);
        // A null name matches nothing, so an entry without a name is added each time.
        if (name != nullptr && haveName != nullptr && StriCmp(haveName, name) == 0) {
            found = true;
            break;
        }
    }
    int rc = 0;
    if (found)
        TRACE(TR_RESTORE, "Entry already in list.\n");
    else if (llInsertAtBottom(volumeList, entry) == nullptr)
        rc = 102;
    psMutexUnlock(&volumeListMutex);
    return rc;
}

unsigned ZolRestoreController::getNumVolumeListEntries() {
    psMutexLock(&volumeListMutex, 1);
    // The list is made by the first addVolumeListEntry, so before that the count is 0.
    unsigned n = volumeList != nullptr ? llGetNumItems(volumeList) : 0;
    psMutexUnlock(&volumeListMutex);
    return n;
}
