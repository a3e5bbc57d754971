#include "restore/rest_mt_threads.h"

#include <new>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "restore/rest_dispatch_stub.h"
#include "session/session_object.h"
#include "session/session_check.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_status.h"

static const char trSrcFile[] = __FILE_NAME__;

// ---------------------------------------------------------------------------
// Thread functions

int callStartRestoreMonitor(void *a) {
    auto *args = static_cast<restThreadArgs_t *>(a);
    ZolRestoreController *ctrl = args->controller;
    auto *monitor = new (std::nothrow) ZolRestoreMonitor(args);
    VUD_FREE(args);
    if (monitor == nullptr) {
        ctrl->threadEnded();
        return 102;
    }
    int rc = monitor->Run();
    ZolRestoreMonitor::Cleanup(monitor);
    ctrl->threadEnded();
    return rc;
}

int callStartRestoreConsumer(void *a) {
    auto *args = static_cast<restThreadArgs_t *>(a);
    ZolRestoreController *ctrl = args->controller;
    auto *consumer = new (std::nothrow) ZolRestoreConsumer(args);
    if (consumer == nullptr) {
        VUD_FREE(args);
        ctrl->setRetCode(102);
        ctrl->abortProcessing();
        ctrl->threadEnded();
        return 102;
    }
    int rc = consumer->Run(args); // frees args
    ZolRestoreConsumer::Cleanup(consumer);
    ctrl->threadEnded();
    return rc;
}

// ---------------------------------------------------------------------------
// Monitor

ZolRestoreMonitor::ZolRestoreMonitor(restThreadArgs_t *args)
    : controller(args->controller), isRestCFinishedP(args->isRestCFinishedP),
      threadMgr(args->threadMgr), monQueue(args->monQueue), conQueue(args->conQueue),
      maxRestoreSessions(args->maxRestoreSessions) {}

ZolRestoreMonitor::~ZolRestoreMonitor() {
    TRACE(TR_RESTORE, "Setting isRestCFinishedP to true\n");
    controller->boolRequest(RC_SET_FINISHED);
}

void ZolRestoreMonitor::Cleanup(void *monitor) {
    delete static_cast<ZolRestoreMonitor *>(monitor);
}

int ZolRestoreMonitor::Run() {
    while (controller->boolRequest(RC_GET_CONSUMER_STARTED) == 0 &&
           controller->boolRequest(RC_GET_ABORT) == 0)
        psThreadDelay(1000);
    controller->boolRequest(RC_SET_MONITOR_STARTED);
    return Monitor();
}

int ZolRestoreMonitor::Monitor() {
    int seconds = 0;
    for (;;) {
        psThreadDelay(1000);
        int rc = 0;
        int queued = HandleQueue(&rc, &seconds);
        if (rc != 0) {
            controller->setRetCode(rc);
            controller->abortProcessing();
        }
        if (!queued) {
            // Idle consumers are retired once no more work can come: the
            // driver has queued its last request, or the task is aborting.
            // Tokens go out only when nothing else waits on the queue, so a
            // consumer counted as waiting that is about to take an entry is
            // not sent a token as well.
            if ((controller->boolRequest(RC_GET_NO_MORE_REQUESTS) != 0 ||
                 controller->boolRequest(RC_GET_ABORT) != 0) &&
                conQueue->fifoQreturnIndex0(conQueue) == nullptr) {
                controller->getNumLock();
                int waiting = controller->changeReturnNum(RC_NUM_WAITING, 0);
                controller->freeNumLock();
                for (int i = 0; i < waiting; i++)
                    conQueue->fifoQinsert(conQueue, rest_deadb);
            }
            controller->getNumLock();
            int alive = controller->changeReturnNum(RC_NUM_CONSUMERS, 0);
            controller->freeNumLock();
            if (alive <= 0) {
                if (monQueue->fifoQreturnIndex0(monQueue) == nullptr &&
                    conQueue->fifoQreturnIndex0(conQueue) == nullptr) {
                    TRACE(TR_RESTORE, "breaking out of monitor because no consumers left.\n");
                    return 0;
                }
                controller->newCPRequest(RC_NEW_CONSUMER);
            }
        }
        seconds++;
    }
}

void ZolRestoreMonitor::waitDelay(int seconds) {
    int delay = TEST_RESTORESESSDELAY.set ? TEST_RESTORESESSDELAY.number : 0;
    if (delay > seconds)
        psThreadDelay((delay - seconds) * 1000);
}

int ZolRestoreMonitor::HandleQueue(int *rc, int *seconds) {
    if (monQueue == nullptr || monQueue->fifoQreturnIndex0(monQueue) == nullptr)
        return 0;
    void *item = nullptr;
    int grc = monQueue->fifoQget(monQueue, &item);
    if (grc != 0 || item == nullptr) {
        *rc = grc;
        return 0;
    }
    auto *entry = static_cast<restMonQData_t *>(item);
    int queued = 0;

    controller->getNumLock();
    int alive = controller->changeReturnNum(RC_NUM_CONSUMERS, 0);
    controller->freeNumLock();
    lanPathSessions += entry->lanPath;
    lanFreePathSessions += entry->lanFreePath;

    if (entry->bEndRequest == 1) {
        numOfRequests--;
        if (entry->spec != nullptr && entry->spec->noQryRestore == 1)
            bNeedRequest = 1;
        if (finishRc <= 0) {
            finishRc = entry->retCode;
            if (entry->retCode < 0)
                bFirstRestObjInfo = 1;
        }
        if (bNeedRequest == 1 && numOfRequests <= 0) {
            if (alive <= 0)
                controller->newCPRequest(RC_NEW_CONSUMER);
            TRACE(TR_RESTORE, "HandleQueue: Queuing an EndRequest\n");
            queued = QueueEntry(rc, entry);
        } else {
            TRACE(TR_RESTORE,
                  "HandleQueue: dropping end request: bNeedRequest %d numOfRequests %d "
                  "retCode %d finishRc %d\n",
                  bNeedRequest, numOfRequests, entry->retCode, finishRc);
        }
    } else if (bFirstRestObjInfo == 1) {
        if (entry->lanFreeSession == 1) {
            waitDelay(*seconds);
            controller->newCPRequest(RC_NEW_CONSUMER);
            queued = QueueEntry(rc, entry);
            numOfRequests++;
            maxRestoreSessions++;
            *seconds = 0;
        } else {
            TRACE(TR_RESTORE, "Not queueing this RestObjectInfo verb because it's the first "
                              "one we've received\n");
        }
        bFirstRestObjInfo = 0;
    } else if (alive >= 0 && numOfRequests < maxRestoreSessions) {
        while ((lanPathSessions > 0 || lanFreePathSessions > 0) &&
               numOfRequests < maxRestoreSessions) {
            waitDelay(*seconds);
            controller->newCPRequest(RC_NEW_CONSUMER);
            if (QueueEntry(rc, entry) == 0)
                break;
            queued = 1;
            numOfRequests++;
            *seconds = 0;
            if (lanFreePathSessions > 0)
                lanFreePathSessions--;
            else
                lanPathSessions--;
        }
    } else {
        TRACE(TR_RESTORE, "HandleQueue: NOT adding RestObjInfo Spec into ConQueue:\n");
    }
    VUD_FREE(entry);
    return queued;
}

int ZolRestoreMonitor::QueueEntry(int *rc, restMonQData_t *entry) {
    auto *c = static_cast<restConQData_t *>(VUD_MALLOC(sizeof(restConQData_t)));
    if (c == nullptr) {
        *rc = 102;
        return 0;
    }
    c->rlType =
        ZolRestoreReqList::GetRequestListType(entry->spec != nullptr ? entry->spec->func : 0);
    // The restore object of an end report is a consumer's, which may have
    // ended since; only an offer's restore object is still working.
    c->rpType = entry->bEndRequest == 0 && entry->restObj != nullptr ? entry->restObj->rpType
                                                                     : controller->rpType;
    c->spec = entry->spec;
    c->bDone = 1;
    c->SSpec = 1;
    c->bEndRequest = entry->bEndRequest;
    c->finishRc = finishRc;
    if (conQueue->fifoQinsert(conQueue, c) != 0) {
        VUD_FREE(c);
        *rc = 102;
        return 0;
    }
    conQueue->fifoQpostConsumer(conQueue);
    return 1;
}

// ---------------------------------------------------------------------------
// Consumer

ZolRestoreConsumer::ZolRestoreConsumer(restThreadArgs_t *args)
    : controller(args->controller), sessP(args->sess), parentSessP(args->parentSess),
      cloneData(args->cloneData), conQueue(args->conQueue), journalP(args->journalP) {}

ZolRestoreConsumer::~ZolRestoreConsumer() {
    if (countedIn) {
        controller->getNumLock();
        controller->changeReturnNum(RC_NUM_CONSUMERS, -1);
        controller->freeNumLock();
    }
    if (tasklet != nullptr && controller->getTaskObject() != nullptr)
        controller->getTaskObject()->ccDeleteTasklet(tasklet);
    tasklet = nullptr;
    if (restObj != nullptr)
        delete_RestoreObj(restObj);
    restObj = nullptr;
    delete reqList;
    reqList = nullptr;
    if (copies != nullptr) {
        for (llNode_t *n = llGetNextItem(copies, nullptr); n != nullptr;
             n = llGetNextItem(copies, n))
            delete_RestoreSpec(static_cast<RestoreSpec_t *>(llGetData(copies, n)));
        delete_LinkedList(copies);
    }
    if (bCleanSession && sessP != nullptr)
        delete_SessionObject(sessP);
}

void ZolRestoreConsumer::Cleanup(void *consumer) {
    delete static_cast<ZolRestoreConsumer *>(consumer);
}

int ZolRestoreConsumer::Run(restThreadArgs_t *args) {
    controller->getNumLock();
    controller->changeReturnNum(RC_NUM_CONSUMERS, 1);
    countedIn = 1;
    controller->freeNumLock();
    controller->boolRequest(RC_SET_CONSUMER_STARTED);

    reqList = new (std::nothrow) ZolRestoreReqList;
    int rc = reqList != nullptr ? reqList->init() : 102;
    copies = new_LinkedList(nullptr, 0);
    if (rc == 0 && copies == nullptr)
        rc = 102;
    VUD_FREE(args);
    if (rc != 0) {
        // Counted out by the destructor, so the monitor does not wait for it.
        controller->setRetCode(rc);
        controller->abortProcessing();
        return rc;
    }
    rc = HandleQueue();
    if (tasklet != nullptr && controller->getTaskObject() != nullptr)
        controller->getTaskObject()->ccDeleteTasklet(tasklet);
    tasklet = nullptr;
    bFinished = 1;
    return rc;
}

int ZolRestoreConsumer::HandleQueue() {
    int collected = 0;
    bool sessionReady = false;
    int rc = 0;
    for (;;) {
        controller->getNumLock();
        controller->changeReturnNum(RC_NUM_WAITING, 1);
        controller->freeNumLock();
        void *item = nullptr;
        int grc = conQueue->fifoQget(conQueue, &item);
        controller->getNumLock();
        controller->changeReturnNum(RC_NUM_WAITING, -1);
        controller->freeNumLock();
        if (grc != 0) {
            rc = grc;
            break;
        }
        if (item == rest_deadb) {
            TRACE(TR_RESTORE,
                  "HandleQueue: Consumer (%p) recvd DEATHTOKEN - thrd signaled to shutdown.\n",
                  (void *)this);
            rc = 0;
            break;
        }
        if (item == nullptr)
            continue;
        auto *entry = static_cast<restConQData_t *>(item);
        if (controller->boolRequest(RC_GET_ABORT) != 0) {
            // The task is being aborted: no new work is started.
            VUD_FREE(entry);
            continue;
        }

        RestoreSpec_t *spec = entry->spec;
        bool collect = false;
        int frc = 0;
        if (spec != nullptr) {
            if (entry->SSpec == 1) {
                RestoreSpec_t *copy = new_RestoreSpec(spec->memPool);
                if (copy == nullptr || CopyRestSpec(copy, spec) != 0 ||
                    llInsertAtBottom(copies, copy) == nullptr) {
                    if (copy != nullptr)
                        delete_RestoreSpec(copy);
                    frc = 102;
                } else {
                    copy->subRequest = 1;
                    copy->processLAN = 0;
                    spec = copy;
                    subSpec = copy;
                }
            }
            rpType = entry->rpType;
            rlType = entry->rlType;
            collect = true;
        } else {
            unsigned n = reqList->getNumRequestItems(rlType);
            spec = n > 0 ? reqList->getRequestItem(n - 1, rlType) : nullptr;
        }
        if (frc == 0 && !sessionReady) {
            frc = SetupSession();
            sessionReady = frc == 0;
        }
        while (frc == 0 && restObj == nullptr)
            frc = SetupRestObj();
        if (frc == 0 && collect) {
            // Every consumer hands on the same journal connection.
            if (spec->journalHandle != journalP)
                spec->journalHandle = journalP;
            frc = reqList->addRequestItem(spec, rlType);
            if (frc == 0)
                collected++;
        }
        if (frc != 0) {
            HandleEndRequest(restObj, spec, 102, entry->bEndRequest);
            VUD_FREE(entry);
            controller->setRetCode(frc);
            controller->abortProcessing();
            return frc;
        }

        if (entry->bDone == 1 && spec != nullptr && collected > 0) {
            if (controller->fileCopyReport == 1)
                controller->fileCopyReport = 2;
            if (sessP != nullptr)
                sessP->sessLock(GETLOCK);
            rc = ProcessRequest(restObj, spec, entry->bEndRequest, entry->finishRc, collected);
            if (sessP != nullptr)
                sessP->sessLock(FREELOCK);
            if (rc == 5 && spec->noQryRestore) {
                TRACE(TR_RESTORE, "HandleQueue: changing rc from %d to RC_OK\n", rc);
                rc = 0;
            }
            // The end report names the driver's restore specification, which lives
            // until the task ends, never this consumer's copy of it.
            reportSpec = entry->spec;
            int erc = HandleEndRequest(restObj, spec, rc, entry->bEndRequest);
            reportSpec = nullptr;
            if (rc == 0)
                rc = erc;
        }
        VUD_FREE(entry);
        if (rc != 0) {
            controller->setRetCode(rc);
            controller->abortProcessing();
            TRACE(TR_RESTORE, "HandleQueue: Leaving Consumer with rc: %d\n", rc);
            break;
        }
    }
    return rc;
}

int ZolRestoreConsumer::SetupSession() {
    controller->getNumLock();
    int alive = controller->changeReturnNum(RC_NUM_CONSUMERS, 0);
    controller->freeNumLock();
    Sess_o *session = nullptr;
    if (controller->getVSSessP() != nullptr) {
        sessP = controller->getVSSessP();
        bCleanSession = 0;
        TRACE(TR_RESTORE, "Session is VirtServ Session. Setup complete.\n");
        session = sessP;
    } else if (sessP != nullptr) {
        if (sessP->sessRequestToShare() != 0) {
            sessP = nullptr;
            bCleanSession = 0;
            return -1;
        }
        bCleanSession = 1;
        session = sessP;
    } else {
        Sess_o *fresh =
            new_SessionObject(parentSessP != nullptr ? parentSessP->options : nullptr, 1);
        if (fresh == nullptr) {
            TRACE(TR_RESTORE, "SetupSession: Unable to create new session - RC_NO_MEMORY.\n");
            return 102;
        }
        if (cloneData != nullptr)
            fresh->sessCopyCloneData(cloneData);
        fresh->sessSetBool(58, 1);
        sessP = fresh;
        bCleanSession = 1;
        int src = CheckSession(fresh, SESS_NO_POLICY);
        if (src != 0) {
            if (alive > 1) {
                TRACE(TR_RESTORE,
                      "SetupSession: Other consumer(s) living - this thread is exiting.\n");
                return src;
            }
            if (parentSessP == nullptr || parentSessP->sessRequestToShare() != 0) {
                TRACE(TR_RESTORE, "SetupSession: Request to share failed.\n");
                return -1;
            }
            delete_SessionObject(fresh);
            sessP = parentSessP;
            TRACE(TR_RESTORE, "SetupSession: Request to share was successful. Setup complete.\n");
        }
        session = sessP;
    }
    ZolTaskStatus *task = controller->getTaskObject();
    tasklet = task != nullptr ? task->ccAddTasklet(session, 1) : nullptr;
    return tasklet != nullptr ? 0 : 102;
}

int ZolRestoreConsumer::SetupRestObj() {
    restObj = new_RestoreObj(sessP, rpType, ccRestStatusCallbackInterface, tasklet);
    if (restObj == nullptr)
        return 102;
    rmSetIdObj(restObj, controller->idObject);
    rmSetDcListObj(restObj, controller->dcList);
    rmSetDcSubPath(restObj, controller->dcSubPath);
    rmSetKeyRingObj(restObj, controller->keyRing);
    rmSetSystemObj(restObj, controller->systemObjects);
    rmSetParentAttr(restObj, controller->parentAttrList, controller->parentAttrMutex);
    rmSetMonQueue(restObj, controller->getMonQueue());
    rmSetRestGlobalData(restObj, controller->getRestGlobalDataObject());
    rmSetRestCont(restObj, controller);
    return 0;
}

int ZolRestoreConsumer::CopyRestSpec(RestoreSpec_t *dest, RestoreSpec_t *src) {
    if (dest == nullptr || src == nullptr)
        return 102;
    int rc = dest->copySpec != nullptr ? dest->copySpec(dest, src) : copySpec(dest, src);
    if (rc != 0)
        return rc;
    // The copy gets file specifications of its own.
    dest->srcSpec = nullptr;
    dest->destSpec = nullptr;
    rc = rmSetFilespecs(dest, src->srcSpec, src->destSpec);
    if (rc != 0 || dest->srcSpec == nullptr)
        return 102;
    return 0;
}

int ZolRestoreConsumer::ProcessRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec,
                                       int bEndRequest, int finishRc, int numCollected) {
    auto *msgBuf = static_cast<char *>(VUD_MALLOC(2303));
    if (msgBuf == nullptr)
        return 102;
    int rc;
    func_t func = spec->func;
    if (func > 21 || func < 0 || func == 6 || func == 18) {
        rc = 131;
    } else if (func == 19 || func == 20) {
        rc = 0;
    } else if (spec->noQryRestore && bEndRequest == 1 &&
               (func == 0 || func == 1 || func == 5 || func == 7 || func == 17)) {
        TRACE(TR_RESTORE, "Calling nqrNotifyEndofNoQryRestore from ProcessRequest.\n");
        rc = rdNotifyEndOfNoQryRestore(rObj, finishRc);
    } else {
        rc = rdDispatchRestoreRequest(rObj, spec, numCollected);
    }
    VUD_FREE(msgBuf);
    return rc;
}

int ZolRestoreConsumer::HandleEndRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int rc,
                                         int bEndRequest) {
    if (spec == nullptr || rObj == nullptr || bEndRequest == 1) {
        TRACE(TR_RESTORE, "HandleEndRequest: Not sending end signal.\n");
        return 0;
    }
    int type = ZolRestoreReqList::GetRequestListType(spec->func);
    if (type == 1 || type == 2 || type == 3 || type == 5 || type == 8) {
        TRACE(TR_RESTORE, "HandleEndRequest: Operation (%d) does not require it.\n", type);
        return 0;
    }
    if (!spec->noQryRestore)
        return 0;
    return SignalEndRequest(rObj, spec, rc);
}

int ZolRestoreConsumer::SignalEndRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int rc) {
    if (rObj->monQueue == nullptr) {
        TRACE(TR_RESTORE, "SignalEndRequest: Restore Error: rObjP->restMonQueueP == NULL.\n");
        return 102;
    }
    auto *e = static_cast<restMonQData_t *>(VUD_MALLOC(sizeof(restMonQData_t)));
    if (e == nullptr)
        return 102;
    e->spec = reportSpec != nullptr ? reportSpec : spec;
    e->restObj = rObj;
    e->lanFreePath = 0;
    e->lanPath = 0;
    e->retCode = rc;
    e->bEndRequest = 1;
    e->lanFreeSession = 0;
    if (rObj->monQueue->fifoQinsert(rObj->monQueue, e) != 0) {
        VUD_FREE(e);
        return 102;
    }
    SwitchProcess(0);
    return 0;
}
