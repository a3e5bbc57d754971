// A thread manager stand-in and the ends of in-process connections for the
// virtual server's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fifo.h"
#include "foundation/memory_pools.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"
#include "platform/wire_fields.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"
#include "session/comm_options.h"
#include "vserver/core/anchor.h"
#include "vserver/core/virtual_server.h"
#include "vserver/core/vs_session.h"

// Records every named thread it is asked for (with its argument) and runs
// it on a detached thread of its own, or fails the call numbered failAt
// (1 = the first).
struct RecordingManager {
    static inline std::mutex m;
    static inline std::vector<std::pair<std::string, void *>> started;
    static inline int failAt = 0;
    static inline int calls = 0;
    static int begin(Thread_o *, int (*start)(void *), void *arg, pthread_attr_t *,
                     const char *name, unsigned) {
        {
            std::lock_guard<std::mutex> g(m);
            calls++;
            if (failAt != 0 && calls == failAt)
                return -1;
            started.emplace_back(name, arg);
        }
        std::thread(start, arg).detach();
        return 0;
    }
    static std::vector<std::string> names() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> n;
        for (auto &e : started)
            n.push_back(e.first);
        return n;
    }
    static void reset() {
        std::lock_guard<std::mutex> g(m);
        started.clear();
        failAt = 0;
        calls = 0;
    }
};

// Threading on, the in-process method's tables fresh, an optional anchor
// with the recording manager; the virtual server is stopped at the end.
class InProcessVs : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        commInitGlobalFuncTable();
        pool = VUDP_CREATE(64);
        saved = GAnchorP;
        GAnchorP = nullptr;
        RecordingManager::reset();
    }
    void TearDown() override {
        commGlobalTerminate(); // stops the virtual server
        commInitGlobalFuncTable();
        for (Comm_p *c : clients)
            deallocateBufferPool(c);
        VUDP_DESTROY(pool);
        GAnchorP = saved;
        psSetThreadMode(0);
    }
    void useRecordingManager() {
        mgr.thrd_BeginNamedThread = RecordingManager::begin;
        // No thread keeps options of its own: the process's apply.
        mgr.thrd_returnTSD = [](Thread_o *, int) -> void * { return nullptr; };
        anchor.slot[0] = &mgr;
        GAnchorP = &anchor;
    }
    // A client end naming the listener; its load starts the server.
    Comm_p *client(const char *listener, int *loadRc = nullptr) {
        Comm_p *c = commNewCommMethod(pool);
        int rc = c->entries.commLoad(c, 5);
        if (loadRc != nullptr)
            *loadRc = rc;
        commSetCommOption(c, 0, const_cast<char *>(listener));
        c->curRecvBufSlot = &slots[clients.size() % 16];
        clients.push_back(c);
        return c;
    }
    // Gives a received buffer back to the pool (and out of the receive
    // slot, which the close would give back again).
    static void giveBack(Comm_p *c, uint8_t *buffer) {
        if (c->curRecvBufSlot != nullptr && *c->curRecvBufSlot == buffer)
            *c->curRecvBufSlot = nullptr;
        commRetBuff(c, buffer);
    }
    // Sends bytes from the client end c in a fresh buffer.
    static void sendVerb(Comm_p *c, const std::vector<uint8_t> &verb) {
        uint8_t *buf = commGetBuff(c);
        ASSERT_NE(nullptr, buf);
        memcpy(buf, verb.data(), verb.size());
        ASSERT_EQ(0, commWrite(c, buf, (uint32_t)verb.size()));
    }
    // The next verb the client end c receives, as long as its length field
    // says (empty: none).
    static std::vector<uint8_t> receiveVerb(Comm_p *c) {
        uint8_t *r = nullptr;
        if (commRecvBuff(c, &r) != 0 || r == nullptr)
            return {};
        uint32_t length = r[2] == 8 ? GetFour(r + 8) : GetTwo(r);
        std::vector<uint8_t> bytes(r, r + length);
        giveBack(c, r);
        return bytes;
    }
    // A connection of the test's own: a listener under name (no server
    // uses it), the client end opened on it, and the server end accepted
    // and wrapped in an open virtual-server session.
    void openHeld(const char *name, Comm_p **listener, Comm_p **client,
                  ZolVirtualServerSession **session) {
        *listener = commNewCommMethod(pool);
        ASSERT_EQ(0, (*listener)->entries.commLoad(*listener, 5));
        commSetCommOption(*listener, 0, const_cast<char *>(name));
        ASSERT_EQ(0, commInitInbound(*listener, 0));
        *client = this->client(name);
        ASSERT_EQ(0, commOpen(*client));
        Comm_p *end = commNewCommMethod(pool);
        commLoad(end, 5);
        ASSERT_EQ(0, commAcceptInbound(*listener, &end, 0, 0, 0));
        *session = new ZolVirtualServerSession(end, 0x100000);
        ASSERT_EQ(0, (*session)->sessInit());
        ASSERT_EQ(0, (*session)->sessSetOpenState());
    }
    static unsigned freeBuffers(Comm_p *c) {
        return c->freeBufQueue->fifoQreturnNumEntries(c->freeBufQueue);
    }
    // Sends a verb in a fresh buffer and takes the answer (null: none).
    static uint8_t *exchange(Comm_p *c, const std::vector<uint8_t> &verb) {
        uint8_t *buf = commGetBuff(c);
        if (buf == nullptr)
            return nullptr;
        memcpy(buf, verb.data(), verb.size());
        if (commWrite(c, buf, (uint32_t)verb.size()) != 0)
            return nullptr;
        uint8_t *reply = nullptr;
        return commRecvBuff(c, &reply) == 0 ? reply : nullptr;
    }
    static std::vector<uint8_t> header(uint8_t code, uint16_t length = 4) {
        std::vector<uint8_t> v(length, 0);
        SetTwo(v.data(), length);
        v[2] = code;
        v[3] = 0xA5;
        return v;
    }
    int pool = 0;
    ZolAnchor *saved = nullptr;
    Thread_o mgr{};
    ZolAnchor anchor;
    std::vector<Comm_p *> clients;
    uint8_t *slots[16] = {};
};

// A connection of the test's own: a listener under a name no server uses,
// the client end, and the server end wrapped in a virtual-server session.
class HeldConnection : public InProcessVs {
protected:
    void SetUp() override {
        InProcessVs::SetUp();
        ASSERT_NO_FATAL_FAILURE(openHeld("VS_CodecTest", &listener, &c, &s));
        full = freeBuffers(c);
    }
    void TearDown() override {
        std::thread closer([this] { s->sessClose(); });
        commClose(c);
        closer.join();
        delete s;
        commTerminateInbound(listener);
        InProcessVs::TearDown();
    }
    // Sends bytes from the client in a fresh buffer.
    void send(const std::vector<uint8_t> &verb) { sendVerb(c, verb); }
    // The server receives the verb and makes it its current one.
    void serverTakes() {
        uint8_t *verb = nullptr;
        ASSERT_EQ(0, s->sessRecvVerb(&verb));
        s->clearCurRecvBufferP(verb);
        s->getSessionBufferObject()->Attach(verb, JyxccSession::poolBufferSize());
    }
    std::vector<uint8_t> clientReceives() {
        uint8_t *r = nullptr;
        EXPECT_EQ(0, commRecvBuff(c, &r));
        if (r == nullptr)
            return {};
        uint32_t length = r[2] == 8 ? GetFour(r + 8) : GetTwo(r);
        std::vector<uint8_t> bytes(r, r + length);
        giveBack(c, r);
        return bytes;
    }
    Comm_p *listener = nullptr;
    Comm_p *c = nullptr;
    ZolVirtualServerSession *s = nullptr;
    unsigned full = 0;
};
