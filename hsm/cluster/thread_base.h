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
    // Joins the thread when one was created.  A derived class whose
    // ThreadFunc may still run calls Join in its own destructor, so that the
    // thread never calls into a half-destroyed object.
    virtual ~cThreadBase();
    cThreadBase(const cThreadBase &) = delete;
    cThreadBase &operator=(const cThreadBase &) = delete;

    // Runs in the new thread before ThreadFunc; false ends the thread.
    virtual bool Initialize() { return true; }
    // The thread's work; called again as long as m_bRun is not 0.
    virtual void ThreadFunc() = 0;

    // Starts the thread; true when it was created.
    bool Create();
    // Stops the work (m_bRun 0) and waits for the thread to end; nothing
    // when none runs.
    void Join();
    // Ends the thread from outside: clears m_bRun, lets the derived class
    // wake a waiting ThreadFunc (StopRequested) and joins.  The thread is
    // never cancelled, so it cannot be torn down while it holds a lock.
    // Afterwards the finished flag is set and the destructor joins nothing.
    void Kill();
    // The error number of the last failed Create (0 after a good one).
    int createError() const { return m_createError; }

    bool isCreated() const { return m_bCreated.load() != 0; }
    bool isFinished() const { return m_bFinished.load() != 0; }
    const char *getName() const { return m_name; }
    pthread_t getThreadId() const { return m_threadId; }

    static void *StaticThreadFunc(void *object);

protected:
    // Called by Kill after m_bRun has been cleared, before the join: a
    // derived class whose ThreadFunc waits wakes it here.
    virtual void StopRequested() {}

    std::atomic<int> m_bRun;
    std::atomic<int> m_bCreated;
    std::atomic<int> m_bFinished;
    pthread_t m_threadId;
    char *m_name;
    int m_createError = 0;
};
