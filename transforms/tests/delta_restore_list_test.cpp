// The restore list of delta and base pairs: files backed up through the
// subfile cache, restored from their two components and rebuilt byte for
// byte; finding items by either id; restarts; what a failed rebuild or
// rename and the end of a restore leave behind.
#include "transforms/delta_restore_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "fileio/file_spec.h"
#include "transforms/tests/subfile_cache_support.h"
#include "verbs/server_attrib.h"

namespace {

using vudtest::Bytes;

constexpr uint64_t BASE_ID = 4660;                        // high half 0, low half 4660
constexpr uint64_t DELTA_ID = (uint64_t(3) << 32) | 77;

bool isDir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class DeltaRestoreList : public vudtest::SubfileCacheTest {
protected:
    void SetUp() override {
        vudtest::SubfileCacheTest::SetUp();
        list = new_dcListObj();
        ASSERT_NE(nullptr, list);
        list->restoreKind = 1;
        ASSERT_EQ(0, mkdir((dir / "docs").c_str(), 0755));
    }
    void TearDown() override {
        for (fileSpec_t *s : specs)
            fmDeleteFileSpec(s);
        delete_dcListObj(list);
        vudtest::SubfileCacheTest::TearDown();
    }

    dcListItem_t *addItem(uint64_t deltaId = DELTA_ID, uint64_t baseId = BASE_ID) {
        ServerAttrib sa{};
        sa.objId = deltaId;
        sa.objType = 9;
        sa.groupType = 1;
        sa.groupObjId = baseId;
        EXPECT_EQ(0, list->addListItem(list, &sa, nullptr, 0, 0));
        int pair = -1;
        dcListItem_t *item = list->findListItem(list, deltaId, &pair);
        EXPECT_EQ(DC_PAIR_DELTA, pair);
        return item;
    }
    // The restore target of a component: the file's own place.
    fileSpec_t *target(const char *ll = "/report.txt") {
        fileSpec_t *s = fmNewFileSpec(dir.path.c_str(), "/docs", ll);
        specs.push_back(s);
        return s;
    }
    // What the restore engine does when a component's data has come.
    void receive(dcListItem_t *item, int pair, const Bytes &data) {
        fileSpec_t *s = target();
        ASSERT_EQ(0, list->calculatePath(list, item, s, pair));
        const char *where = pair == DC_PAIR_DELTA ? item->deltaPath : item->basePath;
        ASSERT_NE(nullptr, where);
        EXPECT_STREQ(where, fmGetFullName(s)); // the engine writes the component there
        ASSERT_TRUE(vudtest::writeFile(where, data));
        ASSERT_EQ(0, list->updListItemStatus(list, item, pair, 1, 0));
    }

    dcListObj_t *list = nullptr;
    std::vector<fileSpec_t *> specs;
    std::string finalPath = dir / "docs/report.txt";
};

// Backed up whole, edited, backed up as a delta against the cache; restored
// from both components into the final place, byte for byte.
TEST_F(DeltaRestoreList, RebuildsTheEditedFile) {
    struct Case {
        size_t size;
        uint64_t seed;
        bool deltaFirst;
    } cases[] = {{20000, 1, true}, {300000, 2, false}, {1 << 20, 3, true}, {4096, 4, false},
                 {700000, 5, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        std::string source = dir / ("src" + std::to_string(c.seed));
        Bytes v1 = vudtest::repetitiveBytes(c.size, 0.25, c.seed);
        ASSERT_TRUE(vudtest::writeFile(source, v1));
        dcObject *o = open();
        ASSERT_NE(nullptr, o);
        int32_t index = backUpWhole(o, source);
        o = reopen(o);
        ASSERT_NE(nullptr, o);
        Bytes v2 = vudtest::editedCopy(v1, 1 + int(c.seed * 3), 2000, c.seed + 100);
        ASSERT_TRUE(vudtest::writeFile(source, v2));
        int rc = -1;
        ASSERT_EQ(CC_SEND_DELTA, decide(o, source, &rc, &index));
        char base[CC_LOCAL_NAME_MAX], delta[CC_LOCAL_NAME_MAX];
        ASSERT_EQ(0, o->ccBaseName(o, index, base));
        ASSERT_EQ(0, o->ccGetDeltaFileName(o, delta, sizeof delta));
        ASSERT_EQ(0, o->dcHPCPDiff(o, base, source.c_str(), delta));
        Bytes deltaObject = vudtest::readFile(delta);
        remove(delta);
        destroy_dcObject(o);

        // An earlier version lies at the final path and is replaced.
        ASSERT_TRUE(vudtest::writeFile(finalPath, Bytes(5, 'x')));
        uint64_t deltaId = DELTA_ID + c.seed, baseId = BASE_ID + c.seed;
        dcListItem_t *item = addItem(deltaId, baseId);
        ASSERT_NE(nullptr, item);
        int first = c.deltaFirst ? DC_PAIR_DELTA : DC_PAIR_BASE;
        int second = c.deltaFirst ? DC_PAIR_BASE : DC_PAIR_DELTA;
        int pair = -1;
        ASSERT_EQ(item, list->findListItem(list, first == DC_PAIR_DELTA ? deltaId : baseId, &pair));
        EXPECT_EQ(first, pair);
        receive(item, first, first == DC_PAIR_DELTA ? deltaObject : v1);
        EXPECT_EQ(0, item->complete);
        ASSERT_EQ(item, list->findListItem(list, second == DC_PAIR_DELTA ? deltaId : baseId, &pair));
        EXPECT_EQ(second, pair);
        receive(item, second, second == DC_PAIR_DELTA ? deltaObject : v1);
        ASSERT_EQ(1, item->complete);
        EXPECT_STREQ(finalPath.c_str(), item->finalPath);
        std::string restoreDir = dir.path + list->reconDir;
        EXPECT_TRUE(isDir(restoreDir));

        std::string basePath = item->basePath, rebuildPath = item->rebuildPath;
        ASSERT_EQ(0, list->reconstructDeltaBase(list, item));
        EXPECT_FALSE(vudtest::fileExists(basePath));
        EXPECT_FALSE(vudtest::fileExists(rebuildPath));
        ASSERT_EQ(0, list->renameToFinalLocation(list, item));
        EXPECT_EQ(1, item->restored);
        EXPECT_EQ(v2, vudtest::readFile(finalPath));

        dcRestoreContext ctx{nullptr, nullptr, nullptr};
        ASSERT_EQ(0, list->cleanUp(&ctx, list));
        EXPECT_FALSE(isDir(restoreDir));
        EXPECT_FALSE(isDir(dir / "~zimtemp"));
        EXPECT_TRUE(vudtest::fileExists(finalPath)); // a restored item is left alone
        ASSERT_EQ(0, list->destroyMemPool(list));
        EXPECT_EQ(-1, list->pool);
    }
}

TEST_F(DeltaRestoreList, ComponentNamesAndDirectoryLetters) {
    char name[64];
    CalculateComponentName(name, 4660, 0, "D");
    EXPECT_STREQ("/0.4660D", name);
    CalculateComponentName(name, 0xFFFFFFFFu, 2, "R");
    EXPECT_STREQ("/2.-1R", name);

    dcListItem_t *item = addItem();
    ASSERT_NE(nullptr, item);
    fileSpec_t *s = target();
    ASSERT_EQ(0, list->calculatePath(list, item, s, DC_PAIR_DELTA));
    std::string restoreDir = dir.path + list->reconDir;
    EXPECT_EQ(restoreDir + "/0.4660D", item->deltaPath);
    fileSpec_t *b = target();
    ASSERT_EQ(0, list->calculatePath(list, item, b, DC_PAIR_BASE));
    EXPECT_EQ(restoreDir + "/0.4660B", item->basePath);
    EXPECT_EQ(restoreDir + "/0.4660R", item->rebuildPath);
    // "/~zimtemp/" + two eight-digit stamps + the letter of the restore kind.
    ASSERT_EQ(strlen("/~zimtemp/") + 17, strlen(list->reconDir));
    EXPECT_EQ(0, strncmp(list->reconDir, "/~zimtemp/", 10));
    EXPECT_EQ('C', list->reconDir[26]);

    struct Case {
        int kind;
        char letter;
    } cases[] = {{2, 'N'}, {3, 'B'}, {7, 'U'}};
    for (const Case &c : cases) {
        dcListObj_t *other = new_dcListObj();
        ASSERT_NE(nullptr, other);
        other->restoreKind = c.kind;
        ServerAttrib sa{};
        sa.objId = 1;
        sa.groupObjId = 2;
        ASSERT_EQ(0, other->addListItem(other, &sa, nullptr, 0, 0));
        int pair;
        dcListItem_t *it = other->findListItem(other, 1, &pair);
        ASSERT_NE(nullptr, it);
        ASSERT_EQ(0, other->calculatePath(other, it, target(), DC_PAIR_DELTA));
        EXPECT_EQ(c.letter, other->reconDir[strlen(other->reconDir) - 1]) << c.kind;
        dcRestoreContext ctx{nullptr, nullptr, nullptr};
        other->cleanUp(&ctx, other);
        delete_dcListObj(other);
    }
}

TEST_F(DeltaRestoreList, FindingItems) {
    dcListItem_t *a = addItem(10, 20);
    dcListItem_t *b = addItem(11, 21);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    int pair = -1;
    EXPECT_EQ(a, list->findListItem(list, 20, &pair));
    EXPECT_EQ(DC_PAIR_BASE, pair);
    EXPECT_EQ(b, list->findListItem(list, 11, &pair));
    EXPECT_EQ(DC_PAIR_DELTA, pair);
    EXPECT_EQ(nullptr, list->findListItem(list, 99, &pair));
    EXPECT_EQ(DC_PAIR_NONE, pair);

    // Once the base has arrived its id no longer finds the item.
    list->updListItemStatus(list, a, DC_PAIR_BASE, 1, 1);
    EXPECT_EQ(1, a->baseFlag);
    EXPECT_EQ(nullptr, list->findListItem(list, 20, &pair));
    EXPECT_EQ(a, list->findListItem(list, 10, &pair));
    EXPECT_EQ(a, list->findListItemByBase(list, 20));

    // A synched item is matched neither by its base nor by both ids.
    EXPECT_EQ(1, list->synchEntry(list, 11, 1));
    EXPECT_EQ(0, list->synchEntry(list, 12, 1));
    EXPECT_EQ(nullptr, list->findListItemByBase(list, 21));
    EXPECT_EQ(nullptr, list->findListItem(list, 11, &pair));

    // No-query restore items go to the front with the base id alone.
    dcListItem_t *n = list->addListItemNqr(list, 30);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(0u, n->deltaId);
    EXPECT_EQ(n, list->items->GetData(list->items, list->items->head));

    dcListItem_t x{}, y{};
    x.restoreOrder[0] = y.restoreOrder[0] = 5;
    x.restoreOrder[1] = 0x80000000u; // compared unsigned
    y.restoreOrder[1] = 1;
    EXPECT_EQ(1, sortCompare(&x, &y, nullptr));
    EXPECT_EQ(-1, sortCompare(&y, &x, nullptr));
    EXPECT_EQ(0, sortCompare(&x, &x, nullptr));

    // The pool goes with its items; the next addition makes a new one.
    ASSERT_EQ(0, list->destroyMemPool(list));
    EXPECT_EQ(nullptr, list->findListItem(list, 10, &pair));
    EXPECT_NE(nullptr, addItem(40, 41));
    EXPECT_GT(list->pool, 0);
}

// A restart finds the base component left by the earlier attempt.
TEST_F(DeltaRestoreList, RestartReusesTheEarlierBase) {
    list->restart = 1;
    ASSERT_EQ(0, list->setListObjReconDir(list, "/~zimtemp/earlierN"));
    std::string restoreDir = dir / "~zimtemp/earlierN";
    ASSERT_EQ(0, mkdir((dir / "~zimtemp").c_str(), 0700));
    ASSERT_EQ(0, mkdir(restoreDir.c_str(), 0700));
    Bytes v1 = vudtest::randomBytes(5000, 1);
    ASSERT_TRUE(vudtest::writeFile(restoreDir + "/0.4660B", v1));
    dcListItem_t *item = addItem();
    ASSERT_NE(nullptr, item);
    Bytes delta = {0xC5, 0x01, 0xE0, 0, 0, 0, 0, 0, 0, 0x64, 3, 'a', 'b', 'c', 0}; // COPY 0..3200
    receive(item, DC_PAIR_DELTA, delta);
    EXPECT_EQ(1, item->baseReceived);
    ASSERT_EQ(1, item->complete); // the base is not fetched again
    EXPECT_EQ(restoreDir + "/0.4660B", item->basePath);
    ASSERT_EQ(0, list->reconstructDeltaBase(list, item));
    ASSERT_EQ(0, list->renameToFinalLocation(list, item));
    Bytes want(v1.begin(), v1.begin() + 3200);
    want.insert(want.end(), {'a', 'b', 'c'});
    EXPECT_EQ(want, vudtest::readFile(finalPath));
}

// After a failed rebuild or rename no component of the item remains.
TEST_F(DeltaRestoreList, FailuresLeaveNoComponents) {
    Bytes v1 = vudtest::randomBytes(5000, 2);
    {
        dcListItem_t *item = addItem(50, 60);
        receive(item, DC_PAIR_BASE, v1);
        receive(item, DC_PAIR_DELTA, Bytes{0xC4, 0x01, 0}); // not a delta file
        std::string d = item->deltaPath, b = item->basePath, r = item->rebuildPath;
        EXPECT_EQ(DC_RC_REBUILD_FAILED, list->reconstructDeltaBase(list, item));
        for (const std::string &p : {d, b, r})
            EXPECT_FALSE(vudtest::fileExists(p)) << p;
        EXPECT_EQ(nullptr, item->deltaPath);
    }
    {
        dcListItem_t *item = addItem(51, 61);
        receive(item, DC_PAIR_DELTA, Bytes{0xC5, 0x01, 0});
        EXPECT_EQ(DC_RC_COMPONENT_MISSING, list->reconstructDeltaBase(list, item));
        EXPECT_EQ(nullptr, item->deltaPath);
    }
    {
        // The final path cannot be replaced (a directory with something in
        // it): the rebuilt file goes, what was at the final path stays.
        ASSERT_EQ(0, mkdir(finalPath.c_str(), 0755));
        ASSERT_TRUE(vudtest::writeFile(finalPath + "/inside", Bytes{1}));
        dcListItem_t *item = addItem(53, 63);
        receive(item, DC_PAIR_BASE, v1);
        receive(item, DC_PAIR_DELTA, Bytes{0xC5, 0x01, 0x8A, 0, 0, 0}); // COPY 0..10, END
        ASSERT_EQ(0, list->reconstructDeltaBase(list, item));
        std::string rebuilt = item->deltaPath;
        EXPECT_EQ(DC_RC_REBUILD_FAILED, list->renameToFinalLocation(list, item));
        EXPECT_EQ(0, item->restored);
        EXPECT_FALSE(vudtest::fileExists(rebuilt));
        EXPECT_TRUE(vudtest::fileExists(finalPath + "/inside"));
    }
}

struct Reported {
    int code = 0, rc = 0;
    std::string path;
};

int recordCallback(int code, rCallBackData *data, void *user, int rc, uint64_t, double, int) {
    auto *r = static_cast<Reported *>(user);
    r->code = code;
    r->rc = rc;
    r->path = data->destFs != nullptr ? data->destFs : "";
    return RC_CB_CONTINUE;
}

// An item of which only one component arrived is reported at the end and
// its component and the restore directory are removed.
TEST_F(DeltaRestoreList, CleanUpReportsAHalfArrivedFile) {
    dcListItem_t *item = addItem();
    receive(item, DC_PAIR_DELTA, Bytes{0xC5, 0x01, 0});
    dcListItem_t *skipped = addItem(DELTA_ID + 1, BASE_ID + 1);
    fileSpec_t *s = target("/other.txt");
    ASSERT_EQ(0, list->calculatePath(list, skipped, s, DC_PAIR_BASE));
    ASSERT_TRUE(vudtest::writeFile(skipped->basePath, Bytes{1, 2}));
    list->updListItemStatus(list, skipped, DC_PAIR_BASE, 1, 0);
    skipped->skipped = 1;
    std::string delta = item->deltaPath, otherBase = skipped->basePath;
    std::string restoreDir = dir.path + list->reconDir;

    Reported reported;
    rCallBackData cb{};
    dcRestoreContext ctx{recordCallback, &cb, &reported};
    EXPECT_EQ(102, cleanUp(nullptr, list));
    ASSERT_EQ(0, list->cleanUp(&ctx, list));
    EXPECT_EQ(DC_CB_NOT_RESTORED, reported.code); // only the first item is reported
    EXPECT_EQ(DC_RC_COMPONENT_MISSING, reported.rc);
    EXPECT_EQ(finalPath, reported.path);
    EXPECT_FALSE(vudtest::fileExists(delta));
    EXPECT_FALSE(vudtest::fileExists(otherBase));
    EXPECT_FALSE(isDir(restoreDir));
}

} // namespace
