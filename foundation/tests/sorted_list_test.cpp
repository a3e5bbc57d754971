/*
 * Checks the linked list, its iterator, searching, sorting and locking. Items are small numbers
 * stored directly in the data pointers, so most tests need no allocation and can compare plain
 * values. The iterator takes the list's lock when it is built and releases it when it goes out of
 * scope, which is why the scopes in the threaded test matter.
 */
#include "foundation/sorted_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

std::vector<void *> destroyed;
// The list takes a plain function as destructor, so calls are noted in a global vector, in order.
// A test that uses it must clear the vector first.
void record(void *p) {
    destroyed.push_back(p);
}
// The number is the pointer value itself; such a pointer must never be dereferenced.
void *item(intptr_t v) {
    return reinterpret_cast<void *>(v);
}
intptr_t value(void *p) {
    return reinterpret_cast<intptr_t>(p);
}

std::vector<intptr_t> walk(JyxcgLinkedList &l) {
    std::vector<intptr_t> v;
    JyxcgLinkedListIterator it(&l);
    for (it.First(); !it.IsDone(); it.Next())
        v.push_back(value(it.GetCurrentDataItem()));
    return v;
}

// Compares items by the number they carry.
class ByValue : public JyxccAbstractCompare {
public:
    // Receives list items, not their data. Returns 0 for equal, 1 when the first is greater and 2
    // when it is smaller, so 5 against 3 gives 1.
    int ccCompare(void *a, void *b) override {
        intptr_t x = value(static_cast<JyxcgAbstractListItem *>(a)->data);
        intptr_t y = value(static_cast<JyxcgAbstractListItem *>(b)->data);
        return x == y ? 0 : (x > y ? 1 : 2);
    }
};

TEST(SortedList, IteratorVisitsInOrder) {
    JyxcgLinkedList empty(nullptr);
    {
        JyxcgLinkedListIterator it(&empty);
        EXPECT_TRUE(it.First()->IsDone());
    }
    JyxcgLinkedList l(nullptr);
    l.InsertAtBottom(item(2));
    l.InsertAtTop(item(1));
    l.InsertAtBottom(item(3));
    JyxcgLinkedListIterator it(&l);
    it.First();
    for (intptr_t expect = 1; expect <= 3; ++expect) {
        ASSERT_FALSE(it.IsDone());
        EXPECT_EQ(expect, value(it.GetCurrentDataItem()));
        it.Next();
    }
    EXPECT_TRUE(it.IsDone());
}

TEST(SortedList, DeleteAndDestroyCallTheDestructor) {
    destroyed.clear();
    {
        JyxcgLinkedList l(record);
        JyxcgAbstractListItem *a = l.InsertAtBottom(item(1));
        l.InsertAtBottom(item(2));
        JyxcgAbstractListItem *c = l.InsertAtBottom(item(3));
        JyxcgAbstractListItem stranger;
        // An item that is not in the list is refused with 0 and no destructor runs.
        EXPECT_EQ(0, l.DeleteItem(&stranger));
        EXPECT_TRUE(destroyed.empty());
        EXPECT_EQ(1, l.DeleteItem(c));
        EXPECT_EQ(item(2), l.Tail()->data);
        EXPECT_EQ(a, l.GetItemAt(0));
        EXPECT_EQ(nullptr, l.GetItemAt(2));
        EXPECT_EQ(2, l.GetNumItems());
    }
    // Item 3 was deleted by hand; 1 and 2 follow from top to bottom when the list leaves its
    // scope.
    EXPECT_EQ((std::vector<void *>{item(3), item(1), item(2)}), destroyed);
}

TEST(SortedList, FindWithTheBaseCompareMatchesThePointer) {
    JyxcgLinkedList l(nullptr);
    int x, y;
    l.InsertAtBottom(&x);
    JyxcgAbstractListItem *iy = l.InsertAtBottom(&y);
    JyxccAbstractCompare byAddress;
    EXPECT_EQ(iy, l.FindItem(&y, &byAddress));
    EXPECT_EQ(nullptr, l.FindItem(&l, &byAddress));
}

TEST(SortedList, SortThenAppendAfterTheLastItem) {
    JyxcgLinkedList l(nullptr);
    for (intptr_t v : {5, 3, 9, 1, 7, 3})
        l.InsertAtBottom(item(v));
    ByValue cmp;
    l.SortList(&cmp);
    EXPECT_EQ((std::vector<intptr_t>{1, 3, 3, 5, 7, 9}), walk(l));
    // A list left with an outdated tail after sorting would lose or misplace this item. It goes
    // behind the 9, since inserting does not keep the order.
    l.InsertAtBottom(item(4));
    EXPECT_EQ((std::vector<intptr_t>{1, 3, 3, 5, 7, 9, 4}), walk(l));
    EXPECT_EQ(0, l.DeleteAllItems());
    EXPECT_EQ(1, l.IsEmpty());
}

TEST(SortedList, IteratorHoldsTheLockAgainstOtherThreads) {
    psSetThreadMode(1);
    {
        JyxcgLinkedList l(nullptr);
        std::atomic<bool> inserted{false};
        std::thread other;
        {
            JyxcgLinkedListIterator it(&l);
            // The holder may still insert: the list's mutex is recursive.
            ASSERT_NE(nullptr, l.InsertAtBottom(item(1)));
            other = std::thread([&] {
                l.InsertAtBottom(item(2));
                inserted = true;
            });
            // Gives the other thread time to reach the lock; the flag must still be false
            // afterwards.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(inserted.load());
        }
        // The join has to wait until the iterator is gone: inside its scope the other thread would
        // stay blocked and the join would never return.
        other.join();
        EXPECT_TRUE(inserted.load());
        EXPECT_EQ((std::vector<intptr_t>{1, 2}), walk(l));
    }
    psSetThreadMode(0);
}

} // namespace
