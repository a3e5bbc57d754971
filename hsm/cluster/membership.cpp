// The watch daemon's part in the responsiveness service, and the way out of
// a daemon.
#include "hsm/cluster/membership.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <unistd.h>

#include "foundation/text_exception.h"
#include "hsm/cluster/daemon_control.h"
#include "hsm/cluster/dispo_sync.h"
#include "hsm/cluster/failover.h"
#include "hsm/cluster/failover_state.h"
#include "hsm/cluster/failover_switch.h"
#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/nodeset_repository.h"
#include "hsm/cluster/responsiveness_soap.h"
#include "hsm/cluster/soap_dispatcher.h"
#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/program_identity.h"
#include "messages/trace.h"
#include "platform/signals.h"

// Keeps the watch daemon in the node membership through one facade for the whole process, and
// provides the common way out of a daemon. installResponsivenessService comes first: until it has
// set g_initialized, responsivenessFacade gives null, peers are only traced and a recovery ends
// the process. A join that fails in either function goes to vudExitus, which raises g_exiting for
// the other threads, gives up the membership, removes this process's files and does not return.
static const char trSrcFile[] = __FILE_NAME__;

using namespace HSMResponsivenessService;

namespace {

bool g_initialized = false;
// Atomic because vudExitus sets it in one thread while others, still running, ask
// membershipExiting.
std::atomic<bool> g_exiting{false};

const char *me() { return hsmWhoAmI(nullptr); }
#define kRecovProg static_cast<unsigned char>(TR_RECOV | 2)

} // namespace

ResponsivenessFacade *responsivenessFacade() {
    return g_initialized ? &responsivenessService : nullptr;
}

int installResponsivenessService() {
    if (g_initialized)
        return 0;
    try {
        responsivenessService.init();
        responsivenessService.addListener(&failoverListener);
    } catch (const cTextException &e) {
        TRACE(TR_RECOV, "%s: %s\n", me(), e.what());
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8514, me());
        exit(-1);
    }
    // Set before the join: if that fails, vudExitus needs a facade that is not null to leave
    // through.
    g_initialized = true;
    if (responsivenessService.join() != 1) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8515, me());
        vudExitus(SIGUSR1);
    }
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9458, me());
    // Registered only after a successful join, so a daemon that could not join never gets this
    // handler.
    HSM_Comm_Register_SynchronizeDMAPIDispositions(
        &cHSM_Comm_Function_Implementation_SynchronizeDMAPIDispositions);
    return 0;
}

int recoverResponsivenessService() {
    if (g_initialized) {
        TRACE(TR_RECOV, "%s: Recovering responsivness service ...\n", me());
        if (responsivenessService.join() == 1) {
            trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9458, me());
            return 0;
        }
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8515, me());
        vudExitus(SIGUSR1);
    }
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8514, me());
    vudExitus(SIGUSR1);
}

int responsivenessFail() {
    ResponsivenessFacade *f = responsivenessFacade();
    return f != nullptr ? f->fail() : 0;
}

void updatePeerList() {
    NodeInformations nodes;
    // A failing result and an exception both return before the first addPeer, so the facade's
    // peers stay as they were.
    try {
        if (nodes.ReadNodeInformation() != 0) {
            TRACE(TR_RECOV, "%s: Failed to read NSR Nodeset information.\n", me());
            return;
        }
    } catch (const std::exception &e) {
        TRACE(TR_RECOV, "%s: Catched exception: \"%s\"\n", me(), e.what());
        return;
    }
    if (nodes.nodes().empty()) {
        TRACE(TR_RECOV, "%s: No peers in the VUDNodeSet file, strange.\n", me());
        return;
    }
    ResponsivenessFacade *f = responsivenessFacade();
    for (const auto &[id, info] : nodes.nodes()) {
        // Port 0 means that the node's watch daemon has not published its port yet; a later call
        // adds the peer once the record holds one.
        if (info.VudwatchPort != 0) {
            TRACE(TR_RECOV, "%s: Adding peer %s:%d to responsiveness from VUDNodeSet file.\n", me(),
                  info.Hostname, info.VudwatchPort);
            if (f != nullptr)
                f->addPeer(info.Hostname, static_cast<unsigned>(info.VudwatchPort));
        } else {
            TRACE(TR_RECOV,
                  "%s: not adding peer %s:%d to responsiveness from VUDNodeSet file, watchd port "
                  "seems not ready.\n",
                  me(), info.Hostname, info.VudwatchPort);
        }
    }
}

void traceResponsivenessStatus() {
    if (!TR_RECOV)
        return;
    TRACE(TR_RECOV, "%s: ======= START Responsiveness Service node status =====\n", me());
    if (ResponsivenessFacade *f = responsivenessFacade()) {
        for (const auto &p : f->getStatus()) {
            // A host name of 1024 characters, the colon and a port of ten digits make 1035
            // characters, so they fit; snprintf cuts anything longer.
            char peer[1100];
            snprintf(peer, sizeof peer, "%s:%u", p.m_peer.m_hostName.c_str(), p.m_peer.m_port);
            const char *word =
                p.m_status == 0 ? "offline" : p.m_status == 1 ? "online" : "failed";
            TRACE(TR_RECOV, "%s: %20s %s\n", me(), peer, word);
        }
    }
    TRACE(TR_RECOV, "%s: ======= END Responsiveness Service node status =====\n", me());
}

bool membershipExiting() { return g_exiting.load(); }

// Only the process named vudwatchd goes through the membership part; other daemons go straight to
// the files and the lock. With failover enabled, SIGTERM stops the HSM work and then fails the
// node, while SIGUSR1 only leaves.
void vudExitus(int signal) {
    g_exiting = true;
    const int ignored[] = {SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGUSR1};
    // The handler value 1 is SIG_IGN on Linux: a second such signal must not start the cleanup
    // again while it runs.
    for (int s : ignored)
        pkInstallSignalHandler(s, reinterpret_cast<psSignalHandler>(1));
    const char *who = me();
    if (strcmp(who, "vudwatchd") == 0) {
        TRACE(TR_RECOV, "%s: watch daemon is dying, cleaning up. Signal: %d.\n", who, signal);
        bool failed = false;
        // SIGUSR1 is what the join functions above pass when there is no membership to fail, so
        // the node's work is not stopped for it.
        if (signal != SIGUSR1) {
            if (isFailover() && isVREXVUDLocated())
                setFailover(1, 0);
            TRACE(TR_RECOV, "%s: Stopping all HSM activities on this node.\n", who);
            dmiMortalCombat();
            failoverSleep(1);
            // The marker file is asked again after the stop, not remembered from above. The work
            // ends before the peers hear of the failure.
            if (isFailover()) {
                TRACE(TR_RECOV, "%s: failing on purpose in Responsiveness Service.\n", who);
                trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8512, who);
                responsivenessFail();
                vudDestroySession(vudGetSid());
                failed = true;
            }
        }
        // Reached with SIGUSR1 or with failover disabled. Failing and leaving exclude each other,
        // and the session is destroyed once, after either.
        if (!failed) {
            TRACE(TR_RECOV, "%s: leaving Responsiveness Service voluntarily.\n", who);
            trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8513, who);
            if (ResponsivenessFacade *f = responsivenessFacade())
                f->leave();
            vudDestroySession(vudGetSid());
        }
    }
    const char *files[] = {NSR_NODESET_FILE, NSR_VERSION_FILE};
    for (const char *name : files) {
        char path[NSR_PATH_SIZE];
        // The same name pattern as in WriteNodeInformation, so a file left by a publication cut
        // short goes too. Where there is none, unlink fails and nothing else happens.
        snprintf(path, sizeof path, "%s/%s.%d", NSR_CONFIG_DIR, name, static_cast<int>(getpid()));
        TRACE(TR_RECOV, "%s: removing %s .\n", who, path);
        unlink(path);
    }
    HsmDaemonLock *lock = HsmDaemonLock::getLock();
    if (lock != nullptr && HsmDaemonLock::pPid == 0)
        HsmDaemonLock::pPid = getpid();
    HsmDaemonLock::die();
    // The other threads still run: no static destructor may run under them.
    fflush(nullptr);
    // _exit does not flush stdio, hence the fflush before it.
    _exit(1);
}
