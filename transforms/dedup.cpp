/*
 * Splits object data into variable-size chunks, digests them and finds out whether each is already
 * stored. init opens a second session and creates a fixed buffer pool; then setRabinMask starts an
 * object, filled buffers pass through createChunks, and flush ends it. A chunk still open at the
 * end of a buffer waits in m_dataRemainderP. Lookups go from the transaction table to the local
 * database and then the server. Chunks point into the buffers, so a buffer is posted after the
 * chunks that use it. A mutex guards the pool; the chunking state and transaction table have no
 * lock here.
 */
#include "transforms/dedup.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/linked_list.h"
#include "messages/instrumentation.h"
#include "messages/trace.h"
#include "platform/threads.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "transforms/dedup_parameters.h"
#include "transforms/message_digest.h"
#include "verbs/query_resp_verbs.h"

static const char trSrcFile[] = __FILE_NAME__;

int bGDisableDeduplication = 0;

namespace {

// Appends to a text form while the whole stays within its room.
void appendText(char *out, const char *part) {
    size_t have = strlen(out), add = strlen(part);
    // The strict comparison leaves room for the terminator. A part that does not fit is dropped
    // whole, not cut.
    if (have + add < QUEUEOBJ_TEXT_SIZE)
        memcpy(out + have, part, add + 1);
}

// The target must hold DEDUP_POOL_NAME_LEN bytes. A longer name is cut to leave room for the
// terminator, and null becomes an empty name.
void copyPoolName(char *to, const char *from) {
    if (from == nullptr)
        from = "";
    size_t n = strnlen(from, DEDUP_POOL_NAME_LEN - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

// The chunker's tables are the same for every deduplicator: built once.
std::once_flag rabinTablesOnce;

// The instrumentation sections of one lookup, closed on every way out.
struct Sections {
    Sections(categories a, categories b) : a_(a), b_(b) {
        instrObj.beginCategory(a_);
        instrObj.beginCategory(b_);
    }
    ~Sections() {
        // Closed in the reverse of the opening order, so the second section stays nested in the
        // first.
        instrObj.endCategory(b_);
        instrObj.endCategory(a_);
    }
    categories a_, b_;
};

} // namespace

// ---------------------------------------------------------------------------
// Queue objects

QueueObj::QueueObj(int type) : m_type(type) {
    TRACE(TR_DEDUPDETAIL, "QueueObj: %p allocated, type = %s\n", static_cast<void *>(this),
          typeName(type));
}

QueueObj::~QueueObj() {
    TRACE(TR_DEDUPDETAIL, "QueueObj: %p deallocating, type = %s\n", static_cast<void *>(this),
          typeName(m_type));
}

const char *QueueObj::typeName(int type) {
    switch (type) {
    case QO_DATA_CHUNK:
        return "DATA_CHUNK";
    case QO_DATA_BUFFER:
        return "DATA_BUFFER";
    case QO_FLUSH:
        return "FLUSH";
    case QO_SHUTDOWN:
        return "SHUTDOWN";
    default:
        return "UNKNOWN";
    }
}

char *QueueObj::toString(char *out) {
    out[0] = '\0';
    char part[256];
    snprintf(part, sizeof part, "  Address        = %p\n  Type           = %s\n",
             static_cast<void *>(this), typeName(m_type));
    appendText(out, part);
    return out;
}

// The destructor is called by hand because the memory goes back through VUD_FREE. An object passed
// here must come from the matching allocator, not from plain new or the stack.
void deleteQueueObj(QueueObj *object) {
    if (object == nullptr)
        return;
    object->~QueueObj();
    VUD_FREE(object);
}

// The handle is the pool slot plus one, so slot 0 has handle 1. No data area exists yet;
// getDataBuffer allocates it at the first use.
DataBuffer::DataBuffer(int slotHandle)
    : QueueObj(QO_DATA_BUFFER), busy(0), sequence(0), dataP(nullptr), bytesInBuff(0),
      handle(slotHandle), capacity(0) {
    stgPoolName[0] = '\0';
}

// The buffer owns its data area, so chunks that point into it must not be read after this.
DataBuffer::~DataBuffer() {
    if (dataP != nullptr)
        VUD_FREE(dataP);
    dataP = nullptr;
}

void DataBuffer::setStgPoolName(const char *name) {
    copyPoolName(stgPoolName, name);
}

char *DataBuffer::toString(char *out) {
    QueueObj::toString(out);
    char part[512];
    snprintf(part, sizeof part,
             "  =====================\n  dataP          = %p\n  handle         = %d\n"
             "  busy           = %d\n  stgPoolName    = %s\n  bytesInBuff    = %d\n"
             "  sequence       = %d",
             static_cast<void *>(dataP), handle, busy, stgPoolName, bytesInBuff, sequence);
    appendText(out, part);
    return out;
}

// Stores the pointer and length without copying the data, so the buffer must stay unchanged for as
// long as the chunk's bytes are needed. The digest is zero until setDigest succeeds.
DataChunk::DataChunk(uint8_t *data, uint32_t length, DataBuffer *buffer)
    : QueueObj(QO_DATA_CHUNK), found(CHUNK_NEW) {
    part1.dataP = data;
    part1.size = length;
    part1.bufferP = buffer;
    memset(digest, 0, sizeof digest);
}

const char *DataChunk::foundName(uint8_t found) {
    switch (found) {
    case CHUNK_NEW:
        return "NO";
    case CHUNK_TXN:
        return "TXN";
    case CHUNK_CACHE:
        return "CACHE";
    case CHUNK_SERVER:
        return "SERVER";
    default:
        return "UNKNOWN";
    }
}

char *DataChunk::toString(char *out) {
    QueueObj::toString(out);
    // Either part may have no buffer, so both helpers test bufferP before they read through it.
    auto area = [](const DataSegment &s) {
        return static_cast<void *>(s.bufferP != nullptr ? s.bufferP->dataP : nullptr);
    };
    auto handleOf = [](const DataSegment &s) { return s.bufferP != nullptr ? s.bufferP->handle : 0; };
    char part[1024];
    snprintf(part, sizeof part,
             "  =====================\n  buf1P          = %p\n  handle1        = %d\n"
             "  data1P         = %p\n  size1          = %d\n  =====================\n"
             "  buf2P          = %p\n  handle2        = %d\n  data2P         = %p\n"
             "  size2          = %d\n  =====================\n  totalSize      = %d\n"
             "  =====================\n  found          = %s",
             area(part1), handleOf(part1), static_cast<void *>(part1.dataP), int(part1.size),
             area(part2), handleOf(part2), static_cast<void *>(part2.dataP), int(part2.size),
             int(length()), foundName(found));
    appendText(out, part);
    return out;
}

// Adds the continuation of a chunk that began in an earlier buffer. It works once per chunk, which
// limits a chunk to two buffers; a further call changes nothing and returns DEDUP_RC_INCONSISTENT.
int DataChunk::addData(uint8_t *data, uint32_t length, DataBuffer *buffer) {
    if (part2.bufferP != nullptr || part2.size != 0) {
        TRACE(TR_DEDUPDETAIL, "cannot add any data - the second part is full\n");
        return DEDUP_RC_INCONSISTENT;
    }
    part2.dataP = data;
    part2.size = length;
    part2.bufferP = buffer;
    return 0;
}

int DataChunk::setDigest() {
    static const char fn[] = "DataChunk::setDigest()";
    int rc = 0;
    void *mem = VUD_CALLOC(1, sizeof(Digest));
    if (mem == nullptr)
        return 102;
    // The constructor reports its result through rc, so the object must be destroyed at the end
    // even when it turned out unusable.
    Digest *d = new (mem) Digest(CRYPTO_DIGEST_SHA1, rc);
    if (rc != 0) {
        TRACE(TR_DEDUP, "%s: could not create a new digest, rc = %d\n", fn, rc);
    } else if ((rc = d->DigestInit()) != 0) {
        TRACE(TR_DEDUP, "%s: could not initialize a new digest context, rc = %d\n", fn, rc);
    } else {
        TRACE(TR_DEDUPDETAIL, "%s: digesting the first part of the chunk\n", fn);
        // Both parts go into one running SHA-1. Equal chunk contents therefore get equal digests,
        // wherever the buffer boundary fell.
        rc = d->DigestData(part1.dataP, part1.size);
        if (rc == 0 && part2.size != 0)
            rc = d->DigestData(part2.dataP, part2.size);
        if (rc != 0)
            TRACE(TR_DEDUP, "%s: DigestData failed, rc = %d\n", fn, rc);
        else if ((rc = d->DigestFinal(digest)) != 0)
            TRACE(TR_DEDUP, "Failure %d generating digest for buffer", rc);
    }
    d->~Digest();
    VUD_FREE(mem);
    return rc;
}

void DataChunk::GetDigest(uint8_t out[DEDUP_DIGEST_LEN]) const {
    memcpy(out, digest, DEDUP_DIGEST_LEN);
}

// The caller's text needs 2 * DEDUP_DIGEST_LEN + 1 bytes. Each byte gives its high half first:
// 0x3F becomes "3F".
char *DataChunk::GetDigestStr(char *out) const {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < DEDUP_DIGEST_LEN; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[2 * DEDUP_DIGEST_LEN] = '\0';
    return out;
}

FlushObj::FlushObj(const char *pool) : QueueObj(QO_FLUSH) {
    copyPoolName(stgPoolName, pool);
}

// ---------------------------------------------------------------------------
// The deduplicator

Dedup *newDedup() {
    void *p = VUD_CALLOC(1, sizeof(Dedup));
    return p == nullptr ? nullptr : new (p) Dedup();
}

// Takes the pointer by reference and sets it to null, so a repeated call with the same variable
// does nothing. It is the counterpart of newDedup, whose memory comes from VUD_CALLOC.
void deleteDedup(Dedup *&dedup) {
    if (dedup == nullptr)
        return;
    dedup->~Dedup();
    VUD_FREE(dedup);
    dedup = nullptr;
}

Dedup::Dedup() {
    memset(&m_ctl, 0, sizeof m_ctl);
}

Dedup::~Dedup() {
    clearTxnChunkList();
    // The remainder points into pool buffers, so it goes before deletePool frees them.
    deleteQueueObj(m_dataRemainderP);
    m_dataRemainderP = nullptr;
    if (m_dedupSessP != nullptr) {
        m_dedupSessP->sessClose();
        delete_SessionObject(m_dedupSessP);
    }
    deletePool();
}

int Dedup::PostObj(QueueObj *object, LinkedList_t *list) {
    if (object == nullptr)
        return 109;
    if (list != nullptr)
        list->InsertAtBottom(list, object);
    return 0;
}

// The session comes first, and its failure ends the call before the parameters or the pool are
// touched. The tier 1 values go to the plain members, the others to the T2 and T3 members, from
// which setRabinMask later picks.
int Dedup::init(Sess_o *parent, void *apiAnchor) {
    static const char fn[] = "Dedup::init()";
    if (parent == nullptr)
        return 109;
    parentSessP = parent;
    int rc = CreateDedupSession(apiAnchor);
    if (rc != 0) {
        TRACE(TR_DEDUP, "%s: failed, rc = %d\n", fn, rc);
        return rc;
    }
    DedupParams p;
    p.init(parent);
    fpMask = p.rabinMask;
    minChunkSize = p.minChunkSize;
    maxChunkSize = p.maxChunkSize;
    minFileSize = p.minFileSize;
    maxDedupTxnSize = p.maxTxnSize;
    fpMaskT2 = p.tier2.rabinMask;
    minChunkSizeT2 = p.tier2.minChunkSize;
    maxChunkSizeT2 = p.tier2.maxChunkSize;
    tier2FileSizeMB = p.tier2.fileSizeMB;
    fpMaskT3 = p.tier3.rabinMask;
    minChunkSizeT3 = p.tier3.minChunkSize;
    maxChunkSizeT3 = p.tier3.maxChunkSize;
    tier3FileSizeMB = p.tier3.fileSizeMB;
    TRACE(TR_DEDUP,
          "%s: Received the deduplication parameters from the server:\n"
          "  rabinMask %llx, minChunkSize %u, maxChunkSize %u, minFileSize %u, maxDedupTxnSize "
          "%llu\n  tier 2 from %u MB: rabinMask %llx, minChunkSize %u, maxChunkSize %u\n"
          "  tier 3 from %u MB: rabinMask %llx, minChunkSize %u, maxChunkSize %u\n",
          fn, static_cast<unsigned long long>(fpMask), minChunkSize, maxChunkSize, minFileSize,
          static_cast<unsigned long long>(maxDedupTxnSize), tier2FileSizeMB,
          static_cast<unsigned long long>(fpMaskT2), minChunkSizeT2, maxChunkSizeT2,
          tier3FileSizeMB, static_cast<unsigned long long>(fpMaskT3), minChunkSizeT3,
          maxChunkSizeT3);

    // The tables of the chunker are built once per process; the tiers stay
    // with this deduplicator (setRabinMask).
    std::call_once(rabinTablesOnce, [this] { RabinInit(fpMask, minChunkSize, maxChunkSize); });
    RabinReset(&m_ctl);
    // Set after the reset, as in setRabinMask, so that the tier 1 values hold whatever the reset
    // leaves in these fields. They are needed here because RabinInit runs for just the first
    // deduplicator in the process.
    m_ctl.fpMask = fpMask;
    m_ctl.minChunkSize = minChunkSize;
    m_ctl.maxChunkSize = maxChunkSize;

    // A pool left by an earlier init is kept, along with any buffers that are in use.
    if (m_numBuffers == 0 && (rc = createPool()) != 0)
        return rc;
    deleteQueueObj(m_dataRemainderP);
    m_dataRemainderP = nullptr;
    m_totalChunks = m_newChunks = 0;
    m_initialised = true;
    return 0;
}

// Opens a separate session for the lookups with the parent's clone data and some of its settings.
// m_dedupSessP is assigned only after CheckSession succeeds, so a failed attempt deletes its
// session here and leaves the member as it was.
int Dedup::CreateDedupSession(void *apiAnchor) {
    static const char fn[] = "Dedup::CreateDedupSession()";
    sessCloneData *clone = parentSessP->sessExtractCloneData();
    if (clone == nullptr)
        return 102;
    Sess_o *s = new_SessionObject(parentSessP->options, 1);
    if (s == nullptr) {
        // The clone data carries a password, which is wiped before the memory is released, here
        // and on the normal path.
        sessClearCloneDataPwd(clone);
        VUD_FREE(clone);
        return 102;
    }
    s->sessCopyCloneData(clone);
    sessClearCloneDataPwd(clone);
    VUD_FREE(clone);

    s->sessSetBool(58, 1);
    s->sessSetUint8(19, 4);
    s->sessSetString(7, parentSessP->sessGetString(7));
    s->sessSetString(8, parentSessP->sessGetString(8));
    s->sessSetString(5, parentSessP->sessGetString(5));
    m_apiAnchor = apiAnchor;
    s->sessSetBool(52, 1);
    s->sessSetBool(111, 1);
    uint32_t affinity = parentSessP->sessGetUint32(95);
    // The new session must carry the parent's affinity value. Without one the attempt ends before
    // CheckSession is called.
    if (affinity == 0) {
        TRACE(TR_DEDUP, "%s: parentAffinityID == 0,  rc %d\n", fn, DEDUP_RC_INCONSISTENT);
        delete_SessionObject(s);
        return DEDUP_RC_INCONSISTENT;
    }
    s->sessSetUint32(95, affinity);
    TRACE(TR_DEDUP, "Dedup::CreateDedupSession(): Session owner %s, sess node %s machine name %s\n",
          s->sessGetString(8), s->sessGetString(5), s->sessGetString(7));
    int rc = CheckSession(s, SESS_NO_POLICY);
    if (rc != 0) {
        TRACE(TR_DEDUP, "%s: Return from CheckSession %d\n", fn, rc);
        delete_SessionObject(s);
        return rc;
    }
    m_dedupSessP = s;
    return 0;
}

// Call this between objects, before the first buffer of the new one: it drops an open remainder
// and resets the chunker. After that, sizes below the tier 2 limit use tier 1, and those from the
// tier 3 limit up use tier 3.
int Dedup::setRabinMask(uint64_t fileSize) {
    if (memcmp(m_ctl.magic, RABIN_MAGIC, RABIN_MAGIC_SIZE) != 0) {
        TRACE(TR_FPDETAIL1, "Control block at %p not initialized\n", static_cast<void *>(&m_ctl));
        return RABIN_RC_NOT_INITIALIZED;
    }
    // A new object: nothing of an object whose chunking failed carries over.
    RabinReset(&m_ctl);
    deleteQueueObj(m_dataRemainderP);
    m_dataRemainderP = nullptr;
    // The same choice as RabinSetMask, from this deduplicator's own tiers.
    if (fileSize < uint64_t(tier2FileSizeMB) * 1048576u) {
        TRACE(TR_FPDETAIL1, "Using Tier 1 for file of size %llu\n",
              static_cast<unsigned long long>(fileSize));
        m_ctl.fpMask = fpMask;
        m_ctl.minChunkSize = minChunkSize;
        m_ctl.maxChunkSize = maxChunkSize;
    } else if (fileSize >= uint64_t(tier3FileSizeMB) * 1048576u) {
        TRACE(TR_FPDETAIL1, "Using Tier 3 for file of size %llu\n",
              static_cast<unsigned long long>(fileSize));
        m_ctl.fpMask = fpMaskT3;
        m_ctl.minChunkSize = minChunkSizeT3;
        m_ctl.maxChunkSize = maxChunkSizeT3;
    } else {
        TRACE(TR_FPDETAIL1, "Using Tier 2 for file of size %llu\n",
              static_cast<unsigned long long>(fileSize));
        m_ctl.fpMask = fpMaskT2;
        m_ctl.minChunkSize = minChunkSizeT2;
        m_ctl.maxChunkSize = maxChunkSizeT2;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The buffer pool

int Dedup::createPool() {
    static const char fn[] = "Dedup::createPool()";
    int rc = psMutexInit(&m_poolMutex, nullptr, "dedup buffer pool");
    if (rc != 0) {
        TRACE(TR_DEDUP, "%s: psMutexInit failed, rc = %d\n", fn, rc);
        return rc;
    }
    rc = psCreateCondition(&m_poolCond);
    if (rc != 0) {
        TRACE(TR_DEDUP, "%s: psCreateCondition failed, rc = %d\n", fn, rc);
        // m_poolSync is still false, so deletePool would skip the mutex; it has to be destroyed
        // here.
        psMutexDestroy(&m_poolMutex);
        return rc;
    }
    // Set before the buffers are made, so that deletePool also cleans up a pool that was only
    // partly filled.
    m_poolSync = true;
    for (unsigned i = 0; i < DEDUP_NUM_BUFFERS; ++i) {
        m_dataBuffersP[i] = newQueueObj<DataBuffer>(int(i + 1));
        if (m_dataBuffersP[i] == nullptr)
            return 102;
    }
    // Set last, because the other pool methods take zero to mean that there is no usable pool.
    m_numBuffers = DEDUP_NUM_BUFFERS;
    m_numFreeBuffers = int(DEDUP_NUM_BUFFERS);
    return 0;
}

// Frees the buffers without looking at busy. No thread may still hold a buffer or wait for one,
// and no chunk that points into a buffer may be read afterwards.
void Dedup::deletePool() {
    static const char fn[] = "Dedup::deletePool()";
    if (!m_poolSync)
        return;
    for (unsigned i = 0; i < DEDUP_NUM_BUFFERS; ++i) {
        DataBuffer *b = m_dataBuffersP[i];
        if (b != nullptr && b->handle >= 1 && b->handle <= int(DEDUP_NUM_BUFFERS))
            deleteQueueObj(b);
        else
            TRACE(TR_DEDUP, "%s: ERROR m_dataBuffersP[%u] is NULL\n", fn, i);
        m_dataBuffersP[i] = nullptr;
    }
    psMutexDestroy(&m_poolMutex);
    psDestroyCondition(&m_poolCond);
    m_poolSync = false;
    m_numBuffers = 0;
}

// Hands out a free buffer with room for at least size bytes and blocks while there is none.
// m_numFreeBuffers and the busy marks change together under the mutex, so the count matches the
// buffers that are not busy. The caller gives the buffer back with returnDataBuffer.
int Dedup::getDataBuffer(DataBuffer **out, uint32_t size) {
    static const char fn[] = "Dedup::getDataBuffer()";
    *out = nullptr;
    if (m_numBuffers == 0)
        return DEDUP_RC_INCONSISTENT;
    psMutexLock(&m_poolMutex, 1);
    // The count is tested again after each wakeup, since another thread may have taken the
    // returned buffer first.
    while (m_numFreeBuffers == 0) {
        TRACE(TR_DEDUPDETAIL, "%s:  in cond wait : numFreeBlocks=%u\n", fn,
              unsigned(m_numFreeBuffers));
        psWaitCondition(&m_poolCond, &m_poolMutex);
    }
    int rc = DEDUP_RC_INCONSISTENT;
    DataBuffer *b = nullptr;
    for (unsigned i = 0; i < m_numBuffers && b == nullptr; ++i)
        if (m_dataBuffersP[i] != nullptr && !m_dataBuffersP[i]->busy)
            b = m_dataBuffersP[i];
    if (b == nullptr) {
        TRACE(TR_DEDUP, "%s: no free handles found \n", fn);
    } else {
        // The area grows for a tier with larger chunks than it was made for.
        if (b->dataP == nullptr || b->capacity < size) {
            // The new area is obtained before the old one is freed, so a failed allocation leaves
            // the buffer free and intact. The old contents are not copied, as a free buffer holds
            // no live data. A zero size asks for one byte because malloc(0) may return null.
            uint8_t *area = static_cast<uint8_t *>(VUD_MALLOC(size == 0 ? 1 : size));
            if (area == nullptr) {
                psMutexUnlock(&m_poolMutex);
                return 102;
            }
            if (b->dataP != nullptr)
                VUD_FREE(b->dataP);
            b->dataP = area;
            b->capacity = size;
        }
        // Marked busy only now, when nothing can fail any more. The fields of the previous use are
        // cleared, but the area is kept, so a later request that fits needs no allocation.
        b->busy = 1;
        b->bytesInBuff = 0;
        b->sequence = 0;
        b->stgPoolName[0] = '\0';
        --m_numFreeBuffers;
        *out = b;
        rc = 0;
    }
    psMutexUnlock(&m_poolMutex);
    return rc;
}

int Dedup::returnDataBuffer(DataBuffer *buffer) {
    static const char fn[] = "Dedup::returnDataBuffer()";
    if (buffer == nullptr || m_numBuffers == 0)
        return DEDUP_RC_INCONSISTENT;
    psMutexLock(&m_poolMutex, 1);
    int h = buffer->handle;
    int rc = 0;
    // The handle must lead back to this very pointer. Handle 3, for example, must find the buffer
    // in slot 2; a buffer of another deduplicator fails the test even if its handle is in range.
    if (h < 1 || h > int(m_numBuffers) || m_dataBuffersP[h - 1] != buffer) {
        TRACE(TR_DEDUP, "%s: unexpected error input %p not equal block %p for handle %d\n", fn,
              static_cast<void *>(buffer),
              static_cast<void *>(h >= 1 && h <= int(m_numBuffers) ? m_dataBuffersP[h - 1]
                                                                   : nullptr),
              h);
        rc = DEDUP_RC_INCONSISTENT;
    } else if (buffer->busy) {
        buffer->busy = 0;
        ++m_numFreeBuffers;
        psSignalCondition(&m_poolCond);
    }
    psMutexUnlock(&m_poolMutex);
    return rc;
}

// The result is a snapshot: other threads may take or return buffers as soon as the mutex is
// released.
unsigned Dedup::freeBuffers() {
    if (m_numBuffers == 0)
        return 0;
    psMutexLock(&m_poolMutex, 1);
    unsigned n = unsigned(m_numFreeBuffers);
    psMutexUnlock(&m_poolMutex);
    return n;
}

// ---------------------------------------------------------------------------
// Chunking

int Dedup::createChunks(QueueObj *object, LinkedList_t *list) {
    if (object != nullptr && object->getType() == QO_DATA_BUFFER)
        return chunkBuffer(static_cast<DataBuffer *>(object), list);
    if (object != nullptr && object->getType() == QO_FLUSH)
        return endObject(static_cast<FlushObj *>(object), list);
    TRACE(TR_DEDUPDETAIL, "Dedup::createChunks(): unexpected object\n");
    return DEDUP_RC_INCONSISTENT;
}

int Dedup::flush(const char *pool, LinkedList_t *list) {
    FlushObj *f = newQueueObj<FlushObj>(pool);
    if (f == nullptr)
        return 102;
    // The flush object needs no cleanup here: endObject either posts it or deletes it.
    return createChunks(f, list);
}

// Digest and lookup of a finished chunk; the chunk is destroyed on failure.
int Dedup::finishChunk(DataChunk *chunk, const char *pool) {
    // The digest has to come first, because SearchFor builds its key from it. After a non-zero
    // result the caller must not touch the chunk again.
    int rc = chunk->setDigest();
    if (rc == 0)
        rc = SearchFor(pool, chunk);
    if (rc != 0)
        deleteQueueObj(chunk);
    return rc;
}

// Cuts one buffer at the positions the chunker finds. Say a buffer of 1000 bytes has cuts that
// give chunks of 400 and 500 bytes: the last 100 become the remainder. If the next buffer has its
// first cut at 300, those 300 bytes join them in a chunk of 400, which is posted before the first
// buffer.
int Dedup::chunkBuffer(DataBuffer *buffer, LinkedList_t *list) {
    static const char fn[] = "Dedup::createChunks()";
    uint8_t *cur = buffer->dataP;
    int left = buffer->bytesInBuff;
    unsigned chunks = 0;
    while (left > 0) {
        int found = 0, offset = 0;
        int rc = RabinLocateFP(&m_ctl, cur, left, &found, &offset);
        // Too few bytes for a decision is no failure: they are treated like data without a cut and
        // go into the remainder.
        if (rc == RABIN_RC_TOO_SMALL) {
            TRACE(TR_DEDUPDETAIL, "%s: Resetting TOO_SMALL error, bytesLeft: %d\n", fn, left);
            found = 0;
        } else if (rc != 0) {
            return DEDUP_RC_CHUNKER;
        }
        int k;
        if (found) {
            // The offset counts from cur, not from the start of the buffer, so it is also the
            // number of bytes this chunk takes here.
            k = offset;
            DataChunk *chunk;
            DataBuffer *finished = nullptr;
            if (m_dataRemainderP != nullptr) {
                chunk = m_dataRemainderP;
                // Cleared before the steps that can fail, so that the chunk has one owner and is
                // not deleted a second time by the destructor.
                m_dataRemainderP = nullptr;
                if (chunk->part1.bufferP == nullptr ||
                    (rc = chunk->addData(cur, uint32_t(k), buffer)) != 0) {
                    deleteQueueObj(chunk);
                    return DEDUP_RC_INCONSISTENT;
                }
                // The chunk ends in the current buffer, so nothing later needs the first one. The
                // pointer is fetched now because the chunk is handed over before the buffer is
                // posted.
                finished = chunk->part1.bufferP;
            } else {
                chunk = newQueueObj<DataChunk>(cur, uint32_t(k), buffer);
                if (chunk == nullptr)
                    return 102;
            }
            // A chunk that spans two buffers is looked up under the pool name of the buffer in
            // which it ends.
            if ((rc = finishChunk(chunk, buffer->stgPoolName)) != 0)
                return rc;
            if ((rc = PostObj(chunk, list)) != 0) {
                deleteQueueObj(chunk);
                return rc;
            }
            ++chunks;
            // The search for the next chunk starts afresh after a cut. Without a cut there is no
            // reset, so the search goes on across the buffer boundary.
            RabinReset(&m_ctl);
            if (finished != nullptr && (rc = PostObj(finished, list)) != 0)
                return rc;
        } else {
            k = left;
            // No cut was found, so the whole rest is kept and the loop ends. A remainder that
            // began in the previous buffer can take this one as its second part; if no cut comes
            // here either, the following buffer fails.
            if (m_dataRemainderP != nullptr) {
                if ((rc = m_dataRemainderP->addData(cur, uint32_t(k), buffer)) != 0) {
                    // A chunk that would need a third buffer.
                    deleteQueueObj(m_dataRemainderP);
                    m_dataRemainderP = nullptr;
                    return rc;
                }
            } else {
                TRACE(TR_DEDUPDETAIL, "%s: Creating remainder chunk\n", fn);
                m_dataRemainderP = newQueueObj<DataChunk>(cur, uint32_t(k), buffer);
                if (m_dataRemainderP == nullptr)
                    return 102;
            }
        }
        cur += k;
        left -= k;
    }
    // An open remainder may still point into this buffer. In that case the buffer is posted later,
    // after the chunk, by the next cut or by endObject.
    if (m_dataRemainderP == nullptr) {
        int rc = PostObj(buffer, list);
        if (rc != 0)
            return rc;
    }
    TRACE(TR_DEDUPDETAIL,
          "%s: Finished processing dataBufferP = %p, num chunks = %u, total num chunks %u %u, "
          "total new chunks %u %u\n",
          fn, static_cast<void *>(buffer), chunks, unsigned(m_totalChunks >> 32),
          unsigned(m_totalChunks), unsigned(m_newChunks >> 32), unsigned(m_newChunks));
    return 0;
}

// Closes the last chunk of an object, which ends where the data ends and not at a cut. The list
// receives the chunk, its one or two buffers and then the flush object, so a reader that goes in
// order meets the flush after the data.
int Dedup::endObject(FlushObj *flushObj, LinkedList_t *list) {
    RabinReset(&m_ctl);
    int rc = 0;
    if (m_dataRemainderP != nullptr) {
        DataChunk *chunk = m_dataRemainderP;
        m_dataRemainderP = nullptr;
        DataBuffer *first = chunk->part1.bufferP;
        DataBuffer *second = chunk->part2.bufferP;
        if (first == nullptr) {
            deleteQueueObj(chunk);
            rc = DEDUP_RC_INCONSISTENT;
        } else if ((rc = finishChunk(chunk, flushObj->stgPoolName)) == 0) {
            if ((rc = PostObj(chunk, list)) != 0)
                deleteQueueObj(chunk);
            else if ((rc = PostObj(first, list)) == 0 && second != nullptr)
                rc = PostObj(second, list);
        }
    }
    if (rc == 0)
        rc = PostObj(flushObj, list);
    if (rc != 0)
        deleteQueueObj(flushObj);
    return rc;
}

// ---------------------------------------------------------------------------
// Lookups and the transaction chunk table

uint32_t Dedup::tableKey(const unsigned char *sha1) {
    uint32_t key;
    memcpy(&key, sha1 + 16, sizeof key);
    return key;
}

// Asks the nearest source first and stops at the first hit, leaving the answer in chunk->found. If
// no source knows the chunk, found keeps the CHUNK_NEW set by the constructor and m_newChunks goes
// up.
int Dedup::SearchFor(const char *pool, DataChunk *chunk) {
    static const char fn[] = "Dedup::SearchFor()";
    DedupDBEntryRecord_s record;
    char key[DEDUPDB_KEY_TEXT];
    DedupDB::InitEntry(pool, chunk->digest, chunk->length(), &record);
    DedupDB::FormatKey(pool, chunk->digest, chunk->length(), key);
    TRACE(TR_DEDUPDETAIL, "Dedup::SearchFor(): looking for %s\n", key);
    ++m_totalChunks;

    // FindEntry returns 0 for a match. A chunk repeated within the transaction is settled here,
    // without the database or the server.
    if (!m_txnChunkTable.empty() && FindEntry(&record) == 0) {
        chunk->found = CHUNK_TXN;
        return 0;
    }
    int rc;
    int known = 0;
    // The lock covers both the pointer test and the query. It is released before the server is
    // asked, so other users of the database do not wait for the network; haveDb carries the
    // decision past the unlock.
    dedupDbLock();
    const bool haveDb = DedupDBP != nullptr;
    if (haveDb) {
        Sections s(instrQueryDedupCache, instrAPIQueryDedupCache);
        known = DedupDBP->QueryEntry(&record);
    }
    dedupDbUnlock();
    if (haveDb) {
        if (known == 1) {
            TRACE(TR_DEDUPDETAIL, "%s: Located dedup Database Record:\n", fn);
            DedupDB::TraceEntry(&record);
            chunk->found = CHUNK_CACHE;
            return 0;
        }
        // With a database the chunk enters the transaction table here; without one it does so at
        // the end, after the server's answer. The two conditions exclude each other, so one lookup
        // adds at most one entry.
        if ((rc = InsertEntryIntoTxnChunkTable(&record)) != 0)
            return rc;
    }
    if (m_dedupSessP == nullptr)
        return DEDUP_RC_INCONSISTENT;
    {
        Sections s(instrQueryServerDedup, instrAPIQueryServerDedup);
        rc = cuDedupChunkQry(m_dedupSessP, chunk->digest, DEDUP_DIGEST_LEN, chunk->length(), pool);
        if (rc != 0) {
            TRACE(TR_DEDUP, "%s: cuDedupChunkQry failed, rc = %d\n", fn, rc);
            return rc;
        }
        uint8_t answer[DEDUP_DIGEST_LEN];
        uint32_t length = 0;
        uint8_t serverHas = 0;
        // Reads the answer to the query just sent on the same session, so the two calls must stay
        // paired and in this order.
        rc = cuGetDedupChunkQryResp(m_dedupSessP, answer, DEDUP_DIGEST_LEN, &length, &serverHas);
        if (rc != 0) {
            TRACE(TR_DEDUP, "%s: cuGetDedupChunkQryResp failed, rc = %d\n", fn, rc);
            return rc;
        }
        if (serverHas) {
            TRACE(TR_DEDUPDETAIL, "%s: We found the dedup chunk on server.\n", fn);
            chunk->found = CHUNK_SERVER;
        } else {
            ++m_newChunks;
        }
    }
    if (!haveDb && (rc = InsertEntryIntoTxnChunkTable(&record)) != 0)
        return rc;
    return 0;
}

// Returns 0 for a match and 2 for none. Digest, size and pool name must all agree, so the same
// data in two pools counts as two different chunks.
int Dedup::FindEntry(const DedupDBEntryRecord_s *record) const {
    auto range = m_txnChunkTable.equal_range(tableKey(record->sha1));
    for (auto it = range.first; it != range.second; ++it) {
        const DedupDBEntryRecord_s *e = it->second;
        if (memcmp(e->sha1, record->sha1, DEDUPDB_SHA1_LEN) == 0 &&
            e->chunkSize == record->chunkSize &&
            strncmp(e->storagePoolName, record->storagePoolName, DEDUPDB_POOL_LEN) == 0)
            return 0;
    }
    return 2;
}

int Dedup::InsertEntryIntoTxnChunkTable(const DedupDBEntryRecord_s *record) {
    if (record == nullptr)
        return 109;
    // The caller's record lives on its stack, so the table keeps a copy of its own, which
    // clearTxnChunkList frees.
    auto *copy = static_cast<DedupDBEntryRecord_s *>(VUD_MALLOC(sizeof(DedupDBEntryRecord_s)));
    if (copy == nullptr)
        return 102;
    memcpy(copy, record, sizeof *copy);
    try {
        m_txnChunkTable.emplace(tableKey(copy->sha1), copy);
    } catch (const std::bad_alloc &) {
        VUD_FREE(copy);
        return 102;
    }
    return 0;
}

void Dedup::clearTxnChunkList() {
    TRACE(TR_DEDUPDETAIL, "%s: Number of m_txnChunkTable entries = %d\n",
          "Dedup::clearTxnChunkList()", int(m_txnChunkTable.size()));
    // The table holds plain pointers, and clearing it would not free the records, so they are
    // released first. Chunks seen earlier then have to be found in the database or on the server
    // again.
    for (auto &entry : m_txnChunkTable)
        VUD_FREE(entry.second);
    m_txnChunkTable.clear();
}
