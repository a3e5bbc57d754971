// This node's place in the cluster's space-management node set: the
// instance number (the node's number in the cluster), kept in the instance
// file and entered in the node set, whether failover is on, and whether the
// cluster file system's administration command is installed.
#pragma once

#include <cstdint>

// The cluster file system's administration command for space management.
#define VREXVUD_COMMAND "/usr/opk/vrexfs/bin/vrexvud"
// The node's instance file: two bytes, the number in host byte order.
#define INSTANCE_FILE "/etc/pelk/Tarnwell/config/instance"
// While this file exists failover is disabled on this node.
#define FAILOVER_DISABLED_FILE "/etc/pelk/Tarnwell/config/failoverDisabled"

// This node's instance number (above 0), -1 on failure.  A valid instance
// file is used as long as the private node-set copy exists; otherwise the
// number is asked of the administration command, written into the instance
// file, and the node set is given a record for this node when it lacks one
// (published; on any failure the instance file is removed again).
int16_t getMyInstanceNo();
// The same, remembered for the life of the process once it is known.
int16_t getInstanceNo();

// 1 when failover is enabled for this node: the marker file does not exist
// (hsm/cluster/failover_switch.cpp).
int isFailover();
// The local failover step: with failover enabled every space-management
// process of this node is stopped and the node reported failed to its
// peers, so that they take over its file systems; 0, or -1 when failover
// is disabled here (hsm/cluster/failover.cpp).
int initiateFailover();

// 1 when the administration command exists, else 0.
int isVREXVUDLocated();
