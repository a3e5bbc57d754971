// Object enumeration: walking file entries with exclusion, volume matching
// for snapshot reads, and the rewrite of a file list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/obj_enum.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"

namespace {

// Builds enumeration objects by hand and checks what a scan hands out, which volume a path belongs
// to, and how a file list is rewritten to snapshot paths. Entries, patterns and volumes are heap
// items in lists that a Fixture releases when it goes out of scope. A scan runs from
// objEnumScanBegin over repeated objEnumGetNextObj calls to objEnumScanEnd. The codes met here are
// 121 for the end of the walk, 104 for a missing directory or file, 105 for a path on no listed
// volume and 109 for arguments that cannot be used.
objEnumFile_t *fileEntry(const char *path, const char *name, int recursive = 0,
                         const char *alt = "", uint8_t type = 0) {
    auto *e = static_cast<objEnumFile_t *>(VUD_CALLOC(1, sizeof(objEnumFile_t)));
    e->bRecursive = recursive;
    e->objType = type;
    e->path = StrDup(path);
    e->fileName = StrDup(name);
    e->altLocation = StrDup(alt);
    e->extra = StrDup("");
    return e;
}

// An object and a volume list that the test owns.
struct Fixture {
    objEnum_t *obj;
    LinkedList_t *vols;
    Fixture() {
        obj = static_cast<objEnum_t *>(VUD_CALLOC(1, sizeof(objEnum_t)));
        obj->fileList = new_LinkedList(objEnumFileDestructor, 0);
        vols = new_LinkedList(volDestructor, 0);
    }
    ~Fixture() {
        objEnumDeleteEnumEntry(obj);
        delete_LinkedList(vols);
    }
    void add(objEnumFile_t *e) { llInsertAtBottom(obj->fileList, e); }
    void exclude(const char *pattern) {
        // obj comes zeroed, so the list is made at the first pattern; a Fixture without patterns
        // keeps a null excludeList.
        if (obj->excludeList == nullptr)
            obj->excludeList = new_LinkedList(StandardFreeDestructor, 0);
        llInsertAtBottom(obj->excludeList, StrDup(pattern));
    }
    void volume(const char *vol, const char *snap) {
        auto *v = static_cast<objEnumVolItem_t *>(VUD_CALLOC(1, sizeof(objEnumVolItem_t)));
        v->volName = StrDup(vol);
        v->snapVolName = StrDup(snap);
        llInsertAtBottom(vols, v);
    }
    static void volDestructor(void *p) {
        auto *v = static_cast<objEnumVolItem_t *>(p);
        VUD_FREE(v->volName);
        VUD_FREE(v->snapVolName);
        VUD_FREE(v);
    }
};

// A plain entry is handed out as it stands; a pattern is expanded by the
// platform's listing of the directory, in name order, with exclusion; a
// pattern over a directory that does not exist ends the walk with its code.
TEST(ObjEnum, PlainEntriesThenPatternsExpandedByThePlatform) {
    char tmpl[] = "/tmp/objenum_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string d = tmpl;
    for (const char *name : {"x2", "x1", "y", "x3.tmp"})
        std::ofstream(d + "/" + name) << name;
    Fixture f;
    // A plain entry is not looked up on disk: /d/a comes back with its type 7 although the test
    // never creates it.
    f.add(fileEntry("/d", "a", 0, "", 7));
    f.add(fileEntry(d.c_str(), "x*"));
    f.add(fileEntry((d + "/missing").c_str(), "x*"));
    // x* matches x1, x2 and x3.tmp; the exclusion takes x3.tmp out again, and y never matches.
    f.exclude("/tmp/*/*.tmp");
    objEnumScanHandle_t *h = nullptr;
    ASSERT_EQ(0, objEnumScanBegin(&h, nullptr));
    char path[OBJENUM_PATH_SIZE];
    uint8_t type = 0;
    ASSERT_EQ(0, objEnumGetNextObj(h, f.obj, path, nullptr, &type));
    EXPECT_STREQ("/d/a", path);
    EXPECT_EQ(7, type);
    for (const char *name : {"x1", "x2"}) {
        ASSERT_EQ(0, objEnumGetNextObj(h, f.obj, path, nullptr, &type));
        EXPECT_EQ(d + "/" + name, path);
    }
    EXPECT_EQ(104, objEnumGetNextObj(h, f.obj, path, nullptr, &type));
    objEnumScanEnd(h);
    EXPECT_EQ(109, objEnumGetNextObj(nullptr, f.obj, path, nullptr, &type));
    std::string cmd = "rm -rf '" + d + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
}

TEST(ObjEnum, ExcludedEntriesAreSkippedAndTheEndStays) {
    Fixture f;
    f.add(fileEntry("/d", "skip.tmp"));
    f.add(fileEntry("/d", "keep"));
    f.add(fileEntry("/e", "also.tmp"));
    f.exclude("/d/*.tmp");
    objEnumScanHandle_t *h = nullptr;
    ASSERT_EQ(0, objEnumScanBegin(&h, nullptr));
    char path[OBJENUM_PATH_SIZE];
    // The cast selects the overload that returns an object type; a bare nullptr would fit the char
    // * variant for the alternate location just as well.
    ASSERT_EQ(0, objEnumGetNextObj(h, f.obj, path, nullptr, static_cast<uint8_t *>(nullptr)));
    EXPECT_STREQ("/d/keep", path);
    ASSERT_EQ(0, objEnumGetNextObj(h, f.obj, path, nullptr, static_cast<uint8_t *>(nullptr)));
    EXPECT_STREQ("/e/also.tmp", path);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(121, objEnumGetNextObj(h, f.obj, path, nullptr, static_cast<uint8_t *>(nullptr)));
    objEnumScanEnd(h);

    // The text variant does not exclude, and hands out the alternate location.
    Fixture t;
    t.add(fileEntry("/d", "skip.tmp", 0, "/alt/d"));
    t.exclude("/d/*.tmp");
    ASSERT_EQ(0, objEnumScanBegin(&h, nullptr));
    char alt[OBJENUM_PATH_SIZE];
    ASSERT_EQ(0, objEnumGetNextObj(h, t.obj, path, nullptr, alt));
    EXPECT_STREQ("/d/skip.tmp", path);
    EXPECT_STREQ("/alt/d", alt);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(121, objEnumGetNextObj(h, t.obj, path, nullptr, alt));
    objEnumScanEnd(h);
}

// The longest volume that ends at a delimiter or at the end of the name wins, without regard to
// case. /vol/subway/f starts with /vol/sub, but a 'w' follows, so it falls back to /vol with
// /subway/f left over. /data/ brings its own delimiter, and the rest is x without a slash.
TEST(ObjEnum, VolumesMatchOnlyAtADelimiter) {
    Fixture f;
    f.volume("/vol", "/snap1");
    f.volume("/vol/sub", "/snap2");
    f.volume("/data/", "/snap3/");
    struct Case {
        const char *name;
        int rc;
        const char *vol, *snap, *rest;
    } cases[] = {
        {"/vol/sub/f", 0, "/vol/sub", "/snap2", "/f"},
        {"/vol/f", 0, "/vol", "/snap1", "/f"},
        {"/vol", 0, "/vol", "/snap1", ""},
        {"/VOL/Sub/g", 0, "/vol/sub", "/snap2", "/g"},
        {"/vol/subway/f", 0, "/vol", "/snap1", "/subway/f"},
        {"/data/x", 0, "/data/", "/snap3/", "x"},
        {"/volume/f", 105, "", "", ""},
        {"/other", 105, "", "", ""},
    };
    for (const Case &c : cases) {
        char vol[OBJENUM_VOL_SIZE] = "", snap[OBJENUM_VOL_SIZE] = "", rest[OBJENUM_PATH_SIZE] = "";
        ASSERT_EQ(c.rc, GetBestVolumeMatch(c.name, f.vols, vol, snap, rest)) << c.name;
        if (c.rc != 0)
            continue;
        EXPECT_STREQ(c.vol, vol) << c.name;
        EXPECT_STREQ(c.snap, snap) << c.name;
        EXPECT_STREQ(c.rest, rest) << c.name;
    }
    char v[OBJENUM_VOL_SIZE], s[OBJENUM_VOL_SIZE], r[OBJENUM_PATH_SIZE];
    EXPECT_EQ(109, GetBestVolumeMatch(nullptr, f.vols, v, s, r));
}

TEST(ObjEnum, SnapshotReadsMapPathsAndExclusionMapsThemBack) {
    Fixture f;
    f.volume("/vol", "/snap1");
    f.volume("/vol/sub", "/snap2");
    f.obj->bAltVolume = 1;
    f.obj->bDirectVolMatch = 1;
    f.add(fileEntry("/vol/sub/dir", "f.tmp"));
    f.add(fileEntry("/vol/sub/dir", "f"));
    f.add(fileEntry("/volume", "g"));
    f.exclude("/vol/sub/dir/*.tmp");
    char path[OBJENUM_PATH_SIZE], vol[OBJENUM_VOL_SIZE];

    // Without a volume list the scan cannot start reading.
    objEnumScanHandle_t *h = nullptr;
    ASSERT_EQ(0, objEnumScanBegin(&h, nullptr));
    EXPECT_EQ(109, objEnumGetNextObj(h, f.obj, path, vol, static_cast<uint8_t *>(nullptr)));
    objEnumScanEnd(h);

    ASSERT_EQ(0, objEnumScanBegin(&h, f.vols));
    ASSERT_EQ(0, objEnumGetNextObj(h, f.obj, path, vol, static_cast<uint8_t *>(nullptr)));
    EXPECT_STREQ("/snap2/dir/f", path);
    EXPECT_STREQ("/vol/sub", vol);
    // "/volume" lies on no volume of the list.
    EXPECT_EQ(105, objEnumGetNextObj(h, f.obj, path, vol, static_cast<uint8_t *>(nullptr)));
    objEnumScanEnd(h);

    int excluded = -1;
    // The way back: /snap2/dir/x.tmp becomes /vol/sub/dir/x.tmp, which the pattern hits. A path
    // under no listed snapshot gives 109, not the 105 of the forward match.
    EXPECT_EQ(0, ExcludeFile("/snap2/dir/x.tmp", f.obj, f.vols, &excluded));
    EXPECT_EQ(1, excluded);
    EXPECT_EQ(109, ExcludeFile("/nosnap/x.tmp", f.obj, f.vols, &excluded));
}

TEST(ObjEnum, SearchOnVolumeComparesWholeNames) {
    // The names are heap copies because SearchOnVolume may change volName and both are freed at
    // the end.
    objEnumVolItem_t item{StrDup("/Vol"), StrDup("/snap"), 0};
    EXPECT_EQ(0, SearchOnVolume(&item, "/vol"));
    EXPECT_EQ(2, SearchOnVolume(&item, "/vol/sub"));
    EXPECT_EQ(1, SearchOnVolume(&item, "/a"));
    EXPECT_STREQ("/Vol", item.volName);
    // With bNonUNC set, a match also takes over the spelling asked for; without it, /Vol stayed as
    // it was.
    item.bNonUNC = 1;
    EXPECT_EQ(0, SearchOnVolume(&item, "/VOL"));
    EXPECT_STREQ("/VOL", item.volName);
    VUD_FREE(item.volName);
    VUD_FREE(item.snapVolName);
}

class FileList : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/objenumXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        file = dir + "/list";
    }
    // rmdir removes only an empty directory, so the list and a leftover temporary file go first.
    void TearDown() override {
        unlink(file.c_str());
        unlink((file + ".tmp").c_str());
        rmdir(dir.c_str());
    }
    void write(const std::string &text) {
        // The temporary stream closes at the end of the statement, so the text is written out
        // before chmod. The mode is set outright because the creation mode depends on the umask,
        // and the rewrite is expected to keep 0640.
        std::ofstream(file) << text;
        chmod(file.c_str(), 0640);
    }
    std::string read() {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir, file;
};

TEST_F(FileList, RewrittenWithSnapshotVolumesThroughATemporaryFile) {
    Fixture f;
    f.volume("/vol", "/snap1");
    f.volume("/vol/sub", "/snap2");
    f.volume("/gone", "");
    const std::string old = "/vol/a\n/vol/sub/b\n/gone/c\n/vol/d e\n";
    write(old);
    EXPECT_EQ(0, objEnumAuditFileSub(file.c_str(), 0, f.vols));
    EXPECT_EQ(old, read());

    // /vol/sub/b goes by the longer volume to /snap2/b, the line under /gone drops out, and the
    // blank in "d e" is part of the name.
    ASSERT_EQ(0, objEnumAuditFileSub(file.c_str(), 1, f.vols));
    EXPECT_EQ("/snap1/a\n/snap2/b\n/snap1/d e\n", read());
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_NE(0, access((file + ".tmp").c_str(), F_OK));
}

// The second line fails after the first one has matched: /volume/b starts with /vol, but a 'u'
// follows. The list must still be the old one, with no temporary file left.
TEST_F(FileList, AFailedMatchLeavesTheOldListWhole) {
    Fixture f;
    f.volume("/vol", "/snap1");
    const std::string old = "/vol/a\n/volume/b\n/vol/c\n";
    write(old);
    EXPECT_EQ(105, objEnumAuditFileSub(file.c_str(), 1, f.vols));
    EXPECT_EQ(old, read());
    EXPECT_NE(0, access((file + ".tmp").c_str(), F_OK));
    EXPECT_EQ(104, objEnumAuditFileSub((dir + "/missing").c_str(), 1, f.vols));
}

} // namespace
