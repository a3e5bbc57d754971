// The anchors.
#include "vserver/core/anchor.h"

// Keeps object pointers and two sets of integers under fixed indexes. The constructor marks every
// entry empty, and the getters and store functions check the index, so one out of range reads as
// null or -1 and stores nothing. What a store call recorded about ownership decides what the
// destructor frees.
ZolAnchor *GAnchorP = nullptr;
ZolAnchorVS *GvsAnchorP = nullptr;

ZolAnchor::ZolAnchor() {
    for (uint32_t i = 0; i < SLOTS; i++) {
        slot[i] = nullptr;
        owned[i] = 0;
        freeFn[i] = nullptr;
    }
    for (uint32_t i = 0; i < VALUES; i++) {
        pids[i] = -1;
        ints[i] = -1;
    }
}

ZolAnchor::~ZolAnchor() {
    for (uint32_t i = 0; i < SLOTS; i++)
        if (slot[i] != nullptr && owned[i] == 1 && freeFn[i] != nullptr)
            freeFn[i](slot[i]);
}

void *ZolAnchor::get(uint32_t index) const {
    return index < SLOTS ? slot[index] : nullptr;
}

int32_t ZolAnchor::getInt(uint32_t index) const {
    return index < VALUES ? ints[index] : -1;
}

int32_t ZolAnchor::getPid(uint32_t index) const {
    return index < VALUES ? pids[index] : -1;
}

void ZolAnchor::store(uint32_t index, void *object) {
    store(index, object, 0, nullptr);
}

void ZolAnchor::store(uint32_t index, void *object, int ownedFlag, void (*fn)(void *)) {
    if (index >= SLOTS)
        return;
    // The three arrays change together, so the destructor pairs each object with its own flag and
    // free function.
    slot[index] = object;
    owned[index] = ownedFlag;
    freeFn[index] = fn;
}

int ZolAnchor::storeInt(uint32_t index, int32_t value) {
    if (index >= VALUES)
        return -1;
    ints[index] = value;
    return 0;
}

int ZolAnchor::storePid(uint32_t index, int32_t value) {
    if (index >= VALUES)
        return -1;
    pids[index] = value;
    return 0;
}
