// Authentication of a signed-on session: the challenge exchange with the
// server (single and double form), the fold of the server's result into the
// session, the default password callbacks, the new node password after a
// user-id sign-on and the renewal of an expired password kept in the
// password file.
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct Sess_o;

// The default get-password callback: 0 when the session has a password,
// else the login callback's answer to a password prompt (kind 3).
int GetPassword(Sess_o *session);
// The default cipher callbacks: make sure the password is there (the
// get-password callback), then encipher or decipher under the password key.
// *outLength holds the output's capacity on entry (at least inLength + 16)
// and its length on return.
int scPswdEncrypt(Sess_o *session, const uint8_t *in, uint32_t inLength, uint8_t *out,
                  uint32_t *outLength, uint8_t type, const uint8_t *key);
int scPswdDecrypt(Sess_o *session, const uint8_t *in, uint32_t inLength, uint8_t *out,
                  uint32_t *outLength, uint8_t type, const uint8_t *key);

// The single challenge exchange (SignOnAuth): 0 when the server proved the
// password, 137 when it did not (attribute 31 set), 136 for an unexpected
// verb, else the first failure.
int Authenticate(Sess_o *session);
// The challenge (single or double) and the server's result, after the
// sign-on verbs.  A failure logs the session off.
int scAuthenticateTheSession(Sess_o *session);

// What an AuthResultEx of node result n and user result u means: sets
// attributes 56, 54, 49 and 30 as the session's state and returns 0, 52,
// 74, 75, 80 or 137.  A pair the server should never send is 137.
int scFoldAuthResultEx(Sess_o *session, int nodeResult, int userResult, const nfDate *nodeDate,
                       const nfDate *userDate);

// After a user-id sign-on: gives the node a new password (the user's own
// when the user id is the node name, else a generated one) and stores it.
int scSetPassword(Sess_o *session);
// The expired-password generator of a session that keeps its password in
// the password file: a generated password goes to the server and into the
// file.
int PasswordExpiredGenerate(Sess_o *session);

// Installs the default session-control callbacks in a new session.
void scInstallDefaultCallbacks(Sess_o *session);
