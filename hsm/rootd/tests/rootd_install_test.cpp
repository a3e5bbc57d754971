// make install puts the daemon into the installation directory and its unit
// where systemd reads units: a forking service with its pid file, started
// after the port mapper and the DMAPI broker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/build_paths.h"
#include "testing/scoped_env.h"
#include "testing/test_user.h"

TEST(RootdInstall, InstallsTheDaemonAndItsUnit) {
    char root[] = "/tmp/vud_rootd_install_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(root));
    {
        vudtest::ScopedEnv destdir("DESTDIR", root);
        ASSERT_EQ(0, vudtest::installBuildTree("/opt/vud"));
    }
    struct stat st;
    ASSERT_EQ(0, stat((std::string(root) + "/opt/vud/bin/vudrootd").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777) << "not set-id: it is started as root";
    std::ifstream in(std::string(root) + "/lib/systemd/system/vudrootd.service");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    std::string unit = text.str();
    for (const char *line :
         {"Type=forking\n", "PIDFile=/etc/pelk/Tarnwell/vudrootd.pid\n",
          "ExecStart=/opt/velmar/zim/client/ba/bin/vudrootd\n", "SuccessExitStatus=2\n",
          "NoNewPrivileges=yes\n", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    size_t after = unit.find("\nAfter=");
    ASSERT_NE(after, std::string::npos);
    std::string afterLine = unit.substr(after + 1, unit.find('\n', after + 1) - after - 1);
    EXPECT_NE(afterLine.find("rpcbind"), std::string::npos) << afterLine;
    EXPECT_NE(afterLine.find("vuddmapid.service"), std::string::npos) << afterLine;
    vudtest::runProgram({"rm", "-rf", root});
}
