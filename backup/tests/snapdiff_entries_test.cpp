// The entries of a snapshot difference backed up against the test peer: a
// base backup of a real tree, a base snapshot, changes (files created,
// changed, removed, a directory created, a directory tree removed), the
// difference of the snapshot stand-in as a real change database, and its
// processing by the request: exactly the created and changed objects are
// sent and exactly the deleted ones expired, nothing else.  Further cases
// drive the entry processing with databases made here: redundant entries
// below a tree handed over whole, names the filer could not represent, and
// the incremental decision for a changed object.
#include "backup/tests/txn_fixture.h"

#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "backup/backup_object.h"
#include "backup/backup_spec.h"
#include "backup/request_handler.h"
#include "backup/snapdiff_entries.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/tests/wire_items.h"
#include "snapshot/snap_diff.h"
#include "snapshot/tests/snapshot_test_support.h"
#include "taskstatus/snap_volume_list.h"
#include "testing/backup_run.h"
#include "testing/peer/peer_bytes.h"
#include "transforms/snapdiff_database.h"

using namespace txntest;

namespace {

int sh(const std::string &cmd) {
    return system(cmd.c_str());
}

constexpr uint32_t kBackIns = 0x8D, kBackInsEnhanced = 0xC6, kBackDel = 0x8C;

std::string textOf(const vudpeer::Bytes &b) {
    return std::string(b.begin(), b.end());
}

class SnapDiffPeer : public PeerTxnTest {
protected:
    void SetUp() override {
        PeerTxnTest::SetUp();
        using namespace wireitems;
        backup->txn().setPolicySet(
            {cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"), u32(2050, 1),
                  u32(2060, 99),
                  item(3000, cat({text(3010, "STANDARD"), u32(3020, 1),
                                  item(4000, cat({text(4010, "STANDARD"), u32(4020, 11),
                                                  u16(4070, 30), u8(4090, 4), u8(4100, 1),
                                                  text(4110, "BACKUPPOOL")}))}))})});
        ASSERT_NE(nullptr, session->policy);
        session->options = options;
        session->policy->psqPolicyObjectUpdate(session->policy, options);
        ASSERT_EQ(0, session->policy->psqSendQuery(session->policy, session, nullptr));
        tree = dir + "/vol1";
        ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    }
    void TearDown() override {
        if (session != nullptr)
            session->options = nullptr;
        unsetenv(SNAPPI_CONTROL_ENV);
        PeerTxnTest::TearDown();
    }

    // One request on the file space of the tree through the request
    // processing; its transactions sent to the peer.  The request's result.
    // The file specification of the request (the caller may point it at a
    // snapshot first).
    fileSpec_t *newSpec() {
        fileSpec_t *spec = fmNewFileSpec(tree.c_str(), "", "/*");
        fmSetfsID(spec, 7);
        spec->bIsFSCaseSensitive = 1;
        return spec;
    }
    int run(int32_t backType, SnapdiffDB *db, int olderSnapAsBase = 0,
            fileSpec_t *given = nullptr) {
        fifoObject *queue = newfifoObject();
        backupPrivObject_t *obj = baNewBackupObj(session, Calls::callback, &calls, nullptr, nullptr);
        EXPECT_NE(nullptr, obj);
        baSetTxnQ(obj, queue);
        fileSpec_t *spec = given != nullptr ? given : newSpec();
        backupSpec request = baInitDefaultSpec(spec, backType);
        request.subdirs = 1;
        request.snapDiffDb = db;
        request.olderSnapAsBase = olderSnapAsBase;
        int rc = baProcessRequest(obj, &request);
        EXPECT_EQ(nullptr, request.snapDiffDb) << "the database is the processing's";
        while (queue->fifoQreturnNumEntries(queue) > 0) {
            void *item = nullptr;
            if (queue->fifoQget(queue, &item) != 0)
                break;
            auto *t = static_cast<txnSpec_t *>(item);
            int sent = tlSend(consumer, t, nullptr);
            EXPECT_TRUE(sent == 0 || sent == 140) << sent;
            // The function's end, as a consumer would.
            tlPostProcessTxnSpec(consumer, t, 0, nullptr);
        }
        baDeleteBackupObj(obj);
        deletefifoObject(queue);
        fmDeleteFileSpec(spec);
        return rc;
    }

    // The names the committed transactions from index from on inserted and
    // expired, below the tree.
    struct Done {
        std::vector<std::string> sent, expired;
        std::map<std::string, size_t> verbs;
    };
    Done doneSince(size_t from) {
        Done d;
        std::vector<vudpeer::PeerTxnRecord> all = backup->transactions();
        for (size_t i = from; i < all.size(); ++i) {
            for (const vudpeer::ReceivedVerb &v : all[i].verbs) {
                if (v.code == kBackIns || v.code == kBackInsEnhanced) {
                    size_t va = v.code == kBackIns ? 43 : 79;
                    d.sent.push_back(textOf(vudpeer::bytes::varField(v.bytes, 9, va)) +
                                     textOf(vudpeer::bytes::varField(v.bytes, 13, va)));
                } else if (v.code == kBackDel) {
                    d.expired.push_back(textOf(vudpeer::bytes::varField(v.bytes, 9, 21)) +
                                        textOf(vudpeer::bytes::varField(v.bytes, 13, 21)));
                }
            }
        }
        return d;
    }

    std::string tree;
};

std::set<std::string> asSet(const std::vector<std::string> &v) {
    return std::set<std::string>(v.begin(), v.end());
}

// A driver with the control record of the filer volume.
struct Driver {
    ZolPISnapshot snap;
    snapDiffRequest r{};
    Driver(const std::string &fs) : fsName(fs) {
        JyxcgLinkedList found(ZolPISnapshot::cleanUpPluginInfo);
        EXPECT_EQ(0, snap.queryForPIType(PI_TYPE_SNAPSHOT, nullptr, &found));
        EXPECT_EQ(0, snap.setPIType(static_cast<pluginInfo *>(found.GetData(found.GetItemAt(0))),
                                    nullptr, nullptr));
        zimSnapVolumeList_t v{};
        v.srcVolume = const_cast<char *>("vol1");
        zimSnapshotOptions_t o{};
        unsigned handle = 0;
        EXPECT_EQ(0, snap.initializeSnapshot(&v, &o, &handle));
        r.fsName = fsName.c_str();
        r.filer = "filer1";
        r.filerVolume = "vol1";
        r.userId = "admin";
        r.password = "s3cret";
        r.backType = BACK_TYPE_SNAPDIFF;
    }
    std::string fsName;
};

TEST_F(SnapDiffPeer, TheDifferenceBacksUpWhatWasCreatedOrChangedAndExpiresWhatWasDeleted) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    const std::string &t = tree;
    ASSERT_EQ(0, sh("cd '" + t + "' && mkdir -p keep/deep gone/sub same && "
                    "for f in keep/changed keep/moded keep/deep/kept gone/x gone/sub/y same/kept "
                    "removed; do echo \"$f\" >\"$f\"; done && "
                    "touch -d '2020-01-02 03:04:05' keep/changed keep/moded keep/deep/kept gone/x "
                    "gone/sub/y same/kept removed keep/deep gone/sub keep gone same"));
    // The base backup: everything below the file space.
    ASSERT_EQ(0, run(BACK_TYPE_SELECTIVE, nullptr));
    Done base = doneSince(0);
    EXPECT_EQ(12u, base.sent.size());
    EXPECT_TRUE(base.expired.empty());
    EXPECT_TRUE(calls.of(TXN_CB_FAILED).empty());

    // The filer's base snapshot of the tree as backed up.
    {
        std::ofstream control(dir + "/filer.control");
        control << "filer filer1 8 1 0 1\nvolume vol1 " << t << "\n";
    }
    setenv(SNAPPI_CONTROL_ENV, (dir + "/filer.control").c_str(), 1);
    Driver first(t);
    ASSERT_EQ(0, baPerformSnapDiff(&first.snap, &first.r));
    ASSERT_EQ(SNAPDIFF_CREATE_BASE, first.r.action);

    ASSERT_EQ(0, sh("cd '" + t + "' && echo longer-content >keep/changed && chmod 600 keep/moded && "
                    "rm -r gone removed && echo new >created && mkdir newdir && "
                    "echo n >newdir/inside"));
    Driver second(t);
    strcpy(second.r.baseName, first.r.baseName);
    second.r.fsInfoBits = 0x1 | 0x2;
    second.r.stagingDir = dir.c_str();
    // The request reads through the new snapshot.
    fileSpec_t *spec = newSpec();
    second.r.fileSpec = spec;
    ASSERT_EQ(0, baPerformSnapDiff(&second.snap, &second.r));
    ASSERT_EQ(SNAPDIFF_PERFORM, second.r.action);
    ASSERT_NE(nullptr, second.r.snapDiffDb);
    EXPECT_EQ(t + "/.snapshot/" + second.r.baseName, std::string(fmGetVolNameAlias(spec)));
    // Changed after the snapshot: the backup takes the frozen content.
    ASSERT_EQ(0, sh("cd '" + t + "' && echo changed-after-the-snapshot >created"));

    size_t from = backup->transactions().size();
    const size_t failedBefore = calls.of(TXN_CB_FAILED).size();
    ASSERT_EQ(0, run(BACK_TYPE_SNAPDIFF, second.r.snapDiffDb, 0, spec));
    Done diff = doneSince(from);
    EXPECT_EQ(asSet({"/created", "/newdir", "/newdir/inside", "/keep/changed", "/keep/moded"}),
              asSet(diff.sent));
    EXPECT_EQ(5u, diff.sent.size()) << "each object once";
    // The deleted tree's objects below it before the directory itself.
    EXPECT_EQ((std::vector<std::string>{"/gone/x", "/gone/sub/y", "/gone/sub", "/gone", "/removed"}),
              diff.expired);
    EXPECT_EQ(failedBefore, calls.of(TXN_CB_FAILED).size());
    // Nothing else reached the server: inserts and expiries only, in
    // committed transactions.
    std::vector<vudpeer::PeerTxnRecord> all = backup->transactions();
    for (size_t i = from; i < all.size(); ++i) {
        EXPECT_EQ(1, all[i].clientVote) << "transaction " << i;
        for (const vudpeer::ReceivedVerb &v : all[i].verbs)
            EXPECT_TRUE(v.code == kBackIns || v.code == kBackInsEnhanced || v.code == kBackDel ||
                        v.code == 0x07 || v.code == 0x100)
                << std::hex << v.code;
    }
    bool seen = false;
    for (const vudpeer::PeerObject &o : backup->store().all())
        if (o.hl + o.ll == "/created") {
            vudpeer::Bytes data = backup->store().data(o.id);
            std::string stored(data.begin(), data.end());
            EXPECT_NE(std::string::npos, stored.find("new\n"));
            EXPECT_EQ(std::string::npos, stored.find("changed-after"));
            seen = true;
        }
    EXPECT_TRUE(seen);
    // The database went with the processing.
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/.ZimSnapdiffChangeLogs"));
}

// A change database made here (the processing owns and frees it).
SnapdiffDB *newDb(const std::string &dir) {
    auto *db = new SnapdiffDB(SNAPDIFF_VOLUME_SIZE, SNAPDIFF_RECORD_LEN);
    EXPECT_EQ(0, db->SnapdiffDBInit("vol1", "base", "diff", "/", 256, dir.c_str(), 0));
    return db;
}

void add(SnapdiffDB *db, const char *key, snapChangeType_t change, uint8_t objType,
         int check7Bit = 0) {
    std::string k = key;
    EXPECT_EQ(0, db->SnapdiffDBAddEntry(k.data(), change, objType, 1, '/', 0, 1, check7Bit));
}

// Entries below a tree handed over whole are not looked at again; a
// sibling whose name only extends the tree's name is its own entry; a
// name the filer could not represent is reported failed with 104, a key
// that leaves the file space with 109.
TEST_F(SnapDiffPeer, RedundantEntriesAndUnrepresentableNames) {
    ASSERT_EQ(0, sh("cd '" + tree + "' && mkdir -p new/sub && echo 1 >new/a && echo 2 >new/sub/b && "
                    "echo 3 >newer && printf x >\"$(printf 'caf\\351')\""));
    SnapdiffDB *db = newDb(dir);
    add(db, "/new", snapCreate, SNAPDIFF_OBJ_DIR);
    add(db, "/new/a", snapCreate, SNAPDIFF_OBJ_FILE);
    add(db, "/new/sub", snapCreate, SNAPDIFF_OBJ_DIR);
    add(db, "/new/sub/b", snapCreate, SNAPDIFF_OBJ_FILE);
    add(db, "/newer", snapCreate, SNAPDIFF_OBJ_FILE);
    add(db, "/caf\xe9", snapCreate, SNAPDIFF_OBJ_FILE, 1);
    add(db, "/../outside", snapCreate, SNAPDIFF_OBJ_FILE);
    add(db, "/new/./a", snapModify, SNAPDIFF_OBJ_FILE);
    ASSERT_EQ(0, sh("echo secret >'" + dir + "/outside'"));
    ASSERT_EQ(0, run(BACK_TYPE_SNAPDIFF, db));
    Done d = doneSince(0);
    // The tree once (the directory itself and everything below it), the
    // sibling on its own.
    EXPECT_EQ(asSet({"/new", "/new/a", "/new/sub", "/new/sub/b", "/newer"}), asSet(d.sent));
    EXPECT_EQ(5u, d.sent.size());
    std::map<std::string, int> failed;
    for (const Calls::Call &f : calls.of(TXN_CB_FAILED))
        failed[f.name.substr(tree.size())] = f.rc;
    EXPECT_EQ((std::map<std::string, int>{{"/../outside", 109}, {"/caf\xe9", 104}, {"/new/./a", 109}}),
              failed);
}

// With an older snapshot as the base a changed object is decided against
// the server's version: a mode change only updates its attributes, an
// unchanged object sends nothing, an object the server lacks is not sent.
TEST_F(SnapDiffPeer, AnOlderBaseDecidesChangedObjectsIncrementally) {
    ASSERT_EQ(0, sh("cd '" + tree + "' && echo 1 >moded && echo 2 >same && "
                    "touch -d '2020-01-02 03:04:05' moded same"));
    ASSERT_EQ(0, run(BACK_TYPE_SELECTIVE, nullptr));
    ASSERT_EQ(2u, doneSince(0).sent.size());
    ASSERT_EQ(0, sh("cd '" + tree + "' && chmod 600 moded && echo 3 >unknown"));
    size_t from = backup->transactions().size();
    SnapdiffDB *db = newDb(dir);
    for (const char *k : {"/moded", "/same", "/unknown"})
        add(db, k, snapModify, SNAPDIFF_OBJ_FILE);
    std::map<std::string, size_t> before;
    for (const std::string &c : backup->callNames())
        before[c]++;
    ASSERT_EQ(0, run(BACK_TYPE_SNAPDIFF, db, 1));
    std::map<std::string, size_t> after;
    for (const std::string &c : backup->callNames())
        after[c]++;
    EXPECT_EQ(before["BackIns"], after["BackIns"]) << "nothing sent in full";
    EXPECT_EQ(before["BackUpd"] + 1, after["BackUpd"]) << "the mode change";
    EXPECT_TRUE(doneSince(from).expired.empty());
    EXPECT_TRUE(calls.of(TXN_CB_FAILED).empty());
}

// A request whose preparation fails never walks its change database; the
// request's end still closes and deletes it.
TEST(SnapDiffRequest, ADatabaseThatIsNeverWalkedGoesWithTheRequest) {
    char tmpl[] = "/tmp/vud-sdreq-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    struct Remove {
        std::string dir;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove{dir};
    auto process = std::make_unique<vudtest::NqrClientProcess>();
    vudtest::NqrPeer server;
    ASSERT_TRUE(server.start(dir, 8));
    clientOptions *options = server.newOptions(2);
    Sess_o *main = vudtest::backupMainSession(server, options);
    ASSERT_NE(nullptr, main);

    auto *db = new SnapdiffDB(SNAPDIFF_VOLUME_SIZE, SNAPDIFF_RECORD_LEN);
    ASSERT_EQ(0, db->SnapdiffDBInit("vol1", "base", "diff", "/", 256, dir.c_str(), 0));
    std::string entry = "/a";
    ASSERT_EQ(0, db->SnapdiffDBAddEntry(entry.data(), snapCreate, SNAPDIFF_OBJ_FILE, 1, '/', 0, 1, 0));
    const std::string dbDir = dir + "/.ZimSnapdiffChangeLogs";
    ASSERT_FALSE(std::filesystem::is_empty(dbDir));

    int finished = 0;
    auto *controller = new ZolBackupController;
    ASSERT_EQ(0, controller->bacInit(vudtest::NqrClientProcess::threadManager(), &finished, main,
                                     main, 0, 2, 1, 0));
    // No file-space tables and no registered file space: refused before
    // the processing.
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", "/*");
    backupSpec request = baInitDefaultSpec(spec, BACK_TYPE_SNAPDIFF);
    request.snapDiffDb = db;
    EXPECT_EQ(0, controller->bacRequestHandler(main, &request));
    controller->bacBoolRequest(BAC_SET_ALL_REQUESTS_IN);
    controller->bacWaitTillComplete(0);
    delete controller;
    EXPECT_EQ(1, finished);
    EXPECT_TRUE(std::filesystem::is_empty(dbDir)) << "the database file is gone";
    // The refusal's message id moved to the caller's request, which owns it.
    EXPECT_STREQ("SnapDiff_Not_Supported", request.errMsgId);
    VUD_FREE(request.errMsgId);
    delete_SessionObject(main);
    delete options;
    server.stop();
}

} // namespace
