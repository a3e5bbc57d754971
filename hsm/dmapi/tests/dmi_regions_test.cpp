// Managed regions in the DMAPI layer's in-process mode: the range a
// partial-file recall fetches and the regions after it, the region order.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "testing/dmapi_hooks/dmemu.h"

namespace {

// Checks how managed regions are ordered, set, queried and cleared, and how a partial recall picks
// its range and changes them. A test first calls makeFile, which builds the sparse file, the
// session, the handle and the stat data kept in the fixture, and then lays out regions on it.
// dmiCalcRegionToPFR works out a range from these, and DmiRearrangeManRegions alters the regions
// as if a range had been recalled. In a region, size 0 means up to the end of the file; flags 7
// mark a stub part and 6 a resident one, the difference being the read bit.
constexpr int64_t MiB = 1048576;

TEST(RegionOrder, ComparatorIsAStrictOrder) {
    dm_region_t a{}, b{};
    a.rg_offset = 5;
    b.rg_offset = 5;
    EXPECT_EQ(0, dmiCmpRegs4QSort(&a, &b));
    b.rg_offset = 6;
    EXPECT_LT(dmiCmpRegs4QSort(&a, &b), 0);
    EXPECT_GT(dmiCmpRegs4QSort(&b, &a), 0);
    // The difference of these two does not fit in 64 bits, so a comparator that subtracts would
    // give the wrong sign.
    a.rg_offset = INT64_MIN;
    b.rg_offset = INT64_MAX;
    EXPECT_LT(dmiCmpRegs4QSort(&a, &b), 0);
}

class Regions : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        // mkdtemp writes the final name over the X characters, so these must be writable arrays
        // and not literals.
        char d[] = "/tmp/regions_XXXXXX", s[] = "/tmp/regstore_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        ASSERT_NE(nullptr, mkdtemp(s));
        dir = d;
        store = s;
        dmiResetMaxNumManagedRegions();
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp; the directory name is then empty and there is
        // nothing to undo.
        if (dir.empty())
            return;
        handleFree(&handle);
        XDSMAPI::getXDSMAPI()->setSID(0);
        dmemu_clear_failures();
        dmemu_reset();
        // The limit is process-wide, so a value left set here would change the ranges calculated
        // in later tests.
        TEST_PFRMAXMANREGS.set = 0;
        dmiResetMaxNumManagedRegions();
        std::string cmd = "rm -rf '" + dir + "' '" + store + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    // A sparse file of size bytes on a file system of block size blk.
    void makeFile(int64_t size, unsigned blk) {
        dm_fsid_t fsid = 0;
        ASSERT_EQ(0, dmemu_enable_fs(dir.c_str(), store.c_str(), blk, 0, &fsid)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        std::string path = dir + "/f";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, size));
        close(fd);
        facade = XDSMAPI::getXDSMAPI();
        // The facade and handleSetWithPath report success with 1, while the dmemu calls around
        // them return 0.
        ASSERT_EQ(1, facade->initService());
        facade->setSID(0);
        // Ids of their own, apart from the small ones other suites choose.
        static dm_sessid_t nextId = 0x7A000000;
        // The static counter goes on through the whole run, so every file gets a range of session
        // ids 0x100 above the last: 0x7A000100 first, then 0x7A000200.
        ASSERT_EQ(0, dmemu_set_next_sid(nextId += 0x100));
        sid = facade->createSession(0, "regions test", 0);
        ASSERT_NE(0u, sid);
        ASSERT_EQ(1, handleSetWithPath(&handle, path.c_str()));
        // dmiCalcRegionToPFR is given this structure, so the size and block size checked below
        // decide the expected ranges.
        ASSERT_EQ(1, facade->getFileAttr(sid, handle, DM_NO_TOKEN, DM_AT_STAT, &stat));
        ASSERT_EQ(size, stat.dt_size);
        ASSERT_EQ(blk, stat.dt_blksize);
    }
    // A failed ASSERT here leaves just this helper; the calling test goes on.
    void setRegions(std::vector<dm_region_t> regions) {
        ASSERT_EQ(1, facade->setRegion(sid, handle, DM_NO_TOKEN,
                                       static_cast<unsigned>(regions.size()), regions.data(),
                                       nullptr, 0))
            << strerror(errno);
    }
    std::vector<dm_region_t> regions() {
        dm_region_t *r = nullptr;
        unsigned n = 0;
        EXPECT_EQ(0, dmiGetManagedRegions(sid, handle, DM_NO_TOKEN, &r, &n)) << strerror(errno);
        std::vector<dm_region_t> out(r, r + n);
        // The array belongs to the caller and is released with vudFree once its entries are
        // copied. With no regions the pointer may be null, and the copy is then empty.
        if (r != nullptr)
            vudFree(r, __FILE__, __LINE__);
        return out;
    }
    std::string dir, store;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    xdsm_handle_t handle{};
    dm_stat_t stat{};
};

TEST_F(Regions, PartialRecallRangeIsWidenedAndTrimmed) {
    makeFile(1024 * MiB, 262144);
    setRegions({{0, 0, 7, 0}});
    // With blocks of 262144 bytes, 5000 goes down to 0 and 100 bytes grow to 10 MiB. In the second
    // case the start goes down to 262144 and the end, 10785760, up to 11010048, which leaves 10
    // MiB plus one block. In the third the start goes down to the last block and then 10 MiB back,
    // so the range ends exactly at the end of the file.
    struct Case {
        int64_t off;
        uint64_t len;
        int64_t wantOff;
        uint64_t wantLen;
    } cases[] = {
        {5000, 100, 0, 10 * MiB},
        {300000, 10 * MiB, 262144, 10 * MiB + 262144},
        {1024 * MiB - 100, 50, 1014 * MiB - 262144, 10 * MiB + 262144},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off);
        int64_t off = c.off;
        uint64_t len = c.len;
        // Starts as -1, so the 0 expected below proves that the call has written it.
        int force = -1;
        ASSERT_EQ(0, dmiCalcRegionToPFR(sid, handle, DM_NO_TOKEN, &stat, &off, &len, &force));
        EXPECT_EQ(c.wantOff, off);
        EXPECT_EQ(c.wantLen, len);
        EXPECT_EQ(0, force);
    }
}

TEST_F(Regions, NearTheEndTheRangeMovesBack) {
    makeFile(20 * MiB, 1048576);
    setRegions({{0, 0, 7, 0}});
    int64_t off = 19 * MiB;
    uint64_t len = MiB;
    int force = -1;
    ASSERT_EQ(0, dmiCalcRegionToPFR(sid, handle, DM_NO_TOKEN, &stat, &off, &len, &force));
    // From 19 MiB there is 1 MiB left, too little for the minimum, so the start goes back by 10
    // MiB and the length becomes 11 MiB, up to the end at 20 MiB.
    EXPECT_EQ(9 * MiB, off);
    EXPECT_EQ(static_cast<uint64_t>(11 * MiB), len);
    EXPECT_EQ(0, force);
}

TEST_F(Regions, ResidentRangeAndTooManyRegions) {
    makeFile(100 * MiB, 1048576);
    setRegions({{0, 30 * MiB, 6, 0}, {30 * MiB, 0, 7, 0}});
    int64_t off = 5 * MiB;
    uint64_t len = MiB;
    int force = -1;
    ASSERT_EQ(0, dmiCalcRegionToPFR(sid, handle, DM_NO_TOKEN, &stat, &off, &len, &force));
    // The range from 5 to 6 MiB lies in the resident first 30 MiB, and length 0 says that nothing
    // has to be fetched.
    EXPECT_EQ(0u, len);

    // At most two regions: a recall in the middle would add two.
    dmiResetMaxNumManagedRegions();
    TEST_PFRMAXMANREGS.set = 1;
    TEST_PFRMAXMANREGS.number = 2;
    setRegions({{0, MiB, 6, 0}, {MiB, 0, 7, 0}});
    off = 50 * MiB;
    len = MiB;
    ASSERT_EQ(0, dmiCalcRegionToPFR(sid, handle, DM_NO_TOKEN, &stat, &off, &len, &force));
    EXPECT_EQ(1, force);
    // The start moves from 50 MiB back to where the stub part begins, so the recalled data adjoins
    // the resident first MiB and no stub is left between them.
    EXPECT_EQ(MiB, off);
}

TEST_F(Regions, RecallInsideAStubSplitsItsRegion) {
    makeFile(30 * MiB, 1048576);
    setRegions({{0, 0, 7, 0}});
    // The last three values are the start and length of the recalled range and the file size.
    dmiPartialRecall_t recall{sid, handle, DM_NO_TOKEN, 10 * MiB, 10 * MiB, 30 * MiB};
    ASSERT_EQ(1, DmiRearrangeManRegions(&recall)) << strerror(errno);
    std::vector<dm_region_t> got = regions();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(0, got[0].rg_offset);
    EXPECT_EQ(static_cast<uint64_t>(10 * MiB), got[0].rg_size);
    EXPECT_EQ(7u, got[0].rg_flags);
    EXPECT_EQ(10 * MiB, got[1].rg_offset);
    EXPECT_EQ(static_cast<uint64_t>(10 * MiB), got[1].rg_size);
    EXPECT_EQ(6u, got[1].rg_flags);
    EXPECT_EQ(20 * MiB, got[2].rg_offset);
    // The tail keeps the open size 0 and not 10 MiB, so it still reaches to the end of the file.
    EXPECT_EQ(0u, got[2].rg_size);
    EXPECT_EQ(7u, got[2].rg_flags);

    // The rest of the file recalled: one resident region remains.
    dmiPartialRecall_t rest1{sid, handle, DM_NO_TOKEN, 0, 10 * MiB, 30 * MiB};
    ASSERT_EQ(1, DmiRearrangeManRegions(&rest1));
    dmiPartialRecall_t rest2{sid, handle, DM_NO_TOKEN, 20 * MiB, 10 * MiB, 30 * MiB};
    ASSERT_EQ(1, DmiRearrangeManRegions(&rest2));
    got = regions();
    // Neighbouring resident parts are joined: the three recalls cover 0 to 30 MiB and leave a
    // single entry.
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0, got[0].rg_offset);
    EXPECT_EQ(6u, got[0].rg_flags);
}

TEST_F(Regions, SetClearQueryAndFailures) {
    makeFile(4 * MiB, 1048576);
    // The 12345 does not show up in the region, which still starts at 0 with the open size.
    ASSERT_EQ(0, dmiSetMngRegion(sid, handle, DM_NO_TOKEN, 12345, 7));
    std::vector<dm_region_t> got = regions();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0, got[0].rg_offset);
    EXPECT_EQ(0u, got[0].rg_size);
    int found = -1;
    ASSERT_EQ(0, dmiQueryMngRegions(sid, handle, DM_NO_TOKEN, DM_REGION_READ, found));
    EXPECT_EQ(1, found);
    // Setting replaces the earlier region and does not add to it; otherwise the query below would
    // still find the read bit.
    ASSERT_EQ(0, dmiSetMngRegion(sid, handle, DM_NO_TOKEN, 0, 6));
    ASSERT_EQ(0, dmiQueryMngRegions(sid, handle, DM_NO_TOKEN, DM_REGION_READ, found));
    EXPECT_EQ(0, found);
    ASSERT_EQ(0, dmiClrMngRegion(sid, handle, DM_NO_TOKEN));
    EXPECT_EQ(0u, regions().size());
    ASSERT_EQ(0, dmiQueryMngRegions(sid, handle, DM_NO_TOKEN, 0, found));
    EXPECT_EQ(0, found);

    // Arranged for one call. The error number has to reach the caller unchanged along with the -1.
    ASSERT_EQ(0, dmemu_fail("set_region", EACCES, 1, 0, 0));
    errno = 0;
    EXPECT_EQ(-1, dmiSetMngRegion(sid, handle, DM_NO_TOKEN, 0, 7));
    EXPECT_EQ(EACCES, errno);
    ASSERT_EQ(0, dmemu_fail("get_region", EBUSY, 1, 0, 0));
    EXPECT_EQ(-1, dmiQueryMngRegions(sid, handle, DM_NO_TOKEN, 1, found));
    EXPECT_EQ(EBUSY, errno);
}

} // namespace
