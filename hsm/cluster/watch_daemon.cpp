// The watch daemon's loop.
#include "hsm/cluster/watch_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/daemon_control.h"
#include "hsm/cluster/dispo_sync.h"
#include "hsm/cluster/dmi_buddy.h"
#include "hsm/cluster/failover.h"
#include "hsm/cluster/failover_switch.h"
#include "hsm/cluster/membership.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/shell_commands.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/migration/migrate_out.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Supervises the space-management daemons of one node. dmiBuddyLoop repeats round, which looks for
// the daemons' processes, restarts missing ones, calls for a failover when the cluster file
// system's daemon stays away, and otherwise pings the recall daemon and handles user messages.
// Each round ends by making sure that the watch daemon's own session can still be found. The
// daemon_t records tie the steps together: checkProcesses fills in the pid, dmiRestartBuddy stops
// by that pid and looks up the new session, and dmiListenForMessages sends its ping to that
// session.
extern char **environ;

static const char trSrcFile[] = __FILE_NAME__;

#define kRecov static_cast<unsigned char>(TR_RECOV)
#define kRecovProg static_cast<unsigned char>(TR_RECOV | 2)

// Either 0 or 1: 1 means that the last check found the recall daemon incomplete, and that another
// such check restarts it.
int numberOfRecalldChecks = 0;

namespace {

// The last scan of /proc, keyed by pid. getprocs walks it in pid order, so a walk sees one
// snapshot until the next scan replaces it.
std::map<uint32_t, proc_info_t> g_procs;
std::string g_programDir;

const char *me() { return hsmWhoAmI(nullptr); }

// Without an option object the automigration daemons count as enabled.
bool automigDaemonsDisabled() {
    return optionsP != nullptr && optionsP->hsmdisableautomigdaemons == 1;
}

std::string programDir() {
    if (!g_programDir.empty())
        return g_programDir;
    char exe[4096];
    // readlink writes no terminating zero, so one byte is kept free for it. The last path
    // component is then cut off: "/opt/a/bin/prog" gives "/opt/a/bin".
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "/usr/bin";
    exe[n] = 0;
    char *slash = strrchr(exe, '/');
    if (slash != nullptr)
        *slash = 0;
    return exe;
}

// Starts program from the watch daemon's directory by its absolute path,
// from an argument vector, detached (its parent is the node's init once the
// intermediate process has ended).
void startProgram(const char *program) {
    std::string path = programDir() + "/" + program;
    std::vector<char> name(program, program + strlen(program) + 1);
    char *argv[] = {name.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        // The new session detaches the program from the watch daemon's process group and terminal.
        // The second fork makes sure that the program is not the session's leader and so does not
        // gain a controlling terminal by opening one.
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) {
            // The watch daemon's blocked and ignored signals are not the
            // started daemon's.
            sigset_t none;
            // execve hands on the signal mask and leaves ignored signals ignored, so both have to
            // be reset here, before the program is loaded.
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig = 1; sig < NSIG; ++sig)
                if (sig != SIGKILL && sig != SIGSTOP)
                    signal(sig, SIG_DFL);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            execve(path.c_str(), argv, environ);
            // _exit runs no exit handlers and does not flush the stdio buffers copied from the
            // watch daemon. Nobody collects this status, since the intermediate process does not
            // wait; a program that failed to start shows up as a missing daemon in a later check.
            _exit(127);
        }
        _exit(grandchild > 0 ? 0 : 1);
    }
    // Collects the intermediate process, which exits right after its fork, so that no zombie is
    // left. The wait is repeated when a signal interrupts it and does not last as long as the
    // program runs.
    if (pid > 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

void initDaemon(daemon_t &d, const char *program, const char *session, const char *ping) {
    d.program = program;
    snprintf(d.sessionName, sizeof d.sessionName, "%s", session);
    snprintf(d.pingText, sizeof d.pingText, "%s", ping);
}

// Whether d's process still holds the daemon's pid lock.
bool stillTheDaemon(const daemon_t *d) {
    // The test for a positive pid also keeps -1 and 0 away from kill, which would take them as
    // every process it may signal or as the caller's own process group.
    return d->pid > 0 && daemonProcessOf(d->program) == d->pid;
}

// Where systemd runs (its runtime directory exists, as sd_booted tells), a
// daemon whose unit is installed is restarted through the service manager,
// so that it runs in its unit's sandbox and not in the watch daemon's.
const char *const kSystemdRuntimeDir = "/run/systemd/system";
const char *const kSystemctls[] = {"/usr/bin/systemctl", "/bin/systemctl"};

bool systemdRuns() {
    struct stat st;
    // lstat does not follow a symbolic link, so only a real directory at this path counts.
    return lstat(kSystemdRuntimeDir, &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries fixed absolute paths and does not consult PATH. Null makes startDaemon start the program
// directly.
const char *systemctl() {
    for (const char *path : kSystemctls)
        if (access(path, X_OK) == 0)
            return path;
    return nullptr;
}

// The unit's load state as the service manager tells it ("loaded",
// "not-found", ...); empty when it cannot be asked.
std::string unitLoadState(const char *ctl, const std::string &unit) {
    const char *argv[] = {ctl,       "--no-ask-password", "show", "--property=LoadState",
                          "--value", unit.c_str(),        nullptr};
    char out[128] = "";
    int status = processExecCall(argv, out, sizeof out, 0);
    if (status != 0)
        return "";
    std::string state = out;
    // The tool ends its answer with a newline, which would make the comparison with "not-found" in
    // startDaemon fail.
    while (!state.empty() && (state.back() == '\n' || state.back() == ' '))
        state.pop_back();
    return state;
}

// Through the service manager when it runs and knows the daemon's unit
// (a unit it cannot tell about is asked for all the same: its sandbox is
// not given up on a failed query); otherwise the program directly.
void startDaemon(const char *program) {
    static const char fn[] = "startDaemon";
    const char *ctl = systemdRuns() ? systemctl() : nullptr;
    if (ctl != nullptr) {
        std::string unit = std::string(program) + ".service";
        std::string state = unitLoadState(ctl, unit);
        if (state != "not-found") {
            // The job is queued, not waited for: a unit slow to stop does not
            // hold up the watch loop.
            const char *argv[] = {ctl,       "--no-ask-password", "--no-block",
                                  "restart", unit.c_str(),        nullptr};
            char out[256] = "";
            int status = processExecCall(argv, out, sizeof out, 1);
            TRACE(TR_RECOV, "(%s:%s): %s restart %s (load state %s): status %d %s\n", me(), fn, ctl,
                  unit.c_str(), state.empty() ? "unknown" : state.c_str(), status, out);
            // Returns whatever the status was: a failed restart is traced but not followed by a
            // direct start. Whether the daemon came up is seen by the next checkProcesses.
            return;
        }
        TRACE(TR_RECOV, "(%s:%s): %s is not installed, %s is started directly\n", me(), fn,
              unit.c_str(), program);
    }
    startProgram(program);
}

} // namespace

// Null or an empty string brings back the default, the directory of the running executable.
void watchSetProgramDir(const char *dir) { g_programDir = dir != nullptr ? dir : ""; }

// ----- The process list ----------------------------------------------------

int scanProcs() {
    g_procs.clear();
    DIR *d = opendir("/proc");
    if (d == nullptr) {
        TRACE(TR_RECOV, "scanProcs: popen() failed, errno(%d), reason(%s)!\n", errno,
              strerror(errno));
        errno = EFAULT;
        return -1;
    }
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        unsigned long pid = strtoul(e->d_name, &end, 10);
        // Takes only names that are a number throughout: "self" and "12a" are passed over. The
        // upper limit keeps each pid within the int that getprocs uses as its cursor.
        if (end == e->d_name || *end != 0 || pid == 0 || pid > 0x7fffffff)
            continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%lu/stat", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        // A process may end between readdir and open; it is then left out and the scan goes on.
        if (fd < 0)
            continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0)
            continue;
        buf[n] = 0;
        // "pid (comm) state ppid ...": the name may hold blanks and ")".
        char *open = strchr(buf, '('), *close = strrchr(buf, ')');
        // The name runs from the first "(" to the last ")": for "77 (a) b) S 1" it is "a) b", the
        // state is S and the parent is 1. Looking for the first ")" would break such a line in the
        // wrong place.
        if (open == nullptr || close == nullptr || close < open || close[1] == 0)
            continue;
        char state = 0;
        unsigned long ppid = 0;
        // Zombies and dead processes are left out, so that an ended worker is not counted as a
        // running one.
        if (sscanf(close + 1, " %c %lu", &state, &ppid) != 2 || state == 'Z' || state == 'X')
            continue;
        proc_info_t info{};
        info.pid = static_cast<uint32_t>(pid);
        info.ppid = static_cast<uint32_t>(ppid);
        size_t len = static_cast<size_t>(close - open - 1);
        // A longer name is cut. The zeroed structure supplies the terminating zero after the
        // copied bytes.
        if (len >= sizeof info.comm)
            len = sizeof info.comm - 1;
        memcpy(info.comm, open + 1, len);
        g_procs[info.pid] = info;
    }
    closedir(d);
    return 0;
}

// Returns 1 with the next process, 0 at the end and a negative value when the scan failed. The
// caller starts with a cursor of 0, which triggers the scan, and then hands the cursor back
// unchanged.
int getprocs(proc_info_t *info, int *cursor) {
    if (*cursor == 0) {
        int rc = scanProcs();
        if (rc != 0)
            return rc;
    }
    // Finds the first pid above the cursor: with pids 1, 7 and 40 and a cursor of 7 it is 40. Pid
    // 0 is not in the list, so a cursor that has moved on does not trigger another scan.
    auto it = g_procs.upper_bound(static_cast<uint32_t>(*cursor));
    if (it == g_procs.end())
        return 0;
    *info = it->second;
    *cursor = static_cast<int>(it->first);
    return 1;
}

// ----- dmiBuddy ------------------------------------------------------------

dmiBuddy::dmiBuddy() {
    ownSession = dmiGetSid();
    int16_t node = getInstanceNo();
    char name[64];
    snprintf(name, sizeof name, "rec%hd", node);
    initDaemon(recall, "vudrecalld", name, "VUDRECD_PING");
    snprintf(name, sizeof name, "mon%hd", node);
    initDaemon(monitor, "vudmonitord", name, "VUDMOND_PING");
    snprintf(name, sizeof name, "sct%hd", node);
    initDaemon(scout, "vudscoutd", name, "VUDSCOUTD_PING");
    snprintf(name, sizeof name, "roo%hd", node);
    initDaemon(root, "vudrootd", name, "VUDROOTD_PING");
    cluster.program = "vrexfsd";
}

// Returns -1 only when no vrexfsd process was found. Other missing daemons are restarted from here
// and the result is still 0, so 0 does not mean that all of them are up.
int dmiBuddy::checkProcesses(uint64_t own, daemon_t *clusterD, daemon_t *rec, daemon_t *mon,
                             daemon_t *sct, daemon_t *roo) {
    static const char fn[] = "checkProcesses";
    (void)own;
    // -1 stands for "not found". Resetting the pids first keeps one from an earlier round from
    // being taken for a running daemon.
    clusterD->pid = rec->pid = mon->pid = sct->pid = roo->pid = -1;
    bool automig = !automigDaemonsDisabled();
    // A daemon is the root process that holds its pid lock, never a
    // process that only bears its name.
    rec->pid = daemonProcessOf(rec->program);
    if (rec->pid != -1)
        TRACE(TR_RECOV, "(%s:%s): SUCCESS found recalld process : %d\n", me(), fn, rec->pid);
    if (automig) {
        mon->pid = daemonProcessOf(mon->program);
        if (mon->pid != -1)
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_SM), 9436);
        sct->pid = daemonProcessOf(sct->program);
        if (sct->pid != -1)
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_SM), 9448);
    }
    roo->pid = daemonProcessOf(roo->program);
    if (roo->pid != -1)
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_SM), 9470);
    // The recall daemon's workers are its children of its name; the cluster
    // file system's daemon has no pid file: a root process of its name.
    unsigned slaves = 0;
    proc_info_t p;
    int cursor = 0, rc;
    while ((rc = getprocs(&p, &cursor)) == 1) {
        // Parentage matters as well as the name: a process called vudrecalld counts as a worker
        // only when its parent is the process holding the recall daemon's pid lock.
        if (rec->pid != -1 && p.ppid == static_cast<uint32_t>(rec->pid) &&
            strcmp(p.comm, "vudrecalld") == 0) {
            ++slaves;
        } else if (clusterD->pid == -1 &&
                   (strcmp(p.comm, "vrexfsd") == 0 || strcmp(p.comm, "vrexfsd64") == 0) &&
                   isRootProcess(static_cast<int>(p.pid))) {
            clusterD->pid = static_cast<int>(p.pid);
        }
    }
    if (rc < 0)
        TRACE(TR_RECOV, "(%s:%s): rc(%d), errno(%d), reason(%s)\n", me(), fn, rc, errno,
              strerror(errno));
    else
        TRACE(TR_RECOV, "(%s:%s): query of the process list finished.\n", me(), fn);

    // The main process alone is not enough: with one worker the recall daemon still counts as
    // incomplete, with two it is complete.
    bool recallComplete = rec->pid != -1 && slaves >= 2;
    bool complete = clusterD->pid != -1 && recallComplete && roo->pid != -1 &&
                    (!automig || (mon->pid != -1 && sct->pid != -1));
    if (complete) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_SM), 9437);
        TRACE(TR_RECOV, "(%s:%s): vrexfsd pid  : %u\n", me(), fn, clusterD->pid);
        TRACE(TR_RECOV, "(%s:%s): recd pid   : %u\n", me(), fn, rec->pid);
        TRACE(TR_RECOV, "(%s:%s): # slaves   : %u\n", me(), fn, slaves);
        if (automig) {
            TRACE(TR_RECOV, "(%s:%s): mond pid   : %u\n", me(), fn, mon->pid);
            TRACE(TR_RECOV, "(%s:%s): scoutd pid : %u\n", me(), fn, sct->pid);
        }
        TRACE(TR_RECOV, "(%s:%s): rootd pid  : %u\n", me(), fn, roo->pid);
        TRACE(TR_RECOV, "(%s:%s): all daemons are up - continue...\n", me(), fn);
        numberOfRecalldChecks = 0;
        return 0;
    }
    if (clusterD->pid == -1) {
        TRACE(TR_RECOV, "(%s:%s): ERROR - there is no running vrexfsd!\n", me(), fn);
        // Nothing is restarted while the cluster file system's daemon is down, and
        // numberOfRecalldChecks keeps its value. round repeats the check with growing pauses
        // instead.
        return -1;
    }
    if (!recallComplete) {
        // The first incomplete check only sets the counter, which gives a starting daemon time to
        // create its workers. If the next check to get this far is incomplete too, the daemon is
        // restarted; a complete check in between sets the counter back to 0.
        if (numberOfRecalldChecks == 1) {
            dmiRestartBuddy(ownSession, rec, 1);
            numberOfRecalldChecks = 0;
            TRACE(TR_RECOV, "(%s:%s): restarting the recalld\n", me(), fn);
        } else {
            numberOfRecalldChecks = 1;
            TRACE(TR_RECOV,
                  "(%s:%s): Could not find enough recalld slaves. Maybe recalld is starting "
                  "currently.\n",
                  me(), fn);
            TRACE(TR_RECOV, "(%s:%s): We will try it again for %d times.\n", me(), fn, 0);
        }
    }
    if (automig && mon->pid == -1) {
        dmiRestartBuddy(ownSession, mon, 1);
        TRACE(TR_RECOV, "(%s:%s): restarting the monitord\n", me(), fn);
    }
    if (automig && sct->pid == -1) {
        dmiRestartBuddy(ownSession, sct, 1);
        TRACE(TR_RECOV, "(%s:%s): restarting the scoutd\n", me(), fn);
    }
    if (roo->pid == -1) {
        dmiRestartBuddy(ownSession, roo, 1);
        TRACE(TR_RECOV, "(%s:%s): restarting the rootd\n", me(), fn);
    }
    return 0;
}

// Stops d when its pid is known, starts it and looks up its new session. checkProcesses passes
// force 1 for missing processes or workers; dmiListenForMessages passes 0 when a ping could not be
// sent or was not answered. The pauses make this block the watch loop for several seconds at
// least.
void dmiBuddy::dmiRestartBuddy(uint64_t own, daemon_t *d, int force) {
    static const char fn[] = "dmiRestartBuddy";
    char a[DMI_ID_TEXT_SIZE], b[DMI_ID_TEXT_SIZE];
    TRACE(TR_RECOV, "(%s:%s): this->mySid(%s), mySid(%s), targetd(%s), forceRestart(%d)\n", me(),
          fn, dmiSessionIDToString(ownSession, a), dmiSessionIDToString(own, b), d->program, force);
    // On the way out the node's daemons are being stopped, not restarted.
    if (!isFailover() || membershipExiting())
        return;
    bool isRecall = d == &recall;
    // restartTried is set at the end of each restart and cleared by the recall daemon's
    // "VUDRECD_OK". A set flag with force 0 therefore means that the daemon has not answered since
    // its last restart, and the node calls for a failover.
    if (isRecall && d->restartTried == 1 && force == 0) {
        TRACE(TR_RECOV, "(%s:%s): ERROR - restarting of %s was unsuccessful -> failover!\n", me(),
              fn, d->program);
        dmiMortalCombat();
        d->sid = 0;
        initiateFailover();
    }
    if (isRecall && d->pid > 0) {
        TRACE(TR_RECOV, "(%s:%s): try to stop %s, pid(%d)\n", me(), fn, d->program, d->pid);
        // The recall daemon is first asked to end through its session and given 10 seconds. Only a
        // forced restart goes on to signals.
        dmiKillRecalld(own, d->sid);
        failoverSleep(10);
        if (force == 1) {
            const int sigs[] = {SIGTERM, SIGKILL};
            // Signalled only while it still holds the daemon's lock: a pid
            // let go may be any process by now.
            bool stopped = !stillTheDaemon(d);
            // Sends SIGTERM up to five times, one second apart, then SIGKILL in the same way, so
            // this takes about 10 seconds at most. The lock is checked again after each pause, and
            // the first sign that the daemon is gone ends both loops.
            for (int s = 0; s < 2 && !stopped; ++s) {
                for (int i = 0; i < 5 && !stopped; ++i) {
                    TRACE(TR_RECOV, "(%s:%s): send %s to (%s:%d)\n", me(), fn,
                          sigs[s] == SIGTERM ? "SIGTERM" : "SIGKILL", d->program, d->pid);
                    // A failing kill is taken to mean that the process has gone.
                    if (kill(d->pid, sigs[s]) != 0) {
                        stopped = true;
                        break;
                    }
                    failoverSleep(1);
                    stopped = !stillTheDaemon(d);
                }
            }
            if (stopped)
                TRACE(TR_RECOV, "(%s:%s): (%s:%d) stopped\n", me(), fn, d->program, d->pid);
        }
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov, 9434);
    } else if (!isRecall && d->pid > 0) {
        TRACE(TR_RECOV, "(%s:%s): try to stop %s, pid(%d)\n", me(), fn, d->program, d->pid);
        // checkProcesses asks for a restart of these daemons only when their pid is -1, in which
        // case this branch is passed over and only the start remains.
        if (stillTheDaemon(d))
            kill(d->pid, SIGTERM);
        failoverSleep(1);
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov,
                       d == &monitor ? 9435 : d == &scout ? 9447 : 9471);
    }
    bool start = true;
    if ((d == &monitor || d == &scout) && automigDaemonsDisabled())
        start = false;
    if (start) {
        TRACE(TR_RECOV, "(%s:%s): try to start %s\n", me(), fn, d->program);
        startDaemon(d->program);
        failoverSleep(5);
    }
    // A restarted daemon has a new session, so the old id must not be kept. The pause after the
    // start gives the daemon time to create it.
    d->sid = dmiQueryBuddy(d->sessionName, 0);
    TRACE(TR_RECOV, "(%s:%s): %s has been restarted!\n", me(), fn, d->program);
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9400, me(), d->sessionName);
    d->restartTried = 1;
}

// Only sends the ping: 0 means that it was handed over, not that the daemon is alive. The answer
// comes back as a user event on own, where dmiListenForMessages picks it up.
int dmiBuddy::dmiPingBuddy(uint64_t own, uint64_t target, const char *text) {
    char a[DMI_ID_TEXT_SIZE], b[DMI_ID_TEXT_SIZE];
    TRACE(TR_RECOV, "dmiPingBuddy: mysess(%s), sid(%s), myMessage(%s)\n",
          dmiSessionIDToString(own, a), dmiSessionIDToString(target, b), text);
    if (target == 0) {
        TRACE(TR_RECOV, "dmiPingBuddy: ERROR - sid is wrong!\n");
        return -1;
    }
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_RECOV | TR_DMI), 9439, text,
                   b);
    if (xdsmSendUserMessage(target, XDSM_EVENT_USER_PING, own, text) != 0) {
        // Saved at once, because the trace and log calls may change errno, and restored for the
        // caller.
        int err = errno;
        TRACE(TR_RECOV, "dmiPingBuddy: ERROR - XDSMAPI::sendMsg() failed, errno(%d), reason(%s)!\n",
              err, strerror(err));
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9433, me(), err);
        errno = err;
        return -1;
    }
    TRACE(TR_RECOV, "dmiPingBuddy: succeeded!\n");
    return 0;
}

// Fetches one event without waiting for it and returns 0 when *buffer holds one. The caller owns
// the buffer but must expect it to be replaced: after a failed allocation *buffer is null and
// *size is 0.
int dmiBuddy::dmiGetBuddyEvent(uint64_t own, void **buffer, size_t *size) {
    TRACE(TR_RECOV, "%s: asking for events on session %lld / %llX.\n", me(), (long long)own,
          (unsigned long long)own);
    XDSMAPI *api = XDSMAPI::getXDSMAPI();
    size_t rlen = 0;
    if (api->getEvents(own, 1, 0, *size, *buffer, &rlen) == 1)
        return 0;
    // No event pending is the normal outcome of a poll and is not traced.
    if (errno == EAGAIN)
        return -1;
    TRACE(TR_RECOV, "dmiGetBuddyEvent: XDSMAPI::getEvents(%u %u) failed: errno(%d), reason(%s)\n",
          1u, static_cast<unsigned>(*size), errno, strerror(errno));
    // E2BIG means that the event did not fit and is still queued, with rlen giving the size
    // needed. If 256 bytes were offered and rlen is 600, a buffer of 600 bytes replaces the old
    // one and the event is asked for again, once.
    if (errno != E2BIG)
        return -1;
    VUD_FREE(*buffer);
    *size = rlen;
    *buffer = VUD_MALLOC(rlen > 0 ? rlen : 1);
    if (*buffer == nullptr) {
        TRACE(TR_RECOV, "dmiGetBuddyEvent: not enough memory!\n");
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9184, me(), strerror(ENOMEM));
        *size = 0;
        return -1;
    }
    if (api->getEvents(own, 1, 0, *size, *buffer, &rlen) == 1)
        return 0;
    TRACE(TR_RECOV, "dmiGetBuddyEvent: XDSMAPI::getEvents(%u %u) failed: errno(%d), reason(%s)\n",
          1u, static_cast<unsigned>(*size), errno, strerror(errno));
    return -1;
}

// With noPing 0 the recall daemon is pinged first, and the answer is awaited among the other
// messages. Without a session for it no ping is sent and no restart follows from here.
void dmiBuddy::dmiListenForMessages(uint64_t own, int noPing) {
    bool pinged = false;
    if (noPing == 0) {
        recall.sid = dmiQueryBuddy(recall.sessionName, 0);
        if (recall.sid != 0) {
            if (dmiPingBuddy(own, recall.sid, recall.pingText) != 0) {
                TRACE(TR_RECOV, "dmiListenForMessages: dmiPingBuddy(recd) failed, let's see "
                                "whether we should restart recd!\n");
                dmiRestartBuddy(own, &recall, 0);
                failoverSleep(5);
                return;
            }
            recall.pingPending = 1;
            pinged = true;
        }
    }
    char s[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_SMVERBOSE), 9441,
                   dmiSessionIDToString(own, s));
    size_t size = 256;
    void *buf = VUD_MALLOC(size);
    // The budget counts pauses of one second: an empty poll, an event of another type or a failed
    // allocation costs one, a handled user message costs nothing. With a budget of 30 an idle call
    // lasts about 30 seconds.
    int budget = listenBudget;
    while (budget > 0) {
        if (buf == nullptr) {
            TRACE(TR_RECOV, "dmiListenForMessages: not enough memory!\n");
            trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9184, me(), strerror(ENOMEM));
            failoverSleep(1);
            --budget;
            size = 256;
            buf = VUD_MALLOC(size);
            continue;
        }
        if (dmiGetBuddyEvent(own, &buf, &size) != 0) {
            failoverSleep(1);
            --budget;
            continue;
        }
        auto *m = static_cast<dm_eventmsg_t *>(buf);
        // An event with a real token keeps its originator waiting for a response. It is answered
        // before the type is looked at, so that events not handled here do not leave a process
        // blocked.
        if (memcmp(&m->ev_token, &DM_NO_TOKEN, sizeof m->ev_token) != 0 &&
            memcmp(&m->ev_token, &DM_INVALID_TOKEN, sizeof m->ev_token) != 0)
            dmiRespondEventOk(own, m->ev_token);
        if (XDSMAPI::EventTypeNativeToOpen(m->ev_type) !=
            XDSM_EVENT_USER) {
            failoverSleep(1);
            --budget;
            continue;
        }
        XdsmUserMessage u;
        size_t off = m->ev_data.vd_offset, len = m->ev_data.vd_length;
        if (off < sizeof(dm_eventmsg_t) || off + len > size ||
            !xdsmUserMessageRead(static_cast<const uint8_t *>(buf) + off, len, &u)) {
            TRACE(TR_RECOV, "--- Received User Event of Unknown Type (%d)!!!\n", -1);
            continue;
        }
        switch (u.type) {
        case XDSM_EVENT_USER_PING:
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9440, "ping",
                           u.text);
            TRACE(TR_RECOV, "--- Received Event Type XDSM_EVENT_USER_PING (%s)\n", u.text);
            // Only this text settles the ping. It also clears restartTried, so that a later
            // silence leads to a restart again and not straight to a failover.
            if (strcmp(u.text, "VUDRECD_OK") == 0) {
                recall.pingPending = 0;
                recall.restartTried = 0;
            }
            break;
        case XDSM_EVENT_USER_ADDFS:
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_RECOV | TR_DMI),
                           9440, "addfs", u.text);
            TRACE(TR_RECOV, "--- Received Event Type XDSM_EVENT_USER_ADDFS (%s)\n", u.text);
            initiateNSRSync();
            break;
        case XDSM_EVENT_USER_REMFS:
            trNlsLogPrintf(trSrcFile, __LINE__, kRecov, 9440, "remfs", u.text);
            TRACE(TR_RECOV, "--- Received Event Type XDSM_EVENT_USER_REMFS (%s)\n", u.text);
            AmIactive(&iAmActive);
            initiateNSRSync();
            break;
        case XDSM_EVENT_USER_TAKEOVER:
            trNlsLogPrintf(trSrcFile, __LINE__, kRecov, 9440, "takeover-rollback", u.text);
            TRACE(TR_RECOV, "--- Received Event Type XDSM_EVENT_USER_TAKEOVER (%s)\n", u.text);
            initiateNSRSync();
            // The sessions are looked up afresh, since the stored ids may belong to daemons that
            // have been restarted since.
            recall.sid = dmiQueryBuddy(recall.sessionName, 0);
            monitor.sid = dmiQueryBuddy(monitor.sessionName, 0);
            synchronizeAllDispo(recall.sid, monitor.sid);
            break;
        default:
            TRACE(TR_RECOV, "--- Received User Event of Unknown Type (%d)!!!\n",
                  static_cast<int>(u.type));
            break;
        }
    }
    VUD_FREE(buf);
    // Judged only after the whole budget, so the daemon has had all that time to answer. The first
    // silence restarts it; silence after that restart leads to the failover branch of
    // dmiRestartBuddy.
    if (pinged && recall.pingPending == 1)
        dmiRestartBuddy(own, &recall, 0);
}

void dmiBuddy::leaveFootPrintIfRequired() {
    int now = static_cast<int>(time(nullptr));
    // round calls this at several points, and the time check keeps the writes apart: after one at
    // second 100, a call at 120 does nothing and one at 121 writes again.
    if (now - lastFootprint > 20) {
        lastFootprint = now;
        TRACE(TR_RECOV, "%s: watchd leaving footprint to managed filesystems.\n", me());
        LeaveFootPrint();
    }
}

// Returns 0 once the refresh message has been sent, without waiting for an effect, and -1 when no
// session was found or the message could not be sent.
int dmiBuddy::dmiRefreshRecalld() {
    uint64_t rec = dmiQueryBuddy("rec", 0);
    if (rec == 0)
        return -1;
    if (xdsmSendUserMessage(rec, XDSM_EVENT_USER_REFRESH, ownSession, "rec") != 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9433, me(), err);
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9402, me(), "vudrecalld");
        return -1;
    }
    return 0;
}

void dmiBuddy::round() {
    AmIactive(&iAmActive);
    int check = 0;
    if (isFailover()) {
        leaveFootPrintIfRequired();
        // dmiBuddyLoop starts the countdown at 0 and each failover round takes one off, so the
        // peer list is updated in rounds 1, 6, 11 and so on.
        if (peerCountdown < 1) {
            TRACE(TR_RECOV, "%s: updating node list for HSM Responsiveness Service.\n", me());
            if (TR_SM)
                traceResponsivenessStatus();
            updatePeerList();
            peerCountdown = 5;
        }
        check = checkProcesses(ownSession, &cluster, &recall, &monitor, &scout, &root);
        // Four repeats at 4 seconds cover a short outage of vrexfsd. The doubling pauses that
        // follow add up to 63 seconds and end as soon as its process is seen, so the outage is
        // confirmed only after about 79 seconds.
        for (int i = 0; i < 4 && check == -1; ++i) {
            failoverSleep(4);
            check = checkProcesses(ownSession, &cluster, &recall, &monitor, &scout, &root);
        }
        unsigned waits[] = {1, 2, 4, 8, 16, 32};
        for (unsigned w : waits) {
            if (cluster.pid != -1)
                break;
            failoverSleep(w);
            check = checkProcesses(ownSession, &cluster, &recall, &monitor, &scout, &root);
            if (cluster.pid != -1)
                TRACE(TR_RECOV, "%s: VREX daemon recovered within one minute!\n", me());
        }
        if (check == -1) {
            failoverSleep(5);
            // Marks the session as lost along with vrexfsd, so that the code below drops it and
            // synchronises once the daemon is back.
            resync = 1;
        }
        leaveFootPrintIfRequired();
        --peerCountdown;
    }
    syncFailoverSwitch();
    if (check != 0) {
        if (resync == 1) {
            XDSMAPI::getXDSMAPI()->setSID(0);
            dmiSetSid(0);
            // With ownSession at 0 the loop at the end of the round cannot accept any session it
            // finds and has to create a new one.
            ownSession = 0;
        }
        if (!singleNode && isFailover())
            initiateFailover();
        // Holds the round here until vrexfsd runs under either name; no messages are handled
        // meanwhile. resync is set so that synchronizeNSR follows the outage.
        while (isXup("vrexfsd") == -1 && isXup("vrexfsd64") == -1) {
            resync = 1;
            failoverSleep(5);
        }
        leaveFootPrintIfRequired();
        createFootprint(0, "vudwatchd");
        if (resync == 1) {
            synchronizeNSR();
            resync = 0;
        }
        failoverSleep(5);
    } else if (iAmActive) {
        dmiListenForMessages(ownSession, 0);
        // Listening may have restarted the recall daemon, so both sessions are looked up again
        // before the dispositions are synchronised.
        recall.sid = dmiQueryBuddy(recall.sessionName, 0);
        monitor.sid = dmiQueryBuddy(monitor.sessionName, 0);
        synchronizeAllDispo(recall.sid, monitor.sid);
    } else {
        dmiListenForMessages(ownSession, 1);
    }
    // Leaves only when the session found under "vudwatchd" is the node's own and not 0. Otherwise
    // the session is created again and looked up after a pause of 1, 2, 3 seconds and so on, up to
    // 60, for as long as it takes.
    for (unsigned wait = 1;; ) {
        uint64_t found = dmiQueryBuddy("vudwatchd", expected);
        if (found == ownSession && ownSession != 0)
            break;
        char a[DMI_ID_TEXT_SIZE], b[DMI_ID_TEXT_SIZE], c[DMI_ID_TEXT_SIZE];
        TRACE(TR_RECOV,
              "(%s:%s): dmiQueryBuddy(%s, %s) returns session wich is NOT equal to current "
              "session ID %s.\n",
              me(), "dmiBuddyLoop", "vudwatchd", dmiSessionIDToString(expected, a),
              dmiSessionIDToString(ownSession, c));
        (void)b;
        int flag = 0;
        if (isFailover() && !singleNode) {
            TRACE(TR_RECOV,
                  "(%s:%s): Need to enable failover and create new session with "
                  "initFailover=bTrue.\n",
                  me(), "dmiBuddyLoop");
            flag = 1;
        }
        vudReCreateSession(&ownSession, flag);
        recoverResponsivenessService();
        // The next lookup has to ask for the session just created, not for the one it replaced.
        expected = ownSession;
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov, 9476, me(),
                       dmiSessionIDToString(ownSession, a));
        failoverSleep(wait);
        if (wait < 60)
            ++wait;
    }
    // A sign of life in the trace, written once every 721 rounds.
    if (++rounds >= 721) {
        TRACE(TR_RECOV, "%s: still working...\n", me());
        rounds = 0;
    }
}

// Does not return. Whether the cluster has a single node is determined once here, so a change in
// the number of nodes does not alter the failover decisions in round while the loop runs.
void dmiBuddy::dmiBuddyLoop() {
    singleNode = isSingleNode();
    if (singleNode)
        TRACE(TR_RECOV, "%s: Single node VREX cluster detected.\n", me());
    else
        TRACE(TR_RECOV, "%s: Multi node VREX cluster detected.\n", me());
    resync = 0;
    rounds = 0;
    peerCountdown = 0;
    // The first lookup expects the session that the constructor took over from dmiGetSid.
    expected = ownSession;
    for (;;)
        round();
}
