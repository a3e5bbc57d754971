// The TLS layer over real TCP connections on loopback: against the storage
// server test peer in TLS mode and against an `openssl s_server` child
// process, with certificates made here and the key database in a temporary
// installation directory (VUD_DIR).
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "platform/threads.h"
#include "options/option_table.h"
#include "session/comm_method.h"
#include "session/comm_options.h"
#include "session/comm_tcp.h"
#include "session/session_object.h"
#include "session/tls_socket.h"
#include "testing/peer/loopback.h"
#include "testing/peer/storage_peer.h"
#include "testing/peer/test_certificates.h"
#include "testing/sigpipe_block.h"
#include "session/tests/tls_test_dir.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vudpeer;
using namespace std::chrono_literals;

namespace {

// A connection to 127.0.0.1 (or ::1 with v6) on port.
int connectLoopback(uint16_t port, bool v6 = false) {
    int family = v6 ? AF_INET6 : AF_INET;
    // No read may hang a test.
    int fd = loopbackSocket(family, 3000, false);
    if (fd < 0)
        return -1;
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!loopbackConnect(fd, family, port)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a whole framed verb through the layer; 0 or the layer's code.
int sendVerb(SSLsock *layer, const Bytes &verb) {
    size_t done = 0;
    while (done < verb.size()) {
        int n = 0;
        int rc = layer->send(reinterpret_cast<const char *>(verb.data()) + done,
                             int(verb.size() - done), &n);
        if (rc != 0)
            return rc;
        done += size_t(n);
    }
    return 0;
}

// Receives exactly n bytes through the layer; false on a code or an end.
bool recvFull(SSLsock *layer, uint8_t *to, size_t n) {
    while (n > 0) {
        int got = 0;
        if (layer->recv(reinterpret_cast<char *>(to), int(n), &got) != 0 || got <= 0)
            return false;
        to += got;
        n -= size_t(got);
    }
    return true;
}

// Receives one framed verb by the header rule; empty on failure.
Bytes recvVerb(SSLsock *layer) {
    Bytes v(4);
    if (!recvFull(layer, v.data(), 4))
        return {};
    size_t length = size_t(v[0]) << 8 | v[1];
    if (v[2] == kExtendedMark) {
        v.resize(12);
        if (!recvFull(layer, v.data() + 4, 8))
            return {};
        length = size_t(v[8]) << 24 | size_t(v[9]) << 16 | size_t(v[10]) << 8 | v[11];
    }
    if (length < v.size() || length > kReceiveBuffer)
        return {};
    size_t have = v.size();
    v.resize(length);
    if (!recvFull(layer, v.data() + have, length - have))
        return {};
    return v;
}

struct LayerDeleter {
    void operator()(SSLsock *l) const { SSLsock::delSock(l); }
};
using Layer = std::unique_ptr<SSLsock, LayerDeleter>;

// The verbs of the exchange: a short Identify-like verb answered by a short
// reply and an extended one behind its CRC verb, then an extended verb
// answered by one short verb.
const Bytes kAsk1 = frameVerb(0x1D, {0, 1, 2, 3, 4, 5});
const Bytes kAnswer1a = frameVerb(0x1E, {0x11, 0x22});
const Bytes kAnswer1b = frameVerb(0x100, Bytes(300, 0x5A));
const Bytes kAsk2 = frameVerb(0x10000, Bytes(70000, 0x42));
const Bytes kAnswer2 = frameVerb(0x14, {});

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An `openssl s_server` child on a free loopback port for one connection:
// what the client sends appears on its standard output, what the test
// writes to its standard input goes to the client.
class OpensslServer {
public:
    static bool available() { return access("/usr/bin/openssl", X_OK) == 0 || onPath(); }

    // Starts the child with the certificate and key files and any extra
    // arguments; false when it could not listen.
    bool start(const std::string &cert, const std::string &key,
               const std::vector<std::string> &extra = {}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            uint16_t port = freeLoopbackPort(AF_INET);
            if (port == 0)
                return false;
            if (launch(port, cert, key, extra) && waitListening(port)) {
                port_ = port;
                return true;
            }
            stop(); // another process took the port first: try another
        }
        return false;
    }
    uint16_t port() const { return port_; }

    // Reads n bytes of what the client sent, within two seconds.
    Bytes received(size_t n) {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            ssize_t r = read(out_, b.data() + got, n - got);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }
    bool reply(const Bytes &b) { return write(in_, b.data(), b.size()) == ssize_t(b.size()); }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        for (int *fd : {&in_, &out_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }
    ~OpensslServer() { stop(); }

private:
    static bool onPath() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

    bool launch(uint16_t port, const std::string &cert, const std::string &key,
                const std::vector<std::string> &extra) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<std::string> args = {
            "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
            "-cert",   cert,       "-key",    key,
            "-quiet",  "-naccept", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        return pid_ > 0;
    }

    // Waits until the child listens on the port (the kernel's socket table)
    // or ends.
    bool waitListening(uint16_t port) {
        char want[32];
        std::snprintf(want, sizeof want, "0100007F:%04X", port);
        for (int i = 0; i < 300; ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::ifstream tcp("/proc/net/tcp");
            std::string line;
            while (std::getline(tcp, line)) {
                std::istringstream f(line);
                std::string sl, local, remote, state;
                f >> sl >> local >> remote >> state;
                if (local == want && state == "0A")
                    return true;
            }
            usleep(10000);
        }
        return false;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    uint16_t port_ = 0;
};

class TlsOverTcp : public ::testing::Test, protected tlstest::TlsTestDir {
protected:
    void SetUp() override {
        // The layer's and the child's writes to a closed connection must
        // not end the test with SIGPIPE.
        pipe_.block();
        makeTlsDir("/tmp/tlstcp_XXXXXX");
        ASSERT_FALSE(HasFatalFailure());
        server_ = makeIssued(ca_, "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
        ASSERT_FALSE(server_.cert.empty());
        ASSERT_TRUE(writeTextFile(dir_ + "/server.pem", server_.cert));
        ASSERT_TRUE(writeTextFile(dir_ + "/server.key", server_.key));
        // The key database trusts the authority only.
        ASSERT_TRUE(writeTextFile(dir_ + "/vudcert.kdb", ca_.cert));
    }
    void TearDown() override {
        SSLsock::globalCleanup();
        peer.stop();
        removeTlsDir();
        pipe_.restore();
    }

    // A layer on a new connection to port for the server address.
    Layer open(uint16_t port, const char *serverAddress, int *fdOut, bool v6 = false) {
        int fd = connectLoopback(port, v6);
        EXPECT_GE(fd, 0);
        *fdOut = fd;
        return Layer(SSLsock::newSock(fd, serverAddress));
    }

    // A layer on a new connection ends its handshake with rc; the layer and
    // the connection are closed again.  Call under ASSERT_NO_FATAL_FAILURE.
    void expectHandshake(uint16_t port, const char *serverAddress, int rc, bool v6 = false) {
        int fd = -1;
        Layer layer = open(port, serverAddress, &fd, v6);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getRC(), rc) << (layer->getErrorStr() ? layer->getErrorStr() : "");
        layer.reset();
        close(fd);
    }

    // A peer of its own with cert on 127.0.0.1, dialled as serverAddress.
    void expectHandshakeWith(const PemPair &cert, const char *serverAddress, int rc) {
        ASSERT_FALSE(cert.cert.empty());
        StoragePeer p;
        ASSERT_TRUE(p.setTls(cert.cert, cert.key));
        ASSERT_TRUE(p.start());
        ASSERT_NO_FATAL_FAILURE(expectHandshake(p.port4(), serverAddress, rc));
    }

    void startPeer(const PemPair &cert) {
        ASSERT_TRUE(peer.setTls(cert.cert, cert.key));
        ASSERT_TRUE(peer.start()) << "cannot listen on 127.0.0.1";
    }

    PemPair server_;
    StoragePeer peer;
    vudtest::SigpipeBlock pipe_;
};

TEST_F(TlsOverTcp, FramedVerbsAgainstTheTlsPeer) {
    peer.setReply(0x1D, {kAnswer1a, kAnswer1b});
    peer.setReply(0x10000, {kAnswer2});
    peer.setCrcLevel(1);
    startPeer(server_);
    // By name and by address: both are in the certificate.
    for (const char *address : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        int fd = -1;
        Layer layer = open(peer.port4(), address, &fd);
        ASSERT_NE(layer, nullptr);
        ASSERT_EQ(layer->getRC(), 0) << layer->getErrorStr();
        char info[256] = "";
        ASSERT_EQ(layer->getConnInfo(info), 1);
        EXPECT_EQ(std::string(info).rfind("TLSv1.", 0), 0u) << info;
        ASSERT_EQ(sendVerb(layer.get(), kAsk1), 0);
        EXPECT_EQ(recvVerb(layer.get()), kAnswer1a);
        EXPECT_EQ(recvVerb(layer.get()), crcVerbFor(kAnswer1b));
        EXPECT_EQ(recvVerb(layer.get()), kAnswer1b);
        ASSERT_EQ(sendVerb(layer.get(), kAsk2), 0);
        EXPECT_EQ(recvVerb(layer.get()), kAnswer2);
        layer.reset();
        close(fd);
    }
    ASSERT_TRUE(peer.waitForVerbs(4, 2s));
    auto rec = peer.received();
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[0].bytes, kAsk1);
    EXPECT_EQ(rec[1].bytes, kAsk2);
    EXPECT_EQ(rec[3].session, 2);
    EXPECT_TRUE(peer.protocolErrors().empty());
    EXPECT_TRUE(YRNit::envIsLoaded);
}

TEST_F(TlsOverTcp, FramedVerbsAgainstOpensslServer) {
    if (!OpensslServer::available())
        GTEST_SKIP() << "the openssl program is not installed";
    OpensslServer srv;
    ASSERT_TRUE(srv.start(dir_ + "/server.pem", dir_ + "/server.key"));
    int fd = -1;
    Layer layer = open(srv.port(), "localhost", &fd);
    ASSERT_NE(layer, nullptr);
    ASSERT_EQ(layer->getRC(), 0) << layer->getErrorStr();
    ASSERT_EQ(sendVerb(layer.get(), kAsk1), 0);
    EXPECT_EQ(srv.received(kAsk1.size()), kAsk1);
    ASSERT_TRUE(srv.reply(concat({kAnswer1a, crcVerbFor(kAnswer1b), kAnswer1b})));
    EXPECT_EQ(recvVerb(layer.get()), kAnswer1a);
    EXPECT_EQ(recvVerb(layer.get()), crcVerbFor(kAnswer1b));
    EXPECT_EQ(recvVerb(layer.get()), kAnswer1b);
    ASSERT_EQ(sendVerb(layer.get(), kAsk2), 0);
    EXPECT_EQ(srv.received(kAsk2.size()), kAsk2);
    ASSERT_TRUE(srv.reply(kAnswer2));
    EXPECT_EQ(recvVerb(layer.get()), kAnswer2);
    char info[256] = "";
    ASSERT_EQ(layer->getConnInfo(info), 1);
    EXPECT_EQ(std::string(info).rfind("TLSv1.", 0), 0u) << info;
    layer.reset();
    close(fd);
}

// Layers made at the same time in several threads share one environment,
// set up once, and each carries its own session.
TEST_F(TlsOverTcp, ParallelConnectionsShareTheEnvironment) {
    peer.setHandler(0x1D, [](int session, const ReceivedVerb &) {
        return std::vector<Bytes>{frameVerb(0x1E, {uint8_t(session)})};
    });
    startPeer(server_);
    // A process with threads runs its mutexes (they do nothing while it is
    // single-threaded).
    psSetThreadMode(1);
    constexpr int kThreads = 4;
    int rcs[kThreads];
    Bytes answers[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            int fd = connectLoopback(peer.port4());
            Layer layer(SSLsock::newSock(fd, "localhost"));
            rcs[i] = layer ? layer->getRC() : -1;
            if (rcs[i] == 0 && sendVerb(layer.get(), kAsk1) == 0)
                answers[i] = recvVerb(layer.get());
            layer.reset();
            close(fd);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_TRUE(YRNit::envIsLoaded);
    SSLsock::globalCleanup();
    psSetThreadMode(0);
    std::set<uint8_t> sessions;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(rcs[i], 0) << i;
        ASSERT_EQ(answers[i].size(), 5u) << i;
        sessions.insert(answers[i][4]);
    }
    EXPECT_EQ(sessions.size(), size_t(kThreads));
}

// Servers the layer must refuse, each with the code it gives.
TEST_F(TlsOverTcp, UntrustedOrWrongServersAreRefused) {
    PemPair wrongName = makeIssued(ca_, "srv1.lab.test", "DNS:srv1.lab.test,IP:192.0.2.7");
    PemPair selfSigned = makeSelfSigned("localhost", "DNS:localhost,IP:127.0.0.1");
    PemPair otherCa = makeSelfSigned("Other CA", "", "Elsewhere", true);
    PemPair foreign = makeIssued(otherCa, "localhost", "DNS:localhost,IP:127.0.0.1");
    struct Case {
        const char *what;
        const PemPair *cert;
        int maxVersion;
        const char *address;
        int rc;
        const char *inError;
    } cases[] = {
        {"name not in the certificate", &wrongName, 0, "localhost", -369,
         "yrn_get_last_validation_error returned 575020"},
        {"address not in the certificate", &wrongName, 0, "127.0.0.1", -369,
         "yrn_get_last_validation_error returned 575020"},
        {"self-signed, not in the key database", &selfSigned, 0, "localhost", -367,
         "yrn_get_last_validation_error returned 575008"},
        {"issued by an authority the key database does not hold", &foreign, 0, "localhost", -367,
         "yrn_get_last_validation_error returned 5750"},
        {"TLS 1.1 at most", &server_, TLS1_1_VERSION, "localhost", -365,
         "yrn_secure_soc_init returned 414"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StoragePeer p;
        ASSERT_TRUE(p.setTls(c.cert->cert, c.cert->key));
        p.setTlsMaxVersion(c.maxVersion);
        p.setReply(0x1D, {kAnswer1a});
        ASSERT_TRUE(p.start());
        int fd = -1;
        Layer layer = open(p.port4(), c.address, &fd);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getRC(), c.rc);
        const char *err = layer->getErrorStr();
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::strstr(err, c.inError), nullptr) << err;
        layer.reset();
        close(fd);
        p.stop();
        EXPECT_TRUE(p.received().empty());
    }

    {
        // A server that does not speak TLS at all.
        StoragePeer plain;
        ASSERT_TRUE(plain.start());
        int fd = -1;
        Layer layer = open(plain.port4(), "localhost", &fd);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getRC(), -362);
        ASSERT_NE(layer->getErrorStr(), nullptr);
        EXPECT_NE(std::strstr(layer->getErrorStr(), "yrn_secure_soc_init returned"), nullptr)
            << layer->getErrorStr();
        layer.reset();
        close(fd);
    }

    // The same self-signed certificate is accepted once the key database
    // holds it.
    SSLsock::globalCleanup();
    ASSERT_TRUE(writeTextFile(dir_ + "/vudcert.kdb", ca_.cert + selfSigned.cert));
    startPeer(selfSigned);
    ASSERT_NO_FATAL_FAILURE(expectHandshake(peer.port4(), "localhost", 0));
}

// The common name counts only for a certificate without alternative names.
TEST_F(TlsOverTcp, CommonNameOnlyWithoutAlternativeNames) {
    PemPair cnOnly = makeIssued(ca_, "localhost", "");
    PemPair cnAndOtherSan = makeIssued(ca_, "localhost", "DNS:other.lab.test");
    // An address in the common name names nothing: an IP address is named
    // only by an IP alternative name.
    PemPair cnAddressOnly = makeIssued(ca_, "127.0.0.1", "");
    PemPair cnAddressAndIpSan = makeIssued(ca_, "127.0.0.1", "IP:127.0.0.1");
    struct Case {
        const PemPair *cert;
        const char *address;
        int rc;
    } cases[] = {{&cnOnly, "localhost", 0},
                 {&cnAndOtherSan, "localhost", -369},
                 {&cnAddressOnly, "127.0.0.1", -369},
                 {&cnAddressAndIpSan, "127.0.0.1", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        ASSERT_NO_FATAL_FAILURE(expectHandshakeWith(*c.cert, c.address, c.rc));
    }
}

// Wildcard alternative names from the handshake to the layer's verdict: a
// wildcard in the leftmost label, whole or in part, stands for that one
// label; an IP address is named only by an IP alternative name.
TEST_F(TlsOverTcp, WildcardAndAddressNamesEndToEnd) {
    PemPair partial = makeIssued(ca_, "x", "DNS:web*.lab.test");
    PemPair whole = makeIssued(ca_, "x", "DNS:*.lab.test");
    PemPair inner = makeIssued(ca_, "x", "DNS:srv1.*.test");
    PemPair dnsAddress = makeIssued(ca_, "127.0.0.1", "DNS:127.0.0.1,DNS:*.0.0.1");
    PemPair ipAddress = makeIssued(ca_, "x", "DNS:other.lab.test,IP:127.0.0.1");
    struct Case {
        const PemPair *cert;
        const char *address;
        int rc;
    } cases[] = {
        {&partial, "WEB01.LAB.TEST", 0},      {&partial, "web01.lab.test", 0},
        {&partial, "web01.a.lab.test", -369}, {&partial, "mail01.lab.test", -369},
        {&whole, "srv1.lab.test", 0},         {&whole, "a.b.lab.test", -369},
        {&whole, "lab.test", -369},           {&inner, "srv1.lab.test", -369},
        {&dnsAddress, "127.0.0.1", -369},     {&ipAddress, "127.0.0.1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        ASSERT_NO_FATAL_FAILURE(expectHandshakeWith(*c.cert, c.address, c.rc));
    }
}

// An IPv6 server address is named by an IPv6 alternative name, whatever
// its text form.
TEST_F(TlsOverTcp, IPv6AddressAgainstIPv6AlternativeName) {
    PemPair v6 = makeIssued(ca_, "localhost", "DNS:localhost,IP:::1");
    PemPair v4Only = makeIssued(ca_, "localhost", "DNS:localhost,IP:127.0.0.1");
    struct Case {
        const PemPair *cert;
        const char *address;
        int rc;
    } cases[] = {
        {&v6, "::1", 0},
        {&v6, "0:0:0:0:0:0:0:1", 0},
        {&v4Only, "::1", -369},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        StoragePeer p;
        ASSERT_TRUE(p.setTls(c.cert->cert, c.cert->key));
        ASSERT_TRUE(p.start());
        if (p.port6() == 0)
            GTEST_SKIP() << "::1 is not available on this machine";
        ASSERT_NO_FATAL_FAILURE(expectHandshake(p.port6(), c.address, c.rc, true));
    }
}

// The TLS cipher lists of the test flag narrow the offer; the
// connection information shows the classic suites by their short names.
TEST_F(TlsOverTcp, ConnectionInfoNamesTheCipher) {
    PemPair rsa = makeIssued(ca_, "localhost", "DNS:localhost", "Lab", true);
    ASSERT_FALSE(rsa.cert.empty());
    peer.setTlsMaxVersion(TLS1_2_VERSION);
    startPeer(rsa);
    struct Case {
        const char *spec, *info;
    } cases[] = {
        {"AES256-SHA", "TLSv1.2 AES-256"},
        {"AES128-SHA", "TLSv1.2 AES-128"},
        {"ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
    };
    TestFlag saved = TEST_SSLTLSCIPHER;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        std::string spec = c.spec;
        TEST_SSLTLSCIPHER.set = 1;
        TEST_SSLTLSCIPHER.text = spec.data();
        int fd = -1;
        Layer layer = open(peer.port4(), "localhost", &fd);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getRC(), 0) << (layer->getErrorStr() ? layer->getErrorStr() : "");
        char info[256] = "";
        EXPECT_EQ(layer->getConnInfo(info), 1);
        EXPECT_STREQ(info, c.info);
        layer.reset();
        close(fd);
        // The cipher lists are read when the environment is set up.
        SSLsock::globalCleanup();
    }
    TEST_SSLTLSCIPHER = saved;
}

TEST_F(TlsOverTcp, OpensslServerBelowTls12IsRefused) {
    if (!OpensslServer::available())
        GTEST_SKIP() << "the openssl program is not installed";
    OpensslServer srv;
    ASSERT_TRUE(srv.start(dir_ + "/server.pem", dir_ + "/server.key",
                          {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}));
    ASSERT_NO_FATAL_FAILURE(expectHandshake(srv.port(), "localhost", -365));
}

// The TCP method with the TLS flag on, loaded by commLoad, over IPv4 (1)
// and IPv6 (6) against the TLS peer: the framed verbs arrive and come back
// through the method's write, flush and read, the value query reports the
// TLS protocol, and a server the certificate does not name fails the open
// with the layer's code.
TEST_F(TlsOverTcp, TcpMethodWithTlsAgainstTheTlsPeer) {
    peer.setReply(0x1D, {kAnswer1a, kAnswer1b});
    peer.setReply(0x10000, {kAnswer2});
    startPeer(server_);
    clientOptions opts(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
    opts.tcpport = peer.port4();
    opts.tcpclientport = 1501;
    opts.tcpbuffsize = 32768;
    // A second peer whose certificate names another server.
    StoragePeer wrong;
    PemPair wrongName = makeIssued(ca_, "srv1.lab.test", "DNS:srv1.lab.test");
    ASSERT_TRUE(wrong.setTls(wrongName.cert, wrongName.key));
    ASSERT_TRUE(wrong.start());
    struct Case {
        uint16_t method;
        const char *address;
        uint16_t port;
        int openRc;
    };
    std::vector<Case> cases = {
        {1, "localhost", peer.port4(), 0},
        {6, "127.0.0.1", peer.port4(), 0},
        // The connection is made, the name check refuses it.
        {1, "localhost", wrong.port4(), -369},
        {6, "127.0.0.1", wrong.port4(), -369},
    };
    // Over IPv6 where the machine has ::1 (the certificate names it).
    if (peer.port6() != 0)
        cases.push_back({6, "::1", peer.port6(), 0});
    int pool = VUDP_CREATE(64);
    int verbs = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.method) + " " + c.address);
        std::strcpy(opts.tcpserveraddress, c.address);
        opts.tcpport = c.port;
        Comm_p *comm = commNewCommMethod(pool);
        ASSERT_NE(comm, nullptr);
        uint8_t *slot = nullptr;
        ASSERT_EQ(setCommInfo(comm, &opts, c.method, 1, nullptr, 0, 0, 0, &slot, nullptr, nullptr),
                  0);
        ASSERT_EQ(commLoad(comm, c.method), 0);
        int rc = commOpen(comm);
        EXPECT_EQ(rc, c.openRc);
        if (rc == 0) {
            Bytes ask1 = kAsk1, ask2 = kAsk2;
            ASSERT_EQ(commWrite(comm, ask1.data(), uint32_t(ask1.size())), 0);
            ASSERT_EQ(commFlush(comm, nullptr, 0), 0);
            Bytes want = concat({kAnswer1a, kAnswer1b});
            Bytes got(want.size());
            ASSERT_EQ(commRead(comm, got.data(), uint32_t(got.size())), 0);
            EXPECT_EQ(got, want);
            ASSERT_EQ(commWrite(comm, ask2.data(), uint32_t(ask2.size())), 0);
            ASSERT_EQ(commFlush(comm, nullptr, 0), 0);
            got.assign(kAnswer2.size(), 0);
            ASSERT_EQ(commRead(comm, got.data(), uint32_t(got.size())), 0);
            EXPECT_EQ(got, kAnswer2);
            char info[256] = "";
            EXPECT_EQ(commGetValue(comm, COMM_SSL_INFO_STRING, info), 1);
            EXPECT_EQ(std::string(info).rfind("TLSv1.", 0), 0u) << info;
            verbs += 2;
        }
        commClose(comm);
        deallocateBufferPool(comm);
    }
    ASSERT_TRUE(peer.waitForVerbs(size_t(verbs), 2s));
    auto rec = peer.received();
    ASSERT_EQ(rec.size(), size_t(verbs));
    EXPECT_EQ(rec[0].bytes, kAsk1);
    EXPECT_EQ(rec[1].bytes, kAsk2);
    EXPECT_TRUE(peer.protocolErrors().empty());
    EXPECT_EQ(wrong.sessionsAccepted(), 2);
    EXPECT_TRUE(wrong.received().empty());
    VUDP_DESTROY(pool);
}

// A session with the SSL option on against an `openssl s_server` child: it
// opens signed on, its verbs in both header forms reach the server byte for
// byte, the server's verbs come back framed, and a healthy close sends one
// SignOff.  A server whose certificate names another host fails the open
// with the name check's code.
TEST_F(TlsOverTcp, SessionAgainstOpensslServer) {
    if (!OpensslServer::available())
        GTEST_SKIP() << "the openssl program is not installed";
    PemPair other = makeIssued(ca_, "srv1.lab.test", "DNS:srv1.lab.test");
    ASSERT_TRUE(writeTextFile(dir_ + "/other.pem", other.cert));
    ASSERT_TRUE(writeTextFile(dir_ + "/other.key", other.key));
    mpPoolInit();
    commInitGlobalFuncTable();
    clientOptions opts(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
    opts.commmethod = 1;
    opts.ssl = 1;
    opts.tcpbuffsize = 32768;
    std::strcpy(opts.tcpserveraddress, "localhost");
    const Bytes signOff = {0x00, 0x04, 0x14, 0xA5};

    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "another name");
        OpensslServer srv;
        ASSERT_TRUE(named ? srv.start(dir_ + "/server.pem", dir_ + "/server.key")
                          : srv.start(dir_ + "/other.pem", dir_ + "/other.key"));
        opts.tcpport = srv.port();
        Sess_o *s = new_SessionObject(&opts, 1);
        ASSERT_NE(s, nullptr);
        s->sessSetUint16(26, 1);
        ASSERT_EQ(s->sessInit(), 0);
        if (!named) {
            EXPECT_EQ(s->sessOpen(), -369);
            EXPECT_EQ(s->sessGetUint8(32), sInit);
            delete_SessionObject(s);
            continue;
        }
        ASSERT_EQ(s->sessOpen(), 0);
        EXPECT_EQ(s->comm->tlsFlag, 1);
        auto send = [&](const Bytes &verb) {
            uint8_t *b = s->sessGetBufferP();
            std::memcpy(b, verb.data(), verb.size());
            int rc = s->sessSendVerb(b);
            return rc != 0 ? rc : s->sessFlushVerb();
        };
        auto receive = [&](Bytes &out) {
            uint8_t *verb = nullptr;
            int rc = s->sessRecvVerb(&verb);
            out = rc == 0 ? Bytes(verb, verb + sessVerbLength(verb)) : Bytes();
            return rc;
        };
        ASSERT_EQ(send(kAsk1), 0);
        EXPECT_EQ(srv.received(kAsk1.size()), kAsk1);
        ASSERT_TRUE(srv.reply(concat({kAnswer1a, kAnswer1b})));
        Bytes got;
        ASSERT_EQ(receive(got), 0);
        EXPECT_EQ(got, kAnswer1a);
        ASSERT_EQ(receive(got), 0);
        EXPECT_EQ(got, kAnswer1b);
        ASSERT_EQ(send(kAsk2), 0);
        EXPECT_EQ(srv.received(kAsk2.size()), kAsk2);
        EXPECT_EQ(s->sessClose(), 0);
        EXPECT_EQ(srv.received(signOff.size()), signOff);
        delete_SessionObject(s);
    }
    commGlobalTerminate();
    commInitGlobalFuncTable();
}

} // namespace
