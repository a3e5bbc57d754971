// A session bound to a real communication method: the in-process method
// with a virtual-server thread on the other end.  The session loads the
// method in sessInit, opens over it with pooled buffers that the method
// owns, moves verbs without copying them, signs off on close, survives a
// peer that goes away and opens again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/fifo.h"
#include "foundation/memory_pools.h"
#include "platform/threads.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"
#include "session/comm_options.h"
#include "session/session_object.h"
#include "session/verb_framing.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes verbBytes(const uint8_t *verb) {
    return Bytes(verb, verb + sessVerbLength(verb));
}

// The virtual-server side: accepts one connection on the listener and hands
// every verb to the handler, which may answer on the end.  The end closes
// when the session has gone (-72) or the handler returns false.
class ServerEnd {
public:
    using Handler = std::function<bool(Comm_p *end, uint8_t *verb)>;
    ServerEnd(Comm_p *listener, int pool, Handler handler) {
        thread_ = std::thread([this, listener, pool, handler] {
            Comm_p *end = commNewCommMethod(pool);
            commLoad(end, 5);
            if (commAcceptInbound(listener, &end, 0, 0, 0) != 0)
                return;
            for (;;) {
                uint8_t *verb = nullptr;
                int rc = commRecvBuff(end, &verb);
                if (rc != 0) {
                    lastRc = rc;
                    break;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(verbBytes(verb));
                }
                if (!handler(end, verb))
                    break;
            }
            commClose(end);
        });
    }
    ~ServerEnd() { join(); }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::atomic<int> lastRc{0};

private:
    std::mutex mutex_;
    std::vector<Bytes> received_;
    std::thread thread_;
};

// Answers every verb but SignOff with the same verb, its code raised by
// one, in the buffer it came in; the SignOff buffer goes back to the
// session's pool, as the virtual server gives back what it consumed.
ServerEnd::Handler echoPlusOne(Sess_o *session) {
    return [session](Comm_p *end, uint8_t *verb) {
        uint32_t code = sessVerbCode(verb);
        if (code == VERB_SIGN_OFF) {
            commRetBuff(session->comm, verb);
            return true;
        }
        if (verb[2] == VERB_EXTENDED)
            verbSetExtendedHeader(verb, code + 1, sessVerbLength(verb));
        else
            verb[2] = static_cast<uint8_t>(code + 1);
        return commWrite(end, verb, sessVerbLength(verb)) == 0;
    };
}

class SessionOverInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The server end runs on a thread of its own: the queues' locks must be real.
        psSetThreadMode(1);
        mpPoolInit();
        commInitGlobalFuncTable();
        pool = VUDP_CREATE(64);
        listener = commNewCommMethod(pool);
        ASSERT_EQ(commLoad(listener, 5), 0);
        ASSERT_EQ(commSetCommOption(listener, 0, const_cast<char *>("VS_LANFreeMode")), 1);
        ASSERT_EQ(commInitInbound(listener, 0), 0);
        s = new_SessionObject(nullptr, 1);
        ASSERT_NE(s, nullptr);
        s->sessSetUint8(61, 1); // LAN-free: through the in-process virtual server
    }
    void TearDown() override {
        delete_SessionObject(s);
        commTerminateInbound(listener);
        commGlobalTerminate();
        commInitGlobalFuncTable();
        VUDP_DESTROY(pool);
        psSetThreadMode(0);
    }
    // Builds a verb in a buffer of the session and sends it.
    int send(uint32_t code, const Bytes &body, bool extended = false) {
        uint8_t *b = s->sessGetBufferP();
        if (b == nullptr)
            return -1;
        uint32_t header = extended ? VERB_EXTENDED_HEADER : VERB_SHORT_HEADER;
        uint32_t length = header + static_cast<uint32_t>(body.size());
        if (extended)
            verbSetExtendedHeader(b, code, length);
        else
            verbSetShortHeader(b, static_cast<uint8_t>(code), static_cast<uint16_t>(length));
        memcpy(b + header, body.data(), body.size());
        return s->sessSendVerb(b);
    }
    int pool = 0;
    Comm_p *listener = nullptr;
    Sess_o *s = nullptr;
};

TEST_F(SessionOverInProcess, OpensExchangesVerbsSignsOffAndReopens) {
    ASSERT_EQ(s->sessInit(), 0);
    EXPECT_EQ(s->sessGetUint16(26), 5);
    EXPECT_EQ(s->comm->methodNum, 5);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ServerEnd server(listener, pool, echoPlusOne(s));
        ASSERT_EQ(s->sessOpen(), 0);
        EXPECT_EQ(s->sessGetUint8(32), sSignedOn);
        EXPECT_EQ(s->sessGetBool(66), 1); // pooled buffers, owned by the method

        uint8_t *sent = s->sessGetBufferP();
        ASSERT_NE(sent, nullptr);
        verbSetShortHeader(sent, 0x31, 6);
        sent[4] = 0xAB, sent[5] = 0xCD;
        ASSERT_EQ(s->sessSendVerb(sent), 0);
        uint8_t *verb = nullptr;
        ASSERT_EQ(s->sessRecvVerb(&verb), 0);
        EXPECT_EQ(verb, sent); // the buffer went over and came back, not a copy
        EXPECT_EQ(verbBytes(verb), (Bytes{0x00, 0x06, 0x32, 0xA5, 0xAB, 0xCD}));

        ASSERT_EQ(send(0x21000, {1, 2, 3}, true), 0);
        ASSERT_EQ(s->sessRecvVerb(&verb), 0);
        EXPECT_EQ(verbBytes(verb),
                  (Bytes{0, 0, 8, 0xA5, 0, 0x02, 0x10, 0x01, 0, 0, 0, 15, 1, 2, 3}));
        EXPECT_EQ(s->sessFlushVerb(), 0);

        EXPECT_EQ(s->sessClose(), 0);
        server.join();
        EXPECT_EQ(s->sessGetUint8(32), sInit);
        EXPECT_EQ(s->sessGetBool(66), 0);
        std::vector<Bytes> got = server.received();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], (Bytes{0x00, 0x06, 0x31, 0xA5, 0xAB, 0xCD}));
        EXPECT_EQ(got[1], (Bytes{0, 0, 8, 0xA5, 0, 0x02, 0x10, 0x00, 0, 0, 0, 15, 1, 2, 3}));
        EXPECT_EQ(got[2], (Bytes{0x00, 0x04, 0x14, 0xA5})); // exactly one SignOff
        EXPECT_EQ(server.lastRc, -72);
    }
    // Every buffer is back in the pool; terminate releases it.
    fifoObject *q = s->comm->freeBufQueue;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(allocateBufferPool(s->comm, 17), 0); // drops the close markers
    EXPECT_EQ(q->fifoQreturnNumEntries(q), 17u);
    EXPECT_EQ(s->sessTerminate(), 0);
    EXPECT_EQ(s->sessGetUint8(32), sUninit);
    EXPECT_EQ(s->comm->freeBufQueue, nullptr);
}

// With CRC level 2 and server capability 23 every verb is preceded by a
// CRC verb in a pool buffer of its own, and received CRC verbs are checked.
TEST_F(SessionOverInProcess, CrcVerbsBothWays) {
    uint8_t map[16] = {};
    map[23 / 8] = 0x80 >> (23 % 8);
    s->sessCopyFuncMap(map);
    s->sessSetUint8(64, 2);
    uint8_t *crcBuffer = nullptr;
    int corrupt = 0;
    ServerEnd server(listener, pool, [&](Comm_p *end, uint8_t *verb) {
        uint32_t code = sessVerbCode(verb);
        if (code == VERB_CRC) {
            crcBuffer = verb; // reused for the CRC verb of the answer
            return true;
        }
        if (code == VERB_SIGN_OFF) {
            commRetBuff(s->comm, verb);
            return true;
        }
        verb[4] ^= 0x01;
        verbBuildCrc(crcBuffer, verb);
        if (corrupt == 1)
            crcBuffer[13] ^= 0xFF;
        if (corrupt == 2)
            crcBuffer[20] = 0x99; // announces another verb
        return commWrite(end, crcBuffer, VERB_CRC_LENGTH) == 0 &&
               commWrite(end, verb, sessVerbLength(verb)) == 0;
    });
    ASSERT_EQ(s->sessInit(), 0);
    ASSERT_EQ(s->sessOpen(), 0);
    const int expected[] = {0, 236, 113};
    for (corrupt = 0; corrupt < 3; corrupt++) {
        SCOPED_TRACE(corrupt);
        ASSERT_EQ(send(0x31, {0x10, 0x20}), 0);
        uint8_t *verb = nullptr;
        EXPECT_EQ(s->sessRecvVerb(&verb), expected[corrupt]);
        ASSERT_NE(verb, nullptr);
        EXPECT_EQ(verbBytes(verb), (Bytes{0x00, 0x06, 0x31, 0xA5, 0x11, 0x20}));
        EXPECT_EQ(s->sessGetUint8(32), sSignedOn); // the session stays open
    }
    EXPECT_EQ(s->sessClose(), 0);
    server.join();
    std::vector<Bytes> got = server.received();
    ASSERT_EQ(got.size(), 7u);
    for (int i = 0; i < 3; i++) {
        const Bytes &crc = got[2 * i];
        ASSERT_EQ(crc.size(), VERB_CRC_LENGTH);
        uint8_t expect[VERB_CRC_LENGTH];
        verbBuildCrc(expect, Bytes{0x00, 0x06, 0x31, 0xA5, 0x10, 0x20}.data());
        EXPECT_EQ(crc, Bytes(expect, expect + VERB_CRC_LENGTH));
    }
    // SignOff goes without a CRC verb.
    EXPECT_EQ(got[6], (Bytes{0x00, 0x04, 0x14, 0xA5}));
}

// The virtual server goes away while the session waits for an answer: the
// method's code comes back, the session is failed and closed, its close
// sends no SignOff, and it opens again on a new connection.
TEST_F(SessionOverInProcess, PeerGoneMidVerbFailsAndTheSessionReopens) {
    ASSERT_EQ(s->sessInit(), 0);
    {
        ServerEnd server(listener, pool, [this](Comm_p *, uint8_t *verb) {
            commRetBuff(s->comm, verb);
            return false; // gone without an answer
        });
        ASSERT_EQ(s->sessOpen(), 0);
        ASSERT_EQ(send(0x31, {1}), 0);
        uint8_t *verb = nullptr;
        EXPECT_EQ(s->sessRecvVerb(&verb), -72);
        EXPECT_EQ(verb, nullptr);
        EXPECT_EQ(s->sessGetUint8(31), 1);
        EXPECT_EQ(s->sessGetUint8(32), sInit);
        EXPECT_EQ(s->sessClose(), 0); // nothing more to send
        server.join();
        EXPECT_EQ(server.received().size(), 1u);
    }
    ServerEnd server(listener, pool, echoPlusOne(s));
    ASSERT_EQ(s->sessOpen(), 0);
    EXPECT_EQ(s->sessGetUint8(31), 0);
    ASSERT_EQ(send(0x40, {7}), 0);
    uint8_t *verb = nullptr;
    ASSERT_EQ(s->sessRecvVerb(&verb), 0);
    EXPECT_EQ(verbBytes(verb), (Bytes{0x00, 0x05, 0x41, 0xA5, 7}));
    EXPECT_EQ(s->sessClose(), 0);
    server.join();
    EXPECT_EQ(server.received().back(), (Bytes{0x00, 0x04, 0x14, 0xA5}));
}

TEST_F(SessionOverInProcess, OpenWithoutAListenerFailsAndClosesTheSession) {
    s->sessSetUint8(61, 2); // object set
    ASSERT_EQ(s->sessInit(), 0);
    ZimEnd(5); // the in-process method has ended: no listener of any name
    EXPECT_NE(s->sessOpen(), 0);
    EXPECT_EQ(s->sessGetUint8(32), sInit);
    EXPECT_EQ(s->sessGetUint8(31), 1);
    EXPECT_EQ(s->sessGetBool(66), 0);
}

// When the connection ends while the session waits for a pool buffer, it
// gets none: the session is then failed and closed.
TEST_F(SessionOverInProcess, NoPoolBufferAfterThePeerAbortedFailsTheSession) {
    ASSERT_EQ(s->sessInit(), 0);
    ServerEnd server(listener, pool, [this](Comm_p *end, uint8_t *verb) {
        commRetBuff(s->comm, verb);
        commAbort(end);
        return false;
    });
    ASSERT_EQ(s->sessOpen(), 0);
    ASSERT_EQ(send(0x31, {1}), 0);
    std::vector<uint8_t *> held;
    uint8_t *b = nullptr;
    while ((b = s->sessGetBufferP()) != nullptr)
        held.push_back(b);
    EXPECT_LE(held.size(), 17u);
    EXPECT_EQ(s->sessGetUint8(31), 1);
    EXPECT_EQ(s->sessGetUint8(32), sInit);
    EXPECT_EQ(s->sessGetBool(66), 0);
    server.join();
    EXPECT_EQ(server.received().size(), 1u);
    for (uint8_t *h : held)
        commRetBuff(s->comm, h);
}

// Methods without a table: init fails with 156, marks the connection
// failed and leaves the state; the session has no connection to send on.
TEST(SessionInit, UnsupportedMethodIsRefused) {
    mpPoolInit();
    commInitGlobalFuncTable();
    for (uint16_t method : {0, 2, 4, 7}) {
        SCOPED_TRACE(method);
        Sess_o *s = new_SessionObject(nullptr, 0);
        ASSERT_NE(s, nullptr);
        s->sessSetUint16(26, method);
        EXPECT_EQ(s->sessInit(), 156);
        EXPECT_EQ(s->sessGetUint8(31), 1);
        EXPECT_EQ(s->sessGetUint8(32), sUninit);
        // Still sUninit: the state machine refuses the send before the
        // missing method could be noticed.
        EXPECT_EQ(s->sessSendVerb(s->sessGetBufferP()), 136);
        EXPECT_EQ(s->sessGetUint8(32), sTRANSERR);
        delete_SessionObject(s);
    }
}

} // namespace
