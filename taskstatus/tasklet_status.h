// The status of one worker of a task (one thread with its own server
// session): counter deltas that the task folds into its status block, the
// worker's progress record, and the restore and backup progress callbacks
// that turn the engines' events into counters, messages and prompts.
//
// One thread calls a tasklet's callbacks; the task's loop, its statistics
// collection and its message handling reach it from other threads.  The
// whole callback runs under the tasklet lock, released only while a message
// is queued, while a prompt waits and while the task's messages are handled
// in this thread.  Lock order: the task's statistics mutex, then a
// tasklet's lock.
#pragma once

#include <cstdint>

#include "platform/threads.h"
#include "restore/restore_callback.h"

class ZolTaskStatus;
class ZolMiniStat;
class ZolTaskletMsg;
struct Sess_o;
struct TxnBlock;

// The status lines a tasklet shows.
enum : uint16_t {
    TSL_NONE = 0,
    TSL_PROCESSING = 1,
    TSL_MEDIA_WAIT = 2,
    TSL_EXAMINING = 3,
    TSL_REOPEN = 4,
    TSL_STARTING = 5,
    TSL_WAIT_FOR_FILES = 6,
    TSL_CREATING = 13,
};

class ZolTaskletStatus {
public:
    ZolTaskletStatus(ZolTaskStatus *task, Sess_o *session);
    virtual ~ZolTaskletStatus();
    ZolTaskletStatus(const ZolTaskletStatus &) = delete;
    ZolTaskletStatus &operator=(const ZolTaskletStatus &) = delete;

    // The restore callback of a task: userData is the tasklet.
    int ccRestStatusCallbackRoutine(int code, rCallBackData *data, int rc, uint64_t value,
                                    double microseconds, int kind);
    // The backup callback of a task.
    int ccBackStatusCallbackRoutine(uint16_t code, void *block);

    void ccLock();
    void ccUnlock();
    uint16_t ccGetID() const { return id; }
    void ccSetID(uint16_t value) { id = value; }
    // Every delta to zero, both cache states to 1.
    void ccClearDeltas();
    // Runs the task's message handling in this thread, without the lock.
    void ccHandleMessages();
    // Waits until a queued message that awaits an answer has its answer.
    void ccProcessTaskletMsgNow(ZolTaskletMsg *msg);
    // Sets the status line (and the progress record's status text).
    void SetStatusMsg(uint16_t statusId, uint32_t value, uint32_t kind);

    ZolTaskStatus *ccGetTaskStatus() const { return taskStatus; }
    conditionBundle *ccGetPromptCond() { return &promptCond; }

    // Counter deltas since the last collection.
    uint32_t objectsInspected = 0;
    uint32_t objectsProcessed = 0;
    uint32_t objectsSubfile = 0;
    uint32_t objectsFailed = 0;
    uint32_t objectsFailedFlagged = 0;
    uint32_t objectsDeleted = 0;
    uint32_t journalObjects = 0;
    double transferTime = 0;
    uint64_t bytesTransferred = 0;
    uint16_t statusMsgId = 0;
    uint32_t statusMsgValue = 0;
    ZolMiniStat *miniStat = nullptr; // owned by the task's status block
    double promptTime = 0;
    uint64_t lanFreeBytes[4] = {0, 0, 0, 0};
    uint64_t bytesSent = 0;
    uint32_t objectsAssigned = 0;
    uint32_t objectsExpired = 0;
    uint32_t objectsUpdated = 0;
    uint32_t objectsRebound = 0;
    uint64_t bytesCompressed = 0;
    uint64_t bytesUncompressed = 0;
    uint64_t bytesSubfileBase = 0;
    uint16_t sessionNumber = 0;
    uint32_t cacheAdded = 0;
    uint32_t cacheExamined = 0;
    uint32_t cacheAddState = 1;
    uint32_t cacheExamineState = 1;
    uint64_t bytesInspected = 0;
    uint64_t dedupBytes[4] = {0, 0, 0, 0};
    uint64_t bytesTotal = 0;
    uint32_t mediaWait = 0;
    uint64_t objectBytesDone = 0;
    uint64_t percentThreshold = 32767;

private:
    // Queues msg; with awaitAnswer set the answer is in msg on return.
    int queue(ZolTaskletMsg *msg);
    int prompt(ZolTaskletMsg *msg);
    int sendFilled(ZolTaskletMsg *msg, bool failed);
    void clearChangeMask();
    void newObjectInMiniStat(const char *fs, const char *hl, const char *ll, uint64_t size);
    int opKind() const;
    int endCallback(int result);

    // Restore handlers.
    int ccMsgStartRs(rCallBackData *d);
    int ccMsgRestoring(rCallBackData *d);
    int ccMsgRestored(int code, rCallBackData *d);
    int ccMsgFailedRs(int code, rCallBackData *d, int rc);
    int ccMsgFileExists(int code, rCallBackData *d, int rc);
    int ccMsgDiskFull(rCallBackData *d, int rc);
    int ccMsgAccessDenied(rCallBackData *d, int rc);
    int ccMsgWaitRs(rCallBackData *d);
    int ccMsgFinished(int rc);
    int ccMsgWakeup(int code, rCallBackData *d, uint64_t value, double microseconds, int kind);
    int ccMsgFailedNotice(int code, rCallBackData *d);
    int ccMsgDirRest(rCallBackData *d, int rc);
    int ccMsgPlain(uint16_t msgKind);
    int ccMsgReopenRs(int code, rCallBackData *d);
    int ccMsgPromptOnly(int code, rCallBackData *d);
    int ccMsgFilesProcessed(rCallBackData *d);
    int ccMsgNullSymlink(rCallBackData *d);
    int ccMsgBackupSetGetVolume(rCallBackData *d);
    int ccMsgNamedPrompt(int code, rCallBackData *d, uint64_t value);
    int ccMsgMissingComponent(rCallBackData *d, int rc);
    int ccMsgCountedName(int code, rCallBackData *d);
    int ccMsgRemoteOperation(rCallBackData *d);
    int ccMsgEncName(int code, rCallBackData *d, int rc);
    int ccMsgKeyRs(rCallBackData *d);
    int ccMsgEncNotAuthorized(rCallBackData *d);
    int ccMsgLanFreeStats(rCallBackData *d);
    int ccMsgStatusMessage(rCallBackData *d);
    int ccMsgYesNoResponse(rCallBackData *d);

    // Backup handlers.
    int ccMsgStart(TxnBlock *b);
    int ccMsgCommitted(TxnBlock *b);
    int ccMsgFailed(TxnBlock *b);
    int ccMsgTimer(void *report);
    int ccMsgProcessed(uint16_t code, TxnBlock *b);
    int ccMsgSent(uint16_t code, TxnBlock *b);
    int ccMsgWait(TxnBlock *b);
    int ccMsgReopen(uint16_t code, TxnBlock *b);
    int ccMsgStatus(void *report);
    int ccMsgKey(TxnBlock *b);
    int ccMsgCreateDRCD(TxnBlock *b);
    int ccMsgFsRenamePrompt(TxnBlock *b);
    int ccMsgBackupRemoteOperation(void *report);
    int ccMsgJournal(TxnBlock *b);
    int ccMsgCache(uint16_t code, TxnBlock *b);
    void fullCommit(TxnBlock *b);

    MutexDesc *lock_ = nullptr;
    conditionBundle promptCond;
    uint16_t id = 0;
    Sess_o *session;
    ZolTaskStatus *taskStatus;
};

// The exported callbacks: userData is the tasklet.
int ccRestStatusCallbackInterface(int code, rCallBackData *data, void *userData, int rc,
                                  uint64_t value, double microseconds, int kind);
int ccBackStatusCallbackInterface(int code, void *block, void *userData);

// Writes the numbered message with the three name parts to the audit log
// when setting is at least minimum.
void LogMessageToAuditLog(uint32_t setting, uint32_t minimum, unsigned msgNumber, const char *fs,
                          const char *hl, const char *ll);
