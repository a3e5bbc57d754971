// vudscoutd: the candidate scout daemon of this node.  It holds the pid lock
// /etc/pelk/Tarnwell/vudscoutd.pid and the DMAPI session "sct<instance>",
// and answers the candidate requests of the threshold migration runs with
// candidates pools of the managed file systems until SIGTERM, SIGINT or
// SIGHUP ends it.  Its SOAP dispatcher (daemon type 1) answers the other
// nodes' daemons (hsm/monitor/scout_soap.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "foundation/text_exception.h"
#include "hsm/cluster/soap_dispatcher.h"
#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/program_identity.h"
#include "hsm/monitor/scout_daemon.h"
#include "hsm/monitor/scout_soap.h"
#include "messages/messages.h"
#include "platform/threads.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void stopHandler(int) {
    g_stop = 1;
}

} // namespace

int main(int argc, char **argv) {
    smInitOptFile(argc, argv, stopHandler);
    if (getuid() != 0) {
        fprintf(stderr, "%s: must be run as root\n", hsmWhoAmI(nullptr));
        return 1;
    }
    // The SOAP dispatcher's workers answer requests beside the scout's
    // walks and reach the same tables, pools and trace: the platform's
    // mutexes must lock.
    psSetThreadMode(1);
    // A second scout on the node ends here with -1.
    HsmDaemonLock::getLock();
    uint64_t sid = 0;
    if (vudCreateSession(&sid, 0, 0) != 0 || sid == 0) {
        fprintf(stderr, "%s: no DMAPI session\n", hsmWhoAmI(nullptr));
        HsmDaemonLock::die();
        return 1;
    }
    // The scout's SOAP dispatcher: the other nodes' daemons find it through
    // the port it publishes in the node set.  A node without a usable node
    // set (or cluster address) runs the scout without it, after a few quick
    // attempts.
    HSM_Comm_SetStartupAttempts(3, 50);
    try {
        HSM_Comm_StartUpDispatcher(HSM_DAEMON_SCOUT);
        scoutRegisterSoapHandlers();
    } catch (const cTextException &e) {
        fprintf(stderr, "%s: no SOAP dispatcher: %s\n", hsmWhoAmI(nullptr), e.what());
    }
    printf("%s: ready\n", hsmWhoAmI(nullptr));
    fflush(stdout);
    scoutDaemonLoop(sid, &g_stop);
    HSM_Comm_ShutdownDispatcher();
    vudDestroySession(0);
    HsmDaemonLock::die();
    smPostProc();
    return 0;
}
