/*
 * Checks which cipher the factory makes for a type byte, the key sizes and support map, the
 * byte-product checksum, and that tracing leaks neither keys nor data. Factory tests share a
 * fixture that clears the crypto test flags and unloads the library before and after each test, so
 * a TEST_NOAES set in one cannot reach the next. Objects pass from new_Crypto into an owning
 * pointer that returns them through delete_Crypto. The checksum test needs no library state and
 * runs without the fixture.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "transforms/crypto.h"
#include "transforms/tests/cipher_test_support.h"

using namespace cipher_test;

namespace {
class CryptoFactoryTest : public CryptoLibraryTest {};

// unique_ptr skips its deleter for a null pointer, which is why the factory test calls
// delete_Crypto(nullptr) separately.
struct CryptoDeleter {
    void operator()(Crypto *c) const { delete_Crypto(c); }
};
using CryptoPtr = std::unique_ptr<Crypto, CryptoDeleter>;
} // namespace

// The type byte is read as bits: 0 the best available, bit 0 DES, bit 1 AES.
TEST_F(CryptoFactoryTest, TypeBitsChooseTheCipher) {
    // Bit 0 wins over bit 1, so 3 gives DES. Other bits are ignored beside a known one: 6 = 4 + 2
    // gives AES. Types 4 and 8 have neither bit and end with 109 and no object.
    struct Case {
        unsigned char type;
        bool noAes;
        int rc;
        unsigned char made;
    } cases[] = {
        {0, false, 0, CRYPTO_AES128}, {0, true, 0, CRYPTO_DES56},  {1, false, 0, CRYPTO_DES56},
        {2, false, 0, CRYPTO_AES128}, {3, false, 0, CRYPTO_DES56}, {6, false, 0, CRYPTO_AES128},
        {5, true, 0, CRYPTO_DES56},   {4, false, 109, 0},          {8, false, 109, 0},
    };
    for (const Case &c : cases) {
        TEST_NOAES.set = c.noAes;
        int rc = -1;
        CryptoPtr crypto(new_Crypto(c.type, &rc));
        EXPECT_EQ(c.rc, rc) << int(c.type);
        if (c.made) {
            ASSERT_TRUE(crypto) << int(c.type);
            EXPECT_EQ(c.made, crypto->getCryptoType()) << int(c.type);
            EXPECT_EQ(Crypto::getKeySize(c.made), crypto->getKeySize());
            EXPECT_EQ(0, crypto->encGetState());
        } else {
            EXPECT_FALSE(crypto) << int(c.type);
        }
    }
    delete_Crypto(nullptr);
}

TEST_F(CryptoFactoryTest, AesAskedForWhileNoAesIsSetIsNotMade) {
    TEST_NOAES.set = 1;
    int rc = -1;
    // An explicit AES request does not fall back to DES, unlike type 0 under the same flag.
    EXPECT_EQ(nullptr, new_Crypto(CRYPTO_AES128, &rc));
    EXPECT_EQ(RC_CRYPTO_LOAD_FAILED, rc);
    EXPECT_EQ(nullptr, QELlib::context());
}

TEST_F(CryptoFactoryTest, KeySizesAndSupportMap) {
    EXPECT_EQ(8, Crypto::getKeySize(1));
    EXPECT_EQ(16, Crypto::getKeySize(2));
    EXPECT_EQ(0, Crypto::getKeySize(0));
    // The size lookup compares whole values, not bits: 7 contains both cipher bits and still gives
    // 0.
    EXPECT_EQ(0, Crypto::getKeySize(7));
    EXPECT_EQ(3, Crypto::getEncryptionSupportMap());
    TEST_NOAES.set = 1;
    EXPECT_EQ(1, Crypto::getEncryptionSupportMap());
}

TEST(CryptoChecksumTest, ProductOfTheBytes) {
    EXPECT_EQ(1, Crypto::encChecksum(nullptr, 0));
    unsigned char small[3] = {2, 3, 7};
    EXPECT_EQ(42, Crypto::encChecksum(small, 3));
    // A zero byte counts as the substitute value (0xA5).
    unsigned char zeros[10] = {}, substitute[10];
    memset(substitute, 0xA5, sizeof substitute);
    EXPECT_EQ(Crypto::encChecksum(substitute, 10), Crypto::encChecksum(zeros, 10));
    // The product wraps at 32 bits before each reduction (modulus 134217689).
    unsigned char high[10];
    memset(high, 0xFF, sizeof high);
    // Recomputes the expected value step by step. After four bytes it is 4228250625 % 134217689 =
    // 67502266; the fifth product, 17213077830, no longer fits 32 bits and wraps to 33208646
    // before the reduction.
    uint32_t value = 1;
    for (int i = 0; i < 10; i++)
        value = (value * 0xFFu) % 134217689u;
    EXPECT_EQ(static_cast<int>(value), Crypto::encChecksum(high, 10));
    EXPECT_LT(Crypto::encChecksum(high, 10), 1 << 27);
    unsigned char a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
    EXPECT_NE(Crypto::encChecksum(a, 4), Crypto::encChecksum(b, 4));
}

// The encryption trace shows sizes, never the key text, the plain data or
// the ciphertext.
TEST_F(CryptoFactoryTest, TraceShowsLengthsButNeverDataOrKeys) {
    TempDir dir;
    const char keyText[] = "TopSecretKeyText";
    const char plain[] = "PLAINTEXT-PLAINTEXT-PLAINTEXT-PLAINTEXT!";
    std::string trace;
    std::string cipherHex[2];
    {
        TraceCapture capture(dir.path(), "ENCRYPT ENCRYPTDETAIL ENTER");
        ASSERT_TRUE(capture.started());
        for (unsigned char type : {CRYPTO_DES56, CRYPTO_AES128}) {
            int rc = -1;
            CryptoPtr c(new_Crypto(type, &rc));
            ASSERT_TRUE(c);
            ASSERT_EQ(0, c->encDataInit(CRYPTO_ENCRYPT, const_cast<char *>(keyText)));
            unsigned char out[128];
            unsigned n1 = 0, n2 = 0;
            // The 40 characters go in as 20 + 20, and 20 is no multiple of the 8-byte DES or
            // 16-byte AES block. The second output is therefore placed by n1, not by the input
            // length.
            ASSERT_EQ(0, c->encData(0, (unsigned char *)plain, 20, out, &n1));
            ASSERT_EQ(
                0, c->encData(1, (unsigned char *)plain + 20, strlen(plain) - 20, out + n1, &n2));
            cipherHex[type - 1] = toHex(out, 8);
            unsigned char key[16];
            ASSERT_EQ(0, c->utEncKey((unsigned char *)keyText, strlen(keyText), key));
        }
        trace = capture.text();
    }
    // Proves that buffers were traced at all; on an empty trace the searches below would pass
    // without meaning anything.
    EXPECT_NE(std::string::npos, trace.find("Buffer (")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("TopSecret")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("PLAINTEXT")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("50 4c 41 49")) << trace; // "PLAI" in hex
    EXPECT_EQ(std::string::npos, trace.find("504c4149")) << trace;
    for (const std::string &hex : cipherHex)
        EXPECT_EQ(std::string::npos, trace.find(hex.substr(0, 8))) << trace;
}
