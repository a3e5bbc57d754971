// File-system queries of the DMAPI layer, mounting and clean-up.
#include "hsm/dmapi/dmi_fs_query.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_mount_point.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/signals.h"

// Looks up file-system facts for the rest of the DMAPI layer and runs the system's mount commands.
// The queries start from a handle, a mount point or a migration record, turn it into what the
// lower layer needs, and report failure by return value. A mount change goes from a command lookup
// to a forked child, whose error output comes back through a temporary file. The factors table and
// the command paths found are static, so later calls reuse them.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *who() {
    return hsmWhoAmI(nullptr);
}

// The table of dmiGetFsFactors, kept to the end of the process.
HsmFsTable *g_factorsTable = nullptr;

// The first of the usual places of a system command.
const char *systemCommand(const char *name) {
    static const char *const dirs[] = {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"};
    static std::string found[2];
    // Slot 0 belongs to "mount" and slot 1 to every other name, so a third command would get the
    // path cached for umount unless it had a slot of its own.
    std::string &slot = found[strcmp(name, "mount") == 0 ? 0 : 1];
    // Only a hit is cached: after a failed search the slot stays empty and the next call looks
    // through the directories again.
    if (slot.empty()) {
        for (const char *d : dirs) {
            std::string p = std::string(d) + name;
            if (access(p.c_str(), X_OK) == 0) {
                slot = p;
                break;
            }
        }
    }
    return slot.empty() ? nullptr : slot.c_str();
}

// Runs program with one argument, standard error into errFd and standard
// output to /dev/null; the wait status, or -1 when it cannot run.
int runWithStderr(const char *program, const char *name, const char *argument, int errFd) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        // The copy made by dup2 does not inherit close-on-exec, so the command keeps the temporary
        // file as descriptor 2 while errFd itself closes at the exec.
        dup2(errFd, STDERR_FILENO);
        const char *argv[] = {name, argument, nullptr};
        execv(program, const_cast<char *const *>(argv));
        // _exit skips the exit handlers and stdio buffers copied from the parent; 127 reaches the
        // caller as an ordinary nonzero exit.
        _exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait; without the retry the child's status would be lost and the
    // child left unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace

int dmiGetFsFactors(uint64_t sid, xdsm_handle_t handle, HsmFsEntry &entry) {
    char mountPoint[4096];
    if (hsmGetMfsRoot(sid, handle, mountPoint) != 0)
        return -1;
    if (g_factorsTable == nullptr)
        g_factorsTable = HsmFsTable::the();
    // Filled locally and copied out only on success, so a failed lookup leaves the caller's entry
    // as it was.
    HsmFsEntry found;
    int ok = 0;
    try {
        ok = g_factorsTable->getFsEntry(mountPoint, found, HsmFsTable::s_migOnOtherNode, 1, 0);
    } catch (const std::exception &e) {
        TRACE(TR_SM, "dmiGetFsFactors: %s\n", e.what());
        ok = 0;
    }
    if (!ok) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM, "dmiGetFsFactors: Cannot get file system entry of %s\n",
                     mountPoint);
        return -1;
    }
    entry = found;
    return 0;
}

int dmiGetFSPreferredBlockSize(uint64_t sid, const char *mountPoint, uint32_t *blockSize) {
    if (mountPoint == nullptr || blockSize == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string statusPath = std::string(mountPoint) + "/.Tarnwell/status";
    xdsm_handle_t handle;
    handleInit(&handle);
    if (!handleSetWithPath(&handle, statusPath.c_str()))
        return -1;
    dm_stat_t st;
    memset(&st, 0, sizeof st);
    int rc = -1;
    if (XDSMAPI::getXDSMAPI()->getFileAttr(sid, handle, DM_NO_TOKEN, DM_AT_STAT, &st)) {
        *blockSize = st.dt_blksize;
        rc = 0;
    }
    // Kept across handleFree, so the caller sees the errno of the attribute read.
    int err = errno;
    handleFree(&handle);
    errno = err;
    return rc;
}

// Every result is nonzero, failures included, so callers must compare with DMI_FS_SUPPORTED, as
// prepareBefore does with 4.
int DmiIsOnSupportedFS(uint64_t, mkMigFile *record) {
    if (record == nullptr) {
        TRACE(TR_SM, "DmiIsOnSupportedFS(): mkmfP is NULL!\n");
        errno = EINVAL;
        return -1;
    }
    int state = getTarnwellState(record->fsName);
    TRACE(TR_SM, "DmiIsOnSupportedFS(): getTarnwellState(%s) returned (%d).\n", record->fsName,
          state);
    // Without a DMAPI session nothing is known of the file system: it does
    // not count as managed.
    if (state <= TARNWELL_NONE) {
        errno = EBADF;
        return DMI_FS_NOT_SUPPORTED;
    }
    return DMI_FS_SUPPORTED;
}

int dmiIsOnSupportedFS(uint64_t sid, mkMigFile *record) {
    return DmiIsOnSupportedFS(sid, record);
}

int DmiSetMountState(const char *mountPoint, int mount) {
    const char *name = mount == 1 ? "mount" : "umount";
    if (mountPoint == nullptr)
        return 0;
    std::string temp = std::string(DMI_TEMP_DIR) + "/" + DMI_TEMP_PREFIX + "XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_SM | 2), 9159, who());
        return 0;
    }
    const char *program = systemCommand(name);
    int status = program != nullptr ? runWithStderr(program, name, mountPoint, fd) : -1;
    // The -1 of a command that never ran is ruled out before the wait macros are applied; death by
    // a signal counts as failure too.
    bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    close(fd);

    // Opening by name starts reading at offset 0, whatever the child wrote through its descriptor.
    FILE *in = fopen(temp.c_str(), "re");
    if (in == nullptr) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_SM | 2), 9178, who(),
                       temp.c_str(), strerror(err));
        unlink(temp.c_str());
        return 0;
    }
    if (TR_GENERAL || TR_SM || TR_SMVERBOSE) {
        // The rc traced is the raw wait status: a command that exits with 32 shows as 8192 (32 *
        // 256).
        TRACE_Fkt(trSrcFile, __LINE__)(TR_SM, "Message return from %s command (rc: %d):\n", name,
                                       status);
        char line[8192];
        while (fgets(line, sizeof line, in) != nullptr)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SM, "%s", line);
        TRACE_Fkt(trSrcFile, __LINE__)(TR_SM, "\n");
    }
    fclose(in);
    unlink(temp.c_str());
    if (ok)
        return 1;
    TRACE(TR_SM, "DmiSetMountState Error %s mount set state to %s \n", mountPoint,
          mount == 1 ? "mounted" : "unmounted");
    return 0;
}

void DmiCleanUp(int) {
    // Ignored before anything is freed, so that a second such signal cannot start the clean-up
    // again halfway through.
    pkInstallSignalHandler(SIGINT, reinterpret_cast<psSignalHandler>(1));
    pkInstallSignalHandler(SIGQUIT, reinterpret_cast<psSignalHandler>(1));
    pkInstallSignalHandler(SIGTERM, reinterpret_cast<psSignalHandler>(1));
    mpDestroyAll();
    vudFreeMemoryList();
    exit(-1);
}
