/*
 * Enciphers or deciphers one buffer under a 16-byte key derived from a password. Both public
 * functions go straight to cipherWithPswd and differ only in the direction they pass. That helper
 * rewrites the caller's password buffer in place, so a password needed again afterwards has to be
 * kept in another copy.
 */
#include "session/session_ciphers.h"

#include <cstring>

#include "session/code_set.h"
#include "transforms/crypto.h"

namespace {

int cipherWithPswd(unsigned char direction, uint8_t cipherType, char *password, uint8_t *input,
                   uint32_t length, uint8_t *output, uint32_t *outLength, uint8_t charSet) {
    int rc = 0;
    Crypto *crypto = new_Crypto(cipherType, &rc);
    if (crypto == nullptr)
        return rc != 0 ? rc : 102;
    // The length is measured before the conversion and used again for the key, which relies on
    // Cvt2ServerCS keeping one byte per character.
    size_t n = strlen(password);
    for (size_t i = 0; i < n; i++)
        if (password[i] >= 'a' && password[i] <= 'z')
            password[i] = static_cast<char>(password[i] - 'a' + 'A');
    Cvt2ServerCS(charSet, reinterpret_cast<uint8_t *>(password), static_cast<uint32_t>(n));
    unsigned char key[16] = {};
    rc = crypto->utEncKey(reinterpret_cast<unsigned char *>(password), static_cast<unsigned>(n),
                          key);
    // *outLength is written only once a key has been made; after an earlier failure the caller's
    // value is unchanged.
    if (rc == 0) {
        unsigned produced = 0;
        rc = crypto->cipherData(direction, key, input, length, output, &produced);
        *outLength = produced;
    }
    explicit_bzero(key, sizeof key);
    delete_Crypto(crypto);
    return rc;
}

} // namespace

int encryptBufferWithPswd(uint8_t cipherType, char *password, uint8_t *input, uint32_t length,
                          uint8_t *output, uint32_t *outLength, uint8_t charSet) {
    return cipherWithPswd(CRYPTO_ENCRYPT, cipherType, password, input, length, output, outLength,
                          charSet);
}

int decryptBufferWithPswd(uint8_t cipherType, char *password, uint8_t *input, uint32_t length,
                          uint8_t *output, uint32_t *outLength, uint8_t charSet) {
    return cipherWithPswd(CRYPTO_DECRYPT, cipherType, password, input, length, output, outLength,
                          charSet);
}
