// Where the security kit finds its crypto library (the QEL_ calls of
// emulation/qelcrypto).
#pragma once

#include <cstddef>

// Writes the directory that holds the crypto library into the buffer (1024
// bytes are enough): the directory of the OpenSSL libcrypto this process
// runs with.  YRN_OK, or YRN_ERR_BAD_ARGUMENT when the buffer is missing or
// too small.
int yrnqels_path(char *buffer, size_t size);
