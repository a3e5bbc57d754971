// File-state requests that this layer cannot serve yet, and the monitor's
// master process id.
#include "hsm/dmapi/dmi_recovery.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

#include "hsm/common/hsm_global_cb.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int32_t MIGRATE_COMMAND_ID = 14;

std::atomic<int> masterPid{-1};

int notKept(const char *what) {
    TRACE(TR_DMI, "%s: the state and log files are not kept by this layer\n", what);
    errno = ENOSYS;
    return -1;
}

bool isMigrateCommand() {
    return HSMGlobalCB::GetHsmCB()->commandId == MIGRATE_COMMAND_ID;
}

} // namespace

int dmiEntryGetFSState(uint64_t, fsmState *state) {
    if (state == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return notKept("dmiEntryGetFSState");
}

int dmiEntrySetFSState(uint64_t, const fsmState *state) {
    if (state == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return notKept("dmiEntrySetFSState");
}

int dmiEntryGetGlobalState(uint64_t, fsmState *state) {
    if (state == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return notKept("dmiEntryGetGlobalState");
}

int dmiEntrySetGlobalState(uint64_t, const fsmState *state) {
    if (state == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return notKept("dmiEntrySetGlobalState");
}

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

int dmiSessionRemoveInfo(uint64_t, int force, int16_t) {
    if (!isMigrateCommand() && force == 0)
        return 0;
    return notKept("dmiSessionRemoveInfo");
}

int dmiSessionLogCleanup(int16_t, const char *, pthread_mutex_t *) {
    return notKept("dmiSessionLogCleanup");
}

int dmiTransRecoverFS(uint64_t, const char *, int16_t, pthread_mutex_t *) {
    return notKept("dmiTransRecoverFS");
}

void dmiCancelMig() {
    TRACE(TR_DMI, "dmiCancelMig: no migration of this process is active\n");
}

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
