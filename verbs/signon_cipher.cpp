// The one cipher step of the sign-on verbs: a secret enciphered under the
// session key with the session's cipher (attribute 79).
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "transforms/crypto.h"
#include "verbs/signon_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_services.h"

static const char trSrcFile[] = __FILE_NAME__;

// Enciphers a secret under the session key with the session's cipher
// (attribute 79).  The one place where the sign-on verbs encipher.  136
// when no session key is in force, the cipher's failure otherwise.
int cuEncipherWithSessKey(Sess_o *session, const uint8_t *in, uint32_t length, uint8_t *out,
                          uint32_t *outLength) {
    uint8_t key[SESS_KEY_SIZE];
    if (session->sessGetUint8(23) != 1 || sessGetSessKey(session, key) != 0) {
        TRACE(TR_SESSION, "No session key in force: the secret is not sent.\n");
        explicit_bzero(key, sizeof key);
        return CU_RC_PROTOCOL;
    }
    int rc = 0;
    Crypto *crypto = new_Crypto(session->sessGetUint8(79), &rc);
    if (crypto == nullptr) {
        explicit_bzero(key, sizeof key);
        return rc != 0 ? rc : CU_RC_NOMEM;
    }
    uint8_t *src = static_cast<uint8_t *>(VUD_MALLOC(length + 1));
    if (src == nullptr) {
        delete_Crypto(crypto);
        explicit_bzero(key, sizeof key);
        return CU_RC_NOMEM;
    }
    memcpy(src, in, length);
    unsigned n = 0;
    rc = crypto->cipherData(CRYPTO_ENCRYPT, key, src, length, out, &n);
    *outLength = n;
    explicit_bzero(src, length);
    VUD_FREE(src);
    delete_Crypto(crypto);
    explicit_bzero(key, sizeof key);
    return rc;
}
