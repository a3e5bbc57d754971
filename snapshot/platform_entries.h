// The snapshot entry points that serve local snapshot management and instant
// restore on other platforms.  This platform has neither: each does nothing
// and answers 0 (instant restore: not supported).
#pragma once

struct Sess_o;
struct dsDate_t;
struct LinkedList_t;

int isInstantRestoreSupported(unsigned kind);
int generateSnapId();
int CreateLocalPolicyManager(Sess_o *session);
int CreateSpaceForSnapshot(Sess_o *session, void *request);
int PrepareForSnapshotQuery(Sess_o *session);
int QueryLocalPolicyManager(Sess_o *session, void *query, char *fsName, char *hlName, char *llName,
                            dsDate_t *date, int flag, LinkedList_t *list);
