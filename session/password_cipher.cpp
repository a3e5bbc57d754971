// The cipher step of the password file: DES-56 (cipher type 1), one cipher
// object per operation.  DES keeps the length, so a field keeps the length
// of its plain text; the cipher uses the first 8 bytes of the record key.
#include "session/password_cipher.h"

#include <cstring>

#include "messages/trace.h"
#include "transforms/crypto.h"

static const char trSrcFile[] = __FILE_NAME__;

int pswdCipherData(uint8_t direction, const uint8_t key[PSWD_KEY_SIZE], const uint8_t *in,
                   uint32_t length, uint8_t *out) {
    if (key == nullptr || (length > 0 && (in == nullptr || out == nullptr)))
        return 109;
    if (length == 0)
        return 0;
    int rc = 0;
    Crypto *cipher = new_Crypto(CRYPTO_DES56, &rc);
    if (cipher == nullptr)
        return rc ? rc : 102;
    uint8_t keyCopy[PSWD_KEY_SIZE];
    memcpy(keyCopy, key, sizeof keyCopy);
    unsigned outLen = 0;
    rc =
        cipher->cipherData(direction & 1, keyCopy, const_cast<uint8_t *>(in), length, out, &outLen);
    if (rc == 0 && outLen != length) {
        TRACE(TR_PASSWORD, "pswdCipherData: the cipher changed the length.\n");
        rc = 131;
    }
    explicit_bzero(keyCopy, sizeof keyCopy);
    delete_Crypto(cipher);
    return rc;
}
