// The file-subsystem record: its start clears what an earlier start or the
// options left, so that the cluster set-up runs again.
#include "fileio/file_subsystem_info.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(first, fsubGetClusterRC());
}

} // namespace
