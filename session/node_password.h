// Changing the node password on the server.
#pragma once

struct Sess_o;

// Return code of a new password that is too long.
constexpr int NEWPSWD_RC_TOO_LONG = 6;
// Passwords have at most this many characters.
constexpr unsigned NEWPSWD_MAX_LENGTH = 63;

// Changes the node password on the server (old and new may be null or empty:
// they are then asked for) and stores it.  0 or a return code: 6 for a new
// password of 64 or more characters, without contacting the server; -72
// while the session has no way to reach the server.
int NewPassword(Sess_o *session, char *oldPassword, char *newPassword);
