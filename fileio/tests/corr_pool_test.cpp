// Pooled server file-space tables against the storage-server test peer:
// one table per token kept across loads, reloads that update in place,
// add and keep, the refusals of the pool, the case-sensitive backup-set
// match of its table-of-contents load and the object-set load.
#include "fileio/corr_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/tests/fs_peer_fixture.h"
#include "taskstatus/status_block.h"
#include "taskstatus/tasklet_msg.h"
#include "verbs/filespace_verbs.h"

namespace {

using vudpeer::Bytes;
using vudpeer::PeerBackupSet;
using vudpeer::PeerFileSpace;

// Capacity and occupancy are deliberately non-zero, so a table entry that reads 0 for them shows
// that the figures were dropped. Tests that depend on a particular id pass one; the others leave 0
// and, where they need the id, take it from what store->add returns.
PeerFileSpace fileSpace(const char *name, uint32_t id = 0) {
    PeerFileSpace fs;
    fs.id = id;
    fs.name = name;
    fs.info = Bytes(288, 0);
    fs.capacity = 5000;
    fs.occupancy = 50;
    return fs;
}

// A null item asks for the first entry and a null result ends the walk. The names come out in list
// order, so comparing with this vector checks the order of the entries as well as their presence.
std::vector<std::string> names(corrSTable_t *t) {
    std::vector<std::string> out;
    for (_CorrSInfo *e = t->ctGetNextItem(t, nullptr); e != nullptr; e = t->ctGetNextItem(t, e))
        out.push_back(t->ctGetFilespaceName(t, e));
    return out;
}

class CorrPool : public fstest::FsPeer {
protected:
    void TearDown() override {
        // The table goes before the peer it was loaded from. The table-of-contents test arrives
        // here with t already null.
        delete_CorrSTablePool(t);
        fstest::FsPeer::TearDown();
    }
    // The state of a pooled table hangs off poolPriv while priv stays null, so the tests look into
    // poolPriv. Each call overwrites t; a test that calls this again has to delete the earlier
    // table first.
    void make(const char *backupSetNames = nullptr) {
        t = new_CorrSTablePool("NODE1", backupSetNames, 0, 0, nullptr, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->poolPriv, nullptr);
        EXPECT_EQ(t->priv, nullptr);
    }
    // Counts the tables held in the pool, one per token used, not the entries of the current
    // table.
    uint32_t tables() { return llGetNumItems(t->poolPriv->poolList); }
    corrSTable_t *t = nullptr;
};

TEST_F(CorrPool, EachTokenKeepsItsTable) {
    store->add("NODE1", fileSpace("/fs1"));
    store->add("NODE1", fileSpace("/fs2"));
    make();
    ASSERT_EQ(t->ctGetTable(t, session), 0);
    EXPECT_EQ(names(t), (std::vector<std::string>{"/fs1", "/fs2"}));
    // Kept so that the pointer comparison further down can tell a reused table from a new one with
    // equal contents.
    corePrivCorr_t *first = t->poolPriv->current;
    EXPECT_EQ(first->loaded, 1);

    // Token 5 has no table yet, so an empty one is created and made current. The pool then holds
    // two: token 0 with /fs1 and /fs2, and token 5 with nothing.
    ASSERT_EQ(t->ctGetTableForToken(t, session, 5), 0);
    EXPECT_EQ(t->ctGetTocSetToken(t), 5u);
    EXPECT_EQ(t->ctGetNumEntries(t), 0u);
    EXPECT_EQ(tables(), 2u);

    ASSERT_EQ(t->ctGetTable(t, session), 0);
    EXPECT_EQ(t->poolPriv->current, first);
    EXPECT_EQ(tables(), 2u);
    EXPECT_EQ(names(t), (std::vector<std::string>{"/fs1", "/fs2"}));
    // Pooled entries carry no size figures.
    _CorrSInfo *e = t->ctFindItem(t, 0, "/fs1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(t->ctGetCapacity(e), 0u);
    EXPECT_EQ(t->ctGetOccupancy(e), 0u);
    std::vector<uint32_t> c = codes();
    // One query for two ctGetTable calls: returning from token 5 picked up the loaded table of
    // token 0 without asking the server. When that table is already current, as in the reload
    // test, a second call does fetch again and finds /fs3.
    EXPECT_EQ(std::count(c.begin(), c.end(), vudpeer::kFSQryEnhanced), 1);
}

TEST_F(CorrPool, ReloadUpdatesInPlaceAddsAndKeeps) {
    store->add("NODE1", fileSpace("/fs1"));
    uint32_t gone = store->add("NODE1", fileSpace("/fs2"));
    make();
    ASSERT_EQ(t->ctGetTable(t, session), 0);
    _CorrSInfo *fs1 = t->ctFindItem(t, 0, "/fs1");
    ASSERT_NE(fs1, nullptr);
    store->add("NODE1", fileSpace("/fs3"));
    ASSERT_EQ(cuFSDel(session, gone, 255), 0);
    // Makes sure the server has really lost /fs2; otherwise its survival in the table below would
    // prove nothing.
    ASSERT_FALSE(store->findId("NODE1", gone).has_value());

    ASSERT_EQ(t->ctGetTable(t, session), 0);
    // A reload merges and does not replace: /fs1 is updated, /fs3 is appended, and /fs2 stays
    // although the server no longer has it. An entry here is therefore no proof that the file
    // space still exists on the server.
    EXPECT_EQ(names(t), (std::vector<std::string>{"/fs1", "/fs2", "/fs3"}));
    EXPECT_EQ(t->ctFindItem(t, 0, "/fs1"), fs1);

    // An update overwrites everything but the entry's place in the list.
    fileSpaceInfo_t info{};
    uint8_t block[CT_FS_INFO_SIZE] = {};
    snprintf(info.fsName, sizeof info.fsName, "/renamed");
    snprintf(info.fsType, sizeof info.fsType, "XFS");
    info.fsID = fs1->fsID;
    info.dirDelimiter = '/';
    info.fsInfo = block;
    info.fsInfoLen = 288;
    llNode_t *node = fs1->node;
    ASSERT_EQ(PoolUpdateCorrItem(t, fs1, &info), 0);
    // The entry points back at its own list node. Copying a whole record over the entry would lose
    // that pointer, so the node, the count and the first position are all checked after the
    // update.
    EXPECT_EQ(fs1->node, node);
    EXPECT_STREQ(fs1->fsName, "/renamed");
    EXPECT_STREQ(fs1->fsType, "XFS");
    EXPECT_EQ(t->ctGetNumEntries(t), 3u);
    EXPECT_EQ(names(t)[0], "/renamed");
}

TEST_F(CorrPool, RefusalsOfThePool) {
    store->add("NODE1", fileSpace("/fs1", 7));
    make();
    ASSERT_EQ(t->ctGetTable(t, session), 0);
    // Each refusal is followed by a check that nothing changed: the entry count stays 1 and the
    // token stays 0.
    EXPECT_EQ(t->ctRemTable(t), RC_POOL_NOT_SUPPORTED);
    EXPECT_EQ(t->ctGetNumEntries(t), 1u);
    EXPECT_EQ(t->ctSetTocSetToken(t, 9), RC_POOL_NOT_SUPPORTED);
    EXPECT_EQ(t->ctGetTocSetToken(t), 0u);
    EXPECT_EQ(t->poolPriv->removeCurrentCSTable(), RC_POOL_EXISTS_OR_LOADED);
    EXPECT_EQ(t->ctGetNumEntries(t), 1u);

    fileSpaceInfo_t info{};
    snprintf(info.fsName, sizeof info.fsName, "/other");
    // The clash is on the id alone. The name /other is new, but 7 already belongs to /fs1.
    info.fsID = 7;
    EXPECT_EQ(PoolAddCorrItem(t, &info), RC_POOL_EXISTS_OR_LOADED);
    EXPECT_EQ(t->ctGetNumEntries(t), 1u);

    // Table types other than 1 and 2 are stored as 0.
    t->ctSetTableType(t, 9);
    EXPECT_EQ(t->poolPriv->tableType, CT_TABLE_NORMAL);
    t->ctSetTableType(t, CT_TABLE_BACKUPSET);
    EXPECT_EQ(t->poolPriv->tableType, CT_TABLE_BACKUPSET);
}

TEST_F(CorrPool, RepeatedIdInAFirstLoadRemovesTheTable) {
    // Two names share id 4, so the second record meets an entry made moments before. In a first
    // load this is an error, whereas a reload expects to find known ids and updates them.
    store->add("NODE1", fileSpace("/fs1", 4));
    store->add("NODE1", fileSpace("/fs1b", 4));
    make();
    EXPECT_EQ(t->ctGetTable(t, session), 102);
    // The table of the failed load is gone; a fresh one stands in.
    ASSERT_NE(t->poolPriv->current, nullptr);
    EXPECT_EQ(t->poolPriv->current->loaded, 0);
    // /fs1 arrived before the repeated id, yet it is not left behind as a partial result.
    EXPECT_EQ(t->ctGetNumEntries(t), 0u);
    EXPECT_EQ(tables(), 1u);
}

TEST_F(CorrPool, TableOfContentsLoadMatchesTheSetNameExactly) {
    PeerBackupSet set;
    set.name = "SET1";
    set.id = 0x0000000200000003ull;
    set.fileSpaces = {fileSpace("/bs1", 21), fileSpace("/bs2", 22)};
    store->addBackupSet("NODE1", set);
    // A file space of the node itself, outside the set. It must not show up in the listing for
    // SET1.
    store->add("NODE1", fileSpace("/fs1"));
    struct Case {
        const char *names;
        int rc;
        std::vector<std::string> listed;
    } cases[] = {
        {"set1", 2, {}},                 // the server names it SET1
        {"NOSUCH", 2, {}},               // no backup set at all
        {"SET1", 0, {"/bs1", "/bs2"}},
    };
    for (const Case &c : cases) {
        // The set name is given at construction, so each case needs a table of its own.
        make(c.names);
        EXPECT_EQ(t->ctGetTable(t, session), c.rc) << c.names;
        if (c.rc == 0) {
            // A successful load moves the pool to a table under a non-zero token, which is why two
            // tables are counted below.
            EXPECT_NE(t->ctGetTocSetToken(t), 0u);
            EXPECT_EQ(names(t), c.listed);
            // The table of token 0 stays in the pool, empty.
            EXPECT_EQ(tables(), 2u);
        }
        delete_CorrSTablePool(t);
        // Without this, TearDown would delete the last table a second time.
        t = nullptr;
    }
}

// Records the order number of each volume asked for and returns 0, which lets the load go on.
class AnswerVolume : public ZolStatusOutput {
public:
    int ccStatusOutput(ZolStatusBlock *, ZolTaskletMsg *msg) override {
        // The cast is unchecked, so this class fits only loads whose status messages are
        // backup-set messages.
        auto *m = static_cast<ZolTaskletMsgBackupset *>(msg);
        asked.push_back(m->volume->volumeOrder);
        return 0;
    }
    std::vector<uint32_t> asked;
};

TEST_F(CorrPool, ObjectSetLoadAndItsVolumeRequest) {
    PeerBackupSet set;
    set.name = "SET1";
    set.fileSpaces = {fileSpace("/bs1", 21)};
    store->addBackupSet("NODE1", set);
    make();
    EXPECT_EQ(t->ctGetTable(t, session), 0);
    t->ctSetObjSetInfo(t, CT_TABLE_BACKUPSET, 1, nullptr);
    EXPECT_EQ(t->ctGetTable(t, session), RC_POOL_NO_CURRENT_TABLE); // no set named

    t->ctSetObjSetInfo(t, CT_TABLE_BACKUPSET, 1, "SET1");
    // The peer will now ask for volume 3 during the load. The same load is tried twice, first with
    // no status output to pass the request to, then with one attached.
    store->setVolumeRequest(3, true);
    EXPECT_EQ(t->ctGetTable(t, session), 131); // a volume to ask for and nobody to ask
    AnswerVolume answer;
    t->ctSetBackupSetStatusOutput(t, &answer);
    ASSERT_EQ(t->ctGetTable(t, session), 0);
    EXPECT_EQ(answer.asked, (std::vector<uint32_t>{3}));
    EXPECT_EQ(names(t), (std::vector<std::string>{"/bs1"}));
    // The type given to ctSetObjSetInfo has reached the table that was loaded, not just the pool.
    EXPECT_EQ(t->poolPriv->current->tableType, CT_TABLE_BACKUPSET);
}

} // namespace

namespace {

TEST_F(CorrPool, CheckAddRegistersIntoTheCurrentTable) {
    make();
    // The store holds no file spaces, so this load succeeds with an empty table and the single
    // entry counted later can come only from the registration.
    ASSERT_EQ(t->ctGetTable(t, session), 0);
    fileSpec_t *spec = fmNewFileSpec("/", "", "");
    ASSERT_NE(spec, nullptr);
    fsID_t id = 0;
    int rc = t->ctCheckAddFileSpace(t, session, "/", 0, &id, spec);
    ASSERT_EQ(rc, 0);
    EXPECT_NE(id, 0u);
    ASSERT_NE(t->ctFindItem(t, id, nullptr), nullptr);
    EXPECT_EQ(t->ctGetNumEntries(t), 1u);
    // A second registration of the same file space updates, never doubles.
    fsID_t again = 0;
    ASSERT_EQ(t->ctCheckAddFileSpace(t, session, "/", 0, &again, spec), 0);
    EXPECT_EQ(again, id);
    EXPECT_EQ(t->ctGetNumEntries(t), 1u);
    fmDeleteFileSpec(spec);
}

} // namespace
