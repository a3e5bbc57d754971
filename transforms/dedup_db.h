// DedupDB: the local chunk cache of client-side deduplication.  It remembers
// the chunks the server has committed, so that the deduplicator can send a
// reference without asking the server.  One database file per server and
// node in the deduplication cache directory, opened with the exclusive lock
// file, so one process owns it at a time.
//
// File name: <directory>[/]ZIMDEDUPDB_<server>#<node>.DB (lock file: the
// same with ".Lock").  A node name never holds "#", so two pairs of server
// and node never share a file.
//
// Key of a chunk: the SHA-1 digest in 40 upper-case hex digits, "::", the
// chunk size in decimal, "::", the storage pool name.
//
// Record (72 bytes, host byte order):
//    0 u64 sequence   8 u32 addTime   12 u32 chunkSize   16 20 sha1
//   36 32 storage pool name (zero-terminated)   68 u32 0
//
// Control record (the first 50 bytes of the owner's control data, numbers
// big-endian):
//    0 u8 bInitialized   1 u32 uiVersion 1   5 u64 ulMaxDBSize (bytes)
//   13 u64 ulNextItem   21 u16 keyLength 110   23 u16 recordLength 72
//   25 7 creation   32 7 reset   39 7 last access (packed dates)   46 4 zero
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

#include "foundation/dates.h"
#include "transforms/cache_database.h"

constexpr uint16_t DEDUPDB_RECORD_LEN = 72;
constexpr uint16_t DEDUPDB_KEY_LEN = 110;
constexpr uint8_t DEDUPDB_ID = 3;
constexpr unsigned DEDUPDB_CTRL_LEN = 50;
constexpr uint32_t DEDUPDB_VERSION = 1;
constexpr unsigned DEDUPDB_SHA1_LEN = 20;
constexpr unsigned DEDUPDB_POOL_LEN = 32; // with the terminating zero
// Room for a formatted key, its terminating zero included.
constexpr unsigned DEDUPDB_KEY_TEXT = DEDUPDB_KEY_LEN;

struct DedupDBEntryRecord_s {
    uint64_t sequence;
    uint32_t addTime;
    uint32_t chunkSize;
    unsigned char sha1[DEDUPDB_SHA1_LEN];
    char storagePoolName[DEDUPDB_POOL_LEN];
    uint32_t reserved;
};

// The 72 stored bytes of a record and back.
void DedupDBRecordWrite(const DedupDBEntryRecord_s *record, unsigned char *raw);
void DedupDBRecordRead(const unsigned char *raw, DedupDBEntryRecord_s *record);

struct DedupDBAttributes_s {
    char pathFileName[CACHE_NAME_LEN];
    uint32_t bInitialized;
    uint16_t keyLength;
    uint16_t recordLength;
    uint64_t maxDBSize;
    uint32_t entryCount;
    uint64_t averageChunkSize;
    dsDate_t creationTime;
    dsDate_t resetTime;
    dsDate_t lastAccessTime;
};

// The transaction chunk table of a deduplicator: keyed by bytes 16 to 19 of
// the digest; the table owns its records.
typedef std::multimap<uint32_t, DedupDBEntryRecord_s *> DedupTxnChunkTable;

// The walk callback of Iterate: (key, the 72 stored bytes, this object).
typedef cacheWalkCallback_t DedupDBIterator_t;

class DedupDB : public cacheObject {
public:
    DedupDB();
    ~DedupDB() override;

    // Opens (creating, or recreating a damaged file) the database of server
    // and node in directory with the lock; limitMB 0 means no size limit.
    // 0 or -1.
    int Initialize(const char *directory, const char *server, const char *node, uint64_t limitMB);
    int Close();
    // Empties the database; its creation date and limit stay.  0 or -1.
    int Reset();
    // Empties the database when its file has reached the limit.
    int CheckDbSize();
    int Prune(uint32_t percentage);
    uint32_t GetLock() const { return m_bHaveFileLock; }

    static char *FormatKey(const char *pool, const unsigned char *sha1, uint32_t size, char *out);
    static void InitEntry(const char *pool, const unsigned char *sha1, uint32_t size,
                          DedupDBEntryRecord_s *out);

    int QueryEntry(const char *pool, const unsigned char *sha1, uint32_t size);
    int QueryEntry(const DedupDBEntryRecord_s *record);
    int SetEntry(const char *pool, const unsigned char *sha1, uint32_t size);
    int SetEntry(const DedupDBEntryRecord_s *record);
    int GetEntry(const char *key, DedupDBEntryRecord_s *out);
    int DeleteEntry(const char *key);
    void updateDedupDB(const DedupTxnChunkTable &table);
    int Iterate(DedupDBIterator_t callback);
    int TraceEntries();
    int GetAttributes(DedupDBAttributes_s *out);
    int Dump(const char *fileName);

    // Text forms; out must hold 1024 bytes (entries) or 2048 (attributes).
    static char *EntryToString(const DedupDBEntryRecord_s *record, char *out, size_t size);
    char *AttributesToString(const DedupDBAttributes_s *attributes, char *out, size_t size);
    static void TraceEntry(const DedupDBEntryRecord_s *record);

    // The in-memory control record (what the next open, reset or close writes).
    const unsigned char *controlRecord() const { return m_controlRecord; }
    uint64_t nextItem() const;
    uint64_t maxDBSize() const;
    const char *pathFileName() const { return m_pathFileName; }
    int lastRC() const { return m_lastRC; }

private:
    static int attributeIterator(const char *key, const unsigned char *record, void *data);
    static int detailIterator(const char *key, const unsigned char *record, void *data);
    static int dumpIterator(const char *key, const unsigned char *record, void *data);
    int writeControlRecord();
    bool haveLock(const char *operation) const;

    uint32_t m_bHaveFileLock;
    uint32_t m_bCacheDbOpen;
    uint32_t m_bDbAccessError;
    char m_pathFileName[CACHE_NAME_LEN];
    int m_lastRC;
    unsigned char m_controlRecord[DEDUPDB_CTRL_LEN];
    uint32_t m_entryCount;
    FILE *m_pDumpFile;
    uint64_t m_totalChunkSize;
};

// The process-wide chunk cache, null while there is none.
extern DedupDB *DedupDBP;
// The lock of DedupDBP and of the cache behind it: whoever reads or changes
// the pointer, or uses the cache through it, holds it (the cache may be
// deleted by another thread once the lock is given up).
void dedupDbLock();
void dedupDbUnlock();
