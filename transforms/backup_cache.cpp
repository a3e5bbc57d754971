// The backup caches baCache and baCacheMigr.
#include "transforms/backup_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/file_primitives.h"
#include "transforms/disk_btree_node.h"
#include "transforms/local_db_files.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr const char CACHE_DIR_NAME[] = ".ZimCacheDir";

// The copies go through memcpy because a record field may lie at an address not aligned for its
// type, where reading through a cast pointer would be undefined.
void put32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The whole area is cleared first, so a null attrib leaves the all-zero form that
// baCacheRecordAttrib takes as no attributes, and a shorter network form ends in zeros.
void encodeAttrib(unsigned char *area, const Attrib *attrib) {
    memset(area, 0, BACACHE_ATTRIB_LEN);
    if (!attrib)
        return;
    unsigned char info[NETATTRIB_MAX_LEN];
    unsigned n = AttribToObjInfo(info, attrib);
    static_assert(NETATTRIB_MAX_LEN <= BACACHE_ATTRIB_LEN, "the network form fits the record");
    memcpy(area, info, n);
}

// Fields are copied one by one because the raw layout is packed while the struct may be padded:
// value lies at raw offset 4, but typically at 8 in baCacheRecord. raw must hold at least 12 + 168
// = 180 bytes.
void decodeCache(const unsigned char *raw, void *out) {
    baCacheRecord *r = static_cast<baCacheRecord *>(out);
    r->inspected = get32(raw);
    memcpy(&r->value, raw + 4, 8);
    memcpy(r->attrib, raw + 12, BACACHE_ATTRIB_LEN);
}

// The attributes fill bytes 4 to 171, so the flags start at 172. These offsets must stay in step
// with those baCacheMigrAddEntry writes.
void decodeMigr(const unsigned char *raw, void *out) {
    baCacheMigrRecord *r = static_cast<baCacheMigrRecord *>(out);
    r->name = get32(raw);
    memcpy(r->attrib, raw + 4, BACACHE_ATTRIB_LEN);
    r->flag1 = static_cast<int32_t>(get32(raw + 172));
    r->flag2 = static_cast<int32_t>(get32(raw + 176));
    r->flag3 = static_cast<int32_t>(get32(raw + 180));
    r->fsId = get32(raw + 184);
    r->inspected = get32(raw + 188);
}

// The offsets in a shape (here attributes at 12, mark at 0) must match its decode function and the
// add method of its class, because inspect and queryStep reach into raw records through them
// alone.
const backupCacheBase::Shape kCacheShape = {"baCache", "ZimCache", BACACHE_RECORD_LEN, 12, 0, 1,
                                            true, &TR_BACACHE, decodeCache};
const backupCacheBase::Shape kMigrShape = {"baCacheMigr", "ZimCacheMigr", BACACHEMIGR_RECORD_LEN,
                                           4, 188, 23, false, &TR_BACACHEMIGR, decodeMigr};

} // namespace

// An all-zero area is never given to NetToAttrib. If the conversion fails, out is cleared again in
// case it was partly filled, so the caller sees the same result for an unreadable area as for an
// empty one.
void baCacheRecordAttrib(const unsigned char *area, Attrib *out) {
    memset(out, 0, sizeof *out);
    bool empty = true;
    for (unsigned i = 0; i < BACACHE_ATTRIB_LEN && empty; ++i)
        empty = area[i] == 0;
    if (!empty && NetToAttrib(out, area, BACACHE_ATTRIB_LEN) != 0)
        memset(out, 0, sizeof *out);
}

// ---------------------------------------------------------------------------
// Shared part

backupCacheBase::backupCacheBase(uint16_t keySize, uint16_t recordSize, const Shape &s)
    : cacheObject(recordSize, keySize, 1, nullptr, 0), shape(s),
      recordRoom(recordSize > s.recordLength ? recordSize : s.recordLength), isOpen_(0),
      lastError(0), ctrlRec(nullptr) {
    queryCtx.entire = 1;
    queryCtx.startKey = nullptr;
    queryCtx.includeInspected = 0;
    queryCtx.userCallback = nullptr;
    queryCtx.userData = nullptr;
    cacheDir[0] = '\0';
    // The construction result is saved here because resultCode is read afresh after later database
    // calls; baCacheGetLastError keeps reporting this one.
    lastError = resultCode;
    if (lastError != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_BACACHE,
                     "%s::%s(): base cacheObject constructor returned %d.\n", s.className,
                     s.className, lastError);
}

// A cache still open here is closed with delete, so its file survives only if baCacheClose was
// called earlier with a value other than 1.
backupCacheBase::~backupCacheBase() {
    if (isOpen_)
        baCacheClose(1);
    if (ctrlRec)
        VUD_FREE(ctrlRec);
    if (queryCtx.startKey)
        VUD_FREE(queryCtx.startKey);
}

// Works out the directory and file name, builds the control record, then opens the database. A
// non-empty cacheDirLoc takes precedence over fsName. Any failure returns before isOpen_ is set,
// so the destructor does not try to delete a database that was not opened.
int backupCacheBase::init(const char *fsName, const char *cacheDirLoc) {
    const char *base = cacheDirLoc && *cacheDirLoc ? cacheDirLoc : fsName;
    cacheDir[0] = '\0';
    if (base && *base && !localDbDirName(cacheDir, sizeof cacheDir, base, CACHE_DIR_NAME))
        cacheDir[0] = '\0';
    if (shape.removeOldFiles && cacheDir[0])
        psFileRemoveEx(cacheDir, "ZimCache__*.zimDB"); // removes nothing here (906)
    char dbFile[CACHE_NAME_LEN];
    char dirSlash[CACHE_NAME_LEN];
    // The order matters: the chain stops at the first failure, and the directory has been made by
    // the time the file name is built for dbOpen. An empty cacheDir fails at once.
    bool named = cacheDir[0] && localDbDirName(dirSlash, sizeof dirSlash, cacheDir, "") &&
                 localDbMakeDir(cacheDir, "baCacheGetDBFileName") == 0 &&
                 localDbFileName(dbFile, sizeof dbFile, dirSlash, shape.prefix);
    if (!named) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB,
                     "%s::baCacheInit(): baCacheGetDBFileName('%s') returned bFalse.\n",
                     shape.className, cacheDir);
        return LOCALDB_RC_FAILED;
    }
    TRACE(TR_CACHEDB, "baCacheGetDBFileName(): Fully Qualified DB Name is '%s' .\n", dbFile);
    size_t fsLen = fsName ? strlen(fsName) : 0;
    // The control record length must fit in 16 bits: a name of 65519 bytes gives 65535 and passes,
    // one more is refused.
    if (fsLen + 16 > 0xFFFF) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB, "%s::baCacheInit(): file space name too long.\n",
                     shape.className);
        return LOCALDB_RC_FAILED;
    }
    uint16_t ctrlLen = static_cast<uint16_t>(fsLen + 16);
    // A record left by an earlier init is released first; the new one belongs to the object until
    // the destructor frees it.
    if (ctrlRec)
        VUD_FREE(ctrlRec);
    ctrlRec = static_cast<unsigned char *>(VUD_CALLOC(1, ctrlLen));
    if (!ctrlRec) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB, "%s::baCacheInit(): out of memory.\n",
                     shape.className);
        return 102;
    }
    if (!dbOpen(dbFile, 1, 0)) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB,
                     "%s::baCacheInit(): dbOpen('%s') returned bFalse.\n.", shape.className, dbFile);
        return mapDBResult(resultCode);
    }
    isOpen_ = 1;
    // The name sits after 12 zero bytes and is followed by 4 more: for "/home" the record has 21
    // bytes, with the name in bytes 12 to 16. The calloc supplies the zeros.
    if (fsLen)
        memcpy(ctrlRec + 12, fsName, fsLen);
    dbSetCtrlRec(ctrlRec, ctrlLen);
    TRACE(*shape.traceFlag, "%s::baCacheInit(): Successfully opened cache DB '%s' .\n",
          shape.className, dbFile);
    return 0;
}

// The outcome is taken from resultCode after the update. raw must hold a full record of dataSize
// bytes, which is why the add methods allocate recordRoom.
int backupCacheBase::store(const char *key, const unsigned char *raw) {
    TRACE(*shape.traceFlag, "%s::%sAddEntry(): Adding Cache Entry, key = '%s' .\n", shape.className,
          shape.className, key ? key : "");
    dbUpdEntry(key, raw);
    return mapDBResult(resultCode);
}

// Both a null pointer and CACHE_QUERY_ERROR mean no record; resultCode then tells a missing key,
// returned without a log message, from a real failure, which is mapped and logged.
int backupCacheBase::fetch(const char *key, unsigned char *raw) {
    unsigned char *r = dbQueryEntry(key);
    if (r && r != CACHE_QUERY_ERROR) {
        // Clearing all of recordRoom makes fields beyond a short database record decode as zero
        // instead of leftover heap bytes.
        memset(raw, 0, recordRoom);
        memcpy(raw, r, dataSize);
        return 0;
    }
    if (resultCode == CACHE_RC_NOT_FOUND)
        return CACHE_RC_NOT_FOUND;
    int rc = mapDBResult(resultCode);
    trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB,
                 "%s::%sQueryEntry(): dbQueryEntry(): result code = %d, rc = %d .\n",
                 shape.className, shape.className, resultCode, rc);
    return rc;
}

int backupCacheBase::inspect(const char *key, unsigned char *raw) {
    // Read and marked inspected in one search, every other byte (the name
    // handle too) unchanged; the caller keeps the record as it was read.
    unsigned char marked[4];
    put32(marked, 1);
    // For baCacheMigr the mark needs bytes 188 to 191, so a dataSize of 190 falls back to a plain
    // read and the entry stays unmarked for later queries.
    if (shape.inspectedOffset + sizeof marked > dataSize)
        return fetch(key, raw); // records too short to hold the mark
    unsigned char *r = dbQuerySetEntry(key, shape.inspectedOffset, marked, sizeof marked);
    if (r && r != CACHE_QUERY_ERROR) {
        memset(raw, 0, recordRoom);
        memcpy(raw, r, dataSize);
        return 0;
    }
    if (resultCode == CACHE_RC_NOT_FOUND)
        return CACHE_RC_NOT_FOUND;
    int rc = mapDBResult(resultCode);
    trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB,
                 "%s::%sInspectEntry(): dbQuerySetEntry('%s'): result code = %d, rc = %d .\n ", shape.className,
                 shape.className, key, resultCode, rc);
    return rc;
}

// record may be null when only the result or the marking matters. It is filled only on success, so
// after a non-zero return its contents are as the caller left them.
int backupCacheBase::readEntry(const char *key, void *record, bool mark) {
    unsigned char *raw = static_cast<unsigned char *>(VUD_MALLOC(recordRoom));
    if (!raw)
        return 102;
    int rc = mark ? inspect(key, raw) : fetch(key, raw);
    if (rc == 0 && record)
        shape.decode(raw, record);
    VUD_FREE(raw);
    return rc;
}

// Runs once for each entry dbQuery hands over, with the cache object passed as self. It checks the
// key limit, then reports status, then filters on the inspected mark, and only then calls the user
// callback.
int backupCacheBase::queryStep(const char *key, const unsigned char *record, void *self) {
    backupCacheBase *c = static_cast<backupCacheBase *>(self);
    const Shape &s = c->shape;
    // The record as the cache knows it, however long the database's records are.
    unsigned char raw[BACACHEMIGR_RECORD_LEN] = {};
    // The buffer has the larger of the two record lengths, so either decode function stays in
    // bounds; shorter records are zero-filled and longer ones cut.
    memcpy(raw, record, c->dataSize < sizeof raw ? c->dataSize : sizeof raw);
    record = raw;
    // The user callback gets a pointer to this stack copy, so it must not keep the pointer after
    // returning.
    union {
        baCacheRecord cache;
        baCacheMigrRecord migr;
    } copy;
    s.decode(record, &copy);
    // In a partial query any key sorting after startKey ends the walk: with "/a/b", the key "/a/b"
    // is processed, while "/a/b/c" and "/a/c" both stop it.
    if (!c->queryCtx.entire && strcmp(key, c->queryCtx.startKey) > 0) {
        TRACE(TR_CACHEDB, "baCacheQueryCallback(): Key doesn't match search criteria, "
                          "terminating query .\n");
        return CACHE_RC_FINISHED;
    }
    baCacheQueryUserData *ud = static_cast<baCacheQueryUserData *>(c->queryCtx.userData);
    // Status is reported before the inspected test, so skipped entries are reported too. Any
    // answer but BACACHE_STATUS_CONTINUE leaves this step before the user callback sees the entry.
    if (ud && ud->statusCallback) {
        Attrib attrib;
        baCacheRecordAttrib(record + s.attribOffset, &attrib);
        baCacheStatusRecord status = {s.codeWord, 0, ud->engineObject ? *ud->engineObject : nullptr,
                                      &attrib};
        int rc = ud->statusCallback(BACACHE_STATUS_CODE, &status, ud->statusData);
        if (rc != BACACHE_STATUS_CONTINUE)
            return rc;
    }
    if (c->queryCtx.includeInspected || get32(record + s.inspectedOffset) == 0) {
        TRACE(TR_CACHEDB, "baCacheQueryCallback(): Calling function to process cache entry '%s' ...\n",
              key);
        return c->queryCtx.userCallback ? c->queryCtx.userCallback(key, &copy, c->queryCtx.userData)
                                        : 0;
    }
    TRACE(TR_CACHEDB, "baCacheQueryCallback(): Inspected bit set, skipping entry '%s'.\n", key);
    return 0;
}

// A null or empty startKey selects the entire cache. The settings live in the object's single
// queryCtx, so a callback must not start another query on the same object.
int backupCacheBase::baCacheQuery(baCacheQueryCallback_t callback, void *data, int includeInspected,
                                  const char *startKey) {
    if (startKey && *startKey) {
        size_t len = strlen(startKey);
        char *copy = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
        if (!copy)
            return 102;
        memcpy(copy, startKey, len + 1);
        // The old key is released only once the new copy exists, so running out of memory leaves
        // queryCtx intact.
        if (queryCtx.startKey)
            VUD_FREE(queryCtx.startKey);
        queryCtx.startKey = copy;
        queryCtx.entire = 0;
    } else {
        queryCtx.entire = 1;
    }
    queryCtx.includeInspected = includeInspected;
    queryCtx.userCallback = callback;
    queryCtx.userData = data;
    TRACE(*shape.traceFlag, "%s::%sQuery: Starting %s Cache Query ...\n", shape.className,
          shape.className, queryCtx.entire ? "Entire" : "Partial");
    int rc = dbQuery(queryStep, queryCtx.entire ? nullptr : queryCtx.startKey, this);
    // A database failure gives its mapped code; a callback's own value that
    // ended the walk is passed on.
    if (rc != 0)
        rc = resultCode != 0 ? mapDBResult(resultCode) : rc;
    TRACE(*shape.traceFlag, "%s::%sQuery: returning %d .\n", shape.className, shape.className, rc);
    return rc;
}

// With 1000 objects and an entry size of 300, bytes is 300000 and doubled, also the return value,
// is 600000. With no objects the estimate stays zeroed and the size of one entry is returned.
int backupCacheBase::baCacheEstimateCacheSize(uint32_t objects, baCacheEstimate *estimate) {
    // What one entry takes in a node: the longest key and the record.
    uint32_t size = btnode::entryLength(keySize ? keySize - 1u : 0u, dataSize);
    uint16_t entry = size > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(size);
    memset(estimate, 0, sizeof *estimate);
    if (objects == 0)
        return entry;
    estimate->entrySize = entry;
    estimate->bytes = static_cast<uint64_t>(objects) * entry;
    estimate->doubled = estimate->bytes * 2;
    // Only the low 32 bits are returned; large caches need the 64-bit estimate->doubled.
    return static_cast<int>(static_cast<uint32_t>(estimate->doubled));
}

// Only the value 1 deletes the database; any other value, non-zero included, just closes it.
// Clearing isOpen_ keeps the destructor from closing a second time.
void backupCacheBase::baCacheClose(int deleteIt) {
    TRACE(*shape.traceFlag, "%s::%sClose(): Entry, '%s' cache.\n", shape.className, shape.className,
          deleteIt == 1 ? "Deleting" : "Closing");
    if (deleteIt == 1)
        dbDelete();
    else
        dbClose();
    isOpen_ = 0;
    if (cacheDir[0]) {
        int rc = psFileRemoveDir(cacheDir); // only an empty directory goes
        TRACE(*shape.traceFlag, "%s::%sClose(): Removing db directory RC=%d\n", shape.className,
              shape.className, rc);
    }
}

// ---------------------------------------------------------------------------
// baCache

baCache::baCache(uint16_t keySize, uint16_t recordSize)
    : backupCacheBase(keySize, recordSize, kCacheShape) {}

int baCache::baCacheInit(const char *fsName, const char *cacheDirLoc, uint64_t) {
    return init(fsName, cacheDirLoc);
}

// recordRoom is at least 184 even if the object was built with a smaller record size, so these
// fixed offsets stay inside the buffer. Any non-zero inspected is stored as 1.
int baCache::baCacheAddEntry(const char *key, const Attrib *attrib, uint64_t value, int inspected) {
    unsigned char *raw = static_cast<unsigned char *>(VUD_CALLOC(1, recordRoom));
    if (!raw)
        return 102;
    put32(raw, inspected ? 1 : 0);
    memcpy(raw + 4, &value, 8);
    encodeAttrib(raw + 12, attrib);
    int rc = store(key, raw);
    VUD_FREE(raw);
    return rc;
}

int baCache::baCacheQueryEntry(const char *key, baCacheRecord *record) {
    return readEntry(key, record, false);
}

// Marking an entry here makes a later baCacheQuery with includeInspected 0 pass over it, leaving
// the entries that were not met.
int baCache::baCacheInspectEntry(const char *key, baCacheRecord *record) {
    return readEntry(key, record, true);
}

// ---------------------------------------------------------------------------
// baCacheMigr

baCacheMigr::baCacheMigr(uint16_t keySize, uint16_t recordSize)
    : backupCacheBase(keySize, recordSize, kMigrShape), names(nullptr), nameCount(0), nameRoom(0) {}

// Pointers obtained from baCacheMigrGetName end with the object, since the name copies are freed
// here.
baCacheMigr::~baCacheMigr() {
    for (uint32_t i = 0; i < nameCount; ++i)
        VUD_FREE(names[i]);
    if (names)
        VUD_FREE(names);
}

int baCacheMigr::baCacheMigrInit(const char *fsName, const char *cacheDirLoc, uint64_t) {
    return init(fsName, cacheDirLoc);
}

// Handles count from 1 so that 0 can stand for no name; handle 1 is names[0].
const char *baCacheMigr::baCacheMigrGetName(uint32_t handle) const {
    if (handle == 0 || handle > nameCount)
        return nullptr;
    return names[handle - 1];
}

// The name is copied into the object first and the record stores only its handle. Names are not
// compared, so adding the same one twice gives two handles, and a copy stays until destruction
// even if storing the record fails.
int baCacheMigr::baCacheMigrAddEntry(const char *name, const Attrib *attrib, int flag1, int flag2,
                                     int flag3, const char *key, uint32_t fsId, int inspected) {
    uint32_t handle = 0;
    if (name) {
        // Room grows 64, 128, 256 and so on. The realloc result is held in grown so that a failure
        // leaves the old array usable. Growth moves only the pointers, so names already handed out
        // stay valid.
        if (nameCount == nameRoom) {
            uint32_t room = nameRoom ? nameRoom * 2 : 64;
            char **grown =
                static_cast<char **>(VUD_REALLOC(names, static_cast<unsigned>(room * sizeof(char *))));
            if (!grown)
                return 102;
            names = grown;
            nameRoom = room;
        }
        size_t len = strlen(name);
        char *copy = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
        if (!copy)
            return 102;
        memcpy(copy, name, len + 1);
        // The count is raised before it becomes the handle: the first name goes to names[0] and
        // gets handle 1.
        names[nameCount++] = copy;
        handle = nameCount;
    }
    unsigned char *raw = static_cast<unsigned char *>(VUD_CALLOC(1, recordRoom));
    if (!raw)
        return 102;
    put32(raw, handle);
    encodeAttrib(raw + 4, attrib);
    // The flags keep their sign through the unsigned form: -1 is stored as 0xFFFFFFFF and
    // decodeMigr turns it back into -1.
    put32(raw + 172, static_cast<uint32_t>(flag1));
    put32(raw + 176, static_cast<uint32_t>(flag2));
    put32(raw + 180, static_cast<uint32_t>(flag3));
    put32(raw + 184, fsId);
    put32(raw + 188, inspected ? 1 : 0);
    int rc = store(key, raw);
    VUD_FREE(raw);
    return rc;
}

int baCacheMigr::baCacheMigrQueryEntry(const char *key, baCacheMigrRecord *record) {
    return readEntry(key, record, false);
}

int baCacheMigr::baCacheMigrInspectEntry(const char *key, baCacheMigrRecord *record) {
    return readEntry(key, record, true);
}
