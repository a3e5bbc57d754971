// The recovery controller and its threads.
#include "hsm/dmapi/dmi_recovery_threads.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_session_log.h"
#include "hsm/dmapi/dmi_translog.h"
#include "messages/trace.h"

// Runs recovery in background threads, one for each file system at a time, under a single
// controller for the process. Starting a recovery first removes finished threads, then looks for a
// running one of the same name, and only then creates a thread and adds it to the controller's
// list. The thread cleans up the session logs, then recovers transactions, retrying each step, and
// finally clears its running flag. That flag is what lets the controller delete it, and the
// deletion joins the system thread. All threads share the controller's two mutexes, so the
// controller must outlive them.
static const char trSrcFile[] = __FILE_NAME__;

std::atomic<Recovery *> Recovery::m_instance{nullptr};

namespace {

// Null in either pointer selects the real function; a test's replacement is used when one is
// stored.
std::atomic<RecoverySessionCall> sessionCall{nullptr};
std::atomic<RecoveryTransCall> transCall{nullptr};
pthread_mutex_t instanceMutex = PTHREAD_MUTEX_INITIALIZER;

const char *who() { return hsmWhoAmI(nullptr); }

int runSessionCleanup(int16_t instance, const char *fsName, cSyncObjectMutex *mutex) {
    // The pointer is read once into a local, so a change by another thread between the null test
    // and the call has no effect.
    RecoverySessionCall call = sessionCall.load();
    return call != nullptr ? call(instance, fsName, mutex)
                           : dmiSessionLogCleanup(instance, fsName, mutex);
}

int runTransRecovery(uint64_t sid, const char *fsName, int16_t instance, cSyncObjectMutex *mutex) {
    RecoveryTransCall call = transCall.load();
    return call != nullptr ? call(sid, fsName, instance, mutex)
                           : dmiTransRecoverFS(sid, fsName, instance, mutex);
}

// Only the label goes through the fixed buffer: padded to 15 characters plus the separator it
// takes 18, while the value is appended as a string and can have any length.
void addLine(std::string &out, const char *label, const std::string &value) {
    char head[32];
    snprintf(head, sizeof head, "%15s : ", label);
    out += head;
    out += value;
    out += '\n';
}

} // namespace

// The pointers are stored one after the other, so a running thread could see one new and one old;
// set them before starting threads.
void dmiSetRecoveryCalls(RecoverySessionCall session, RecoveryTransCall trans) {
    sessionCall.store(session);
    transCall.store(trans);
}

Recovery *Recovery::Instance(uint64_t sid) {
    // The usual case takes no lock. Only callers that find no controller queue on the mutex, and
    // they look again under it, because another thread may have created the controller while they
    // waited.
    Recovery *r = m_instance.load();
    if (r != nullptr)
        return r;
    pthread_mutex_lock(&instanceMutex);
    r = m_instance.load();
    if (r == nullptr) {
        r = new Recovery(sid);
        m_instance.store(r);
    }
    pthread_mutex_unlock(&instanceMutex);
    return r;
}

bool Recovery::startRecovery(RecoveryType kind, const std::string &fileSystem, int instanceNo) {
    static const char fn[] = "Recovery::startRecovery";
    cleanup();
    // The name is the key for finding duplicates. It is built from the file system alone, so a
    // different kind or instance number does not allow a second thread beside a running one.
    std::string name = "RECOV.TRANSACTION.SESSION." + fileSystem;
    for (RecoveryThread *t : m_threads) {
        // A thread may have ended since the clean-up above; it is still in the list but does not
        // block a new start.
        if (t->isRunning() && name == t->getName()) {
            TRACE(TR_DMI, "(%s:%s): recovery thread <%s> for file system: %s is still running !\n",
                  who(), fn, name.c_str(), fileSystem.c_str());
            return false;
        }
    }
    RecoveryThread *t = new RecoveryThread(kind, name, m_sid, fileSystem, instanceNo,
                                           &m_sessionMutex, &m_transMutex);
    // The list takes ownership before the start is tried, so a thread object whose creation fails
    // is still reachable for a later clean-up.
    m_threads.push_back(t);
    if (!t->Create()) {
        TRACE(TR_DMI, "(%s:%s): ERROR couldn't start recovery thread <%s> for file system: %s\n",
              who(), fn, name.c_str(), fileSystem.c_str());
        return false;
    }
    TRACE(TR_DMI, "(%s:%s): started recovery thread <%s> for file system: %s\n", who(), fn,
          name.c_str(), fileSystem.c_str());
    return true;
}

int Recovery::cleanup() {
    static const char fn[] = "Recovery::cleanup";
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if ((*it)->isRunning()) {
            TRACE(TR_DMI, "(%s:%s): RECOVERY RUNNING : let run thread\n", who(), fn);
            ++it;
            continue;
        }
        TRACE(TR_DMI, "(%s:%s): RECOVERY FINISHED : remove thread\n", who(), fn);
        // ThreadFunc clears the running flag as its last statement, so the join has little left to
        // wait for.
        delete *it; // joins the system thread
        it = m_threads.erase(it);
    }
    return 1;
}

std::string Recovery::toString() const {
    std::string out = "\n--- RECOVERY - BEGIN ---\n";
    for (const RecoveryThread *t : m_threads) {
        out += t->toString();
        out += '\n';
    }
    out += "--- RECOVERY - END -----\n";
    return out;
}

RecoveryThread::RecoveryThread(Recovery::RecoveryType kind, const std::string &threadName,
                               uint64_t sid, const std::string &fileSystem, int instanceNo,
                               cSyncObjectMutex *sessionMutex, cSyncObjectMutex *transMutex)
    : cThreadBase(threadName.c_str()), m_type(kind), m_sid(sid), m_fileSystem(fileSystem),
      m_instanceNo(instanceNo), m_sessionMutex(sessionMutex), m_transMutex(transMutex) {}

// Waits for the system thread before the members it uses go.
RecoveryThread::~RecoveryThread() { Join(); }

bool RecoveryThread::Initialize() {
    // The mask applies to the calling thread only, so this has to run in the recovery thread
    // itself. The process still receives these signals through threads that do not block them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return true;
}

void RecoveryThread::ThreadFunc() {
    static const char fn[] = "RecoveryThread::ThreadFunc";
    m_start.store(time(nullptr));
    const char *fsName = m_fileSystem.c_str();
    int16_t node = static_cast<int16_t>(m_instanceNo);
    // Attempts follow each other without a pause. When all five fail, the thread still goes on to
    // the transaction recovery.
    for (unsigned attempt = 0; attempt < m_retries; attempt++) {
        // Cleared so that the errno in the failure trace comes from this attempt and not from an
        // earlier call.
        errno = 0;
        int rc = runSessionCleanup(node, fsName, m_sessionMutex);
        if (rc == 0) {
            TRACE(TR_DMI, "(%s:%s): SUCCESSFULL called dmiSessionLogCleanup, fsName: %s\n", who(),
                  fn, fsName);
            break;
        }
        TRACE(TR_DMI,
              "(%s:%s): FAILED to call dmiSessionLogCleanup, fsName: %s, rc: %d, errno: %d\n",
              who(), fn, fsName, rc, errno);
    }
    for (unsigned attempt = 0; attempt < m_retries; attempt++) {
        errno = 0;
        int rc = runTransRecovery(m_sid, fsName, node, m_transMutex);
        if (rc == 0) {
            TRACE(TR_DMI, "(%s:%s): SUCCESSFULL called dmiTransRecoverFS, fsName: %s\n", who(),
                  fn, fsName);
            break;
        }
        TRACE(TR_DMI, "(%s:%s): FAILED to call dmiTransRecoverFS, fsName: %s, rc: %d, errno: %d\n",
              who(), fn, fsName, rc, errno);
    }
    // The stop time comes first, because once the flag is 0 the controller may delete this object;
    // whoever sees the thread as finished also finds its stop time set.
    m_stop.store(time(nullptr));
    m_bRun.store(0);
}

std::string RecoveryThread::toString() const {
    std::string out = "\n-- RECOVERY THREAD - BEGIN --\n";
    char hex[DMI_ID_TEXT_SIZE];
    // Both times are copied first because timeToString needs plain time_t values; a time not yet
    // set is 0 and is shown as the epoch in local time.
    time_t start = m_start.load(), stop = m_stop.load();
    addLine(out, "threadName", getName() != nullptr ? getName() : "");
    addLine(out, "m_type", m_type == Recovery::SESSION ? "SESSION" : "TRANSACTION");
    addLine(out, "m_bRun", m_bRun.load() == 1 ? "TRUE" : "FALSE");
    addLine(out, "m_sid", dmiSessionIDToString(m_sid, hex));
    addLine(out, "m_fileSystem", m_fileSystem);
    addLine(out, "m_instanceNo", std::to_string(m_instanceNo));
    addLine(out, "m_start", timeToString(&start));
    addLine(out, "m_stop", timeToString(&stop));
    addLine(out, "m_retries", std::to_string(static_cast<unsigned>(m_retries)));
    out += "-- RECOVERY THREAD - END ----\n";
    return out;
}

std::string RecoveryThread::timeToString(const time_t *t) {
    struct tm local;
    if (t == nullptr || localtime_r(t, &local) == nullptr)
        return std::string();
    char text[64];
    // The tm year counts from 1900 and the month from 0: year 124, month 0, day 5 at 07:08:09
    // gives "2024.01.05-07.08.09".
    snprintf(text, sizeof text, "%d.%02d.%02d-%02d.%02d.%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}
