// The process-wide record of the delta-compression (adaptive subfile) layer.
#pragma once

#include <cstdint>

#include "platform/threads.h"

struct dcObject;

// Magic, mutex, reference count and the shared cache object: one cache
// object per process, handed out with a reference count under the mutex.
struct dcGlobalDeltaComp_t {
    uint32_t magic; // DC_GLOBAL_MAGIC while the record is valid
    MutexDesc *mutex;
    int32_t refCount;
    dcObject *object;
};

// The bytes "Vesk" read as one host-order (little-endian) word.
constexpr uint32_t DC_GLOBAL_MAGIC = uint32_t('V') | (uint32_t('e') << 8) |
                                     (uint32_t('s') << 16) | (uint32_t('k') << 24);

void dcInitGlobalDeltaCompObj();
void dcDestroyGlobalDeltaCompObj();
dcGlobalDeltaComp_t *dcGetGlobalDeltaCompObj();
