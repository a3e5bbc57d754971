// Taking over the managed file systems of a failed node.
#include "hsm/cluster/failover.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/text_exception.h"
#include "hsm/cluster/daemon_control.h"
#include "hsm/cluster/dispo_sync.h"
#include "hsm/cluster/failover_comm.h"
#include "hsm/cluster/failover_state.h"
#include "hsm/cluster/failover_switch.h"
#include "hsm/cluster/membership.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_disposition.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_recovery_threads.h"
#include "hsm/dmapi/dmi_session_log.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Carries a takeover from the report of a failed peer to the new owner's footprint. peerFailed
// filters the event and starts a detached thread, and startFailover lets one such thread work at a
// time. doFailoverFromRemoteNode waits, then checks the cluster daemon and the DMAPI session, and
// processNSRmigfsForFailover claims the file systems one by one under hsmMutex and their own lock
// files. iAmActive is set here after a successful takeover and cleared by initiateFailover.
static const char trSrcFile[] = __FILE_NAME__;

using HSMResponsivenessService::ResponsivenessPeerId;

int iAmActive = 0;
cSyncObjectMutex failoverMutex;
cSyncObjectMutex hsmMutex;
FailoverListener failoverListener;

namespace {

// getloadavg returns the number of samples it filled in, so 1 is success here.
int realLoad(double *load) { return getloadavg(load, 1) == 1 ? 0 : -1; }
failoverLoadFn g_load = realLoad;
int g_baseDelay = 20;

const char *me() { return hsmWhoAmI(nullptr); }

// The trace class flags are read at the call.
#define kRecov static_cast<unsigned char>(TR_RECOV)
#define kRecovProg static_cast<unsigned char>(TR_RECOV | 2)

// Reads the node set anew on each call. It gives -1 when the host has no record or the set cannot
// be read, and the listener's messages then show -1 as the node number.
int nodeOf(const ResponsivenessPeerId &peer) {
    return retrieveNodeIdFromPrivateNSR(peer.m_hostName.c_str());
}

// The lock files of a file system's hidden directory.
std::string hidden(const std::string &fs, const char *name) { return fs + "/.Tarnwell" + name; }

// Removes the migration lock file unless some process holds it.
void removeFreeMigrateLock(const std::string &fs) {
    if (serQueryFileLock((fs + "/.Tarnwell").c_str(), "/migratelock.pid", LockExclusive) == 0)
        unlink(hidden(fs, "/migratelock.pid").c_str());
    else
        TRACE(TR_RECOV, "(%s): %s is held or cannot be probed; it stays\n", me(),
              hidden(fs, "/migratelock.pid").c_str());
}

// The owner of fs as its configuration file says now; -1 when it cannot be
// read.
int currentOwner(const std::string &fs) {
    try {
        HsmFsEntry fresh(fs);
        fresh.readConfig(1, 0);
        return fresh.m_spOwnerNode;
    } catch (...) {
        // The caller takes -1 as no news and goes on with the owner from its table walk.
        return -1;
    }
}

void *failoverThread(void *arg) {
    startFailover(arg);
    return nullptr;
}

// The failed node's unfinished work on fs.
void recoverFailedWork(uint64_t sid, const std::string &fs, int16_t failed) {
    // The traces below carry the caller's function name, so a search for that name finds the whole
    // takeover.
    static const char fn[] = "processNSRmigfsForFailover";
    const char *fsName = fs.c_str();
    // With this option the work is handed to the Recovery object and the two direct steps below
    // are skipped. A start that is refused is traced and does not stop the takeover.
    if (optionsP != nullptr && optionsP->hsmprogressivedaemonstart == 1) {
        bool started =
            Recovery::Instance(sid)->startRecovery(Recovery::TRANSACTION, fs, failed);
        TRACE(TR_RECOV, "(%s:%s): TRANSACTION RECOVERY threadStarted: %s\n", me(), fn,
              started ? "TRUE" : "FALSE");
        return;
    }
    // Cleanup of the failed node's session log comes first, then its transactions. Both results
    // are merely traced: a failed cleanup does not keep the transaction recovery from running, and
    // the caller learns of neither.
    int rc = dmiSessionLogCleanup(failed, fsName, nullptr);
    if (rc == 0)
        TRACE(TR_RECOV,
              "(%s:%s): SUCCESSFULL called dmiSessionCleanup, instance nr: %d, fsName: %s\n",
              me(), fn, failed, fsName);
    else
        TRACE(TR_RECOV,
              "(%s:%s): FAILED to call dmiSessionLogCleanup, instance nr: %d, fsName: %s, rc: "
              "%d, errno: %d\n",
              me(), fn, failed, fsName, rc, errno);
    rc = dmiTransRecoverFS(sid, fsName, failed, nullptr);
    if (rc == 0)
        TRACE(TR_RECOV,
              "(%s:%s): SUCCESSFULL called dmiTransRecoverFS, instance nr: %d, fsName: %s\n",
              me(), fn, failed, fsName);
    else
        TRACE(TR_RECOV,
              "(%s:%s): FAILED to call dmiTransRecoverFS, instance nr: %d, fsName: %s, rc: %d, "
              "errno: %d\n",
              me(), fn, failed, fsName, rc, errno);
}

} // namespace

void failoverSetLoadFn(failoverLoadFn fn) { g_load = fn != nullptr ? fn : realLoad; }
void failoverSetBaseDelay(int seconds) { g_baseDelay = seconds; }

// ----- The listener --------------------------------------------------------

void FailoverListener::peerAdded(const ResponsivenessPeerId &peer) {
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8505, me(), peer.m_hostName.c_str(),
                   nodeOf(peer));
}
void FailoverListener::peerRemoved(const ResponsivenessPeerId &peer) {
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8506, me(), peer.m_hostName.c_str(),
                   nodeOf(peer));
}
void FailoverListener::peerOnline(const ResponsivenessPeerId &peer) {
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8507, me(), peer.m_hostName.c_str(),
                   nodeOf(peer));
}
void FailoverListener::peerOffline(const ResponsivenessPeerId &peer) {
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8508, me(), peer.m_hostName.c_str(),
                   nodeOf(peer));
}
void FailoverListener::peerRecovered(const ResponsivenessPeerId &peer) {
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8509, me(), peer.m_hostName.c_str(),
                   nodeOf(peer));
}

void FailoverListener::peerFailed(const ResponsivenessPeerId &peer) {
    const char *host = peer.m_hostName.c_str();
    int node = nodeOf(peer);
    // Tested before the switches because isRemoteFailover also gives 0 for a node without a
    // record, and message 8517 would then hide the real reason.
    if (node == -1) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8518, me(), host);
        return;
    }
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8510, me(), host, node);
    // This is also 0 when the node set cannot be read, so in doubt no takeover starts.
    if (!isRemoteFailover(node)) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8517, me(), host, node);
        return;
    }
    // The first test asked about the failed node's switch; this one asks about the marker file on
    // this node.
    if (!isFailover()) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9412, me());
        return;
    }
    // The number goes on the heap because this frame may be gone before the thread reads it.
    // startFailover frees it once the thread runs; here it is freed just when the thread could not
    // be created.
    int *arg = static_cast<int *>(VUD_MALLOC(sizeof(int)));
    if (arg == nullptr) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8511, me(), host, node);
        return;
    }
    *arg = node;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the thread, so it must be detached for its resources to be released at its end.
    // The listener returns at once and does not sit through the delay.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int ret = pthread_create(&tid, &attr, failoverThread, arg);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        VUD_FREE(arg);
        TRACE(TR_RECOV, "%s: unable to start failover thread for node %d. (ret=%d)\n", me(), node,
              ret);
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 8511, me(), host, node);
        return;
    }
    TRACE(TR_RECOV, "%s: successfully created failover thread to handle node %d.\n", me(), node);
}

// ----- The failover thread -------------------------------------------------

int startFailover(void *arg) {
    int *p = static_cast<int *>(arg);
    int16_t node = static_cast<int16_t>(*p);
    // Copied out and freed before the long part, so no later return has to care for the block.
    VUD_FREE(p);
    TRACE(TR_RECOV, "%s: starting failover for nodeID %d\n", me(), node);
    // Held through the delay as well as the takeover: when two peers fail together, the second
    // thread starts its own wait after the first has finished.
    pthread_mutex_lock(&failoverMutex.m_mutex);
    int r = doFailoverFromRemoteNode(node);
    // Both -1 (a precondition failed) and 2 (nothing taken over) end here, and the failed node's
    // failover state is left as it was.
    if (r != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9430);
        pthread_mutex_unlock(&failoverMutex.m_mutex);
        return 0;
    }
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9429);
    pthread_mutex_unlock(&failoverMutex.m_mutex);
    // Asked again because the state may have changed during the takeover, for instance through
    // another surviving node; then neither the message nor the write is repeated. Once
    // deactivated, further failure reports for that node stop in peerFailed until its failover is
    // enabled again.
    if (isRemoteFailover(node)) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_RECOV | TR_SM), 9472,
                       me(), node);
        disableFailover(FAILOVER_DEACTIVATED_BY_HSM, node);
    }
    return 0;
}

int getWorkLoad() {
    double load = 0;
    if (g_load(&load) != 0)
        return -1;
    // The negated test also catches NaN, which compares false with everything. The upper limit
    // keeps the product within an int: 1e6 * 30 is 30 million.
    if (!(load >= 0) || load > 1e6)
        load = 0;
    return static_cast<int>(load * 30);
}

int doFailoverFromRemoteNode(int16_t failed) {
    int load = getWorkLoad();
    // The busier the node, the later it tries, so an idle node tends to reach the lock files
    // first. A load of 0.5 gives 15 + 20 = 35 seconds, a load of 2 gives 80.
    int delay = load + g_baseDelay;
    TRACE(TR_RECOV, "%s: sleeping %d seconds until trying to takeover for node %hd.\n", me(),
          delay, failed);
    // Needed when the base delay is set to 0: an unreadable load then makes the delay -1, which as
    // an unsigned number would be a sleep of many years.
    if (delay > 0)
        failoverSleep(static_cast<unsigned>(delay));
    TRACE(TR_RECOV, "%s: checking if VREX daemon is online.\n", me());
    // Either daemon name will do. isXup gives -1 when it finds no root process of that name, and
    // without the cluster daemon the takeover is not tried.
    if (isXup("vrexfsd") == -1 && isXup("vrexfsd64") == -1) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9451, me());
        return -1;
    }
    TRACE(TR_RECOV, "%s: checking DMAPI sessions.\n", me());
    uint64_t sid = dmiGetSid();
    // The session may not exist yet, so it is polled up to ten times, which adds at most 20
    // seconds to the delay.
    for (int i = 0; sid == 0 && i < 10; ++i) {
        TRACE(TR_RECOV, "%s: my current sid %lld / %llX, waiting 2 sec...\n", me(),
              (long long)sid, (unsigned long long)sid);
        failoverSleep(2);
        sid = dmiGetSid();
    }
    TRACE(TR_RECOV, "%s: my current sid %lld / %llX.\n", me(), (long long)sid,
          (unsigned long long)sid);
    if (sid == 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9452, me());
        return -1;
    }
    char info[XDSM_SESSION_INFO_SIZE + 1] = {};
    size_t len = 0;
    // Having an id is not enough: the DMAPI must still know the session, or the state records and
    // recovery below could not be worked on. The returned text and length are not used.
    if (XDSMAPI::getXDSMAPI()->querySession(sid, info, &len) != 1) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9452, me());
        return -1;
    }
    int r = processNSRmigfsForFailover(failed);
    if (r == 0) {
        // hsmMutex is free again by now, but failoverMutex is still held during the pause and the
        // request. The result of the request is not looked at, so a takeover counts as done even
        // when no other node could be asked.
        iAmActive = 1;
        failoverSleep(5);
        initiateNSRSync();
    }
    return r;
}

// For each file system: lock, check of the owner, footprint, new owner stored, then recovery,
// dispositions, global state and activation. A failure up to the storing of the owner releases the
// lock and moves on to the next one. Later failures do not undo the takeover, which still counts
// as one.
int processNSRmigfsForFailover(int16_t failed) {
    static const char fn[] = "processNSRmigfsForFailover";
    uint64_t sid = dmiGetSid();
    int16_t self = getInstanceNo();
    TRACE(TR_RECOV, "%s: searching for filesystem owned by node %hd.\n", me(), failed);
    bool takenOver = false;
    pthread_mutex_lock(&hsmMutex.m_mutex);
    managedFsTable table;
    HsmFsEntry entry;
    // The 1 brings in file systems of other nodes too; LeaveFootPrint and AmIactive pass 0 to get
    // this node's own.
    while (table.getEntry(entry, 1, 0) == 1) {
        const std::string fs = entry.m_fsName;
        const char *fsName = fs.c_str();
        JyxpsFile *lock = nullptr;
        // No waiting: a node that finds the lock taken leaves this file system to the holder and
        // tries the next, so several survivors can share the work.
        int rc = serAcquireFSLock(fsName, "/fslock.pid", NoWaiting, LockExclusive, &lock);
        TRACE(TR_RECOV,
              "(%s:%s): serAcquireFSLock( %s, %s, NoWaiting, LockExclusive, PPP) returned %d.\n",
              me(), fn, fsName, "/fslock.pid", rc);
        if (rc != 0) {
            TRACE(TR_RECOV, "(%s:%s): %s is currently processed by another node.\n", me(), fn,
                  fsName);
            continue;
        }
        // The owner as stored now: another node may have taken the file
        // system over and released the lock since this walk's copy was read.
        int owner = currentOwner(fs);
        if (owner != -1)
            entry.m_spOwnerNode = owner;
        if (entry.m_spOwnerNode != failed) {
            TRACE(TR_RECOV, "(%s:%s): Failed node with ID : %d is not owner of fsName: %s\n", me(),
                  fn, failed, fsName);
            serReleaseFSLock(lock);
            continue;
        }
        trLogDiagMsg(trSrcFile, __LINE__, kRecov, "%s is candidate for takeover.\n ", fsName);
        fsmState state{};
        // Reading and then writing the state record also proves that this node can reach the file
        // system through its own session. If either fails, the stored owner is still the failed
        // node.
        if (dmiGetFSstateLocally(fsName, &state) != 0) {
            trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9428, me(), fsName);
            serReleaseFSLock(lock);
            continue;
        }
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        // Logs the last footprint of the old owner beside the current time, before it is
        // overwritten.
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov, 9426, state.time, now);
        state.time = now;
        if (dmiSetFSstateLocally(fsName, &state) != 0) {
            trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9428, me(), fsName);
            serReleaseFSLock(lock);
            continue;
        }
        // The scout is asked to stop before the owner changes; its answer does not affect the
        // takeover.
        failoverComm().scoutStopWorkOnFilesystem(fsName);
        entry.m_spOwnerNode = self;
        TRACE(TR_RECOV, "%s: processNSRmigfsForFailover - SPpreferredNode=%d Owner=%d \n", me(),
              entry.m_spPreferredNode, entry.m_spOwnerNode);
        try {
            // From here on the stored owner is this node, so another node that gets the lock later
            // fails the owner check above and skips the file system. Until this call the change
            // exists in the local entry alone.
            HsmFsTable::the()->updateFs(entry);
        } catch (const cTextException &e) {
            trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9428, me(), fsName);
            serReleaseFSLock(lock);
            continue;
        }
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov, 9405, me(), fsName);
        stopRecallDaemons(failed);
        // The failed node's migration lock goes; the file-system lock file
        // stays while it is held, so no other node can lock a new file of
        // that name meanwhile.
        removeFreeMigrateLock(fs);
        recoverFailedWork(sid, fs, failed);
        DmiSetOneFSDispo(fsName);
        // Has to follow updateFs, since the global state is rebuilt from the table and would
        // otherwise still show the old owner.
        failoverRebuildGlobalState(sid);
        failoverActivate(fsName, "vudwatchd");
        // Kept until the activation is through, so no other node can start on a half-moved file
        // system.
        serReleaseFSLock(lock);
        takenOver = true;
    }
    pthread_mutex_unlock(&hsmMutex.m_mutex);
    if (takenOver) {
        TRACE(TR_RECOV, "(%s:%s): at least one try to failover has finished!\n", me(), fn);
        return 0;
    }
    // Reached when no file system got through, be it that the failed node owned none or that
    // others were faster. iAmActive is left alone, as this node may already own file systems.
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_ERROR), 9450, me());
    return 2;
}

// With failover disabled here, nothing is touched and the result is -1. Otherwise the node's DMAPI
// side is dealt with first, then the responsiveness service is called, and last the node counts as
// owning nothing.
int initiateFailover() {
    if (!isFailover()) {
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov, 9412, me());
        return -1;
    }
    trNlsLogPrintf(trSrcFile, __LINE__, kRecovProg, 9403, me());
    dmiMortalCombat();
    responsivenessFail();
    iAmActive = 0;
    return 0;
}

void failoverActivate(const char *fsName, const char *who) {
    // A failed activation is logged and the footprint is still written, because the ownership has
    // already changed.
    if (actMigFS(fsName) == 0)
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov, 9076, who, fsName);
    else
        trNlsLogPrintf(trSrcFile, __LINE__, kRecov, 9075, who, fsName);
    // Activating writes the state record afresh, time included: the
    // footprint of the new owner is put back.
    fsmState state{};
    if (dmiGetFSstateLocally(fsName, &state) == 0) {
        state.time = static_cast<uint32_t>(time(nullptr));
        dmiSetFSstateLocally(fsName, &state);
    }
}

int failoverRebuildGlobalState(uint64_t sid) {
    JyxpsFile *lock = nullptr;
    // Waits for the lock, unlike the file-system lock in the takeover, so a rebuild under way
    // elsewhere delays this one and does not cancel it. If the lock cannot be had, the state file
    // is not touched.
    if (serAcquireSysLock(DMI_GLOBAL_STATE_DIR, DMI_GLOBAL_STATE_LOCK, Waiting, LockExclusive,
                          &lock, 1) != 0)
        return -1;
    int rc = DmiCreateGlobalStateFile(sid, DMI_GLOBAL_STATE_FILE, 1);
    serReleaseSysLock(lock);
    return rc;
}

// ----- State records, footprint, ownership ---------------------------------

namespace {

// Shared by the getter and the setter: builds the path of the state file, turns it into a DMAPI
// handle and reads or writes the record through it. The handle is freed before the result is
// folded into 0 or -1.
int stateLocally(const char *fsName, fsmState *state, bool write) {
    if (fsName == nullptr || state == nullptr)
        return -1;
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", fsName, DMI_STATE_FILE_NAME);
    xdsm_handle_t handle;
    handleInit(&handle);
    if (handleSetWithPath(&handle, path) != 1)
        return -1;
    uint64_t sid = dmiGetSid();
    int rc = write ? dmiSetFSState(sid, &handle, state) : dmiGetFSState(sid, &handle, state);
    handleFree(&handle);
    return rc == 0 ? 0 : -1;
}

} // namespace

int dmiGetFSstateLocally(const char *fsName, fsmState *state) {
    return stateLocally(fsName, state, false);
}
int dmiSetFSstateLocally(const char *fsName, fsmState *state) {
    return stateLocally(fsName, state, true);
}

int LeaveFootPrint() {
    pthread_mutex_lock(&hsmMutex.m_mutex);
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, 0, 0) == 1) {
        fsmState state{};
        // The record is read first so that its other fields survive the new time. One that cannot
        // be read is skipped, and the remaining file systems still get their footprint.
        if (dmiGetFSstateLocally(entry.m_fsName.c_str(), &state) != 0)
            continue;
        state.time = static_cast<uint32_t>(time(nullptr));
        dmiSetFSstateLocally(entry.m_fsName.c_str(), &state);
    }
    pthread_mutex_unlock(&hsmMutex.m_mutex);
    return 0;
}

int AmIactive(int *out) {
    pthread_mutex_lock(&hsmMutex.m_mutex);
    managedFsTable table;
    HsmFsEntry entry;
    // One entry is enough for the answer. iAmActive is not changed here; that is up to the caller.
    int owns = table.getEntry(entry, 0, 0) == 1 ? 1 : 0;
    pthread_mutex_unlock(&hsmMutex.m_mutex);
    if (out != nullptr)
        *out = owns;
    return 0;
}
