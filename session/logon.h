// Signing a session on to the server: Logon with its attempts and the
// handling of the server's refusals, the negotiation (identify, set up the
// authentication, sign on, authenticate, set a new password), open
// registration, and log-off.
#pragma once

struct Sess_o;

// Signs the session on: fills its start-up values from the options (asking
// the login callback for what is missing), opens and negotiates, renews an
// expired password, registers an unknown node where the server allows it
// and retries a failed authentication (three attempts at most).  0, or the
// failure with the session logged off.
int Logon(Sess_o *session);
// The default negotiate callback: identify, set up the authentication, sign
// on, authenticate, set a new password; the first failure is returned.
int NegotiateSession(Sess_o *session);
int scIdentifyTheSession(Sess_o *session);
int scSetUpAuthentication(Sess_o *session);
int scSignOnTheSession(Sess_o *session);
// Fills the start-up values from the options and initialises a session that
// is still uninitialised, then opens it without negotiating.
int scInitializeTheSession(Sess_o *session);
// Registers the node with a server of open registration, then signs on.
int OpenRegistration(Sess_o *session);
// Closes the session (sessClose) / terminates it (sessTerminate); 109
// without a session.
int Logoff(Sess_o *session);
int Disconnect(Sess_o *session);
