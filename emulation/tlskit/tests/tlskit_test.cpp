// The kit's client side against an OpenSSL server in a thread, over a
// socketpair, with certificates made here in a temporary directory.
#include "emulation/tlskit/tlskit.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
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

// Owns the key and the certificate and frees both. It is handed around by reference or pointer,
// because a copy would free the same two objects a second time.
struct Cert {
    EVP_PKEY *key = nullptr;
    X509 *x = nullptr;
    ~Cert() {
        X509_free(x);
        EVP_PKEY_free(key);
    }
};

// A self-signed certificate with the common name cn and the alternative
// names sans ("DNS:..." / "IP:..."; empty for none), organisation org.
void makeCert(Cert &c, const char *cn, const char *sans, const char *org = "Lab") {
    c.key = EVP_EC_gen("P-256");
    ASSERT_NE(c.key, nullptr);
    c.x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that may carry
    // extensions such as the alternative names below.
    X509_set_version(c.x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.x), 1);
    // The validity starts a minute in the past and ends an hour ahead, so the handshakes of a test
    // run fall well inside it.
    X509_gmtime_adj(X509_getm_notBefore(c.x), -60);
    X509_gmtime_adj(X509_getm_notAfter(c.x), 3600);
    X509_set_pubkey(c.x, c.key);
    X509_NAME *n = X509_get_subject_name(c.x);
    // The organisation is added before the common name. The kit prints names in RFC 2253 order,
    // last entry first, so the tests expect CN=...,O=Lab.
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(org),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                               -1, -1, 0);
    // Issuer and subject are the same name and the certificate is signed with its own key below,
    // which makes it self-signed.
    X509_set_issuer_name(c.x, n);
    // With empty sans no extension is added at all, which is what lets a test reach the fallback
    // to the common name.
    if (sans[0] != '\0') {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, c.x, c.x, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, sans);
        ASSERT_NE(ext, nullptr);
        // X509_add_ext stores a copy at the end of the list (-1), so the extension made here still
        // has to be freed.
        X509_add_ext(c.x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it. X509_sign returns the signature's length, hence the test for more than 0.
    ASSERT_GT(X509_sign(c.x, c.key, EVP_sha256()), 0);
}

// Gives each test its own temporary directory for the key database and one environment handle. A
// test makes its certificates, writes the trusted ones with writeKeyDb, calls openEnv to configure
// and initialise the kit, and then usually runs connect once per server it wants to try. The order
// matters: the kit reads the key database during initialisation, so a certificate written
// afterwards would not be trusted.
class TlsKit : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tlskit_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        keyDb_ = dir_ + "/vudcert.kdb";
    }
    void TearDown() override {
        // A test that closed the environment itself left env_ null, because the kit clears the
        // caller's variable on close.
        if (env_ != nullptr)
            yrn_environment_close(&env_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    // Writes the key database: the given certificates, plus an unrelated
    // private key block that the kit must skip.
    void writeKeyDb(const std::vector<const Cert *> &certs) {
        FILE *f = std::fopen(keyDb_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (const Cert *c : certs)
            PEM_write_X509(f, c->x);
        if (!certs.empty())
            PEM_write_PrivateKey(f, certs[0]->key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }

    // Runs the set-up as a chain that stops at the first non-zero code and returns it. The
    // attributes come before yrn_environment_init, which freezes them. After a failed
    // initialisation env_ still holds an open handle, so close it before calling this again;
    // yrn_environment_open overwrites the variable.
    int openEnv() {
        int rc = yrn_environment_open(&env_);
        if (rc == 0)
            rc = yrn_attribute_set_enum(env_, YRN_SESSION_TYPE, YRN_CLIENT_SESSION);
        if (rc == 0)
            rc = yrn_attribute_set_enum(env_, YRN_CLIENT_AUTH_TYPE, YRN_SERVER_AUTHENTICATION);
        if (rc == 0)
            rc = yrn_attribute_set_buffer(env_, YRN_KEYRING_FILE, keyDb_.c_str(),
                                          (int)keyDb_.size());
        if (rc == 0)
            rc = yrn_attribute_set_buffer(env_, YRN_V3_CIPHER_SPECS, "35", 2);
        if (rc == 0)
            rc = yrn_environment_init(env_);
        return rc;
    }

    // What one connection gave. The echo, the protocol and the elements stay empty when the
    // handshake failed; validation is filled in either way.
    struct Result {
        int initRc = -1;
        int validation = 0;
        std::string echoed, protocol;
        std::vector<std::pair<int, std::string>> elems;
    };

    // Runs a server with cert in a thread (at most TLS maxVersion when not
    // 0), connects to it as peerName, writes "ping" and reads the echo.
    Result connect(const Cert &cert, const char *peerName, int maxVersion = 0) {
        Result r;
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        vudtest::setReadTimeouts(sv);
        SSL_CTX *sctx = vudtest::tlsServerContext(cert.x, cert.key);
        // A server limited to an old protocol needs this: at its usual security level OpenSSL may
        // refuse TLS 1.1 by itself. A minimum of 0 means the lowest version the library supports,
        // so only the maximum limits the server.
        if (maxVersion != 0) {
            SSL_CTX_set_security_level(sctx, 0);
            SSL_CTX_set_min_proto_version(sctx, 0);
            SSL_CTX_set_max_proto_version(sctx, maxVersion);
        }
        // The handshake needs both ends to run at once, so the server gets its own thread. It uses
        // sctx and sv by reference, and therefore has to be joined before the context is freed and
        // this function returns.
        std::thread server([&] { vudtest::serveOneEcho(sctx, sv[1]); });
        yrn_handle soc = nullptr;
        EXPECT_EQ(yrn_secure_soc_open(env_, &soc), 0);
        EXPECT_EQ(yrn_attribute_set_numeric_value(soc, YRN_FD, sv[0]), 0);
        EXPECT_EQ(
            yrn_attribute_set_buffer(soc, YRN_PEER_NAME, peerName, (int)std::strlen(peerName)), 0);
        r.initRc = yrn_secure_soc_init(soc);
        // Read after a failed handshake too: the kit keeps the validation code in the socket
        // handle although it has already freed the TLS session.
        yrn_attribute_get_numeric_value(soc, YRN_LAST_VALIDATION_ERROR, &r.validation);
        if (r.initRc == 0) {
            int n = 0;
            EXPECT_EQ(yrn_secure_soc_write(soc, "ping", 4, &n), 0);
            EXPECT_EQ(n, 4);
            char buf[64];
            EXPECT_EQ(yrn_secure_soc_read(soc, buf, sizeof buf, &n), 0);
            r.echoed.assign(buf, n > 0 ? n : 0);
            const char *p = nullptr;
            int len = 0;
            EXPECT_EQ(yrn_attribute_get_buffer(soc, YRN_CONNECTION_PROTOCOL, &p, &len), 0);
            r.protocol.assign(p, len);
            yrn_cert_data_elem *el = nullptr;
            int count = 0;
            EXPECT_EQ(yrn_attribute_get_cert_info(soc, YRN_PARTNER_CERT_INFO, &el, &count), 0);
            for (int i = 0; i < count; ++i)
                r.elems.emplace_back(
                    el[i].cert_data_id,
                    std::string(reinterpret_cast<char *>(el[i].cert_data), el[i].cert_data_l));
            // The loop above copied the values into strings, since the elements and their data
            // share one block that is released here.
            yrn_attribute_free_cert_info(soc, &el);
            // The partner's close reads as a count of 0.
            EXPECT_EQ(yrn_secure_soc_read(soc, buf, sizeof buf, &n), 0);
            EXPECT_EQ(n, 0);
            // A write once the partner is gone is a kit code, not SIGPIPE.
            server.join();
            // The server thread has ended by now, so its end of the socket pair is expected to be
            // gone.
            EXPECT_EQ(yrn_secure_soc_write(soc, "late", 4, &n), YRN_ERR_SOCKET_IO);
        }
        yrn_secure_soc_close(&soc);
        EXPECT_EQ(soc, nullptr);
        // The kit leaves the descriptor to its caller. Closing it before the join gives a server
        // that still waits on the other end after a failed handshake an end of input.
        close(sv[0]);
        // After a successful handshake the thread was already joined above, and a second join
        // would throw; this one serves the failure path.
        if (server.joinable())
            server.join();
        SSL_CTX_free(sctx);
        return r;
    }

    std::string dir_, keyDb_;
    yrn_handle env_ = nullptr;
};

TEST_F(TlsKit, HandshakeWithTrustedSelfSignedCertificateCarriesDataAndElements) {
    Cert c;
    makeCert(c, "srv1.lab.test", "DNS:srv1.lab.test,IP:192.168.1.10");
    writeKeyDb({&c});
    ASSERT_EQ(openEnv(), 0);
    Result r = connect(c, "srv1.lab.test");
    ASSERT_EQ(r.initRc, 0) << yrn_strerror(r.initRc);
    EXPECT_EQ(r.echoed, "ping");
    EXPECT_TRUE(r.protocol == "TLSv1.2" || r.protocol == "TLSv1.3") << r.protocol;
    std::vector<std::pair<int, std::string>> want = {
        {YRN_CERT_COMMON_NAME, "srv1.lab.test"},
        {YRN_CERT_SUBJECT_DN, "CN=srv1.lab.test,O=Lab"},
        {YRN_CERT_ISSUER_DN, "CN=srv1.lab.test,O=Lab"},
        {YRN_CERT_DNSNAME, "srv1.lab.test"},
        {YRN_CERT_IPADDR, std::string("\xc0\xa8\x01\x0a", 4)},
    };
    EXPECT_EQ(r.elems, want);
}

TEST_F(TlsKit, IpAddressIsCheckedAgainstIpAlternativeName) {
    Cert c;
    makeCert(c, "srv1.lab.test", "IP:127.0.0.1");
    writeKeyDb({&c});
    ASSERT_EQ(openEnv(), 0);
    EXPECT_EQ(connect(c, "127.0.0.1").initRc, 0);
    Result bad = connect(c, "127.0.0.2");
    EXPECT_EQ(bad.initRc, YRN_ERR_HANDSHAKE);
    EXPECT_EQ(bad.validation, YRN_VALIDATION_NAME_MISMATCH);
}

// Each case has its own certificate, and all of them are put in the key database. Trust therefore
// cannot be the cause of a refusal, and the outcome depends on the name check alone.
TEST_F(TlsKit, ServerNameIsCheckedAgainstCertificate) {
    struct Case {
        const char *cn, *sans, *peer;
        bool ok;
    } cases[] = {
        {"x", "DNS:*.lab.test", "srv1.lab.test", true},
        {"x", "DNS:*.lab.test", "SRV1.LAB.TEST", true},
        {"x", "DNS:*.lab.test", "a.b.lab.test", false},
        {"x", "DNS:*.lab.test", "lab.test", false},
        // A wildcard in part of the leftmost label, never across a dot and
        // never in another label.
        {"x", "DNS:web*.lab.test", "WEB01.LAB.TEST", true},
        {"x", "DNS:web*.lab.test", "web.lab.test", true},
        {"x", "DNS:web*.lab.test", "web01.a.lab.test", false},
        {"x", "DNS:web*.lab.test", "mail01.lab.test", false},
        {"x", "DNS:srv1.*.test", "srv1.lab.test", false},
        {"x", "DNS:web*.*.test", "web01.lab.test", false},
        // An IP address is named only by an IP alternative name.
        {"x", "DNS:127.0.0.1", "127.0.0.1", false},
        {"x", "DNS:*.0.0.1", "127.0.0.1", false},
        {"x", "DNS:srv1.lab.test", "other.lab.test", false},
        // Alternative names come first: a matching common name does not help.
        {"srv1.lab.test", "DNS:other.lab.test", "srv1.lab.test", false},
        // Without alternative names the common name is used.
        {"srv1.lab.test", "", "srv1.lab.test", true},
    };
    // Sized once and never grown, because the pointers collected in all refer to its elements and
    // a Cert must not be copied.
    std::vector<Cert> certs(std::size(cases));
    std::vector<const Cert *> all;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Distinct subjects, so that the key database tells them apart.
        makeCert(certs[i], cases[i].cn, cases[i].sans, std::to_string(i).c_str());
        all.push_back(&certs[i]);
    }
    writeKeyDb(all);
    ASSERT_EQ(openEnv(), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].sans) + " / " + cases[i].peer);
        Result r = connect(certs[i], cases[i].peer);
        if (cases[i].ok) {
            EXPECT_EQ(r.initRc, 0) << yrn_strerror(r.initRc);
        } else {
            EXPECT_EQ(r.initRc, YRN_ERR_HANDSHAKE);
            // The validation code shows that the name was the cause, and not some other handshake
            // failure.
            EXPECT_EQ(r.validation, YRN_VALIDATION_NAME_MISMATCH);
        }
    }
}

// Both certificates have the same subject, alternative name and serial number but different keys,
// as makeCert generates a new one each time. Knowing the name is thus not enough to be trusted.
// The stranger also matches the expected host, so a name mismatch cannot hide the result.
TEST_F(TlsKit, SelfSignedCertificateOutsideKeyDatabaseIsRefused) {
    Cert trusted, stranger;
    makeCert(trusted, "srv1.lab.test", "DNS:srv1.lab.test");
    makeCert(stranger, "srv1.lab.test", "DNS:srv1.lab.test");
    writeKeyDb({&trusted});
    ASSERT_EQ(openEnv(), 0);
    Result r = connect(stranger, "srv1.lab.test");
    EXPECT_EQ(r.initRc, YRN_ERR_HANDSHAKE);
    EXPECT_EQ(r.validation, YRN_VALIDATION_SELF_SIGNED);
}

// The kit offers TLS 1.2 as its minimum and the server stops at 1.1, so they part before a
// certificate is checked. That is why the validation code stays 0 and the cause appears in the
// return code.
TEST_F(TlsKit, ServerOfferingOnlyTls11IsRefused) {
    Cert c;
    makeCert(c, "srv1.lab.test", "DNS:srv1.lab.test");
    writeKeyDb({&c});
    ASSERT_EQ(openEnv(), 0);
    Result r = connect(c, "srv1.lab.test", TLS1_1_VERSION);
    EXPECT_EQ(r.initRc, YRN_ERR_NO_COMMON_PROTOCOL) << yrn_strerror(r.initRc);
    EXPECT_EQ(r.validation, 0);
}

TEST_F(TlsKit, KeyDatabaseProblemsFailInitialisation) {
    // Missing file.
    EXPECT_EQ(openEnv(), YRN_ERR_KEYDB_NOT_FOUND);
    // The failed initialisation left the handle open; it is closed here so that the next openEnv
    // does not lose it.
    yrn_environment_close(&env_);
    // A bundle without any certificate.
    FILE *f = std::fopen(keyDb_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The text has no PEM block, so the load reaches the end of the file with a count of 0 trusted
    // certificates.
    std::fputs("not a certificate\n", f);
    std::fclose(f);
    EXPECT_EQ(openEnv(), YRN_ERR_NO_TRUSTED_CERT);
    yrn_environment_close(&env_);
    // A certificate block whose contents are damaged.
    f = std::fopen(keyDb_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Here the block markers are in order and the block is read, but its contents do not decode as
    // a certificate. That stops the load with a read error instead of the empty-database code.
    std::fputs("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", f);
    std::fclose(f);
    EXPECT_EQ(openEnv(), YRN_ERR_KEYDB_READ);
}

TEST_F(TlsKit, CallsOutOfOrderOrWithWrongHandlesAreRefused) {
    Cert c;
    makeCert(c, "srv1.lab.test", "DNS:srv1.lab.test");
    writeKeyDb({&c});
    yrn_handle soc = nullptr;
    ASSERT_EQ(yrn_environment_open(&env_), 0);
    // The environment is open but holds no TLS context yet, and a socket could not create its
    // session without one.
    EXPECT_EQ(yrn_secure_soc_open(env_, &soc), YRN_ERR_BAD_STATE); // not initialised
    EXPECT_EQ(yrn_environment_init(env_), YRN_ERR_BAD_STATE);      // no session type
    EXPECT_EQ(yrn_attribute_set_enum(env_, YRN_SESSION_TYPE, 508), YRN_ERR_BAD_ARGUMENT);
    yrn_environment_close(&env_);
    ASSERT_EQ(openEnv(), 0);
    // The trust store was built from the old file during initialisation, so a new path is refused
    // and not silently ignored.
    EXPECT_EQ(yrn_attribute_set_buffer(env_, YRN_KEYRING_FILE, "x", 1), YRN_ERR_BAD_STATE);
    ASSERT_EQ(yrn_secure_soc_open(env_, &soc), 0);
    int n = 0;
    char buf[4];
    // Handle, buffer and count are all valid here, so the call gets past those checks and fails on
    // the missing connection.
    EXPECT_EQ(yrn_secure_soc_read(soc, buf, 4, &n), YRN_ERR_BAD_STATE);
    EXPECT_EQ(yrn_secure_soc_init(soc), YRN_ERR_BAD_STATE); // no descriptor
    const char *p = nullptr;
    int len = 0;
    EXPECT_EQ(yrn_attribute_get_buffer(soc, YRN_CONNECTION_PROTOCOL, &p, &len),
              YRN_ATTRIBUTE_NOT_AVAILABLE);
    // The environment is a live handle of the wrong kind; its magic number differs from a
    // socket's.
    EXPECT_EQ(yrn_secure_soc_read(env_, buf, 4, &n), YRN_ERR_BAD_HANDLE);
    EXPECT_EQ(yrn_attribute_set_enum(soc, YRN_SESSION_TYPE, YRN_CLIENT_SESSION),
              YRN_ERR_BAD_HANDLE);
    // The socket goes before TearDown closes the environment, because closing a socket still reads
    // its environment's mutex setting.
    yrn_secure_soc_close(&soc);
    EXPECT_STREQ(yrn_strerror(123456), "unknown error");
}

// The close of a socket waits for a read that another thread runs on it
// (the connection's abort shuts the descriptor down and then closes): it
// never frees the session under a read that is still inside it.
TEST_F(TlsKit, CloseWaitsForAReadInAnotherThread) {
    Cert c;
    makeCert(c, "srv1.lab.test", "DNS:srv1.lab.test");
    writeKeyDb({&c});
    ASSERT_EQ(openEnv(), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SSL_CTX *sctx = vudtest::tlsServerContext(c.x, c.key);
    // Keeps the server silent after the handshake, so that the client's read stays blocked until
    // the test allows a byte through.
    std::atomic<bool> speak{false};
    std::thread server([&] {
        vudtest::blockSigpipeInThisThread();
        SSL *ssl = SSL_new(sctx);
        SSL_set_fd(ssl, sv[1]);
        if (SSL_accept(ssl) == 1) {
            while (!speak)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            SSL_write(ssl, "x", 1);
            char buf[64];
            SSL_read(ssl, buf, sizeof buf); // the client's close notice
        }
        SSL_free(ssl);
        close(sv[1]);
    });
    yrn_handle soc = nullptr;
    ASSERT_EQ(yrn_secure_soc_open(env_, &soc), 0);
    ASSERT_EQ(yrn_attribute_set_numeric_value(soc, YRN_FD, sv[0]), 0);
    ASSERT_EQ(yrn_attribute_set_buffer(soc, YRN_PEER_NAME, "srv1.lab.test", 13), 0);
    ASSERT_EQ(yrn_secure_soc_init(soc), 0);

    std::atomic<bool> readDone{false}, closeDone{false};
    // Plain integers suffice: the reader writes them, and the test looks at them after joining it.
    int readRc = -1, got = -1;
    std::thread reader([&] {
        char buf[16];
        readRc = yrn_secure_soc_read(soc, buf, sizeof buf, &got);
        readDone = true;
    });
    // Gives the reader time to enter the read and take the socket's lock; if the closer came
    // first, nothing would be tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the read waits
    // The kit clears the variable it is given. The reader's lambda refers to soc, so the close
    // works on a second variable with the same handle.
    yrn_handle closing = soc;
    std::thread closer([&] {
        yrn_secure_soc_close(&closing);
        closeDone = true;
    });
    // Time enough for a close that does not wait to finish and be noticed by the two checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(closeDone) << "the socket was closed under a running read";
    EXPECT_FALSE(readDone);
    // Starts the chain that ends the test: the server sends one byte, the read returns and drops
    // the lock, the close goes on and sends its notice, and that ends the server's last read.
    speak = true;
    reader.join();
    closer.join();
    EXPECT_EQ(readRc, 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(closing, nullptr);
    server.join();
    close(sv[0]);
    SSL_CTX_free(sctx);
}

} // namespace
