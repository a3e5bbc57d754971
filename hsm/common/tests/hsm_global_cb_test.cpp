// The process's control block made at the first call, which may come from
// several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "hsm/common/hsm_global_cb.h"

// Releases sixteen threads into GetHsmCB together and checks that they all return one block, the
// same one a later call returns.
TEST(HsmGlobalCb, ThreadsThatAskFirstAtOnceAllGetTheOneBlock) {
    // Once the pointer is set, the race to create the block can't be staged again in this process.
    if (HSMGlobalCB::pInstance != nullptr)
        GTEST_SKIP() << "the block was made before the test (another test ran in this process)";
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::vector<HSMGlobalCB *> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Counting in and spinning lines the threads up, so that their first calls overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            got[i] = HSMGlobalCB::GetHsmCB();
        });
    for (auto &t : threads)
        t.join();
    std::set<HSMGlobalCB *> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(*distinct.begin(), HSMGlobalCB::GetHsmCB());
}
