// The backup of stubs on the real kernel: a managed ext4 under the DMAPI
// broker (hsm/migration/tests/migrate_e2e_fixture.h), files migrated and
// premigrated by the built vudmigrate to the test peer, and an incremental
// walk whose objects go through the migrated-file gate with the real DMAPI
// state and the peer's migrated copies.  No stub may be read: no retrieve
// reaches the peer and every stub keeps its blocks and its state.
#include "hsm/migration/tests/migrate_e2e_fixture.h"

#include <map>

#include "backup/incremental.h"
#include "backup/migrated.h"
#include "fileio/file_spec.h"
#include "fileio/obj_query.h"
#include "backup/backup_spec.h"
#include "backup/txn_consumer.h"
#include "backup/txn_producer.h"
#include "backup/txn_spec.h"
#include "foundation/fifo.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/policy.h"
#include "restore/nqr_restore.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "testing/peer/peer_inventory.h"
#include "testing/peer/peer_nqr.h"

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

class BackupOfStubs : public migratee2e::MigrateE2E {};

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
        auto nqr = vudpeer::installNqrHandlers(node.peer, node.store);
        nqr->setFileSpaceName(fsId, node.mnt);
        const std::string engineDir = base + "/engine";
        int restoredCount = 0;
        ASSERT_EQ(0, mkdir(engineDir.c_str(), 0700));
        RestorePrivObject_t *rObj =
            new_RestoreObj(node.session, RP_TYPE_BACKUP, countRestored, &restoredCount);
        ASSERT_NE(nullptr, rObj);
        ZolRestoreGlobalData global;
        global.replaceMode = REST_REPLACE_ALL;
        global.overwriteMode = REST_OVERWRITE_FORCE;
        rmSetRestGlobalData(rObj, &global);
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        ASSERT_NE(nullptr, spec);
        fileSpec_t *from = fmNewFileSpec(node.mnt.c_str(), "/data", "/*");
        fileSpec_t *into = fmNewFileSpec("", engineDir.c_str(), "");
        fmSetfsID(from, fsId);
        ASSERT_EQ(0, rmSetFilespecs(spec, from, into));
        fmDeleteFileSpec(from);
        fmDeleteFileSpec(into);
        spec->noQryRestore = 1;
        spec->subdirs = 1;
        spec->preservePath = PRESERVE_NONE;
        EXPECT_EQ(0, nqrNoQryRestore(rObj, spec));
        rmDestroyRestSpec(spec);
        delete_RestoreSpec(spec);
        rmSetRestGlobalData(rObj, nullptr);
        delete_RestoreObj(rObj);
        EXPECT_EQ(int(original.size()), restoredCount) << "each file reported restored";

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
