// Fixtures for the thread-kit tests.  Tests of one executable share the
// process, so every fixture puts the threading mode back as it found it.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "platform/threads.h"

// In multi-threaded mode a freshly started thread is never the main thread.
inline bool processIsSingleThreaded() {
    int main = 0;
    std::thread t([&] { main = psIsMainThread(); });
    t.join();
    return main == 1;
}

// Runs f in a new thread and returns its result.
template <class F> auto inOtherThread(F f) {
    decltype(f()) result{};
    std::thread t([&] { result = f(); });
    t.join();
    return result;
}

class ThreadModeTest : public ::testing::Test {
protected:
    void SetUp() override { wasSingle_ = processIsSingleThreaded(); }
    void TearDown() override { psSetThreadMode(wasSingle_ ? 0 : 1); }

private:
    bool wasSingle_ = true;
};

// Real locking: the process is switched to multi-threaded mode.
class MultiThreaded : public ThreadModeTest {
protected:
    void SetUp() override {
        ThreadModeTest::SetUp();
        psSetThreadMode(1);
        pkTSDinit();
    }
};

// Single-threaded mode, whatever the process was in before.
class SingleThreaded : public ThreadModeTest {
protected:
    void SetUp() override {
        ThreadModeTest::SetUp();
        psSetThreadMode(0);
    }
};
