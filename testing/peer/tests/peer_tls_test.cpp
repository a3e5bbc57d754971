// The storage-server test peer in TLS mode, driven by an OpenSSL client over
// loopback TCP that trusts the test's own certificate authority.
#include "testing/peer/loopback.h"
#include "testing/peer/storage_peer.h"
#include "testing/peer/test_certificates.h"
#include "testing/sigpipe_block.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vudpeer;
using namespace std::chrono_literals;

namespace {

// A TLS client on a loopback connection with a receive time-out, so no test
// can hang.  It trusts the given authority's certificate only and checks
// the peer's certificate against the name 127.0.0.1.
class TlsClient {
public:
    TlsClient(uint16_t port, const std::string &caPem, int timeoutMs = 2000) {
        fd_ = loopbackSocket(AF_INET, timeoutMs, true);
        connected_ = fd_ >= 0 && loopbackConnect(fd_, AF_INET, port);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        BIO *b = BIO_new_mem_buf(caPem.data(), int(caPem.size()));
        X509 *ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        if (ca != nullptr)
            X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
        X509_free(ca);
        BIO_free(b);
    }
    ~TlsClient() {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        close(fd_);
    }
    bool connected() const { return connected_; }
    // The handshake; true when the peer's certificate was accepted.
    bool handshake() {
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        bool ok = SSL_connect(ssl_) == 1;
        ERR_clear_error();
        return ok;
    }
    std::string protocol() const { return SSL_get_version(ssl_); }
    std::string peerCommonName() const {
        char cn[256] = "";
        if (X509 *x = SSL_get0_peer_certificate(ssl_))
            X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
        return cn;
    }
    bool send(const Bytes &b) {
        size_t put = 0;
        bool ok = SSL_write_ex(ssl_, b.data(), b.size(), &put) == 1 && put == b.size();
        ERR_clear_error();
        return ok;
    }
    // Reads up to n bytes; fewer on the partner's end, an error or the
    // time-out.  closeNotify tells whether the peer ended TLS in order.
    Bytes read(size_t n) {
        Bytes b(n);
        size_t got = 0;
        closeNotify = false;
        timedOut = false;
        while (got < n) {
            size_t r = 0;
            if (SSL_read_ex(ssl_, b.data() + got, n - got, &r) == 1) {
                got += r;
                continue;
            }
            int err = SSL_get_error(ssl_, 0);
            closeNotify = err == SSL_ERROR_ZERO_RETURN;
            timedOut = err == SSL_ERROR_WANT_READ ||
                       (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
            ERR_clear_error();
            break;
        }
        b.resize(got);
        return b;
    }
    int fd() const { return fd_; }
    bool closeNotify = false;
    bool timedOut = false;

private:
    int fd_ = -1;
    bool connected_ = false;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
};

class PeerTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The client's writes to a connection the peer reset must not end
        // the test with SIGPIPE.
        pipe_.block();
        ca_ = makeSelfSigned("Test CA", "", "Lab", true);
        server_ = makeIssued(ca_, "srv1.lab.test", "DNS:srv1.lab.test,IP:127.0.0.1");
        ASSERT_FALSE(server_.cert.empty());
        ASSERT_TRUE(peer.setTls(server_.cert, server_.key));
        ASSERT_TRUE(peer.start()) << "cannot listen on 127.0.0.1";
    }
    void TearDown() override {
        peer.stop();
        // A SIGPIPE raised meanwhile is taken off before the mask goes back.
        pipe_.restore();
    }
    PemPair ca_, server_;
    StoragePeer peer;
    vudtest::SigpipeBlock pipe_;
};

} // namespace

TEST_F(PeerTlsTest, SessionsRunInsideTlsAsOverPlainTcp) {
    Bytes reply1 = frameVerb(0x1E, {1, 2, 3});
    Bytes reply2 = frameVerb(7, Bytes(40, 0x33));
    peer.setReply(0x1D, {reply1, reply2});
    peer.setCrcLevel(1);
    peer.setHandler(0x20, [](int session, const ReceivedVerb &v) {
        return std::vector<Bytes>{frameVerb(0x21, {uint8_t(session), uint8_t(v.bytes.size())})};
    });
    TlsClient c(peer.port4(), ca_.cert);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.handshake());
    EXPECT_TRUE(c.protocol() == "TLSv1.2" || c.protocol() == "TLSv1.3") << c.protocol();

    Bytes identify = frameVerb(0x1D, {9, 9});
    Bytes withCrc = frameVerb(0x20, {4}, true);
    ASSERT_TRUE(c.send(crcVerbFor(withCrc)));
    ASSERT_TRUE(c.send(withCrc));
    EXPECT_EQ(c.read(6), frameVerb(0x21, {1, 13}));
    ASSERT_TRUE(c.send(identify));
    // The scripted replies, the Data verb behind its CRC verb.
    Bytes crc = crcVerbFor(reply2);
    Bytes expect = reply1;
    expect.insert(expect.end(), crc.begin(), crc.end());
    expect.insert(expect.end(), reply2.begin(), reply2.end());
    EXPECT_EQ(c.read(expect.size()), expect);

    ASSERT_TRUE(peer.waitForVerbs(2, 2s));
    auto rec = peer.received();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].code, 0x20u);
    EXPECT_TRUE(rec[0].extended);
    EXPECT_EQ(rec[0].crc, CrcCheck::Ok);
    EXPECT_EQ(rec[1].bytes, identify);
    EXPECT_EQ(rec[1].crc, CrcCheck::None);
    EXPECT_TRUE(peer.protocolErrors().empty());
    EXPECT_EQ(peer.tlsHandshakeFailures(), 0);
}

TEST_F(PeerTlsTest, CertificateAndKeyFromFilesAndBadOnesRefused) {
    char tmpl[] = "/tmp/peertls_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    PemPair other = makeIssued(ca_, "other", "IP:127.0.0.1");
    ASSERT_TRUE(writeTextFile(dir + "/cert.pem", other.cert));
    ASSERT_TRUE(writeTextFile(dir + "/key.pem", other.key));
    ASSERT_TRUE(writeTextFile(dir + "/junk.pem", "not a certificate\n"));

    // A key that does not belong to the certificate, text that is no PEM
    // and a missing file are refused and leave the mode as it was.
    EXPECT_FALSE(peer.setTls(other.cert, server_.key));
    EXPECT_FALSE(peer.setTlsFiles(dir + "/junk.pem", dir + "/key.pem"));
    EXPECT_FALSE(peer.setTlsFiles(dir + "/cert.pem", dir + "/missing.pem"));
    {
        TlsClient c(peer.port4(), ca_.cert);
        ASSERT_TRUE(c.handshake());
        EXPECT_EQ(c.peerCommonName(), "srv1.lab.test");
    }
    ASSERT_TRUE(peer.setTlsFiles(dir + "/cert.pem", dir + "/key.pem"));
    peer.setReply(0x1D, {frameVerb(0x1E, {})});
    TlsClient c(peer.port4(), ca_.cert);
    ASSERT_TRUE(c.handshake());
    EXPECT_EQ(c.peerCommonName(), "other");
    ASSERT_TRUE(c.send(frameVerb(0x1D, {})));
    EXPECT_EQ(c.read(4), frameVerb(0x1E, {}));
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
}

TEST_F(PeerTlsTest, PlainClientFailsTheHandshakeAndPlainModeComesBack) {
    {
        // Plain verb bytes where the client hello should be.
        int fd = loopbackSocket(AF_INET, 2000, false);
        ASSERT_TRUE(loopbackConnect(fd, AF_INET, peer.port4()));
        Bytes v = frameVerb(0x1D, Bytes(20, 0));
        ASSERT_EQ(send(fd, v.data(), v.size(), MSG_NOSIGNAL), ssize_t(v.size()));
        char buf[256];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
    }
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (peer.tlsHandshakeFailures() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peer.tlsHandshakeFailures(), 1);
    EXPECT_TRUE(peer.received().empty());

    // A TLS client against the peer back in plain mode fails as well.
    peer.clearTls();
    TlsClient c(peer.port4(), ca_.cert, 500);
    EXPECT_FALSE(c.handshake());
    EXPECT_EQ(peer.tlsHandshakeFailures(), 1);
}

TEST_F(PeerTlsTest, MisbehavioursOverTls) {
    Bytes reply = frameVerb(0x1200, Bytes(20, 0x77)); // 32 bytes
    peer.setReply(0x1D, {reply});
    peer.setReply(0x2D, {reply});
    peer.setReply(0x3D, {reply});
    peer.setMisbehaviour(0x1D, Misbehaviour::Abort);
    peer.setMisbehaviour(0x2D, Misbehaviour::Drop);
    peer.setMisbehaviour(0x3D, Misbehaviour::Stall);
    {
        // Abort: a reset without any reply.
        TlsClient c(peer.port4(), ca_.cert);
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.send(frameVerb(0x1D, {})));
        EXPECT_TRUE(c.read(4).empty());
        EXPECT_FALSE(c.closeNotify);
        EXPECT_FALSE(c.timedOut);
    }
    {
        // Drop: half the reply, then the connection ends without a close
        // notice.
        TlsClient c(peer.port4(), ca_.cert);
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.send(frameVerb(0x2D, {})));
        EXPECT_EQ(c.read(reply.size()), Bytes(reply.begin(), reply.begin() + 16));
        EXPECT_FALSE(c.closeNotify);
        EXPECT_FALSE(c.timedOut);
    }
    {
        // Stall: nothing until release().
        TlsClient c(peer.port4(), ca_.cert, 300);
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.send(frameVerb(0x3D, {})));
        ASSERT_TRUE(peer.waitForStall(2s));
        EXPECT_TRUE(c.read(1).empty());
        EXPECT_TRUE(c.timedOut) << "the stalled peer answered or closed";
        peer.release();
        EXPECT_EQ(c.read(reply.size()), reply);
    }
    {
        // Refused at accept: closed before any handshake.
        peer.refuseConnections(1);
        TlsClient c(peer.port4(), ca_.cert);
        EXPECT_FALSE(c.handshake());
    }
    EXPECT_EQ(peer.sessionsRefused(), 1);
    EXPECT_EQ(peer.sessionsAccepted(), 3);
    EXPECT_EQ(peer.received().size(), 3u);
    EXPECT_EQ(peer.tlsHandshakeFailures(), 0);
}

TEST_F(PeerTlsTest, StopEndsStalledAndHandshakingSessions) {
    peer.setMisbehaviour(0x1D, Misbehaviour::Stall);
    TlsClient stalled(peer.port4(), ca_.cert);
    ASSERT_TRUE(stalled.handshake());
    ASSERT_TRUE(stalled.send(frameVerb(0x1D, {})));
    ASSERT_TRUE(peer.waitForStall(2s));
    // A connection that never starts its handshake.
    TlsClient silent(peer.port4(), ca_.cert);
    ASSERT_TRUE(silent.connected());
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (peer.sessionsAccepted() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    auto t0 = std::chrono::steady_clock::now();
    peer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(stalled.read(1).empty());
    EXPECT_FALSE(stalled.timedOut);
}

TEST_F(PeerTlsTest, HighestVersionCanBeCapped) {
    peer.setTlsMaxVersion(TLS1_2_VERSION);
    TlsClient c(peer.port4(), ca_.cert);
    ASSERT_TRUE(c.handshake());
    EXPECT_EQ(c.protocol(), "TLSv1.2");
}
