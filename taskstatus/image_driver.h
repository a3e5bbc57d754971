// The image driver: one session with the image plug-in (plug-in type 5) for
// image restores and queries of a volume, and the translation of the
// plug-in's callbacks into the restore and backup progress callbacks.
//
// The object belongs to one thread; the plug-in calls ImageCallback within
// piImgGet and piImgSend.  Made by new_ImageObject, opened by imgOpen,
// closed by imgClose, freed by delete_ImageObject.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "restore/restore_callback.h"
#include "taskstatus/image_records.h"
#include "taskstatus/plugin_records.h"

struct LinkedList_t;
struct backupSpec;
struct Plugin_t;
struct Sess_o;
struct TxnBlock;
struct fileSpec_t;

struct imageObject_t {
    Sess_o *session;
    Plugin_t *plugin;
    void *serverFsTable; // not built by this driver (see new_ImageObject)
    void *clientFsTable;
    fileSpec_t *volumeSpec;
    fileSpec_t *destSpec;
    uint32_t queryScope;
    uint32_t pluginHandle;
    uint8_t imageInfo[imgrec::INFO_SIZE];
    char fromNode[65];
    char fromOwner[65];
    nfDate pitDate;
    uint32_t sendOption;
    uint8_t activeState;
    uint32_t noPrompt;
    uint32_t restoreToFile;
    uint32_t getOption;
    uint32_t restoreKind;
    uint8_t backupOptions[1040];
    uint32_t lanFreeRetry;
    void *cbData;
    rCallBackData *restoreRecord;
    piBackCallback_t backupCallback;
    TxnBlock *txnBlock;
    void *backupEntry;
    rCallBackFunc restoreCallback;
    uint32_t tocFsId;
    uint32_t tocSetToken;
    // The paths of the initialisation record and the object's own handle
    // for the plug-in's callbacks.
    char initPaths[4][1280];
    uint32_t selfHandle;
};

// flag set: no server file-space table is wanted.  The object owns an empty
// client file-space table (clientFsTable, freed by delete_ImageObject); the
// server table is not built here and the file space of a restore is the
// volume's fsID.
imageObject_t *new_ImageObject(Sess_o *session, int *rc, int flag, const char *objectSetName,
                               uint32_t tocSetToken);
int imgOpen(imageObject_t *obj);
int imgClose(imageObject_t *obj);
void delete_ImageObject(imageObject_t *obj);

int imgRestorePick(imageObject_t *obj);

int imgBeginQuery(imageObject_t *obj);
int imgGetNextResp(imageObject_t *obj, uint8_t *response);
int imgEndQuery(imageObject_t *obj);
int imgGetImageInfo(imageObject_t *obj);
int imgMakeImageList(imageObject_t *obj, LinkedList_t **list);
int imgMakeDRList(imageObject_t *obj, LinkedList_t **list, int drFlag);
// cursor and position in and out; name buffers of 64 bytes.
int imgQueryDisk(imageObject_t *obj, uint32_t *cursor, uint32_t *position, char *name1,
                 char *name2, uint32_t *size);

void imgSetCallback(imageObject_t *obj, piBackCallback_t callback, TxnBlock *block);
void imgSetRCallback(imageObject_t *obj, rCallBackFunc callback, rCallBackData *record);
void imgSetCBData(imageObject_t *obj, void *data);
int imgRecover(imageObject_t *obj, LinkedList_t *list);

// The option string of piImgOpen.
std::string imgOptionString(imageObject_t *obj);

// Message 15 of a backup updates the volume's incremental image date on the
// server (the session is checked first) and answers with that result.
int ImageCallback(uint8_t *in, uint8_t *out);

// The image backup's file specification of a volume (the lower-cased
// volume as its file space, "/*" as its low-level name) into
// spec->memberSpec, which the caller frees.  0, 102 (no memory) or 109.
int PrepareImgBackup(const char *volumePath, backupSpec *spec);
// The disaster-recovery file specification: its file space, and the volume
// path followed by "/" as its path.  0, 102 or 109.
int PrepareDRImgBackup(const char *volumePath, backupSpec *spec);
