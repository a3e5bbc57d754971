// The worker-thread base: the work repeats until it stops itself, a failed
// initialisation ends the thread without any work, the destructor joins.
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include "hsm/cluster/thread_base.h"

namespace {

class Counter : public cThreadBase {
public:
    Counter(bool init, int rounds) : cThreadBase("counter"), init_(init), rounds_(rounds) {}
    ~Counter() override { Join(); }
    bool Initialize() override {
        initialized.store(1);
        return init_;
    }
    void ThreadFunc() override {
        if (++runs >= rounds_)
            m_bRun.store(0);
    }
    std::atomic<int> runs{0};
    std::atomic<int> initialized{0};

private:
    bool init_;
    int rounds_;
};

bool waitFinished(const cThreadBase &t) {
    for (int i = 0; i < 500 && !t.isFinished(); i++)
        usleep(2000);
    return t.isFinished();
}

TEST(ThreadBase, RunsUntilStoppedAndIsJoined) {
    struct Case {
        bool init;
        int rounds;
        int expectedRuns;
    } cases[] = {{true, 3, 3}, {true, 1, 1}, {false, 3, 0}};
    for (const Case &c : cases) {
        Counter t(c.init, c.rounds);
        EXPECT_STREQ("counter", t.getName());
        EXPECT_FALSE(t.isCreated());
        ASSERT_TRUE(t.Create());
        EXPECT_TRUE(t.isCreated());
        EXPECT_FALSE(t.Create()); // one thread per object
        ASSERT_TRUE(waitFinished(t)) << c.rounds;
        EXPECT_EQ(1, t.initialized.load());
        EXPECT_EQ(c.expectedRuns, t.runs.load());
    }
}

// The destructor stops and joins a thread still at work.
TEST(ThreadBase, DestructorStopsAndJoinsARunningThread) {
    std::atomic<int> seen{0};
    {
        Counter t(true, 1 << 30);
        ASSERT_TRUE(t.Create());
        while (t.runs.load() == 0)
            usleep(1000);
        seen = 1;
    }
    EXPECT_EQ(1, seen.load());
}

} // namespace
