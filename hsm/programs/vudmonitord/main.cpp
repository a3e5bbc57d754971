// vudmonitord: the space monitor daemon of space management.  One per
// node (its pid lock), with a DMAPI session of its own ("mon<N>"); the
// loop (hsm/monitor/monitor_loop.h) never returns: SIGTERM, SIGINT,
// SIGQUIT and SIGHUP end it with the session destroyed and the lock
// released (exit status 1).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unistd.h>

#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/program_identity.h"
#include "hsm/monitor/monitor_loop.h"
#include "messages/messages.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

int main(int argc, char **argv) {
    hsmSetWhoAmI("vudmonitord");
    // The end signals only note the request; the loop ends the process.
    smInitOptFile(argc, argv, MasterSigExitHandler);
    // CHECKTHRESHOLDS and the other settings of the monitor.
    smSysOptFile(0, nullptr);
    try {
        // A second monitor on the node ends here with -1.
        HsmDaemonLock::getLock();
        // The session under the monitor's name; until the DMAPI service
        // can give one, it is asked again every 2 seconds.
        uint64_t sid = 0;
        while (vudCreateSession(&sid, 0, 1) != 0 || sid == 0) {
            int err = errno;
            trNlsPrintf(trSrcFile, __LINE__, 9178, hsmWhoAmI(nullptr), "/dev/fsm", strerror(err));
            if (monitorStopRequested())
                monitorCleanupAndExit();
            sleep(2);
            if (monitorStopRequested())
                monitorCleanupAndExit();
        }
        monitor();
    } catch (const std::exception &e) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9477, hsmWhoAmI(nullptr), e.what());
        monitorCleanupAndExit();
    }
}
