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

// A regular chunk is preceded by two links: to the chunk made after it, so
// that a pool goes back to the heap in the order it came (freed oldest
// first, the chunks coalesce and the heap shrinks once instead of at every
// other free), and its back link in the list, which only an indexed pool
// keeps up to date.
constexpr uint64_t kChunkPrefix = kBlockAlign;
static_assert(kChunkPrefix >= 2 * sizeof(Chunk *), "room for both links");

Chunk *&prevOf(Chunk *c) {
    return *reinterpret_cast<Chunk **>(reinterpret_cast<unsigned char *>(c) - sizeof(Chunk *));
}

Chunk *&newerOf(Chunk *c) {
    return *reinterpret_cast<Chunk **>(reinterpret_cast<unsigned char *>(c) - 2 * sizeof(Chunk *));
}

// The chunk list of a pool with many chunks, indexed by free bytes.  Every
// chunk of a regular pool has either no free bytes or the chunk data size
// less a multiple of the block size, so each free count has a class of its
// own: class 0 for none, class k + 1 for residue + k blocks.  For each class
// the index holds the first chunk of that free count in list order and a
// bit that says whether there is one; with the back links this finds the
// chunk best fit picks and the place a chunk moves to without walking the
// list, and leaves the list exactly as the walk would.
struct PoolIndex {
    uint32_t residue;
    uint32_t classes;
    Chunk *tail; // last chunk before the sentinel
    uint64_t *summary; // a bit per word of bits that is not 0
    uint64_t *bits;
    Chunk **first;
};

// A pool is indexed once its walks have grown long: when the chunks walked
// past beyond kShortWalk a block add up to kWalkDebt.  Most pools never get
// there, their best fit is a step or two from the front.  The index serves
// chunk data sizes of at most kMaxClasses classes.
constexpr uint32_t kShortWalk = 1;
constexpr uint32_t kWalkDebt = 512;
constexpr uint32_t kMaxClasses = 8192 + 2;

struct PoolEntry {
    int32_t incSize; // chunk size; 0 marks a free entry
    int32_t chunkDataSize;
    Chunk *head;
    PoolEntry *nextFree;
    uint32_t shared;
    int32_t shmId;
    uint32_t full;
    int32_t handle;
    uint32_t walkDebt; // steps of long walks so far
    uint32_t noIndex;  // the pool is walked, never indexed
    PoolIndex *index;
    Chunk *oldest; // regular chunks in the order they were made
    Chunk *newest;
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
        e.walkDebt = 0;
        e.noIndex = 0;
        e.index = nullptr;
        e.oldest = e.newest = nullptr;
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
        for (Chunk *c = p->oldest; c != nullptr;) {
            Chunk *newer = newerOf(c);
            VUD_FREE(reinterpret_cast<unsigned char *>(c) - kChunkPrefix);
            c = newer;
        }
    }
    p->oldest = p->newest = nullptr;
    p->head = &ListSentry;
    p->walkDebt = 0;
    p->noIndex = 0;
    if (p->index != nullptr)
        VUD_FREE(p->index);
    p->index = nullptr;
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

// Moves the chunk at the front back into descending order of free bytes;
// the chunks walked past.
uint32_t reinsertFront(PoolEntry *p) {
    Chunk *c = p->head;
    if (c->freeBytes >= c->next->freeBytes)
        return 0;
    p->head = c->next;
    Chunk *prev = p->head;
    uint32_t steps = 0;
    while (prev->next->freeBytes > c->freeBytes) {
        prev = prev->next;
        ++steps;
    }
    c->next = prev->next;
    prev->next = c;
    return steps;
}

// The class of a free count, or false when the count has none.
bool classOf(const PoolIndex *ix, uint64_t freeBytes, uint32_t *cls) {
    if (freeBytes == 0) {
        *cls = 0;
        return true;
    }
    if (freeBytes < ix->residue || (freeBytes - ix->residue) % kBlockAlign != 0)
        return false;
    uint64_t c = (freeBytes - ix->residue) / kBlockAlign + 1;
    if (c >= ix->classes)
        return false;
    *cls = (uint32_t)c;
    return true;
}

// The lowest class from c up that has a chunk, or -1.  A summary bit per
// word of class bits keeps the search to a few words.
int64_t lowestFrom(const PoolIndex *ix, uint32_t c) {
    uint32_t words = (ix->classes + 63) / 64;
    uint32_t w = c / 64;
    if (w >= words)
        return -1;
    uint64_t bits = ix->bits[w] & (~uint64_t(0) << (c % 64));
    if (bits != 0)
        return (int64_t)w * 64 + __builtin_ctzll(bits);
    uint32_t from = w + 1, sumWords = (words + 63) / 64;
    for (uint32_t s = from / 64; s < sumWords; ++s) {
        uint64_t sum = ix->summary[s];
        if (s == from / 64)
            sum &= ~uint64_t(0) << (from % 64);
        if (sum != 0) {
            uint32_t at = s * 64 + (uint32_t)__builtin_ctzll(sum);
            return (int64_t)at * 64 + __builtin_ctzll(ix->bits[at]);
        }
    }
    return -1;
}

// The highest class from c down that has a chunk, or -1.
int64_t highestFrom(const PoolIndex *ix, uint32_t c) {
    uint32_t w = c / 64;
    uint64_t bits = ix->bits[w] & (~uint64_t(0) >> (63 - c % 64));
    if (bits != 0)
        return (int64_t)w * 64 + 63 - __builtin_clzll(bits);
    if (w == 0)
        return -1;
    uint32_t upTo = w - 1;
    for (int64_t s = upTo / 64; s >= 0; --s) {
        uint64_t sum = ix->summary[s];
        if ((uint32_t)s == upTo / 64)
            sum &= ~uint64_t(0) >> (63 - upTo % 64);
        if (sum != 0) {
            uint32_t at = (uint32_t)s * 64 + 63 - (uint32_t)__builtin_clzll(sum);
            return (int64_t)at * 64 + 63 - __builtin_clzll(ix->bits[at]);
        }
    }
    return -1;
}

void setClass(PoolIndex *ix, uint32_t c, bool on) {
    uint32_t w = c / 64;
    if (on) {
        ix->bits[w] |= uint64_t(1) << (c % 64);
        ix->summary[w / 64] |= uint64_t(1) << (w % 64);
    } else {
        ix->bits[w] &= ~(uint64_t(1) << (c % 64));
        if (ix->bits[w] == 0)
            ix->summary[w / 64] &= ~(uint64_t(1) << (w % 64));
    }
}

void dropIndex(PoolEntry *p) {
    if (p->index != nullptr)
        VUD_FREE(p->index);
    p->index = nullptr;
    p->noIndex = 1;
}

// Indexes the chunk list of a pool; false (and the pool stays walked) when
// its chunk sizes do not allow it or memory is short.
bool buildIndex(PoolEntry *p) {
    uint32_t dataSize = (uint32_t)p->chunkDataSize;
    uint32_t residue = (uint32_t)(dataSize % kBlockAlign);
    uint64_t classes = (dataSize - residue) / kBlockAlign + 2;
    if (p->shared || classes > kMaxClasses) {
        p->noIndex = 1;
        return false;
    }
    uint32_t words = (uint32_t)(classes + 63) / 64, sumWords = (words + 63) / 64;
    uint64_t bytes = sizeof(PoolIndex) + (sumWords + words) * sizeof(uint64_t) +
                     classes * sizeof(Chunk *);
    auto *ix = static_cast<PoolIndex *>(VUD_MALLOC((unsigned)bytes));
    if (ix == nullptr) {
        p->noIndex = 1;
        return false;
    }
    ix->residue = residue;
    ix->classes = (uint32_t)classes;
    ix->summary = reinterpret_cast<uint64_t *>(ix + 1);
    ix->bits = ix->summary + sumWords;
    ix->first = reinterpret_cast<Chunk **>(ix->bits + words);
    memset(ix->summary, 0, (sumWords + words) * sizeof(uint64_t));
    memset(ix->first, 0, classes * sizeof(Chunk *));
    p->index = ix;
    Chunk *prev = nullptr;
    for (Chunk *c = p->head; c != &ListSentry; prev = c, c = c->next) {
        uint32_t cls;
        if (!classOf(ix, c->freeBytes, &cls) || (prev && prev->freeBytes < c->freeBytes)) {
            dropIndex(p);
            return false;
        }
        prevOf(c) = prev;
        if (ix->first[cls] == nullptr) {
            ix->first[cls] = c;
            setClass(ix, cls, true);
        }
    }
    ix->tail = prev;
    return true;
}

// Takes a chunk of class cls out of an indexed list.
void unlinkIndexed(PoolEntry *p, Chunk *c, uint32_t cls) {
    PoolIndex *ix = p->index;
    Chunk *prev = prevOf(c), *next = c->next;
    if (prev != nullptr)
        prev->next = next;
    else
        p->head = next;
    if (next != &ListSentry)
        prevOf(next) = prev;
    else
        ix->tail = prev;
    if (ix->first[cls] == c) {
        if (next != &ListSentry && next->freeBytes == c->freeBytes) {
            ix->first[cls] = next;
        } else {
            ix->first[cls] = nullptr;
            setClass(ix, cls, false);
        }
    }
}

// Puts a chunk of class cls in front of the first chunk whose free count is
// not larger than its own.
void insertIndexed(PoolEntry *p, Chunk *c, uint32_t cls) {
    PoolIndex *ix = p->index;
    int64_t at = highestFrom(ix, cls);
    Chunk *next = at < 0 ? &ListSentry : ix->first[at];
    Chunk *prev = at < 0 ? ix->tail : prevOf(next);
    c->next = next;
    prevOf(c) = prev;
    if (prev != nullptr)
        prev->next = c;
    else
        p->head = c;
    if (next != &ListSentry)
        prevOf(next) = c;
    else
        ix->tail = c;
    ix->first[cls] = c;
    setClass(ix, cls, true);
}

// A new regular chunk of dataSize bytes, not yet linked; null when the heap
// has no memory.
Chunk *newChunk(PoolEntry *p, uint32_t dataSize) {
    auto *raw = static_cast<unsigned char *>(
        VUD_MALLOC(dataSize + (unsigned)(kChunkPrefix + sizeof(Chunk) + kHeaderSlack)));
    if (raw == nullptr)
        return nullptr;
    auto *c = reinterpret_cast<Chunk *>(raw + kChunkPrefix);
    c->used = 0;
    c->freeBytes = dataSize;
    c->next = nullptr;
    prevOf(c) = nullptr;
    newerOf(c) = nullptr;
    if (p->newest != nullptr)
        newerOf(p->newest) = c;
    else
        p->oldest = c;
    p->newest = c;
    return c;
}

// Best fit through the index: the same block, and the same list after it,
// as the walk gives.  False when the pool has to be walked after all.
bool takeIndexed(PoolEntry *p, uint64_t need, void **block) {
    PoolIndex *ix = p->index;
    uint32_t lowest = 1;
    if (need > ix->residue)
        lowest = (uint32_t)((need - ix->residue + kBlockAlign - 1) / kBlockAlign) + 1;
    Chunk *c = nullptr;
    uint32_t fromCls = 0, toCls;
    int64_t fit;
    if (p->head->freeBytes >= need && p->head->next->freeBytes < need) {
        // Only the first chunk fits, the common case.
        c = p->head;
        if (!classOf(ix, c->freeBytes, &fromCls)) {
            dropIndex(p);
            return false;
        }
        fit = fromCls;
    } else {
        fit = lowest < ix->classes ? lowestFrom(ix, lowest) : -1;
        if (fit >= 0) {
            fromCls = (uint32_t)fit;
            int64_t below = fromCls > 0 ? highestFrom(ix, fromCls - 1) : -1;
            c = below < 0 ? ix->tail : prevOf(ix->first[below]);
        }
    }
    if (fit >= 0) {
        if (!classOf(ix, c->freeBytes - need, &toCls)) {
            dropIndex(p);
            return false;
        }
        if (c->next == &ListSentry || c->next->freeBytes <= c->freeBytes - need) {
            // Still no smaller than its successor: the chunk keeps its place
            // and only changes class.
            if (ix->first[fromCls] == c) {
                ix->first[fromCls] = nullptr;
                setClass(ix, fromCls, false);
            }
            *block = c->data() + c->used;
            c->used += (uint32_t)need;
            c->freeBytes -= (uint32_t)need;
            ix->first[toCls] = c;
            setClass(ix, toCls, true);
            return true;
        }
        unlinkIndexed(p, c, fromCls);
    } else {
        uint32_t dataSize = (uint32_t)p->chunkDataSize;
        if (need >= dataSize)
            dataSize = (uint32_t)need;
        if (!classOf(ix, dataSize - need, &toCls)) {
            dropIndex(p);
            return false;
        }
        c = newChunk(p, dataSize);
        if (c == nullptr) {
            p->full = 1;
            MemFull = 1;
            *block = nullptr;
            return true;
        }
    }
    *block = c->data() + c->used;
    c->used += (uint32_t)need;
    c->freeBytes -= (uint32_t)need;
    insertIndexed(p, c, toCls);
    return true;
}

void *takeBlock(PoolEntry *p, uint64_t len) {
    if (p->full)
        return nullptr;
    uint64_t need = alignUp(len);
    if (need < kBlockAlign)
        need = kBlockAlign;
    if (need > UINT32_MAX - kChunkPrefix - sizeof(Chunk) - kHeaderSlack - VUD_GUARD_OVERHEAD)
        return nullptr;

    if (poolOverride && p->index != nullptr)
        dropIndex(p);
    if (p->index == nullptr && !p->noIndex && !poolOverride && p->walkDebt >= kWalkDebt)
        buildIndex(p);
    if (p->index != nullptr) {
        void *block;
        if (takeIndexed(p, need, &block))
            return block;
    }

    Chunk *prev = nullptr;
    Chunk *c = p->head;
    uint32_t steps = 0;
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
            fresh = newChunk(p, dataSize);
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
            ++steps;
        }
    }
    void *block = c->data() + c->used;
    c->used += (uint32_t)need;
    c->freeBytes -= (uint32_t)need;
    if (prev == nullptr) {
        steps += reinsertFront(p);
    } else if (c->freeBytes < c->next->freeBytes) {
        // Unlink and re-insert further down the list.
        prev->next = c->next;
        Chunk *at = prev;
        while (at->next->freeBytes > c->freeBytes) {
            at = at->next;
            ++steps;
        }
        c->next = at->next;
        at->next = c;
    }
    if (steps > kShortWalk && p->walkDebt < kWalkDebt)
        p->walkDebt += steps - kShortWalk;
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
    p->walkDebt = 0;
    p->noIndex = 0;
    p->index = nullptr;
    p->oldest = p->newest = nullptr;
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

int mpPoolIsIndexed(int handle) {
    PoolLock lock;
    return livePool(handle)->index != nullptr ? 1 : 0;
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
