// A daemon's DMAPI session: the service initialised, the session opened
// under the daemon's session name (after the takeover of a dead
// predecessor's session of that name) and closed.
#pragma once

#include <cstdint>

constexpr unsigned DMI_SESSION_NAME_SIZE = 256;

// The session names of this node's five daemons ("rec", "mon", "sct",
// "roo", "wat" and the node instance number), filled by dmiOpenSession.
extern char VUDDMRECALLD[DMI_SESSION_NAME_SIZE];
extern char VUDDMMONITORD[DMI_SESSION_NAME_SIZE];
extern char VUDDMSCOUTD[DMI_SESSION_NAME_SIZE];
extern char VUDDMROOTD[DMI_SESSION_NAME_SIZE];
extern char VUDDMWATCHD[DMI_SESSION_NAME_SIZE];

// Initialises the facade's DMAPI service: 0, or -1 (message 9505 on
// standard error unless quiet).
int dmiInit(int quiet);

// Opens the process's session under its session name; force goes to the
// facade's createSession.  The session id, 0 on failure.
uint64_t dmiOpenSession(int force);

// Destroys session sid (answering what it still holds when the destroy
// finds it busy) and forgets it.  0, or -1 with errno.  Session 0 and the
// all-ones id give 0 and change nothing.
int dmiCloseSession(uint64_t sid, int force);

// The session name of the running daemon, or the program identity for any
// other program (also copied into buffer, 256 bytes, when given).
const char *vudWhoAmI(char *buffer);
