// JyxcgLinkedList: the list class of the object-oriented code, with a mutex
// per list, an iterator that holds the list's lock while it lives, and a find
// and a sort that take a comparison object.
#pragma once

#include "platform/threads.h"

// One link of the chain. The list allocates and deletes it; the data it points to is released
// through the list's destructor function.
class JyxcgAbstractListItem {
public:
    void *data = nullptr;
    JyxcgAbstractListItem *next = nullptr;
};
typedef JyxcgAbstractListItem JyxcgLinkItem;

// Says how two items compare: 0 equal, 1 a greater, 2 a less.  The base
// orders them by address.
class JyxccAbstractCompare {
public:
    virtual ~JyxccAbstractCompare() {}
    // A derived class must keep the codes 0, 1 and 2: sorting tests for 1 and 2, finding for 0.
    virtual int ccCompare(void *a, void *b);
};

// Holds what does not depend on how items are stored: the count, the destructor function and the
// lock.
class JyxcgAbstractList {
public:
    explicit JyxcgAbstractList(void (*destructor)(void *));
    virtual ~JyxcgAbstractList();
    virtual int GetNumItems();
    virtual int IsEmpty();
    virtual void *GetData(JyxcgAbstractListItem *item);
    virtual JyxcgAbstractListItem *GetItemAt(unsigned index) = 0;
    virtual JyxcgAbstractListItem *InsertAtTop(void *data) = 0;
    virtual JyxcgAbstractListItem *InsertAtBottom(void *data) = 0;
    virtual int DeleteItem(JyxcgAbstractListItem *item) = 0;
    virtual int DeleteAllItems() = 0;
    virtual JyxcgAbstractListItem *FindItem(void *key, JyxccAbstractCompare *cmp) = 0;

    // Calls nest, so each successful Lock needs its own Unlock; 0 means success for both.
    int Lock();
    int Unlock();
    static void StandardFreeDestructor(void *item);

protected:
    int numItems = 0;
    // Called with an item's data when the item is removed; null leaves the data to the caller.
    void (*destructor)(void *);
    MutexDesc *mutex;
};

class JyxcgLinkedList : public JyxcgAbstractList {
public:
    explicit JyxcgLinkedList(void (*destructor)(void *));
    ~JyxcgLinkedList() override;
    JyxcgAbstractListItem *GetItemAt(unsigned index) override;
    JyxcgAbstractListItem *InsertAtTop(void *data) override;
    JyxcgAbstractListItem *InsertAtBottom(void *data) override;
    int DeleteItem(JyxcgAbstractListItem *item) override;
    int DeleteAllItems() override;
    JyxcgAbstractListItem *FindItem(void *key, JyxccAbstractCompare *cmp) override;
    virtual JyxcgAbstractListItem *SortList(JyxccAbstractCompare *cmp);

    // Head and Tail read the links without locking.
    JyxcgAbstractListItem *Head() const { return head; }
    JyxcgAbstractListItem *Tail() const { return tail; }

private:
    JyxcgAbstractListItem *insert(void *data, bool atTop);
    void freeAll();
    // Both are null when the list is empty; otherwise tail is the item whose next is null.
    JyxcgAbstractListItem *head = nullptr;
    JyxcgAbstractListItem *tail = nullptr;
};

class JyxcgAbstractListIterator {
public:
    virtual ~JyxcgAbstractListIterator() {}
    virtual JyxcgAbstractListIterator *First() = 0;
    virtual JyxcgAbstractListIterator *Next() = 0;
    virtual int IsDone() = 0;
    virtual JyxcgAbstractListItem *GetCurrentItem() = 0;
    virtual void *GetCurrentDataItem() = 0;
};

// Must not outlive its list, whose lock it releases in its destructor. Call First before the other
// methods.
class JyxcgLinkedListIterator : public JyxcgAbstractListIterator {
public:
    explicit JyxcgLinkedListIterator(JyxcgLinkedList *list);
    ~JyxcgLinkedListIterator() override;
    JyxcgAbstractListIterator *First() override;
    JyxcgAbstractListIterator *Next() override;
    int IsDone() override;
    JyxcgAbstractListItem *GetCurrentItem() override;
    void *GetCurrentDataItem() override;

private:
    JyxcgLinkedList *list;
    // Next follows this item's link, so the item must still be in the list at that time.
    JyxcgAbstractListItem *current = nullptr;
    // Counts from 1 once First has run; IsDone compares it with the current number of items, so it
    // follows insertions made during the walk.
    int position = 0;
};
