// The backup caches: two temporary databases of the backup engine in the
// hidden directory ".ZimCacheDir" of the file system (or of a configured
// cache location), one file per process and thread, opened without a lock
// file and deleted when closed with delete.
//
//   baCache       the objects the server holds for a file space, keyed by
//                 full name; marked inspected when met on disk, the rest
//                 walked at the end to be expired.  Record of 184 bytes:
//                   0 u32 inspected   4 u64 value   12 168 attributes   180 u32 0
//   baCacheMigr   one entry per migrated file to back up, keyed by the
//                 decimal serial number.  Record of 192 bytes:
//                   0 u32 name handle   4 168 attributes   172 u32 flag1
//                 176 u32 flag2   180 u32 flag3   184 u32 fsId   188 u32 inspected
//
// Integers are in host byte order.  The 168 bytes of attributes hold the
// network form of the Attrib (header and dependent block, zero-padded), so
// that no record carries an address of the process; a zero area stands for
// no attributes.  The name of a migrated file stays in the cache object,
// and its record carries a handle (1, 2, ...) that baCacheMigrGetName turns
// back into the name while the object lives.
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"
#include "transforms/cache_database.h"

class TrFlag;

constexpr uint16_t BACACHE_RECORD_LEN = 184;
constexpr uint16_t BACACHEMIGR_RECORD_LEN = 192;
constexpr unsigned BACACHE_ATTRIB_LEN = 168;
constexpr uint16_t BACACHE_DEFAULT_KEY_SIZE = 1280;
constexpr int BACACHE_STATUS_CODE = 98;
constexpr int BACACHE_STATUS_CONTINUE = 140;

struct baCacheRecord {
    uint32_t inspected;
    uint64_t value;
    unsigned char attrib[BACACHE_ATTRIB_LEN];
};

struct baCacheMigrRecord {
    uint32_t name; // handle of the name kept by the cache object
    unsigned char attrib[BACACHE_ATTRIB_LEN];
    int32_t flag1, flag2, flag3;
    uint32_t fsId;
    uint32_t inspected;
};

// The attributes of a record as an Attrib (zeroed when the area is empty or
// does not read).
void baCacheRecordAttrib(const unsigned char *area, Attrib *out);

// The status record handed to the engine's status callback for every entry
// a query meets.
struct baCacheStatusRecord {
    uintptr_t codeWord; // 1 backup cache, 23 migrated-file cache
    uintptr_t zero;
    void *currentObject; // the engine's current object
    const Attrib *attrib;
};
typedef int (*baCacheStatusCallback_t)(int code, baCacheStatusRecord *status, void *userData);

// What userData of a query must point to.
struct baCacheQueryUserData {
    void *callerData;
    void **engineObject; // a record whose first member is the engine's current object
    baCacheStatusCallback_t statusCallback;
    void *statusData;
};

// The caller's per-entry callback: (key, record copy, userData).
typedef int (*baCacheQueryCallback_t)(const char *key, const void *record, void *userData);

struct baCacheEstimate {
    uint16_t entrySize;
    uint64_t bytes;
    uint64_t doubled;
};

// The part both caches share.
class backupCacheBase : public cacheObject {
public:
    int baCacheGetLastError() const { return lastError; }
    int baCacheQuery(baCacheQueryCallback_t callback, void *userData, int includeInspected,
                     const char *startKey);
    int baCacheEstimateCacheSize(uint32_t objects, baCacheEstimate *estimate);
    void baCacheClose(int deleteIt);
    bool cacheIsOpen() const { return isOpen_ != 0; }
    const char *cacheDirectory() const { return cacheDir; }
    ~backupCacheBase() override;

    // What tells the two caches apart.
    struct Shape {
        const char *className;   // "baCache" or "baCacheMigr"
        const char *prefix;      // file name prefix
        uint16_t recordLength;   // 184 or 192
        unsigned attribOffset;   // where the attributes lie in the record
        unsigned inspectedOffset;
        uintptr_t codeWord;
        bool removeOldFiles;
        TrFlag *traceFlag;
        // Fills the caller's form of a record from its raw bytes.
        void (*decode)(const unsigned char *raw, void *out);
    };

protected:
    backupCacheBase(uint16_t keySize, uint16_t recordSize, const Shape &shape);
    int init(const char *fsName, const char *cacheDirLoc);
    // Stores raw under key; the mapped result code.
    int store(const char *key, const unsigned char *raw);
    // The raw record of key into raw: 0, 104, or a mapped code.
    int fetch(const char *key, unsigned char *raw);
    int inspect(const char *key, unsigned char *raw);
    // The caller's form of key's record (marked inspected first when mark):
    // 0, 104 or a mapped code.
    int readEntry(const char *key, void *record, bool mark);

    const Shape &shape;
    unsigned recordRoom; // bytes of a raw record buffer: the larger of the record and dataSize

private:
    static int queryStep(const char *key, const unsigned char *record, void *self);

    struct {
        int entire;
        char *startKey;
        int includeInspected;
        baCacheQueryCallback_t userCallback;
        void *userData;
    } queryCtx;
    int isOpen_;
    char cacheDir[CACHE_NAME_LEN];
    int lastError;
    unsigned char *ctrlRec;
};

class baCache : public backupCacheBase {
public:
    baCache(uint16_t keySize, uint16_t recordSize);
    int baCacheInit(const char *fsName, const char *cacheDirLoc, uint64_t ignored);
    int baCacheAddEntry(const char *key, const Attrib *attrib, uint64_t value, int inspected);
    int baCacheQueryEntry(const char *key, baCacheRecord *record);
    int baCacheInspectEntry(const char *key, baCacheRecord *record);
};

class baCacheMigr : public backupCacheBase {
public:
    baCacheMigr(uint16_t keySize, uint16_t recordSize);
    ~baCacheMigr() override;
    int baCacheMigrInit(const char *fsName, const char *cacheDirLoc, uint64_t ignored);
    int baCacheMigrAddEntry(const char *name, const Attrib *attrib, int flag1, int flag2, int flag3,
                            const char *key, uint32_t fsId, int inspected);
    int baCacheMigrQueryEntry(const char *key, baCacheMigrRecord *record);
    int baCacheMigrInspectEntry(const char *key, baCacheMigrRecord *record);
    int baCacheMigrQuery(baCacheQueryCallback_t callback, void *userData, int includeInspected,
                         const char *startKey) {
        return baCacheQuery(callback, userData, includeInspected, startKey);
    }
    void baCacheMigrClose(int deleteIt) { baCacheClose(deleteIt); }
    int baCacheMigrGetLastError() const { return baCacheGetLastError(); }
    // The name behind a record's handle, or null for 0 or a handle this
    // object did not give out.
    const char *baCacheMigrGetName(uint32_t handle) const;

private:
    char **names;
    uint32_t nameCount, nameRoom;
};
