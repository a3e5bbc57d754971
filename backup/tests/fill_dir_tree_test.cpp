// The server's inventory into a producer's directory tree or disk cache:
// which query a pass sends, what goes into the tree, the report after every
// hundred answers and its stop, and a disk cache that fails and is made and
// filled again.
#include <gtest/gtest.h>

#include <set>

#include "backup/fill_dir_tree.h"
#include "backup/tests/req_fixture.h"
#include "fileio/dir_tree.h"
#include "transforms/backup_cache.h"

namespace {

using reqtest::ReqPeerTest;

constexpr uint32_t kBackQry = 0x47, kBackActiveQry = 0x60;

class FillTree : public ReqPeerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ReqPeerTest::SetUp());
        request.backType = BACK_TYPE_INCREMENTAL;
        request.fileSpec = fmNewFileSpec("/fs", "/d", "");
        ASSERT_NE(request.fileSpec, nullptr);
        fmSetfsID(request.fileSpec, reqtest::kFsID);
        request.fileSpec->bIsFSCaseSensitive = 1;
        specs.push_back(request.fileSpec);
    }
    void TearDown() override {
        if (auto *cache = static_cast<baCache *>(request.dirCache)) {
            cache->baCacheClose(1);
            delete cache;
        }
        baDeleteDirTree(obj);
        ReqPeerTest::TearDown();
    }
    void serverHolds(const std::string &hl, const std::string &ll, uint8_t type) {
        vudpeer::PeerVersion v;
        v.fsID = reqtest::kFsID;
        v.hl = hl;
        v.ll = ll;
        v.objType = type;
        query->add(v);
    }
    // The tree of the sample: /d with the sub-directories /d/a and /d/a/b,
    // a file in each of /d and /d/a/b.
    void sample() {
        serverHolds("", "/d", 2);
        serverHolds("/d", "/a", 2);
        serverHolds("/d/a", "/b", 2);
        serverHolds("/d", "/f1", 1);
        serverHolds("/d/a/b", "/f2", 1);
    }
    bool fileInTree(const char *dir, const char *name) {
        Attrib a{};
        return obj->dirTree != nullptr && dtFindFile(obj->dirTree, dir, name, &a, 0) == 1;
    }
    bool dirInTree(const char *path) {
        char missing[DT_PATH_BUF_SIZE];
        return obj->dirTree != nullptr &&
               dtFindMissingDir(obj->dirTree, path, missing, sizeof missing, 1) == 0;
    }
    // The sub-directories the tree holds of a directory.
    std::set<std::string> subDirsOf(const char *path) {
        std::set<std::string> out;
        if (obj->dirTree == nullptr || dtStrtExam(obj->dirTree, path, 1) == 0)
            return out;
        while (const char *name = dtGetNext(obj->dirTree, DT_KIND_DIR, nullptr, nullptr))
            out.insert(name);
        return out;
    }
    backupSpec request{};
};

TEST_F(FillTree, TheScopeChoosesOneQueryOfTheFileSpaceOrOneByName) {
    struct Case {
        const char *what;
        bool entireFs;
        const char *owner;
        int scope, listKind, diskCache;
        uint32_t verb;
        int scopeAfter;
    } cases[] = {
        {"whole file space, scope 1", true, "", 1, FDT_LIST_FILES, 0, kBackActiveQry, 1},
        {"whole file space, directories with scope 2", true, "", 2, FDT_LIST_DIRS, 0,
         kBackActiveQry, 2},
        {"whole file space, the disk cache", true, "", 2, FDT_LIST_FILES, 1, kBackActiveQry, 2},
        {"whole file space, files with scope 2", true, "", 2, FDT_LIST_FILES, 0, kBackQry, 2},
        {"an owner restriction", true, "joe", 1, FDT_LIST_FILES, 0, kBackQry, 2},
        {"part of the file space", false, "", 1, FDT_LIST_DIRS, 0, kBackQry, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        session->sessSetString(8, c.owner);
        request.entireFs = c.entireFs;
        request.queryScope = uint8_t(c.scope);
        request.diskCacheMethod = 0;
        fdtQuery q;
        q.spec = request.fileSpec;
        q.owner = c.owner;
        q.listKind = c.listKind;
        q.queryScope = c.scope;
        q.diskCacheMethod = c.diskCache;
        q.entireFs = c.entireFs;
        struct None : fdtReceiver {
            int add(const fdtObject &) override { return 0; }
        } none;
        const size_t before = query->asked().size();
        EXPECT_EQ(0, fdtServerPass(session, q, none, nullptr));
        auto asked = query->asked();
        ASSERT_EQ(before + 1, asked.size());
        EXPECT_EQ(c.verb, asked.back().code);
        EXPECT_EQ(c.listKind, asked.back().objType);
        EXPECT_EQ(c.scopeAfter, q.queryScope);
    }
    session->sessSetString(8, "");
}

TEST_F(FillTree, DirectoriesThenFilesOfTheWholeFileSpaceGoIntoTheTree) {
    sample();
    request.entireFs = 1;
    request.queryScope = 1;
    ASSERT_EQ(0, FillDirTree(obj, FDT_LIST_DIRS, &request));
    ASSERT_NE(obj->dirTree, nullptr);
    EXPECT_TRUE(dirInTree("/d/a/b"));
    EXPECT_FALSE(fileInTree("/d", "f1")) << "only directories were asked for";
    ASSERT_EQ(0, FillDirTree(obj, FDT_LIST_FILES, &request));
    EXPECT_TRUE(fileInTree("/d", "f1"));
    EXPECT_TRUE(fileInTree("/d/a/b", "f2"));
    EXPECT_FALSE(fileInTree("/d/a", "f2"));
    auto asked = query->asked();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(kBackActiveQry, asked[asked.size() - 2].code);
    EXPECT_EQ(kBackActiveQry, asked.back().code);
}

TEST_F(FillTree, DirectoriesOfANamedLevelAndEveryLevelBelowIt) {
    sample();
    serverHolds("", "/other", 2);
    request.entireFs = 0;
    request.dirContents = 1;
    request.subdirs = 1;
    ASSERT_EQ(0, FillDirTree(obj, FDT_LIST_DIRS, &request));
    // Two queries by name: the named level, then the levels below it.
    auto asked = query->asked();
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ(kBackQry, asked[0].code);
    EXPECT_EQ(kBackQry, asked[1].code);
    EXPECT_NE(asked[0].hl, asked[1].hl);
    EXPECT_EQ(2, request.queryScope);
    EXPECT_EQ(std::set<std::string>{"/a"}, subDirsOf("/d"));
    EXPECT_EQ(std::set<std::string>{"/b"}, subDirsOf("/d/a"));
    EXPECT_TRUE(subDirsOf("/other").empty());
}

TEST_F(FillTree, EveryHundredthAnswerIsReportedAndItsStopEndsThePass) {
    for (int i = 0; i < 250; i++)
        serverHolds("/d", "/f" + std::to_string(i), 1);
    request.entireFs = 1;
    request.queryScope = 1;
    ASSERT_EQ(0, FillDirTree(obj, FDT_LIST_FILES, &request));
    auto reports = calls.of(TXN_CB_STATISTICS);
    ASSERT_EQ(2u, reports.size()) << "after the 100th and the 200th answer";
    EXPECT_EQ(18, reports[0].rc) << "a timer report of objects";
    EXPECT_TRUE(fileInTree("/d", "f249"));

    // A stop at the first report: the pass ends with it, what came before
    // the hundredth answer is in the tree, and the session reads on.
    baDeleteDirTree(obj);
    calls.answers[TXN_CB_STATISTICS] = 101;
    EXPECT_EQ(101, FillDirTree(obj, FDT_LIST_FILES, &request));
    EXPECT_TRUE(fileInTree("/d", "f98"));
    EXPECT_FALSE(fileInTree("/d", "f99"));
    calls.answers.erase(TXN_CB_STATISTICS);
    baDeleteDirTree(obj);
    EXPECT_EQ(0, FillDirTree(obj, FDT_LIST_FILES, &request));
    EXPECT_TRUE(fileInTree("/d", "f249"));
}

TEST_F(FillTree, AFailingDiskCacheIsMadeAgainAndFilledDirectoriesFirst) {
    sample();
    request.entireFs = 1;
    request.diskCacheMethod = 1;
    snprintf(request.diskCacheLoc, sizeof request.diskCacheLoc, "%s", dir.c_str());
    // No cache to add to: the first answer fails the cache (702); a fresh
    // one is made and filled with the directories and then the files.
    ASSERT_EQ(nullptr, request.dirCache);
    EXPECT_EQ(0, FillDirTree(obj, FDT_LIST_FILES, &request));
    auto *cache = static_cast<baCache *>(request.dirCache);
    ASSERT_NE(cache, nullptr);
    for (const char *key : {"/d", "/d/a", "/d/a/b", "/d/f1", "/d/a/b/f2"}) {
        baCacheRecord rec;
        EXPECT_EQ(0, cache->baCacheInspectEntry(key, &rec)) << key;
    }
    auto failed = calls.of(TXN_CB_FAILED);
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(FDT_RC_CACHE_FAILED, failed[0].rc);
    EXPECT_EQ(5u, calls.of(97).size()) << "each object reported as it went into the cache";
    EXPECT_EQ(1u, calls.of(99).size()) << "the end of the filling";
    auto asked = query->asked();
    ASSERT_EQ(3u, asked.size());
    EXPECT_EQ(FDT_LIST_FILES, asked[0].objType);
    EXPECT_EQ(FDT_LIST_DIRS, asked[1].objType);
    EXPECT_EQ(FDT_LIST_FILES, asked[2].objType);
    EXPECT_EQ(nullptr, obj->dirTree) << "the cache takes the place of the tree";
}

} // namespace
