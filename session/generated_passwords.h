// Generated encryption-key passwords: whether this platform encrypts at all,
// and the random password that ENCRYPTKEY GENERATE uses when the session has
// none yet.
#pragma once

// 1: encryption is always available on this platform.
int psEncryptionSupported();

// Room that pswdFGeneratePswd needs: 63 characters and the terminator.
constexpr unsigned PSWD_GENERATED_SIZE = 64;

// Fills buffer (at least PSWD_GENERATED_SIZE bytes) with a random password
// of 63 characters from the upper-case letters, the digits and "_.-+&",
// drawn from the system's cryptographic random source, and terminates it.
// 0, or 131 when no random bytes can be had (the buffer is then untouched).
int pswdFGeneratePswd(char *buffer);
