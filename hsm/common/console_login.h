// The console side of signing on: the login callback of the space-management
// programs (gsLoginCallback, declared in hsm/common/hsm_services.h) with its
// dialogs on standard error, passwords read without echo, and the command
// core that changes the server password.
#pragma once

#include <cstdint>

#include "hsm/common/hsm_services.h"

struct Sess_o;

// Request kinds beyond those of hsm_services.h.
constexpr uint16_t LOGIN_REQ_LOGON = 1;          // the node name
constexpr uint16_t LOGIN_REQ_PSWD_EXPIRED = 2;   // current and new password
constexpr uint16_t LOGIN_REQ_NEW_PASSWORD = 4;   // current (when empty) and new password
constexpr uint16_t LOGIN_REQ_REGISTER = 5;       // password and contact of a new node
constexpr uint16_t LOGIN_REQ_SIGNON_REPORT = 7;  // the server's data after a sign-on
constexpr uint16_t LOGIN_REQ_CONNECTION = 8;     // connection information

// Three attempts at a new password failed.
constexpr int RC_LOGIN_NEW_PSWD_FAILED = -1;

// Room of the confirmation of a new password, of the node name and of the
// contact text, each with the terminator.
constexpr unsigned LOGIN_CONFIRM_SIZE = 65;
constexpr unsigned LOGIN_NODE_SIZE = 64;
constexpr unsigned LOGIN_CONTACT_SIZE = 256;

// The new-password dialog: up to three attempts, each the prompt message,
// the password without echo into buffer (size bytes), message 11346 and the
// confirmation; equal and not empty ends it with 0 (passwordEntered set).
// An empty pair shows message 1051, a mismatch message 11311.  173 when the
// terminal cannot be read, -1 after the third failed attempt (buffer then
// emptied).  The confirmation is wiped before returning.
int hsmReadNewPassword(unsigned promptMessage, char *buffer, uint16_t size);

// 1 once a new password was typed and confirmed at the console in this
// process (a plain password prompt does not count).
int hsmNewPasswordEntered();

// Changes the server password of the node.  With `help` set shows the
// usage (message 9112 when OPTIONFORMAT is SHORT, else 9113) and returns 0.
// Passwords are never taken from the command line: operands are refused
// (message 9114, their text wiped) with 1.  Otherwise the session for the
// default migration server is opened (1 after the failure is reported);
// when the sign-on already had a new password typed, message 11313 and 0;
// else the current and the new password are asked for at the console and
// the change's result is returned.
int QvcMigPasswd(Sess_o *session);
