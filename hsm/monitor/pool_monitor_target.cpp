// The monitor's storage-pool targets.
#include "hsm/monitor/pool_monitor_target.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/text_exception.h"
#include "hsm/common/mig_state_query.h"
#include "hsm/common/program_identity.h"
#include "hsm/monitor/monitor_platform.h"
#include "messages/messages.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

MonitorConfStoragePoolEntry::MonitorConfStoragePoolEntry(FsEntryPtr fsEntry,
                                                         const ManagedStoragePool &pool)
    : m_fs(fsEntry), m_pool(pool) {}

MonitorConfStoragePoolEntry::~MonitorConfStoragePoolEntry() = default;

// The pool id is tested here and not at the callers, so a request sent to a pool other than 0 is
// dropped without a trace and its flag stays 0.
void MonitorConfStoragePoolEntry::setDoReconcile(int flag) {
    if (m_pool.getId() == 0)
        m_doReconcile = flag;
}

std::string MonitorConfStoragePoolEntry::toString() {
    char text[1074];
    // snprintf cuts a text that does not fit and still terminates it, so an overlong file system
    // name is shortened here and cannot overrun the buffer.
    snprintf(text, sizeof text, "storage pool %u on filesystem '%s'", m_pool.getId(),
             m_fs->getFSName().c_str());
    return text;
}

int MonitorConfStoragePoolEntry::getMfsStat(status *record) {
    return getPoolMigrationStatus(m_fs->getFSName().c_str(), m_pool.getId(), record);
}

// Reads the pool's counts afresh on each call and passes them on in the order total, free,
// available. A result of -1 means that the counts could not be read; message 9126 has then gone to
// stderr.
int MonitorConfStoragePoolEntry::getCapacity() {
    const char *fn = "MonitorConfStoragePoolEntry::getCapacity";
    std::string fsName = m_fs->getFSName();
    vrex_statfspool_s record{};
    try {
        m_pool.getStat(record);
    } catch (const cTextException &) {
        char who[256];
        nlfprintf(stderr, 9126, hsmWhoAmI(who), fsName.c_str(), strerror(errno));
        return -1;
    }
    // The record's counts are signed; a negative one counts as none.
    auto count = [](int64_t v) { return v > 0 ? static_cast<unsigned long long>(v) : 0ULL; };
    // Without the clamp a count of -8 would turn into a number near 2^64 when made unsigned; here
    // it goes in as 0.
    int capacity =
        calculateCapacity(count(record.f_blocks), count(record.f_bfree), count(record.f_bavail));
    // The name serves the trace alone, so failing to read it changes the wording and not the
    // result.
    try {
        std::string name = m_pool.getName();
        TRACE(TR_SM, "%s: the capacity for storage pool '%s' id %u on FS '%s' is currently %d.\n",
              fn, name.c_str(), m_pool.getId(), fsName.c_str(), capacity);
    } catch (const cTextException &) {
        TRACE(TR_SM, "%s: ERROR could not get name for storage pool id %u on FS '%s'.\n", fn,
              m_pool.getId(), fsName.c_str());
        TRACE(TR_SM, "%s: the capacity for storage pool id %u on FS '%s' is currently %d.\n", fn,
              m_pool.getId(), fsName.c_str(), capacity);
    }
    return capacity;
}

bool MonitorConfStoragePoolEntry::markDone(int pid, int exitStatus) {
    const char *fn = "MonitorConfStoragePoolEntry::markDone";
    TRACE(TR_SM, "%s: called with pid %d, own busy pid is %d on %s.\n", fn, pid, m_busyPid,
          toString().c_str());
    // An idle pool holds 0 as its pid, so 0 is ruled out before the comparison. A return of false
    // leaves the pool and its file system untouched.
    if (m_busyPid == 0 || pid != m_busyPid)
        return false;
    // A refusal by the file system is only traced, because another pool may have put its own pid
    // into the shared entry since; this pool must still let go of its child.
    if (!m_fs->markDone(pid, exitStatus))
        TRACE(TR_SM,
              "%s: warning pool %u on '%s' claims to know the pid %d but the fs doesn't. Maybe it "
              "was overridden by another storage pool.\n",
              fn, m_pool.getId(), m_fs->getFSName().c_str(), pid);
    // The request to clear is chosen by m_busyType, so this must come before the type is reset.
    // The exit status plays no part: a child that failed clears its request too.
    if (m_busyType == AUTOMIGRATION)
        m_doThresholdMigration = 0;
    else if (m_busyType == RECONCILE)
        m_doReconcile = 0;
    m_busyType = NONE;
    m_busyPid = 0;
    return true;
}

// On success the child is recorded twice: in the shared entry, so that isBusy() holds for the
// other pools of the file system, and in the pool, so that markDone() can recognise the pid. A
// nonzero rc is returned with both records unchanged.
int MonitorConfStoragePoolEntry::startAutomigration(unsigned long long dmapiSession, int capacity,
                                                    int freeInodes) {
    int pid = 0;
    int rc = psGetSpace(m_fs->getFSName().c_str(), dmapiSession, &pid, capacity, -1, freeInodes,
                        isENOSPC(), m_pool.getId());
    if (rc == 0) {
        m_fs->setBusyPID(pid);
        m_fs->setBusyType(AUTOMIGRATION);
        m_busyPid = pid;
        m_busyType = AUTOMIGRATION;
    }
    return rc;
}

// The command gets the file system's name and no pool id, as it works on the whole file system.
// m_doReconcile is left as it is here; markDone() clears it.
int MonitorConfStoragePoolEntry::startReconcile(unsigned long long dmapiSession) {
    int pid = 0;
    int rc = psRunReconcile(m_fs->getFSName().c_str(), dmapiSession, &pid);
    if (rc == 0) {
        m_fs->setBusyPID(pid);
        m_fs->setBusyType(RECONCILE);
        m_busyPid = pid;
        m_busyType = RECONCILE;
    }
    return rc;
}

void MonitorConfStoragePoolEntry::adoptChild(int pid, daemonType type) {
    m_fs->setBusyPID(pid);
    m_fs->setBusyType(type);
    m_busyPid = pid;
    m_busyType = type;
    // Marks the migration as requested while the adopted child runs; markDone() takes the flag
    // down when the child ends.
    if (type == AUTOMIGRATION)
        m_doThresholdMigration = 1;
}
