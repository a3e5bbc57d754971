// The threads of a multi-session restore: one "Restore Monitor" and one or
// more consumers ("1st Restore Consumer", then "Res/Ret Consumer").
//
// Consumers take entries from the controller's consumer queue, collect the
// restore specifications into their own ZolRestoreReqList, set up a session and a
// restore object of their own and run the collected work when an entry says
// so.  The monitor reads the monitor queue: offers of extra sessions from a
// running no-query restore, and the end reports of consumers; it starts more
// consumers, forwards work to them, sends the final end request, retires idle
// consumers and ends when no consumer is alive and both queues are empty.
//
// Ownership: queue entries are allocated by their producer and freed by the
// thread that takes them; the death token is a value, not an entry.  Each
// thread object is deleted by its own thread when its function returns; a
// consumer counts itself out of numOfConsumers there on every path, also
// when it failed before reaching its queue loop.
#pragma once

#include <cstdint>

#include "restore/rest_mt_controller.h"

struct restMonQData_t {
    RestoreSpec_t *spec;
    RestorePrivObject_t *restObj;
    uint16_t lanFreePath; // additional LAN-free sessions offered
    uint16_t lanPath;     // additional LAN sessions offered
    int32_t retCode;
    int32_t bEndRequest;    // 1: end-of-request report
    int32_t lanFreeSession; // the offer arrived over a LAN-free session
};

struct restConQData_t {
    REQUEST_LIST_TYPE rlType;
    rpType_t rpType;
    RestoreSpec_t *spec; // null in a done token
    int32_t bDone;       // process the collected restore specifications now
    int32_t SSpec;       // the restore specification is another consumer's: copy it
    int32_t bEndRequest; // final end request of a no-query restore
    int32_t finishRc;
};

struct restThreadArgs_t {
    ZolRestoreController *controller;
    Thread_o *threadMgr;
    Sess_o *parentSess;
    Sess_o *sess;
    sessCloneData *cloneData;
    fifoObject *conQueue;
    fifoObject *monQueue;
    int *isRestCFinishedP;
    idObject_t *idObject;
    Comm_p *journalP;
    int maxRestoreSessions;
};

int callStartRestoreMonitor(void *args);
int callStartRestoreConsumer(void *args);

class ZolRestoreMonitor {
public:
    explicit ZolRestoreMonitor(restThreadArgs_t *args);
    virtual ~ZolRestoreMonitor();
    ZolRestoreMonitor(const ZolRestoreMonitor &) = delete;
    ZolRestoreMonitor &operator=(const ZolRestoreMonitor &) = delete;

    int Run();
    int Monitor();
    // Takes at most one entry; returns 1 when it put something on the
    // consumer queue.  A failure is reported through rc.
    int HandleQueue(int *rc, int *seconds);
    int QueueEntry(int *rc, restMonQData_t *entry);
    static void Cleanup(void *monitor);

    ZolRestoreController *controller;
    int *isRestCFinishedP;
    Thread_o *threadMgr;
    fifoObject *monQueue;
    fifoObject *conQueue;
    int numOfRequests = 1;
    int bNeedRequest = 0;
    int finishRc = 0;
    int maxRestoreSessions;
    int lanPathSessions = 0;
    int lanFreePathSessions = 0;
    int bFirstRestObjInfo = 1;

private:
    void waitDelay(int seconds);
};

class ZolRestoreConsumer {
public:
    explicit ZolRestoreConsumer(restThreadArgs_t *args);
    virtual ~ZolRestoreConsumer();
    ZolRestoreConsumer(const ZolRestoreConsumer &) = delete;
    ZolRestoreConsumer &operator=(const ZolRestoreConsumer &) = delete;

    int Run(restThreadArgs_t *args);
    int HandleQueue();
    int SetupSession();
    int SetupRestObj();
    // Prepares the restore specification for its kind (name limits included) and adds it
    // to the list of the entry's type (also to the restore list, for the
    // kinds that need it), under the session lock and the controller's
    // restore specification lock.
    int Collect(RestoreSpec_t *spec);
    int CopyRestSpec(RestoreSpec_t *dest, RestoreSpec_t *src);
    int ProcessRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int bEndRequest,
                       int finishRc, int numCollected);
    int HandleEndRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int rc, int bEndRequest);
    int SignalEndRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int rc);
    // Builds the restore list of every collected system-object request of
    // the current list type and runs the last one: 0 or the first failure.
    int ProcessSysObjRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec);
    static void Cleanup(void *consumer);

    // The longest names the server of session takes for this request.
    static void SetNameLimits(Sess_o *session, RestoreSpec_t *spec);
    // A status text shown through the progress callback (code 88).
    static void ShowStatusText(RestorePrivObject_t *rObj, const char *text);
    // Catalogue message number shown through the progress callback; with
    // withCount the text is followed by count ("%s \t\t%5d\n").
    static void ShowStatusMsg(RestorePrivObject_t *rObj, unsigned number, bool withCount,
                              int count);

    ZolRestoreController *controller;
    Sess_o *sessP = nullptr;
    Sess_o *parentSessP = nullptr;
    sessCloneData *cloneData = nullptr;
    fifoObject *conQueue = nullptr;
    ZolTaskletStatus *tasklet = nullptr;
    ZolRestoreReqList *reqList = nullptr;
    Comm_p *journalP = nullptr;
    RestorePrivObject_t *restObj = nullptr;
    int bCleanSession = 0;
    rpType_t rpType{};
    REQUEST_LIST_TYPE rlType{};
    RestoreSpec_t *subSpec = nullptr;
    int bFinished = 0;
    int countedIn = 0;
    // The restore specification an end report names (the one received, not a copy).
    RestoreSpec_t *reportSpec = nullptr;

private:
    // The parts of ProcessRequest.
    int RestoreOrRetrieve(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int bEndRequest,
                          int finishRc, int numCollected);
    int FileCopy(RestorePrivObject_t *rObj);
    // Sends every collected request of the current list as an object
    // request of a backup set, then receives them: 0 or the first failure.
    int ObjectRequests(RestorePrivObject_t *rObj, RestoreSpec_t *spec, bool markBackupSet);
    int Confirm(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int code);
    void NoticesToController(RestorePrivObject_t *rObj);
    unsigned numCollectedOfType();
    RestoreSpec_t *collectedAt(unsigned index);

};
