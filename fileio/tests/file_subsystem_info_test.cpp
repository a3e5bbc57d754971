// The file-subsystem record: its start clears what an earlier start or the
// options left, so that the cluster set-up runs again.
#include "fileio/file_subsystem_info.h"

#include <gtest/gtest.h>

namespace {

// The failing set-up is reported once: the first check returns its code and the second returns 0.
// After a new start the same code comes back, which shows that the set-up was attempted again.
TEST(FileSubsystemInfo, StartClearsTheRecordAndTheClusterSetUpRunsAgain) {
    fsubSetClusterNodeFlag(1);
    int first = fsubCheckClusterInit();
    EXPECT_NE(0, first); // no cluster on this platform
    EXPECT_EQ(0, fsubCheckClusterInit());

    EXPECT_EQ(0, FileSubsystemInit());
    fileSybsystemInfo_t *info = getFileSubsystemInfoHandle();
    EXPECT_EQ(1, info->initialized);
    EXPECT_EQ(0, info->clusterNode);
    EXPECT_EQ(0, info->clusterStarted);
    EXPECT_EQ(first, fsubCheckClusterInit());
    // The code stays readable after the check that returned it.
    EXPECT_EQ(first, fsubGetClusterRC());
}

} // namespace

namespace {

TEST(FileSubsystemInfo, AfterStartNothingIsEnabled) {
    // Set before the start, so that the 0 read back below shows clearing and not just a default.
    fsubSetCaseSensitiveAware(1);
    ASSERT_EQ(0, FileSubsystemInit());
    EXPECT_EQ(0, fsubIsClusterEnabled());
    EXPECT_EQ(0, fsubIsCaseSensitiveAware());
    EXPECT_EQ(0, IsClusterNode());
    EXPECT_EQ(0, FileSubsystemPostInit());
    EXPECT_EQ(0, FileSubsystemTerm());
    for (unsigned t : {0u, 7u, 8u, 255u, 4096u})
        EXPECT_EQ(0, IsSupportedSystemObjType(t)) << t;
    EXPECT_EQ(0, IsSupportedObjType(1));
    EXPECT_EQ(0, GetSupportedObjTypes());
    fileSybsystemInfo_t *info = getFileSubsystemInfoHandle();
    // The name is written straight into the shared record with capitals, because GetClusterName is
    // expected to hand it back in lower case.
    snprintf(info->clusterName, sizeof info->clusterName, "%s", "Cluster-A");
    char name[FSUB_CLUSTER_NAME_SIZE];
    EXPECT_EQ(0, GetClusterName(name));
    EXPECT_STREQ("cluster-a", name);
    SetLogicalFileGroupingFlag(1);
    EXPECT_EQ(1, info->logicalFileGrouping);
    // The record outlives the test, so another start removes the name and the flag set above.
    FileSubsystemInit();
}

} // namespace
