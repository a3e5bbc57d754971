// The deduplicator in list mode against the test peer: what the chunking of
// an object emits and in which order, where a chunk is found (transaction
// table, local cache, server), the buffer pool, tiers that stay with their
// deduplicator and buffers sized for the tier in use.
#include "transforms/tests/dedup_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "foundation/linked_list.h"

using namespace deduptest;

namespace {

// What one object's chunking emitted.
struct Emitted {
    std::vector<QueueObj *> objects;
    ~Emitted() {
        for (QueueObj *o : objects)
            if (o->getType() != QO_DATA_BUFFER)
                deleteQueueObj(o);
    }
    std::vector<DataChunk *> chunks() const {
        std::vector<DataChunk *> out;
        for (QueueObj *o : objects)
            if (o->getType() == QO_DATA_CHUNK)
                out.push_back(static_cast<DataChunk *>(o));
        return out;
    }
};

class DedupList : public DedupPeerFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DedupPeerFixture::SetUp());
        list = new_LinkedList(nullptr, 0);
        ASSERT_NE(nullptr, list);
    }
    void TearDown() override {
        if (list != nullptr)
            delete_LinkedList(list);
        deleteDedup(dedup);
        DedupPeerFixture::TearDown();
    }

    Dedup *made() {
        Dedup *d = newDedup();
        EXPECT_NE(nullptr, d);
        if (d != nullptr) {
            EXPECT_EQ(0, d->init(parent, nullptr));
        }
        return d;
    }

    // Chunks data as one object in buffers of bufferSize bytes (the
    // deduplicator's size for the tier when 0), returning each buffer to the
    // pool once it is emitted.  The result of the first failing call.
    int chunkObject(Dedup *d, const Bytes &data, Emitted *out, uint32_t bufferSize = 0,
                    uint64_t fileSize = UINT64_MAX, const char *pool = kPool) {
        EXPECT_EQ(0, d->setRabinMask(fileSize == UINT64_MAX ? data.size() : fileSize));
        if (bufferSize == 0)
            bufferSize = d->bufferSize();
        int rc = 0;
        int sequence = 0;
        for (size_t at = 0; at < data.size() && rc == 0; at += bufferSize) {
            DataBuffer *b = nullptr;
            if ((rc = d->getDataBuffer(&b, bufferSize)) != 0)
                break;
            size_t n = std::min<size_t>(bufferSize, data.size() - at);
            memcpy(b->dataP, data.data() + at, n);
            b->bytesInBuff = int(n);
            b->sequence = ++sequence;
            b->setStgPoolName(pool);
            rc = d->createChunks(b, list);
            collect(d, out);
        }
        if (rc == 0)
            rc = d->flush(pool, list);
        collect(d, out);
        return rc;
    }

    void collect(Dedup *d, Emitted *out) {
        for (llNode_t *n = list->GetNextItem(list, nullptr); n != nullptr;
             n = list->GetNextItem(list, n)) {
            auto *o = static_cast<QueueObj *>(list->GetData(list, n));
            out->objects.push_back(o);
            // A copy of the bytes stays with the chunk record below; the
            // buffer goes back as the sender would give it back.
            if (o->getType() == QO_DATA_BUFFER)
                record(static_cast<DataBuffer *>(o));
            if (o->getType() == QO_DATA_CHUNK)
                recordChunk(static_cast<DataChunk *>(o));
            if (o->getType() == QO_DATA_BUFFER) {
                EXPECT_EQ(0, d->returnDataBuffer(static_cast<DataBuffer *>(o)));
            }
        }
        list->DeleteAllItems(list);
    }
    void record(DataBuffer *b) {
        returned.push_back(b->sequence);
        events.push_back({QO_DATA_BUFFER, b->sequence, 0});
    }
    void recordChunk(DataChunk *c) {
        Bytes bytes(c->part1.dataP, c->part1.dataP + c->part1.size);
        if (c->part2.size != 0)
            bytes.insert(bytes.end(), c->part2.dataP, c->part2.dataP + c->part2.size);
        chunkBytes.push_back(bytes);
        events.push_back({QO_DATA_CHUNK, c->part1.bufferP ? c->part1.bufferP->sequence : 0,
                          c->part2.bufferP ? c->part2.bufferP->sequence : 0});
    }

    LinkedList_t *list = nullptr;
    Dedup *dedup = nullptr;
    std::vector<int> returned;                  // buffer sequences as emitted
    std::vector<Bytes> chunkBytes;              // each chunk's bytes as emitted
    // What was emitted, as it was at the time: a buffer's sequence, or the
    // sequences of a chunk's part 1 and part 2 buffers (0 without).
    struct Event {
        int type, first, second;
    };
    std::vector<Event> events;
};

// For every kind of object: the chunks in stream order make up the data,
// every buffer comes back once and only after the last chunk in it, the
// FlushObj comes last and alone for an empty object.
TEST_F(DedupList, EmitsChunksInStreamOrderBuffersAfterTheirLastChunkFlushLast) {
    dedup = made();
    ASSERT_NE(nullptr, dedup);
    const uint32_t buf = kMax1;
    struct Case {
        const char *name;
        Bytes data;
    };
    Bytes zeros(100000, 0);
    Bytes exact = randomBytes(3 * buf, 3);
    std::vector<Case> cases = {
        {"empty", {}},
        {"shorter than a window", randomBytes(40, 1)},
        {"one buffer", randomBytes(5000, 2)},
        {"buffers exactly filled", exact},
        {"zeros", zeros},
        {"many buffers", randomBytes(300000, 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        returned.clear();
        chunkBytes.clear();
        events.clear();
        Emitted e;
        ASSERT_EQ(0, chunkObject(dedup, c.data, &e));
        ASSERT_FALSE(e.objects.empty());
        EXPECT_EQ(QO_FLUSH, e.objects.back()->getType());
        EXPECT_STREQ(kPool, static_cast<FlushObj *>(e.objects.back())->stgPoolName);
        Bytes joined;
        for (const Bytes &b : chunkBytes)
            joined.insert(joined.end(), b.begin(), b.end());
        EXPECT_EQ(c.data, joined);
        size_t buffers = (c.data.size() + buf - 1) / buf;
        ASSERT_EQ(buffers, returned.size());
        for (size_t i = 0; i < returned.size(); ++i)
            EXPECT_EQ(int(i + 1), returned[i]) << "buffers come back in order";
        // A buffer is emitted after every chunk that lies in it.
        std::vector<int> seenBuffers;
        for (const Event &ev : events) {
            if (ev.type == QO_DATA_CHUNK) {
                for (int s : seenBuffers)
                    EXPECT_TRUE(s != ev.first && s != ev.second) << "a chunk after its buffer";
                EXPECT_TRUE(ev.second == 0 || ev.second == ev.first + 1);
            } else if (ev.type == QO_DATA_BUFFER) {
                seenBuffers.push_back(ev.first);
            }
        }
        for (const Bytes &b : chunkBytes)
            EXPECT_LE(b.size(), kMax1);
        if (c.data.empty()) {
            EXPECT_EQ(1u, e.objects.size());
        }
        if (!c.data.empty() && c.data.size() < kMin1) {
            EXPECT_EQ(1u, chunkBytes.size()) << "no boundary: the whole object is one chunk";
        }
        if (&c.data == &cases[4].data) {
            ASSERT_GT(chunkBytes.size(), 2u);
            EXPECT_EQ(kMin1 + 2, chunkBytes[0].size()) << "zeros cut as soon as allowed";
        }
        EXPECT_EQ(unsigned(DEDUP_NUM_BUFFERS), dedup->freeBuffers());
    }
}

// Where one chunk (an object below the minimum chunk size) is found: new and
// asked of the server; again in the same transaction from the table without
// a query; after a commit (the table written to the cache and kept) still
// from the table; after a transaction that did not commit (table emptied)
// from the local cache, again without a query.  Another storage pool is
// another chunk.
TEST_F(DedupList, AChunkIsLookedUpInTheTableThenTheCacheThenTheServer) {
    ASSERT_NO_FATAL_FAILURE(openCache());
    dedup = made();
    ASSERT_NE(nullptr, dedup);
    const Bytes a = randomBytes(900, 11);
    auto lookUp = [&](const char *pool = kPool) {
        Emitted e;
        EXPECT_EQ(0, chunkObject(dedup, a, &e, 0, UINT64_MAX, pool));
        auto c = e.chunks();
        EXPECT_EQ(1u, c.size());
        return c.empty() ? uint8_t(99) : c[0]->found;
    };
    EXPECT_EQ(CHUNK_NEW, lookUp());
    EXPECT_EQ(1u, chunks->stats().queries);
    EXPECT_EQ(1u, dedup->txnChunkTable().size()) << "unknown to the cache: into the table";
    EXPECT_EQ(CHUNK_TXN, lookUp());
    DedupDBP->updateDedupDB(dedup->txnChunkTable()); // the server committed
    EXPECT_EQ(CHUNK_TXN, lookUp());
    dedup->clearTxnChunkList(); // a later transaction that did not commit
    EXPECT_EQ(CHUNK_CACHE, lookUp());
    EXPECT_TRUE(dedup->txnChunkTable().empty()) << "a cache hit stays out of the table";
    EXPECT_EQ(1u, chunks->stats().queries);
    EXPECT_EQ(CHUNK_NEW, lookUp("OTHERPOOL"));
    EXPECT_EQ(2u, chunks->stats().queries);
    EXPECT_EQ(5u, dedup->totalChunks());
    EXPECT_EQ(2u, dedup->newChunks());
}

// Entries match only on digest, size and pool together; entries that share
// a key (bytes 16 to 19 of the digest) are told apart.
TEST(DedupTable, EntriesMatchOnDigestSizeAndPool) {
    Dedup *d = newDedup();
    ASSERT_NE(nullptr, d);
    unsigned char d1[20], d2[20], d3[20], d4[20];
    for (int i = 0; i < 20; ++i)
        d1[i] = uint8_t(i * 7 + 1);
    memcpy(d2, d1, 20);
    d2[0] ^= 0xFF; // the same key as d1
    memcpy(d3, d1, 20);
    d3[5] ^= 0x55; // the same key again, not inserted
    memcpy(d4, d1, 20);
    d4[17] ^= 1; // another key
    auto entry = [](const char *pool, const unsigned char *sha1, uint32_t size) {
        DedupDBEntryRecord_s r;
        DedupDB::InitEntry(pool, sha1, size, &r);
        return r;
    };
    DedupDBEntryRecord_s a = entry("P1", d1, 100), b = entry("P1", d2, 100);
    ASSERT_EQ(0, d->InsertEntryIntoTxnChunkTable(&a));
    ASSERT_EQ(0, d->InsertEntryIntoTxnChunkTable(&b));
    EXPECT_EQ(109, d->InsertEntryIntoTxnChunkTable(nullptr));
    struct Case {
        const char *pool;
        const unsigned char *sha1;
        uint32_t size;
        int expect;
    } cases[] = {
        {"P1", d1, 100, 0}, {"P1", d2, 100, 0}, {"P2", d1, 100, 2},
        {"P1", d1, 101, 2}, {"P1", d3, 100, 2}, {"P1", d4, 100, 2},
    };
    for (const Case &c : cases) {
        DedupDBEntryRecord_s r = entry(c.pool, c.sha1, c.size);
        EXPECT_EQ(c.expect, d->FindEntry(&r)) << c.pool << " " << c.size;
    }
    d->clearTxnChunkList();
    EXPECT_EQ(2, d->FindEntry(&a));
    EXPECT_EQ(2, d->setRabinMask(1000)) << "before init the control block is not ready";
    deleteDedup(d);
}

// With all ten buffers out the next request waits until one comes back, and
// gets that one; a pointer that is not the pool's buffer of its handle is
// refused and changes nothing.
TEST_F(DedupList, TheTenthBufferOutMakesTheNextRequestWait) {
    dedup = made();
    ASSERT_NE(nullptr, dedup);
    DataBuffer *out[DEDUP_NUM_BUFFERS];
    for (unsigned i = 0; i < DEDUP_NUM_BUFFERS; ++i) {
        ASSERT_EQ(0, dedup->getDataBuffer(&out[i], 4096));
        EXPECT_EQ(int(i + 1), out[i]->handle) << "the lowest free slot first";
    }
    EXPECT_EQ(0u, dedup->freeBuffers());

    DataBuffer stranger(3);
    DataBuffer noSlot(0), beyond(11);
    for (DataBuffer *b : {&stranger, &noSlot, &beyond})
        EXPECT_EQ(DEDUP_RC_INCONSISTENT, dedup->returnDataBuffer(b)) << b->handle;
    EXPECT_EQ(DEDUP_RC_INCONSISTENT, dedup->returnDataBuffer(nullptr));
    EXPECT_EQ(0u, dedup->freeBuffers());

    std::atomic<DataBuffer *> got{nullptr};
    std::mutex m;
    std::condition_variable cv;
    std::thread waiter([&] {
        DataBuffer *b = nullptr;
        EXPECT_EQ(0, dedup->getDataBuffer(&b, 4096));
        std::lock_guard<std::mutex> lock(m);
        got = b;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return got != nullptr; }))
            << "no buffer is free";
    }
    EXPECT_EQ(0, dedup->returnDataBuffer(out[6]));
    waiter.join();
    EXPECT_EQ(out[6], got.load());
    EXPECT_EQ(0, dedup->returnDataBuffer(out[6]));
    EXPECT_EQ(0, dedup->returnDataBuffer(out[6])) << "a second return of a free buffer";
    EXPECT_EQ(1u, dedup->freeBuffers());
    for (unsigned i = 0; i < DEDUP_NUM_BUFFERS; ++i)
        if (i != 6) {
            EXPECT_EQ(0, dedup->returnDataBuffer(out[i]));
        }
    EXPECT_EQ(unsigned(DEDUP_NUM_BUFFERS), dedup->freeBuffers());
}

// The tiers stay with their deduplicator: a second one made with other
// parameters does not change the chunks of the first.
TEST_F(DedupList, EachDeduplicatorKeepsItsOwnTiers) {
    dedup = made();
    ASSERT_NE(nullptr, dedup);
    // Another server's parameters for the second deduplicator: tier 1
    // chunks of 256 bytes to 4 KiB.
    parent->sessSetUint64(98, 0x3FF);
    parent->sessSetUint32(100, 256);
    parent->sessSetUint32(101, 4096);
    Dedup *other = made();
    ASSERT_NE(nullptr, other);
    const Bytes data = randomBytes(200000, 21);
    auto lengths = [&](Dedup *d) {
        chunkBytes.clear();
        Emitted e;
        EXPECT_EQ(0, chunkObject(d, data, &e));
        size_t longest = 0;
        for (const Bytes &b : chunkBytes)
            longest = std::max(longest, b.size());
        return longest;
    };
    size_t first = lengths(dedup);
    EXPECT_LE(first, kMax1);
    EXPECT_GT(first, 4096u) << "the first deduplicator chunks with its own server's tiers";
    EXPECT_LE(lengths(other), 4096u);
    EXPECT_GT(lengths(dedup), 4096u);
    deleteDedup(other);
}

// Buffers hold the maximum chunk of the tier in use: an object of tier 3 in
// buffers of the tier-1 maximum has chunks that would need three buffers
// (6302), while buffers of bufferSize() take it, and a data area made for a
// smaller tier grows.
TEST_F(DedupList, BuffersHoldTheTierInUse) {
    const uint64_t tier3File = uint64_t(kTier3MB + 1) << 20;
    const Bytes data = randomBytes(600000, 31);
    {
        Dedup *small = made();
        ASSERT_NE(nullptr, small);
        Emitted e;
        EXPECT_EQ(DEDUP_RC_INCONSISTENT, chunkObject(small, data, &e, kMax1, tier3File));
        deleteDedup(small);
    }
    dedup = made();
    ASSERT_NE(nullptr, dedup);
    ASSERT_EQ(0, dedup->setRabinMask(1000));
    EXPECT_EQ(kMax1, dedup->bufferSize());
    DataBuffer *b = nullptr;
    ASSERT_EQ(0, dedup->getDataBuffer(&b, dedup->bufferSize()));
    EXPECT_EQ(0, dedup->returnDataBuffer(b));
    ASSERT_EQ(0, dedup->setRabinMask(tier3File));
    EXPECT_EQ(kMax3, dedup->bufferSize());
    chunkBytes.clear();
    Emitted e;
    ASSERT_EQ(0, chunkObject(dedup, data, &e, 0, tier3File));
    Bytes joined;
    size_t longest = 0;
    for (const Bytes &c : chunkBytes) {
        joined.insert(joined.end(), c.begin(), c.end());
        longest = std::max(longest, c.size());
    }
    EXPECT_EQ(data, joined);
    EXPECT_GT(longest, size_t(2 * kMax1)) << "chunks of tier 3";
    EXPECT_LE(longest, kMax3);
}

} // namespace
