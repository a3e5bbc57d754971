// The deduplicator with its worker thread, sending real files to the test
// peer as the object data sender does: chunks sent once, references after
// that from the transaction table, the local chunk cache and the server, the
// peer's object equal to the file; the worker's failures and its shutdown.
#include "transforms/tests/dedup_fixture.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "transforms/dedup_worker.h"
#include "verbs/migr_verbs.h"
#include "verbs/txn_verbs.h"

using namespace deduptest;

namespace {

// cmp -s on the two files: its exit code (0 equal, 1 different).
int cmpFiles(const std::string &a, const std::string &b) {
    pid_t pid = fork();
    if (pid == 0) {
        execlp("cmp", "cmp", "-s", a.c_str(), b.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DedupWorker : public DedupPeerFixture {
protected:
    void TearDown() override {
        for (DedupMT *&d : made)
            if (d != nullptr) {
                d->shutdownDedupThread();
                deleteDedupMT(d);
            }
        DedupPeerFixture::TearDown();
    }

    DedupMT *started() {
        DedupMT *d = newDedupMT();
        EXPECT_NE(nullptr, d);
        if (d == nullptr)
            return nullptr;
        made.push_back(d);
        EXPECT_EQ(0, d->init(parent));
        EXPECT_EQ(1, d->started());
        return d;
    }

    void stop(DedupMT *&d) {
        for (DedupMT *&m : made)
            if (m == d)
                m = nullptr;
        d->shutdownDedupThread();
        deleteDedupMT(d);
    }

    // A 28-byte external object id that differs by its last byte.
    static Bytes idFor(uint8_t n) {
        Bytes id(kObjIdLen, 0x11);
        id.back() = n;
        return id;
    }
    static constexpr size_t kObjIdLen = 28;

    // Sends the file as a new migrated object in a transaction of its own;
    // after a commit the transaction layer's work: the chunk table into the
    // local cache (kept in the deduplicator).  The server's vote.
    uint8_t sendFile(DedupMT *d, const std::string &path, const Bytes &id,
                     vudpeer::DedupSendResult *result, int *sendRc = nullptr) {
        struct stat st {};
        EXPECT_EQ(0, stat(path.c_str(), &st));
        const uint8_t info[] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(0, cuBeginTxn(parent));
        EXPECT_EQ(0, cuMigrIns(parent, 3, id.data(), 2, info, sizeof info, "/fs/dedup.bin",
                               uint64_t(st.st_size), SM_WAIT, SM_WAIT));
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        int rc = vudpeer::sendDedupData(*d, parent, fd, uint64_t(st.st_size), kPool, result);
        close(fd);
        if (sendRc != nullptr)
            *sendRc = rc;
        else
            EXPECT_EQ(0, rc);
        uint8_t vote = rc == 0 ? 1 : 2;
        uint16_t reason = rc == 0 ? 0 : 1;
        EXPECT_EQ(0, cuEndTxn(parent, &vote, &reason));
        if (vote == 1 && DedupDBP != nullptr)
            DedupDBP->updateDedupDB(d->txnChunkTable());
        if (vote != 1)
            d->clearTxnChunkList();
        return vote;
    }

    std::string file(const char *name, const Bytes &data) {
        std::string path = work + "/" + name;
        EXPECT_TRUE(writeBytes(path, data));
        return path;
    }

    std::vector<DedupMT *> made;
};

// A file with a repeated 1 MiB region: its chunks travel once (the repeat
// as references from the transaction table); sent again by the same
// deduplicator after the commit it is references only; a new deduplicator
// finds every chunk in the local cache without asking the server, and one
// without a cache finds them on the server.  Each stored object is the file.
TEST_F(DedupWorker, RepeatedDataTravelsOnceAndComesBackWhole) {
    ASSERT_NO_FATAL_FAILURE(openCache());
    const Bytes region = randomBytes(1 << 20, 41), other = randomBytes(1 << 20, 42);
    Bytes data = region;
    data.insert(data.end(), other.begin(), other.end());
    data.insert(data.end(), region.begin(), region.end());
    const std::string path = file("repeated.bin", data);
    const uint64_t slack = 4 * kMax2; // chunks around the seams of the region

    DedupMT *first = started();
    ASSERT_NE(nullptr, first);
    vudpeer::DedupSendResult r1;
    ASSERT_EQ(1, sendFile(first, path, idFor(1), &r1));
    auto s = chunks->stats();
    EXPECT_EQ(0u, s.repeatedData) << "no chunk's data sent twice";
    EXPECT_EQ(0u, s.badDigests);
    EXPECT_EQ(0u, s.unresolved);
    EXPECT_EQ(r1.dataBytes, s.dataBytes);
    EXPECT_LT(r1.dataBytes, (2u << 20) + slack);
    EXPECT_GT(r1.refBytes, (1u << 20) - slack);
    EXPECT_GT(r1.byFound[CHUNK_TXN], 0u);
    EXPECT_EQ(r1.byFound[CHUNK_NEW], chunks->size()) << "each new chunk stored once";
    EXPECT_EQ(r1.byFound[CHUNK_NEW], s.queries) << "the repeat asked nothing of the server";
    EXPECT_EQ(0, cmpFiles(path, objects->dataPath(idFor(1))));

    vudpeer::DedupSendResult r2;
    ASSERT_EQ(1, sendFile(first, path, idFor(2), &r2));
    EXPECT_EQ(r1.chunks, r2.chunks) << "the same boundaries";
    EXPECT_EQ(r2.chunks, r2.byFound[CHUNK_TXN]);
    EXPECT_EQ(0u, r2.dataBytes);
    EXPECT_EQ(s.dataBytes, chunks->stats().dataBytes);
    EXPECT_EQ(readFile(path), readFile(objects->dataPath(idFor(2))));
    stop(first);

    DedupMT *second = started();
    ASSERT_NE(nullptr, second);
    vudpeer::DedupSendResult r3;
    ASSERT_EQ(1, sendFile(second, path, idFor(3), &r3));
    // The repeated region's chunks are in the cache as well, since a
    // cache hit never enters the table: all of them come from the cache.
    EXPECT_EQ(r3.chunks, r3.byFound[CHUNK_CACHE]);
    EXPECT_EQ(s.queries, chunks->stats().queries) << "no server query";
    EXPECT_EQ(readFile(path), readFile(objects->dataPath(idFor(3))));
    stop(second);

    DedupDBP->Close();
    delete DedupDBP;
    DedupDBP = nullptr;
    DedupMT *third = started();
    ASSERT_NE(nullptr, third);
    vudpeer::DedupSendResult r4;
    ASSERT_EQ(1, sendFile(third, path, idFor(4), &r4));
    EXPECT_EQ(r4.byFound[CHUNK_SERVER] + r4.byFound[CHUNK_TXN], r4.chunks);
    EXPECT_EQ(r1.byFound[CHUNK_NEW], r4.byFound[CHUNK_SERVER]);
    EXPECT_EQ(0u, r4.dataBytes);
    EXPECT_EQ(0u, chunks->stats().unresolved);
    EXPECT_EQ(readFile(path), readFile(objects->dataPath(idFor(4))));
}

// Objects of no data, of data that ends exactly at a buffer end, and of an
// odd length all come back whole, with the buffers all back in the pool.
TEST_F(DedupWorker, ObjectsEndingAnywhereComeBackWhole) {
    DedupMT *d = started();
    ASSERT_NE(nullptr, d);
    struct Case {
        const char *name;
        size_t size;
    } cases[] = {{"empty", 0}, {"two whole buffers", 2 * kMax1}, {"odd", 100000 + 17}};
    uint8_t n = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = randomBytes(c.size, n);
        const std::string path = file(c.name, data);
        vudpeer::DedupSendResult r;
        ASSERT_EQ(1, sendFile(d, path, idFor(n), &r));
        EXPECT_EQ((c.size + kMax1 - 1) / kMax1, r.buffers);
        EXPECT_EQ(data, objects->data(idFor(n)));
        EXPECT_EQ(unsigned(DEDUP_NUM_BUFFERS), d->freeBuffers());
        ++n;
    }
}

// A chunk that would need a third buffer stops the worker: the consumer
// gets the shutdown object, m_rc holds 6302 and every later post returns it.
TEST_F(DedupWorker, AChunkingFailureStopsTheWorkerAndReachesBothSides) {
    // No content boundary and chunks up to 1 MiB, in buffers of 4 KiB.
    parent->sessSetUint64(98, (uint64_t(1) << 61) - 1);
    parent->sessSetUint32(100, 64);
    parent->sessSetUint32(101, 1 << 20);
    DedupMT *d = started();
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(0, d->setRabinMask(1000));
    const Bytes data = randomBytes(3 * 4096, 51);
    for (int i = 0; i < 3; ++i) {
        DataBuffer *b = nullptr;
        ASSERT_EQ(0, d->getDataBuffer(&b, 4096));
        memcpy(b->dataP, data.data() + i * 4096, 4096);
        b->bytesInBuff = 4096;
        b->sequence = i + 1;
        b->setStgPoolName(kPool);
        ASSERT_EQ(0, d->postInQueueObj(b));
    }
    QueueObj *o = nullptr;
    ASSERT_EQ(0, d->getNextOutQueueObj(&o)); // waits for the worker's end
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(QO_SHUTDOWN, o->getType());
    deleteQueueObj(o);
    EXPECT_EQ(DEDUP_RC_INCONSISTENT, d->rc());
    EXPECT_EQ(DEDUP_RC_INCONSISTENT, d->getNextOutQueueObj(&o)) << "no waiting after the end";
    DataBuffer *b = nullptr;
    ASSERT_EQ(0, d->getDataBuffer(&b, 4096));
    EXPECT_EQ(DEDUP_RC_INCONSISTENT, d->postInQueueObj(b));
    EXPECT_EQ(0, d->returnDataBuffer(b));
    EXPECT_EQ(DEDUP_RC_INCONSISTENT, d->flush(kPool));
    d->shutdownDedupThread();
    EXPECT_EQ(0, d->started());
    EXPECT_EQ(0u, d->getOutQueueNumObj());
}

// A chunk query that fails (the server cuts the twin session) ends the
// worker with that failure; the sender sees it and fails the object.
TEST_F(DedupWorker, AServerFailureFailsTheObject) {
    DedupMT *d = started();
    ASSERT_NE(nullptr, d);
    peer.setMisbehaviour(vudpeer::kDedupChunkQry, vudpeer::Misbehaviour::Abort);
    const std::string path = file("lost.bin", randomBytes(200000, 61));
    vudpeer::DedupSendResult r;
    int rc = 0;
    EXPECT_EQ(2, sendFile(d, path, idFor(7), &r, &rc)) << "nothing of the object is committed";
    EXPECT_NE(0, rc);
    EXPECT_EQ(rc, d->rc());
    EXPECT_FALSE(objects->find(idFor(7)).has_value());
}

// Shutdown of a running worker with work still queued returns after the
// worker has ended and leaves both queues empty and every buffer free; a
// deduplicator whose init failed has nothing to stop; one deleted while its
// worker runs stops it first.
TEST_F(DedupWorker, ShutdownWaitsForTheWorkerAndDrainsTheQueues) {
    DedupMT *d = started();
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(0, d->setRabinMask(100000));
    const Bytes data = randomBytes(3 * kMax1, 71);
    for (int i = 0; i < 3; ++i) {
        DataBuffer *b = nullptr;
        ASSERT_EQ(0, d->getDataBuffer(&b, d->bufferSize()));
        memcpy(b->dataP, data.data() + i * kMax1, kMax1);
        b->bytesInBuff = int(kMax1);
        b->setStgPoolName(kPool);
        ASSERT_EQ(0, d->postInQueueObj(b));
    }
    ASSERT_EQ(0, d->flush(kPool));
    d->shutdownDedupThread();
    EXPECT_EQ(0, d->started());
    EXPECT_EQ(0, d->rc());
    EXPECT_EQ(0u, d->getOutQueueNumObj());
    EXPECT_EQ(0u, d->getInQueueNumObj());
    EXPECT_EQ(unsigned(DEDUP_NUM_BUFFERS), d->freeBuffers());
    EXPECT_EQ(nullptr, d->getFirstOutQueueObj());
    d->shutdownDedupThread(); // a second stop finds nothing to do

    Sess_o *noAffinity = newSession();
    sessions.push_back(noAffinity);
    ASSERT_EQ(0, Logon(noAffinity)); // not a transaction consumer: no affinity id
    DedupMT *failed = newDedupMT();
    ASSERT_NE(nullptr, failed);
    EXPECT_EQ(DEDUP_RC_INCONSISTENT, failed->init(noAffinity));
    EXPECT_EQ(0, failed->started());
    failed->shutdownDedupThread();
    deleteDedupMT(failed);

    DedupMT *running = newDedupMT();
    ASSERT_NE(nullptr, running);
    ASSERT_EQ(0, running->init(parent));
    ASSERT_EQ(0, running->setRabinMask(1000));
    DataBuffer *b = nullptr;
    ASSERT_EQ(0, running->getDataBuffer(&b, running->bufferSize()));
    memset(b->dataP, 7, 100);
    b->bytesInBuff = 100;
    ASSERT_EQ(0, running->postInQueueObj(b));
    deleteDedupMT(running);
}

} // namespace
