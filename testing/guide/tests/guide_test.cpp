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
                                   "timeout", "-k", "5", "150",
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
