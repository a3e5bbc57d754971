// The administrator's guide of README.md, run as written
// (testing/guide/run-guide): every step does what the guide says, and
// nothing of the run is left behind: no mount and no directory.  Skips
// where the machine cannot make the namespaces or the kernel gives no
// pre-content events (the runner exits 125 then).  The crash table runs on
// the same node.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/build_paths.h"
#include "testing/child_run.h"

TEST(Guide, EveryCommandDoesWhatTheGuideSays) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the guide's commands need root";
    std::string dir = "/tmp/vud-guide-test-" + std::to_string(getpid());
    std::string out;
    int rc = vudtest::runCaptured({"env", "BUILD=" + vudtest::buildDir(), "GUIDE_DIR=" + dir,
                                   // Well inside ctest's 600 s, so that a run cut
                                   // short still shows its steps; a loaded
                                   // machine of two cores needs minutes.
                                   "timeout", "-k", "5", "540",
                                   vudtest::sourceDir() + "/testing/guide/run-guide"},
                                  &out);
    if (rc == 125)
        GTEST_SKIP() << out;
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("guide: every step of the guide did what it says")) << out;
    std::ifstream mounts("/proc/self/mountinfo");
    std::stringstream all;
    all << mounts.rdbuf();
    EXPECT_EQ(std::string::npos, all.str().find(dir)) << "a mount of the run is left";
    struct stat st;
    EXPECT_NE(0, stat(dir.c_str(), &st)) << dir << " is left";
}

// The kill -9 table of the guide's "After a crash" (testing/guide/crash-table)
// on the node the guide sets up: each daemon killed at its moment, then only
// what the README says to do.
TEST(Guide, EveryRowOfTheCrashTableHolds) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the guide's commands need root";
    std::string dir = "/tmp/vud-crash-test-" + std::to_string(getpid());
    std::string out;
    int rc = vudtest::runCaptured({"env", "BUILD=" + vudtest::buildDir(), "GUIDE_DIR=" + dir,
                                   "GUIDE_THEN=" + vudtest::sourceDir() + "/testing/guide/crash-table",
                                   "timeout", "-k", "5", "900",
                                   vudtest::sourceDir() + "/testing/guide/run-guide"},
                                  &out);
    if (rc == 125)
        GTEST_SKIP() << out;
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("guide: crash: every row of the table held")) << out;
    struct stat st;
    EXPECT_NE(0, stat(dir.c_str(), &st)) << dir << " is left";
}

// What the guide's install step copies out of the build tree, `make install`
// builds: every build/<dir>/<file> its commands name is made by a target
// that the install target (vud_programs) depends on.  On a fresh clone the
// guide's next command would otherwise find no such file.
TEST(Guide, MakeInstallBuildsWhatTheInstallStepCopiesFromTheBuildTree) {
    std::ifstream readme(vudtest::sourceDir() + "/README.md");
    std::stringstream all;
    all << readme.rdbuf();
    const std::string text = all.str();
    size_t at = text.find("<!-- guide: install -->");
    ASSERT_NE(std::string::npos, at) << "README.md has no install step";
    size_t end = text.find("<!-- guide:", at + 1);
    const std::string block = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::set<std::string> copied;
    const std::regex path(R"(\bbuild/([A-Za-z0-9_./-]+))");
    for (std::sregex_iterator m(block.begin(), block.end(), path), none; m != none; ++m)
        copied.insert((*m)[1].str());
    ASSERT_FALSE(copied.empty()) << "the install step copies nothing from the build tree";

    struct stat st;
    if (stat((vudtest::buildDir() + "/Makefile").c_str(), &st) != 0)
        GTEST_SKIP() << "the build tree is not made with Unix Makefiles";
    // Every rule make would run for the install target, up to date or not.
    std::string plan;
    ASSERT_EQ(0, vudtest::runCaptured({"make", "-n", "-C", vudtest::buildDir(), "vud_programs"}, &plan))
        << plan;
    for (const std::string &file : copied) {
        size_t slash = file.rfind('/');
        std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
        std::string target = file.substr(slash == std::string::npos ? 0 : slash + 1);
        if (target.rfind("lib", 0) == 0 && target.size() > 6 && target.compare(target.size() - 3, 3, ".so") == 0)
            target = target.substr(3, target.size() - 6);
        EXPECT_NE(std::string::npos, plan.find(dir + "CMakeFiles/" + target + ".dir/build.make"))
            << "make install does not build build/" << file;
    }
}
