// The status of one whole backup or restore task: its tasklets (one per
// worker), the queue through which they hand their messages to the one
// message loop of the controlling thread, the status block, the answers the
// user gave for all further objects, and the final statistics.
//
// statsMutex guards the status block and the tasklet list; it is taken
// before a tasklet's lock.  Messages are processed without it, in the loop
// thread, which alone writes the remembered answers and the abort flag
// (apart from a controller's ccSetAbortFlag).
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/fifo.h"
#include "foundation/linked_list.h"
#include "options/binding.h"
#include "platform/threads.h"

class ZolStatusBlock;
class ZolStatusOutput;
class ZolTaskletMsg;
class ZolTaskletStatus;
struct Sess_o;
struct corrSTable_t;

// The performance counters a task keeps under the PERFMON test flag.
struct PerformanceCounterData_t {
    uint64_t bytesTransferred;
    uint64_t bytesUncompressed;
    uint32_t objectsProcessed;
    uint8_t spare[80];
};

class ZolTaskStatus {
public:
    ZolTaskStatus(Sess_o *session, int threaded);
    virtual ~ZolTaskStatus();
    ZolTaskStatus(const ZolTaskStatus &) = delete;
    ZolTaskStatus &operator=(const ZolTaskStatus &) = delete;

    virtual int ccProcessMsg(ZolTaskletMsg *msg);
    // A new tasklet for a worker, or null.  statistics 1 gives it a progress
    // record in the status block.
    virtual ZolTaskletStatus *ccAddTasklet(Sess_o *session, int statistics);
    virtual void ccDeleteTasklet(ZolTaskletStatus *tasklet);
    // Ownership of msg passes to the task unless its sender awaits an answer.
    // Called by a tasklet holding its own lock.
    virtual int ccAddToMsgQueue(ZolTaskletMsg *msg);
    virtual void ccSetOutputObject(ZolStatusOutput *output, int consoleMode, int quietMode,
                                   int scheduleMode);
    virtual void ccSetQuietMode(int mode);
    virtual int ccGetQuietMode();
    virtual int ccUpdateStats();

    // 0, or 102 when a list, mutex, queue or status block cannot be made.
    int ccInitTaskStatus(cliFuncState_t opKind, corrSTable_t *table, const char *name);
    // Runs message passes until *done is non-zero (or once when wait is 0).
    int ccMsgLoop(volatile int *done, int wait);
    // The loop of a controller that waits for its threads: message passes
    // until finished() holds (before each, turn() runs when given), sleeping
    // on the wake condition up to a second between passes, then a last
    // message loop.  102 ends it at once; otherwise the last loop's code.
    int WaitUntilFinished(const std::function<bool()> &finished,
                          const std::function<void()> &turn = nullptr);
    int HandleMessages();
    int ccPeriodicUpdates();
    int ccDidUserAbort() const { return userAbort; }
    void ccSetAbortFlag(int value) { userAbort = value; }
    bool ccNewThreadsOK() const { return reopenCount == 0; }
    void ccFinalStats();
    void ccLastBackupReport();
    void CleanupTaskStatus();

    // Wakes the loop (a tasklet queued a message that waits for an answer).
    void ccPostWake() { pkPostCb(&wakeCond); }
    int ccIsThreaded() const { return threaded; }
    uint8_t ccGetObjectLogDest() const { return objectLogDest; }
    corrSTable_t *ccGetCorrTable() const { return corrTable; }
    ZolStatusBlock *ccGetStatusBlock() const { return statusBlock; }
    cliFuncState_t ccGetOpKind() const { return opKind; }
    Sess_o *ccGetSession() const { return session; }

    ZolStatusBlock *statusBlock = nullptr;
    conditionBundle wakeCond{};
    corrSTable_t *corrTable = nullptr;
    uint8_t objectLogDest = 28;
    int32_t threaded;
    ZolStatusOutput *output = nullptr;
    LinkedList_t *tasklets = nullptr;
    uint16_t nextTaskletId = 1;
    int32_t consoleMode = 1;
    int32_t quietMode = 0;
    int32_t scheduleMode = 0;
    int32_t perfCountersOn = 0;
    PerformanceCounterData_t *perfCounters = nullptr;
    Sess_o *session;
    MutexDesc *statsMutex = nullptr;
    fifoObject *msgQueue = nullptr;
    int32_t userAbort = 0;
    int32_t waitAnswer = 0;
    int32_t renameAnswer = 0;
    int32_t reopenCount = 0;
    int32_t diskFull = 0;
    int32_t accessSkipAll = 0;
    int32_t accessAllAnswered = 0;
    int32_t existsReplaceAll = 0;
    int32_t existsSkipAll = 0;
    int32_t keyAnswered = 0;

private:
    // The output object's answer, 140 without one.
    int forward(ZolTaskletMsg *msg);
    int rememberedPrompt(ZolTaskletMsg *msg, int32_t &remembered, int a, int b, int c);

    cliFuncState_t opKind = 0;
    bool wakeCondReady = false;
};
