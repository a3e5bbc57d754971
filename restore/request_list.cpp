// Request lists by request kind, and the list of restartable restores.
#include "restore/request_list.h"

#include <cassert>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "restore/restore_obj.h"
#include "verbs/restore_query_verbs.h"
#include "verbs/txn_verbs.h"

// Files restore specifications into one linked list per request kind, and turns the server's
// restart responses into entries that can be looked up by index. On the request side, a function
// number is mapped to a list type, and each add, get and count goes through getRequestList, which
// turns the type into an array slot. On the restart side, rmGetRestartList runs the query and
// passes each response to AddRestartItem, which decodes the options block into an entry allocated
// from the list's pool and then links it into the table. Entry pointers stay valid only until
// RemTable or delete_RestartList destroys that pool.
static const char trSrcFile[] = __FILE_NAME__;

// The enum values are sparse and ordered differently from the array, so a type must never index
// listArray directly. REQ_LIST_FUNC19 is 8 but uses slot 5, and REQ_LIST_SYSOBJ is 3 but uses slot
// 1. A new type needs a case here and a larger REQ_LIST_COUNT.
static int slotOf(REQUEST_LIST_TYPE type) {
    switch (type) {
    case REQ_LIST_FILES:
        return 0;
    case REQ_LIST_SYSOBJ:
        return 1;
    case REQ_LIST_IMAGE:
        return 2;
    case REQ_LIST_BACKUPSET:
        return 3;
    case REQ_LIST_FUNC7:
        return 4;
    case REQ_LIST_FUNC19:
        return 5;
    default:
        return -1;
    }
}

int rqListTypeOfFunc(func_t func, REQUEST_LIST_TYPE *type) {
    switch (func) {
    case 0: case 1: case 2: case 8: case 11: case 12: case 13: case 17:
        *type = REQ_LIST_FILES;
        return 0;
    case 5:
        *type = REQ_LIST_SYSOBJ;
        return 0;
    case 3: case 6: case 15:
        *type = REQ_LIST_IMAGE;
        return 0;
    case 4:
        *type = REQ_LIST_BACKUPSET;
        return 0;
    case 7:
        *type = REQ_LIST_FUNC7;
        return 0;
    case 19: case 20:
        *type = REQ_LIST_FUNC19;
        return 0;
    default:
        // Functions such as 9, 10 or 14 have no list, and *type is then left as the caller set it.
        return RP_RC_INTERNAL;
    }
}

RequestListObj_t *new_RequestListObj() {
    auto *list = static_cast<RequestListObj_t *>(VUD_CALLOC(1, sizeof(RequestListObj_t)));
    if (list == nullptr)
        return nullptr;
    list->addRequestItem = addRequestItem;
    list->getRequestItem = getRequestItem;
    list->getNumRequestItems = getNumRequestItems;
    // Points into the same allocation, so a byte copy of the object would still refer to the
    // original's array.
    list->lists = list->listArray;
    for (unsigned i = 0; i < REQ_LIST_COUNT; ++i) {
        list->listArray[i] = new_LinkedList(nullptr, 0);
        if (list->listArray[i] == nullptr) {
            // The zeroed allocation leaves the slots not yet created null, which the delete
            // function skips, so a partly built object can be released this way.
            delete_RequestListObj(list);
            return nullptr;
        }
    }
    return list;
}

void delete_RequestListObj(RequestListObj_t *list) {
    if (list == nullptr)
        return;
    for (unsigned i = 0; i < REQ_LIST_COUNT; ++i) {
        if (list->listArray[i] != nullptr)
            delete_LinkedList(list->listArray[i]);
    }
    VUD_FREE(list);
}

int getRequestList(RequestListObj_t *list, REQUEST_LIST_TYPE type, LinkedList_t **out) {
    int slot = slotOf(type);
    // On failure *out is not written; the callers here start from a null pointer and test the
    // return code first.
    if (list == nullptr || slot < 0 || list->lists[slot] == nullptr)
        return RP_RC_INTERNAL;
    *out = list->lists[slot];
    return 0;
}

int addRequestItem(RequestListObj_t *list, RestoreSpec_t *spec, REQUEST_LIST_TYPE type) {
    LinkedList_t *ll = nullptr;
    if (getRequestList(list, type, &ll) != 0)
        return RP_RC_INTERNAL;
    return llInsertAtBottom(ll, spec) != nullptr ? 0 : RP_RC_INTERNAL;
}

RestoreSpec_t *getRequestItem(RequestListObj_t *list, uint32_t index, REQUEST_LIST_TYPE type) {
    LinkedList_t *ll = nullptr;
    // Indexes count from zero within one kind, so with three image requests 0 to 2 are valid and 3
    // gives null.
    if (getRequestList(list, type, &ll) != 0 || index >= llGetNumItems(ll))
        return nullptr;
    llNode_t *node = llGetItemAt(ll, index);
    return node != nullptr ? static_cast<RestoreSpec_t *>(llGetData(ll, node)) : nullptr;
}

uint32_t getNumRequestItems(RequestListObj_t *list, REQUEST_LIST_TYPE type) {
    LinkedList_t *ll = nullptr;
    if (getRequestList(list, type, &ll) != 0)
        return 0;
    return llGetNumItems(ll);
}

// ---- Restart list ------------------------------------------------------------------------

RestartList_t *new_RestartList() {
    auto *list = static_cast<RestartList_t *>(VUD_CALLOC(1, sizeof(RestartList_t)));
    if (list == nullptr)
        return nullptr;
    list->GetNumEntries = GetNumEntries;
    list->GetItemAt = GetItemAt;
    list->AddRestartItem = AddRestartItem;
    list->priv = static_cast<RestartListPriv_t *>(VUD_CALLOC(1, sizeof(RestartListPriv_t)));
    if (list->priv == nullptr) {
        VUD_FREE(list);
        return nullptr;
    }
    // A handle of zero or below counts as failure. From here on each failure path releases what
    // was built before it, in reverse order.
    list->priv->memPool = VUDP_CREATE(16);
    if (list->priv->memPool <= 0) {
        VUD_FREE(list->priv);
        VUD_FREE(list);
        return nullptr;
    }
    list->priv->table = new_LinkedList(nullptr, 0);
    if (list->priv->table == nullptr) {
        VUDP_DESTROY(list->priv->memPool);
        VUD_FREE(list->priv);
        VUD_FREE(list);
        return nullptr;
    }
    return list;
}

// Leaves the list object usable but empty: counts give 0 and lookups give null. No new pool is
// created, so AddRestartItem refuses further entries once memPool is -1.
void RemTable(RestartList_t *list) {
    assert(list != nullptr && list->priv != nullptr);
    if (list->priv->memPool != -1) {
        VUDP_DESTROY(list->priv->memPool);
        list->priv->memPool = -1;
    }
    if (list->priv->table != nullptr)
        llDeleteAllItems(list->priv->table);
}

void delete_RestartList(RestartList_t *list) {
    if (list == nullptr)
        return;
    assert(list->priv != nullptr);
    RemTable(list);
    if (list->priv->table != nullptr)
        delete_LinkedList(list->priv->table);
    if (list->priv->memPool != -1)
        VUDP_DESTROY(list->priv->memPool);
    VUD_FREE(list->priv);
    VUD_FREE(list);
}

uint16_t GetNumEntries(RestartList_t *list) {
    assert(list != nullptr && list->priv != nullptr);
    return (uint16_t)llGetNumItems(list->priv->table);
}

RestartEntry_t *GetItemAt(RestartList_t *list, uint32_t index) {
    assert(list != nullptr && list->priv != nullptr);
    if (index >= llGetNumItems(list->priv->table))
        return nullptr;
    llNode_t *node = llGetItemAt(list->priv->table, index);
    return node != nullptr ? static_cast<RestartEntry_t *>(llGetData(list->priv->table, node))
                           : nullptr;
}

namespace {

// Reads the options-info block field by field; false when it is too short
// or a name does not fit.
struct BlockReader {
    // Borrowed position in the caller's block, advanced together with left; the block must outlive
    // the reader.
    const uint8_t *p;
    uint32_t left;
    bool byte(uint8_t *out) {
        if (left < 1)
            return false;
        *out = *p++;
        --left;
        return true;
    }
    bool u16(uint16_t *out) {
        if (left < 2)
            return false;
        *out = (uint16_t)((p[0] << 8) | p[1]);
        p += 2;
        left -= 2;
        return true;
    }
    // A name of a 16-bit length (terminating zero included) into a field.
    bool name(char *field, unsigned size) {
        uint16_t len = 0;
        // The length is checked against what remains after its own two bytes. A failure here has
        // already consumed them, so the caller must stop reading.
        if (!u16(&len) || len > left)
            return false;
        // Drops trailing zeros from the text but not from the bytes consumed: length 5 holding
        // "/a/b" and a zero stores 4 characters and advances 5. Length 0 gives an empty name.
        size_t text = len;
        while (text > 0 && p[text - 1] == '\0')
            --text;
        // A zero inside the text would silently cut the name short, so it is rejected, as is text
        // that leaves no room for the terminator.
        if (memchr(p, '\0', text) != nullptr || text + 1 > size)
            return false;
        memcpy(field, p, text);
        field[text] = '\0';
        p += len;
        left -= len;
        return true;
    }
};

bool copyName(char *field, const char *text) {
    const char *t = text != nullptr ? text : "";
    size_t len = strlen(t);
    // Accepts at most 64 characters; a null pointer is stored as an empty name.
    if (len + 1 > RESTART_NAME_SIZE)
        return false;
    memcpy(field, t, len + 1);
    return true;
}

} // namespace

RestartEntry_t *AddRestartItem(RestartList_t *list, const RestartOpts_t *opts,
                               const uint8_t *block, uint16_t blockLen, const char *nodeName,
                               const char *ownerName) {
    assert(list != nullptr && list->priv != nullptr);
    if (list->priv->memPool == -1 || opts == nullptr || (block == nullptr && blockLen != 0))
        return nullptr;
    // The entry is never freed singly: when a later check rejects it, its memory stays in the pool
    // until the pool is destroyed.
    auto *e = static_cast<RestartEntry_t *>(mpAlloc(list->priv->memPool, sizeof(RestartEntry_t)));
    if (e == nullptr)
        return nullptr;
    memset(e, 0, sizeof *e);
    if (!copyName(e->nodeName, nodeName) || !copyName(e->ownerName, ownerName)) {
        TRACE(TR_GENERAL, "AddRestartItem: node or owner name too long\n");
        return nullptr;
    }
    e->startDate = opts->restStartTime;
    e->pitDate = opts->pitRestDate;
    e->optionFlags[0] = opts->objType;
    e->optionFlags[1] = opts->mountWait;
    e->optionFlags[2] = opts->includeTopDir;
    e->optionFlags[3] = opts->confirmsRequested;
    e->optionFlags[4] = opts->requestMigrInfo;
    e->optionFlags[5] = opts->aclInfoRequested;
    e->optValue1 = opts->maxTxnByteLimit;
    e->optValue2 = opts->minFileSize;
    e->optValue3 = opts->sessionNum;

    BlockReader r{block, blockLen};
    // The reads must follow the record's field order, since each one starts where the last ended;
    // the first failure stops the chain. With a 5-byte source name and no destination, the source
    // fills offsets 5 to 9, the zero length 10 and 11, and ifNewer is at 12.
    if (!r.byte(&e->preservePath) || !r.byte(&e->replace) || !r.byte(&e->subdirs) ||
        !r.name(e->sourceName, sizeof e->sourceName)) {
        TRACE(TR_GENERAL, "AddRestartItem: options block of %u bytes cannot be read\n",
              (unsigned)blockLen);
        return nullptr;
    }
    // The destination: a length of 0 means none.
    if (!r.name(e->destName, sizeof e->destName) ||
        !r.byte(&e->ifNewer)) {
        TRACE(TR_GENERAL, "AddRestartItem: options block of %u bytes cannot be read\n",
              (unsigned)blockLen);
        return nullptr;
    }
    // A block may end right after ifNewer, so 8 bytes with two empty names is the shortest
    // accepted; dcSubPath then stays empty from the memset.
    if (r.left > 0 && !r.name(e->dcSubPath, sizeof e->dcSubPath)) {
        TRACE(TR_GENERAL, "AddRestartItem: delta-file directory cannot be read\n");
        return nullptr;
    }
    // Linked only after the whole block has been decoded, so a rejected response never shows up in
    // the table.
    llNode_t *node = llInsertAtBottom(list->priv->table, e);
    if (node == nullptr)
        return nullptr;
    // Zero-based position, matching GetItemAt: the first entry gets 0.
    e->listIndex = llGetNumItems(list->priv->table) - 1;
    return e;
}

int rmGetRestartList(Sess_o *session, const char *node, const char *owner, RestartList_t *list) {
    assert(list != nullptr && list->priv != nullptr);
    int rc = cuBeginTxn(session);
    if (rc != 0)
        return rc;
    rc = cuRestQry(session, node, owner);
    if (rc != 0)
        return rc;
    int added = 0;
    for (;;) {
        char respNode[RESTART_NAME_SIZE] = "";
        char respOwner[RESTART_NAME_SIZE] = "";
        RestartOpts_t opts{};
        const uint8_t *block = nullptr;
        uint16_t blockLen = 0;
        rc = cuGetRestQryResp(session, respNode, sizeof respNode, respOwner, sizeof respOwner,
                              &opts, &block, &blockLen);
        // Code 121 ends the responses and is the normal way out of the loop. Only entries added by
        // this call are counted, so a list that already held some can still give 2.
        if (rc == 121)
            return added > 0 ? 0 : 2;
        // Entries added before the failure remain, and the list still belongs to the caller,
        // unlike after -1.
        if (rc != 0)
            return rc;
        if (AddRestartItem(list, &opts, block, blockLen, respNode, respOwner) == nullptr) {
            // Frees the caller's list along with the entries already added, so the caller must
            // drop its pointer on -1 and not delete it again.
            delete_RestartList(list);
            return -1;
        }
        ++added;
    }
}
