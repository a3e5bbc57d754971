/*
 * Takes the core through start-up and clean-up and checks the process-wide state each step leaves.
 * The first test follows gRC, isCoreInitialized, the key ring and the delta object from creation
 * to their reset by dsCoreCleanUp. The second leaves out dsMiscInit and fills the global function
 * table with a recorder, so the calls made during clean-up can be counted per method.
 */
#include "foundation/core_init.h"

#include <gtest/gtest.h>

#include "foundation/global_rc.h"
#include "session/comm_global.h"
#include "transforms/delta_globals.h"
#include "transforms/key_ring.h"

namespace {

int terminated[7];
// The result names the method, so a caller's value shows which call it came from: method 6 gives
// 106.
int recordTerminate(int method) {
    ++terminated[method];
    return 100 + method;
}

TEST(CoreInit, StartUpAndCleanUpInOrder) {
    ASSERT_EQ(0, dsCoreInit(nullptr, 0));
    EXPECT_NE(nullptr, gRC);
    EXPECT_EQ(GlobalRC::Instance(), gRC);

    EXPECT_EQ(0, dsMiscInit());
    EXPECT_EQ(1u, isCoreInitialized);
    keyRing_t *ring = keyGetGlobalKeyRing();
    dcGlobalDeltaComp_t *delta = dcGetGlobalDeltaCompObj();
    ASSERT_NE(nullptr, ring);
    ASSERT_NE(nullptr, delta);

    // A second call initialises nothing again.
    EXPECT_EQ(0, dsMiscInit());
    EXPECT_EQ(ring, keyGetGlobalKeyRing());
    EXPECT_EQ(delta, dcGetGlobalDeltaCompObj());

    dsCoreCleanUp();
    EXPECT_EQ(0u, isCoreInitialized);
    EXPECT_EQ(nullptr, gRC);
    EXPECT_EQ(nullptr, keyGetGlobalKeyRing());
    EXPECT_EQ(nullptr, dcGetGlobalDeltaCompObj());
}

TEST(CoreInit, CleanUpWithoutMiscInitStillEndsTheMethods) {
    ASSERT_EQ(0, dsCoreInit(nullptr, 0));
    commInitGlobalFuncTable();
    for (int m = 1; m <= 6; ++m)
        ASSERT_EQ(1, commInstallGlobalFunc(m, commGlobalTerminateFunc, recordTerminate));
    // An entry that is taken keeps its first function.
    EXPECT_EQ(0, commInstallGlobalFunc(3, commGlobalTerminateFunc, nullptr));

    // Zeroed just before clean-up, so that one call per method is the exact count expected from
    // dsCoreCleanUp.
    for (int &t : terminated)
        t = 0;
    dsCoreCleanUp();
    for (int m = 1; m <= 6; ++m)
        EXPECT_EQ(1, terminated[m]) << "method " << m;
    EXPECT_EQ(0, terminated[0]);
    EXPECT_EQ(nullptr, gRC);

    // The last method's result is the result of the global terminate.
    EXPECT_EQ(106, commGlobalTerminate());
    // Empties the table again, so recordTerminate does not stay installed after this test.
    commInitGlobalFuncTable();
    EXPECT_EQ(0, commGlobalTerminate());
    delete GlobalRC::Instance();
}

} // namespace
