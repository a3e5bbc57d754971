// The control record's bytes, reading and testing it, recovery from the
// save copy (a killed holder, a file never saved, down-level and damaged
// files, a creation cut short), and the counted open and close.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <tuple>

#include "transforms/cache_database.h"
#include "vserver/qzdb/node_proxy_db.h"
#include "vserver/qzdb/qzdb_frame.h"
#include "vserver/qzdb/tests/qzdb_test_support.h"

using namespace qztest;

namespace {

// Runs the node and proxy database against files in a test directory, reading and altering their
// bytes directly and then checking what opening makes of them. The control record starts 50 bytes
// into the file, so a record offset such as 12 is file byte 62. The two helpers bring the file to
// its usual starting states: makeSaved leaves a closed file with a save copy beside it, and
// killWhileOpen leaves one that its holder never closed. Tests then damage, reopen or force the
// file and look at the result code, at the .SaveDb and .CorruptDb files beside it and at which
// nodes survive.
constexpr size_t AREA = 50; // the owner's record in the file

class Frame : public QzFixture {
protected:
    std::string npFile() const { return dbDir() + "/ZimQz__NodePolicyProxyDB.ZimQzDb"; }

    // A database with one node, closed and destroyed: the destruction
    // writes the save copy.
    void makeSaved() {
        // The last argument of Init is the save interval, and 0 asks for a save at every
        // destruction. The object is local, so that destruction comes when this helper returns,
        // after the close.
        qzDbNodeProxyDatabase db;
        ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 0));
        ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
        ASSERT_EQ(0, db.qzDbNodeProxyDbAddUser("SAVEDNODE", 0, "Linux", "", "", "", 0));
        db.qzDbNodeProxyDbClose(0, 0);
    }

    // Node names are matched exactly, and the first result is enough for an answer. The result is
    // freed on its own, and QueryEnd then gives up the handle with whatever is still queued.
    bool hasNode(qzDbNodeProxyDatabase &db, const char *node) {
        qzNodeCriteria c = {};
        snprintf(c.node, sizeof c.node, "%s", node);
        qzQueryHandle *h = db.qzDbNodeProxyDbQueryBegin(qzQueryUserNode, &c);
        if (!h)
            return false;
        void *r = nullptr;
        bool found = db.qzDbNodeProxyDbGetNextQueryResult(h, &r) == 0;
        qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryUserNode, r);
        qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
        return found;
    }

    // A child that opens the database and is killed while it holds it.
    void killWhileOpen() {
        HeldChild child;
        ASSERT_TRUE(child.start([&] {
            // Allocated with new and never deleted: a local object would be destroyed when the
            // lambda returns, and the child would no longer hold the database when it is killed.
            qzDbNodeProxyDatabase *db = new qzDbNodeProxyDatabase;
            return db->qzDbNodeProxyDbInit(dir.c_str(), 7, 0) == 0 &&
                   db->qzDbNodeProxyDbOpen(1, 60, 0) == 0 &&
                   db->qzDbNodeProxyDbAddUser("LATENODE", 0, "", "", "", "", 0) == 0;
        }));
        child.kill();
    }
};

TEST_F(Frame, NewFileCarriesTheRecordFieldByField) {
    qzDbNodeProxyDatabase db;
    // Both numbers come back from the record below: 7 at offset 34 and the save interval 3 at
    // offset 44.
    ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 3));
    ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
    struct stat st;
    ASSERT_EQ(0, stat(dbDir().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // Read while the database is still open, because the opener's pid at offset 16 is there only
    // until the close.
    std::vector<unsigned char> f = readFile(npFile());
    // The loop below reads up to r[1535], which is file byte 1585, so a shorter file has to end
    // the test here.
    ASSERT_GT(f.size(), AREA + 1536);
    const unsigned char *r = f.data() + AREA;
    EXPECT_EQ(1u, qzGet32(r + 0)) << "dbType";
    // Checked as bytes and as a number, which pins the byte order on disk: 1, 1, 0, 0 read low
    // byte first is 1 + 256 = 0x101.
    EXPECT_EQ(std::vector<unsigned char>({1, 1, 0, 0}), std::vector<unsigned char>(r + 4, r + 8));
    EXPECT_EQ(0x101u, qzGet32(r + 4));
    EXPECT_EQ(std::vector<unsigned char>({0x0E, 0xB0, 0xBA, 0xBA}), std::vector<unsigned char>(r + 12, r + 16));
    EXPECT_EQ(static_cast<uint32_t>(getpid()), qzGet32(r + 16));
    EXPECT_EQ(7, qzGet16(r + 34));
    EXPECT_EQ(3, qzGet16(r + 44));
    // The end of the range is exclusive, so this covers the seven date bytes 36 to 42; all zero
    // stands for no save yet.
    EXPECT_EQ(std::vector<unsigned char>(7, 0), std::vector<unsigned char>(r + 36, r + 43)) << "never saved";
    EXPECT_EQ(1, qzGet16(r + 52)) << "last class number";
    EXPECT_EQ(1, qzGet16(r + 54)) << "last group number";
    EXPECT_EQ(256, qzGet16(r + 72));
    EXPECT_EQ(0, r[74]) << "no target node";
    EXPECT_STREQ("SorrelManager Virtual Server (NodeProxy)", reinterpret_cast<const char *>(r + 218));
    EXPECT_STREQ("Windows", reinterpret_cast<const char *>(r + 282));
    for (size_t i = 316; i < 1536; i++)
        ASSERT_EQ(0, r[i]) << "reserved byte " << i;

    // The bitmap as a byte dump shows it.
    if (run("command -v xxd >/dev/null") == 0) {
        // An independent look at the file: 16 bytes from file offset 252 (50 + 202), printed as 32
        // hex digits. It is skipped where xxd is not installed.
        std::string out = dir + "/xxd.out";
        ASSERT_EQ(0, run("xxd -s " + std::to_string(AREA + 202) + " -l 16 -p '" + npFile() + "' > '" + out + "'"));
        EXPECT_EQ("f77bbf6ef68000000000000000000002\n", readText(out));
    }
    db.qzDbNodeProxyDbClose(0, 0);
    // The earlier vector is a snapshot from before the close, so the file has to be read again.
    f = readFile(npFile());
    EXPECT_EQ(0u, qzGet32(f.data() + AREA + 16)) << "openerPid after a normal close";
}

TEST_F(Frame, ReadCtrlRecResults) {
    qzDbCntrlRecord rec;
    dbState_t state;
    // An empty path and a null record both give -1, while a proper call on a file that does not
    // exist gives 104.
    EXPECT_EQ(-1, qzDbReadCtrlRec("", &rec, &state));
    EXPECT_EQ(-1, qzDbReadCtrlRec(npFile().c_str(), nullptr, &state));
    EXPECT_EQ(104, qzDbReadCtrlRec(npFile().c_str(), &rec, &state));
    // Starts at 7 so that the 0 expected below proves the call wrote the flag, even though there
    // was nothing to restore.
    int restored = 7;
    EXPECT_EQ(0, qzDbCheckRecovery(npFile().c_str(), &restored, 1)) << "a missing file, even forced";
    EXPECT_EQ(0, restored);

    makeSaved();
    ASSERT_EQ(0, qzDbReadCtrlRec(npFile().c_str(), &rec, &state));
    EXPECT_EQ(cacheDbClosed, state);
    EXPECT_EQ(QZ_DB_MAGIC, rec.dbMagic);
    EXPECT_FALSE(qzDateIsZero(rec.lastSaveDate)) << "the destruction saved it";

    const std::vector<unsigned char> good = readFile(npFile());
    // One or two bytes to overwrite and the code the read must then give. An offset2 of 0 means no
    // second byte, so only the first change can be aimed at file byte 0.
    struct Damage {
        const char *what;
        size_t offset;
        unsigned char value;
        size_t offset2;
        unsigned char value2;
        int readRc;
    } cases[] = {
        {"record magic", AREA + 12, 0x00, 0, 0, 227},
        {"version word", AREA + 4, 2, 0, 0, 226},
        {"both: the version wins", AREA + 12, 0x00, AREA + 5, 9, 226},
        {"B-tree magic", 0, 0x00, 0, 0, 227},
        {"B-tree marked corrupt", 4, 2, 0, 0, 228},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the sound bytes, so damage from one case cannot carry over and
        // change the code expected in the next.
        std::vector<unsigned char> bad = good;
        bad[c.offset] = c.value;
        if (c.offset2)
            bad[c.offset2] = c.value2;
        writeFile(npFile(), bad);
        // The codes tell the kinds of damage apart: 226 for the version, 227 for either magic and
        // 228 for a B-tree marked corrupt. With byte 62 zeroed and byte 55 set to 9, both magic
        // and version are wrong and the answer is 226.
        EXPECT_EQ(c.readRc, qzDbReadCtrlRec(npFile().c_str(), &rec, &state));
    }
    writeFile(npFile(), good);
}

TEST_F(Frame, DownLevelVersionIsNeverTouched) {
    makeSaved();
    std::vector<unsigned char> f = readFile(npFile());
    // File byte 54 is the first byte of the version word, which turns from 1, 1 into 2, 1.
    f[AREA + 4] = 2; // version 2.1
    writeFile(npFile(), f);
    int restored = 0;
    // The last argument forces a restore, and a save copy does exist after makeSaved, yet the
    // version check comes out ahead of both: 226, nothing restored and the file the same byte for
    // byte.
    EXPECT_EQ(226, qzDbCheckRecovery(npFile().c_str(), &restored, 1));
    EXPECT_EQ(0, restored);
    EXPECT_EQ(f, readFile(npFile()));

    qzDbNodeProxyDatabase db;
    ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 0));
    // Open itself reports only -1; the reason has to be fetched with lastResult, which gives the
    // same 226 as the direct check.
    EXPECT_EQ(-1, db.qzDbNodeProxyDbOpen(1, 60, 0));
    EXPECT_EQ(226, db.lastResult());
    EXPECT_EQ(0, db.namedLock()->getLockCount()) << "the lock is given back";
    EXPECT_EQ(f, readFile(npFile()));
}

TEST_F(Frame, KilledHolderIsRestoredFromTheSaveCopy) {
    ASSERT_NO_FATAL_FAILURE(makeSaved());
    ASSERT_NO_FATAL_FAILURE(killWhileOpen());
    // Taken after the kill and before the next open, since that open moves these bytes to
    // .CorruptDb and puts the save copy in their place.
    const std::vector<unsigned char> before = readFile(npFile());
    const std::vector<unsigned char> saved = readFile(npFile() + ".SaveDb");
    ASSERT_FALSE(saved.empty());

    qzDbNodeProxyDatabase db;
    ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 0));
    ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
    EXPECT_TRUE(db.lastCloseNormal()) << "the save copy was closed normally";
    // The snapshot goes to a file of its own so that cmp can compare it with .CorruptDb: the
    // replaced file must be kept whole, not thrown away.
    writeFile(dir + "/before", before);
    EXPECT_EQ(0, run("cmp -s '" + npFile() + ".CorruptDb' '" + dir + "/before'"));
    EXPECT_TRUE(hasNode(db, "SAVEDNODE"));
    EXPECT_FALSE(hasNode(db, "LATENODE")) << "what the killed process wrote is gone";
    EXPECT_NE(std::string::npos, errorText().find("restored [" + npFile() + "]"));
    db.qzDbNodeProxyDbClose(0, 0);
    // Compared while db still exists. Its interval is 0, so its destruction at the end of the test
    // is due to write a save copy of its own.
    EXPECT_EQ(saved, readFile(npFile() + ".SaveDb")) << "the save copy stays as it was";
}

// The child here creates the file itself and dies before any save, so there is nothing to restore
// from. Open must fail with 230 and must neither change the file nor move it aside, because it is
// the only copy of the data.
TEST_F(Frame, NeverSavedGives230AndLeavesTheFile) {
    ASSERT_NO_FATAL_FAILURE(killWhileOpen());
    const std::vector<unsigned char> before = readFile(npFile());
    qzDbNodeProxyDatabase db;
    ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 0));
    EXPECT_EQ(-1, db.qzDbNodeProxyDbOpen(1, 60, 0));
    EXPECT_EQ(230, db.lastResult());
    EXPECT_EQ(before, readFile(npFile()));
    EXPECT_FALSE(std::filesystem::exists(npFile() + ".CorruptDb"));
}

TEST_F(Frame, DamagedFileComesBackFromTheSaveCopysOwnRecord) {
    ASSERT_NO_FATAL_FAILURE(makeSaved());
    const std::vector<unsigned char> good = readFile(npFile());
    // Only the first element names its type; the bare brace lists after it cannot be deduced and
    // take that type. Each entry is one byte to damage, the last being file byte 62 in the control
    // record itself, so the file's own record cannot be relied on there.
    for (auto [what, offset, value] : {std::tuple<const char *, size_t, unsigned char>{"B-tree magic", 0, 0},
                                       {"B-tree marked corrupt", 4, 2},
                                       {"record magic", AREA + 12, 0}}) {
        SCOPED_TRACE(what);
        std::vector<unsigned char> bad = good;
        bad[offset] = value;
        writeFile(npFile(), bad);
        qzDbNodeProxyDatabase db;
        ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 1));
        ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0)) << db.lastResult();
        EXPECT_TRUE(hasNode(db, "SAVEDNODE"));
        // Compared with this round's bytes, so a .CorruptDb left by the round before must have
        // been replaced.
        EXPECT_EQ(bad, readFile(npFile() + ".CorruptDb"));
        db.qzDbNodeProxyDbClose(0, 0);
    }
}

TEST_F(Frame, CreationCutShortIsMadeAnew) {
    // A process that created the file and died before it wrote the record:
    // a B-tree left open with an all-zero user area.
    std::filesystem::create_directories(dbDir());
    HeldChild child;
    ASSERT_TRUE(child.start([&] {
        // Works one layer below the database class, so the B-tree file exists but no control
        // record is written into it. dbOpen reports success as 1, unlike the 0 of the calls above
        // it. The object is not deleted, which keeps the file open until the kill.
        cacheObject *raw = new cacheObject(QZ_RECORD_SIZE, QZ_KEY_SIZE, 17, nullptr, 0);
        return raw->dbOpen(npFile().c_str(), 1, 0) == 1;
    }));
    child.kill();
    qzDbNodeProxyDatabase db;
    ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 0));
    // Differs from NeverSavedGives230AndLeavesTheFile, where the dead process had finished the
    // record and may have left data. An all-zero record means that creation never finished, so the
    // file is built again with its default policy.
    ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0)) << db.lastResult();
    EXPECT_EQ(1u, db.ctrl().dbType);
    EXPECT_EQ(1, db.lastMcNumber()) << "the default policy is there";
    db.qzDbNodeProxyDbClose(0, 0);
}

TEST_F(Frame, ForceRestoresASoundFile) {
    ASSERT_NO_FATAL_FAILURE(makeSaved());
    {
        qzDbNodeProxyDatabase db;
        // With interval 30 and a save made moments ago, destroying this object leaves the save
        // copy alone. AFTERSAVE is therefore in the file but not in the copy, which lets the test
        // tell the two apart.
        ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 30));
        ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
        ASSERT_EQ(0, db.qzDbNodeProxyDbAddUser("AFTERSAVE", 0, "", "", "", "", 0));
        db.qzDbNodeProxyDbClose(0, 0);
    }
    qzDbNodeProxyDatabase db;
    ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 30));
    // The third argument forces the restore although the file was closed normally. Whatever was
    // added since the last save is lost by it.
    ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 1));
    EXPECT_FALSE(hasNode(db, "AFTERSAVE"));
    EXPECT_TRUE(hasNode(db, "SAVEDNODE"));
    db.qzDbNodeProxyDbClose(0, 0);
}

TEST_F(Frame, SaveIntervalDecidesTheCopy) {
    ASSERT_NO_FATAL_FAILURE(makeSaved()); // interval 0: saved
    // The time of last modification tells whether the copy was written again, without looking at
    // what is in it.
    auto saveTime = [&] { return std::filesystem::last_write_time(npFile() + ".SaveDb"); };
    auto first = saveTime();
    {
        qzDbNodeProxyDatabase db; // interval 1: saved today already
        ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 1));
        ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
        db.qzDbNodeProxyDbClose(0, 0);
    }
    EXPECT_EQ(first, saveTime());
    // Waits 20 ms so that a copy written next gets a time the file system can tell from the first
    // one.
    usleep(20000);
    {
        qzDbNodeProxyDatabase db; // interval 0: every destruction
        ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 0));
        ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
        db.qzDbNodeProxyDbClose(0, 0);
    }
    EXPECT_NE(first, saveTime());
}

TEST_F(Frame, CountedOpenAndClose) {
    qzDbNodeProxyDatabase db;
    ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 0));
    // Reports success but keeps the first directory; the opens below still work on the file under
    // dir.
    EXPECT_EQ(0, db.qzDbNodeProxyDbInit("/elsewhere", 1, 1)) << "a second Init changes nothing";
    ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
    ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
    char lockPath[2048];
    gtex::filePath("Global\\QzDbNodeProxyLock", lockPath, sizeof lockPath);
    // flock -n does not wait: it exits with 1 when the lock is held and otherwise runs true and
    // exits with 0. It runs as another process, so it sees the lock as an outsider does.
    const std::string probe = std::string("flock -n '") + lockPath + "' true";
    // Two opens were counted, so this close only takes the count from 2 to 1, and both the file
    // and the lock stay held.
    db.qzDbNodeProxyDbClose(0, 0);
    EXPECT_TRUE(db.isOpenDb());
    EXPECT_EQ(1, run(probe)) << "still held by this process";
    db.qzDbNodeProxyDbClose(0, 0);
    EXPECT_FALSE(db.isOpenDb());
    EXPECT_EQ(0, run(probe)) << "free after the last close";
    EXPECT_EQ(0u, qzGet32(readFile(npFile()).data() + AREA + 16));

    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
    // A first argument of 1 closes at once although three opens are outstanding. The count has to
    // drop to 0 and not to 2, which the openCount of 1 after the next open confirms.
    db.qzDbNodeProxyDbClose(1, 0);
    EXPECT_FALSE(db.isOpenDb()) << "a forced close closes whatever the count";
    ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
    EXPECT_EQ(1, db.openCount());
    db.qzDbNodeProxyDbClose(0, 0);
}

TEST_F(Frame, WrongKindIsRefusedAndTheLockGivenBack) {
    {
        qzDbNodeProxyDatabase db;
        ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 30));
        ASSERT_EQ(0, db.qzDbNodeProxyDbOpen(1, 60, 0));
        db.qzDbNodeProxyDbClose(0, 0);
    }
    std::vector<unsigned char> f = readFile(npFile());
    // The first byte of the record is the low byte of dbType, so the type turns from 1 into 2
    // while magic and version stay good. The refusal can then come only from the type.
    f[AREA] = 2; // a file-space database
    writeFile(npFile(), f);
    qzDbNodeProxyDatabase db;
    ASSERT_EQ(0, db.qzDbNodeProxyDbInit(dir.c_str(), 7, 30));
    EXPECT_EQ(-1, db.qzDbNodeProxyDbOpen(1, 60, 0));
    EXPECT_EQ(0, db.namedLock()->getLockCount());
}

TEST_F(Frame, SecondObjectOnALiveFileIsRefused) {
    ASSERT_NO_FATAL_FAILURE(makeSaved());
    qzDbNodeProxyDatabase first, second;
    ASSERT_EQ(0, first.qzDbNodeProxyDbInit(dir.c_str(), 7, 30));
    ASSERT_EQ(0, second.qzDbNodeProxyDbInit(dir.c_str(), 7, 30));
    ASSERT_EQ(0, first.qzDbNodeProxyDbOpen(1, 60, 0));
    ASSERT_EQ(0, first.qzDbNodeProxyDbAddUser("LIVENODE", 0, "", "", "", "", 0));
    // Both objects belong to one process, and the named lock counts its holders by process, so the
    // lock alone does not keep the second one out. A file marked open here is in live use, not
    // left by a dead holder, and restoring it would wipe out LIVENODE.
    EXPECT_EQ(-1, second.qzDbNodeProxyDbOpen(1, 60, 0));
    EXPECT_FALSE(std::filesystem::exists(npFile() + ".CorruptDb")) << "no restore over live data";
    EXPECT_TRUE(hasNode(first, "LIVENODE"));
    first.qzDbNodeProxyDbClose(0, 0);
    ASSERT_EQ(0, second.qzDbNodeProxyDbOpen(1, 60, 0)) << "free once the first has closed";
    EXPECT_TRUE(hasNode(second, "LIVENODE"));
    second.qzDbNodeProxyDbClose(0, 0);
}

TEST_F(Frame, ListCompare) {
    // The results are 0 for equal, 1 when the first string sorts higher and 2 when it sorts lower.
    // There is no negative value, so strcmp cannot stand in for it.
    EXPECT_EQ(0, qzDbListCmpCB("a", "a"));
    EXPECT_EQ(1, qzDbListCmpCB("b", "a"));
    EXPECT_EQ(2, qzDbListCmpCB("a", "b"));
}

} // namespace

// The databases of a root process must not lie where another user can
// rename, remove or replace them: every directory down to the database
// directory belongs to root or to this user, one that others may write is
// sticky (as /tmp is), and the database directory itself is closed to
// others.  Each case is a staging directory a process may be given; a
// refused one gets no file.
TEST_F(Frame, TheDatabaseDirectoryIsNoOneElses) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the cases give directories to another user: root is needed";
    // Being constexpr, it can be used inside the lambdas below without a capture, and those
    // lambdas need none.
    constexpr uid_t other = 65534;
    // make gets the staging path, which does not exist yet; its parent does, with mode 0755.
    // served says whether the database must open there.
    struct Case {
        const char *name;
        std::function<void(const std::string &staging)> make;
        bool served;
    } cases[] = {
        {"own directory", [](const std::string &s) { mkdir(s.c_str(), 0700); }, true},
        {"not yet made", [](const std::string &) {}, true},
        {"in a sticky directory open to all",
         [](const std::string &s) {
             std::string up = s.substr(0, s.rfind('/'));
             // The mode is set with chmod because the one given to mkdir is cut by the umask.
             chmod(up.c_str(), 01777);
             mkdir(s.c_str(), 0755);
         },
         true},
        {"another user's",
         [](const std::string &s) {
             mkdir(s.c_str(), 0755);
             chown(s.c_str(), other, other);
         },
         false},
        {"inside another user's",
         [](const std::string &s) {
             std::string up = s.substr(0, s.rfind('/'));
             // Staging itself is not made here. Root could create it in spite of the owner, so a
             // refusal has to come from the check on the parent directory.
             chown(up.c_str(), other, other);
         },
         false},
        {"open to all without the sticky bit",
         [](const std::string &s) {
             mkdir(s.c_str(), 0755);
             chmod(s.c_str(), 0777);
         },
         false},
        {"database directory another user's",
         [](const std::string &s) {
             mkdir(s.c_str(), 0755);
             mkdir((s + "/.ZimQzDatabases").c_str(), 0700);
             chown((s + "/.ZimQzDatabases").c_str(), other, other);
         },
         false},
        {"database directory open to its group",
         [](const std::string &s) {
             mkdir(s.c_str(), 0755);
             mkdir((s + "/.ZimQzDatabases").c_str(), 0700);
             chmod((s + "/.ZimQzDatabases").c_str(), 0770);
         },
         false},
        {"database directory a link to another user's",
         [](const std::string &s) {
             std::string up = s.substr(0, s.rfind('/'));
             mkdir((up + "/theirs").c_str(), 0700);
             chown((up + "/theirs").c_str(), other, other);
             mkdir(s.c_str(), 0755);
             // The link belongs to this user but its target does not, so a check that looks only
             // at the link would let this case through.
             symlink((up + "/theirs").c_str(), (s + "/.ZimQzDatabases").c_str());
         },
         false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string up = dir + "/case" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(up.c_str(), 0755));
        std::string staging = up + "/staging";
        c.make(staging);
        {
            qzDbNodeProxyDatabase db;
            // A refusal may come from Init or from Open; the test accepts either, as long as the
            // whole sequence fails.
            int rc = db.qzDbNodeProxyDbInit(staging.c_str(), 7, 0);
            if (rc == 0)
                rc = db.qzDbNodeProxyDbOpen(1, 60, 0);
            EXPECT_EQ(c.served, rc == 0) << rc;
            if (rc == 0)
                db.qzDbNodeProxyDbClose(0, 0);
        }
        struct stat st;
        // Looks in the linked directory by its own name as well, so a file made through the link
        // is found there too. A refused case must leave none in either place.
        bool made = stat((staging + "/.ZimQzDatabases/ZimQz__NodePolicyProxyDB.ZimQzDb").c_str(),
                         &st) == 0 ||
                    stat((up + "/theirs/ZimQz__NodePolicyProxyDB.ZimQzDb").c_str(), &st) == 0;
        EXPECT_EQ(c.served, made);
        chmod(up.c_str(), 0755);
    }
}
