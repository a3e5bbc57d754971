// DMAPI disposition synchronisation: the events of each managed file system
// go to the recall and monitor daemons of the node that owns it, and only
// to those.  Whenever ownership changes, a node removes the recall
// dispositions its recall daemon still holds on file systems another node
// owns, sets those of its own file systems again and, when it removed
// anything, asks the other nodes to do the same (a one-way request to
// their watch daemons, so the chain ends at a node with nothing to remove).
//
// Lock order: syncMutex, dispMutex, hsmMutex.
#pragma once

#include <cstdint>

#include "hsm/cluster/soap_dispatcher.h"
#include "hsm/common/sync_object.h"

extern cSyncObjectMutex dispMutex;
extern cSyncObjectMutex syncMutex;

// The recall session's dispositions on file systems of other nodes (on
// every file system when this node owns none) removed, then this node's own
// set again; the other nodes asked when anything was removed.  0, or -1
// when the dispositions cannot be listed or memory runs out.
int synchronizeDispo(uint64_t recallSession);
// The recall (unless 0) and monitor (unless 0) dispositions of this node's
// file systems set.  0.
int synchronizeAllDispo(uint64_t recallSession, uint64_t monitorSession);
// The global state file rebuilt and synchronizeDispo with this node's
// recall daemon session; -1 when there is none.
int synchronizeNSR();
int synchronizeForNSR();
// After the administration command added (XDSM_EVENT_USER_ADDFS) or removed
// (XDSM_EVENT_USER_REMFS) a file system: synchronise, then tell the watch
// daemon (message 9425 when that fails).  0.
int syncNSRafterAddRem(uint32_t type);
// The request to every other node's watch daemon: 0 or -1.
int initiateNSRSync();

// The handler of another node's SynchronizeDMAPIDispositions request: the
// local synchronisation with this node's recall session, -1 without one.
class HSM_Comm_Function_Implementation_SynchronizeDMAPIDispositions
    : public HSM_Comm_Function_SynchronizeDMAPIDispositions {
public:
    int SynchronizeDMAPIDispositions() override;
};
extern HSM_Comm_Function_Implementation_SynchronizeDMAPIDispositions
    cHSM_Comm_Function_Implementation_SynchronizeDMAPIDispositions;

// The size of the first listing buffer (4000 bytes); tests make it small.
void dispoSetFirstBufferSize(size_t bytes);
