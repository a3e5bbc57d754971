// Failover of a failed node: the listener of the responsiveness service
// that starts one failover thread per failed peer, the takeover of the
// failed node's file systems (the node that first takes a file system's
// lock "fslock.pid" takes it over), the local failover step of a node that
// can no longer serve, the footprint by which an owner shows it is alive,
// and whether this node owns a file system.
//
// Lock order: failoverMutex (or syncMutex), dispMutex, hsmMutex, then a
// file system's "fslock.pid".  The lock file is never removed while it is
// held: a second node that opened it waits on the same file, and once the
// lock is free it finds the new owner in the configuration.
#pragma once

#include <cstdint>

#include "hsm/cluster/responsiveness_peer.h"
#include "hsm/common/sync_object.h"
#include "hsm/dmapi/dmi_recovery.h"

// 1 while this node owns at least one managed file system.
extern int iAmActive;
// At most one failover of a failed node at a time in the process.
extern cSyncObjectMutex failoverMutex;
// Held while the managed file-system table is walked or updated here.
extern cSyncObjectMutex hsmMutex;

class FailoverListener : public HSMResponsivenessService::ResponsivenessEventListener {
public:
    void peerAdded(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    void peerRemoved(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    // Starts a detached failover thread when the peer is in the node set,
    // its failover is active and failover is enabled here.
    void peerFailed(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    void peerOnline(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    void peerOffline(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    void peerRecovered(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    virtual ~FailoverListener() = default;
};
extern FailoverListener failoverListener;

// Entry of a failover thread; arg is an int from VUD_MALLOC (the failed
// node), freed here.  0.
int startFailover(void *arg);
// The delay, the checks of the cluster daemon and of this process's DMAPI
// session, then the takeover.  0 something was taken over, 2 nothing, -1
// the preconditions failed.
int doFailoverFromRemoteNode(int16_t failedNode);
// Takes over the failed node's file systems; 0 or 2.
int processNSRmigfsForFailover(int16_t failedNode);
// The local failover step (node_instance.h).
int initiateFailover();
// 30 times the last load average, -1 when it cannot be read.
int getWorkLoad();
// A file system's state record through this process's DMAPI session.
// 0 or -1.
int dmiGetFSstateLocally(const char *fsName, fsmState *state);
int dmiSetFSstateLocally(const char *fsName, fsmState *state);
// The time of every file system this node owns set to now.  0.
int LeaveFootPrint();
// *out = 1 when this node owns a managed file system, else 0.  0.
int AmIactive(int *out);
// Rebuilds the node's global state file from the table, keeping the
// node's switches, under the global lock.  0 or -1.
int failoverRebuildGlobalState(uint64_t sid);

// Activates space management on fs (9076 or 9075 with who) and leaves
// this node's footprint on it.
void failoverActivate(const char *fsName, const char *who);

// Test seams: the load figure (null: getloadavg), the base delay of a
// failover in seconds (default 20), the polls for a DMAPI session (default
// 10, 2 s apart, through failoverSleep).
using failoverLoadFn = int (*)(double *load);
void failoverSetLoadFn(failoverLoadFn fn);
void failoverSetBaseDelay(int seconds);
