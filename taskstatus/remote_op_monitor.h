// Server-side operations the client follows: the remote process list (which
// remote operations run on the server) and monitorProcess, which polls the
// server for the progress of one remote operation until it ends and reports
// each answer through the restore or backup progress callback.
//
// The monitor holds the session lock only for one request and its answer
// and sleeps without it.  A process list belongs to its caller; its entries
// live in its pool and go with it.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "restore/restore_callback.h"
#include "taskstatus/plugin_records.h"

struct LinkedList_t;
struct Sess_o;
struct TxnBlock;

// One remote operation as the server lists it.
struct ProcessInfo_t {
    uint32_t processId;
    nfDate startDate;
    uint8_t procToken[33]; // length byte, then up to 32 bytes
    uint8_t remoteMoverType;
    uint8_t operationType;
    char sourceFsName[1025];
    char sourceHL[1025];
    char sourceLL[256];
    char destFsName[1025];
    char destHL[1025];
    char destLL[256];
    uint32_t value32;
    uint64_t totalBytes;
    uint64_t value64;
    char nodeName[65];
    uint8_t twoBytes[2];
    char initiatingAdmin[65];
    uint8_t lastByte;
};

struct ProcessEntry_t {
    void *link; // the list node that holds the entry
    ProcessInfo_t info;
};

struct ProcessListPriv_t {
    LinkedList_t *table;
    int pool; // -1 when none
};

struct ProcessList_t {
    uint16_t (*pmGetNumEntries)(ProcessList_t *list);
    ProcessEntry_t *(*pmGetItemAt)(ProcessList_t *list, uint32_t index);
    ProcessEntry_t *(*pmAddProcessItem)(ProcessList_t *list, const ProcessInfo_t *info);
    ProcessListPriv_t *priv;
};

ProcessList_t *new_ProcessList();
void delete_ProcessList(ProcessList_t *list);
int pmRemTable(ProcessList_t *list);
uint16_t pmGetNumEntries(ProcessList_t *list);
ProcessEntry_t *pmGetItemAt(ProcessList_t *list, uint32_t index);
ProcessEntry_t *pmAddProcessItem(ProcessList_t *list, const ProcessInfo_t *info);
// 0 when at least one operation was listed, 2 when none, 102, the query's
// failure, or -1 when an entry could not be added (the list is then
// deleted).
int pmGetProcessList(Sess_o *session, ProcessList_t *list);

struct monProcSpec_t {
    Sess_o *session;
    void *cbData;
    rCallBackData *restoreRecord;
    piBackCallback_t backupCallback;
    rCallBackFunc restoreCallback;
    ProcessInfo_t *remoteOp;
    TxnBlock *txnBlock;
};

// The progress record of the backup variant (code 67).
struct monProgressRecord_t {
    uint32_t timerKind; // 34
    uint32_t processId;
    nfDate startDate;
    uint32_t value32;
    uint64_t increment;
    uint8_t percentDone;
    uint8_t state;
    uint8_t reason;
};

// The server paces the polling; tests may shorten one second of it.
extern int monPollMillisecondsPerSecond;

// 0 when the remote operation completed, 101 when it was cancelled or the
// user aborted, the reason of a failed remote restore, or the failure of a
// progress request.
int monitorProcess(monProcSpec_t *spec);
