// The daemon SOAP calls of the failover code.
#include "hsm/cluster/failover_comm.h"

#include "hsm/common/program_identity.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Until the daemons' SOAP client calls are linked in, no other daemon can be
// reached: the calls report a failure, which the callers only trace.
int scoutStopUnreachable(const char *fsName) {
    TRACE(TR_RECOV, "%s: the scout cannot be asked to stop working on %s: no daemon client\n",
          hsmWhoAmI(nullptr), fsName != nullptr ? fsName : "");
    return -1;
}

int syncUnreachable() {
    TRACE(TR_RECOV, "%s: the other nodes cannot be asked to synchronise: no daemon client\n",
          hsmWhoAmI(nullptr));
    return -1;
}

const FailoverComm kDefault = {scoutStopUnreachable, syncUnreachable};
FailoverComm g_comm = kDefault;

} // namespace

const FailoverComm &failoverComm() { return g_comm; }
void failoverSetComm(const FailoverComm *comm) { g_comm = comm != nullptr ? *comm : kDefault; }
