// Changing the password on the server.
#include "session/node_password.h"

#include <cstring>

#include "messages/trace.h"
#include "session/authenticate.h"
#include "session/logon.h"
#include "session/open_session.h"
#include "session/password_access.h"
#include "session/session_check.h"
#include "session/session_control.h"
#include "session/session_object.h"
#include "verbs/signon_verbs.h"

// Changes a password on the server and then signs the session on again. NewPassword checks
// permission and length, lets scAskNewPassword confirm the change, closes the session and reopens
// it under an update type; sendNewPassword does each opening and sends the verifier. The change
// may take one such round or two, an admin update followed by a node update. Attributes 19, 22, 5
// and 74 of the session are altered on the way, so their earlier values are read before the first
// close and put back or acted on afterwards.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Client types for which NewPassword returns the pending code, when one was set, in place of the
// result of its last step.
bool pendingClient(int clientType) {
    return clientType == ctCLAPI || clientType == ctDIWebClien || clientType == ctDIJavaGUI;
}

void reportChanged(Sess_o *s) {
    scReportStatus(SC_REASON_PSWD_CHANGED);
    if (s->sessGetUint8(16) == 0)
        scReportStatus(SC_REASON_AUTH_OFF);
}

// Opens a session of the current update type and sends the new password;
// the old verifier is the session's password (from the file when it was
// read and wiped again during the sign-on).
int sendNewPassword(Sess_o *s, char *fresh) {
    int rc = OpenSess(s);
    if (rc == 0 && s->password[0] == '\0' && s->callbacks.getPassword != nullptr)
        rc = s->callbacks.getPassword(s);
    // cuUpdVerifier gets a scratch copy, because the caller may send fresh a second time and still
    // has to store it in the session.
    char copy[SC_TEXT_BUFFER];
    scCopyText(copy, fresh, sizeof copy);
    if (rc == 0)
        rc = cuUpdVerifier(s, copy);
    scWipe(copy);
    return rc;
}

} // namespace

int NewPassword(Sess_o *s, char *oldPassword, char *newPassword) {
    if (s == nullptr)
        return SC_RC_BAD_ARG;
    bool userMode = scUserIdMode(s);
    bool authorised = scPswdAuthorized() || scVirtualNode(s);
    uint8_t which = s->sessGetUint8(54);
    // An authorised process passes in both modes; without authorisation only user-id mode with
    // attribute 54 at 2 or 3 goes on.
    if (!authorised && !(userMode && (which == 2 || which == 3))) {
        scReportStatus(SC_REASON_NO_CHANGE);
        return SC_RC_AUTH_FAILED;
    }
    // 63 characters pass and 64 are refused, before the session's password or connection is
    // touched.
    if (newPassword != nullptr && strlen(newPassword) > NEWPSWD_MAX_LENGTH) {
        scReportStatus(SC_REASON_BAD_PSWD);
        return NEWPSWD_RC_TOO_LONG;
    }
    int clientType = scClientType(s);
    if (oldPassword != nullptr && oldPassword[0] != '\0')
        s->sessSetPassword(oldPassword);
    else
        s->sessClearPassword();
    char fresh[SC_TEXT_BUFFER] = {}, name[SC_TEXT_BUFFER] = {}, current[SC_TEXT_BUFFER];
    scCopyText(fresh, newPassword, sizeof fresh);
    scChangeName(s, userMode, name);
    scCopyText(current, s->password, sizeof current);
    int rc = scAskNewPassword(SC_LOGIN_NEW_PSWD, name, current, fresh, userMode);
    scWipe(current);
    uint8_t savedType = s->sessGetUint8(19), savedIdType = s->sessGetUint8(22);
    char savedName[SC_TEXT_BUFFER];
    scCopyText(savedName, s->sessGetString(5), sizeof savedName);
    int pending = 0;
    bool changed = false, wasProxy = false;
    if (rc == 0) {
        // The proxy ends for now with the session; it is begun again after
        // the new sign-on.
        wasProxy = s->sessGetBool(74);
        s->sessSetBool(74, 0);
        s->sessClose();
        uint8_t type = SC_TYPE_NODE_UPDATE;
        bool nodeToo = false;
        // In node mode the saved type decides: below SC_TYPE_ADMIN_CONSOLE it is a node update,
        // otherwise an admin update. In user-id mode attribute 54 decides: 2 gives the admin
        // update alone, 3 adds a node update when the process is authorised, and other values keep
        // the node update.
        if (!userMode)
            type = savedType < SC_TYPE_ADMIN_CONSOLE ? SC_TYPE_NODE_UPDATE : SC_TYPE_ADMIN_UPDATE;
        else if (which == 2 || which == 3) {
            type = SC_TYPE_ADMIN_UPDATE;
            nodeToo = which == 3 && authorised;
        }
        if (s->state == sUninit) {
            s->callbacks.getPassword = GetPassword;
            rc = scFillStartUpAndInit(s);
        }
        if (rc == 0 && type == SC_TYPE_ADMIN_UPDATE) {
            s->sessSetUint8(19, SC_TYPE_ADMIN_UPDATE);
            if (userMode) {
                s->sessSetUint8(22, 1);
                s->sessSetString(5, s->sessGetString(57));
            }
            rc = sendNewPassword(s, fresh);
            // With a node update still to come the new password is not stored yet: the second
            // opening signs on with the old one.
            if (rc == 0 && !nodeToo) {
                s->sessSetPassword(fresh);
                changed = true;
                reportChanged(s);
            }
            s->sessSetUint8(22, savedIdType);
            s->sessSetString(5, savedName);
            if (rc == 0 && nodeToo) {
                s->sessClose();
                type = SC_TYPE_NODE_UPDATE;
            }
        }
        if (rc == 0 && type == SC_TYPE_NODE_UPDATE) {
            s->sessSetUint8(19, SC_TYPE_NODE_UPDATE);
            rc = sendNewPassword(s, fresh);
            if (rc == 0) {
                s->sessSetPassword(fresh);
                // Attribute 17 must be 0 before pswdFCleanUp, which would otherwise wipe the
                // password that Logon needs below. The new password is set first because the
                // clean-up writes s->password to the file.
                s->sessSetBool(17, 0);
                changed = true;
                pswdFIsetWritePswd(s->pswdFI);
                if (pswdFCleanUp(s) == -1 && clientType == ctCLAPI)
                    pending = SC_RC_TRUSTED_AGENT;
                reportChanged(s);
            } else {
                s->sessClearPassword();
                scReportStatus(rc == SC_RC_AUTH_FAILED || rc == NEWPSWD_RC_TOO_LONG
                                   ? SC_REASON_BAD_PSWD
                                   : SC_REASON_CHANGE_FAILED);
                if (pendingClient(clientType) && rc == SC_RC_AUTH_FAILED)
                    pending = SC_RC_AUTH_FAILED;
            }
        }
    }
    scWipe(fresh);
    TRACE(TR_SESSION, "NewPassword: change rc %d\n", rc);
    s->sessClose();
    if (savedType == 0) {
        s->sessTerminate();
    } else {
        // The saved type goes back before Logon, so that the new sign-on does not run as an update
        // session.
        s->sessSetUint8(19, savedType);
        if (changed && rc == 0)
            rc = Logon(s);
        if (changed && rc == 0 && wasProxy)
            rc = scBeginProxy(s, false);
    }
    if (pendingClient(clientType) && pending != 0)
        rc = pending;
    return rc;
}
