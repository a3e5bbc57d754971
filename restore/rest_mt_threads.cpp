/*
 * Runs the two kinds of thread behind a multi-session restore. Consumers take entries from the
 * consumer queue, open a session and a restore object for the first one that needs them, collect
 * restore specifications and process them when an entry is marked done. Session offers and end
 * reports travel back over the monitor queue to the single monitor, which turns them into new
 * consumers and new entries on the consumer queue. Both sides share the controller's counters,
 * read and changed under numLock, and its abort flag. A failure sets the return code and the abort
 * flag; the monitor then retires waiting consumers with death tokens and ends once no consumer is
 * counted and both queues are empty.
 */
#include "restore/rest_mt_threads.h"

#include <cstdio>
#include <new>
#include <string>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "messages/messages.h"
#include "restore/nqr_restore.h"
#include "restore/rest_dispatch.h"
#include "restore/rest_driver.h"
#include "restore/rest_filecopy.h"
#include "restore/rest_image.h"
#include "restore/rest_list.h"
#include "restore/rest_ops.h"
#include "restore/rest_setup.h"
#include "restore/rest_write.h"
#include "restore/restore_globals.h"
#include "restore/sys_objects.h"
#include "transforms/delta_restore_list.h"
#include "session/session_object.h"
#include "session/session_check.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_status.h"

static const char trSrcFile[] = __FILE_NAME__;

// ---------------------------------------------------------------------------
// Thread functions

int callStartRestoreMonitor(void *a) {
    // The controller pointer is read before args is freed, because threadEnded is needed on both
    // ways out. The monitor's constructor has copied the other fields by then.
    auto *args = static_cast<restThreadArgs_t *>(a);
    ZolRestoreController *ctrl = args->controller;
    auto *monitor = new (std::nothrow) ZolRestoreMonitor(args);
    VUD_FREE(args);
    if (monitor == nullptr) {
        ctrl->threadEnded();
        return 102;
    }
    int rc = monitor->Run();
    // The monitor's destructor still calls the controller, so it has to run before threadEnded.
    // After that call the controller's destructor no longer waits for this thread, and the
    // controller must not be touched.
    ZolRestoreMonitor::Cleanup(monitor);
    ctrl->threadEnded();
    return rc;
}

// Args stays with this function until Run takes it over, so the allocation failure path frees it
// here. The failure also raises the abort flag: a monitor still waiting in its Run for the first
// consumer to start would otherwise go on waiting.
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
    // The consumer's destructor uses the controller's counters and task object, so it runs before
    // this thread counts itself out.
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

// The finished flag is set here rather than at the end of Monitor, so it is set once the monitor
// object goes, whatever code Run returned.
ZolRestoreMonitor::~ZolRestoreMonitor() {
    TRACE(TR_RESTORE, "Setting isRestCFinishedP to true\n");
    controller->boolRequest(RC_SET_FINISHED);
}

void ZolRestoreMonitor::Cleanup(void *monitor) {
    delete static_cast<ZolRestoreMonitor *>(monitor);
}

// Waits until a consumer has started or the task is aborted. Monitor takes a consumer count of 0
// with empty queues as the end of the task, so starting it before the first consumer has counted
// itself in would end it at once.
int ZolRestoreMonitor::Run() {
    while (controller->boolRequest(RC_GET_CONSUMER_STARTED) == 0 &&
           controller->boolRequest(RC_GET_ABORT) == 0)
        psThreadDelay(1000);
    controller->boolRequest(RC_SET_MONITOR_STARTED);
    return Monitor();
}

// Makes one pass about every second and handles at most one monitor queue entry per pass. An error
// from HandleQueue aborts the task but does not leave the loop, because the remaining consumers
// still have to be retired. The retiring and the test for the end are done on passes that queued
// nothing.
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
                // One token for each waiting consumer: with three waiting, three tokens go out and
                // each ends one consumer. While a token is still on the queue the test above
                // fails, so the next pass does not add a second set.
                for (int i = 0; i < waiting; i++)
                    conQueue->fifoQinsert(conQueue, rest_deadb);
            }
            controller->getNumLock();
            int alive = controller->changeReturnNum(RC_NUM_CONSUMERS, 0);
            controller->freeNumLock();
            // No consumer is left. If either queue still holds something, a new consumer is
            // started to take it; under an abort that consumer frees the entries without working
            // on them. The monitor returns when both queues are empty.
            if (alive <= 0) {
                if (monQueue->fifoQreturnIndex0(monQueue) == nullptr &&
                    conQueue->fifoQreturnIndex0(conQueue) == nullptr) {
                    TRACE(TR_RESTORE, "breaking out of monitor because no consumers left.\n");
                    return 0;
                }
                controller->newCPRequest(RC_NEW_CONSUMER);
            }
        }
        // Counts passes of about a second since HandleQueue last queued an offer. A reset to 0 in
        // HandleQueue becomes 1 here, which matches the one second delay before the next pass.
        seconds++;
    }
}

// Waits for what is left of the test delay between sessions. With a delay of 10 and 4 seconds
// already gone it sleeps 6000 milliseconds; with the option unset, or the time already over, it
// returns at once.
void ZolRestoreMonitor::waitDelay(int seconds) {
    int delay = TEST_RESTORESESSDELAY.set ? TEST_RESTORESESSDELAY.number : 0;
    if (delay > seconds)
        psThreadDelay((delay - seconds) * 1000);
}

// Takes one entry from the monitor queue and returns 1 if this put at least one entry on the
// consumer queue. A failure is passed through *rc, separately from the result, so 0 with *rc at 0
// means there was nothing to queue.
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
    // The offered paths are added up over entries, so paths that find no room now can still be
    // used when a later offer arrives. End reports carry zeros here and leave the sums as they
    // are.
    lanPathSessions += entry->lanPath;
    lanFreePathSessions += entry->lanFreePath;

    if (entry->bEndRequest == 1) {
        numOfRequests--;
        if (entry->spec != nullptr && entry->spec->noQryRestore == 1)
            bNeedRequest = 1;
        // Later codes replace finishRc as long as it is 0 or negative; the first positive one
        // stays. Reports of 0, 4 and 12 leave it at 4. A negative code also makes the next session
        // offer count as a first one again.
        if (finishRc <= 0) {
            finishRc = entry->retCode;
            if (entry->retCode < 0)
                bFirstRestObjInfo = 1;
        }
        // The end request goes back to a consumer once a no-query restore has reported its end and
        // no request is outstanding. The consumer that takes it tells the server about the end
        // with finishRc and sends no end report for it, so the exchange stops there.
        if (bNeedRequest == 1 && numOfRequests <= 0) {
            // With no consumer left, nobody would take the end request from the queue, so one is
            // started for it.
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
        // A first offer is queued if it comes with a LAN-free session and is dropped otherwise.
        // Either way the flag is cleared, so the next offer goes through the normal branch below.
        if (entry->lanFreeSession == 1) {
            waitDelay(*seconds);
            controller->newCPRequest(RC_NEW_CONSUMER);
            queued = QueueEntry(rc, entry);
            numOfRequests++;
            // The limit grows together with numOfRequests, so this session takes no room from
            // later offers. With a limit of 4 and 1 request there is room for 3; at 5 and 2 there
            // is still room for 3.
            maxRestoreSessions++;
            *seconds = 0;
        } else {
            TRACE(TR_RESTORE, "Not queueing this RestObjectInfo verb because it's the first "
                              "one we've received\n");
        }
        bFirstRestObjInfo = 0;
    } else if (alive >= 0 && numOfRequests < maxRestoreSessions) {
        // Starts one consumer and queues one entry per offered path while the limit allows, using
        // up LAN-free paths first. With a limit of 4, 1 request, 2 LAN-free and 2 LAN paths it
        // runs three times; 1 LAN path is left over for a later offer.
        while ((lanPathSessions > 0 || lanFreePathSessions > 0) &&
               numOfRequests < maxRestoreSessions) {
            waitDelay(*seconds);
            controller->newCPRequest(RC_NEW_CONSUMER);
            // When nothing could be queued, the path sums and numOfRequests stay unchanged,
            // because no consumer will report an end for this path. The cause is in *rc, which
            // makes Monitor abort the task.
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
    // QueueEntry copies the fields it needs into an entry of its own, so the monitor's entry can
    // be freed here in every case, queued or dropped.
    VUD_FREE(entry);
    return queued;
}

// Builds the consumer queue entry for an offer or an end request. The restore specification is
// passed on by pointer; SSpec tells the consumer to work on a copy of it, and bDone makes it
// process the specification right after collecting it.
int ZolRestoreMonitor::QueueEntry(int *rc, restMonQData_t *entry) {
    auto *c = static_cast<restConQData_t *>(VUD_MALLOC(sizeof(restConQData_t)));
    if (c == nullptr) {
        *rc = 102;
        return 0;
    }
    c->rlType =
        ZolRestoreReqList::GetRequestListType(entry->spec != nullptr ? entry->spec->func : 0);
    // The restore object named by an entry may belong to a consumer that has
    // ended since the entry was queued: it is not looked at.  The consumer
    // that takes the entry sets the restore type of its kind when it collects it.
    c->rpType = controller->rpType;
    c->spec = entry->spec;
    c->bDone = 1;
    c->SSpec = 1;
    c->bEndRequest = entry->bEndRequest;
    // This is the code the monitor has gathered from the end reports so far, not the one of this
    // entry. The consumer hands it to the server with the end notice.
    c->finishRc = finishRc;
    // Once inserted, the entry belongs to the consumer that takes it, which frees it in its
    // HandleQueue. It is freed here when the insert fails.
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
    // Set by Run when it counted this consumer. An object whose Run was not called has added
    // nothing and must not lower the count.
    if (countedIn) {
        controller->getNumLock();
        controller->changeReturnNum(RC_NUM_CONSUMERS, -1);
        controller->freeNumLock();
    }
    if (tasklet != nullptr && controller->getTaskObject() != nullptr)
        controller->getTaskObject()->ccDeleteTasklet(tasklet);
    tasklet = nullptr;
    // The restore object was made with this session, so it is deleted before the session is.
    if (restObj != nullptr)
        delete_RestoreObj(restObj);
    restObj = nullptr;
    delete reqList;
    reqList = nullptr;
    // bCleanSession is 0 for the controller's vsSessP and after a failed request to share; such a
    // session is left alone.
    if (bCleanSession && sessP != nullptr)
        delete_SessionObject(sessP);
}

void ZolRestoreConsumer::Cleanup(void *consumer) {
    delete static_cast<ZolRestoreConsumer *>(consumer);
}

int ZolRestoreConsumer::Run(restThreadArgs_t *args) {
    // The consumer counts itself in before it sets the started flag. The monitor reads the count
    // after it has seen the flag; in the other order it could find 0 and end the task.
    controller->getNumLock();
    controller->changeReturnNum(RC_NUM_CONSUMERS, 1);
    countedIn = 1;
    controller->freeNumLock();
    controller->boolRequest(RC_SET_CONSUMER_STARTED);

    reqList = new (std::nothrow) ZolRestoreReqList;
    int rc = reqList != nullptr ? reqList->init() : 102;
    // The constructor has copied what it needs, so args is freed before the result is tested and
    // both ways out are covered.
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

// Takes entries until a death token, a queue error or a failed request. Session and restore object
// are made at the first entry that gets past the abort test, so a consumer that receives just a
// token opens no session. Specifications are collected as they come and processed when an entry
// has bDone set.
int ZolRestoreConsumer::HandleQueue() {
    int collected = 0;
    bool sessionReady = false;
    int rc = 0;
    for (;;) {
        controller->getNumLock();
        // The waiting count is raised just around the blocking get. The monitor sends as many
        // tokens as this count shows, so a consumer busy with a request must not be in it.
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
        // The consumer does not leave here: it frees entries and waits again until the monitor
        // sends its token.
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
                // The specification of an offer is used by other consumers at the same time, so
                // this one works on a copy. The copying is done under the specification lock
                // because a running restore changes fields of the source.
                RestoreSpec_t *copy = new_RestoreSpec(spec->memPool);
                int crc = 102;
                if (copy != nullptr) {
                    controller->lockSpecs();
                    crc = CopyRestSpec(copy, spec);
                    controller->unlockSpecs();
                }
                // When keepSpecCopy succeeds, the controller owns the copy and keeps it beyond the
                // life of this consumer. If the copying or the keeping failed, the copy still
                // belongs here and is destroyed.
                if (crc != 0 || controller->keepSpecCopy(copy) != 0) {
                    if (copy != nullptr) {
                        rmDestroyRestSpec(copy);
                        delete_RestoreSpec(copy);
                    }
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
            // An entry without a specification refers to what was collected before: the last item
            // of the current list type is used, index 2 of three. It is not collected a second
            // time, and with an empty list there is nothing to process.
            unsigned n = reqList->getNumRequestItems(rlType);
            spec = n > 0 ? reqList->getRequestItem(n - 1, rlType) : nullptr;
        }
        // The order matters: SetupRestObj passes the session and the tasklet that SetupSession
        // provides, and Collect needs the restore object.
        if (frc == 0 && !sessionReady) {
            frc = SetupSession();
            sessionReady = frc == 0;
        }
        while (frc == 0 && restObj == nullptr)
            frc = SetupRestObj();
        if (frc == 0 && collect)
            frc = Collect(spec);
        if (frc == 0 && collect)
            collected++;
        // The end report carries 102 whatever the cause was; the real code goes to the controller.
        // The entry is read for the report first and freed afterwards.
        if (frc != 0) {
            HandleEndRequest(restObj, spec, 102, entry->bEndRequest);
            VUD_FREE(entry);
            controller->setRetCode(frc);
            controller->abortProcessing();
            return frc;
        }

        // Entries without bDone just add to the lists. The done entry then processes what has been
        // gathered, and collected tells ProcessRequest how many specifications that is.
        if (entry->bDone == 1 && spec != nullptr && collected > 0) {
            // Consumers run side by side: the report is asked for once.
            uint8_t asked = 1;
            __atomic_compare_exchange_n(&controller->fileCopyReport, &asked, uint8_t(2), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
            // The session lock is held for the whole request. Collect takes and frees it on its
            // own and has finished by now.
            if (sessP != nullptr)
                sessP->sessLock(GETLOCK);
            rc = ProcessRequest(restObj, spec, entry->bEndRequest, entry->finishRc, collected);
            if (sessP != nullptr)
                sessP->sessLock(FREELOCK);
            // For a no-query restore code 5 does not count as a failure. Left as it is, it would
            // abort the whole task below.
            if (rc == 5 && spec->noQryRestore) {
                TRACE(TR_RESTORE, "HandleQueue: changing rc from %d to RC_OK\n", rc);
                rc = 0;
            }
            // The end report names the restore specification the entry carried (the
            // driver's, or a copy the controller keeps), not this consumer's copy.
            reportSpec = entry->spec;
            // The report is sent after a failed request too, because the monitor takes its
            // finishRc from it. An error in reporting replaces rc just when the request itself
            // went well.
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

// Finds a session in this order: the controller's vsSessP, the session given at thread start, or a
// new one. It then adds the tasklet for it, without which it returns 102. HandleQueue does not
// call it again after a success.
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
        // After a refused request to share, the pointer is cleared so that the destructor does not
        // delete a session this consumer has no share in.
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
        // The new session is recorded as owned before it is checked, so the destructor deletes it
        // on the error returns that follow.
        sessP = fresh;
        bCleanSession = 1;
        int src = CheckSession(fresh, SESS_NO_POLICY);
        if (src != 0) {
            // The count includes this consumer, so 2 means that another one is alive. In that case
            // the error is returned; a consumer on its own falls back to sharing the parent
            // session.
            if (alive > 1) {
                TRACE(TR_RESTORE,
                      "SetupSession: Other consumer(s) living - this thread is exiting.\n");
                return src;
            }
            if (parentSessP == nullptr || parentSessP->sessRequestToShare() != 0) {
                TRACE(TR_RESTORE, "SetupSession: Request to share failed.\n");
                return -1;
            }
            // The failed session is deleted before sessP moves on to the parent's, since no other
            // pointer to it would remain.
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

// Makes the restore object with the rpType of the entry in hand and links it to the objects the
// controller shares among consumers. It is made once per consumer, so a later entry with another
// rpType still uses this object.
int ZolRestoreConsumer::SetupRestObj() {
    restObj = new_RestoreObj(sessP, rpType, ccRestStatusCallbackInterface, tasklet);
    if (restObj == nullptr)
        return 102;
    rmSetIdObj(restObj, controller->idObject);
    rmSetDcListObj(restObj, controller->dcList);
    rmSetDcSubPath(restObj, controller->dcSubPath);
    rmSetKeyRingObj(restObj, controller->keyRing);
    rmSetSystemObj(restObj, controller->systemObjects);
    // The parent attribute list is passed with its mutex because the restore objects of several
    // consumers work with the same list.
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
    // The copy gets file specifications of its own, never the source's.
    dest->srcSpec = nullptr;
    // The pointers are cleared even when the copy failed. HandleQueue destroys a failed copy, and
    // that must not reach the file specifications of the source.
    dest->destSpec = nullptr;
    dest->fileSpecsInPool = 0;
    if (rc != 0)
        return rc;
    // Gives the copy its own file specifications made from the source's. A copy left without a
    // source specification counts as failed, even if the call returned 0.
    rc = rmSetFilespecs(dest, src->srcSpec, src->destSpec);
    if (rc != 0 || dest->srcSpec == nullptr)
        return 102;
    return 0;
}

// Prepares a specification and adds it to the list of its type. The session lock is taken before
// the specification lock and released after it; other code that needs both has to keep this order
// to avoid a deadlock.
int ZolRestoreConsumer::Collect(RestoreSpec_t *spec) {
    if (sessP != nullptr)
        sessP->sessLock(GETLOCK);
    controller->lockSpecs();
    // Every consumer hands on the same journal connection.
    spec->journalHandle = journalP;
    SetNameLimits(sessP, spec);
    int rc = rpSetupRestSpec(restObj, spec);
    if (rc == 0)
        rc = reqList->addRequestItem(spec, rlType);
    if (rc == 0) {
        // Types 0, 3 and 4 are prepared for restore right away, and type 8 adds the single object
        // its source specification names. The other types are just kept in their list until the
        // done entry.
        switch (static_cast<int>(rlType)) {
        case 0:
        case 3:
        case 4:
            rc = rpPreRestoreProcessing(restObj, spec);
            break;
        case 8: {
            fileSpec_t *src = spec->srcSpec;
            if (src != nullptr)
                rc = rpAdd(restObj, spec, src->fsID, src->fs, src->hl, src->ll, src->connection,
                           src->tsaType, src->nameSpace, nullptr, nullptr, nullptr, nullptr,
                           nullptr, 0);
            break;
        }
        default:
            break;
        }
    }
    controller->unlockSpecs();
    if (sessP != nullptr)
        sessP->sessLock(FREELOCK);
    if (rc != 0)
        TRACE(TR_RESTORE, "Collect: restore specification %p (func %d) not collected: rc %d\n",
              (void *)spec, (int)spec->func, rc);
    return rc;
}

// Sets the longest names the session can take. Without function 28 the limits are 256 and 1024.
// With it the low-level limit is 512, and the high-level limit rises from 1024 to 6000 if function
// 40 and client function 31 are there too, func is neither 1 nor 2 and the test option is not set.
void ZolRestoreConsumer::SetNameLimits(Sess_o *session, RestoreSpec_t *spec) {
    if (session == nullptr || spec == nullptr)
        return;
    if (session->sessTestFuncMap(28)) {
        spec->maxLlLength = 512;
        bool longPaths = session->sessTestFuncMap(40) && session->sessTestClientFuncMap(31) &&
                         spec->func != 1 && spec->func != 2 && !TEST_DISABLELONGNAME.set;
        spec->maxHlLength = longPaths ? 6000 : 1024;
    } else {
        spec->maxLlLength = 256;
        spec->maxHlLength = 1024;
    }
}

void ZolRestoreConsumer::ShowStatusText(RestorePrivObject_t *rObj, const char *text) {
    if (rObj == nullptr || rObj->cbData == nullptr || text == nullptr)
        return;
    // The text is lent to the callback data for one call. The old pointer is put back because the
    // caller may free the text right afterwards, as ShowStatusMsg does.
    char *saved = rObj->cbData->messageText;
    rObj->cbData->messageText = const_cast<char *>(text);
    rcCallback(rObj, 88, 0, 0, 0.0, 0);
    rObj->cbData->messageText = saved;
}

void ZolRestoreConsumer::ShowStatusMsg(RestorePrivObject_t *rObj, unsigned number,
                                       bool withCount, int count) {
    char *text = nullptr;
    nlMessage(&text, number);
    if (text == nullptr)
        return;
    // The count is appended in a field at least five wide, so 42 becomes three blanks and the
    // digits after the two tabs. The extended line is a string of its own; the message text is
    // freed below in both cases.
    if (withCount) {
        std::string line(text);
        char number[32];
        snprintf(number, sizeof number, " \t\t%5d\n", count);
        line += number;
        ShowStatusText(rObj, line.c_str());
    } else {
        ShowStatusText(rObj, text);
    }
    VUD_FREE(text);
}

// Counts the list of the current rlType, which is set by the last entry that carried a
// specification. Items of other types in this consumer's lists are not seen here.
unsigned ZolRestoreConsumer::numCollectedOfType() {
    return reqList != nullptr ? reqList->getNumRequestItems(rlType) : 0;
}

RestoreSpec_t *ZolRestoreConsumer::collectedAt(unsigned index) {
    return reqList != nullptr ? reqList->getRequestItem(index, rlType) : nullptr;
}

int ZolRestoreConsumer::Confirm(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int code) {
    if (!spec->confirm)
        return 0;
    // Answers 0 and 140 both mean go on. Another answer becomes the result of the request, and
    // HandleQueue then treats it as an error that ends the task.
    int answer = rcCallback(rObj, code, 0, 0, 0.0, 0);
    return answer == 0 || answer == 140 ? 0 : answer;
}

// Copies the notices out of the restore object, which is deleted with its consumer, to the
// controller, which outlives it.
void ZolRestoreConsumer::NoticesToController(RestorePrivObject_t *rObj) {
    controller->setRebootMsg(rmGetRebootMsg(rObj));
    controller->setRestartMsg(rmGetReStartMsg(rObj));
}

// A missing table or a missing getter gives 0, the value the callers take to mean that this is no
// backup set restore.
static uint32_t tocSetToken(const RestoreSpec_t *spec) {
    corrSTable_t *t = spec != nullptr ? spec->fsTable : nullptr;
    return t != nullptr && t->ctGetTocSetToken != nullptr ? t->ctGetTocSetToken(t) : 0;
}

// Sends one request per collected specification and reads the answer once for all of them. The
// last request is marked with 1, so three specifications go out with 0, 0 and 1. System objects
// are post-processed just after a successful read.
int ZolRestoreConsumer::ObjectRequests(RestorePrivObject_t *rObj, RestoreSpec_t *spec,
                                       bool markBackupSet) {
    unsigned n = numCollectedOfType();
    int rc = 0;
    RestoreSpec_t *last = spec;
    for (unsigned i = 0; i < n; i++) {
        RestoreSpec_t *s = collectedAt(i);
        if (s == nullptr)
            continue;
        if (markBackupSet)
            s->objectSetType = 7;
        last = s;
        int src = nqrSendObjectNQRRequest(rObj, s, i + 1 == n ? 1 : 0, tocSetToken(s));
        if (src != 0) {
            // The server has not got the whole object set: nothing would
            // end the stream, so no more requests are sent.
            TRACE(TR_RESTORE, "ProcessRequest: object request %u of %u failed: rc %d\n", i + 1,
                  n, src);
            rc = src;
            break;
        }
    }
    if (rc != 0)
        return rc;
    rc = nqrPerformObjectNQR(rObj, last);
    if (rc == 0 && rObj->systemObjects != nullptr)
        rObj->systemObjects->postProcess(rObj);
    return rc;
}

// Chooses the operation by func. The result matters beyond this request: a value other than 0
// makes HandleQueue abort the whole task, except code 5 of a no-query restore.
int ZolRestoreConsumer::ProcessRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec,
                                       int bEndRequest, int finishRc, int numCollected) {
    auto *msgBuf = static_cast<char *>(VUD_MALLOC(2303));
    if (msgBuf == nullptr)
        return 102;
    VUD_FREE(msgBuf);
    int rc = 0;
    switch (spec->func) {
    case 2:
        // An empty list gives 2, before the user is asked to confirm anything.
        if (rmGetListSize(rObj) == 0)
            return 2;
        rc = Confirm(rObj, spec, 46);
        return rc != 0 ? rc : rpDoArDel(rObj, spec);
    case 3: {
        rc = CheckSession(rObj->session, SESS_NO_POLICY);
        if (rc != 0)
            return rc;
        rc = DoImageRestore(rObj, spec);
        // The finishing step runs after a failed restore as well. Its own code is used if the
        // restore returned 0, so the first error is the one reported.
        int frc = FinishImageRestore(rObj);
        if (rc == 0)
            rc = frc;
        if (rc != 0) {
            TRACE(TR_RESTORE,
                  "Image restore failed for %s with rc %d. Resetting rc so any other requests "
                  "can continue.\n",
                  spec->srcSpec != nullptr ? fmGetFullName(spec->srcSpec) : "", rc);
            // The controller learns the code, but 0 is returned so that this consumer goes on with
            // other image requests. A failed session check above is returned instead and does end
            // the task.
            controller->setRetCode(rc);
        }
        return 0;
    }
    case 4:
        rc = ObjectRequests(rObj, spec, false);
        if (controller->vssSnapshot != nullptr) {
            // No snapshot requestor on this platform: the driver's handle is
            // only let go.
            controller->vssSnapshot = nullptr;
        }
        // The list is cleaned up whether or not the requests succeeded, unless restoreKind is 2
        // and keep is set. The clean-up function needs the callback data, so it gets a small
        // context built from the restore object.
        if (rObj->dcList != nullptr &&
            !(rObj->dcList->restoreKind == 2 && rObj->dcList->keep != 0)) {
            dcRestoreContext ctx{rObj->callback, rObj->cbData, rObj->userData};
            if (rObj->dcList->cleanUp != nullptr)
                rObj->dcList->cleanUp(&ctx, rObj->dcList);
            if (rObj->dcList->destroyMemPool != nullptr)
                rObj->dcList->destroyMemPool(rObj->dcList);
        }
        NoticesToController(rObj);
        return rc;
    case 8:
        return rpDoBackExpire(rObj, spec);
    case 9:
    case 10:
        return DoNasRestore(rObj, spec);
    case 11:
        return rpDoDeleteGroup(rObj, spec);
    case 12:
        if (rmGetListSize(rObj) == 0)
            return 2;
        return rpDoRetentionEvent(rObj, spec);
    case 13:
        if (rmGetListSize(rObj) == 0)
            return 2;
        rc = Confirm(rObj, spec, 90);
        if (rc != 0)
            return rc;
        if (journalP != nullptr)
            spec->journalHandle = journalP;
        return rpDoBackDel(rObj, spec);
    case 14: {
        unsigned n = numCollectedOfType();
        for (unsigned i = 0; i < n; i++) {
            RestoreSpec_t *s = collectedAt(i);
            if (s != nullptr)
                rc = DoVelqRestore(rObj, s);
        }
        return rc;
    }
    case 15: {
        rc = Confirm(rObj, spec, 92);
        if (rc != 0)
            return rc;
        int total = 0;
        unsigned n = numCollectedOfType();
        for (unsigned i = 0; i < n; i++) {
            RestoreSpec_t *s = collectedAt(i);
            if (s != nullptr)
                total += DoImageDelete(rObj, s);
        }
        // The codes of the image deletes are added up, and rpDoBackDel runs if the sum is 0.
        // Otherwise the sum is both recorded and returned, so the backup entries are not deleted
        // after a failed image delete.
        if (total != 0) {
            TRACE(TR_RESTORE, "Image restore failed for %s with rc %d.\n",
                  spec->srcSpec != nullptr ? fmGetFullName(spec->srcSpec) : "", total);
            controller->setRetCode(total);
            return total;
        }
        return rpDoBackDel(rObj, spec);
    }
    case 16:
        return DoRz4Restore(rObj, spec);
    case 19:
    case 20:
        // These two functions restore nothing here; they just pass the task's replace mode on to
        // the callback data.
        if (rObj->cbData != nullptr && controller->getRestGlobalDataObject() != nullptr)
            rObj->cbData->replaceMode = controller->getRestGlobalDataObject()->replaceMode;
        return 0;
    case 21:
        return DoVMRestore(rObj, spec);
    case 0:
    case 1:
    case 5:
    case 7:
    case 17:
        return RestoreOrRetrieve(rObj, spec, bEndRequest, finishRc, numCollected);
    default: // 6, 18, above 21
        return 131;
    }
}

int ZolRestoreConsumer::FileCopy(RestorePrivObject_t *rObj) {
    // The value is 2 after HandleQueue has moved it on from 1, and the summary lines are then
    // shown. With 0 neither the summary nor the heading before the first copy appears.
    const uint8_t report = __atomic_load_n(&controller->fileCopyReport, __ATOMIC_ACQUIRE);
    if (report == 2) {
        ShowStatusMsg(rObj, 13058, false, 0);
        ShowStatusMsg(rObj, 13060, false, 0);
        ShowStatusMsg(rObj, 13062, true, static_cast<int>(controller->getNumVolumeListEntries()));
        ShowStatusMsg(rObj, 13063, true, 0);
    }
    int rc = 0;
    bool first = true;
    unsigned n = numCollectedOfType();
    for (unsigned i = 0; i < n; i++) {
        RestoreSpec_t *s = collectedAt(i);
        if (s == nullptr || !s->copyFromSnapshot)
            continue;
        if (first && report != 0)
            ShowStatusMsg(rObj, 13061, false, 0);
        first = false;
        rc = rpDoFileCopy(rObj, s);
        // A failed copy is logged and shown with the specification's own insert, and the loop goes
        // on to the next specification.
        if (rc != 0) {
            char *text = nullptr;
            nlMessage(&text, 5266, s->msgInsert != nullptr ? s->msgInsert : "");
            if (text != nullptr) {
                LogMsg(text);
                ShowStatusText(rObj, text);
                VUD_FREE(text);
            }
        }
    }
    return rc;
}

// Picks the way to restore: no-query, file copy from a snapshot, or the list built beforehand. End
// requests and backup set restores return early and skip the system object step, which is done
// after a result of 0.
int ZolRestoreConsumer::RestoreOrRetrieve(RestorePrivObject_t *rObj, RestoreSpec_t *spec,
                                          int bEndRequest, int finishRc, int numCollected) {
    int rc;
    bool fileCopy = false;
    if (spec->noQryRestore) {
        // This is the end request the monitor queued after the last outstanding restore. It
        // restores nothing and tells the server the final code, provided the session passes the
        // check.
        if (bEndRequest == 1) {
            rc = CheckSession(rObj->session, SESS_NO_POLICY);
            if (rc == 0) {
                TRACE(TR_RESTORE, "Calling nqrNotifyEndofNoQryRestore from ProcessRequest.\n");
                rc = nqrNotifyEndOfNoQryRestore(rObj, spec, finishRc, 1);
            }
            return rc;
        }
        if (tocSetToken(spec) != 0) {
            // A restore from a backup set: its objects are asked for one
            // object set at a time.
            rc = ObjectRequests(rObj, spec, true);
            NoticesToController(rObj);
            return rc;
        }
        rc = nqrNoQryRestore(rObj, spec);
    } else if (spec->fileCopyMode == 1) {
        fileCopy = true;
        rc = FileCopy(rObj);
    } else if (spec->listBuilt == 0 && numCollected < 2) {
        // One specification without a list leaves nothing to do, which gives 2. With two
        // collected, rpDoIt runs even if this one has listBuilt at 0.
        rc = 2;
    } else {
        rc = rpDoIt(rObj, spec);
    }
    if (rc == 0) {
        unsigned n = numCollectedOfType();
        for (unsigned i = 0; i < n; i++) {
            RestoreSpec_t *s = collectedAt(i);
            if (s == nullptr || s->srcSpec == nullptr ||
                ((s->sysObjFlag | s->noticeFlags) & 0x70) != 0)
                continue;
            // Object type 32 is marked as a system object first, so the test that follows also
            // picks it up for the reboot and restart notices.
            if (s->objType == 32) {
                s->srcSpec->bIsSystemObject = 1;
                fmSetSystemObjectType(s->srcSpec, 32);
            }
            if (s->srcSpec->bIsSystemObject) {
                SetRebootMsg(rObj, s, 956);
                SetRestartMsg(rObj, s);
            }
        }
        NoticesToController(rObj);
    }
    if (fileCopy) {
        TRACE(TR_RESTORE, " Restore Processing finished.\n");
        // The file copy reports its end through the callback on failure too, with rc as the
        // argument.
        rcCallback(rObj, 9, rc, 0, 0.0, 0);
    }
    return rc;
}

// Prepares each collected specification and then restores them in one go. The first one that
// cannot be prepared stops the request before rpDoIt, so nothing is restored from a half-prepared
// set.
int ZolRestoreConsumer::ProcessSysObjRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec) {
    unsigned n = numCollectedOfType();
    if (n == 0)
        return 0;
    RestoreSpec_t *last = spec;
    for (unsigned i = 0; i < n; i++) {
        RestoreSpec_t *s = collectedAt(i);
        if (s == nullptr)
            continue;
        last = s;
        fileSpec_t *given = s->srcSpec;
        fileSpec_t *sysSpec =
            given != nullptr && given->systemObjectSpec != nullptr
                ? static_cast<fileSpec_t *>(given->systemObjectSpec)
                : given;
        // The system object's file specification stands in for the given one during the
        // preparation. It is swapped back before rc is tested, so the specification is unchanged
        // on the error return as well.
        s->srcSpec = sysSpec;
        if (sessP != nullptr)
            sessP->sessLock(GETLOCK);
        int rc = rpPreRestoreProcessing(rObj, s);
        if (sessP != nullptr)
            sessP->sessLock(FREELOCK);
        s->srcSpec = given;
        if (rc != 0) {
            controller->setRetCode(rc);
            const char *name = "";
            // The message uses the system object name if there is one, else the full file name. A
            // leading slash is dropped, so /abc is shown as abc.
            if (sysSpec != nullptr)
                name = sysSpec->systemObjectName != nullptr ? sysSpec->systemObjectName
                                                           : fmGetFullName(sysSpec);
            if (name == nullptr)
                name = "";
            if (name[0] == '/')
                name++;
            std::string text = std::string("Restoring system object '") + name +
                               "' failed with rc=" + std::to_string(rc) +
                               ". Processing stop.\n";
            TRACE(TR_RESTORE, "%s", text.c_str());
            LogMsg(text.c_str());
            return rc;
        }
    }
    return rpDoIt(rObj, last);
}

// Decides whether the monitor needs an end report. A report goes out for a no-query restore that
// is not from a backup set. An entry that is itself an end request gets none, since reporting it
// could make the monitor queue another.
int ZolRestoreConsumer::HandleEndRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int rc,
                                         int bEndRequest) {
    if (spec == nullptr || rObj == nullptr || bEndRequest == 1) {
        TRACE(TR_RESTORE, "HandleEndRequest: Not sending end signal.\n");
        return 0;
    }
    int type = ZolRestoreReqList::GetRequestListType(spec->func);
    // The argument is the list type, not func. These types return before the no-query flag is
    // looked at.
    if (type == 1 || type == 2 || type == 3 || type == 5 || type == 8) {
        TRACE(TR_RESTORE, "HandleEndRequest: Operation (%d) does not require it.\n", type);
        return 0;
    }
    if (!spec->noQryRestore)
        return 0;
    if (tocSetToken(spec) != 0) {
        TRACE(TR_RESTORE, "HandleEndRequest: noQryRestore for backupsets.\n");
        return 0;
    }
    return SignalEndRequest(rObj, spec, rc);
}

int ZolRestoreConsumer::SignalEndRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int rc) {
    if (rObj->monQueue == nullptr) {
        TRACE(TR_RESTORE, "SignalEndRequest: Restore Error: rObjP->restMonQueueP == NULL.\n");
        return 102;
    }
    // The monitor frees this entry after handling it; it is freed here when the insert fails.
    auto *e = static_cast<restMonQData_t *>(VUD_MALLOC(sizeof(restMonQData_t)));
    if (e == nullptr)
        return 102;
    e->spec = reportSpec != nullptr ? reportSpec : spec;
    e->restObj = rObj;
    // An end report offers no session. The monitor adds both path counts to its sums before it
    // looks at the kind of entry, so they have to be 0.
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
