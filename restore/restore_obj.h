// The restore object: one session and one kind of restore operation, with
// its progress callback and record, its restore list, the buffers for
// receiving and expanding data and the links to the services the operation
// shares.  It lives for one operation (one recall, one restore command, one
// consumer thread) and serves one thread at a time; it is not locked (the
// parent-attribute list has its own mutex).
#pragma once

#include <cstdint>

#include "restore/restore_callback.h"

struct Sess_o;
struct cmExpand_t;
struct keyRingObject;
struct idObject_t;
struct fifoObject;
struct LinkedList_t;
struct MutexDesc;
struct RestEntry_t;
struct RestoreSpec_t;
struct RequestListObj_t;
struct dcListObj_t;
class JyxcgLinkedList;
class ZolRestoreGlobalData;
class ZolRestoreController;
class ZolSystemObjectList;

// The kind of restore object.
enum rpType_t : int32_t {
    RP_TYPE_BACKUP = 0,     // restore of backup versions (repository 11)
    RP_TYPE_ARCHIVE = 1,    // retrieve of archive copies (repository 10)
    RP_TYPE_SEL_RECALL = 2, // selective recall through the restore list
    RP_TYPE_RECALL = 3,     // transparent recall of one file: no notices, no prompts
};

// activeState values.
constexpr uint8_t RP_STATE_ACTIVE = 1;
constexpr uint8_t RP_STATE_INACTIVE = 2;
constexpr uint8_t RP_STATE_ANY = 255;
// objectType values.
constexpr uint8_t RP_OBJ_FILES = 1;
constexpr uint8_t RP_OBJ_DIRS = 2;
constexpr uint8_t RP_OBJ_SPECIAL = 11;
constexpr uint8_t RP_OBJ_ANY = 255;

// Expander output buffer sizes.
constexpr uint32_t RP_DATABUF_LARGE = 1048564;
constexpr uint32_t RP_DATABUF_SMALL = 32768;

// Media-wait states (tapePromptCode).
constexpr int RP_TAPE_PROMPT = 908;    // ask before waiting for a mount
constexpr int RP_TAPE_NO_PROMPT = 909; // wait without asking
constexpr int RP_TAPE_910 = 910;
constexpr int RP_TAPE_911 = 911;
constexpr int RP_TAPE_912 = 912;

// Return codes of the restore engine.
constexpr int RP_RC_OK = 0;
constexpr int RP_RC_ABORT = 101;
constexpr int RP_RC_NO_MEMORY = 102;
constexpr int RP_RC_BAD_ARG = 109;
constexpr int RP_RC_BUSY = 113; // a run of this restore object is in progress
constexpr int RP_RC_INTERNAL = 131;
constexpr int RP_RC_BAD_RESTART = 133;
constexpr int RP_RC_WAIT_MEDIA = 907;

// rebootMsg: the message that may be replaced by a later one.
constexpr int RP_REBOOT_MSG_WEAK = 956;

struct RestorePrivObject_t {
    Sess_o *session;
    rpType_t rpType;
    uint8_t activeState;
    uint8_t objectType;
    // The restore list (rest_list.h).
    RestEntry_t **entries;
    void *entryHash;    // string-interning table in memPool
    void *listHead;     // hard-link nodes, in order of addition
    uint32_t listSize;  // entries in the array
    uint32_t listCapacity;
    uint32_t aliasCount; // entries only on an alias chain
    int32_t busy;        // the driver or a delete operation runs on the object
    rCallBackData *cbData;
    void *userData;
    int memPool; // -1 when none
    cmExpand_t *expansion;
    uint8_t *dataBuf;
    uint32_t dataBufSize;
    void *dirTree;
    int tapePromptCode;
    RequestListObj_t *requestList;
    keyRingObject *keyRing;
    ZolSystemObjectList *systemObjects;
    idObject_t *idObject;
    dcListObj_t *dcList;
    char *dcSubPath;
    fifoObject *monQueue;
    ZolRestoreGlobalData *globalData;
    ZolRestoreController *controller;
    JyxcgLinkedList *parentAttrList;
    MutexDesc *parentAttrMutex;
    rCallBackFunc callback;
    int rebootMsg;
    uint32_t restartMsg;
    int32_t commonMsg;
    // The volume the user chose to skip at a mount request of a no-query
    // restore (answer 911): later requests for it are skipped unasked.
    char skippedDevClass[101];
    char skippedVolume[101];
};

// A new restore object, or null when any allocation fails.
RestorePrivObject_t *new_RestoreObj(Sess_o *session, rpType_t type, rCallBackFunc callback,
                                    void *userData);
// Frees the object and all it owns; null is ignored.
void delete_RestoreObj(RestorePrivObject_t *obj);
// Destroys the entry table and the memory pool of the restore list.
void rmDestroyMemPool(RestorePrivObject_t *obj);

void rmSetrpType(RestorePrivObject_t *obj, rpType_t type);
void rmSetSession(RestorePrivObject_t *obj, Sess_o *session);
void rmSetCallback(RestorePrivObject_t *obj, rCallBackFunc callback);
void rmSetKeyRingObj(RestorePrivObject_t *obj, keyRingObject *keyRing);
void rmSetReqListObj(RestorePrivObject_t *obj, RequestListObj_t *list);
void rmSetSystemObj(RestorePrivObject_t *obj, ZolSystemObjectList *list);
void rmSetParentAttr(RestorePrivObject_t *obj, JyxcgLinkedList *list, MutexDesc *mutex);
void rmSetDcListObj(RestorePrivObject_t *obj, dcListObj_t *list);
void rmSetDcSubPath(RestorePrivObject_t *obj, char *path);
void rmSetIdObj(RestorePrivObject_t *obj, idObject_t *ids);
void rmSetMonQueue(RestorePrivObject_t *obj, fifoObject *queue);
void rmSetRestGlobalData(RestorePrivObject_t *obj, ZolRestoreGlobalData *data);
void rmSetRestCont(RestorePrivObject_t *obj, ZolRestoreController *controller);
void rmSetActiveState(RestorePrivObject_t *obj, uint8_t state);
void rmSetObjectType(RestorePrivObject_t *obj, uint8_t type);
// Stored only while the current message is 0 or 956.
void rmSetRebootMsg(RestorePrivObject_t *obj, int msg);
int rmGetRebootMsg(const RestorePrivObject_t *obj);
int32_t rmGetCommonMsg(const RestorePrivObject_t *obj);
uint32_t rmGetListSize(const RestorePrivObject_t *obj);
// OR-ed into the restart notices.
void rmSetRestartMsg(RestorePrivObject_t *obj, uint32_t bits);
uint32_t rmGetReStartMsg(const RestorePrivObject_t *obj);

// The client options a restore object reads: the session's, else the
// process's; null when neither exists.
class clientOptions;
clientOptions *rmClientOptions(Sess_o *session);
// Whether the client option TAPEPROMPT is on (off without options).
int rmTapePromptOn(Sess_o *session);
