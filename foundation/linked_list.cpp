/*
 * Implements a singly linked list whose operations are reached through function pointers stored in
 * the list or as plain functions. new_LinkedList fixes the memory source: pool 0 means the guarded
 * heap, any other value a pool, and later nodes follow that choice. Insertions and deletions keep
 * head, tail and numItems in step. A remembered node and its index shorten lookups by position, so
 * code that shifts positions must clear them.
 */
#include "foundation/linked_list.h"

#include <cstring>
#include <strings.h>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/natural_merge_sort.h"
#include "options/console_input.h"

namespace {

void *allocate(int pool, unsigned size) {
    return pool ? mpAlloc(pool, size) : VUD_MALLOC(size);
}

void freeNode(LinkedList_t *list, llNode_t *node) {
    if (list->pool == 0)
        VUD_FREE(node);
}

void emptyCache(LinkedList_t *list) {
    list->cachedNode = nullptr;
    list->cachedIndex = 0;
}

// Any chain whose first field is the link.
struct Link {
    Link *next;
};

} // namespace

LinkedList_t *new_LinkedList(void (*destructor)(void *), int pool) {
    auto *list = static_cast<LinkedList_t *>(allocate(pool, sizeof(LinkedList_t)));
    if (list == nullptr)
        return nullptr;
    list->IsEmpty = llIsEmpty;
    list->InsertAtTop = llInsertAtTop;
    list->InsertAtBottom = llInsertAtBottom;
    list->DeleteItem = llDeleteItem;
    list->DeleteAllItems = llDeleteAllItems;
    list->FindItem = llFindItem;
    list->FindItemDup = llFindItemDup;
    list->GetNumItems = llGetNumItems;
    list->GetData = llGetData;
    list->GetNextItem = llGetNextItem;
    list->GetItemAt = llGetItemAt;
    list->SortList = llSortList;
    list->GetMemPool = llGetMemPool;
    list->head = list->tail = nullptr;
    emptyCache(list);
    list->numItems = 0;
    list->pool = pool;
    list->destructor = destructor;
    return list;
}

// Only a heap list is taken apart. For a pool list nothing happens here, and its item destructor
// is not run.
int delete_LinkedList(LinkedList_t *list) {
    if (list == nullptr || list->pool != 0)
        return 0;
    llDeleteAllItems(list);
    VUD_FREE(list);
    return 0;
}

int llIsEmpty(LinkedList_t *list) {
    return list->numItems == 0 ? 1 : 0;
}

llNode_t *llInsertAtTop(LinkedList_t *list, void *data) {
    auto *node = static_cast<llNode_t *>(allocate(list->pool, sizeof(llNode_t)));
    if (node == nullptr)
        return nullptr;
    // Every position moves up by one, so a cached index would name the wrong node.
    emptyCache(list);
    node->data = data;
    node->next = list->head;
    list->head = node;
    if (list->tail == nullptr)
        list->tail = node;
    ++list->numItems;
    return node;
}

// Appending uses tail instead of a walk, and the cache stays valid because no existing position
// changes.
llNode_t *llInsertAtBottom(LinkedList_t *list, void *data) {
    auto *node = static_cast<llNode_t *>(allocate(list->pool, sizeof(llNode_t)));
    if (node == nullptr)
        return nullptr;
    node->data = data;
    node->next = nullptr;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    ++list->numItems;
    return node;
}

// Walks from the head to find the predecessor and position of node, which also proves that it
// belongs to this list; 0 means nothing was removed.
int llDeleteItem(LinkedList_t *list, llNode_t *node) {
    if (list == nullptr || node == nullptr || list->head == nullptr)
        return 0;
    llNode_t *prev = nullptr;
    llNode_t *cur = list->head;
    uint32_t pos = 0;
    while (cur != nullptr && cur != node) {
        prev = cur;
        cur = cur->next;
        ++pos;
    }
    if (cur == nullptr)
        return 0;
    // Positions behind the removed node shift down. With cachedIndex 4, deleting position 2 or 4
    // clears the cache, while deleting position 6 keeps it.
    if (prev == nullptr || pos <= list->cachedIndex)
        emptyCache(list);
    if (prev)
        prev->next = node->next;
    else
        list->head = node->next;
    if (list->tail == node)
        list->tail = prev;
    // Must come before the node is freed, since the data pointer is read from it.
    if (list->destructor)
        list->destructor(node->data);
    freeNode(list, node);
    if (--list->numItems == 0)
        list->head = list->tail = nullptr;
    return 1;
}

LinkedList_t *llDeleteAllItems(LinkedList_t *list) {
    for (llNode_t *n = list->head; n != nullptr;) {
        llNode_t *next = n->next;
        if (list->destructor)
            list->destructor(n->data);
        freeNode(list, n);
        n = next;
    }
    list->head = list->tail = nullptr;
    emptyCache(list);
    list->numItems = 0;
    return list;
}

llNode_t *llFindItem(LinkedList_t *list, void *key, llFindFunc cmp) {
    return llFindItemDup(list, nullptr, key, cmp);
}

// Passing the previous match as after resumes behind it, so equal items can be visited in turn;
// null starts at the head.
llNode_t *llFindItemDup(LinkedList_t *list, llNode_t *after, void *key, llFindFunc cmp) {
    for (llNode_t *n = after ? after->next : list->head; n != nullptr; n = n->next)
        if (cmp(n->data, key) == dsEqual)
            return n;
    return nullptr;
}

uint32_t llGetNumItems(LinkedList_t *list) {
    return list->numItems;
}
void *llGetData(LinkedList_t *, llNode_t *node) {
    return node->data;
}
int llGetMemPool(LinkedList_t *list) {
    return list->pool;
}

// Null asks for the first node, so a loop that passes on the null after the last node starts over.
llNode_t *llGetNextItem(LinkedList_t *list, llNode_t *node) {
    return node ? node->next : list->head;
}

llNode_t *llGetItemAt(LinkedList_t *list, uint32_t index) {
    if (index >= list->numItems)
        return nullptr;
    llNode_t *n = list->head;
    uint32_t pos = 0;
    // Links run forward only, so the cached node helps only at or before the wanted index. After
    // index 5, asking for 7 takes two steps, while asking for 3 walks from the head.
    if (list->cachedNode != nullptr && list->cachedIndex != 0 && list->cachedIndex <= index &&
        list->cachedIndex < list->numItems) {
        n = list->cachedNode;
        pos = list->cachedIndex;
    }
    while (pos < index) {
        n = n->next;
        ++pos;
    }
    list->cachedNode = n;
    list->cachedIndex = index;
    return n;
}

llNode_t *llSortList(LinkedList_t *list, llSortFunc cmp, const void *ctx) {
    emptyCache(list);
    list->head = static_cast<llNode_t *>(sortBinMerge(list->head, cmp, ctx));
    // The sort returns only the new head, so the last node has to be found again for tail.
    llNode_t *last = list->head;
    while (last && last->next)
        last = last->next;
    list->tail = last;
    return list->head;
}

// dsLess is 2, not negative, so a strcmp result such as -3 must be mapped, not cast.
static dsCompare_t answer(int c) {
    return c == 0 ? dsEqual : (c < 0 ? dsLess : dsGreater);
}

dsCompare_t ListSearchForPointer(void *data, void *key) {
    uintptr_t d = reinterpret_cast<uintptr_t>(data), k = reinterpret_cast<uintptr_t>(key);
    return d == k ? dsEqual : (d < k ? dsLess : dsGreater);
}

dsCompare_t ListSearchForString(void *data, void *key) {
    return answer(strcmp(static_cast<const char *>(data), static_cast<const char *>(key)));
}

dsCompare_t ListSearchForStringi(void *data, void *key) {
    return answer(strcasecmp(static_cast<const char *>(data), static_cast<const char *>(key)));
}

void StandardFreeDestructor(void *item) {
    if (item)
        VUD_FREE(item);
}

// Treats nodes as Link, which works because their first field is next. cmp is given the nodes
// themselves, so for a LinkedList_t it must reach the item through data.
void *sortBinMerge(void *firstNode, llSortFunc cmp, const void *ctx) {
    return vud::naturalMergeSort(
        static_cast<Link *>(firstNode), [](Link *n) -> Link *& { return n->next; },
        [&](Link *a, Link *b) { return cmp(a, b, ctx) > 0; },
        [&](Link *a, Link *b) { return cmp(a, b, ctx) < 0; }, [] { SwitchProcess(0); });
}
