// The fixture of the end-to-end tests of the space-management commands: a
// test runs again in private mount and process namespaces (testing/isolate
// and unshare, tmpfs over the node's fixed directories and /run), where it
// sets up a MigrateNode (testing/migrate_node.h) with a 256 MiB image.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "testing/build_paths.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"
#include "testing/migrate_node.h"
#include "testing/node_rerun.h"
#include "testing/test_user.h"
#include "verbs/verb_table.h"

namespace migratee2e {

constexpr const char *kInner = "VUD_MIGRATE_E2E_INNER";

inline std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

class MigrateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        std::string why = vudtest::nodeUpOrSkip(node, base, "256M");
        if (!why.empty())
            FAIL() << why;
        mkdir((node.mnt + "/data").c_str(), 0755);
    }
    void TearDown() override {
        if (base.empty())
            return;
        node.releaseCommits();
        if (HasFailure()) {
            for (const char *t : {"/trace.out", "/vudmigrate.trace", "/vudrecall.trace"})
                std::fprintf(stderr, "---- %s ----\n%s\n", t,
                             tail(vudtest::recalldReadFile(node.cfg + t)).c_str());
            // VUD_E2E_KEEP=<dir>: the node's installation directory (its
            // traces and logs whole) is copied there for a later look.
            if (const char *keep = std::getenv("VUD_E2E_KEEP")) {
                std::string to = std::string(keep) + "/" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 "-" + std::filesystem::path(base).filename().string();
                std::error_code ec;
                std::filesystem::create_directories(to, ec);
                std::filesystem::copy(node.cfg, to, std::filesystem::copy_options::recursive, ec);
                std::fprintf(stderr, "the node's directory is kept in %s%s\n", to.c_str(),
                             ec ? (": " + ec.message()).c_str() : "");
            }
        }
        node.tearDown();
    }
    static std::string tail(const std::string &s) {
        return s.size() > 12000 ? s.substr(s.size() - 12000) : s;
    }
    // Runs the test again in its namespaces; true in the outer run.
    bool outer(const char *test, const char *suite = "MigrateE2E") {
        if (!base.empty())
            return false;
        if (geteuid() != 0) {
            skipWhy = "needs root: loop mounts, the broker and namespaces of its own";
            return true;
        }
        char d[] = "/tmp/migrate-e2e-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(d));
        std::string dir = d;
        std::vector<std::string> dirs = {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs", "/opt/velmar",
                                         "/run"};
        vudtest::MadeDirs made(dirs);
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        EXPECT_GT(n, 0);
        exe[n > 0 ? n : 0] = 0;
        std::string log = dir + ".log";
        std::string cmd = std::string(kInner) + "='" + dir + "' '" + vudtest::sourceDir() +
                          "/testing/isolate' '" + dir + "'";
        for (const std::string &x : dirs)
            cmd += " '" + x + "'";
        cmd += " -- unshare --pid --fork --mount-proc '" + std::string(exe) +
               "' --gtest_filter=" + suite + "." + test + " >'" + log + "' 2>&1";
        int st = std::system(cmd.c_str());
        int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::string out = vudtest::kernelReadFile(log);
        unlink(log.c_str());
        std::system(("rm -rf '" + dir + "'").c_str());
        if (code == 125 || out.find("SKIP:") != std::string::npos) {
            size_t s = out.find("SKIP:");
            skipWhy = s == std::string::npos ? "no private namespaces here"
                                             : out.substr(s, out.find('\n', s) - s);
            return true;
        }
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << "the inner run ran it: " << out;
        return true;
    }

    // A file of random bytes at mnt/data/name, on disk.
    std::string file(const std::string &name, size_t n, unsigned seed) {
        std::string path = node.mnt + "/data/" + name;
        std::string data = randomBytes(n, seed);
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
        EXPECT_EQ(0, fsync(fd));
        close(fd);
        return data;
    }
    static uint64_t blocks(const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks : ~0ull;
    }
    static uint64_t size(const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : ~0ull;
    }
    // The file's data of every stored migrated object whose name ends with
    // name, in the order stored.
    std::vector<std::string> objectsNamed(const std::string &name) {
        std::vector<std::string> out;
        auto endsWith = [&name](const std::string &t) {
            return t.size() >= name.size() &&
                   t.compare(t.size() - name.size(), name.size(), name) == 0;
        };
        for (const vudpeer::PeerObject &o : node.store->all())
            if (o.kind == 'M' && (endsWith(o.ll) || endsWith(o.alias))) {
                vudpeer::Bytes d = sendtest::fileDataOf(node.store->data(o.id), 11);
                out.emplace_back(d.begin(), d.end());
            }
        return out;
    }
    // What cat of path prints, run by another process as uid (0: root);
    // "<failed>" when it fails or does not end within 20 s.
    std::string catAs(const std::string &path, uid_t uid, gid_t gid = 0) {
        vudtest::KernelChild c;
        int p[2];
        if (pipe(p) != 0)
            return "<no pipe>";
        c.pid = fork();
        if (c.pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            if (uid != 0 && !vudtest::becomeUser(uid, gid))
                _exit(99);
            execlp("cat", "cat", path.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        c.out = p[0];
        if (!c.waitMs(20000))
            return "<did not end>";
        return c.code() == 0 ? c.text : "<failed " + std::to_string(c.code()) + ">";
    }

    std::string base;
    std::string skipWhy; // the outer run: why the inner one skipped
    vudtest::MigrateNode node;
};

} // namespace migratee2e

// The test body runs in the inner run only; the outer run reports a skip.
#define E2E_OUTER(name) E2E_OUTER_AS("MigrateE2E", name)
#define E2E_OUTER_AS(suite, name)                                                                  \
    do {                                                                                           \
        if (outer(name, suite)) {                                                                  \
            if (!skipWhy.empty())                                                                  \
                GTEST_SKIP() << skipWhy;                                                           \
            return;                                                                                \
        }                                                                                          \
    } while (0)
