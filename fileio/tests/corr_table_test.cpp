// The server file-space table on its own: entries made from transfer
// records, lookups by id and by name under the case rules, the sorted
// index, clearing, the setters and the integrity check against a real
// policy set.
#include "fileio/corr_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fileio/tests/fs_peer_fixture.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/policy.h"
#include "options/tests/wire_items.h"
#include "platform/threads.h"
#include "session/session_object.h"

namespace {

nfDate day(int year, int month, int d) {
    nfDate n{};
    n.year[0] = uint8_t(year >> 8);
    n.year[1] = uint8_t(year);
    n.month = uint8_t(month);
    n.day = uint8_t(d);
    return n;
}

// A transfer record of one file space with an information block in server
// form (version 4, letter, platform version 2).
struct Record {
    fileSpaceInfo_t info{};
    uint8_t block[CT_FS_INFO_SIZE] = {};
    Record(uint32_t id, const char *name, const char *type = "EXT4", uint8_t letter = 3) {
        snprintf(info.fsName, sizeof info.fsName, "%s", name);
        snprintf(info.fsType, sizeof info.fsType, "%s", type);
        info.fsID = id;
        info.dirDelimiter = '/';
        block[7] = letter;
        block[8] = 4;
        block[16] = 2;
        info.fsInfo = block;
        info.fsInfoLen = 288;
        info.backStartDate = day(2026, 1, 2);
        info.capacity = 1000;
        info.occupancy = 10;
    }
};

class CorrTable : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override { delete_CorrSTable(t); }
    _CorrSInfo *add(const Record &r) {
        EXPECT_EQ(0, ctAddCorrItem(t, &r.info));
        return t->ctFindItem(t, r.info.fsID, nullptr);
    }
    corrSTable_t *t = nullptr;
};

TEST_F(CorrTable, FindsByIdFirstThenByName) {
    _CorrSInfo *home = add(Record(7, "/home"));
    _CorrSInfo *data = add(Record(9, "/data"));
    ASSERT_NE(home, nullptr);
    ASSERT_NE(data, nullptr);
    struct Case {
        fsID_t id;
        const char *name;
        _CorrSInfo *expected;
    } cases[] = {
        {0, "/home", home},    // id 0: by name
        {9, nullptr, data},    // by id
        {9, "/home", data},    // the id wins; the name is not looked at
        {5, "/home", nullptr}, // an id not in the table, even with a matching name
        {0, "/HOME", nullptr}, // other types are found only under their exact name
        {0, "/hom", nullptr},  // whole names only
        {0, nullptr, nullptr}, // no criterion
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, t->ctFindItem(t, c.id, c.name))
            << c.id << " " << (c.name ? c.name : "null");

    // Entries come in the order they were added.
    EXPECT_EQ(2u, t->ctGetNumEntries(t));
    EXPECT_EQ(home, t->ctGetNextItem(t, nullptr));
    EXPECT_EQ(data, t->ctGetNextItem(t, home));
    EXPECT_EQ(nullptr, t->ctGetNextItem(t, data));
}

TEST_F(CorrTable, CaseRuleOfTheFileSpaceType) {
    // The case-insensitive type is matched in any case while the override is 0.
    _CorrSInfo *vm = add(Record(1, "VM-Guest", "API:ZIMVM"));
    _CorrSInfo *other = add(Record(2, "/Other", "EXT4"));
    EXPECT_EQ(0, t->ctGetBIsFSCaseSensitive(t, vm));
    EXPECT_EQ(1, t->ctGetBIsFSCaseSensitive(t, other));
    EXPECT_EQ(vm, t->ctFindItem(t, 0, "vm-guest"));
    EXPECT_EQ(nullptr, t->ctFindItem(t, 0, "/other"));

    // The override makes entries added afterwards case-sensitive.
    t->ctSetCaseSensitivity(t, 1);
    _CorrSInfo *vm2 = add(Record(3, "VM-Second", "API:ZIMVM"));
    EXPECT_EQ(1, t->ctGetBIsFSCaseSensitive(t, vm2));
    EXPECT_EQ(nullptr, t->ctFindItem(t, 0, "vm-second"));
    EXPECT_EQ(vm2, t->ctFindItem(t, 0, "VM-Second"));
    EXPECT_EQ(vm, t->ctFindItem(t, 0, "VM-GUEST")); // the older entry keeps its rule

    EXPECT_EQ(1, t->ctGetBIsFSCaseSensitive(t, nullptr)); // the default of a null item
}

TEST_F(CorrTable, IndexArraySortsByBytes) {
    add(Record(1, "alpha", "API:ZIMVM"));
    add(Record(2, "Bravo"));
    add(Record(3, "/root"));
    _CorrSInfo **index = t->ctMakeIndexArray(t);
    ASSERT_NE(index, nullptr);
    EXPECT_STREQ("/root", index[0]->fsName);
    EXPECT_STREQ("Bravo", index[1]->fsName); // 'B' before 'a', whatever the case rule
    EXPECT_STREQ("alpha", index[2]->fsName);
    VUD_FREE(index);
}

TEST_F(CorrTable, EntryCarriesTheRecord) {
    Record r(4, "/fs", "EXT4", 0);
    r.info.codePage = CT_CODEPAGE_UCS2;
    r.info.fsRenameState = 1;
    r.info.maxPathLength = 4096;
    r.info.objectCount = 77;
    r.info.deleteDate = day(2025, 5, 6);
    _CorrSInfo *e = add(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->fsName, t->ctGetFsAccess(t, e)); // the same copy
    EXPECT_STREQ("EXT4", t->ctGetFilespaceType(t, e));
    EXPECT_EQ(1, t->ctGetFsCsType(t, e));
    EXPECT_EQ(1, t->ctGetFsRenameState(t, e));
    EXPECT_EQ(4096u, t->ctGetMaxPathLength(e));
    EXPECT_EQ(77u, t->ctGetObjectCount(e));
    EXPECT_EQ(1000u, t->ctGetCapacity(e));
    EXPECT_EQ(10u, t->ctGetOccupancy(e));
    nfDate deleted = t->ctGetDeleteDate(t, e), expected = day(2025, 5, 6);
    EXPECT_EQ(0, memcmp(&deleted, &expected, sizeof deleted));
    EXPECT_EQ(nullptr, t->ctGetMacHfsFsName(t, e));
    EXPECT_EQ(0, t->ctGetBIsMacHfsFS(t, e));

    // A normal table unpacks the block and owns the extension.
    dsFSInfo_t *fi = t->ctGetFsInfo(e);
    EXPECT_EQ(4, fi->version);
    ASSERT_NE(fi->platformInfo, nullptr);
    EXPECT_EQ(2, fi->platformInfo[0]);

    // No check for a missing letter: 0 reads as '@'.
    char letter[3];
    t->ctGetDriveLetter(t, e, letter);
    EXPECT_STREQ("@:", letter);
    _CorrSInfo *a = add(Record(5, "/a", "EXT4", 1));
    t->ctGetDriveLetter(t, a, letter);
    EXPECT_STREQ("A:", letter);

    // Null items give the defaults.
    EXPECT_EQ(0u, t->ctGetfsID(t, nullptr));
    EXPECT_EQ(nullptr, t->ctGetFilespaceName(t, nullptr));
}

TEST(CorrTableLocalBackupSet, CopiesTheInformationHeadWithoutUnpacking) {
    mpPoolInit();
    std::unique_ptr<clientOptions> opts =
        std::make_unique<clientOptions>(ctCLBackup, optionTable, 999, optSharedOptionTable);
    clientOptions *saved = optionsP;
    opts->localbackupset = 1;
    optionsP = opts.get();
    corrSTable_t *t = new_CorrSTable("NODE1", nullptr, 0, 0, "/sets/set1.ost", 0);
    optionsP = saved;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(CT_TABLE_LOCAL_BACKUPSET, t->priv->tableType);
    Record r(8, "/fs", "EXT4", 5);
    r.block[0] = 0x07;
    r.block[1] = 0xEA;
    ASSERT_EQ(0, ctAddCorrItem(t, &r.info));
    _CorrSInfo *e = t->ctFindItem(t, 8, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(5, e->fsInfo.lastFSLetter);
    EXPECT_EQ(0x07, e->fsInfo.LastIncremental.year[0]);
    EXPECT_EQ(0, e->fsInfo.version); // not unpacked
    EXPECT_EQ(nullptr, e->fsInfo.platformInfo);
    delete_CorrSTable(t);
}

TEST_F(CorrTable, ClearingAndSetters) {
    add(Record(1, "/a"));
    t->ctSetBackupSetDataType(t, 3);
    EXPECT_EQ(0, t->ctRemTable(t));
    EXPECT_EQ(0u, t->ctGetNumEntries(t));
    EXPECT_EQ(nullptr, t->ctFindItem(t, 1, nullptr));
    EXPECT_EQ(0, t->priv->backupSetDataType);
    // The table takes entries again after clearing.
    EXPECT_NE(nullptr, add(Record(2, "/b")));

    struct Case {
        uint8_t given, stored;
    } types[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {255, 0}};
    for (const Case &c : types) {
        t->ctSetTableType(t, c.given);
        EXPECT_EQ(c.stored, t->priv->tableType) << int(c.given);
    }
    t->ctSetObjSetInfo(t, 7, 2, "SET1"); // stored as given
    EXPECT_EQ(7, t->priv->tableType);
    EXPECT_EQ(2, t->priv->volumeType);
    EXPECT_STREQ("SET1", t->priv->objSetName);
    t->ctSetObjSetInfo(t, 0, 0, nullptr);
    EXPECT_EQ(nullptr, t->priv->objSetName);

    EXPECT_EQ(0, t->ctSetBackupSetNames(t, "WEEKLY"));
    EXPECT_STREQ("WEEKLY", t->priv->backupSetNames);
    EXPECT_EQ(102, t->ctSetBackupSetNames(t, nullptr));
    EXPECT_EQ(nullptr, t->priv->backupSetNames);

    EXPECT_EQ(0, t->ctSetTocSetToken(t, 44));
    EXPECT_EQ(44u, t->ctGetTocSetToken(t));

    ctTempSetFromNode(t, "OTHER");
    EXPECT_STREQ("OTHER", t->priv->nodeName);

    // The mutex is nested: the holder may clear.
    psSetThreadMode(1);
    EXPECT_EQ(0, t->ctLockTable(t));
    EXPECT_EQ(0, t->ctRemTable(t));
    EXPECT_EQ(0, t->ctUnlockTable(t));
}

// The integrity check against a policy set, with the activation date
// given, that the session fetched from the test peer.
class Integrity : public fstest::FsPeer {
protected:
    void SetUp() override {
        fstest::FsPeer::SetUp();
        t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override {
        delete_CorrSTable(t);
        fstest::FsPeer::TearDown();
    }
    void policyDate(const nfDate &d) {
        using namespace wireitems;
        Bytes date(reinterpret_cast<const uint8_t *>(&d), reinterpret_cast<const uint8_t *>(&d) + 7);
        date.push_back(0);
        txn->setPolicySet({cat({text(2010, "DOM"), text(2020, "PS"), item(2030, date),
                                text(2040, "STANDARD"), u32(2050, 1), u32(2060, 2),
                                item(3000, cat({text(3010, "STANDARD"), u32(3020, 1)}))})});
        policyObject_t *p = session->policy;
        ASSERT_EQ(0, p->psqSendQuery(p, session, "NODE1"));
        PolicySet *ps = p->psqGetPolHdr(p, psqOwnNode);
        ASSERT_NE(ps, nullptr);
        ASSERT_EQ(0, memcmp(ps->actDate, &d, 7));
    }
    corrSTable_t *t = nullptr;
};

TEST_F(Integrity, ResultsByDates) {
    policyDate(day(2025, 6, 1));
    const nfDate zero{};
    struct Case {
        const char *name;
        nfDate start, complete, deleted;
        int expected;
    } cases[] = {
        {"/ok", day(2026, 1, 2), day(2026, 1, 3), day(2025, 1, 1), 0},
        {"/nostart", zero, day(2026, 1, 3), zero, 2},
        {"/nocomplete", day(2026, 1, 2), zero, zero, 2},
        {"/deleted", day(2026, 1, 2), day(2026, 1, 3), day(2026, 2, 1), 3},
        // Both: the policy result replaces the deletion result.
        {"/both", day(2025, 1, 2), day(2025, 1, 3), day(2025, 2, 1), 4},
        // An equal policy date counts as changed after the start.
        {"/equal", day(2025, 6, 1), day(2025, 6, 2), zero, 4},
    };
    uint32_t id = 1;
    for (const Case &c : cases) {
        Record r(id++, c.name);
        r.info.backStartDate = c.start;
        r.info.backCompleteDate = c.complete;
        r.info.deleteDate = c.deleted;
        ASSERT_EQ(0, ctAddCorrItem(t, &r.info));
    }
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, t->ctCheckFSIntegrity(t, session, c.name)) << c.name;
    EXPECT_EQ(1, t->ctCheckFSIntegrity(t, session, "/missing"));
}

} // namespace
