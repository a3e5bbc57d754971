// Client-side deduplication: the data of one object at a time, in buffers of
// a fixed pool, is cut into content-defined chunks (rabin_chunker.h), each
// chunk gets its SHA-1 digest and is looked up, cheapest source first: the
// table of chunks handled in the current server transaction, the local chunk
// cache (DedupDBP, dedup_db.h), and last the server over a twin session.
// What the chunking emits, in stream order: one DataChunk per chunk, each
// buffer right after the last chunk that lies in it, and the FlushObj of the
// object last.  The sender sends a reference for a known chunk and the data
// of a new one.
//
// Queue objects (type code, name in traces):
//   0 "DATA_CHUNK" DataChunk   one chunk, in at most two pool buffers
//   1 "DATA_BUFFER" DataBuffer a pool buffer of file data
//   2 "FLUSH" FlushObj         the end of the current object
//   3 "SHUTDOWN" QueueObj      stops the worker thread (dedup_worker.h)
// They are allocated zero-filled from the guarded allocator and built in
// place (newQueueObj), destroyed and freed by deleteQueueObj; DataBuffers
// belong to the pool and are never freed by users.
//
// Tiers: each deduplicator keeps the server's three tiers itself and
// setRabinMask writes the chosen tier into its own control block, so two
// deduplicators of one process with different servers never see each
// other's parameters.  The chunker's process-wide tables are built once.
//
// Buffers: a buffer must hold at least the maximum chunk size of the tier in
// use (a chunk may lie in two buffers, never in three); bufferSize() gives
// that size after setRabinMask, and a data area grows when a later request
// asks for more.
//
// Transaction chunk table: copies of DedupDBEntryRecord_s keyed by bytes 16
// to 19 of the digest in host byte order; an entry matches only when digest,
// chunk size and storage pool name are all equal.  The owner stores it in
// the local cache after a commit (DedupDB::updateDedupDB) and keeps it, and
// empties it (clearTxnChunkList) after a transaction that did not commit.
#pragma once

#include <cstdint>
#include <new>
#include <pthread.h>

#include "foundation/guarded_memory.h"
#include "transforms/dedup_db.h"
#include "transforms/rabin_chunker.h"

struct Sess_o;
struct LinkedList_t;

enum : int {
    QO_DATA_CHUNK = 0,
    QO_DATA_BUFFER = 1,
    QO_FLUSH = 2,
    QO_SHUTDOWN = 3,
};

// Values of DataChunk::found.
enum : uint8_t {
    CHUNK_NEW = 0,    // "NO"
    CHUNK_TXN = 1,    // "TXN": in the transaction chunk table
    CHUNK_CACHE = 2,  // "CACHE": in the local chunk cache
    CHUNK_SERVER = 3, // "SERVER": the server holds it
};

constexpr int DEDUP_RC_CHUNKER = 6301;      // the chunker reported a failure
constexpr int DEDUP_RC_INCONSISTENT = 6302; // an inconsistent state
constexpr unsigned DEDUP_NUM_BUFFERS = 10;
constexpr unsigned DEDUP_POOL_NAME_LEN = 32; // with the terminating zero
constexpr unsigned DEDUP_DIGEST_LEN = 20;
// Room for a queue object's text form, its terminator included.
constexpr unsigned QUEUEOBJ_TEXT_SIZE = 2304;

class QueueObj {
public:
    explicit QueueObj(int type);
    virtual ~QueueObj();
    // Writes the text form into out (QUEUEOBJ_TEXT_SIZE bytes); returns out.
    virtual char *toString(char *out);
    int getType() const { return m_type; }
    static const char *typeName(int type);

protected:
    int m_type;
};

class DataBuffer : public QueueObj {
public:
    explicit DataBuffer(int slotHandle);
    ~DataBuffer() override;
    char *toString(char *out) override;
    // Copies at most 31 characters; null gives the empty name.
    void setStgPoolName(const char *name);

    char stgPoolName[DEDUP_POOL_NAME_LEN];
    int busy;         // 1 while handed out
    int sequence;     // the producer's running number within the object
    uint8_t *dataP;   // the data area, allocated on first use
    int bytesInBuff;  // valid bytes, set by the producer
    int handle;       // 1..10: slot number plus 1
    uint32_t capacity; // bytes of the data area
};

struct DataSegment {
    uint8_t *dataP = nullptr;
    uint32_t size = 0;
    DataBuffer *bufferP = nullptr;
};

class DataChunk : public QueueObj {
public:
    DataChunk(uint8_t *data, uint32_t length, DataBuffer *buffer);
    char *toString(char *out) override;
    // SHA-1 of part 1 followed by part 2: 0, 102, or the digest's code.
    int setDigest();
    // Adds the bytes as part 2: 0, or 6302 when part 2 is already set.
    int addData(uint8_t *data, uint32_t length, DataBuffer *buffer);
    void GetDigest(uint8_t out[DEDUP_DIGEST_LEN]) const;
    // 40 upper-case hexadecimal digits; out holds 41 bytes.
    char *GetDigestStr(char *out) const;
    uint32_t length() const { return part1.size + part2.size; }
    static const char *foundName(uint8_t found);

    DataSegment part1, part2;
    uint8_t found;
    uint8_t digest[DEDUP_DIGEST_LEN];
};

class FlushObj : public QueueObj {
public:
    explicit FlushObj(const char *pool);
    char stgPoolName[DEDUP_POOL_NAME_LEN];
};

// A queue object from the guarded allocator, zero-filled and built in place;
// null when there is no memory.
template <typename T, typename... Args> T *newQueueObj(Args... args) {
    void *p = VUD_CALLOC(1, sizeof(T));
    return p == nullptr ? nullptr : new (p) T(args...);
}
// Destroys and frees a queue object (null is ignored).
void deleteQueueObj(QueueObj *object);

// Once set, no new deduplicator is made in the process.
extern int bGDisableDeduplication;

class Dedup {
public:
    Dedup();
    virtual ~Dedup();
    Dedup(const Dedup &) = delete;
    Dedup &operator=(const Dedup &) = delete;

    // Appends the object at the end of the list: 0, or 109 for a null object.
    virtual int PostObj(QueueObj *object, LinkedList_t *list);

    // Makes the twin session of parent, reads the server's parameters from
    // parent and creates the pool: 0 or a return code.  The API anchor is
    // kept for the twin (null outside the API).
    int init(Sess_o *parent, void *apiAnchor);
    // Chooses the tier for the object about to be chunked: 0, or 2 before
    // init.
    int setRabinMask(uint64_t fileSize);
    // The buffer size the object needs: the maximum chunk size of the tier
    // chosen by setRabinMask.
    uint32_t bufferSize() const { return m_ctl.maxChunkSize; }

    // Hands out the free buffer of the lowest slot with a data area of at
    // least size bytes; waits while none is free.  0, 102, 6302.
    int getDataBuffer(DataBuffer **out, uint32_t size);
    // 0, or 6302 when the buffer is not the pool's buffer of its handle.
    int returnDataBuffer(DataBuffer *buffer);
    unsigned freeBuffers();

    // Chunks a DataBuffer or ends the object on a FlushObj; what it emits
    // goes to PostObj with the list.  0 or a return code.  A FlushObj that
    // a failure keeps from being emitted is destroyed.
    int createChunks(QueueObj *object, LinkedList_t *list);
    int flush(const char *pool, LinkedList_t *list);

    int SearchFor(const char *pool, DataChunk *chunk);
    // 0 when an equal entry is in the transaction chunk table, 2 otherwise.
    int FindEntry(const DedupDBEntryRecord_s *record) const;
    int InsertEntryIntoTxnChunkTable(const DedupDBEntryRecord_s *record);
    void clearTxnChunkList();
    const DedupTxnChunkTable &txnChunkTable() const { return m_txnChunkTable; }

    uint64_t totalChunks() const { return m_totalChunks; }
    uint64_t newChunks() const { return m_newChunks; }
    Sess_o *dedupSession() const { return m_dedupSessP; }

    // The server's parameters (tier 1, then tiers 2 and 3).
    uint64_t fpMask = 0;
    uint32_t minChunkSize = 0, maxChunkSize = 0;
    uint32_t minFileSize = 0;
    uint64_t maxDedupTxnSize = 0;
    uint64_t fpMaskT2 = 0;
    uint32_t minChunkSizeT2 = 0, maxChunkSizeT2 = 0;
    uint32_t tier2FileSizeMB = 0;
    uint64_t fpMaskT3 = 0;
    uint32_t minChunkSizeT3 = 0, maxChunkSizeT3 = 0;
    uint32_t tier3FileSizeMB = 0;

protected:
    int CreateDedupSession(void *apiAnchor);
    int createPool();
    void deletePool();
    int chunkBuffer(DataBuffer *buffer, LinkedList_t *list);
    int endObject(FlushObj *flushObj, LinkedList_t *list);
    int finishChunk(DataChunk *chunk, const char *pool);
    static uint32_t tableKey(const unsigned char *sha1);

    _FingerPrintCtlDesc m_ctl;
    bool m_initialised = false;
    Sess_o *parentSessP = nullptr;
    Sess_o *m_dedupSessP = nullptr;
    void *m_apiAnchor = nullptr;
    DataBuffer *m_dataBuffersP[DEDUP_NUM_BUFFERS] = {};
    uint32_t m_numBuffers = 0;
    int m_numFreeBuffers = 0;
    pthread_mutex_t m_poolMutex;
    pthread_cond_t m_poolCond;
    bool m_poolSync = false;
    DataChunk *m_dataRemainderP = nullptr;
    uint64_t m_totalChunks = 0;
    uint64_t m_newChunks = 0;
    DedupTxnChunkTable m_txnChunkTable;
};

// A deduplicator from the guarded allocator (zero-filled, built in place),
// and its end; null when there is no memory.
Dedup *newDedup();
void deleteDedup(Dedup *&dedup);
