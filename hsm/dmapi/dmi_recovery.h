// The file-state requests of the space-management layer that its start-up,
// administration and daemons call: file-system and global state, the
// monitor's master process id, the session logs, transaction recovery and
// the recovery threads, and the cancelling of this process's migrations.
//
// The state requests go to the state files (dmi_state_file.h); a file
// system's state needs a DMAPI session.  Session logs and transaction files
// are not kept by this layer yet: the recoveries report that they could not
// run.  The session-log requests do nothing for every
// program but the migrate command (command id 14), which gets ENOSYS.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_translog.h"

// The state of one file system or of the node.
struct fsmState {
    int descriptor;       // the caller's descriptor of the hidden directory
    uint8_t flags;        // bit 0 recall enabled, bit 1 migration enabled
    uint32_t time;        // seconds since the epoch
    char fsName[1025];    // mount point; may be empty
};
constexpr uint8_t FSM_RECALL_ENABLED = 0x01;
constexpr uint8_t FSM_MIGRATION_ENABLED = 0x02;

// 0 with the record filled, -1 with errno.
int dmiEntryGetFSState(uint64_t sid, fsmState *state);
int dmiEntrySetFSState(uint64_t sid, const fsmState *state);
int dmiEntryGetGlobalState(uint64_t sid, fsmState *state);
int dmiEntrySetGlobalState(uint64_t sid, const fsmState *state);

// Mode 1 records the calling process as the monitor's master when none is
// recorded yet; every mode returns the recorded id (-1 when none).
int dmiMasterPid(int mode);

// Session logs of the migrate command: 0, or -1 with errno.
int dmiSessionCreateInfo(uint64_t sid);
int dmiSessionRemoveInfo(uint64_t sid, int force, int16_t instance);
// Cleans up the sessions of the node's session logs on the file system;
// 0, otherwise non-zero with errno.
int dmiSessionLogCleanup(int16_t instance, const char *mountPoint, pthread_mutex_t *mutex);
// dmiTransRecoverFS (transaction recovery) and dmiCancelMig (this process's
// migrations) are declared with their implementations.

// The recovery controller of the process for one session.
class Recovery {
public:
    enum RecoveryType { TransactionRecovery = 0 };
    static Recovery *Instance(uint64_t sid);
    // true when a new recovery thread was started for the file system.
    bool startRecovery(RecoveryType kind, const char *mountPoint, int16_t instance);
    uint64_t sessionId() const { return sid_; }

private:
    explicit Recovery(uint64_t sid) : sid_(sid) {}
    uint64_t sid_;
};
