// Process-wide session table and the data-interface session mutex.
#pragma once

struct Sess_o;

constexpr int SESS_TABLE_SIZE = 32768;

int sessGlobalInit();
int sessGlobalDestroy();
int diSessGlobalInit();
int diSessGlobalDestroy();

// The session table, under its mutex.  sessTableAdd puts the session into
// the first free slot (-1 when all 32768 are taken) and counts a server
// session; sessTableRemove clears its slot (-1 when it is not there);
// sessTableShare takes one more reference of a registered session (-1 when
// it is not there).
int sessTableAdd(Sess_o *session, int isServerSession);
int sessTableRemove(Sess_o *session, int isServerSession);
int sessTableShare(Sess_o *session);
// Drops one reference under the table mutex; the count left.
int sessTableRelease(Sess_o *session);

int getnumServerSessions();
// Parallel server sessions the backup controller allows (5 by default).
int getsessionThreshold();
void setsessionThreshold(int threshold);
