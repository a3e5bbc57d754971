// The recovery threads of a daemon with progressive start: one thread per
// file system runs the session-log clean-up and then the transaction
// recovery of one node's logs, each with up to five attempts, and ends.
// One controller per process starts them, refuses a second thread for a
// file system whose thread still runs, and removes the finished ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "hsm/cluster/thread_base.h"
#include "hsm/common/sync_object.h"

class RecoveryThread;

class Recovery {
public:
    // Stored and shown; every thread does both recoveries.
    enum RecoveryType { TRANSACTION = 0, SESSION = 1 };

    // The controller of the process; the first call creates it with sid,
    // later calls ignore the argument.
    static Recovery *Instance(uint64_t sid);

    // Removes the finished threads, then starts a recovery thread for the
    // file system.  True when one was started; false when the file system's
    // thread still runs or no thread could be created.  startRecovery,
    // cleanup and toString are called from one thread at a time.
    bool startRecovery(RecoveryType kind, const std::string &fileSystem, int instanceNo);
    // Deletes (joins) every thread that no longer runs; 1.
    int cleanup();
    // The text form of every thread, in start order.
    std::string toString() const;

    uint64_t sessionId() const { return m_sid; }
    // The threads in start order (those not yet removed).
    size_t threadCount() const { return m_threads.size(); }

private:
    explicit Recovery(uint64_t sid) : m_sid(sid) {}
    Recovery(const Recovery &) = delete;
    Recovery &operator=(const Recovery &) = delete;

    uint64_t m_sid;
    std::vector<RecoveryThread *> m_threads;
    cSyncObjectMutex m_sessionMutex; // closing of taken-over sessions
    cSyncObjectMutex m_transMutex;   // single-file recoveries
    static std::atomic<Recovery *> m_instance;
};

class RecoveryThread : public cThreadBase {
public:
    RecoveryThread(Recovery::RecoveryType kind, const std::string &threadName, uint64_t sid,
                   const std::string &fileSystem, int instanceNo, cSyncObjectMutex *sessionMutex,
                   cSyncObjectMutex *transMutex);
    ~RecoveryThread() override;

    // Blocks SIGCHLD, SIGTERM, SIGINT and SIGQUIT in the thread; true.
    bool Initialize() override;
    // One run of both recoveries; ends with m_bRun 0.
    void ThreadFunc() override;

    bool isRunning() const { return m_bRun.load() != 0; }
    std::string toString() const;
    // year.month.day-hour.minute.second of the local time.
    static std::string timeToString(const time_t *t);

private:
    Recovery::RecoveryType m_type;
    uint64_t m_sid;
    std::string m_fileSystem;
    int m_instanceNo;
    std::atomic<time_t> m_start{0};
    std::atomic<time_t> m_stop{0};
    uint8_t m_retries = 5;
    cSyncObjectMutex *m_sessionMutex;
    cSyncObjectMutex *m_transMutex;
};

// The two recoveries a thread runs (dmiSessionLogCleanup and
// dmiTransRecoverFS); tests put their own in place, null restores them.
using RecoverySessionCall = int (*)(int16_t instance, const char *fsName, cSyncObjectMutex *mutex);
using RecoveryTransCall = int (*)(uint64_t sid, const char *fsName, int16_t instance,
                                  cSyncObjectMutex *mutex);
void dmiSetRecoveryCalls(RecoverySessionCall session, RecoveryTransCall trans);
