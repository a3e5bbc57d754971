// The session key, kept in the session object.
#include "session/session_key.h"

#include <cstring>

#include "session/session_object.h"

void sessSetSessKey(Sess_o *session, const uint8_t *key) {
    if (session == nullptr || key == nullptr)
        return;
    // Overwrites the old key in place: no copy of it is left behind.
    memcpy(session->sessKey, key, SESS_KEY_SIZE);
    session->sessKeyHeld = 1;
}

int sessGetSessKey(Sess_o *session, uint8_t *key) {
    if (session == nullptr || !session->sessKeyHeld) {
        memset(key, 0, SESS_KEY_SIZE);
        return -1;
    }
    memcpy(key, session->sessKey, SESS_KEY_SIZE);
    return 0;
}

void sessClearSessKey(Sess_o *session) {
    if (session == nullptr)
        return;
    explicit_bzero(session->sessKey, sizeof session->sessKey);
    session->sessKeyHeld = 0;
}
