// The built-in keys and initialisation vectors of the ciphers.
//
// Data enciphered by one program of the system is deciphered by another, so
// every program takes these values from here and nowhere else.  Changing one
// makes data and stored keys written before unreadable.
#pragma once

#include <cstdint>

namespace builtin_keys {

// DES-56: start value of the chaining vector of a data stream.
inline constexpr unsigned char kDesStreamIv[8] = {0x3B, 0x81, 0xC7, 0x52, 0x0E, 0x9D, 0x64, 0xA9};
// DES-56: chaining vector of the one-shot transforms (cipherData, utEncKey).
inline constexpr unsigned char kDesOneShotIv[8] = {0xD4, 0x17, 0x6E, 0xB3, 0x28, 0xF5, 0x90, 0x4C};
// DES-56: the key under which a key text is turned into a key.
inline constexpr unsigned char kDesDerivationKey[8] = {0x7A, 0xE2, 0x15, 0x4F,
                                                       0xB8, 0x63, 0x0D, 0xC6};
// AES-128: every byte of the key under which a key text is turned into a key.
inline constexpr unsigned char kAesDerivationKeyByte = 0x5C;

} // namespace builtin_keys
