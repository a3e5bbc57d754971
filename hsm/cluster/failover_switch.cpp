// The failover switches and the process lookup by command name.
#include "hsm/cluster/failover_switch.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/cluster/failover_state.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/program_identity.h"
#include "messages/messages.h"
#include "messages/trace.h"

// Holds a node's failover switch in two places, the marker file FAILOVER_DISABLED_FILE, whose
// presence means disabled, and the node's state in the node set. setFailover changes the node set
// and then the marker, and syncFailoverSwitch brings the node set back in line with the marker.
// Both use a flock on the marker's directory. The rest finds running daemons by command name in
// the proc directory and accepts those that run as root.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

std::string g_procDir = "/proc";

// The command name of process pid ("/proc/<pid>/comm" without its newline);
// false when it cannot be read (the process has gone).
bool commandName(const std::string &dir, const char *pid, char *out, size_t size) {
    // A process that has ended and waits for its parent runs no more.
    std::string stat = dir + "/" + pid + "/stat";
    int sfd = open(stat.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // When stat cannot be opened, the process is not ruled out yet; the read of comm below
    // decides.
    if (sfd >= 0) {
        char buf[512];
        ssize_t n = read(sfd, buf, sizeof buf - 1);
        close(sfd);
        if (n > 0) {
            buf[n] = 0;
            // The command name stands in parentheses and may contain ")" itself, so the last one
            // marks its end. In "12 (a) b) Z 1" the state is Z, a process that has ended but was
            // not yet waited for.
            const char *close = strrchr(buf, ')');
            if (close != nullptr && (close[1] == ' ') && (close[2] == 'Z' || close[2] == 'X'))
                return false;
        }
    }
    std::string path = dir + "/" + pid + "/comm";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    out[n] = 0;
    char *nl = strchr(out, '\n');
    if (nl != nullptr)
        *nl = 0;
    return true;
}

// Whether the process's real and effective user are root, from the "Uid:"
// line of dir/pid/status.
bool runsAsRoot(const std::string &dir, const char *pid) {
    std::string path = dir + "/" + pid + "/status";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    // The newline ties the match to the start of a line. The scan begins 5 characters on, past the
    // newline and "Uid:", and reads the real and then the effective user.
    const char *line = strstr(buf, "\nUid:");
    if (line == nullptr)
        return false;
    unsigned long real = 1, effective = 1;
    if (sscanf(line + 5, " %lu %lu", &real, &effective) != 2)
        return false;
    return real == 0 && effective == 0;
}

} // namespace

void failoverSetProcDir(const char *dir) { g_procDir = dir != nullptr ? dir : "/proc"; }

int isFailover() {
    struct stat st;
    // lstat does not follow links, so even a link that points nowhere counts as the marker.
    return lstat(FAILOVER_DISABLED_FILE, &st) == 0 ? 0 : 1;
}

int enableFailover() { return enableFailoverPrivateNSR(); }

int disableFailover(int state, int node) {
    return disableFailoverPrivateNSR(state, static_cast<int16_t>(node));
}

int isRemoteFailover(int node) {
    int state = isRemoteFailoverPrivateNSR(static_cast<int16_t>(node));
    // A failed lookup counts as disabled, which keeps peerFailed from taking over a node whose
    // state cannot be read.
    return state == -1 || state == FAILOVER_DEACTIVATED_BY_HSM ||
                   state == FAILOVER_DEACTIVATED_BY_USER
               ? 0
               : 1;
}

void printFailoverStatus() { printFailoverStatusFromPrivateNSR(); }

char *retrieveNodeName(int node, char *buffer) {
    return retrieveNodeNameFromPrivateNSR(static_cast<int16_t>(node), buffer);
}

// Locks the directory because the marker itself is made and removed while the lock is held. The
// caller owns the returned descriptor, and closing it releases the lock; -1 means the directory
// could not be opened.
int lockFailoverSwitch() {
    std::string marker = FAILOVER_DISABLED_FILE;
    std::string dir = marker.substr(0, marker.rfind('/'));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A signal can interrupt the wait, which is then taken up again.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return fd;
}

// Returns 0 when both places agree, 1 when the node set was corrected and -1 when that failed. The
// lock covers both reads and the correction.
int syncFailoverSwitch() {
    int lock = lockFailoverSwitch();
    int local = isFailover();
    int remote = isRemoteFailover(getInstanceNo());
    int rc = 0;
    // Both sides are reduced to 0 or 1. A node deactivated by a user therefore agrees with an
    // existing marker, and the recorded reason is not replaced by "deactivated by HSM".
    if (remote != local) {
        const char *me = hsmWhoAmI(nullptr);
        TRACE(TR_RECOV, "%s: remote failover is%s enabled, while local is%s enabled.\n", me,
              remote ? "" : " not", local ? "" : " not");
        TRACE(TR_RECOV, "%s: Need to reset failover.\n", me);
        // The marker's value wins. remote must be 0 because the lock is already held: setFailover
        // would open the directory again, and its flock would wait for this one without end.
        rc = setFailover(local, 0) == 0 ? 1 : -1;
        if (rc == -1)
            TRACE(TR_RECOV, "%s: Unable to set failover.\n", me);
    }
    if (lock >= 0)
        close(lock);
    return rc;
}

int setFailover(int state, int remote) {
    static const char fn[] = "setFailover";
    const char *me = hsmWhoAmI(nullptr);
    // In command mode the switch is the administrator's: the watch daemon's
    // check waits for both of its steps (a check taken in between would undo
    // it).  Elsewhere the caller holds the lock where it needs it.
    int lock = remote == 1 ? lockFailoverSwitch() : -1;
    const char *path = FAILOVER_DISABLED_FILE;
    TRACE(TR_RECOV, "(%s:%s): state  : %s\n", me, fn, state == 1 ? "TRUE" : "FALSE");
    TRACE(TR_RECOV, "(%s:%s): remote : %s\n", me, fn, remote == 1 ? "TRUE" : "FALSE");
    TRACE(TR_RECOV, "(%s:%s): path   : %s\n", me, fn, path);

    int rc;
    if (state == 1)
        rc = enableFailover();
    else
        rc = disableFailover(remote == 1 ? FAILOVER_DEACTIVATED_BY_USER
                                         : FAILOVER_DEACTIVATED_BY_HSM,
                             -1);
    // When the node set cannot be changed the marker is left alone as well, so a failed call
    // changes neither place.
    if (rc != 0) {
        TRACE(TR_RECOV, "(%s:%s): ERROR : failed to set failover state in NSR\n", me, fn);
        nlfprintf(stdout, 9418, me);
    } else {
        TRACE(TR_RECOV, "(%s:%s): SUCCESS : set failover state in NSR\n", me, fn);
        struct stat st;
        bool exists = lstat(path, &st) == 0;
        // A marker that already matches the wanted state is left as it is. The result of this step
        // is traced but does not change rc, which reports on the node set.
        if (state != 1 && !exists) {
            // Made empty; a marker that cannot be made still leaves the node
            // set's state disabled.
            int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
            else
                TRACE(TR_RECOV, "(%s:%s): %s cannot be made: %s\n", me, fn, path,
                      strerror(errno));
        } else if (state == 1 && exists) {
            if (unlink(path) != 0)
                TRACE(TR_RECOV, "(%s:%s): %s cannot be removed: %s\n", me, fn, path,
                      strerror(errno));
        }
    }
    if (remote == 1) {
        if (rc != 0) {
            TRACE(TR_RECOV, "(%s:%s): ERROR : couldn't change failover state\n", me, fn);
            nlfprintf(stdout, 9414, me, "VUDNodeSet");
        } else if (state == 1) {
            TRACE(TR_RECOV, "(%s:%s): SUCCESS : enabled failover\n", me, fn);
            nlfprintf(stdout, 9407);
        } else {
            TRACE(TR_RECOV, "(%s:%s): SUCCESS : disabled failover\n", me, fn);
            nlfprintf(stdout, 9406);
        }
        fflush(stdout);
    }
    if (lock >= 0)
        close(lock);
    return rc;
}

// Returns the lowest process id whose command name matches exactly and which runs as root, or -1.
// Linux cuts the command name of an ordinary process to 15 characters, so a longer name would not
// be found.
int isXup(const char *name) {
    if (name == nullptr || *name == 0)
        return -1;
    DIR *d = opendir(g_procDir.c_str());
    if (d == nullptr)
        return -1;
    long found = -1;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        // strtol reports an overflow through errno alone, so it is cleared first. Entries such as
        // "self" or "12a" fail the tests on end.
        errno = 0;
        long pid = strtol(e->d_name, &end, 10);
        if (errno != 0 || end == e->d_name || *end != 0 || pid <= 0 || pid > INT_MAX)
            continue;
        // readdir gives no fixed order, so the smallest match is kept: with matches 900, 300 and
        // 500 the result is 300. Higher ids are passed over before their files are opened.
        if (found != -1 && pid >= found)
            continue;
        char comm[64];
        // The root check keeps an ordinary user's process of the same name from counting as the
        // daemon.
        if (commandName(g_procDir, e->d_name, comm, sizeof comm) && strcmp(comm, name) == 0 &&
            runsAsRoot(g_procDir, e->d_name))
            found = pid;
    }
    closedir(d);
    TRACE(TR_DMI, "%s: = isXup procnum = %d.\n", hsmWhoAmI(nullptr), static_cast<int>(found));
    return static_cast<int>(found);
}

bool isRootProcess(int pid) {
    if (pid <= 0)
        return false;
    char name[16];
    // An int has at most 10 digits, so 16 bytes hold the name of its proc directory.
    snprintf(name, sizeof name, "%d", pid);
    return runsAsRoot(g_procDir, name);
}
