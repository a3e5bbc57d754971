// Restore operands named against the server's file spaces of a node, the
// table loaded from the storage-server test peer over loopback.
#include <gtest/gtest.h>

#include <string>

#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/rest_operand.h"
#include "fileio/tests/fs_peer_fixture.h"

namespace {

// Each test gets three nested file spaces on the peer, so that one path can match several of them,
// and a new table that holds nothing until a parse loads it. The ids map keeps what the peer
// returned for each name, which spares the tests any assumption about numbering.
class RestOperand : public fstest::FsPeer {
  protected:
    void SetUp() override {
        fstest::FsPeer::SetUp();
        for (const char *name : {"/", "/fs", "/fs/deep"}) {
            vudpeer::PeerFileSpace fs;
            fs.name = name;
            ids[name] = store->add("NODE1", fs);
        }
        t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
        ASSERT_NE(nullptr, t);
    }
    void TearDown() override {
        delete_CorrSTable(t);
        fstest::FsPeer::TearDown();
    }
    corrSTable_t *t = nullptr;
    std::map<std::string, uint32_t> ids;
};

TEST_F(RestOperand, FileSpaceByBracesOrTheLongestServerFileSpace) {
    struct Case {
        const char *operand, *fs, *hl, *ll;
        bool registered; // fsID from the table, else 0
    } cases[] = {
        {"{/fs}/a/b", "/fs", "/a", "/b", true},
        {"{/fs}:/a/b", "/fs", "/a", "/b", true},
        {"/fs/dir/file", "/fs", "/dir", "/file", true},
        {"/fs/deep/x", "/fs/deep", "", "/x", true},
        {"/fs/dir/", "/fs", "/dir", "/*", true},
        {"/fs//dir/./f", "/fs", "/dir", "/f", true},
        {"/fsx/a", "/", "/fsx", "/a", true},
        {"/fs", "/fs", "", "", false},
    };
    for (const Case &c : cases) {
        char fsName[1025] = {};
        // The table is shared by the whole loop. The 1 before the last argument lets the parse
        // load it through the session; the last test passes 0 there to forbid that.
        fileSpec_t *spec = parseRestOperand(c.operand, "NODE1", fsName, t, session, -1, 1, nullptr);
        ASSERT_NE(nullptr, spec) << c.operand;
        EXPECT_STREQ(c.fs, spec->fs) << c.operand;
        EXPECT_STREQ(c.fs, fsName) << c.operand;
        EXPECT_STREQ(c.hl, spec->hl) << c.operand;
        EXPECT_STREQ(c.ll, spec->ll) << c.operand;
        // The bare operand "/fs" finds its name but keeps id 0. Spell a new row's fs exactly as in
        // SetUp: operator[] inserts 0 for an unknown name, and the row would then expect 0.
        EXPECT_EQ(c.registered ? ids[c.fs] : 0u, spec->fsID) << c.operand;
        EXPECT_EQ(0, spec->bIsSystemObject);
        fmDeleteFileSpec(spec);
    }
    // The braces decide even for a file space the server does not have.
    char fsName[1025] = {};
    fileSpec_t *spec = parseRestOperand("{/elsewhere}/a", "NODE1", fsName, t, session);
    ASSERT_NE(nullptr, spec);
    EXPECT_STREQ("/elsewhere", spec->fs);
    EXPECT_EQ(0u, spec->fsID);
    fmDeleteFileSpec(spec);
    // An opening brace without its partner gives no spec at all.
    EXPECT_EQ(nullptr, parseRestOperand("{/open/a", "NODE1", fsName, t, session));
}

TEST_F(RestOperand, SystemObjectsAndLimits) {
    char fsName[1025] = {};
    for (const char *operand : {"systemobject", "SYSTEMOBJ", "SystemState"}) {
        fileSpec_t *spec = parseRestOperand(operand, "NODE1", fsName, t, session);
        ASSERT_NE(nullptr, spec) << operand;
        EXPECT_EQ(1, spec->bIsSystemObject) << operand;
        fmDeleteFileSpec(spec);
    }
    // With its leading slash the last component has 513 characters, which is refused.
    std::string longLeaf = "/fs/d/" + std::string(512, 'l');
    EXPECT_EQ(nullptr, parseRestOperand(longLeaf.c_str(), "NODE1", fsName, t, session));
    // A wildcard is refused inside the braces.
    std::string wild = "{/f*}/a";
    EXPECT_EQ(nullptr, parseRestOperand(wild.c_str(), "NODE1", fsName, t, session));
}

// An empty table that cannot be loaded fails the parse with the load's code.
TEST_F(RestOperand, AFailedLoadIsReported) {
    // This has to precede the first parse, the call that triggers the load.
    store->setQueryEnd(41);
    char fsName[1025] = {};
    int rc = 0;
    // The load's failure wins even though the braces already name the file space.
    EXPECT_EQ(nullptr, parseRestOperand("{/fs}/a/b", "NODE1", fsName, t, session, -1, 1, &rc));
    EXPECT_EQ(41, rc);
    // Without loading, the braces still decide; the id stays unknown.
    rc = 0;
    // rc was cleared just before, since it still held 41 from the failed parse.
    fileSpec_t *spec = parseRestOperand("{/fs}/a/b", "NODE1", fsName, t, session, -1, 0, &rc);
    ASSERT_NE(nullptr, spec);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, spec->fsID);
    fmDeleteFileSpec(spec);
}

} // namespace
