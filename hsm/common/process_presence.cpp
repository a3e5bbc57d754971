// Presence checks of the space-management daemons and processes.
#include "hsm/common/process_presence.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "hsm/common/lock_types.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "messages/trace.h"

// Answers whether daemons and programs run on this node, by two routes. The daemon checks probe
// the lock on a pid file and return the holder's pid, which smReconfigureNotify then signals.
// Programs without a pid file are counted by walking /proc and comparing names. The one shared
// state is the pid file directory, guarded by a mutex.
static const char trSrcFile[] = "hsmutils";

namespace {

pthread_mutex_t dirMutex = PTHREAD_MUTEX_INITIALIZER;
std::string daemonDir;

// Copies the directory under the mutex and probes after releasing it, so file access never holds
// up other threads. LockExclusive makes a lock of either type count.
int probe(const char *pidFile) {
    pthread_mutex_lock(&dirMutex);
    std::string dir = daemonDir.empty() ? std::string(PRESENCE_DAEMON_DIR) : daemonDir;
    pthread_mutex_unlock(&dirMutex);
    return serQuerySysLock(dir.c_str(), pidFile, LockExclusive);
}

// Reads a small /proc file whole; false when it cannot be read.
bool readProcFile(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buffer[4096];
    ssize_t n;
    // The size limit cuts a long file short without failing: n is then still positive and the
    // result is true. Only a failed read leaves n negative.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && out->size() < 65536)
        out->append(buffer, static_cast<size_t>(n));
    close(fd);
    return n >= 0;
}

// The program a process runs: the base name of argv[0], or its command
// name when it has no command line (kernel threads, zombies).
bool programOf(const char *pid, std::string *program) {
    std::string base = std::string("/proc/") + pid;
    std::string cmdline;
    if (readProcFile(base + "/cmdline", &cmdline) && !cmdline.empty()) {
        // Arguments in cmdline are separated by NUL bytes, so "/usr/bin/x\0-v" yields
        // "/usr/bin/x", then "x".
        std::string first = cmdline.substr(0, cmdline.find('\0'));
        size_t slash = first.rfind('/');
        *program = slash == std::string::npos ? first : first.substr(slash + 1);
        return true;
    }
    std::string comm;
    if (!readProcFile(base + "/comm", &comm))
        return false;
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    *program = comm;
    return true;
}

} // namespace

void presenceSetDaemonDir(const char *dir) {
    pthread_mutex_lock(&dirMutex);
    daemonDir = dir != nullptr ? dir : "";
    pthread_mutex_unlock(&dirMutex);
}

int isWatchdDaemonRunning() { return probe(WATCHD_PID_FILE); }
int isRecallDaemonRunning() { return probe(RECALLD_PID_FILE); }
int isMonitorDaemonRunning() { return probe(MONITORD_PID_FILE); }

void smReconfigureNotify() {
    int pid = isMonitorDaemonRunning();
    TRACE(TR_SM, "%s: isMonitorDaemonRunning() returns(%d).\n", hsmWhoAmI(nullptr), pid);
    // Must come before kill: pid 0 would signal the caller's whole process group and -1 every
    // process it may signal. Pid 1 is init.
    if (pid < 2) {
        TRACE(TR_SM, "%s: smReconfigureNotify(): couldn't notify monitor daemon.\n",
              hsmWhoAmI(nullptr));
        return;
    }
    int rc = kill(pid, SIGUSR1);
    // Saved at once, because the trace call could change errno.
    int err = rc != 0 ? errno : 0;
    TRACE(TR_SM, "%s: smReconfigureNotify(%d): result(%d), errno(%d), reason(%s).\n",
          hsmWhoAmI(nullptr), pid, rc, err, strerror(err));
}

int getNumberOfRunningProcesses(const char *name) {
    const char *fn = "getNumberOfRunningProcesses";
    if (name == nullptr || name[0] == 0) {
        errno = EINVAL;
        return -1;
    }
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        TRACE(TR_ERROR, "(%s): Command failed with errno=%lu.\n", fn,
              static_cast<unsigned long>(errno));
        return -1;
    }
    int count = 0;
    while (struct dirent *entry = readdir(proc)) {
        const char *pid = entry->d_name;
        // Only all-digit names are processes; entries such as "self" or "meminfo" are passed over.
        if (pid[0] < '1' || pid[0] > '9' || strspn(pid, "0123456789") != strlen(pid))
            continue;
        std::string program;
        if (!programOf(pid, &program))
            continue; // ended meanwhile
        TRACE(TR_SMLOG, "(%s): current token: %s\n", fn, program.c_str());
        // Whole names are compared, and the calling process counts too if its name matches.
        if (program == name)
            count++;
    }
    closedir(proc);
    TRACE(TR_SM, "(%s): found %i running %s processes.\n", fn, count, name);
    return count;
}

// Gives a count, or -1 on failure, so only a value above 0 means that one is running.
int isAutomigRunning() { return getNumberOfRunningProcesses(AUTOMIG_PROGRAM); }
