// The administrator's takeover of one managed file system (its preferred
// and owner node become this node) and the rollback of every file system
// whose preferred node is this node but which another node owns.  Both are
// refused while failover is disabled here, and both end by telling this
// node's watch daemon (XDSM_EVENT_USER_TAKEOVER), which has the
// dispositions synchronised on all nodes.
//
// The rollback takes each file system's lock "fslock.pid" without waiting:
// a file system whose lock another node holds (a failover working on it)
// is left alone, and no lock file another node may hold is removed.
#pragma once

#include <cstdint>

// 0; -1 when failover is disabled (message 9443), the step failed or the
// watch daemon could not be told.
int takeoverFS(const char *fsName);
int rollbackFS();
// kind 1 takes fsName over (9429 or 9430), any other kind rolls back (9456
// or 9484); the step's result.
int doRollbackTakeover(int kind, const char *fsName);
// 0 taken over, 2 not (not managed, or the configuration not stored), -1
// this node has no number.
int processNSRmigfsForTakeover(const char *fsName);
// 0 at least one rolled back, 2 none, -1 this node has no number.
int processNSRmigfsForRollback();
