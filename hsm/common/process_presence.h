// Whether other space-management processes run on the node: the daemons
// hold the exclusive lock of their pid file in the daemon directory, so a
// probe of that lock tells which process it is; automatic migrations have
// no pid file and are counted among the node's processes by program name.
#pragma once

constexpr const char *PRESENCE_DAEMON_DIR = "/etc/pelk/Tarnwell";
constexpr const char *WATCHD_PID_FILE = "/vudwatchd.pid";
constexpr const char *RECALLD_PID_FILE = "/vudrecalld.pid";
constexpr const char *MONITORD_PID_FILE = "/vudmonitord.pid";
constexpr const char *AUTOMIG_PROGRAM = "vudautomig";

// The directory the pid files are probed in (null: PRESENCE_DAEMON_DIR).
void presenceSetDaemonDir(const char *dir);

// The pid of the daemon holding its pid file's lock; 0 when none does or
// the file does not exist; -1 when the probe fails.
int isWatchdDaemonRunning();
int isRecallDaemonRunning();
int isMonitorDaemonRunning();

// Sends SIGUSR1 to the running monitor daemon (nothing when there is none).
void smReconfigureNotify();

// The number of the node's processes whose program is name: the base name
// of the first word of their command line, or their command name when the
// command line is empty; -1 when the process list cannot be read or name
// is empty.
int getNumberOfRunningProcesses(const char *name);
int isAutomigRunning();
