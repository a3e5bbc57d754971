// The session checks: before an operation, on the LAN-free path, after a
// lost connection, and for a new sign-on.
#include "session/session_check.h"

#include <cstring>

#include "foundation/dates.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "fileio/date_text.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_clone.h"
#include "options/option_object.h"
#include "options/policy.h"
#include "options/server_options.h"
#include "platform/threads.h"
#include "restore/incl_excl.h"
#include "session/logon.h"
#include "session/open_session.h"
#include "session/password_access.h"
#include "session/session_control.h"
#include "session/server_prompted.h"
#include "session/session_object.h"
#include "verbs/auth_verbs.h"
#include "verbs/session_service_verbs.h"
#include "verbs/signon_verbs.h"
#include "verbs/verb_services.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// A COMMRESTARTDURATION of this value means no time limit; timeRemains then ignores the timer.
constexpr int FOREVER = 9999;
// Values of session field 61: straight to the server, through the storage agent, or on an object
// set, for which CheckSession skips the proxy check and the policy query.
constexpr uint8_t MODE_DIRECT = 0, MODE_LAN_FREE = 1, MODE_OBJECT_SET = 2;
constexpr uint16_t METHOD_IN_PROCESS = 5;

void logMessage(unsigned number, const char *insert = "") {
    char *text = nullptr;
    nlLogMessage(&text, number, insert != nullptr ? insert : "");
    if (text != nullptr)
        VUD_FREE(text);
}

bool lanFreeEnabled(Sess_o *s) {
    return s->options != nullptr && s->options->enablelanfree;
}

// The session without its connection: a dead link gets no SignOff.
void dropConnection(Sess_o *s) {
    if (s->state == sOpened || s->state == sSignedOn) {
        s->sessSetUint8(31, 1);
        s->sessClose();
    }
}

// From the storage agent to the server itself: close, terminate, direct
// mode with the method of the options, and initialised again.
int toDirectPath(Sess_o *s) {
    s->sessClose();
    s->sessTerminate();
    s->sessSetUint8(61, MODE_DIRECT);
    s->sessSetUint16(26, static_cast<uint16_t>(s->options->commmethod));
    return scFillStartUpAndInit(s);
}

// Event 14048 tells the server that the LAN-free path was given up, 14049 that it is back. Field
// 88 remembers that 14048 has gone out, so callers test it first and a lasting outage is reported
// once.
void sendPathEvent(Sess_o *s, int event) {
    cuLogEvent(CU_EVENT_TO_SERVER, s, event, s->sessGetString(5));
}

void reportAsNode(const char *name, int rc) {
    loginStruct_t login = {};
    login.slot[0].text = const_cast<char *>(name);
    login.slot[1].i32 = rc;
    scLoginCallback(SC_LOGIN_AS_NODE, &login);
}

// Ends the proxy in force: ProxyNodeEnd, the options back from the shadow
// copy, the session on its own node again, and the server's answer.
int endProxy(Sess_o *s) {
    int rc = cuProxyNodeEnd(s);
    if (rc == 0) {
        if (s->shadowOptions != nullptr) {
            rc = ouResetOptions(s->options, s->shadowOptions);
            ouDeleteShadowOpts(s->shadowOptions);
        }
        s->sessSetBool(74, 0);
        s->sessSetString(38, s->sessGetString(5));
        // The answer is read even when restoring the options failed, because it would otherwise
        // stay on the connection and be taken for the reply to the next request. The earlier error
        // still wins over the answer's code.
        int resp = cuGetProxyNodeOpResp(s);
        if (rc == 0)
            rc = resp;
    }
    if (rc != 0)
        TRACE(TR_SESSION | TR_PROXY, "ProxyNodeEnd returned %d.\n", rc);
    else if (!s->sessGetBool(58) && s->sessGetString(75)[0] == '\0')
        reportAsNode(s->sessGetString(5), 0);
    return rc;
}

// The proxy (as-node) check of an open session: the server's support, no
// proxy on a cluster node, a proxy in force ended, the as-node's begun.
int proxyCheck(Sess_o *s) {
    if (!s->sessTestFuncMap(SC_CAP_PROXY)) {
        int rc = s->sessFuncMapReasonRCToRC(s->sessGetUint8(86), SC_CAP_PROXY);
        reportAsNode(s->sessGetString(5), rc);
        if (rc != 0)
            return rc;
    }
    if (s->options != nullptr && s->options->clusternode)
        return SC_RC_PROXY_ON_CLUSTER;
    // A proxy in force is ended even when the same as-node follows, so the begin below starts from
    // the node's own options.
    if (s->sessGetBool(74)) {
        int rc = endProxy(s);
        if (rc != 0)
            return rc;
    }
    // An empty as-node name means the session is to run as its own node, so ending the old proxy
    // was all there was to do.
    if (s->sessGetString(75)[0] == '\0') {
        s->sessSetBool(73, 0);
        return 0;
    }
    int rc = scBeginProxy(s, false);
    if (rc != 0)
        return rc;
    if (!s->sessGetBool(58))
        reportAsNode(s->sessGetString(75), 0);
    // A shadow copy left from a proxy that a lost connection ended holds
    // the node's own options: they come back before the fresh copy.
    if (s->shadowOptions != nullptr) {
        rc = ouResetOptions(s->options, s->shadowOptions);
        ouDeleteShadowOpts(s->shadowOptions);
    }
    if (rc == 0)
        rc = ouCloneOptions(s->options, s->shadowOptions);
    if (rc != 0) {
        ouDeleteShadowOpts(s->shadowOptions);
        return rc;
    }
    s->sessSetBool(73, 0);
    return 0;
}

// The time left as "hh:mm:ss" with the locale's separator.
void timeLeft(unsigned seconds, char *text) {
    nfDate d = {};
    d.hour = static_cast<unsigned char>(seconds / 3600 % 100);
    d.minute = static_cast<unsigned char>(seconds / 60 % 60);
    d.second = static_cast<unsigned char>(seconds % 60);
    dateNfTimeToString(&d, text);
}

// One interval of waiting, with step 2 once a second.  140, or what the
// callback answered instead.
int waitInterval(Sess_o *s, sessReopenCallback_t callback, void *data, char *text) {
    unsigned interval = static_cast<unsigned>(s->options->commrestartinterval);
    for (unsigned left = interval; left > 0; --left) {
        timeLeft(left, text);
        int r = callback(s, REOPEN_STEP_WAIT, data, text);
        if (r != REOPEN_GO_ON)
            return r;
        psThreadDelay(1000);
    }
    return REOPEN_GO_ON;
}

// Whether the retries may go on after a communication failure.
bool timeRemains(Sess_o *s, void *timer) {
    return s->options->commrestartduration == FOREVER || dsTimeRemaining(timer) > 0;
}

// The start of both retry loops: 500 when reopening is off or the server
// opens the connections, else step 1's answer (140 to go on).
int startRetries(Sess_o *s, sessReopenCallback_t callback, void *data, char *text) {
    if (s->options == nullptr || s->options->commrestartduration == 0 || sessServerPrompted() ||
        callback == nullptr)
        return SC_RC_REOPEN_OFF;
    int r = callback(s, REOPEN_STEP_START, data, text);
    if (r == REOPEN_GO_ON)
        logMessage(1809);
    return r;
}

// A reopened session whose password expired meanwhile: step 3, closed, 69.
bool expiredOnReopen(Sess_o *s, sessReopenCallback_t callback, void *data, char *text) {
    if (!s->sessGetBool(45))
        return false;
    s->sessSetBool(45, 0);
    callback(s, REOPEN_STEP_EXPIRED, data, text);
    s->sessClose();
    return true;
}

} // namespace

// Two steps on the wire: the begin request, then the server's answer to it. Field 74 is set only
// after both succeed, so a refused proxy is never taken as in force. The reopen flag changes
// nothing but the trace text.
int scBeginProxy(Sess_o *s, bool reopen) {
    const char *asNode = s->sessGetString(75);
    int rc = cuProxyNodeBegin(s, asNode);
    if (rc != 0) {
        if (reopen)
            TRACE(TR_SESSION | TR_PROXY, "Reopen failed, ProxyNodeBegin returned %d.\n", rc);
        else
            TRACE(TR_SESSION | TR_PROXY, "ProxyBegin failed.  Returned %d.\n", rc);
        return rc;
    }
    rc = cuGetProxyNodeOpResp(s);
    if (rc != 0) {
        if (reopen)
            TRACE(TR_SESSION | TR_PROXY, "Reopen failed, ProxyNodeResponse returned %d.\n", rc);
        else
            TRACE(TR_SESSION | TR_PROXY, "ProxyResponse failed.  Returned %d.\n", rc);
        return rc;
    }
    s->sessSetBool(74, 1);
    TRACE(TR_SESSION | TR_PROXY,
          "Proxy success:\nProxyState:    %s \nNode:     %s \nFromNode: %s \nAsNode:   %s\n",
          "TRUE", s->sessGetString(76), s->sessGetString(38), s->sessGetString(75));
    return 0;
}

// The state alone cannot reveal a dropped link, so a ping is exchanged under the session lock. The
// lock is not waited for: when it cannot be had at once the answer is false without a ping.
bool IsConnected(Sess_o *s) {
    if (s == nullptr || s->state != sSignedOn)
        return false;
    if (s->sessLock(TRYLOCK) != 0)
        return false;
    int rc = cuPing(s);
    s->sessLock(FREELOCK);
    return rc == 0;
}

// The steps build on one another: a live signed-on session, then the proxy, then the data loaded
// from the server. A connected session skips the sign-on but still passes through the later steps.
int CheckSession(Sess_o *s, sessLoadPolicy_t loadPolicy) {
    if (s == nullptr || s->options == nullptr)
        return SC_RC_BAD_ARG;
    clientOptions *o = s->options;
    if (!IsConnected(s)) {
        // The proxy ended with the old connection. Its flag is saved here and turned into a
        // request in field 73 below, even when the sign-on fails, so that a later check begins the
        // proxy again.
        bool wasProxy = s->sessGetBool(74);
        s->sessSetBool(74, 0);
        dropConnection(s);
        int rc = Logon(s);
        // Only a communication failure on the LAN-free path leads to the direct path; a refused
        // sign-on would be refused there as well. Warning 9201 is logged and recorded as the
        // global return code even if the direct sign-on then succeeds.
        if (rc != 0 && scCommFailure(rc) && s->sessGetUint8(61) == MODE_LAN_FREE) {
            logMessage(9201);
            GlobalRC::Instance()->set(9201);
            s->sessClose();
            s->sessTerminate();
            s->sessSetUint8(61, MODE_DIRECT);
            s->sessSetUint16(26, static_cast<uint16_t>(o->commmethod));
            rc = Logon(s);
            if (rc == 0) {
                if (!s->sessGetBool(88))
                    sendPathEvent(s, 14048);
                s->sessSetBool(88, 1);
            }
        }
        if (wasProxy)
            s->sessSetBool(73, 1);
        if (rc != 0)
            return rc;
    }
    // On an object set, or without a request, the else branch merely clears field 73.
    if (s->sessGetBool(73) && s->sessGetUint8(61) != MODE_OBJECT_SET) {
        int rc = proxyCheck(s);
        // A session that could not become the as-node is ended, so that no later work runs under
        // the wrong node. The request is dropped too, and the next call will not repeat the
        // attempt by itself.
        if (rc != 0) {
            s->sessSetBool(73, 0);
            s->sessClose();
            s->sessTerminate();
            char *text = nullptr;
            nlLogMessage(&text, 1662, s->sessGetString(5), s->sessGetString(75));
            if (text != nullptr)
                VUD_FREE(text);
            return rc;
        }
    } else {
        s->sessSetBool(73, 0);
    }
    if (o->clientview == 1 && !s->sessTestFuncMap(36) && !s->sessTestFuncMap(39))
        logMessage(1930);
    // With a local backup set the check ends here, before the option, policy and deduplication
    // queries.
    if (o->localbackupset)
        return 0;
    if (loadPolicy == SESS_LOAD_POLICY && s->sessGetUint8(19) < SC_TYPE_ADMIN_CONSOLE &&
        s->sessTestFuncMap(SC_CAP_ENHANCED_SIGNON)) {
        // Entries that came from the server are freed before the query asks for them again; those
        // from other sources stay. Result 2 is not treated as an error. Any other failure logs the
        // session off instead of leaving it with half its rules.
        inclExclObj::TypeFreeInExList(o->inclExcl, IE_SOURCE_MASK_SERVER, -1);
        int rc = optSendQuery(s);
        if (rc != 0 && rc != 2) {
            Logoff(s);
            return rc;
        }
    }
    // This follows the proxy check because endProxy rewrites string 38, the node name the query
    // uses.
    if (loadPolicy == SESS_LOAD_POLICY && s->sessGetUint8(61) != MODE_OBJECT_SET &&
        s->policy != nullptr) {
        int rc = s->policy->psqSendQuery(s->policy, s, s->sessGetString(38));
        if (rc != 0) {
            Logoff(s);
            return rc;
        }
    }
    int clientType = scClientType(s);
    // A value of 0 in field 98 marks the parameters as not yet known, so once a non-zero value is
    // held later checks skip the exchange.
    if (o->deduplication && s->sessTestFuncMap(SC_CAP_DEDUP_PARMS) && s->sessGetUint64(98) == 0 &&
        clientType != ctCLAdmin && clientType != ctODBCDriver) {
        int rc = cuSendDedupParmsQry(s);
        if (rc == 0)
            rc = cuGetDedupParmsQryResp(s);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A parent session on the direct path with LAN-free enabled is moved back to the LAN-free path and
// checked. Other sessions return 0 unless force is set. With force, a LAN-free parent goes through
// the check with the path events below, and the rest get a plain CheckSession.
int CheckAndSwitchSession(Sess_o *s, sessLoadPolicy_t loadPolicy, int force) {
    if (s == nullptr || s->options == nullptr)
        return SC_RC_BAD_ARG;
    bool enabled = lanFreeEnabled(s), twin = s->sessGetBool(58);
    uint8_t mode = s->sessGetUint8(61);
    TRACE(TR_SESSION,
          "Entering CheckAndSwitchSession() for session %p: enableLANFree is %s, session mode is "
          "%d, forceCheckSession is %s, session is %s.\n",
          static_cast<void *>(s), enabled ? "TRUE" : "FALSE", mode, force ? "TRUE" : "FALSE",
          twin ? "child" : "parent");
    if (!enabled || mode != MODE_DIRECT || twin) {
        if (!force)
            return 0;
        if (!(enabled && mode == MODE_LAN_FREE && !twin))
            return CheckSession(s, loadPolicy);
    } else {
        TRACE(TR_SESSION, "CheckAndSwitchSession(): Re-trying LAN-Free path\n");
        if (s->state == sSignedOn)
            s->sessClose();
        s->sessSetUint16(59, 0);
        s->sessClose();
        // Terminating makes the following sign-on start from the mode and method set here;
        // changing them on a live session would leave it on its old connection.
        s->sessTerminate();
        s->sessSetUint8(61, MODE_LAN_FREE);
        s->sessSetUint16(26, METHOD_IN_PROCESS);
    }
    int r = CheckSession(s, loadPolicy);
    if (r == 0) {
        // Direct mode after success means CheckSession itself fell back. It has then usually sent
        // 14048 and set field 88 already, and the test of that field prevents a second event.
        if (s->sessGetUint8(61) == MODE_DIRECT) {
            TRACE(TR_SESSION, "CheckAndSwitchSession: LAN-Free path failed.\n");
            if (!s->sessGetBool(88))
                sendPathEvent(s, 14048);
            s->sessSetBool(88, 1);
        } else if (s->sessGetBool(88)) {
            TRACE(TR_SESSION, "CheckAndSwitchSession(): Re-established LAN-Free connection\n");
            sendPathEvent(s, 14049);
            s->sessSetBool(88, 0);
        }
    }
    return r;
}

// Reopens through OpenSess, not through CheckSession, so no options or policy are loaded. Each
// round waits one interval before it tries, including the first. Success, an error that is not a
// communication failure, a callback answer other than 140, or the end of the time stops the loop.
int ReopenSess(Sess_o *s, sessReopenCallback_t callback, void *data) {
    if (s == nullptr)
        return SC_RC_BAD_ARG;
    char text[64] = {};
    int rc = startRetries(s, callback, data, text);
    if (rc != REOPEN_GO_ON)
        return rc;
    clientOptions *o = s->options;
    // Policy queries stay off while the connection is down; every path out of the loop passes the
    // matching enable below.
    if (s->policy != nullptr)
        s->policy->psqDisableQuery(s->policy);
    void *timer = dsCreateTimer();
    dsStartTimer(timer, static_cast<unsigned>(o->commrestartduration) * 60);
    bool wasProxy = s->sessGetBool(74);
    // Only the flag is cleared. The shadow options are left alone, so after the proxy is begun
    // again endProxy can still restore the node's own options.
    s->sessSetBool(74, 0);
    dropConnection(s);
    for (;;) {
        rc = waitInterval(s, callback, data, text);
        if (rc != REOPEN_GO_ON)
            break;
        rc = s->state == sUninit ? scFillStartUpAndInit(s) : 0;
        if (rc == 0)
            rc = OpenSess(s);
        if (rc == 0) {
            if (expiredOnReopen(s, callback, data, text)) {
                rc = SC_RC_PSWD_KEPT_OPEN;
                break;
            }
            // The new connection knows nothing of the old proxy. It must be in force before
            // afterReopen runs, and a failure of either counts as a failed attempt although the
            // session did open.
            if (wasProxy)
                rc = scBeginProxy(s, true);
            if (rc == 0 && s->sessGetUint8(19) == SC_TYPE_SCHEDULED &&
                s->callbacks.afterReopen != nullptr)
                rc = s->callbacks.afterReopen(s);
        }
        if (rc == 0) {
            s->sessSetUint32(46, s->sessGetUint32(46) + 1);
            break;
        }
        if (!scCommFailure(rc))
            break;
        // The duration is in minutes: 60 gives a timer of 3600 seconds. When a LAN-free session
        // has used that up, it is switched to the direct path and gets a full new period, so the
        // whole wait can reach about twice the duration.
        if (timeRemains(s, timer))
            continue;
        if (s->sessGetUint8(61) != MODE_LAN_FREE)
            break;
        TRACE(TR_SESSION, "Error connecting through VS; Trying direct connection.\n");
        if ((rc = toDirectPath(s)) != 0)
            break;
        dsStartTimer(timer, static_cast<unsigned>(o->commrestartduration) * 60);
    }
    dsStopTimer(timer);
    dsDestroyTimer(timer);
    if (s->policy != nullptr)
        s->policy->psqEnableQuery(s->policy);
    if (rc == 0) {
        callback(s, REOPEN_STEP_REOPENED, data, text);
        logMessage(1810);
        return 0;
    }
    callback(s, REOPEN_STEP_GIVEN_UP, data, text);
    logMessage(1811);
    // A negative code is turned into SC_RC_REOPEN_OFF, so callers get no negative result from the
    // retry loop; positive codes pass unchanged.
    return rc >= 0 ? rc : SC_RC_REOPEN_OFF;
}

// Retries with CheckSession, so each attempt includes its fallback to the direct path and its
// proxy check. The policy argument is ignored and no policy is loaded.
int CheckSession2(Sess_o *s, sessLoadPolicy_t, sessReopenCallback_t callback, void *data) {
    if (s == nullptr)
        return 0;
    int r = CheckSession(s, SESS_NO_POLICY);
    TRACE(TR_SESSION, "CheckSession2(): EXITING with RC: <%d>\n", r);
    // Only a negative result starts the retries; 0 and positive codes go back as they are.
    if (r >= 0)
        return r;
    char text[64] = {};
    int prompted = sessServerPrompted();
    if (s->options == nullptr || s->options->commrestartduration == 0 || prompted) {
        TRACE(TR_SESSION, "CheckSession2(): COMMRESTART: <%d> IsPersistent: <%d>\n",
              s->options != nullptr ? s->options->commrestartduration : 0, prompted);
        return SC_RC_REOPEN_OFF;
    }
    int rc = startRetries(s, callback, data, text);
    if (rc != REOPEN_GO_ON)
        return rc;
    void *timer = dsCreateTimer();
    dsStartTimer(timer, static_cast<unsigned>(s->options->commrestartduration) * 60);
    for (;;) {
        rc = waitInterval(s, callback, data, text);
        // When the callback stops the wait, its answer is returned directly, with neither the
        // given-up step nor message 1811.
        if (rc != REOPEN_GO_ON) {
            dsDestroyTimer(timer);
            return rc;
        }
        r = CheckSession(s, SESS_NO_POLICY);
        TRACE(TR_SESSION, "Returning from CheckSession() rc:<%d>\n", r);
        if (r == 0) {
            dsDestroyTimer(timer);
            if (expiredOnReopen(s, callback, data, text))
                return SC_RC_PSWD_KEPT_OPEN;
            s->sessSetUint32(46, s->sessGetUint32(46) + 1);
            callback(s, REOPEN_STEP_REOPENED, data, text);
            logMessage(1810);
            return 0;
        }
        // An error that waiting cannot cure ends the loop at once, whatever time is left.
        if (!scCommFailure(r) || !timeRemains(s, timer))
            break;
    }
    dsDestroyTimer(timer);
    callback(s, REOPEN_STEP_GIVEN_UP, data, text);
    logMessage(1811);
    if (scCommFailure(r) || r == SC_RC_REOPEN_OFF)
        return SC_RC_REOPEN_OFF;
    return r;
}

// Asks for a new node, user and password and signs on with them. The old identity is saved first
// and put back if the sign-on fails; the connection itself stays closed then.
int LogonNewSession(Sess_o *s) {
    if (s == nullptr || s->options == nullptr)
        return SC_RC_BAD_ARG;
    clientOptions *o = s->options;
    if (scGenerate(s) && !scPswdAuthorized()) {
        // The change is refused: say so, and never report it as done.
        scReportStatus(SC_REASON_NO_CHANGE);
        return SC_RC_AUTH_FAILED;
    }
    if (!s->sessTestFuncMap(SC_CAP_USERID))
        return SC_RC_NO_FUNCTION;
    char savedNode[SC_TEXT_BUFFER], savedUser[SC_TEXT_BUFFER], savedPassword[SC_TEXT_BUFFER];
    // These must be copies, because the setters below replace the very texts being saved.
    scCopyText(savedNode, o->nodename, sizeof savedNode);
    scCopyText(savedUser, s->sessGetString(57), sizeof savedUser);
    scCopyText(savedPassword, s->password, sizeof savedPassword);
    int32_t savedAccess = o->passwordaccess, savedVirtual = o->virtualNodeSet;
    pswdFileInfo *savedFI = s->pswdFI;
    char node[SC_TEXT_BUFFER] = {}, user[SC_TEXT_BUFFER] = {}, password[SC_TEXT_BUFFER] = {};
    if (scClientType(s) == ctGUIBackup) {
        scCopyText(node, savedNode, sizeof node);
        scCopyText(user, savedUser[0] != '\0' ? savedUser : savedNode, sizeof user);
    }
    int rc = scAskNodeUserPassword(SC_LOGIN_NODE_USER, node, user, password, s->loginContext, 1,
                                   0, 1);
    if (rc == 0 && node[0] == '\0')
        rc = SC_RC_NO_NODE;
    if (rc == 0) {
        // The open connection belongs to the old node, so it is closed before the identity
        // changes. A cancelled or failed prompt leaves it untouched.
        s->sessClose();
        if (user[0] == '\0')
            scCopyText(user, node, sizeof user);
        s->sessSetPassword(password);
        StrUpper7Bit(node);
        StrUpper7Bit(user);
        s->sessSetString(57, user);
        scCopyText(o->nodename, node, sizeof o->nodename);
        // The session is initialised already: its node follows NODENAME.
        s->sessSetString(5, node);
        // The node key in the password-file information is built from the node name, so a new node
        // needs new information. It is made after the name has been set; if that fails, the old
        // information returns.
        if (scGenerate(s)) {
            s->pswdFI = nullptr;
            if (sessNewpswdFI(s) != 0)
                s->pswdFI = savedFI;
        }
        // The comparison uses the upper-cased name: typing "alpha" when the node is "ALPHA" is no
        // change and leaves virtualNodeSet as it was.
        if (strcmp(node, savedNode) != 0)
            o->virtualNodeSet = 1;
        rc = Logon(s);
        if (rc != 0) {
            s->sessSetString(57, savedUser);
            scCopyText(o->nodename, savedNode, sizeof o->nodename);
            s->sessSetString(5, savedNode);
            s->sessSetPassword(savedPassword);
            // No line here changes passwordaccess; restoring it undoes a change made during the
            // sign-on.
            o->passwordaccess = savedAccess;
            o->virtualNodeSet = savedVirtual;
            s->pswdFI = savedFI;
        }
    }
    // Nothing returns between the filling of these buffers and this point, so the clear-text
    // passwords leave the stack on success and failure alike.
    scWipe(node);
    scWipe(password);
    scWipe(savedPassword);
    return rc;
}
