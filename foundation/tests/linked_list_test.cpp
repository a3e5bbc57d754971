/*
 * Exercises the linked list through the function pointers it carries: insertion, deletion, indexed
 * access, searching, sorting and destruction. Most tests store small integers disguised as
 * pointers, so a whole list can be read back with contents and compared with a vector. Destructor
 * calls are recorded in a shared vector that has to be cleared before a test relies on it. The
 * ownership test stands outside the fixture because it needs lists with a different destructor or
 * a memory pool.
 */
#include "foundation/linked_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"

namespace {

// Global because the destructor callback receives only the item and has no other place to report
// to.
std::vector<void *> destroyed;
void recordDestructor(void *item) {
    destroyed.push_back(item);
}

// Passing a null node to GetNextItem yields the first node, and a null result ends the walk, so an
// empty list gives an empty vector.
std::vector<intptr_t> contents(LinkedList_t *l) {
    std::vector<intptr_t> v;
    for (llNode_t *n = l->GetNextItem(l, nullptr); n; n = l->GetNextItem(l, n))
        v.push_back(reinterpret_cast<intptr_t>(l->GetData(l, n)));
    return v;
}

// The result is a number in pointer form and must never be dereferenced or freed, so lists holding
// such items need a destructor that leaves the memory alone, such as recordDestructor.
void *item(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

class LinkedList : public ::testing::Test {
protected:
    void SetUp() override {
        // The vector outlives each test, so entries from an earlier one would otherwise break the
        // exact comparison in the delete test.
        destroyed.clear();
        list = new_LinkedList(recordDestructor, 0);
        ASSERT_NE(nullptr, list);
    }
    void TearDown() override { delete_LinkedList(list); }
    LinkedList_t *list = nullptr;
};

TEST_F(LinkedList, InsertKeepsHeadAndTail) {
    EXPECT_EQ(1, list->IsEmpty(list));
    llNode_t *n = list->InsertAtBottom(list, item(2));
    // The first node of an empty list has to become head and tail at once.
    EXPECT_EQ(n, list->head);
    EXPECT_EQ(n, list->tail);
    list->InsertAtTop(list, item(1));
    list->InsertAtBottom(list, item(3));
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), contents(list));
    EXPECT_EQ(3u, list->GetNumItems(list));
    EXPECT_EQ(0, list->IsEmpty(list));
    EXPECT_EQ(0, list->GetMemPool(list));
}

TEST_F(LinkedList, DeleteMovesTailAndCallsDestructor) {
    llNode_t *a = list->InsertAtBottom(list, item(1));
    list->InsertAtBottom(list, item(2));
    llNode_t *c = list->InsertAtBottom(list, item(3));
    EXPECT_EQ(1, list->DeleteItem(list, c));
    // Removing the last node has to move the tail back to its predecessor, here the node with 2; a
    // stale tail would make the next append write to a deleted node.
    EXPECT_EQ(item(2), list->tail->data);
    EXPECT_EQ(std::vector<void *>{item(3)}, destroyed);

    // A node of another list is not deleted and its item not destroyed.
    LinkedList_t *other = new_LinkedList(nullptr, 0);
    llNode_t *foreign = other->InsertAtBottom(other, item(9));
    EXPECT_EQ(0, list->DeleteItem(list, foreign));
    EXPECT_EQ(0, list->DeleteItem(list, nullptr));
    delete_LinkedList(other);

    EXPECT_EQ(1, list->DeleteItem(list, a));
    EXPECT_EQ(1, list->DeleteItem(list, list->head));
    EXPECT_EQ(nullptr, list->head);
    EXPECT_EQ(nullptr, list->tail);
    EXPECT_EQ(1, list->IsEmpty(list));
    EXPECT_EQ(0, list->DeleteItem(list, a == nullptr ? nullptr : list->head));
}

TEST_F(LinkedList, GetItemAtUsesAndDropsItsCache) {
    for (intptr_t i = 0; i < 10; ++i)
        list->InsertAtBottom(list, item(i));
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(item(i), list->GetItemAt(list, i)->data);
    // Index 10 is one past the end. The lookups after it go to 5, back to 0 and on to 7, so
    // neither the failed lookup nor a cached position beyond the target may spoil the result.
    EXPECT_EQ(nullptr, list->GetItemAt(list, 10));
    EXPECT_EQ(item(5), list->GetItemAt(list, 5)->data);
    EXPECT_EQ(item(0), list->GetItemAt(list, 0)->data);
    EXPECT_EQ(item(7), list->GetItemAt(list, 7)->data);
    // Deleting before the cached position invalidates it.
    list->DeleteItem(list, list->GetItemAt(list, 2));
    // The list is now 0, 1, 3, 4, 5, 6, 7, 8, 9, so index 7 holds 8; a position remembered from
    // before the deletion would give 7.
    EXPECT_EQ(item(8), list->GetItemAt(list, 7)->data);
    list->InsertAtTop(list, item(-1));
    EXPECT_EQ(item(-1), list->GetItemAt(list, 0)->data);
    // The new first item shifts the rest up by one, which moves 8 from index 7 to index 8.
    EXPECT_EQ(item(8), list->GetItemAt(list, 8)->data);
}

// Only equal or not equal means anything here; dsLess stands for every mismatch and gives no
// order, so the search has to visit the nodes one by one.
dsCompare_t sameParity(void *data, void *key) {
    return (reinterpret_cast<intptr_t>(data) % 2) == (reinterpret_cast<intptr_t>(key) % 2) ? dsEqual
                                                                                           : dsLess;
}

TEST_F(LinkedList, FindItemDupWalksAllMatches) {
    for (intptr_t i = 1; i <= 7; ++i)
        list->InsertAtBottom(list, item(i));
    std::vector<intptr_t> odd;
    // FindItemDup resumes behind the node it is given, so that node must still be in the list.
    // With key 1 the walk stops at 1, 3, 5 and 7, then returns null.
    for (llNode_t *n = list->FindItem(list, item(1), sameParity); n;
         n = list->FindItemDup(list, n, item(1), sameParity))
        odd.push_back(reinterpret_cast<intptr_t>(n->data));
    EXPECT_EQ((std::vector<intptr_t>{1, 3, 5, 7}), odd);
}

TEST(LinkedListSearch, ReadyMadeCallbacks) {
    char a[] = "a", b[] = "b", upperA[] = "A";
    EXPECT_EQ(dsLess, ListSearchForString(a, b));
    EXPECT_EQ(dsGreater, ListSearchForString(b, a));
    EXPECT_EQ(dsEqual, ListSearchForString(a, a));
    // The case-sensitive compare follows character codes, where lower-case letters come after
    // upper-case ones.
    EXPECT_EQ(dsGreater, ListSearchForString(a, upperA));
    EXPECT_EQ(dsEqual, ListSearchForStringi(a, upperA));
    EXPECT_EQ(dsEqual, ListSearchForPointer(a, a));
    // Tests only for inequality, since the relative addresses of two separate arrays are not
    // fixed.
    EXPECT_NE(dsEqual, ListSearchForPointer(a, b));
}

// The sort hands over nodes, not items, so the value is read through data. Comparing instead of
// subtracting avoids squeezing a pointer-sized difference into an int.
int byValue(const void *a, const void *b, const void *) {
    intptr_t x = reinterpret_cast<intptr_t>(static_cast<const llNode_t *>(a)->data);
    intptr_t y = reinterpret_cast<intptr_t>(static_cast<const llNode_t *>(b)->data);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Sorts on the value's tens only, so that equal keys show their order.
int byTens(const void *a, const void *b, const void *) {
    intptr_t x = reinterpret_cast<intptr_t>(static_cast<const llNode_t *>(a)->data) / 10;
    intptr_t y = reinterpret_cast<intptr_t>(static_cast<const llNode_t *>(b)->data) / 10;
    return x < y ? -1 : (x > y ? 1 : 0);
}

TEST_F(LinkedList, SortOrdersAnyInputAndKeepsTail) {
    // A fixed seed makes a failing sequence repeat on the next run.
    std::mt19937 rng(12345);
    for (int size : {0, 1, 2, 3, 7, 64, 257, 1000}) {
        for (int round = 0; round < 5; ++round) {
            list->DeleteAllItems(list);
            std::vector<intptr_t> values;
            // Round 0 draws from 0 to 3 to force many equal keys; the later rounds draw from 0 to
            // 999.
            for (int i = 0; i < size; ++i)
                values.push_back(static_cast<intptr_t>(rng() % (round == 0 ? 4 : 1000)));
            for (intptr_t v : values)
                list->InsertAtBottom(list, item(v));
            list->SortList(list, byValue, nullptr);
            std::sort(values.begin(), values.end());
            ASSERT_EQ(values, contents(list)) << "size " << size;
            if (size) {
                EXPECT_EQ(item(values.back()), list->tail->data);
                // Appending goes through the tail, so this shows that the sort left the tail on
                // the real last node; 5000 is above all drawn values.
                list->InsertAtBottom(list, item(5000));
                EXPECT_EQ(item(5000), list->tail->data);
                EXPECT_EQ(static_cast<uint32_t>(size + 1), list->GetNumItems(list));
            }
        }
    }
}

TEST_F(LinkedList, SortIsStableAndLeavesSortedListAlone) {
    for (intptr_t v : {31, 10, 35, 12, 30, 11, 33})
        list->InsertAtBottom(list, item(v));
    list->SortList(list, byTens, nullptr);
    // The tens are 3, 1, 3, 1, 3, 1, 3. The group with 1 keeps its insertion order 10, 12, 11 and
    // the group with 3 keeps 31, 35, 30, 33.
    EXPECT_EQ((std::vector<intptr_t>{10, 12, 11, 31, 35, 30, 33}), contents(list));
    llNode_t *head = list->head;
    // Sorting an ordered list must return the same head node and leave equal keys where they are.
    EXPECT_EQ(head, list->SortList(list, byTens, nullptr));
    EXPECT_EQ((std::vector<intptr_t>{10, 12, 11, 31, 35, 30, 33}), contents(list));
}

TEST(LinkedListOwnership, DestructorsAndPools) {
    destroyed.clear();
    LinkedList_t *l = new_LinkedList(StandardFreeDestructor, 0);
    ASSERT_NE(nullptr, l);
    // Real heap blocks are needed here, because this list's destructor frees its items.
    l->InsertAtBottom(l, VUD_MALLOC(10));
    l->InsertAtBottom(l, VUD_MALLOC(20));
    EXPECT_EQ(0, delete_LinkedList(l));
    EXPECT_EQ(0, delete_LinkedList(nullptr));

    mpPoolInit();
    int pool = VUDP_CREATE(1);
    LinkedList_t *p = new_LinkedList(recordDestructor, pool);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(pool, p->GetMemPool(p));
    p->InsertAtBottom(p, item(1));
    p->InsertAtTop(p, item(2));
    EXPECT_EQ(0, delete_LinkedList(p));
    // A list made in a pool is deleted without a destructor call per item, so items that need
    // their own cleanup cannot rely on it there.
    EXPECT_TRUE(destroyed.empty());
    VUDP_DESTROY(pool);
    mpDestroyAll();
}

} // namespace
