// The file-state requests of the space-management layer that its start-up,
// administration and daemons call: file-system and global state, the
// monitor's master process id, the session logs, transaction recovery and
// the recovery threads, and the cancelling of this process's migrations.
//
// The state requests go to the state files (dmi_state_file.h); a file
// system's state needs a DMAPI session.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/dmi_recovery_threads.h"
#include "hsm/dmapi/dmi_session_log.h"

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
// recorded yet and returns its id (-1 when one was recorded before, which
// stays); any other mode returns the recorded id (-1 when none).
int dmiMasterPid(int mode);

// The session logs (dmi_session_log.h), dmiTransRecoverFS (transaction
// recovery) and dmiCancelMig (this process's migrations) are declared with
// their implementations.
