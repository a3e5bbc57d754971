// Digest: an MD5 or SHA-1 message digest over data fed in pieces, through
// the crypto library (qel_lib.h).  Construct, DigestInit, DigestData any
// number of times, DigestFinal; DigestInit starts a new digest on the same
// object.  One object per stream, one thread at a time.
#pragma once

#include "emulation/qelcrypto/qelcrypto.h"
#include "transforms/qel_lib.h"

enum cryptoDigestType_t : int {
    CRYPTO_DIGEST_MD5 = 1, // 16 bytes
    CRYPTO_DIGEST_SHA1 = 2 // 20 bytes
};

// The caller's buffer for the result: digestSize bytes (16 or 20).
typedef unsigned char cryptoDigestValue;

constexpr unsigned CRYPTO_DIGEST_MAX_SIZE = 20;

class Digest {
public:
    // rc 0, 102, a library load code (5801, 5802) or -1 for a type other
    // than MD5 and SHA-1.  Use the object only when rc is 0; destroy it in
    // any case.
    Digest(cryptoDigestType_t type, int &rc);
    ~Digest();
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    int DigestAlloc(cryptoDigestType_t type);
    // 0, or 5805 when the library fails.
    int DigestInit();
    int DigestData(unsigned char *data, unsigned length);
    // 0; 109 for a null buffer (the digest stays open); 5805; -1 when the
    // library gives a digest of an unexpected size.
    int DigestFinal(cryptoDigestValue *value);
    void DigestFree();
    // The library is linked: nothing to resolve.
    void loadFunctions() {}

    cryptoDigestType_t getDigestType() const { return digestType; }
    int getDigestSize() const { return digestSize; }

private:
    QELlib *lib = nullptr;
    const QEL_EVP_MD *md = nullptr;
    QEL_EVP_MD_CTX *mdCtx = nullptr;
    cryptoDigestType_t digestType;
    int digestSize = 0;
};
