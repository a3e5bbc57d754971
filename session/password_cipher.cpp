// The cipher step of the password file.
//
// Records are enciphered length for length (the output has the length of the
// input).  This step runs AES-128 in counter mode under the record key with a
// fixed start block built at run time; it stands for the system's DES-56
// cipher object until that is available here, and is the only place that
// changes when it is.
#include "session/password_cipher.h"

#include <openssl/evp.h>

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_CIPHER_FAILED = 131;

// The start block of the counter, built rather than stored.
void startBlock(uint8_t iv[16]) {
    uint32_t v = 0x5A17C3E9u;
    for (int i = 0; i < 16; i++) {
        v = v * 1103515245u + 12345u;
        iv[i] = static_cast<uint8_t>(v >> 16);
    }
}

} // namespace

int pswdCipherData(uint8_t direction, const uint8_t key[PSWD_KEY_SIZE], const uint8_t *in,
                   uint32_t length, uint8_t *out) {
    if (key == nullptr || (length > 0 && (in == nullptr || out == nullptr)))
        return 109;
    if (length == 0)
        return 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return 102;
    uint8_t iv[16];
    startBlock(iv);
    int rc = 0;
    int outLen = 0;
    int enc = (direction & 1) ? 1 : 0;
    if (EVP_CipherInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv, enc) != 1 ||
        EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(length)) != 1 ||
        static_cast<uint32_t>(outLen) != length) {
        TRACE(TR_PASSWORD, "pswdCipherData: the cipher failed.\n");
        rc = RC_CIPHER_FAILED;
    }
    EVP_CIPHER_CTX_free(ctx);
    return rc;
}
