// The three requests of the trusted agent over its two pipes.
//
// 'A' with a non-zero flag byte: the encryption-key password record of the
// node (192 bytes).  'A' with flag 0 and 'B' with flag 0: encipher or
// decipher up to 64 bytes under the key made from the node's stored password.
// 'C': a new node password, sent with the old one under the caller's session
// key, stored once the caller reports that the server accepted it.
#pragma once

#include <cstdint>

#include "session/password_file_info.h"

// Return codes of the requests.
constexpr int PUX_RC_PIPE = 297;         // a short read or write on a pipe
constexpr int PUX_RC_BAD_PASSWORD = 113; // a generated password of no or too many characters
constexpr int PUX_RC_REFUSED = 138;      // a caller or request this agent does not serve

// Room of the request buffers.
constexpr unsigned PUX_DATA_MAX = 64;
constexpr unsigned PUX_KEY_SIZE = 16;
constexpr unsigned PUX_PSWD_BLOCK = 81;
constexpr unsigned PUX_KEY_RECORD_SIZE = 192;

// What every request works with.  The texts are the agent's own values.
struct puxRequest_t {
    pswdFileInfo *info; // the agent's password-file record
    char *node;         // private copies; node is written by the reader
    const char *server;
    const char *pswdDir;
    const char *dsDir;
    const char *pswdFile;
    uint8_t cryptoType;
    int in;  // the request pipe
    int out; // the reply pipe
};

// Requests 'A' and 'B' start with the flag byte.  false when it cannot be
// read: the agent then ends at once.
bool puxReadFlag(puxRequest_t *req, uint8_t *flag);

// 'A' with a non-zero flag: the key-password record.  *endNow is set when
// the 16-byte key came short (the agent ends at once with 297).
int puxKeyRecordRequest(puxRequest_t *req, bool *endNow);
// 'A' with flag 0 (encipher) and 'B' with flag 0 (decipher).
int puxCipherRequest(puxRequest_t *req, bool encipher);
// 'C'.
int puxExpiredPasswordRequest(puxRequest_t *req);
