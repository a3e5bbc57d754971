// The caller token that opens every request to the root daemon and closes
// every data record of its replies.  It ties a request to this build, this
// host and a short time window, and tells a reply that merely returns the
// client's own token from one the daemon refreshed.  It is the wire's
// format, not the daemon's gate: the daemon serves a connection by the user
// the kernel reports for its peer (rootd_daemon.h).
#pragma once

#include <cstdint>
#include <ctime>

#include "interfaces/vudrootd.h"

// Refusal codes of ckConfirm, in the order of the checks.
constexpr int CONFIRM_BAD_TIME = -1;
constexpr int CONFIRM_BAD_BUILD = -2;
constexpr int CONFIRM_BAD_HOST = -3;
constexpr int CONFIRM_OWN_TOKEN = -4;
constexpr int CONFIRM_BAD_CHECKER = -5;

// Seconds a token stays acceptable after it was made: the 600-second call
// time-out of the clients and a margin, so that the reply of a call that
// took the whole time-out still passes the client's check.
constexpr int64_t CONFIRM_WINDOW = 660;

// The modules that make and check tokens: the daemon's procedures, the
// client wrappers of the DMAPI procedures, the client stubs of the file and
// administrative procedures and the protected file object check tokens; a
// check under another name refuses every token.  A refreshed token carries
// this module's identity (CONFIRM_MODULE_TOKEN), which checks nothing.
constexpr const char *CONFIRM_MODULE_PROC = "vudrootdProc";
constexpr const char *CONFIRM_MODULE_DMAPI_CLIENT = "rxvudapic";
constexpr const char *CONFIRM_MODULE_FILE_CLIENT = "rpcfile";
constexpr const char *CONFIRM_MODULE_FILE_OBJECT = "jyxpsfile";
constexpr const char *CONFIRM_MODULE_TOKEN = "vudrootdMisc_clnt";

// A new token made by the named module from the current time.
confirm_t mkConfirm(const char *module);
// 0 and the token refreshed in place when accepted; a refusal code and the
// token unchanged otherwise.  module names the checking side.
int ckConfirm(confirm_t *token, const char *module);
// The build identity: the build date (month, day, year) as a number.
int64_t getBuildDate();

// The same with the time and the identities given (tests).
struct ConfirmIdentity {
    int64_t build;
    int64_t host;
};
ConfirmIdentity confirmLocalIdentity();
confirm_t mkConfirmAt(const char *module, int64_t now, const ConfirmIdentity &id);
int ckConfirmAt(confirm_t *token, const char *module, int64_t now, const ConfirmIdentity &id);
// The identity of a module name (the number the tokens carry).
int64_t confirmModuleId(const char *module);
