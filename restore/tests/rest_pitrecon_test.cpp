// The point-in-time reconcile against the test peer: the files and
// directories the server names are deleted, directories deepest first
// whatever the order of the answers, names that would leave the file system
// or pass through a symbolic link delete nothing, and with the delete flag
// clear only the restore passes run.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_spec.h"
#include "fileio/tests/stream_fixture.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/session_object.h"
#include "session/session_state.h"
#include "restore/rest_pitrecon.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "testing/peer/peer_objops.h"
#include "testing/peer/peer_signon.h"
#include "verbs/tests/verb_fixtures.h"

namespace {

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class PitRecon : public verbtest::PeerFixture {
protected:
    void SetUp() override {
        PeerFixture::SetUp();
        pit = vudpeer::installPitReconHandlers(server);
        // A signed-on session whose Ping the peer answers passes the
        // session check.
        opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        session->options = opts;
        session->state = sSignedOn;
        server.setReply(vudpeer::kPing, {vudpeer::frameVerb(vudpeer::kPing, {})});
        base = streamtest::makeTempDir("pit");
        ASSERT_FALSE(base.empty());
        fsRoot = base + "/fs";
        outside = base + "/outside";
        for (const std::string &d : {fsRoot, fsRoot + "/a", fsRoot + "/a/b", fsRoot + "/a/b/c",
                                     fsRoot + "/keep", outside})
            ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d;
        for (const std::string &f : {fsRoot + "/a/b/c/f1", fsRoot + "/keep/k", outside + "/victim"})
            streamtest::writeFile(f, "x");
        ASSERT_EQ(0, symlink(outside.c_str(), (fsRoot + "/link").c_str()));
        restObj = new_RestoreObj(session, RP_TYPE_BACKUP, nullptr, nullptr);
        restObj->globalData = &global;
        src = fmNewFileSpec(fsRoot.c_str(), "", "");
        dest = fmNewFileSpec(fsRoot.c_str(), "", "");
        src->fsID = dest->fsID = 5;
    }
    void TearDown() override {
        fmDeleteFileSpec(src);
        fmDeleteFileSpec(dest);
        delete_RestoreObj(restObj);
        session->options = nullptr;
        PeerFixture::TearDown();
        delete opts;
        streamtest::run("rm -rf '" + base + "'");
    }
    int reconcile(int deleteFlag) {
        nfDate d1{}, d2{};
        return rpDoPitRecon(restObj, "NODE", src, dest, 5, d1, d2, deleteFlag, 0);
    }

    std::shared_ptr<vudpeer::PeerPitRecon> pit;
    std::string base, fsRoot, outside;
    ZolRestoreGlobalData global;
    clientOptions *opts = nullptr;
    RestorePrivObject_t *restObj = nullptr;
    fileSpec_t *src = nullptr, *dest = nullptr;
};

TEST_F(PitRecon, DeletesFilesThenDirectoriesDeepestFirst) {
    pit->add(1, 1, {"/a/b/c", "/f1", 1});
    // Shallowest first: a delete in the server's order would fail on a, b.
    pit->add(2, 1, {"", "/a", 2});
    pit->add(2, 1, {"/a", "/b", 3});
    pit->add(2, 1, {"/a/b", "/c", 4});
    EXPECT_EQ(0, reconcile(1));
    EXPECT_FALSE(exists(fsRoot + "/a")) << "the whole tree went, deepest first";
    EXPECT_TRUE(exists(fsRoot + "/keep/k"));
    EXPECT_EQ((std::vector<std::pair<uint8_t, uint8_t>>{{1, 1}, {2, 1}, {2, 2}, {1, 2}}),
              pit->queries());
}

TEST_F(PitRecon, NamesThatLeaveTheFileSystemDeleteNothing) {
    pit->add(1, 1, {"/..", "/outside/victim", 1});
    pit->add(1, 1, {"/link", "/victim", 2}); // through a symbolic link
    pit->add(2, 1, {"/a/..", "/keep", 3});
    EXPECT_EQ(0, reconcile(1));
    EXPECT_TRUE(exists(outside + "/victim"));
    EXPECT_TRUE(exists(fsRoot + "/keep/k"));
    EXPECT_TRUE(exists(fsRoot + "/link"));
}

TEST_F(PitRecon, WithoutTheDeleteFlagOnlyTheRestorePassesRun) {
    pit->add(1, 1, {"/a/b/c", "/f1", 1});
    EXPECT_EQ(0, reconcile(0)) << "nothing to restore: the driver runs on an empty list";
    EXPECT_TRUE(exists(fsRoot + "/a/b/c/f1"));
    EXPECT_EQ((std::vector<std::pair<uint8_t, uint8_t>>{{2, 2}, {1, 2}}), pit->queries());
}

} // namespace
