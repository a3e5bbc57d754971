// The walk of the scout and the reconcile on scratch trees: a tree deeper
// than the process may open descriptors is walked whole, a directory it
// cannot read is reported (and logged), and a directory moved while it is
// walked does not lead the walk astray.
#include "hsm/monitor/fs_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/error_log.h"
#include "testing/test_catalogue.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vudwalkXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        for (auto it = fs::recursive_directory_iterator(path, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

void touch(const std::string &path) { std::ofstream(path) << "x"; }

struct Recorder : FsWalkVisitor {
    std::vector<std::string> dirs, links, files;
    std::vector<std::pair<std::string, int>> unread;
    std::function<void(const std::string &)> onDirectory;
    bool logged = false; // the default report too
    void directory(const std::string &, const std::string &rel) override {
        dirs.push_back(rel);
        if (onDirectory)
            onDirectory(rel);
    }
    void symlink(const std::string &, const std::string &rel) override { links.push_back(rel); }
    void file(const std::string &full, const std::string &rel, const struct stat &) override {
        files.push_back(rel);
        EXPECT_EQ(full.substr(full.size() - rel.size()), rel);
    }
    void unreadable(const std::string &full, const std::string &rel, int err) override {
        unread.push_back({rel, err});
        if (logged)
            FsWalkVisitor::unreadable(full, rel, err);
    }
};

// A chain of 300 directories under a soft limit of 40 descriptors, with
// files along it and a sibling after it: every file is seen, in place.
TEST(FsWalk, ATreeDeeperThanTheDescriptorLimitIsWalkedWhole) {
    TempDir t;
    std::string p = t.path + "/a";
    std::string rel = "a";
    std::vector<std::string> expected;
    const int depth = 300;
    for (int level = 1; level <= depth; level++) {
        ASSERT_EQ(0, mkdir(p.c_str(), 0755)) << level;
        if (level % 100 == 0) {
            touch(p + "/f");
            expected.push_back(rel + "/f");
        }
        p += "/d";
        rel += "/d";
    }
    fs::create_directory(t.path + "/z");
    touch(t.path + "/z/last");
    expected.push_back("z/last");
    symlink("/etc", (t.path + "/z/link").c_str());

    Recorder r;
    struct rlimit was{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was));
    struct rlimit low = was;
    low.rlim_cur = 40;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    int rc = hsmWalkFileSystem(t.path, r);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &was));
    ASSERT_EQ(0, rc);
    std::sort(r.files.begin(), r.files.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, r.files);
    EXPECT_EQ(std::vector<std::string>{"z/link"}, r.links);
    EXPECT_EQ(size_t(depth) + 1 /* z */ + 1 /* the top */, r.dirs.size());
    EXPECT_TRUE(r.unread.empty()) << r.unread.front().first << ": " << r.unread.front().second;
}

// Walked as another user, a directory it may not read is reported and
// logged with the reason; the rest is walked.
TEST(FsWalk, ADirectoryThatCannotBeReadIsReported) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to walk as another user";
    TempDir t;
    ASSERT_EQ(0, chmod(t.path.c_str(), 0755));
    fs::create_directories(t.path + "/open/closed");
    touch(t.path + "/open/seen");
    touch(t.path + "/open/closed/hidden");
    ASSERT_EQ(0, chmod((t.path + "/open").c_str(), 0755));
    ASSERT_EQ(0, chmod((t.path + "/open/closed").c_str(), 0700));
    std::string log = t.path + "-errors.log";
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(log));
    Recorder r;
    r.logged = true;
    int rc = -2;
    // Only this thread's effective uid changes (the raw call), and with it
    // its capabilities go.
    std::thread([&] {
        if (syscall(SYS_setresuid, -1, 65534, -1) != 0)
            return;
        rc = hsmWalkFileSystem(t.path, r);
    }).join();
    vudtest::closeErrorLog();
    ASSERT_EQ(0, rc);
    EXPECT_EQ(std::vector<std::string>{"open/seen"}, r.files);
    ASSERT_EQ(1u, r.unread.size());
    EXPECT_EQ("open/closed", r.unread[0].first);
    EXPECT_EQ(EACCES, r.unread[0].second);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("QRM9127W")) << text.str();
    EXPECT_NE(std::string::npos, text.str().find(t.path + "/open/closed")) << text.str();
    fs::remove(log);
}

// A directory moved away while the walk is in it: the walk goes back to the
// directory it came from, not to the one the moved directory is in now, and
// goes on with the rest of the tree once.
TEST(FsWalk, ADirectoryMovedWhileItIsWalkedLeadsNowhereElse) {
    TempDir t;
    fs::create_directories(t.path + "/a/b/c");
    fs::create_directories(t.path + "/a/x");
    fs::create_directories(t.path + "/y");
    fs::create_directories(t.path + "/elsewhere");
    touch(t.path + "/a/b/c/deep");
    touch(t.path + "/a/x/beside");
    touch(t.path + "/y/after");
    touch(t.path + "/elsewhere/once");
    Recorder r;
    r.onDirectory = [&](const std::string &rel) {
        if (rel == "a/b") { // moved below another directory while it is read
            ASSERT_EQ(0, rename((t.path + "/a/b").c_str(), (t.path + "/elsewhere/b").c_str()));
        }
    };
    ASSERT_EQ(0, hsmWalkFileSystem(t.path, r));
    std::vector<std::string> once = r.files;
    std::sort(once.begin(), once.end());
    EXPECT_TRUE(std::adjacent_find(once.begin(), once.end()) == once.end()) << "a file seen twice";
    for (const char *f : {"a/b/c/deep", "a/x/beside", "y/after"})
        EXPECT_NE(std::find(r.files.begin(), r.files.end(), f), r.files.end()) << f;
    EXPECT_TRUE(r.unread.empty());
}

} // namespace
