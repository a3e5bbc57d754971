// The cipher interface of the system: Crypto, made by new_Crypto and freed
// by delete_Crypto.  Callers never name a cipher class.
//
// Two implementations: DESCrypt (DES-56, des_cipher.h) and QELCrypt (AES-128
// through the crypto library, aes_cipher.h).  An object has no lock and
// serves one thread at a time.
#pragma once

#include <cstdint>
#include <cwchar>

// Cipher types (one byte), as stored in an object and given to new_Crypto.
enum : unsigned char {
    CRYPTO_BEST = 0,  // factory only: AES-128 unless the test flag NOAES is set
    CRYPTO_DES56 = 1, // key size 8
    CRYPTO_AES128 = 2 // key size 16
};

// Encryption types the object data sender writes into the data stream; the
// high bit marks data whose key encChecksum can verify.
enum : unsigned char { ENCR_TYPE_DES56 = 0x81, ENCR_TYPE_AES128 = 0x82 };

// Direction bit: set enciphers, clear deciphers.
enum : unsigned char { CRYPTO_DECRYPT = 0, CRYPTO_ENCRYPT = 1 };

// States of the streaming transform (0 in a new object).
enum : unsigned char {
    encReady = 100,      // encDataInit succeeded, no data yet
    encActive = 101,     // a non-final encData call was made
    encDone = 102,       // the last buffer has been processed
    encTerminated = 103, // encDataTerm found the stream complete
    encFailed = 104      // encDataTerm found the stream incomplete
};

// Return codes of the ciphers and digests.
constexpr int RC_CRYPTO_LIB_FAILED = 5801;  // a crypto library call failed
constexpr int RC_CRYPTO_LOAD_FAILED = 5802; // the crypto library cannot be loaded
constexpr int RC_CRYPTO_ENCRYPT = 5803;     // an encipher call failed
constexpr int RC_CRYPTO_DECRYPT = 5804;     // a decipher call failed
constexpr int RC_CRYPTO_DIGEST = 5805;      // a digest call failed

class Crypto {
public:
    virtual ~Crypto();

    // One-shot transform of one buffer under a raw key of keySize bytes.
    // DES keeps the length; AES pads to the next multiple of 16.  109 for a
    // null out or outLen; inLen 0 gives 0 with *outLen 0.  Reuses the
    // object's stream state in AES, so never call it during a stream.
    virtual int cipherData(unsigned char direction, unsigned char *key, unsigned char *in,
                           unsigned inLen, unsigned char *out, unsigned *outLen) = 0;
    // Turns a text into a raw key of keySize bytes; 109 for textLen 0, 102
    // without memory.
    virtual int utEncKey(unsigned char *text, unsigned textLen, unsigned char *keyOut) = 0;
    // keySize random bytes; random bytes.  Both return 1 when the buffer was
    // filled and 0 when no random bytes could be had.
    virtual int utRandKey(unsigned char *keyOut) = 0;
    virtual int utRand(unsigned char *buffer, unsigned length) = 0;

    // Streaming transform: encDataInit derives the key from the key text and
    // fixes the direction (109 for a null or empty text); encData takes one
    // buffer, lastBuffer non-zero on the last one; the output buffer holds at
    // least inLen + 2 * encGetMaxResLen() bytes; encDataTerm checks that the
    // stream was closed (0) or not (131).
    virtual int encDataInit(unsigned char direction, char *keyText) = 0;
    virtual int encData(int lastBuffer, unsigned char *in, unsigned inLen, unsigned char *out,
                        unsigned *outLen) = 0;
    virtual int encDataTerm() = 0;
    // The block length: what a stream may hold back and what it may grow.
    virtual int encGetMaxResLen() = 0;

    // The wide key text converted to the local character set.
    int encDataInit(unsigned char direction, wchar_t *keyText);

    unsigned char getCryptoType() const { return cryptoType; }
    unsigned char getKeySize() const { return keySize; }
    unsigned char encGetState() const { return encState; }
    unsigned char encGetEncrType() const { return encrType; }

    // Key size of a cipher type: 8, 16, else 0.
    static unsigned char getKeySize(unsigned char type);
    // Usable ciphers: bit 0 DES, bit 1 AES (3, or 1 when NOAES is set).
    static int getEncryptionSupportMap();
    // The key checksum over the first bytes of plain data; 1 for no data.
    static int encChecksum(unsigned char *data, unsigned length);
    // Trace of a buffer around a transform (class ENCRYPTDETAIL): its size,
    // the phase (1 "before", else "after") and the direction, never its
    // bytes.
    static void printBuffer(unsigned char *data, unsigned size, int phase, unsigned char direction);

protected:
    Crypto() = default;
    Crypto(const Crypto &) = delete;
    Crypto &operator=(const Crypto &) = delete;

    unsigned char cryptoType = 0;
    unsigned char keySize = 0;
    unsigned char encrType = 0;
    unsigned char encState = 0;
};

// The factory.  Type 0 asks getEncryptionSupportMap; otherwise bit 0 gives
// DES-56 and else bit 1 AES-128; anything else is 109.  102 without memory;
// an AES object that cannot be made gives its code (5802 when the crypto
// library cannot be loaded).  Null on every failure.
Crypto *new_Crypto(unsigned char cryptoType, int *rc);
// Null is allowed.
void delete_Crypto(Crypto *crypto);
