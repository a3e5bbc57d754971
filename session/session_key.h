// The session key of a signed-on session: the 16-byte key the challenge
// exchange agrees with the server (A of the exchange, zero-padded for a
// cipher with shorter keys).  Attribute 23 says whether it is in force; the
// verbs that carry secrets (VerUpd, SignOnAsAdmin) encipher under it.
//
// The keys are held in a small process-wide table keyed by the session
// under its own mutex, wiped when replaced or cleared.  Whoever ends a
// session's authentication (a failure, a close, the session's deletion)
// clears its key, so that no key outlives its session.
#pragma once

#include <cstdint>

struct Sess_o;

constexpr unsigned SESS_KEY_SIZE = 16;

// Stores the key (SESS_KEY_SIZE bytes) for the session.
void sessSetSessKey(Sess_o *session, const uint8_t *key);
// Copies the session's key into key (SESS_KEY_SIZE bytes): 0, or -1 when
// the session has none (key is then zeroed).
int sessGetSessKey(Sess_o *session, uint8_t *key);
// Wipes and forgets the session's key.
void sessClearSessKey(Sess_o *session);
