#include "transforms/key_ring.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

static keyRing_t *globalKeyRing = nullptr;

keyRing_t *keyGetGlobalKeyRing() {
    return globalKeyRing;
}

void keyInitGlobalKeyRing() {
    if (globalKeyRing != nullptr)
        return;
    keyRing_t *ring = static_cast<keyRing_t *>(VUD_CALLOC(1, sizeof(keyRing_t)));
    if (ring == nullptr)
        return;
    ring->mutex = pkCreateMutex();
    if (ring->mutex == nullptr) {
        TRACE(TR_ENCRYPT, "keyInitGlobalKeyRing(): can't create mutex.\n");
        VUD_FREE(ring);
        return;
    }
    globalKeyRing = ring;
}

void keyDestroyGlobalKeyRing() {
    keyRing_t *ring = globalKeyRing;
    if (ring == nullptr)
        return;
    for (keyEntry_t *e = ring->first; e != nullptr;) {
        keyEntry_t *next = e->next;
        // The key text must not linger in freed memory.
        volatile char *p = e->keyText;
        for (size_t i = 0; i < sizeof(e->keyText); ++i)
            p[i] = 0;
        VUD_FREE(e);
        e = next;
    }
    pkDestroyMutex(ring->mutex);
    VUD_FREE(ring);
    globalKeyRing = nullptr;
}
