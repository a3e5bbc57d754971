// The mail-server database driver: one session with the database plug-in
// (plug-in type 11) for the backup or restore of a mail server's databases,
// its queries, sends and receives, and the translation of the plug-in's
// progress messages into the backup and restore progress callbacks.
//
// An object is used by one thread at a time; the plug-in calls VelqCallback
// in the thread that called velqSend or velqRecv.  The object owns its
// plug-in object and frees it in delete_VelqObject.
#pragma once

#include <cstdint>

#include "restore/restore_callback.h"
#include "taskstatus/plugin_records.h"

struct Plugin_t;
struct Sess_o;
struct TxnBlock;

struct velqObject_t {
    Plugin_t *plugin;
    uint32_t pluginSession;
    Sess_o *session;
    uint32_t isOpen;
    char errorLogName[1280];
    char vudDir[1024];
    char vudConfig[1024];
    char vudLog[1024];
    char clearedArea[65];
    char sessionText63[65];
    void *pluginCallback;
    void *cbData;
    rCallBackData *restoreProgress;
    piBackCallback_t backupCallback;
    TxnBlock *backupTxn;
    rCallBackFunc restoreCallback;
    uint64_t bytesReported;
    // The restore record's object name: the plug-in's text is its call's
    // only, the record outlives the call.
    char restoreObjectName[1025];
};

velqObject_t *new_VelqObject(Sess_o *session, const char *optionFile, int *rc);
void delete_VelqObject(velqObject_t *obj);

int velqOpen(velqObject_t *obj, unsigned messageLength, char *message);
int velqClose(velqObject_t *obj);
// names: a list handed to the plug-in as it stands (a record handle).
int velqBeginQuery(velqObject_t *obj, uint32_t queryType, uint32_t value1, uint32_t value2,
                   unsigned messageLength, char *message, void *names, const char *dbPath,
                   const nfDate *date, uint32_t value3, uint32_t value4, uint32_t value5);
// The seven result records are the plug-in's own layouts; they are handed
// over as record handles.
int velqGetNextQObj(velqObject_t *obj, uint32_t queryType, void *sessInfo, void *apiVersion,
                    void *serverInfo, void *dbEntry, void *backupData, void *reserved,
                    void *productInfo);
int velqEndQuery(velqObject_t *obj, uint32_t queryType);
int velqSend(velqObject_t *obj, uint32_t sendKind, const char *objectName, void *backupData,
             unsigned messageLength, char *message, uint32_t value);
// texts: four caller texts, each copied only when not empty.
int velqRecv(velqObject_t *obj, uint32_t restoreKind, const char *name1, const char *name2,
             void *backupData, unsigned messageLength, char *message, const uint32_t values[4],
             const nfDate *packedDate, uint32_t value, const char *const texts[4],
             const uint32_t values2[3]);

void velqSetCallback(velqObject_t *obj, piBackCallback_t callback);
void velqSetCBData(velqObject_t *obj, void *data);
void velqSetRCallback(velqObject_t *obj, rCallBackFunc callback, void *data,
                      rCallBackData *record);

// The callback the plug-in calls during send and receive.
int VelqCallback(uint8_t *in, uint8_t *out);
