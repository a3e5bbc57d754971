// One selective backup of a real tree (files of several sizes, directories,
// a symbolic link, extended attributes, an ACL, another owner, old
// modification times) through the request handler and the threads to the
// test peer: the peer holds every object with its attributes, and the
// restore engine brings the whole tree back into another directory equal to
// its source by content, getfattr, getfacl and stat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "fileio/net_attrib.h"
#include "testing/backup_run.h"

namespace {

// The output of a shell command run in dir (its exit status in *status).
std::string run(const std::string &dir, const std::string &command, int *status = nullptr) {
    std::string full = "cd '" + dir + "' && " + command + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    std::string out;
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

void writeFile(const std::string &path, size_t size, unsigned seed) {
    std::ofstream f(path, std::ios::binary);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = char((i * 31 + seed * 7) % 251);
    f.write(data.data(), std::streamsize(size));
}

void setOld(const std::string &path, time_t when) {
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, lutimes(path.c_str(), tv)) << path;
}

class SelectiveRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for another owner and the ACL";
        char tmpl[] = "/tmp/vud-selrun-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        src = dir + "/src";
        out = dir + "/out";
        ASSERT_EQ(0, mkdir(src.c_str(), 0755));
        ASSERT_EQ(0, mkdir(out.c_str(), 0755));
        process = std::make_unique<vudtest::NqrClientProcess>();
        ASSERT_TRUE(server.start(dir, 8));
    }
    void TearDown() override {
        if (main != nullptr)
            delete_SessionObject(main);
        delete options;
        server.stop();
        process.reset();
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    // The tree: files of 0 bytes to 300 KiB in two levels, a symbolic link,
    // an extended attribute, an ACL, a file of another owner, modes and
    // old modification times.
    void makeTree() {
        ASSERT_EQ(0, mkdir((src + "/d1").c_str(), 0750));
        ASSERT_EQ(0, mkdir((src + "/d1/d2").c_str(), 0700));
        ASSERT_EQ(0, mkdir((src + "/empty").c_str(), 0755));
        ASSERT_EQ(0, mkdir((src + "/ro").c_str(), 0755));
        writeFile(src + "/zero", 0, 1);
        writeFile(src + "/small", 1000, 2);
        writeFile(src + "/d1/mid", 70000, 3);
        writeFile(src + "/d1/d2/big", 300 * 1024, 4);
        writeFile(src + "/d1/d2/owned", 4096, 5);
        writeFile(src + "/ro/kept", 300, 6);
        ASSERT_EQ(0, chmod((src + "/ro").c_str(), 0555));
        ASSERT_EQ(0, symlink("d1/mid", (src + "/link").c_str()));
        ASSERT_EQ(0, lchown((src + "/link").c_str(), 65534, 65534));
        ASSERT_EQ(0, chmod((src + "/small").c_str(), 0640));
        ASSERT_EQ(0, chown((src + "/d1/d2/owned").c_str(), 65534, 65534));
        const char value[] = "kept";
        ASSERT_EQ(0, setxattr((src + "/d1/mid").c_str(), "user.note", value, 4, 0));
        ASSERT_EQ(0, setxattr((src + "/d1").c_str(), "user.dir", value, 4, 0));
        int st = -1;
        run(src, "setfacl -m u:65534:r-- small", &st);
        ASSERT_EQ(0, st) << "setfacl";
        const time_t old = 1500000000;
        for (const char *p : {"zero", "small", "d1/mid", "d1/d2/big", "d1/d2/owned", "link",
                              "ro/kept", "d1/d2", "d1", "empty", "ro"})
            setOld(src + "/" + p, old + 3600 * (p[0] + p[1]));
    }

    void backUp();

    std::string dir, src, out, hl;
    std::unique_ptr<vudtest::NqrClientProcess> process;
    vudtest::NqrPeer server;
    clientOptions *options = nullptr;
    Sess_o *main = nullptr;
};

// The backup of the tree, once per test: every object of it at the peer.
void SelectiveRun::backUp() {
    makeTree();
    options = server.newOptions(2);
    main = vudtest::backupMainSession(server, options);
    ASSERT_NE(nullptr, main);
    hl = src.substr(dir.size()); // "/src"
    vudtest::BackupRun b =
        vudtest::runSelectiveBackup(main, vudtest::NqrClientProcess::threadManager(), dir, hl);
    ASSERT_EQ(0, b.initRc);
    EXPECT_EQ(0, b.requestRc);
    EXPECT_EQ(0, b.rc);
    EXPECT_EQ(1, b.finished);
}

// What the peer holds is the tree as it stands: each object once, with its
// attributes (type, mode, owner, modification time) and, for the files, the
// link and the directory with an extended attribute, its data.
TEST_F(SelectiveRun, EveryObjectOfTheTreeReachesThePeerWithItsAttributes) {
    backUp();
    std::map<std::string, vudpeer::PeerObject> held;
    for (const vudpeer::PeerObject &o : server.store->all())
        EXPECT_TRUE(held.emplace(o.hl + o.ll, o).second) << o.hl + o.ll << " twice";
    const char *names[] = {"",           "/zero",        "/small", "/d1",    "/d1/mid", "/d1/d2",
                           "/d1/d2/big", "/d1/d2/owned", "/link",  "/empty", "/ro",     "/ro/kept"};
    EXPECT_EQ(std::size(names), held.size());
    // Only the directory the request names was asked of the server: the
    // directories the walk sent are not missing for what lies below them,
    // and no object went out twice.
    size_t queries = 0, inserts = 0;
    for (const auto &v : server.peer.received()) {
        queries += v.code == 0x47; // BackQry
        inserts += v.code == 0xC6 || v.code == 0x8D;
    }
    EXPECT_EQ(1u, queries);
    EXPECT_EQ(std::size(names), inserts);
    for (const char *p : names) {
        SCOPED_TRACE(p);
        auto it = held.find(hl + p);
        ASSERT_NE(it, held.end());
        struct stat st;
        ASSERT_EQ(0, lstat((src + p).c_str(), &st));
        Attrib a{};
        ASSERT_EQ(0, NetToAttrib(&a, it->second.objInfo.data(), unsigned(it->second.objInfo.size())));
        EXPECT_EQ(S_ISDIR(st.st_mode) ? 2 : 1, it->second.objType);
        EXPECT_EQ(st.st_mode, a.dep.mode);
        EXPECT_EQ(st.st_uid, a.dep.uid);
        EXPECT_EQ(int32_t(st.st_mtime), a.dep.mtime);
        const size_t data = server.store->data(it->second.id).size();
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            EXPECT_GT(data, size_t(st.st_size));
        }
        if (S_ISLNK(st.st_mode) || std::string(p) == "/d1") {
            EXPECT_GT(data, 0u) << "the link's target, the directory's attribute";
        }
    }
}

// The restore engine brings the files and the link back as they were:
// content, extended attributes, ACL, mode, owner and modification time.
TEST_F(SelectiveRun, TheFilesRestoredEqualTheirSource) {
    backUp();
    vudtest::NqrRun r =
        vudtest::runNqrTask(main, vudtest::NqrClientProcess::threadManager(), hl, out);
    ASSERT_EQ(0, r.initRc);
    EXPECT_EQ(0, r.rc);
    const std::string copy = out + hl;
    const std::string files = "zero small d1/mid d1/d2/big d1/d2/owned";
    int st = -1;
    for (const char *f : {"zero", "small", "d1/mid", "d1/d2/big", "d1/d2/owned"}) {
        std::string cmp = run(dir, std::string("cmp src/") + f + " '" + copy + "/" + f + "'", &st);
        EXPECT_EQ(0, st) << cmp;
    }
    EXPECT_EQ("d1/mid\n", run(copy, "readlink link")) << "the link's target";
    EXPECT_EQ(run(src, "getfattr -h -d -m - " + files), run(copy, "getfattr -h -d -m - " + files));
    EXPECT_EQ(run(src, "getfacl -p " + files), run(copy, "getfacl -p " + files));
    const std::string stat = "stat -c '%n %f %u %g %Y' " + files;
    EXPECT_EQ(run(src, stat), run(copy, stat));
}

// The whole tree by diff, getfattr, getfacl and stat: the directories (the
// empty one too) with their mode, owner, times, extended attribute and a
// read-only one that still got its file; the link with its own owner and
// modification time (the mode of a link means nothing).
TEST_F(SelectiveRun, TheWholeTreeRestoredEqualsItsSource) {
    backUp();
    vudtest::NqrRun r =
        vudtest::runNqrTask(main, vudtest::NqrClientProcess::threadManager(), hl, out);
    ASSERT_EQ(0, r.initRc);
    EXPECT_EQ(0, r.rc);
    const std::string copy = out + hl;
    int st = -1;
    std::string diff = run(dir, "diff -r --no-dereference src '" + copy + "'", &st);
    EXPECT_EQ(0, st) << diff;
    EXPECT_EQ(run(src, "getfattr -h -R -d -m - . | sort"),
              run(copy, "getfattr -h -R -d -m - . | sort"));
    EXPECT_EQ(run(src, "getfacl -R -p . | sort"), run(copy, "getfacl -R -p . | sort"));
    const std::string stat =
        "find . -mindepth 1 ! -type l | sort | xargs stat -c '%n %F %a %u %g %Y'; "
        "find . -type l | sort | xargs stat -c '%n %F %u %g %Y'";
    const std::string want = run(src, stat);
    EXPECT_NE(std::string::npos, want.find("./empty directory 755 0 0 ")) << want;
    EXPECT_NE(std::string::npos, want.find("./link symbolic link 65534 65534 ")) << want;
    EXPECT_EQ(want, run(copy, stat));
}

// A backup ends when its work ends: once the peer has committed the last
// transaction the threads are told to end and the driver is released at
// once, not on the monitor's next second.
TEST_F(SelectiveRun, TheBackupEndsSoonAfterItsLastCommit) {
    makeTree();
    options = server.newOptions(2);
    main = vudtest::backupMainSession(server, options);
    ASSERT_NE(nullptr, main);
    hl = src.substr(dir.size());
    using Clock = std::chrono::steady_clock;
    std::atomic<int64_t> lastCommitNs{0};
    std::atomic<int> commits{0};
    server.store->setCommitListener([&](int, bool) {
        lastCommitNs = Clock::now().time_since_epoch().count();
        commits++;
    });
    const auto t0 = Clock::now();
    vudtest::BackupRun b =
        vudtest::runSelectiveBackup(main, vudtest::NqrClientProcess::threadManager(), dir, hl);
    const auto t1 = Clock::now();
    server.store->setCommitListener(nullptr);
    ASSERT_EQ(0, b.initRc);
    EXPECT_EQ(0, b.rc);
    EXPECT_EQ(1, b.finished);
    ASSERT_GT(commits.load(), 0);
    const auto lastCommit = Clock::time_point(Clock::duration(lastCommitNs.load()));
    const auto afterCommit =
        std::chrono::duration_cast<std::chrono::milliseconds>(t1 - lastCommit).count();
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
    EXPECT_LT(afterCommit, 300) << "the backup took " << whole << " ms";
}

} // namespace
