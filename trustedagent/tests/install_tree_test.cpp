// The whole installation, staged under a DESTDIR with the default prefix:
// every file `make install` writes, checked one by one (where it lies, its
// mode, the set-user-id agent), the systemd units verified by
// systemd-analyze where the machine has it, and `make uninstall` leaving
// nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testing/build_paths.h"
#include "testing/isolate_dirs.h"
#include "testing/scoped_env.h"
#include "testing/test_user.h"

namespace fs = std::filesystem;

namespace {

const std::string kPrefix = "/opt/velmar/zim/client/ba";
const std::string kUnits = "/lib/systemd/system";

// A command's exit status and what it wrote to standard output and error.
int runCaptured(const std::string &command, std::string *output) {
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The version of the machine's systemd ("systemd 252 (...)"), 0 unknown.
int systemdVersion() {
    std::string out;
    if (runCaptured("systemd-analyze --version", &out) != 0)
        return 0;
    int v = 0;
    return std::sscanf(out.c_str(), "systemd %d", &v) == 1 ? v : 0;
}

// text without the lines that hold needle.
std::string withoutLinesHolding(const std::string &text, const std::string &needle) {
    std::string kept;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        if (line.find(needle) == std::string::npos)
            kept += line;
        at = end;
    }
    return kept;
}

// Everything under root but root itself, as paths relative to it.
std::set<std::string> treeOf(const std::string &root) {
    std::set<std::string> all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it);
         it.increment(ec))
        all.insert(it->path().string().substr(root.size()));
    return all;
}

class InstallTree : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/vud_destdir_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        root = dir;
        manifest = root + ".manifest";
    }
    void TearDown() override {
        vudtest::runProgram({"rm", "-rf", root, manifest});
    }
    std::string root, manifest;
};

TEST_F(InstallTree, EveryFileInPlaceWithItsModeAndUninstallLeavesNothing) {
    {
        vudtest::ScopedEnv destdir("DESTDIR", root.c_str());
        ASSERT_EQ(0, vudtest::installBuildTree(kPrefix, manifest));
    }
    std::ifstream in(manifest);
    std::vector<std::string> listed;
    // The manifest names the files where they go without the DESTDIR.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            listed.push_back(root + line);
    ASSERT_FALSE(listed.empty());

    // What each installed file must be: mode, and whether it must be there.
    const std::string bin = kPrefix + "/bin";
    struct Expected {
        mode_t mode;
        bool found = false;
    };
    std::map<std::string, Expected> required = {
        // Root's with the set-user-id bit; another user cannot make it so.
        {bin + "/vudpux", {geteuid() == 0 ? mode_t(04755) : mode_t(0)}},
        {bin + "/vuddmapid", {0755}},
        {bin + "/EN_US/vudclientV3.cat", {0644}},
        {kUnits + "/vuddmapid.service", {0644}},
        {"/usr/bin/vudmigrate", {0}}, // a link, checked below
    };
    std::vector<std::string> units;
    std::set<std::string> files;
    for (const std::string &path : listed) {
        SCOPED_TRACE(path);
        ASSERT_EQ(0u, path.rfind(root + "/", 0)) << "installed outside DESTDIR";
        std::string rel = path.substr(root.size());
        files.insert(rel);
        bool inBin = rel.rfind(bin + "/", 0) == 0;
        bool isUnit = rel.rfind(kUnits + "/", 0) == 0;
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        if (rel.rfind("/sbin/mount.", 0) == 0) {
            // A mount helper, where mount(8) looks for it: a link to the
            // installed program of the same name.
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            ASSERT_GT(n, 0) << "not a link";
            EXPECT_EQ(bin + rel.substr(5), std::string(target, (size_t)n));
            continue;
        }
        if (rel == "/usr/bin/vudmigrate") {
            // Where the management agent's distributed migration runs the
            // command: a link to the installed one.
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            ASSERT_GT(n, 0) << "not a link";
            EXPECT_EQ(bin + "/vudmigrate", std::string(target, (size_t)n));
            required[rel].found = true;
            continue;
        }
        // The partial-recall library, at the fixed path its loader opens.
        bool isPfrLibrary = rel == "/opt/velmar/zim/client/hsm/bin/libQuendor.so";
        if (isPfrLibrary) {
            EXPECT_EQ(mode_t(0755), st.st_mode & 07777);
        }
        EXPECT_TRUE(inBin || isUnit || isPfrLibrary)
            << "neither a file of " << bin << " nor a unit of " << kUnits;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        mode_t mode = st.st_mode & 07777;
        auto want = required.find(rel);
        if (want != required.end()) {
            want->second.found = true;
            if (want->second.mode != 0) {
                EXPECT_EQ(want->second.mode, mode) << std::oct << mode;
            }
        } else if (isUnit) {
            EXPECT_EQ(0644u, mode) << std::oct << mode;
        } else {
            // Programs 0755, data files 0644; nothing writable by others
            // and no other set-id file.
            EXPECT_TRUE(mode == 0755 || mode == 0644) << std::oct << mode;
        }
        if (isUnit && rel.size() > 8 && rel.compare(rel.size() - 8, 8, ".service") == 0)
            units.push_back(path);
        if (rel == bin + "/vudpux" && geteuid() == 0) {
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0u, st.st_gid);
        }
    }
    for (const auto &[rel, want] : required)
        EXPECT_TRUE(want.found) << rel << " was not installed";

    // The tree holds the listed files and the directories above them, no
    // more; the directories are 0755.
    for (const std::string &rel : treeOf(root)) {
        struct stat st;
        ASSERT_EQ(0, lstat((root + rel).c_str(), &st)) << rel;
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(0755u, st.st_mode & 07777) << rel;
        } else {
            EXPECT_TRUE(files.count(rel)) << rel << " is in the tree but not in the manifest";
        }
    }

    // Each unit as systemd reads it, with the installation directory where
    // the unit expects its programs: a private mount namespace holds the
    // staged tree at the real prefix.
    if (access("/usr/bin/systemd-analyze", X_OK) != 0 && access("/bin/systemd-analyze", X_OK) != 0) {
        std::printf("[  SKIPPED ] systemd-analyze verify: no systemd-analyze on this machine\n");
    } else {
        // The prefix stays while this test mounts over it.
        vudtest::MadeDirs made({kPrefix});
        for (const std::string &unit : units) {
            SCOPED_TRACE(unit);
            std::string out;
            std::string command = quoted(vudtest::sourcePath("/testing/isolate")) + " " +
                                  quoted(kPrefix) + " -- sh -c " +
                                  quoted("cp -a " + quoted(root + kPrefix) + "/. " +
                                         quoted(kPrefix) + "/ && systemd-analyze verify " +
                                         quoted(unit));
            int rc = runCaptured(command, &out);
            if (rc == 125) {
                std::printf("[  SKIPPED ] systemd-analyze verify %s: %s", unit.c_str(), out.c_str());
                continue;
            }
            EXPECT_EQ(0, rc) << out;
            // The one setting systemd older than 254 does not know (the
            // broker's store kept while it is stopped) is warned of there.
            if (systemdVersion() < 254)
                out = withoutLinesHolding(out, "Unknown key 'FileDescriptorStorePreserve'");
            EXPECT_EQ("", out) << "systemd-analyze verify is not clean";
        }
    }

    // Every unit's sandbox: an exposure of at most 3.0 as systemd rates it,
    // and no mount calls (none of the daemons mounts anything).
    EXPECT_EQ(7u, units.size());
    for (const std::string &unit : units) {
        SCOPED_TRACE(unit);
        std::ifstream in(unit);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("SystemCallFilter=", 0) == 0) {
                EXPECT_EQ(std::string::npos, line.find("@mount")) << line;
            }
        std::string out;
        int rc = runCaptured("systemd-analyze security --offline=yes --no-pager " + quoted(unit),
                             &out);
        size_t at = out.find("Overall exposure level for ");
        if (rc != 0 && at == std::string::npos) {
            std::printf("[  SKIPPED ] systemd-analyze security %s: %s", unit.c_str(), out.c_str());
            continue;
        }
        ASSERT_NE(std::string::npos, at) << out;
        size_t colon = out.find(": ", at);
        ASSERT_NE(std::string::npos, colon) << out;
        double exposure = std::stod(out.substr(colon + 2));
        EXPECT_LE(exposure, 3.0) << out.substr(at, out.find('\n', at) - at);
    }

    // Uninstalled, nothing of the installation is left, not even its
    // directories.
    {
        vudtest::ScopedEnv destdir("DESTDIR", root.c_str());
        ASSERT_EQ(0, vudtest::runProgram({"cmake", "-DMANIFEST=" + manifest, "-P",
                                          vudtest::buildPath("/vud_uninstall.cmake")}));
    }
    std::set<std::string> left = treeOf(root);
    EXPECT_TRUE(left.empty()) << left.size() << " paths left, the first " << *left.begin();
}

} // namespace
