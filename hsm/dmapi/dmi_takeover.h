// Taking over the session a dead daemon left under its name: every pending
// event is answered, then the session is destroyed or, with progressive
// daemon start, kept as the caller's own.
#pragma once

#include <cstdint>

// Buffer of the older variant (one event at a time) and the first buffer of
// the progressive variant (all events at once, doubled while too small).
constexpr unsigned DMI_TAKEOVER_ONE_EVENT = 1024;
constexpr unsigned DMI_TAKEOVER_ALL_EVENTS = 102400;

// Runs the progressive variant when HSMPROGRESSIVEDAEMONSTART is yes, the
// older one otherwise.  0 when no session carries name or the recovery
// ended well (after a reuse the facade remembers the reused session), -1
// on failure.  The facade remembers callerSid again at the end, unless the
// session was reused or no session carried the name.
int dmiRecoverObsoletedSession(uint64_t callerSid, const char *name, int reuse);
int dmiRecoverObsoletedSession_63(uint64_t callerSid, const char *name, int reuse);
int dmiRecoverObsoletedSession_62(uint64_t callerSid, const char *name, int reuse);
