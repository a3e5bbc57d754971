// Taking over the managed file systems of a failed node.
#include "hsm/cluster/failover.h"

#include "messages/trace.h"

static const char trSrcFile[] = "failover";

// The node set does not record file-system owners yet: no file system of the
// failed node can be taken over, so there is nothing to recover.
int processNSRmigfsForFailover(int16_t failedNode) {
    TRACE(TR_RECOV, "processNSRmigfsForFailover: node %d owns no file system this node can take over\n",
          static_cast<int>(failedNode));
    return 0;
}
