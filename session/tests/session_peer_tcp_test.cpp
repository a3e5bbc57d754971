// A session over the TCP/IP method to the storage-server test peer on
// 127.0.0.1 (method 1) and ::1 (method 6): open from the options, framed
// verbs in both header forms checked byte for byte in the peer's record,
// CRC verbs while the server has the capability, SignOff on close, and a
// peer that drops the connection in the middle of a verb.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "foundation/fifo.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/comm_method.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/peer/storage_peer.h"
#include "testing/peer/tcp_session.h"

using namespace std::chrono_literals;
using vudpeer::Bytes;
using vudpeer::CrcCheck;
using vudpeer::frameVerb;

namespace {

const Bytes kSignOff{0x00, 0x04, 0x14, 0xA5};

Bytes bodyOf(size_t length, uint8_t seed) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

class SessionToPeerOverTcp : public vudpeer::PeerTcpSessionTest {
protected:
    // Sends a copy of the framed verb from a session buffer and flushes.
    int sendVerb(const Bytes &verb) {
        uint8_t *b = s->sessGetBufferP();
        if (b == nullptr)
            return -1;
        memcpy(b, verb.data(), verb.size());
        int rc = s->sessSendVerb(b);
        return rc != 0 ? rc : s->sessFlushVerb();
    }
    int receive(Bytes &out) {
        uint8_t *verb = nullptr;
        int rc = s->sessRecvVerb(&verb);
        if (verb != nullptr)
            out.assign(verb, verb + sessVerbLength(verb));
        return rc;
    }
    std::vector<vudpeer::ReceivedVerb> verbsOf(int session) {
        std::vector<vudpeer::ReceivedVerb> out;
        for (auto &v : peer.received())
            if (v.session == session)
                out.push_back(v);
        return out;
    }
};

TEST_P(SessionToPeerOverTcp, OpensExchangesBothHeaderFormsAndSignsOff) {
    const Bytes shortVerb = frameVerb(0x31, {1, 2, 3});
    const Bytes extendedVerb = frameVerb(0x21000, bodyOf(3000, 5));
    const Bytes shortReply = frameVerb(0x32, {9, 8});
    const Bytes extendedReply = frameVerb(0x21001, bodyOf(20000, 11), true);
    peer.setReply(0x31, {shortReply});
    peer.setReply(0x21000, {extendedReply});

    ASSERT_EQ(s->sessInit(), 0);
    EXPECT_EQ(s->comm->methodNum, GetParam().method);
    ASSERT_EQ(s->sessOpen(), 0);
    EXPECT_EQ(s->sessGetUint8(32), sSignedOn);
    EXPECT_EQ(s->sessGetBool(66), 0); // the session's own buffer
    char address[256] = {};
    EXPECT_EQ(s->sessGetCommAddrString(address), 1);
    EXPECT_STREQ(address, GetParam().address);
    Bytes got;
    ASSERT_EQ(sendVerb(shortVerb), 0);
    ASSERT_EQ(receive(got), 0);
    EXPECT_EQ(got, shortReply);
    ASSERT_EQ(sendVerb(extendedVerb), 0);
    ASSERT_EQ(receive(got), 0);
    EXPECT_EQ(got, extendedReply);
    EXPECT_EQ(s->sessClose(), 0);
    EXPECT_EQ(s->sessGetUint8(32), sInit);

    ASSERT_TRUE(peer.waitForVerbs(3, 2s));
    auto verbs = verbsOf(1);
    ASSERT_EQ(verbs.size(), 3u);
    EXPECT_EQ(verbs[0].bytes, shortVerb);
    EXPECT_FALSE(verbs[0].extended);
    EXPECT_EQ(verbs[1].bytes, extendedVerb);
    EXPECT_TRUE(verbs[1].extended);
    EXPECT_EQ(verbs[2].bytes, kSignOff);
    for (auto &v : verbs)
        EXPECT_EQ(v.crc, CrcCheck::None);
    EXPECT_TRUE(peer.protocolErrors().empty());
}

// CRC verbs go out only while the server has capability 23, before the
// verbs the level asks for; the peer's CRC verbs are checked on receipt.
TEST_P(SessionToPeerOverTcp, CrcVerbsWhileTheServerHasTheCapability) {
    const Bytes reply = frameVerb(0x32, {4, 4});
    for (uint32_t code : {0x07u, 0x1Du, 0x31u})
        peer.setReply(code, {reply});
    peer.setCrcLevel(2);
    uint8_t map[16] = {};
    map[23 / 8] = 0x80 >> (23 % 8);
    s->sessCopyFuncMap(map);
    ASSERT_EQ(s->sessInit(), 0);
    ASSERT_EQ(s->sessOpen(), 0);

    struct Step {
        uint8_t level;
        bool capability;
        uint32_t code;
        CrcCheck expected;
    };
    const Step steps[] = {
        {2, true, 0x31, CrcCheck::Ok},   {1, true, 0x1D, CrcCheck::None},
        {1, true, 0x07, CrcCheck::Ok},   {2, false, 0x31, CrcCheck::None},
        {0, true, 0x07, CrcCheck::None},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(testing::Message() << "level " << int(step.level) << " code " << step.code);
        map[2] = step.capability ? 0x01 : 0;
        s->sessCopyFuncMap(map);
        s->sessSetUint8(64, step.level);
        size_t before = peer.received().size();
        ASSERT_EQ(sendVerb(frameVerb(step.code, bodyOf(40, 1))), 0);
        Bytes got;
        ASSERT_EQ(receive(got), 0); // preceded by the peer's CRC verb, checked
        EXPECT_EQ(got, reply);
        auto all = peer.received();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().crc, step.expected);
    }
    EXPECT_EQ(s->sessClose(), 0);
    EXPECT_TRUE(peer.protocolErrors().empty());
}

// The peer sends half of its answer and closes: the read's code comes back,
// the session is failed and closed without SignOff, and opens again.
TEST_P(SessionToPeerOverTcp, DroppedMidVerbFailsWithoutSignOffAndReopens) {
    const Bytes reply = frameVerb(0x32, bodyOf(400, 3));
    peer.setReply(0x31, {reply});
    peer.setMisbehaviour(0x31, vudpeer::Misbehaviour::Drop);
    ASSERT_EQ(s->sessInit(), 0);
    ASSERT_EQ(s->sessOpen(), 0);
    ASSERT_EQ(sendVerb(frameVerb(0x31, {1})), 0);
    Bytes got;
    EXPECT_EQ(receive(got), -50);
    EXPECT_EQ(s->sessGetUint8(31), 1);
    EXPECT_EQ(s->sessGetUint8(32), sInit);
    EXPECT_EQ(s->sessClose(), 0);

    peer.setMisbehaviour(0x31, vudpeer::Misbehaviour::None);
    ASSERT_EQ(s->sessOpen(), 0);
    EXPECT_EQ(s->sessGetUint8(31), 0);
    ASSERT_EQ(sendVerb(frameVerb(0x31, {2})), 0);
    ASSERT_EQ(receive(got), 0);
    EXPECT_EQ(got, reply);
    EXPECT_EQ(s->sessClose(), 0);

    ASSERT_TRUE(peer.waitForVerbs(3, 2s));
    EXPECT_EQ(peer.sessionsAccepted(), 2);
    auto first = verbsOf(1), second = verbsOf(2);
    ASSERT_EQ(first.size(), 1u); // no SignOff after the failure
    EXPECT_EQ(first[0].bytes, frameVerb(0x31, {1}));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].bytes, kSignOff);
}

// Asked for extra buffers, the session builds and receives its verbs in
// buffers of the method's pool; each goes back to the pool after its
// write or before the next receive, and terminate releases the pool.
TEST_P(SessionToPeerOverTcp, PooledBuffersWhenTheSessionAsksForThem) {
    const Bytes reply = frameVerb(0x32, bodyOf(100, 9));
    peer.setReply(0x31, {reply});
    s->sessSetUint8(72, 2);
    ASSERT_EQ(s->sessInit(), 0);
    ASSERT_EQ(s->sessOpen(), 0);
    EXPECT_EQ(s->sessGetBool(66), 1);
    fifoObject *pool = s->comm->freeBufQueue;
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->fifoQreturnNumEntries(pool), 10u); // 8 and the 2 asked for
    for (unsigned i = 0; i < 3; i++) {
        // The verb received last stays in its buffer until the next receive.
        unsigned held = i > 0 ? 1 : 0;
        uint8_t *b = s->sessGetBufferP();
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b, s->verbBuffer);
        EXPECT_EQ(pool->fifoQreturnNumEntries(pool), 9u - held);
        verbSetShortHeader(b, 0x31, 5);
        b[4] = static_cast<uint8_t>(i);
        ASSERT_EQ(s->sessSendVerb(b), 0);
        EXPECT_EQ(pool->fifoQreturnNumEntries(pool), 10u - held); // back after the write
        ASSERT_EQ(s->sessFlushVerb(), 0);
        Bytes got;
        ASSERT_EQ(receive(got), 0);
        EXPECT_EQ(got, reply);
        EXPECT_EQ(pool->fifoQreturnNumEntries(pool), 9u); // the received verb's
    }
    EXPECT_EQ(s->sessClose(), 0);
    EXPECT_EQ(pool->fifoQreturnNumEntries(pool), 10u);
    EXPECT_EQ(s->sessGetBool(66), 0);
    EXPECT_EQ(s->sessTerminate(), 0);
    EXPECT_EQ(s->comm->freeBufQueue, nullptr);
    ASSERT_TRUE(peer.waitForVerbs(4, 2s));
    auto verbs = verbsOf(1);
    ASSERT_EQ(verbs.size(), 4u);
    EXPECT_EQ(verbs[2].bytes, (Bytes{0x00, 0x05, 0x31, 0xA5, 2}));
    EXPECT_EQ(verbs[3].bytes, kSignOff);
}

// The receive limit follows the large-buffer flag that sessInit hands to
// the method: 0x8001 bytes are refused (the session closes) without it and
// taken with it.
TEST_P(SessionToPeerOverTcp, ReceiveLimitByTheLargeBufferFlagOfInit) {
    const Bytes big = frameVerb(0x21001, bodyOf(0x8001 - 12, 7), true);
    peer.setReply(0x31, {big});
    for (int large : {0, 1}) {
        SCOPED_TRACE(large);
        s->sessSetBool(40, large);
        ASSERT_EQ(s->sessInit(), 0);
        ASSERT_EQ(s->sessOpen(), 0);
        s->sessSetBool(40, !large); // too late: the method has the flag of init
        ASSERT_EQ(sendVerb(frameVerb(0x31, {1})), 0);
        Bytes got;
        EXPECT_EQ(receive(got), large ? 0 : 136);
        EXPECT_EQ(s->sessGetUint8(31), large ? 0 : 1);
        if (large) {
            EXPECT_EQ(got, big);
        }
        s->sessClose();
        EXPECT_EQ(s->sessGetUint8(32), sInit);
        s->sessTerminate();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SessionToPeerOverTcp,
                         ::testing::Values(vudpeer::kTcpV4, vudpeer::kTcpV6),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
