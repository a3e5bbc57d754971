// The in-memory directory tree: ordered inserts with the list hints and the
// lookup cache checked against a plain model, the depth-first iteration,
// the walk, the missing-directory search and the path limits.
#include "fileio/dir_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"

namespace {

// Builds directory trees in memory and checks what the insert, lookup, examination, iteration and
// walk functions give back. The fixture makes one tree for each test, and tests fill it with
// dtInsDir and dtInsFile before reading it. The uid put into an attribute serves as a marker:
// reading it back shows which insert an entry came from. The iterate helper flattens a tree into a
// list that can be compared with expected rows or with a model built from standard containers.
// Examination, file lookup and iteration each keep a position between calls, so the order of calls
// within a test matters.
Attrib attribWith(uint32_t uid) {
    Attrib a{};
    a.uid = uid;
    a.mode = 040755;
    return a;
}

// Only the day differs between the dates made here, so the day alone decides which of two server
// attributes is newer.
ServerAttrib serverAttribAt(uint8_t day, uint64_t objId) {
    ServerAttrib s{};
    s.objId = objId;
    s.insDate = nfDate{{0x07, 0xEA}, 3, day, 10, 0, 0};
    return s;
}

// One step of the iteration, copied out of the call's results. The uid is 0 when hasAttrib is
// false, so a test has to look at hasAttrib to tell a missing attribute from a real uid 0.
struct SubDir {
    std::string path, name;
    int level, last;
    bool hasAttrib;
    uint32_t uid;
};

// Runs a whole iteration and returns its rows in the order given. The path is copied into a string
// at each step because the next call writes into the same buffer.
std::vector<SubDir> iterate(dirTree_t t) {
    std::vector<SubDir> out;
    char path[DT_PATH_BUF_SIZE];
    const char *name = nullptr;
    Attrib *a = nullptr;
    ServerAttrib *s = nullptr;
    int level = -1, last = -1;
    // The first call names the tree and starts the iteration; the calls with a null tree continue
    // it. Any result other than 0 ends the loop, so an error shows up as a list that is too short,
    // which is why callers check the size first.
    for (int rc = dtGetSubDir(t, path, sizeof path, &name, &a, &s, &level, &last); rc == 0;
         rc = dtGetSubDir(nullptr, path, sizeof path, &name, &a, &s, &level, &last))
        out.push_back({path, name, level, last, a != nullptr, a != nullptr ? a->uid : 0});
    return out;
}

// Gives each test a tree of its own that holds just the root, which is why a fresh tree counts 1
// directory.
class DirTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The pools are set up before the tree is created, as the tree takes its memory from them.
        mpPoolInit();
        t = dtCreate(7, "/fs");
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override {
        // A test that destroys the tree itself sets t to null, so that it is not destroyed a
        // second time here.
        if (t != nullptr)
            dtDestroy(t);
    }
    dirTree_t t = nullptr;
};

TEST_F(DirTree, MissingParentsAreMadeWithoutAttributes) {
    EXPECT_EQ(dtCountSubDirs(t), 1);
    Attrib c = attribWith(3);
    ASSERT_EQ(dtInsDir(t, "/a/b/c", &c, nullptr, 42), 0);
    // The root, /a, /a/b and /a/b/c make 4. Only the last one was given attributes; the two
    // between were made to hold it.
    EXPECT_EQ(dtCountSubDirs(t), 4);
    char missing[64];
    // The search reports the topmost directory on the path that has no attributes. Filling in /a
    // moves the answer down to /a/b, and filling in /a/b leaves nothing missing, which gives 0 and
    // an empty string.
    EXPECT_EQ(dtFindMissingDir(t, "/a/b/c", missing, sizeof missing, 1), DT_RC_MISSING_DIR);
    EXPECT_STREQ(missing, "/a");
    Attrib a = attribWith(1);
    ASSERT_EQ(dtInsDir(t, "/a", &a, nullptr, 0), 0);
    EXPECT_EQ(dtFindMissingDir(t, "/a/b/c", missing, sizeof missing, 1), DT_RC_MISSING_DIR);
    EXPECT_STREQ(missing, "/a/b");
    ASSERT_EQ(dtInsDir(t, "/a/b", &a, nullptr, 0), 0);
    EXPECT_EQ(dtFindMissingDir(t, "/a/b/c", missing, sizeof missing, 1), 0);
    EXPECT_STREQ(missing, "");
    // A directory that is not in the tree at all counts as missing in the same way as one made
    // without attributes.
    EXPECT_EQ(dtFindMissingDir(t, "/a/x", missing, sizeof missing, 1), DT_RC_MISSING_DIR);
    EXPECT_STREQ(missing, "/a/x");
    // The path has 6 characters and needs 7 bytes with its end mark, so a size of 6 is refused
    // even though no directory on the path is missing.
    EXPECT_EQ(dtFindMissingDir(t, "/a/b/c", missing, 6, 1), DT_RC_TOO_LONG);

    std::vector<SubDir> all = iterate(t);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].name, "/c");
    EXPECT_EQ(all[3].path, "/a/b");
    EXPECT_EQ(all[3].uid, 3u);
}

TEST_F(DirTree, SecondInsertAndServerAttributeDates) {
    Attrib a = attribWith(1);
    EXPECT_EQ(dtInsDir(t, "/d", &a, nullptr, 0), 0);
    // The directory already has attributes and no server attributes come with the call, so the
    // result is 1 instead of 0.
    EXPECT_EQ(dtInsDir(t, "/d", &a, nullptr, 0), 1);

    // A directory that has attributes takes the first server attributes
    // that come, then only newer ones.
    struct Case {
        uint8_t day;
        uint64_t id;
        uint64_t keptId;
    } cases[] = {{10, 100, 100}, {9, 101, 100}, {10, 102, 100}, {11, 103, 103}, {1, 104, 103}};
    // Day 10 is taken as the first. Day 9 is older and the second day 10 is equal, so id 100
    // stays; day 11 replaces it with 103, and day 1 changes nothing. The insert returns 0 in each
    // case, so the result does not tell whether the attributes were taken.
    for (const Case &c : cases) {
        ServerAttrib s = serverAttribAt(c.day, c.id);
        EXPECT_EQ(dtInsDir(t, "/d", &a, &s, 0), 0) << "day " << int(c.day);
        std::vector<SubDir> all;
        char path[64];
        const char *name = nullptr;
        ServerAttrib *kept = nullptr;
        // The first step of the iteration is the root and the second is /d, the only other
        // directory at this point.
        ASSERT_EQ(dtGetSubDir(t, path, sizeof path, &name, nullptr, &kept, nullptr, nullptr), 0);
        ASSERT_EQ(dtGetSubDir(nullptr, path, sizeof path, &name, nullptr, &kept, nullptr, nullptr),
                  0);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->objId, c.keptId) << "day " << int(c.day);
    }

    // A membership list is not carried into the tree.
    groupInfoEntry entry{1, 5};
    // The list entry is a local of this test. The tree must not keep a pointer to it, so both the
    // pointer and the count have to come back cleared while the object id is kept.
    ServerAttrib s = serverAttribAt(20, 200);
    s.groupInfo = &entry;
    s.groupInfoCount = 1;
    ASSERT_EQ(dtInsDir(t, "/e", &a, &s, 0), 0);
    ServerAttrib *kept = nullptr;
    char path[64];
    // Three steps are needed now: the root, /d and then /e.
    ASSERT_EQ(dtGetSubDir(t, path, sizeof path, nullptr, nullptr, &kept, nullptr, nullptr), 0);
    ASSERT_EQ(dtGetSubDir(nullptr, path, sizeof path, nullptr, nullptr, &kept, nullptr, nullptr), 0);
    ASSERT_EQ(dtGetSubDir(nullptr, path, sizeof path, nullptr, nullptr, &kept, nullptr, nullptr), 0);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->objId, 200u);
    EXPECT_EQ(kept->groupInfo, nullptr);
    EXPECT_EQ(kept->groupInfoCount, 0);
}

TEST_F(DirTree, FilesKeepNameOrderAndAnUpdateKeepsTheSize) {
    Attrib z = attribWith(26), a = attribWith(1), m = attribWith(13);
    ASSERT_EQ(dtInsFile(t, "/d", "/z", &z, 260), 0);
    ASSERT_EQ(dtInsFile(t, "/d", "/a", &a, 10), 0);
    ASSERT_EQ(dtInsFile(t, "/d", "/m", &m, 130), 0);
    Attrib a2 = attribWith(99);
    // A second insert of the same name replaces the attributes but not the size: /a comes back
    // with uid 99 and still with size 10, not 999.
    ASSERT_EQ(dtInsFile(t, "/d", "/a", &a2, 999), 0);

    ASSERT_EQ(dtStrtExam(t, "/d", 1), 1);
    std::vector<std::pair<std::string, uint64_t>> seen;
    std::vector<uint32_t> uids;
    Attrib got{};
    uint64_t size = 0;
    for (const char *n; (n = dtGetNext(t, DT_KIND_FILE, &got, &size)) != nullptr;) {
        seen.emplace_back(n, size);
        uids.push_back(got.uid);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{
                        {"/a", 10}, {"/m", 130}, {"/z", 260}}));
    EXPECT_EQ(uids, (std::vector<uint32_t>{99, 13, 26}));
    EXPECT_EQ(dtGetNext(t, 3, &got, &size), nullptr);
    // An examination that finds no directory returns 0, and the dtGetNext after it gives null.
    EXPECT_EQ(dtStrtExam(t, "/nowhere", 1), 0);
    EXPECT_EQ(dtGetNext(t, DT_KIND_FILE, &got, &size), nullptr);
}

TEST_F(DirTree, FindFileDoesNotCarryTheCursorIntoAnotherDirectory) {
    Attrib x = attribWith(1);
    ASSERT_EQ(dtInsFile(t, "/x", "/a", &x, 0), 0);
    ASSERT_EQ(dtInsFile(t, "/x", "/m", &x, 0), 0);
    Attrib y = attribWith(2);
    ASSERT_EQ(dtInsFile(t, "/y", "/b", &y, 0), 0);
    ASSERT_EQ(dtInsFile(t, "/y", "/z", &y, 0), 0);
    dtInitFindFile(t);

    // The cases run in this order on the same tree, so each starts from whatever position the one
    // before left. They go back to an earlier name (/z then /b), change directory with and without
    // the cache, and ask /x for a /z that only /y has. The uid is 1 for files of /x and 2 for
    // those of /y, so a hit in the wrong directory is noticed.
    struct Case {
        const char *dir, *file;
        int cache, found;
        uint32_t uid;
    } cases[] = {
        {"/x", "/m", 1, 1, 1}, {"/y", "/z", 1, 1, 2}, {"/y", "/b", 1, 1, 2},
        {"/x", "/m", 0, 1, 1}, {"/y", "/z", 0, 1, 2}, {"/x", "/z", 1, 0, 0},
        {"/x", "/a", 1, 1, 1}, {"/q", "/a", 1, 0, 0}, {"/y", "/c", 0, 0, 0},
    };
    for (const Case &c : cases) {
        Attrib got{};
        EXPECT_EQ(dtFindFile(t, c.dir, c.file, &got, c.cache), c.found) << c.dir << c.file;
        if (c.found)
            EXPECT_EQ(got.uid, c.uid) << c.dir << c.file;
    }
}

// Random inserts of directories and files, checked against a plain model:
// whatever the order, the lists stay sorted, nothing lands in the wrong
// directory through the hints or the lookup cache, and the iteration hands
// out every directory in depth-first name order.
TEST_F(DirTree, RandomInsertsMatchAPlainModel) {
    // The fixed seed makes each run insert the same sequence, so a failure can be repeated.
    std::mt19937 rng(12345);
    const char *names[] = {"/a", "/b", "/c", "/d", "/e", "/f", "/g"};
    std::set<std::string> dirs;
    std::map<std::string, std::map<std::string, uint32_t>> files;
    std::map<std::string, uint32_t> dirAttrib;
    for (int i = 0; i < 3000; ++i) {
        std::string path;
        int depth = 1 + int(rng() % 4);
        for (int d = 0; d < depth; ++d)
            path += names[rng() % 7];
        // About one insert in three is a file. Its directory may be made on the way, but without
        // attributes, so it is not entered in dirAttrib.
        if (rng() % 3 == 0) {
            Attrib a = attribWith(uint32_t(i));
            std::string file = std::string("/f") + char('a' + rng() % 20);
            ASSERT_EQ(dtInsFile(t, path.c_str(), file.c_str(), &a, 0), 0);
            // The model overwrites the uid here because a repeated file insert replaces the
            // attributes. For directories it keeps the first uid, as a repeated insert returns 1
            // and leaves the attributes alone.
            files[path][file] = uint32_t(i);
        } else {
            Attrib a = attribWith(uint32_t(i));
            int rc = dtInsDir(t, path.c_str(), &a, nullptr, 0);
            if (dirAttrib.count(path)) {
                EXPECT_EQ(rc, 1) << path;
            } else {
                EXPECT_EQ(rc, 0) << path;
                dirAttrib[path] = uint32_t(i);
            }
        }
        // Each component is two characters long, so the prefixes end at every second character:
        // /a/b/c adds /a, /a/b and /a/b/c. This records the parents the tree has to make by
        // itself.
        for (size_t at = 1; at <= path.size(); at += 2)
            dirs.insert(path.substr(0, at + 1));
    }
    // Every directory as a sequence of components, in depth-first order.
    std::vector<std::string> expected;
    expected.push_back("");
    // The plain string order of the set is also depth-first order here, because components have
    // equal length and the delimiter sorts before the letters: /a, /a/b, /b.
    for (const std::string &d : dirs)
        expected.push_back(d);
    std::vector<SubDir> got = iterate(t);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].path + got[i].name, expected[i]);
        EXPECT_EQ(got[i].level, int(expected[i].size() / 2));
        auto it = dirAttrib.find(expected[i]);
        EXPECT_EQ(got[i].hasAttrib, it != dirAttrib.end()) << expected[i];
        if (it != dirAttrib.end())
            EXPECT_EQ(got[i].uid, it->second);
        // Works out the last-sibling flag from the list alone. Deeper entries are passed over; an
        // entry of the same level is a later sibling, and a shallower one ends the parent's range.
        bool lastSibling = true;
        for (size_t k = i + 1; k < got.size() && got[k].level >= got[i].level; ++k)
            if (got[k].level == got[i].level) {
                lastSibling = false;
                break;
            }
        EXPECT_EQ(got[i].last, lastSibling ? 1 : 0) << expected[i];
    }
    EXPECT_EQ(dtCountSubDirs(t), int(expected.size()));
    for (const auto &[dir, list] : files) {
        ASSERT_EQ(dtStrtExam(t, dir.c_str(), 1), 1) << dir;
        std::vector<std::pair<std::string, uint32_t>> seen;
        Attrib a{};
        for (const char *n; (n = dtGetNext(t, DT_KIND_FILE, &a, nullptr)) != nullptr;)
            seen.emplace_back(n, a.uid);
        using Pairs = std::vector<std::pair<std::string, uint32_t>>;
        EXPECT_EQ(seen, Pairs(list.begin(), list.end())) << dir;
    }
}

TEST_F(DirTree, IterationOrderLevelsAndEnd) {
    Attrib a = attribWith(1);
    // /b goes in before /a/x, so the order expected below comes from the names and not from the
    // inserts. /a is made only as a parent and has no attributes.
    ASSERT_EQ(dtInsDir(t, "/b", &a, nullptr, 0), 0);
    ASSERT_EQ(dtInsDir(t, "/a/x", &a, nullptr, 0), 0);
    std::vector<SubDir> all = iterate(t);
    ASSERT_EQ(all.size(), 4u);
    struct Want {
        const char *path, *name;
        int level, last;
    } want[] = {{"", "", 0, 1}, {"", "/a", 1, 0}, {"/a", "/x", 2, 1}, {"", "/b", 1, 1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i].path, want[i].path) << i;
        EXPECT_EQ(all[i].name, want[i].name) << i;
        EXPECT_EQ(all[i].level, want[i].level) << i;
        EXPECT_EQ(all[i].last, want[i].last) << i;
    }
    EXPECT_FALSE(all[1].hasAttrib);
    char path[8];
    // The iteration has already run to its end inside iterate, so continuing it gives 121 again.
    EXPECT_EQ(dtGetSubDir(nullptr, path, sizeof path, nullptr, nullptr, nullptr, nullptr, nullptr),
              121);
    // The parent path must fit the caller's buffer.
    ASSERT_EQ(dtGetSubDir(t, path, 2, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(dtGetSubDir(nullptr, path, 2, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(dtGetSubDir(nullptr, path, 2, nullptr, nullptr, nullptr, nullptr, nullptr),
              DT_RC_TOO_LONG);
    // A destroyed tree takes its iteration with it.
    dtDestroy(t);
    t = nullptr;
    EXPECT_EQ(dtGetSubDir(nullptr, path, sizeof path, nullptr, nullptr, nullptr, nullptr, nullptr),
              121);
}

TEST_F(DirTree, EscapedDelimitersInARootTree) {
    dirTree_t root = dtCreate(1, ".[Root]");
    ASSERT_NE(root, nullptr);
    Attrib a = attribWith(1);
    struct Case {
        dirTree_t tree;
        const char *path;
        int count;
    } cases[] = {
        {root, "/x/a\\/b", 3}, // one component below /x
        {t, "/x/a\\/b", 4},    // the plain tree has no escape
    };
    for (const Case &c : cases) {
        ASSERT_EQ(dtInsDir(c.tree, c.path, &a, nullptr, 0), 0);
        EXPECT_EQ(dtCountSubDirs(c.tree), c.count) << c.path;
    }
    // The first component ends at the first delimiter, escaped or not.
    ASSERT_EQ(dtInsDir(root, "/p\\/q", &a, nullptr, 0), 0);
    EXPECT_EQ(dtCountSubDirs(root), 5);
    std::vector<SubDir> all = iterate(root);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1].name, "/p\\");
    EXPECT_EQ(all[2].name, "/q");
    EXPECT_EQ(all[4].name, "/a\\/b");
    EXPECT_EQ(all[4].path, "/x");
    dtDestroy(root);
}

TEST_F(DirTree, WalkCallsBackForContentThenSubDirectory) {
    Attrib a = attribWith(1);
    ASSERT_EQ(dtInsDir(t, "/a", &a, nullptr, 0), 0);
    ASSERT_EQ(dtInsFile(t, "/a", "/f2", &a, 0), 0);
    ASSERT_EQ(dtInsFile(t, "/a", "/f1", &a, 0), 0);
    ASSERT_EQ(dtInsDir(t, "/a/s1", &a, nullptr, 0), 0);
    ASSERT_EQ(dtInsFile(t, "/a/s1", "/g", &a, 0), 0);
    ASSERT_EQ(dtInsDir(t, "/a/s1/deep", &a, nullptr, 0), 0);
    ASSERT_EQ(dtInsFile(t, "/a/s2", "/h", &a, 0), 0); // s2 has no attributes
    ASSERT_EQ(dtInsDir(t, "/b", &a, nullptr, 0), 0);

    using Calls = std::vector<std::string>;
    // Notes each call as its path and name. With stopAfter at 0 the walk is never stopped, since
    // the list holds at least one call when the sizes are compared.
    struct Recorder {
        Calls calls;
        size_t stopAfter = 0;
    };
    // The function captures nothing, so that it can be passed as a plain callback; the recorder
    // reaches it through the user pointer.
    auto cb = [](void *user, void *, Attrib *, fileSpec_t *spec) {
        auto *r = static_cast<Recorder *>(user);
        r->calls.push_back(std::string(spec->hl) + "|" + spec->ll);
        return r->calls.size() == r->stopAfter ? 77 : 0;
    };
    fileSpec_t *spec = fmNewFileSpec("/fs", "", "/a");
    ASSERT_NE(spec, nullptr);
    spec->bIsFSCaseSensitive = 1;

    Recorder all;
    EXPECT_EQ(dtWalk(t, spec, cb, &all, nullptr), 0);
    // Files come first in name order, then each subdirectory's content followed by the
    // subdirectory itself. /a/s2 has no attributes, so its file is reported but it is not, and the
    // starting directory /a is not reported either.
    EXPECT_EQ(all.calls, (Calls{"/a|/f1", "/a|/f2", "/a/s1|/g", "/a/s1|/deep", "/a|/s1",
                                "/a/s2|/h"}));

    Recorder stopped;
    stopped.stopAfter = 3;
    // A result other than 0 from the callback ends the walk at once and becomes the result of the
    // walk.
    EXPECT_EQ(dtWalk(t, spec, cb, &stopped, nullptr), 77);
    EXPECT_EQ(stopped.calls.size(), 3u);

    // From the root every path begins empty.
    fileSpec_t *rootSpec = fmNewFileSpec("/fs", "", "/");
    ASSERT_NE(rootSpec, nullptr);
    Recorder fromRoot;
    EXPECT_EQ(dtWalk(t, rootSpec, cb, &fromRoot, nullptr), 0);
    EXPECT_EQ(fromRoot.calls.back(), "|/b");
    EXPECT_EQ(fromRoot.calls[fromRoot.calls.size() - 2], "|/a");

    Recorder none;
    fmSetFileName(spec, "/nowhere");
    EXPECT_EQ(dtWalk(t, spec, cb, &none, nullptr), 0);
    EXPECT_TRUE(none.calls.empty());
    fmDeleteFileSpec(rootSpec);
    fmDeleteFileSpec(spec);
}

TEST_F(DirTree, PathsBeyondTheLimitsAreRefused) {
    Attrib a = attribWith(1);
    // With the leading delimiter this is one character longer than DT_MAX_PATH.
    std::string longPath = "/" + std::string(DT_MAX_PATH, 'x');
    EXPECT_EQ(dtInsDir(t, longPath.c_str(), &a, nullptr, 0), DT_RC_TOO_LONG);
    EXPECT_EQ(dtInsFile(t, longPath.c_str(), "/f", &a, 0), DT_RC_TOO_LONG);
    // A refused insert must leave nothing behind, so the count is still the root alone. The same
    // holds for the path that is too deep below.
    EXPECT_EQ(dtCountSubDirs(t), 1);

    std::string deepest, tooDeep;
    for (unsigned i = 0; i < DT_MAX_DEPTH; ++i)
        deepest += "/d";
    tooDeep = deepest + "/d";
    EXPECT_EQ(dtInsDir(t, tooDeep.c_str(), &a, nullptr, 0), DT_RC_TOO_LONG);
    EXPECT_EQ(dtCountSubDirs(t), 1);
    // Exactly DT_MAX_DEPTH components are still accepted; the count is one higher because it
    // includes the root.
    ASSERT_EQ(dtInsDir(t, deepest.c_str(), &a, nullptr, 0), 0);
    EXPECT_EQ(dtCountSubDirs(t), int(DT_MAX_DEPTH) + 1);
    std::vector<SubDir> all = iterate(t);
    ASSERT_EQ(all.size(), DT_MAX_DEPTH + 1);
    EXPECT_EQ(all.back().level, int(DT_MAX_DEPTH));
    EXPECT_EQ(all.back().path + all.back().name, deepest);
    EXPECT_TRUE(all.back().hasAttrib);
}

TEST_F(DirTree, ExaminationOfSubDirectoriesAndCaseRule) {
    Attrib a = attribWith(1);
    // beta is inserted before alpha so that the examination has to show name order. Neither insert
    // gives /top attributes, and it is still found.
    ASSERT_EQ(dtInsDir(t, "/top/beta", &a, nullptr, 5), 0);
    ASSERT_EQ(dtInsDir(t, "/top/alpha", &a, nullptr, 4), 0);
    struct Case {
        const char *path;
        int caseSensitive, found;
    } cases[] = {{"/top", 1, 1}, {"/TOP", 1, 0}, {"/TOP", 0, 1}, {"/nope", 0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(dtStrtExam(t, c.path, c.caseSensitive), c.found) << c.path;
        std::vector<std::string> names;
        uint64_t size = 0;
        for (const char *n; (n = dtGetNext(t, DT_KIND_DIR, nullptr, &size)) != nullptr;)
            names.push_back(n);
        using Names = std::vector<std::string>;
        const Names want = c.found ? Names{"/alpha", "/beta"} : Names{};
        // After a failed examination the list must be empty, and not hold what the case before it
        // found.
        EXPECT_EQ(names, want) << c.path;
    }
    // Without a path the examination hands out the root itself.
    ASSERT_EQ(dtStrtExam(t, nullptr, 1), 1);
    const char *n = dtGetNext(t, DT_KIND_DIR, nullptr, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, "");
    EXPECT_EQ(dtGetNext(t, DT_KIND_DIR, nullptr, nullptr), nullptr);
    // The examination does not leave a cached directory behind.
    ASSERT_EQ(dtStrtExam(t, "/top", 1), 1);
    // The file is inserted while an examination of /top is open. It has to land in /top alone, so
    // /top/alpha shows no file and /top shows /f.
    ASSERT_EQ(dtInsFile(t, "/top", "/f", &a, 0), 0);
    ASSERT_EQ(dtStrtExam(t, "/top/alpha", 1), 1);
    EXPECT_EQ(dtGetNext(t, DT_KIND_FILE, nullptr, nullptr), nullptr);
    ASSERT_EQ(dtStrtExam(t, "/top", 1), 1);
    n = dtGetNext(t, DT_KIND_FILE, nullptr, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, "/f");
}

TEST_F(DirTree, AnExchangedEntryPoolStaysTheCallers) {
    int mine = VUDP_CREATE(1);
    ASSERT_GT(mine, 0);
    int own = dtChgMemPool(t, mine);
    // The call hands back the pool used until now, which is the tree's own, and treePool still
    // names it after the exchange.
    EXPECT_EQ(own, t->treePool);
    Attrib a = attribWith(1);
    ASSERT_EQ(dtInsFile(t, "/d", "/f", &a, 0), 0);
    dtDestroy(t);
    t = nullptr;
    // Allocating from the pool after the tree is destroyed shows that dtDestroy did not release
    // it. The caller still owns it and has to destroy it.
    void *p = mpAlloc(mine, 64);
    EXPECT_NE(p, nullptr);
    VUDP_DESTROY(mine);
}

} // namespace
