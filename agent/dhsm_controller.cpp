// The distributed-migration controller, its jobs and its worker threads.
#include "agent/dhsm_controller.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "agent/brivane_factory.h"
#include "agent/brivane_main.h"
#include "foundation/text_exception.h"
#include "messages/trace.h"

// Runs file migrations in the background by handing them to a slave over SOAP. AddNewJob enters a
// job in the job map and the queue; a worker thread reads it, calls the slave and marks it Done;
// GetJobStatus reports it and removes it once Done. The mutex of the job map guards the state of
// the jobs and their worker pointers, and a second one guards the averages. At the end the queue
// is shut down before the workers are joined, since a worker may be blocked reading it.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

int wallClock() { return (int)time(nullptr); }

// Durations are taken without sign, so a clock set back between two stamps does not yield a
// negative time, a value that GetJobStatus uses as -1 for "not reached yet".
int absDiff(int a, int b) { return a > b ? a - b : b - a; }

} // namespace

// The creation, start and finish stamps and the present time in GetJobStatus come through this
// pointer, in whole seconds, so they are comparable and the clock can be exchanged in one place.
int (*cDHSMMigrateController::s_clock)() = wallClock;
// Milliseconds between two looks at the abort flag, and so about the longest time an abort goes
// unnoticed while a worker waits for the slave's answer.
int cDHSMMigrateThread::s_receiveTickMs = 1000;

std::string GetStrJobStatus(int status) {
    switch (status) {
    case vhsm::DHSM_Done:
        return "Done";
    case vhsm::DHSM_Waiting:
        return "Waiting";
    case vhsm::DHSM_Working:
        return "Working";
    case vhsm::DHSM_Canceled:
        return "Canceled";
    default:
        return "Unknown";
    }
}

// --- cMigrateJob ---------------------------------------------------------

cMigrateJob::cMigrateJob(const std::string &name, uint64_t size, int premig, int id)
    : fileName(name), fileSize(size), premigrate(premig ? 1 : 0), jobId(id),
      status(vhsm::DHSM_Waiting), returnValue(0), worker(nullptr),
      created(cDHSMMigrateController::s_clock()), started(0), finished(0) {
    TRACE(TR_SM, "cMigrateJob: Creating new migrate job!\n");
    TRACE(TR_SM, "cMigrateJob: Filename       = \"%s\"\n", fileName.c_str());
    TRACE(TR_SM, "cMigrateJob: FileSize       = %lld\n", (long long)fileSize);
    TRACE(TR_SM, "cMigrateJob: Premigrate     = %d\n", premigrate);
    TRACE(TR_SM, "cMigrateJob: JobID          = %d\n", jobId);
    TRACE(TR_SM, "cMigrateJob: CreateTime     = %d\n", created);
}

cMigrateJob::~cMigrateJob() = default;

// Only Waiting to Working and Working to Done set a time stamp. Any other change is traced as not
// logical but still carried out, without a stamp. The worker calls this with the job map locked,
// because GetJobStatus reads the same fields.
void cMigrateJob::SetJobStatus(vhsm::vhsm__DHSM_JobStatus to) {
    if (to == vhsm::DHSM_Working && status == vhsm::DHSM_Waiting)
        started = cDHSMMigrateController::s_clock();
    else if (to == vhsm::DHSM_Done && status == vhsm::DHSM_Working)
        finished = cDHSMMigrateController::s_clock();
    else
        TRACE(TR_SM, "Change of Jobstatus not logical\n");
    status = to;
    TRACE(TR_SM, "Job %d has new status \"%s\"\n", jobId, GetStrJobStatus(status).c_str());
}

// --- cDHSMMigrateController ----------------------------------------------

namespace {

// The slave's port lies 20000 above the agent's own, so PortNumber 1555 leads to port 21555.
std::string defaultSlaveAddress() {
    // The slave listens on the loopback address only; its numeric form, so
    // that a name resolving to ::1 first cannot miss it.
    return "http://127.0.0.1:" + std::to_string(Factory.Options().PortNumber + 20000) + "/";
}

} // namespace

cDHSMMigrateController::cDHSMMigrateController() : cDHSMMigrateController(defaultSlaveAddress()) {}

cDHSMMigrateController::cDHSMMigrateController(const std::string &slaveAddress)
    : m_queue(250), m_jobs(1), m_slaveAddress(slaveAddress) {
    TRACE(TR_SM, "Creating Job Queue\n");
    TRACE(TR_SM, "Creating Job Waiting Map\n");
    TRACE(TR_SM, "Creating Thread storage for worker Threads\n");
    TRACE(TR_SM, "Maxmigrators are %d\n", m_migrators);
    TRACE(TR_SM, "Slave Adressstring is \"%s\"\n", m_slaveAddress.c_str());
    // An exception from here leaves the constructor, so the destructor does not run; Start
    // therefore ends the workers it has already started by itself.
    Start();
}

void cDHSMMigrateController::Start() {
    for (int i = 0; i < m_migrators; i++) {
        cDHSMMigrateThread *worker = new cDHSMMigrateThread(&m_queue, &m_jobs, m_slaveAddress);
        if (!worker->Create()) {
            // This worker is not in the thread list yet, so the loop below would miss it.
            delete worker;
            // The workers already started go with the thread list; the
            // queue is closed first so that none stays blocked in a read.
            m_queue.Shutdown();
            for (auto &entry : m_threads.m_threads) {
                entry.second->Kill();
                delete entry.second;
            }
            m_threads.m_threads.clear();
            throw cTextException("Unable to start cDHSMMigrateThread\n");
        }
        m_threads.Add(worker);
        TRACE(TR_SM, "Created Thread (%d) with threadID (%d)\n", i, (int)worker->getThreadId());
    }
}

cDHSMMigrateController::~cDHSMMigrateController() {
    // The order matters: the shutdown wakes workers blocked in a read, AbortCall ends a running
    // slave call at its next tick, and deleting the thread then joins it. Without the first two,
    // the join could last as long as the slave's command or the wait for a job.
    m_queue.Shutdown();
    for (auto &entry : m_threads.m_threads) {
        static_cast<cDHSMMigrateThread *>(entry.second)->AbortCall();
        entry.second->Kill();
        delete entry.second;
        entry.second = nullptr;
    }
    // The workers hold pointers to m_queue and m_jobs, so they have to be gone before those
    // members are destroyed.
    m_threads.m_threads.clear();
}

size_t cDHSMMigrateController::KnownJobs() {
    cSyncLock lock(m_jobs.m_mutex);
    return m_jobs.m_map.size();
}

// The caller holds the job map's mutex. Only Done jobs are dropped, counted from their finish
// time; a waiting or working job stays however old it is.
void cDHSMMigrateController::AgeOutDoneJobs(int now) {
    for (auto it = m_jobs.m_map.begin(); it != m_jobs.m_map.end();) {
        cMigrateJob *job = dynamic_cast<cMigrateJob *>(it->second);
        if (job && job->status == vhsm::DHSM_Done && absDiff(now, job->finished) > kDoneJobLifetime) {
            TRACE(TR_SM, "Job with Id=%d was never asked for and is dropped\n", job->jobId);
            delete job;
            // erase answers the following entry, so the iterator is not advanced a second time.
            it = m_jobs.m_map.erase(it);
        } else {
            ++it;
        }
    }
}

void cDHSMMigrateController::AddNewJob(const std::string &fileName, uint64_t fileSize,
                                       int premigrate, int emergency, int &jobId,
                                       int &waitingTime) {
    // A job without emergency is turned away once the queue holds more than two per worker: with 4
    // workers, 8 queued jobs still admit another and 9 do not. The caller then gets job id 0 and
    // the average wait of earlier jobs as a hint when to come back.
    if (m_queue.Count() > 2 * m_migrators && !emergency) {
        m_queue.unlockWaiters(0);
        {
            cSyncLock lock(m_statsMutex);
            waitingTime = m_waiting.Mean();
        }
        TRACE(TR_SM, "Queue is currently full, waiting for %d seconds\n", waitingTime);
        jobId = 0;
        return;
    }
    cMigrateJob *job;
    {
        cSyncLock lock(m_jobs.m_mutex);
        if (lock.rc() != 0)
            throw cTextException("Unable to lock the job map\n");
        int id = m_nextJobId++;
        job = new cMigrateJob(fileName, fileSize, premigrate, id);
        // Old results are cleared whenever a job is added, so results nobody asks for do not pile
        // up while new work arrives.
        AgeOutDoneJobs(job->created);
        // Entered in the map before it is queued, because a worker may take it as soon as it is in
        // the queue.
        m_jobs.m_map[id] = job;
    }
    int rc = m_queue.WriteElement(job, emergency ? 1 : 0, 0);
    if (rc != 0) {
        // Queueing failed, so the entry is taken back under the lock; otherwise a status query
        // could find a pointer to a deleted job.
        cSyncLock lock(m_jobs.m_mutex);
        m_jobs.m_map.erase(job->jobId);
        delete job;
        throw cTextException("Unable to queue the job (rc %d)\n", rc);
    }
    jobId = job->jobId;
    waitingTime = 0;
    TRACE(TR_SM, "Createt Job (%d)\n", jobId);
}

// Copies the job's fields under the lock and computes from the copy, so the map is not blocked
// during the arithmetic. Reporting a Done job also removes it, so a later query for the same id
// gets 109.
void cDHSMMigrateController::GetJobStatus(int jobId, vhsm::vhsm__DHSMMigrationStatus &r) {
    TRACE(TR_SM, "Getting JobStatus for Job (%d)\n", jobId);
    int now = s_clock();
    // Only a holder for the copied fields, not entered in the map; its construction still writes
    // the trace lines of a new job.
    cMigrateJob copy("", 0, 0, jobId);
    {
        cSyncLock lock(m_jobs.m_mutex);
        auto it = lock.rc() == 0 ? m_jobs.m_map.find(jobId) : m_jobs.m_map.end();
        if (lock.rc() != 0 || it == m_jobs.m_map.end()) {
            TRACE(TR_SM, "JobId %d is not exsisting!\n", jobId);
            // Stands for an unknown id, a failed lock and, below, an entry of another type. The
            // other fields of r are not set in these cases.
            r.returnValue = 109;
            return;
        }
        cMigrateJob *job = dynamic_cast<cMigrateJob *>(it->second);
        if (!job) {
            TRACE(TR_SM, "Job with Id=%d is not an Migrate Job\n", jobId);
            r.returnValue = 109;
            return;
        }
        copy.fileSize = job->fileSize;
        copy.status = job->status;
        copy.returnValue = job->returnValue;
        copy.created = job->created;
        copy.started = job->started;
        copy.finished = job->finished;
    }
    bool hasStarted = copy.status != vhsm::DHSM_Waiting;
    bool isDone = copy.status == vhsm::DHSM_Done;
    // With created 100, started 130 and finished 190, a Done job reports 30 s waiting, 60 s
    // migration and 90 s in total. Asked at 120, while still waiting, it reports 20, -1 and -1.
    int waited = hasStarted ? absDiff(copy.started, copy.created) : absDiff(now, copy.created);
    int worked = !hasStarted ? -1
                 : isDone    ? absDiff(copy.finished, copy.started)
                             : absDiff(now, copy.started);
    r.returnValue = copy.returnValue;
    r.WaitingTime = waited;
    r.JobStatus = copy.status;
    r.MigrationTime = worked;
    r.DoneTime = isDone ? absDiff(copy.finished, copy.created) : -1;
    TRACE(TR_SM, "Status of Job (%d) is \"%s\"\n", jobId, GetStrJobStatus(copy.status).c_str());

    // Overlong calls are noticed only here, when somebody asks for the status; no timer watches
    // them.
    if (copy.status == vhsm::DHSM_Working) {
        int64_t w, s;
        {
            cSyncLock lock(m_statsMutex);
            w = m_working.Mean();
            s = m_sizes.Mean();
        }
        TRACE(TR_SM, "Average Workingtim is %d s\n", (int)w);
        TRACE(TR_SM, "Average Filesize is %d kbyte\n", (int)(s / 1024));
        // Until finished jobs have supplied averages there is nothing to compare with, and a zero
        // working time must not become a divisor. The rate is tested again because the
        // whole-number division gives 0 when s is smaller than w.
        if (w > 0 && s > 0) {
            int64_t rate = s / w;
            TRACE(TR_SM, "Currentrly transfering with %d kbyte per second\n", (int)(rate / 1024));
            if (rate > 0) {
                uint64_t expected = copy.fileSize / (uint64_t)rate;
                TRACE(TR_SM, "Job (%d) has size %d and should take %d seconds\n", jobId,
                      (int)copy.fileSize, (int)expected);
                // With averages of 1000000 bytes and 10 s the rate is 100000 bytes per second. A
                // file of 5000000 bytes is then expected to take 50 s, and its call is ended once
                // it has worked for more than 200 s.
                if (worked >= 0 && (uint64_t)worked > 4 * expected) {
                    TRACE(TR_SM, "Job (%d) is working to long\n", jobId);
                    // The worker's call ends at its next receive tick; the
                    // job then ends Done with -1.
                    cSyncLock lock(m_jobs.m_mutex);
                    // Looked up again because the lock was released after the copy and the job may
                    // have ended or gone since. Holding the lock during AbortCall keeps the worker
                    // from finishing this job and taking up another, whose call would then be hit.
                    auto it = m_jobs.m_map.find(jobId);
                    cMigrateJob *job =
                        it == m_jobs.m_map.end() ? nullptr : dynamic_cast<cMigrateJob *>(it->second);
                    if (job && job->worker) {
                        TRACE(TR_SM, "(%s): ending the call of job %d\n", "FinishUnfinishedJob",
                              jobId);
                        job->worker->AbortCall();
                    }
                }
            }
        }
    }
    if (isDone) {
        m_queue.unlockWaiters(0);
        {
            cSyncLock lock(m_statsMutex);
            // The averages grow only when a finished job is asked for; one that ages out unasked
            // does not count.
            m_waiting.Add(waited);
            m_working.Add(worked);
            m_sizes.Add((int64_t)copy.fileSize);
        }
        // The statistics lock has been released by now. The two mutexes are taken one after the
        // other here, not nested, so no order between them has to be kept.
        cSyncLock lock(m_jobs.m_mutex);
        auto it = m_jobs.m_map.find(jobId);
        // Another query for the same job may have removed it in the meantime.
        if (it != m_jobs.m_map.end()) {
            delete it->second;
            m_jobs.m_map.erase(it);
        }
        AgeOutDoneJobs(now);
        TRACE(TR_SM, "Job with Id=%d is done and deleted\n", jobId);
    }
}

// --- cDHSMMigrateThread --------------------------------------------------

cDHSMMigrateThread::cDHSMMigrateThread(cQueue *queue, cQueueMap<int> *jobs,
                                       const std::string &slaveAddress)
    : cThreadBase("None"), m_queue(queue), m_jobs(jobs), m_slaveAddress(slaveAddress),
      m_soap(nullptr) {
    if (!queue)
        throw cTextException("Unable to create an cDHSMMigrateThread with an NULL queue\n");
    m_soap = soap_new1(SOAP_C_UTFSTRING);
    soap_set_namespaces(m_soap, brivaneNamespaces());
    // ReceiveWithTicks is static and finds its thread, with the abort flag, through this pointer.
    m_soap->user = this;
    // Connecting and sending are limited, in seconds. No receive limit is set, because the slave
    // answers only when its command has ended.
    m_soap->connect_timeout = 30;
    m_soap->send_timeout = 60;
    // Saved before it is replaced, since ReceiveWithTicks passes the actual reading on to it.
    m_plainRecv = m_soap->frecv;
    m_soap->frecv = ReceiveWithTicks;
}

cDHSMMigrateThread::~cDHSMMigrateThread() {
    TRACE(TR_SM, "(%s)\n", "cDHSMMigrateThread::~cDHSMMigrateThread()");
    // The flag ends a running call, and the context is freed only after the join because the
    // thread works with it until then. The queue is not shut down here, so that has to happen
    // before, or the join waits for a worker blocked in ReadElement.
    m_abort.store(1);
    Join();
    soap_destroy(m_soap);
    soap_end(m_soap);
    soap_free(m_soap);
}

void cDHSMMigrateThread::StopRequested() {
    m_abort.store(1);
    // The queue is shared, so stopping one worker ends the waiting of the others too.
    m_queue->Shutdown();
}

// The slave's answer comes when its command ends, which may take long; the
// wait is cut into ticks, and the call ends with a receive time-out once it
// has been asked to end.
size_t cDHSMMigrateThread::ReceiveWithTicks(struct soap *soap, char *buf, size_t len) {
    cDHSMMigrateThread *self = static_cast<cDHSMMigrateThread *>(soap->user);
    for (;;) {
        // Looked at before each poll, so a call asked to end does not start another wait.
        if (self->m_abort.load()) {
            soap->errnum = ETIMEDOUT;
            return 0;
        }
        struct pollfd p = {soap->socket, POLLIN, 0};
        int n = poll(&p, 1, s_receiveTickMs);
        // A hang-up or socket error also counts as ready; the plain receive then meets and reports
        // it.
        if (n > 0)
            break;
        // An interrupted poll is not a failure and simply starts the next round.
        if (n < 0 && errno != EINTR) {
            soap->errnum = errno;
            return 0;
        }
    }
    return self->m_plainRecv(soap, buf, len);
}

// Handles at most one queue element per call: claims the job under the lock, calls the slave
// without it, and stores the result under the lock again. The lock is left out of the call so that
// status queries and new jobs are not held up by a long migration.
void cDHSMMigrateThread::ThreadFunc() {
    int tid = (int)getThreadId();
    try {
        TRACE(TR_SM, "]%d[ waiting for Job in Queue!\n", tid);
        cQueueBaseObject *element = nullptr;
        int rc = m_queue->ReadElement(element);
        TRACE(TR_SM, "]%d[ done waiting on queue with rc = %d\n", tid, rc);
        // A read that ends without an element, as when the queue is shut down, leaves nothing to
        // do.
        if (!element)
            return;
        TRACE(TR_SM, "Found an element in Job queue\n");
        cMigrateJob *job = dynamic_cast<cMigrateJob *>(element);
        if (!job) {
            TRACE(TR_SM, "Their was an bad element in the queue\n");
            return;
        }
        std::string name;
        int premigrate, jobId;
        {
            cSyncLock lock(m_jobs->m_mutex);
            if (job->status != vhsm::DHSM_Waiting) {
                TRACE(TR_SM, "Job %d is not in waiting state!\n", job->jobId);
                return;
            }
            TRACE(TR_SM, "Thread %d starting Job (%d)\n", tid, job->jobId);
            job->SetJobStatus(vhsm::DHSM_Working);
            // Set together with Working under one lock, so GetJobStatus can reach the worker
            // through the job while it runs.
            job->worker = this;
            name = job->fileName;
            premigrate = job->premigrate;
            jobId = job->jobId;
        }
        // Clears an abort left over from an earlier job, which would otherwise end this call at
        // its first receive. If the thread has been told to stop, the flag is set instead and the
        // call ends early.
        if (!m_bRun.load())
            m_abort.store(1);
        else
            m_abort.store(0);
        soap_begin(m_soap);
        // The call gets the name as a writable buffer, so it is copied and ended with a null
        // character.
        std::vector<char> arg(name.begin(), name.end());
        arg.push_back('\0');
        int result = 0;
        int call = vhsm::soap_call_vhsm__DHSM_SlaveMigrateFile(
            m_soap, m_slaveAddress.c_str(), "", arg.data(), premigrate != 0, jobId, result);
        // A failed call gives -1, whether through a fault, a lost connection or an abort;
        // otherwise the value is the slave's own result. After an abort errnum is ETIMEDOUT, set
        // by ReceiveWithTicks.
        if (call != SOAP_OK) {
            if (call == SOAP_FAULT && m_soap->fault && m_soap->fault->faultstring)
                TRACE(TR_SM, "SOAP-Error \"%s\"\n", m_soap->fault->faultstring);
            else
                TRACE(TR_SM, "SOAP-Error: errno = %d \"%s\"\n", m_soap->errnum,
                      strerror(m_soap->errnum));
            result = -1;
        }
        // The fault text lies in memory of the context, so it is traced before this clean-up.
        // soap_destroy has to come before soap_end.
        soap_closesock(m_soap);
        soap_destroy(m_soap);
        soap_end(m_soap);
        {
            cSyncLock lock(m_jobs->m_mutex);
            // Result, status and worker pointer change under one lock, so a reader that sees Done
            // also sees the result. Once the lock is released a status query may delete the job,
            // so it must not be touched after this block.
            job->returnValue = result;
            job->SetJobStatus(vhsm::DHSM_Done);
            job->worker = nullptr;
        }
        m_queue->unlockWaiters(0);
    } catch (const std::exception &e) {
        TRACE(TR_SM, "Catched exception: \"%s\"\n", e.what());
    } catch (...) {
        TRACE(TR_SM, "Catched UNKOWN exception\n");
    }
}
