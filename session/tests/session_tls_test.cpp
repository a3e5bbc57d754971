// A session with the SSL option on, over the TCP/IP method, against the
// storage-server test peer in TLS mode: the key database in a temporary
// installation directory (VUD_DIR) trusts the test's own authority.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/comm_method.h"
#include "session/comm_tcp.h"
#include "session/session_object.h"
#include "session/tls_socket.h"
#include "session/verb_framing.h"
#include "session/tests/peer_session_fixture.h"
#include "session/tests/tls_test_dir.h"
#include "testing/peer/storage_peer.h"
#include "testing/peer/test_certificates.h"
#include "testing/sigpipe_block.h"

using namespace std::chrono_literals;
using vudpeer::Bytes;

namespace {

class SessionOverTls : public ::testing::Test,
                       protected tlstest::TlsTestDir,
                       protected sesstest::PeerSession {
protected:
    void SetUp() override {
        pipe_.block();
        makeTlsDir("/tmp/sesstls_XXXXXX");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(vudpeer::writeTextFile(dir_ + "/vudcert.kdb", ca_.cert));
        vudpeer::PemPair server = vudpeer::makeIssued(ca_, "localhost", "DNS:localhost");
        ASSERT_TRUE(peer.setTls(server.cert, server.key));
        ASSERT_TRUE(peer.start());

        openPeerSession("localhost", true);
    }
    void TearDown() override {
        closePeerSession();
        removeTlsDir();
        pipe_.restore();
    }

    vudtest::SigpipeBlock pipe_;
};

TEST_F(SessionOverTls, VerbsSignOffAndDroppedConnectionInsideTls) {
    const Bytes reply = vudpeer::frameVerb(0x1E, {9, 8, 7});
    scriptReplyAndDrop(reply);

    ASSERT_EQ(s->sessInit(), 0);
    EXPECT_EQ(s->comm->methodNum, 1);
    ASSERT_EQ(s->sessOpen(), 0);
    EXPECT_EQ(s->comm->tlsFlag, 1);
    EXPECT_TRUE(YRNit::envIsLoaded);
    char info[256] = "";
    EXPECT_EQ(commGetValue(s->comm, COMM_SSL_INFO_STRING, info), 1);
    EXPECT_EQ(std::string(info).rfind("TLSv1.", 0), 0u) << info;
    ASSERT_NO_FATAL_FAILURE(verbReplyAndSignOff(reply));
    uint8_t *verb = nullptr;

    // A reply cut off inside TLS fails the session; its close sends nothing.
    ASSERT_EQ(s->sessOpen(), 0);
    ASSERT_EQ(send(0x2D, {4}), 0);
    EXPECT_LE(s->sessRecvVerb(&verb), -50);
    EXPECT_EQ(s->sessGetUint8(31), 1);
    s->sessClose();
    EXPECT_EQ(signOffs(2), 0u);
    EXPECT_EQ(peer.tlsHandshakeFailures(), 0);
}

TEST_F(SessionOverTls, ServerNotNamedByItsCertificateFailsTheOpen) {
    // The peer answers on 127.0.0.1, which the certificate does not name.
    std::snprintf(options->tcpserveraddress, sizeof options->tcpserveraddress, "127.0.0.1");
    peer.setReply(0x1D, {vudpeer::frameVerb(0x1E, {})});
    ASSERT_EQ(s->sessInit(), 0);
    EXPECT_EQ(s->sessOpen(), -369);
    s->sessClose();
    EXPECT_TRUE(peer.received().empty());
}

} // namespace
