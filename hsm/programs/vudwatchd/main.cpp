// vudwatchd: the watch daemon of this node.  It holds the pid lock
// /etc/pelk/Tarnwell/vudwatchd.pid and the DMAPI session "wat<instance>",
// joins the responsiveness service with its SOAP dispatcher (daemon type 6)
// and runs the watch loop (hsm/cluster/watch_daemon.h) in the foreground.
// SIGTERM, SIGINT, SIGQUIT and SIGHUP stop the node's space-management work
// and report the node failed to its peers (with failover enabled); SIGUSR1
// leaves the membership without failing.  Both end with exit status 1.
// The signals are taken by a thread that waits for them, never in a handler;
// the process runs with the platform's mutexes locking.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "hsm/cluster/membership.h"
#include "hsm/cluster/watch_daemon.h"
#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/program_identity.h"
#include "platform/threads.h"

namespace {

sigset_t g_ends;

void ignoreHandler(int) {}

void *signalThread(void *) {
    for (;;) {
        int sig = 0;
        if (sigwait(&g_ends, &sig) == 0)
            vudExitus(sig);
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    smInitOptFile(argc, argv, ignoreHandler);
    if (getuid() != 0) {
        fprintf(stderr, "%s: must be run as root\n", hsmWhoAmI(nullptr));
        return 1;
    }
    // The signal thread, the SOAP dispatcher's workers and the
    // responsiveness service run beside the watch loop and reach the same
    // node set and locks: the platform's mutexes must lock.
    psSetThreadMode(1);
    // Before any other thread: every thread inherits the blocked set, and
    // only the signal thread takes these signals.
    sigemptyset(&g_ends);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&g_ends, s);
    pthread_sigmask(SIG_BLOCK, &g_ends, nullptr);
    // A second watch daemon on the node ends here with -1.
    HsmDaemonLock::getLock();
    pthread_t tid;
    if (pthread_create(&tid, nullptr, signalThread, nullptr) != 0) {
        fprintf(stderr, "%s: no signal thread\n", hsmWhoAmI(nullptr));
        HsmDaemonLock::die();
        return 1;
    }
    pthread_detach(tid);
    uint64_t sid = 0;
    while (vudCreateSession(&sid, 0, 1) != 0 || sid == 0)
        sleep(2);
    installResponsivenessService();
    printf("%s: ready\n", hsmWhoAmI(nullptr));
    fflush(stdout);
    dmiBuddy buddy;
    buddy.dmiBuddyLoop();
}
