// Memory pools: chunks per pool kept in descending order of free bytes, ended
// by one shared sentinel chunk; blocks come from the best-fitting chunk.
#include "foundation/memory_pools.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/shared_memory.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

const char EmptyString[] = "";

namespace {

// Every block starts on this boundary, so any record may be carved from a pool.
constexpr uint64_t kBlockAlign = alignof(std::max_align_t);

constexpr uint64_t alignUp(uint64_t n) {
    return (n + kBlockAlign - 1) & ~(kBlockAlign - 1);
}

// The data area begins at the first aligned address after the header; the
// heap gives at least the header's alignment, so at most this much lies between.
constexpr uint64_t kHeaderSlack = kBlockAlign - alignof(void *);

struct Chunk {
    uint32_t used;
    uint32_t freeBytes;
    Chunk *next;
    unsigned char *data() {
        return reinterpret_cast<unsigned char *>(alignUp(reinterpret_cast<uintptr_t>(this + 1)));
    }
};

struct PoolEntry {
    int32_t incSize; // chunk size; 0 marks a free entry
    int32_t chunkDataSize;
    Chunk *head;
    PoolEntry *nextFree;
    uint32_t shared;
    int32_t shmId;
    uint32_t full;
    int32_t handle;
};

constexpr int kGrowthStep = 520;

pthread_mutex_t mempool_mutex = PTHREAD_MUTEX_INITIALIZER;
bool poolMutexUp = false;
PoolEntry *PoolTable = nullptr;
int PoolEntryCount = 0;
PoolEntry *FreeEntryList = nullptr;
Chunk ListSentry = {0, 0, nullptr};
int MemFull = 0;
int poolOverride = 0;
int PoolCount = 0;
int PoolHiCount = 0;

// A programming error: a handle that names no live pool.
[[noreturn]] void assertionFailed(const char *what) {
    fprintf(stderr, "Assertion failed: %s, file %s\n", what, trSrcFile);
    abort();
}

PoolEntry *livePool(int handle) {
    if (!(handle >= 1))
        assertionFailed("handle >= 1");
    if (!(handle < PoolEntryCount))
        assertionFailed("handle < PoolEntryCount");
    PoolEntry *poolP = &PoolTable[handle];
    if (!(poolP->incSize > 0))
        assertionFailed("poolP->incSize > 0");
    return poolP;
}

struct PoolLock {
    PoolLock() { psMutexLock(&mempool_mutex, 1); }
    ~PoolLock() { psMutexUnlock(&mempool_mutex); }
};

// Grows (or creates) the table by one growth step; false when memory is short.
bool growTable() {
    int step = kGrowthStep;
    if (TEST_MEMPOOLSIZE.set && TEST_MEMPOOLSIZE.number > 0)
        step = TEST_MEMPOOLSIZE.number;
    int oldCount = PoolEntryCount;
    uint64_t newCount = (uint64_t)oldCount + step;
    uint64_t bytes = newCount * sizeof(PoolEntry);
    if (bytes > UINT32_MAX)
        return false;
    PoolEntry *table;
    if (PoolTable == nullptr)
        table = static_cast<PoolEntry *>(VUD_CALLOC(step, sizeof(PoolEntry)));
    else
        table = static_cast<PoolEntry *>(VUD_REALLOC(PoolTable, (unsigned)bytes));
    if (table == nullptr) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_MEMORY, PoolTable == nullptr ? 21150 : 21152);
        return false;
    }
    // Free entries link to each other; after a move they must be relinked.
    if (PoolTable != nullptr && table != PoolTable) {
        for (int i = 0; i < oldCount; ++i)
            if (table[i].nextFree != nullptr)
                table[i].nextFree = table + (table[i].nextFree - PoolTable);
    }
    for (int i = oldCount; i < (int)newCount; ++i) {
        PoolEntry &e = table[i];
        e.incSize = 0;
        e.chunkDataSize = 0;
        e.head = &ListSentry;
        e.shared = 0;
        e.shmId = 0;
        e.full = 0;
        e.handle = i;
        e.nextFree = (i + 1 < (int)newCount) ? &table[i + 1] : nullptr;
    }
    PoolTable = table;
    PoolEntryCount = (int)newCount;
    FreeEntryList = oldCount == 0 ? &table[1] : &table[oldCount];
    return true;
}

void releaseChunks(PoolEntry *p) {
    if (p->shared) {
        // A shared pool that never got its segment has nothing to release.
        if (p->head != &ListSentry)
            pkReleaseShrMem(p->shmId, p->head);
        p->shmId = 0;
    } else {
        for (Chunk *c = p->head; c != &ListSentry && c != nullptr;) {
            Chunk *next = c->next;
            VUD_FREE(c);
            c = next;
        }
    }
    p->head = &ListSentry;
}

void printStatistics(PoolEntry *p) {
    trNlsPrintf(trSrcFile, __LINE__, 21161, p->incSize, 45);
    uint64_t total = 0, sizes = 0, freeSum = 0, usedSum = 0;
    int n = 0;
    for (Chunk *c = p->head; c != &ListSentry && c != nullptr; c = c->next) {
        ++n;
        uint32_t size = c->used + c->freeBytes;
        trNlsPrintf(trSrcFile, __LINE__, 21162, n, size, c->freeBytes);
        sizes += size;
        total += size + sizeof(Chunk);
        freeSum += c->freeBytes;
        usedSum += c->used;
    }
    trNlsPrintf(trSrcFile, __LINE__, 21163, (unsigned long)total, (unsigned long)sizes,
                (unsigned long)freeSum, (unsigned long)usedSum);
}

// Frees the entry of a live pool; the caller holds the pool mutex.
void destroyEntry(PoolEntry *p) {
    releaseChunks(p);
    p->incSize = 0;
    p->chunkDataSize = 0;
    p->shared = 0;
    p->nextFree = FreeEntryList;
    FreeEntryList = p;
    --PoolCount;
    if (MemFull) {
        for (int i = 0; i < PoolEntryCount; ++i)
            PoolTable[i].full = 0;
        MemFull = 0;
    }
}

// Moves the chunk at the front back into descending order of free bytes.
void reinsertFront(PoolEntry *p) {
    Chunk *c = p->head;
    if (c->freeBytes >= c->next->freeBytes)
        return;
    p->head = c->next;
    Chunk *prev = p->head;
    while (prev->next->freeBytes > c->freeBytes)
        prev = prev->next;
    c->next = prev->next;
    prev->next = c;
}

void *takeBlock(PoolEntry *p, uint64_t len) {
    if (p->full)
        return nullptr;
    uint64_t need = alignUp(len);
    if (need < kBlockAlign)
        need = kBlockAlign;
    if (need > UINT32_MAX - sizeof(Chunk) - kHeaderSlack - VUD_GUARD_OVERHEAD)
        return nullptr;

    Chunk *prev = nullptr;
    Chunk *c = p->head;
    if (c->freeBytes < need || poolOverride) {
        uint32_t dataSize = (uint32_t)p->chunkDataSize;
        if (need >= dataSize || poolOverride)
            dataSize = (uint32_t)need;
        Chunk *fresh;
        if (p->shared) {
            // A shared pool is one segment of the pool's chunk size; it cannot grow.
            if (p->head != &ListSentry ||
                dataSize > (uint32_t)p->incSize - alignUp(sizeof(Chunk))) {
                p->full = 1;
                MemFull = 1;
                return nullptr;
            }
            int id = p->shmId;
            fresh = static_cast<Chunk *>(pkShmMalloc((unsigned)p->incSize, &id));
            p->shmId = id;
        } else {
            fresh = static_cast<Chunk *>(
                VUD_MALLOC(dataSize + (unsigned)(sizeof(Chunk) + kHeaderSlack)));
        }
        if (fresh == nullptr) {
            p->full = 1;
            MemFull = 1;
            return nullptr;
        }
        fresh->used = 0;
        fresh->freeBytes = dataSize;
        fresh->next = p->head;
        p->head = fresh;
        c = fresh;
    } else {
        // Best fit: walk on while the next chunk still holds the request.
        while (c->next->freeBytes >= need) {
            prev = c;
            c = c->next;
        }
    }
    void *block = c->data() + c->used;
    c->used += (uint32_t)need;
    c->freeBytes -= (uint32_t)need;
    if (prev == nullptr) {
        reinsertFront(p);
    } else if (c->freeBytes < c->next->freeBytes) {
        // Unlink and re-insert further down the list.
        prev->next = c->next;
        Chunk *at = prev;
        while (at->next->freeBytes > c->freeBytes)
            at = at->next;
        c->next = at->next;
        at->next = c;
    }
    return block;
}

} // namespace

void mpPoolInit() {
    if (PoolTable != nullptr)
        return;
    psMutexInit(&mempool_mutex, nullptr, "mempool_mutex");
    poolMutexUp = true;
    PoolEntryCount = 0;
    FreeEntryList = nullptr;
    ListSentry = {0, 0, nullptr};
    MemFull = 0;
    poolOverride = 0;
    PoolCount = 0;
}

int vudpCreate(unsigned kilobytes, const char *file, unsigned line) {
    PoolLock lock;
    if (FreeEntryList == nullptr && !growTable())
        return -1;
    PoolEntry *p = FreeEntryList;
    FreeEntryList = p->nextFree;
    p->nextFree = nullptr;
    uint64_t inc = (kilobytes <= 1) ? 2048 : (uint64_t)kilobytes * 1024;
    if (inc > INT32_MAX)
        inc = (uint64_t)INT32_MAX & ~uint64_t(1023);
    p->incSize = (int32_t)inc;
    p->chunkDataSize = (int32_t)(((inc - 13) & ~uint64_t(3)) - 4 * (uint64_t)kilobytes);
    if (p->chunkDataSize < 4)
        p->chunkDataSize = 4;
    p->head = &ListSentry;
    p->full = 0;
    p->shared = 0;
    ++PoolCount;
    if (PoolCount > PoolHiCount)
        PoolHiCount = PoolCount;
    if (TR_MEMORY)
        trNlsPrintf(trSrcFile, __LINE__, 21151, p->handle, p->incSize, file, line);
    return p->handle;
}

void *mpAlloc(int handle, unsigned len) {
    PoolLock lock;
    PoolEntry *p = livePool(handle);
    if ((int)len <= 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_MEMORY, 21155, handle);
        return nullptr;
    }
    void *block = takeBlock(p, len);
    if (TR_MEMORY) {
        if (block)
            trNlsPrintf(trSrcFile, __LINE__, 21158, len, handle);
        else
            trNlsPrintf(trSrcFile, __LINE__, 21157, handle, len);
    }
    return block;
}

char *mpStrDup(int handle, const char *s) {
    PoolLock lock;
    PoolEntry *p = livePool(handle);
    if (s == nullptr || *s == '\0')
        return const_cast<char *>(EmptyString);
    size_t n = strlen(s);
    char *copy = static_cast<char *>(takeBlock(p, (uint64_t)n + 1));
    if (copy == nullptr) {
        if (TR_MEMORY)
            trNlsPrintf(trSrcFile, __LINE__, 21159, s, handle);
        return nullptr;
    }
    memcpy(copy, s, n + 1);
    return copy;
}

void vudpDestroy(int handle, const char *file, unsigned line) {
    PoolLock lock;
    if (handle < 1 || handle >= PoolEntryCount || PoolTable[handle].incSize <= 0) {
        if (TR_MEMORY)
            trNlsPrintf(trSrcFile, __LINE__, 21153, handle);
        return;
    }
    PoolEntry *p = &PoolTable[handle];
    if (TR_MEMORY) {
        trNlsPrintf(trSrcFile, __LINE__, 21154, handle, file, line);
        printStatistics(p);
    }
    destroyEntry(p);
}

void mpDestroyAll() {
    if (!poolMutexUp && PoolTable == nullptr)
        return;
    psMutexLock(&mempool_mutex, 1);
    for (int i = 1; i < PoolEntryCount; ++i)
        if (PoolTable[i].incSize > 0)
            destroyEntry(&PoolTable[i]);
    if (PoolTable != nullptr)
        VUD_FREE(PoolTable);
    PoolTable = nullptr;
    FreeEntryList = nullptr;
    PoolEntryCount = 0;
    PoolCount = 0;
    MemFull = 0;
    psMutexUnlock(&mempool_mutex);
    psMutexDestroy(&mempool_mutex);
    poolMutexUp = false;
}

int mpStatus(int handle) {
    PoolLock lock;
    if (handle < 1 || handle >= PoolEntryCount || PoolTable[handle].incSize <= 0)
        return -1;
    return PoolTable[handle].full ? 1 : 0;
}

void mpSetShmPoolBit(int handle) {
    PoolLock lock;
    livePool(handle)->shared = 1;
}

int mpGetShmPoolID(int handle) {
    PoolLock lock;
    return livePool(handle)->shmId;
}

void *mpGetShmPoolAddr(int handle) {
    PoolLock lock;
    Chunk *c = livePool(handle)->head;
    return c == &ListSentry ? nullptr : c;
}

void mpPoolOverride() {
    poolOverride = 1;
}
int mpGetPeakMP() {
    return PoolHiCount;
}
int mpGetPoolEntryCount() {
    return PoolEntryCount;
}

int mpGetChunkFreeCounts(int handle, uint32_t *out, int max) {
    PoolLock lock;
    int n = 0;
    for (Chunk *c = livePool(handle)->head; c != &ListSentry; c = c->next, ++n)
        if (n < max)
            out[n] = c->freeBytes;
    return n;
}

void *hsCreateHashTable(unsigned buckets) {
    if (buckets == 0)
        buckets = 499;
    int pool = VUDP_CREATE(1);
    if (pool == -1)
        return nullptr;
    auto *table = static_cast<hsHashTable_t *>(VUD_MALLOC(sizeof(hsHashTable_t)));
    uint64_t bytes = (uint64_t)buckets * sizeof(hsEntry_t);
    void *array = (table && bytes <= UINT32_MAX) ? mpAlloc(pool, (unsigned)bytes) : nullptr;
    if (array == nullptr) {
        if (table)
            VUD_FREE(table);
        VUDP_DESTROY(pool);
        return nullptr;
    }
    memset(array, 0, bytes);
    table->buckets = static_cast<hsEntry_t *>(array);
    table->pool = pool;
    table->bucketCount = buckets;
    table->lookups = 0;
    table->collisions = 0;
    return table;
}

void hsDestroyTable(void *t) {
    auto *table = static_cast<hsHashTable_t *>(t);
    if (table == nullptr)
        return;
    if (TR_MEMORY) {
        trNlsPrintf(trSrcFile, __LINE__, 21650, table->bucketCount, table->lookups,
                    table->collisions);
        unsigned empty = 0, longer = 0;
        for (uint32_t i = 0; i < table->bucketCount; ++i) {
            unsigned len = 0;
            for (hsEntry_t *e = &table->buckets[i]; e && e->string; e = e->next)
                ++len;
            if (len == 0)
                ++empty;
            if (len > 5)
                ++longer;
            trNlsPrintf(trSrcFile, __LINE__, 21651, i, len);
        }
        trNlsPrintf(trSrcFile, __LINE__, 21652, empty, 5, longer);
    }
    VUDP_DESTROY(table->pool);
    VUD_FREE(table);
}

char *hsHashName(void *t, int pool, const char *name, int *added) {
    auto *table = static_cast<hsHashTable_t *>(t);
    *added = 0;
    ++table->lookups;
    uint32_t sum = 0;
    size_t len = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p, ++len)
        sum += *p;
    hsEntry_t *bucket = &table->buckets[sum % table->bucketCount];
    hsEntry_t *last = nullptr;
    for (hsEntry_t *e = bucket; e != nullptr && e->string != nullptr; e = e->next) {
        if (strlen(e->string) == len && memcmp(e->string, name, len) == 0)
            return e->string;
        ++table->collisions;
        last = e;
    }
    char *copy = mpStrDup(pool, name);
    if (copy == nullptr)
        return nullptr;
    if (last == nullptr) {
        bucket->string = copy;
    } else {
        auto *entry = static_cast<hsEntry_t *>(mpAlloc(table->pool, sizeof(hsEntry_t)));
        if (entry == nullptr)
            return nullptr;
        entry->string = copy;
        entry->next = nullptr;
        last->next = entry;
    }
    *added = 1;
    return copy;
}
