// The administrative sign-on of a session: one verb and its response.
#include "messages/trace.h"
#include "session/session_object.h"
#include "verbs/signon_verbs.h"

// Signs an administrator on over a session: 0 comes back only when both the send and the read of
// the answer succeeded.
static const char trSrcFile[] = __FILE_NAME__;

int scSignOnAsAdmin(Sess_o *session, char *admin, char *password, uint16_t sendToken) {
    int rc = cuSignOnAsAdmin(session, admin, password, sendToken);
    // Going on would wait for an answer to a verb that may never have gone out.
    if (rc != 0) {
        TRACE(TR_SESSION, "scSignOnAsAdmin: Error %d sending SignOnAsAdmin verb to server\n", rc);
        return rc;
    }
    rc = cuSignOnAsAdminResp(session);
    if (rc != 0)
        TRACE(TR_SESSION,
              "scSignOnAsAdmin: Error %d receiving SignOnAsAdminResp verb from server\n", rc);
    return rc;
}
