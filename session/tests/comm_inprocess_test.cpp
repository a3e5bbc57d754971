#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/fifo.h"
#include "foundation/memory_pools.h"
#include "platform/threads.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"
#include "session/comm_options.h"

namespace {

class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Both ends run on threads of their own: the queues' locks must be real.
        psSetThreadMode(1);
        commInitGlobalFuncTable();
        pool = VUDP_CREATE(64);
        // A name of the test's own: the process's virtual server listens
        // under the modes' names.
        listener = newEnd("VS_TestListener");
        ASSERT_EQ(commInitInbound(listener, 0), 0);
        client = newEnd("VS_TestListener");
        client->curRecvBufSlot = &clientSlot;
    }
    void TearDown() override {
        commTerminateInbound(listener);
        deallocateBufferPool(client);
        commGlobalTerminate();
        commInitGlobalFuncTable();
        VUDP_DESTROY(pool);
        psSetThreadMode(0);
    }
    Comm_p *newEnd(const char *name) {
        Comm_p *c = commNewCommMethod(pool);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(c->entries.commLoad(c, 5), 0);
        EXPECT_EQ(commSetCommOption(c, 0, const_cast<char *>(name)), 1);
        return c;
    }
    int pool = 0;
    Comm_p *listener = nullptr;
    Comm_p *client = nullptr;
    uint8_t *clientSlot = nullptr;
};

// A server thread accepts through the listener, answers one verb with its
// upper-case form in the same buffer, and sees the client's close as -72.
TEST_F(InProcess, SessionAndServerThreadExchangeVerbs) {
    std::atomic<int> serverRecvAfterClose{0}, serverState{-1};
    std::thread server([&] {
        Comm_p *end = commNewCommMethod(pool);
        commLoad(end, 5);
        ASSERT_EQ(commAcceptInbound(listener, &end, 0, 0, 0), 0);
        uint8_t *verb = nullptr;
        ASSERT_EQ(commRecvBuff(end, &verb), 0);
        for (uint8_t *p = verb; *p; ++p)
            *p = static_cast<uint8_t>(std::toupper(*p));
        ASSERT_EQ(commWrite(end, verb, 0), 0);
        serverRecvAfterClose = commRecvBuff(end, &verb);
        serverState = end->zimState;
        commClose(end);
    });
    ASSERT_EQ(commOpen(client), 0);
    uint8_t *buf = commGetBuff(client);
    ASSERT_NE(buf, nullptr);
    std::strcpy(reinterpret_cast<char *>(buf), "signon");
    ASSERT_EQ(commWrite(client, buf, 7), 0);
    uint8_t *reply = nullptr;
    ASSERT_EQ(commRecvBuff(client, &reply), 0);
    EXPECT_EQ(reply, buf); // no copy: the same buffer came back
    EXPECT_EQ(clientSlot, buf);
    EXPECT_STREQ(reinterpret_cast<char *>(reply), "SIGNON");
    EXPECT_EQ(commClose(client), 0);
    server.join();
    EXPECT_EQ(serverRecvAfterClose, -72);
    EXPECT_EQ(serverState, 1);
    EXPECT_EQ(clientSlot, nullptr); // handed back to the pool by the close
    fifoObject *q = client->freeBufQueue;
    ASSERT_NE(q, nullptr);
    // Reopening drops the close's markers and keeps all 17 buffers.
    ASSERT_EQ(allocateBufferPool(client, 17), 0);
    EXPECT_EQ(q->fifoQreturnNumEntries(q), 17u);
}

// Each direction holds one verb: a second write waits until the reader took
// the first.
TEST_F(InProcess, SecondWriteWaitsForTheReader) {
    ASSERT_EQ(commOpen(client), 0);
    Comm_p *end = commNewCommMethod(pool);
    commLoad(end, 5);
    ASSERT_EQ(commAcceptInbound(listener, &end, 0, 0, 0), 0);
    uint8_t *first = commGetBuff(client);
    uint8_t *second = commGetBuff(client);
    ASSERT_EQ(commWrite(client, first, 0), 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        commWrite(client, second, 0);
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written);
    uint8_t *verb = nullptr;
    ASSERT_EQ(commRecvBuff(end, &verb), 0);
    EXPECT_EQ(verb, first);
    writer.join();
    EXPECT_TRUE(written);
    ASSERT_EQ(commRecvBuff(end, &verb), 0);
    EXPECT_EQ(verb, second);
    commRetBuff(client, first);
    commRetBuff(client, second);
    std::thread closer([&] { commClose(end); });
    commClose(client);
    closer.join();
}

TEST_F(InProcess, OpenWithoutThatListenerFails) {
    Comm_p *other = newEnd("NoSuchListener");
    EXPECT_EQ(commOpen(other), -1);
    EXPECT_EQ(other->zimState, 0);
    deallocateBufferPool(other);
}

TEST_F(InProcess, NotOpenAndAbortedEnds) {
    uint8_t byte = 0;
    uint8_t *verb = &byte;
    int got = 0;
    EXPECT_EQ(commWrite(client, &byte, 1), -71);
    EXPECT_EQ(commRecvBuff(client, &verb), -71);
    EXPECT_EQ(commRead(client, &byte, 1), -1);
    EXPECT_EQ(commReadAvailable(client, &byte, 1, &got), -1);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(commGetValue(client, 3, &byte), 0);

    ASSERT_EQ(commOpen(client), 0);
    Comm_p *end = commNewCommMethod(pool);
    commLoad(end, 5);
    ASSERT_EQ(commAcceptInbound(listener, &end, 0, 0, 0), 0);
    EXPECT_EQ(commAbort(end), 0);
    // The peer aborted: the write fails at once, and waiting for a verb or a
    // buffer returns instead of blocking.
    EXPECT_EQ(commWrite(client, &byte, 1), -72);
    EXPECT_EQ(client->zimState, 1);
    std::vector<uint8_t *> taken;
    for (uint8_t *b = nullptr; (b = commGetBuff(client)) != nullptr;)
        taken.push_back(b);
    EXPECT_FALSE(taken.empty());
    for (uint8_t *b : taken)
        commRetBuff(client, b); // so that the pool frees them
    std::thread closer([&] { commClose(end); });
    commClose(client);
    closer.join();
}

TEST_F(InProcess, StoppingTheListenerEndsItsAcceptor) {
    std::atomic<int> rc{0};
    std::thread acceptor([&] {
        Comm_p *end = commNewCommMethod(pool);
        rc = commAcceptInbound(listener, &end, 0, 0, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(commTerminateInbound(listener), 0);
    acceptor.join();
    EXPECT_EQ(rc, 121);
    EXPECT_EQ(commOpen(client), -1); // no listener of that name any more
}

} // namespace
