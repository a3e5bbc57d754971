// Messages to the scout daemon.
#include "hsm/cluster/scout_comm.h"

#include "messages/trace.h"

static const char trSrcFile[] = "scoutcomm";

// The scout keeps no channel for state changes on this node yet: the change
// is traced and nobody waits for an answer.
int HSM_Comm_ChangeFileStatus(const char *fileSpace, const char *highLevel, const char *lowLevel,
                              int statusCode) {
    TRACE(TR_SM, "HSM_Comm_ChangeFileStatus: %s%s%s status %d\n", fileSpace != nullptr ? fileSpace : "",
          highLevel != nullptr ? highLevel : "", lowLevel != nullptr ? lowLevel : "", statusCode);
    return 0;
}
