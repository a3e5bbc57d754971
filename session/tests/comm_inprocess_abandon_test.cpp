// Requests that no acceptor takes: an opening end that closes first, and a
// listener that stops while openers are queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/memory_pools.h"
#include "platform/threads.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"
#include "session/comm_options.h"

namespace {

using namespace std::chrono_literals;

// Waits until flag is set or the limit has passed.
bool waitFor(const std::atomic<bool> &flag, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return flag;
}

class InProcessUnaccepted : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        commInitGlobalFuncTable();
        pool = VUDP_CREATE(64);
        listener = newEnd();
        ASSERT_EQ(commInitInbound(listener, 0), 0);
    }
    void TearDown() override {
        commTerminateInbound(listener);
        commGlobalTerminate();
        commInitGlobalFuncTable();
        VUDP_DESTROY(pool);
        psSetThreadMode(0);
    }
    Comm_p *newEnd() {
        Comm_p *c = commNewCommMethod(pool);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(c->entries.commLoad(c, 5), 0);
        EXPECT_EQ(commSetCommOption(c, 0, const_cast<char *>("VS_LANFreeMode")), 1);
        return c;
    }
    int pool = 0;
    Comm_p *listener = nullptr;
};

// An opening end writes its first verb, gives up and frees its pool before
// any acceptor came. An acceptor that comes later skips that request, whether
// it waits already when the next real request arrives or finds both queued,
// and serves the real one.
TEST_F(InProcessUnaccepted, AbandonedRequestIsSkippedByALaterAcceptor) {
    for (bool acceptorWaitsFirst : {true, false}) {
        SCOPED_TRACE(acceptorWaitsFirst ? "acceptor waits first" : "both requests queued");
        Comm_p *gone = newEnd();
        ASSERT_EQ(commOpen(gone), 0);
        uint8_t *verb = commGetBuff(gone);
        ASSERT_NE(verb, nullptr);
        ASSERT_EQ(commWrite(gone, verb, 0), 0);
        EXPECT_EQ(commClose(gone), 0);
        deallocateBufferPool(gone);

        Comm_p *real = newEnd();
        Comm_p *end = commNewCommMethod(pool);
        commLoad(end, 5);
        std::atomic<bool> accepted{false};
        std::atomic<int> rc{-1};
        std::thread acceptor;
        auto startAcceptor = [&] {
            acceptor = std::thread([&] {
                rc = commAcceptInbound(listener, &end, 0, 0, 0);
                accepted = true;
            });
        };
        if (acceptorWaitsFirst) {
            startAcceptor();
            // Nothing real to accept yet: the abandoned request is not handed out.
            EXPECT_FALSE(waitFor(accepted, 100ms));
            ASSERT_EQ(commOpen(real), 0);
        } else {
            ASSERT_EQ(commOpen(real), 0);
            startAcceptor();
        }
        bool done = waitFor(accepted, 3s);
        if (!done) {
            commTerminateInbound(listener); // frees the acceptor
            acceptor.join();
            FAIL() << "the acceptor did not take the real request";
        }
        acceptor.join();
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(end->zimShared, real->zimShared);

        // The accepted end is the real opener's peer: a verb goes through.
        uint8_t *out = commGetBuff(real);
        ASSERT_NE(out, nullptr);
        std::strcpy(reinterpret_cast<char *>(out), "ping");
        ASSERT_EQ(commWrite(real, out, 5), 0);
        uint8_t *in = nullptr;
        ASSERT_EQ(commRecvBuff(end, &in), 0);
        EXPECT_EQ(in, out);
        EXPECT_STREQ(reinterpret_cast<char *>(in), "ping");
        commRetBuff(real, in);
        std::thread closer([&] { commClose(end); });
        EXPECT_EQ(commClose(real), 0);
        closer.join();
        deallocateBufferPool(real);
    }
}

// A listener stops while openers wait for their first answer (and one of
// them gave up before): the waiting ones get -72 promptly, their state is
// ended and their close returns at once.
TEST_F(InProcessUnaccepted, StoppingTheListenerWakesQueuedOpeners) {
    enum Stop { terminateInbound, methodEnd };
    for (Stop stop : {terminateInbound, methodEnd}) {
        SCOPED_TRACE(stop == terminateInbound ? "listener stopped" : "method ended");
        if (stop == methodEnd) {
            // The first round stopped the listener: start a fresh one.
            ASSERT_EQ(commInitInbound(listener, 0), 0);
        }
        Comm_p *gone = newEnd();
        ASSERT_EQ(commOpen(gone), 0);
        EXPECT_EQ(commClose(gone), 0);
        deallocateBufferPool(gone);

        constexpr int n = 2;
        std::vector<Comm_p *> openers;
        std::vector<uint8_t *> slots(n, nullptr);
        for (int i = 0; i < n; ++i) {
            openers.push_back(newEnd());
            openers[i]->curRecvBufSlot = &slots[i];
            ASSERT_EQ(commOpen(openers[i]), 0);
        }
        std::atomic<int> rcs[n] = {-1, -1};
        std::atomic<bool> done[n] = {false, false};
        std::vector<std::thread> readers;
        for (int i = 0; i < n; ++i)
            readers.emplace_back([&, i] {
                uint8_t *verb = nullptr;
                rcs[i] = commRecvBuff(openers[i], &verb);
                done[i] = true;
            });
        std::this_thread::sleep_for(20ms);
        auto start = std::chrono::steady_clock::now();
        if (stop == terminateInbound)
            EXPECT_EQ(commTerminateInbound(listener), 0);
        else
            commGlobalTerminate();
        bool allDone = true;
        for (int i = 0; i < n; ++i)
            allDone = waitFor(done[i], 3s) && allDone;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        for (int i = 0; i < n; ++i) {
            if (!done[i])
                commAbort(openers[i]); // frees the reader
            readers[i].join();
        }
        ASSERT_TRUE(allDone) << "a queued opener kept waiting";
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(rcs[i], -72);
            EXPECT_EQ(openers[i]->zimState, 1);
            EXPECT_EQ(commClose(openers[i]), 0);
            deallocateBufferPool(openers[i]);
        }
        if (stop == methodEnd) {
            commInitGlobalFuncTable();
            listener = newEnd(); // the list went with the method's end
        }
    }
}

// An acceptor that comes back after its listener stopped (it was busy with a
// connection meanwhile) is told the listener stopped.
TEST_F(InProcessUnaccepted, AcceptAfterTheListenerStoppedGivesStopped) {
    EXPECT_EQ(commTerminateInbound(listener), 0);
    Comm_p *end = commNewCommMethod(pool);
    commLoad(end, 5);
    EXPECT_EQ(commAcceptInbound(listener, &end, 0, 0, 0), 121);
}

} // namespace
