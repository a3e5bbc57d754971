// Small questions to the cluster file system's administration command:
// whether the cluster has a single node and the identifier of the node set.
// Whether the command is installed is isVREXVUDLocated (node_instance.h).
#pragma once

// 1 when the cluster has exactly one node; 0 otherwise, also after five
// failed queries (with pauses of 1, 2, 4 and 8 seconds between them) and
// when the administration command is not installed.
int isSingleNode();

// 0 with the node set's identifier (at most size - 1 characters, only
// letters, digits, ".", "_" and "-") in buffer; -1 when it cannot be had:
// the command is missing, four queries failed, the answer is empty or holds
// another character.  The first identifier found is kept for the process.
int extractNodeSet(char *buffer, unsigned size);

// Tests only: the pause between failed queries of this file and of the
// node-set repository access, scaled to scale / 1000 of its length.
void clusterSetRetryPauseScale(unsigned perMille);
// The pause of the given length (milliseconds) as scaled above.
void clusterRetryPause(unsigned milliseconds);
