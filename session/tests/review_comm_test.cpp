// Failure paths of the session over the TCP/IP method: what a failed open,
// receive or send leaves behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "session/comm_object.h"
#include "session/session_object.h"
#include "session/tests/peer_session_fixture.h"
#include "session/tests/tls_test_dir.h"
#include "testing/peer/storage_peer.h"
#include "testing/peer/test_certificates.h"
#include "testing/sigpipe_block.h"

namespace {

using vudpeer::Bytes;

// The local descriptor fd is still a socket connected to port on loopback.
bool connectedTo(int fd, uint16_t port) {
    if (fd < 0 || fcntl(fd, F_GETFD) == -1)
        return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET)
        return false;
    return ntohs(a.sin_port) == port;
}

class FailedTlsOpen : public ::testing::Test,
                      protected tlstest::TlsTestDir,
                      protected sesstest::PeerSession {
protected:
    void SetUp() override {
        pipe_.block();
        makeTlsDir("/tmp/revcomm_XXXXXX");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(vudpeer::writeTextFile(dir_ + "/vudcert.kdb", ca_.cert));
        vudpeer::PemPair server = vudpeer::makeIssued(ca_, "localhost", "DNS:localhost");
        ASSERT_TRUE(peer.setTls(server.cert, server.key));
        ASSERT_TRUE(peer.start());
        openPeerSession("127.0.0.1", true); // a name the certificate does not hold
    }
    void TearDown() override {
        closePeerSession();
        removeTlsDir();
        pipe_.restore();
    }
    vudtest::SigpipeBlock pipe_;
};

// A handshake that fails leaves the connected socket to the caller; the
// session lets go of it (and of the output buffer) before it reports the
// failure, so that no open ever leaks a descriptor.
TEST_F(FailedTlsOpen, SessionReleasesTheSocketOfAFailedHandshake) {
    ASSERT_EQ(s->sessInit(), 0);
    int fds[3] = {-1, -1, -1};
    for (int &fd : fds) {
        EXPECT_EQ(s->sessOpen(), -369);
        fd = s->comm->sock;
        EXPECT_FALSE(connectedTo(fd, peer.port4())) << "socket " << fd << " left open";
        EXPECT_EQ(s->comm->writeBuf, nullptr);
        EXPECT_EQ(s->comm->tlsSocket, nullptr);
        EXPECT_EQ(s->sessGetUint8(31), 1);
        EXPECT_EQ(s->sessClose(), 0);
    }
    EXPECT_TRUE(peer.received().empty());
}

class PlainPeerSession : public ::testing::Test, protected sesstest::PeerSession {
protected:
    void SetUp() override {
        pipe_.block();
        ASSERT_TRUE(peer.start());
        openPeerSession("127.0.0.1", false);
    }
    void TearDown() override {
        closePeerSession();
        pipe_.restore();
    }
    vudtest::SigpipeBlock pipe_;
};

// A CRC verb announces the verb behind it; a server that sends CRC verbs
// back to back must not make the receive descend once per CRC verb (deep
// enough, that overflows the stack).  The CRC verb behind a CRC verb is
// taken as the announced verb: another code (113), or unchecked after a
// version the client does not know.
TEST_F(PlainPeerSession, CrcVerbsBackToBackEndTheReceive) {
    const Bytes last = vudpeer::frameVerb(0x1E, {1, 2, 3});
    const int chain = 400000; // a few MiB on the wire
    for (uint8_t version : {0, 1}) {
        Bytes crc = vudpeer::crcVerbFor(last);
        ASSERT_EQ(crc.size(), 21u);
        crc[12] = version;
        Bytes stream;
        stream.reserve(crc.size() * chain + last.size());
        for (int i = 0; i < chain; ++i)
            stream.insert(stream.end(), crc.begin(), crc.end());
        stream.insert(stream.end(), last.begin(), last.end());
        peer.setReply(0x1D, {stream});

        s->sessSetUint8(64, 2);
        ASSERT_EQ(s->sessInit(), 0);
        ASSERT_EQ(s->sessOpen(), 0);
        ASSERT_EQ(send(0x1D, {}), 0);
        uint8_t *verb = nullptr;
        int rc = s->sessRecvVerb(&verb);
        if (version == 0) {
            EXPECT_EQ(rc, 113);
        } else {
            EXPECT_EQ(rc, 0);
            ASSERT_NE(verb, nullptr);
            EXPECT_EQ(sessVerbCode(verb), vudpeer::kCrcVerb);
            EXPECT_EQ(s->crcLevel, 0);
        }
        EXPECT_EQ(s->sessGetUint8(31), 0); // the session stays open
        s->sessSetUint8(31, 1);            // no SignOff into the rest of the chain
        s->sessClose();
        s->sessTerminate();
    }
}

// A refused transition leaves the session in sTRANSERR, where close and
// terminate are refused too; deleting such a session still closes its
// connection.
TEST_F(PlainPeerSession, DeletingASessionInTransErrClosesItsConnection) {
    ASSERT_EQ(s->sessInit(), 0);
    ASSERT_EQ(s->sessOpen(), 0);
    const int fd = s->comm->sock;
    ASSERT_TRUE(connectedTo(fd, peer.port4()));
    EXPECT_EQ(s->sessTerminate(), 136);
    EXPECT_EQ(s->state, sTRANSERR);
    delete_SessionObject(s);
    EXPECT_EQ(s, nullptr);
    EXPECT_FALSE(connectedTo(fd, peer.port4())) << "socket " << fd << " left open";
}

} // namespace
