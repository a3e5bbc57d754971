// The space monitor's loop.
#include "hsm/monitor/monitor_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "foundation/text_exception.h"
#include "hsm/cluster/dmi_buddy.h"
#include "hsm/common/fsms_stat.h"
#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/storage_pool.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_nospace.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/monitor/monitor_platform.h"
#include "hsm/monitor/pool_monitor_target.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/signals.h"

// Runs the space monitor as an endless series of passes over monitorList. monitor() obtains a
// DMAPI session, installs the signal handlers and repeats pass(), which checks the session,
// sleeps, rebuilds the list when needed, collects ended children and evaluates the targets.
// evaluate() starts threshold migrations and reconciles, and passes a file system with waiting
// writers to demandMigration(). Starts raise currThresProc or currReconProc, and MarkDone() lowers
// them again. The signal handlers just set a flag and wake the sleep; the loop does the work.
static const char trSrcFile[] = __FILE_NAME__;

// Traces shown with either of the classes GENERAL and SM.
#define TRACE_GS(...) TRACE(static_cast<unsigned char>(TR_GENERAL | TR_SM), __VA_ARGS__)

// rebuildList() replaces the entries as a whole, so no pointer to one may be kept across a
// rebuild.
std::vector<MonitorConfEntry *> monitorList;
unsigned long long dmapiSession = 0;
// Seconds left until the next check. evaluate() acts on a value of zero or less, and the following
// pass loads the full interval again.
int secsToThresCheck = 0;
int secsToReconCheck = 0;
// Running children by kind, including those in unadopted, so that the limits hold across a
// rebuild.
int currThresProc = 0;
int currReconProc = 0;
volatile sig_atomic_t ReconfigureNeeded = 0;

namespace {

volatile sig_atomic_t terminateRequested = 0;
// Written by the signal handlers so that the loop's sleep ends early.
int wakePipe[2] = {-1, -1};

time_t realClock() {
    return time(nullptr);
}

void wakeableSleep(unsigned seconds) {
    if (wakePipe[0] < 0) {
        sleep(seconds);
        return;
    }
    // A byte written just before poll() makes it return at once, so a signal arriving between the
    // flag check and the sleep is not slept through. The pipe is then emptied, or old bytes would
    // cut later sleeps short.
    struct pollfd p = {wakePipe[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds) * 1000) > 0) {
        char drain[64];
        while (read(wakePipe[0], drain, sizeof drain) > 0) {
        }
    }
}

monClockFn clockFn = realClock;
monSleepFn sleepFn = wakeableSleep;
monPassHookFn passHook = nullptr;

const char *me() {
    static char who[256];
    return hsmWhoAmI(who);
}

// Runs inside signal handlers: write() is allowed there, and errno is restored because the
// interrupted code may be about to read it. The result can be ignored, since a full pipe wakes the
// loop anyway.
void wake() {
    if (wakePipe[1] >= 0) {
        int saved = errno;
        ssize_t n = write(wakePipe[1], "w", 1);
        (void)n;
        errno = saved;
    }
}

// Does not return once termination is requested. The clean-up runs from here because calls such as
// fflush() are not allowed in a signal handler.
void checkTerminate() {
    if (terminateRequested)
        monitorCleanupAndExit();
}

// A child of a target of an earlier list that still runs.
struct RunningChild {
    // Copies rather than a pointer to the target, because the old targets are freed before the
    // children are handed over.
    std::string fsName;
    unsigned poolId;
    int pid;
    MonitorConfEntry::daemonType type;
};
// Children whose file system had no target in the list built after them:
// still counted, collected without an originator.
std::vector<RunningChild> unadopted;

// The monitor's options, read at every pass (their defaults without an
// option object).
int optCheckThresholds() { return optionsP != nullptr ? optionsP->checkthresholds : 5; }
// In hours, while checkthresholds is in minutes: the defaults give 24 * 3600 = 86400 and 5 * 60 =
// 300 seconds. Zero or less switches the periodic reconcile off in evaluate().
int optReconcileInterval() { return optionsP != nullptr ? optionsP->reconcileinterval : 24; }
int optMaxThresholdProc() { return optionsP != nullptr ? optionsP->maxthresholdproc : 3; }
int optMaxReconcileProc() { return optionsP != nullptr ? optionsP->maxreconcileproc : 3; }

// Rebuilds the list; the children of the old list that still run are
// handed to the new targets of their pools (or of their file systems), so
// that their file systems stay busy and their ends find an originator.
void rebuildList() {
    // Children left over from earlier rebuilds join in again, as the new list may have a target
    // for them.
    std::vector<RunningChild> running = unadopted;
    unadopted.clear();
    for (MonitorConfEntry *e : monitorList) {
        auto *pool = dynamic_cast<MonitorConfStoragePoolEntry *>(e);
        if (pool != nullptr && pool->getOwnBusyPid() != 0)
            running.push_back({pool->getFSName(), pool->getStoragePoolId(), pool->getOwnBusyPid(),
                               pool->getOwnBusyType()});
    }
    MonitorConfEntry::freeList(monitorList);
    // Recounts from zero, since running holds the children known from the old list and the
    // leftovers. Adopted or not, a child counts towards its limit.
    auto adopt = [&running]() {
        currThresProc = 0;
        currReconProc = 0;
        for (const RunningChild &c : running) {
            auto it = std::find_if(monitorList.begin(), monitorList.end(),
                                   MonitorConfEntry::ByNameAndPool(c.fsName, c.poolId));
            if (it == monitorList.end())
                it = std::find_if(monitorList.begin(), monitorList.end(),
                                  [&c](MonitorConfEntry *e) { return e->getFSName() == c.fsName; });
            auto *pool = it != monitorList.end() ? dynamic_cast<MonitorConfStoragePoolEntry *>(*it)
                                                 : nullptr;
            // A file system takes one child at a time, so a second one for the same file system
            // goes to unadopted.
            if (pool != nullptr && pool->getOwnBusyPid() == 0 && !pool->isBusy())
                pool->adoptChild(c.pid, c.type);
            else
                unadopted.push_back(c);
            if (c.type == MonitorConfEntry::AUTOMIGRATION)
                ++currThresProc;
            else if (c.type == MonitorConfEntry::RECONCILE)
                ++currReconProc;
        }
    };
    try {
        MonitorConfEntry::createListFromManagedFsTable(monitorList);
    } catch (...) {
        // The children must be kept even when the list could not be built; otherwise their pids
        // and their share of the limits would be lost.
        adopt();
        throw;
    }
    adopt();
}

void sessionCheck() {
    TRACE(TR_SMLOG, "%s: Need to check my session.\n", me());
    unsigned wait = 0;
    // The first attempt to renew the session comes without delay; later ones wait 1, 2, 3 and so
    // on up to 60 seconds. The loop ends only when the query succeeds or termination is requested.
    while (dmiQueryBuddy("vudmonitord", dmapiSession) == 0) {
        checkTerminate();
        if (wait > 0)
            sleepFn(wait);
        checkTerminate();
        if (wait < 60)
            ++wait;
        // uint64_t may be a different type from unsigned long long, so the global's address cannot
        // be passed directly.
        uint64_t sid = dmapiSession;
        vudReCreateSession(&sid, 0);
        dmapiSession = sid;
        char text[DMI_ID_TEXT_SIZE];
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9476, me(),
                       dmiSessionIDToString(dmapiSession, text));
        // The dispositions were set for the old session and have to be set again for the new one.
        int n = dmiSetAllNoSpaceDispo(dmapiSession);
        TRACE(TR_SMLOG, "%s: Renewed disposition for %d file systems.\n", me(), n);
    }
    TRACE(TR_SMLOG, "%s: Check for my session successful.\n", me());
}

// Writers wait for space on the file system of t.
void demandMigration(MonitorConfEntry *t, int cap, int inodes) {
    std::string fsName = t->getFSName();
    TRACE(TR_SMLOG, "%s: target %s is in ENOSPC situation.\n", me(), t->toString().c_str());
    if (t->getHighWatermark() == 100 && t->getLowWatermark() == 100 && t->getPmPercentage() == 0) {
        // Migration is switched off for the file system: no space will
        // come, and the writers are told so rather than left waiting.
        TRACE(TR_SMLOG,
              "%s: Demand migration for %s is canceled because of the HL/LT/P settings.\n", me(),
              t->toString().c_str());
        if (t->sendENOSPCToProcess(dmapiSession) == -1)
            TRACE_GS("%s: Reply that fs space not available failed: %s\n", me(), strerror(errno));
        return;
    }
    MonitorConfEntry *f = nullptr;
    try {
        TRACE(TR_SMLOG, "%s: searching for full storage pool on VREX filesystem '%s'.\n", me(),
              fsName.c_str());
        unsigned pool = 0;
        // The full pool need not be the one t stands for. From here on f, the target of the full
        // pool, decides about quota, retry time and start.
        StoragePoolUtil::getFirstFullStoragePool(fsName, pool);
        TRACE(TR_SMLOG, "%s: full storage pool on VREX filesystem '%s' is pool %u.\n", me(),
              fsName.c_str(), pool);
        auto it = std::find_if(monitorList.begin(), monitorList.end(),
                               MonitorConfEntry::ByNameAndPool(fsName, pool));
        if (it == monitorList.end()) {
            TRACE(TR_SM,
                  "vudmonitord: ERROR ENOSPC handling for filesystem '%s' could not find a target "
                  "storage pool %u.\n",
                  fsName.c_str(), pool);
            return;
        }
        f = *it;
    } catch (const cTextException &e) {
        nlfprintf(stderr, 9057, me(), fsName.c_str(), e.what());
        // Counted in skipped evaluations, not seconds: evaluate() takes one off whenever it passes
        // over the target for this reason.
        t->setErrorTimeout(100);
        return;
    }
    TRACE(TR_SMLOG, "%s: found full monitor target %s.\n", me(), f->toString().c_str());
    if (f->isBusy()) {
        // The automigration already running for the file system answers
        // the writers when it ends; a second one is not started.
        TRACE(TR_SMLOG, "%s: the target %s is busy, skipping it.\n", me(), f->toString().c_str());
        return;
    }
    bool quotaExceeded = false;
    // While the retry delay of a failed migration still runs, no new one is tried and the writers
    // are refused below.
    if (f->getSecondsToRetryMigration() <= 0) {
        status record{};
        if (f->getMfsStat(&record) != 0) {
            TRACE_GS("%s: cannot get migration state for %s.\n", me(), fsName.c_str());
        } else {
            unsigned long long sum = record.migratedBlocks + record.shadowedBlocks;
            double used = sum != 0 ? static_cast<double>(sum) / 1024.0 : 0.0;
            // Reaching the quota exactly is still allowed: a sum of 2097152 gives 2048.0, which a
            // quota of 2048 covers and one of 2047 does not.
            if (static_cast<double>(f->getQuota()) >= used) {
                TRACE_GS("%s: Quota is not exceeded. \n", me());
                // Must precede the start, which passes this mark on to the child's launch.
                f->setENOSPC(1);
                if (f->startAutomigration(dmapiSession, cap, inodes) == 0)
                    ++currThresProc;
                return;
            }
            quotaExceeded = true;
        }
    }
    if (quotaExceeded)
        nlfprintf(stderr, 9267, me(), fsName.c_str());
    // Reached when the quota is exceeded, the retry delay still runs or the migration state could
    // not be read.
    if (f->sendENOSPCToProcess(dmapiSession) == -1)
        TRACE_GS("%s: Reply that fs space not available failed: %s\n", me(), strerror(errno));
}

void evaluate(MonitorConfEntry *t, int elapsed) {
    std::string name = t->toString();
    const char *n = name.c_str();
    // Requests are noted before any check that may skip the target, so a busy or failing target
    // keeps them for a later pass.
    if (secsToReconCheck <= 0 && optReconcileInterval() > 0) {
        TRACE(TR_SMLOG, "%s: it is time for target %s to do a reconcile on the next oportunity.\n",
              me(), n);
        t->setDoReconcile(1);
    }
    if (secsToThresCheck <= 0) {
        TRACE(TR_SMLOG,
              "%s: it is time for target %s to do a threshold check on the next oportunity\n", me(),
              n);
        t->setDoThresholdMigration(1);
    }
    if (t->isBusy()) {
        TRACE(TR_SMLOG, "%s: the target %s is busy, skipping it.\n", me(), n);
        return;
    }
    // Comes before the time-out test because a file system that has become okay again loses its
    // time-out here.
    if (!t->checkMigFsOkay()) {
        TRACE(TR_SMLOG, "%s: the target %s is not okay, skipping it.\n", me(), n);
        return;
    }
    if (t->hasErrorTimeout()) {
        TRACE(TR_SMLOG, "%s: the target %s has an error timeout, skipping it.\n", me(), n);
        t->decrementErrorTimeout();
        return;
    }
    int inodes = 1;
    try {
        inodes = t->hasFreeInodes();
    } catch (const cTextException &e) {
        TRACE_GS("%s: %s.\n", me(), e.what());
        t->setErrorTimeout(100);
        return;
    }
    TRACE(TR_SMLOG, "%s: the target %s has free inodes: %s\n", me(), n, inodes ? "yes" : "no");
    int cap = t->getCapacity();
    if (cap == -1) {
        TRACE_GS("%s: Cannot get capacity for %s.\n", me(), t->getFSName().c_str());
        t->setErrorTimeout(100);
        return;
    }
    // Only evaluations that get this far count the delay down; a pass that skips the target takes
    // nothing off.
    t->substractSecondsToRetryMigration(elapsed);
    if (t->getSecondsToRetryMigration() <= 0)
        t->setCantGetSpace(0);
    TRACE(TR_SMLOG, "%s: getting ENOSPC information for the target %s.\n", me(), n);
    bool disabled =
        t->getHighWatermark() == 100 && t->getLowWatermark() == 100 && t->getPmPercentage() == 0;
    // The status mark limits message 7553 to once for a target's state, not once per pass.
    if (t->getMigDisableMessageStatus() == 0 && disabled) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 7553, t->getFSName().c_str());
        t->setMigDisableMessageStatus();
    }
    // Cleared before and saved right after the call, so that err belongs to this query and not to
    // a trace.
    errno = 0;
    int rc = t->getENOSPCFsStatus(dmapiSession);
    int err = errno;
    if (rc == 0) {
        TRACE(TR_SMLOG, "%s: target %s is not in ENOSPC situation.\n", me(), n);
        // A start needs a free slot, no cannot-get-space mark, and a capacity at or above the high
        // and above the low threshold. With 90 and 80, capacity 90 starts and 89 does not; with 90
        // and 90, it takes 91.
        if (t->isDoThresholdMigration()) {
            if (t->getHighWatermark() > 99 && t->getLowWatermark() > 99 &&
                t->getPmPercentage() <= 0) {
                // Migration is switched off: the request stays.
            } else if (optMaxThresholdProc() > currThresProc && cap >= t->getHighWatermark() &&
                       cap > t->getLowWatermark() && t->cantGetSpace() == 0) {
                t->setENOSPC(0);
                if (t->startAutomigration(dmapiSession, cap, inodes) == 0)
                    ++currThresProc;
            } else {
                TRACE(TR_SM, "vudmonitord: SKIPPING %s threshold migration, cap: %d\n",
                      t->getFSName().c_str(), cap);
                // Also reached when only the slots are used up: the request is dropped, and the
                // target waits for the next threshold check.
                t->setDoThresholdMigration(0);
            }
        }
        // A reconcile is started only when the threshold migration left
        // the file system idle: one child per file system at a time.
        if (t->isDoReconcile() && !t->isBusy() && optMaxReconcileProc() > currReconProc) {
            // The request flag is not cleared here, so a reconcile that finds no slot or fails to
            // start is tried again in a later pass.
            if (t->startReconcile(dmapiSession) == 0)
                ++currReconProc;
        }
        return;
    }
    if (err == ENOSPC) {
        demandMigration(t, cap, inodes);
        return;
    }
    if (err == EBADF)
        nlfprintf(stderr, 9084, me(), t->getFSName().c_str());
    else
        nlfprintf(stderr, 9057, me(), t->getFSName().c_str(), strerror(err));
    t->setErrorTimeout(100);
}

void pass(time_t &previous) {
    sessionCheck();
    // Reloaded here, after the previous pass has evaluated the expired value. With 5 minutes the
    // first pass sets 300 and takes off 2, so the first regular check comes only when the
    // remaining 298 seconds have run down.
    if (secsToThresCheck <= 0)
        secsToThresCheck = optCheckThresholds() * 60;
    if (secsToReconCheck <= 0)
        secsToReconCheck = optReconcileInterval() * 3600;
    sleepFn(10);
    checkTerminate();

    if (!monitorList.empty() && MonitorConfEntry::isReconfigureNeeded(monitorList)) {
        TRACE(TR_SMLOG, "%s: storage pools have changed, requesting reconfiguration.\n", me());
        try {
            rebuildList();
            TRACE(TR_SMLOG, "%s: new config list from managed filesystem table created.\n", me());
        } catch (const cTextException &) {
            TRACE(TR_SMLOG, "%s: ERROR Cannot create config list.\n", me());
            // Leads straight into the block below, which updates the managed table and tries the
            // rebuild again in the same pass.
            ReconfigureNeeded = 1;
        }
    }
    if (ReconfigureNeeded == 1) {
        TRACE(TR_SMLOG, "%s: got reconfiguration request.\n", me());
        // Cleared before the work, so that a signal arriving during the rebuild sets it again for
        // the next pass.
        ReconfigureNeeded = 0;
        HsmFsTable::the()->updateManagedTable(1, 0);
        try {
            rebuildList();
        } catch (const cTextException &) {
            TRACE_GS("%s: ERROR Cannot create config list.\n", me());
        }
        // Zero is not counted down or reloaded before the evaluation, so the targets get a
        // threshold check in this very pass.
        secsToThresCheck = 0;
        TRACE(TR_SMLOG, "%s: new config list from managed filesystem table created.\n", me());
    }

    time_t now = clockFn();
    // The first pass has no earlier time and assumes 2 seconds. Later passes use the real
    // difference, which includes sleep and work.
    int elapsed = previous == 0 ? 2 : static_cast<int>(now - previous);
    previous = now;
    if (secsToThresCheck > 0)
        secsToThresCheck -= elapsed;
    if (secsToReconCheck > 0)
        secsToReconCheck -= elapsed;

    int status = 0;
    // Collects all children that have ended before evaluating, so that their slots and file
    // systems are free for new starts.
    for (int pid; (pid = psCheckOnKids(&status)) > 0;)
        MarkDone(monitorList, pid, status);

    HsmFsEntry newest;
    long long stamp = 0;
    if (HsmFsTable::the()->getLastModifiedFsEntry(newest))
        stamp = static_cast<long long>(newest.m_mtime);
    // Tests for a difference, not for a later time, so a stamp that went back or dropped to 0 for
    // lack of an entry also causes a rebuild.
    if (static_cast<unsigned long long>(stamp) != MonitorConfEntry::getConfListTimestamp()) {
        try {
            rebuildList();
        } catch (const cTextException &) {
            TRACE(TR_SMLOG, "%s: Cannot create config list.\n", me());
        }
    }

    // Indexes, not iterators: nothing in an evaluation changes the list.
    for (size_t i = 0; i < monitorList.size(); ++i) {
        checkTerminate();
        evaluate(monitorList[i], elapsed);
    }
}

} // namespace

void Reconfigure(int) {
    ReconfigureNeeded = 1;
    wake();
}

void MasterSigExitHandler(int) {
    terminateRequested = 1;
    wake();
}

void MonitorExit() {
    monitorCleanupAndExit();
}

bool monitorStopRequested() {
    return terminateRequested != 0;
}

void monitorCleanupAndExit() {
    psCleanupSystemResources();
    vudDestroySession(vudGetSid());
    HsmDaemonLock::die();
    // _exit() does not flush the stdio buffers, so this has to be done by hand.
    fflush(nullptr);
    _exit(1);
}

bool MarkDone(std::vector<MonitorConfEntry *> &list, int pid, int status) {
    TRACE(TR_SMLOG, "%s: MarkDone() -> pid=%d, rc=%d\n", me(), pid, status);
    for (MonitorConfEntry *e : list) {
        if (e == nullptr || !e->isBusyOriginatorOf(pid))
            continue;
        // Has to be read before e->markDone(), which resets the type; without it the right counter
        // could not be lowered.
        MonitorConfEntry::daemonType type = e->getBusyType();
        if (type == MonitorConfEntry::AUTOMIGRATION && currThresProc > 0)
            --currThresProc;
        else if (type == MonitorConfEntry::RECONCILE && currReconProc > 0)
            --currReconProc;
        e->markDone(pid, status);
        return true;
    }
    // A child without a target still gives its slot back, but the result remains false because no
    // target was told of its end.
    auto it = std::find_if(unadopted.begin(), unadopted.end(),
                           [pid](const RunningChild &c) { return c.pid == pid; });
    if (it != unadopted.end()) {
        if (it->type == MonitorConfEntry::AUTOMIGRATION && currThresProc > 0)
            --currThresProc;
        else if (it->type == MonitorConfEntry::RECONCILE && currReconProc > 0)
            --currReconProc;
        unadopted.erase(it);
    }
    TRACE(TR_SM, "%s: couldn't find an originator for the returned child process '%d' rc '%d'.\n",
          me(), pid, status);
    return false;
}

void monitor() {
    dmapiSession = dmiGetSid();
    while (dmapiSession == 0) {
        if (TR_GENERAL || TR_SM) {
            int err = errno;
            trNlsPrintf(trSrcFile, __LINE__, 9178, me(), "/dev/fsm", strerror(err));
        }
        sleepFn(2);
        checkTerminate();
        dmapiSession = dmiGetSid();
    }
    // Non-blocking, so that a handler never hangs on a full pipe and the emptying read ends.
    // Without a pipe, wakeableSleep() falls back to sleep().
    if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe[0] = wakePipe[1] = -1;
    // The signal mask is inherited; if SIGUSR1 or SIGTERM were blocked at the start, the handlers
    // would never run.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    pkInstallSignalHandler(SIGUSR1, Reconfigure);
    pkInstallSignalHandler(SIGTERM, MasterSigExitHandler);
    dmiMasterPid(1);
    int n = dmiSetAllNoSpaceDispo(dmapiSession);
    TRACE(TR_SMLOG, "%s: set %d dispositions for ENOSPC event\n", me(), n);

    time_t previous = 0;
    for (unsigned long count = 1;; ++count) {
        checkTerminate();
        // An exception ends just the current pass: it is logged with message 9477, and the loop
        // carries on with the state reached so far.
        try {
            pass(previous);
            if (passHook != nullptr)
                passHook(count);
        } catch (const std::exception &e) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9477, me(), e.what());
        } catch (...) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9477, me(), "unknown exception");
        }
    }
}

// The clock and sleep setters take null to restore the default, so the loop can call both without
// a test; a null pass hook simply means none.
void monSetClock(monClockFn fn) {
    clockFn = fn != nullptr ? fn : realClock;
}
void monSetSleep(monSleepFn fn) {
    sleepFn = fn != nullptr ? fn : wakeableSleep;
}
void monSetPassHook(monPassHookFn fn) {
    passHook = fn;
}
