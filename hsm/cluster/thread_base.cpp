// The worker-thread base: creation, the thread's run and the join.
#include "hsm/cluster/thread_base.h"

#include <cerrno>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

// Runs a derived class's work on its own pthread. Create starts StaticThreadFunc, which calls
// Initialize once and then ThreadFunc until m_bRun is 0; Join clears m_bRun and waits for the end.
// Three atomic flags carry the state between owner and thread: m_bRun asks for work, m_bCreated
// says that a join is still owed, and m_bFinished that the work has ended.
static const char trSrcFile[] = "threadbase";

cThreadBase::cThreadBase(const char *name)
    : m_bRun(0), m_bCreated(0), m_bFinished(0), m_threadId(), m_name(nullptr) {
    const char *text = name != nullptr ? name : "";
    size_t len = strlen(text) + 1;
    // The length counts the terminating zero, so "counter" takes 8 bytes. A null name is stored as
    // an empty string.
    m_name = static_cast<char *>(vudMalloc(static_cast<unsigned>(len), trSrcFile, __LINE__));
    if (m_name != nullptr)
        memcpy(m_name, text, len);
}

cThreadBase::~cThreadBase() {
    Join();
    if (m_name != nullptr)
        vudFree(m_name, trSrcFile, __LINE__);
    m_name = nullptr;
}

void cThreadBase::Join() {
    if (!m_bCreated.load())
        return;
    m_bRun.store(0);
    TRACE(TR_THREAD, "(%s): let's join (%lu) thread (%s)\n", "cThreadBase::~cThreadBase",
          static_cast<unsigned long>(m_threadId), getName());
    int rc = pthread_join(m_threadId, nullptr);
    if (rc != 0)
        TRACE(TR_THREAD, "(%s): pthread_join(%lu) failed with rc(%d), reason(%s)\n",
              "cThreadBase::~cThreadBase", static_cast<unsigned long>(m_threadId), rc,
              strerror(rc));
    // Cleared even after a failed pthread_join, so that a second Join, such as the base
    // destructor's after a derived class's, returns at once.
    m_bCreated.store(0);
}

void cThreadBase::Kill() {
    if (!m_bCreated.load())
        return;
    TRACE(TR_THREAD, "(%s): let's stop (%lu) thread (%s)\n", "cThreadBase::Kill",
          static_cast<unsigned long>(m_threadId), getName());
    m_bRun.store(0);
    StopRequested();
    Join();
    m_bFinished.store(1);
}

bool cThreadBase::Create() {
    const char *fn = "cThreadBase::Create";
    if (m_bCreated.load())
        return false;
    // Set before the thread exists: its loop tests m_bRun right after Initialize and would end
    // without any work if it read 0.
    m_bRun.store(1);
    m_bFinished.store(0);
    int rc = pthread_create(&m_threadId, nullptr, StaticThreadFunc, this);
    if (rc != 0) {
        TRACE(TR_THREAD, "(%s): Create thread FAILED! rc: %d, reason: '%s'\n", fn, rc,
              strerror(rc));
        m_bRun.store(0);
        m_bFinished.store(1);
        m_createError = rc;
        return false;
    }
    m_createError = 0;
    m_bCreated.store(1);
    TRACE(TR_THREAD, "(%s): Created thread. ThreadID: %d\n", fn, static_cast<int>(m_threadId));
    return true;
}

void *cThreadBase::StaticThreadFunc(void *object) {
    cThreadBase *self = static_cast<cThreadBase *>(object);
    // m_bRun was set by Create; setting it again here would undo a stop
    // that came before the thread got going, and the join would wait forever.
    self->m_bFinished.store(0);
    int old = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
    // m_bCreated stays 1 when initialisation fails: the thread has ended, but it is joinable and
    // still has to be joined.
    if (!self->Initialize()) {
        TRACE(TR_THREAD, "(%s): FAILURE -> Thread initialization failed!\n", self->getName());
        self->m_bRun.store(0);
        self->m_bFinished.store(1);
        return nullptr;
    }
    while (self->m_bRun.load() != 0) {
        self->ThreadFunc();
        pthread_testcancel();
    }
    TRACE(TR_THREAD, "(%s): Thread finished.\n", self->getName());
    self->m_bFinished.store(1);
    return nullptr;
}
