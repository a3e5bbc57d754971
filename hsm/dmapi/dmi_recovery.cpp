// File-state requests of the space-management frame (the state requests
// over the state files), and the monitor's master process id.
#include "hsm/dmapi/dmi_recovery.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

#include "hsm/dmapi/dmi_state_file.h"

namespace {

std::atomic<int> masterPid{-1};

} // namespace

// The state of the file system named in the record.  Without a DMAPI
// session there is no managed file system to report.
int dmiEntryGetFSState(uint64_t sid, fsmState *state) {
    if (state == nullptr || state->fsName[0] == '\0' || sid == 0) {
        errno = EINVAL;
        return -1;
    }
    xdsm_handle_t none, stateHandle;
    handleInit(&none);
    if (dmiGetFSStateHandle(sid, none, 0, &stateHandle, state->fsName) != 0)
        return -1;
    int rc = dmiGetFSState(sid, &stateHandle, state);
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

int dmiMasterPid(int mode) {
    if (mode == 1) {
        // The first caller is the master; a second registration is refused
        // and the first one stays.
        int expected = -1;
        if (!masterPid.compare_exchange_strong(expected, static_cast<int>(getpid())))
            return -1;
    }
    return masterPid.load();
}
