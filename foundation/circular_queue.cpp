#include "foundation/circular_queue.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Pointers as the trace texts print them.
inline unsigned hexOf(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Largest slot count whose array size still fits the allocator's size type.
constexpr uint32_t maxSlots = (UINT32_MAX - 64) / sizeof(void *);

} // namespace

circQ::circQ() : mutex(nullptr), items(nullptr), count(0), last(0), top(0), bottom(0) {}

circQ::~circQ() {
    TRACE(TR_ENTER && TR_DEBUG, "Entering --> ~circQ\n");
    pkDestroyMutex(mutex);
    mutex = nullptr;
    VUD_FREE(items);
    items = nullptr;
}

int circQ::circQInit(unsigned n) {
    if (n == 0)
        return 109;
    if (n > maxSlots)
        return 102;
    mutex = pkCreateMutex();
    if (mutex == nullptr)
        return -1;
    // Zeroed, so that the traces of free slots show null.
    items = static_cast<void **>(VUD_CALLOC(static_cast<int>(n), sizeof(void *)));
    if (items == nullptr) {
        pkDestroyMutex(mutex);
        mutex = nullptr;
        return 102;
    }
    setCount(0);
    last = n - 1;
    top = bottom = 0;
    return 0;
}

// Other threads read count through circQReturnCount without the mutex.
void circQ::setCount(uint32_t n) {
    __atomic_store_n(&count, n, __ATOMIC_RELAXED);
}

unsigned circQ::circQReturnCount() {
    return __atomic_load_n(&count, __ATOMIC_RELAXED);
}

// The slot of the entry offset places behind the top.
uint32_t circQ::slotAt(uint32_t offset) const {
    uint32_t slots = last + 1;
    return top >= slots - offset ? top - (slots - offset) : top + offset;
}

int circQ::CircQExpand() {
    uint32_t oldSlots = last + 1;
    if (oldSlots > maxSlots - CIRCQ_GROW_SLOTS)
        return 102;
    void **grown = static_cast<void **>(
        VUD_REALLOC(items, (oldSlots + CIRCQ_GROW_SLOTS) * static_cast<unsigned>(sizeof(void *))));
    if (grown == nullptr)
        return 102;
    items = grown;
    if (count > 0 && top >= bottom) {
        // The entries wrap (or fill the array): the run from top to the old
        // last slot moves up, which opens the new slots between bottom and top.
        memmove(&items[top + CIRCQ_GROW_SLOTS], &items[top], (oldSlots - top) * sizeof(void *));
        memset(&items[top], 0, CIRCQ_GROW_SLOTS * sizeof(void *));
        top += CIRCQ_GROW_SLOTS;
    } else {
        // The entries lie in one run from top up to bottom: the new slots
        // simply follow the old last slot.
        memset(&items[oldSlots], 0, CIRCQ_GROW_SLOTS * sizeof(void *));
    }
    last += CIRCQ_GROW_SLOTS;
    return 0;
}

// Stores the item at the bottom; when that fills the array it is enlarged at
// once, and when that fails the queue is left as it was.
int circQ::appendLocked(void *item) {
    uint32_t slot = bottom;
    items[slot] = item;
    bottom = nextSlot(slot);
    setCount(count + 1);
    if (bottom == top && CircQExpand() != 0) {
        items[slot] = nullptr;
        bottom = slot;
        setCount(count - 1);
        return 102;
    }
    return 0;
}

int circQ::circQInsert(void *item, unsigned limit) {
    int rc = pkAcquireMutex(mutex);
    if (rc != 0)
        return rc;
    rc = count > limit ? 931 : appendLocked(item);
    pkReleaseMutex(mutex);
    return rc;
}

int circQ::circQPush(void *item) {
    int rc = pkAcquireMutex(mutex);
    if (rc != 0)
        return rc;
    uint32_t newTop = top == 0 ? last : top - 1;
    if (newTop == bottom) {
        // Storing there would fill the array.
        if (CircQExpand() != 0) {
            pkReleaseMutex(mutex);
            return 102;
        }
        newTop = top == 0 ? last : top - 1;
    }
    items[newTop] = item;
    top = newTop;
    setCount(count + 1);
    TRACE(TR_FIFO, " Q %x, push  %x, count %d, top index %d - %x, bot index %d - %x\n", hexOf(this),
          hexOf(item), static_cast<int>(count), static_cast<int>(top), hexOf(items[top]),
          static_cast<int>(bottom), hexOf(items[bottom]));
    pkReleaseMutex(mutex);
    return 0;
}

int circQ::circQPop(void **item) {
    int rc = pkAcquireMutex(mutex);
    if (rc != 0)
        return rc;
    if (top == bottom) {
        *item = nullptr;
    } else {
        *item = items[top];
        top = nextSlot(top);
        setCount(count - 1);
    }
    TRACE(TR_FIFO, "Q %x, poped %x, count %d, top index %d - %x, bot index %d - %x\n", hexOf(this),
          hexOf(*item), static_cast<int>(count), static_cast<int>(top), hexOf(items[top]),
          static_cast<int>(bottom), hexOf(items[bottom]));
    pkReleaseMutex(mutex);
    return 0;
}

int circQ::circQReturnTop(void **item) {
    int rc = pkAcquireMutex(mutex);
    if (rc != 0)
        return rc;
    *item = top == bottom ? nullptr : items[top];
    pkReleaseMutex(mutex);
    return 0;
}

int circQ::circQInsertB4DT(void *item) {
    int rc = pkAcquireMutex(mutex);
    if (rc != 0)
        return rc;
    TRACE(TR_ENTER && TR_DEBUG, "Entering --> circQInsertB4DT, count %d\n",
          static_cast<int>(count));
    uint32_t n = count;
    uint32_t marker = 0;
    while (marker < n && items[slotAt(marker)] != circQEndMarker)
        marker++;
    if (marker == n) {
        rc = appendLocked(item);
    } else {
        // Offsets from the top survive an enlargement; slot numbers may not.
        rc = appendLocked(circQEndMarker);
        if (rc == 0)
            items[slotAt(marker)] = item;
    }
    pkReleaseMutex(mutex);
    return rc;
}

void circQ::circQDump() {
    if (pkAcquireMutex(mutex) != 0)
        return;
    TRACE(TR_ENTER && TR_DEBUG, "Entering --> circQDump, count %d\n", static_cast<int>(count));
    if (TR_FIFO)
        for (uint32_t slot = top; slot != bottom; slot = nextSlot(slot))
            TRACE(TR_FIFO, "Ptr %x, Index %d\n", hexOf(items[slot]), static_cast<int>(slot));
    pkReleaseMutex(mutex);
}
