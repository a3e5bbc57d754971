// The session key of a signed-on session: the 16-byte key the challenge
// exchange agrees with the server (A of the exchange, zero-padded for a
// cipher with shorter keys).  Attribute 23 says whether it is in force; the
// verbs that carry secrets (VerUpd, SignOnAsAdmin) encipher under it.
//
// The key lives in the session object itself, so it goes with the session:
// it is wiped when replaced or cleared and when the session is freed.  Like
// the session's other fields it is used by one thread at a time (threads
// that share a session take turns through sessLock).
#pragma once

#include <cstdint>

struct Sess_o;

constexpr unsigned SESS_KEY_SIZE = 16;

// Stores the key (SESS_KEY_SIZE bytes) for the session, over any old one.
void sessSetSessKey(Sess_o *session, const uint8_t *key);
// Copies the session's key into key (SESS_KEY_SIZE bytes): 0, or -1 when
// the session has none (key is then zeroed).
int sessGetSessKey(Sess_o *session, uint8_t *key);
// Wipes and forgets the session's key.
void sessClearSessKey(Sess_o *session);
