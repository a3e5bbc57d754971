// The guarded allocator: header word and total size before the block, an
// unaligned trailer word after it, both verified before the block goes back.
#include "foundation/guarded_memory.h"

#include <cstdlib>
#include <cstring>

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

void callNoMemHandler(uint64_t size) {
    if (noMemHandler == nullptr || size == 0)
        return;
    if (noMemHandler() == 2 && abortHandler != nullptr)
        abortHandler();
}

} // namespace

void *vudMalloc(unsigned size, const char *file, unsigned line) {
    uint32_t total = blockSize(size);
    unsigned char *block = total ? static_cast<unsigned char *>(malloc(total)) : nullptr;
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
    free(static_cast<unsigned char *>(ptr) - 8);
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
