// Reaches the private mutex of the return-code object so a test can take it away.
#pragma once

#include "foundation/global_rc.h"

struct GlobalRCTestAccess {
    static MutexDesc *&mutexOf(GlobalRC *g) { return g->mutex; }
};
