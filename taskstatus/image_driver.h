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
struct corrSTable_t;
struct corrCTable_t;

// What an image backup reads of the backup specification entry of its
// volume.
struct imgBackupEntry_t {
    uint32_t fsID;
    uint32_t statusWord;     // handed on with the status reports of message 10
    const char *description; // may be null
};

struct imageObject_t {
    Sess_o *session;
    Plugin_t *plugin;
    corrSTable_t *serverFsTable; // null when made without one (see new_ImageObject)
    corrCTable_t *clientFsTable;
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
    imgBackupEntry_t *backupEntry;
    rCallBackFunc restoreCallback;
    uint32_t tocFsId;
    uint32_t tocSetToken;
    // The paths of the initialisation record and the object's own handle
    // for the plug-in's callbacks.
    char initPaths[4][1280];
    uint32_t selfHandle;
};

// The object owns the client file-space table, filled from the mount table,
// and, unless flag is set, the server file-space table of the session's node
// (of the node named by session text 38 when it is set) loaded from the
// server; both go with delete_ImageObject.  Without the server table an
// image restore takes the volume's own fsID as its file space and an image
// backup cannot register its volume.
imageObject_t *new_ImageObject(Sess_o *session, int *rc, int flag, const char *objectSetName,
                               uint32_t tocSetToken);
int imgOpen(imageObject_t *obj);
int imgClose(imageObject_t *obj);
void delete_ImageObject(imageObject_t *obj);

int imgRestorePick(imageObject_t *obj);
// The image backup of volumeSpec: 0, -1 (the volume is not in the client
// table; nothing reported), 143 (repeat over LAN-free), a code that marks
// the transaction block for another consumer (TXN_FLAG_RETRY_OTHER), or the
// failure reported with backup code 66.
int imgSelective(imageObject_t *obj);
// Test hook: replaces the wait after an image backup with deduplication
// (milliseconds); null restores the platform delay.
void imgSetDelayForTesting(void (*delay)(int ms));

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
