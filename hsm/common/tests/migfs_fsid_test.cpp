// The file-space id of a file spec from the test peer: an empty
// file-space name registers "/", a known file space keeps its id, an
// overlong name is refused before the server is asked.
#include <gtest/gtest.h>

#include <string>

#include "fileio/file_spec.h"
#include "fileio/tests/fs_peer_fixture.h"
#include "hsm/common/migfs_admin.h"

using namespace fstest;

namespace {

class FsId : public FsPeer {};

TEST_F(FsId, EmptyNameRegistersRootAndAKnownSpaceKeepsItsId) {
    fileSpec_t *spec = fmNewFileSpec("", "/etc", "/hosts");
    ASSERT_NE(nullptr, spec);
    ASSERT_EQ(0, getfsID(session, spec));
    std::optional<vudpeer::PeerFileSpace> onServer = store->find("NODE1", "/");
    ASSERT_TRUE(onServer.has_value());
    EXPECT_EQ(onServer->id, spec->fsID);
    EXPECT_EQ(1u, verbsOf(vudpeer::kFSAdd).size());
    uint32_t first = spec->fsID;
    spec->fsID = 0;
    ASSERT_EQ(0, getfsID(session, spec));
    EXPECT_EQ(first, spec->fsID);
    EXPECT_EQ(1u, verbsOf(vudpeer::kFSAdd).size()) << "not added twice";
    fmDeleteFileSpec(spec);
}

TEST_F(FsId, OverlongNameIsRefusedWithoutAsking) {
    std::string name = "/" + std::string(1024, 'n');
    fileSpec_t *spec = fmNewFileSpec(name.c_str(), "/d", "/f");
    ASSERT_NE(nullptr, spec);
    EXPECT_EQ(RC_FS_NAME_TOO_LONG, getfsID(session, spec));
    EXPECT_TRUE(verbsOf(vudpeer::kFSAdd).empty());
    fmDeleteFileSpec(spec);
}

} // namespace
