// Opening a session and negotiating it.
#include "session/open_session.h"

#include "options/option_object.h"
#include "session/process_identity.h"
#include "session/session_object.h"
#include "transforms/encrypt_key_migration.h"

int OpenSess(Sess_o *session) {
    if (session == nullptr)
        return 109;
    int rc = session->sessOpen();
    if (rc != 0 || session->callbacks.negotiate == nullptr)
        return rc;
    // The negotiation may read or write the password file; the privileges
    // go down again whatever its result.
    bool raise = session->pswdFI != nullptr;
    if (raise)
        psExtPEnable();
    rc = session->callbacks.negotiate(session);
    if (raise)
        psExtPDisable();
    // The owner of record follows the owner unless the server named one.
    if (rc == 0 && session->sessGetString(39)[0] == '\0')
        session->sessSetString(39, session->sessGetString(8));
    // A key stored the old way moves to the key ring once the process may
    // read the password.
    if (rc == 0 && session->options != nullptr && session->options->migrateencryptkey &&
        psGetpswdA())
        migrateEncryptKey(session);
    return rc;
}
