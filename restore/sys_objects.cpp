// The list of system-object requests met in a restore stream.
#include "restore/sys_objects.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"

// Collects the system-object requests met during a restore, each as a list item with its own
// memory pool in which the item's restore specification lives. Plain system objects share a single
// request, while volume-shadow objects get one per file space; further objects of the same kind
// find the existing request and leave it unchanged. Both add methods insert an item only when its
// request is complete, which is why the walks over the list use the request without a null test.
// Lookups hand out pointers that stay the property of the list, and postProcess finally derives
// the reboot message from what was collected.
static const char trSrcFile[] = __FILE_NAME__;

// A constructor cannot return a code, so a failed list allocation shows as a null requests
// pointer, which the other methods test before using it.
ZolSystemObjectList::ZolSystemObjectList() : requests(new_LinkedList(FreeList, 0)) {}

ZolSystemObjectList::~ZolSystemObjectList() {
    if (requests != nullptr)
        delete_LinkedList(requests);
}

void ZolSystemObjectList::FreeList(void *p) {
    auto *item = static_cast<SysObjRequestItem *>(p);
    if (item == nullptr)
        return;
    if (item->extra != nullptr)
        VUD_FREE(item->extra);
    // The restore specification lives in the item's pool: its lists and outside
    // strings go first, then the pool with the restore specification itself.
    if (item->request != nullptr)
        delete_RestoreSpec(item->request);
    // The restore specification was made in a pool given to it, so deleting it leaves that pool
    // alone and the item has to destroy it. The value -1 stands for no pool.
    if (item->pool != -1)
        vudpDestroy(item->pool, trSrcFile, __LINE__);
    VUD_FREE(item);
}

SysObjRequestItem *ZolSystemObjectList::newItem() {
    auto *item = static_cast<SysObjRequestItem *>(
        vudCalloc(1, sizeof(SysObjRequestItem), trSrcFile, __LINE__));
    if (item == nullptr)
        return nullptr;
    // In a zeroed item the pool field reads 0, not the -1 that FreeList skips, so the pool is made
    // before the item is handed out. If that fails, the bare item is all there is to free.
    item->pool = vudpCreate(2, trSrcFile, __LINE__);
    if (item->pool == -1) {
        VUD_FREE(item);
        return nullptr;
    }
    return item;
}

uint32_t ZolSystemObjectList::count() const {
    return requests == nullptr ? 0 : llGetNumItems(requests);
}

RestoreSpec_t *ZolSystemObjectList::requestAt(uint32_t index) const {
    if (requests == nullptr)
        return nullptr;
    // The result is null when there is no list or no node at the index. The caller must not delete
    // the request, since its item frees it.
    llNode_t *node = llGetItemAt(requests, index);
    return node == nullptr ? nullptr : static_cast<SysObjRequestItem *>(node->data)->request;
}

static void copyAttrib(RestoreSpec_t *request, const Attrib *attrib) {
    // Copies the structure into the one the request already has; when either side is missing,
    // nothing happens.
    if (attrib != nullptr && request->singleAttrib != nullptr)
        *request->singleAttrib = *attrib;
}

int ZolSystemObjectList::addSystemObject(RestorePrivObject_t *, const char *, fileSpec_t *spec,
                                         const Attrib *attrib, uint64_t groupId) {
    // With this test flag set, the object is ignored and success reported.
    if (TEST_SYSTEMOBJECT.set)
        return 0;
    if (requests == nullptr)
        return RP_RC_NO_MEMORY;
    for (llNode_t *n = requests->head; n != nullptr; n = n->next) {
        auto *item = static_cast<SysObjRequestItem *>(n->data);
        // The object type alone decides: a second plain object returns 0, and the group ID and
        // attributes of the first one remain.
        if (item->request->objType == SYSOBJ_MASK_PLAIN) {
            TRACE(TR_SYSTEMOBJECT, "addSystemObject(): found duplicate (%8.8x)\n",
                  item->request->objType);
            return 0;
        }
    }
    SysObjRequestItem *item = newItem();
    if (item == nullptr)
        return RP_RC_NO_MEMORY;
    RestoreSpec_t *request = new_RestoreSpec(item->pool);
    if (request == nullptr || rmInitSysObjSpec(request, SYSOBJ_MASK_PLAIN, 1) != 0 ||
        (spec != nullptr && rmSetFilespecs(request, spec, nullptr) != 0)) {
        // The request is attached even when it is null or half set up, so that FreeList can clean
        // up every stage of the failure. All these failures are reported as lack of memory.
        item->request = request;
        FreeList(item);
        return RP_RC_NO_MEMORY;
    }
    item->request = request;
    copyAttrib(request, attrib);
    request->sysObjFlag = 1; // reboot relevant
    item->groupId = groupId;
    // Until the insertion succeeds the item belongs to this method; afterwards the list frees it.
    if (llInsertAtBottom(requests, item) == nullptr) {
        FreeList(item);
        return RP_RC_NO_MEMORY;
    }
    TRACE(TR_SYSTEMOBJECT, "addSystemObject(): added (%#8.8x)\n", request->objType);
    return 0;
}

static void logNoMemory(const char *what) {
    char *msg = nullptr;
    nlMessage(&msg, 5250, "addVssObject", what, RP_RC_NO_MEMORY, trSrcFile, __LINE__);
    // The pointer stays null if no message text could be made, and then nothing is logged.
    if (msg != nullptr) {
        LogMsg(msg);
        VUD_FREE(msg);
    }
}

int ZolSystemObjectList::addVssObject(RestorePrivObject_t *restObj, const char *fsName,
                                      const char *hl, const char *ll, const Attrib *attrib,
                                      fileSpec_t *spec, uint64_t groupId) {
    static const char fn[] = "addVssObject";
    if (fsName == nullptr)
        fsName = "";
    TRACE(TR_SYSTEMOBJECT, "%s(): Enter fs:'%s' hl:'%s' ll:'%s'\n", fn, fsName,
          hl != nullptr ? hl : "", ll != nullptr ? ll : "");
    char hlBuf[1025] = "";
    if (hl != nullptr)
        snprintf(hlBuf, sizeof hlBuf, "%s", hl);
    size_t hlLen = strlen(hlBuf);
    // One trailing slash is dropped before the names are compared, so "/BACKUP_STATE/" and
    // "/BACKUP_STATE" are handled alike.
    if (hlLen > 0 && hlBuf[hlLen - 1] == '/')
        hlBuf[--hlLen] = '\0';
    // Objects of these two groups get no request. The first test skips the leading character,
    // whatever it is, and compares 12 characters, so longer names with that beginning match too.
    // The second wants the exact name with a backslash.
    if ((hlLen > 1 && strncmp(hlBuf + 1, "BACKUP_STATE", 12) == 0) ||
        strcmp(hlBuf, "\\VSS_METADATA") == 0)
        return 0;
    if (requests == nullptr)
        return RP_RC_NO_MEMORY;
    if (restObj == nullptr || restObj->controller == nullptr)
        TRACE(TR_SYSTEMOBJECT, "%s(): Initialize VSS requestor...\n", fn);

    SysObjRequestItem *found = nullptr;
    for (llNode_t *n = requests->head; n != nullptr; n = n->next) {
        auto *item = static_cast<SysObjRequestItem *>(n->data);
        // File space names are compared without regard to case, so objects from "/Data" and
        // "/data" share one request.
        if (item->request->objType == SYSOBJ_MASK_VSS && item->request->fsName != nullptr &&
            strcasecmp(item->request->fsName, fsName) == 0) {
            found = item;
        }
    }
    if (found == nullptr) {
        SysObjRequestItem *item = newItem();
        if (item == nullptr) {
            logNoMemory("no memory for the request's mempool.");
            return RP_RC_NO_MEMORY;
        }
        RestoreSpec_t *request = new_RestoreSpec(item->pool);
        // Attached before the checks, so that FreeList releases whatever part of the set-up
        // succeeded. The checks run in order: the name is copied into the item's pool only after
        // the defaults are in place.
        item->request = request;
        if (request == nullptr ||
            initDefaultSpec(request, restObj != nullptr ? restObj->session : nullptr, spec,
                            nullptr, SYSOBJ_VSS_FUNC, 1) != 0 ||
            (request->fsName = mpStrDup(item->pool, fsName)) == nullptr) {
            FreeList(item);
            logNoMemory("no memory for the request's mempool.");
            return RP_RC_NO_MEMORY;
        }
        request->objType = SYSOBJ_MASK_VSS;
        request->vssComponentList = new_LinkedList(nullptr, 0);
        if (request->vssComponentList == nullptr) {
            FreeList(item);
            logNoMemory("no memory for vssReqList.");
            return RP_RC_NO_MEMORY;
        }
        request->vssMode = 0;
        // The group ID and the time stamp come from the first object of the file space; later
        // objects do not change them.
        item->groupId = groupId;
        if (attrib != nullptr) {
            dsDate_t d;
            dateNfdateToDsdate(&attrib->insDate, &d);
            // Builds 14 digits from the insertion date: 5 March 2024, 07:08:09 gives
            // 20240305070809. The remainders hold each field to its width. Without attributes the
            // stamp stays empty, as the item was zeroed.
            snprintf(item->stamp, sizeof item->stamp, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d",
                     d.year % 10000, d.month % 100, d.day % 100, d.hour % 100, d.minute % 100,
                     d.second % 100);
        }
        TRACE(TR_SYSTEMOBJECT,
              "addVssObject(): added restore spec to systemObjectList for fs '%s'\n", fsName);
        if (llInsertAtBottom(requests, item) == nullptr) {
            FreeList(item);
            return RP_RC_NO_MEMORY;
        }
    }
    // The component record of "/" + ll: no writer component is known on
    // this platform, so nothing is kept.
    return 0;
}

int ZolSystemObjectList::getGroupInfo(uint64_t groupId, RestoreSpec_t **request) {
    if (requests != nullptr) {
        for (llNode_t *n = requests->head; n != nullptr; n = n->next) {
            auto *item = static_cast<SysObjRequestItem *>(n->data);
            // The first item with the ID is taken. The caller may pass null to learn only whether
            // the group is known; on -1 the output pointer is left untouched.
            if (item->groupId == groupId) {
                TRACE(TR_SYSTEMOBJECT, "getGroupInfo(): found group leader (%8.8x)\n",
                      item->request->objType);
                if (request != nullptr)
                    *request = item->request;
                return 0;
            }
        }
    }
    TRACE(TR_SYSTEMOBJECT, "getGroupInfo(): could not find group leader for (%8.8x %8.8x)\n",
          (unsigned)(groupId >> 32), (unsigned)groupId);
    return -1;
}

VssComponent_t *ZolSystemObjectList::findVssCompForObject(const char *fsName,
                                                          uint64_t objectId) {
    VssComponent_t *result = nullptr;
    if (requests == nullptr || fsName == nullptr)
        return nullptr;
    for (llNode_t *n = requests->head; n != nullptr; n = n->next) {
        RestoreSpec_t *r = static_cast<SysObjRequestItem *>(n->data)->request;
        if (r->fsName == nullptr || strcasecmp(r->fsName, fsName) != 0 ||
            r->vssComponentList == nullptr)
            continue;
        for (llNode_t *c = r->vssComponentList->head; c != nullptr; c = c->next) {
            auto *comp = static_cast<VssComponent_t *>(c->data);
            // The search goes on after a match, so with several matching components the last one
            // is returned.
            if (comp != nullptr && comp->objectId == objectId)
                result = comp;
        }
    }
    return result;
}

int ZolSystemObjectList::startVssRequest(RestorePrivObject_t *, RestoreSpec_t *,
                                         const char *fsName) {
    static const char fn[] = "startVssRequest";
    if (requests == nullptr || fsName == nullptr)
        return 0;
    for (llNode_t *n = requests->head; n != nullptr; n = n->next) {
        RestoreSpec_t *r = static_cast<SysObjRequestItem *>(n->data)->request;
        if (r->fsName != nullptr && strcasecmp(r->fsName, fsName) == 0) {
            TRACE(TR_SYSTEMOBJECT, "%s(): Calling vssInitRestore()\n", fn);
            TRACE(TR_SYSTEMOBJECT, "%s(): Calling vssPreRestore()\n", fn);
        }
    }
    return 0;
}

int ZolSystemObjectList::postProcess(RestorePrivObject_t *restObj) {
    if (requests == nullptr || restObj == nullptr)
        return 0;
    bool lastVssAsks = false;
    for (llNode_t *n = requests->head; n != nullptr; n = n->next) {
        RestoreSpec_t *r = static_cast<SysObjRequestItem *>(n->data)->request;
        // Each request that is not a volume-shadow one asks for the weak reboot message. A
        // volume-shadow request does so only when bit 0x08 is set in its component flags.
        if (r->objType != SYSOBJ_MASK_VSS)
            rmSetRebootMsg(restObj, RP_REBOOT_MSG_WEAK);
        else if (r->componentFlags & 0x08)
            lastVssAsks = true;
    }
    // The variable is never cleared again, so one such request anywhere in the list is enough, not
    // just the last.
    if (lastVssAsks)
        rmSetRebootMsg(restObj, RP_REBOOT_MSG_WEAK);
    return 0;
}
