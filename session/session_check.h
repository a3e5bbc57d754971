// Keeping a session usable for long-running work: the check before an
// operation (signed on, proxy state, the server's options and policy), the
// switch between the LAN-free and the direct path, the retries of a lost
// session for a configured time, and a new sign-on under another node.
#pragma once

#include <cstdint>

struct Sess_o;

// Load policy: 0 no, 1 the server's client options and policy set after
// the check.
enum sessLoadPolicy_t { SESS_NO_POLICY = 0, SESS_LOAD_POLICY = 1 };

// The reopen callback: session, step, the caller's data and a text buffer
// (at least 64 bytes; step 2 puts the time left there).  140 lets the retry
// go on; anything else stops it with that value.
typedef int (*sessReopenCallback_t)(Sess_o *session, uint8_t step, void *data, char *text);
constexpr int REOPEN_GO_ON = 140;
enum : uint8_t {
    REOPEN_STEP_START = 1,
    REOPEN_STEP_WAIT = 2,
    REOPEN_STEP_EXPIRED = 3,
    REOPEN_STEP_REOPENED = 4,
    REOPEN_STEP_GIVEN_UP = 5,
};

// True when the session is signed on and a Ping round trip succeeds under
// its lock, taken without waiting.
bool IsConnected(Sess_o *session);
int CheckSession(Sess_o *session, sessLoadPolicy_t loadPolicy);
int CheckAndSwitchSession(Sess_o *session, sessLoadPolicy_t loadPolicy, int force);
// Retries a lost session for COMMRESTARTDURATION minutes, one attempt
// every COMMRESTARTINTERVAL seconds: 0 when it is back, 500 when reopening
// is off or the retries ended on a communication failure, 69 when the
// reopened session's password has expired, else what stopped it.
int ReopenSess(Sess_o *session, sessReopenCallback_t callback, void *data);
int CheckSession2(Sess_o *session, sessLoadPolicy_t loadPolicy, sessReopenCallback_t callback,
                  void *data);
// Begins acting for the as-node (attribute 75) on an open session:
// ProxyNodeBegin and the server's answer; attribute 74 is set on success.
// reopen chooses the trace lines of a reopen.
int scBeginProxy(Sess_o *session, bool reopen);
// Signs the session on again under a node, user id and password that the
// login callback gives (kind 11); on a failure the old ones come back.
int LogonNewSession(Sess_o *session);
