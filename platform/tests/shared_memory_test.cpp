/*
 * Follows a System V segment through the kernel's own record of it, from creation through a
 * release that must change nothing to the one that removes it, then checks a refused creation.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

TEST(SharedMemory, PrivateSegmentOwnedByTheRealUser) {
    int id = -5;
    void *p = pkShmMalloc(8192, &id);
    // The id starts at -5, so 0 here was written by the call; a null with another id fails below
    // instead of skipping.
    if (!p && id == 0)
        GTEST_SKIP() << "no System V shared memory here";
    ASSERT_NE(nullptr, p);
    ASSERT_GE(id, 0);
    memset(p, 0xA5, 8192);
    EXPECT_EQ(0xA5, static_cast<unsigned char *>(p)[8191]);

    struct shmid_ds ds;
    ASSERT_EQ(0, shmctl(id, IPC_STAT, &ds));
    EXPECT_EQ(8192u, ds.shm_segsz);
    EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);
    EXPECT_EQ(getuid(), ds.shm_perm.uid);
    EXPECT_EQ(1u, ds.shm_nattch);

    pkReleaseShrMem(-1, p); // no segment: nothing is touched
    ASSERT_EQ(0, shmctl(id, IPC_STAT, &ds));
    EXPECT_EQ(1u, ds.shm_nattch);

    pkReleaseShrMem(id, p);
    // A removed segment lives on until its last detach, so this fails only if the release did
    // both.
    EXPECT_EQ(-1, shmctl(id, IPC_STAT, &ds)) << "the segment is gone";
    EXPECT_TRUE(errno == EINVAL || errno == EIDRM);
}

TEST(SharedMemory, FailedCreationGivesNullAndIdZero) {
    int id = 77;
    EXPECT_EQ(nullptr, pkShmMalloc(0, &id)) << "a segment of no bytes";
    EXPECT_EQ(0, id);
    pkDeleteSemaphores(nullptr);
}

} // namespace
