// The TLS layer against an OpenSSL server in a thread over a socketpair, the
// key database in a temporary installation directory (VUD_DIR).
#include "session/tls_socket.h"

#include <gtest/gtest.h>

#include "messages/trace.h"
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/tls_echo_server.h"

namespace {

TEST(YRNitMatchDNS, PatternsAgainstNames) {
    struct Case {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"*.lab.test", "srv1.lab.test", true},
        {"*.lab.test", ".lab.test", true},
        {"*.lab.test", "a.b.lab.test", false},
        {"*.lab.test", "lab.test", false},
        {"web*.lab.test", "WEB01.LAB.TEST", true},
        {"web*.*.test", "web01.lab.test", false},
        // A wildcard outside the leftmost label matches nothing.
        {"srv1.*.test", "srv1.lab.test", false},
        {"Srv1.Lab.Test", "srv1.lab.test", true},
        {"srv1.lab.test", "srv2.lab.test", false},
        {"", "srv1.lab.test", false},
        {"*.lab.test", "", false},
        {nullptr, "srv1.lab.test", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(YRNit::matchDNS(c.pattern, c.name), c.match)
            << (c.pattern ? c.pattern : "(null)") << " / " << c.name;
}

class YRNitLayer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tlssock_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char *old = getenv("VUD_DIR");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        setenv("VUD_DIR", dir_.c_str(), 1);
        key_ = EVP_EC_gen("P-256");
        ASSERT_NE(key_, nullptr);
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME *n = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("srv1.lab.test"), -1, -1,
                                   0);
        X509_set_issuer_name(cert_, n);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                  "DNS:srv1.lab.test,IP:192.168.1.10");
        X509_add_ext(cert_, ext, -1);
        X509_EXTENSION_free(ext);
        ASSERT_GT(X509_sign(cert_, key_, EVP_sha256()), 0);
    }
    void TearDown() override {
        SSLsock::globalCleanup();
        if (hadOld_)
            setenv("VUD_DIR", old_.c_str(), 1);
        else
            unsetenv("VUD_DIR");
        X509_free(cert_);
        EVP_PKEY_free(key_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    void writeKeyDb() {
        FILE *f = std::fopen((dir_ + "/vudcert.kdb").c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_X509(f, cert_);
        std::fclose(f);
    }

    // Connects a layer as serverAddress to an echoing server; returns the
    // layer's rc and, on success, what the echo and getConnInfo gave.
    int connect(const char *serverAddress, std::string *echo = nullptr,
                std::string *info = nullptr) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        vudtest::setReadTimeouts(sv);
        SSL_CTX *sctx = vudtest::tlsServerContext(cert_, key_);
        std::thread server([&] { vudtest::serveOneEcho(sctx, sv[1]); });
        SSLsock *layer = SSLsock::newSock(sv[0], serverAddress);
        EXPECT_NE(layer, nullptr);
        int rc = layer->getRC();
        if (rc == 0) {
            EXPECT_EQ(layer->getErrorStr(), nullptr);
            int n = 0;
            EXPECT_EQ(layer->send("hello", 5, &n), 0);
            EXPECT_EQ(n, 5);
            char buf[64];
            EXPECT_EQ(layer->recv(buf, sizeof buf, &n), 0);
            if (echo)
                echo->assign(buf, n > 0 ? n : 0);
            char text[256];
            EXPECT_EQ(layer->getConnInfo(text), 1);
            if (info)
                *info = text;
        }
        SSLsock::delSock(layer);
        close(sv[0]);
        server.join();
        SSL_CTX_free(sctx);
        return rc;
    }

    std::string dir_, old_;
    bool hadOld_ = false;
    EVP_PKEY *key_ = nullptr;
    X509 *cert_ = nullptr;
};

TEST_F(YRNitLayer, MissingKeyDatabaseFailsAndTheNextConnectionSetsUpAgain) {
    EXPECT_EQ(connect("srv1.lab.test"), -363);
    EXPECT_FALSE(YRNit::envIsLoaded);
    writeKeyDb();
    std::string echo, info;
    EXPECT_EQ(connect("srv1.lab.test", &echo, &info), 0);
    EXPECT_TRUE(YRNit::envIsLoaded);
    EXPECT_EQ(echo, "hello");
    EXPECT_EQ(info.rfind("TLSv1.", 0), 0u) << info;
    // The loaded environment serves the next connection, here by IP address.
    EXPECT_EQ(connect("192.168.1.10"), 0);
}

TEST_F(YRNitLayer, ServerAddressNotInCertificateIsRefused) {
    writeKeyDb();
    // The kit refuses the handshake with its name-mismatch validation error,
    // which is the layer's identity failure.
    EXPECT_EQ(connect("other.lab.test"), -369);
    EXPECT_EQ(connect("192.168.1.11"), -369);
}

// The layer's own verdict on the certificate's elements (the kit refuses
// these certificates in the handshake already; the layer must not take them
// either): the common name counts only for a host name and only without
// alternative names, an address only through an IP alternative name.
TEST(YRNitIdentity, ElementsAgainstTheDialledAddress) {
    std::string subject = "CN=x", issuer = "CN=Lab CA";
    unsigned char ip4[4] = {192, 168, 1, 10};
    unsigned char ip6[16] = {0};
    ip6[15] = 1;
    auto text = [](int id, const std::string &v) {
        return yrn_cert_data_elem{id, reinterpret_cast<unsigned char *>(const_cast<char *>(v.c_str())),
                                  int(v.size())};
    };
    auto raw = [](unsigned char *b, int n) { return yrn_cert_data_elem{YRN_CERT_IPADDR, b, n}; };
    std::string cnIp = "192.168.1.10", cnHost = "srv1.lab.test", cnV6 = "::1";
    struct Case {
        const char *what;
        std::vector<yrn_cert_data_elem> elems;
        const char *address;
        bool verified;
    } cases[] = {
        {"address as the only common name", {text(YRN_CERT_COMMON_NAME, cnIp)}, "192.168.1.10",
         false},
        {"IPv6 address as the only common name", {text(YRN_CERT_COMMON_NAME, cnV6)}, "::1", false},
        {"host name as the only common name", {text(YRN_CERT_COMMON_NAME, cnHost)},
         "SRV1.lab.test", true},
        {"IP alternative name", {text(YRN_CERT_COMMON_NAME, cnIp), raw(ip4, 4)}, "192.168.1.10",
         true},
        {"IPv6 alternative name", {raw(ip6, 16)}, "0:0:0:0:0:0:0:1", true},
        {"DNS alternative name for an address",
         {text(YRN_CERT_DNSNAME, cnIp), text(YRN_CERT_COMMON_NAME, cnIp)}, "192.168.1.10", false},
        {"host name beside another alternative name",
         {text(YRN_CERT_COMMON_NAME, cnHost), raw(ip4, 4)}, "srv1.lab.test", false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.elems.push_back(text(YRN_CERT_SUBJECT_DN, subject));
        c.elems.push_back(text(YRN_CERT_ISSUER_DN, issuer));
        EXPECT_EQ(YRNit::identityNamed(c.elems.data(), int(c.elems.size()), c.address),
                  c.verified);
        // Without the distinguished names nothing is verified.
        EXPECT_FALSE(YRNit::identityNamed(c.elems.data(), int(c.elems.size()) - 2, c.address));
    }
}

// A server that never answers the handshake ends it after the set-up
// time-out (here the test flag's second); the socket's own time-outs are
// back afterwards.  Without that time-out the socket's own ten seconds
// would end the wait.
TEST_F(YRNitLayer, SilentServerEndsTheHandshakeAfterTheSetUpTimeOut) {
    writeKeyDb();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    timeval ten{10, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &ten, sizeof ten);
    TestFlag saved = TEST_POLLTIMEOUT;
    TEST_POLLTIMEOUT.set = 1;
    TEST_POLLTIMEOUT.number = 1;
    auto start = std::chrono::steady_clock::now();
    SSLsock *layer = SSLsock::newSock(sv[0], "srv1.lab.test");
    auto took = std::chrono::steady_clock::now() - start;
    TEST_POLLTIMEOUT = saved;
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->getRC(), -362) << (layer->getErrorStr() ? layer->getErrorStr() : "");
    EXPECT_LT(took, std::chrono::seconds(5));
    timeval now{};
    socklen_t l = sizeof now;
    ASSERT_EQ(0, getsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &now, &l));
    EXPECT_EQ(10, now.tv_sec);
    SSLsock::delSock(layer);
    close(sv[0]);
    close(sv[1]);
}

TEST(SSLsockBase, WithoutImplementation) {
    SSLsock base;
    int n = 0;
    char buf[8];
    EXPECT_EQ(base.getRC(), -361);
    EXPECT_EQ(base.getErrorStr(), nullptr);
    EXPECT_EQ(base.send("x", 1, &n), -50);
    EXPECT_EQ(base.recv(buf, 1, &n), -50);
    EXPECT_EQ(base.getConnInfo(buf), 0);
}

} // namespace
