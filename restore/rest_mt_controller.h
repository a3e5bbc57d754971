// ZolRestoreController runs one restore or retrieve task over one server
// session or over several in parallel; ZolRestoreReqList is the set of
// request lists (one per list type) that each consumer of a multi-session
// restore keeps.
//
// Multi-session: init starts the "Restore Monitor" and the "1st Restore
// Consumer" (rest_mt_threads.h).  The driver queues restore specifications with
// addRequest, sets noMoreRequests (boolRequest 11) and calls
// waitTillComplete, which returns once the monitor has ended.  The
// destructor tells consumers still alive to stop and frees the queues only
// after every thread started by the controller has ended.
//
// Locks: numLock (nested) guards the consumer counters; rcLock guards
// retCode, errorFileSpec and the reboot/restart notices; volumeListMutex
// guards volumeList.  The flags are atomics written by one side and polled
// by the others.
#pragma once

#include <pthread.h>
#include <atomic>
#include <cstdint>

#include "foundation/fifo.h"
#include "foundation/linked_list.h"
#include "options/binding.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"
#include "restore/request_list.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"

struct Sess_o;
struct sessCloneData;
struct Comm_p;
struct fileSpec_t;
struct corrSTable_t;
struct corrCTable_t;
struct keyRingObject;
struct idObject_t;
struct zimSnapVolumeList_t;
struct snapVolEntry_t;
class ZolTaskStatus;
class ZolTaskletStatus;
class ZolStatusOutput;
class ZolRestoreGlobalData;

// Counter and flag kinds of changeReturnNum, boolRequest and newCPRequest.
enum rCtype_t : int32_t {
    RC_NUM_CONSUMERS = 0,
    RC_NUM_WAITING = 1,
    RC_NEW_CONSUMER = 2,
    RC_SET_CONSUMER_STARTED = 3,
    RC_GET_CONSUMER_STARTED = 4,
    RC_SET_MONITOR_STARTED = 5,
    RC_GET_MONITOR_STARTED = 6,
    RC_SET_FINISHED = 7,
    RC_GET_FINISHED = 8,
    RC_SET_ABORT = 9,
    RC_GET_ABORT = 10,
    RC_SET_NO_MORE_REQUESTS = 11,
    RC_GET_NO_MORE_REQUESTS = 12,
};

// The death token: put on the consumer queue in place of an entry pointer.
extern void *const rest_deadb;
constexpr uintptr_t REST_DEATH_TOKEN_VALUE = 0xDEADBEAF;

// Entries on the consumer queue at which addRequest starts to wait.
constexpr unsigned REST_CONQ_LIMIT = 50;

// Number of request list types of a consumer.
constexpr unsigned REST_REQ_LIST_TYPES = 10;

class ZolRestoreReqList {
public:
    ZolRestoreReqList() = default;
    ~ZolRestoreReqList();
    ZolRestoreReqList(const ZolRestoreReqList &) = delete;
    ZolRestoreReqList &operator=(const ZolRestoreReqList &) = delete;

    // 0, or 102 (the lists made so far are freed).
    int init();
    void ReleaseResources();
    // 0, or 131 for a type outside 0 to 9 (*out null).
    int GetRequestList(REQUEST_LIST_TYPE type, LinkedList_t **out);
    int addRequestItem(RestoreSpec_t *spec, REQUEST_LIST_TYPE type);
    RestoreSpec_t *getRequestItem(unsigned index, REQUEST_LIST_TYPE type);
    unsigned getNumRequestItems(REQUEST_LIST_TYPE type);
    static REQUEST_LIST_TYPE GetRequestListType(func_t func);

private:
    LinkedList_t *lists[REST_REQ_LIST_TYPES] = {};
};

struct restConQData_t;

class ZolRestoreController {
public:
    ZolRestoreController();
    virtual ~ZolRestoreController();
    ZolRestoreController(const ZolRestoreController &) = delete;
    ZolRestoreController &operator=(const ZolRestoreController &) = delete;

    virtual void setOutputObject(ZolStatusOutput *output, int consoleMode, int quietMode,
                                 int scheduleMode);
    virtual void setQuietMode(int mode);
    virtual int getQuietMode();

    int init(Sess_o *parentSess, Sess_o *firstSess, Thread_o *threadMgr, int multiSession,
             int *isRestCFinishedP, cliFuncState_t funcState, rpType_t rpType,
             corrSTable_t *serverFsTable);
    int reInit(Sess_o *parentSess, Sess_o *firstSess, Thread_o *threadMgr, int multiSession,
               int *isRestCFinishedP, cliFuncState_t funcState, rpType_t rpType,
               corrSTable_t *serverFsTable);
    void ReleaseResources();
    static void Cleanup(void *controller);

    int addRequest(RestoreSpec_t *spec, int bDone);
    int queueSpec(RestoreSpec_t *spec, int bDone);
    int queueDoneToken();
    int queueDeathToken(void *token);
    int waitTillComplete();
    int startThread(int (*function)(void *), const char *name, Sess_o *sess, unsigned stackSize);
    int newCPRequest(rCtype_t kind);
    static unsigned consumerStackSize();

    int getNumLock();
    int freeNumLock();
    int changeReturnNum(rCtype_t kind, int delta);
    int boolRequest(rCtype_t kind);
    void abortProcessing();
    void resetAbortProcessing();

    int getRetCode();
    void setRetCode(int rc);
    void setRetCode(int rc, fileSpec_t *spec);
    void forceRetCode(int rc);
    fileSpec_t *getErrorFileSpec();
    int getRebootMsg();
    void setRebootMsg(int msg);
    unsigned getRestartMsg();
    void setRestartMsg(unsigned bits);

    Sess_o *getVSSessP() { return vsSessP; }
    void setVSSessP(Sess_o *s) { vsSessP = s; }
    fifoObject *getMonQueue() { return monQueue; }
    fifoObject *getConQueue() { return conQueue; }
    Comm_p *getJournalP() { return journalP; }
    ZolTaskStatus *getTaskObject() { return taskStatus; }
    ZolRestoreGlobalData *getRestGlobalDataObject() { return restGlobalData; }
    int getMaxRestoreSessions() const { return maxRestoreSessions; }

    int updateType(uint8_t func);
    int checkDestinationFS(fileSpec_t *spec, int flag);
    int addVolumeListEntry(snapVolEntry_t *entry);
    unsigned getNumVolumeListEntries();

    // Keeps a consumer's copy of a restore specification until the controller's resources
    // are released: offers and end reports on the queues may name it after
    // the consumer that made it has ended.  0, or 102 (the copy stays the
    // caller's).
    int keepSpecCopy(RestoreSpec_t *copy);
    // Held while a consumer prepares a restore specification it received and while one
    // copies a restore specification: the driver's restore specifications and the copies are
    // read by every consumer that an offer names them to.
    void lockSpecs() { psMutexLock(&specLock, 1); }
    void unlockSpecs() { psMutexUnlock(&specLock); }

    // Every thread the controller started counts itself out here when it
    // ends; the destructor waits for the count to reach 0.
    void threadEnded();

    Thread_o *threadMgr = nullptr;
    Sess_o *parentSess = nullptr;
    Sess_o *firstSess = nullptr;
    Sess_o *vsSessP = nullptr;
    sessCloneData *cloneData = nullptr;
    rpType_t rpType{};
    fifoObject *conQueue = nullptr;
    fifoObject *monQueue = nullptr;
    ZolTaskStatus *taskStatus = nullptr;
    int retCode = 0;
    int rebootMsg = 0;
    unsigned restartMsg = 0;
    fileSpec_t *errorFileSpec = nullptr;
    std::atomic<int> abortFlag{0};
    std::atomic<int> noMoreRequests{0};
    std::atomic<int> monitorStarted{0};
    std::atomic<int> consumerStarted{0};
    int *isRestCFinishedP = nullptr;
    MutexDesc *numLock = nullptr;
    int numOfConsumers = 0;
    int numWaitingConsumers = 0;
    Comm_p *journalP = nullptr;
    ZolRestoreGlobalData *restGlobalData = nullptr;
    int maxRestoreSessions = 1;
    corrCTable_t *clientFsTable = nullptr;
    void *vssSnapshot = nullptr;
    uint8_t fileCopyReport = 0;
    uint8_t ownsSnapList = 0;
    zimSnapVolumeList_t *snapList = nullptr;
    LinkedList_t *volumeList = nullptr;
    pthread_mutex_t volumeListMutex;
    Sess_o *sessP = nullptr;
    RequestListObj_t *requestListObj = nullptr;
    keyRingObject *keyRing = nullptr;
    idObject_t *idObject = nullptr;
    ZolSystemObjectList *systemObjects = nullptr;
    dcListObj_t *dcList = nullptr;
    char dcSubPath[1028];
    JyxcgLinkedList *parentAttrList = nullptr;
    MutexDesc *parentAttrMutex = nullptr;
    RestorePrivObject_t *restObj = nullptr;
    ZolTaskletStatus *tasklet = nullptr;

private:
    // The driver's finished flag, read and written through these.
    int finishedFlag();
    void setFinishedFlag();
    void waitForThreads();
    // Tells the consumers still counted to stop and waits for every thread.
    void stopThreads();

    pthread_mutex_t rcLock;
    // Consumers' copies of restore specifications (under copiesLock).
    LinkedList_t *specCopies = nullptr;
    pthread_mutex_t copiesLock;
    pthread_mutex_t specLock;
    pthread_mutex_t liveLock;
    pthread_cond_t liveCond;
    int liveThreads = 0;
};

// Holds the controller's lock of the restore specifications for one scope
// (nothing without a controller): a running restore changes fields of its
// restore specification that a consumer taking up a session offer copies.
class SpecLockGuard {
public:
    explicit SpecLockGuard(ZolRestoreController *controller) : c_(controller) {
        if (c_ != nullptr)
            c_->lockSpecs();
    }
    ~SpecLockGuard() {
        if (c_ != nullptr)
            c_->unlockSpecs();
    }
    SpecLockGuard(const SpecLockGuard &) = delete;
    SpecLockGuard &operator=(const SpecLockGuard &) = delete;

private:
    ZolRestoreController *c_;
};
