// The watch daemon's loop (`dmiBuddy`): it keeps this node's recall
// daemon, space monitor, scout and root daemon running (restarting them
// through their systemd units where systemd runs and knows them, else by
// their absolute paths beside the watch daemon's own program, from an
// argument vector), watches the cluster file system's daemon, leaves the
// footprints of the file systems this node owns, pings the recall daemon,
// takes the user messages of the other daemons and of the administration
// command, keeps the node set's failover state in line with the marker
// file, and starts the local failover step when the node cannot serve.
//
// A daemon is the root process that holds the lock of its pid file
// (daemonProcessOf), never a process that only bears its name.  The process
// list (pid, parent pid and command name of each process, from /proc,
// rebuilt at every check) gives the recall daemon's workers and the cluster
// file system's daemon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulation/dmapi/dmapi.h"

// One watched daemon.
struct daemon_t {
    int pid = -1;
    uint64_t sid = 0;
    int restartTried = 0;
    int pingPending = 0;
    char sessionName[1024] = {};
    char pingText[1024] = {};
    const char *program = ""; // its program name
};

// One process of the list.
struct proc_info_t {
    uint32_t pid;
    uint32_t ppid;
    char comm[40];
};

class dmiBuddy {
public:
    // Takes this process's DMAPI session.
    dmiBuddy();
    // The loop; never returns.
    [[noreturn]] void dmiBuddyLoop();
    // One round of the loop (the loop's body; tests run rounds).
    void round();

    // 0, or -1 when the cluster file system's daemon does not run.
    int checkProcesses(uint64_t own, daemon_t *cluster, daemon_t *recall, daemon_t *monitor,
                       daemon_t *scout, daemon_t *root);
    void dmiRestartBuddy(uint64_t own, daemon_t *d, int force);
    void dmiListenForMessages(uint64_t own, int noPing);
    // 0 with an event in *buffer (grown when needed), -1 none or failure.
    int dmiGetBuddyEvent(uint64_t own, void **buffer, size_t *size);
    int dmiPingBuddy(uint64_t own, uint64_t target, const char *text);
    void leaveFootPrintIfRequired();
    int dmiRefreshRecalld();

    uint64_t ownSession = 0;
    daemon_t recall, monitor, scout, root, cluster;
    int lastFootprint = 0;

    // The loop's own counters.
    int resync = 0;
    int rounds = 0;
    int peerCountdown = 0;
    int singleNode = 0;
    uint64_t expected = 0;
    // The listening window in one-second steps (10).
    int listenBudget = 10;
};

// The process list, ascending by pid: 0, or -1 (errno EFAULT) when /proc
// cannot be read.
int scanProcs();
// The first process after *cursor (0: rescan first): 1 with info, 0 at the
// end, negative on failure.
int getprocs(proc_info_t *info, int *cursor);
// The directory the daemons are started from (null: the directory of this
// process's program).  Tests.
void watchSetProgramDir(const char *dir);
// Checks of the recall daemon in a row that found it incomplete (0 or 1).
extern int numberOfRecalldChecks;
