// make install puts the monitor daemon into the installation directory and
// its unit where systemd reads units: a simple service whose exit status
// after SIGTERM (1) counts as success, hardened.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/build_paths.h"
#include "testing/scoped_env.h"
#include "testing/test_user.h"

// Installs into a fresh temporary root, then checks the daemon's mode and searches the unit as
// plain text, so the service itself is never started.
TEST(MonitorInstall, InstallsTheDaemonAndItsUnit) {
    char root[] = "/tmp/vud_monitor_install_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(root));
    {
        vudtest::ScopedEnv destdir("DESTDIR", root);
        ASSERT_EQ(0, vudtest::installBuildTree("/opt/vud"));
    }
    struct stat st;
    ASSERT_EQ(0, stat((std::string(root) + "/opt/vud/bin/vudmonitord").c_str(), &st));
    // The mask 07777 keeps the set-id and sticky bits in the comparison: 04755 fails here, while a
    // mask of 0777 would let it pass.
    EXPECT_EQ(0755u, st.st_mode & 07777) << "not set-id: it is started as root";
    std::ifstream in(std::string(root) + "/lib/systemd/system/vudmonitord.service");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    std::string unit = text.str();
    // The newline closing each entry pins the end of the value: "SuccessExitStatus=1\n" does not
    // match a line reading SuccessExitStatus=15.
    for (const char *line :
         {"Type=simple\n", "ExecStart=/opt/velmar/zim/client/ba/bin/vudmonitord\n",
          "KillSignal=SIGTERM\n", "SuccessExitStatus=1\n", "NoNewPrivileges=yes\n",
          "ProtectSystem=full\n", "ReadWritePaths=/etc/pelk/Tarnwell\n",
          "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_CHOWN\n",
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    EXPECT_EQ(unit.find("PrivateIPC=yes"), std::string::npos)
        << "the migrators' queues and a shared-memory server link need the host's IPC";
    // The leading newline accepts After= only at the start of a line, not as the tail of a longer
    // key.
    size_t after = unit.find("\nAfter=");
    ASSERT_NE(after, std::string::npos);
    EXPECT_NE(unit.find("vuddmapid.service", after), std::string::npos);
    // A failed EXPECT still reaches this removal; a failed ASSERT returns earlier and leaves the
    // tree in /tmp.
    vudtest::runProgram({"rm", "-rf", root});
}
