// The space monitor's capacity formula and its child processes.
#include "hsm/monitor/monitor_platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/text_exception.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/shell_commands.h"
#include "hsm/common/storage_pool.h"
#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/dmi_entry.h"
#include "hsm/dmapi/dmi_file.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/install_paths.h"

// Works out how full a file system is and runs the automigration and reconcile programs in child
// processes, so that the monitor does not wait for them itself. psGetSpace and psRunReconcile fork
// a child of the monitor; to run a program, that child forks again, waits, and turns the wait
// status into its own exit status. psCheckOnKids later collects that status without blocking. An
// automigration child also answers the waiting writers through fsStatusFn, at once when no inode
// is free, otherwise after the program has ended.
static const char trSrcFile[] = __FILE_NAME__;

// Traces shown with either of the classes GENERAL and SM.
#define TRACE_GS(...) TRACE(static_cast<unsigned char>(TR_GENERAL | TR_SM), __VA_ARGS__)

namespace {

std::string programDir; // empty: the installation directory
// Called in the forked child, which works on the copy it got at the fork, so a replacement must be
// set before psGetSpace is called.
monFsStatusFn fsStatusFn = dmiEntryFsStatus;

const char *me() {
    // Static, so that a result pointing into it outlives the call; every call passes the same
    // buffer.
    static char who[256];
    return hsmWhoAmI(who);
}

// Takes the directory set by monSetProgramDir, else the one psGetBADir reports, else the built-in
// default. The slash is added only when missing, so "/opt/x" and "/opt/x/" both give
// "/opt/x/vudautomig".
std::string programPath(const char *program) {
    std::string dir = programDir;
    if (dir.empty()) {
        char buffer[4096];
        if (psGetBADir(buffer, sizeof buffer) == 0)
            dir = buffer;
        else
            dir = PS_DEFAULT_BA_DIR;
    }
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir + program;
}

// Runs argv (argv[0] an absolute path) in a child of this process and
// waits for it; the wait status, -1 when it could not be started.
int runProgram(const char *const argv[]) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The program starts with the default signal handling and mask.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Handlers are reset by execv anyway, but an ignored signal would stay ignored in the new
        // program, and so would a blocked one stay blocked without the empty mask above.
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD})
            signal(sig, SIG_DFL);
        execv(argv[0], const_cast<char *const *>(argv));
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    int status = 0;
    // A signal handler can interrupt the wait; it is then resumed, since giving up would leave the
    // program running with its result unread.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// The code of a wait status: the exit status, the signal that ended it or
// the signal that stopped it; *normal is true only for an exit.
int decode(int status, bool *normal, const char *what) {
    int value = 0;
    int kind = rt_exit(status, &value);
    *normal = kind == 0 && status != -1;
    // Nothing was run or its end could not be read. The code equals that of a failed execv, but
    // there *normal is true, because the grandchild did exit by itself.
    if (status == -1)
        return 127;
    if (kind == 1)
        TRACE_GS("%s: %s exited due to signal %d\n", me(), what, value);
    else if (kind == -1)
        TRACE_GS("%s: %s stopped due to signal %d\n", me(), what, value);
    return value;
}

// The zeroed record leaves no stray bytes in fields not set here, and snprintf cuts a path that is
// too long for fsName but still terminates it.
void fillRequest(fileStat &request, int firstField, const char *path, int status) {
    memset(&request, 0, sizeof request);
    request.callerValue = firstField;
    snprintf(request.fsName, sizeof request.fsName, "%s", path);
    request.cmd = 2;
    request.status = status;
}

// The automigration child's work after the fork; never returns.
[[noreturn]] void automigChild(const char *path, uint64_t sid, int capacity, int firstField,
                               int freeInodes, int enospc, unsigned poolId) {
    TRACE(TR_SM, "%s: successfully forked off child %d for automigration.\n", me(), (int)getpid());
    // Without a free inode the program is not started at all; the writers are answered under the
    // inherited session id, which is why this comes before vudClose.
    if (freeInodes == 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9063, me(), path);
        fileStat request;
        fillRequest(request, firstField, path, 2);
        if (fsStatusFn(sid, &request, 0) == -1)
            TRACE_GS("%s: Reply out of inode space failed: %s\n", me(), strerror(errno));
        fflush(nullptr);
        _exit(MON_AUTOMIG_NO_INODES);
    }
    // From here on sid is not used again; the answer after the run goes out under the id that
    // dmiGetSid returns then.
    vudClose(sid);

    bool normal = false;
    int code;
    std::string poolName;
    bool named = true;
    try {
        poolName = StoragePool(path, poolId).getName();
    } catch (const cTextException &e) {
        named = false;
        nlfprintf(stderr, 9126, me(), path, e.what());
    }
    if (!named) {
        code = 1; // nothing ran: a failure, tried again after the delay
    } else {
        std::string program = programPath(MON_AUTOMIG_PROGRAM);
        std::string target = poolName + "::" + path;
        // Exactly large enough for the longest form: program, "-2", "ENOSPC", target and the
        // closing null.
        const char *argv[5];
        int n = 0;
        argv[n++] = program.c_str();
        argv[n++] = "-2";
        if (enospc) {
            TRACE(TR_SM, "vudmonitord: vudautomig %s started - ENOSPC\n", path);
            TRACE(TR_SMLOG, "SMLOG: dem BEGIN demand migration for %s usg:%d.\n", path, capacity);
            argv[n++] = "ENOSPC";
        } else {
            TRACE(TR_SM, "vudmonitord: vudautomig %s started\n", path);
            TRACE(TR_SMLOG, "SMLOG: thr BEGIN threshold migration for %s usg:%d.\n", path,
                  capacity);
        }
        argv[n++] = target.c_str();
        argv[n] = nullptr;
        TRACE(TR_SM, "%s: calling command '%s %s%s%s'\n", me(), program.c_str(), "-2 ",
              enospc ? "ENOSPC " : "", target.c_str());
        // For a program ended by a signal, code is the signal number and normal is false: signal
        // 15 gives code 15, which is answered with status 2 and becomes this child's exit status.
        code = decode(runProgram(argv), &normal, "getspace");
        TRACE(TR_SM, "vudmonitord: vudautomig %s finished, rc: %d\n", path, code);
        if (enospc)
            TRACE(TR_SMLOG, "SMLOG: dem END demand migration for %s usg: %d.\n", path, capacity);
        else
            TRACE(TR_SMLOG, "SMLOG: thr END threshold migration for %s usg:%d.\n", path, capacity);
    }
    // The program found nothing to do, so the child reports success and the writers get no answer
    // from this run.
    if (named && normal && code == MON_AUTOMIG_NOTHING_TO_DO) {
        fflush(nullptr);
        _exit(0);
    }
    uint64_t now = dmiGetSid();
    // Without a session no answer can be sent. The program's own result is dropped here, and the
    // monitor sees 103 even after a successful run.
    if (now == 0) {
        nlfprintf(stderr, 9178, me(), "/dev/fsm", strerror(errno));
        fflush(nullptr);
        _exit(MON_AUTOMIG_NO_INODES);
    }
    fileStat request;
    // Only code 0 tells the writers that space is available (1). The code itself goes along as the
    // demand result, so a program status of 100 arrives there as MON_REFUSE_DEMAND_RESULT.
    fillRequest(request, firstField, path, code == 0 ? 1 : 2);
    bool replyFailed = false;
    if (fsStatusFn(now, &request, code) == -1) {
        TRACE_GS("%s: Reply fs space available failed: %s\n", me(), strerror(errno));
        replyFailed = true;
    }
    // _exit does not write out stdio buffers, so pending messages would be lost without this.
    fflush(nullptr);
    if (code != 0)
        _exit(code);
    // After a successful run a failed answer still turns the status into 1; after a failed run the
    // program's code has precedence and the failed answer is only traced.
    _exit(replyFailed || !normal ? 1 : 0);
}

[[noreturn]] void reconcileChild(const char *path, uint64_t sid) {
    vudClose(sid);
    std::string program = programPath(MON_RECONCILE_PROGRAM);
    TRACE(TR_SM, "%s: executing %s %s\n", me(), program.c_str(), path);
    const char *argv[] = {program.c_str(), path, nullptr};
    int status = runProgram(argv);
    bool normal = false;
    decode(status, &normal, "RunReconcile");
    fflush(nullptr);
    // Any exit of the program counts as done, even a nonzero one or the 127 of a failed execv.
    if (normal)
        _exit(0);
    int value = 0;
    // 1 stands for an end by a signal, 255 for a program that could not be started or waited for.
    _exit(status != -1 && rt_exit(status, &value) == 1 ? 1 : 255);
}

} // namespace

// Example: total 1000, free 300, available 250. The 50 reserved blocks leave 950 usable, 1 -
// 250/950 is about 73.68 percent, and the result is 74.
int calculateCapacity(unsigned long long totalBlocks, unsigned long long freeBlocks,
                      unsigned long long availBlocks) {
    float total = static_cast<float>(totalBlocks);
    float freeB = static_cast<float>(freeBlocks);
    float avail = static_cast<float>(availBlocks);
    // In floating point the difference cannot wrap around.
    long double usable = static_cast<long double>(total) -
                         (static_cast<long double>(freeB) - static_cast<long double>(avail));
    // Without usable blocks nothing is in use that a migration could free: the
    // file system counts as empty (0), so that it never starts a threshold
    // migration that cannot bring it below any threshold.
    long double capacity = usable > 0 ? 100.0L * (1.0L - avail / usable) : 0.0L;
    // Negative when more is available than usable, as with total 100, free 120, available 110:
    // usable is 90, and the result becomes 0.
    if (capacity < 0)
        capacity = 0;
    if (capacity > 100)
        capacity = 100;
    // The cast cuts off the fraction, so adding one half first rounds 73.5 to 74 and 73.4 to 73;
    // this works because the value is no longer negative.
    int result = static_cast<int>(capacity + 0.5L);
    TRACE(TR_SM, "%s: free: %f available: %f total: %f -> capacity: %f returning %d\n",
          "calculateCapacity", (double)freeB, (double)avail, (double)total, (double)capacity,
          result);
    return result;
}

int psFreeFilesExist(const char *path, int *flag) {
    struct statvfs st;
    int rc = statvfs(path, &st);
    if (rc != 0) {
        // An unknown inode state is reported as "free inodes exist", so that a failed statvfs
        // alone does not make the automigration child refuse the writers.
        nlfprintf(stderr, 9126, me(), path, strerror(errno));
        *flag = 1;
        return rc;
    }
    *flag = st.f_ffree != 0 ? 1 : 0;
    return 0;
}

int psGetSpace(const char *path, unsigned long long dmapiSession, int *pid, int capacity,
               int firstField, int freeInodes, int enospc, unsigned poolId) {
    TRACE(TR_SM,
          "%s: forking off to start automig for FS '%s' (storage pool %u) ENOSPC: %d capacity %d "
          "freeInodesExist %d\n",
          "psGetSpace", path, poolId, enospc, capacity, freeInodes);
    // Output still buffered at the fork would be copied into the child and written a second time
    // by the child's own fflush.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        // Saved first, because printing the message may change errno. *pid is left untouched on
        // this path.
        int err = errno;
        nlfprintf(stderr, 9064, me(), strerror(err));
        return err;
    }
    if (child == 0)
        automigChild(path, dmapiSession, capacity, firstField, freeInodes, enospc, poolId);
    *pid = child;
    return 0;
}

int psRunReconcile(const char *path, unsigned long long dmapiSession, int *pid) {
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        nlfprintf(stderr, 9064, me(), strerror(err));
        return err;
    }
    if (child == 0)
        reconcileChild(path, dmapiSession);
    *pid = child;
    return 0;
}

// Reaps at most one child per call, so a caller that wants all ended children repeats it until the
// result is 0 or less. *status does not tell an exit status of 9 from an end by signal 9.
int psCheckOnKids(int *status) {
    *status = 0;
    int st = 0;
    pid_t pid = waitpid(-1, &st, WNOHANG);
    if (pid <= 0)
        return pid;
    bool normal = false;
    *status = decode(st, &normal, "Child");
    return pid;
}

// A failure gives 0, which a caller cannot tell from a real modification time of 0.
int64_t psGetLastModificationTime(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0)
        return static_cast<int64_t>(st.st_mtime);
    int err = errno;
    if (err == ENOENT)
        TRACE_GS("%s: cannot stat or even find %s: %s\n", me(), path, strerror(err));
    nlfprintf(stderr, 9126, me(), path, strerror(err));
    return 0;
}

int psWrapUpThresholdMigration(char *, int, int rc, int) {
    return rc;
}

void psCleanupSystemResources() {}

void monSetProgramDir(const char *dir) {
    programDir = dir != nullptr ? dir : "";
}

void monSetFsStatusFn(monFsStatusFn fn) {
    fsStatusFn = fn != nullptr ? fn : dmiEntryFsStatus;
}
