// Base of the space-management worker threads (the recovery threads): a
// joinable system thread that runs ThreadFunc once Initialize succeeded,
// joined by the destructor.
#pragma once

#include <atomic>
#include <pthread.h>

class cThreadBase {
public:
    // name: the thread's name in the trace (copied).
    explicit cThreadBase(const char *name);
    // Joins the thread when one was created.  A derived class stops its
    // work (m_bRun 0) before it is destroyed.
    virtual ~cThreadBase();
    cThreadBase(const cThreadBase &) = delete;
    cThreadBase &operator=(const cThreadBase &) = delete;

    // Runs in the new thread before ThreadFunc; false ends the thread.
    virtual bool Initialize() { return true; }
    // The thread's work; called again as long as m_bRun is not 0.
    virtual void ThreadFunc() = 0;

    // Starts the thread; true when it was created.
    bool Create();

    bool isCreated() const { return m_bCreated.load() != 0; }
    bool isFinished() const { return m_bFinished.load() != 0; }
    const char *getName() const { return m_name; }
    pthread_t getThreadId() const { return m_threadId; }

    static void *StaticThreadFunc(void *object);

protected:
    std::atomic<int> m_bRun;
    std::atomic<int> m_bCreated;
    std::atomic<int> m_bFinished;
    pthread_t m_threadId;
    char *m_name;
};
