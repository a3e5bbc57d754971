// The subfile cache database: the hash table of cached files indexed by a
// hash of their full names (two probes), the LRU stack through the entries,
// the epoch (a save counter: a base made in this run carries the current
// epoch), the bytes the cache holds, and the database file ".client_cache_db"
// that keeps all of it between runs.  Operations of the cache object; they
// do not lock by themselves (callers hold the cache mutex or run under the
// global record's mutex during creation and release).
#pragma once

#include <cstdint>

#include "transforms/subfile_cache_object.h"

// Return codes.
constexpr int CC_RC_NO_MEMORY = 102;
constexpr int CC_RC_BAD_ARGS = 109;
constexpr int CC_RC_DB_VERSION = 4502;
constexpr int CC_RC_DB_READ = 4511;
constexpr int CC_RC_DB_WRITE = 4512;
constexpr int CC_RC_REMOVE_FAILED = 4518;
constexpr int CC_RC_KEY_LOGIC = 4520;
constexpr int CC_RC_NO_INDEX = 4521;
constexpr int CC_RC_RECLAIM_SHRINK = 4526;
constexpr int CC_RC_LRU_BROKEN = 4527;
constexpr int CC_RC_NOTHING_TO_RECLAIM = 4528;
constexpr int CC_RC_DB_MISSING = 4535;
constexpr int CC_RC_INCONSISTENT = 4536;
constexpr int CC_RC_FOUND = 4540;
constexpr int CC_RC_NOT_CACHED = 4541;
constexpr int CC_RC_INDEX_RANGE = 4545;

// ccMarkEntry operations.
constexpr uint8_t CC_MARK_CLEAN = 1;
constexpr uint8_t CC_MARK_DIRTY = 2;
constexpr uint8_t CC_MARK_IN_USE = 3;
constexpr uint8_t CC_MARK_NOT_IN_USE = 4;

// ccDeleteEntries selectors.
constexpr int CC_DELETE_FSID = 23;
constexpr int CC_DELETE_INDEX = 24;
constexpr int CC_DELETE_ALL = 25;

// Cache sizes ccDbChangeSize accepts.
constexpr uint64_t CC_MIN_CACHE_SIZE = 1048576;
constexpr uint64_t CC_MAX_CACHE_SIZE = 1073741824;

// The hash of a path's bytes that picks its first probe.
uint32_t ccPathHash(const char *path);

// 4540 found (*index the entry's), 4541 not cached (*index where it may go),
// 4521 both probes taken by other files, 109 bad arguments or table.
int ccFindKey(dcObject *obj, const char *path, int32_t *index);
int ccAllocateHashEntry(dcObject *obj, int32_t index);
int ccNewEntry(dcObject *obj, const char *path, uint64_t size, uint32_t fsID, int32_t index);
ccHashEntry *ccGetHashEntry(dcObject *obj, int32_t index);
int ccSetHashEntry(dcObject *obj, int32_t index, ccHashEntry *entry);
int ccIsHashEntryEmpty(dcObject *obj, const ccHashEntry *entry);
int ccVerifyHashEntry(dcObject *obj, int32_t index, const char *path, const ccHashEntry *entry);
int ccHashValuesEqual(dcObject *obj, const uint32_t *a, const uint32_t *b);
uint8_t ccGetFileType(dcObject *obj, int32_t index);
int ccRemoveEntry(dcObject *obj, int32_t index);
// Unlinks the entry from the LRU stack, removes its files and the entry.
int ccKillEntry(dcObject *obj, int32_t index);
int ccMarkEntry(dcObject *obj, int32_t index, uint8_t op);
int ccPathName2Index(dcObject *obj, const char *localName, int32_t *index);
int ccMutexLock(dcObject *obj, int lock);
int ccBaseName(dcObject *obj, int32_t index, char *out);
int ccIsBaseName(const char *name);

// LRU stack.
int ccLruNewStack(dcObject *obj);
int ccLruInsert(dcObject *obj, int32_t index);
int ccLruRemove(dcObject *obj, int32_t index);
int ccLruMoveToTop(dcObject *obj, int32_t index);
int ccLruStackIsValid(dcObject *obj);
uint64_t ccLruSpaceNeeded(dcObject *obj, uint64_t size);
int ccReclaim(dcObject *obj, uint64_t size);
int ccLruDestroyVictim(dcObject *obj, int32_t index, uint64_t *freed, int reallocate);

// Table, epochs and the database file.
int ccHashInit(dcObject *obj, uint8_t keepStack);
int ccCleanHashTable(dcObject *obj);
int ccNewEpoch(dcObject *obj);
int ccDbLoad(dcObject *obj, ccDbHeader *header, unsigned headerSize);
int ccDbSave(dcObject *obj);
int ccDbMakeConsistent(dcObject *obj, ccHashEntry **entry, uint32_t *hash);
int ccDbChangeSize(dcObject *obj, uint64_t oldSize, uint64_t newSize);
// Verification files are not kept by this cache: 4526.
int ccDbVerify(dcObject *obj, int flag, uint32_t value1, uint32_t value2);
int ccDeleteEntries(dcObject *obj, int selector, uint32_t value);

// The 40-byte header and the 56-byte record head in their file form.
void ccEncodeHeader(const ccDbHeader *header, uint8_t out[CC_DB_HEADER_SIZE]);
void ccDecodeHeader(const uint8_t in[CC_DB_HEADER_SIZE], ccDbHeader *header);
void ccEncodeEntry(const ccHashEntry *entry, uint8_t out[CC_ENTRY_DISK_SIZE]);
void ccDecodeEntry(const uint8_t in[CC_ENTRY_DISK_SIZE], ccHashEntry *entry);
