// The password-file information of one session: where its password file is,
// the node key that enciphers its records, and the facts of the program file
// that decide how the process reaches the file.
#pragma once

#include <cstdint>

struct Sess_o;

// Bytes of a record key.
constexpr unsigned PSWD_KEY_SIZE = 16;

struct pswdFileInfo {
    char *path;                  // the password file; room for 12 more characters
    uint8_t key[PSWD_KEY_SIZE];  // node key built from the node name
    int (*getVersion)(Sess_o *); // the session's prompting get-password callback
    uint32_t ownerUid;           // owner of the program file
    uint32_t ownerGid;           // its group
    int32_t setUid;              // the program file is set-user-id: files go to the owner
    int32_t needTrustedAgent;    // the process must go through the trusted agent
    int32_t writePswd;           // write the session's password at clean-up
    int32_t keyReady;            // key has been built
};
