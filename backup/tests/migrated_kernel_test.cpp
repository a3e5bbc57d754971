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
#include "options/policy.h"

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

} // namespace
