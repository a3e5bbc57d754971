// The processing of a snapshot difference's change database: every
// created, changed and deleted entry is backed up, walked as a whole tree
// or expired on the server.  The request processing walks the database in
// one transaction list (baProcessSnapDiffDb); each entry goes to
// baSnapDiffCallBack (declared with the difference run in
// snapshot/snap_diff.h).
#pragma once

#include <cstddef>

#include "backup/backup_spec.h"
#include "backup/txn_spec.h"

class bmWalkGate;

// What the walk of one change database keeps between entries.
struct baSnapDiffContext {
    backupPrivObject_t *obj;
    backupSpec *request;
    baStatusCallback_t callback;
    void *callbackData;
    // The last directory tree handed over whole (allocated), or null.
    char *treePrefix;
    size_t treePrefixLen;
    // The migrated-file gate of the objects handled one by one (null: each
    // is read as it is); the trees handed over whole have their own.
    bmWalkGate *gate;
};

// The object types of a change entry besides the database's file (1) and
// directory (2): another single object.
constexpr unsigned SNAPDIFF_OBJ_SINGLE = 5;

// The change database of the request (request->snapDiffDb) processed in
// one transaction list on the producer's thread: status report 83 (kind
// 48), the request made a type-44 request of no root, file space or
// sub-directories, every entry to baSnapDiffCallBack, the database closed
// with deletion and freed whatever happened, the list ended on success.
// A stub named by an entry is recorded by the migrated-file gate instead
// of read, and backed up from the server's copy after the walk, before
// the list ends.  0 or the first failure of the walk.
int baProcessSnapDiffDb(backupPrivObject_t *obj, backupSpec *request);

// A request's change database that will not be walked (the request ends
// before its processing): closed with deletion and freed.
void baDropSnapDiffDb(backupSpec *request);
