// The thread base's Kill: it stops the thread by its flag and joins it, also
// right after the start and while the work waits.
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>

#include "hsm/cluster/thread_base.h"

namespace {

class Spinner : public cThreadBase {
public:
    Spinner() : cThreadBase("spinner") {}
    ~Spinner() override { Kill(); }
    void ThreadFunc() override { passes++; }
    std::atomic<int> passes{0};
};

// Waits in every pass until woken by StopRequested.
class Waiter : public cThreadBase {
public:
    Waiter() : cThreadBase("waiter") {
        pthread_mutex_init(&m, nullptr);
        pthread_cond_init(&c, nullptr);
    }
    ~Waiter() override {
        Kill();
        pthread_cond_destroy(&c);
        pthread_mutex_destroy(&m);
    }
    void ThreadFunc() override {
        pthread_mutex_lock(&m);
        waiting = 1;
        while (!stop)
            pthread_cond_wait(&c, &m);
        pthread_mutex_unlock(&m);
    }
    void StopRequested() override {
        pthread_mutex_lock(&m);
        stop = 1;
        pthread_cond_broadcast(&c);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_t m;
    pthread_cond_t c;
    int stop = 0;
    std::atomic<int> waiting{0};
};

} // namespace

// A stop that comes before the new thread has run a single pass still ends
// it (the thread once set its running flag again at its start, and the join
// then waited forever).
TEST(HeartbeatThread, KillRightAfterCreateEndsTheThread) {
    for (int i = 0; i < 50; i++) {
        Spinner s;
        ASSERT_TRUE(s.Create());
        s.Kill();
        EXPECT_TRUE(s.isFinished());
        EXPECT_FALSE(s.isCreated());
        s.Kill(); // nothing left to stop
    }
}

TEST(HeartbeatThread, KillWakesAWaitingThreadAndJoins) {
    Waiter w;
    ASSERT_TRUE(w.Create());
    while (!w.waiting.load())
        sched_yield();
    w.Kill();
    EXPECT_TRUE(w.isFinished());
    EXPECT_EQ(0, w.createError());
}
