// An incremental request whose file specification names a list of files,
// and an incremental request for one named object, through
// baRequestHandler against the test peer's inventory: only the named
// objects are decided, each against its server version (new ones sent,
// unchanged ones left alone, attribute changes sent as updates), and a
// listed object that no longer exists is reported, not expired.
#include "backup/tests/incr_request_fixture.h"

#include "backup/backup_object.h"
#include "backup/incremental.h"
#include "fileio/back_operand.h"

#include <ctime>

using namespace incrtest;

namespace {

class FileListIncr : public IncrRequestPeer {
protected:
    int runList(const std::vector<std::string> &names) {
        const std::string path = dir + ".list";
        {
            std::ofstream f(path);
            for (const std::string &n : names)
                f << dir << "/" << n << "\n";
        }
        int rc = 0;
        fileSpec_t *spec = parseBackOperand(path.c_str(), &rc, 0);
        EXPECT_NE(nullptr, spec) << rc;
        if (spec == nullptr)
            return -1;
        specs.push_back(spec);
        fmSetfsID(spec, 7);
        spec->bFileList = 1;
        rc = runRequest(spec, type);
        unlink(path.c_str());
        return rc;
    }
    int32_t type = BACK_TYPE_INCREMENTAL;
};

// 2022-01-01 00:00:00 as the file space's last backup completion date.
nfDate lastBackup() {
    struct tm tm {};
    tm.tm_year = 122;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    nfDate d{};
    dateConvert(&tm, &d);
    return d;
}

// An incremental by date of a list: each listed object is sent only when
// it was modified after the file space's last backup, whatever the server
// holds; objects beside the listed ones are not looked at, and a listed
// object that is gone is reported.
TEST_F(FileListIncr, AListByDateSendsTheListedObjectsModifiedSinceTheLastBackup) {
    table.table.ctGetBackCompleteDate = [](corrSTable_t *, _CorrSInfo *) { return lastBackup(); };
    ASSERT_EQ(0, sh("cd '" + dir + "' && mkdir -p d/sub && for f in d/old d/new d/sub/new e; "
                    "do echo \"$f\" >\"$f\"; done && touch -d '2020-01-02 03:04:05' d/old d/sub d"));
    type = BACK_TYPE_INCR_BY_DATE;
    EXPECT_EQ(0, runList({"d/old", "d/new", "d/gone", "d/sub"}));
    EXPECT_EQ(std::vector<int>{104}, failures());
    EXPECT_EQ((std::vector<Item>{{1, "d/new"}, {2, "d"}}), takeQueued())
        << "the old file and directory are not sent, the directory only as the new file's parent";
    // Sent again: the date, not the server's inventory, decides.
    EXPECT_EQ(0, runList({"d/new", "e"}));
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ((std::vector<Item>{{1, "d/new"}, {1, "e"}}), takeQueued());
    EXPECT_EQ(0u, count("BackDel"));
}

TEST_F(FileListIncr, OnlyTheListedObjectsAreDecidedEachAgainstItsServerVersion) {
    ASSERT_EQ(0, sh("cd '" + dir + "' && mkdir -p d/sub && for f in d/one d/two d/three d/sub/one; "
                    "do echo \"$f\" >\"$f\"; done && touch -d '2020-01-02 03:04:05' d/one d/two d/three "
                    "d/sub/one"));
    // The first list: the two named files of the directory go, nothing else
    // of it (not the third file, not the sub-directory's file of the same
    // name), with the directory itself as their missing parent.
    ASSERT_EQ(0, runList({"d/one", "d/two"}));
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ((std::vector<Item>{{1, "d/one"}, {1, "d/two"}, {2, "d"}}), takeQueued());
    const size_t inserted = count("BackIns"); // with the parents above the directory
    EXPECT_EQ(0u, count("FSUpd")) << "a list is not the whole file space: no date";

    // Again, unchanged: nothing is resent.  After a content change of one
    // and a mode change of the other, the first is sent and the second
    // updated (kind 9); the third, changed too, is not in the list.
    ASSERT_EQ(0, runList({"d/one", "d/two"}));
    EXPECT_TRUE(takeQueued().empty());
    EXPECT_EQ(inserted, count("BackIns"));
    ASSERT_EQ(0, sh("cd '" + dir + "' && echo changed-content >d/one && chmod 600 d/two && "
                    "echo changed >d/three"));
    ASSERT_EQ(0, runList({"d/one", "d/two"}));
    EXPECT_EQ((std::vector<Item>{{1, "d/one"}, {9, "d/two"}}), takeQueued());
    EXPECT_EQ(inserted + 1, count("BackIns"));
    EXPECT_EQ(1u, count("BackUpd"));
    EXPECT_TRUE(failures().empty());

    // A listed file that was deleted is reported missing (104) and not
    // expired; the other entry of the list still goes its way.
    ASSERT_EQ(0, sh("cd '" + dir + "' && rm d/two && echo more >d/one"));
    ASSERT_EQ(0, runList({"d/two", "d/one"}));
    EXPECT_EQ(std::vector<int>{104}, failures());
    EXPECT_EQ((std::vector<Item>{{1, "d/one"}}), takeQueued());
    EXPECT_EQ(0u, count("BackDel"));
}

// The same rule for a request that names one object without a list: its
// siblings are neither sent nor expired.
TEST_F(FileListIncr, ARequestForOneNamedFileCoversOnlyThatFile) {
    ASSERT_EQ(0, sh("cd '" + dir + "' && echo a >a && echo b >b && echo c >c"));
    ASSERT_EQ(0, runRequest(wholeDir(), BACK_TYPE_INCREMENTAL,
                            [](backupSpec &r, backupPrivObject_t *) { r.entireFs = 1; r.subdirs = 1; }));
    EXPECT_EQ(3u, takeQueued().size());
    ASSERT_EQ(0, sh("cd '" + dir + "' && echo bb >b && rm c && echo aa >a"));
    ASSERT_EQ(0, runRequest(specOf("b"), BACK_TYPE_INCREMENTAL));
    EXPECT_EQ((std::vector<Item>{{1, "b"}}), takeQueued());
    EXPECT_EQ(0u, count("BackDel")) << "the removed sibling is not part of the request";
    // A pattern covers what it matches, gone ones included.
    ASSERT_EQ(0, runRequest(specOf("?"), BACK_TYPE_INCREMENTAL));
    EXPECT_EQ((std::vector<Item>{{1, "a"}, {5, "c"}}), takeQueued());
}

TEST(IncrPattern, TheLowLevelNameBecomesTheWalksPattern) {
    struct Case {
        const char *ll;
        std::string pattern;
    } cases[] = {
        {"", ""},
        {"/*", ""},
        {"/f", "f"},
        {"/f*", std::string("f") + BA_PATTERN_ANY},
        {"/?x", std::string(1, BA_PATTERN_ONE) + "x"},
    };
    for (const Case &c : cases) {
        fileSpec_t *s = fmNewFileSpec("/tmp", "/d", c.ll);
        EXPECT_EQ(c.pattern, incrPatternOf(s)) << c.ll;
        fmDeleteFileSpec(s);
    }
}

} // namespace
