// The producer's decisions before it queues an object: the parent
// directories the server lacks are queried once per level and queued ahead
// of the object, transparent encryption needs the server's function, and
// client-side deduplication takes only objects above its minimum size and
// below the server's transaction size.
#include <gtest/gtest.h>

#include "backup/missing_dirs.h"
#include "backup/tests/req_fixture.h"
#include "fileio/backup_group.h"
#include "fileio/file_attrib.h"
#include "options/binding.h"
#include "restore/incl_excl.h"
#include "testing/ie_statements.h"

namespace {

using reqtest::ReqPeerTest;
using verbtest::giveFunctions;

class MissingDirs : public ReqPeerTest {
protected:
    // The file's attributes, bound by the policy as a walk binds them.
    Attrib bound(fileSpec_t *spec) {
        Attrib a{};
        EXPECT_EQ(0, fioGetAttrib(spec, &a, 0));
        pbFileBind(session->policy, fmGetFullName(spec), &a, 0, PB_OBJ_FILE, 0);
        return a;
    }
    // (full name, kind) of every item queued so far.
    std::vector<std::pair<std::string, int>> queuedItems() {
        EXPECT_EQ(0, tlFlush(&obj->producer));
        std::vector<std::pair<std::string, int>> out;
        for (txnSpec_t *t : drain()) {
            for (uint32_t i = 0; i < t->numItems; i++)
                out.emplace_back(fmGetFullName(t->items[i].fileSpec), t->items[i].txnType);
            tlFreeTxnSpec(t);
        }
        return out;
    }
    void startSelective() {
        ASSERT_EQ(0, tlInit(&obj->producer, 0, 0));
        tlSetTxnType(&obj->producer, TXN_TYPE_SELECTIVE);
        tlSetSparseTree(&obj->producer, 1);
    }
};

// /X/a/b on the server, /X/a/b/c not: one query per level, and c goes out
// as a directory before f; the next file of c asks nothing more.
TEST_F(MissingDirs, AMissingLevelIsQueuedAsADirectoryBeforeItsFile) {
    make("a/b/c/f");
    make("a/b/c/g");
    const std::string x = base();
    onServer("", x);
    onServer(x, "/a");
    onServer(x + "/a", "/b");
    startSelective();
    fileSpec_t *f = specOf(x + "/a/b/c", "/f");
    fileSpec_t *g = specOf(x + "/a/b/c", "/g");
    Attrib fa = bound(f), ga = bound(g);
    ASSERT_EQ(0, tlBackObj(&obj->producer, 1, nullptr, &fa, f));
    const size_t asked = query->asked().size();
    ASSERT_EQ(0, tlBackObj(&obj->producer, 1, nullptr, &ga, g));
    EXPECT_EQ(4u, asked) << "one query for each of /X, /X/a, /X/a/b, /X/a/b/c";
    EXPECT_EQ(asked, query->asked().size()) << "a directory entered once is not asked again";
    const std::string c = "/tmp" + x + "/a/b/c";
    std::vector<std::pair<std::string, int>> want = {{c, 2}, {c + "/f", 1}, {c + "/g", 1}};
    EXPECT_EQ(want, queuedItems());
    EXPECT_EQ(1, tlSparseTreeCount(&obj->producer));
}

// Nothing on the server: every level is sent, the outermost first.
TEST_F(MissingDirs, EveryMissingLevelIsSentOutermostFirst) {
    make("a/f");
    const std::string x = base();
    startSelective();
    fileSpec_t *f = specOf(x + "/a", "/f");
    Attrib fa = bound(f);
    ASSERT_EQ(0, tlBackObj(&obj->producer, 1, nullptr, &fa, f));
    std::vector<std::pair<std::string, int>> want = {
        {"/tmp" + x, 2}, {"/tmp" + x + "/a", 2}, {"/tmp" + x + "/a/f", 1}};
    EXPECT_EQ(want, queuedItems());
}

// A directory whose attributes cannot be read ends the resolution quietly:
// the object goes on without it.
TEST_F(MissingDirs, AnUnreadableParentEndsTheResolutionQuietly) {
    make("a/f");
    const std::string x = base();
    onServer("", x);
    startSelective();
    fileSpec_t *f = specOf(x + "/gone", "/f");
    Attrib fa{};
    fa.attrFlags = 0x249;
    pbFileBind(session->policy, fmGetFullName(f), &fa, 0, PB_OBJ_FILE, 0);
    EXPECT_EQ(0, tlSolveSparseTree(&obj->producer, session, nullptr, SPARSE_KIND_BACKUP, nullptr,
                                   f));
    EXPECT_TRUE(queuedItems().empty());
    EXPECT_EQ(2, tlSolveSparseTree(&obj->producer, session, nullptr, 12, nullptr, f));
}

TEST_F(MissingDirs, TheSparseTreesGoWithTheProducer) {
    make("a/f");
    fileSpec_t *a = specOf(base(), "/a");
    Attrib aa{};
    ASSERT_EQ(0, fioGetAttrib(a, &aa, 0));
    ASSERT_EQ(0, tlAddToSparseTree(&obj->producer, a, &aa));
    EXPECT_EQ(1, tlSparseTreeCount(&obj->producer));
    SpTrDestroy(&obj->producer);
    EXPECT_EQ(0, tlSparseTreeCount(&obj->producer));
}

// Client-side deduplication: above 2048 bytes and below the server's
// transaction size (attribute 102), with every other condition met.
TEST_F(MissingDirs, DeduplicationTakesObjectsAboveTheMinimumAndBelowTheTransactionSize) {
    options->deduplication = 1;
    session->sessSetUint8(96, 1);
    session->sessSetUint64(102, 1 << 20);
    giveFunctions(session, {46});
    fileSpec_t *f = specOf(base(), "/f");
    Attrib a{};
    struct Case {
        uint64_t size;
        int cgDedup;
        int want;
    } cases[] = {
        {2048, 1, 0}, {2049, 1, 1}, {(1 << 20) - 1, 1, 1}, {1 << 20, 1, 0}, {4096, 0, 0},
    };
    for (const Case &c : cases) {
        uint8_t kind = 99;
        EXPECT_EQ(c.want, IsIncludedDistDedup(session, f, c.cgDedup, c.size, &a, &kind))
            << c.size << " " << c.cgDedup;
        EXPECT_EQ(0, kind);
    }
    giveFunctions(session, {});
    EXPECT_EQ(0, IsIncludedDistDedup(session, f, 1, 4096, &a, nullptr)) << "no server function";
    giveFunctions(session, {46});
    vudtest::addStatement(options, MX_MODE_EXCLUDE, 22, "/tmp/.../f");
    EXPECT_EQ(0, IsIncludedDistDedup(session, f, 1, 4096, &a, nullptr)) << "EXCLUDE.DEDUP";
}

TEST(IeObjectKind, FromTheSystemObjectType) {
    struct Case {
        uint32_t type;
        uint8_t kind;
    } cases[] = {{0x800, 4}, {0x20, 3}, {0x200000, 3}, {0x4000000, 2}, {0x8000000, 2},
                 {0, 0},     {0x400, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.kind, tlIeObjectKind(c.type)) << std::hex << c.type;
}

// ENCRYPTKEY GENERATE: an included object needs the server's function 40
// (else it fails with 996); an object no statement includes is sent as is.
TEST_F(MissingDirs, TransparentEncryptionNeedsTheServersFunction) {
    options->encryptkey = 2;
    options->encryptiontype = 1;
    fileSpec_t *f = specOf(base(), "/secret");
    fileSpec_t *other = specOf(base(), "/plain");
    vudtest::addStatement(options, MX_MODE_INCLUDE, 12, "/tmp/.../secret");
    Attrib a{};
    TxnBlock item{};
    giveFunctions(session, {});
    EXPECT_EQ(996, FulfillKeyPasswordNeeds(session, nullptr, f, &obj->producer, &item, &a));
    EXPECT_EQ(ENCR_STATE_NONE, item.encryptKind);
    giveFunctions(session, {40});
    EXPECT_EQ(0, FulfillKeyPasswordNeeds(session, nullptr, f, &obj->producer, &item, &a));
    EXPECT_TRUE(item.encryptKind == ENCR_STATE_TRANSPARENT_AES ||
                item.encryptKind == ENCR_STATE_TRANSPARENT_DES);
    TxnBlock plain{};
    EXPECT_EQ(0, FulfillKeyPasswordNeeds(session, nullptr, other, &obj->producer, &plain, &a));
    EXPECT_EQ(ENCR_STATE_NONE, plain.encryptKind);
}

// A group request (type 32): a missing level that the server holds as a
// member of the operation's sub-group of the file space (found in the
// request's group table by the file-space name) is queued by its id, not
// sent again; one of another group is sent as a directory.
TEST_F(MissingDirs, ALevelAlreadyInTheFileSpacesGroupIsQueuedByItsId) {
    make("a/f");
    const std::string x = base();
    giveFunctions(session, {29}); // the server sends group lists
    query->setGroupReplies(true);
    vudpeer::PeerVersion v;
    v.fsID = reqtest::kFsID;
    v.objType = 2;
    v.inserted = vudpeer::peerDate(2026, 1, 2, 3, 4, 5);
    v.ll = x;
    v.groups = {70};
    query->add(v);
    v.hl = x;
    v.ll = "/a";
    v.groups = {71};
    query->add(v);
    groupTable_t table;
    groupEntry_t *e = groupEntry_t::make("/tmp", 1, 70, table.memPool);
    ASSERT_NE(e, nullptr);
    table.gtAddToTable(e);
    startSelective();
    txnFuncSpec_t args;
    tlInitFuncSpecInfo(&args);
    args.producer = &obj->producer;
    args.fileSpec = specOf(x, "");
    args.requestType = 32;
    ASSERT_EQ(0, tlCreateFuncSpecInfo(&args));
    obj->producer.funcInfo->groupTable = &table;
    fileSpec_t *f = specOf(x + "/a", "/f");
    Attrib fa = bound(f);
    ASSERT_EQ(0, tlBackObj(&obj->producer, 1, nullptr, &fa, f));
    auto members = calls.of(TXN_CB_GROUP_MEMBER);
    EXPECT_EQ(1u, members.size()) << "the outer level is in the group";
    std::vector<std::pair<std::string, int>> want = {{"/tmp" + x + "/a", 2},
                                                     {"/tmp" + x + "/a/f", 1}};
    EXPECT_EQ(want, queuedItems());
    txnFuncSpecInfo_t *info = obj->producer.funcInfo;
    obj->producer.funcInfo = nullptr;
    tlFreeFuncSpecInfo(info);
}

} // namespace
