// Enciphering with a password-derived key: the round trip for both ciphers,
// the password taken upper-cased and in the server's character set.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/session_ciphers.h"
#include "transforms/qel_lib.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PasswordCiphers : public ::testing::Test {
protected:
    void TearDown() override { qelGlobalCleanUp(); }
    // Enciphers plain under a copy of password; the copy as it was left.
    int encrypt(uint8_t type, const char *password, uint8_t charSet, Bytes &out,
                std::string *used = nullptr) {
        char copy[65] = {};
        std::strncpy(copy, password, 64);
        out.assign(plain.size() + 32, 0);
        uint32_t n = 0;
        int rc = encryptBufferWithPswd(type, copy, plain.data(), uint32_t(plain.size()), out.data(),
                                       &n, charSet);
        out.resize(n);
        if (used != nullptr)
            *used = copy;
        return rc;
    }
    Bytes plain = Bytes{'c', 'h', 'a', 'l', 'l',  'e',  'n',  'g',  'e',  '-',  'b',  'y',
                        't', 'e', 's', '1', 0x00, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
};

TEST_F(PasswordCiphers, RoundTripForBothCiphers) {
    for (uint8_t type : {1, 2}) {
        SCOPED_TRACE(int(type));
        Bytes cipher;
        std::string used;
        ASSERT_EQ(encrypt(type, "Secret9", 21, cipher, &used), 0);
        EXPECT_EQ(used, "SECRET9"); // upper-cased in the caller's buffer
        EXPECT_EQ(cipher.size(), type == 1 ? plain.size() : 32u);
        EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + 16),
                  Bytes(plain.begin(), plain.begin() + 16));

        Bytes upper;
        ASSERT_EQ(encrypt(type, "SECRET9", 21, upper), 0);
        EXPECT_EQ(upper, cipher); // the case of the password does not matter

        char pw[65] = "secret9";
        Bytes back(cipher.size() + 32);
        uint32_t n = 0;
        ASSERT_EQ(decryptBufferWithPswd(type, pw, cipher.data(), uint32_t(cipher.size()),
                                        back.data(), &n, 21),
                  0);
        back.resize(n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + plain.size()), plain);
    }
}

// For an EBCDIC server the key comes from the EBCDIC form of the password.
TEST_F(PasswordCiphers, KeyFromThePasswordInTheServerCharacterSet) {
    Bytes ascii, ebcdic;
    std::string used;
    ASSERT_EQ(encrypt(1, "ab1", 21, ascii), 0);
    ASSERT_EQ(encrypt(1, "ab1", 22, ebcdic, &used), 0);
    EXPECT_EQ(used, "\xC1\xC2\xF1"); // EBCDIC "AB1"
    EXPECT_NE(ascii, ebcdic);
    Bytes same;
    ASSERT_EQ(encrypt(1, "\xC1\xC2\xF1", 21, same), 0);
    EXPECT_EQ(same, ebcdic);
}

TEST_F(PasswordCiphers, UnknownCipherType) {
    Bytes out;
    EXPECT_EQ(encrypt(4, "pw", 21, out), 109);
}

} // namespace
