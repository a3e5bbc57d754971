// Opening a session for use: the connection, then the session's own
// negotiation (sign-on and authentication) through its negotiate callback.
#pragma once

struct Sess_o;

// Opens the session (sessOpen; a failure is returned) and runs its negotiate
// callback, with the privileges of the password file raised around it when
// the session has password-file information.  0 or the first failure.
int OpenSess(Sess_o *session);
