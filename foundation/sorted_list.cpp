/*
 * Implements a singly linked list of untyped data pointers with a head, a tail, an item count and
 * a mutex, plus a forward iterator over it. Inserting, deleting and access by index take the
 * list's lock around their work; counting, finding and sorting do not, so callers that share a
 * list hold the lock around those. The iterator takes the lock when it is made and gives it back
 * when it is destroyed. Removing an item first hands its data to the destructor function given at
 * construction, if there is one.
 */
#include "foundation/sorted_list.h"

#include <cstdint>
#include <new>

#include "foundation/guarded_memory.h"
#include "foundation/natural_merge_sort.h"

int JyxccAbstractCompare::ccCompare(void *a, void *b) {
    uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x == y ? 0 : (x > y ? 1 : 2);
}

JyxcgAbstractList::JyxcgAbstractList(void (*d)(void *)) : destructor(d), mutex(pkCreateMutex()) {}

JyxcgAbstractList::~JyxcgAbstractList() {
    pkDestroyMutex(mutex);
}

int JyxcgAbstractList::GetNumItems() {
    return numItems;
}
int JyxcgAbstractList::IsEmpty() {
    return numItems == 0 ? 1 : 0;
}
void *JyxcgAbstractList::GetData(JyxcgAbstractListItem *item) {
    return item->data;
}
// Nested, so that the holder of an iterator can still insert: a plain release
// inside would clear the owner and leave the lock taken for good.
int JyxcgAbstractList::Lock() {
    return pkAcquireMutexNested(mutex);
}
int JyxcgAbstractList::Unlock() {
    return pkReleaseMutexNested(mutex);
}

void JyxcgAbstractList::StandardFreeDestructor(void *item) {
    if (item)
        VUD_FREE(item);
}

JyxcgLinkedList::JyxcgLinkedList(void (*d)(void *)) : JyxcgAbstractList(d) {}

// Takes no lock itself: DeleteAllItems calls it with the lock held, the list's destructor without
// it.
void JyxcgLinkedList::freeAll() {
    for (JyxcgAbstractListItem *i = head; i != nullptr;) {
        // The link must be read first, because it disappears with the item.
        JyxcgAbstractListItem *next = i->next;
        if (destructor)
            destructor(i->data);
        delete i;
        i = next;
    }
    head = tail = nullptr;
    numItems = 0;
}

JyxcgLinkedList::~JyxcgLinkedList() {
    // Deleting the list passes every remaining item to the destructor, even
    // when the lock is out of reach.
    freeAll();
}

JyxcgAbstractListItem *JyxcgLinkedList::insert(void *data, bool atTop) {
    if (Lock() != 0)
        return nullptr;
    // With nothrow a failed allocation gives null, so the lock can be released here instead of
    // staying held behind an exception.
    auto *item = new (std::nothrow) JyxcgAbstractListItem;
    if (item == nullptr) {
        Unlock();
        return nullptr;
    }
    item->data = data;
    if (atTop) {
        item->next = head;
        head = item;
        // The first item of an empty list is both head and tail.
        if (tail == nullptr)
            tail = item;
    } else {
        if (tail)
            tail->next = item;
        else
            head = item;
        tail = item;
    }
    ++numItems;
    return Unlock() == 0 ? item : nullptr;
}

JyxcgAbstractListItem *JyxcgLinkedList::InsertAtTop(void *data) {
    return insert(data, true);
}
JyxcgAbstractListItem *JyxcgLinkedList::InsertAtBottom(void *data) {
    return insert(data, false);
}

int JyxcgLinkedList::DeleteItem(JyxcgAbstractListItem *item) {
    if (Lock() != 0)
        return 0;
    // An item does not know its predecessor, so the walk has to find it. It also shows that the
    // item belongs to this list before anything is freed.
    JyxcgAbstractListItem *prev = nullptr, *cur = head;
    while (cur != nullptr && cur != item) {
        prev = cur;
        cur = cur->next;
    }
    if (cur == nullptr || item == nullptr) {
        Unlock();
        return 0;
    }
    if (prev)
        prev->next = cur->next;
    else
        head = cur->next;
    // Deleting the last item moves the tail back to its predecessor, which is null when it was the
    // sole item.
    if (tail == cur)
        tail = prev;
    if (destructor)
        destructor(cur->data);
    delete cur;
    if (--numItems == 0)
        head = tail = nullptr;
    return Unlock() == 0 ? 1 : 0;
}

int JyxcgLinkedList::DeleteAllItems() {
    int rc = Lock();
    if (rc != 0)
        return rc;
    freeAll();
    return Unlock();
}

JyxcgAbstractListItem *JyxcgLinkedList::GetItemAt(unsigned index) {
    if (Lock() != 0)
        return nullptr;
    JyxcgAbstractListItem *i = nullptr;
    // Indexes count from 0, so the number of items is already out of range and gives null.
    if (index < (unsigned)numItems) {
        i = head;
        for (unsigned pos = 0; pos < index; ++pos)
            i = i->next;
    }
    return Unlock() == 0 ? i : nullptr;
}

JyxcgAbstractListItem *JyxcgLinkedList::FindItem(void *key, JyxccAbstractCompare *cmp) {
    JyxcgAbstractListItem *i = head;
    for (int n = 0; i != nullptr && n < numItems; ++n, i = i->next)
        if (cmp->ccCompare(i->data, key) == 0)
            return i;
    return nullptr;
}

// Sorts by changing the next links. The comparison receives the list items here, whereas FindItem
// passes it the data and the key, so a comparison used for sorting has to reach the data through
// the item.
JyxcgAbstractListItem *JyxcgLinkedList::SortList(JyxccAbstractCompare *cmp) {
    head = vud::naturalMergeSort(
        head, [](JyxcgAbstractListItem *n) -> JyxcgAbstractListItem *& { return n->next; },
        [&](JyxcgAbstractListItem *a, JyxcgAbstractListItem *b) {
            return cmp->ccCompare(a, b) == 1;
        },
        [&](JyxcgAbstractListItem *a, JyxcgAbstractListItem *b) {
            return cmp->ccCompare(a, b) == 2;
        },
        [] {});
    // The sort returns just the new head, so the tail is found again by walking; InsertAtBottom
    // depends on it.
    JyxcgAbstractListItem *last = head;
    while (last && last->next)
        last = last->next;
    tail = last;
    return head;
}

JyxcgLinkedListIterator::JyxcgLinkedListIterator(JyxcgLinkedList *l) : list(l) {
    list->Lock();
}
JyxcgLinkedListIterator::~JyxcgLinkedListIterator() {
    list->Unlock();
}

JyxcgAbstractListIterator *JyxcgLinkedListIterator::First() {
    current = list->Head();
    position = 1;
    return this;
}

JyxcgAbstractListIterator *JyxcgLinkedListIterator::Next() {
    if (current)
        current = current->next;
    ++position;
    return this;
}

int JyxcgLinkedListIterator::IsDone() {
    // With three items First sets position 1 and the third Next makes it 4, which is done. An
    // empty list is done right after First.
    return position > list->GetNumItems() ? 1 : 0;
}
JyxcgAbstractListItem *JyxcgLinkedListIterator::GetCurrentItem() {
    return current;
}
void *JyxcgLinkedListIterator::GetCurrentDataItem() {
    return current ? list->GetData(current) : nullptr;
}
