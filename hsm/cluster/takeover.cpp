// Administrator takeover and rollback.
#include "hsm/cluster/takeover.h"

#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "foundation/text_exception.h"
#include "hsm/cluster/daemon_control.h"
#include "hsm/cluster/failover.h"
#include "hsm/cluster/failover_comm.h"
#include "hsm/cluster/failover_switch.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_disposition.h"
#include "hsm/dmapi/dmi_file.h"
#include "messages/trace.h"

// Makes this node the owner of managed file systems, either one that is named or those that prefer
// this node while another owns them. Both entry points pass through doRollbackTakeover, which runs
// the step and logs its outcome, and they notify the watch daemon only after a result of 0. A step
// first stores the new owner in the file-system table under hsmMutex; the old owner's recall
// daemons, the disposition, the global state and the activation follow, so a failed store leaves
// them untouched.
static const char trSrcFile[] = __FILE_NAME__;

#define kRecov static_cast<unsigned char>(TR_RECOV)
#define kRecovProg static_cast<unsigned char>(TR_RECOV | 2)

namespace {

const char *me() { return hsmWhoAmI(nullptr); }

// Removes a lock file of fs's hidden directory unless some process holds
// its lock (this process does not: the caller released it).
void removeFreeLockFile(const std::string &fs, const char *name) {
    // The name brings its own leading slash: for "/fs1" and "/migratelock.pid" the file is
    // "/fs1/.Tarnwell/migratelock.pid".
    std::string dir = fs + "/.Tarnwell";
    if (serQueryFileLock(dir.c_str(), name, LockExclusive) == 0)
        unlink((dir + name).c_str());
    else
        TRACE(TR_RECOV, "(%s): %s%s is held or cannot be probed; it stays\n", me(), dir.c_str(),
              name);
}

} // namespace

int takeoverFS(const char *fsName) {
    if (!isFailover()) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9443, me());
        return -1;
    }
    // A result of 2 (not managed, or not stored) also becomes -1 here, and then the watch daemon
    // is not told.
    if (doRollbackTakeover(1, fsName) != 0)
        return -1;
    return dmiNotifyWatchd(XDSM_EVENT_USER_TAKEOVER);
}

int rollbackFS() {
    if (!isFailover()) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9443, me());
        return -1;
    }
    // Finding nothing to roll back counts as a failure too: the step gives 2, message 9484 is
    // logged and the caller gets -1.
    if (doRollbackTakeover(0, nullptr) != 0)
        return -1;
    return dmiNotifyWatchd(XDSM_EVENT_USER_TAKEOVER);
}

int doRollbackTakeover(int kind, const char *fsName) {
    int rc;
    if (kind == 1) {
        rc = processNSRmigfsForTakeover(fsName);
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov, rc == 0 ? 9429 : 9430);
    } else {
        rc = processNSRmigfsForRollback();
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov, rc == 0 ? 9456 : 9484);
    }
    return rc;
}

int processNSRmigfsForTakeover(const char *fsName) {
    int16_t self = getInstanceNo();
    TRACE(TR_RECOV, "%s: myNodeID %hd.\n", me(), self);
    if (self <= 0)
        return -1;
    if (fsName == nullptr)
        return 2;
    // The mutex spans the reading, changing and storing of the entry, so every return before the
    // unlock below has to release it itself.
    pthread_mutex_lock(&hsmMutex.m_mutex);
    HsmFsEntry entry;
    if (HsmFsTable::the()->getFsEntry(fsName, entry, 1) != 1) {
        pthread_mutex_unlock(&hsmMutex.m_mutex);
        return 2;
    }
    // Kept before the entry is overwritten, because the old owner's number is needed once the
    // store has succeeded.
    int old = entry.m_spOwnerNode;
    entry.m_spPreferredNode = self;
    entry.m_spOwnerNode = self;
    try {
        HsmFsTable::the()->updateFs(entry);
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov, 9405, me(), fsName);
    } catch (const cTextException &e) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9428, me(), fsName);
        pthread_mutex_unlock(&hsmMutex.m_mutex);
        return 2;
    }
    pthread_mutex_unlock(&hsmMutex.m_mutex);
    // When this node already was the owner, its own recall daemons keep running.
    if (old != self)
        stopRecallDaemons(static_cast<int16_t>(old));
    DmiSetOneFSDispo(fsName);
    failoverRebuildGlobalState(dmiGetSid());
    failoverActivate(fsName, me());
    return 0;
}

int processNSRmigfsForRollback() {
    static const char fn[] = "processNSRmigfsForRollback";
    int16_t self = getInstanceNo();
    TRACE(TR_RECOV, "%s: myNodeID %hd.\n", me(), self);
    if (self <= 0)
        return -1;
    bool rolledBack = false;
    pthread_mutex_lock(&hsmMutex.m_mutex);
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, 1, 0) == 1) {
        // A copy of the name that lasts for the whole pass; fsName points into it.
        const std::string fs = entry.m_fsName;
        const char *fsName = fs.c_str();
        int owner = entry.m_spOwnerNode, preferred = entry.m_spPreferredNode;
        // With this node as 2, owner 3 and preferred 2 goes on; owner 2 and preferred 2 is already
        // home, and owner 3 and preferred 1 belongs to another node's rollback.
        if (owner == preferred || preferred != self) {
            TRACE(TR_RECOV, "(%s:%s): fsName: %s is owned by node: %hd ; preferred node: %hd\n",
                  me(), fn, fsName, static_cast<int16_t>(owner), static_cast<int16_t>(preferred));
            continue;
        }
        // The file system's lock, without waiting: one that a failover
        // elsewhere holds is left to it.
        JyxpsFile *lock = nullptr;
        // Any result but 0 skips this file system only; the loop goes on with the next entry.
        int lrc = serAcquireFSLock(fsName, "/fslock.pid", NoWaiting, LockExclusive, &lock);
        if (lrc != 0) {
            TRACE(TR_RECOV, "(%s:%s): %s is currently processed by another node (%d).\n", me(), fn,
                  fsName, lrc);
            continue;
        }
        TRACE(TR_RECOV,
              "(%s:%s): found fsName: %s to rollback by this node: %hd ; old owner node: %hd\n",
              me(), fn, fsName, self, static_cast<int16_t>(owner));
        // Scout work on the file system is stopped before the owner changes in the table.
        failoverComm().scoutStopWorkOnFilesystem(fsName);
        entry.m_spOwnerNode = self;
        try {
            HsmFsTable::the()->updateFs(entry);
        } catch (const cTextException &e) {
            trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9480, me(), fsName);
            // The lock is held from here back to its acquisition, so this early way out must
            // release it before the next entry is taken.
            serReleaseFSLock(lock);
            continue;
        }
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9422, me(), fsName);
        fsmState state{};
        // Only the time stamp changes; the other fields go back as they were read, and when the
        // state cannot be read nothing is written.
        if (dmiGetFSstateLocally(fsName, &state) == 0) {
            state.time = static_cast<uint32_t>(time(nullptr));
            dmiSetFSstateLocally(fsName, &state);
        }
        stopRecallDaemons(static_cast<int16_t>(owner));
        serReleaseFSLock(lock);
        // The old owner's migration lock goes when nobody holds it; the
        // file-system lock file is kept.
        removeFreeLockFile(fs, "/migratelock.pid");
        DmiSetOneFSDispo(fsName);
        failoverRebuildGlobalState(dmiGetSid());
        failoverActivate(fsName, "vudwatchd");
        rolledBack = true;
    }
    pthread_mutex_unlock(&hsmMutex.m_mutex);
    // Stays false when each entry was skipped or failed to store; a single success is enough for
    // 0, even if others failed.
    if (!rolledBack)
        return 2;
    failoverRebuildGlobalState(dmiGetSid());
    return 0;
}
