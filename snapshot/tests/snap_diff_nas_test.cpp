// The snapshot stand-in's own NAS actions driven by the difference run: a
// filer described by a control file, its snapshots real copies of a
// directory tree, the change database of two real states of the tree, the
// CIFS share step and the change log.
#include "snapshot/snap_diff.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "messages/trace.h"
#include "snapshot/tests/snapshot_test_support.h"
#include "taskstatus/snap_volume_list.h"
#include "testing/test_catalogue.h"
#include "transforms/snapdiff_database.h"

using namespace snaptest;

namespace {

int sh(const std::string &command) {
    return system(command.c_str());
}

// A scratch directory with the filer's volume tree and the control file.
struct Filer {
    std::string dir, tree, control;
    Filer() {
        char tmpl[] = "/tmp/vud-sdnas-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        tree = dir + "/vol1";
        control = dir + "/filer.control";
        EXPECT_EQ(0, mkdir(tree.c_str(), 0755));
        describe("");
    }
    ~Filer() {
        unsetenv(SNAPPI_CONTROL_ENV);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void describe(const std::string &extra) {
        std::ofstream f(control);
        f << "# the filer of these tests\n"
          << "filer filer1 8 1 0 1\n"
          << "volume vol1 " << tree << "\n"
          << extra;
        f.close();
        setenv(SNAPPI_CONTROL_ENV, control.c_str(), 1);
    }
};

// A driver with the control record of one volume (or share).
struct NasRun {
    ZolPISnapshot snap;
    snapDiffRequest r{};
    explicit NasRun(const char *controlVolume = "vol1") {
        JyxcgLinkedList found(ZolPISnapshot::cleanUpPluginInfo);
        EXPECT_EQ(0, snap.queryForPIType(PI_TYPE_SNAPSHOT, nullptr, &found));
        EXPECT_EQ(0, snap.setPIType(static_cast<pluginInfo *>(found.GetData(found.GetItemAt(0))),
                                    nullptr, nullptr));
        zimSnapVolumeList_t v{};
        v.srcVolume = const_cast<char *>(controlVolume);
        zimSnapshotOptions_t o{};
        unsigned handle = 0;
        EXPECT_EQ(0, snap.initializeSnapshot(&v, &o, &handle));
        r.fsName = "/nas/fs1";
        r.filer = "filer1";
        r.filerVolume = controlVolume;
        r.userId = "admin";
        r.password = "s3cret";
        r.backType = 44;
    }
};

void writeFile(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Moves the modification time of path a minute back, so that a later
// change is seen even within the file system's time granularity.
void age(const std::string &path) {
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    struct timeval tv[2] = {{st.st_mtim.tv_sec - 60, 0}, {st.st_mtim.tv_sec - 60, 0}};
    ASSERT_EQ(0, lutimes(path.c_str(), tv));
}

// Every entry of a change database: change type and object type by key.
std::map<std::string, std::pair<uint32_t, uint8_t>> entriesOf(SnapdiffDB *db) {
    std::map<std::string, std::pair<uint32_t, uint8_t>> all;
    db->SnapdiffDBQuery(
        [](const char *key, const unsigned char *raw, void *data) {
            SnapdiffDBRecord r{};
            SnapdiffDBRecordRead(raw, &r);
            (*static_cast<std::map<std::string, std::pair<uint32_t, uint8_t>> *>(data))[key] = {
                r.changeType, r.objType};
            return 0;
        },
        &all, nullptr);
    return all;
}

void dropDb(snapDiffRequest &r) {
    if (r.snapDiffDb != nullptr) {
        r.snapDiffDb->SnapdiffDBClose(1);
        delete r.snapDiffDb;
        r.snapDiffDb = nullptr;
    }
}

// A first base, changes to the tree, then the difference: the database
// holds exactly what changed between the two snapshots, which are real
// copies of the tree as it was.
TEST(SnapDiffNas, TheDifferenceOfTwoRealStatesIsTheChangeDatabase) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Filer filer;
    const std::string &t = filer.tree;
    ASSERT_EQ(0, sh("mkdir -p '" + t + "/keep/deep' '" + t + "/gone/sub' '" + t + "/same'"));
    for (const char *f : {"keep/changed", "keep/moded", "keep/deep/kept", "gone/x", "gone/sub/y",
                          "same/kept", "removed"})
        writeFile(t + "/" + f, std::string("content of ") + f);
    for (const char *p : {"keep/changed", "keep/moded", "keep/deep/kept", "gone/x", "gone/sub/y",
                          "same/kept", "removed", "keep/deep", "gone/sub", "keep", "gone", "same"})
        age(t + "/" + p);

    NasRun first;
    first.r.stagingDir = filer.dir.c_str();
    ASSERT_EQ(0, baPerformSnapDiff(&first.snap, &first.r));
    EXPECT_EQ(SNAPDIFF_CREATE_BASE, first.r.action);
    EXPECT_EQ(0, first.r.backType);
    EXPECT_EQ(nullptr, first.r.snapDiffDb);
    const std::string base = first.r.baseName;
    ASSERT_EQ(0u, base.rfind("ZIM_vol1_", 0)) << base;
    EXPECT_EQ("/nas/fs1/.snapshot/" + base, std::string(first.r.snapPath));
    // The base is a real copy of the tree.
    EXPECT_EQ(0, sh("diff -r --exclude=.snapshot '" + t + "' '" + t + "/.snapshot/" + base + "'"));

    writeFile(t + "/keep/changed", "other content of keep/changed");
    ASSERT_EQ(0, chmod((t + "/keep/moded").c_str(), 0600));
    ASSERT_EQ(0, sh("rm -r '" + t + "/gone' '" + t + "/removed'"));
    writeFile(t + "/created", "new");
    ASSERT_EQ(0, sh("mkdir '" + t + "/newdir' && echo n >'" + t + "/newdir/inside'"));

    NasRun second;
    strcpy(second.r.baseName, base.c_str());
    second.r.fsInfoBits = 0x1 | 0x2;
    second.r.stagingDir = filer.dir.c_str();
    ASSERT_EQ(0, baPerformSnapDiff(&second.snap, &second.r));
    EXPECT_EQ(SNAPDIFF_PERFORM, second.r.action);
    EXPECT_EQ(44, second.r.backType);
    ASSERT_NE(nullptr, second.r.snapDiffDb);
    EXPECT_NE(base, std::string(second.r.baseName));
    EXPECT_STREQ("vol1", second.r.volume);
    std::map<std::string, std::pair<uint32_t, uint8_t>> want = {
        {"/created", {snapCreate, SNAPDIFF_OBJ_FILE}},
        {"/newdir", {snapCreate, SNAPDIFF_OBJ_DIR}},
        {"/newdir/inside", {snapCreate, SNAPDIFF_OBJ_FILE}},
        {"/keep/changed", {snapModify, SNAPDIFF_OBJ_FILE}},
        {"/keep/moded", {snapModify, SNAPDIFF_OBJ_FILE}},
        {"/gone", {snapDelete, SNAPDIFF_OBJ_DIR}},
        {"/gone/x", {snapDelete, SNAPDIFF_OBJ_FILE}},
        {"/gone/sub", {snapDelete, SNAPDIFF_OBJ_DIR}},
        {"/gone/sub/y", {snapDelete, SNAPDIFF_OBJ_FILE}},
        {"/removed", {snapDelete, SNAPDIFF_OBJ_FILE}},
    };
    EXPECT_EQ(want, entriesOf(second.r.snapDiffDb));
    // The database lives in the staging directory asked for.
    EXPECT_TRUE(std::filesystem::is_directory(filer.dir + "/.ZimSnapdiffChangeLogs"));
    dropDb(second.r);
}

// A CIFS share: the plug-in names the filer path behind it; a whole volume
// is used by its bare name, a qtree or an unknown share is refused.
TEST(SnapDiffNas, TheFilerVolumeBehindACifsShare) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Filer filer;
    filer.describe("share share1 /vol/vol1\nshare share2 /vol/vol1/qtree1\n");
    writeFile(filer.tree + "/f", "x");
    struct Case {
        const char *share;
        int rc;
    } cases[] = {{"share1", 0}, {"share2", 115}, {"share3", 115}};
    for (const Case &c : cases) {
        NasRun run(c.share);
        run.r.cifsShare = 1;
        EXPECT_EQ(c.rc, baPerformSnapDiff(&run.snap, &run.r)) << c.share;
        if (c.rc == 0) {
            EXPECT_STREQ("vol1", run.r.volume);
            EXPECT_EQ(SNAPDIFF_CREATE_BASE, run.r.action);
        } else {
            EXPECT_EQ(0, run.r.action);
            EXPECT_EQ(44, run.r.backType);
        }
        std::vector<unsigned> types;
        for (const plugrec::Call &call : plugin()->callsOf("action"))
            types.push_back(args(call).phase);
        std::vector<unsigned> expect = {SNAPDIFF_CONNECT, SNAPDIFF_CIFS_MOUNTPOINT};
        if (c.rc == 0)
            expect.push_back(SNAPDIFF_CREATE_BASE);
        EXPECT_EQ(expect, types) << c.share;
        // The post command runs only once the difference ran.
        EXPECT_EQ(c.rc == 0 ? 1u : 0u, plugin()->callsOf("postStart").size()) << c.share;
        plugin()->reset();
    }
}

// Under the test flag SNAPDIFFCHANGELOG the run writes the change log of
// the database in the current directory.
TEST(SnapDiffNas, TheChangeLogOfTheDifference) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Filer filer;
    writeFile(filer.tree + "/old", "x");
    NasRun first;
    ASSERT_EQ(0, chdir(filer.dir.c_str()));
    ASSERT_EQ(0, baPerformSnapDiff(&first.snap, &first.r));
    EXPECT_FALSE(std::filesystem::exists(filer.dir + "/snapdiff.changelog"));
    writeFile(filer.tree + "/new", "y");
    ASSERT_EQ(0, unlink((filer.tree + "/old").c_str()));
    TEST_SNAPDIFFCHANGELOG.set = 1;
    NasRun second;
    strcpy(second.r.baseName, first.r.baseName);
    second.r.fsInfoBits = 0x1 | 0x2;
    ASSERT_EQ(0, baPerformSnapDiff(&second.snap, &second.r));
    TEST_SNAPDIFFCHANGELOG.set = 0;
    ASSERT_NE(nullptr, second.r.snapDiffDb);
    std::ifstream f(filer.dir + "/snapdiff.changelog");
    std::stringstream log;
    log << f.rdbuf();
    const std::string text = log.str();
    EXPECT_NE(std::string::npos, text.find("base snapshot     " + std::string(first.r.baseName)))
        << text;
    EXPECT_NE(std::string::npos, text.find("file create")) << text;
    EXPECT_NE(std::string::npos, text.find("\t/new\n")) << text;
    EXPECT_NE(std::string::npos, text.find("file delete")) << text;
    EXPECT_NE(std::string::npos, text.find("\t/old\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Total Changes: 2")) << text;
    // The walk of the log leaves the database whole for the backup.
    EXPECT_EQ(2u, entriesOf(second.r.snapDiffDb).size());
    dropDb(second.r);
    ASSERT_EQ(0, chdir("/"));
}

} // namespace
