// The subfile cache object: one per process, shared with a reference count
// through the delta-compression global record (delta_globals.h).  It keeps,
// in a local cache directory, one base for each file last sent whole (a byte
// copy or a file of block hashes), the meta file that vouches for each base,
// and the cache database ".client_cache_db" (subfile_cache_db.h) with its
// hash table, LRU stack and epochs.  The delta-or-whole decision and the
// making of bases are in subfile_decision.h; delta files in delta_file.h.
//
// Callers go through the record of operations.  The record owns the cache
// state, which owns the header, the hash table with its entries, the
// file-space list and the names.  The cache mutex in the state serialises
// changes to entries, the LRU stack and the two name counters.
#pragma once

#include <cstdint>

#include "platform/threads.h"

struct Sess_o;
struct corrSTable_t;
struct fixupQueue;
struct fixupBuffer;

// Karp-Rabin window and modulus of the byte delta (2^20: also the size of
// its index of base offsets).
constexpr uint32_t CC_DIFF_WINDOW = 16;
constexpr uint32_t CC_DIFF_MODULUS = 1048576;

// Block processing maps at most this much of a file at a time.
constexpr uint32_t CC_MAPPING_MAX = 65536;

// Cache field ids of ccGetCacheField, ccSetCacheField, ccIncrCacheField and
// ccGetCacheUint64.
constexpr int CC_FIELD_DB_HANDLE = 2;
constexpr int CC_FIELD_DB_NAME = 3;
constexpr int CC_FIELD_CACHE_PATH = 6;
constexpr int CC_FIELD_BYTES_USED = 8;
constexpr int CC_FIELD_TABLE_SIZE = 9;
constexpr int CC_FIELD_EPOCH = 10;
constexpr int CC_FIELD_RECORD_COUNT = 11;
constexpr int CC_FIELD_CACHE_SIZE = 12;
constexpr int CC_FIELD_LRU_BOTTOM = 13;
constexpr int CC_FIELD_LRU_TOP = 14;
constexpr int CC_FIELD_VERSION = 15;
constexpr int CC_FIELD_HEADER = 16;
constexpr int CC_FIELD_HEADER_LENGTH = 17;
constexpr int CC_FIELD_DIFF_WINDOW = 18;
constexpr int CC_FIELD_DIFF_MODULUS = 19;
constexpr int CC_FIELD_HASH_TABLE = 21;
constexpr int CC_FIELD_FS_LIST = 22;

constexpr uint8_t CC_OP_ADD = 0;
constexpr uint8_t CC_OP_SUBTRACT = 1;

// File types of an entry.
constexpr uint8_t CC_CACHED_FILE = 1;  // the base is a byte copy
constexpr uint8_t CC_BLOCKED_FILE = 2; // the base is a block-hash file
constexpr uint8_t CC_NO_FILE_TYPE = 255;

// Local name kinds of ccGetLocalName.
constexpr int CC_NAME_BASE = 1;
constexpr int CC_NAME_META = 2;

// Room for a base or meta name: a cache path of up to 1023 bytes, "/",
// eight digits, the suffix and the terminator.
constexpr unsigned CC_LOCAL_NAME_MAX = 1040;

constexpr uint16_t CC_DB_VERSION = 882;
constexpr unsigned CC_DB_HEADER_SIZE = 40;
constexpr unsigned CC_ENTRY_DISK_SIZE = 56;

// Return codes of the cache object.
constexpr int CC_RC_OK = 0;
constexpr int CC_RC_GENERAL = 131;
constexpr int CC_RC_NO_PLATFORM = 922;
constexpr int CC_RC_OPTION_OFF = 4503;
constexpr int CC_RC_DB_CREATE = 4510;

// The database header, also its file's first 40 bytes (host byte order):
// version u16, 2 reserved, record count u32, table size u32, cache size u64,
// bytes used u64, epoch u32, LRU top i32, LRU bottom i32.
struct ccDbHeader {
    uint16_t version;
    uint32_t recordCount;
    uint32_t tableSize;
    uint64_t cacheSize;
    uint64_t bytesUsed;
    uint32_t epoch;
    int32_t lruTop;
    int32_t lruBottom;
};

// One cached file (subfile_cache_db.h gives its rules; its first 56 bytes go
// to the database file field by field, then the path without terminator).
struct ccHashEntry {
    int32_t index;
    int32_t next; // toward the LRU bottom, -1 none
    int32_t prev; // toward the LRU top, -1 none
    float compression;
    uint32_t fsID;
    uint8_t fileType;
    uint32_t dirty;
    uint32_t baseEpoch;
    uint64_t baseSize;
    uint64_t fileBytes;
    uint16_t pathLen; // 0: an empty (reserved) entry
    uint32_t inUse;
    char *pathName; // pathLen bytes and a terminator, owned
};

struct ccFsIdNode {
    uint32_t fsID;
    ccFsIdNode *next;
};

struct ccCacheState {
    uint32_t diffWindow;  // CC_DIFF_WINDOW
    uint32_t diffModulus; // CC_DIFF_MODULUS
    ccDbHeader *header = nullptr;
    ccHashEntry **table = nullptr; // tableSize slots, null for a free index
    ccFsIdNode *fsList = nullptr;
    int dbHandle = -1;
    MutexDesc *mutex = nullptr;
    uint32_t deltaCounter = 0;
    uint32_t tempCounter = 0;
    char *cachePath = nullptr;
    char *dbName = nullptr;       // cachePath/.client_cache_db
    char *deltaPrefix = nullptr;  // cachePath/.d
    char *tempPrefix = nullptr;   // cachePath/tempefs.
    const char *baseSuffix = ".base";
    const char *metaSuffix = ".meta";
};

struct dcObject;

// The record of operations, in their fixed order, then the state.
struct dcObject {
    int (*dcBlock2Delta)(dcObject *, const char *, const char *, const char *, uint64_t);
    int (*dcBlockEmitAdd)(dcObject *, uint64_t, uint32_t, int, int);
    int (*ccAddFile)(dcObject *, const char *, const char *, const char *, uint8_t, uint64_t,
                     uint16_t, uint32_t, int32_t, uint32_t *);
    int (*ccAllocateHashEntry)(dcObject *, int32_t);
    int (*ccBaseName)(dcObject *, int32_t, char *);
    int (*ccBlockCache)(dcObject *, uint32_t, const char *, const char *, uint64_t, uint64_t *);
    int (*ccBlockCopy)(dcObject *, int32_t, uint64_t, const char *, uint64_t *);
    int (*ccCleanHashTable)(dcObject *);
    int (*ccCopy)(dcObject *, int32_t, const char *, uint64_t *);
    int (*ccFindKey)(dcObject *, const char *, int32_t *);
    uint8_t (*ccGetFileType)(dcObject *, int32_t);
    int (*ccHashFile)(dcObject *, const char *, uint32_t *);
    int (*ccHashInit)(dcObject *, uint8_t);
    int (*ccHashValuesEqual)(dcObject *, const uint32_t *, const uint32_t *);
    int (*ccIsHashEntryEmpty)(dcObject *, const ccHashEntry *);
    int (*ccMarkEntry)(dcObject *, int32_t, uint8_t);
    int (*ccMutexLock)(dcObject *, int);
    int (*ccNewEntry)(dcObject *, const char *, uint64_t, uint32_t, int32_t);
    int (*ccNewEpoch)(dcObject *);
    int (*ccPathName2Index)(dcObject *, const char *, int32_t *);
    int (*ccRemoveEntry)(dcObject *, int32_t);
    int (*ccRemoveFiles)(dcObject *, int32_t);
    int (*ccUpdateCompression)(dcObject *, uint64_t, uint64_t, int32_t);
    int (*ccUpdateMetaFile)(dcObject *, int32_t, uint32_t *);
    int (*ccVerifyMetaFile)(dcObject *, ccHashEntry *, uint32_t *);
    int (*ccDbChangeSize)(dcObject *, uint64_t, uint64_t);
    int (*ccDbLoad)(dcObject *, ccDbHeader *, unsigned);
    int (*ccDbMakeConsistent)(dcObject *, ccHashEntry **, uint32_t *);
    int (*ccDbSave)(dcObject *);
    int (*ccDbVerify)(dcObject *, int, uint32_t, uint32_t);
    int (*dcEmitAdd)(dcObject *, uint32_t, uint32_t, const uint8_t *, int);
    int (*dcEmitCopy)(dcObject *, uint64_t, uint32_t, int);
    int (*dcEmitEnd)(dcObject *, int);
    int (*dcCacheCommand)(dcObject *, uint8_t, uint32_t, uint32_t, uint32_t, const uint8_t *,
                          const uint8_t *, int, fixupQueue *);
    int (*dcFlushFixup)(dcObject *, fixupQueue *, const uint8_t *, int);
    int (*dcFlushFixupEntry)(dcObject *, fixupBuffer *, const uint8_t *, int);
    int (*dcInitFixup)(dcObject *, fixupQueue *);
    int (*dcTerminateFixup)(dcObject *, fixupQueue *);
    int (*ccDeleteEntries)(dcObject *, int, uint32_t);
    uint32_t (*ccGetBlockSize)(dcObject *, uint64_t);
    int (*ccGetCacheField)(dcObject *, int, void *);
    int (*ccGetCacheUint64)(dcObject *, int, uint64_t *);
    int (*ccGetDeltaFileName)(dcObject *, char *, unsigned);
    int (*ccGetTempEfsFileName)(dcObject *, char *, unsigned);
    ccHashEntry *(*ccGetHashEntry)(dcObject *, int32_t);
    uint32_t (*ccGetMappingSize)(dcObject *, uint32_t, uint64_t);
    int (*ccIncrCacheField)(dcObject *, uint8_t, int, uint64_t);
    int (*ccSetCacheField)(dcObject *, int, const void *);
    int (*ccSetHashEntry)(dcObject *, int32_t, ccHashEntry *);
    int (*ccVerifyHashEntry)(dcObject *, int32_t, const char *, const ccHashEntry *);
    int (*ccLruDestroyVictim)(dcObject *, int32_t, uint64_t *, int);
    int (*ccLruInsert)(dcObject *, int32_t);
    int (*ccLruMoveToTop)(dcObject *, int32_t);
    int (*ccLruNewStack)(dcObject *);
    int (*ccLruRemove)(dcObject *, int32_t);
    uint64_t (*ccLruSpaceNeeded)(dcObject *, uint64_t);
    int (*ccLruStackIsValid)(dcObject *);
    int (*ccReclaim)(dcObject *, uint64_t);
    int (*dcHPCPDiff)(dcObject *, const char *, const char *, const char *);
    int (*ccGetLocalName)(dcObject *, int32_t, int, char *, unsigned);
    int (*ccGetFileSize)(dcObject *, const char *, uint64_t *);
    int (*ccKey2String)(dcObject *, int32_t, char *);
    int (*ccShouldDeltaEncode)(dcObject *, const char *, int, int32_t *, int *, uint32_t *,
                               const char *, int, uint64_t, int);
    ccCacheState *state;
};

// ---- Creation and release ------------------------------------------------------

// The shared cache object, or null with the reason in *rc: 922 on this
// platform (subfile backup is not supported), else as dcCreateCacheObject.
dcObject *new_dcObject(Sess_o *session, uint8_t flags, int *rc);
// The creation once the platform supports subfile backup: 4503 with
// SUBFILEBACKUP off, 131 without a valid global record, 102, the default
// path's and the path preparation's codes, 4510 database not creatable, the
// load codes, the deletion code of vanished file spaces.  Flags bit 0 or
// bit 2 keeps entries of file spaces the server no longer has.
dcObject *dcCreateCacheObject(Sess_o *session, uint8_t flags, int *rc);
// Drops one reference; the last one saves the database and frees the object.
void destroy_dcObject(dcObject *obj);
// Prints the cache: index -1 the summary, 0 the summary and every entry in
// LRU order, any other index that entry.  0 or the creation's code.
int dcShowCache(Sess_o *session, int32_t index);

// The printing of dcShowCache for an object at hand.
void dcPrintCache(dcObject *obj, int32_t index);

// The server file-space table used to drop entries of vanished file spaces,
// loaded for the session's node; null when none can be made (the entries
// are then kept).  Freed with dcFreeServerFsTable.
corrSTable_t *dcNewServerFsTable(Sess_o *session);
void dcFreeServerFsTable(corrSTable_t *table);
// Deletes the entries of every file-space id of the list that table does not
// hold: 0 or the deletion's code.
int ccDropVanishedFileSpaces(dcObject *obj, corrSTable_t *table);

// Fills the record of operations (every pointer) of a zeroed object.
void dcFillOperations(dcObject *obj);

// ---- Cache fields and names ----------------------------------------------------

// Field values are uint32_t unless said otherwise: the database handle an
// int, names and the path const char *, the version uint16_t, the header a
// ccDbHeader *, the table a ccHashEntry **, the list a ccFsIdNode *, bytes
// used and cache size uint64_t (ccGetCacheUint64).  0, or 109 for an unknown
// id or a missing object or value.
int ccGetCacheField(dcObject *obj, int field, void *value);
int ccGetCacheUint64(dcObject *obj, int field, uint64_t *value);
int ccSetCacheField(dcObject *obj, int field, const void *value);
// op CC_OP_ADD or CC_OP_SUBTRACT of amount to field 8, 10 or 11.
int ccIncrCacheField(dcObject *obj, uint8_t op, int field, uint64_t amount);

// The next delta file name (cache path/.d and eight lower-case hex digits)
// and temporary raw-encrypted name (cache path/tempefs. and eight digits),
// each counter taken under the cache mutex.  0, 109, or 119 when size is too
// small.
int ccGetDeltaFileName(dcObject *obj, char *out, unsigned size);
int ccGetTempEfsFileName(dcObject *obj, char *out, unsigned size);
// Eight upper-case hex digits of index into out (9 bytes).
int ccKey2String(dcObject *obj, int32_t index, char *out);
// The base (kind 1) or meta (kind 2) file name of index; 109 otherwise.
int ccGetLocalName(dcObject *obj, int32_t index, int kind, char *out, unsigned size);
// The size of a file; a missing file counts as size 0.
int ccGetFileSize(dcObject *obj, const char *name, uint64_t *size);

// The mapping window for block processing of a file: the file size when it
// is at most 65536; otherwise 65536 when that is a multiple of the block
// size, else the largest multiple of the block size below 65536 (one block
// when the block is larger than that).
uint32_t ccGetMappingSize(dcObject *obj, uint32_t blockSize, uint64_t fileSize);

// Removes the cache's own files from its directory (database, bases, meta
// files, delta and temporary files), never the directory or anything else
// in it: 0, or 4518 when one could not be removed.
int ccRemoveCacheFiles(dcObject *obj);
