// This node's part in the responsiveness service (the heartbeat membership
// of the space-management nodes), held by the watch daemon: joining with the
// failover listener attached, joining again after a new DMAPI session, the
// peer list from the node set, the status trace, and the way out of a
// daemon process (vudExitus).
#pragma once

#include "hsm/cluster/responsiveness_facade.h"

// The process's facade (responsivenessService over the daemon SOAP
// interface); null before installResponsivenessService initialised it.
HSMResponsivenessService::ResponsivenessFacade *responsivenessFacade();

// Creates the facade, attaches the failover listener, joins (vudExitus(10)
// when joining fails) and registers the disposition handler.  0; a second
// call does nothing.  A facade that cannot be made ends the process (-1).
int installResponsivenessService();
// Joins again; 0, or the process ends through vudExitus(10).
int recoverResponsivenessService();
// Reports this node failed to its peers when joined; 0 when there is no
// facade.
int responsivenessFail();
// Adds every node of the node set whose watch-daemon port is known.
void updatePeerList();
// The peers' states into the trace (class RECOV).
void traceResponsivenessStatus();

// The way out of a space-management daemon: in the watch daemon the node's
// work is stopped and the node fails (any signal but SIGUSR1, with
// failover enabled) or leaves the membership; then the temporary node-set
// files of this process and the pid lock go.  Exit status 1.
[[noreturn]] void vudExitus(int signal);
// True once vudExitus has begun: the watch loop starts nothing any more.
bool membershipExiting();
