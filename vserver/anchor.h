// The process anchor: 64 slots through which process-wide objects of the
// virtual server and the thread manager are found.
#pragma once

#include <cstdint>

class ZolAnchor {
public:
    static constexpr uint32_t SLOTS = 64;

    // The pointer stored in slot index; null for an empty slot or an index
    // above 63. Slot 0 holds the thread manager in programs that create one.
    void *get(uint32_t index) const;

    void *slot[SLOTS] = {};
};

// The process's anchor; null when the program has none.
extern ZolAnchor *GAnchorP;
