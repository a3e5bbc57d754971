// The installation rules of the build tree with DESTDIR and a prefix: what
// `make install` puts into <DESTDIR><prefix>/bin and what `make uninstall`
// takes away again (files of others in the directory stay).
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/scoped_env.h"
#include "testing/test_user.h"

namespace {

TEST(InstallRules, InstallAndUninstallHonourDestdirAndPrefix) {
    char root[] = "/tmp/vud_install_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(root));
    std::string bin = std::string(root) + "/opt/vud/bin";
    {
        vudtest::ScopedEnv destdir("DESTDIR", root);
        ASSERT_EQ(0, vudtest::installBuildTree("/opt/vud"));
    }
    struct stat st;
    ASSERT_EQ(0, stat((bin + "/vudpux").c_str(), &st));
    if (geteuid() == 0) {
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(04755u, st.st_mode & 07777);
    }
    ASSERT_EQ(0, stat((bin + "/EN_US/vudclientV3.cat").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);

    // The administrator's system options file is not the installation's.
    std::string sys = bin + "/vud.sys";
    ASSERT_EQ(0, vudtest::runProgram({"touch", sys}));
    {
        vudtest::ScopedEnv destdir("DESTDIR", root);
        ASSERT_EQ(0, vudtest::runProgram({"cmake", "-DPREFIX=/opt/vud", "-P",
                                          vudtest::buildDir() + "/vud_uninstall.cmake"}));
    }
    EXPECT_NE(0, access((bin + "/vudpux").c_str(), F_OK));
    EXPECT_NE(0, access((bin + "/EN_US").c_str(), F_OK));
    EXPECT_EQ(0, access(sys.c_str(), F_OK));
    vudtest::runProgram({"rm", "-rf", root});
}

} // namespace
