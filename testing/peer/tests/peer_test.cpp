// The storage-server test peer, driven with plain sockets.
#include "testing/peer/storage_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/peer/loopback.h"

using namespace vudpeer;
using namespace std::chrono_literals;

namespace {

// A client connection with a receive time-out, so no test can hang.
class Client {
public:
    // A constructor cannot use ASSERT, so a failure is only remembered, and each test checks
    // connected() before it goes on.
    Client(int family, uint16_t port, int timeoutMs = 2000) {
        fd_ = loopbackSocket(family, timeoutMs, true);
        connected_ = fd_ >= 0 && loopbackConnect(fd_, family, port);
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL makes a write to a connection the peer has closed return an error; otherwise
    // SIGPIPE would end the whole test program. A partial write counts as failure too.
    bool send(const Bytes &b) const {
        return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    }
    // Reads up to n bytes; fewer on end of file, error or time-out, with the
    // errno of the last failed read in lastErrno (0 for end of file).
    Bytes read(size_t n) {
        Bytes b(n);
        size_t got = 0;
        lastErrno = 0;
        // TCP may deliver a reply in pieces, so reading goes on until n bytes are there. Asking
        // for more than the peer sends costs the full time-out and leaves EAGAIN in lastErrno,
        // which the tests use to tell a silent peer from a closed connection.
        while (got < n) {
            ssize_t r = recv(fd_, b.data() + got, n - got, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                lastErrno = r < 0 ? errno : 0;
                break;
            }
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }
    int fd() const { return fd_; }
    int lastErrno = 0;

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Bit-at-a-time reference of the verb CRC.
uint32_t referenceCrc(const Bytes &data) {
    // Written without a table so that it shares nothing with verbCrc. Each byte enters at the top
    // of the register, and a 1 shifted out at the top folds in the polynomial.
    uint32_t crc = 0;
    for (uint8_t byte : data) {
        crc ^= uint32_t(byte) << 24;
        for (int i = 0; i < 8; ++i)
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Most significant byte first, as the extended header needs it: 13 becomes 0, 0, 0, 13.
Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class PeerTest : public ::testing::Test {
protected:
    // Each test gets a peer of its own, so session numbers start at 1 and the record is empty.
    void SetUp() override { ASSERT_TRUE(peer.start()) << "cannot listen on 127.0.0.1"; }
    StoragePeer peer;
};

} // namespace

// A short header is a two-byte length, the code and 0xA5. The extended one has length 0 and code 8
// in those places, then the real code and the length in four bytes each. Both lengths include the
// header: code 0x100 with one byte of body gives 12 + 1 = 13. Code 8 cannot be sent short because
// it marks the extended form.
TEST(PeerFraming, HeadersByteForByte) {
    struct Case {
        const char *what;
        uint32_t code;
        Bytes body;
        bool force;
        Bytes expect;
    } cases[] = {
        {"short, empty", 0x14, {}, false, {0x00, 0x04, 0x14, 0xA5}},
        {"short with body", 0x1D, {1, 2, 3}, false, {0x00, 0x07, 0x1D, 0xA5, 1, 2, 3}},
        {"code 0xFF short", 0xFF, {}, false, {0x00, 0x04, 0xFF, 0xA5}},
        {"code 8 is extended", 8, {}, false, {0, 0, 8, 0xA5, 0, 0, 0, 8, 0, 0, 0, 12}},
        {"code 0x100 is extended", 0x100, {7}, false, {0, 0, 8, 0xA5, 0, 0, 1, 0, 0, 0, 0, 13, 7}},
        {"large code", 0x30000, {}, false, {0, 0, 8, 0xA5, 0, 3, 0, 0, 0, 0, 0, 12}},
        {"forced extended", 0x14, {}, true, {0, 0, 8, 0xA5, 0, 0, 0, 0x14, 0, 0, 0, 12}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(frameVerb(c.code, c.body, c.force), c.expect) << c.what;

    // A body that would overflow the 16-bit length moves to the extended form.
    Bytes fits = frameVerb(0x20, Bytes(0xFFFF - 4));
    // 65531 bytes of body and 4 of header make exactly 0xFFFF, the largest length the short form
    // can hold.
    EXPECT_EQ(fits[0], 0xFF);
    EXPECT_EQ(fits[1], 0xFF);
    EXPECT_EQ(fits[2], 0x20);
    // One byte more, 0xFFFC, and the header grows to 12 bytes, so the length becomes 0x10008.
    Bytes over = frameVerb(0x20, Bytes(0xFFFF - 3));
    EXPECT_EQ(Bytes(over.begin(), over.begin() + 12),
              cat({{0, 0, 8, 0xA5}, be32(0x20), be32(0x10000 + 8)}));
}

TEST(PeerFraming, CrcVerbLayout) {
    // Check value of this CRC over "123456789": no final XOR, from 0.
    Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(verbCrc(digits), 0x89A1897Fu);
    // Checking the reference against the known value first lets the later comparisons rest on it.
    EXPECT_EQ(referenceCrc(digits), 0x89A1897Fu);

    Bytes data = frameVerb(7, {0xDE, 0xAD, 0xBE, 0xEF});
    Bytes crc = crcVerbFor(data);
    // The length 21 is the 12-byte header, one version byte, four bytes of CRC and the four-byte
    // code of the verb that follows. The CRC covers that whole verb, header included.
    EXPECT_EQ(
        crc,
        cat({{0, 0, 8, 0xA5}, be32(0x30000), be32(21), {0}, be32(referenceCrc(data)), be32(7)}));
    Bytes ext = frameVerb(0x21000, Bytes(100, 0x5A));
    Bytes extCrc = crcVerbFor(ext);
    // Offset 13 skips the header and the version byte. A code above 0xFF must appear here in full.
    EXPECT_EQ(Bytes(extCrc.begin() + 13, extCrc.end()),
              cat({be32(referenceCrc(ext)), be32(0x21000)}));
}

TEST_F(PeerTest, RecordsBothHeaderFormsAndAnswersByScript) {
    Bytes identifyResp = frameVerb(0x1E, {0xAA, 0xBB});
    Bytes extResp = frameVerb(0x1B00, {1, 2, 3, 4, 5});
    peer.setReply(0x1D, {identifyResp});
    peer.setReply(0x1200, {extResp, identifyResp});

    Client c(AF_INET, peer.port4());
    ASSERT_TRUE(c.connected());
    Bytes shortVerb = frameVerb(0x1D, {9, 8, 7});
    Bytes extVerb = frameVerb(0x1200, {6, 5});
    ASSERT_TRUE(c.send(shortVerb));
    // Reading exactly one reply keeps the stream in step; a surplus byte would turn up at the
    // front of the next read.
    EXPECT_EQ(c.read(identifyResp.size()), identifyResp);
    ASSERT_TRUE(c.send(extVerb));
    EXPECT_EQ(c.read(extResp.size() + identifyResp.size()), cat({extResp, identifyResp}));

    // A verb without a script is recorded and gets no answer.
    Bytes unscripted = frameVerb(0x14, {});
    ASSERT_TRUE(c.send(unscripted));
    // With no reply to wait for, this is the only sign that the peer has read the verb.
    ASSERT_TRUE(peer.waitForVerbs(3, 2s));

    auto got = peer.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].code, 0x1Du);
    EXPECT_FALSE(got[0].extended);
    EXPECT_EQ(got[0].bytes, shortVerb);
    EXPECT_EQ(got[1].code, 0x1200u);
    EXPECT_TRUE(got[1].extended);
    EXPECT_EQ(got[1].bytes, extVerb);
    EXPECT_EQ(got[2].bytes, unscripted);
    // None means that no CRC verb came ahead of the verb, not that a check failed.
    for (const auto &v : got) {
        EXPECT_EQ(v.session, 1);
        EXPECT_EQ(v.crc, CrcCheck::None);
    }
    EXPECT_TRUE(peer.protocolErrors().empty());
}

TEST_F(PeerTest, VerbsArrivingByteByByteAreFramedWhole) {
    Client c(AF_INET, peer.port4());
    ASSERT_TRUE(c.connected());
    Bytes a = frameVerb(0x1200, {1, 2, 3});
    Bytes b = frameVerb(0x30, {4});
    // The 20 bytes run across the border between a 15-byte extended verb and a 5-byte short one,
    // so the peer has to cope with a header that is incomplete at every possible point.
    for (uint8_t byte : cat({a, b})) {
        ASSERT_TRUE(c.send({byte}));
        // The short pause makes it likely that the bytes arrive in separate reads instead of being
        // gathered into one.
        usleep(200);
    }
    ASSERT_TRUE(peer.waitForVerbs(2, 2s));
    auto got = peer.received();
    EXPECT_EQ(got[0].bytes, a);
    EXPECT_EQ(got[1].bytes, b);
}

TEST_F(PeerTest, IPv6Loopback) {
    // start() succeeds without IPv6 and leaves this port at 0, so such a machine skips the test
    // instead of failing it.
    if (peer.port6() == 0)
        GTEST_SKIP() << "::1 is not available on this machine";
    Bytes reply = frameVerb(0x1E, {1});
    peer.setReply(0x1D, {reply});
    Client c(AF_INET6, peer.port6());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(frameVerb(0x1D, {})));
    EXPECT_EQ(c.read(reply.size()), reply);
}

TEST_F(PeerTest, ChecksCrcVerbsItReceives) {
    Bytes data = frameVerb(7, {1, 2, 3, 4});
    Bytes good = crcVerbFor(data);
    Bytes wrongCode = good;
    // Bytes 17 to 20 hold the announced code, so this changes its lowest byte.
    wrongCode[20] = 0x08; // announces 8 instead of 7
    Bytes badCrc = good;
    // Byte 13 is the first of the four CRC bytes.
    badCrc[13] ^= 0x01;
    // Starts from the copy with the bad CRC: Ignored then shows that the CRC is not compared at
    // all when the version is not 0.
    Bytes version1 = badCrc;
    version1[12] = 1;

    struct Case {
        const char *what;
        Bytes crc;
        CrcCheck expect;
    } cases[] = {
        {"matching", good, CrcCheck::Ok},
        {"other code", wrongCode, CrcCheck::WrongCode},
        {"other CRC", badCrc, CrcCheck::Mismatch},
        {"version 1", version1, CrcCheck::Ignored},
        {"none", {}, CrcCheck::None},
    };
    Client c(AF_INET, peer.port4());
    ASSERT_TRUE(c.connected());
    size_t n = 0;
    for (const Case &k : cases) {
        // The CRC verb goes directly in front of the verb it describes. All cases share one
        // connection, so a mismatch must not close it, and the last case shows that an earlier CRC
        // verb does not linger.
        ASSERT_TRUE(c.send(cat({k.crc, data})));
        ASSERT_TRUE(peer.waitForVerbs(++n, 2s)) << k.what;
        auto v = peer.received().back();
        EXPECT_EQ(v.crc, k.expect) << k.what;
        EXPECT_EQ(v.bytes, data) << k.what;
    }
    // CRC verbs themselves are not recorded as verbs.
    EXPECT_EQ(peer.received().size(), n);
}

// Level 0 sends no CRC verbs, level 1 puts one before the verb with code 7 only, and level 2 puts
// one before both replies.
TEST_F(PeerTest, SendsCrcVerbsByLevel) {
    Bytes data = frameVerb(7, {9, 9});
    Bytes other = frameVerb(0x1E, {});
    peer.setReply(0x1D, {other, data});
    struct Case {
        int level;
        Bytes expect;
    } cases[] = {
        {0, cat({other, data})},
        {1, cat({other, crcVerbFor(data), data})},
        {2, cat({crcVerbFor(other), other, crcVerbFor(data), data})},
    };
    Client c(AF_INET, peer.port4());
    ASSERT_TRUE(c.connected());
    for (const Case &k : cases) {
        // The level is changed while the session is open and must hold for its next reply.
        peer.setCrcLevel(k.level);
        ASSERT_TRUE(c.send(frameVerb(0x1D, {})));
        EXPECT_EQ(c.read(k.expect.size()), k.expect) << "level " << k.level;
    }
}

TEST_F(PeerTest, RefusesConnectionsAtAccept) {
    peer.refuseConnections(1);
    peer.setReply(0x1D, {frameVerb(0x1E, {})});
    {
        Client c(AF_INET, peer.port4());
        // The connect itself still succeeds, because the peer turns the client away only after
        // accepting.
        ASSERT_TRUE(c.connected());
        // The result is not checked, as the connection may already be gone. Below, an end of file
        // and a reset are both accepted; only a time-out is wrong.
        c.send(frameVerb(0x1D, {}));
        EXPECT_TRUE(c.read(1).empty());
        EXPECT_NE(c.lastErrno, EAGAIN) << "the connection stayed open";
    }
    Client next(AF_INET, peer.port4());
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.send(frameVerb(0x1D, {})));
    EXPECT_EQ(next.read(4).size(), 4u);
    EXPECT_EQ(peer.sessionsRefused(), 1);
    // A refused connection does not count as accepted and uses up no number, so the next client is
    // session 1.
    EXPECT_EQ(peer.sessionsAccepted(), 1);
    ASSERT_TRUE(peer.waitForVerbs(1, 2s));
    EXPECT_EQ(peer.received()[0].session, 1);
}

TEST_F(PeerTest, AbortResetsTheConnection) {
    peer.setReply(0x1D, {frameVerb(0x1E, {})});
    peer.setMisbehaviour(0x1D, Misbehaviour::Abort);
    Client c(AF_INET, peer.port4());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(frameVerb(0x1D, {})));
    EXPECT_TRUE(c.read(4).empty());
    // A reset must be seen as such; an orderly close would leave 0 here, as in the Drop test.
    EXPECT_EQ(c.lastErrno, ECONNRESET);
    // Needs no wait: the verb is recorded before the reset that the client has just seen.
    EXPECT_EQ(peer.received().size(), 1u);
}

TEST_F(PeerTest, StallHoldsTheReplyUntilReleased) {
    Bytes reply = frameVerb(0x1E, {5});
    peer.setReply(0x1D, {reply});
    peer.setMisbehaviour(0x1D, Misbehaviour::Stall);
    // The time-out is short because this test waits for it to run out once.
    Client c(AF_INET, peer.port4(), 300);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(frameVerb(0x1D, {})));
    // Makes sure the verb has arrived and is being held; otherwise the silence below could merely
    // mean that the peer had not read it yet.
    ASSERT_TRUE(peer.waitForStall(2s));
    EXPECT_TRUE(c.read(1).empty());
    EXPECT_EQ(c.lastErrno, EAGAIN) << "the stalled peer answered or closed";
    peer.release();
    EXPECT_EQ(c.read(reply.size()), reply);
}

TEST_F(PeerTest, StopEndsAStalledSession) {
    peer.setMisbehaviour(0x1D, Misbehaviour::Stall);
    Client c(AF_INET, peer.port4());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(frameVerb(0x1D, {})));
    ASSERT_TRUE(peer.waitForStall(2s));
    auto t0 = std::chrono::steady_clock::now();
    // release() is not called, so stop() itself has to wake the waiting session. The limit of one
    // second is well below the client's time-out of two.
    peer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(c.read(1).empty());
    EXPECT_NE(c.lastErrno, EAGAIN);
}

TEST_F(PeerTest, DropClosesInsideTheReply) {
    Bytes reply = frameVerb(0x1200, Bytes(20, 0x77)); // 32 bytes
    peer.setReply(0x1D, {reply});
    peer.setMisbehaviour(0x1D, Misbehaviour::Drop);
    Client c(AF_INET, peer.port4());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(frameVerb(0x1D, {})));
    Bytes got = c.read(reply.size());
    // Half of the 32 bytes arrive, the 12-byte header and 4 of body, so a client knows the full
    // length and still comes up short.
    EXPECT_EQ(got, Bytes(reply.begin(), reply.begin() + 16));
    EXPECT_EQ(c.lastErrno, 0) << "expected an orderly end of file";
}

TEST_F(PeerTest, FramingFaultsCloseTheSession) {
    struct Case {
        const char *what;
        Bytes verb;
    } cases[] = {
        {"bad magic", {0x00, 0x04, 0x14, 0xA4}},
        {"short length below header", {0x00, 0x03, 0x14, 0xA5}},
        {"extended length below header", cat({{0, 0, 8, 0xA5}, be32(0x1200), be32(11)})},
        {"extended length over the buffer",
         cat({{0, 0, 8, 0xA5}, be32(0x1200), be32(0x100000 + 9)})},
        {"CRC verb of wrong size", cat({{0, 0, 8, 0xA5}, be32(0x30000), be32(12)})},
    };
    size_t n = 0;
    for (const Case &k : cases) {
        // A framing fault ends the session, so each case needs a new connection. The peer itself
        // must go on accepting.
        Client c(AF_INET, peer.port4());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(k.verb));
        EXPECT_TRUE(c.read(1).empty()) << k.what;
        EXPECT_NE(c.lastErrno, EAGAIN) << k.what << ": session left open";
        // One error for each fault, entered before the client can see the close.
        EXPECT_EQ(peer.protocolErrors().size(), ++n) << k.what;
    }
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(PeerTest, SessionsAreNumberedInAcceptOrder) {
    Client a(AF_INET, peer.port4());
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(a.send(frameVerb(0x1D, {1})));
    // Waiting for the first client's verb before the second connects settles the order in which
    // they are accepted.
    ASSERT_TRUE(peer.waitForVerbs(1, 2s));
    Client b(AF_INET, peer.port4());
    ASSERT_TRUE(b.connected());
    ASSERT_TRUE(b.send(frameVerb(0x1D, {2})));
    ASSERT_TRUE(peer.waitForVerbs(2, 2s));
    auto got = peer.received();
    EXPECT_EQ(got[0].session, 1);
    EXPECT_EQ(got[1].session, 2);
    EXPECT_EQ(got[1].bytes.back(), 2);
    EXPECT_EQ(peer.sessionsAccepted(), 2);
}

TEST_F(PeerTest, HandlerComputesTheReplyPerSession) {
    peer.setReply(0x1D, {frameVerb(0x1E, {0})}); // the handler wins over the script
    peer.setHandler(0x1D, [](int session, const ReceivedVerb &v) {
        // Skips the 4-byte short header, which fits because every 0x1D verb here is small enough
        // for that form.
        Bytes body(v.bytes.begin() + 4, v.bytes.end());
        body.push_back(uint8_t(session));
        return std::vector<Bytes>{frameVerb(0x1E, body)};
    });
    Client a(AF_INET, peer.port4());
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(a.send(frameVerb(0x1D, {7, 7})));
    // The body 7, 7 comes back with session number 1 added, while the script would have answered
    // with a single 0.
    Bytes expectA = frameVerb(0x1E, {7, 7, 1});
    EXPECT_EQ(a.read(expectA.size()), expectA);
    Client b(AF_INET, peer.port4());
    ASSERT_TRUE(b.connected());
    ASSERT_TRUE(b.send(frameVerb(0x1D, {3})));
    Bytes expectB = frameVerb(0x1E, {3, 2});
    EXPECT_EQ(b.read(expectB.size()), expectB);

    peer.setHandler(0x1D, {}); // removed: the script answers again
    // Sent on the first connection, which is still open, so removing the handler takes effect for
    // sessions already running.
    ASSERT_TRUE(a.send(frameVerb(0x1D, {1})));
    Bytes scripted = frameVerb(0x1E, {0});
    EXPECT_EQ(a.read(scripted.size()), scripted);
}
