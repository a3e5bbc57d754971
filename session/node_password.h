// Changing the password on the server: the interactive change behind the
// program's set-password command.
#pragma once

struct Sess_o;

// Return code of a new password that is too long.
constexpr int NEWPSWD_RC_TOO_LONG = 6;
// Passwords have at most this many characters.
constexpr unsigned NEWPSWD_MAX_LENGTH = 63;

// Changes the password of the session's node (or, in user-id mode, of its
// user id) on the server: the old password (null or empty: none) becomes
// the session's, the login callback confirms the change (kind 4), a session
// of the update type sends the new password, and it is stored (in the
// password file when PASSWORDACCESS is GENERATE).  Afterwards the session
// signs on again.  0 or a return code: 6 for a new password of 64 or more
// characters, without contacting the server; 137 when the process may not
// change the password.
int NewPassword(Sess_o *session, char *oldPassword, char *newPassword);
