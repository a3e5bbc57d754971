/*
 * Holds one heap record for the whole process, built by init, handed out by the getter as null or
 * a finished record, and freed by destroy.
 */
#include "transforms/delta_globals.h"

#include "foundation/guarded_memory.h"

static dcGlobalDeltaComp_t *globalDeltaComp = nullptr;

dcGlobalDeltaComp_t *dcGetGlobalDeltaCompObj() {
    return globalDeltaComp;
}

void dcInitGlobalDeltaCompObj() {
    if (globalDeltaComp != nullptr)
        return;
    auto *rec = static_cast<dcGlobalDeltaComp_t *>(VUD_CALLOC(1, sizeof(dcGlobalDeltaComp_t)));
    if (rec == nullptr)
        return;
    rec->mutex = pkCreateMutex();
    // Without its mutex the record is freed unpublished, so a later init call can try again.
    if (rec->mutex == nullptr) {
        VUD_FREE(rec);
        return;
    }
    rec->magic = DC_GLOBAL_MAGIC;
    globalDeltaComp = rec;
}

void dcDestroyGlobalDeltaCompObj() {
    if (globalDeltaComp == nullptr)
        return;
    pkDestroyMutex(globalDeltaComp->mutex);
    VUD_FREE(globalDeltaComp);
    globalDeltaComp = nullptr;
}
