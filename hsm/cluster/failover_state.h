// The failover state of the nodes in the node set (the Lock of a node's
// record): 0 active, 1 deactivated by space management, 2 deactivated by a
// user; and the lookups between node numbers and host names.
#pragma once

#include <cstdint>

constexpr int FAILOVER_ACTIVE = 0;
constexpr int FAILOVER_DEACTIVATED_BY_HSM = 1;
constexpr int FAILOVER_DEACTIVATED_BY_USER = 2;

// 0 when the node's record holds the state afterwards (nothing is written
// when it held it already), -1 otherwise.
int setFailoverPrivateNSR(int16_t nodeId, int state);
// setFailoverPrivateNSR for this node and state 0.
int enableFailoverPrivateNSR();
// setFailoverPrivateNSR for the node (-1: this node) and the state.
int disableFailoverPrivateNSR(int state, int16_t nodeId);
// The node's failover state, -1 on failure.
int isRemoteFailoverPrivateNSR(int16_t nodeId);
// Removes the node's record (0: this node) and publishes; 0 or -1.
int cleanupNSR(int16_t nodeId);
// buffer (at least 1025 bytes) holding the node's host name or "unknown".
char *retrieveNodeNameFromPrivateNSR(int16_t nodeId, char *buffer);
// The number of the first record with exactly that host name, -1.
int retrieveNodeIdFromPrivateNSR(const char *hostname);
// One line per node on standard output (message 9463).
void printFailoverStatusFromPrivateNSR();
// "active", "deactivated by HSM", "deactivated by User" or "unknown state".
const char *failoverStateText(int state);
