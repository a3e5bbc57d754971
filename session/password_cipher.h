// The one cipher step of the password file: every field that the file keeps
// enciphered goes through here.
#pragma once

#include <cstdint>

#include "session/password_file_info.h"

// Direction of pswdCipherData.
constexpr uint8_t PSWD_DECIPHER = 0;
constexpr uint8_t PSWD_ENCIPHER = 1;

// Enciphers (direction 1) or deciphers (0) length bytes of in into out (the
// same length; in and out may be the same buffer) under the 16-byte record
// key.  0, or the cipher's failure code.
int pswdCipherData(uint8_t direction, const uint8_t key[PSWD_KEY_SIZE], const uint8_t *in,
                   uint32_t length, uint8_t *out);
