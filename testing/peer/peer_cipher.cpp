// The peer's ciphers over the system's Crypto objects.
#include "testing/peer/peer_cipher.h"

#include <random>

#include "session/code_set.h"
#include "transforms/crypto.h"

namespace vudpeer {

namespace {

// Derives password keys, enciphers and deciphers through a Crypto object made afresh for one call,
// and draws random bytes. CryptoHolder owns that object, so it is freed on the early returns of
// its users too. Both users test the pointer for null before they call it.
struct CryptoHolder {
    explicit CryptoHolder(uint8_t type) {
        int rc = 0;
        crypto = new_Crypto(type, &rc);
    }
    ~CryptoHolder() { delete_Crypto(crypto); }
    Crypto *crypto = nullptr;
};

} // namespace

size_t peerKeySize(uint8_t cipherType) {
    return Crypto::getKeySize(cipherType);
}

Bytes peerPasswordKey(uint8_t cipherType, const std::string &password, uint8_t charSet) {
    CryptoHolder h(cipherType);
    Bytes text(password.begin(), password.end());
    if (charSet == 22)
        for (uint8_t &c : text)
            c = asciitoebcdic[c];
    Bytes key(16, 0);
    if (h.crypto == nullptr || text.empty() ||
        h.crypto->utEncKey(text.data(), unsigned(text.size()), key.data()) != 0)
        return Bytes(16, 0);
    return key;
}

bool peerCipher(uint8_t cipherType, bool encipher, const Bytes &key, const Bytes &in, Bytes &out) {
    CryptoHolder h(cipherType);
    if (h.crypto == nullptr || in.empty())
        return false;
    Bytes k = key, src = in;
    // The key is brought to 16 bytes, a shorter one padded with zeros, whatever the cipher's own
    // key size.
    k.resize(16, 0);
    // 32 spare bytes take output that is longer than the input; outLen later cuts off what was not
    // used.
    out.assign(in.size() + 32, 0);
    unsigned outLen = 0;
    int rc = h.crypto->cipherData(encipher ? CRYPTO_ENCRYPT : CRYPTO_DECRYPT, k.data(), src.data(),
                                  unsigned(src.size()), out.data(), &outLen);
    if (rc != 0)
        return false;
    out.resize(outLen);
    return true;
}

Bytes peerRandom(size_t n) {
    // One generator per thread, so session threads share no state here.
    static thread_local std::mt19937 gen{std::random_device{}()};
    Bytes b(n);
    for (uint8_t &c : b)
        c = uint8_t(gen());
    return b;
}

} // namespace vudpeer
