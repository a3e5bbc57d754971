// The monitor's file-system entry.
#include "hsm/monitor/fs_monitor_target.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/statvfs.h>

#include "foundation/guarded_memory.h"
#include "foundation/text_exception.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/mig_state_query.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/dmi_entry.h"
#include "hsm/monitor/monitor_platform.h"
#include "messages/messages.h"
#include "messages/trace.h"

// Keeps the state of one managed file system and turns the monitor's decisions into calls on it. A
// start method launches a child and records its pid and kind; markDone() later matches that pid,
// clears the busy state and sets the retry delay from the exit status. The checks for okay state,
// capacity, inodes and waiting writers ask the system anew when called.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The static buffer is shared by all calls, which is enough for the monitor's one thread.
const char *me() {
    static char who[256];
    return hsmWhoAmI(who);
}

// Clears the whole record first, so that fields not set here reach the DMAPI layer as zero. A name
// longer than fsName is cut but stays terminated.
void request(fileStat &rec, const std::string &name, uint32_t cmd, int32_t status) {
    memset(&rec, 0, sizeof rec);
    rec.callerValue = -1;
    snprintf(rec.fsName, sizeof rec.fsName, "%s", name.c_str());
    rec.cmd = cmd;
    rec.status = status;
}

} // namespace

MonitorConfFSEntry::MonitorConfFSEntry(const std::string &mountPoint, int lowThreshold,
                                       int highThreshold, int premigPercentage, long long quota)
    : m_quota(quota), m_highThreshold(highThreshold), m_lowThreshold(lowThreshold),
      m_premigPercentage(premigPercentage), m_name(mountPoint) {
    TRACE(TR_SM,
          "%s: creating new MonitorConfFSEntry filesystem '%s' with lwm: %d hwm: %d "
          "pmPercentage: %d quota: %lld\n",
          "MonitorConfFSEntry::MonitorConfFSEntry", m_name.c_str(), lowThreshold, highThreshold,
          premigPercentage, quota);
}

MonitorConfFSEntry::~MonitorConfFSEntry() = default;

// Pid 0 stands for idle. An existing pid is overwritten with only a trace, after which markDone()
// no longer recognises the earlier child.
void MonitorConfFSEntry::setBusyPID(int pid) {
    if (m_busyPid != 0)
        TRACE(TR_SM, "%s: warning overriding busy flag '%d' with PID '%d' for filesystem '%s'\n",
              "MonitorConfFSEntry::setBusyPID", m_busyPid, pid, m_name.c_str());
    else
        TRACE(TR_SM, "%s: filesystem '%s' is now busy with PID '%d'\n",
              "MonitorConfFSEntry::setBusyPID", m_name.c_str(), pid);
    m_busyPid = pid;
}

// Stops counting once zero or less is reached, but the last step may overshoot: 5 seconds left
// minus 12 gives -7. Callers therefore test for <= 0, not for 0.
void MonitorConfFSEntry::substractSecondsToRetryMigration(int seconds) {
    if (m_secondsToRetry > 0)
        m_secondsToRetry -= seconds;
}

int MonitorConfFSEntry::getCapacity() {
    struct statvfs st;
    if (statvfs(m_name.c_str(), &st) != 0) {
        nlfprintf(stderr, 9126, me(), m_name.c_str(), strerror(errno));
        return -1;
    }
    int capacity = calculateCapacity(st.f_blocks, st.f_bfree, st.f_bavail);
    TRACE(TR_SM, "%s: the capacity for filesystem '%s' is currently %d.\n",
          "MonitorConfFSEntry::getCapacity", m_name.c_str(), capacity);
    return capacity;
}

// Okay needs both a good return code and a reported mount point equal to m_name. Traces appear
// only when the state changes, and the change to okay also clears the error time-out, so a
// recovered file system is evaluated again without waiting.
int MonitorConfFSEntry::checkMigFsOkay() {
    const char *fn = "MonitorConfFSEntry::checkMigFsOkay";
    char *mountPoint = nullptr;
    int rc = IsMigFsOK(m_name.c_str(), &mountPoint, MON_MIGFS_KIND);
    if (rc != RC_OK) {
        if (mountPoint != nullptr)
            VUD_FREE(mountPoint);
        if (m_okay)
            TRACE(TR_SM, "%s: WARNING filesystem %s is now NOT OK\n", fn, m_name.c_str());
        m_okay = 0;
        return 0;
    }
    bool same = mountPoint != nullptr && m_name == mountPoint;
    if (!same) {
        if (m_okay)
            TRACE(TR_SM,
                  "%s: WARNING mount points (%s, %s) don't match. Filesystem is now NOT OK\n", fn,
                  m_name.c_str(), mountPoint != nullptr ? mountPoint : "");
        if (mountPoint != nullptr)
            VUD_FREE(mountPoint);
        m_okay = 0;
        return 0;
    }
    VUD_FREE(mountPoint);
    if (!m_okay) {
        m_okay = 1;
        m_errorTimeout = 0;
        TRACE(TR_SM, "%s: filesystem %s is now OK\n", fn, m_name.c_str());
    }
    return 1;
}

int MonitorConfFSEntry::getMfsStat(status *record) {
    return getMFSstat(m_name.c_str(), record);
}

int MonitorConfFSEntry::hasFreeInodes() {
    int flag = 1;
    if (psFreeFilesExist(m_name.c_str(), &flag) != 0) {
        // Saved before the trace, which could change errno.
        int err = errno;
        TRACE(TR_SM, "%s: ERROR psFreeFilesExist(%s) failed.\n",
              "MonitorConfFSEntry::hasFreeInodes", m_name.c_str());
        throw cTextException("%s", strerror(err));
    }
    return flag;
}

int MonitorConfFSEntry::getENOSPCFsStatus(unsigned long long dmapiSession) {
    fileStat rec;
    request(rec, m_name, 1, 0);
    return dmiEntryFsStatus(dmapiSession, &rec, 0);
}

// The answer is final: a file system still short of space refuses the
// waiting writers (ENOSPC) instead of holding them for an answer that no
// migration will bring.
int MonitorConfFSEntry::sendENOSPCToProcess(unsigned long long dmapiSession) {
    fileStat rec;
    request(rec, m_name, 2, 2);
    return dmiEntryFsStatus(dmapiSession, &rec, MON_REFUSE_DEMAND_RESULT);
}

int MonitorConfFSEntry::startAutomigration(unsigned long long dmapiSession, int capacity,
                                           int freeInodes) {
    int pid = 0;
    // m_enospc goes along as an argument, so setENOSPC() must be called before this method. A
    // failed start leaves pid and type as they were.
    int rc = psGetSpace(m_name.c_str(), dmapiSession, &pid, capacity, -1, freeInodes, m_enospc, 0);
    if (rc == 0) {
        setBusyPID(pid);
        m_busyType = AUTOMIGRATION;
    }
    return rc;
}

int MonitorConfFSEntry::startReconcile(unsigned long long dmapiSession) {
    int pid = 0;
    int rc = psRunReconcile(m_name.c_str(), dmapiSession, &pid);
    if (rc == 0) {
        setBusyPID(pid);
        m_busyType = RECONCILE;
    }
    return rc;
}

bool MonitorConfFSEntry::markDone(int pid, int exitStatus) {
    const char *fn = "MonitorConfFSEntry::markDone";
    TRACE(TR_SM, "%s: called with pid %d, own busy pid is %d on '%s'.\n", fn, pid, m_busyPid,
          m_name.c_str());
    // A foreign pid changes nothing, so the caller can go on to ask the next target.
    if (pid != m_busyPid)
        return false;
    // The request is dropped when the child ends, whatever its exit status; until then it stays
    // set.
    if (m_busyType == AUTOMIGRATION) {
        m_doThresholdMigration = 0;
        int capacity = getCapacity();
        TRACE(TR_SM,
              "%s: threshold migration has finished, capacity for filesystem '%s' is now %d.\n", fn,
              m_name.c_str(), capacity);
    } else if (m_busyType == RECONCILE) {
        m_doReconcile = 0;
    }
    m_busyType = NONE;
    m_busyPid = 0;
    m_enospc = 0;
    // Success clears both the delay and the mark. Other results set the mark, and evaluate()
    // removes it once the seconds are used up: at its next check for MON_AUTOMIG_NO_RETRY_DELAY,
    // after 60 counted seconds otherwise.
    if (exitStatus == 0) {
        m_secondsToRetry = 0;
        m_cantGetSpace = 0;
    } else if (exitStatus == MON_AUTOMIG_NO_RETRY_DELAY) {
        m_secondsToRetry = 0;
        m_cantGetSpace = 1;
    } else {
        m_secondsToRetry = RETRY_DELAY_SECONDS;
        m_cantGetSpace = 1;
    }
    TRACE(TR_SM, "%s: filesystem '%s' is no more busy with PID '%d'\n", fn, m_name.c_str(), pid);
    return true;
}
