// cacheObject: key-size limits, result codes, walks, the lock file against a
// second process, a crashed owner, copy and reclaim, the control record's
// bytes.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "testing/forked_child.h"
#include "transforms/cache_database.h"
#include "transforms/tests/btree_test_support.h"

using namespace bttest;

namespace {

// The key size counts one byte beyond the text, so with kKey = 8 the longest key that can be
// stored has 7 characters. Only the first test uses kKey; the others pass 32 or 400.
constexpr uint16_t kData = 12, kKey = 8;

std::vector<unsigned char> rec(unsigned char fill) { return std::vector<unsigned char>(kData, fill); }

// Target for dbQuery's callback: the walk hands the object back through the void pointer and cb
// appends the key. A stopAt of 0 lets the walk run to its end; otherwise the call that brings the
// list to stopAt keys returns stopWith.
struct Collect {
    std::vector<std::string> keys;
    int stopWith = 0;
    size_t stopAt = 0;
    static int cb(const char *key, const unsigned char *, void *data) {
        Collect *c = static_cast<Collect *>(data);
        c->keys.push_back(key);
        return c->stopAt && c->keys.size() == c->stopAt ? c->stopWith : 0;
    }
};

TEST(CacheObject, KeySizeLimitsAndResultCodes) {
    ScratchDir dir;
    cacheObject db(kData, kKey, 3, nullptr, 0);
    ASSERT_EQ(0, db.getResultCode());
    // Nothing is open yet: the update fails with -1 and leaves the reason in the result code,
    // while the query answers with the CACHE_QUERY_ERROR sentinel instead of null.
    EXPECT_EQ(-1, db.dbUpdEntry("k", rec(1).data()));
    EXPECT_EQ(CACHE_RC_NOT_OPEN, db.getResultCode());
    EXPECT_EQ(CACHE_QUERY_ERROR, db.dbQueryEntry("k"));
    ASSERT_EQ(1, db.dbOpen(dir.file("keys.db").c_str(), 1, 0));
    EXPECT_EQ(1, db.dbOpen(dir.file("other.db").c_str(), 1, 0)) << "an open object stays as it is";
    char name[CACHE_NAME_LEN];
    EXPECT_EQ(dir.file("keys.db"), db.dbGetDBName(name));

    // fits has 7 characters, full has 8. The operations draw the limit differently: update refuses
    // 8, query reports 8 as not found, and delete accepts 8 and refuses 9.
    const std::string fits(kKey - 1, 'f'), full(kKey, 'x');
    EXPECT_EQ(0, db.dbUpdEntry(fits.c_str(), rec(2).data()));
    EXPECT_EQ(CACHE_RC_KEY_TOO_LONG, db.dbUpdEntry(full.c_str(), rec(3).data()));
    EXPECT_EQ(CACHE_RC_KEY_TOO_LONG, db.getResultCode());
    EXPECT_EQ(nullptr, db.dbQueryEntry(full.c_str()));
    EXPECT_EQ(CACHE_RC_NOT_FOUND, db.getResultCode());
    EXPECT_EQ(0, db.dbDelEntry(full.c_str())) << "a key of keySize bytes is simply not there";
    EXPECT_EQ(CACHE_RC_KEY_TOO_LONG, db.dbDelEntry((full + "y").c_str()));

    // A query has three outcomes: null for a missing key, CACHE_QUERY_ERROR for a failure, or the
    // record. Both special values must be excluded before the pointer is read.
    unsigned char *r = db.dbQueryEntry(fits.c_str());
    ASSERT_NE(nullptr, r);
    ASSERT_NE(CACHE_QUERY_ERROR, r);
    EXPECT_EQ(rec(2), std::vector<unsigned char>(r, r + kData));
    EXPECT_EQ(1, db.dbEntryExists(fits.c_str()));
    EXPECT_EQ(CACHE_RC_EXISTS, db.getResultCode());
    EXPECT_EQ(0, db.dbEntryExists("absent"));
    EXPECT_EQ(CACHE_RC_NOT_FOUND, db.getResultCode());
    EXPECT_EQ(0, db.dbDelEntry("absent"));
    EXPECT_EQ(0, db.getResultCode());
    db.dbClose();
    EXPECT_FALSE(db.isDbOpen());
}

TEST(CacheObject, RenameKeepsOrReplaces) {
    ScratchDir dir;
    cacheObject db(kData, 32, 1, nullptr, 0);
    ASSERT_EQ(1, db.dbOpen(dir.file("ren.db").c_str(), 1, 0));
    db.dbUpdEntry("old", rec(1).data());
    db.dbUpdEntry("new", rec(2).data());
    // With 0 as the last argument an existing target keeps its record, yet the source is removed
    // and the call still returns 0. With 1 the source's record replaces the target's.
    EXPECT_EQ(0, db.dbRenEntry("old", "new", 0));
    EXPECT_EQ(nullptr, db.dbQueryEntry("old"));
    EXPECT_EQ(rec(2), std::vector<unsigned char>(db.dbQueryEntry("new"), db.dbQueryEntry("new") + kData));
    db.dbUpdEntry("old", rec(1).data());
    EXPECT_EQ(0, db.dbRenEntry("old", "new", 1));
    EXPECT_EQ(rec(1), std::vector<unsigned char>(db.dbQueryEntry("new"), db.dbQueryEntry("new") + kData));
    EXPECT_EQ(CACHE_RC_NOT_FOUND, db.dbRenEntry("gone", "x", 1));
    db.dbClose();
}

TEST(CacheObject, WalkResults) {
    ScratchDir dir;
    cacheObject db(kData, 32, 1, nullptr, 0);
    ASSERT_EQ(1, db.dbOpen(dir.file("walk.db").c_str(), 1, 0));
    // Inserted out of order, so the expected lists prove the sorting; "a" precedes "ab" because a
    // prefix sorts first.
    for (const char *k : {"b", "a", "ab", "c"})
        db.dbUpdEntry(k, rec(0).data());
    // The start key is inclusive, as "ab" shows, and a start beyond the last key, such as "zz",
    // gives an empty walk with result 0.
    struct Case {
        const char *start;
        size_t stopAt;
        int stopWith;
        int result;
        std::vector<std::string> keys;
    } cases[] = {
        {nullptr, 0, 0, 0, {"a", "ab", "b", "c"}},
        {"ab", 0, 0, 0, {"ab", "b", "c"}},
        {nullptr, 1, CACHE_RC_FINISHED, 0, {"a"}}, // 121 ends the walk as a success
        {nullptr, 2, 42, 42, {"a", "ab"}},         // any other value is the result
        {"zz", 0, 0, 0, {}},
    };
    for (const Case &c : cases) {
        Collect col;
        col.stopAt = c.stopAt;
        col.stopWith = c.stopWith;
        EXPECT_EQ(c.result, db.dbQuery(Collect::cb, c.start, &col));
        EXPECT_EQ(c.keys, col.keys);
    }
    // Without a callback the walk stops at the first entry.
    EXPECT_EQ(0, db.dbQuery(nullptr, nullptr, nullptr));
    db.dbClose();
}

TEST(CacheObject, ControlRecordBytes) {
    ScratchDir dir;
    std::string path = dir.file("ctrl.db");
    // Filled with 1 to 40, so no owner byte is zero and the owner's end can be told from the zero
    // padding checked below.
    unsigned char owner[40];
    for (unsigned i = 0; i < sizeof owner; ++i)
        owner[i] = static_cast<unsigned char>(i + 1);
    cacheObject db(kData, 32, 5, owner, sizeof owner);
    ASSERT_EQ(1, db.dbOpen(path.c_str(), 1, 0));
    ASSERT_EQ(0, db.dbSetCtrlRec(owner, sizeof owner));
    db.dbClose();
    auto f = readFile(path);
    ASSERT_GE(f.size(), size_t(BT_CTRL_LEN));
    // These six bytes lie at file offset 44 and the owner's follow at 50. The first is the
    // database identifier plus 32, here 5 + 32 = 37. The edits further down show that byte 46
    // decides the magic check and byte 48 the level check.
    const unsigned char head[6] = {5 + 32, 0, 0xEF, 0xCD, 1, 0};
    EXPECT_EQ(std::vector<unsigned char>(head, head + 6), std::vector<unsigned char>(f.begin() + 44, f.begin() + 50));
    EXPECT_EQ(std::vector<unsigned char>(owner, owner + sizeof owner),
              std::vector<unsigned char>(f.begin() + 50, f.begin() + 50 + sizeof owner));
    for (size_t i = 50 + sizeof owner; i < BT_CTRL_LEN; ++i)
        ASSERT_EQ(0, f[i]) << i;

    unsigned char buffer[CACHE_CNTRL_REC_LEN];
    dbState_t state = cacheDbCorrupt;
    EXPECT_EQ(0, dbReadCtrlRec(path.c_str(), buffer, &state));
    EXPECT_EQ(cacheDbClosed, state);
    EXPECT_EQ(0, memcmp(buffer + 6, owner, sizeof owner));
    f[46] = 0;
    writeFile(path, f);
    EXPECT_EQ(BT_RC_BAD_MAGIC, dbReadCtrlRec(path.c_str(), buffer, &state));
    // The byte is put back before the next one is changed; otherwise the magic check could answer
    // first and hide the level check.
    f[46] = 0xEF;
    f[48] = 2;
    writeFile(path, f);
    EXPECT_EQ(CACHE_RC_DOWNLEVEL, dbReadCtrlRec(path.c_str(), buffer, &state));
    EXPECT_EQ(BT_RC_NOT_FOUND, dbReadCtrlRec(dir.file("none").c_str(), buffer, &state));
    EXPECT_EQ(-1, dbReadCtrlRec(nullptr, buffer, &state));
}

// The lock file keeps a second process out at once; the lock goes with the
// first owner's close.
TEST(CacheObject, SecondProcessIsLockedOut) {
    ScratchDir dir;
    std::string path = dir.file("locked.db");
    cacheObject db(kData, 32, 1, nullptr, 0);
    ASSERT_EQ(1, db.dbOpen(path.c_str(), 1, 1));
    EXPECT_TRUE(db.holdsLock());
    // The child returns 0 only if both the open result and the result code match; 1 and 2 tell
    // which of them differed.
    auto tryOpen = [&](int expectOk, int expectCode) {
        vudtest::Child child;
        child.start([&](int, int) {
            cacheObject other(kData, 32, 1, nullptr, 0);
            int ok = other.dbOpen(path.c_str(), 0, 1);
            if (ok != expectOk)
                return 1;
            if (other.getResultCode() != expectCode)
                return 2;
            other.dbClose();
            return 0;
        });
        return child.finish();
    };
    EXPECT_EQ(0, tryOpen(0, CACHE_RC_LOCKED));
    db.dbClose();
    EXPECT_EQ(0, tryOpen(1, 0));
    EXPECT_EQ(0, access((path + ".Lock").c_str(), F_OK)) << "the lock file stays";
}

// An owner killed with the database open: the control record still reads,
// the database is refused with 229, and a restart empties it and keeps the
// owner's control record.
TEST(CacheObject, CrashedOwnerIsRestarted) {
    ScratchDir dir;
    std::string path = dir.file("crash.db");
    unsigned char owner[16] = "owner record";
    {
        // This owner closes properly, so the open mark found later comes from the killed child
        // alone.
        cacheObject db(kData, 32, 2, nullptr, 0);
        ASSERT_EQ(1, db.dbOpen(path.c_str(), 1, 1));
        db.dbSetCtrlRec(owner, sizeof owner);
        db.dbUpdEntry("kept", rec(7).data());
        db.dbClose();
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // SIGKILL cannot be caught, so neither the destructor nor dbClose runs in the child and the
    // file stays marked open. If the open fails, _exit(3) ends the child normally, which the
    // parent's WIFSIGNALED check rejects.
    if (pid == 0) {
        cacheObject db(kData, 32, 2, nullptr, 0);
        if (!db.dbOpen(path.c_str(), 0, 1))
            _exit(3);
        for (int i = 0; i < 100; ++i)
            db.dbUpdEntry(("k" + std::to_string(i)).c_str(), rec(9).data());
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    unsigned char buffer[CACHE_CNTRL_REC_LEN];
    dbState_t state = cacheDbClosed;
    EXPECT_EQ(0, dbReadCtrlRec(path.c_str(), buffer, &state));
    EXPECT_EQ(cacheDbOpened, state);
    cacheObject db(kData, 32, 2, nullptr, 0);
    // The refusal is BT_RC_LEFT_OPEN and not CACHE_RC_LOCKED: the dead child's lock is gone and
    // only the mark in the file stands in the way.
    EXPECT_EQ(0, db.dbOpen(path.c_str(), 0, 1));
    EXPECT_EQ(BT_RC_LEFT_OPEN, db.getResultCode());
    EXPECT_FALSE(db.holdsLock()) << "a failed open gives the lock back";
    // The restart works on an object whose open was refused and leaves it open. Even "kept",
    // stored and closed properly before the crash, is lost; the control record carries over.
    ASSERT_EQ(1, db.dbRestart(1));
    EXPECT_EQ(nullptr, db.dbQueryEntry("kept"));
    EXPECT_EQ(0, memcmp(db.dbGetCtrlRec(), owner, sizeof owner));
    db.dbClose();
    EXPECT_EQ(0, dbReadCtrlRec(path.c_str(), buffer, &state));
    EXPECT_EQ(0, memcmp(buffer + 6, owner, sizeof owner));
}

TEST(CacheObject, CopyAndReclaim) {
    ScratchDir dir;
    std::string path = dir.file("big.db");
    unsigned char owner[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    cacheObject db(kData, 400, 4, owner, sizeof owner);
    ASSERT_EQ(1, db.dbOpen(path.c_str(), 1, 1));
    db.dbSetCtrlRec(owner, sizeof owner);
    Model model;
    for (unsigned i = 0; i < 2000; ++i) {
        std::string k = keyOf(i);
        std::vector<unsigned char> r = rec(static_cast<unsigned char>(i));
        ASSERT_EQ(0, db.dbUpdEntry(k.c_str(), r.data()));
        model[k] = std::string(r.begin(), r.end());
    }
    for (unsigned i = 0; i < 2000; ++i) {
        // Only multiples of 5 stay, 400 of 2000 keys, which leaves reclaim a lot of dead space to
        // remove.
        if (i % 5) {
            ASSERT_EQ(0, db.dbDelEntry(keyOf(i).c_str()));
            model.erase(keyOf(i));
        }
    }
    // The inner lambda captures nothing, so it converts to the plain function pointer dbQuery
    // takes; the map therefore travels through the void pointer.
    auto contents = [](cacheObject &c) {
        Model m;
        c.dbQuery(
            [](const char *key, const unsigned char *record, void *data) {
                (*static_cast<Model *>(data))[key] = std::string(record, record + kData);
                return 0;
            },
            nullptr, &m);
        return m;
    };
    std::string copyPath = dir.file("copy.db");
    ASSERT_EQ(1, db.dbCopy(copyPath.c_str()));
    EXPECT_EQ(0, access((copyPath + ".Lock").c_str(), F_OK));
    {
        // Built without owner bytes, so the ones compared below must come out of the copied file.
        cacheObject copy(kData, 400, 4, nullptr, 0);
        ASSERT_EQ(1, copy.dbOpen(copyPath.c_str(), 0, 1));
        EXPECT_EQ(model, contents(copy));
        EXPECT_EQ(0, memcmp(copy.dbGetCtrlRec(), owner, sizeof owner));
        unsigned char buffer[CACHE_CNTRL_REC_LEN];
        copy.dbClose();
        ASSERT_EQ(0, dbReadCtrlRec(copyPath.c_str(), buffer, nullptr));
        EXPECT_EQ(4 + 32, buffer[0]) << "the copy has the same database identifier";
    }
    EXPECT_EQ(0, db.dbCopy(""));

    int64_t before = db.GetDbSize();
    // Success is 0 here, while dbOpen and dbCopy report it as 1. The same object stays open and
    // locked afterwards, with no new dbOpen.
    ASSERT_EQ(0, db.dbReclaimSpace(0, nullptr));
    EXPECT_TRUE(db.isDbOpen());
    EXPECT_TRUE(db.holdsLock());
    EXPECT_LT(db.GetDbSize(), before) << "a reclaimed file holds only live entries";
    EXPECT_EQ(model, contents(db));
    EXPECT_EQ(0, memcmp(db.dbGetCtrlRec(), owner, sizeof owner));
    EXPECT_NE(0, access((path + ".reclaim.copy").c_str(), F_OK)) << "the renamed copy is gone";

    std::string save = dir.file("saved/here");
    ASSERT_EQ(0, db.dbReclaimSpace(1, save.c_str()));
    EXPECT_EQ(0, access((save + "/big.db.reclaim.copy").c_str(), F_OK)) << "the kept copy";
    EXPECT_EQ(model, contents(db));
    db.dbClose();
}

TEST(CacheObject, FormatElapsedTime) {
    // The fields are minutes, seconds and leftover microseconds, the last padded to at least three
    // digits. 61000123 is 61 s and 123 us, hence 01:01:123; 1500000 leaves 500000, printed in
    // full. Zero and negative times give the "< 1 ms" text, but 7 us does not.
    struct Case {
        long us;
        const char *text;
    } cases[] = {{0, "< 1 ms"}, {-5, "< 1 ms"}, {7, "00:00:007"}, {999, "00:00:999"},
                 {61000123, "01:01:123"}, {1500000, "00:01:500000"}};
    for (const Case &c : cases) {
        char buf[20];
        EXPECT_STREQ(c.text, formatElapsedTime(buf, c.us)) << c.us;
    }
}

} // namespace
