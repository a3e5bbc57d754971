/*
 * Checks two things a communication object carries: the option block in commInfo and the pool of
 * verb buffers. setCommInfo chooses the block's layout by method number, and the different layouts
 * share the same bytes, so a block must be read as the kind written last. The pool is a queue of
 * free buffers that allocateBufferPool builds, comGetBuff and comRetBuff use from several threads,
 * and deallocateBufferPool frees. A DEATHTOKEN in that queue is no buffer but a signal that ends a
 * wait.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/threads.h"
#include "session/comm_method.h"
#include "session/comm_options.h"

namespace {

class CommOptions : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1); // real locks: a test waits for a buffer in another thread
        pool = VUDP_CREATE(64);
        comm = commNewCommMethod(pool);
        ASSERT_NE(comm, nullptr);
        opts =
            std::make_unique<clientOptions>(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
        // The numbers are all different, so a value that lands in the wrong field shows up.
        opts->tcpport = 1500;
        opts->tcpclientport = 1501;
        opts->tcpwindowsize = 64512;
        opts->tcpbuffsize = 32768;
        opts->tcpdebug = 3;
        opts->tcpnodelay = 1;
        std::strcpy(opts->tcpserveraddress, "server.example");
        std::strcpy(opts->tcpclientaddress, "client.example");
        std::strcpy(opts->icssname, "ICSSNAMELONG");
        std::strcpy(opts->shmqueuename, "QUEUE");
        opts->shmport = 1510;
    }
    // The queue is freed before the thread mode returns to 0, so it lives its whole life under
    // real locks.
    void TearDown() override {
        deallocateBufferPool(comm);
        VUDP_DESTROY(pool);
        psSetThreadMode(0);
    }
    // Only a cast: the result makes sense after TcpLoadOptions, a TCP option set or setCommInfo
    // with a TCP method has written the block.
    tcpCommInfo_t *tcp() { return static_cast<tcpCommInfo_t *>(commGetCommInfo(comm)); }
    int pool = 0;
    Comm_p *comm = nullptr;
    std::unique_ptr<clientOptions> opts;
};

TEST_F(CommOptions, TcpBlockFromOptionsAndArguments) {
    TcpLoadOptions(comm->commInfo, opts.get(), nullptr, 0);
    EXPECT_EQ(tcp()->serverPort, 1500); // port argument 0 keeps TCPPORT
    EXPECT_STREQ(tcp()->serverAddress, "server.example");
    EXPECT_STREQ(tcp()->clientAddress, "client.example");
    // Compares just eight bytes: the twelve-character ICSSNAMELONG is expected to arrive as
    // ICSSNAME, and no terminator behind it is relied on.
    EXPECT_EQ(std::memcmp(tcp()->icssName, "ICSSNAME", 8), 0);
    EXPECT_EQ(tcp()->buffSize, 32768);

    TcpLoadOptions(comm->commInfo, opts.get(), const_cast<char *>("peer.example"), 1600);
    EXPECT_EQ(tcp()->serverPort, 1600);
    EXPECT_STREQ(tcp()->serverAddress, "peer.example");
}

// Every option id of the TCP block reads back what set stored; unknown ids
// copy nothing.
TEST_F(CommOptions, TcpOptionIdsRoundTrip) {
    // Pairs each id with the field it must reach. Reading the raw bytes at that offset checks set
    // without get, which could otherwise hide a wrong field by using the same wrong one. Id 2, for
    // example, must leave 1002 in windowSize.
    struct {
        uint8_t id;
        size_t offset;
    } numbers[] = {
        {0, offsetof(tcpCommInfo_t, serverPort)}, {1, offsetof(tcpCommInfo_t, clientPort)},
        {2, offsetof(tcpCommInfo_t, windowSize)}, {3, offsetof(tcpCommInfo_t, tcpDebug)},
        {4, offsetof(tcpCommInfo_t, noDelay)},    {5, offsetof(tcpCommInfo_t, buffSize)}};
    for (auto &n : numbers) {
        int32_t v = 1000 + n.id, back = 0;
        EXPECT_EQ(TcpSetCommObjOption(comm, n.id, &v), 1);
        int32_t stored;
        std::memcpy(&stored, comm->commInfo + n.offset, 4);
        EXPECT_EQ(stored, v) << int(n.id);
        EXPECT_EQ(TcpGetCommObjOption(comm, n.id, &back), 1);
        EXPECT_EQ(back, v);
    }
    char text[65] = "addr.example";
    char out[65] = {};
    EXPECT_EQ(TcpSetCommObjOption(comm, 7, text), 1);
    EXPECT_EQ(TcpGetCommObjOption(comm, 7, out), 1);
    EXPECT_STREQ(out, "addr.example");
    EXPECT_EQ(TcpSetCommObjOption(comm, 8, text), 1);
    EXPECT_STREQ(tcp()->clientAddress, "addr.example");

    char untouched[8] = "keep";
    EXPECT_EQ(TcpGetCommObjOption(comm, 9, untouched), 0);
    EXPECT_STREQ(untouched, "keep");
    EXPECT_EQ(ZimGetCommObjOption(comm, 1, untouched), 0);
    EXPECT_EQ(ShmGetCommObjOption(comm, 2, untouched), 0);
    EXPECT_EQ(NpGetCommObjOption(comm, 1, untouched), 0);
}

TEST_F(CommOptions, SetCommInfoByMethod) {
    clientOptions *co = opts.get();
    uint8_t *slot = nullptr;
    int owns = 0;
    char name[64] = {};

    // Each argument is traced to its field: the 1 ends up in tlsFlag, the 4 in extraBuffers, and
    // the address of slot, not its content, in curRecvBufSlot. With no name given, method 5 takes
    // VS_LANFreeMode.
    ASSERT_EQ(setCommInfo(comm, co, 5, 1, nullptr, 0, 4, 0, &slot, nullptr, nullptr), 0);
    ASSERT_EQ(ZimGetCommObjOption(comm, 0, name), 1);
    EXPECT_STREQ(name, "VS_LANFreeMode");
    EXPECT_EQ(comm->extraBuffers, 4);
    EXPECT_EQ(comm->curRecvBufSlot, &slot);
    EXPECT_EQ(comm->tlsFlag, 1);

    ASSERT_EQ(setCommInfo(comm, co, 5, 0, nullptr, 0, 0, 0, &slot, nullptr,
                          const_cast<char *>("VS_ObjectSetMode")),
              0);
    ZimGetCommObjOption(comm, 0, name);
    EXPECT_STREQ(name, "VS_ObjectSetMode");

    // The block stores the address of owns, so the caller's variable must live as long as the
    // block is used.
    ASSERT_EQ(setCommInfo(comm, co, 3, 0, nullptr, 0, 0, 0, &slot, &owns, nullptr), 0);
    auto *shm = static_cast<shmCommInfo_t *>(commGetCommInfo(comm));
    EXPECT_STREQ(shm->queueName, "QUEUE");
    EXPECT_EQ(shm->port, 1510);
    EXPECT_EQ(shm->methodOwnsFlag, &owns);

    // Address and port are resolved separately: the address comes from the argument, while port 0
    // falls back to the option's 1500.
    ASSERT_EQ(
        setCommInfo(comm, co, 6, 0, const_cast<char *>("peer"), 0, 0, 0, &slot, nullptr, nullptr),
        0);
    EXPECT_EQ(tcp()->serverPort, 1500);
    EXPECT_STREQ(tcp()->serverAddress, "peer");

    // Method 2 is accepted here, unlike the numbers below, which give 156.
    EXPECT_EQ(setCommInfo(comm, co, 2, 0, nullptr, 0, 0, 0, &slot, nullptr, nullptr), 0);
    for (uint16_t m : {0, 4, 7})
        EXPECT_EQ(setCommInfo(comm, co, m, 0, nullptr, 0, 0, 0, &slot, nullptr, nullptr), 156);
}

TEST_F(CommOptions, PoolHandsOutAndTakesBackBuffers) {
    comm->extraBuffers = 1;
    ASSERT_EQ(allocateBufferPool(comm, 2), 0);
    ASSERT_NE(comm->freeBufQueue, nullptr);
    // Two buffers asked for plus one from extraBuffers make three.
    EXPECT_EQ(comm->freeBufQueue->fifoQreturnNumEntries(comm->freeBufQueue), 3u);
    uint8_t *a = comGetBuff(comm);
    ASSERT_NE(a, nullptr);
    a[COMM_VERB_BUFFER_SIZE - 1] = 1; // the whole buffer is ours
    comRetBuff(comm, a);
    EXPECT_EQ(comGetBuff(comm), a); // returned buffers go first
    // Handed back because the pool frees the buffers it finds in its queue.
    comRetBuff(comm, a);
}

TEST_F(CommOptions, GetBuffWaitsForReturnAndEndsOnDeathToken) {
    // With a single buffer, which the test holds, the second request has to wait.
    ASSERT_EQ(allocateBufferPool(comm, 1), 0);
    uint8_t *only = comGetBuff(comm);
    ASSERT_NE(only, nullptr);
    uint8_t *got = nullptr;
    std::thread waiter([&] { got = comGetBuff(comm); });
    // Gives the waiter time to block. If it starts later it finds the buffer already returned, so
    // the test does not fail on a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    comRetBuff(comm, only);
    waiter.join();
    EXPECT_EQ(got, only);

    fifoObject *q = comm->freeBufQueue;
    // The only buffer is still held, so the token is all the queue contains, and the caller gets
    // null instead of waiting on.
    q->fifoQinsert(q, DEATHTOKEN);
    EXPECT_EQ(comGetBuff(comm), nullptr);
    comRetBuff(comm, only);
}

TEST_F(CommOptions, ReopenFiltersDeathTokensAndAddsNothing) {
    ASSERT_EQ(allocateBufferPool(comm, 3), 0);
    fifoObject *q = comm->freeBufQueue;
    q->fifoQinsert(q, DEATHTOKEN);
    q->fifoQpush(q, DEATHTOKEN, 1);
    ASSERT_EQ(q->fifoQreturnNumEntries(q), 5u);
    // The queue already exists, so the 17 is not used to fill it up: the two tokens go, 5 entries
    // become 3, and no buffer is added.
    ASSERT_EQ(allocateBufferPool(comm, 17), 0);
    EXPECT_EQ(comm->freeBufQueue, q);
    ASSERT_EQ(q->fifoQreturnNumEntries(q), 3u);
    for (int i = 0; i < 3; ++i) {
        void *item = nullptr;
        ASSERT_EQ(q->fifoQFlushing(q, &item), 0);
        EXPECT_NE(item, DEATHTOKEN);
        EXPECT_NE(item, nullptr);
        // Each buffer goes back after its check, so TearDown finds all three in the queue.
        q->fifoQinsert(q, item);
    }
}

TEST_F(CommOptions, DeallocateFreesBuffersAndReceiveSlot) {
    // Taken from VUD_MALLOC because deallocateBufferPool frees the buffer in the receive slot too,
    // then nulls the caller's variable through curRecvBufSlot.
    uint8_t *slot = static_cast<uint8_t *>(VUD_MALLOC(COMM_VERB_BUFFER_SIZE));
    comm->curRecvBufSlot = &slot;
    ASSERT_EQ(allocateBufferPool(comm, 2), 0);
    // A leftover token must be dropped when the queue is emptied, not freed as if it were a
    // buffer.
    comm->freeBufQueue->fifoQinsert(comm->freeBufQueue, DEATHTOKEN);
    deallocateBufferPool(comm);
    EXPECT_EQ(comm->freeBufQueue, nullptr);
    EXPECT_EQ(slot, nullptr);
    deallocateBufferPool(comm); // nothing left: no effect
}

TEST_F(CommOptions, PoolNotOwnedIsLeftAlone) {
    ASSERT_EQ(allocateBufferPool(comm, 1), 0);
    fifoObject *q = comm->freeBufQueue;
    comm->poolNotOwned = 1;
    deallocateBufferPool(comm);
    EXPECT_EQ(comm->freeBufQueue, q);
    EXPECT_EQ(q->fifoQreturnNumEntries(q), 1u);
    // Cleared again so that TearDown really frees the pool.
    comm->poolNotOwned = 0;
}

TEST_F(CommOptions, SharedMemoryPoolLiesInOneSegment) {
    // Must be set before the allocation, which decides there where the buffers come from.
    comm->shmPoolFlag = 1;
    int rc = allocateBufferPool(comm, 2);
    if (rc == 102)
        GTEST_SKIP() << "no System V shared memory here";
    ASSERT_EQ(rc, 0);
    ASSERT_NE(comm->shmAddr, nullptr);
    auto *base = static_cast<uint8_t *>(comm->shmAddr);
    uint8_t *first = comGetBuff(comm);
    uint8_t *second = comGetBuff(comm);
    // The segment is cut into consecutive buffers, handed out from its start.
    EXPECT_EQ(first, base);
    EXPECT_EQ(second, base + COMM_VERB_BUFFER_SIZE);
    // Both buffers are still out. They are parts of the segment, so they need not be returned
    // before it is released.
    deallocateBufferPool(comm);
    EXPECT_EQ(comm->shmAddr, nullptr);
    EXPECT_EQ(comm->freeBufQueue, nullptr);
}

TEST_F(CommOptions, ZeroTargetMakesAnEmptyPool) {
    ASSERT_EQ(allocateBufferPool(comm, 0), 0);
    // The queue exists even with no buffers in it, so a zero target is a success with nothing to
    // hand out, not a missing pool.
    ASSERT_NE(comm->freeBufQueue, nullptr);
    EXPECT_EQ(comm->freeBufQueue->fifoQreturnNumEntries(comm->freeBufQueue), 0u);
}

} // namespace
