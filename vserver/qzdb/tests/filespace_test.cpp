// The filespace database of a node: its file and lock names, FSIDs that are
// never handed out twice, updates and renames, deletion, queries, the
// recovery of the node's objects database and the dump.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "vserver/qzdb/filespace_db.h"
#include "vserver/qzdb/qzdb_frame.h"
#include "vserver/qzdb/tests/qzdb_test_support.h"

using namespace qztest;

namespace {

// Gives each test a filespace database that is already open for NODE1. The helpers reduce adding
// and querying to values that can be compared in one line.
class Filespace : public QzFixture {
protected:
    void SetUp() override {
        // The base goes first, since dir is used right after it.
        QzFixture::SetUp();
        ASSERT_EQ(0, db.qzDbFSDbInit(dir.c_str(), 7, 0));
        ASSERT_EQ(0, db.qzDbFSDbOpen("NODE1", 1, 60, 0));
    }
    void TearDown() override {
        // Closes the database before the base fixture cleans up.
        db.qzDbFSDbClose(1, 0);
        QzFixture::TearDown();
    }
    // Returns the filespace's FSID; the other attributes are fixed, and the dump test looks for
    // them in its text.
    uint32_t add(const char *name, uint64_t cap = 0) {
        return db.qzDbFSDbAdd(name, "EXT4", '/', 0x7000, cap, 0, 0, nullptr);
    }
    // Runs a whole query and returns each result as "name=fsid", in the order delivered. A null
    // handle becomes a text that matches no expected list, so the test fails with a message
    // instead of using the handle.
    std::vector<std::string> names(const char *which = nullptr) {
        std::vector<std::string> out;
        qzQueryHandle *h = db.qzDbFSDbQueryBegin(which);
        if (!h)
            return {"(no handle)"};
        qzDbFSQueryResults *r = nullptr;
        int rc;
        while ((rc = db.qzDbFSDbGetNextQueryResult(h, &r)) == 0) {
            out.push_back(std::string(r->fsName) + "=" + std::to_string(r->info.fsid()));
            qzDbFilespaceDatabase::qzDbFSDbFree(r);
        }
        // 947 is the regular end of the results; another code would mean that the query broke off.
        EXPECT_EQ(947, rc);
        qzDbFilespaceDatabase::qzDbFSDbQueryEnd(h);
        return out;
    }
    qzDbFilespaceDatabase db;
};

TEST_F(Filespace, FileNameAndNodeInTheRecord) {
    const std::string file = dbDir() + "/ZimQz__NODE1.FilespacesDB.ZimQzDb";
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_STREQ(file.c_str(), db.fileName());
    // 74 is the offset of targetNode in qzCtrlEncode, so the control record is expected to start
    // at byte 50 of the file.
    EXPECT_STREQ("NODE1", reinterpret_cast<const char *>(readFile(file).data() + 50 + 74));
    EXPECT_STREQ("Global\\QzDbFilespacesLock_NODE1", db.namedLock()->getName());
    EXPECT_EQ(-1, db.qzDbFSDbOpen("NODE2", 1, 60, 0)) << "open for another node";
}

// The names cover both separators, the parent directory, a space, the empty name and 64
// characters, one more than qzNodeNameValid allows.
TEST_F(Filespace, NodeNamesThatCannotNameAFileAreRefused) {
    db.qzDbFSDbClose(1, 0);
    for (const char *bad : {"../x", "a/b", "", "..", "x y", "a\\b",
                            "0123456789012345678901234567890123456789012345678901234567890123"}) {
        SCOPED_TRACE(bad);
        qzDbFilespaceDatabase other;
        ASSERT_EQ(0, other.qzDbFSDbInit(dir.c_str(), 7, 0));
        EXPECT_EQ(-1, other.qzDbFSDbOpen(bad, 1, 60, 0));
    }
    // Refusing the open is not enough: no file may have been created either. The search covers all
    // of dir, so a name such as "../x" that climbed out of the database directory but stayed below
    // dir would still show up.
    EXPECT_EQ(std::vector<std::string>{}, [&] {
        std::vector<std::string> stray;
        for (auto &e : std::filesystem::recursive_directory_iterator(dir))
            if (e.path().filename().string().find("FilespacesDB") != std::string::npos &&
                e.path().filename() != "ZimQz__NODE1.FilespacesDB.ZimQzDb")
                stray.push_back(e.path());
        return stray;
    }());
    // Dot, dash and underscore are legal, and after its close the same object may be opened for
    // another node.
    ASSERT_EQ(0, db.qzDbFSDbOpen("node-1.a_B", 1, 60, 0));
}

// Follows the last FSID handed out and the number of filespaces, which part ways once something is
// deleted: the first only grows.
TEST_F(Filespace, FsidsCountUpAndAreNeverReused) {
    EXPECT_EQ(1u, add("/fs1", 100));
    // Next to the record under the filespace's name there is one under its FSID, written with
    // eight digits.
    EXPECT_NE(nullptr, db.dbQueryEntry("::FSID::00000001"));
    EXPECT_EQ(2u, add("/fs2"));
    EXPECT_EQ(1u, add("/fs1", 999)) << "an existing one keeps its FSID";
    fsDbInfo info;
    ASSERT_EQ(0, db.qzdbFSDbGetFSInfo("/fs1", &info));
    EXPECT_EQ(100u, info.capacity()) << "and its attributes";
    EXPECT_EQ(2u, db.numFilespaces());

    EXPECT_EQ(0, db.qzDbFSDbDelete("/fs2"));
    EXPECT_EQ(104, db.qzDbFSDbDelete("/fs2"));
    EXPECT_EQ(1u, db.numFilespaces());
    // /fs2 had 2 and is gone, yet the next number is 3: it comes from the stored counter, not from
    // the one filespace left.
    EXPECT_EQ(3u, add("/fs3")) << "the deleted filespace's FSID is not handed out again";
    EXPECT_EQ(0, db.qzDbFSDbDelete("/fs1"));
    // The close and open make the counter come from the file, not from memory.
    db.qzDbFSDbClose(0, 0);
    ASSERT_EQ(0, db.qzDbFSDbOpen("NODE1", 1, 60, 0));
    EXPECT_EQ(4u, add("/fs4")) << "nor after a close and an open";
    unsigned char *g = db.dbQueryEntry("::0::GLOBALINFO");
    ASSERT_NE(nullptr, g);
    // Both numbers follow the 40-byte record header: the last FSID at 40, the count at 44. Four
    // were handed out, and /fs3 and /fs4 remain.
    EXPECT_EQ(4u, qzGet32(g + 40));
    EXPECT_EQ(2u, qzGet32(g + 44));

    char name[QZ_FS_NAME_MAX + 1];
    EXPECT_EQ(nullptr, db.qzdbFSDbGetFSName(0, name));
    // An FSID in range but unknown gives null and leaves 104 in lastResult.
    EXPECT_EQ(nullptr, db.qzdbFSDbGetFSName(77, name));
    EXPECT_EQ(104, db.lastResult());
    EXPECT_STREQ("/fs4", db.qzdbFSDbGetFSName(4, name));
    // 0 is never a filespace's FSID, so it can report the refusal of an empty name.
    EXPECT_EQ(0u, db.qzDbFSDbAdd("", "", '/', 0, 0, 0, 0, nullptr));
}

TEST_F(Filespace, UpdatesAndRenames) {
    uint32_t a = add("/a", 10), b = add("/b");
    // An empty selection is a valid update that changes nothing, provided the FSID exists.
    ASSERT_EQ(0, db.qzDbFSDbUpdate(a, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, 0, nullptr));
    uint64_t occ = 55, cap = 66;
    uint32_t objects = 9;
    const unsigned char info[] = {1, 2, 3};
    // The flags decide what is stored, not the pointers: cap is passed as 66 but not selected, so
    // the capacity stays 10.
    ASSERT_EQ(0, db.qzDbFSDbUpdate(a, qzFsUpdName | qzFsUpdType | qzFsUpdOccupancy | qzFsUpdObjCount | qzFsUpdInfo,
                                   "/a", "XFS", nullptr, nullptr, &objects, nullptr, &cap, &occ, 3, info));
    fsDbInfo got;
    ASSERT_EQ(0, db.qzdbFSDbGetFSInfo("/a", &got));
    EXPECT_STREQ("XFS", got.type());
    EXPECT_EQ(55u, got.occupancy());
    EXPECT_EQ(10u, got.capacity()) << "capacity not selected";
    EXPECT_EQ(9u, got.objectCount());
    EXPECT_EQ(3, got.infoLen());

    // A rename has to move two records: the old name must stop resolving, the new one must lead to
    // the same FSID, and the FSID must lead to the new name.
    ASSERT_EQ(0, db.qzDbFSDbUpdate(a, qzFsUpdName, "/renamed", nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(104, db.qzdbFSDbGetFSInfo("/a", &got));
    ASSERT_EQ(0, db.qzdbFSDbGetFSInfo("/renamed", &got));
    EXPECT_EQ(a, got.fsid());
    char name[QZ_FS_NAME_MAX + 1];
    EXPECT_STREQ("/renamed", db.qzdbFSDbGetFSName(a, name));

    // A rename onto another filespace is refused and changes nothing.
    EXPECT_EQ(108, db.qzDbFSDbUpdate(a, qzFsUpdName | qzFsUpdType, "/b", "NEW", nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    ASSERT_EQ(0, db.qzdbFSDbGetFSInfo("/b", &got));
    EXPECT_EQ(b, got.fsid());
    EXPECT_STREQ("/b", db.qzdbFSDbGetFSName(b, name));
    ASSERT_EQ(0, db.qzdbFSDbGetFSInfo("/renamed", &got));
    EXPECT_STREQ("XFS", got.type());
    // An unknown FSID gives 104, while 0 is refused as an argument with -1.
    EXPECT_EQ(104, db.qzDbFSDbUpdate(99, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(-1, db.qzDbFSDbUpdate(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, 0, nullptr));
}

TEST_F(Filespace, QueriesAndTheList) {
    EXPECT_EQ(std::vector<std::string>{}, names());
    add("/z");
    add("/a");
    // Results come in name order, not in order of creation: /a was added second and has FSID 2,
    // yet comes first.
    EXPECT_EQ((std::vector<std::string>{"/a=2", "/z=1"}), names());
    EXPECT_EQ((std::vector<std::string>{"/a=2"}), names("/a"));
    EXPECT_EQ(std::vector<std::string>{}, names("*")) << "no wildcards here";
    EXPECT_EQ(std::vector<std::string>{}, names("/missing"));
    LinkedList_t *list = db.qzDbFsDbLoadFSList();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(2u, list->numItems);
    qzDbFilespaceDatabase::FreeFSList(list);
    qzQueryHandle *h = db.qzDbFSDbQueryBegin("");
    ASSERT_NE(nullptr, h);
    qzDbFilespaceDatabase::qzDbFSDbQueryEnd(h); // results still queued
}

TEST_F(Filespace, DumpFollowsTheFormats) {
    // The high half is 1 and the low half 5, so the dump must show the capacity as 1.5; a dump of
    // the low half alone would not match.
    add("/fs1", (uint64_t{1} << 32) + 5);
    const std::string out = dir + "/fs.dump";
    db.dumpDatabase(out.c_str());
    std::string text = readText(out);
    EXPECT_NE(std::string::npos, text.find("\n\nSorrel Manager Filespace Database Dump\n\n   db name           = "
                                           "SorrelManager Virtual Server (FileSpaces)\n"));
    EXPECT_NE(std::string::npos, text.find("   node name         = NODE1\n   number of fs      = 1\n   last used fsid    = 1\n"));
    EXPECT_NE(std::string::npos, text.find("   save interval     = 0 (always save)\n   last save date    = (not set)\n"));
    EXPECT_NE(std::string::npos, text.find("::0::GLOBALINFO   (number of fs=1, last used fsid=1)\n"));
    EXPECT_NE(std::string::npos, text.find("::FILESPACE::/fs1    (fsName='/fs1')\n   fs name       = '/fs1'\n   fsid          = 0001\n"
                                           "   type          = EXT4\n   code page     = 0x7000\n   dir delimiter = 0x2f\n"
                                           "   capacity      = 1.5\n   occupancy     = 0.0\n   fsinfo length = 0\n\n"));
    EXPECT_NE(std::string::npos, text.find("::FSID::00000001    (fsid=0001, fs name='/fs1')\n"));
}

// Builds an objects database by hand, makes the live file differ from its save copy and expects
// recovery to bring the copy back.
TEST_F(Filespace, RestoredFilespacesBringBackTheObjectsDatabase) {
    add("/fs1");
    db.qzDbFSDbClose(1, 0);
    const std::string objects = dbDir() + "\\ZimQz__NODE1_0000.ObjectsDB.ZimQzDb";
    // A saved objects database and a later state of it.
    {
        cacheObject o(QZ_RECORD_SIZE, QZ_KEY_SIZE, 19, nullptr, 0);
        ASSERT_EQ(1, o.dbOpen(objects.c_str(), 1, 0));
        unsigned char rec[QZ_CTRL_LEN] = {};
        qzDbCntrlRecord r = {};
        // Kind 3 is qzKindObjects. Version bytes and magic are what readCtrl tests.
        r.dbType = 3;
        r.dbVersion[0] = r.dbVersion[1] = 1;
        r.dbMagic = QZ_DB_MAGIC;
        // Recovery refuses a readable record whose lastSaveDate is zero, so the date must be set.
        dateLocal(&r.lastSaveDate);
        qzCtrlEncode(r, rec);
        o.dbSetCtrlRec(rec, QZ_CTRL_LEN);
        o.dbClose();
    }
    ASSERT_EQ(0, run("cp '" + objects + "' '" + objects + ".SaveDb'"));
    std::vector<unsigned char> later = readFile(objects);
    // One byte more tells the live file from the save copy; without it the comparisons below would
    // hold even if nothing had been copied.
    later.push_back(0); // any difference
    writeFile(objects, later);

    qzDbFilespaceDatabase fs;
    // Only initialised, not opened: recovering the node's objects database needs no open filespace
    // database.
    ASSERT_EQ(0, fs.qzDbFSDbInit(dir.c_str(), 7, 0));
    ASSERT_EQ(0, fs.recoverObjectsDb("NODE1"));
    EXPECT_EQ(readFile(objects + ".SaveDb"), readFile(objects));
    // The bytes from just before the replacement, extra byte included, must have been set aside
    // first.
    EXPECT_EQ(later, readFile(objects + ".CorruptDb"));
}

} // namespace
