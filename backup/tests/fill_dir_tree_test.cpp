// The server's inventory into a producer's directory tree or disk cache:
// which query a pass sends, what goes into the tree, the report after every
// hundred answers and its stop, and a disk cache that fails and is made and
// filled again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "backup/fill_dir_tree.h"
#include "backup/missing_dirs.h"
#include "backup/tests/req_fixture.h"
#include "fileio/backup_group.h"
#include "fileio/dir_tree.h"
#include "session/logon.h"
#include "testing/nqr_multi_session.h"
#include "verbs/signon_verbs.h"
#include "verbs/verb_table.h"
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
    // A version of a group's file space on the server: names under the
    // virtual file space carry the member file space's name in front.
    void groupVersion(const std::string &hl, const std::string &ll, uint8_t type,
                      std::vector<uint64_t> groups, uint8_t state = 1, uint64_t id = 0) {
        vudpeer::PeerVersion v;
        v.fsID = reqtest::kFsID;
        v.hl = hl;
        v.ll = ll;
        v.objType = type;
        v.state = state;
        v.objId = id;
        v.groups = std::move(groups);
        query->add(v);
    }
    // A group request (type 32) of the files of /d in the file space /fs,
    // stored under the virtual file space /vfs, with the sub-groups of the
    // group's previous version in priorTable.
    void groupRequest() {
        verbtest::giveFunctions(session, {29}); // the server sends group lists
        query->setGroupReplies(true);
        request.backType = 32;
        request.entireFs = 1;
        request.queryScope = 1;
        request.dirContents = 1;
        ASSERT_EQ(0, fmSetVirtualFSName(request.fileSpec, "/vfs"));
        request.priorTable = &prior;
    }
    void addPrior(const char *name, uint64_t groupId) {
        groupEntry_t *e = groupEntry_t::make(name, 1, groupId, prior.memPool);
        ASSERT_NE(e, nullptr);
        prior.gtAddToTable(e);
    }
    backupSpec request{};
    groupTable_t prior;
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

// Group mode keeps the files that belong to the file space's group of the
// previous version, by the group lists the server sends: the group's own
// id on the object or as its leader is no membership.  The names come back
// local, and directories go in whatever their groups.
TEST_F(FillTree, GroupModeKeepsTheFilesOfTheFileSpacesGroup) {
    ASSERT_NO_FATAL_FAILURE(groupRequest());
    addPrior("/other", 71);
    addPrior("/fs", 70);
    struct Case {
        const char *ll;
        std::vector<uint64_t> groups;
        uint8_t state;
        uint64_t id;
        bool kept;
    } cases[] = {
        {"/member", {70}, 1, 0, true},
        {"/member-of-several", {71, 70}, 1, 0, true},
        {"/inactive-member", {70}, 2, 0, true},
        {"/another-group", {71}, 1, 0, false},
        {"/no-group", {}, 1, 0, false},
        {"/the-group-leader", {}, 1, 70, false},
    };
    for (const Case &c : cases)
        groupVersion("/fs/d", c.ll, 1, c.groups, c.state, c.id);
    groupVersion("/fs/d", "/sub", 2, {});
    ASSERT_EQ(0, FillDirTree(obj, FDT_LIST_DIRS, &request));
    ASSERT_EQ(0, FillDirTree(obj, FDT_LIST_FILES, &request));
    for (const Case &c : cases)
        EXPECT_EQ(c.kept, fileInTree("/d", c.ll + 1)) << c.ll;
    EXPECT_EQ(std::set<std::string>{"/sub"}, subDirsOf("/d"));
    EXPECT_FALSE(fileInTree("/fs/d", "member")) << "the file space's name is taken off";
    // Asked by name (the whole file space's active-objects query carries no
    // group lists), for the objects in any state, under the virtual prefix.
    for (const auto &asked : query->asked()) {
        EXPECT_EQ(kBackQry, asked.code);
        EXPECT_EQ(255, asked.objState);
        EXPECT_EQ(0u, asked.hl.rfind("/fs/d", 0)) << asked.hl;
    }
    EXPECT_EQ(2, request.queryScope);
}

// The file space's group is found in priorTable by its volume alias when
// the name record uses one, else by the file-space name; without it no
// file is a member.
TEST_F(FillTree, TheGroupOfTheFileSpaceIsFoundByItsAliasOrItsName) {
    ASSERT_NO_FATAL_FAILURE(groupRequest());
    groupVersion("/fs/d", "/f", 1, {70});
    struct Case {
        const char *what;
        const char *entry;
        bool alias;
        bool kept;
    } cases[] = {
        {"by the file-space name", "/fs", false, true},
        {"no entry for the file space", "/elsewhere", false, false},
        {"by the alias", "VOLA", true, true},
        {"the name while an alias is in use", "/fs", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        groupTable_t table;
        groupEntry_t *e = groupEntry_t::make(c.entry, 1, 70, table.memPool);
        ASSERT_NE(e, nullptr);
        table.gtAddToTable(e);
        request.priorTable = &table;
        request.fileSpec->bUseVolAlias = c.alias ? 1 : 0;
        ASSERT_EQ(0, fmSetVolNameAlias(request.fileSpec, c.alias ? "VOLA" : ""));
        if (c.alias) {
            // The query names the real volume behind the alias.
            ASSERT_EQ(0, fmSetActualVolName(request.fileSpec, "/fs"));
        }
        baDeleteDirTree(obj);
        ASSERT_EQ(0, FillDirTree(obj, FDT_LIST_FILES, &request));
        EXPECT_EQ(c.kept, fileInTree("/d", "f"));
    }
    request.priorTable = nullptr;
}

// Against a peer the engine signs on to itself: a session lost at a
// producer's query of the server (the inventory, a missing parent) is
// reopened through the producer's reopen callback (its
// status callback hears 72 and 81) and the pass is repeated on the new
// session; a server that drops every query ends the pass with the
// communication failure after a bounded number of reopens.  (The session
// has an owner, so the pass asks by name.)
struct ProducerReopen : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/vud-fdt-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        process = std::make_unique<vudtest::NqrClientProcess>();
        ASSERT_TRUE(server.start(dir, 4));
        options = server.newOptions(1);
        session = new_SessionObject(options, 1);
        ASSERT_NE(nullptr, session);
        ASSERT_EQ(0, Logon(session));
        options->commrestartduration = 5;
        obj = baNewBackupObj(session, callback, this, nullptr, nullptr);
        ASSERT_NE(nullptr, obj);
        request.backType = BACK_TYPE_INCREMENTAL;
        request.fileSpec = fmNewFileSpec(vudtest::NqrPeer::kFsName, "", "");
        ASSERT_NE(nullptr, request.fileSpec);
        fmSetfsID(request.fileSpec, vudtest::NqrPeer::kFsId);
        request.entireFs = 1;
        request.queryScope = 1;
    }
    void TearDown() override {
        if (obj != nullptr) {
            baDeleteDirTree(obj);
            baDeleteBackupObj(obj);
        }
        fmDeleteFileSpec(request.fileSpec);
        if (session != nullptr)
            delete_SessionObject(session);
        delete options;
        server.stop();
        process.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static int callback(int code, void *, void *data) {
        auto *self = static_cast<ProducerReopen *>(data);
        std::lock_guard<std::mutex> g(self->m);
        self->codes.push_back(code);
        if (code == 81 && self->healOnReopen)
            self->server.peer.setMisbehaviour(kBackQry, vudpeer::Misbehaviour::None);
        return 140;
    }
    int count(int code) {
        std::lock_guard<std::mutex> g(m);
        return int(std::count(codes.begin(), codes.end(), code));
    }
    // FillDirTree of the directories, given at most a minute.
    int fill() {
        auto done = std::async(std::launch::async,
                               [this] { return FillDirTree(obj, FDT_LIST_DIRS, &request); });
        EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(60)));
        return done.get();
    }
    std::vector<int> queriesBySession() const {
        std::vector<int> out;
        for (const auto &v : server.peer.received())
            if (v.code == kBackQry)
                out.push_back(v.session);
        return out;
    }
    std::string dir;
    std::unique_ptr<vudtest::NqrClientProcess> process;
    vudtest::NqrPeer server;
    clientOptions *options = nullptr;
    Sess_o *session = nullptr;
    backupPrivObject_t *obj = nullptr;
    backupSpec request{};
    std::mutex m;
    std::vector<int> codes;
    bool healOnReopen = true;
};

TEST_F(ProducerReopen, ALostSessionIsReopenedAndThePassRepeated) {
    server.peer.setMisbehaviour(kBackQry, vudpeer::Misbehaviour::Abort);
    EXPECT_EQ(0, fill());
    EXPECT_EQ(1, count(72)) << "the reopen's start";
    EXPECT_EQ(1, count(81)) << "the session reopened";
    auto sessions = queriesBySession();
    ASSERT_EQ(2u, sessions.size());
    EXPECT_LT(sessions[0], sessions[1]) << "the pass is repeated on the new session";
    EXPECT_NE(nullptr, obj->dirTree);

    // Every query dropped: the reopens end, the failure stands.
    healOnReopen = false;
    server.peer.setMisbehaviour(kBackQry, vudpeer::Misbehaviour::Abort);
    const int reopensBefore = count(81);
    EXPECT_LT(fill(), -49);
    EXPECT_EQ(4, count(81) - reopensBefore);
}

// The query of a missing parent reopens through the producer's callback
// too and asks again on the new session.
TEST_F(ProducerReopen, TheMissingParentsQueryReopensALostSession) {
    std::filesystem::create_directories(dir + "/a");
    { std::ofstream(dir + "/a/f") << "x"; }
    ASSERT_EQ(0, tlInit(&obj->producer, 0, 0));
    tlSetSparseTree(&obj->producer, 1);
    fileSpec_t *f = fmNewFileSpec("/tmp", (dir.substr(4) + "/a").c_str(), "/f");
    ASSERT_NE(nullptr, f);
    fmSetfsID(f, vudtest::NqrPeer::kFsId);
    // The first session is gone before the query goes out.
    server.peer.setMisbehaviour(vc::Ping, vudpeer::Misbehaviour::Abort);
    EXPECT_GT(-49, cuPing(session));
    server.peer.setMisbehaviour(vc::Ping, vudpeer::Misbehaviour::None);
    auto done = std::async(std::launch::async, [&] {
        return tlSolveSparseTree(&obj->producer, session, nullptr, SPARSE_KIND_BACKUP, nullptr, f);
    });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(0, done.get());
    EXPECT_EQ(1, count(72));
    EXPECT_EQ(1, count(81));
    std::set<int> sessions;
    for (const auto &v : server.peer.received())
        if (v.code == kBackQry)
            sessions.insert(v.session);
    EXPECT_EQ(std::set<int>{2}, sessions) << "asked on the reopened session";
    fmDeleteFileSpec(f);
}

} // namespace
