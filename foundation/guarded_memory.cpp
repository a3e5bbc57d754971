// The guarded allocator: header word and total size before the block, an
// unaligned trailer word after it, both verified before the block goes back.
// Blocks of up to 4 KiB that were freed whole are kept by the thread that
// freed them and handed out again for a request of their heap chunk size
// (outside sanitizer builds, which must see every block come and go).
#include "foundation/guarded_memory.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

int (*noMemHandler)() = nullptr;
int (*abortHandler)() = nullptr;

const unsigned char kTrailer[4] = {0xBA, 0xDC, 0xCD, 0xAB};

// Writes header word, total size and trailer around the caller's bytes.
void *stampBlock(unsigned char *block, uint32_t total) {
    uint32_t guard = VUD_GUARD_WORD;
    memcpy(block, &guard, 4);
    memcpy(block + 4, &total, 4);
    memcpy(block + total - 4, kTrailer, 4);
    return block + 8;
}

// Total block size for a caller's size, or 0 when it cannot be represented.
uint32_t blockSize(uint64_t size) {
    uint64_t total = size + VUD_GUARD_OVERHEAD;
    return total > UINT32_MAX ? 0 : static_cast<uint32_t>(total);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VUD_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define VUD_BLOCK_CACHE 0
#endif
#endif
#ifndef VUD_BLOCK_CACHE
#define VUD_BLOCK_CACHE 1
#endif

#if VUD_BLOCK_CACHE
// The freed blocks a thread keeps, by the heap's chunk size (16-byte steps,
// the heap's own): a block of class k has room for at least 16k - 8 bytes,
// which is what the heap gives a request of class k.  At most kPerClass
// blocks a class and kMostKept bytes in all; the rest goes back at once,
// and everything when the thread ends.
constexpr size_t kStep = 16;
constexpr size_t kMostChunk = 4096 + 256;
constexpr size_t kClasses = kMostChunk / kStep + 1;
constexpr unsigned kPerClass = 64;
constexpr size_t kMostKept = 1 << 20;

struct FreeBlock {
    FreeBlock *next;
};

// Plain data, so that it stays usable while the thread's other objects go.
struct BlockCache {
    FreeBlock *head[kClasses];
    uint8_t count[kClasses];
    size_t kept;
    bool armed; // the reaper is registered
    bool dead;  // the thread is ending: blocks go straight back
};

thread_local BlockCache tCache;

// Gives the thread's blocks back when it ends.
struct CacheReaper {
    ~CacheReaper() {
        BlockCache &c = tCache;
        c.dead = true;
        for (size_t k = 0; k < kClasses; ++k) {
            while (FreeBlock *b = c.head[k]) {
                c.head[k] = b->next;
                free(b);
            }
            c.count[k] = 0;
        }
        c.kept = 0;
    }
    bool registered = false;
};

thread_local CacheReaper tReaper;

// The chunk class the heap would give a request of total bytes.
inline size_t requestClass(uint32_t total) {
    size_t chunk = (size_t(total) + 8 + kStep - 1) & ~(kStep - 1);
    return (chunk < 32 ? 32 : chunk) / kStep;
}

inline unsigned char *cacheTake(uint32_t total) {
    if (size_t(total) + 8 > kMostChunk)
        return nullptr;
    BlockCache &c = tCache;
    const size_t k = requestClass(total);
    FreeBlock *b = c.head[k];
    if (b == nullptr)
        return nullptr;
    c.head[k] = b->next;
    --c.count[k];
    c.kept -= k * kStep;
    return reinterpret_cast<unsigned char *>(b);
}

// Keeps a block that is being freed; false when it goes back to the heap.
inline bool cacheKeep(unsigned char *block) {
    BlockCache &c = tCache;
    // A full cache says no before it asks the heap for the block's size.
    if (c.dead || c.kept + kMostChunk > kMostKept)
        return false;
    const size_t chunk = malloc_usable_size(block) + 8;
    if (chunk > kMostChunk)
        return false;
    const size_t k = chunk / kStep;
    if (c.count[k] >= kPerClass)
        return false;
    if (!c.armed) {
        tReaper.registered = true;
        c.armed = true;
    }
    auto *b = reinterpret_cast<FreeBlock *>(block);
    b->next = c.head[k];
    c.head[k] = b;
    ++c.count[k];
    c.kept += k * kStep;
    return true;
}
#endif

void callNoMemHandler(uint64_t size) {
    if (noMemHandler == nullptr || size == 0)
        return;
    if (noMemHandler() == 2 && abortHandler != nullptr)
        abortHandler();
}

} // namespace

void *vudMalloc(unsigned size, const char *file, unsigned line) {
    uint32_t total = blockSize(size);
    unsigned char *block = nullptr;
#if VUD_BLOCK_CACHE
    if (total != 0)
        block = cacheTake(total);
#endif
    if (block == nullptr && total != 0)
        block = static_cast<unsigned char *>(malloc(total));
    if (block == nullptr) {
        TRACE(TR_MEMORY, "Alloc failed: Size %ld File %s Line %d\n", (long)size, file, (int)line);
        callNoMemHandler(size);
        return nullptr;
    }
    void *p = stampBlock(block, total);
    TRACE(TR_MEMORY, "VUDEM(+) Addr %p Size %ld File %s Line %d\n", p, (long)size, file, (int)line);
    return p;
}

void *vudCalloc(int count, unsigned size, const char *file, unsigned line) {
    uint64_t bytes = count < 0 ? UINT64_MAX / 2 : (uint64_t)count * size;
    uint32_t total = blockSize(bytes);
    unsigned char *block = total ? static_cast<unsigned char *>(calloc(1, total)) : nullptr;
    if (block == nullptr) {
        trLogDiagMsg(file, line, TR_MEMORY, "calloc() failed: Size %ld File %s Line %d\n",
                     (long)size, file, (int)line);
        callNoMemHandler(size);
        return nullptr;
    }
    void *p = stampBlock(block, total);
    TRACE(TR_MEMORY, "VUDEM(c+) Addr %p Size %ld Count %ld File %s Line %d\n", p, (long)size,
          (long)count, file, (int)line);
    return p;
}

void *vudRealloc(void *old, unsigned newSize, const char *file, unsigned line) {
    if (chkSnake(old, file, (int)line) == -1)
        return nullptr;
    uint32_t total = blockSize(newSize);
    unsigned char *start = old ? static_cast<unsigned char *>(old) - 8 : nullptr;
    unsigned char *block = total ? static_cast<unsigned char *>(realloc(start, total)) : nullptr;
    if (block == nullptr) {
        trLogDiagMsg(file, line, TR_MEMORY,
                     "Realloc failed: Old addr %p New Size %ld File %s Line %d\n", old,
                     (long)newSize, file, (int)line);
        callNoMemHandler(newSize);
        return nullptr;
    }
    void *p = stampBlock(block, total);
    TRACE(TR_MEMORY, "VUDEM(r+) naddr %p oaddr %p nsize %ld File %s Line %d\n", p, old,
          (long)newSize, file, (int)line);
    return p;
}

int vudFree(void *ptr, const char *file, unsigned line) {
    if (ptr == nullptr) {
        trLogDiagMsg(file, line, TR_MEMORY, "Attempt to free NULL pointer. File %s Line %d\n", file,
                     (int)line);
        return 0;
    }
    if (chkSnake(ptr, file, (int)line) == -1)
        return -1;
    unsigned char *block = static_cast<unsigned char *>(ptr) - 8;
#if VUD_BLOCK_CACHE
    if (!cacheKeep(block))
#endif
        free(block);
    TRACE(TR_MEMORY, "VUDEM(-) Addr %p File %s Line %d\n", ptr, file, (int)line);
    return 0;
}

int chkSnake(void *ptr, const char *file, int line) {
    if (ptr == nullptr)
        return 0;
    const unsigned char *block = static_cast<const unsigned char *>(ptr) - 8;
    uint32_t guard, total;
    memcpy(&guard, block, 4);
    if (guard != VUD_GUARD_WORD) {
        trLogDiagMsg(file, (unsigned)line, TR_MEMORY,
                     "Block header invalid, possible memory overwrite. Addr %p, File %s, Line %d\n",
                     ptr, file, line);
        return -1;
    }
    memcpy(&total, block + 4, 4);
    if (total < VUD_GUARD_OVERHEAD || memcmp(block + total - 4, kTrailer, 4) != 0) {
        trLogDiagMsg(
            file, (unsigned)line, TR_MEMORY,
            "Block trailer invalid, possible memory overwrite. Addr %p, File %s, Line %d\n", ptr,
            file, line);
        return -1;
    }
    return 0;
}

void *vudNativeMalloc(int size) {
    return malloc(size < 0 ? 0 : (size_t)size);
}
void vudNativeFree(void *ptr) {
    if (ptr)
        free(ptr);
}

void vudSetNoMemHandler(int (*handler)()) {
    noMemHandler = handler;
}
void vudSetAbortHandler(int (*handler)()) {
    abortHandler = handler;
}

void vudInitMemStatics() {}
void vudFreeMemoryList() {}
int VudPoolCheck() {
    return 0;
}
int vudCheckMemory() {
    return 0;
}
