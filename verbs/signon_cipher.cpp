// The one cipher step of the sign-on verbs.  The ciphers are not part of
// the library yet: every secret is refused.
#include "session/session_object.h"
#include "verbs/signon_verbs.h"
#include "verbs/verb_services.h"

int cuEncipherWithSessKey(Sess_o *, const uint8_t *, uint32_t, uint8_t *, uint32_t *outLength) {
    *outLength = 0;
    return CU_RC_PROTOCOL;
}
