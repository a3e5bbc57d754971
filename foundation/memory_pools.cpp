#include "foundation/memory_pools.h"

// The pool system itself comes with the pool table; until then start-up and
// clean-up only mark it set up and torn down.
static int poolSystemUp = 0;

void mpPoolInit() {
    poolSystemUp = 1;
}
void mpDestroyAll() {
    poolSystemUp = 0;
}
