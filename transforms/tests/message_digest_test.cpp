/*
 * Checks Digest for MD5 and SHA-1: known digests, reuse of one object, a null result buffer,
 * result sizes and refused types. digestOf runs a whole cycle (construct, DigestInit, DigestData
 * per piece, DigestFinal) and returns hex text, so the same input can be cut in different ways and
 * must still give one answer. The later tests drive the object directly, because they look at
 * single return codes between those steps.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "transforms/message_digest.h"
#include "transforms/tests/cipher_test_support.h"

using namespace cipher_test;

namespace {

class DigestTest : public CryptoLibraryTest {};

// The piece size must be above zero for a non-empty text: with 0, n would stay 0 and the loop
// would not end.
std::string digestOf(cryptoDigestType_t type, const std::string &text, size_t piece) {
    // Starts at a failure value, so the check below passes only if the constructor stores 0.
    int rc = -1;
    Digest d(type, rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, d.DigestInit());
    size_t at = 0;
    // The test comes after the body, so an empty text still makes one DigestData call, with length
    // 0.
    do {
        // The last piece may be shorter: 80 bytes in pieces of 63 go in as 63 and then 17.
        size_t n = std::min(piece, text.size() - at);
        EXPECT_EQ(0, d.DigestData((unsigned char *)text.data() + at, static_cast<unsigned>(n)));
        at += n;
    } while (at < text.size());
    cryptoDigestValue value[CRYPTO_DIGEST_MAX_SIZE];
    EXPECT_EQ(0, d.DigestFinal(value));
    return toHex(value, static_cast<size_t>(d.getDigestSize()));
}

} // namespace

// The test suites of RFC 1321 and FIPS 180, one-shot and fed in pieces.
TEST_F(DigestTest, EqualsThePublishedTestDigests) {
    struct Case {
        cryptoDigestType_t type;
        std::string text;
        const char *digest;
    } cases[] = {
        {CRYPTO_DIGEST_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {CRYPTO_DIGEST_MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {CRYPTO_DIGEST_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {CRYPTO_DIGEST_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {CRYPTO_DIGEST_MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {CRYPTO_DIGEST_MD5,
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {CRYPTO_DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {CRYPTO_DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CRYPTO_DIGEST_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {CRYPTO_DIGEST_SHA1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case &c : cases) {
        // A piece one byte longer than the text gives a single call, and is still 1 for the empty
        // text.
        EXPECT_EQ(c.digest, digestOf(c.type, c.text, c.text.size() + 1)) << c.text.substr(0, 20);
        // Both hashes work on 64-byte blocks, so 63, 64 and 65 end a piece just before, on and
        // just after a block boundary.
        for (size_t piece : {1, 2, 63, 64, 65, 4096}) {
            // The million-byte text is cut only into pieces of 4096, which takes 245 calls instead
            // of a million for single bytes.
            if (c.text.size() > 100000 && piece < 4096)
                continue;
            EXPECT_EQ(c.digest, digestOf(c.type, c.text, piece)) << c.text.substr(0, 20) << piece;
        }
    }
}

TEST_F(DigestTest, AbcFedAsOneLetterThenTwo) {
    for (auto [type, expected] :
         {std::pair{CRYPTO_DIGEST_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
          std::pair{CRYPTO_DIGEST_MD5, "900150983cd24fb0d6963f7d28e17f72"}}) {
        int rc = -1;
        Digest d(type, rc);
        ASSERT_EQ(0, rc);
        cryptoDigestValue value[CRYPTO_DIGEST_MAX_SIZE];
        // The same object serves a second digest after DigestInit.
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(0, d.DigestInit());
            ASSERT_EQ(0, d.DigestData((unsigned char *)"a", 1));
            ASSERT_EQ(0, d.DigestData((unsigned char *)"xyz", 0)); // changes nothing
            ASSERT_EQ(0, d.DigestData((unsigned char *)"bc", 2));
            // No buffer: 109, and the digest stays open.
            EXPECT_EQ(109, d.DigestFinal(nullptr));
            ASSERT_EQ(0, d.DigestFinal(value));
            EXPECT_EQ(expected, toHex(value, static_cast<size_t>(d.getDigestSize())));
        }
    }
}

TEST_F(DigestTest, SizesAndInvalidTypes) {
    int rc = -1;
    Digest md5(CRYPTO_DIGEST_MD5, rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(16, md5.getDigestSize());
    Digest sha1(CRYPTO_DIGEST_SHA1, rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(20, sha1.getDigestSize());
    for (int bad : {0, 3, -1}) {
        // Reset to 0 on each pass, so the -1 must come from this constructor call and not from the
        // previous one.
        rc = 0;
        Digest d(static_cast<cryptoDigestType_t>(bad), rc);
        EXPECT_EQ(-1, rc) << bad;
    }
}
