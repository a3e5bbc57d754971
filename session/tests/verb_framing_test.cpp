// Verb framing over a real socketpair: both header forms byte by byte, the
// receive limits, bad headers and a vanished peer, and CRC verbs in both
// directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/checksums.h"
#include "foundation/memory_pools.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "session/verb_framing.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes shortVerb(uint8_t code, uint16_t length) {
    Bytes v(length);
    verbSetShortHeader(v.data(), code, length);
    for (uint32_t i = 4; i < length; i++)
        v[i] = static_cast<uint8_t>(i * 7);
    return v;
}

// The header always fits, even where it claims fewer bytes than it takes.
Bytes extendedVerb(uint32_t code, uint32_t length) {
    Bytes v(std::max(length, VERB_EXTENDED_HEADER));
    verbSetExtendedHeader(v.data(), code, length);
    for (uint32_t i = 12; i < length; i++)
        v[i] = static_cast<uint8_t>(i * 13);
    return v;
}

uint32_t crcOf(const Bytes &v) {
    unsigned crc = 0;
    zim_crc_32(v.data(), static_cast<int>(v.size()), &crc);
    return crc;
}

Bytes crcVerbFor(const Bytes &v, uint8_t version = 0) {
    Bytes c = {0, 0, 8, 0xA5, 0, 3, 0, 0, 0, 0, 0, 21, version, 0, 0, 0, 0, 0, 0, 0, 0};
    SetFour(c.data() + 13, crcOf(v));
    SetFour(c.data() + 17, sessVerbCode(v.data()));
    return c;
}

class Framing : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        link = new sessSocketLink(fds[0]);
        s = new_SessionObject(nullptr, 0);
        ASSERT_NE(s, nullptr);
        s->sessSetVerbLink(link);
        ASSERT_EQ(s->state, sSignedOn);
    }
    void TearDown() override {
        if (writer.joinable())
            writer.join();
        delete_SessionObject(s);
        delete link;
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    // Writes the bytes from the server end, in a thread for big verbs.
    void serverWrites(const Bytes &bytes) {
        if (writer.joinable())
            writer.join();
        writer = std::thread([this, bytes] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = send(fds[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                done += static_cast<size_t>(n);
            }
        });
    }
    // Everything the client has written so far.
    Bytes serverReads() {
        Bytes out;
        uint8_t buf[4096];
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        for (;;) {
            ssize_t n = recv(fds[1], buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    int sendVerb(const Bytes &v) {
        uint8_t *b = s->sessGetBufferP();
        memcpy(b, v.data(), v.size());
        return s->sessSendVerb(b);
    }
    void setServerCap(unsigned bit) { s->serverFuncMap[bit / 8] |= 0x80 >> (bit % 8); }

    int fds[2] = {-1, -1};
    sessSocketLink *link = nullptr;
    Sess_o *s = nullptr;
    std::thread writer;
};

TEST_F(Framing, HeadersByTheirBytes) {
    Bytes v(12);
    verbSetShortHeader(v.data(), 0x31, 0x1234);
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 4), (Bytes{0x12, 0x34, 0x31, 0xA5}));
    verbSetExtendedHeader(v.data(), 0x00021000, 0x0102A0B0);
    EXPECT_EQ(v, (Bytes{0, 0, 8, 0xA5, 0, 2, 0x10, 0, 1, 2, 0xA0, 0xB0}));
    EXPECT_EQ(sessVerbCode(v.data()), 0x21000u);
    EXPECT_EQ(sessVerbLength(v.data()), 0x0102A0B0u);
    EXPECT_EQ(verbHeaderLength(v.data()), 12u);

    // Sent as they stand, one after the other, over the socket.
    Bytes a = shortVerb(0x31, 9), b = extendedVerb(0x1B00, 20);
    EXPECT_EQ(sendVerb(a), 0);
    EXPECT_EQ(sendVerb(b), 0);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(serverReads(), both);

    // And received back the same way.
    serverWrites(both);
    uint8_t *verb = nullptr;
    ASSERT_EQ(s->sessRecvVerb(&verb), 0);
    EXPECT_EQ(Bytes(verb, verb + 9), a);
    ASSERT_EQ(s->sessRecvVerb(&verb), 0);
    EXPECT_EQ(Bytes(verb, verb + 20), b);
}

struct LimitCase {
    const char *what;
    int large;
    uint32_t code;
    uint32_t length;
    int rc;
};

TEST_F(Framing, ReceiveLimits) {
    const LimitCase cases[] = {
        {"32 KiB, small buffers", 0, 0x40, 0x8000, 0},
        {"one byte over, small buffers", 0, 0x40, 0x8001, 136},
        {"one byte over, large buffers", 1, 0x40, 0x8001, 0},
        {"1 MiB, large buffers", 1, 0x40, 0x100000, 0},
        {"over 1 MiB, large buffers", 1, 0x40, 0x100001, 136},
        {"PartialObjDataEnh of 64 KiB, small buffers", 0, 0x1B00, 0x10000, 0},
        {"PartialObjDataEnh filling the buffer", 0, 0x1B00, SESS_VERB_BUFFER_SIZE, 0},
        {"PartialObjDataEnh over the buffer", 0, 0x1B00, SESS_VERB_BUFFER_SIZE + 1, 136},
        {"shorter than its header", 1, 0x40, 11, 136},
        {"CRC verb shorter than 21 bytes", 1, 0x30000, 20, 136},
    };
    for (const LimitCase &c : cases) {
        s->sessSetBool(40, c.large);
        if (s->state != sSignedOn) {
            ASSERT_EQ(s->sessOpen(), 0) << c.what;
        }
        Bytes v = extendedVerb(c.code, c.length);
        // A refused verb is not read past its header (the session closes).
        serverWrites(c.rc == 0 ? v : Bytes(v.begin(), v.begin() + 12));
        uint8_t *verb = nullptr;
        EXPECT_EQ(s->sessRecvVerb(&verb), c.rc) << c.what;
        if (c.rc == 0) {
            ASSERT_NE(verb, nullptr);
            EXPECT_EQ(sessVerbLength(verb), c.length) << c.what;
            EXPECT_EQ(verb[c.length - 1], v.back()) << c.what;
        } else {
            EXPECT_EQ(verb, nullptr);
            EXPECT_EQ(s->state, sInit) << c.what;
            EXPECT_EQ(s->sessGetUint8(31), 1) << c.what;
        }
    }
}

TEST_F(Framing, BadMagicAndLostPeerCloseTheSession) {
    serverWrites({0x00, 0x04, 0x31, 0xA4});
    uint8_t *verb = nullptr;
    EXPECT_EQ(s->sessRecvVerb(&verb), 136);
    EXPECT_EQ(s->state, sInit);
    EXPECT_EQ(s->sessGetUint8(31), 1);

    ASSERT_EQ(s->sessOpen(), 0);
    serverWrites({0x00, 0x10, 0x31, 0xA5, 1, 2}); // cut off inside the verb
    writer.join();
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(s->sessRecvVerb(&verb), -72);
    EXPECT_EQ(s->state, sInit);
    EXPECT_EQ(s->sessGetUint8(31), 1);
    ASSERT_EQ(s->sessOpen(), 0);
    EXPECT_EQ(sendVerb(shortVerb(0x31, 4)), -72);
    EXPECT_EQ(s->sessGetUint8(31), 1);
}

// Verbs of every size, sent back to back and cut into pieces of every
// size (one byte, pieces that end inside headers, pieces larger than the
// link reads ahead): each verb comes out whole and in order, also those
// that were already read ahead when the peer closed.
TEST_F(Framing, StreamsOfVerbsInAnyPieces) {
    s->sessSetBool(40, 1);
    std::vector<Bytes> verbs = {shortVerb(0x31, 4),        shortVerb(0x31, 9),
                                extendedVerb(0x1B00, 12),   extendedVerb(0x1B00, 4107),
                                shortVerb(0x20, 4107),      extendedVerb(0x40, 70000),
                                extendedVerb(0x40, 0x100000), shortVerb(0x31, 5)};
    for (size_t i = 0; i < 40; ++i)
        verbs.push_back(i % 3 == 0 ? extendedVerb(0x1B00, uint32_t(13 + i * 101))
                                   : shortVerb(0x31, uint16_t(4 + i * 37)));
    Bytes stream;
    for (const Bytes &v : verbs)
        stream.insert(stream.end(), v.begin(), v.end());
    const size_t pieces[] = {1, 3, 7, 13, 4096, 65536 + 5, 300000, stream.size()};
    for (size_t piece : pieces) {
        if (writer.joinable())
            writer.join();
        writer = std::thread([this, &stream, piece] {
            for (size_t at = 0; at < stream.size(); at += piece) {
                size_t n = std::min(piece, stream.size() - at), done = 0;
                while (done < n) {
                    ssize_t w = send(fds[1], stream.data() + at + done, n - done, MSG_NOSIGNAL);
                    if (w <= 0)
                        return;
                    done += size_t(w);
                }
            }
        });
        for (size_t i = 0; i < verbs.size(); ++i) {
            uint8_t *verb = nullptr;
            ASSERT_EQ(s->sessRecvVerb(&verb), 0) << "piece " << piece << ", verb " << i;
            ASSERT_EQ(Bytes(verb, verb + verbs[i].size()), verbs[i])
                << "piece " << piece << ", verb " << i;
        }
    }
    writer.join();

    // Small verbs the peer sent before it closed are all handed out, then
    // the closed connection is reported.
    Bytes last;
    for (int i = 0; i < 100; ++i) {
        Bytes v = shortVerb(0x31, uint16_t(4 + i));
        last.insert(last.end(), v.begin(), v.end());
    }
    serverWrites(last);
    writer.join();
    close(fds[1]);
    fds[1] = -1;
    for (int i = 0; i < 100; ++i) {
        uint8_t *verb = nullptr;
        ASSERT_EQ(s->sessRecvVerb(&verb), 0) << i;
        EXPECT_EQ(sessVerbLength(verb), uint32_t(4 + i));
    }
    uint8_t *verb = nullptr;
    EXPECT_EQ(s->sessRecvVerb(&verb), -72);
}

TEST_F(Framing, CrcVerbsBeforeSentVerbs) {
    Bytes signOn = shortVerb(0x1D, 30), data = shortVerb(7, 40);
    Bytes extData = extendedVerb(0x100, 50), remote = extendedVerb(0x21000, 16);

    // Without capability 23 no CRC verb, whatever the level.
    s->sessSetUint8(64, 2);
    EXPECT_EQ(sendVerb(data), 0);
    EXPECT_EQ(serverReads(), data);

    setServerCap(SERVER_CAP_CRC);
    s->sessSetUint8(64, 1); // data verbs only
    for (const Bytes *v : {&signOn, &data, &extData, &remote}) {
        ASSERT_EQ(sendVerb(*v), 0);
        Bytes want;
        if (v != &signOn)
            want = crcVerbFor(*v);
        want.insert(want.end(), v->begin(), v->end());
        EXPECT_EQ(serverReads(), want) << "code " << sessVerbCode(v->data());
    }
    s->sessSetUint8(64, 2); // every verb
    ASSERT_EQ(sendVerb(signOn), 0);
    Bytes want = crcVerbFor(signOn);
    want.insert(want.end(), signOn.begin(), signOn.end());
    EXPECT_EQ(serverReads(), want);
    s->sessSetUint8(64, 0);
    ASSERT_EQ(sendVerb(data), 0);
    EXPECT_EQ(serverReads(), data);
}

TEST_F(Framing, CrcVerbsBeforeReceivedVerbs) {
    Bytes data = shortVerb(7, 40), ext = extendedVerb(0x100, 30);
    uint8_t *verb = nullptr;
    auto receive = [&](const Bytes &crc, const Bytes &v) {
        Bytes both = crc;
        both.insert(both.end(), v.begin(), v.end());
        serverWrites(both);
        return s->sessRecvVerb(&verb);
    };

    // A matching CRC hands over the verb that follows.
    EXPECT_EQ(receive(crcVerbFor(data), data), 0);
    ASSERT_NE(verb, nullptr);
    EXPECT_EQ(Bytes(verb, verb + data.size()), data);

    // The CRC of another content: 236, the session stays open.
    Bytes bad = crcVerbFor(data);
    bad[16] ^= 0x01;
    EXPECT_EQ(receive(bad, data), 236);
    EXPECT_EQ(s->state, sSignedOn);

    // Announcing Data (7) but sending ExtData (0x100): 113.
    Bytes other = crcVerbFor(ext);
    SetFour(other.data() + 17, 7);
    EXPECT_EQ(receive(other, ext), 113);
    EXPECT_EQ(s->state, sSignedOn);

    // Version 1: checking goes off and the verb comes unchecked.
    s->sessSetUint8(64, 2);
    Bytes v1 = bad;
    v1[12] = 1;
    EXPECT_EQ(receive(v1, data), 0);
    EXPECT_EQ(s->crcLevel, 0);
    EXPECT_EQ(sessVerbCode(verb), 7u);
}

} // namespace
