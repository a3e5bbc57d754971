// Signing a session on: Logon, the negotiation and its steps, open
// registration and log-off.
#include "session/logon.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/option_object.h"
#include "session/authenticate.h"
#include "session/open_session.h"
#include "session/password_access.h"
#include "session/password_file.h"
#include "session/password_globals.h"
#include "session/process_identity.h"
#include "session/session_control.h"
#include "session/session_object.h"
#include "session/terminal_prompt.h"
#include "verbs/object_verbs.h"
#include "verbs/session_service_verbs.h"
#include "verbs/signon_verbs.h"

// Takes a session from uninitialised to signed on and recovers from the failures that can be
// mended on the way. Logon drives it: it prepares the session, opens it in up to three attempts
// and picks a recovery by the return code. NegotiateSession holds the fixed order of the steps:
// identify, set up authentication, sign on, authenticate, set the password. The steps pass their
// findings on in session attributes, mainly 19 (the session type), 53 and 57 (the form of sign-on
// and the user id) and 56 (the verdict of the last sign-on). Recoveries that need another session
// type change attribute 19 and put it back afterwards.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

bool localBackupSet(Sess_o *s) {
    return s->options != nullptr && s->options->localbackupset;
}

// Does nothing without password-file data or options; the deletion itself runs under the
// password-file mutex.
void deletePasswordRecord(Sess_o *s) {
    if (s->pswdFI == nullptr || s->options == nullptr)
        return;
    pswdFMutexLock();
    dsDeletePasswordRecord(s->pswdFI, PSWD_TYPE_SERVER, nullptr, s->sessGetString(76),
                           s->options->servername, s->options->passworddir, s->options->dsDir,
                           nullptr, s->pswdFI->path);
    pswdFMutexUnlock();
}

// The interactive change of an expired password (kind 2), then the update
// on a session of the matching update type.
int changeExpiredInteractively(Sess_o *s, int clientType) {
    bool userMode = scUserIdMode(s);
    char name[SC_TEXT_BUFFER] = {}, current[SC_TEXT_BUFFER] = {}, fresh[SC_TEXT_BUFFER] = {};
    if (clientType != ctCLAPI) {
        scChangeName(s, userMode, name);
        scCopyText(current, s->password, sizeof current);
        if (!scPswdAuthorized()) {
            // A process without password authority may go on only in user mode with 2 or 3 here.
            // Attribute 54 overrides 53 unless it is zero: 54 = 0 with 53 = 3 goes on, 54 = 1
            // stops with message 1831.
            uint8_t which = s->sessGetUint8(54) != 0 ? s->sessGetUint8(54) : s->sessGetUint8(53);
            if (!userMode || (which != 2 && which != 3)) {
                nlfprintf(stderr, 1831);
                scWipe(current);
                return SC_RC_AUTH_FAILED;
            }
        }
    }
    // The programming-interface client gets an empty record.
    loginStruct_t empty = {};
    int rc = clientType != ctCLAPI
                 ? scAskNewPassword(SC_LOGIN_PSWD_EXPIRED, name, current, fresh, userMode)
                 : scLoginCallback(SC_LOGIN_PSWD_EXPIRED, &empty);
    scWipe(current);
    if (rc != 0) {
        scWipe(fresh);
        return rc;
    }
    // Attributes 19, 22 and 5 are borrowed for the update session. The name is copied rather than
    // kept as a pointer, because attribute 5 may be set again before it is restored.
    uint8_t savedType = s->sessGetUint8(19), savedIdType = s->sessGetUint8(22);
    char savedName[SC_TEXT_BUFFER];
    scCopyText(savedName, s->sessGetString(5), sizeof savedName);
    uint8_t verdict = s->sessGetUint8(56);
    // In user mode the verdict from scSignOnTheSession says what expired: 2 is the node's
    // password, 3 the user id's, 4 both. The user id's is changed first, as an administrator
    // update under the name in attribute 57. With another verdict no session is opened.
    if (!userMode) {
        s->sessSetUint8(19, savedType < SC_TYPE_ADMIN_CONSOLE ? SC_TYPE_NODE_UPDATE
                                                               : SC_TYPE_ADMIN_UPDATE);
    } else if (verdict == 2) {
        s->sessSetUint8(19, SC_TYPE_NODE_UPDATE);
    } else if (verdict == 3 || verdict == 4) {
        s->sessSetUint8(19, SC_TYPE_ADMIN_UPDATE);
        s->sessSetUint8(22, 1);
        s->sessSetString(5, s->sessGetString(57));
    } else {
        rc = SC_RC_BAD_AUTH_STATE;
    }
    if (rc == 0)
        rc = OpenSess(s);
    if (rc == 0)
        rc = cuUpdVerifier(s, fresh);
    // Verdict 4 needs the new password written twice, on two sessions: above under the user id,
    // here under the saved name as a node update.
    if (rc == 0 && userMode && verdict == 4 && (clientType == ctCLAPI || scPswdAuthorized())) {
        // The user id is the node's name: the node's own password follows.
        s->sessClose();
        s->sessSetUint8(19, SC_TYPE_NODE_UPDATE);
        s->sessSetUint8(22, savedIdType);
        s->sessSetString(5, savedName);
        rc = OpenSess(s);
        if (rc == 0)
            rc = cuUpdVerifier(s, fresh);
    }
    // The session takes the new password only after every update that was due has succeeded.
    if (rc == 0)
        s->sessSetPassword(fresh);
    scWipe(fresh);
    // Reached on success and failure alike, so that the caller opens the session again with its
    // original type and name. The early returns above have not changed these attributes yet.
    s->sessSetUint8(19, savedType);
    s->sessSetUint8(22, savedIdType);
    s->sessSetString(5, savedName);
    return rc;
}

// 52: the password is renewed, then the session opened again.  *retry is
// set when a failed change counts as an attempt.
int renewExpired(Sess_o *s, int clientType, bool *retry) {
    int rc;
    // The automatic change needs password-file data and does not cover verdict 3, where only the
    // user id's password has expired. A callback set on the session replaces the default
    // generator.
    if (s->pswdFI != nullptr && s->sessGetUint8(56) != 3) {
        sessCallback_t generate = s->callbacks.expiredGenerate != nullptr
                                      ? s->callbacks.expiredGenerate
                                      : PasswordExpiredGenerate;
        rc = generate(s);
    } else {
        rc = changeExpiredInteractively(s, clientType);
    }
    if (rc == 0) {
        // The new password takes effect through a fresh open. Its result is final for Logon, since
        // *retry stays false.
        scReportStatus(SC_REASON_PSWD_CHANGED);
        s->sessClose();
        return OpenSess(s);
    }
    // 6 is reported as a bad password too, but only SC_RC_AUTH_FAILED earns another attempt.
    scReportStatus(rc == SC_RC_AUTH_FAILED || rc == 6 ? SC_REASON_BAD_PSWD
                                                      : SC_REASON_CHANGE_FAILED);
    *retry = rc == SC_RC_AUTH_FAILED;
    return rc;
}

// 53: open registration where the server and the program allow it.
int notRegistered(Sess_o *s, int clientType, bool *retry) {
    if (s->sessGetUint8(19) < SC_TYPE_ADMIN_CONSOLE) {
        // 2 means a user id that differs from the node's name; it is dropped so that a later
        // sign-on does not carry it.
        if (s->sessGetBool(55) && s->sessGetUint8(53) == 2)
            s->sessSetString(57, "");
        // Verdict 5 comes from the enhanced sign-on response: the user id is unknown, not the
        // node, so registration of the node is not offered.
        if (s->sessGetUint8(56) == 5)
            return SC_RC_NOT_REGISTERED_USER;
        if (s->sessGetUint8(21) != 1)
            return SC_RC_NOT_REGISTERED;
        if (clientType == ctCLAPI || clientType == ctDICAD || clientType == ctDIWebClien ||
            clientType == ctDIJavaGUI)
            return SC_RC_NOT_REGISTERED;
        return OpenRegistration(s);
    }
    char password[SC_TEXT_BUFFER] = {};
    char contact[SC_CONTACT_BUFFER] = {};
    char node[SC_TEXT_BUFFER];
    scCopyText(node, scNodeName(s), sizeof node);
    int answer = scAskRegistration(node, password, contact);
    scWipe(password);
    if (answer == 0)
        return SC_RC_NOT_REGISTERED;
    s->sessSetString(5, scNodeName(s));
    *retry = true;
    return SC_RC_NOT_REGISTERED;
}

// 137 and 168: what a failed authentication leaves to do.
int authFailed(Sess_o *s, int clientType, bool *retry) {
    // Cleared first, so that the rejected password is not used by the open below or by the next
    // attempt.
    s->sessClearPassword();
    scReportStatus(SC_REASON_AUTH_FAILED);
    // Without password-file data the only remedy is another attempt, which attribute 52 forbids.
    if (s->pswdFI == nullptr) {
        *retry = !s->sessGetBool(52);
        return SC_RC_AUTH_FAILED;
    }
    if (clientType == ctCLAPI) {
        deletePasswordRecord(s);
        s->sessSetUint32(95, 0);
    }
    // The session is opened once more right here instead of through *retry, so this result is the
    // one Logon ends with. A session with schedule-ping data in attribute 71 is left out.
    if (scPswdAuthorized() && s->sessGetVoid(71) == nullptr) {
        int rc = OpenSess(s);
        if (rc == SC_RC_NOT_REGISTERED && s->sessGetUint8(53) == 2)
            s->sessSetString(57, "");
        return rc;
    }
    return SC_RC_AUTH_FAILED;
}

// Returns the same code on every path; what differs is whether Logon tries again. That takes both
// password-file data and password authority, and then the failure is not reported yet.
int agentFailed(Sess_o *s, int clientType, bool *retry) {
    s->sessClearPassword();
    if (s->pswdFI == nullptr) {
        scReportStatus(SC_REASON_TRUSTED_AGENT);
        return SC_RC_TRUSTED_AGENT;
    }
    if (clientType == ctCLAPI)
        deletePasswordRecord(s);
    if (scPswdAuthorized())
        *retry = true;
    else
        scReportStatus(SC_REASON_TRUSTED_AGENT);
    return SC_RC_TRUSTED_AGENT;
}

// The first steps of Logon on an uninitialised session: the sign-on
// dialog where one is due, the password, the start-up values.
int prepare(Sess_o *s, int clientType) {
    clientOptions *o = s->options;
    char password[SC_TEXT_BUFFER] = {};
    // In the excepted case the password stays empty, so the one from the options is not used.
    if (!(s->sessGetUint8(19) == 7 && clientType == ctODBCDriver))
        scCopyText(password, o->password, sizeof password);
    char node[SC_TEXT_BUFFER], user[SC_TEXT_BUFFER] = {};
    scCopyText(node, o->nodename, sizeof node);
    bool userSignOn = s->sessGetBool(55);
    // A session with user sign-on is asked here only for the command-line client, and only when
    // the options name a node and attribute 58 is not set.
    bool ask = !userSignOn ||
               (clientType == ctCLBackup && o->nodename[0] != '\0' && !s->sessGetBool(58));
    if (ask) {
        // The name in attribute 63 takes precedence over the node name of the options.
        if (userSignOn && s->sessGetString(63)[0] != '\0')
            scCopyText(node, s->sessGetString(63), sizeof node);
        int rc = scAskNodeUserPassword(SC_LOGIN_SIGNON, node, user, password, s->loginContext,
                                       scGenerate(s) ? 0 : 1);
        if (rc != 0) {
            scWipe(password);
            return rc;
        }
    }
    // A password the session already has wins over the one from the options or the dialog, and in
    // generate mode neither is taken.
    if (!scGenerate(s) && s->password[0] == '\0' && password[0] != '\0')
        s->sessSetPassword(password);
    scWipe(password);
    return scFillStartUpAndInit(s);
}

} // namespace

int Logoff(Sess_o *s) {
    return s != nullptr ? s->sessClose() : SC_RC_BAD_ARG;
}

int Disconnect(Sess_o *s) {
    return s != nullptr ? s->sessTerminate() : SC_RC_BAD_ARG;
}

int scInitializeTheSession(Sess_o *s) {
    if (s == nullptr)
        return SC_RC_BAD_ARG;
    // The start-up values are filled in only for an uninitialised session; a session past that
    // state goes straight to the open.
    if (s->state == sUninit) {
        int rc = scFillStartUpAndInit(s);
        if (rc != 0)
            return rc;
    }
    return s->sessOpen();
}

int Logon(Sess_o *s) {
    if (s == nullptr || s->options == nullptr)
        return SC_RC_BAD_ARG;
    cliType_t type = ctCLBackup;
    int rc = s->options->optGetClientType(&type);
    if (rc != 0)
        return rc;
    int clientType = type;
    // Only an uninitialised session is prepared, so a later Logon on the same session does not
    // bring up the dialog again.
    if (s->state == sUninit && (rc = prepare(s, clientType)) != 0)
        return rc;
    // A local backup set needs no sign-on to a server, so this counts as success without an open.
    // The exception is the object-set session, which CreateVSSession marks with 2.
    if (localBackupSet(s) && s->sessGetUint8(61) != 2)
        return 0;

    scReportStatus(SC_REASON_SIGNON_START, s->sessGetString(5));
    // Another round follows only when a recovery sets retry; otherwise, or after the third round,
    // the code reached last is the result.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        rc = OpenSess(s);
        // Remembered because a recovery may open or close the session; the disable after the
        // switch has to match this enable whatever happens to pswdFI in between.
        bool raised = s->pswdFI != nullptr;
        if (raised) {
            psExtPEnable();
            TRACE(TR_SESSION, "Logon: attempt %d, rc %d, effective uid %d\n", attempt, rc,
                  static_cast<int>(geteuid()));
        }
        bool retry = false;
        switch (rc) {
        case SC_RC_NODE_LOCKED:
            // The enhanced response reports a locked user id with the same code as a locked node.
            // Verdict 6, set in scSignOnTheSession, tells them apart.
            if (s->sessGetBool(55) && s->sessTestFuncMap(SC_CAP_USERID) &&
                s->sessGetUint8(56) == 6)
                rc = SC_RC_USER_LOCKED;
            break;
        case SC_RC_PSWD_EXPIRED:
            if (clientType != ctODBCDriver)
                rc = renewExpired(s, clientType, &retry);
            break;
        case SC_RC_NOT_REGISTERED:
            rc = notRegistered(s, clientType, &retry);
            break;
        case SC_RC_AUTH_FAILED:
            rc = authFailed(s, clientType, &retry);
            break;
        case SC_RC_TRUSTED_AGENT:
            rc = agentFailed(s, clientType, &retry);
            break;
        case SC_RC_SIGNON_71:
            if (s->sessGetBool(55))
                s->sessSetString(57, "");
            break;
        default:
            break;
        }
        if (raised)
            psExtPDisable();
        if (!retry)
            break;
    }
    if (scCommFailure(rc) && s->sessGetUint8(61) == 1)
        scReportStatus(SC_REASON_AGENT_PATH);
    // OpenRegistration closes the session itself when it fails, so sessClose can be called here on
    // a session that is already closed.
    if (rc != 0) {
        Logoff(s);
        return rc;
    }
    // Attribute 69 silences the report for every client. Otherwise ctCLSpaceMGT is always told,
    // and the others only when attribute 58 is not set, the session is not an object-set session
    // and the client is not ctODBCDriver.
    bool report = !s->sessGetBool(69) &&
                  ((!s->sessGetBool(58) && s->sessGetUint8(61) != 2 &&
                    clientType != ctODBCDriver) ||
                   clientType == ctCLSpaceMGT);
    if (report) {
        nfDate serverDate = {}, lastAccess = {};
        s->sessGetDate(27, &serverDate);
        s->sessGetDate(30, &lastAccess);
        uint16_t level[4];
        s->sessGetServerLevel(&level[0], &level[1], &level[2], &level[3]);
        loginStruct_t login = {};
        // The slots point at locals of this block and at texts of the session, so the callback
        // must copy whatever it wants to keep.
        login.slot[0].i32 = 1;
        login.slot[1].text = const_cast<char *>(s->sessGetString(34));
        login.slot[2].text = const_cast<char *>(s->sessGetString(33));
        login.slot[3].u16 = s->sessGetUint8(20);
        login.slot[4].ptr = &serverDate;
        login.slot[5].ptr = &lastAccess;
        login.slot[6].ptr = level;
        scLoginCallback(SC_LOGIN_SIGNON_OK, &login);
    }
    return 0;
}

int scIdentifyTheSession(Sess_o *s) {
    int rc = cuIdentify(s);
    if (rc != 0) {
        if (TR_SESSION)
            trNlsPrintf(trSrcFile, __LINE__, 20013, "scIdentifyTheSession", rc);
        Logoff(s);
        return rc;
    }
    // A failure in either half of the exchange logs the session off before the code is passed on.
    rc = cuIdentifyResp(s);
    if (rc != 0)
        Logoff(s);
    return rc;
}

int NegotiateSession(Sess_o *s) {
    if (s == nullptr)
        return SC_RC_BAD_ARG;
    int rc = scIdentifyTheSession(s);
    if (rc != 0)
        return rc;
    void *ping = s->sessGetVoid(71);
    if (ping != nullptr && cuProcessSchedPing(s, static_cast<uint8_t *>(ping)) != 0)
        return SC_RC_SCHEDULE_FAILED;
    // A server that turns out to be a storage agent is refused when the session was not set up to
    // go through one (attribute 61 is not 1). The administrative client and a test setting are
    // exempt.
    if (!TEST_ALLOWDIRECTSA.set && s->sessGetUint8(61) != 1 &&
        s->sessTestFuncMap(SC_CAP_AGENT) && !s->sessTestFuncMap(SC_CAP_NOT_AGENT) &&
        cuGetClientType(nullptr) != ctCLAdmin)
        return SC_RC_DIRECT_AGENT;
    // Must come before the sign-on, which reads attribute 53 to decide whether an unknown user id
    // is an error.
    if ((rc = scSetUpAuthentication(s)) != 0)
        return rc;
    if ((rc = scSignOnTheSession(s)) != 0)
        return rc;
    if ((rc = scAuthenticateTheSession(s)) != 0)
        return rc;
    return scSetPassword(s);
}

int scSetUpAuthentication(Sess_o *s) {
    // Without user sign-on the node signs on alone, which is what 1 in attribute 53 stands for.
    if (!s->sessGetBool(55)) {
        s->sessSetUint8(53, 1);
        return 0;
    }
    uint8_t type = s->sessGetUint8(19);
    bool interactive = type == SC_TYPE_BACKUP || type == SC_TYPE_SCHEDULED;
    // False only when passwords are generated and this process may not handle them; then there is
    // no prompt and no user mode.
    bool canUsePassword = !(scGenerate(s) && !scPswdAuthorized());
    bool userMode = canUsePassword && interactive && s->sessTestFuncMap(SC_CAP_USERID);
    if (localBackupSet(s))
        return 0;
    clientOptions *o = s->options;
    char node[SC_TEXT_BUFFER], user[SC_TEXT_BUFFER] = {}, password[SC_TEXT_BUFFER];
    scCopyText(node, o != nullptr ? o->nodename : "", sizeof node);
    if (userMode)
        scCopyText(user, s->sessGetString(57), sizeof user);
    scCopyText(password, s->password, sizeof password);
    uint8_t verdict = s->sessGetUint8(56);
    bool have = password[0] != '\0';
    // A prompt is due in three cases: a password without a node name; no password on a first try
    // with a needed name missing; no password after an earlier verdict, for an interactive type
    // with attribute 54 at zero. A known node outside user mode with no password and no verdict is
    // therefore not asked.
    bool prompt = (have && node[0] == '\0') ||
                  (!have && verdict == 0 && (node[0] == '\0' || (userMode && user[0] == '\0'))) ||
                  (!have && verdict != 0 && interactive && s->sessGetUint8(54) == 0);
    bool canPrompt = psCanPrompt() != 0;
    int clientType = scClientType(s);
    int rc = 0;
    if (canPrompt && prompt && canUsePassword) {
        // The graphical client gets the node name as the proposed user id.
        if (userMode && user[0] == '\0' && clientType == ctGUIBackup)
            scCopyText(user, node, sizeof user);
        uint16_t kind = !userMode                                          ? SC_LOGIN_NODE_ONLY
                        : clientType == ctGUIBackup && node[0] == '\0' ? SC_LOGIN_NODE_USER
                                                                           : SC_LOGIN_NODE_PSWD;
        rc = scAskNodeUserPassword(kind, node, user, password, s->loginContext, userMode ? 1 : 0,
                                   verdict == 0 ? 1 : 0, scGenerate(s) ? 0 : 1);
        if (rc == SC_RC_CANCELLED) {
            scWipe(password);
            return rc;
        }
        // Only a cancel ends the step; after any other result the texts are used as they stand.
        rc = 0;
        // The command-line client may come back from the dialog still without a password, and on a
        // first try it is then asked for that alone.
        if (clientType == ctCLBackup && verdict == 0 && password[0] == '\0') {
            loginStruct_t ask = {};
            ask.slot[0].text = user[0] != '\0' ? user : node;
            ask.slot[1].text = password;
            ask.slot[2].u16 = SC_TEXT_BUFFER;
            ask.slot[3].u32 = s->loginContext;
            ask.slot[4].i32 = userMode ? 1 : 0;
            rc = scLoginCallback(SC_LOGIN_PSWD_PROMPT, &ask);
            // The callback fills a raw buffer, so the terminator is made certain before the text
            // is read.
            password[SC_TEXT_BUFFER - 1] = '\0';
            if (rc != 0) {
                scWipe(password);
                return rc;
            }
        }
    }
    // In generate mode a password is taken over only when a prompt was due and no verdict exists
    // yet.
    if (password[0] != '\0' && (!scGenerate(s) || (prompt && verdict == 0)))
        s->sessSetPassword(password);
    scWipe(password);
    if (!userMode) {
        s->sessSetUint8(53, 1);
    } else {
        if (node[0] == '\0')
            scCopyText(node, user, sizeof node);
        if (!scGenerate(s) || verdict == 0) {
            // Both names are folded before they are stored and compared, so that joe and JOE count
            // as the same name.
            StrUpper7Bit(node);
            StrUpper7Bit(user);
            s->sessSetString(57, user[0] != '\0' ? user : node);
        }
        const char *id = s->sessGetString(57);
        // An empty id gives 1, one equal to the node name 3, any other 2: with node ALPHA, the id
        // ALPHA gives 3 and BETA gives 2.
        s->sessSetUint8(53, id[0] == '\0' ? 1 : strcmp(id, node) == 0 ? 3 : 2);
        if (scGenerate(s) && verdict == 0 && s->sessGetUint8(53) == 3)
            pswdFIsetWritePswd(s->pswdFI);
    }
    // A name entered at the prompt goes back into the options, where later sessions on the same
    // options find it.
    if (o != nullptr && strcmp(o->nodename, node) != 0)
        scCopyText(o->nodename, node, sizeof o->nodename);
    // An update session keeps the name its caller put in attribute 5, which may be a user id; only
    // an empty one is filled in.
    if (type == SC_TYPE_ADMIN_UPDATE || type == SC_TYPE_NODE_UPDATE) {
        if (s->sessGetString(5)[0] == '\0')
            s->sessSetString(5, node);
    } else if (canPrompt && canUsePassword) {
        s->sessSetString(5, node);
    }
    return 0;
}

int scSignOnTheSession(Sess_o *s) {
    if (!s->sessTestFuncMap(5))
        s->sessSetBool(40, 0);
    pswdFAddserverName(s);
    int rc = cuSignOn(s);
    if (rc != 0) {
        if (TR_SESSION)
            trNlsPrintf(trSrcFile, __LINE__, 20015, "scSignOnTheSession", rc);
        Logoff(s);
        return rc;
    }
    int e = 0;
    if (s->sessGetUint8(22) == 2 && s->sessTestFuncMap(SC_CAP_ENHANCED_SIGNON)) {
        rc = cuSignOnEnhanced(s);
        if (rc != 0) {
            if (TR_SESSION)
                trNlsPrintf(trSrcFile, __LINE__, 20015, "scSignOnTheSession", rc);
            Logoff(s);
            return rc;
        }
        // Kept apart from the plain response, which still has to be read. Only a failure of the
        // exchange itself returns before that.
        e = cuSignOnEResp(s);
        if (s->sessGetBool(55) && s->sessTestFuncMap(SC_CAP_USERID)) {
            // When the user id is just the node's name, an unknown id is no error: it is dropped
            // and the node signs on alone.
            if (s->sessGetUint8(53) == 3 && (e == SC_RC_NOT_REGISTERED || e == SC_RC_SIGNON_71)) {
                s->sessSetString(57, "");
                e = 0;
            } else if (e == SC_RC_NOT_REGISTERED) {
                s->sessSetUint8(56, 5);
            } else if (e == SC_RC_NODE_LOCKED) {
                s->sessSetUint8(56, 6);
            } else if (e == SC_RC_SIGNON_71) {
                s->sessSetUint8(56, 7);
            } else if (e == SC_RC_PSWD_EXPIRED) {
                s->sessSetUint8(56, 3);
            }
        }
        if (scCommFailure(e) || e == -50 || e == SC_RC_PROTOCOL || e == 102) {
            if (TR_SESSION)
                trNlsPrintf(trSrcFile, __LINE__, 20016, "scSignOnTheSession", e);
            s->sessSetUint8(31, 1);
            Logoff(s);
            return e;
        }
    }
    int r = cuSignOnResp(s);
    if (r == SC_RC_PSWD_EXPIRED) {
        s->sessSetUint32(95, 0);
        // Replaces the 3 that an expired user id left above: 4 when both responses report an
        // expired password, 2 when only the plain one does.
        s->sessSetUint8(56, e == SC_RC_PSWD_EXPIRED ? 4 : 2);
    }
    // The plain response takes precedence. If it is 0 and the enhanced one reported an expired
    // password, that code is returned with verdict 3.
    if (r == 0)
        r = e;
    if (r != 0) {
        if (TR_SESSION)
            trNlsPrintf(trSrcFile, __LINE__, 20016, "scSignOnTheSession", r);
        // The one failure after the plain response that leaves the session open.
        if (r == SC_RC_PSWD_EXPIRED && s->sessTestFuncMap(SC_CAP_KEEP_EXPIRED) &&
            s->sessGetUint8(4) == 2)
            return r;
        s->sessSetUint8(31, 1);
        Logoff(s);
    }
    return r;
}

int OpenRegistration(Sess_o *s) {
    if (!scPswdAuthorized()) {
        scReportStatus(SC_REASON_NO_REGISTER);
        return SC_RC_NOT_REGISTERED;
    }
    char node[SC_TEXT_BUFFER], password[SC_TEXT_BUFFER] = {};
    char contact[SC_CONTACT_BUFFER] = {};
    scCopyText(node, scNodeName(s), sizeof node);
    int rc = scAskRegistration(node, password, contact);
    // Unlike the later failures, which only close the session, this one terminates it as well.
    if (rc != 0) {
        scWipe(password);
        s->sessClose();
        s->sessTerminate();
        return rc;
    }
    s->sessSetPassword(password);
    scWipe(password);
    uint8_t savedType = s->sessGetUint8(19);
    // Holds for this one open; the saved type is restored whatever the outcome, so the second open
    // below is an ordinary sign-on.
    s->sessSetUint8(19, SC_TYPE_OPEN_REG);
    rc = OpenSess(s);
    if (rc == 0) {
        char verifier[SC_TEXT_BUFFER];
        scCopyText(verifier, s->password, sizeof verifier);
        rc = cuOpenReg(s, verifier, contact);
        scWipe(verifier);
    }
    s->sessSetUint8(19, savedType);
    if (rc == 0) {
        s->sessSetUint16(59, 0);
        // The registering session has done its work; the node now signs on anew under the original
        // type.
        s->sessClose();
        pswdFIsetWritePswd(s->pswdFI);
        pswdFCleanUp(s);
        rc = OpenSess(s);
        if (rc == 0)
            return 0;
    }
    // Also reached when the node was registered but the second open failed, so this report does
    // not prove that the server refused the registration.
    scReportStatus(SC_REASON_REGISTER_FAILED);
    s->sessClose();
    return rc;
}
