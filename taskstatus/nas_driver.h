// The NAS driver: one session with the NAS plug-in (plug-in type 8) that
// signs on to a filer, lists its file systems, starts a remote backup or
// restore carried out by the filer's data mover, turns the plug-in's
// progress into the backup and restore callbacks and, when asked, follows
// the remote process to its end (remote_op_monitor.h).
//
// A NAS object belongs to the thread that runs its operation; the driver
// takes no lock of its own.
#pragma once

#include <cstdint>

#include "backup/txn_block.h"
#include "foundation/dates.h"
#include "restore/restore_callback.h"
#include "taskstatus/nas_records.h"
#include "taskstatus/plugin_records.h"
#include "taskstatus/remote_op_monitor.h"

#include "messages/trace.h" // cliType_t

struct LinkedList_t;
struct Plugin_t;
struct Sess_o;
struct TxnBlock;
struct fileSpec_t;

struct nasAuthBlock_t {
    uint8_t data[64];
    uint32_t length;
};

struct nasAuthRecord_t {
    Sess_o *session;
    nasAuthBlock_t clientData1;
    nasAuthBlock_t clientData2;
    nasAuthBlock_t serverData1;
    nasAuthBlock_t serverData2;
    uint16_t result1;
    uint16_t result2;
    uint32_t result3;
    uint16_t result4;
    uint8_t result5;
    uint8_t result6[6];
    uint8_t result7;
    nasAuthBlock_t verifier1;
    nasAuthBlock_t verifier2;
    uint32_t flag; // 0: the second client and server blocks take part
};

// The backup specification of a NAS backup as the driver reads it.
struct nasBackupSpec_t {
    uint32_t backupKind; // 1 full, 2 differential
    txnFailCounter_t *failCounter;
    ProcessInfo_t remoteProcess;
};

struct nasObject_t {
    Sess_o *session;
    Plugin_t *plugin;
    fileSpec_t *fsSpec;
    fileSpec_t *destSpec;
    uint32_t handle;
    uint8_t queryResp[nasrec::QR_SIZE];
    uint32_t queryType;
    uint32_t deleteType;
    char queryText[1025];
    uint8_t repository;
    uint32_t objectSelId;
    uint8_t objectSelType;
    void *volumeList;
    char initStrings[5][1280];
    nfDate pitDate;
    uint8_t sendFlag;
    uint32_t sendValue;
    uint32_t objectState;
    void *cbData;
    rCallBackData *rcbData;
    piBackCallback_t backCallback;
    TxnBlock *txnBlock;
    nasBackupSpec_t *backupSpec;
    rCallBackFunc restCallback;
    uint32_t monitorRemote;
    uint32_t processRecord[8];
    char adminUser[65];
    char adminPassword[65];
    char nodeName[65];
    nasAuthRecord_t *authRecord;
    uint32_t selfHandle;
};

struct nasListData {
    uint32_t zero;
    uint8_t response[nasrec::QR_SIZE];
};

struct nasDomainIterator_t {
    uint32_t index;
    uint32_t itemCount;
    char **items;
    cliType_t clientType;
    char nodeName[65];
    char fsName[1025];
    uint32_t listCounter;
    LinkedList_t *list;
    char currentFsName[1025];
    int listKind; // 0 the entry's file-space name, 1 its second name
};

nasObject_t *new_NasObject(Sess_o *session, int *rc);
void delete_NasObject(nasObject_t *obj);

int nasOpen(nasObject_t *obj);
int nasClose(nasObject_t *obj);
int nasSignOnAsAdmin(nasObject_t *obj);
int nasSignOnAuthEx(nasObject_t *obj);
int nasSoAuthResult(nasObject_t *obj);
int nasBeginVerifierUpdate(nasObject_t *obj);
int nasVerifierUpdate(nasObject_t *obj);
int nasDelete(nasObject_t *obj);
int nasLoadToc(nasObject_t *obj, uint8_t action, LinkedList_t *list, uint32_t *token,
               uint8_t *status, uint16_t *abortReason, uint8_t *percent, uint16_t *queryDelay,
               uint32_t value);

int nasBeginQuery(nasObject_t *obj);
int nasGetNextResp(nasObject_t *obj, uint8_t *response);
int nasEndQuery(nasObject_t *obj);
int nasGetNasInfo(nasObject_t *obj);
int nasMakeNasList(nasObject_t *obj, LinkedList_t **list);
int nasIsFileSystemValid(nasObject_t *obj, const char *name, uint8_t *response);
int nasGetOptionValue(Sess_o *session, LinkedList_t **list, const char *optionName);
int nasGetAllLocal(Sess_o *session, LinkedList_t **list);

int nasSelective(nasObject_t *obj);
int nasRestorePick(nasObject_t *obj);

int NasCallback(uint8_t *in, uint8_t *out);

void nasSetCallback(nasObject_t *obj, piBackCallback_t callback);
void nasSetCBData(nasObject_t *obj, void *data);
void nasSetRCallback(nasObject_t *obj, rCallBackFunc callback, void *data, rCallBackData *record);

int StartNasDomainIterator(nasDomainIterator_t *it, uint32_t itemCount, cliType_t clientType,
                           char **items, const char *nodeName, const char *fsName,
                           LinkedList_t *list, int listKind);
int GetNextNasDomain(nasDomainIterator_t *it);
int SearchFSInList(LinkedList_t *list, const char *name, int caseInsensitive, int listKind);

// The file-space name of an option value for the node, or null; the result
// points into value.
const char *getNasFSName(const char *value, const char *nodeName);
int nasDeleteListItem(void *entry);
