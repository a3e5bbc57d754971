// Registration of a real local file system (a tmpfs mounted for the test)
// with the test peer through the server table's check-and-add: the add
// block byte for byte, the updates of a registered file space, the codes
// of the server's refusals, and the single-field updates.
#include "fileio/fs_register.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/corr_ctable.h"
#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/fs_rename.h"
#include "fileio/tests/fs_peer_fixture.h"
#include "messages/fs_info_block.h"
#include "messages/trace.h"
#include "platform/mount_table.h"
#include "testing/peer/verb_builder.h"

using namespace fstest;
using vudpeer::PeerFileSpace;
using vudpeer::VerbBuilder;

namespace {

constexpr uint64_t kTmpfsBytes = 4u << 20;

// A tmpfs of 4 MiB mounted at a lower-case directory of its own.
class Register : public FsPeer {
protected:
    void SetUp() override {
        FsPeer::SetUp();
        dir = "/tmp/vud-fsreg-" + std::to_string(getpid());
        ASSERT_TRUE(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        mounted = true;
        spec = fmNewFileSpec(dir.c_str(), "", "");
        ASSERT_NE(spec, nullptr);
        t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override {
        if (t != nullptr)
            delete_CorrSTable(t);
        if (spec != nullptr)
            fmDeleteFileSpec(spec);
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
        FsPeer::TearDown();
    }
    int checkAdd(fsID_t *id) { return t->ctCheckAddFileSpace(t, session, dir.c_str(), 0, id, spec); }
    // The information block of a new file space as the client builds it.
    Bytes newBlock(uint8_t typeCode) {
        Bytes b(FSINFO_SERVER_LEN);
        fsSetFSInfo(b.data(), 0, typeCode, 0, 1, 0, nullptr, ctCLBackup, nullptr, 0, 0);
        return b;
    }
    std::string dir;
    bool mounted = false;
    fileSpec_t *spec = nullptr;
    corrSTable_t *t = nullptr;
};

TEST_F(Register, NewFileSystemIsAddedThenUpdated) {
    fioStatFSInfo fsi{};
    ASSERT_EQ(0, fioStatFS(spec, &fsi));
    ASSERT_EQ(kTmpfsBytes, fsi.fsCapacity);
    ASSERT_EQ(0u, fsi.fsOccupancy);

    fsID_t id = 0;
    ASSERT_EQ(0, checkAdd(&id));
    std::optional<PeerFileSpace> onServer = store->find("NODE1", dir);
    ASSERT_TRUE(onServer.has_value());
    EXPECT_EQ(onServer->id, id);
    EXPECT_EQ(id, spec->fsID);
    EXPECT_STREQ(dir.c_str(), spec->fsServerCorr);

    // The add, byte for byte: name, type, the 288-byte block (unset
    // last-incremental date, letter 0, version 4, platform 12, type code,
    // client type), delimiter, code page, occupancy, capacity.
    const Bytes block = newBlock(uint8_t(fsi.fsTypeCode));
    EXPECT_EQ(4, block[8]);
    EXPECT_EQ(12, block[9]);
    std::vector<Bytes> adds = verbsOf(vudpeer::kFSAdd);
    ASSERT_EQ(1u, adds.size());
    EXPECT_EQ(VerbBuilder(vudpeer::kFSAdd, 35)
                  .var(4, dir)
                  .var(8, std::string(fsi.fsType))
                  .var(12, block)
                  .u8(16, '/')
                  .u16(17, 0)
                  .u64(19, 0)
                  .u64(27, kTmpfsBytes)
                  .bytes(),
              adds[0]);
    EXPECT_EQ(block, onServer->info);

    // The table holds the new file space with the block and zero dates.
    _CorrSInfo *e = t->ctFindItem(t, id, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(4, e->fsInfo.version);
    EXPECT_EQ(0, e->backStartDate.year[1]);
    EXPECT_EQ(0, e->incrImageDate.year[1]);

    // Registered again: an update of the block, capacity and occupancy
    // (action 100), the table unchanged.
    std::string file = dir + "/f";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string kb(64 * 1024, 'x');
    fwrite(kb.data(), 1, kb.size(), f);
    fclose(f);
    fsID_t again = 0;
    ASSERT_EQ(0, checkAdd(&again));
    EXPECT_EQ(id, again);
    EXPECT_EQ(1u, t->ctGetNumEntries(t));
    EXPECT_EQ(e, t->ctFindItem(t, id, nullptr));
    std::vector<Bytes> updates = verbsOf(vudpeer::kFSUpd);
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ(100, vudpeer::bytes::get16(updates[0], 8));
    EXPECT_EQ(1u, verbsOf(vudpeer::kFSAdd).size());
    onServer = store->find("NODE1", dir);
    EXPECT_GE(onServer->occupancy, kb.size());
    EXPECT_EQ(block, onServer->info); // no base snapshot: the same block
}

TEST_F(Register, AnOldBlockIsUpdatedWithAction228) {
    PeerFileSpace old;
    old.name = dir;
    old.type = "EXT2";
    old.info = Bytes(8, 0);
    uint32_t id = store->add("NODE1", old);
    fileSpaceInfo_t info{};
    uint8_t buffer[CT_FS_INFO_SIZE] = {};
    snprintf(info.fsName, sizeof info.fsName, "%s", dir.c_str());
    info.driveLetter = 3;
    info.fsInfo = buffer;
    ASSERT_EQ(0, fsCheckAdd(session, &info, spec));
    EXPECT_EQ(0, info.fsAdded);
    EXPECT_EQ(id, info.fsID);
    std::vector<Bytes> updates = verbsOf(vudpeer::kFSUpd);
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ(228, vudpeer::bytes::get16(updates[0], 8));
    Bytes eight(8, 0);
    eight[7] = 3;
    EXPECT_EQ(eight, store->find("NODE1", dir)->info);
    EXPECT_EQ(kTmpfsBytes, store->find("NODE1", dir)->capacity);
    EXPECT_EQ('/', updates[0][22]);
}

// An old registration under other letter cases is renamed to the lower-case
// mount point, then registration finds it and updates it in place.
TEST_F(Register, AnOldUpperCaseRegistrationIsRenamedThenUpdated) {
    std::string upperName = dir;
    for (char &ch : upperName)
        ch = char(toupper(static_cast<unsigned char>(ch)));
    PeerFileSpace old;
    old.name = upperName;
    old.type = "EXT2";
    old.info = Bytes(8, 0);
    old.backStart = date7(2025, 5, 5);
    const uint32_t id = store->add("NODE1", old);

    ASSERT_EQ(0, fsNameMigrateVMP(session, spec, nullptr));
    ASSERT_TRUE(store->find("NODE1", dir).has_value());
    EXPECT_EQ(id, store->find("NODE1", dir)->id);
    EXPECT_FALSE(store->find("NODE1", upperName).has_value());

    fsID_t got = 0;
    ASSERT_EQ(0, checkAdd(&got));
    EXPECT_EQ(id, got);
    EXPECT_TRUE(verbsOf(vudpeer::kFSAdd).empty());
    std::vector<vudpeer::PeerFsChange> steps = store->changes();
    ASSERT_EQ(2u, steps.size());
    EXPECT_EQ(1, steps[0].actions);   // the rename
    EXPECT_EQ(228, steps[1].actions); // the update of the old block
    EXPECT_EQ(kTmpfsBytes, store->find("NODE1", dir)->capacity);
    ASSERT_NE(nullptr, t->ctFindItem(t, 0, dir.c_str()));
}

TEST_F(Register, TheServersAnswersToTheAdd) {
    struct Case {
        const char *what;
        std::function<vudpeer::TxnVote(const vudpeer::PeerTxnRecord &)> verdict;
        int rc;
        bool onServer;
    } cases[] = {
        {"not registered", [](const vudpeer::PeerTxnRecord &) { return vudpeer::TxnVote{2, 2}; },
         RC_FS_NOT_REGISTERED, false},
        {"refused", [](const vudpeer::PeerTxnRecord &) { return vudpeer::TxnVote{2, 41}; }, 41,
         false},
        // Another client registered it first: 19 counts as success.
        {"already registered",
         [&](const vudpeer::PeerTxnRecord &) {
             PeerFileSpace fs;
             fs.name = dir;
             fs.info = newBlock(0);
             store->add("NODE1", fs);
             return vudpeer::TxnVote{2, 19};
         },
         0, true}, // last: it leaves the file space on the server
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        txn->setVerdict(c.verdict);
        fsID_t id = 99;
        EXPECT_EQ(c.rc, checkAdd(&id));
        EXPECT_EQ(c.onServer, store->find("NODE1", dir).has_value());
        EXPECT_EQ(c.onServer ? 1u : 0u, t->ctGetNumEntries(t));
        if (!c.onServer) {
            EXPECT_EQ(0u, id);
        }
        t->ctRemTable(t);
    }
}

TEST_F(Register, RefusedBeforeAnythingIsSentOrWhenTheAnswerIsAmbiguous) {
    TEST_DISABLEUNICODEFLAG.set = 1;
    fsID_t id = 5;
    EXPECT_EQ(RC_FSREG_DISABLED, checkAdd(&id));
    TEST_DISABLEUNICODEFLAG.set = 0;
    EXPECT_EQ(0u, id);
    EXPECT_TRUE(server.received().empty());

    // Two file spaces answer one name: a protocol sequence error.
    PeerFileSpace twin;
    twin.name = dir;
    store->add("NODE1", twin);
    store->add("NODE1", twin);
    EXPECT_EQ(RC_FSREG_SEQUENCE, checkAdd(&id));
    EXPECT_EQ(0u, t->ctGetNumEntries(t));
}

// Preparing file specifications of one file system for an operation: the first
// registers it and links the client entry; a later one reuses the link.
TEST_F(Register, PreparedFileSpecsShareOneRegistration) {
    corrCTable_t *ct = new_CorrCTable();
    ASSERT_NE(ct, nullptr);
    char serverName[CT_FS_NAME_SIZE];
    ASSERT_EQ(0, fsPrepareFilespace(session, ct, t, spec, serverName, "Backup"));
    EXPECT_STREQ(dir.c_str(), serverName);
    const uint32_t id = store->find("NODE1", dir)->id;
    EXPECT_EQ(id, spec->fsID);
    ASSERT_NE(spec->corrEntry, nullptr);
    EXPECT_EQ(id, ct->ctGetAssociatedFsID(ct, spec->corrEntry));
    EXPECT_STREQ(dir.c_str(), spec->fsServerCorr);

    const size_t sent = server.received().size();
    fileSpec_t *second = fmNewFileSpec(dir.c_str(), "/x", "/a/b/c");
    fmSetTsaType(second, FS_TSA_NTW_SERVER);
    ASSERT_EQ(0, fsPrepareFilespace(session, ct, t, second, serverName, "Backup"));
    EXPECT_EQ(sent, server.received().size()); // nothing asked of the server
    EXPECT_EQ(id, second->fsID);
    // The directory part of the low-level name moved into the high-level name.
    EXPECT_STREQ("/x/a/b", second->hl);
    EXPECT_STREQ("/c", second->ll);
    fmDeleteFileSpec(second);
    delete_CorrCTable(ct);
}

class FieldUpdates : public FsPeer {};

TEST_F(FieldUpdates, ByNameOnARegisteredFileSpace) {
    PeerFileSpace fs;
    fs.name = "/data";
    fs.type = "EXT4";
    const uint32_t id = store->add("NODE1", fs);
    store->setServerDate(date7(2026, 12, 17));

    EXPECT_EQ(0, fsTypeUpdate(session, "/data", "XFS", nullptr));
    EXPECT_EQ("XFS", store->find("NODE1", "/data")->type);
    EXPECT_EQ(RC_FSREG_NOT_REGISTERED, fsTypeUpdate(session, "/none", "XFS", nullptr));
    EXPECT_EQ(0, fsTypeUpdate(session, "/none", "JFS", "/data")); // by the alternative name
    EXPECT_EQ("JFS", store->find("NODE1", "/data")->type);

    EXPECT_EQ(0, fsDirDelimiterUpdate(session, "/data", '\\'));
    EXPECT_EQ('\\', store->find("NODE1", "/data")->delimiter);
    EXPECT_EQ(RC_FSREG_NOT_REGISTERED, fsDirDelimiterUpdate(session, "/none", '/'));

    EXPECT_EQ(RC_FSREG_NOT_FOUND, fsNameUpdate(session, id + 1, "/data", nullptr));
    EXPECT_EQ(RC_FSREG_NOT_FOUND, fsNameUpdate(session, id, "/none", nullptr));
    EXPECT_EQ(0, fsNameUpdate(session, id, "/data", nullptr));

    EXPECT_EQ(131, fsDriveUpdate());
    EXPECT_EQ(0, fsGetLabel());
}

TEST_F(FieldUpdates, DateUpdatesReadTheServersDateBack) {
    PeerFileSpace fs;
    fs.name = "/data";
    const uint32_t id = store->add("NODE1", fs);
    store->setServerDate(date7(2026, 12, 17));
    struct Case {
        uint16_t action;
        int rc;
        int year; // of the date returned
    } cases[] = {
        {FSREG_UPD_BACK_START, 0, 2026},
        {FSREG_UPD_BACK_COMPLETE, 0, 2026},
        {FSREG_UPD_INCR_IMAGE, 0, 2026},
        {FSREG_UPD_IMAGE, 0, 0}, // minus infinity
        {4, RC_FSREG_BAD_ACTION, -1},
    };
    for (const Case &c : cases) {
        nfDate d;
        memset(&d, 0xEE, sizeof d);
        EXPECT_EQ(c.rc, fsIncrDateUpdate(session, id, "/data", c.action, &d)) << c.action;
        if (c.year >= 0) {
            EXPECT_EQ(c.year, d.year[0] << 8 | d.year[1]) << c.action;
        }
    }
    // The completion date read after the update is the server's.
    std::optional<PeerFileSpace> after = store->find("NODE1", "/data");
    EXPECT_EQ(date7(2026, 12, 17), after->backComplete);
    // Without a date output only the update is sent.
    size_t queries = verbsOf(vudpeer::kFSQry).size();
    EXPECT_EQ(0, fsIncrDateUpdate(session, id, "/data", FSREG_UPD_BACK_START, nullptr));
    EXPECT_EQ(queries, verbsOf(vudpeer::kFSQry).size());
}

// A caller-built information record: the 16-byte block with the letter in
// its fourth byte, for the add and for the update.
TEST_F(FieldUpdates, VirtualFileSpaceRegistration) {
    fileSpec_t *spec = fmNewFileSpec("/virtual/fs", "", "");
    fioStatFSInfo fsi{};
    fsi.fsSeparator = '/';
    fsi.fsCapacity = 77;
    snprintf(fsi.fsType, sizeof fsi.fsType, "%s", "ZIMVFS");
    Bytes block(16, 0);
    block[3] = 'z';
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        fileSpaceInfo_t info{};
        uint8_t buffer[CT_FS_INFO_SIZE] = {};
        snprintf(info.fsName, sizeof info.fsName, "%s", "/virtual/fs");
        info.driveLetter = 'z';
        info.fsInfo = buffer;
        ASSERT_EQ(0, virtualFSCheckAdd(session, &info, spec, &fsi));
        EXPECT_EQ(round == 0 ? 1 : 0, info.fsAdded);
        std::optional<PeerFileSpace> fs = store->find("NODE1", "/virtual/fs");
        ASSERT_TRUE(fs.has_value());
        EXPECT_EQ(block, fs->info);
        EXPECT_EQ(fs->id, spec->fsID);
    }
    std::vector<Bytes> adds = verbsOf(vudpeer::kFSAdd), updates = verbsOf(vudpeer::kFSUpd);
    ASSERT_EQ(1u, adds.size());
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ(228, vudpeer::bytes::get16(updates[0], 8));
    fmDeleteFileSpec(spec);
}

TEST(PrepareForRestore, TakesTheServerEntry) {
    mpPoolInit();
    corrSTable_t *t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
    fileSpaceInfo_t info{};
    snprintf(info.fsName, sizeof info.fsName, "%s", "/srv");
    snprintf(info.fsType, sizeof info.fsType, "%s", "EXT4");
    info.fsID = 12;
    info.codePage = CT_CODEPAGE_UCS2;
    ASSERT_EQ(0, ctAddCorrItem(t, &info));
    fileSpec_t *spec = fmNewFileSpec("/srv", "/a", "/b");
    char name[CT_FS_NAME_SIZE] = "old";
    EXPECT_EQ(0, fsPrepareFilespaceForRestore(nullptr, t, nullptr, spec, name));
    EXPECT_STREQ("/srv", name);
    EXPECT_EQ(12u, spec->fsID);
    EXPECT_EQ(1, spec->fsCsType);
    fileSpec_t *other = fmNewFileSpec("/other", "/a", "/b");
    EXPECT_EQ(2, fsPrepareFilespaceForRestore(nullptr, t, nullptr, other, name));
    EXPECT_STREQ("", name);
    EXPECT_EQ(0, fsPrepareFilespaceForRestore(nullptr, nullptr, nullptr, other, name));
    fmDeleteFileSpec(other);
    fmDeleteFileSpec(spec);
    delete_CorrSTable(t);
}

} // namespace
