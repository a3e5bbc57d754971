/*
 * Checks DES encryption by comparing it with three independent answers: fixed vectors, OpenSSL's
 * own DES, and the class's own block transform run in one go. desRun is the common yardstick. It
 * is held against the vectors and against referenceEncipher, and then itself supplies the expected
 * output for the stream, one-shot and key derivation tests. The stream tests also pin the call
 * order encDataInit, encData, encDataTerm, along with the state and return code after each step
 * taken out of turn.
 */
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "transforms/builtin_keys.h"
#include "transforms/crypto.h"
#include "transforms/des_cipher.h"
#include "transforms/tests/cipher_test_support.h"

using namespace cipher_test;

namespace {

// The chaining vector comes in by value, so a caller can pass the same IV again for the way back.
// The vector as desCipherData left it is handed out only through chainOut. Output has exactly the
// input's length, since no padding is added.
Bytes desRun(DESCrypt &des, unsigned char mode, const Bytes &key, Bytes chain, const Bytes &in,
             Bytes *chainOut = nullptr) {
    Bytes out(in.size());
    EXPECT_EQ(0, des.desCipherData(mode, key.data(), chain.data(), in.data(), out.data(),
                                   static_cast<unsigned>(in.size())));
    if (chainOut)
        *chainOut = chain;
    return out;
}

// EVP_CIPHER_fetch hands its caller a reference that must be given back, which this deleter does
// when the pointer goes out of scope.
struct CipherFree {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};
using FetchedCipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

// OpenSSL's DES in the legacy provider; null when it cannot be loaded.
FetchedCipher legacyDes(const char *name) {
    // Being static, the providers are loaded on the first call only and stay loaded for the rest
    // of the process.
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so it
    // is asked for by name here.
    static OSSL_PROVIDER *base = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy || !base)
        return nullptr;
    return FetchedCipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
}

// DES-CBC of whole blocks by OpenSSL, then the keystream rule for a short
// final block: E(last full ciphertext block, or the IV).
Bytes referenceEncipher(const Bytes &key, const Bytes &iv, const Bytes &in) {
    FetchedCipher cbc = legacyDes("DES-CBC"), ecb = legacyDes("DES-ECB");
    Bytes out(in.size() + 8);
    // Rounds down to whole blocks: 17 bytes give 16, and 7 bytes give 0, which leaves everything
    // to the keystream step.
    size_t whole = in.size() / 8 * 8;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(c, cbc.get(), nullptr, key.data(), iv.data()));
    // The input is already a multiple of eight, so with padding off the update call yields all the
    // ciphertext and no final call is needed.
    EVP_CIPHER_CTX_set_padding(c, 0);
    if (whole) {
        EXPECT_EQ(1, EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(whole)));
    }
    // With no whole block, as for 5 bytes of input, the IV itself is what gets enciphered into the
    // keystream.
    Bytes last(iv);
    if (whole)
        last.assign(out.begin() + static_cast<long>(whole) - 8,
                    out.begin() + static_cast<long>(whole));
    // For 17 bytes, whole is 16, last holds ciphertext bytes 8 to 15, and byte 16 becomes in[16] ^
    // stream[0]. The other seven keystream bytes go unused.
    if (whole < in.size()) {
        unsigned char stream[16];
        EXPECT_EQ(1, EVP_EncryptInit_ex(c, ecb.get(), nullptr, key.data(), nullptr));
        EVP_CIPHER_CTX_set_padding(c, 0);
        EXPECT_EQ(1, EVP_EncryptUpdate(c, stream, &n, last.data(), 8));
        for (size_t i = whole; i < in.size(); i++)
            out[i] = in[i] ^ stream[i - whole];
    }
    EVP_CIPHER_CTX_free(c);
    // Drops the eight spare bytes, so the result compares equal in length with the cipher under
    // test.
    out.resize(in.size());
    return out;
}

} // namespace

// Published answers of the DES standard: single blocks (a zero chaining
// vector makes a block plain DES) and the three-block CBC example.
TEST(DesCipherTest, MatchesThePublishedDesVectors) {
    struct Case {
        const char *key, *iv, *plain, *cipher;
    } cases[] = {
        {"133457799bbcdff1", "0000000000000000", "0123456789abcdef", "85e813540f0ab405"},
        {"0101010101010101", "0000000000000000", "95f8a5e5dd31d900", "8000000000000000"},
        {"8001010101010101", "0000000000000000", "0000000000000000", "95a8d72813daa94d"},
        {"0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    };
    DESCrypt des;
    for (const Case &c : cases) {
        Bytes key = fromHex(c.key), iv = fromHex(c.iv), plain = fromHex(c.plain);
        Bytes chain;
        // DES_CHAIN is set here because the updated vector is checked below; the decryption passes
        // mode 0, which means neither encrypt nor chain.
        Bytes cipher =
            desRun(des, DESCrypt::DES_ENCRYPT | DESCrypt::DES_CHAIN, key, iv, plain, &chain);
        EXPECT_EQ(c.cipher, toHex(cipher)) << c.key;
        // The chain continues with the last ciphertext block.
        EXPECT_EQ(std::string(c.cipher).substr(strlen(c.cipher) - 16), toHex(chain));
        EXPECT_EQ(c.plain, toHex(desRun(des, 0, key, iv, cipher))) << c.key;
    }
}

TEST(DesCipherTest, EqualsOpenSslForAnyLengthBothDirections) {
    if (!legacyDes("DES-CBC") || !legacyDes("DES-ECB"))
        GTEST_SKIP() << "OpenSSL's legacy DES is not available";
    DESCrypt des;
    Bytes key = fromHex("3b3898371520f75e"), iv = fromHex("a1b2c3d4e5f60718");
    // The lengths sit around block borders: 1 and 7 have no whole block, 8, 16 and 64 have no
    // tail, and 9, 17 and 65 have a tail of one byte.
    for (size_t length : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000}) {
        Bytes plain = pattern(length, static_cast<unsigned>(length));
        Bytes expected = referenceEncipher(key, iv, plain);
        Bytes cipher = desRun(des, DESCrypt::DES_ENCRYPT, key, iv, plain);
        EXPECT_EQ(toHex(expected), toHex(cipher)) << length;
        EXPECT_EQ(toHex(plain), toHex(desRun(des, 0, key, iv, cipher))) << length;
        // In place, both ways.
        Bytes buffer = plain;
        Bytes chain = iv;
        des.desCipherData(DESCrypt::DES_ENCRYPT, key.data(), chain.data(), buffer.data(),
                          buffer.data(), static_cast<unsigned>(length));
        EXPECT_EQ(toHex(expected), toHex(buffer)) << length;
        // Decryption must start from the same IV, whatever the first call did to the vector.
        chain = iv;
        des.desCipherData(0, key.data(), chain.data(), buffer.data(), buffer.data(),
                          static_cast<unsigned>(length));
        EXPECT_EQ(toHex(plain), toHex(buffer)) << length;
    }
}

// A stream gives the one-call transform of all its input under the key
// derived from the key text, whatever the split into calls.
TEST(DesCipherTest, StreamEqualsOneTransformForEverySplit) {
    const char *keyText = "Stream Key 1";
    DESCrypt des;
    Bytes key(8);
    // The expected output needs the key that the stream derives from the same text, so it is
    // derived here by hand.
    ASSERT_EQ(0, des.utEncKey((unsigned char *)keyText, strlen(keyText), key.data()));
    Bytes streamIv(builtin_keys::kDesStreamIv, builtin_keys::kDesStreamIv + 8);
    const std::vector<std::vector<unsigned>> splits = {
        {13},          {3, 3, 3, 0},  {8, 8, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1},
        {0, 20, 0, 4}, {7, 9, 16, 2}, {0}};
    for (const auto &split : splits) {
        unsigned total = 0;
        for (unsigned n : split)
            total += n;
        Bytes plain = pattern(total, total);
        Bytes expected = desRun(des, DESCrypt::DES_ENCRYPT, key, streamIv, plain);
        // Decryption feeds the expected ciphertext through the same split, so held-back bytes are
        // tested in both directions.
        for (unsigned char dir : {CRYPTO_ENCRYPT, CRYPTO_DECRYPT}) {
            const Bytes &input = dir == CRYPTO_ENCRYPT ? plain : expected;
            const Bytes &wanted = dir == CRYPTO_ENCRYPT ? expected : plain;
            Bytes out = runStream(des, dir, keyText, input, split, nullptr, 16);
            // Stops at once if the helper recorded a failure, as its output would then mean
            // nothing.
            ASSERT_FALSE(HasFailure());
            EXPECT_EQ(toHex(wanted), toHex(out)) << "split of " << total << " dir " << int(dir);
            EXPECT_EQ(0, des.encDataTerm());
            EXPECT_EQ(encTerminated, des.encGetState());
        }
    }
}

TEST(DesCipherTest, HeldBackBytesComeOutOnTheRightCalls) {
    DESCrypt des;
    ASSERT_EQ(0, des.encDataInit(CRYPTO_ENCRYPT, const_cast<char *>("k")));
    Bytes plain = pattern(9);
    unsigned char out[32];
    unsigned lengths[4];
    const unsigned sizes[4] = {3, 3, 3, 0};
    unsigned at = 0;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(0, des.encData(i == 3, plain.data() + at, sizes[i], out, &lengths[i]));
        at += sizes[i];
    }
    // After 3 and 6 bytes no block is full, so nothing comes out. The ninth byte completes a
    // block: 8 bytes come out and 1 is held until the last call, which brings no input of its own.
    EXPECT_EQ(0u, lengths[0]);
    EXPECT_EQ(0u, lengths[1]);
    EXPECT_EQ(8u, lengths[2]);
    EXPECT_EQ(1u, lengths[3]);

    // A last call with only held-back bytes and no input flushes them.
    ASSERT_EQ(0, des.encDataInit(CRYPTO_ENCRYPT, const_cast<char *>("k")));
    unsigned n = 0;
    ASSERT_EQ(0, des.encData(0, plain.data(), 5, out, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(131, des.encDataTerm()); // bytes still held
    EXPECT_EQ(encFailed, des.encGetState());
    // A new encDataInit is accepted after a failure and starts the stream afresh.
    ASSERT_EQ(0, des.encDataInit(CRYPTO_ENCRYPT, const_cast<char *>("k")));
    ASSERT_EQ(0, des.encData(0, plain.data(), 5, out, &n));
    ASSERT_EQ(0, des.encData(1, nullptr, 0, out, &n));
    EXPECT_EQ(5u, n);
    EXPECT_EQ(0, des.encDataTerm());
}

TEST(DesCipherTest, StreamCallsOutOfOrderAreRefused) {
    DESCrypt des;
    unsigned char in[8] = {}, out[32];
    unsigned n = 0;
    EXPECT_EQ(131, des.encData(1, in, 8, out, &n)); // no encDataInit
    EXPECT_EQ(109, des.encDataInit(CRYPTO_ENCRYPT, static_cast<char *>(nullptr)));
    EXPECT_EQ(109, des.encDataInit(CRYPTO_ENCRYPT, const_cast<char *>("")));
    // Refused inits leave the state at its initial 0, not at encFailed.
    EXPECT_EQ(0, des.encGetState());

    ASSERT_EQ(0, des.encDataInit(CRYPTO_ENCRYPT, const_cast<char *>("key")));
    EXPECT_EQ(encReady, des.encGetState());
    EXPECT_EQ(131, des.encDataTerm()); // right after init
    EXPECT_EQ(encFailed, des.encGetState());

    ASSERT_EQ(0, des.encDataInit(CRYPTO_ENCRYPT, const_cast<char *>("key")));
    EXPECT_EQ(131, des.encData(0, nullptr, 8, out, &n)); // no input on a middle call
    EXPECT_EQ(131, des.encData(0, in, 8, nullptr, &n));
    // A call refused for a null pointer leaves the stream usable, unlike a misplaced encDataTerm,
    // which moves it to encFailed.
    EXPECT_EQ(encActive, des.encGetState());
    ASSERT_EQ(0, des.encData(1, in, 8, out, &n));
    EXPECT_EQ(encDone, des.encGetState());
    EXPECT_EQ(131, des.encData(1, in, 8, out, &n)); // after the last buffer
}

TEST(DesCipherTest, OneShotKeepsTheLengthAndRoundTrips) {
    DESCrypt des;
    Bytes key = fromHex("0e329232ea6d0d73");
    Bytes plain = pattern(13);
    Bytes cipher(13), back(13);
    unsigned n = 0;
    ASSERT_EQ(0, des.cipherData(CRYPTO_ENCRYPT, key.data(), plain.data(), 13, cipher.data(), &n));
    EXPECT_EQ(13u, n);
    Bytes iv(builtin_keys::kDesOneShotIv, builtin_keys::kDesOneShotIv + 8);
    EXPECT_EQ(toHex(desRun(des, DESCrypt::DES_ENCRYPT, key, iv, plain)), toHex(cipher));
    ASSERT_EQ(0, des.cipherData(CRYPTO_DECRYPT, key.data(), cipher.data(), 13, back.data(), &n));
    EXPECT_EQ(toHex(plain), toHex(back));

    EXPECT_EQ(109, des.cipherData(CRYPTO_ENCRYPT, key.data(), plain.data(), 13, nullptr, &n));
    EXPECT_EQ(109,
              des.cipherData(CRYPTO_ENCRYPT, key.data(), plain.data(), 13, back.data(), nullptr));
    // A non-zero start value shows that the empty call really writes the length 0.
    n = 7;
    EXPECT_EQ(0, des.cipherData(CRYPTO_ENCRYPT, key.data(), plain.data(), 0, back.data(), &n));
    EXPECT_EQ(0u, n);
}

// The key of a text is the last ciphertext block of the zero-filled text
// under the derivation key and the one-shot vector.
TEST(DesCipherTest, KeyOfATextIsItsLastCipherBlock) {
    DESCrypt des;
    Bytes derivation(builtin_keys::kDesDerivationKey, builtin_keys::kDesDerivationKey + 8);
    Bytes iv(builtin_keys::kDesOneShotIv, builtin_keys::kDesOneShotIv + 8);
    for (const char *text : {"abcdefgh", "abcdefghi", "x"}) {
        size_t length = strlen(text);
        // Rounds up to whole blocks: lengths 1 and 8 give 8, length 9 gives 16.
        Bytes padded((length + 7) / 8 * 8, 0);
        memcpy(padded.data(), text, length);
        Bytes cipher = desRun(des, DESCrypt::DES_ENCRYPT, derivation, iv, padded);
        Bytes key(8);
        ASSERT_EQ(0, des.utEncKey((unsigned char *)text, length, key.data()));
        // Two hex digits a byte make the last block 16 digits; for the 16-byte ciphertext of
        // "abcdefghi" the substring starts at digit 16.
        EXPECT_EQ(toHex(cipher).substr(cipher.size() * 2 - 16), toHex(key)) << text;
    }
    unsigned char key[8];
    EXPECT_EQ(109, des.utEncKey((unsigned char *)"abc", 0, key));
}

TEST(DesCipherTest, RandomBytesDifferBetweenCalls) {
    DESCrypt des;
    unsigned char a[16] = {}, b[16] = {}, k[8] = {};
    // The random functions return 1 on success, where the cipher calls return 0.
    ASSERT_EQ(1, des.utRand(a, sizeof a));
    ASSERT_EQ(1, des.utRand(b, sizeof b));
    EXPECT_NE(toHex(a, 16), toHex(b, 16));
    ASSERT_EQ(1, des.utRandKey(k));
    EXPECT_NE("0000000000000000", toHex(k, 8));
    EXPECT_EQ(8, des.encGetMaxResLen());
    EXPECT_EQ(CRYPTO_DES56, des.getCryptoType());
    EXPECT_EQ(8, des.getKeySize());
    EXPECT_EQ(0x81, des.encGetEncrType());
}
