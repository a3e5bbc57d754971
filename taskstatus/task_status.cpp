// The task status: tasklets, the message queue and loop, the periodic
// statistics, and the answers remembered for all further objects.
#include "taskstatus/task_status.h"

#include <new>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "session/session_object.h"
#include "options/option_object.h"
#include "taskstatus/status_block.h"
#include "taskstatus/tasklet_msg.h"
#include "taskstatus/tasklet_status.h"

// Collects the events and counters of many workers and hands them to one output object from a
// single loop thread. Workers register through ccAddTasklet and queue messages with
// ccAddToMsgQueue; HandleMessages refreshes the statistics, then passes queued messages to
// ccProcessMsg and either deletes them or signals the waiting sender. Answers that hold for later
// objects stay in fields which ccProcessMsg consults on the next message. Return codes steer the
// loop: 140 goes on, 101 sets userAbort, 102 ends a waiting loop. ccInitTaskStatus must succeed
// first, and ccSetOutputObject has to follow it.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The list holds untyped pointers; the cast back is what makes the tasklet's destructor run.
void deleteTasklet(void *item) {
    delete static_cast<ZolTaskletStatus *>(item);
}

// The answers a tasklet waits for: the kinds and the answer field of each.
int32_t *answerField(ZolTaskletMsg *msg) {
    // The casts are unchecked, so a message must be built as the class that belongs to its kind; a
    // wrong pairing would write the answer into some other field.
    switch (msg->kind) {
    case TMSG_BACKUP_WAIT:
    case TMSG_RESTORE_WAIT:
        return &static_cast<ZolTaskletMsgWait *>(msg)->answer;
    case TMSG_FS_RENAME:
        return &static_cast<ZolTaskletMsgNamePrompt *>(msg)->answer;
    case TMSG_FILE_EXISTS:
    case TMSG_ACCESS_DENIED:
        return &static_cast<ZolTaskletMsgFileError *>(msg)->answer;
    case TMSG_BACKUP_KEY:
    case TMSG_RESTORE_KEY:
        return &static_cast<ZolTaskletMsgKey *>(msg)->answer;
    default:
        return nullptr;
    }
}

} // namespace

ZolTaskStatus::ZolTaskStatus(Sess_o *s, int isThreaded) : threaded(isThreaded), session(s) {}

ZolTaskStatus::~ZolTaskStatus() {
    CleanupTaskStatus();
}

// Overwrites the pointers without freeing them, so a second call needs CleanupTaskStatus first. It
// also clears the output object and the remembered answers.
int ZolTaskStatus::ccInitTaskStatus(cliFuncState_t kind, corrSTable_t *table, const char *name) {
    corrTable = table;
    opKind = kind;
    nextTaskletId = 1;
    consoleMode = 1;
    quietMode = 0;
    output = nullptr;
    perfCountersOn = 0;
    perfCounters = nullptr;
    userAbort = waitAnswer = renameAnswer = diskFull = 0;
    accessSkipAll = accessAllAnswered = existsReplaceAll = existsSkipAll = keyAnswered = 0;
    // A condition that is already set up is kept, since wakeCondReady stays true until cleanup
    // deletes it.
    if (!wakeCondReady && pkInitCb(&wakeCond, 0) == 0)
        wakeCondReady = true;
    tasklets = new_LinkedList(deleteTasklet, 0);
    statsMutex = pkCreateMutex();
    msgQueue = newfifoObject();
    statusBlock = new (std::nothrow) ZolStatusBlock(kind, name);
    if (statusBlock != nullptr && !statusBlock->ccIsValid()) {
        delete statusBlock;
        statusBlock = nullptr;
    }
    // One check covers all the parts: whichever failed, cleanup frees those that were made and
    // skips the null ones.
    if (tasklets == nullptr || statsMutex == nullptr || msgQueue == nullptr ||
        statusBlock == nullptr || !wakeCondReady) {
        CleanupTaskStatus();
        return 102;
    }
    if (session != nullptr) {
        if (session->sessGetUint8(61) == 1)
            statusBlock->lanFreeUsed = 1;
        if (session->options != nullptr)
            statusBlock->dedupOption = session->options->deduplication != 0 ? 1 : 0;
    }
    // The counters are optional: if their allocation fails, perfCountersOn stays 0 and the task
    // still starts.
    if (TEST_PERFMON.set) {
        perfCounters = static_cast<PerformanceCounterData_t *>(
            VUD_CALLOC(1, sizeof(PerformanceCounterData_t)));
        if (perfCounters != nullptr)
            perfCountersOn = 1;
    }
    return 0;
}

// Takes no lock and destroys the mutex itself, so no worker or loop may still be using the task.
// Each pointer is cleared after its release, which lets the destructor run this again after a
// failed init.
void ZolTaskStatus::CleanupTaskStatus() {
    if (tasklets != nullptr) {
        delete_LinkedList(tasklets);
        tasklets = nullptr;
    }
    if (perfCounters != nullptr) {
        VUD_FREE(perfCounters);
        perfCounters = nullptr;
        perfCountersOn = 0;
    }
    if (statsMutex != nullptr) {
        pkDestroyMutex(statsMutex);
        statsMutex = nullptr;
    }
    if (statusBlock != nullptr) {
        delete statusBlock;
        statusBlock = nullptr;
    }
    if (wakeCondReady) {
        pkDeleteCb(&wakeCond);
        wakeCondReady = false;
    }
    if (msgQueue != nullptr) {
        // Messages still queued belong to the task.
        void *item = nullptr;
        while (msgQueue->fifoQreturnIndex0(msgQueue) != nullptr &&
               msgQueue->fifoQFlushing(msgQueue, &item) == 0) {
            auto *msg = static_cast<ZolTaskletMsg *>(item);
            // A message that awaits an answer belongs to its sender and is left alone. The others
            // can go even though their tasklets are already deleted, because no message destructor
            // reads the tasklet pointer.
            if (msg != nullptr && !msg->awaitAnswer)
                delete msg;
        }
        deletefifoObject(msgQueue);
        msgQueue = nullptr;
    }
}

// Must come after ccInitTaskStatus, which resets output, consoleMode and quietMode. A null output
// is allowed; messages then get the code 140 without being shown.
void ZolTaskStatus::ccSetOutputObject(ZolStatusOutput *out, int console, int quiet, int schedule) {
    output = out;
    consoleMode = console;
    quietMode = quiet;
    scheduleMode = schedule;
    if (output != nullptr)
        output->ccSetQuietMode(quietMode);
    objectLogDest = consoleMode == 1 ? 31 : 28;
}

// The output object holds the mode in force; the quietMode field keeps the value given to
// ccSetOutputObject.
void ZolTaskStatus::ccSetQuietMode(int mode) {
    if (output != nullptr)
        output->ccSetQuietMode(mode);
}

int ZolTaskStatus::ccGetQuietMode() {
    return output != nullptr ? output->ccGetQuietMode() : 0;
}

ZolTaskletStatus *ZolTaskStatus::ccAddTasklet(Sess_o *s, int statistics) {
    if (statsMutex == nullptr || tasklets == nullptr)
        return nullptr;
    // Held to the end, so that the id, the progress record and the list entry change together as
    // seen by other threads.
    pkAcquireMutex(statsMutex);
    ZolTaskletStatus *tasklet = new (std::nothrow) ZolTaskletStatus(this, s);
    if (tasklet != nullptr && statistics == 1) {
        tasklet->miniStat = statusBlock->ccAddMiniStat();
        if (tasklet->miniStat == nullptr) {
            delete tasklet;
            tasklet = nullptr;
        } else {
            tasklet->miniStat->taskletId = nextTaskletId;
        }
    }
    if (tasklet != nullptr) {
        tasklet->ccSetID(nextTaskletId);
        if (llInsertAtBottom(tasklets, tasklet) != nullptr) {
            // The id is used up only on success: if the insert of tasklet 2 fails, the next
            // tasklet gets 2 again.
            nextTaskletId++;
        } else {
            // The progress record lives in the status block, so it must be given back separately
            // before the tasklet is deleted.
            if (tasklet->miniStat != nullptr)
                statusBlock->ccDeleteMiniStat(tasklet->miniStat);
            delete tasklet;
            tasklet = nullptr;
        }
    }
    pkReleaseMutex(statsMutex);
    return tasklet;
}

void ZolTaskStatus::ccDeleteTasklet(ZolTaskletStatus *tasklet) {
    if (tasklet == nullptr || statsMutex == nullptr)
        return;
    pkAcquireMutex(statsMutex);
    // Collects the tasklet's last counts while it is still in the list; removed first, its work
    // since the previous update would be missing from the totals.
    ccUpdateStats();
    if (tasklet->miniStat != nullptr) {
        statusBlock->ccDeleteMiniStat(tasklet->miniStat);
        tasklet->miniStat = nullptr;
    }
    llNode_t *node = llFindItem(tasklets, tasklet, ListSearchForPointer);
    if (node != nullptr)
        llDeleteItem(tasklets, node);
    pkReleaseMutex(statsMutex);
}

int ZolTaskStatus::ccAddToMsgQueue(ZolTaskletMsg *msg) {
    // Without a queue the message is processed at once in the caller's thread. An awaited answer
    // is then already in the message on return, and the caller still owns it.
    if (msgQueue == nullptr) {
        int rc = ccProcessMsg(msg);
        if (!msg->awaitAnswer)
            delete msg;
        return rc;
    }
    // The sender is copied first because the loop thread may process and delete the message as
    // soon as it is queued. Its lock is released around the insert so that a loop thread needing
    // that lock is not held up, then taken again as the caller expects.
    ZolTaskletStatus *sender = msg->tasklet;
    if (sender != nullptr)
        sender->ccUnlock();
    int rc = msgQueue->fifoQinsert(msgQueue, msg);
    if (sender != nullptr)
        sender->ccLock();
    return rc;
}

// One pass: statistics first, then the queue until it is empty. The result is the code of the last
// message, so an earlier 101 survives only in userAbort; with an empty queue it is the code of the
// periodic update.
int ZolTaskStatus::HandleMessages() {
    int rc = ccPeriodicUpdates();
    if (rc == 101)
        userAbort = 1;
    if (msgQueue == nullptr)
        return rc;
    while (msgQueue->fifoQreturnIndex0(msgQueue) != nullptr) {
        void *item = nullptr;
        int got = msgQueue->fifoQget(msgQueue, &item);
        if (got != 0 || item == nullptr) {
            if (got != 0)
                rc = got;
            continue;
        }
        auto *msg = static_cast<ZolTaskletMsg *>(item);
        rc = ccProcessMsg(msg);
        if (msg->awaitAnswer == 1) {
            // The sender reads the answer and deletes the message; once
            // awaitAnswer is clear it may do so at any time.
            ZolTaskletStatus *sender = msg->tasklet;
            // Fetched before awaitAnswer is cleared, since the message may be gone afterwards.
            // Flag and signal change under the condition's mutex, so a sender that checks under
            // the same mutex cannot miss the wake-up.
            conditionBundle *cond = sender->ccGetPromptCond();
            pkAcquireMutex(cond->mutex);
            msg->awaitAnswer = 0;
            cond->posted = 1;
            psSignalCondition(&cond->condition);
            pkReleaseMutex(cond->mutex);
        } else {
            delete msg;
        }
        if (rc == 101)
            userAbort = 1;
    }
    return rc;
}

int ZolTaskStatus::WaitUntilFinished(const std::function<bool()> &finished,
                                     const std::function<void()> &turn) {
    int rc = 0;
    while (!finished()) {
        if (turn)
            turn();
        rc = HandleMessages();
        if (rc == 102)
            return rc;
        if (pkAcquireMutex(wakeCond.mutex) == 0) {
            // Both conditions are tested again under the mutex: a wake posted during the message
            // pass, or work that finished meanwhile, would otherwise cost a full wait.
            if (!wakeCond.posted && !finished())
                pkTimedWaitCb(&wakeCond, 1000);
            wakeCond.posted = 0;
            pkReleaseMutex(wakeCond.mutex);
        } else {
            psThreadDelay(1000);
        }
    }
    // With done already 1 the loop body is skipped: ccMsgLoop erases the progress display, empties
    // the queue once more and returns 101 after an abort, else 0.
    int done = 1;
    return ccMsgLoop(&done, 1);
}

int ZolTaskStatus::ccMsgLoop(volatile int *done, int wait) {
    int rc = 0;
    while (*done == 0) {
        rc = HandleMessages();
        // A single pass leaves here even on 102, and still goes through the closing steps after
        // the loop.
        if (wait == 0)
            break;
        if (rc == 102)
            return 102;
        if (pkAcquireMutex(wakeCond.mutex) == 0) {
            if (!wakeCond.posted)
                pkTimedWaitCb(&wakeCond, 1000);
            wakeCond.posted = 0;
            pkReleaseMutex(wakeCond.mutex);
        } else {
            psThreadDelay(1000);
        }
    }
    if (output != nullptr)
        output->ccEraseProgressInd(1);
    // Picks up messages queued between the last pass and the setting of done. Its code is dropped,
    // but an abort still counts through userAbort.
    HandleMessages();
    return userAbort == 1 ? 101 : rc;
}

int ZolTaskStatus::ccPeriodicUpdates() {
    if (statsMutex == nullptr)
        return 102;
    pkAcquireMutex(statsMutex);
    int rc = ccUpdateStats();
    int result = rc;
    // The output object runs with statsMutex held, so the figures stay steady while it shows them,
    // and workers adding or deleting tasklets wait until it returns.
    if (output != nullptr && rc == 140)
        result = output->ccPeriodicUpdate(statusBlock);
    pkReleaseMutex(statsMutex);
    return result;
}

// Takes no lock itself; ccDeleteTasklet and ccPeriodicUpdates call it with statsMutex held. The
// 140 tells ccPeriodicUpdates that there are figures to show.
int ZolTaskStatus::ccUpdateStats() {
    if (tasklets == nullptr || statusBlock == nullptr)
        return 102;
    for (llNode_t *n = tasklets->head; n != nullptr; n = n->next)
        statusBlock->ccAddDeltaStats(static_cast<ZolTaskletStatus *>(n->data));
    statusBlock->ccCalcGeneralStats();
    if (perfCountersOn == 1 && perfCounters != nullptr) {
        perfCounters->bytesTransferred = statusBlock->bytesTransferred;
        perfCounters->bytesUncompressed = statusBlock->bytesUncompressed;
        perfCounters->objectsProcessed = statusBlock->objectsProcessed;
    }
    return 140;
}

int ZolTaskStatus::forward(ZolTaskletMsg *msg) {
    if (output == nullptr)
        return 140;
    return output->ccStatusOutput(statusBlock, msg);
}

// Kinds 6, 21 and 9: an earlier answer among a, b, c applies to every
// later message of the kind.
int ZolTaskStatus::rememberedPrompt(ZolTaskletMsg *msg, int32_t &remembered, int a, int b, int c) {
    int32_t *answer = answerField(msg);
    int rc;
    // Zero means nothing is remembered yet. After a 909 to a wait prompt, the next wait message
    // gets 909 at once and the output object is not called.
    if (remembered != 0) {
        if (answer != nullptr)
            *answer = remembered;
        rc = 140;
    } else {
        rc = forward(msg);
        int given = answer != nullptr ? *answer : 0;
        if (given == a || given == b || given == c)
            remembered = given;
    }
    // A remembered 101 is returned for the first and every later prompt of the kind, and
    // HandleMessages turns it into userAbort.
    return remembered == 101 ? 101 : rc;
}

int ZolTaskStatus::ccProcessMsg(ZolTaskletMsg *msg) {
    if (statusBlock != nullptr)
        statusBlock->lastMsgKind = static_cast<uint8_t>(msg->kind);
    uint16_t kind = msg->kind;
    if (kind == 0 || kind == 49 || kind == 54 || kind == 55 || kind > 56) {
        TRACE(TR_GENERAL, "ccProcessMsg: invalid message kind %u\n", kind);
        return 140;
    }
    switch (kind) {
    case TMSG_SENT:
    case TMSG_STATUS:
        if ((msg->statusId == 14 || msg->statusId == 37) && statusBlock != nullptr)
            statusBlock->forceFinalStats = 1;
        return forward(msg);
    case TMSG_BACKUP_WAIT:
    case TMSG_RESTORE_WAIT:
        // Backup and restore waits share waitAnswer, so an answer to one also settles the other.
        return rememberedPrompt(msg, waitAnswer, 101, 909, 912);
    case TMSG_FS_RENAME:
        return rememberedPrompt(msg, renameAnswer, 101, 953, 955);
    case TMSG_BACKUP_REOPEN:
    case TMSG_RESTORE_REOPEN:
        // ccNewThreadsOK holds only at zero: two messages with substate 1 need two with 2 or 4
        // before new threads may start. Other substates leave the count alone.
        if (msg->substate == 1)
            reopenCount++;
        else if (msg->substate == 2 || msg->substate == 4)
            reopenCount--;
        return forward(msg);
    case TMSG_FILE_EXISTS: {
        if (output == nullptr)
            return 140;
        auto *m = static_cast<ZolTaskletMsgFileError *>(msg);
        // An earlier choice only presets the mode; the message is still forwarded. Skip is tested
        // first and wins if both flags are set.
        if (existsSkipAll)
            m->presetMode = 3;
        else if (existsReplaceAll)
            m->presetMode = 2;
        int rc = forward(msg);
        if (m->answer == 905)
            existsSkipAll = 1;
        else if (m->answer == 904)
            existsReplaceAll = 1;
        return rc;
    }
    case TMSG_DISK_FULL:
        diskFull = 1;
        return forward(msg);
    case TMSG_ACCESS_DENIED: {
        auto *m = static_cast<ZolTaskletMsgFileError *>(msg);
        if (ScheduleMode && m->presetMode == 2) {
            m->answer = 905;
            return 140;
        }
        // Here the remembered 904 answers without calling the output object, but only for messages
        // that themselves carry applyToAll 1.
        if (m->applyToAll == 1 && accessAllAnswered) {
            m->answer = 904;
            return 140;
        }
        if (output == nullptr)
            return 140;
        if (accessSkipAll)
            m->skipAllSet = 1;
        int rc = forward(msg);
        if (m->answer == 905)
            accessSkipAll = 1;
        else if (m->answer == 904 && m->applyToAll == 1)
            accessAllAnswered = 1;
        return rc;
    }
    case TMSG_RESTORE_KEY: {
        auto *m = static_cast<ZolTaskletMsgKey *>(msg);
        // Once 962 was given, later key prompts get 159 unasked. The sender never sees 962, and an
        // answer left at 0 after forwarding reaches it as 140.
        if (keyAnswered) {
            m->answer = 159;
            return 140;
        }
        if (output == nullptr)
            return 140;
        int rc = forward(msg);
        if (m->answer == 962) {
            m->answer = 159;
            keyAnswered = 1;
        } else if (m->answer == 0) {
            m->answer = 140;
        }
        return rc;
    }
    case TMSG_LANFREE_STATS: {
        auto *m = static_cast<ZolTaskletMsgLanFreeStats *>(msg);
        if (statusBlock != nullptr)
            for (int i = 0; i < 4; i++)
                statusBlock->lanFreeBytes[i] += m->lanFreeCounters[i];
        return forward(msg);
    }
    default:
        return forward(msg);
    }
}
