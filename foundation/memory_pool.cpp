// Memory pools, kept simple: each pool is a list of guarded blocks, freed
// together by vudpDestroy.
#include "foundation/memory_pool.h"

#include <cstring>
#include <pthread.h>

#include "foundation/guarded_memory.h"
#include "platform/threads.h"

// Serves pool allocations by chaining heap blocks onto a fixed table of slots, with the slot
// number as the handle. vudpCreate claims a slot, mpAlloc and mpStrDup add blocks to its chain,
// and vudpDestroy frees the chain and opens the slot for reuse. One mutex guards the table.
char EmptyString[1] = {0};

namespace {

struct Block {
    Block *next;
};

struct Pool {
    bool live;
    Block *blocks;
};

constexpr int kMaxPools = 520;
Pool pools[kMaxPools];
pthread_mutex_t poolMutex = PTHREAD_MUTEX_INITIALIZER;

// Reads the shared table, so callers hold poolMutex. Slot 0 is never handed out; handles run from
// 1 to 519.
bool validHandle(int handle) {
    return handle >= 1 && handle < kMaxPools && pools[handle].live;
}

} // namespace

// Takes the lowest free slot, so the handle of a destroyed pool can come back for a new one; -1
// when every slot is live.
int vudpCreate(unsigned, const char *, unsigned) {
    int handle = -1;
    psMutexLock(&poolMutex, 1);
    for (int h = 1; h < kMaxPools; ++h) {
        if (!pools[h].live) {
            pools[h].live = true;
            pools[h].blocks = nullptr;
            handle = h;
            break;
        }
    }
    psMutexUnlock(&poolMutex);
    return handle;
}

void *mpAlloc(int handle, unsigned len) {
    if (len == 0 || static_cast<int>(len) < 0)
        return nullptr;
    void *result = nullptr;
    psMutexLock(&poolMutex, 1);
    if (validHandle(handle)) {
        // Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
        unsigned raised = (len + 3) & ~3u;
        Block *b = static_cast<Block *>(VUD_MALLOC(sizeof(Block) + raised));
        if (b) {
            b->next = pools[handle].blocks;
            pools[handle].blocks = b;
            result = b + 1;
        }
    }
    psMutexUnlock(&poolMutex);
    return result;
}

char *mpStrDup(int handle, const char *s) {
    if (!s || !*s)
        return EmptyString;
    size_t len = strlen(s);
    char *copy = static_cast<char *>(mpAlloc(handle, static_cast<unsigned>(len + 1)));
    if (copy)
        memcpy(copy, s, len + 1);
    return copy;
}

void vudpDestroy(int handle, const char *, unsigned) {
    psMutexLock(&poolMutex, 1);
    if (validHandle(handle)) {
        for (Block *b = pools[handle].blocks; b;) {
            // Read the link before freeing the block that holds it.
            Block *next = b->next;
            VUD_FREE(b);
            b = next;
        }
        pools[handle] = Pool{};
    }
    psMutexUnlock(&poolMutex);
}
