// The ciphers the test peer runs the challenge exchange with: the system's
// own Crypto objects, so that the peer derives password keys and enciphers
// exactly as a server that shares the client's password would.
#pragma once

#include <cstdint>
#include <string>

#include "testing/peer/storage_peer.h"

namespace vudpeer {

// Key size of cipher type 1 (DES-56, 8) or 2 (AES-128, 16).
size_t peerKeySize(uint8_t cipherType);
// The key of a password (already upper-cased), in the server's character
// set charSet (21 ASCII, 22 EBCDIC).
Bytes peerPasswordKey(uint8_t cipherType, const std::string &password, uint8_t charSet);
// Enciphers or deciphers in under key into out; false on a cipher failure.
bool peerCipher(uint8_t cipherType, bool encipher, const Bytes &key, const Bytes &in, Bytes &out);
// n random bytes.
Bytes peerRandom(size_t n);

} // namespace vudpeer
