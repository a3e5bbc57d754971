// The backup of stubs on the real kernel: a managed ext4 under the DMAPI
// broker (hsm/migration/tests/migrate_e2e_fixture.h), files migrated and
// premigrated by the built vudmigrate to the test peer, and an incremental
// walk, or a selective backup, an archive, an incremental by date and their
// file lists, whose objects go through the migrated-file gate with the real
// DMAPI state and the peer's migrated copies.  No stub may be read: no
// retrieve reaches the peer and every stub keeps its blocks and its state.
#include "hsm/migration/tests/migrate_e2e_fixture.h"

#include <fstream>
#include <functional>
#include <tuple>
#include <map>

#include "backup/incremental.h"
#include "backup/migrated.h"
#include "fileio/file_spec.h"
#include "fileio/obj_query.h"
#include "hsm/dmapi/mig_record.h"
#include "backup/backup_spec.h"
#include "backup/txn_consumer.h"
#include "backup/txn_producer.h"
#include "backup/object_list.h"
#include "backup/tests/object_names.h"
#include "backup/request_handler.h"
#include "backup/snapdiff_entries.h"
#include "backup/txn_spec.h"
#include "fileio/back_operand.h"
#include "fileio/corr_table.h"
#include "foundation/fifo.h"
#include "fileio/obj_enum.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/policy.h"
#include "options/tests/wire_items.h"
#include "restore/nqr_restore.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "testing/peer/peer_inventory.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/peer/peer_nqr.h"
#include "session/session_state.h"
#include "snapshot/snap_diff.h"
#include "transforms/snapdiff_database.h"

namespace {

// The peer's migrated copies, asked over the node's verb session.
class PeerCopies : public bmServer {
public:
    explicit PeerCopies(Sess_o *s) : session(s) {}
    int migratedCopy(const s_midExtObjId &id, std::string *alias, Attrib *attrib,
                     ServerAttrib *serverAttrib) override {
        char name[1026] = {};
        uint32_t fsId = 0;
        int rc = hlQryOneMigrObj(session, id.bytes, 1, &fsId, name, attrib, serverAttrib);
        *alias = name;
        return rc;
    }
    Sess_o *session;
};

// Every object of the walk through the gate, as the producer would.
class Gate : public incrSink {
public:
    int sendObject(const std::string &path, const Attrib &local, const Attrib *) override {
        std::string rel = path.substr(mnt.size());
        size_t cut = rel.find_last_of('/');
        fileSpec_t *spec = fmNewFileSpec(mnt.c_str(), rel.substr(0, cut).c_str(), rel.substr(cut).c_str());
        Attrib a = local;
        int rc = procBackMigr(ctx, spec, &a, 0, 0);
        fmDeleteFileSpec(spec);
        answers[rel] = rc;
        states[rel] = (a.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
        return 0;
    }
    int queueObject(int, const std::string &, const Attrib &, uint64_t) override { return 0; }
    int updateAttribs(const std::string &, const Attrib &, const Attrib &) override { return 0; }
    int rebind(const std::string &, const Attrib &, uint32_t) override { return 0; }
    void failed(const std::string &path, int rc, int) override { failures[path] = rc; }

    std::string mnt;
    bmContext *ctx = nullptr;
    std::map<std::string, int> answers;
    std::map<std::string, unsigned> states;
    std::map<std::string, int> failures;
};

class Recorder : public bmQueue {
public:
    int backObj(int kind, const Attrib &, fileSpec_t *spec) override { return log(kind, spec); }
    int migrObj(int kind, int, const Attrib &, fileSpec_t *spec) override { return log(kind, spec); }
    int backUpdAttr(int kind, const Attrib &, int, fileSpec_t *spec) override { return log(kind, spec); }
    int archFile(int kind, const Attrib &, const char *, fileSpec_t *spec) override {
        return log(kind, spec);
    }
    int flush() override { return 0; }
    void failed(fileSpec_t *spec, int rc) override {
        calls.push_back("failed " + std::string(fmGetFullName(spec)) + " " + std::to_string(rc));
    }
    int log(int kind, fileSpec_t *spec) {
        calls.push_back(std::to_string(kind) + " " + fmGetFullName(spec));
        return 0;
    }
    std::vector<std::string> calls;
};

// The restore callback: counts the objects reported restored (code 3) and
// lets everything go on.
int countRestored(int code, rCallBackData *, void *userData, int, uint64_t, double, int) {
    if (code == 3)
        ++*static_cast<int *>(userData);
    return 140;
}

class BackupOfStubs : public migratee2e::MigrateE2E {
protected:
    struct MixedTree {
        std::map<std::string, std::string> original; // by name below data
        std::vector<std::string> stubs;              // full paths
        std::map<std::string, uint64_t> stubBlocks;  // by full path
        std::vector<std::string> others = {"/data/p", "/data/r", "/data/sub/r2"};
    } tree;
    // Below /data, in tree: four stubs (m0, m1, m2, sub/s0, of size bytes),
    // a premigrated file p and the resident r and sub/r2, their bytes by
    // name below /data; the stubs' paths and blocks.  Then the recall daemon
    // runs, ready to answer any read of a stub.
    void mixedTree(unsigned seed, size_t size) {
        auto &[original, stubs, stubBlocks, others] = tree;
        ASSERT_EQ(0, mkdir((node.mnt + "/data/sub").c_str(), 0755));
        for (const char *name : {"m0", "m1", "m2", "sub/s0"}) {
            original[name] = file(name, size, seed++);
            stubs.push_back(node.mnt + "/data/" + name);
        }
        original["p"] = file("p", size, seed++);
        original["r"] = file("r", size / 2, seed++);
        original["sub/r2"] = file("sub/r2", size / 4, seed++);
        std::string out;
        ASSERT_EQ(0, node.runCommand("vudmigrate", stubs, &out)) << out;
        ASSERT_EQ(0, node.runCommand("vudmigrate", {"-Premigrate", node.mnt + "/data/p"}, &out)) << out;
        ASSERT_EQ(0, std::system("mkdir -p /opt/velmar/zim/client/hsm/bin && "
                                 "touch /opt/velmar/zim/client/hsm/bin/vudrecalld"));
        for (const std::string &s : stubs) {
            ASSERT_EQ(DMI_MIG_MIGRATED, node.state(s)) << s;
            stubBlocks[s] = blocks(s);
            EXPECT_LT(stubBlocks[s] * 512, size) << "a stub holds no data";
        }
        ASSERT_EQ(DMI_MIG_PREMIGRATED, node.state(node.mnt + "/data/p"));
        ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    }
};

// A no-query restore of every backup version below /data of the file
// space into dir (the path kept as preservePath says); the number of
// objects reported restored.
int restoreInto(vudtest::MigrateNode &node, uint32_t fsId, const std::string &dir,
                int preservePath = PRESERVE_PARTIAL) {
    auto nqr = vudpeer::installNqrHandlers(node.peer, node.store);
    nqr->setFileSpaceName(fsId, node.mnt);
    int restoredCount = 0;
    EXPECT_EQ(0, mkdir(dir.c_str(), 0700));
    RestorePrivObject_t *rObj = new_RestoreObj(node.session, RP_TYPE_BACKUP, countRestored, &restoredCount);
    EXPECT_NE(nullptr, rObj);
    if (rObj == nullptr)
        return 0;
    ZolRestoreGlobalData global;
    global.replaceMode = REST_REPLACE_ALL;
    global.overwriteMode = REST_OVERWRITE_FORCE;
    rmSetRestGlobalData(rObj, &global);
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    fileSpec_t *from = fmNewFileSpec(node.mnt.c_str(), "/data", "/*");
    fileSpec_t *into = fmNewFileSpec("", dir.c_str(), "");
    fmSetfsID(from, fsId);
    EXPECT_EQ(0, rmSetFilespecs(spec, from, into));
    fmDeleteFileSpec(from);
    fmDeleteFileSpec(into);
    spec->noQryRestore = 1;
    spec->subdirs = 1;
    spec->preservePath = preservePath;
    EXPECT_EQ(0, nqrNoQryRestore(rObj, spec));
    rmDestroyRestSpec(spec);
    delete_RestoreSpec(spec);
    rmSetRestGlobalData(rObj, nullptr);
    delete_RestoreObj(rObj);
    return restoredCount;
}

TEST_F(BackupOfStubs, AnIncrementalRecordsEveryStubAndRecallsNone) {
    E2E_OUTER_AS("BackupOfStubs", "AnIncrementalRecordsEveryStubAndRecallsNone");
    const size_t kSize = 1 << 20;
    std::vector<std::string> stubs;
    for (int i = 0; i < 3; ++i) {
        file("m" + std::to_string(i), kSize, 40 + i);
        stubs.push_back(node.mnt + "/data/m" + std::to_string(i));
    }
    file("p", kSize, 50);
    file("r", kSize, 51);
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", stubs, &out)) << out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {"-Premigrate", node.mnt + "/data/p"}, &out)) << out;
    std::map<std::string, uint64_t> stubBlocks;
    for (const std::string &s : stubs) {
        ASSERT_EQ(DMI_MIG_MIGRATED, node.state(s)) << s;
        stubBlocks[s] = blocks(s);
        EXPECT_LT(stubBlocks[s] * 512, kSize) << "a stub holds no data";
    }
    ASSERT_EQ(DMI_MIG_PREMIGRATED, node.state(node.mnt + "/data/p"));
    size_t retrievesBefore = node.received(vc::MigrRtrv).size();

    // Space management counts as installed where its recall daemon is (the
    // inner run has an /opt of its own).
    ASSERT_EQ(0, std::system("mkdir -p /opt/velmar/zim/client/hsm/bin && "
                             "touch /opt/velmar/zim/client/hsm/bin/vudrecalld"));
    bmDmapiFileState dmapi;
    PeerCopies copies(node.session);
    Recorder queue;
    BackMigrList *list = nullptr;
    bmContext ctx;
    ctx.state = &dmapi;
    ctx.server = &copies;
    ctx.queue = &queue;
    ctx.list = &list;
    ctx.sid = node.sid;
    ctx.fsName = node.mnt.c_str();
    ctx.encrypted = [](const char *) { return false; };

    struct Inventory : incrInventory {
        int directories(const std::string &, std::vector<incrServerObject> *) override { return 0; }
        int files(const std::string &, const std::string &, std::vector<incrServerObject> *) override {
            return 0;
        }
    } empty;
    baCopyGroup cg{};
    cg.bacopyMode = INCR_MODE_MODIFIED;
    S_mclass mc{};
    mc.baCG = &cg;
    mc.mcNum = 2;

    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip ? "SKIPMIGRATED" : "default");
        ctx.skipMigrated = skip;
        Gate gate;
        gate.mnt = node.mnt;
        gate.ctx = &ctx;
        incrRequest req;
        req.top = node.mnt + "/data";
        req.policy.boundClass = &mc;
        req.inventory = &empty;
        req.sink = &gate;
        dateLocal(&req.serverDate);
        ASSERT_EQ(0, baIncrementalWalk(req));
        EXPECT_TRUE(gate.failures.empty());
        for (int i = 0; i < 3; ++i) {
            std::string rel = "/data/m" + std::to_string(i);
            EXPECT_EQ(skip ? BM_RC_SKIPPED : BM_RC_RECORDED, gate.answers[rel]) << rel;
            EXPECT_EQ(2u, gate.states[rel]) << rel;
        }
        EXPECT_EQ(0, gate.answers["/data/p"]) << "a premigrated file is backed up normally";
        EXPECT_EQ(1u, gate.states["/data/p"]);
        EXPECT_EQ(0, gate.answers["/data/r"]) << "a resident file is backed up normally";
        EXPECT_EQ(0u, gate.states["/data/r"]);
    }

    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3u, list->count);
    ASSERT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 1));
    std::vector<std::string> expected;
    for (const std::string &s : stubs)
        expected.push_back("23 " + s);
    std::vector<std::string> got = queue.calls;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(expected, got) << "each stub is queued as a backup from the server's copy";

    // Nothing was recalled.
    EXPECT_EQ(retrievesBefore, node.received(vc::MigrRtrv).size()) << "a retrieve reached the peer";
    for (const std::string &s : stubs) {
        EXPECT_EQ(DMI_MIG_MIGRATED, node.state(s)) << s;
        EXPECT_EQ(stubBlocks[s], blocks(s)) << s;
    }
}


int countFailures(int code, void *, void *data) {
    if (code == 66)
        ++*static_cast<int *>(data);
    return 140;
}

// The whole road on the real transaction layer: the walk, the producer, the
// migrated-file pass and the consumer's sends to the peer, which makes each
// stub's backup version from its migrated copy.  Every backup version holds
// its file's original bytes, and no stub was read.
TEST_F(BackupOfStubs, StubsAreBackedUpFromTheirCopiesThroughTheProducer) {
    E2E_OUTER_AS("BackupOfStubs", "StubsAreBackedUpFromTheirCopiesThroughTheProducer");
    const size_t kSize = 1 << 20;
    std::map<std::string, std::string> original;
    std::vector<std::string> stubs;
    for (int i = 0; i < 3; ++i) {
        std::string name = "m" + std::to_string(i);
        original[name] = file(name, kSize, 60 + i);
        stubs.push_back(node.mnt + "/data/" + name);
    }
    original["p"] = file("p", kSize, 70);
    original["r"] = file("r", kSize / 2, 71);
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", stubs, &out)) << out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", {"-Premigrate", node.mnt + "/data/p"}, &out)) << out;
    ASSERT_EQ(0, std::system("mkdir -p /opt/velmar/zim/client/hsm/bin && "
                             "touch /opt/velmar/zim/client/hsm/bin/vudrecalld"));
    std::map<std::string, uint64_t> stubBlocks;
    for (const std::string &s : stubs)
        stubBlocks[s] = blocks(s);
    size_t retrievesBefore = node.received(vc::MigrRtrv).size();
    auto copies = vudpeer::installBackupFromCopies(node.peer, node.store);

    // This client backs up to the server that holds the migrated copies.
    auto *opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    clientOptions *saved = optionsP;
    optionsP = opts;
    snprintf(opts->servername, sizeof opts->servername, "%s", "SRV1");
    snprintf(opts->migrateserver, sizeof opts->migrateserver, "%s", "SRV1");

    int failures = 0;
    fifoObject *queue = newfifoObject();
    txnProducerObject_t *p = tlNewProducerTxn(node.session, countFailures, 0, &failures);
    ASSERT_NE(nullptr, p);
    tlInitialzeEx(p, 1ull << 40, 64, 4);
    tlSetTxnQ(p, queue);
    tlSetTxnType(p, TXN_TYPE_INCR);
    ASSERT_EQ(0, tlInit(p, 0, 0));
    txnConsumerObject_t *consumer =
        tlNewConsumerTxn(node.session, countFailures, &failures, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, consumer);

    baCopyGroup cg{};
    cg.bacgNum = 1;
    cg.bacopyMode = INCR_MODE_MODIFIED;
    cg.bacopySer = 4;
    std::string pool = "BACKUPPOOL";
    cg.badestName = pool.data();
    S_mclass mc{};
    mc.baCG = &cg;
    mc.mcNum = 2;

    bmDmapiFileState dmapi;
    PeerCopies server(node.session);
    BackMigrList *list = nullptr;
    backupSpec request{};
    bmProducerQueue migrQueue(p, &request, countFailures, &failures);
    bmContext ctx;
    ctx.state = &dmapi;
    ctx.server = &server;
    ctx.queue = &migrQueue;
    ctx.list = &list;
    ctx.sid = node.sid;
    ctx.fsName = node.mnt.c_str();
    ctx.encrypted = [](const char *) { return false; };
    incrProducerSink sink(p, &request, node.mnt, 7, &ctx, countFailures, &failures);
    struct Inventory : incrInventory {
        int directories(const std::string &, std::vector<incrServerObject> *) override { return 0; }
        int files(const std::string &, const std::string &, std::vector<incrServerObject> *) override {
            return 0;
        }
    } empty;
    incrRequest req;
    req.top = node.mnt + "/data";
    req.policy.boundClass = &mc;
    req.inventory = &empty;
    req.sink = &sink;
    dateLocal(&req.serverDate);
    ASSERT_EQ(0, baIncrementalWalk(req));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3u, list->count) << "each stub recorded";
    ASSERT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 1));
    ASSERT_EQ(0, tlEnd(p));
    while (queue->fifoQreturnNumEntries(queue) > 0) {
        void *item = nullptr;
        if (queue->fifoQget(queue, &item) != 0)
            break;
        auto *t = static_cast<txnSpec_t *>(item);
        int rc = tlSend(consumer, t, nullptr);
        EXPECT_TRUE(rc == 0 || rc == 140) << rc;
        tlFreeTxnSpec(t);
    }
    tlDeleteConsumerTxn(consumer);
    tlDeleteProducerTxn(p);
    deletefifoObject(queue);
    optionsP = saved;
    delete opts;

    EXPECT_EQ(0, failures);
    EXPECT_EQ(3u, node.received(0x8E).size()) << "one backup from the copy per stub";
    EXPECT_EQ(3, copies->made.load());
    EXPECT_EQ(0, copies->missed.load());
    EXPECT_EQ(retrievesBefore, node.received(vc::MigrRtrv).size()) << "a retrieve reached the peer";
    for (const std::string &s : stubs) {
        EXPECT_EQ(DMI_MIG_MIGRATED, node.state(s)) << s;
        EXPECT_EQ(stubBlocks[s], blocks(s)) << s << " was recalled";
    }
    // The backup versions through the restore engine: a no-query restore of
    // the directory into another one gives every file's original bytes, and
    // no stub is recalled for it.
    {
        uint32_t fsId = 0;
        for (const vudpeer::PeerObject &o : node.store->all())
            if (o.kind == 'B' && o.hl == "/data/")
                fsId = o.fsID;
        ASSERT_NE(0u, fsId);
        const std::string engineDir = base + "/engine";
        EXPECT_EQ(int(original.size()), restoreInto(node, fsId, engineDir, PRESERVE_NONE))
            << "each file reported restored";
        EXPECT_EQ(retrievesBefore, node.received(vc::MigrRtrv).size())
            << "the restore recalled at the peer";
        for (const std::string &s : stubs) {
            EXPECT_EQ(DMI_MIG_MIGRATED, node.state(s)) << s;
            EXPECT_EQ(stubBlocks[s], blocks(s)) << s << " was recalled";
        }
        const std::string sources = base + "/sources";
        ASSERT_EQ(0, mkdir(sources.c_str(), 0700));
        for (const auto &[name, data] : original) {
            SCOPED_TRACE(name);
            std::ofstream(sources + "/" + name, std::ios::binary)
                .write(data.data(), std::streamsize(data.size()));
            const std::string cmd = "md5sum < '" + sources + "/" + name + "'; md5sum < '" +
                                    engineDir + "/" + name + "'";
            FILE *f = popen(cmd.c_str(), "r");
            ASSERT_NE(nullptr, f);
            char want[128] = {}, got[128] = {};
            ASSERT_NE(nullptr, fgets(want, sizeof want, f));
            const bool restored = fgets(got, sizeof got, f) != nullptr;
            pclose(f);
            EXPECT_TRUE(restored) << "not restored";
            EXPECT_STREQ(want, got) << "md5 of the file the restore engine wrote";
        }
    }

    // Every file's backup version, restored into another directory, gives
    // its original bytes.
    std::string restoreDir = base + "/restored";
    ASSERT_EQ(0, mkdir(restoreDir.c_str(), 0700));
    std::map<std::string, std::string> restored;
    for (const vudpeer::PeerObject &o : node.store->all()) {
        // The server's names: the path with its delimiter, then the name.
        if (o.kind != 'B' || o.hl != "/data/")
            continue;
        vudpeer::Bytes d = sendtest::fileDataOf(node.store->data(o.id), 11);
        std::string name = o.ll;
        std::ofstream(restoreDir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(d.data()), std::streamsize(d.size()));
        restored[name] = std::string(d.begin(), d.end());
    }
    ASSERT_EQ(original.size(), restored.size());
    for (const auto &[name, data] : original) {
        SCOPED_TRACE(name);
        FILE *f = popen(("md5sum '" + node.mnt + "/data/" + name + "' '" + restoreDir + "/" + name +
                         "' | cut -d' ' -f1 | uniq | wc -l")
                            .c_str(),
                        "r");
        ASSERT_NE(nullptr, f);
        char line[64] = {};
        ASSERT_NE(nullptr, fgets(line, sizeof line, f));
        pclose(f);
        EXPECT_STREQ("1\n", line) << "md5 of the restored copy differs (reading the stub may recall it)";
        EXPECT_EQ(data.size(), restored[name].size());
        EXPECT_TRUE(data == restored[name]);
    }
}

} // namespace

namespace {

// With another migration server than the one the backup goes to (MIGRATESERVER
// differs from SERVERNAME) the backup server holds no copy it could make the
// backup version from: every stub is still recorded (814, without a restore
// order) and queued as kind 23, and the object sender backs it up with a full
// insert and its data, which reads the stub.  The read is answered by a
// recall, so each backup version holds its file's true bytes and each stub
// was recalled exactly once.
TEST_F(BackupOfStubs, WithAnotherMigrationServerStubsAreReadThroughARecall) {
    E2E_OUTER_AS("BackupOfStubs", "WithAnotherMigrationServerStubsAreReadThroughARecall");
    const size_t kSize = 1 << 20;
    std::map<std::string, std::string> original;
    std::vector<std::string> stubs;
    for (int i = 0; i < 3; ++i) {
        std::string name = "m" + std::to_string(i);
        original[name] = file(name, kSize, 80 + i);
        stubs.push_back(node.mnt + "/data/" + name);
    }
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", stubs, &out)) << out;
    ASSERT_EQ(0, std::system("mkdir -p /opt/velmar/zim/client/hsm/bin && "
                             "touch /opt/velmar/zim/client/hsm/bin/vudrecalld"));
    for (const std::string &s : stubs) {
        ASSERT_EQ(DMI_MIG_MIGRATED, node.state(s)) << s;
        EXPECT_LT(blocks(s) * 512, kSize) << "a stub holds no data";
    }
    // The recall daemon answers the reads of stubs.
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    size_t retrievesBefore = node.received(vc::MigrRtrv).size();
    size_t fromCopiesBefore = node.received(0x8E).size();
    auto copies = vudpeer::installBackupFromCopies(node.peer, node.store);

    auto *opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    clientOptions *saved = optionsP;
    optionsP = opts;
    snprintf(opts->servername, sizeof opts->servername, "%s", "SRV2");
    snprintf(opts->migrateserver, sizeof opts->migrateserver, "%s", "SRV1");

    int failures = 0;
    fifoObject *queue = newfifoObject();
    txnProducerObject_t *p = tlNewProducerTxn(node.session, countFailures, 0, &failures);
    ASSERT_NE(nullptr, p);
    tlInitialzeEx(p, 1ull << 40, 64, 4);
    tlSetTxnQ(p, queue);
    tlSetTxnType(p, TXN_TYPE_INCR);
    ASSERT_EQ(0, tlInit(p, 0, 0));
    txnConsumerObject_t *consumer =
        tlNewConsumerTxn(node.session, countFailures, &failures, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, consumer);

    baCopyGroup cg{};
    cg.bacgNum = 1;
    cg.bacopyMode = INCR_MODE_MODIFIED;
    cg.bacopySer = 4;
    std::string pool = "BACKUPPOOL";
    cg.badestName = pool.data();
    S_mclass mc{};
    mc.baCG = &cg;
    mc.mcNum = 2;

    bmDmapiFileState dmapi;
    PeerCopies server(node.session);
    BackMigrList *list = nullptr;
    backupSpec request{};
    bmProducerQueue migrQueue(p, &request, countFailures, &failures);
    bmContext ctx;
    bmContextFromOptions(&ctx);
    EXPECT_EQ(0, ctx.sameServer);
    ctx.state = &dmapi;
    ctx.server = &server;
    ctx.queue = &migrQueue;
    ctx.list = &list;
    ctx.sid = node.sid;
    ctx.fsName = node.mnt.c_str();
    ctx.encrypted = [](const char *) { return false; };
    incrProducerSink sink(p, &request, node.mnt, 7, &ctx, countFailures, &failures);
    struct Inventory : incrInventory {
        int directories(const std::string &, std::vector<incrServerObject> *) override { return 0; }
        int files(const std::string &, const std::string &, std::vector<incrServerObject> *) override {
            return 0;
        }
    } empty;
    incrRequest req;
    req.top = node.mnt + "/data";
    req.policy.boundClass = &mc;
    req.inventory = &empty;
    req.sink = &sink;
    dateLocal(&req.serverDate);
    ASSERT_EQ(0, baIncrementalWalk(req));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3u, list->count) << "each stub recorded";
    for (uint32_t i = 0; i < list->count; ++i)
        for (uint32_t w : list->entries[i]->restoreOrder)
            EXPECT_EQ(0u, w) << "no restore order from another server";
    EXPECT_EQ(retrievesBefore, node.received(vc::MigrRtrv).size()) << "the walk read a stub";
    ASSERT_EQ(0, doBackMigr(&ctx, BM_KIND_BACKUP_FROM_COPY, "", 1));
    ASSERT_EQ(0, tlEnd(p));
    while (queue->fifoQreturnNumEntries(queue) > 0) {
        void *item = nullptr;
        if (queue->fifoQget(queue, &item) != 0)
            break;
        auto *t = static_cast<txnSpec_t *>(item);
        int rc = tlSend(consumer, t, nullptr);
        EXPECT_TRUE(rc == 0 || rc == 140) << rc;
        tlFreeTxnSpec(t);
    }
    tlDeleteConsumerTxn(consumer);
    tlDeleteProducerTxn(p);
    deletefifoObject(queue);
    optionsP = saved;
    delete opts;

    EXPECT_EQ(0, failures);
    EXPECT_EQ(fromCopiesBefore, node.received(0x8E).size()) << "no backup from a copy";
    EXPECT_EQ(0, copies->made.load());
    EXPECT_EQ(retrievesBefore + stubs.size(), node.received(vc::MigrRtrv).size())
        << "each stub is recalled once, by the read of its data";
    for (const std::string &s : stubs) {
        EXPECT_NE(DMI_MIG_MIGRATED, node.state(s)) << s << " was not recalled";
        EXPECT_GE(blocks(s) * 512, kSize) << s << " holds its data again";
    }
    // Every backup version holds its file's true bytes.
    std::map<std::string, std::string> backedUp;
    for (const vudpeer::PeerObject &o : node.store->all()) {
        if (o.kind != 'B' || o.hl != "/data/")
            continue;
        vudpeer::Bytes d = sendtest::fileDataOf(node.store->data(o.id), 11);
        backedUp[o.ll] = std::string(d.begin(), d.end());
    }
    ASSERT_EQ(original.size(), backedUp.size());
    for (const auto &[name, data] : original) {
        SCOPED_TRACE(name);
        EXPECT_EQ(data.size(), backedUp[name].size());
        EXPECT_TRUE(data == backedUp[name]) << "the backup version differs from the file";
    }
}

} // namespace

// ---- Selective backup, archive and their file lists -------------------------
//
// Whole requests through baRequestHandler on the node's session, bound to a
// policy set of the peer whose default class has a backup and an archive
// copy group, with the production gate: the walk's producer offers every
// object to the migrated-file gate, which asks the real DMAPI state and the
// peer's migrated copies.


namespace {

// The options of a backup to server whose files space management migrated
// to migrateServer, with the node's DMAPI session; the process's while the
// object lives.
struct BackupOptions {
    BackupOptions(uint64_t sid, const char *server, const char *migrateServer) {
        opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        saved = optionsP;
        optionsP = opts;
        snprintf(opts->servername, sizeof opts->servername, "%s", server);
        snprintf(opts->migrateserver, sizeof opts->migrateserver, "%s", migrateServer);
        opts->dmSessionId = sid;
    }
    ~BackupOptions() {
        optionsP = saved;
        delete opts;
    }
    clientOptions *opts;
    clientOptions *saved;
};

// The node's session signed on in the client's view and bound to the
// peer's policy set: the default class STANDARD (1) with a backup copy
// group (11, modified mode, BACKUPPOOL) and an archive copy group (12).
// The session is unbound again by the destructor.
struct BoundSession {
    BoundSession(vudtest::MigrateNode &n, clientOptions *opts) : node(n) {
        using namespace wireitems;
        Bytes backupCG = item(4000, cat({text(4010, "STANDARD"), u32(4020, 11), u16(4070, 30), u8(4090, 4),
                                         u8(4100, 1), text(4110, "BACKUPPOOL")}));
        Bytes archiveCG = item(4001, cat({text(4010, "STANDARD"), u32(4020, 12), u16(4080, 365),
                                          text(4110, "ARCHIVEPOOL")}));
        node.txn->setPolicySet({cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"), u32(2050, 1),
                                     u32(2060, 99),
                                     item(3000, cat({text(3010, "STANDARD"), u32(3020, 1), backupCG, archiveCG}))})});
        node.session->options = opts;
        node.session->state = sSignedOn;
        node.session->policy->psqPolicyObjectUpdate(node.session->policy, opts);
        bound = node.session->policy->psqSendQuery(node.session->policy, node.session, nullptr) == 0;
    }
    ~BoundSession() { node.session->options = nullptr; }
    vudtest::MigrateNode &node;
    bool bound = false;
};

// A server file-space table that knows the node's file space, never backed
// up completely (so that an incremental by date sends every object).
struct NeverBackedUp {
    corrSTable_t table{};
    NeverBackedUp() {
        table.ctFindItem = [](corrSTable_t *t, fsID_t, const char *) { return reinterpret_cast<_CorrSInfo *>(t); };
        table.ctGetBackCompleteDate = [](corrSTable_t *, _CorrSInfo *) { return nfDate{}; };
        table.ctCheckFSIntegrity = [](corrSTable_t *, Sess_o *, const char *) { return 0; };
    }
};

// What one request queued and reported.
struct RequestRun {
    int rc = -1;
    std::map<std::string, std::vector<int>> kinds; // name below the mount: the kinds queued for it
    std::map<std::string, size_t> order;           // name below the mount: its place among the items queued
    std::vector<std::string> failures;             // "name rc" of each failed object
};

int collectFailures(int code, void *block, void *data) {
    if (code == 66 && block != nullptr) {
        auto *b = static_cast<TxnBlock *>(block);
        static_cast<RequestRun *>(data)->failures.push_back(
            std::string(b->fileSpec != nullptr ? fmGetFullName(b->fileSpec) : "?") + " " + std::to_string(b->txnRc));
    }
    return 140;
}

// One request of type for spec through the request handler; its
// transactions are then sent to the peer and post-processed.
// groupLimit, when not 0, is the producer's transaction group limit.
template <typename Prepare>
RequestRun runRequest(vudtest::MigrateNode &node, fileSpec_t *spec, int32_t type, Prepare prepare,
                      uint16_t groupLimit = 0) {
    RequestRun run;
    fifoObject *queue = newfifoObject();
    backupPrivObject_t *obj = baNewBackupObj(node.session, collectFailures, &run, nullptr, nullptr);
    EXPECT_NE(nullptr, obj);
    baSetTxnQ(obj, queue);
    if (groupLimit != 0)
        tlInitialzeEx(&obj->producer, 1ull << 40, groupLimit, 0);
    backupSpec request = baInitDefaultSpec(spec, type);
    NeverBackedUp table;
    request.serverTable = &table.table;
    prepare(request);
    run.rc = baRequestHandler(obj, &request);
    txnConsumerObject_t *consumer =
        tlNewConsumerTxn(node.session, collectFailures, &run, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(nullptr, consumer);
    while (queue->fifoQreturnNumEntries(queue) > 0) {
        void *item = nullptr;
        if (queue->fifoQget(queue, &item) != 0)
            break;
        auto *t = static_cast<txnSpec_t *>(item);
        for (uint32_t i = 0; i < t->numItems; i++) {
            std::string name = fmGetFullName(t->items[i].fileSpec);
            if (name.compare(0, node.mnt.size(), node.mnt) == 0) {
                run.kinds[name.substr(node.mnt.size())].push_back(t->items[i].txnType);
                run.order[name.substr(node.mnt.size())] = run.order.size();
            }
        }
        int sent = t->numItems > 0 ? tlSend(consumer, t, nullptr) : 0;
        EXPECT_TRUE(sent == 0 || sent == 140) << sent;
        tlPostProcessTxnSpec(consumer, t, sent == 140 ? 0 : sent, nullptr);
    }
    if (request.nameLimits != nullptr)
        VUD_FREE(request.nameLimits);
    tlDeleteConsumerTxn(consumer);
    baDeleteBackupObj(obj);
    deletefifoObject(queue);
    return run;
}

// The number of events the broker has made since it started.
uint64_t brokerEvents() {
    const std::string dump = dmemu_dump();
    const std::string key = "\"eventsMade\":";
    size_t at = dump.find(key);
    return at == std::string::npos ? ~0ull : std::stoull(dump.substr(at + key.size()));
}

// What a shell command prints.
std::string shellOutput(const std::string &cmd) {
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return "";
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr)
        out += buf;
    pclose(f);
    return out;
}

// The md5 of a file as md5sum prints it, "" when it cannot be read.
std::string md5Of(const std::string &path) {
    FILE *f = popen(("md5sum < '" + path + "' 2>/dev/null").c_str(), "r");
    if (f == nullptr)
        return "";
    char line[128] = {};
    bool read = fgets(line, sizeof line, f) != nullptr;
    int st = pclose(f);
    return read && st == 0 ? std::string(line) : "";
}

} // namespace

// A selective backup, an archive, their file lists and an incremental by
// date of a tree of stubs, premigrated and resident files, each a request
// through the request handler with the production gate: every stub is
// recorded and queued from the server's copy (kind 23, an archive 24), the
// other files go the normal road, nothing fails, and with the recall daemon
// ready to answer any read of a stub, no stub is recalled (no retrieve at
// the peer, every stub keeps its state and its blocks).  The selective
// backup, restored into another directory, gives every file's md5.
TEST_F(BackupOfStubs, ASelectiveBackupRecordsEveryStubAndRecallsNone) {
    E2E_OUTER_AS("BackupOfStubs", "ASelectiveBackupRecordsEveryStubAndRecallsNone");
    const size_t kSize = 1 << 20;
    mixedTree(90, kSize);
    if (HasFatalFailure())
        return;
    auto &[original, stubs, stubBlocks, others] = tree;
    std::string out;
    const size_t retrievesBefore = node.received(vc::MigrRtrv).size();
    auto copies = vudpeer::installBackupFromCopies(node.peer, node.store);
    const uint64_t eventsBefore = brokerEvents();
    ASSERT_NE(~0ull, eventsBefore) << "the broker's dump counts no events";

    BackupOptions options(node.sid, "SRV1", "SRV1");
    BoundSession bound(node, options.opts);
    ASSERT_TRUE(bound.bound) << "the policy set was not loaded";

    const std::string listPath = node.mnt + "/list.txt";
    {
        std::ofstream list(listPath);
        for (const auto &[name, data] : original)
            list << "\"" << node.mnt << "/data/" << name << "\"\n";
    }
    struct Case {
        const char *what;
        int32_t type;
        bool fileList;
        int fromCopy; // the kind each stub is queued as
        int normal;   // the kind of the premigrated and resident files
        // MEMORYEFFICIENTBACKUP with a transaction group limit of 2: the
        // stubs of a directory level go out before the walk goes on.
        bool memoryEfficient = false;
        // HSMMULTISERVER with test flag ENABLEMULTISERVER: each file sent
        // without a server-name attribute gets this server's name.
        bool multiServer = false;
    };
    const Case cases[] = {
        {"selective backup of the tree", BACK_TYPE_SELECTIVE, false, 23, 1},
        {"archive of the tree", BACK_TYPE_ARCHIVE, false, 24, 6},
        {"selective backup of a file list", BACK_TYPE_SELECTIVE, true, 23, 1},
        {"archive of a file list", BACK_TYPE_ARCHIVE, true, 24, 6},
        {"incremental by date of the tree", BACK_TYPE_INCR_BY_DATE, false, 23, 1},
        {"incremental by date of a file list", BACK_TYPE_INCR_BY_DATE, true, 23, 1},
        {"selective backup of the tree, memory-efficient", BACK_TYPE_SELECTIVE, false, 23, 1, true},
        {"archive of the tree, memory-efficient", BACK_TYPE_ARCHIVE, false, 24, 6, true},
        {"selective backup of the tree for several servers", BACK_TYPE_SELECTIVE, false, 23, 1, false, true},
    };
    auto serverNameOf = [&](const std::string &path) {
        char name[DMI_SERVER_NAME_SIZE] = {};
        return dmiGetServerNameAttrib(node.sid, path.c_str(), name) == 0 ? std::string(name) : std::string();
    };
    for (const auto &[name, data] : original)
        ASSERT_EQ("", serverNameOf(node.mnt + "/data/" + name)) << name << " has a server name already";
    char description[] = "stubs from their copies";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int madeBefore = copies->made.load(), archivedBefore = copies->archived.load();
        fileSpec_t *spec = nullptr;
        if (c.fileList) {
            int parseRc = 0;
            spec = parseBackOperand(listPath.c_str(), &parseRc, 0);
            ASSERT_NE(nullptr, spec) << parseRc;
            spec->bFileList = 1;
        } else {
            spec = fmNewFileSpec(node.mnt.c_str(), "/data", "/*");
        }
        fmSetfsID(spec, 7);
        spec->bIsFSCaseSensitive = 1;
        options.opts->memoryefficientbackup = c.memoryEfficient ? 1 : 0;
        options.opts->hsmmultiserver = c.multiServer ? 1 : 0;
        TEST_ENABLEMULTISERVER.set = TEST_ENABLEMULTISERVER.number = c.multiServer ? 1 : 0;
        RequestRun run = runRequest(
            node, spec, c.type,
            [&](backupSpec &r) {
                r.subdirs = c.fileList ? 0 : 1;
                r.dirSpec = c.fileList ? 0 : 1;
                if (c.type == BACK_TYPE_ARCHIVE)
                    r.texts[0] = description;
            },
            c.memoryEfficient ? 2 : 0);
        options.opts->memoryefficientbackup = 0;
        options.opts->hsmmultiserver = 0;
        TEST_ENABLEMULTISERVER.set = TEST_ENABLEMULTISERVER.number = 0;
        fmDeleteFileSpec(spec);
        if (c.multiServer) {
            // Stubs sent from their copies and files sent with their data.
            for (const auto &[name, data] : original)
                EXPECT_EQ("SRV1", serverNameOf(node.mnt + "/data/" + name)) << name;
        }
        EXPECT_EQ(0, run.rc);
        EXPECT_TRUE(run.failures.empty()) << ::testing::PrintToString(run.failures);
        for (const std::string &s : stubs) {
            const std::string rel = s.substr(node.mnt.size());
            EXPECT_EQ(std::vector<int>{c.fromCopy}, run.kinds[rel]) << rel << " queued from its copy only";
        }
        for (const std::string &name : others)
            EXPECT_EQ(std::vector<int>{c.normal}, run.kinds[name]) << name << " backed up normally";
        if (c.memoryEfficient) {
            // The full list of the first level went out before the walk
            // entered the sub-directory.
            for (const char *name : {"/data/m0", "/data/m1", "/data/m2"})
                EXPECT_LT(run.order[name], run.order["/data/sub/r2"]) << name;
            EXPECT_GT(run.order["/data/sub/s0"], run.order["/data/sub/r2"]);
        } else {
            // The list goes out at the end of the walk.
            for (const std::string &s : stubs)
                for (const std::string &name : others)
                    EXPECT_GT(run.order[s.substr(node.mnt.size())], run.order[name]) << s << " after " << name;
        }
        const int stubCount = int(stubs.size());
        EXPECT_EQ(c.fromCopy == 24 ? 0 : stubCount, copies->made.load() - madeBefore);
        EXPECT_EQ(c.fromCopy == 24 ? stubCount : 0, copies->archived.load() - archivedBefore);
        EXPECT_EQ(0, copies->missed.load());

        EXPECT_EQ(retrievesBefore, node.received(vc::MigrRtrv).size()) << "a stub was recalled";
        EXPECT_EQ(eventsBefore, brokerEvents()) << "the backup raised a DMAPI event";
        for (const std::string &s : stubs) {
            EXPECT_EQ(DMI_MIG_MIGRATED, node.state(s)) << s;
            EXPECT_EQ(stubBlocks[s], blocks(s)) << s << " was recalled";
        }

        if (&c == &cases[0]) {
            // The backup versions of the first selective backup, restored
            // into another directory: every file's original bytes.
            const std::string restored = base + "/restored";
            EXPECT_EQ(int(original.size()) + 1, restoreInto(node, 7, restored))
                << "every file and the sub-directory reported restored";
            for (const auto &[name, data] : original) {
                const std::string sourcePath = base + "/source-" + std::to_string(std::hash<std::string>{}(name));
                std::ofstream(sourcePath, std::ios::binary).write(data.data(), std::streamsize(data.size()));
                const std::string want = md5Of(sourcePath);
                EXPECT_FALSE(want.empty());
                EXPECT_EQ(want, md5Of(restored + "/data/" + name))
                    << name << ": md5 of the restored file; restored: " << shellOutput("find '" + restored + "'");
            }
            EXPECT_EQ(retrievesBefore, node.received(vc::MigrRtrv).size()) << "the restore recalled";
        }
    }
    // The archive copies carry the archive's description.
    for (const vudpeer::PeerObject &o : node.store->all()) {
        if (o.kind == 'A') {
            EXPECT_EQ(description, o.descr) << o.hl << o.ll;
        }
    }
}

// With another migration server than the one the backup goes to, a
// selective backup does as the incremental does: each stub is recorded and
// queued as kind 23, the object sender finds that the backup server holds
// no copy and sends the file's data, and that read is answered by a
// recall: each stub is recalled once and its backup version holds the
// file's true bytes.
TEST_F(BackupOfStubs, WithAnotherMigrationServerASelectiveBackupReadsStubsThroughARecall) {
    E2E_OUTER_AS("BackupOfStubs", "WithAnotherMigrationServerASelectiveBackupReadsStubsThroughARecall");
    const size_t kSize = 1 << 20;
    std::map<std::string, std::string> original;
    std::vector<std::string> stubs;
    for (int i = 0; i < 3; ++i) {
        std::string name = "m" + std::to_string(i);
        original[name] = file(name, kSize, 110 + i);
        stubs.push_back(node.mnt + "/data/" + name);
    }
    original["r"] = file("r", kSize / 2, 120);
    std::string out;
    ASSERT_EQ(0, node.runCommand("vudmigrate", stubs, &out)) << out;
    ASSERT_EQ(0, std::system("mkdir -p /opt/velmar/zim/client/hsm/bin && "
                             "touch /opt/velmar/zim/client/hsm/bin/vudrecalld"));
    for (const std::string &s : stubs)
        ASSERT_EQ(DMI_MIG_MIGRATED, node.state(s)) << s;
    ASSERT_GT(node.startDaemon(), 0) << "the daemon did not get ready";
    const size_t retrievesBefore = node.received(vc::MigrRtrv).size();
    auto copies = vudpeer::installBackupFromCopies(node.peer, node.store);

    BackupOptions options(node.sid, "SRV2", "SRV1");
    BoundSession bound(node, options.opts);
    ASSERT_TRUE(bound.bound) << "the policy set was not loaded";
    fileSpec_t *spec = fmNewFileSpec(node.mnt.c_str(), "/data", "/*");
    fmSetfsID(spec, 7);
    spec->bIsFSCaseSensitive = 1;
    RequestRun run = runRequest(node, spec, BACK_TYPE_SELECTIVE, [](backupSpec &r) {
        r.subdirs = 1;
        r.dirSpec = 1;
    });
    fmDeleteFileSpec(spec);
    EXPECT_EQ(0, run.rc);
    EXPECT_TRUE(run.failures.empty()) << ::testing::PrintToString(run.failures);
    for (const std::string &s : stubs)
        EXPECT_EQ(std::vector<int>{23}, run.kinds[s.substr(node.mnt.size())]) << s;
    EXPECT_EQ(std::vector<int>{1}, run.kinds["/data/r"]);
    EXPECT_EQ(0, copies->made.load()) << "no backup from a copy";
    EXPECT_EQ(retrievesBefore + stubs.size(), node.received(vc::MigrRtrv).size())
        << "each stub is recalled once, by the read of its data";
    for (const std::string &s : stubs)
        EXPECT_NE(DMI_MIG_MIGRATED, node.state(s)) << s << " was not recalled";
    std::map<std::string, std::string> backedUp;
    for (const vudpeer::PeerObject &o : node.store->all()) {
        if (o.kind != 'B' || o.hl != "/data/")
            continue;
        vudpeer::Bytes d = sendtest::fileDataOf(node.store->data(o.id), 11);
        backedUp[o.ll] = std::string(d.begin(), d.end());
    }
    ASSERT_EQ(original.size(), backedUp.size());
    for (const auto &[name, data] : original)
        EXPECT_TRUE(data == backedUp[name]) << name << ": the backup version differs from the file";
}

namespace {

// A change database of entries (key below the file space, change, object
// type) in dir; the request's processing owns and frees it.
SnapdiffDB *changes(const std::string &dir,
                    const std::vector<std::tuple<std::string, snapChangeType_t, uint8_t>> &entries) {
    auto *db = new SnapdiffDB(SNAPDIFF_VOLUME_SIZE, SNAPDIFF_RECORD_LEN);
    EXPECT_EQ(0, db->SnapdiffDBInit("vol1", "base", "diff", "/", 256, dir.c_str(), 0));
    for (const auto &[key, change, type] : entries) {
        std::string k = key;
        EXPECT_EQ(0, db->SnapdiffDBAddEntry(k.data(), change, type, 1, '/', 0, 1, 0)) << key;
    }
    return db;
}

} // namespace

// The backups that are handed their objects rather than walking for them:
// an object list (type 36) and the entries of a snapshot difference (files
// created or changed, handled one by one, and a created directory, handed
// over whole).  Each stub is recorded by the gate and queued from the
// server's copy (kind 23) before the list ends, the other files go the
// normal road, nothing fails, and with the recall daemon ready to answer
// any read of a stub none is recalled.  The object list, restored into
// another directory, gives every file's md5.  Then a snapshot difference
// against an older base, after the resident file was migrated, updates its
// backup version's attributes from the stub (kind 27) without a recall.
TEST_F(BackupOfStubs, AnObjectListAndASnapshotDifferenceRecordEveryStubAndRecallNone) {
    E2E_OUTER_AS("BackupOfStubs", "AnObjectListAndASnapshotDifferenceRecordEveryStubAndRecallNone");
    const size_t kSize = 1 << 20;
    mixedTree(130, kSize);
    if (HasFatalFailure())
        return;
    auto &[original, stubs, stubBlocks, others] = tree;
    std::string out;
    const size_t retrievesBefore = node.received(vc::MigrRtrv).size();
    auto copies = vudpeer::installBackupFromCopies(node.peer, node.store);
    const uint64_t eventsBefore = brokerEvents();
    ASSERT_NE(~0ull, eventsBefore) << "the broker's dump counts no events";

    BackupOptions options(node.sid, "SRV1", "SRV1");
    BoundSession bound(node, options.opts);
    ASSERT_TRUE(bound.bound) << "the policy set was not loaded";

    const std::string data = node.mnt + "/data";
    ObjectNames names;
    names.add(data, "*").add(data + "/sub", "*");
    baObjEnumEntry entry{};
    entry.name = "stubs and files";
    entry.objects = names.obj;

    struct Case {
        const char *what;
        int32_t type;
        bool skipMigrated = false; // SKIPMIGRATED: stubs are left out, nothing else
    } cases[] = {
        {"an object list", 36},
        {"a snapshot difference: files one by one, a directory whole", BACK_TYPE_SNAPDIFF},
        {"an object list with SKIPMIGRATED", 36, true},
        {"a snapshot difference with SKIPMIGRATED", BACK_TYPE_SNAPDIFF, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int madeBefore = copies->made.load();
        const bool snapDiff = c.type == BACK_TYPE_SNAPDIFF;
        fileSpec_t *spec = snapDiff ? fmNewFileSpec(node.mnt.c_str(), "", "/*")
                                    : fmNewFileSpec(node.mnt.c_str(), "/data", "/*");
        fmSetfsID(spec, 7);
        spec->bIsFSCaseSensitive = 1;
        options.opts->skipmigrated = c.skipMigrated ? 1 : 0;
        RequestRun run = runRequest(node, spec, c.type, [&](backupSpec &r) {
            if (snapDiff) {
                // No file-space table: the function's end has no base
                // snapshot to record for this file space.
                r.serverTable = nullptr;
                r.snapDiffDb = changes(base, {{"/data/m0", snapCreate, SNAPDIFF_OBJ_FILE},
                                              {"/data/m1", snapModify, SNAPDIFF_OBJ_FILE},
                                              {"/data/m2", snapCreate, SNAPDIFF_OBJ_FILE},
                                              {"/data/p", snapModify, SNAPDIFF_OBJ_FILE},
                                              {"/data/r", snapCreate, SNAPDIFF_OBJ_FILE},
                                              {"/data/sub", snapCreate, SNAPDIFF_OBJ_DIR}});
            } else {
                r.objEnumList = &entry;
            }
        });
        options.opts->skipmigrated = 0;
        fmDeleteFileSpec(spec);
        EXPECT_EQ(0, run.rc);
        EXPECT_TRUE(run.failures.empty()) << ::testing::PrintToString(run.failures);
        for (const std::string &s : stubs) {
            const std::string rel = s.substr(node.mnt.size());
            if (c.skipMigrated) {
                EXPECT_TRUE(run.kinds[rel].empty()) << rel << " left out";
                continue;
            }
            EXPECT_EQ(std::vector<int>{23}, run.kinds[rel]) << rel << " queued from its copy only";
            for (const std::string &name : others)
                EXPECT_GT(run.order[rel], run.order[name]) << rel << " after " << name;
        }
        for (const std::string &name : others)
            EXPECT_EQ(std::vector<int>{1}, run.kinds[name]) << name << " backed up normally";
        EXPECT_EQ(c.skipMigrated ? 0 : int(stubs.size()), copies->made.load() - madeBefore)
            << "one backup from each copy";
        EXPECT_EQ(0, copies->missed.load());

        EXPECT_EQ(retrievesBefore, node.received(vc::MigrRtrv).size()) << "a stub was recalled";
        EXPECT_EQ(eventsBefore, brokerEvents()) << "the backup raised a DMAPI event";
        for (const std::string &s : stubs) {
            EXPECT_EQ(DMI_MIG_MIGRATED, node.state(s)) << s;
            EXPECT_EQ(stubBlocks[s], blocks(s)) << s << " was recalled";
        }

        if (&c == &cases[0]) {
            // The object list's backup versions, restored into another
            // directory: every file's original bytes.
            const std::string restored = base + "/restored";
            EXPECT_LE(int(original.size()), restoreInto(node, 7, restored));
            for (const auto &[name, bytes] : original) {
                const std::string sourcePath = base + "/source-" + std::to_string(std::hash<std::string>{}(name));
                std::ofstream(sourcePath, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
                const std::string want = md5Of(sourcePath);
                EXPECT_FALSE(want.empty());
                EXPECT_EQ(want, md5Of(restored + "/data/" + name))
                    << name << ": md5 of the restored file; restored: " << shellOutput("find '" + restored + "'");
            }
            EXPECT_EQ(retrievesBefore, node.received(vc::MigrRtrv).size()) << "the restore recalled";
        }
    }

    // The resident file migrated since its backup: against the older base
    // its backup version only takes the stub's migration state (kind 27),
    // the stub is not read.
    const std::string r = data + "/r";
    ASSERT_EQ(0, node.runCommand("vudmigrate", {r}, &out)) << out;
    ASSERT_EQ(DMI_MIG_MIGRATED, node.state(r));
    const uint64_t rBlocks = blocks(r);
    const size_t retrievesAfterMigration = node.received(vc::MigrRtrv).size();
    const uint64_t eventsAfterMigration = brokerEvents();
    fileSpec_t *spec = fmNewFileSpec(node.mnt.c_str(), "", "/*");
    fmSetfsID(spec, 7);
    spec->bIsFSCaseSensitive = 1;
    RequestRun run = runRequest(node, spec, BACK_TYPE_SNAPDIFF, [&](backupSpec &req) {
        req.serverTable = nullptr;
        req.snapDiffDb = changes(base, {{"/data/r", snapModify, SNAPDIFF_OBJ_FILE}});
        req.olderSnapAsBase = 1;
    });
    fmDeleteFileSpec(spec);
    EXPECT_EQ(0, run.rc);
    EXPECT_TRUE(run.failures.empty()) << ::testing::PrintToString(run.failures);
    EXPECT_EQ(std::vector<int>{27}, run.kinds["/data/r"]) << "the attributes updated from the stub";
    EXPECT_EQ(retrievesAfterMigration, node.received(vc::MigrRtrv).size()) << "the stub was recalled";
    EXPECT_EQ(eventsAfterMigration, brokerEvents()) << "the backup raised a DMAPI event";
    EXPECT_EQ(DMI_MIG_MIGRATED, node.state(r));
    EXPECT_EQ(rBlocks, blocks(r));
}
