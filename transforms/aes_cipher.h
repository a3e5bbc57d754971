// QELCrypt: the Crypto implementation with AES-128 in cipher block chaining
// mode with block padding, through the crypto library (qel_lib.h).  Each
// object has its own cipher context; the library context is shared.
#pragma once

#include "transforms/crypto.h"
#include "transforms/qel_lib.h"

class QELCrypt : public Crypto {
public:
    // *rc 0, 102, 5801 or 5802; an object with a non-zero rc is only
    // destroyed.
    QELCrypt(unsigned char cryptoType, int *rc);
    ~QELCrypt() override;

    int cipherData(unsigned char direction, unsigned char *key, unsigned char *in, unsigned inLen,
                   unsigned char *out, unsigned *outLen) override;
    int utEncKey(unsigned char *text, unsigned textLen, unsigned char *keyOut) override;
    int utRandKey(unsigned char *keyOut) override;
    int utRand(unsigned char *buffer, unsigned length) override;
    using Crypto::encDataInit;
    int encDataInit(unsigned char direction, char *keyText) override;
    int encData(int lastBuffer, unsigned char *in, unsigned inLen, unsigned char *out,
                unsigned *outLen) override;
    int encDataTerm() override;
    int encGetMaxResLen() override { return 16; }

private:
    unsigned char direction = 0;
    QELlib *lib = nullptr;
    const QEL_EVP_CIPHER *cipher = nullptr;
    QEL_EVP_CIPHER_CTX *cipherCtx = nullptr;
    unsigned char key[16] = {};
    int cipherNid = 0;
    int blockSize = 0;
};
