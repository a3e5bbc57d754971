// The daemon SOAP calls of the failover code.
#include "hsm/cluster/failover_comm.h"

#include "hsm/cluster/scout_comm.h"
#include "hsm/cluster/soap_client.h"

namespace {

const FailoverComm kDefault = {HSM_Comm_ScoutStopWorkOnFilesystem,
                               HSM_Comm_SynchronizeDMAPIDispositions};
FailoverComm g_comm = kDefault;

} // namespace

const FailoverComm &failoverComm() { return g_comm; }
void failoverSetComm(const FailoverComm *comm) { g_comm = comm != nullptr ? *comm : kDefault; }
