// Directory scans over real directories, files and symbolic links.
#include "fileio/dir_scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/fs_statistics.h"
#include "foundation/memory_pools.h"
#include "options/policy.h"
#include "platform/acl.h"
#include "platform/mount_vrex.h"
#include "platform/tests/fs_test_support.h"
#include "testing/isolate_dirs.h"

namespace {

class DirScan : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dir_scan_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        policy = new_PolicyObject(nullptr);
        dirPool = VUDP_CREATE(1);
        objPool = VUDP_CREATE(1);
    }
    void TearDown() override {
        VUDP_DESTROY(dirPool);
        VUDP_DESTROY(objPool);
        delete_PolicyObject(policy);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void file(const std::string &name) { std::ofstream(dir + "/" + name) << "x"; }
    void subdir(const std::string &name) { ASSERT_EQ(0, mkdir((dir + "/" + name).c_str(), 0755)); }
    void link(const std::string &target, const std::string &name) {
        ASSERT_EQ(0, symlink(target.c_str(), (dir + "/" + name).c_str()));
    }
    static std::vector<std::string> names(const S_DirEntNode *n) {
        std::vector<std::string> out;
        for (; n != nullptr; n = n->next)
            out.emplace_back(n->name);
        return out;
    }
    int scan(S_DirEntNode **dirs, S_DirEntNode **objs, const fileNameLimits *limits = nullptr,
             int noExclude = 1, fsStatsObject *stats = nullptr) {
        fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", "");
        int rc = fioGetDirEntries2(policy, dirPool, objPool, spec, dirs, objs, 1,
                                   SCAN_KIND_DIRECTORY, limits, 1, 1, 0, noExclude, nullptr, 0,
                                   stats);
        fmDeleteFileSpec(spec);
        return rc;
    }
    // Every entry of the directory straight from the entry reader.
    std::vector<std::pair<std::string, int>> entries(uint32_t selection) {
        fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", "");
        std::string buffer(FIO_SCAN_PATH_SIZE, '\0');
        buffer.replace(0, dir.size(), dir);
        ScanHandle_t *h = nullptr;
        EXPECT_EQ(0, fioScanBegin(spec, SCAN_KIND_DIRECTORY, buffer.data(), (unsigned)dir.size(),
                                  (unsigned)buffer.size(), selection, 0, &h, 1, nullptr, 0));
        std::vector<std::pair<std::string, int>> out;
        S_DirEntNode node{};
        size_t length = 0;
        for (int rc; (rc = fioScanDirEntry(spec, &node, &length, h, nullptr, 1)) != 121;) {
            out.emplace_back(node.name, rc);
            kinds.push_back(node.attrib.attrFlags);
            EXPECT_EQ(dirEntNodeLength(strlen(node.name)), length);
        }
        fioScanEnd(h);
        fmDeleteFileSpec(spec);
        return out;
    }

    std::string dir;
    policyObject_t *policy = nullptr;
    int dirPool = -1, objPool = -1;
    std::vector<uint16_t> kinds;
};

TEST_F(DirScan, EmptyDirectoryGivesEmptyLists) {
    S_DirEntNode *dirs = reinterpret_cast<S_DirEntNode *>(1), *objs = dirs;
    EXPECT_EQ(0, scan(&dirs, &objs));
    EXPECT_EQ(nullptr, dirs);
    EXPECT_EQ(nullptr, objs);
}

TEST_F(DirScan, ListsAreSplitAndSortedInByteOrder) {
    file("b");
    file("A");
    file("a");
    subdir("z");
    subdir("B");
    S_DirEntNode *dirs = nullptr, *objs = nullptr;
    fsStatsObject stats("fs", 2);
    ASSERT_EQ(0, scan(&dirs, &objs, nullptr, 1, &stats));
    EXPECT_EQ((std::vector<std::string>{"/A", "/a", "/b"}), names(objs));
    EXPECT_EQ((std::vector<std::string>{"/B", "/z"}), names(dirs));
    EXPECT_EQ(2u, stats.runDirCount);
    EXPECT_EQ(3u, stats.runFileCount);
    EXPECT_EQ((dir + "/b").size(), stats.runMaxPath);
    // One list for both.
    S_DirEntNode *all = nullptr;
    ASSERT_EQ(0, scan(&all, &all));
    EXPECT_EQ((std::vector<std::string>{"/A", "/B", "/a", "/b", "/z"}), names(all));
    // Only directories asked for.
    S_DirEntNode *onlyDirs = nullptr;
    ASSERT_EQ(0, scan(&onlyDirs, nullptr));
    EXPECT_EQ((std::vector<std::string>{"/B", "/z"}), names(onlyDirs));
}

TEST_F(DirScan, LinksDanglingAndLoopingAreReportedNotFollowedForever) {
    file("target");
    link("target", "good");
    link("missing", "dangling");
    link("loop2", "loop1");
    link("loop1", "loop2");
    link(".", "self");
    // Not following links: each link is an object of its own.
    auto plain = entries(SCAN_SEL_DIRS | SCAN_SEL_OBJECTS);
    EXPECT_EQ(6u, plain.size());
    for (auto &e : plain)
        EXPECT_EQ(0, e.second) << e.first;
    // Following them: the dangling one comes back with its own attributes,
    // the looping ones with 118, the one to its own directory as a directory.
    kinds.clear();
    auto followed = entries(SCAN_SEL_DIRS | SCAN_SEL_OBJECTS | SCAN_SEL_FOLLOW);
    ASSERT_EQ(6u, followed.size());
    for (size_t i = 0; i < followed.size(); ++i) {
        const auto &[name, rc] = followed[i];
        if (name == "/dangling") {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(ATTRIB_FLAG_LINK, kinds[i] & ATTRIB_FLAG_LINK_MASK);
        } else if (name == "/loop1" || name == "/loop2") {
            EXPECT_EQ(118, rc) << name;
        } else if (name == "/self") {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(ATTRIB_KIND_DIR, kinds[i] & ATTRIB_FLAG_KIND_MASK);
        } else {
            EXPECT_EQ(0, rc) << name;
        }
    }
}

TEST_F(DirScan, LoopingLinkIsListedAsKindSix) {
    link("loop2", "loop1");
    link("loop1", "loop2");
    S_DirEntNode *all = nullptr;
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", "");
    // Archive with ARCHSYMLINKASFILE would follow; the entry reader is
    // driven directly here, the list build classifies what it returns.
    GetDirEntryData d{};
    S_DirEntNode *tail = nullptr;
    d.policy = policy;
    d.dirPool = dirPool;
    d.objPool = objPool;
    d.spec = spec;
    d.dirHead = d.objHead = &all;
    d.dirTail = d.objTail = &tail;
    d.opState = 1;
    d.scanKind = SCAN_KIND_DIRECTORY;
    d.noExclude = 1;
    d.insertMode = 1;
    int code = 0;
    int rc = fioGetFirstDirEntry(&d, &code);
    d.scan->selection |= SCAN_SEL_FOLLOW;
    while (code != 121)
        rc = fioGetNextDirEntry(&d, &code);
    EXPECT_EQ(0, rc);
    size_t loops = 0;
    for (S_DirEntNode *n = all; n != nullptr; n = n->next)
        if ((n->attrib.attrFlags & ATTRIB_KIND_FIELD) == ATTRIB_KIND_LOOPED_LINK << ATTRIB_KIND_SHIFT)
            ++loops;
    EXPECT_GE(loops, 1u); // the first entry was read before links were followed
    fmDeleteFileSpec(spec);
}

TEST_F(DirScan, NamesOverTheServersLimitAreDropped) {
    file("short");
    file("longername");
    fileNameLimits limits{1024, 6}; // the delimiter counts
    S_DirEntNode *objs = nullptr;
    ASSERT_EQ(0, scan(nullptr, &objs, &limits, 0));
    EXPECT_EQ((std::vector<std::string>{"/short"}), names(objs));
    // The no-exclude switch also switches the limit test off.
    objs = nullptr;
    ASSERT_EQ(0, scan(nullptr, &objs, &limits, 1));
    EXPECT_EQ(2u, names(objs).size());
}

TEST_F(DirScan, UnreadableAndMissingDirectories) {
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "/nothere", "");
    S_DirEntNode *objs = nullptr;
    EXPECT_EQ(105, fioGetDirEntries2(policy, dirPool, objPool, spec, nullptr, &objs, 1,
                                     SCAN_KIND_DIRECTORY, nullptr, 1, 1, 0, 1, nullptr, 0,
                                     nullptr));
    EXPECT_EQ(nullptr, objs);
    fmDeleteFileSpec(spec);
    // A file in place of the directory.
    file("plain");
    spec = fmNewFileSpec(dir.c_str(), "/plain", "");
    EXPECT_NE(0, fioGetDirEntries2(policy, dirPool, objPool, spec, nullptr, &objs, 1,
                                   SCAN_KIND_DIRECTORY, nullptr, 1, 1, 0, 1, nullptr, 0, nullptr));
    fmDeleteFileSpec(spec);
    EXPECT_EQ(109, InsertNodeInList(-1, &objs, &objs, nullptr, 0));
}

TEST_F(DirScan, SingleObjectScan) {
    file("one");
    subdir("d");
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", "/one");
    S_DirEntNode *objs = nullptr;
    ASSERT_EQ(0, fioGetDirEntries2(policy, dirPool, objPool, spec, nullptr, &objs, 1,
                                   SCAN_KIND_OBJECT, nullptr, 1, 1, 0, 1, nullptr, 0, nullptr));
    EXPECT_EQ((std::vector<std::string>{"/one"}), names(objs));
    fmDeleteFileSpec(spec);
}

// The entry asked for by name is the entry of that name the listing of the
// whole directory gives, in the same list; a name the listing does not give
// gives nothing, also with both lists asked for.
TEST_F(DirScan, NamedEntryIsTheListedEntryOfThatName) {
    file("f");
    subdir("d");
    link("f", "l");
    link("nowhere", "dangling");
    ASSERT_EQ(0, mkfifo((dir + "/p").c_str(), 0644));
    auto find = [](S_DirEntNode *n, const std::string &name) -> S_DirEntNode * {
        for (; n != nullptr; n = n->next)
            if (name == n->name)
                return n;
        return nullptr;
    };
    auto same = [](const S_DirEntNode *a, const S_DirEntNode *b) {
        if (a == nullptr || b == nullptr)
            return a == b;
        const Attrib &x = a->attrib, &y = b->attrib;
        return strcmp(a->name, b->name) == 0 && a->state == b->state &&
               x.attrFlags == y.attrFlags && x.objSize == y.objSize && x.mode == y.mode &&
               x.mcP == y.mcP && x.bindInfo == y.bindInfo && x.flagsA == y.flagsA &&
               x.dep.inode == y.dep.inode && x.dep.sizeKB == y.dep.sizeKB;
    };
    for (bool withDirs : {false, true}) {
        S_DirEntNode *allDirs = nullptr, *allObjs = nullptr;
        ASSERT_EQ(0, scan(withDirs ? &allDirs : nullptr, &allObjs));
        for (const char *name : {"f", "d", "l", "dangling", "p", "missing", ".", "..", "f/x", ""}) {
            SCOPED_TRACE(std::string(name) + (withDirs ? " with directories" : ""));
            fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", "");
            S_DirEntNode *dirs = nullptr, *objs = nullptr;
            EXPECT_EQ(0, fioGetNamedDirEntry(policy, dirPool, objPool, spec, name,
                                             withDirs ? &dirs : nullptr, &objs, 1, nullptr, 0, 1,
                                             nullptr, 0, nullptr));
            fmDeleteFileSpec(spec);
            std::string listed = std::string("/") + name;
            EXPECT_TRUE(same(find(allObjs, listed), objs));
            EXPECT_TRUE(same(find(allDirs, listed), dirs));
            EXPECT_TRUE(objs == nullptr || objs->next == nullptr);
            EXPECT_TRUE(dirs == nullptr || dirs->next == nullptr);
        }
    }
    // A directory that cannot be listed fails as its listing does.
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "/nothere", "");
    S_DirEntNode *objs = nullptr;
    EXPECT_EQ(105, fioGetNamedDirEntry(policy, dirPool, objPool, spec, "f", nullptr, &objs, 1,
                                       nullptr, 0, 1, nullptr, 0, nullptr));
    EXPECT_EQ(nullptr, objs);
    fmDeleteFileSpec(spec);
}

TEST_F(DirScan, SubdirectoriesExist) {
    file("f");
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", "");
    EXPECT_EQ(0, fioDoSubdirsExist(spec, 0, 1, nullptr, 1));
    EXPECT_EQ(1, fioDoSubdirsExist(spec, 1, 1, nullptr, 1));
    subdir("d");
    EXPECT_EQ(1, fioDoSubdirsExist(spec, 0, 1, nullptr, 1));
    fmDeleteFileSpec(spec);
}

TEST_F(DirScan, SpaceManagementVariantCarriesTheStatus) {
    file("b");
    file("a");
    subdir("d");
    link("gone", "dangling");
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", "");
    S_DirEntNodeH *dirs = nullptr, *objs = nullptr;
    ASSERT_EQ(0, fioGetDirEntriesH(policy, dirPool, objPool, spec, &dirs, &objs, 1, 1, 1, 1));
    std::vector<std::string> o, d;
    for (auto *n = objs; n != nullptr; n = n->next) {
        o.emplace_back(n->name);
        EXPECT_EQ(0u, n->status.state);
    }
    for (auto *n = dirs; n != nullptr; n = n->next)
        d.emplace_back(n->name);
    EXPECT_EQ((std::vector<std::string>{"/a", "/b", "/dangling"}), o);
    EXPECT_EQ((std::vector<std::string>{"/d"}), d);
    fmDeleteFileSpec(spec);
}

// The entries of one directory are on its file system: its type (whether
// an entry's cluster attribute buffer is read) is looked up once for the
// listing, not once for each entry.
TEST_F(DirScan, FileSystemTypeIsLookedUpOncePerListing) {
    for (int i = 0; i < 30; ++i)
        file("f" + std::to_string(i));
    subdir("d");
    unsigned long before = psAclFsTypeLookups();
    auto listed = entries(SCAN_SEL_DIRS | SCAN_SEL_OBJECTS);
    EXPECT_EQ(31u, listed.size());
    EXPECT_EQ(1u, psAclFsTypeLookups() - before);
    // A new listing looks again.
    entries(SCAN_SEL_DIRS | SCAN_SEL_OBJECTS);
    EXPECT_EQ(2u, psAclFsTypeLookups() - before);
    // Outside a listing every ask looks.
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "/", "f1");
    Attrib attrib{};
    before = psAclFsTypeLookups();
    ASSERT_EQ(0, fioGetAttrib(spec, &attrib, 0));
    ASSERT_EQ(0, fioGetAttrib(spec, &attrib, 0));
    EXPECT_EQ(2u, psAclFsTypeLookups() - before);
    // A memo keeps one answer for each file space it is asked about: the
    // answer for another file space is looked up, not taken over.
    fileSpec_t *other = fmNewFileSpec("/", "/", "tmp");
    {
        PsFsTypeMemo memo;
        PsFsTypeMemoUse use(&memo);
        before = psAclFsTypeLookups();
        ASSERT_EQ(0, fioGetAttrib(spec, &attrib, 0));
        ASSERT_EQ(0, fioGetAttrib(spec, &attrib, 0));
        EXPECT_EQ(1u, psAclFsTypeLookups() - before);
        ASSERT_EQ(0, fioGetAttrib(other, &attrib, 0));
        EXPECT_EQ("/", memo.fs);
        EXPECT_EQ(2u, psAclFsTypeLookups() - before);
    }
    fmDeleteFileSpec(other);
    fmDeleteFileSpec(spec);
}

// The type is right for each listing when the file system becomes one of
// the cluster's between two listings of the same run: the first listing
// reads no cluster attribute buffer, the second reads each entry's (and,
// with no cluster library, reports each as unreadable: 438).
TEST_F(DirScan, FileSystemTypeOfEachListingFollowsTheClusterConfiguration) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    vudtest::MadeDirs made({"/usr/opk/vrexfs"});
    // The mount point, made here when no other test has made it; removed
    // by the last test that uses it.
    std::error_code made_ec;
    std::filesystem::create_directories("/usr/opk/vrexfs", made_ec);
    ASSERT_FALSE(made_ec) << made_ec.message();
    FS_RUN_IN_CHILD(fstest::MOUNT_NS, [&] {
        ASSERT_EQ(0, mount("vudtestvrex", "/usr/opk/vrexfs", "tmpfs", 0, "mode=0755"));
        ASSERT_EQ(0, mkdir("/usr/opk/vrexfs/etc", 0755));
        ASSERT_EQ(0, mount("vudtestscan", dir.c_str(), "tmpfs", 0, "mode=0755"));
        for (int i = 0; i < 5; ++i)
            file("f" + std::to_string(i));
        psAclSetLibrariesForTesting(nullptr, "/nonexistent/libvrex.so");
        auto codes = [&] {
            std::vector<int> out;
            for (auto &[name, rc] : entries(SCAN_SEL_OBJECTS))
                out.push_back(rc);
            return out;
        };
        unsigned long before = psAclFsTypeLookups();
        EXPECT_EQ(std::vector<int>(5, 0), codes());
        char host[256] = "";
        ASSERT_EQ(0, gethostname(host, sizeof host - 1));
        std::ofstream(VREX_FS_CONFIG) << dir << " vrexfs1 " << host << "\n";
        EXPECT_EQ(std::vector<int>(5, RC_FIO_ACL_UNREADABLE), codes());
        // Out of the configuration again: the next listing reads none.
        std::ofstream(VREX_FS_CONFIG) << "# none\n";
        EXPECT_EQ(std::vector<int>(5, 0), codes());
        EXPECT_EQ(3u, psAclFsTypeLookups() - before);
    });
}

} // namespace
