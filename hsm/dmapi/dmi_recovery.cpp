// File-state requests of the space-management frame (the state requests
// over the state files), and the monitor's master process id.
#include "hsm/dmapi/dmi_recovery.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

#include "hsm/common/hsm_global_cb.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "messages/trace.h"

// Checks the arguments of the state requests and passes them on to the state-file functions, which
// do the reading and writing. The two file-system requests first obtain a state handle from the
// mount point in the record, use it for one call and free it, keeping errno intact; the global
// ones need no handle. The session-log functions fail with ENOSYS through one shared helper where
// they have work to do, and the recovery controller starts nothing. The master process id lives in
// an atomic that only its first claimant can set.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int32_t MIGRATE_COMMAND_ID = 14;

std::atomic<int> masterPid{-1};

// Sets errno after the trace, so that tracing cannot change it, and returns -1 so that callers can
// return the result as it is.
int notKept(const char *what) {
    TRACE(TR_DMI, "%s: the state and log files are not kept by this layer\n", what);
    errno = ENOSYS;
    return -1;
}

bool isMigrateCommand() {
    return HSMGlobalCB::GetHsmCB()->commandId == MIGRATE_COMMAND_ID;
}

} // namespace

// The state of the file system named in the record.  Without a DMAPI
// session there is no managed file system to report.
int dmiEntryGetFSState(uint64_t sid, fsmState *state) {
    if (state == nullptr || state->fsName[0] == '\0' || sid == 0) {
        errno = EINVAL;
        return -1;
    }
    // The lookup gets an empty handle, so the name in the record identifies the file system.
    xdsm_handle_t none, stateHandle;
    handleInit(&none);
    if (dmiGetFSStateHandle(sid, none, 0, &stateHandle, state->fsName) != 0)
        return -1;
    int rc = dmiGetFSState(sid, &stateHandle, state);
    // Freeing the handle may change errno, so the value left by the state request is kept and put
    // back.
    int err = errno;
    handleFree(&stateHandle);
    errno = err;
    return rc;
}

int dmiEntrySetFSState(uint64_t sid, const fsmState *state) {
    if (state == nullptr || state->fsName[0] == '\0' || sid == 0) {
        errno = EINVAL;
        return -1;
    }
    xdsm_handle_t none, stateHandle;
    handleInit(&none);
    if (dmiGetFSStateHandle(sid, none, 0, &stateHandle, state->fsName) != 0)
        return -1;
    // The state-file function takes a non-const record; working on a copy keeps the caller's
    // record unchanged.
    fsmState copy = *state;
    int rc = dmiSetFSState(sid, &stateHandle, &copy);
    int err = errno;
    handleFree(&stateHandle);
    errno = err;
    return rc;
}

int dmiEntryGetGlobalState(uint64_t sid, fsmState *state) {
    if (state == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return dmiGetGlobalState(sid, state);
}

int dmiEntrySetGlobalState(uint64_t sid, const fsmState *state) {
    if (state == nullptr) {
        errno = EINVAL;
        return -1;
    }
    fsmState copy = *state;
    return dmiSetGlobalState(sid, &copy);
}

// The exchange succeeds only while the id is still -1: the first mode 1 call stores its pid, and a
// later one leaves it alone and returns the first pid.
int dmiMasterPid(int mode) {
    if (mode == 1) {
        int expected = -1;
        masterPid.compare_exchange_strong(expected, static_cast<int>(getpid()));
    }
    return masterPid.load();
}

int dmiSessionCreateInfo(uint64_t) {
    if (!isMigrateCommand())
        return 0;
    return notKept("dmiSessionCreateInfo");
}

// A non-zero force leads to ENOSYS for every program, not just for the migrate command.
int dmiSessionRemoveInfo(uint64_t, int force, int16_t) {
    if (!isMigrateCommand() && force == 0)
        return 0;
    return notKept("dmiSessionRemoveInfo");
}

int dmiSessionLogCleanup(int16_t, const char *, pthread_mutex_t *) {
    return notKept("dmiSessionLogCleanup");
}


// The sid of the first call stays with the controller; later calls get the same object whatever
// they pass.
Recovery *Recovery::Instance(uint64_t sid) {
    static Recovery *instance = nullptr;
    if (instance == nullptr)
        instance = new Recovery(sid);
    return instance;
}

bool Recovery::startRecovery(RecoveryType, const char *mountPoint, int16_t) {
    TRACE(TR_DMI, "Recovery::startRecovery(%s): transaction files are not kept yet\n",
          mountPoint != nullptr ? mountPoint : "");
    return false;
}
