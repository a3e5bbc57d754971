// Restore of a migrated file's backup as a stub: which backups qualify
// (the option, the migrated object's id and server, the object on the
// server, the destination, the attributes), and what happens while no stub
// can be made here: the file is left alone until its data comes back.
#include "restore/tests/restore_peer_fixture.h"

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/dmapi_hooks/dmemu.h"
#include "fileio/net_attrib.h"
#include "hsm/migration/stub_restore.h"
#include "options/global_options.h"
#include "options/option_object.h"

using namespace resttest;
using namespace streamtest;

namespace {

class StubRestCheck : public RestorePeer {
protected:
    void SetUp() override {
        RestorePeer::SetUp();
        dmemu_set_mode(DMEMU_INPROCESS);
        opts = std::make_unique<clientOptions>(ctCLBackup, optionTable, 999, optSharedOptionTable);
        ASSERT_EQ(opts->constructed, 1);
        savedOptions = optionsP;
        optionsP = opts.get();
        opts->restoremigstate = 1;
        snprintf(opts->servername, sizeof opts->servername, "SRV1");
        snprintf(opts->migrateserver, sizeof opts->migrateserver, "SRV1");
        for (unsigned i = 0; i < sizeof extId; ++i)
            extId[i] = uint8_t(0x40 + i);
        original = std::string(9000, 'm');
        writeFile(src + "/f", original);
        entry = backUp(90, "/f", Form::Plain);
        memcpy(entry->attrib.dep.objId, extId, sizeof extId);
        migrated = entry->attrib;
        migrated.flagsA |= ATTRIB_A_COMPRESSED;
    }
    void TearDown() override {
        optionsP = savedOptions;
        RestorePeer::TearDown();
    }
    // The migrated object on the server, with its attributes.
    void storeMigrated(const Attrib &a, uint32_t fsID = 1) {
        vudpeer::PeerObject o;
        o.id = Bytes(extId, extId + sizeof extId);
        o.kind = 'M';
        o.fsID = fsID;
        Attrib copy = a;
        o.objInfo.resize(NETATTRIB_MAX_LEN);
        o.objInfo.resize(AttribToObjInfo(o.objInfo.data(), &copy));
        store->put(o, nullptr);
    }
    int migrationQueries() {
        int n = 0;
        for (const auto &v : server.received())
            n += v.code == 0x35;
        return n;
    }
    // StubRestChk on the entry as RestoreFile sets it up.
    int check(RestoreData_t &d) {
        restoreObject();
        rcSetupRestData(rObj, spec, &d);
        d.attrib = entry->attrib;
        d.fsId = entry->fsId;
        snprintf(d.fsNameBuf, sizeof d.fsNameBuf, "%s", entry->fsName);
        snprintf(d.hlName, sizeof d.hlName, "%s", entry->hl);
        snprintf(d.llName, sizeof d.llName, "%s", entry->ll);
        d.destSpec = fmNewFileSpec(entry->destFs, entry->destHl, entry->destLl);
        d.destOwned = 1;
        return StubRestChk(rObj, spec, &d);
    }

    std::unique_ptr<clientOptions> opts;
    clientOptions *savedOptions = nullptr;
    uint8_t extId[28];
    std::string original;
    RestEntry_t *entry = nullptr;
    Attrib migrated{};
};

// Each condition a backup must meet: the ones checked before the server is
// asked send no query; none of them comes back as a stub, and only a backup
// that meets them all has its attributes taken from the migrated copy.
TEST_F(StubRestCheck, WhichBackupsQualify) {
    struct Case {
        const char *what;
        std::function<void()> setUp;
        bool asks;
        bool qualifies;
    } cases[] = {
        {"RESTOREMIGSTATE off", [this]() { opts->restoremigstate = 0; }, false,
         false},
        {"no migrated object id",
         [this]() { memset(entry->attrib.dep.objId, 0, 28); }, false, false},
        {"migrated to another server",
         [this]() { snprintf(opts->migrateserver, 65, "OTHER"); }, false, false},
        {"a directory", [this]() { entry->attrib.attrFlags = 0x2; }, false, false},
        {"the migrated object is gone", []() {}, true, false},
        {"in another file space", [this]() { storeMigrated(migrated, 7); },
         true, false},
        {"restored to another name",
         [this]() {
             storeMigrated(migrated);
             entry->destLl = const_cast<char *>("/g");
         },
         true, false},
        {"the migrated copy has extended attributes",
         [this]() {
             Attrib a = migrated;
             a.xattrSize = a.dep.xattrSize = 40;
             storeMigrated(a);
         },
         true, false},
        {"the migrated copy holds other data",
         [this]() {
             Attrib a = migrated;
             a.objSize += 1;
             storeMigrated(a);
         },
         true, false},
        {"every condition met", [this]() { storeMigrated(migrated); }, true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case its own migrated object.
        extId[27] = uint8_t(&c - cases);
        memcpy(entry->attrib.dep.objId, extId, sizeof extId);
        const int asked = migrationQueries();
        opts->restoremigstate = 1;
        snprintf(opts->migrateserver, sizeof opts->migrateserver, "SRV1");
        Attrib saved = entry->attrib;
        char *savedLl = entry->destLl;
        c.setUp();
        RestoreData_t d;
        EXPECT_EQ(0, check(d)) << "no stub is made here: the data is restored";
        EXPECT_EQ(c.asks ? 1 : 0, migrationQueries() - asked);
        EXPECT_EQ(c.qualifies, (d.attrib.flagsA & ATTRIB_A_COMPRESSED) != 0)
            << "the compressed bit comes from the migrated copy";
        if (c.qualifies) {
            EXPECT_EQ((original.size() + 4095) / 4096 * 4, d.attrib.dep.sizeKB);
        }
        rcFreeDestination(&d);
        entry->attrib = saved;
        entry->destLl = savedLl;
    }
}

// A backup that qualifies, while no stub can be made: the file at the
// destination is not touched by the check, and the restore brings the data
// back whole.
TEST_F(StubRestCheck, WithoutStubsTheDataComesBack) {
    storeMigrated(migrated);
    writeFile(dst + "/f", "the file before the restore");
    struct stat before {};
    ASSERT_EQ(0, stat((dst + "/f").c_str(), &before));
    RestoreData_t d;
    EXPECT_EQ(0, check(d));
    rcFreeDestination(&d);
    struct stat after {};
    ASSERT_EQ(0, stat((dst + "/f").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("the file before the restore", readFile(dst + "/f"));

    const int asked = migrationQueries();
    EXPECT_EQ(0, restoreOne(entry));
    EXPECT_TRUE(readFile(dst + "/f") == original);
    EXPECT_EQ(1, migrationQueries() - asked);
    EXPECT_EQ(1, log.count(3)) << "one object restored, once";
}

// What the migration layer says of stub restores it cannot do.
TEST(StubRestore, RefusalsOfTheMigrationLayer) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a DMAPI session";
    dmemu_set_mode(DMEMU_INPROCESS);
    clientOptions *saved = optionsP;
    auto opts = std::make_unique<clientOptions>(ctCLBackup, optionTable, 999, optSharedOptionTable);
    Attrib file{};
    file.attrFlags = 0x1;
    file.objSize = 100;
    Attrib dir{};
    dir.attrFlags = 0x2;
    s_midExtObjId id{};
    // fs + name of exactly 1279 characters is the longest taken.
    const std::string longName = "/" + std::string(1279 - strlen("/srv/hsmvol1") - 1, 'n');
    optionsP = nullptr;
    EXPECT_EQ(109, moStubRest(nullptr, 1, "/srv/hsmvol1", "/f", &file, &id, 0));
    optionsP = opts.get();
    EXPECT_EQ(109, moStubRest(nullptr, 1, "/srv/hsmvol1", nullptr, &file, &id, 0));
    EXPECT_EQ(109, moStubRest(nullptr, 1, "/srv/hsmvol1", "/f", &file, nullptr, 0));
    EXPECT_EQ(0, moStubRest(nullptr, 1, "/srv/hsmvol1", "/d", &dir, &id, 0))
        << "a directory is left alone";
    EXPECT_EQ(128, moStubRest(nullptr, 1, "/srv/hsmvol1", (longName + "n").c_str(), &file, &id, 0));
    // The DMAPI layer keeps no migration record that would make a stub
    // recallable: nothing is made, and the caller restores the data.
    EXPECT_EQ(RC_STUB_REST_UNAVAILABLE, moStubRestPossible("/srv/hsmvol1"));
    EXPECT_EQ(RC_STUB_REST_UNAVAILABLE,
              moStubRest(nullptr, 1, "/srv/hsmvol1", longName.c_str(), &file, &id, 0));
    optionsP = saved;
}

} // namespace
