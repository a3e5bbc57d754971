// The snapshot-difference database and its change log.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "messages/trace.h"
#include "transforms/local_db_files.h"
#include "transforms/snapdiff_database.h"
#include "transforms/tests/btree_test_support.h"

using namespace bttest;

namespace {

// The test's own current directory for the change log.
class InDirectory {
public:
    // Moves the whole process, not just this object, until the destructor runs. A constructor
    // returns nothing, so callers check ok before relying on the directory.
    explicit InDirectory(const std::string &dir) {
        // An empty old marks that the starting directory is unknown, and the destructor then makes
        // no attempt to go back.
        if (!getcwd(old, sizeof old))
            old[0] = '\0';
        ok = chdir(dir.c_str()) == 0;
    }
    ~InDirectory() {
        if (old[0] && chdir(old) != 0)
            fprintf(stderr, "cannot go back to %s\n", old);
    }
    bool ok = false;

private:
    char old[PATH_MAX];
};

// Reads counter i of the 32-bit counters that start 16 bytes into the control record, so i = 3 is
// read at offset 28. The copy through memcpy needs no alignment of the record.
uint32_t stat32(const SnapdiffDB &db, unsigned i) {
    uint32_t v;
    memcpy(&v, db.controlRecord() + 16 + 4 * i, 4);
    return v;
}

TEST(SnapdiffDB, AddRules) {
    ScratchDir dir;
    SnapdiffDB db(1024, SNAPDIFF_RECORD_LEN);
    ASSERT_EQ(0, db.SnapdiffDBGetLastError());
    EXPECT_EQ(109, db.SnapdiffDBInit("vol", "base", "diff", "/mnt", 0, dir.path().c_str(), 0))
        << "a batch size of 0 is refused";
    // The same object accepts a valid batch size after the refused one, so a refusal does not use
    // it up.
    ASSERT_EQ(0, db.SnapdiffDBInit("vol", "base", "diff", "/mnt", 256, dir.path().c_str(), 0));
    char name[CACHE_NAME_LEN];
    // Copied into a string because the file is opened by this name again after the database is
    // closed.
    std::string dbName = db.dbGetDBName(name);
    EXPECT_EQ(0u, dbName.find(dir.file(".ZimSnapdiffChangeLogs/SnapdiffChangeLog__")));

    // A writable array, since SnapdiffDBAddEntry turns the given separator into '/' in the
    // caller's own buffer. The lookup below then uses the translated key.
    char backslashed[] = "a\\b\\c";
    ASSERT_EQ(0, db.SnapdiffDBAddEntry(backslashed, snapCreate, SNAPDIFF_OBJ_FILE, 10, '\\', 5, 20, 0));
    EXPECT_STREQ("a/b/c", backslashed);
    SnapdiffDBRecord r;
    ASSERT_EQ(0, db.SnapdiffDBQueryEntry("a/b/c", &r));
    EXPECT_EQ(uint32_t(snapCreate), r.changeType);
    EXPECT_EQ(10u, r.modTime);
    EXPECT_EQ(5u, r.value2);
    EXPECT_EQ(20u, r.createTime);
    EXPECT_EQ(0u, r.non7Bit);

    // Both this name and the plain one are added with a last argument of 1, but only this one
    // holds bytes above 0x7F. The differing non7Bit values therefore come from the name itself.
    char high[] = "dir/\xC3\xA9t\xC3\xA9";
    ASSERT_EQ(0, db.SnapdiffDBAddEntry(high, snapModify, SNAPDIFF_OBJ_FILE, 1, '/', 0, 1, 1));
    ASSERT_EQ(0, db.SnapdiffDBQueryEntry(high, &r));
    EXPECT_EQ(1u, r.non7Bit);
    char plain[] = "dir/plain";
    ASSERT_EQ(0, db.SnapdiffDBAddEntry(plain, snapModify, SNAPDIFF_OBJ_FILE, 1, '/', 0, 1, 1));
    ASSERT_EQ(0, db.SnapdiffDBQueryEntry(plain, &r));
    EXPECT_EQ(0u, r.non7Bit);

    char d[] = "newdir";
    ASSERT_EQ(0, db.SnapdiffDBAddEntry(d, snapCreate, SNAPDIFF_OBJ_DIR, 1, '/', 0, 1, 0));
    // A second add for the same key updates the record: the time becomes 2, while the change type
    // stays snapCreate. The counters follow the kept type, so directory creates stay at 1 and
    // directory modifies at 0.
    ASSERT_EQ(0, db.SnapdiffDBAddEntry(d, snapModify, SNAPDIFF_OBJ_DIR, 2, '/', 0, 1, 0));
    ASSERT_EQ(0, db.SnapdiffDBQueryEntry(d, &r));
    EXPECT_EQ(uint32_t(snapCreate), r.changeType) << "a created directory stays created";
    EXPECT_EQ(2u, r.modTime);
    EXPECT_EQ(1u, stat32(db, 0)) << "dir creates";
    EXPECT_EQ(0u, stat32(db, 2)) << "dir modifies";
    EXPECT_EQ(1u, stat32(db, 1)) << "file creates";
    EXPECT_EQ(2u, stat32(db, 3)) << "file modifies";
    EXPECT_EQ(CACHE_RC_NOT_FOUND, db.SnapdiffDBQueryEntry("absent", &r));

    // Closed without delete, the statistics are in the file.
    db.SnapdiffDBClose(0);
    // In the buffer read back from the file, the record that stat32 reads begins 6 bytes in.
    // Counter 3, at offset 28 there, is at 6 + 16 + 12 = 34 here.
    unsigned char cc[CACHE_CNTRL_REC_LEN];
    ASSERT_EQ(0, dbReadCtrlRec(dbName.c_str(), cc, nullptr));
    uint32_t v;
    memcpy(&v, cc + 6 + 16 + 4 * 3, 4);
    EXPECT_EQ(2u, v);
    memcpy(&v, cc + 6 + 4, 4);
    EXPECT_EQ(1u, v) << "initialised";
    EXPECT_STREQ("base", reinterpret_cast<char *>(cc + 6 + 44));
    EXPECT_STREQ("vol", reinterpret_cast<char *>(cc + 6 + 556));
}

// Three names have their own type; another name, or an empty one, falls back to snapOther.
TEST(SnapdiffDB, ChangeNames) {
    struct {
        const char *text;
        snapChangeType_t type;
    } cases[] = {{"file_creation", snapCreate},
                 {"inode_modification", snapModify},
                 {"file_deletion", snapDelete},
                 {"file_rename", snapOther},
                 {"", snapOther}};
    for (auto &c : cases)
        EXPECT_EQ(c.type, mapSnapChangeString(c.text)) << c.text;
}

// Writes the change log of an initialised database and returns its text. Start fills the context,
// the query calls the callback with it for the entries, and Stop ends the log before it is read.
// The log lands in the current directory, so the guard must live through all three steps. The
// caller's trace settings decide what is listed.
std::string runChangeLog(SnapdiffDB &db, const std::string &dir, snapdiffStats_t &stats) {
    InDirectory here(dir);
    EXPECT_TRUE(here.ok);
    SnapdiffDBTraceCBData ctx;
    EXPECT_EQ(0, db.SnapdiffDBStartChangeLog(&ctx, &stats));
    EXPECT_EQ(0, db.SnapdiffDBQuery(SnapdiffDB::SnapdiffDBChangelogCallback, &ctx, nullptr));
    SnapdiffDB::SnapdiffDBStopChangeLog(&ctx);
    std::ifstream in(dir + "/snapdiff.changelog");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(SnapdiffDB, ChangeLogHeadingsFilterAndStatistics) {
    ScratchDir dir;
    SnapdiffDB db(1024, SNAPDIFF_RECORD_LEN);
    ASSERT_EQ(0, db.SnapdiffDBInit("vol1", "snapA", "snapB", "/mnt/vol1", 256, dir.path().c_str(), 0));
    // With a batch of 256, 601 entries fill two batches and leave 89, which gives the three
    // headings expected below.
    for (unsigned i = 0; i < 601; ++i) {
        char key[64];
        // The multiples of 100 from 0 to 600 give seven keys with the byte 0xE4, the ones later
        // marked and filtered. The padded number keeps every key distinct, so no add updates an
        // earlier record.
        snprintf(key, sizeof key, i % 100 == 0 ? "d/\xE4%04u" : "d/f%04u", i);
        ASSERT_EQ(0, db.SnapdiffDBAddEntry(key, i % 3 == 0 ? snapDelete : snapCreate,
                                           i % 2 ? SNAPDIFF_OBJ_FILE : SNAPDIFF_OBJ_DIR, 1000, '/',
                                           0, 1000, 1));
    }
    // These settings are global to the process. Number 1 lists every entry and 2 only the marked
    // ones; both fields are put back to 0 further down so that other tests are not affected.
    TEST_SNAPDIFFCHANGELOG.set = 1;
    TEST_SNAPDIFFCHANGELOG.number = 1;
    snapdiffStats_t stats;
    std::string log = runChangeLog(db, dir.path(), stats);
    const std::string heading = "  Type Action Created";
    EXPECT_EQ(3u, countOf(log, heading)) << "headings before entries 1, 257 and 513";
    EXPECT_NE(std::string::npos, log.find("   filter            'All Files/Directories'"));
    EXPECT_NE(std::string::npos, log.find("   base snapshot     snapA"));
    EXPECT_NE(std::string::npos, log.find("   batch Size        256"));
    EXPECT_EQ(7u, countOf(log, "\n* ")) << "the marked entries";
    EXPECT_NE(std::string::npos, log.find("Total Changes: 601"));
    // The counters must add up to the number of entries, so an entry counted twice or left out
    // would show here.
    uint32_t sum = 0;
    for (uint32_t n : stats.counts)
        sum += n;
    EXPECT_EQ(601u, sum);

    // With the filter only marked entries are listed, and they alone count
    // towards the headings: 7 entries, one heading.
    TEST_SNAPDIFFCHANGELOG.number = 2;
    // Removes the first log, so the text examined next can only come from the second run.
    unlink(dir.file("snapdiff.changelog").c_str());
    log = runChangeLog(db, dir.path(), stats);
    EXPECT_EQ(1u, countOf(log, heading));
    EXPECT_NE(std::string::npos, log.find("'Files/Directories containing extended characters'"));
    EXPECT_NE(std::string::npos, log.find("Total Changes: 7"));
    TEST_SNAPDIFFCHANGELOG.set = 0;
    TEST_SNAPDIFFCHANGELOG.number = 0;

    // A context whose batch size is 0 gets one heading, not a division by zero.
    SnapdiffDBTraceCBData ctx = {};
    // This context is filled by hand instead of by SnapdiffDBStartChangeLog, so its stream and
    // statistics must be set before the callback uses them, and the test closes the stream itself.
    snapdiffStats_t s2 = {};
    ctx.stream = tmpfile();
    ctx.stats = &s2;
    unsigned char record[SNAPDIFF_RECORD_LEN] = {};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, SnapdiffDB::SnapdiffDBChangelogCallback("k", record, &ctx));
    EXPECT_EQ(3u, ctx.entryCount);
    fclose(ctx.stream);
    db.SnapdiffDBClose(1);

    // Only constructed, without SnapdiffDBInit, so starting a log must fail, with a context as
    // well as without one.
    SnapdiffDB fresh(1024, SNAPDIFF_RECORD_LEN);
    SnapdiffDBTraceCBData unused;
    EXPECT_EQ(-1, fresh.SnapdiffDBStartChangeLog(&unused, &s2)) << "not initialised";
    EXPECT_EQ(-1, fresh.SnapdiffDBStartChangeLog(nullptr, &s2));
}

} // namespace
