// Shared pieces of session control (logon, authentication, session checks):
// the login callback session control calls, the session attributes it
// reads and writes by number, and small questions about the process and the
// options that every step asks.
#pragma once

#include <cstdint>

#include "hsm/common/hsm_services.h"

struct Sess_o;

// The login callback session control calls: the program's gsLoginCallback
// unless another one is installed (a program with dialogs of its own, or a
// test that plays the person at the console).  Null restores
// gsLoginCallback.  Installed before sessions run; not changed while they do.
typedef int (*scLoginCallback_t)(uint16_t request, loginStruct_t *login);
void scSetLoginCallback(scLoginCallback_t callback);
int scLoginCallback(uint16_t request, loginStruct_t *login);

// Request kinds of the login callback.
constexpr uint16_t SC_LOGIN_SIGNON = 1;         // sign-on dialog
constexpr uint16_t SC_LOGIN_PSWD_EXPIRED = 2;   // password-expired dialog
constexpr uint16_t SC_LOGIN_PSWD_PROMPT = 3;    // password prompt
constexpr uint16_t SC_LOGIN_NEW_PSWD = 4;       // new-password dialog
constexpr uint16_t SC_LOGIN_REGISTER = 5;       // open-registration dialog
constexpr uint16_t SC_LOGIN_STATUS = 6;         // status report with a reason
constexpr uint16_t SC_LOGIN_SIGNON_OK = 7;      // sign-on succeeded
constexpr uint16_t SC_LOGIN_CONN_INFO = 8;      // connection information
constexpr uint16_t SC_LOGIN_NODE_PSWD = 9;      // node, user-id and password dialogs
constexpr uint16_t SC_LOGIN_NODE_ONLY = 10;
constexpr uint16_t SC_LOGIN_NODE_USER = 11;
constexpr uint16_t SC_LOGIN_AS_NODE = 13;       // as-node report

// The records, slot by slot (every record is zeroed before it is filled):
// kind 1:  0 node buffer, 1 user-id buffer, 2 password buffer, 3 their size
//          (65), 4 login-context word, 5 PASSWORDACCESS is not GENERATE
// kind 2:  0 name, 1 current password, 2 new-password buffer, 3 its size
//          (65), 4 user-id mode; the callback fills the new password
// kind 3:  0 name, 1 password buffer, 2 its size (65), 3 login-context
//          word, 4 the name is a user id
// kind 4:  as kind 2
// kind 5:  0 node name, 1 password buffer, 2 its size (65), 3 contact
//          buffer, 4 its size (256)
// kind 6:  0 reason, 1 a text insert (node name, file name) or null
// kind 7:  0 1, 1 server name, 2 server type, 3 compression (u8), 4 server
//          date (nfDate *), 5 last access (nfDate *), 6 server level
//          (uint16_t[4])
// kinds 9 to 11: 0 node buffer, 1 user-id buffer, 2 password buffer, 3
//          their size (65), 4 login-context word, 5 user-id mode (1 for
//          kind 11 from a new sign-on), 6 no authentication yet (attribute
//          56 is 0), 7 PASSWORDACCESS is not GENERATE
// kind 13: 0 node name, 1 the return code
constexpr unsigned SC_TEXT_BUFFER = 65;
constexpr unsigned SC_CONTACT_BUFFER = 256;

// Reason codes of kind 6.
constexpr int32_t SC_REASON_NO_REGISTER = 1;
constexpr int32_t SC_REASON_REGISTER_FAILED = 2;
constexpr int32_t SC_REASON_CHANGE_FAILED = 4;
constexpr int32_t SC_REASON_PSWD_CHANGED = 5;
constexpr int32_t SC_REASON_AUTH_OFF = 6;
constexpr int32_t SC_REASON_SIGNON_START = 7;
constexpr int32_t SC_REASON_AUTH_FAILED = 10;
constexpr int32_t SC_REASON_NO_CHANGE = 13;
constexpr int32_t SC_REASON_BAD_PSWD = 15;
constexpr int32_t SC_REASON_AGENT_PATH = 16;
constexpr int32_t SC_REASON_TRUSTED_AGENT = 168;

// Reports kind 6 with a reason and an optional text.
void scReportStatus(int32_t reason, const char *text = nullptr);
// The dialogs, each with its record filled as above; the buffers take
// SC_TEXT_BUFFER bytes (the contact SC_CONTACT_BUFFER) and are terminated
// after the answer.  The callback's answer is returned.
// Kinds 1, 9, 10 and 11: node, user id and password with the context word
// and up to three flags (slots 5 to 7).
int scAskNodeUserPassword(uint16_t kind, char *node, char *user, char *password,
                          uint32_t context, int32_t flag5, int32_t flag6 = 0, int32_t flag7 = 0);
// Kinds 2 and 4: the new password for name into fresh.
int scAskNewPassword(uint16_t kind, char *name, char *current, char *fresh, bool userMode);
// The name a password change is for: in user-id mode the user id (57,
// which takes NODENAME when it is empty), else NODENAME; name takes
// SC_TEXT_BUFFER bytes.
void scChangeName(Sess_o *session, bool userMode, char *name);
// Kind 5: password and contact for registering node.
int scAskRegistration(char *node, char *password, char *contact);

// Return codes of session control.
constexpr int SC_RC_CANCELLED = 101;
constexpr int SC_RC_BAD_ARG = 109;
constexpr int SC_RC_PROTOCOL = 136;
constexpr int SC_RC_AUTH_FAILED = 137;
constexpr int SC_RC_PSWD_EXPIRED = 52;
constexpr int SC_RC_NOT_REGISTERED = 53;
constexpr int SC_RC_NO_FUNCTION = 58;
constexpr int SC_RC_NODE_LOCKED = 61;
constexpr int SC_RC_PSWD_KEPT_OPEN = 69;
constexpr int SC_RC_SIGNON_71 = 71;
constexpr int SC_RC_USER_LOCKED = 80;
constexpr int SC_RC_BAD_AUTH_STATE = 131;
constexpr int SC_RC_TRUSTED_AGENT = 168;
constexpr int SC_RC_SCHEDULE_FAILED = 307;
constexpr int SC_RC_SCHEDULE_REFUSED = 309;
constexpr int SC_RC_NO_NODE = 407;
constexpr int SC_RC_REOPEN_OFF = 500;
constexpr int SC_RC_NOT_REGISTERED_USER = 940;
constexpr int SC_RC_DIRECT_AGENT = 961;
constexpr int SC_RC_PROXY_ON_CLUSTER = 5748;
// Results below this are communication failures.
constexpr int SC_RC_COMM_LIMIT = -49;
inline bool scCommFailure(int rc) {
    return rc < SC_RC_COMM_LIMIT;
}

// Session types (attribute 19).
constexpr uint8_t SC_TYPE_OPEN_REG = 2;
constexpr uint8_t SC_TYPE_NODE_UPDATE = 3;
constexpr uint8_t SC_TYPE_BACKUP = 4;
constexpr uint8_t SC_TYPE_SCHEDULED = 5;
constexpr uint8_t SC_TYPE_ADMIN_CONSOLE = 6;
constexpr uint8_t SC_TYPE_ADMIN_UPDATE = 8;

// Server capabilities session control asks about.
constexpr uint8_t SC_CAP_ENHANCED_SIGNON = 6;
constexpr uint8_t SC_CAP_USERID = 10;
constexpr uint8_t SC_CAP_NOT_AGENT = 16;
constexpr uint8_t SC_CAP_AGENT = 21;
constexpr uint8_t SC_CAP_PROXY = 33;
constexpr uint8_t SC_CAP_KEEP_EXPIRED = 40;
constexpr uint8_t SC_CAP_DEDUP_PARMS = 46;

// Questions every step asks.
int scClientType(Sess_o *session);     // the client type of the session's options
bool scGenerate(Sess_o *session);      // PASSWORDACCESS GENERATE
bool scPswdAuthorized();               // the process may use the password file itself
bool scVirtualNode(Sess_o *session);   // a virtual node name is in effect
const char *scNodeName(Sess_o *session); // NODENAME ("" without options)
// User-id mode: user-id sign-on enabled (55) on a server with capability 10.
bool scUserIdMode(Sess_o *session);
// Copies at most size - 1 characters and terminates.
void scCopyText(char *dst, const char *src, unsigned size);
// 65 zero bytes over a local password copy.
void scWipe(char *password);
// The session's start-up values from the options (TCPSERVERADDRESS,
// TCPPORT, NODENAME, COMMMETHOD, LARGECOMMBUFFERS, LANGUAGE, NAMEDPIPENAME),
// then sessInit.  109 without options.
int scFillStartUpAndInit(Sess_o *session);
// The session's server level against version.release.level.sublevel,
// compared number by number (a level of 10 or more is never mistaken for a
// lower one): -1 below, 0 equal, 1 above.
int scCompareServerLevel(Sess_o *session, uint16_t version, uint16_t release, uint16_t level,
                         uint16_t sublevel);
