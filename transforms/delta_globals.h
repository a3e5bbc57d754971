// The process-wide record of the delta-compression (adaptive subfile) layer.
#pragma once

#include <cstdint>

#include "platform/threads.h"

struct dcGlobalDeltaComp_t {
    uint32_t magic;
    MutexDesc *mutex;
    int32_t refCount;
    void *object;
};

constexpr uint32_t DC_GLOBAL_MAGIC = 0x44434F42u; // "DCOB"

void dcInitGlobalDeltaCompObj();
void dcDestroyGlobalDeltaCompObj();
dcGlobalDeltaComp_t *dcGetGlobalDeltaCompObj();
