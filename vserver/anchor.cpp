// The process anchor.
#include "vserver/anchor.h"

// Holds the process-wide anchor pointer and its bounds-checked slot lookup.
ZolAnchor *GAnchorP = nullptr;

void *ZolAnchor::get(uint32_t index) const {
    return index < SLOTS ? slot[index] : nullptr;
}
