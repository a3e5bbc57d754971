/*
 * Creates, shares, inspects and tears down the process-wide cache of file bases behind subfile
 * backup. dcCreateCacheObject builds the record of operations and its state under the global
 * record's mutex, loads or creates the database, and hands later callers the same object with a
 * higher reference count; destroy_dcObject gives one count back and saves and frees at the last.
 * The field functions read and write the header and state that the hash, LRU and database code
 * work on. The name functions turn an index or a counter into a path in the cache directory, and
 * ccRemoveCacheFiles matches those same patterns to clear it.
 */
#include "transforms/subfile_cache_object.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>

#include "fileio/corr_table.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/option_manager.h"
#include "options/option_object.h"
#include "platform/file_primitives.h"
#include "platform/stdio_wrappers.h"
#include "session/session_object.h"
#include "transforms/delta_file.h"
#include "transforms/delta_globals.h"
#include "transforms/delta_io.h"
#include "transforms/subfile_cache_db.h"
#include "transforms/subfile_decision.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr const char *DB_FILE = ".client_cache_db";
// isCacheFileName compares these two prefixes with literal lengths (2 and 8, whole names of 10 and
// 16), so a changed prefix needs new numbers there, or ccRemoveCacheFiles would pass over the
// files.
constexpr const char *DELTA_PREFIX = ".d";
constexpr const char *TEMP_PREFIX = "tempefs.";
// Bounds the default path only; a path from the options is copied at its own length.
constexpr unsigned PATH_BUFFER = 1024;
// The cache holds copies of users' files: only the owner may enter it.
constexpr unsigned CACHE_DIR_MODE = 0700;
// The database holds the path names of the cached files, so it is limited to the owner like the
// directory.
constexpr unsigned DB_MODE = 0600;

// Joins dir and name in a new buffer that the caller releases with VUD_FREE; null when memory runs
// out. A slash is added only when dir does not end in one: both "/c" and "/c/" with ".d" give
// "/c/.d".
char *joinName(const char *dir, const char *name) {
    size_t dl = strlen(dir), nl = strlen(name);
    // Two bytes beyond the lengths: one for a slash that may be added, one for the terminator,
    // which the last memcpy brings along with nl + 1.
    auto *s = static_cast<char *>(VUD_MALLOC(dl + nl + 2));
    if (s == nullptr)
        return nullptr;
    memcpy(s, dir, dl);
    size_t at = dl;
    if (dl == 0 || dir[dl - 1] != '/')
        s[at++] = '/';
    memcpy(s + at, name, nl + 1);
    return s;
}

// The session's own options win; without a session, or with one that carries none, the calling
// thread's options serve. The result can still be null, which dcCreateCacheObject treats like the
// option being off.
clientOptions *optionsOf(Sess_o *session) {
    if (session != nullptr && session->options != nullptr)
        return session->options;
    return optGetThreadOptionP();
}

void freeFsList(ccFsIdNode *n) {
    while (n != nullptr) {
        // The link must be read before the node is freed.
        ccFsIdNode *next = n->next;
        VUD_FREE(n);
        n = next;
    }
}

// FreeObjectStorage: the table, the file-space list, the names, the header,
// the state and the object.
void freeObjectStorage(dcObject *obj) {
    if (obj == nullptr)
        return;
    // Also runs on a half-built object from the failure path of dcCreateCacheObject, so each part
    // may still be absent. The table goes first, while the header and the rest of the state that
    // ccCleanHashTable may consult still exist.
    ccCacheState *st = obj->state;
    if (st != nullptr) {
        if (st->table != nullptr)
            ccCleanHashTable(obj);
        // -1 means no open database; 0 is a valid descriptor and is closed.
        if (st->dbHandle >= 0)
            psFileClose(st->dbHandle);
        freeFsList(st->fsList);
        VUD_FREE(st->cachePath);
        VUD_FREE(st->dbName);
        VUD_FREE(st->deltaPrefix);
        VUD_FREE(st->tempPrefix);
        VUD_FREE(st->header);
        if (st->mutex != nullptr)
            pkDestroyMutex(st->mutex);
        // The state was built by placement new in VUD_CALLOC memory, so its destructor is called
        // by hand and the memory released separately; delete would not match the allocation.
        st->~ccCacheState();
        VUD_FREE(st);
    }
    VUD_FREE(obj);
}

// Eight hex digits: upper case for the key names, lower case for counters.
bool hexDigits8(const char *s, size_t n) {
    if (n != 8)
        return false;
    for (size_t i = 0; i < 8; ++i) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// True for exactly the names this cache gives its files; ccRemoveCacheFiles deletes whatever
// passes, so a looser test would put other files in the directory at risk. The length is checked
// before name + 8 or name + 2 is read, which keeps those offsets inside the string.
bool isCacheFileName(const char *name) {
    size_t n = strlen(name);
    if (strcmp(name, DB_FILE) == 0 || strcmp(name, ".client_cache_db.tmp") == 0)
        return true;
    // Eight digits and a five-character suffix make 13, as in "0000001A.base".
    if (n == 13 && (strcmp(name + 8, ".base") == 0 || strcmp(name + 8, ".meta") == 0))
        return hexDigits8(name, 8);
    if (n == 10 && strncmp(name, DELTA_PREFIX, 2) == 0)
        return hexDigits8(name + 2, 8);
    if (n == 16 && strncmp(name, TEMP_PREFIX, 8) == 0)
        return hexDigits8(name + 8, 8);
    return false;
}

// Shared by the delta and temporary names; the member pointer picks which counter of the state to
// advance. The prefix already holds the directory, so with the prefix "/c/.d" a counter at 10
// gives "/c/.d0000000a".
int nextCounterName(dcObject *obj, const char *prefix, uint32_t ccCacheState::*counter, char *out,
                    unsigned size) {
    if (obj == nullptr || obj->state == nullptr || out == nullptr)
        return CC_RC_BAD_ARGS;
    ccCacheState *st = obj->state;
    ccMutexLock(obj, 1);
    // Read and increment happen under the cache mutex so that two threads cannot draw the same
    // number. The formatting then works on the local copy, outside the lock. A number is used up
    // even if out proves too small, and the counters start at 0 again with each new state.
    uint32_t n = (st->*counter)++;
    ccMutexLock(obj, 0);
    int len = snprintf(out, size, "%s%.8x", prefix, n);
    return len < 0 || static_cast<unsigned>(len) >= size ? 119 : 0;
}

// The cache directory: made (0700) when missing.
int prepareCacheDir(const char *path) {
    // The platform's own path preparation comes first and its code is passed on; only then is the
    // directory looked for.
    int rc = psDcMakeCachePath(path);
    if (rc != 0)
        return rc;
    struct stat st;
    // An existing directory is accepted, while anything else under that name fails, since no cache
    // files could be made below it.
    if (stat(path, &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : CC_RC_DB_CREATE;
    // EEXIST is not an error here: the name may have come into being between the stat and this
    // call.
    if (mkdir(path, CACHE_DIR_MODE) != 0 && errno != EEXIST) {
        TRACE(TR_DELTA, "dcCreateCacheObject: cannot create cache directory %s, errno %d\n", path,
              errno);
        return CC_RC_DB_CREATE;
    }
    return 0;
}

// Sets up an empty cache when no database file exists: first epoch, empty hash table, then a file
// holding just the encoded header. On failure it cleans up nothing itself; the caller's failure
// path closes the handle and frees the table through freeObjectStorage.
int newCache(dcObject *obj) {
    ccCacheState *st = obj->state;
    st->header->epoch = 0;
    ccNewEpoch(obj);
    int rc = ccHashInit(obj, 0);
    if (rc != 0)
        return rc;
    // O_NOFOLLOW makes the open fail if the database name is a symbolic link, so the header is
    // never written through one. The handle stays open in the state after success.
    st->dbHandle = psFileOpen(st->dbName, O_RDWR | O_CREAT | O_NOFOLLOW, 0, 0, 0, DB_MODE, nullptr);
    if (st->dbHandle < 0) {
        TRACE(TR_DELTA, "DcNewCache: could not create db: %s\n", st->dbName);
        return CC_RC_DB_CREATE;
    }
    // The header is encoded into its 40-byte file layout rather than written as a struct, whose
    // padding and field order are not those of the file.
    uint8_t raw[CC_DB_HEADER_SIZE];
    ccEncodeHeader(st->header, raw);
    if (dcWriteAll(st->dbHandle, raw, sizeof raw) != 0) {
        TRACE(TR_DELTA, "DcNewCache: could not create db: %s\n", st->dbName);
        return CC_RC_DB_CREATE;
    }
    return 0;
}

// Prints the header fields, no single entry. "Cache Entries" is the number of table slots, "Num.
// Records" the count of records. The version is shown in hex, so 882 appears as 0x0372.
void printEntrySummary(dcObject *obj) {
    ccCacheState *st = obj->state;
    ccDbHeader *h = st->header;
    pkPrintf(0, "Cache Path    : %s\n", st->cachePath);
    pkPrintf(0, "Cache Version : %#4.4x\n", h->version);
    pkPrintf(0, "Cache Entries : %d\n", static_cast<int>(h->tableSize));
    pkPrintf(0, "Num. Records  : %d\n", static_cast<int>(h->recordCount));
    pkPrintf(0, "Cache Size    : %" PRIu64 "\n", h->cacheSize);
    pkPrintf(0, "Bytes Used    : %" PRIu64 "\n", h->bytesUsed);
    pkPrintf(0, "Current Epoch : %d\n", static_cast<int>(h->epoch));
    pkPrintf(0, "LRU Stack Top : %d\n", h->lruTop);
    pkPrintf(0, "LRU Stack Bot : %d\n", h->lruBottom);
    pkPrintf(0, "\n");
}

// ShowCacheEntry: the entry at index; its next index, -1 without one.
int32_t showCacheEntry(dcObject *obj, int32_t index) {
    ccHashEntry *e = ccGetHashEntry(obj, index);
    // Returning -1 for a missing entry looks like the end of the LRU list to the walk in
    // dcPrintCache, which then stops.
    if (e == nullptr)
        return -1;
    pkPrintf(0, "Hash Index    : %d (%#8.8x)\n", e->index, static_cast<unsigned>(e->index));
    pkPrintf(0, "Next Index    : %d\n", e->next);
    pkPrintf(0, "Prev Index    : %d\n", e->prev);
    pkPrintf(0, "Dirty         : %s\n", e->dirty ? "YES" : "no");
    pkPrintf(0, "Compression   : %f\n", static_cast<double>(e->compression));
    pkPrintf(0, "fsID          : %d\n", static_cast<int>(e->fsID));
    pkPrintf(0, "Base Epoch    : %d\n", static_cast<int>(e->baseEpoch));
    pkPrintf(0, "File Type     : %s\n",
             e->fileType == CC_CACHED_FILE    ? "CC_CACHED_FILE"
             : e->fileType == CC_BLOCKED_FILE ? "CC_BLOCKED_FILE"
                                              : "Unknown");
    if (e->fileType == CC_BLOCKED_FILE) {
        // The block size is not stored, so it is estimated. The base counts as 4 bytes plus 32 for
        // each block: a base of 324 bytes means 10 blocks, and 10000 file bytes then average 1000
        // a block. A base too short for one block gives 0.
        uint64_t blocks = e->baseSize > 4 ? (e->baseSize - 4) / 32 : 0;
        uint64_t size = blocks != 0 ? e->fileBytes / blocks : 0;
        uint64_t g = dcMapGranularity();
        // An average that does not divide the mapping granularity is moved to granularity /
        // (granularity / size). With a granularity of 65536, for example, 1000 becomes 65536 / 65
        // = 1008. The last test avoids a division by zero when the average exceeds the
        // granularity.
        if (size != 0 && g % size != 0 && g / size != 0)
            size = g / (g / size);
        pkPrintf(0, "Block Size    : %d\n", static_cast<int>(size));
    }
    pkPrintf(0, "Base Size     : %" PRIu64 "\n", e->baseSize);
    pkPrintf(0, "File Bytes    : %" PRIu64 "\n", e->fileBytes);
    pkPrintf(0, "Path Name     : %s\n", e->pathName != nullptr ? e->pathName : "");
    pkPrintf(0, "\n");
    return e->next;
}

} // namespace

// Binds each operation by name and leaves the state pointer alone. The object comes zeroed, so an
// operation added to the record but not here would stay null and crash its first caller.
void dcFillOperations(dcObject *o) {
    o->dcBlock2Delta = dcBlock2Delta;
    o->dcBlockEmitAdd = dcBlockEmitAdd;
    o->ccAddFile = ccAddFile;
    o->ccAllocateHashEntry = ccAllocateHashEntry;
    o->ccBaseName = ccBaseName;
    o->ccBlockCache = ccBlockCache;
    o->ccBlockCopy = ccBlockCopy;
    o->ccCleanHashTable = ccCleanHashTable;
    o->ccCopy = ccCopy;
    o->ccFindKey = ccFindKey;
    o->ccGetFileType = ccGetFileType;
    o->ccHashFile = ccHashFile;
    o->ccHashInit = ccHashInit;
    o->ccHashValuesEqual = ccHashValuesEqual;
    o->ccIsHashEntryEmpty = ccIsHashEntryEmpty;
    o->ccMarkEntry = ccMarkEntry;
    o->ccMutexLock = ccMutexLock;
    o->ccNewEntry = ccNewEntry;
    o->ccNewEpoch = ccNewEpoch;
    o->ccPathName2Index = ccPathName2Index;
    o->ccRemoveEntry = ccRemoveEntry;
    o->ccRemoveFiles = ccRemoveFiles;
    o->ccUpdateCompression = ccUpdateCompression;
    o->ccUpdateMetaFile = ccUpdateMetaFile;
    o->ccVerifyMetaFile = ccVerifyMetaFile;
    o->ccDbChangeSize = ccDbChangeSize;
    o->ccDbLoad = ccDbLoad;
    o->ccDbMakeConsistent = ccDbMakeConsistent;
    o->ccDbSave = ccDbSave;
    o->ccDbVerify = ccDbVerify;
    o->dcEmitAdd = dcEmitAdd;
    o->dcEmitCopy = dcEmitCopy;
    o->dcEmitEnd = dcEmitEnd;
    o->dcCacheCommand = dcCacheCommand;
    o->dcFlushFixup = dcFlushFixup;
    o->dcFlushFixupEntry = dcFlushFixupEntry;
    o->dcInitFixup = dcInitFixup;
    o->dcTerminateFixup = dcTerminateFixup;
    o->ccDeleteEntries = ccDeleteEntries;
    o->ccGetBlockSize = ccGetBlockSize;
    o->ccGetCacheField = ccGetCacheField;
    o->ccGetCacheUint64 = ccGetCacheUint64;
    o->ccGetDeltaFileName = ccGetDeltaFileName;
    o->ccGetTempEfsFileName = ccGetTempEfsFileName;
    o->ccGetHashEntry = ccGetHashEntry;
    o->ccGetMappingSize = ccGetMappingSize;
    o->ccIncrCacheField = ccIncrCacheField;
    o->ccSetCacheField = ccSetCacheField;
    o->ccSetHashEntry = ccSetHashEntry;
    o->ccVerifyHashEntry = ccVerifyHashEntry;
    o->ccLruDestroyVictim = ccLruDestroyVictim;
    o->ccLruInsert = ccLruInsert;
    o->ccLruMoveToTop = ccLruMoveToTop;
    o->ccLruNewStack = ccLruNewStack;
    o->ccLruRemove = ccLruRemove;
    o->ccLruSpaceNeeded = ccLruSpaceNeeded;
    o->ccLruStackIsValid = ccLruStackIsValid;
    o->ccReclaim = ccReclaim;
    o->dcHPCPDiff = dcHPCPDiff;
    o->ccGetLocalName = ccGetLocalName;
    o->ccGetFileSize = ccGetFileSize;
    o->ccKey2String = ccKey2String;
    o->ccShouldDeltaEncode = ccShouldDeltaEncode;
}

// ---- Cache fields -----------------------------------------------------------------

int ccGetCacheField(dcObject *obj, int field, void *value) {
    // The type behind value is chosen by field and cannot be checked, so a caller passing a
    // narrower variable would have its neighbours overwritten. Pointers handed out are the state's
    // own, not copies: they must not be freed and die with the object.
    if (obj == nullptr || obj->state == nullptr || value == nullptr)
        return CC_RC_BAD_ARGS;
    ccCacheState *st = obj->state;
    ccDbHeader *h = st->header;
    // These fields are read through the header. The header pointer itself is not among them, so
    // asking for CC_FIELD_HEADER without a header succeeds and yields null.
    bool needsHeader = field == CC_FIELD_TABLE_SIZE || field == CC_FIELD_EPOCH ||
                       field == CC_FIELD_RECORD_COUNT || field == CC_FIELD_LRU_BOTTOM ||
                       field == CC_FIELD_LRU_TOP || field == CC_FIELD_VERSION;
    if (needsHeader && h == nullptr)
        return CC_RC_BAD_ARGS;
    switch (field) {
    case CC_FIELD_DB_HANDLE: *static_cast<int *>(value) = st->dbHandle; return 0;
    case CC_FIELD_DB_NAME: *static_cast<const char **>(value) = st->dbName; return 0;
    case CC_FIELD_CACHE_PATH: *static_cast<const char **>(value) = st->cachePath; return 0;
    case CC_FIELD_TABLE_SIZE: *static_cast<uint32_t *>(value) = h->tableSize; return 0;
    case CC_FIELD_EPOCH: *static_cast<uint32_t *>(value) = h->epoch; return 0;
    case CC_FIELD_RECORD_COUNT: *static_cast<uint32_t *>(value) = h->recordCount; return 0;
    case CC_FIELD_LRU_BOTTOM: *static_cast<int32_t *>(value) = h->lruBottom; return 0;
    case CC_FIELD_LRU_TOP: *static_cast<int32_t *>(value) = h->lruTop; return 0;
    case CC_FIELD_VERSION: *static_cast<uint16_t *>(value) = h->version; return 0;
    case CC_FIELD_HEADER: *static_cast<ccDbHeader **>(value) = h; return 0;
    case CC_FIELD_HEADER_LENGTH: *static_cast<uint32_t *>(value) = CC_DB_HEADER_SIZE; return 0;
    case CC_FIELD_DIFF_WINDOW: *static_cast<uint32_t *>(value) = st->diffWindow; return 0;
    case CC_FIELD_DIFF_MODULUS: *static_cast<uint32_t *>(value) = st->diffModulus; return 0;
    case CC_FIELD_HASH_TABLE: *static_cast<ccHashEntry ***>(value) = st->table; return 0;
    case CC_FIELD_FS_LIST: *static_cast<ccFsIdNode **>(value) = st->fsList; return 0;
    default: return CC_RC_BAD_ARGS;
    }
}

// Serves the two 64-bit header fields, which ccGetCacheField rejects; the ids are not
// interchangeable between the two functions.
int ccGetCacheUint64(dcObject *obj, int field, uint64_t *value) {
    if (obj == nullptr || obj->state == nullptr || obj->state->header == nullptr ||
        value == nullptr)
        return CC_RC_BAD_ARGS;
    if (field == CC_FIELD_BYTES_USED)
        *value = obj->state->header->bytesUsed;
    else if (field == CC_FIELD_CACHE_SIZE)
        *value = obj->state->header->cacheSize;
    else
        return CC_RC_BAD_ARGS;
    return 0;
}

int ccSetCacheField(dcObject *obj, int field, const void *value) {
    if (obj == nullptr || obj->state == nullptr || value == nullptr)
        return CC_RC_BAD_ARGS;
    ccCacheState *st = obj->state;
    ccDbHeader *h = st->header;
    // The database handle and the table live in the state itself and can be set before there is a
    // header; the other settable fields are in the header.
    if (field != CC_FIELD_DB_HANDLE && field != CC_FIELD_HASH_TABLE && h == nullptr)
        return CC_RC_BAD_ARGS;
    switch (field) {
    // The old handle is overwritten, not closed, and likewise the old table below is not freed;
    // the caller has to deal with them first. The table size, version and names cannot be set
    // through this function.
    case CC_FIELD_DB_HANDLE: st->dbHandle = *static_cast<const int *>(value); return 0;
    case CC_FIELD_BYTES_USED: h->bytesUsed = *static_cast<const uint64_t *>(value); return 0;
    case CC_FIELD_EPOCH: h->epoch = *static_cast<const uint32_t *>(value); return 0;
    case CC_FIELD_RECORD_COUNT: h->recordCount = *static_cast<const uint32_t *>(value); return 0;
    case CC_FIELD_CACHE_SIZE: h->cacheSize = *static_cast<const uint64_t *>(value); return 0;
    case CC_FIELD_LRU_BOTTOM: h->lruBottom = *static_cast<const int32_t *>(value); return 0;
    case CC_FIELD_LRU_TOP: h->lruTop = *static_cast<const int32_t *>(value); return 0;
    case CC_FIELD_HASH_TABLE:
        st->table = *static_cast<ccHashEntry **const *>(value);
        return 0;
    default: return CC_RC_BAD_ARGS;
    }
}

// Takes no lock itself. Since the change is a read followed by a write, callers that can run at
// the same time must hold the cache mutex around it.
int ccIncrCacheField(dcObject *obj, uint8_t op, int field, uint64_t amount) {
    if (obj == nullptr || obj->state == nullptr || obj->state->header == nullptr)
        return CC_RC_BAD_ARGS;
    if (op != CC_OP_ADD && op != CC_OP_SUBTRACT)
        return CC_RC_BAD_ARGS;
    ccDbHeader *h = obj->state->header;
    switch (field) {
    case CC_FIELD_BYTES_USED:
        // The counter never wraps below 0: a removal that finds less counted
        // than it frees leaves 0.
        if (op == CC_OP_ADD)
            h->bytesUsed += amount;
        else
            h->bytesUsed = amount > h->bytesUsed ? 0 : h->bytesUsed - amount;
        return 0;
    // Unlike bytes used, the epoch and the record count use plain 32-bit arithmetic: amount is cut
    // to 32 bits, and taking 1 from 0 gives 4294967295. Callers must not subtract more than is
    // there.
    case CC_FIELD_EPOCH:
        h->epoch = op == CC_OP_ADD ? h->epoch + static_cast<uint32_t>(amount)
                                   : h->epoch - static_cast<uint32_t>(amount);
        return 0;
    case CC_FIELD_RECORD_COUNT:
        h->recordCount = op == CC_OP_ADD ? h->recordCount + static_cast<uint32_t>(amount)
                                         : h->recordCount - static_cast<uint32_t>(amount);
        return 0;
    default: return CC_RC_BAD_ARGS;
    }
}

// ---- Names ------------------------------------------------------------------------

int ccGetDeltaFileName(dcObject *obj, char *out, unsigned size) {
    if (obj == nullptr || obj->state == nullptr)
        return CC_RC_BAD_ARGS;
    return nextCounterName(obj, obj->state->deltaPrefix, &ccCacheState::deltaCounter, out, size);
}

int ccGetTempEfsFileName(dcObject *obj, char *out, unsigned size) {
    if (obj == nullptr || obj->state == nullptr)
        return CC_RC_BAD_ARGS;
    return nextCounterName(obj, obj->state->tempPrefix, &ccCacheState::tempCounter, out, size);
}

int ccKey2String(dcObject *, int32_t index, char *out) {
    if (out == nullptr)
        return CC_RC_BAD_ARGS;
    static const char digits[] = "0123456789ABCDEF";
    // The unsigned copy makes the shift bring in zeros for negative indexes too. Digits are filled
    // from the right, lowest four bits first: 26 gives "0000001A" and -1 gives "FFFFFFFF".
    uint32_t v = static_cast<uint32_t>(index);
    for (int i = 7; i >= 0; --i) {
        out[i] = digits[v & 0xF];
        v >>= 4;
    }
    out[8] = '\0';
    return 0;
}

int ccGetLocalName(dcObject *obj, int32_t index, int kind, char *out, unsigned size) {
    if (obj == nullptr || obj->state == nullptr || obj->state->cachePath == nullptr ||
        out == nullptr || index < 0 || (kind != CC_NAME_BASE && kind != CC_NAME_META))
        return CC_RC_BAD_ARGS;
    const char *path = obj->state->cachePath;
    size_t pl = strlen(path);
    char key[9];
    ccKey2String(obj, index, key);
    // With the cache path "/c", index 26 gives "/c/0000001A.base" or "/c/0000001A.meta". The slash
    // is left out when the path ends in one. A name that does not fit returns CC_RC_BAD_ARGS, not
    // the 119 of the counter names.
    int n = snprintf(out, size, "%s%s%s%s", path, pl != 0 && path[pl - 1] == '/' ? "" : "/", key,
                     kind == CC_NAME_BASE ? obj->state->baseSuffix : obj->state->metaSuffix);
    return n < 0 || static_cast<unsigned>(n) >= size ? CC_RC_BAD_ARGS : 0;
}

int ccGetFileSize(dcObject *, const char *name, uint64_t *size) {
    if (name == nullptr || size == nullptr)
        return CC_RC_BAD_ARGS;
    *size = 0;
    struct stat st;
    if (stat(name, &st) != 0) {
        // 104 is the translated code of a missing file; it becomes success with the size left at
        // 0, so callers cannot tell a missing file from an empty one by this call. Other errors
        // are passed on.
        int rc = TransErrno(errno, "stat");
        return rc == 104 ? 0 : rc;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// Whole blocks must fit the window, or a block would be split between two mappings. With blocks of
// 3000 bytes a large file gets 65536 / 3000 = 21 blocks, 63000 bytes. A block size of 0 is caught
// before the divisions and gives the full 65536.
uint32_t ccGetMappingSize(dcObject *, uint32_t blockSize, uint64_t fileSize) {
    if (fileSize <= CC_MAPPING_MAX)
        return static_cast<uint32_t>(fileSize);
    if (blockSize == 0 || CC_MAPPING_MAX % blockSize == 0)
        return CC_MAPPING_MAX;
    if (blockSize > CC_MAPPING_MAX)
        return blockSize;
    return CC_MAPPING_MAX / blockSize * blockSize;
}

// Works on the directory alone: the hash table, header and counters in memory keep their values. A
// directory that does not exist has nothing to remove and counts as success.
int ccRemoveCacheFiles(dcObject *obj) {
    if (obj == nullptr || obj->state == nullptr || obj->state->cachePath == nullptr)
        return CC_RC_BAD_ARGS;
    const char *dir = obj->state->cachePath;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return errno == ENOENT ? 0 : CC_RC_REMOVE_FAILED;
    int rc = 0;
    while (struct dirent *de = readdir(d)) {
        if (!isCacheFileName(de->d_name))
            continue;
        char *full = joinName(dir, de->d_name);
        if (full == nullptr) {
            // One failure does not end the sweep; the remaining files are still tried, and the
            // code of the last failure is returned.
            rc = CC_RC_NO_MEMORY;
            continue;
        }
        if (psFileRemove(full, nullptr) != 0) {
            TRACE(TR_DELTA, "ccRemoveCacheFiles: could not remove %s\n", full);
            rc = CC_RC_REMOVE_FAILED;
        }
        VUD_FREE(full);
    }
    closedir(d);
    return rc;
}

// ---- Creation and release ------------------------------------------------------

corrSTable_t *dcNewServerFsTable(Sess_o *) {
    // No constructor of a server file-space table is available to this
    // layer yet: without one the entries of every file space are kept.
    TRACE(TR_DELTA, "dcNewServerFsTable: no server file-space table; entries kept.\n");
    return nullptr;
}

void dcFreeServerFsTable(corrSTable_t *) {}

int ccDropVanishedFileSpaces(dcObject *obj, corrSTable_t *table) {
    if (obj == nullptr || obj->state == nullptr || table == nullptr ||
        table->ctFindItem == nullptr)
        return CC_RC_BAD_ARGS;
    // The first pass clears the id of each node the server table knows, which leaves only vanished
    // file spaces for the second. An id of 0 therefore means "nothing to delete", as it does for
    // the zeroed node that starts the list. The list is altered by this: ids cleared here stay 0
    // afterwards.
    for (ccFsIdNode *n = obj->state->fsList; n != nullptr; n = n->next)
        if (n->fsID != 0 && table->ctFindItem(table, fsID_t(n->fsID), nullptr) != nullptr)
            n->fsID = 0;
    for (ccFsIdNode *n = obj->state->fsList; n != nullptr; n = n->next) {
        if (n->fsID == 0)
            continue;
        TRACE(TR_DELTA, "fsID %d not being managed by server; delete from cache.\n",
              static_cast<int>(n->fsID));
        // The first failed deletion stops the pass, and later file spaces keep their entries.
        int rc = ccDeleteEntries(obj, CC_DELETE_FSID, n->fsID);
        if (rc != 0) {
            TRACE(TR_DELTA, "Error deleting cache entries!\n");
            return rc;
        }
    }
    return 0;
}

// The entry point for callers: it tests for platform support before any option or global record is
// looked at. A null rc is allowed here and in dcCreateCacheObject.
dcObject *new_dcObject(Sess_o *session, uint8_t flags, int *rc) {
    if (!psDeltaCompressSupported()) {
        if (rc != nullptr)
            *rc = CC_RC_NO_PLATFORM;
        return nullptr;
    }
    return dcCreateCacheObject(session, flags, rc);
}

dcObject *dcCreateCacheObject(Sess_o *session, uint8_t flags, int *rcOut) {
    int dummy;
    int &rc = rcOut != nullptr ? *rcOut : dummy;
    clientOptions *opts = optionsOf(session);
    if (opts == nullptr || !opts->subfilebackup) {
        rc = CC_RC_OPTION_OFF;
        return nullptr;
    }
    dcGlobalDeltaComp_t *g = dcGetGlobalDeltaCompObj();
    if (g == nullptr || g->magic != DC_GLOBAL_MAGIC || g->refCount < 0) {
        rc = CC_RC_GENERAL;
        return nullptr;
    }
    // Held through the whole creation, so a second thread waits and then finds either the finished
    // object or a count still at 0. Every way out from here on has to release it.
    pkAcquireMutex(g->mutex);
    // An existing object is shared as it is: flags and the cache size and path of this caller's
    // options have no effect on it. Each successful call needs its own destroy_dcObject.
    if (g->refCount > 0) {
        g->refCount++;
        dcObject *shared = g->object;
        pkReleaseMutex(g->mutex);
        rc = 0;
        return shared;
    }

    // The option is in units of 1048576 bytes, and a negative value counts as 0. Widening before
    // the multiplication matters: 4096 gives 4294967296, which 32 bits cannot hold.
    uint64_t configured = static_cast<uint64_t>(opts->subfilecachesize > 0 ? opts->subfilecachesize
                                                                           : 0) *
                          1048576u;
    auto *obj = static_cast<dcObject *>(VUD_CALLOC(1, sizeof(dcObject)));
    void *stMem = obj != nullptr ? VUD_CALLOC(1, sizeof(ccCacheState)) : nullptr;
    if (stMem == nullptr) {
        VUD_FREE(obj);
        pkReleaseMutex(g->mutex);
        rc = CC_RC_NO_MEMORY;
        return nullptr;
    }
    dcFillOperations(obj);
    // The member initialisers matter even in zeroed memory: dbHandle must be -1, since a 0 would
    // make freeObjectStorage close descriptor 0 on an early failure.
    obj->state = new (stMem) ccCacheState{CC_DIFF_WINDOW, CC_DIFF_MODULUS};
    ccCacheState *st = obj->state;
    st->header = static_cast<ccDbHeader *>(VUD_CALLOC(1, sizeof(ccDbHeader)));
    char defaultPath[PATH_BUFFER] = {};
    const char *path = opts->subfilecachepath;
    int r = 0;
    if (st->header == nullptr) {
        r = CC_RC_NO_MEMORY;
        goto fail;
    }
    st->header->version = CC_DB_VERSION;
    st->header->cacheSize = configured;
    // One table slot for each 1024 bytes of cache: a setting of 10 gives 10485760 bytes and 10240
    // slots.
    st->header->tableSize = static_cast<uint32_t>(configured / 1024);
    // -1 at both ends marks an empty LRU stack; 0 would name an entry.
    st->header->lruTop = st->header->lruBottom = -1;
    if (path[0] == '\0') {
        if ((r = psDcGetDefaultCachePath(defaultPath, sizeof defaultPath)) != 0)
            goto fail;
        path = defaultPath;
    }
    if ((r = prepareCacheDir(path)) != 0)
        goto fail;
    st->cachePath = static_cast<char *>(VUD_MALLOC(strlen(path) + 1));
    if (st->cachePath != nullptr)
        strcpy(st->cachePath, path);
    st->dbName = st->cachePath != nullptr ? joinName(path, DB_FILE) : nullptr;
    st->deltaPrefix = st->cachePath != nullptr ? joinName(path, DELTA_PREFIX) : nullptr;
    st->tempPrefix = st->cachePath != nullptr ? joinName(path, TEMP_PREFIX) : nullptr;
    st->fsList = static_cast<ccFsIdNode *>(VUD_CALLOC(1, sizeof(ccFsIdNode)));
    st->mutex = pkCreateMutex();
    // The allocations above are checked together here; whichever succeeded are released on the
    // failure path.
    if (st->cachePath == nullptr || st->dbName == nullptr || st->deltaPrefix == nullptr ||
        st->tempPrefix == nullptr || st->fsList == nullptr || st->mutex == nullptr) {
        r = CC_RC_NO_MEMORY;
        goto fail;
    }
    {
        // Decided before newCache creates the file. Dropping vanished file spaces applies only to
        // a loaded database, as a new one has no entries. dcShowCache passes 9, whose bit 0 keeps
        // a mere listing from deleting anything.
        bool loaded = psFileExists(st->dbName) != 0;
        r = loaded ? ccDbLoad(obj, st->header, CC_DB_HEADER_SIZE) : newCache(obj);
        if (r != 0)
            goto fail;
        if (loaded && (flags & 0x05) == 0) {
            corrSTable_t *table = dcNewServerFsTable(session);
            if (table != nullptr) {
                r = table->ctGetTable != nullptr ? table->ctGetTable(table, session) : 0;
                if (r == 0)
                    r = ccDropVanishedFileSpaces(obj, table);
                dcFreeServerFsTable(table);
                if (r != 0)
                    goto fail;
            }
        }
    }
    // Brings the cache from the size now in its header to the size configured in the options,
    // which may have changed since the database was saved.
    ccDbChangeSize(obj, st->header->cacheSize, configured);
    // The object is published only once it is complete, still under the global mutex.
    g->refCount = 1;
    g->object = obj;
    pkReleaseMutex(g->mutex);
    rc = 0;
    return obj;

// The global record has not been touched at this point, so its count is still 0 and a later call
// starts the creation afresh.
fail:
    freeObjectStorage(obj);
    pkReleaseMutex(g->mutex);
    rc = r;
    return nullptr;
}

// Does nothing for a null object or when no reference is outstanding. The caller must not use the
// object after its call, even while other holders keep it alive.
void destroy_dcObject(dcObject *obj) {
    dcGlobalDeltaComp_t *g = dcGetGlobalDeltaCompObj();
    if (obj == nullptr || g == nullptr || g->magic != DC_GLOBAL_MAGIC || g->refCount <= 0)
        return;
    pkAcquireMutex(g->mutex);
    if (g->refCount == 1) {
        // Saving comes before freeing because it needs the state that freeObjectStorage destroys.
        // Both run under the global mutex, so a new creation cannot start on the same database
        // meanwhile.
        ccDbSave(obj);
        freeObjectStorage(obj);
        g->refCount = 0;
        g->object = nullptr;
    } else if (g->refCount > 1) {
        g->refCount--;
    }
    pkReleaseMutex(g->mutex);
}

int dcShowCache(Sess_o *session, int32_t index) {
    int rc = 0;
    // Takes a reference like any other user, so an object already in use is printed as it stands
    // and survives the release below.
    dcObject *obj = new_dcObject(session, 9, &rc);
    if (obj == nullptr) {
        pkPrintf(0, "Unable to create delta compression object.\n");
        return rc;
    }
    dcPrintCache(obj, index);
    destroy_dcObject(obj);
    return 0;
}

void dcPrintCache(dcObject *obj, int32_t index) {
    if (obj == nullptr || obj->state == nullptr || obj->state->header == nullptr)
        return;
    pkPrintf(0, "delta compression client cache information\n");
    pkPrintf(0, "------------------------------------------\n");
    // 0 and -1 are requests, not indexes, so an entry at index 0 can be seen only in the full
    // listing.
    if (index != 0 && index != -1) {
        showCacheEntry(obj, index);
        return;
    }
    printEntrySummary(obj);
    if (index != 0)
        return;
    uint32_t steps = 0;
    // Follows the next links from the top of the LRU stack to -1. The step limit ends the walk if
    // damaged links form a loop: with 4 slots at most 5 entries are printed.
    for (int32_t i = obj->state->header->lruTop; i != -1 && steps <= obj->state->header->tableSize;
         ++steps)
        i = showCacheEntry(obj, i);
}
