/*
 * Checks the AES cipher and the library behind it against OpenSSL called directly, so that no
 * expected ciphertext comes from the code under test. evpAes makes the reference bytes, and
 * derivedKey uses it to work out the key that a key text stands for. The one-shot tests pass a raw
 * key, while the stream tests pass a key text and compare under the derived key. The library
 * context is shared by the whole process, so the loading tests depend on what is loaded when they
 * start, and the location test also changes the current directory and the global options pointer.
 */
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "options/global_options.h"
#include "platform/threads.h"
#include "options/option_table.h"
#include "transforms/aes_cipher.h"
#include "transforms/builtin_keys.h"
#include "transforms/crypto.h"
#include "transforms/message_digest.h"
#include "transforms/tests/cipher_test_support.h"

using namespace cipher_test;

namespace {

// AES-128-CBC with padding and a zero vector, by OpenSSL directly.
Bytes evpAes(bool encipher, const Bytes &key, const Bytes &in, bool *ok = nullptr) {
    unsigned char iv[16] = {};
    // Padding adds 1 to 16 bytes when enciphering, so 32 spare bytes hold the result in both
    // directions.
    Bytes out(in.size() + 32);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // The chain stops at the first step that fails. The final step writes behind the n bytes
    // already produced. When deciphering, it is the step that checks the padding, so a wrong key
    // normally shows up there.
    bool good = EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv, encipher) == 1 &&
                EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                EVP_CipherFinal_ex(c, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    if (ok)
        *ok = good;
    // A failure gives an empty result, but so does deciphering a lone padding block; only ok tells
    // the two apart.
    out.resize(good ? static_cast<size_t>(n + m) : 0);
    return out;
}

// The key of a key text: the last block of the text enciphered under the
// derivation key.
Bytes derivedKey(const std::string &text) {
    Bytes derivation(16, builtin_keys::kAesDerivationKeyByte);
    Bytes cipher = evpAes(true, derivation, Bytes(text.begin(), text.end()));
    // Padding makes at least one block, so there are 16 bytes to take even for an empty text. A
    // text of 13 characters fills one block, which is then the whole key; with longer texts the
    // chaining makes the last block depend on all blocks before it.
    return Bytes(cipher.end() - 16, cipher.end());
}

// Objects from new_Crypto go back through delete_Crypto, so the smart pointer must not use plain
// delete.
struct CryptoDeleter {
    void operator()(Crypto *c) const { delete_Crypto(c); }
};
using CryptoPtr = std::unique_ptr<Crypto, CryptoDeleter>;

// rc starts at -1, so the expected 0 must have been written by new_Crypto. EXPECT does not stop
// the test, which is why callers still assert that the pointer is set.
CryptoPtr makeAes() {
    int rc = -1;
    CryptoPtr aes(new_Crypto(CRYPTO_AES128, &rc));
    EXPECT_EQ(0, rc);
    return aes;
}

class AesCipherTest : public CryptoLibraryTest {};

} // namespace

TEST_F(AesCipherTest, OneShotEqualsOpenSslAtTheBlockEdges) {
    CryptoPtr aes = makeAes();
    ASSERT_TRUE(aes);
    EXPECT_EQ(16, aes->getKeySize());
    Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    // The lengths lie on both sides of one and two blocks, where the padding changes from filling
    // a block to adding one.
    for (size_t length : {1, 15, 16, 17, 31, 32, 33, 100, 4096}) {
        Bytes plain = pattern(length, static_cast<unsigned>(length));
        Bytes cipher(length + 32), back(length + 32);
        unsigned n = 0;
        ASSERT_EQ(0, aes->cipherData(CRYPTO_ENCRYPT, key.data(), plain.data(),
                                     static_cast<unsigned>(length), cipher.data(), &n));
        // Padding adds at least one byte, so a full block grows by another: 15 gives 16, while 16
        // and 17 both give 32.
        EXPECT_EQ((length / 16 + 1) * 16, n) << length;
        cipher.resize(n);
        EXPECT_EQ(toHex(evpAes(true, key, plain)), toHex(cipher)) << length;
        // Deciphering what OpenSSL enciphered.
        Bytes fromEvp = evpAes(true, key, plain);
        ASSERT_EQ(0, aes->cipherData(CRYPTO_DECRYPT, key.data(), fromEvp.data(),
                                     static_cast<unsigned>(fromEvp.size()), back.data(), &n));
        back.resize(n);
        EXPECT_EQ(toHex(plain), toHex(back)) << length;
    }
    // Starts nonzero, so the 0 expected at the end has to come from a call.
    unsigned n = 9;
    unsigned char out[32];
    EXPECT_EQ(109, aes->cipherData(CRYPTO_ENCRYPT, key.data(), key.data(), 16, nullptr, &n));
    EXPECT_EQ(109, aes->cipherData(CRYPTO_ENCRYPT, key.data(), key.data(), 16, out, nullptr));
    // Empty input to the one-shot call succeeds with no output at all, unlike the stream below,
    // where empty input gives a padding block.
    EXPECT_EQ(0, aes->cipherData(CRYPTO_ENCRYPT, key.data(), key.data(), 0, out, &n));
    EXPECT_EQ(0u, n);
}

TEST_F(AesCipherTest, StreamEqualsOpenSslUnderTheDerivedKey) {
    CryptoPtr aes = makeAes();
    ASSERT_TRUE(aes);
    const char *keyText = "my secret key";
    Bytes key = derivedKey(keyText);
    unsigned char check[16];
    // utEncKey has to derive the same key from the text as derivedKey does; the comparisons below
    // rest on that.
    ASSERT_EQ(0, aes->utEncKey((unsigned char *)keyText, strlen(keyText), check));
    EXPECT_EQ(toHex(key), toHex(check, 16));

    // The splits include pieces smaller than a block, empty pieces in first and last place, and a
    // stream with no data, so the last call must flush correctly whether or not it brings bytes.
    const std::vector<std::vector<unsigned>> splits = {
        {16}, {5, 5, 6}, {0, 33}, {15, 1, 16, 0}, {100, 28}, {1}, {0}};
    for (const auto &split : splits) {
        unsigned total = 0;
        for (unsigned n : split)
            total += n;
        Bytes plain = pattern(total, total + 3);
        Bytes cipher = runStream(*aes, CRYPTO_ENCRYPT, keyText, plain, split);
        EXPECT_EQ(toHex(evpAes(true, key, plain)), toHex(cipher)) << total;
        EXPECT_EQ(0, aes->encDataTerm());
        // Back, in pieces of 7.
        std::vector<unsigned> pieces(cipher.size() / 7, 7);
        pieces.push_back(static_cast<unsigned>(cipher.size() % 7));
        EXPECT_EQ(toHex(plain), toHex(runStream(*aes, CRYPTO_DECRYPT, keyText, cipher, pieces)));
        EXPECT_EQ(0, aes->encDataTerm());
        EXPECT_EQ(encTerminated, aes->encGetState());
    }

    // 5, 5 and a last 6 give 0, 0 and 32 bytes; 16 in one last call give 32.
    std::vector<unsigned> lengths;
    // After 5 and 5 only 10 bytes are held, less than a block, so nothing comes out. The last 6
    // complete the block, and the padding adds a second one.
    runStream(*aes, CRYPTO_ENCRYPT, keyText, pattern(16), {5, 5, 6}, &lengths);
    EXPECT_EQ((std::vector<unsigned>{0, 0, 32}), lengths);
    lengths.clear();
    Bytes one = runStream(*aes, CRYPTO_ENCRYPT, keyText, pattern(16), {16}, &lengths);
    EXPECT_EQ((std::vector<unsigned>{32}), lengths);
    EXPECT_EQ(toHex(pattern(16)), toHex(runStream(*aes, CRYPTO_DECRYPT, keyText, one, {32})));
}

TEST_F(AesCipherTest, WrongKeyFailsInTheFinalCall) {
    CryptoPtr aes = makeAes();
    ASSERT_TRUE(aes);
    Bytes plain = pattern(40);
    Bytes cipher = runStream(*aes, CRYPTO_ENCRYPT, "right key", plain, {40});
    // Find a wrong key whose last block does not look like valid padding.
    for (int attempt = 0; attempt < 20; attempt++) {
        std::string wrong = "wrong key " + std::to_string(attempt);
        bool ok = true;
        evpAes(false, derivedKey(wrong), cipher, &ok);
        if (ok)
            continue;
        ASSERT_EQ(0, aes->encDataInit(CRYPTO_DECRYPT, const_cast<char *>(wrong.c_str())));
        Bytes out(cipher.size() + 32);
        unsigned n = 0;
        EXPECT_EQ(
            RC_CRYPTO_DECRYPT,
            aes->encData(1, cipher.data(), static_cast<unsigned>(cipher.size()), out.data(), &n));
        unsigned char key[16];
        // cipherData takes the raw key and not the text, so the text is turned into its key before
        // the same failure is checked in one shot.
        aes->utEncKey((unsigned char *)wrong.data(), wrong.size(), key);
        EXPECT_EQ(RC_CRYPTO_DECRYPT,
                  aes->cipherData(CRYPTO_DECRYPT, key, cipher.data(),
                                  static_cast<unsigned>(cipher.size()), out.data(), &n));
        // One key with bad padding is enough; the failure below is reached only when all 20 happen
        // to give valid padding.
        return;
    }
    FAIL() << "no wrong key gave bad padding";
}

TEST_F(AesCipherTest, StreamCallsOutOfOrderAreRefused) {
    CryptoPtr aes = makeAes();
    ASSERT_TRUE(aes);
    unsigned char in[16] = {}, out[64];
    unsigned n = 0;
    // Data before encDataInit is refused with 131, the code for a call out of order; a missing or
    // empty key text gives 109 instead.
    EXPECT_EQ(131, aes->encData(1, in, 16, out, &n));
    EXPECT_EQ(109, aes->encDataInit(CRYPTO_ENCRYPT, static_cast<char *>(nullptr)));
    EXPECT_EQ(109, aes->encDataInit(CRYPTO_ENCRYPT, const_cast<char *>("")));
    ASSERT_EQ(0, aes->encDataInit(CRYPTO_ENCRYPT, const_cast<char *>("k")));
    // Ending a stream that has had no last data call is an error and leaves the object in
    // encFailed. A new encDataInit brings it back into use, as the next lines show.
    EXPECT_EQ(131, aes->encDataTerm());
    EXPECT_EQ(encFailed, aes->encGetState());
    ASSERT_EQ(0, aes->encDataInit(CRYPTO_ENCRYPT, const_cast<char *>("k")));
    ASSERT_EQ(0, aes->encData(1, in, 16, out, &n));
    // The call before was marked as the last one, so the stream takes no more data until it is
    // started again.
    EXPECT_EQ(131, aes->encData(1, in, 16, out, &n));
    EXPECT_EQ(16, aes->encGetMaxResLen());
    EXPECT_EQ(0x82, aes->encGetEncrType());

    // The wide key text gives the same key as the narrow one.
    Bytes narrow = runStream(*aes, CRYPTO_ENCRYPT, "Wide key", pattern(20), {20});
    ASSERT_EQ(0, aes->encDataInit(CRYPTO_ENCRYPT, const_cast<wchar_t *>(L"Wide key")));
    Bytes wide(64);
    // The temporary vector lives until the end of the full expression, so its data pointer stays
    // valid during the call.
    ASSERT_EQ(0, aes->encData(1, pattern(20).data(), 20, wide.data(), &n));
    wide.resize(n);
    EXPECT_EQ(toHex(narrow), toHex(wide));
}

TEST_F(AesCipherTest, RandomBytesDifferBetweenCalls) {
    CryptoPtr aes = makeAes();
    ASSERT_TRUE(aes);
    // Zeroed buffers make a call that writes nothing visible: a and b would be equal, and k would
    // print as 32 zeros. These calls report success as 1, not 0.
    unsigned char a[16] = {}, b[16] = {}, k[16] = {};
    ASSERT_EQ(1, aes->utRand(a, 16));
    ASSERT_EQ(1, aes->utRand(b, 16));
    EXPECT_NE(toHex(a, 16), toHex(b, 16));
    ASSERT_EQ(1, aes->utRandKey(k));
    EXPECT_NE(std::string(32, '0'), toHex(k, 16));
}

// The library is loaded once and stays loaded for later objects.
TEST_F(AesCipherTest, LibraryIsLoadedOnceForManyThreads) {
    // Nothing may be loaded yet, or the threads would not compete for the first load.
    ASSERT_EQ(nullptr, QELlib::context());
    // A program with threads: the mutex calls work.
    psSetThreadMode(1);
    std::vector<std::thread> threads;
    // Both vectors have their full size before the threads start and each thread writes only its
    // own index, so they need no lock. The -1 marks a thread that stored no result.
    std::vector<int> codes(8, -1);
    std::vector<QEL_CTX *> contexts(8, nullptr);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([i, &codes, &contexts] {
            int rc = -1;
            // Constructing a Digest is enough to load the library, so this is where the eight
            // threads meet.
            Digest d(CRYPTO_DIGEST_SHA1, rc);
            codes[i] = rc;
            contexts[i] = QELlib::context();
        });
    for (auto &t : threads)
        t.join();
    psSetThreadMode(0);
    QEL_CTX *loaded = QELlib::context();
    ASSERT_NE(nullptr, loaded);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(0, codes[i]);
        EXPECT_EQ(loaded, contexts[i]);
    }
    CryptoPtr aes = makeAes();
    EXPECT_EQ(loaded, QELlib::context());
}

// With LOCALQEL the library comes from the installation directory, else
// from the current directory; a place that cannot be used gives 5802 and no
// object (no fall-back to DES).
TEST_F(AesCipherTest, LocalLibraryLocationAndLoadFailure) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    char cwd[1024];
    // The current directory belongs to the whole process, so it is saved here and restored at the
    // end.
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));

    // An empty installation directory: the current directory.
    std::string here = dir.path() + "/here";
    ASSERT_EQ(0, mkdir(here.c_str(), 0755));
    ASSERT_EQ(0, chdir(here.c_str()));
    {
        TraceCapture trace(dir.path(), "ENCRYPT");
        ASSERT_TRUE(trace.started());
        // Set after the trace starts, which clears the test flags.
        TEST_LOCALQEL.set = 1;
        int rc = -1;
        // CRYPTO_BEST has to resolve to AES-128 when the library loads.
        CryptoPtr aes(new_Crypto(CRYPTO_BEST, &rc));
        EXPECT_EQ(0, rc);
        ASSERT_TRUE(aes);
        EXPECT_EQ(CRYPTO_AES128, aes->getCryptoType());
        std::string text = trace.text();
        EXPECT_NE(std::string::npos, text.find("loading QEL from '" + here + "'")) << text;
    }
    // A loaded library is kept for later objects, so it must be unloaded before another location
    // can be tried.
    qelGlobalCleanUp();
    TEST_LOCALQEL.set = 1;

    // The installation directory of the options, when set.
    std::string missing = dir.path() + "/missing";
    clientOptions options(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
    snprintf(options.dsDir, sizeof options.dsDir, "%s", missing.c_str());
    // The global points at a local object, so it is set back to null below, before that object
    // goes out of scope.
    optionsP = &options;
    int rc = -1;
    EXPECT_EQ(nullptr, new_Crypto(CRYPTO_BEST, &rc));
    EXPECT_EQ(RC_CRYPTO_LOAD_FAILED, rc);
    EXPECT_EQ(nullptr, new_Crypto(CRYPTO_AES128, &rc));
    EXPECT_EQ(RC_CRYPTO_LOAD_FAILED, rc);
    // A constructor cannot return null as new_Crypto does, so the load failure arrives through the
    // rc reference.
    Digest digest(CRYPTO_DIGEST_MD5, rc);
    EXPECT_EQ(RC_CRYPTO_LOAD_FAILED, rc);
    optionsP = nullptr;

    // A root process refuses a place that others may change.
    if (geteuid() == 0) {
        // The options pointer is null again, so the library is looked for in the current
        // directory, which is still this one. Making it writable for everyone is the only change,
        // and now the load fails.
        ASSERT_EQ(0, chmod(here.c_str(), 0777));
        EXPECT_EQ(nullptr, new_Crypto(CRYPTO_AES128, &rc));
        EXPECT_EQ(RC_CRYPTO_LOAD_FAILED, rc);
    }
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(AesCipherTest, StatusAndErrorCodes) {
    // Warnings count as success, and a major status outside the named ones, such as 7, counts as a
    // failure. The last argument of qelMapStatus does not alter the code.
    struct StatusCase {
        uint32_t major;
        int rc;
    } statuses[] = {{QEL_OK, 0}, {QEL_WARNING, 0}, {QEL_ERROR, RC_CRYPTO_LIB_FAILED}, {7, 5801}};
    for (const StatusCase &c : statuses) {
        QEL_STATUS status{c.major, 3, "described"};
        EXPECT_EQ(c.rc, QELlib::qelMapStatus(&status, "QEL_Something", 0)) << c.major;
        EXPECT_EQ(c.rc, QELlib::qelMapStatus(&status, "QEL_Something", 1)) << c.major;
    }
    // The code follows from the kind of operation in the function name; names that are neither
    // encrypt, decrypt nor digest calls get the general library failure.
    struct ErrorCase {
        const char *name;
        int rc;
    } errors[] = {{"QEL_EVP_EncryptInit", RC_CRYPTO_ENCRYPT},
                  {"QEL_EVP_EncryptFinal", RC_CRYPTO_ENCRYPT},
                  {"QEL_EVP_DecryptUpdate", RC_CRYPTO_DECRYPT},
                  {"QEL_EVP_DigestFinal", RC_CRYPTO_DIGEST},
                  {"QEL_EVP_CIPHER_CTX_set_padding", RC_CRYPTO_LIB_FAILED},
                  {"QEL_RAND_bytes", RC_CRYPTO_LIB_FAILED}};
    for (const ErrorCase &c : errors)
        EXPECT_EQ(c.rc, QELlib::mapOSSLError(c.name)) << c.name;
}
