// DedupDB: the local chunk cache of client-side deduplication.
#include "transforms/dedup_db.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <pthread.h>
#include <ctime>

#include "messages/log_file.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "foundation/guarded_memory.h"

static const char trSrcFile[] = __FILE_NAME__;

DedupDB *DedupDBP = nullptr;

namespace {
pthread_mutex_t dedupDbMutex = PTHREAD_MUTEX_INITIALIZER;
} // namespace

void dedupDbLock() {
    pthread_mutex_lock(&dedupDbMutex);
}

void dedupDbUnlock() {
    pthread_mutex_unlock(&dedupDbMutex);
}

namespace {

constexpr const char FILE_PREFIX[] = "ZIMDEDUPDB_";
constexpr const char FILE_SUFFIX[] = ".DB";
// Between server and node in the file name; a node name never holds it.
constexpr char NAME_SEPARATOR = '#';

// Control record offsets.
constexpr unsigned CR_INIT = 0, CR_VERSION = 1, CR_MAXSIZE = 5, CR_NEXT = 13, CR_KEYLEN = 21,
                   CR_RECLEN = 23, CR_CREATED = 25, CR_RESET = 32, CR_ACCESS = 39;

// Record offsets.
constexpr unsigned RC_SEQ = 0, RC_TIME = 8, RC_SIZE = 12, RC_SHA1 = 16, RC_POOL = 36,
                   RC_RESERVED = 68;

void putBE(unsigned char *p, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * (width - 1 - i)));
}

uint64_t getBE(const unsigned char *p, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

void stampNow(unsigned char *field) {
    nfDate now;
    dateLocal(&now);
    memcpy(field, &now, sizeof now);
}

bool allZero(const unsigned char *p, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

void toDsDate(const unsigned char *field, dsDate_t *out) {
    nfDate d;
    memcpy(&d, field, sizeof d);
    dateNfdateToDsdate(&d, out);
}

const char *truth(uint32_t v) { return v ? "true" : "false"; }

void hexDigits(const unsigned char *bytes, unsigned n, char *out) {
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    out[2 * n] = '\0';
}

} // namespace

// ---------------------------------------------------------------------------
// Records

void DedupDBRecordWrite(const DedupDBEntryRecord_s *r, unsigned char *raw) {
    memset(raw, 0, DEDUPDB_RECORD_LEN);
    memcpy(raw + RC_SEQ, &r->sequence, 8);
    memcpy(raw + RC_TIME, &r->addTime, 4);
    memcpy(raw + RC_SIZE, &r->chunkSize, 4);
    memcpy(raw + RC_SHA1, r->sha1, DEDUPDB_SHA1_LEN);
    size_t n = strnlen(r->storagePoolName, DEDUPDB_POOL_LEN - 1);
    memcpy(raw + RC_POOL, r->storagePoolName, n);
    memcpy(raw + RC_RESERVED, &r->reserved, 4);
}

void DedupDBRecordRead(const unsigned char *raw, DedupDBEntryRecord_s *r) {
    memcpy(&r->sequence, raw + RC_SEQ, 8);
    memcpy(&r->addTime, raw + RC_TIME, 4);
    memcpy(&r->chunkSize, raw + RC_SIZE, 4);
    memcpy(r->sha1, raw + RC_SHA1, DEDUPDB_SHA1_LEN);
    memcpy(r->storagePoolName, raw + RC_POOL, DEDUPDB_POOL_LEN);
    r->storagePoolName[DEDUPDB_POOL_LEN - 1] = '\0'; // the file is not trusted
    memcpy(&r->reserved, raw + RC_RESERVED, 4);
}

// ---------------------------------------------------------------------------
// Life

DedupDB::DedupDB()
    : cacheObject(DEDUPDB_RECORD_LEN, DEDUPDB_KEY_LEN, DEDUPDB_ID, nullptr, 0), m_bHaveFileLock(0),
      m_bCacheDbOpen(0), m_bDbAccessError(0), m_lastRC(resultCode), m_entryCount(0),
      m_pDumpFile(nullptr), m_totalChunkSize(0) {
    m_pathFileName[0] = '\0';
    memset(m_controlRecord, 0, sizeof m_controlRecord);
    if (m_lastRC != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_DEDUPDB,
                     "DedupDB::DedupDB(): base cacheObject constructor returned %d.\n", m_lastRC);
}

DedupDB::~DedupDB() {
    // The control record is not written here: Close does that.
    if (m_bCacheDbOpen)
        dbClose();
    m_bCacheDbOpen = m_bHaveFileLock = 0;
}

bool DedupDB::haveLock(const char *operation) const {
    if (m_bHaveFileLock)
        return true;
    TRACE(TR_DEDUPDB, "%s No lock held\n", operation);
    return false;
}

uint64_t DedupDB::nextItem() const { return getBE(m_controlRecord + CR_NEXT, 8); }
uint64_t DedupDB::maxDBSize() const { return getBE(m_controlRecord + CR_MAXSIZE, 8); }

int DedupDB::writeControlRecord() {
    unsigned char data[CACHE_CTRL_DATA_LEN];
    memcpy(data, dbGetCtrlRec(), sizeof data);
    memcpy(data, m_controlRecord, DEDUPDB_CTRL_LEN);
    return dbSetCtrlRec(data, CACHE_CTRL_DATA_LEN);
}

int DedupDB::Initialize(const char *directory, const char *server, const char *node,
                        uint64_t limitMB) {
    uint64_t limit = limitMB * 1048576ULL;
    if (!directory || !server || !node) {
        TRACE(TR_DEDUPDB, "DedupDB::Initialize(): missing directory, server or node name.\n");
        return -1;
    }
    // The names become part of a file name: they must not lead elsewhere,
    // and the node must not hold the separator.
    if (strchr(server, '/') || strchr(node, '/') || strchr(node, NAME_SEPARATOR)) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_DEDUPDB,
                     "DedupDB::Initialize(): server '%s' or node '%s' cannot name a file.\n",
                     server, node);
        return -1;
    }
    size_t dirLen = strlen(directory);
    bool slash = dirLen > 0 && directory[dirLen - 1] == '/';
    char name[CACHE_NAME_LEN];
    int n = snprintf(name, sizeof name, "%s%s%s%s%c%s%s", directory, slash ? "" : "/", FILE_PREFIX,
                     server, NAME_SEPARATOR, node, FILE_SUFFIX);
    if (n < 0 || static_cast<size_t>(n) + sizeof ".Lock" > sizeof name) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_DEDUPDB,
                     "DedupDB::Initialize(): the database name is too long.\n");
        return -1;
    }
    TRACE(TR_DEDUPDB,
          "DedupDB::Initialize():\n  cache directory: %s\n  server         : %s\n  node           "
          ": %s\n\n",
          directory, server, node);

    if (m_bCacheDbOpen) {
        TRACE(TR_DEDUPDB, "DedupDB::Initialize() database already open\n");
    } else {
        memcpy(m_pathFileName, name, static_cast<size_t>(n) + 1);
        if (utBuildPath(directory) != 0) {
            TRACE(TR_DEDUPDB, "DedupDB::Initialize():  error creating cache dir path '%s' .\n",
                  directory);
            return -1;
        }
        if (!dbOpen(m_pathFileName, 0, 1)) {
            int rc = resultCode;
            if (rc == BT_RC_LEFT_OPEN) {
                TRACE(TR_DEDUPDB, "DedupDB::Initialize():  corrupt cache db detected, attempting "
                                  "to restart .\n");
                if (!dbRestart(1)) {
                    TRACE(TR_DEDUPDB, "DedupDB::Initialize(): dbRestart() failed, result code=%d.\n",
                          resultCode);
                    return -1;
                }
                rc = 0;
            } else if (rc == CACHE_RC_LOCKED || rc == CACHE_RC_LOCK_FILE) {
                TRACE(TR_DEDUPDB, "DedupDB::Initialize(): cache open failed, dbOpen(): error "
                                  "obtaining exclusive db lock .\n");
                trNlsLogPrintf(trSrcFile, __LINE__, TR_DEDUPDB, 7903);
            } else {
                TRACE(TR_DEDUPDB, "DedupDB::Initialize(): cache open failed, dbOpen(): result "
                                  "code=%d  .\n",
                      rc);
            }
            if (rc != 0) {
                TRACE(TR_DEDUPDB, "DedupDB::Initialize(): returning RC_UNSUCCESSFUL .\n");
                return -1;
            }
        }
        m_bCacheDbOpen = 1;
        m_bHaveFileLock = 1;
    }

    memcpy(m_controlRecord, dbGetCtrlRec(), DEDUPDB_CTRL_LEN);
    if (allZero(m_controlRecord + CR_CREATED, sizeof(nfDate))) {
        putBE(m_controlRecord + CR_VERSION, DEDUPDB_VERSION, 4);
        putBE(m_controlRecord + CR_KEYLEN, DEDUPDB_KEY_LEN, 2);
        putBE(m_controlRecord + CR_RECLEN, DEDUPDB_RECORD_LEN, 2);
        putBE(m_controlRecord + CR_NEXT, 0, 8);
        stampNow(m_controlRecord + CR_CREATED);
        memcpy(m_controlRecord + CR_RESET, m_controlRecord + CR_CREATED, sizeof(nfDate));
    } else if (maxDBSize() != limit) {
        char text[24];
        snprintf(text, sizeof text, "%" PRIu64, limit);
        TRACE(TR_DEDUPDB, "DedupDB::Initialize() changing ulMaxDBSize to %s\n", text);
        if (limit != 0 && static_cast<uint64_t>(GetDbSize()) > limit)
            Reset();
    }
    putBE(m_controlRecord + CR_MAXSIZE, limit, 8);
    stampNow(m_controlRecord + CR_ACCESS);
    m_bCacheDbOpen = 1;
    m_controlRecord[CR_INIT] = 1;
    writeControlRecord();
    char items[24];
    snprintf(items, sizeof items, "%" PRIu64, nextItem());
    TRACE(TR_DEDUPDB, "DedupDB::Initialize() opened cache, numItems = %s\n", items);
    return 0;
}

int DedupDB::Close() {
    if (!haveLock("DedupDB::Close()"))
        return -1;
    if (!m_bCacheDbOpen)
        return 0;
    TRACE(TR_DEDUPDB, "DedupDB::Close() closing database file\n");
    stampNow(m_controlRecord + CR_ACCESS);
    writeControlRecord();
    dbClose();
    m_bCacheDbOpen = m_bHaveFileLock = 0;
    return 0;
}

int DedupDB::Reset() {
    if (!haveLock("DedupDB::Reset()"))
        return -1;
    if (!dbRestart(1)) {
        int rc = resultCode;
        TRACE(TR_DEDUPDB, "DedupDB::Reset() Unable to reset database file >%s< errno %d \"%s\"\n",
              m_pathFileName, rc, strerror(rc));
        m_bCacheDbOpen = m_bHaveFileLock = 0;
        return -1;
    }
    m_bCacheDbOpen = m_bHaveFileLock = 1;
    m_entryCount = 0;
    m_totalChunkSize = 0;
    stampNow(m_controlRecord + CR_RESET);
    memcpy(m_controlRecord + CR_ACCESS, m_controlRecord + CR_RESET, sizeof(nfDate));
    putBE(m_controlRecord + CR_NEXT, 0, 8);
    writeControlRecord();
    TRACE(TR_DEDUPDB, "DedupDB::Reset() returning RC_OK\n");
    return 0;
}

int DedupDB::CheckDbSize() {
    if (!haveLock("DedupDB::CheckDbSize()"))
        return -1;
    uint64_t limit = maxDBSize();
    TRACE(TR_DEDUPDB, "DedupDB::CheckDbSize() ulMaxDBSize = %d %d\n",
          static_cast<int>(limit >> 32), static_cast<int>(limit & 0xFFFFFFFFu));
    if (limit == 0 || static_cast<uint64_t>(GetDbSize()) < limit)
        return 0;
    TRACE(TR_DEDUPDB, "DedupDB::CheckDbSize() DB file has reached its maximum size\n");
    int rc = Reset();
    if (rc == 0) {
        char *text = nullptr;
        nlMessage(&text, 7902);
        if (text) {
            LogMsg(text);
            VUD_FREE(text);
        }
    } else {
        TRACE(TR_DEDUPDB, "DedupDB::CheckDbSize() Reset() failed, rc = %d\n", rc);
    }
    return rc;
}

int DedupDB::Prune(uint32_t) {
    // The cache is only ever emptied whole (CheckDbSize).
    if (!haveLock("DedupDB::Prune()"))
        return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// Entries

char *DedupDB::FormatKey(const char *pool, const unsigned char *sha1, uint32_t size, char *out) {
    char hex[2 * DEDUPDB_SHA1_LEN + 1];
    hexDigits(sha1, DEDUPDB_SHA1_LEN, hex);
    snprintf(out, DEDUPDB_KEY_TEXT, "%s%s%u%s%s", hex, "::", size, "::", pool ? pool : "");
    return out;
}

void DedupDB::InitEntry(const char *pool, const unsigned char *sha1, uint32_t size,
                        DedupDBEntryRecord_s *out) {
    memset(out, 0, sizeof *out);
    out->sequence = 0;
    out->addTime = static_cast<uint32_t>(time(nullptr));
    out->chunkSize = size;
    memcpy(out->sha1, sha1, DEDUPDB_SHA1_LEN);
    if (pool)
        strncpy(out->storagePoolName, pool, DEDUPDB_POOL_LEN - 1);
    out->reserved = 0;
}

int DedupDB::QueryEntry(const char *pool, const unsigned char *sha1, uint32_t size) {
    if (!haveLock("DedupDB::QueryEntry()"))
        return 0;
    char key[DEDUPDB_KEY_TEXT];
    FormatKey(pool, sha1, size, key);
    return dbEntryExists(key) ? 1 : 0;
}

int DedupDB::QueryEntry(const DedupDBEntryRecord_s *r) {
    return QueryEntry(r->storagePoolName, r->sha1, r->chunkSize);
}

int DedupDB::SetEntry(const char *pool, const unsigned char *sha1, uint32_t size) {
    if (!haveLock("DedupDB::SetEntry()"))
        return -1;
    char key[DEDUPDB_KEY_TEXT];
    FormatKey(pool, sha1, size, key);
    TRACE(TR_DEDUPDB, "DedupDB::SetEntry() add new database entry\n");
    DedupDBEntryRecord_s record;
    InitEntry(pool, sha1, size, &record);
    uint64_t next = nextItem();
    record.sequence = next;
    putBE(m_controlRecord + CR_NEXT, next + 1, 8);
    unsigned char raw[DEDUPDB_RECORD_LEN];
    DedupDBRecordWrite(&record, raw);
    if (dbUpdEntry(key, raw) == 0) {
        if (TR_DEDUPDB)
            TraceEntry(&record);
        return 0;
    }
    int rc = resultCode;
    TRACE(TR_DEDUPDB,
          "DedupDB::SetEntry() error inserting/updating a DB record. key: %s rc %d errno %d %s\n",
          key, rc, rc, strerror(rc));
    if (Reset() != 0)
        return -1;
    return dbUpdEntry(key, raw);
}

int DedupDB::SetEntry(const DedupDBEntryRecord_s *r) {
    return SetEntry(r->storagePoolName, r->sha1, r->chunkSize);
}

int DedupDB::GetEntry(const char *key, DedupDBEntryRecord_s *out) {
    if (!haveLock("DedupDB::GetEntry()"))
        return -1;
    unsigned char *raw = dbQueryEntry(key);
    if (raw == CACHE_QUERY_ERROR)
        return resultCode ? resultCode : -1;
    if (!raw)
        return CACHE_RC_NOT_FOUND;
    DedupDBRecordRead(raw, out);
    return 0;
}

int DedupDB::DeleteEntry(const char *key) {
    if (!haveLock("DedupDB::DeleteEntry()"))
        return -1;
    return dbDelEntry(key);
}

void DedupDB::updateDedupDB(const DedupTxnChunkTable &table) {
    if (!haveLock("DedupDB::updateDedupDB()"))
        return;
    TRACE(TR_DEDUPDB, "%s: Number of m_txnChunkTable entries = %d\n", "DedupDB::updateDedupDB()",
          static_cast<int>(table.size()));
    for (const auto &entry : table)
        if (entry.second)
            SetEntry(entry.second);
}

int DedupDB::Iterate(DedupDBIterator_t callback) {
    if (!haveLock("DedupDB::Iterate()"))
        return -1;
    return dbQuery(callback, nullptr, this);
}

int DedupDB::TraceEntries() {
    if (!haveLock("DedupDB::TraceEntries()"))
        return -1;
    return Iterate(detailIterator);
}

// ---------------------------------------------------------------------------
// Iterators

int DedupDB::attributeIterator(const char *key, const unsigned char *record, void *data) {
    if (!key || !record || !data) {
        TRACE(TR_DEDUPDB,
              "DedupDBAttributeIterator() null key pKey 0x%p pRecord 0x%p pCallbackData 0x%p\n",
              static_cast<const void *>(key), static_cast<const void *>(record), data);
        return -1;
    }
    DedupDB *db = static_cast<DedupDB *>(data);
    DedupDBEntryRecord_s r;
    DedupDBRecordRead(record, &r);
    db->m_entryCount += 1;
    db->m_totalChunkSize += r.chunkSize;
    return 0;
}

int DedupDB::detailIterator(const char *key, const unsigned char *record, void *data) {
    if (!key || !record || !data) {
        TRACE(TR_DEDUPDB,
              "DedupDBDetailIterator() null key pKey 0x%p pRecord 0x%p pCallbackData 0x%p\n",
              static_cast<const void *>(key), static_cast<const void *>(record), data);
        return -1;
    }
    DedupDBEntryRecord_s r;
    DedupDBRecordRead(record, &r);
    TraceEntry(&r);
    return 0;
}

int DedupDB::dumpIterator(const char *key, const unsigned char *record, void *data) {
    DedupDB *db = static_cast<DedupDB *>(data);
    if (!key || !record || !db || !db->m_pDumpFile) {
        if (db && db->m_pDumpFile)
            fprintf(db->m_pDumpFile,
                    "DedupDBDumpIterator null key pKey 0x%p pRecord 0x%p pCallbackData 0x%p\n",
                    static_cast<const void *>(key), static_cast<const void *>(record), data);
        return -1;
    }
    DedupDBEntryRecord_s r;
    DedupDBRecordRead(record, &r);
    char text[1024];
    fputs(EntryToString(&r, text, sizeof text), db->m_pDumpFile);
    return 0;
}

// ---------------------------------------------------------------------------
// Attributes, text forms and the dump

int DedupDB::GetAttributes(DedupDBAttributes_s *out) {
    if (!haveLock("DedupDB::GetAttributes()"))
        return -1;
    memset(out, 0, sizeof *out);
    memcpy(out->pathFileName, m_pathFileName, sizeof out->pathFileName);
    out->bInitialized = m_controlRecord[CR_INIT];
    out->keyLength = static_cast<uint16_t>(getBE(m_controlRecord + CR_KEYLEN, 2));
    out->recordLength = static_cast<uint16_t>(getBE(m_controlRecord + CR_RECLEN, 2));
    out->maxDBSize = maxDBSize();
    toDsDate(m_controlRecord + CR_CREATED, &out->creationTime);
    toDsDate(m_controlRecord + CR_RESET, &out->resetTime);
    toDsDate(m_controlRecord + CR_ACCESS, &out->lastAccessTime);
    m_entryCount = 0;
    m_totalChunkSize = 0;
    int rc = Iterate(attributeIterator);
    if (rc == 0) {
        out->entryCount = m_entryCount;
        if (m_entryCount != 0)
            out->averageChunkSize = m_totalChunkSize / m_entryCount;
    }
    if (TR_DEDUPDB) {
        char text[2048];
        TRACE(TR_DEDUPDB, "%s", AttributesToString(out, text, sizeof text));
    }
    return rc;
}

char *DedupDB::EntryToString(const DedupDBEntryRecord_s *r, char *out, size_t size) {
    char key[DEDUPDB_KEY_TEXT], hex[2 * DEDUPDB_SHA1_LEN + 1], seq[24], when[32];
    FormatKey(r->storagePoolName, r->sha1, r->chunkSize, key);
    hexDigits(r->sha1, DEDUPDB_SHA1_LEN, hex);
    snprintf(seq, sizeof seq, "%" PRIu64, r->sequence);
    time_t t = static_cast<time_t>(r->addTime);
    struct tm tm;
    if (!localtime_r(&t, &tm) || strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", &tm) == 0)
        snprintf(when, sizeof when, "?\n");
    snprintf(out, size,
             "\n-------------------------------------------\n   Key             : %s\n   Sequence  "
             "      : %s\n   StoragePoolName : %s\n   ChunkSize       : %d\n   Add Time        : "
             "%s   Sha1Hex         : %s\n-------------------------------------------\n",
             key, seq, r->storagePoolName, static_cast<int>(r->chunkSize), when, hex);
    return out;
}

char *DedupDB::AttributesToString(const DedupDBAttributes_s *a, char *out, size_t size) {
    char maxSize[24], average[24];
    char created[2 * DATE_TEXT_SIZE], reset[2 * DATE_TEXT_SIZE], access[2 * DATE_TEXT_SIZE];
    snprintf(maxSize, sizeof maxSize, "%" PRIu64, a->maxDBSize);
    snprintf(average, sizeof average, "%" PRIu64, a->averageChunkSize);
    dateDsdateToString(&a->creationTime, created);
    dateDsdateToString(&a->resetTime, reset);
    dateDsdateToString(&a->lastAccessTime, access);
    snprintf(out, size,
             "\n-------------------------------------------\n   PathFileName     : %s\n   "
             "bInitialized     : %s\n   KeyLength        : %d\n   RecordLength     : %d\n   "
             "EntryCount       : %d\n   MaxDBSize        : %s\n   AverageChunkSize : %s\n   "
             "Creation Time    : %s\n   Reset Time       : %s\n   Last Access Time : "
             "%s\n-------------------------------------------\n",
             a->pathFileName, a->bInitialized == 1 ? "true" : "false", a->keyLength,
             a->recordLength, static_cast<int>(a->entryCount), maxSize, average, created, reset,
             access);
    return out;
}

void DedupDB::TraceEntry(const DedupDBEntryRecord_s *r) {
    char text[1024];
    TRACE(TR_DEDUPDB, "%s", EntryToString(r, text, sizeof text));
}

int DedupDB::Dump(const char *fileName) {
    if (!haveLock("DedupDB::Dump()"))
        return -1;
    if (!fileName || !*fileName) {
        TRACE(TR_DEDUPDB, "DedupDB::Dump() Null osDumpPathFileName\n");
        return -1;
    }
    m_pDumpFile = fopen(fileName, "w+");
    if (!m_pDumpFile) {
        TRACE(TR_DEDUPDB, "DedupDB::Dump() could not open dump file\n");
        return -1;
    }
    DedupDBAttributes_s attributes;
    GetAttributes(&attributes);
    char total[24], next[24];
    snprintf(total, sizeof total, "%" PRIu64, m_totalChunkSize);
    snprintf(next, sizeof next, "%" PRIu64, nextItem());
    FILE *f = m_pDumpFile;
    fprintf(f, "DedupDB object attributes -----------------------------\n");
    char line[64];
    snprintf(line, sizeof line, "m_pDumpFile 0x%p \n", static_cast<void *>(f));
    fputs(line, f);
    fprintf(f, "m_bHaveFileLock %s m_bCacheDbOpen %s m_bDbAccessError %s\n",
            truth(m_bHaveFileLock), truth(m_bCacheDbOpen), truth(m_bDbAccessError));
    fprintf(f, "TotalChunkSize    %s\n", total);
    fprintf(f, "m_lastRC %d m_controlRecord 0x%p\n", m_lastRC,
            static_cast<void *>(m_controlRecord));
    fprintf(f, "DedupDB control record -----------------------------\n");
    fprintf(f, "   uiVersion  %d\n", static_cast<int>(getBE(m_controlRecord + CR_VERSION, 4)));
    fprintf(f, "   ulNextItem %s\n", next);
    fprintf(f, "   reserved   %d\n", static_cast<int>(getBE(m_controlRecord + 46, 4)));
    char text[2048];
    fputs(AttributesToString(&attributes, text, sizeof text), f);
    fprintf(f, "DedupDB entry records -----------------------------\n");
    Iterate(dumpIterator);
    fprintf(f, "DedupDB end -----------------------------\n");
    fclose(f);
    m_pDumpFile = nullptr;
    return 0;
}
