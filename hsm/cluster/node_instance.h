// This node's place in the cluster's space-management node set, as far as
// the common layer asks it: the instance number, whether failover is on, and
// whether the cluster file system's administration command is installed.
#pragma once

#include <cstdint>

// The cluster file system's administration command for space management.
#define VREXVUD_COMMAND "/usr/opk/vrexfs/bin/vrexvud"
// The node's instance file: two bytes, the number in host byte order.
#define INSTANCE_FILE "/etc/pelk/Tarnwell/config/instance"

// This node's instance number from the instance file; -1 when the file is
// missing or holds no number above 0.
int16_t getMyInstanceNo();
// The same, remembered for the life of the process once it is known.
int16_t getInstanceNo();

// 1 when failover is enabled for this node (not yet: 0).
int isFailover();
// Starts the takeover of this node's file systems by another node (not yet:
// nothing happens).
void initiateFailover();

// 1 when the administration command exists, else 0.
int isVREXVUDLocated();
