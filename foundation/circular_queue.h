// circQ: a growable circular array of pointers guarded by its own mutex.
//
// Entries lie from top (the next to pop) up to the slot before bottom (the
// slot the next insert fills), wrapping from the last slot to 0.  The queue is
// empty when top equals bottom; an insert that makes the array full enlarges
// it at once, so that top equals bottom never stands for a full array.  The
// array grows by 1000 slots at a time and never shrinks.  Entries may be null.
#pragma once

#include <cstdint>

#include "platform/threads.h"

// The end marker: circQInsertB4DT keeps it behind every entry inserted with it.
inline void *const circQEndMarker = reinterpret_cast<void *>(uintptr_t{0xDEADBEEFu});

// Slots added by each enlargement.
constexpr uint32_t CIRCQ_GROW_SLOTS = 1000;

class circQ {
public:
    circQ();
    virtual ~circQ();

    circQ(const circQ &) = delete;
    circQ &operator=(const circQ &) = delete;

    // Creates the mutex and an array of n slots: 0; -1 when the mutex cannot
    // be created; 102 when the array cannot be allocated; 109 for 0 slots.
    int circQInit(unsigned n);
    // Appends at the bottom: 0; 931 when the queue holds more than limit
    // entries; 102 when a needed enlargement fails (nothing is stored then).
    int circQInsert(void *item, unsigned limit);
    // Puts the item in front of the top, so that it is popped first: 0 or 102.
    int circQPush(void *item);
    // Takes the top entry; an empty queue gives null and 0.
    int circQPop(void **item);
    // The top entry (null when empty) without removing it.
    int circQReturnTop(void **item);
    // Puts the item in place of the first end marker and appends the marker,
    // so that it stays last; without a marker the item is appended.  No limit.
    int circQInsertB4DT(void *item);
    // The number of entries, read without the mutex.
    unsigned circQReturnCount();
    // Enlarges the array by CIRCQ_GROW_SLOTS; the caller holds the mutex.
    int CircQExpand();
    // Traces the entries.
    void circQDump();

    MutexDesc *mutex;
    void **items;
    uint32_t count;
    uint32_t last;   // index of the array's last slot
    uint32_t top;    // the first entry
    uint32_t bottom; // the slot the next insert fills

private:
    uint32_t nextSlot(uint32_t slot) const { return slot == last ? 0 : slot + 1; }
    uint32_t slotAt(uint32_t offset) const;
    void setCount(uint32_t n);
    int appendLocked(void *item);
};
