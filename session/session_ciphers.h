// Enciphering and deciphering a buffer under a key made from a password,
// as the sign-on exchange and the secret fields of some verbs need it.
#pragma once

#include <cstdint>

// Makes a cipher of cipherType (1 DES-56, 2 AES-128, 0 the best available),
// upper-cases the password's ASCII letters and converts it to the server's
// character set charSet (21 ASCII, 22 EBCDIC), both in the caller's buffer
// (callers pass a copy), derives the key from it and enciphers or deciphers
// length bytes of input into output (*outLength receives the result's
// length).  0, the cipher factory's code (109 for an unknown type, 102), or
// the cipher's.  The key is wiped before returning.
int encryptBufferWithPswd(uint8_t cipherType, char *password, uint8_t *input, uint32_t length,
                          uint8_t *output, uint32_t *outLength, uint8_t charSet);
int decryptBufferWithPswd(uint8_t cipherType, char *password, uint8_t *input, uint32_t length,
                          uint8_t *output, uint32_t *outLength, uint8_t charSet);
