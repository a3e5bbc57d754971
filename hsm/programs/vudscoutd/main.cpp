// vudscoutd: the candidate scout daemon of this node.  It holds the pid lock
// /etc/pelk/Tarnwell/vudscoutd.pid and the DMAPI session "sct<instance>",
// and answers the candidate requests of the threshold migration runs with
// candidates pools of the managed file systems until SIGTERM, SIGINT or
// SIGHUP ends it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/program_identity.h"
#include "hsm/monitor/scout_daemon.h"
#include "messages/messages.h"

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
    // A second scout on the node ends here with -1.
    HsmDaemonLock::getLock();
    uint64_t sid = 0;
    if (vudCreateSession(&sid, 0, 0) != 0 || sid == 0) {
        fprintf(stderr, "%s: no DMAPI session\n", hsmWhoAmI(nullptr));
        HsmDaemonLock::die();
        return 1;
    }
    printf("%s: ready\n", hsmWhoAmI(nullptr));
    fflush(stdout);
    scoutDaemonLoop(sid, &g_stop);
    vudDestroySession(0);
    HsmDaemonLock::die();
    smPostProc();
    return 0;
}
