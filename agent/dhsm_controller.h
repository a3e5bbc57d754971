// Distributed migration, the master's side: migration jobs (cMigrateJob),
// the controller that queues them and answers their state
// (cDHSMMigrateController), and its four worker threads
// (cDHSMMigrateThread) that hand the jobs one by one to the slave worker
// process of this node over the management interface on the loopback
// address.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>

#include "agent/queue_sync.h"
#include "vhsmH.h"

class cDHSMMigrateThread;

// "Done", "Waiting", "Working", "Canceled", else "Unknown".
std::string GetStrJobStatus(int status);

class cMigrateJob : public cQueueBaseObject {
public:
    cMigrateJob(const std::string &fileName, uint64_t fileSize, int premigrate, int jobId);
    ~cMigrateJob() override;

    // The state change with its time stamps; the caller holds the job map
    // mutex.
    void SetJobStatus(vhsm::vhsm__DHSM_JobStatus status);

    std::string fileName;
    uint64_t fileSize;
    int premigrate;
    int jobId;
    vhsm::vhsm__DHSM_JobStatus status;
    int returnValue;
    cDHSMMigrateThread *worker;
    int created;
    int started;
    int finished;
};

// Running statistics of one kind of sample.  Only the last kMaxSamples
// samples are kept, so that a long-lived agent does not grow without end.
template <typename T>
class cDHSMStatistics {
public:
    static constexpr size_t kMaxSamples = 1000;

    void Add(T sample) {
        m_samples.push_back(sample);
        while (m_samples.size() > kMaxSamples)
            m_samples.pop_front();
        m_changed = true;
    }
    T Mean() {
        if (m_changed) {
            m_min = std::numeric_limits<T>::max();
            m_max = std::numeric_limits<T>::min();
            m_mean = 0;
            m_sum = 0;
            if (!m_samples.empty()) {
                for (T s : m_samples) {
                    m_sum += s;
                    if (s < m_min)
                        m_min = s;
                    if (s > m_max)
                        m_max = s;
                }
                m_mean = m_sum / (T)m_samples.size();
                m_changed = false;
            }
        }
        return m_mean;
    }
    size_t Count() const { return m_samples.size(); }

private:
    bool m_changed = true;
    T m_max = 0, m_min = 0, m_mean = 0, m_sum = 0;
    std::deque<T> m_samples;
};

class cDHSMMigrateController {
public:
    // Seconds a Done job waits for its caller before it is dropped.
    static constexpr int kDoneJobLifetime = 24 * 3600;
    static constexpr int kMigrators = 4;

    // Starts the four workers, which call the slave at
    // http://127.0.0.1:<PortNumber + 20000>/; raises cTextException when a
    // worker cannot be started (the ones started are stopped again).
    cDHSMMigrateController();
    // The same with a given slave address (tests).
    explicit cDHSMMigrateController(const std::string &slaveAddress);
    ~cDHSMMigrateController();
    cDHSMMigrateController(const cDHSMMigrateController &) = delete;
    cDHSMMigrateController &operator=(const cDHSMMigrateController &) = delete;

    // jobId > 0 and waitingTime 0 for a queued job; jobId 0 and the mean
    // waiting time in seconds when more than 8 jobs wait (not for an
    // emergency, which goes to the head of the queue).
    void AddNewJob(const std::string &fileName, uint64_t fileSize, int premigrate, int emergency,
                   int &jobId, int &waitingTime);
    // Fills the record; returnValue 109 for an unknown id.  A Done job is
    // reported once, then removed.
    void GetJobStatus(int jobId, vhsm::vhsm__DHSMMigrationStatus &status);

    const std::string &SlaveAddress() const { return m_slaveAddress; }
    int WaitingJobs() { return m_queue.Count(); }
    size_t KnownJobs();
    // The clock the controller reads (seconds); tests move it.
    static int (*s_clock)();

private:
    void Start();
    // Drops Done jobs older than kDoneJobLifetime; job map mutex held.
    void AgeOutDoneJobs(int now);

    int m_nextJobId = 1;
    int m_migrators = kMigrators;
    cQueue m_queue;
    cQueueMap<int> m_jobs;
    cThreadList m_threads;
    cSyncObjectMutex m_statsMutex;
    cDHSMStatistics<int> m_waiting;
    cDHSMStatistics<int> m_working;
    cDHSMStatistics<int64_t> m_sizes;
    std::string m_slaveAddress;
};

class cDHSMMigrateThread : public cThreadBase {
public:
    // Raises cTextException for a null queue.
    cDHSMMigrateThread(cQueue *queue, cQueueMap<int> *jobs, const std::string &slaveAddress);
    ~cDHSMMigrateThread() override;

    void ThreadFunc() override;

    // Ends the call in progress at its next receive tick (an overdue job,
    // or the thread being stopped); the job ends Done with -1.
    void AbortCall() { m_abort.store(1); }

    // The receive tick of the call to the slave, in milliseconds.
    static int s_receiveTickMs;

protected:
    void StopRequested() override;

private:
    static size_t ReceiveWithTicks(struct soap *soap, char *buf, size_t len);

    cQueue *m_queue;
    cQueueMap<int> *m_jobs;
    std::string m_slaveAddress;
    struct soap *m_soap;
    size_t (*m_plainRecv)(struct soap *, char *, size_t) = nullptr;
    std::atomic<int> m_abort{0};
};
