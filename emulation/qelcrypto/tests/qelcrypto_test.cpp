/*
 * Checks the QEL_ calls against a real libcrypto, each test in a fresh temporary directory that
 * serves as the library location. The tests cover the refusals of QEL_Init, the values and the
 * attach step, the error left by a failed decryption, random bytes, and ciphertext and digests
 * compared with direct OpenSSL calls. Tests keep their context in the fixture's ctx, from where
 * TearDown releases it.
 */
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "emulation/qelcrypto/qelcrypto.h"

namespace {

class QelCryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place. The directory gets
        // mode 0700 and the caller as owner, so QEL_Init accepts it for root as well.
        char name[] = "/tmp/vud_qel_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir = name;
    }
    void TearDown() override {
        // Still null when a test was skipped or failed before it made a context.
        if (ctx)
            QEL_Cleanup(ctx);
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    // An attached context over the temporary directory.
    QEL_CTX *attached() {
        // Stores the context in the fixture before attaching, so TearDown frees it even when a
        // check here fails.
        QEL_STATUS status{};
        ctx = QEL_Init(&status, dir.c_str());
        EXPECT_NE(nullptr, ctx);
        EXPECT_EQ(1, QEL_Attach(ctx, &status));
        return ctx;
    }
    std::string dir;
    QEL_CTX *ctx = nullptr;
};

} // namespace

TEST_F(QelCryptoTest, InitNeedsADirectory) {
    std::string file = dir + "/plain";
    // An empty regular file: stat succeeds on it, so only the directory test can refuse it.
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    struct Case {
        const char *path;
        uint32_t minor;
    } cases[] = {{nullptr, QEL_MIN_NO_PATH},
                 {"", QEL_MIN_NO_PATH},
                 {"/nonexistent/qel/dir", QEL_MIN_BAD_PATH},
                 {file.c_str(), QEL_MIN_BAD_PATH}};
    for (const Case &c : cases) {
        QEL_STATUS status{};
        EXPECT_EQ(nullptr, QEL_Init(&status, c.path)) << (c.path ? c.path : "null");
        EXPECT_EQ(QEL_ERROR, status.majRC);
        EXPECT_EQ(c.minor, status.minRC);
        EXPECT_NE('\0', status.desc[0]);
        // The same code must also be in the thread's record. The context is null because the
        // failed QEL_Init gave none.
        QEL_STATUS current{};
        QEL_GetStatus(nullptr, &current);
        EXPECT_EQ(c.minor, current.minRC);
    }
    // After all the refusals, a good directory must still work and put QEL_OK in the status.
    QEL_STATUS status{};
    ctx = QEL_Init(&status, dir.c_str());
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(QEL_OK, status.majRC);
}

TEST_F(QelCryptoTest, RootTakesOnlyARootOwnedDirectoryOthersCannotChange) {
    // QEL_Init looks at owner and mode only when the effective user is root, and chown to another
    // user needs root too.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    QEL_STATUS status{};
    // Each step breaks one rule alone: 0775 lets the group write, 0757 lets others write, and 0755
    // with owner 4321 has a good mode but the wrong owner.
    ASSERT_EQ(0, chmod(dir.c_str(), 0775));
    EXPECT_EQ(nullptr, QEL_Init(&status, dir.c_str()));
    EXPECT_EQ(QEL_MIN_UNSAFE_PATH, status.minRC);
    ASSERT_EQ(0, chmod(dir.c_str(), 0757));
    EXPECT_EQ(nullptr, QEL_Init(&status, dir.c_str()));
    EXPECT_EQ(QEL_MIN_UNSAFE_PATH, status.minRC);
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    ASSERT_EQ(0, chown(dir.c_str(), 4321, 0));
    EXPECT_EQ(nullptr, QEL_Init(&status, dir.c_str()));
    EXPECT_EQ(QEL_MIN_UNSAFE_PATH, status.minRC);
    // With owner and mode both right again, the same path must be accepted.
    ASSERT_EQ(0, chown(dir.c_str(), 0, 0));
    ctx = QEL_Init(&status, dir.c_str());
    EXPECT_NE(nullptr, ctx);
}

TEST_F(QelCryptoTest, ValuesAndAttach) {
    QEL_STATUS status{};
    ctx = QEL_Init(&status, dir.c_str());
    ASSERT_NE(nullptr, ctx);
    // Not attached yet: the cipher calls refuse, with a status and an error.
    EXPECT_EQ(nullptr, QEL_EVP_get_cipherbyname(ctx, "AES-128-CBC"));
    QEL_GetStatus(ctx, &status);
    EXPECT_EQ(QEL_MIN_NOT_ATTACHED, status.minRC);
    // The refusal has to appear in the OpenSSL queue as well as in the status.
    EXPECT_NE(0u, QEL_ERR_get_error(ctx));

    // A known identifier with a bad text, then an unknown identifier with a good text: both must
    // fail, and still without an attached context.
    EXPECT_EQ(0, QEL_SetValue(ctx, &status, QEL_FIPS_APPROVED_MODE, "maybe"));
    EXPECT_EQ(QEL_MIN_BAD_VALUE, status.minRC);
    EXPECT_EQ(0, QEL_SetValue(ctx, &status, 99, "on"));
    EXPECT_EQ(1, QEL_SetValue(ctx, &status, QEL_FIPS_APPROVED_MODE, "on"));
    EXPECT_EQ(QEL_OK, status.majRC);
    char value[64];
    ASSERT_EQ(1, QEL_GetValue(ctx, &status, QEL_FIPS_APPROVED_MODE, value, sizeof value));
    EXPECT_STREQ("on", value);
    ASSERT_EQ(1, QEL_GetValue(ctx, &status, QEL_VERSION, value, sizeof value));
    // The buffer of 64 holds 63 characters and the terminator, so the expected text is cut to the
    // same length.
    EXPECT_EQ(std::string(OpenSSL_version(OPENSSL_VERSION)).substr(0, 63), value);
    EXPECT_EQ(0, QEL_GetValue(ctx, &status, 99, value, sizeof value));

    ASSERT_EQ(1, QEL_Attach(ctx, &status));
    const QEL_EVP_CIPHER *cipher = QEL_EVP_get_cipherbyname(ctx, "AES-128-CBC");
    ASSERT_NE(nullptr, cipher);
    EXPECT_EQ(16, QEL_EVP_CIPHER_key_length(ctx, cipher));
    EXPECT_EQ(16, QEL_EVP_CIPHER_block_size(ctx, cipher));
    // Goes full circle from name to cipher to number and back to the same name.
    EXPECT_STREQ("AES-128-CBC", QEL_OBJ_nid2sn(ctx, QEL_EVP_CIPHER_type(ctx, cipher)));
    EXPECT_EQ(nullptr, QEL_EVP_get_cipherbyname(ctx, "NO-SUCH-CIPHER"));
    QEL_GetStatus(ctx, &status);
    EXPECT_EQ(QEL_ERROR, status.majRC);
}

// A failed call leaves its own error, not one of an earlier call.
TEST_F(QelCryptoTest, FailedDecipherLeavesItsError) {
    attached();
    const QEL_EVP_CIPHER *cipher = QEL_EVP_get_cipherbyname(ctx, "AES-128-CBC");
    QEL_EVP_CIPHER_CTX *c = QEL_EVP_CIPHER_CTX_new(ctx);
    ASSERT_NE(nullptr, c);
    unsigned char key[16] = {1}, in[16] = {}, out[48];
    int n = 0;
    ASSERT_EQ(1, QEL_EVP_DecryptInit(ctx, c, cipher, key, nullptr));
    // The only block is held back for the padding check, so n becomes 0 and the final call writes
    // at the start of out.
    ASSERT_EQ(1, QEL_EVP_DecryptUpdate(ctx, c, out, &n, in, 16));
    EXPECT_EQ(0, QEL_EVP_DecryptFinal(ctx, c, out + n, &n)); // bad padding, almost surely
    unsigned long e = QEL_ERR_get_error(ctx);
    EXPECT_NE(0u, e);
    char text[256] = {};
    QEL_ERR_error_string_n(ctx, e, text, sizeof text);
    EXPECT_NE(nullptr, strstr(text, "bad decrypt")) << text;
    QEL_STATUS status{};
    QEL_GetStatus(ctx, &status);
    EXPECT_EQ(QEL_ERROR, status.majRC);

    // Reuses the context that just failed. The init call empties the queue first, so nothing of
    // the failed decryption may be left in it, and the status returns to QEL_OK.
    ASSERT_EQ(1, QEL_EVP_EncryptInit(ctx, c, cipher, key, nullptr));
    EXPECT_EQ(0u, QEL_ERR_get_error(ctx));
    QEL_GetStatus(ctx, &status);
    EXPECT_EQ(QEL_OK, status.majRC);
    QEL_EVP_CIPHER_CTX_cleanup(ctx, c);
    QEL_EVP_CIPHER_CTX_free(ctx, c);
}

TEST_F(QelCryptoTest, CipherAndDigestEqualOpenSsl) {
    attached();
    unsigned char key[16], iv[16] = {}, in[37];
    // Fixed patterns make a failure repeatable. The input values pass 255 from i = 20 on, where
    // 260 becomes 4.
    for (int i = 0; i < 16; i++)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    for (int i = 0; i < 37; i++)
        in[i] = static_cast<unsigned char>(i * 13);
    unsigned char mine[64], theirs[64];
    int n = 0, m = 0, n2 = 0, m2 = 0;
    QEL_EVP_CIPHER_CTX *c = QEL_EVP_CIPHER_CTX_new(ctx);
    const QEL_EVP_CIPHER *cipher = QEL_EVP_get_cipherbyname(ctx, "AES-128-CBC");
    ASSERT_EQ(1, QEL_EVP_EncryptInit(ctx, c, cipher, key, nullptr));
    // Comes after the init call, which would otherwise reset the setting.
    ASSERT_EQ(1, QEL_EVP_CIPHER_CTX_set_padding(ctx, c, 1));
    ASSERT_EQ(1, QEL_EVP_EncryptUpdate(ctx, c, mine, &n, in, 37));
    ASSERT_EQ(1, QEL_EVP_EncryptFinal(ctx, c, mine + n, &m));
    QEL_EVP_CIPHER_CTX_free(ctx, c);
    EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, EVP_EncryptInit_ex(e, EVP_aes_128_cbc(), nullptr, key, iv));
    ASSERT_EQ(1, EVP_EncryptUpdate(e, theirs, &n2, in, 37));
    ASSERT_EQ(1, EVP_EncryptFinal_ex(e, theirs + n2, &m2));
    EVP_CIPHER_CTX_free(e);
    // 37 bytes are two full blocks and 5 bytes more; 11 bytes of padding complete the third, so 32
    // + 16 = 48. The comparison of 48 bytes relies on both lengths being checked first.
    ASSERT_EQ(48, n + m);
    ASSERT_EQ(n + m, n2 + m2);
    EXPECT_EQ(0, memcmp(mine, theirs, 48));

    const QEL_EVP_MD *md = QEL_EVP_get_digestbyname(ctx, "SHA1");
    ASSERT_NE(nullptr, md);
    EXPECT_EQ(20, QEL_EVP_MD_size(ctx, md));
    QEL_EVP_MD_CTX *d = QEL_EVP_MD_CTX_new(ctx);
    // A reset of a new context changes nothing, but takes the call through its normal path.
    QEL_EVP_MD_CTX_init(ctx, d);
    unsigned char digest[20], expected[20];
    unsigned size = 0, expectedSize = 0;
    ASSERT_EQ(1, QEL_EVP_DigestInit(ctx, d, md));
    ASSERT_EQ(1, QEL_EVP_DigestUpdate(ctx, d, in, 37));
    ASSERT_EQ(1, QEL_EVP_DigestFinal(ctx, d, digest, &size));
    QEL_EVP_MD_CTX_free(ctx, d);
    // The one-shot OpenSSL call gives the reference for the three-step sequence above.
    ASSERT_EQ(1, EVP_Digest(in, 37, expected, &expectedSize, EVP_sha1(), nullptr));
    ASSERT_EQ(expectedSize, size);
    EXPECT_EQ(0, memcmp(digest, expected, 20));
}

TEST_F(QelCryptoTest, RandomBytes) {
    attached();
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(1, QEL_RAND_bytes(ctx, a, 32));
    ASSERT_EQ(1, QEL_RAND_bytes(ctx, b, 32));
    // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so equality means that the
    // buffers were not filled.
    EXPECT_NE(0, memcmp(a, b, 32));
    // The edges of the count: 0 is a success that writes nothing, -1 is refused, and a null
    // context fails before the count is looked at.
    EXPECT_EQ(1, QEL_RAND_bytes(ctx, a, 0));
    EXPECT_EQ(0, QEL_RAND_bytes(ctx, a, -1));
    EXPECT_EQ(0, QEL_RAND_bytes(nullptr, a, 8));
}
