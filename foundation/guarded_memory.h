// The guarded allocator.  Every block carries a guard word and its total size
// before the caller's bytes and a second guard word right after them:
//
//   [0xABCDDCBA][size + 12][caller's bytes ...][BA DC CD AB]
//                          ^ pointer handed out
//
// Free and reallocate check both guards and report an overwrite instead of
// handing a damaged block to the heap.
#pragma once

#include <cstdint>

constexpr uint32_t VUD_GUARD_WORD = 0xABCDDCBAu;
constexpr unsigned VUD_GUARD_OVERHEAD = 12;

void *vudMalloc(unsigned size, const char *file, unsigned line);
void *vudCalloc(int count, unsigned size, const char *file, unsigned line);
void *vudRealloc(void *old, unsigned newSize, const char *file, unsigned line);
int vudFree(void *ptr, const char *file, unsigned line);
int chkSnake(void *ptr, const char *file, int line);

void *vudNativeMalloc(int size);
void vudNativeFree(void *ptr);

void vudSetNoMemHandler(int (*handler)());
void vudSetAbortHandler(int (*handler)());

void vudInitMemStatics();
void vudFreeMemoryList();
int VudPoolCheck();
int vudCheckMemory();

// Call-site shorthands that supply the caller's file and line.
#define VUD_MALLOC(size) vudMalloc((size), __FILE_NAME__, __LINE__)
#define VUD_CALLOC(count, size) vudCalloc((count), (size), __FILE_NAME__, __LINE__)
#define VUD_REALLOC(ptr, size) vudRealloc((ptr), (size), __FILE_NAME__, __LINE__)
#define VUD_FREE(ptr) vudFree((ptr), __FILE_NAME__, __LINE__)
