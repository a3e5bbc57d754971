// The failover switches of this node: the marker file that disables
// failover here, the failover states of the node set's records (0 active,
// 1 deactivated by space management, 2 deactivated by a user) and the one
// operation that sets both for this node; and finding a running process by
// its command name.
#pragma once

#include <cstdint>

// 1 when failover is enabled on this node (the marker file
// FAILOVER_DISABLED_FILE of node_instance.h does not exist), else 0.
// (Declared in node_instance.h as well.)
int isFailover();
// This node's state in the node set to 0; 0 or -1.
int enableFailover();
// The node's state (node -1: this node) to state; 0 or -1.
int disableFailover(int state, int node);
// 1 when the node's state is active (neither unreadable, 1 nor 2), else 0.
int isRemoteFailover(int node);
// The state of every node on standard output.
void printFailoverStatus();
// buffer (at least 1025 bytes) holding the node's host name or "unknown".
char *retrieveNodeName(int node, char *buffer);

// Enables (state 1) or disables (any other state) failover on this node:
// the node set first (disabled by the user when remote is 1, the command's
// mode; by space management otherwise), then, only when that succeeded, the
// marker file made to agree.  A failed update prints message 9418 and
// leaves the marker file as it is.  In command mode (remote 1) the outcome
// is printed: 9414, 9407 or 9406.  0, or the failure of the update.
int setFailover(int state, int remote);

// The administrator's switch (setFailover in command mode) and the watch
// daemon's check below change the node set and the marker file in two
// steps: each holds this node's failover switch lock (a lock on the marker
// file's directory) throughout, so that neither sees the other half done.
// The lock's descriptor (close it to let go), -1 when the directory cannot
// be opened.
int lockFailoverSwitch();

// The watch daemon's check: when this node's state in the node set
// disagrees with the marker file, the node set is made to agree (the marker
// file is the administrator's and stays as it is).  1 when it was reset,
// 0 when both agreed, -1 when the reset failed.
int syncFailoverSwitch();

// The pid of a running process of root's whose command name is name (the
// lowest such pid), -1 when there is none.  Any user can name a process so:
// one that does not run as root is never taken.  The process list is read
// from /proc.
int isXup(const char *name);
// Whether process pid runs as root: the real and the effective user of its
// "status" in the process list are 0 (false when it cannot be read).
bool isRootProcess(int pid);
// The directory the process list is read from (null: "/proc").  Tests.
void failoverSetProcDir(const char *dir);
