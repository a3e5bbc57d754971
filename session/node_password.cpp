// Changing the node password on the server.
#include "session/node_password.h"

#include <cstring>

#include "messages/trace.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

int NewPassword(Sess_o *session, char *, char *newPassword) {
    if (newPassword != nullptr && strlen(newPassword) > NEWPSWD_MAX_LENGTH)
        return NEWPSWD_RC_TOO_LONG;
    // The password-update exchange with the server is not part of this
    // session layer yet.
    TRACE(TR_SESSION, "NewPassword: session %p cannot reach the server\n",
          static_cast<void *>(session));
    return SESS_RC_NO_CONNECTION;
}
