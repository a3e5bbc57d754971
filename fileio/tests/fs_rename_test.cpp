// File-space renaming against the test peer: the rename states on a
// session without Unicode, the "_OLD" names, the lower-case migration of a
// virtual mount point and the label migration, each followed in the peer's
// inventory.
#include "fileio/fs_rename.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/fs_register.h"
#include "fileio/tests/fs_peer_fixture.h"
#include "platform/mount_table.h"

using namespace fstest;
using vudpeer::PeerFileSpace;

namespace {

TEST(RenameStates, PromptRepliesMapToStates) {
    struct Case {
        int reply;
        uint8_t state;
    } cases[] = {{952, FSRS_USER_YES}, {953, FSRS_RENAME_ALL}, {954, FSRS_USER_NO},
                 {955, FSRS_NO_RENAMING}, {7, FSRS_STOP}, {0, FSRS_STOP}};
    for (const Case &c : cases)
        EXPECT_EQ(c.state, fsSwitchRcToFsrs(c.reply)) << c.reply;
}

class Rename : public FsPeer {
protected:
    void SetUp() override {
        FsPeer::SetUp();
        t = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override {
        delete_CorrSTable(t);
        FsPeer::TearDown();
    }
    void inTable(const std::string &name, uint32_t id) {
        fileSpaceInfo_t info{};
        snprintf(info.fsName, sizeof info.fsName, "%s", name.c_str());
        snprintf(info.fsType, sizeof info.fsType, "%s", "EXT4");
        info.fsID = id;
        ASSERT_EQ(0, ctAddCorrItem(t, &info));
    }
    std::vector<std::string> serverNames() {
        std::vector<std::string> out;
        for (const PeerFileSpace &fs : store->all("NODE1"))
            out.push_back(fs.name);
        return out;
    }
    corrSTable_t *t = nullptr;
};

TEST_F(Rename, NewNamesAvoidTheServersNames) {
    char out[CT_FS_NAME_SIZE];
    ASSERT_EQ(0, fsPrepareNewFsName(out, "/data", t));
    EXPECT_STREQ("/data_OLD", out);
    inTable("/data_OLD", 1);
    ASSERT_EQ(0, fsPrepareNewFsName(out, "/data", t));
    EXPECT_STREQ("/data_OLD0", out);
    inTable("/data_OLD0", 2);
    ASSERT_EQ(0, fsPrepareNewFsName(out, "/data", t));
    EXPECT_STREQ("/data_OLD1", out);
    // A trailing delimiter stays at the end.
    ASSERT_EQ(0, fsPrepareNewFsName(out, "/data/", t));
    EXPECT_STREQ("/data_OLD/", out);

    // A long name is cut so that the numbered name is no longer than it.
    const std::string longName(FSREN_NAME_MAX, 'a');
    inTable(longName + "_OLD", 3);
    ASSERT_EQ(0, fsPrepareNewFsName(out, longName.c_str(), t));
    EXPECT_EQ(std::string(FSREN_NAME_MAX - 5, 'a') + "_OLD0", out);
    // From 1021 characters on the name loses four before "_OLD".
    const std::string longer(1022, 'b');
    ASSERT_EQ(0, fsPrepareNewFsName(out, longer.c_str(), t));
    EXPECT_EQ(std::string(1018, 'b') + "_OLD", out);

    EXPECT_EQ(102, fsPrepareNewFsName(nullptr, "/data", t));
}

TEST_F(Rename, WithoutUnicodeTheStateMachineSendsNothing) {
    PeerFileSpace fs;
    fs.name = "/data";
    uint32_t id = store->add("NODE1", fs);
    fileSpec_t *spec = fmNewFileSpec("/data", "", "");
    uint8_t state = 0;
    ASSERT_EQ(0, fsGetFsRenameState(session, &state));
    EXPECT_EQ(FSRS_NO_PROMPT, state);
    uint32_t fsID = 9;
    int found = 1;
    ASSERT_EQ(0, fsGetFsRenameId(session, spec, t, &fsID, &found, &state));
    EXPECT_EQ(0u, fsID);
    EXPECT_EQ(0, found);
    EXPECT_EQ(FSRS_NO_DECISION, state);
    EXPECT_EQ(0, fsUpdFsRenameState(session, FSREN_UPD_NAME_AND_STATE, id, "/data_OLD"));
    EXPECT_EQ(0, fsUpdFilespace(session, spec, id, t, FSRS_RENAME_ALL));
    EXPECT_EQ(0, fsUpdFilespace(session, spec, id, t, FSRS_NO_RENAMING));
    EXPECT_TRUE(server.received().empty());
    EXPECT_EQ(102, fsGetFsRenameState(nullptr, &state));
    EXPECT_EQ(102, fsUpdFsRenameState(nullptr, 1, id, "/x"));
    fmDeleteFileSpec(spec);
}

// Server file spaces that differ from the lower-case name of a virtual
// mount point only in case, in table order, and what becomes of them.
TEST_F(Rename, LowerCaseMigrationOfAVirtualMountPoint) {
    struct Fs {
        const char *name;
        int backupYear;
    };
    struct Case {
        const char *what;
        std::vector<Fs> before;
        std::vector<std::string> after;
        size_t renames;
    } cases[] = {
        {"the older one first", {{"/Proj", 2024}, {"/PROJ", 2026}}, {"/proj_save_01", "/proj"}, 2},
        {"the newer one first", {{"/PROJ", 2026}, {"/Proj", 2024}}, {"/proj", "/proj_save_02"}, 2},
        {"an exact match stays", {{"/Proj", 2026}, {"/proj", 2024}}, {"/proj_save_01", "/proj"}, 1},
        {"one match, lower-cased", {{"/PROJ", 2024}}, {"/proj"}, 1},
        {"one match, already lower case", {{"/proj", 2024}}, {"/proj"}, 0},
        {"other names are left alone", {{"/project", 2024}}, {"/project"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string node = std::string("NODE") + std::to_string(&c - cases + 10);
        store->setSessionNode(node);
        session->sessSetString(5, node.c_str());
        for (const Fs &f : c.before) {
            PeerFileSpace fs;
            fs.name = f.name;
            fs.backStart = date7(f.backupYear, 1, 1);
            store->add(node, fs);
        }
        size_t updates = verbsOf(vudpeer::kFSUpd).size();
        fileSpec_t *spec = fmNewFileSpec("/proj", "", "");
        EXPECT_EQ(0, fsNameMigrateVMP(session, spec, nullptr));
        fmDeleteFileSpec(spec);
        std::vector<std::string> after;
        for (const PeerFileSpace &fs : store->all(node))
            after.push_back(fs.name);
        EXPECT_EQ(c.after, after);
        EXPECT_EQ(c.renames, verbsOf(vudpeer::kFSUpd).size() - updates);
    }
    // A local name with upper case takes no part.
    size_t received = server.received().size();
    fileSpec_t *upper = fmNewFileSpec("/Proj", "", "");
    EXPECT_EQ(0, fsNameMigrateVMP(session, upper, nullptr));
    fmDeleteFileSpec(upper);
    EXPECT_EQ(received, server.received().size());
}

TEST_F(Rename, LabelMigration) {
    fioStatFSInfo fsi{};
    fsi.fsFlag1 = 1; // labelled
    snprintf(fsi.fsPrevName, sizeof fsi.fsPrevName, "%s", "BACKUP_DISK");
    fileSpec_t *spec = fmNewFileSpec("/mnt/usb", "", "");

    // Nothing registered under the label: nothing to do.
    EXPECT_EQ(0, fsNameMigrate(session, spec, &fsi));
    EXPECT_TRUE(verbsOf(vudpeer::kFSUpd).empty());

    PeerFileSpace labelled;
    labelled.name = "BACKUP_DISK";
    labelled.info = Bytes(8, 0);
    const uint32_t id = store->add("NODE1", labelled);
    // Registered for another drive letter: left as it is.
    fsi.fsDriveLetter = 4;
    EXPECT_EQ(0, fsNameMigrate(session, spec, &fsi));
    EXPECT_TRUE(store->find("NODE1", "BACKUP_DISK").has_value());
    // The same letter: renamed to the mount name, keeping its id.
    fsi.fsDriveLetter = 0;
    EXPECT_EQ(0, fsNameMigrate(session, spec, &fsi));
    ASSERT_TRUE(store->find("NODE1", "/mnt/usb").has_value());
    EXPECT_EQ(id, store->find("NODE1", "/mnt/usb")->id);
    EXPECT_FALSE(store->find("NODE1", "BACKUP_DISK").has_value());

    // With the mount name taken the label's file space stays.
    store->add("NODE1", labelled);
    EXPECT_EQ(0, fsNameMigrate(session, spec, &fsi));
    EXPECT_TRUE(store->find("NODE1", "BACKUP_DISK").has_value());
    EXPECT_EQ(1u, verbsOf(vudpeer::kFSUpd).size());

    // A remote file system takes no part.
    fsi.fsRemote = 1;
    size_t received = server.received().size();
    EXPECT_EQ(0, fsNameMigrate(session, spec, &fsi));
    EXPECT_EQ(received, server.received().size());
    fmDeleteFileSpec(spec);
}

} // namespace
