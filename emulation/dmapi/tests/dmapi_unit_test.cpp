// The broker's systemd unit against the service manager's own tools: the
// mount unit that the fstab generator makes of a managed file system's line
// is ordered after the broker, and a boot that needs both (with
// local-fs.target) has no ordering cycle.
#include "emulation/dmapi/tests/dmapi_fixture.h"
#include "testing/child_run.h"
#include "testing/kernel_rerun.h"

#include <fstream>
#include <sstream>

using namespace dmtest;

namespace {

const char kGenerator[] = "/lib/systemd/system-generators/systemd-fstab-generator";

bool haveProgram(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The lines of text that are not the one warning of a service manager
// older than the unit's FileDescriptorStorePreserve=.
std::string complaints(const std::string &text) {
    std::istringstream in(text);
    std::string line, rest;
    while (std::getline(in, line))
        if (!line.empty() && line.find("Unknown key 'FileDescriptorStorePreserve'") == std::string::npos &&
            line.find("Unknown key name 'FileDescriptorStorePreserve'") == std::string::npos)
            rest += line + "\n";
    return rest;
}

TEST(BrokerUnit, OrdersTheBrokerBeforeTheManagedMountsOfFstab) {
    if (!haveProgram("systemd-analyze") || access(kGenerator, X_OK) != 0)
        GTEST_SKIP() << "no systemd-analyze or fstab generator here: the unit is not verified";
    std::string dir = makeTempDir("unit");
    std::string gen = dir + "/gen";
    for (const char *d : {"/gen", "/gen/normal", "/gen/early", "/gen/late"})
        mkdir((dir + d).c_str(), 0755);
    writeFile(dir + "/fstab",
              "/srv/fs1.img /srv/hsmvol1 vudmanaged.ext4 x-systemd.requires=vuddmapid.service 0 2\n");
    std::string cmd = "SYSTEMD_FSTAB='" + dir + "/fstab' " + kGenerator + " '" + gen + "/normal' '" +
                      gen + "/early' '" + gen + "/late' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string mount = vudtest::kernelReadFile(gen + "/normal/srv-hsmvol1.mount");
    ASSERT_NE(mount, "") << "the generator made no mount unit";
    EXPECT_NE(mount.find("Type=vudmanaged.ext4"), std::string::npos) << mount;
    EXPECT_NE(mount.find("After=vuddmapid.service"), std::string::npos) << mount;
    EXPECT_NE(mount.find("Requires=vuddmapid.service"), std::string::npos) << mount;

    // The unit as installed, its program where this build has it.
    std::string unit = vudtest::kernelReadFile(vudtest::sourceDir() +
                                               "/emulation/dmapi/broker/vuddmapid.service");
    const std::string installed = "/opt/velmar/zim/client/ba/bin/vuddmapid";
    std::string built = vudtest::buildPath("/emulation/dmapi/broker/vuddmapid");
    for (size_t at; (at = unit.find(installed)) != std::string::npos;)
        unit.replace(at, installed.size(), built);
    writeFile(dir + "/vuddmapid.service", unit);
    writeFile(dir + "/srv-hsmvol1.mount", mount);
    // What a boot starts: the local file systems, the managed mount, the broker.
    writeFile(dir + "/vudboot.target", "[Unit]\nDescription=boot of a node with a managed file system\n"
                                       "Requires=local-fs.target srv-hsmvol1.mount vuddmapid.service\n");
    std::string out;
    int rc = vudtest::runCaptured({"systemd-analyze", "verify", "--man=no", dir + "/vuddmapid.service",
                                   dir + "/srv-hsmvol1.mount", dir + "/vudboot.target"},
                                  &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(complaints(out), "") << "systemd-analyze verify: " << out;
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
