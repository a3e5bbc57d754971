// LinkedList_t: the singly linked list of the C-style code, with its own table
// of operations.  A list owns its nodes; an item destructor given at creation
// decides what happens to the items when they leave the list.  A list may live
// in a memory pool together with its nodes, and then goes with the pool.
#pragma once

#include <cstdint>

enum dsCompare_t { dsEqual = 0, dsGreater = 1, dsLess = 2 };

struct llNode_t {
    llNode_t *next;
    void *data;
};

typedef dsCompare_t (*llFindFunc)(void *data, void *key);
typedef int (*llSortFunc)(const void *a, const void *b, const void *ctx);

struct LinkedList_t {
    int (*IsEmpty)(LinkedList_t *);
    llNode_t *(*InsertAtTop)(LinkedList_t *, void *data);
    llNode_t *(*InsertAtBottom)(LinkedList_t *, void *data);
    int (*DeleteItem)(LinkedList_t *, llNode_t *node);
    LinkedList_t *(*DeleteAllItems)(LinkedList_t *);
    llNode_t *(*FindItem)(LinkedList_t *, void *key, llFindFunc cmp);
    llNode_t *(*FindItemDup)(LinkedList_t *, llNode_t *after, void *key, llFindFunc cmp);
    uint32_t (*GetNumItems)(LinkedList_t *);
    void *(*GetData)(LinkedList_t *, llNode_t *node);
    llNode_t *(*GetNextItem)(LinkedList_t *, llNode_t *node);
    llNode_t *(*GetItemAt)(LinkedList_t *, uint32_t index);
    llNode_t *(*SortList)(LinkedList_t *, llSortFunc cmp, const void *ctx);
    int (*GetMemPool)(LinkedList_t *);

    llNode_t *head;
    llNode_t *tail;
    llNode_t *cachedNode;
    uint32_t cachedIndex;
    uint32_t numItems;
    int pool;
    void (*destructor)(void *);
};

LinkedList_t *new_LinkedList(void (*destructor)(void *), int pool);
int delete_LinkedList(LinkedList_t *list);

int llIsEmpty(LinkedList_t *list);
llNode_t *llInsertAtTop(LinkedList_t *list, void *data);
llNode_t *llInsertAtBottom(LinkedList_t *list, void *data);
int llDeleteItem(LinkedList_t *list, llNode_t *node);
LinkedList_t *llDeleteAllItems(LinkedList_t *list);
llNode_t *llFindItem(LinkedList_t *list, void *key, llFindFunc cmp);
llNode_t *llFindItemDup(LinkedList_t *list, llNode_t *after, void *key, llFindFunc cmp);
uint32_t llGetNumItems(LinkedList_t *list);
void *llGetData(LinkedList_t *list, llNode_t *node);
llNode_t *llGetNextItem(LinkedList_t *list, llNode_t *node);
llNode_t *llGetItemAt(LinkedList_t *list, uint32_t index);
llNode_t *llSortList(LinkedList_t *list, llSortFunc cmp, const void *ctx);
int llGetMemPool(LinkedList_t *list);

dsCompare_t ListSearchForPointer(void *data, void *key);
dsCompare_t ListSearchForString(void *data, void *key);
dsCompare_t ListSearchForStringi(void *data, void *key);
void StandardFreeDestructor(void *item);

// Sorts any chain of nodes whose first field is the link to the next node.
void *sortBinMerge(void *first, llSortFunc cmp, const void *ctx);
