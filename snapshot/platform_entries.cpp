/*
 * No body reads an argument or writes through one, so null sessions are accepted and output
 * buffers and lists keep their contents.
 */
#include "snapshot/platform_entries.h"

int isInstantRestoreSupported(unsigned) {
    return 0;
}
int generateSnapId() {
    return 0;
}
int CreateLocalPolicyManager(Sess_o *) {
    return 0;
}
int CreateSpaceForSnapshot(Sess_o *, void *) {
    return 0;
}
int PrepareForSnapshotQuery(Sess_o *) {
    return 0;
}
int QueryLocalPolicyManager(Sess_o *, void *, char *, char *, char *, dsDate_t *, int,
                            LinkedList_t *) {
    return 0;
}
