/*
 * Makes cipher objects from a type byte and holds what the ciphers share: the key size table, the
 * key checksum and the wide-text form of encDataInit. new_Crypto settles on DES-56 or AES-128,
 * builds the object and hands it to the caller, who releases it through delete_Crypto. The wide
 * encDataInit converts the text and passes it to the virtual narrow one, so key derivation stays
 * in the cipher class.
 */
#include "transforms/crypto.h"

#include <cstring>
#include <new>

#include "foundation/strings.h"
#include "messages/trace.h"
#include "transforms/aes_cipher.h"
#include "transforms/des_cipher.h"
#include "transforms/qel_lib.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {
// The key checksum: a zero byte counts as kChecksumSubstitute, the running
// product is reduced modulo kChecksumModulus (27 bits).  Fixed for every
// sender and receiver.
constexpr uint32_t kChecksumSubstitute = 0xA5;
constexpr uint32_t kChecksumModulus = 134217689; // the largest prime below 2^27
} // namespace

Crypto::~Crypto() {
    TRACE(TR_ENCRYPT, "~Crypto(): entering the destructor\n");
}

int Crypto::encDataInit(unsigned char direction, wchar_t *keyText) {
    char narrow[STR_CONV_MAX + 1];
    narrow[0] = '\0';
    // A null text stays null instead of becoming an empty string, so the cipher sees what the
    // caller passed.
    if (keyText)
        StrCpy(narrow, keyText);
    int rc = encDataInit(direction, keyText ? narrow : nullptr);
    // The stack copy holds key text. A plain memset just before the return could be optimised
    // away.
    explicit_bzero(narrow, sizeof narrow);
    return rc;
}

unsigned char Crypto::getKeySize(unsigned char type) {
    switch (type) {
    case CRYPTO_DES56:
        return 8;
    case CRYPTO_AES128:
        return 16;
    default:
        return 0;
    }
}

int Crypto::getEncryptionSupportMap() {
    return QELlib::qelIsSupported() ? 3 : 1;
}

int Crypto::encChecksum(unsigned char *data, unsigned length) {
    uint32_t value = 1;
    for (unsigned i = 0; i < length; i++) {
        // A zero factor would hold the product at zero for the rest of the data. The bytes 2, 0, 3
        // give 1 * 2 * 165 * 3 = 990.
        uint32_t factor = data[i] ? data[i] : kChecksumSubstitute;
        value = (value * factor) % kChecksumModulus;
    }
    return static_cast<int>(value);
}

void Crypto::printBuffer(unsigned char *, unsigned size, int phase, unsigned char direction) {
    // Only the size: the bytes are plain data or key material on one side of
    // every transform.
    TRACE(TR_ENCRYPTDETAIL, "\n     Buffer (%d bytes) %s %s\n\n", static_cast<int>(size),
          phase == 1 ? "before" : "after", (direction & 1) ? "encrypt" : "decrypt");
}

Crypto *new_Crypto(unsigned char cryptoType, int *rc) {
    int localRc = 0;
    if (!rc)
        rc = &localRc;
    *rc = 0;
    bool aes;
    if (cryptoType == CRYPTO_BEST)
        aes = (Crypto::getEncryptionSupportMap() & 2) != 0;
    else if (cryptoType & 1)
        aes = false;
    else if (cryptoType & 2)
        aes = true;
    else {
        TRACE(TR_ENCRYPT, "new_Crypto(): invalid parameter: <%d>\n", cryptoType);
        *rc = 109;
        return nullptr;
    }
    if (!aes) {
        TRACE(TR_ENCRYPT, "new_Crypto(): creating new DES-56 object\n");
        Crypto *crypto = new (std::nothrow) DESCrypt();
        if (!crypto)
            *rc = 102;
        return crypto;
    }
    TRACE(TR_ENCRYPT, "new_Crypto(): creating new AES-128 object\n");
    QELCrypt *crypto = new (std::nothrow) QELCrypt(CRYPTO_AES128, rc);
    if (!crypto) {
        *rc = 102;
        return nullptr;
    }
    // The constructor reports through rc, so an object can exist and still be unusable.
    if (*rc != 0) {
        delete crypto;
        return nullptr;
    }
    return crypto;
}

void delete_Crypto(Crypto *crypto) {
    delete crypto;
}
