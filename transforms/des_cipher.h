// DESCrypt: the Crypto implementation with DES and 56-bit keys, built into
// the system.  Cipher block chaining; a final block shorter than 8 bytes is
// enciphered with the keystream E(last full ciphertext block, or the
// chaining vector when there is none), so ciphertext and plaintext always
// have the same length.
#pragma once

#include <cstdint>

#include "transforms/crypto.h"

class DESCrypt : public Crypto {
public:
    DESCrypt();
    ~DESCrypt() override;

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
    int encGetMaxResLen() override { return 8; }

    // Mode bits of desCipherData.
    static constexpr unsigned char DES_ENCRYPT = 0x01;
    static constexpr unsigned char DES_CHAIN = 0x10; // chain continues the stream afterwards

    // The DES transform of len bytes under the 8-byte key, starting from the
    // 8-byte chaining vector.  With DES_CHAIN, chain then holds the last full
    // ciphertext block.  in and out may be the same buffer.  Returns 0.
    int desCipherData(unsigned char mode, const unsigned char *key, unsigned char *chain,
                      const unsigned char *in, unsigned char *out, unsigned len);

private:
    void setKey(const unsigned char *key);
    uint64_t encipherBlock(uint64_t block) const;
    uint64_t decipherBlock(uint64_t block) const;

    unsigned char direction = 0;
    uint32_t residualCount = 0;
    unsigned char residual[8] = {};
    unsigned char key[8] = {};
    // Round keys: [0] in enciphering order, [1] in deciphering order; each
    // 48-bit round key as two 24-bit words.
    uint32_t subkeys[2][16][2] = {};
    unsigned char scheduledKey[8] = {};
    unsigned char chain[8] = {};
};
