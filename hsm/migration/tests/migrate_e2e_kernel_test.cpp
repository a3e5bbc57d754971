// The space-management commands end to end with the real daemons: the
// built vudmigrate, vudrecall and vudrecalld as child processes on a
// loop-mounted ext4 under the DMAPI broker (testing/migrate_node.h), the
// storage-server test peer in this process, all in private mount and
// process namespaces.  A migrated file is a stub whose server copy holds its
// bytes, and plain cat (as root and as another user) gets them back
// through the daemon; a premigrated file stays resident; vudrecall makes a
// stub resident.  Skips with a message where the kernel gives no
// pre-content events.
#include "hsm/migration/tests/migrate_e2e_fixture.h"

#include <filesystem>

#include "fileio/partial_recall_loader.h"
#include "hsm/common/hsm_fs_entry.h"

namespace {

using migratee2e::MigrateE2E;

// vudmigrate leaves a stub of the same size with few blocks, the peer holds
// the object byte for byte, and cat from other processes, one of them
// another user's, reads the original bytes through vudrecalld.
TEST_F(MigrateE2E, MigratedFileIsAStubThatCatReadsThroughTheDaemon) {
    E2E_OUTER("MigratedFileIsAStubThatCatReadsThroughTheDaemon");
    const size_t kSize = 1 << 20;
    std::string a = file("a", kSize, 1), b = file("b", 300000, 2);
    std::string pa = node.mnt + "/data/a", pb = node.mnt + "/data/b";
    uint64_t full = blocks(pa);
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {pa, pb}, &out)) << out;
    EXPECT_EQ(kSize, size(pa));
    EXPECT_LT(blocks(pa), full / 8) << "a stub keeps few blocks";
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(pa));
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(pb));
    std::vector<std::string> stored = objectsNamed("/a");
    ASSERT_EQ(1u, stored.size()) << out;
    EXPECT_TRUE(stored[0] == a) << "the server copy differs from the file";

    EXPECT_TRUE(catAs(pa, 0) == a) << "cat of the stub";
    EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(pa));
    EXPECT_EQ(kSize, size(pa));

    vudtest::TestUser user("mige");
    if (user.ok()) {
        EXPECT_TRUE(catAs(pb, user.uid(), user.gid()) == b) << "the other user's cat";
        EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(pb));
    } else {
        std::printf("no test user (%s): the other user's read is not tried\n", user.why().c_str());
        EXPECT_TRUE(catAs(pb, 0) == b);
    }
    EXPECT_EQ(2u, node.received(vc::MigrRtrv).size()) << "each stub recalled once";
}

// vudmigrate -p leaves the file resident and premigrated with its server
// copy; a read needs no recall.  vudrecall makes a stub resident.
TEST_F(MigrateE2E, PremigrateStaysResidentAndVudrecallMakesAStubResident) {
    E2E_OUTER("PremigrateStaysResidentAndVudrecallMakesAStubResident");
    std::string p = file("p", 700000, 3), s = file("s", 900000, 4);
    std::string pp = node.mnt + "/data/p", ps = node.mnt + "/data/s";
    uint64_t full = blocks(pp);
    ASSERT_GT(node.startDaemon(), 0);
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {"-p", pp}, &out)) << out;
    EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(pp)) << out;
    EXPECT_EQ(full, blocks(pp)) << "a premigrated file stays resident";
    std::vector<std::string> stored = objectsNamed("/p");
    ASSERT_EQ(1u, stored.size()) << out;
    EXPECT_TRUE(stored[0] == p);
    EXPECT_TRUE(catAs(pp, 0) == p);
    EXPECT_TRUE(node.received(vc::MigrRtrv).empty()) << "no recall of a premigrated file";

    ASSERT_EQ(0, node.runCommand("vudmigrate", {ps}, &out)) << out;
    ASSERT_EQ(DMI_MIG_MIGRATED, node.state(ps)) << out;
    ASSERT_EQ(0, node.runCommand("vudrecall", {ps}, &out)) << out;
    EXPECT_EQ(DMI_MIG_PREMIGRATED, node.state(ps)) << out;
    EXPECT_GE(blocks(ps), full) << "resident again";
    EXPECT_TRUE(vudtest::recalldReadFile(ps) == s);
}

// vudrecall -offset= -size= of a stub of vudmigrate: only that range is
// asked of the server.
TEST_F(MigrateE2E, VudrecallOfARangeRecallsOnlyThatRange) {
    E2E_OUTER("VudrecallOfARangeRecallsOnlyThatRange");
    const size_t mib = 1 << 20;
    std::string r = file("r", 3 * mib, 5);
    std::string pr = node.mnt + "/data/r";
    // Files of 1 MB and more are migrated for partial recall; the
    // partial-file-recall library where a root program loads it.
    HsmFsEntry e(node.mnt);
    e.m_spOwnerNode = 1;
    e.m_spPreferredNode = 1;
    e.m_minPartial = 1;
    e.writeConfig();
    std::filesystem::create_directories(std::filesystem::path(PFR_LIBRARY_PATH).parent_path());
    std::filesystem::copy_file(vudtest::buildPath("/emulation/quendor/libQuendor.so"),
                               PFR_LIBRARY_PATH,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(PFR_LIBRARY_PATH, 0755);
    ASSERT_GT(node.startDaemon(), 0);
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {pr}, &out)) << out;
    ASSERT_EQ(DMI_MIG_MIGRATED, node.state(pr)) << out;
    int rc = node.runCommand("vudrecall", {"-offset=1M", "-size=1M", pr}, &out);
    EXPECT_EQ(0, rc) << out;
    std::vector<vudpeer::Bytes> partial = node.received(vc::MigrRtrvPartial);
    EXPECT_FALSE(partial.empty()) << "a partial retrieve: " << out;
    EXPECT_TRUE(node.received(vc::MigrRtrv).empty()) << "no whole retrieve: " << out;
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(pr)) << "the rest stays on the server";
    // The whole file still reads back, through the daemon where needed.
    EXPECT_TRUE(catAs(pr, 0) == r);
}

} // namespace
