// The restore object: creation with its defaults, deletion, the setters and
// getters of its links.
#include "restore/restore_obj.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "session/session_object.h"
#include "transforms/lzw.h"

// Creates, links and deletes the object that carries the state of one restore operation.
// new_RestoreObj allocates the callback record, the expander and the data buffer, the setters then
// attach services that the object merely points to, and delete_RestoreObj releases the owned parts
// but not the attached ones. The setters need a valid object, as they do not check it. The restore
// list's table and hard-link nodes live in a pool that rmDestroyMemPool can drop ahead of the
// object.
static const char trSrcFile[] = __FILE_NAME__;

clientOptions *rmClientOptions(Sess_o *session) {
    if (session != nullptr && session->options != nullptr)
        return session->options;
    return optionsP;
}

int rmTapePromptOn(Sess_o *session) {
    clientOptions *opts = rmClientOptions(session);
    return opts != nullptr && opts->tapeprompt != 0 ? 1 : 0;
}

// All or nothing: each failing step frees what the earlier ones made, in reverse order, so a
// caller gets a complete object or null.
RestorePrivObject_t *new_RestoreObj(Sess_o *session, rpType_t type, rCallBackFunc callback,
                                    void *userData) {
    auto *obj = static_cast<RestorePrivObject_t *>(VUD_CALLOC(1, sizeof(RestorePrivObject_t)));
    if (obj == nullptr) {
        TRACE(TR_GENERAL, "new_RestoreObj: no memory for the restore object\n");
        return nullptr;
    }
    // rmDestroyMemPool tests for -1, so the zero from the allocation would be taken for a pool.
    obj->memPool = -1;
    obj->callback = callback;
    obj->userData = userData;
    obj->session = session;
    obj->rpType = type;
    obj->activeState = RP_STATE_ACTIVE;
    obj->cbData = static_cast<rCallBackData *>(VUD_CALLOC(1, sizeof(rCallBackData)));
    if (obj->cbData == nullptr) {
        VUD_FREE(obj);
        return nullptr;
    }
    obj->expansion = cmNewExpansion();
    if (obj->expansion == nullptr) {
        VUD_FREE(obj->cbData);
        VUD_FREE(obj);
        return nullptr;
    }
    // Without a session the small buffer is used; dataBufSize records the choice, 1048564 or 32768
    // bytes.
    int large = session != nullptr ? session->sessGetBool(40) : 0;
    obj->dataBufSize = large ? RP_DATABUF_LARGE : RP_DATABUF_SMALL;
    obj->dataBuf = static_cast<uint8_t *>(VUD_MALLOC(obj->dataBufSize));
    if (obj->dataBuf == nullptr) {
        cmDeleteExpansion(obj->expansion);
        VUD_FREE(obj->cbData);
        VUD_FREE(obj);
        return nullptr;
    }
    // Read once here: a session set later through rmSetSession changes neither this code nor the
    // buffer size.
    obj->tapePromptCode = rmTapePromptOn(session) ? RP_TAPE_PROMPT : RP_TAPE_NO_PROMPT;
    // The links (request list, key ring, id mapper, delta list, delta
    // directory, monitor queue, global data, controller) and the messages
    // are zero from the allocation.
    return obj;
}

// Resetting entryHash and memPool makes a repeated call harmless, so delete_RestoreObj can follow
// an earlier call.
void rmDestroyMemPool(RestorePrivObject_t *obj) {
    if (obj == nullptr)
        return;
    // The table lies in the pool, so it has to go before the pool does.
    if (obj->entryHash != nullptr) {
        hsDestroyTable(obj->entryHash);
        obj->entryHash = nullptr;
    }
    if (obj->memPool != -1) {
        VUDP_DESTROY(obj->memPool);
        obj->memPool = -1;
    }
    // The hard-link nodes lived in the pool.
    obj->listHead = nullptr;
}

void delete_RestoreObj(RestorePrivObject_t *obj) {
    if (obj == nullptr)
        return;
    // The entry array is a separate allocation, so destroying the pool would not release it.
    if (obj->entries != nullptr) {
        VUD_FREE(obj->entries);
        obj->entries = nullptr;
    }
    obj->listHead = nullptr;
    rmDestroyMemPool(obj);
    // Only the record itself is freed, since its names belong to others.
    if (obj->cbData != nullptr)
        VUD_FREE(obj->cbData);
    cmDeleteExpansion(obj->expansion);
    if (obj->dataBuf != nullptr)
        VUD_FREE(obj->dataBuf);
    VUD_FREE(obj);
}

void rmSetrpType(RestorePrivObject_t *obj, rpType_t type) { obj->rpType = type; }
void rmSetSession(RestorePrivObject_t *obj, Sess_o *session) { obj->session = session; }
void rmSetCallback(RestorePrivObject_t *obj, rCallBackFunc callback) { obj->callback = callback; }
void rmSetKeyRingObj(RestorePrivObject_t *obj, keyRingObject *keyRing) { obj->keyRing = keyRing; }
void rmSetReqListObj(RestorePrivObject_t *obj, RequestListObj_t *list) { obj->requestList = list; }
void rmSetSystemObj(RestorePrivObject_t *obj, ZolSystemObjectList *list) {
    obj->systemObjects = list;
}
void rmSetParentAttr(RestorePrivObject_t *obj, JyxcgLinkedList *list, MutexDesc *mutex) {
    obj->parentAttrList = list;
    obj->parentAttrMutex = mutex;
}
void rmSetDcListObj(RestorePrivObject_t *obj, dcListObj_t *list) { obj->dcList = list; }
void rmSetDcSubPath(RestorePrivObject_t *obj, char *path) { obj->dcSubPath = path; }
void rmSetIdObj(RestorePrivObject_t *obj, idObject_t *ids) { obj->idObject = ids; }
void rmSetMonQueue(RestorePrivObject_t *obj, fifoObject *queue) { obj->monQueue = queue; }
void rmSetRestGlobalData(RestorePrivObject_t *obj, ZolRestoreGlobalData *data) {
    obj->globalData = data;
}
void rmSetRestCont(RestorePrivObject_t *obj, ZolRestoreController *controller) {
    obj->controller = controller;
}
void rmSetActiveState(RestorePrivObject_t *obj, uint8_t state) { obj->activeState = state; }
void rmSetObjectType(RestorePrivObject_t *obj, uint8_t type) { obj->objectType = type; }

// The first strong message wins: 956 may follow 0 and give way to 960, say, but then neither 956
// nor 961 replaces 960.
void rmSetRebootMsg(RestorePrivObject_t *obj, int msg) {
    if (obj->rebootMsg == 0 || obj->rebootMsg == RP_REBOOT_MSG_WEAK)
        obj->rebootMsg = msg;
}
int rmGetRebootMsg(const RestorePrivObject_t *obj) { return obj->rebootMsg; }
int32_t rmGetCommonMsg(const RestorePrivObject_t *obj) { return obj->commonMsg; }
uint32_t rmGetListSize(const RestorePrivObject_t *obj) { return obj->listSize; }
// Bits add up and are not cleared here: 1 and then 4 leave 5.
void rmSetRestartMsg(RestorePrivObject_t *obj, uint32_t bits) { obj->restartMsg |= bits; }
uint32_t rmGetReStartMsg(const RestorePrivObject_t *obj) { return obj->restartMsg; }
