/*
 * Holds the state a plug-in driver needs for its lifetime: the plug-in object, an item list, a
 * mutex and the callback bundle, all released together at the end. A derived driver supplies init
 * and the criteria methods; queryForPIType uses the latter to pick plug-ins from the process-wide
 * table, and setPIType hands the chosen one to init under the mutex. The mutex nests, so a locked
 * method may call another one that locks. prepareCallBack needs the task status from
 * setCallBackTaskStatus first, and leaves in the bundle the tasklet that the plug-in's reports go
 * to.
 */
#include "snapshot/pi_base.h"

#include <cstring>
#include <new>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/option_manager.h"
#include "platform/file_subsystem.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_status.h"

static const char trSrcFile[] = __FILE_NAME__;

// ---------------------------------------------------------------------------
// The callback bundle

int ZolPICallBack::setupCallBack(Sess_o *sess, int withMiniStats, const char *name) {
    if (sess == nullptr)
        return 109;
    return SetupCallBackTaskletAndSession(sess, withMiniStats, name);
}

int ZolPICallBack::SetupCallBackTaskletAndSession(Sess_o *parentSess, int withMiniStats,
                                                  const char *name) {
    if (taskStatus == nullptr || parentSess == nullptr) {
        TRACE(TR_SNAPSHOT, "SetupCallBackTaskletAndSession(): taskStatus/parentSessP is NULL!\n");
        return 109;
    }
    // Without the flag the tasklet is made on the parent session itself, and withMiniStats and
    // name have no effect.
    if (!TEST_CREATEPLUGINSESSION.set) {
        tasklet = taskStatus->ccAddTasklet(parentSess, 0);
        return tasklet == nullptr ? 102 : 0;
    }
    // A twin from an earlier call is kept together with its tasklet, so a repeated call succeeds
    // without making another.
    if (twinSess != nullptr)
        return 0;
    Sess_o *twin = new_SessionObject(optGetThreadOptionP(), 1);
    if (twin == nullptr)
        return 102;
    cloneData = parentSess->sessExtractCloneData();
    if (cloneData == nullptr) {
        delete_SessionObject(twin);
        return 102;
    }
    twin->sessCopyCloneData(cloneData);
    twin->sessSetBool(58, 1);
    int rc = CheckSession(twin, SESS_NO_POLICY);
    if (rc != 0) {
        TRACE(TR_SNAPSHOT, "SetupCallBackTaskletAndSession(): CheckSession() of the twin gave %d.\n",
              rc);
        delete_SessionObject(twin);
        return rc;
    }
    tasklet = taskStatus->ccAddTasklet(twin, withMiniStats);
    if (tasklet == nullptr) {
        delete_SessionObject(twin);
        return 102;
    }
    // The twin is recorded last, once its tasklet exists. The failure paths above delete it
    // themselves, and ReleaseResources must not find a pointer to a deleted session.
    twinSess = twin;
    if (tasklet->miniStat != nullptr && name != nullptr) {
        strncpy(tasklet->miniStat->fileSpace, name, sizeof tasklet->miniStat->fileSpace - 1);
        tasklet->miniStat->fileSpace[sizeof tasklet->miniStat->fileSpace - 1] = '\0';
    }
    return 0;
}

void ZolPICallBack::ReleaseResources() {
    // The password is wiped before the clone record is freed, and the tasklet goes before the twin
    // session it was made on. Each pointer is cleared, so a second call does nothing.
    if (cloneData != nullptr) {
        sessClearCloneDataPwd(cloneData);
        VUD_FREE(cloneData);
        cloneData = nullptr;
    }
    if (taskStatus != nullptr && tasklet != nullptr)
        taskStatus->ccDeleteTasklet(tasklet);
    tasklet = nullptr;
    if (twinSess != nullptr)
        delete_SessionObject(twinSess);
    twinSess = nullptr;
}

// ---------------------------------------------------------------------------
// The base

ZolPIBase::ZolPIBase() {
    // A failed allocation shows up later: lock and unlock then give -1, and the callback setters
    // give 102.
    mutex = pkCreateMutex();
    callBackP = new (std::nothrow) ZolPICallBack;
    piSupported = IsPISupported();
}

ZolPIBase::~ZolPIBase() {
    ReleaseResources();
}

// The base matches and copies nothing. A driver that overrides neither method finds no plug-in by
// criteria, and gets 102 as soon as a copy is wanted.
int ZolPIBase::matchPluginCriteria(void *, void *) {
    return 0;
}

void *ZolPIBase::copyPluginCriteria(void *) {
    return nullptr;
}

int ZolPIBase::IsPISupported() {
    return psPluginSupported();
}

int ZolPIBase::lock() {
    if (mutex == nullptr)
        return -1;
    return pkAcquireMutexNested(mutex);
}

int ZolPIBase::unlock() {
    if (mutex == nullptr)
        return -1;
    return pkReleaseMutexNested(mutex);
}

// On 0 the item belongs to the list; with any other result it stays with the caller, who has to
// free it.
int ZolPIBase::addListItem(void *item) {
    if (item == nullptr)
        return 109;
    if (piListP == nullptr)
        return -1;
    lock();
    int rc = piListP->InsertAtBottom(item) != nullptr ? 0 : 102;
    return returnUnlocked(rc);
}

void *ZolPIBase::getListItem(unsigned index) {
    if (piListP == nullptr)
        return nullptr;
    lock();
    JyxcgAbstractListItem *item = piListP->GetItemAt(index);
    void *data = item != nullptr ? piListP->GetData(item) : nullptr;
    unlock();
    return data;
}

void *ZolPIBase::findListItem(void *key, JyxccAbstractCompare *cmp) {
    if (piListP == nullptr || cmp == nullptr)
        return nullptr;
    lock();
    JyxcgAbstractListItem *item = piListP->FindItem(key, cmp);
    void *data = item != nullptr ? piListP->GetData(item) : nullptr;
    unlock();
    return data;
}

int ZolPIBase::delListItem(void *key, JyxccAbstractCompare *cmp) {
    if (key == nullptr || cmp == nullptr || piListP == nullptr)
        return -1;
    lock();
    JyxcgAbstractListItem *item = piListP->FindItem(key, cmp);
    // An item that is not found counts as deleted and gives 0.
    int rc = 0;
    if (item != nullptr && piListP->DeleteItem(item) != 1)
        rc = -1;
    return returnUnlocked(rc);
}

int ZolPIBase::queryForPIType(unsigned char type, void *criteria, JyxcgLinkedList *found) {
    piTable *table = getPiGlobalTableHandle();
    if (table == nullptr)
        return 4004;
    if (found == nullptr || type == 0)
        return 109;
    if (!IsPluginAvailable(type))
        return 4004;
    unsigned short handles[255];
    uint8_t count = static_cast<uint8_t>(piGetPluginEntries(table, 0, type, handles));
    if (count == 0)
        return 4004;
    // The handles of the wanted type are looked up among the table's nodes, because the criteria
    // are in the node. The break appends a node once at most.
    for (piNode *node = table->plugins; node != nullptr; node = node->next) {
        for (unsigned i = 0; i < count; ++i) {
            if (handles[i] != node->handle)
                continue;
            if (criteria != nullptr && matchPluginCriteria(criteria, node->info.specificInfo) == 0)
                continue;
            void *copy = copyPluginCriteria(node->info.specificInfo);
            // When memory runs out, the entries appended so far stay in found for the caller's
            // list to free.
            if (copy == nullptr)
                return 102;
            pluginInfo *pi = static_cast<pluginInfo *>(VUD_CALLOC(1, sizeof(pluginInfo)));
            if (pi == nullptr) {
                VUD_FREE(copy);
                return 102;
            }
            pi->piType = type;
            pi->piHandle = node->handle;
            pi->criteria = copy;
            if (found->InsertAtBottom(pi) == nullptr) {
                VUD_FREE(copy);
                VUD_FREE(pi);
                return 102;
            }
            break;
        }
    }
    return 0;
}

int ZolPIBase::setPIType(pluginInfo *pi, void *initOut, void *appData) {
    if (pi == nullptr)
        return 109;
    lock();
    // init itself sets the flag, so after a failed init another call can try again, with the same
    // or another plug-in.
    if (initialized)
        return returnUnlocked(0);
    piType = pi->piType;
    piHandle = pi->piHandle;
    return returnUnlocked(init(pi->piHandle, appData, initOut));
}

int ZolPIBase::setCallBackTaskStatus(ZolTaskStatus *ts) {
    if (ts == nullptr)
        return 109;
    if (callBackP == nullptr)
        return 102;
    lock();
    callBackP->taskStatus = ts;
    return returnUnlocked(0);
}

int ZolPIBase::setCallBackRoutine(piCallBackRoutine_t routine) {
    if (routine == nullptr)
        return 109;
    if (callBackP == nullptr)
        return 102;
    lock();
    callBackP->callBackRoutine = routine;
    return returnUnlocked(0);
}

int ZolPIBase::prepareCallBack(Sess_o *sess, int withMiniStats, const char *name) {
    if (sess == nullptr)
        return 109;
    if (callBackP == nullptr)
        return 102;
    lock();
    int rc = callBackP->setupCallBack(sess, withMiniStats, name);
    callBackP->sessP = sess;
    return returnUnlocked(rc);
}

void ZolPIBase::ReleaseResources() {
    // The plug-in's entries are gone after this, so a derived driver must have finished its work
    // with the plug-in before. The method is not virtual: the base destructor runs this version
    // and not one of the derived class.
    if (pluginObj != nullptr)
        destroy_PiObj(pluginObj);
    pluginObj = nullptr;
    delete piListP;
    piListP = nullptr;
    if (mutex != nullptr)
        pkDestroyMutex(mutex);
    mutex = nullptr;
    if (callBackP != nullptr) {
        callBackP->sessP = nullptr;
        delete callBackP;
    }
    callBackP = nullptr;
}
