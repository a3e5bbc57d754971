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

} // namespace
