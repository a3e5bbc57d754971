// Memory pools by handle, and a string-interning hash table built on them.
//
// A pool hands out small blocks that are never freed singly: vudpDestroy
// releases the whole pool.  Handles are small integers from one process-wide
// table; handle 1 is the first one given out and freed handles are reused.
#pragma once

#include <cstdint>

extern const char EmptyString[];

void mpPoolInit();
void mpDestroyAll();

int vudpCreate(unsigned kilobytes, const char *file, unsigned line);
void vudpDestroy(int handle, const char *file, unsigned line);
void *mpAlloc(int handle, unsigned len);
char *mpStrDup(int handle, const char *s);
int mpStatus(int handle);
void mpSetShmPoolBit(int handle);
int mpGetShmPoolID(int handle);
void *mpGetShmPoolAddr(int handle);
void mpPoolOverride();
int mpGetPeakMP();

// Diagnostics for tests and statistics: entries in the pool table, and the
// free bytes of the chunks of a pool in list order.
int mpGetPoolEntryCount();
int mpGetChunkFreeCounts(int handle, uint32_t *out, int max);
// 1 when the pool's chunks are indexed by free bytes (its walks grew long).
int mpPoolIsIndexed(int handle);

// The interning table: {bucket array, own pool, bucket count, lookups, collisions}.
struct hsEntry_t {
    char *string;
    hsEntry_t *next;
};

struct hsHashTable_t {
    hsEntry_t *buckets;
    int pool;
    uint32_t bucketCount;
    uint32_t lookups;
    uint32_t collisions;
};

void *hsCreateHashTable(unsigned buckets);
void hsDestroyTable(void *table);
char *hsHashName(void *table, int pool, const char *name, int *added);

#define VUDP_CREATE(kb) vudpCreate((kb), __FILE_NAME__, __LINE__)
#define VUDP_DESTROY(h) vudpDestroy((h), __FILE_NAME__, __LINE__)
