// The calling thread's server session for the file system being worked on:
// the server stanza configured for the file system picks the session, a
// change of stanza closes the old session and signs on with the new one,
// LAN-free data movement is given up against a server that cannot do it,
// and the server must offer space management.
#pragma once

#include "session/session_check.h"

struct Sess_o;

// Results besides 0 and the failure codes of smSysOptFile, smNewSession and
// CheckSession.
constexpr int HSM_RC_FS_NOT_CONFIGURED = 810; // no configuration entry
constexpr int HSM_RC_NO_SPACE_MGMT = 822;     // the server lacks space management

// Server capabilities asked for.
constexpr unsigned HSM_FUNC_SPACE_MGMT = 2;
constexpr unsigned HSM_FUNC_LANFREE_SPACE_MGMT = 30;

// Makes *session the calling thread's usable session for the file system
// fsName (null: the default migration server, or with HSMMULTISERVER the
// server named on the command line).  The stanza and file system used last
// are remembered process-wide: the same file system or the same stanza only
// checks the session (with the load policy of the first call, else none);
// forceNew forgets them first.  *stanzaChanged (when given) becomes 1 when
// another session was opened for a new stanza.  A file system is
// remembered only once its configuration entry has been found.
// exitOnError 1 lets a failure of the option files end the process.
int HsmCheckSession(Sess_o **session, sessLoadPolicy_t policy, const char *fsName, int forceNew,
                    int *stanzaChanged, int exitOnError);
