// The installed space monitor daemon as a child process against the real
// kernel: a loop-mounted ext4 in a private mount namespace stands for the
// node's managed file system, served by a broker of the build at the
// node's default socket (the daemon has no test hooks).  Filled past its
// high threshold, the file system gets its automigration (a recording
// stand-in of the program in the installation directory) with the
// arguments of its storage pool; SIGTERM ends the daemon with 1, its DMAPI
// session destroyed and its pid lock released.  Skips with a message
// where the kernel gives no pre-content events.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"
#include "testing/managed_node.h"
#include "testing/scoped_env.h"
#include "testing/test_user.h"

namespace {

namespace fs = std::filesystem;

const char kInner[] = "VUD_MONITOR_DAEMON_INNER";
const char kSocketDir[] = "/run/vuddmapi";
const std::vector<std::string> kPrivateDirs = {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs", kSocketDir};

void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the broker's dump shows the NOSPACE event (5) of the object
// given to the session.
bool hasNospaceDisposition(const std::string &dump, dm_sessid_t sid) {
    std::regex entry("\\{\"object\":\"([^\"]*)\",\"event\":(\\d+),\"sid\":(\\d+)\\}");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), entry);
         it != std::sregex_iterator(); ++it)
        if (std::stoi((*it)[2]) == DM_EVENT_NOSPACE && std::stoull((*it)[3]) == sid)
            return true;
    return false;
}

uint64_t sessionNamed(const char *name) {
    uint64_t found = 0;
    if (dmiGetSidByName(name, found, 0) != 0)
        return 0;
    return found;
}

void inner(const std::string &base) {
    std::string fs1 = base + "/fs1";
    mkdir(fs1.c_str(), 0755);
    std::string img = fs1 + ".img";
    std::string cmd = "truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                      "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + fs1 + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::printf("SKIP: no loop-mounted ext4 here\n");
        std::fflush(stdout);
        _exit(125);
    }
    std::string config = base + "/dmapi.conf";
    writeFile(config, std::string("socket ") + kSocketDir + "/broker.sock\nmanaged " + fs1 +
                          " store=" + fs1 + "/.vuddmapi\n");
    setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
    setenv("VUD_DMAPI_BROKER", vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
    dmemu_set_mode(DMEMU_BROKER);
    int brokerPid = dmemu_broker_pid();
    ASSERT_GT(brokerPid, 0);
    std::printf("broker pid %d\n", brokerPid);
    std::fflush(stdout);
    struct Stop {
        int pid;
        std::string mount;
        ~Stop() {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(pid, 0) == 0; i++)
                usleep(10000);
            umount2(mount.c_str(), MNT_DETACH);
        }
    } stop{brokerPid, fs1};
    if (dmemu_dump().find("\"kernel\":true") == std::string::npos) {
        std::printf("SKIP: the kernel gives no pre-content events for ext4 here\n");
        std::fflush(stdout);
        _exit(125);
    }

    // The node: instance 1, the cluster configuration naming fs1 as served
    // here, fs1 managed with thresholds 50/40 and its state file.
    vudtest::prepareNodeInstance();
    writeFile(VREX_FS_CONFIG, fs1 + " vrexfs1 " + vudtest::hostName() + "\n");
    ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                              RTLD_NOW | RTLD_GLOBAL))
        << dlerror();
    ASSERT_EQ(0, initTarnwellFS(fs1.c_str(), 0));
    {
        HsmFsEntry e(fs1);
        e.m_spOwnerNode = 1;
        e.m_spPreferredNode = 1;
        e.m_hwm = 50;
        e.m_lwm = 40;
        e.writeConfig();
    }
    ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
    dm_sessid_t mine = 0;
    ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("vudtest"), &mine));
    XDSMAPI::getXDSMAPI()->setSID(mine);
    mpPoolInit();
    std::unique_ptr<clientOptions> opts(
        new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
    optionsP = opts.get();
    hsmSetWhoAmI("vudtest");
    ASSERT_EQ(0, dmiCreateFSState(mine, fs1.c_str())) << strerror(errno);
    {
        void *h = nullptr;
        size_t len = 0;
        ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(fs1.c_str()), &h, &len));
        dm_eventset_t events = DMEV_BIT(DM_EVENT_NOSPACE);
        ASSERT_EQ(0, dm_set_eventlist(mine, h, len, DM_NO_TOKEN, &events, DM_EVENT_MAX));
        dm_handle_free(h, len);
    }
    // 40 MiB of 64: past the high threshold.
    ASSERT_EQ(0, vudtest::runCaptured({"dd", "if=/dev/zero", "of=" + fs1 + "/data", "bs=1M",
                                       "count=40", "status=none"}));

    // The installed daemon, and the stand-in of the automigration program
    // in its installation directory.
    std::string dest = base + "/dest";
    {
        vudtest::ScopedEnv destdir("DESTDIR", dest.c_str());
        ASSERT_EQ(0, vudtest::installBuildTree("/opt/vud"));
    }
    std::string bin = dest + "/opt/vud/bin";
    ASSERT_TRUE(fs::exists(bin + "/vudmonitord"));
    EXPECT_TRUE(fs::exists(dest + "/lib/systemd/system/vudmonitord.service"));
    writeFile(bin + "/vud.sys", "SERVERNAME SRV1\n   TCPSERVERADDRESS 127.0.0.1\n");
    writeFile(bin + "/vud.opt", "");
    std::string runs = base + "/runs";
    writeFile(bin + "/vudautomig", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                       runs + "'; done\necho -- >> '" + runs + "'\nexit 0\n");
    chmod((bin + "/vudautomig").c_str(), 0755);

    vudtest::KernelChild daemon;
    daemon.start({"env", "VUD_DIR=" + bin + "/", "VUD_CONFIG=" + bin + "/vud.opt",
                  "VUD_LOG=" + base, "LANG=C",
                  "LD_LIBRARY_PATH=" + vudtest::buildPath("/emulation/vrex"),
                  bin + "/vudmonitord"});
    // Ready once its session holds the file system's NOSPACE events.
    uint64_t sid = 0;
    bool ready = false;
    for (int i = 0; i < 1000 && !ready && !daemon.ended(); ++i) {
        sid = sessionNamed("mon1");
        ready = sid != 0 && hasNospaceDisposition(dmemu_dump(), sid);
        if (!ready)
            usleep(10000);
    }
    ASSERT_TRUE(ready) << daemon.text;
    EXPECT_TRUE(HsmDaemonLock::IsDaemonLocked("vudmonitord"));
    // The first threshold check is due at once after a reconfiguration.
    ASSERT_EQ(0, kill(daemon.pid, SIGUSR1));
    for (int i = 0; i < 2000 && readAll(runs).find("--") == std::string::npos; ++i)
        usleep(10000);
    EXPECT_EQ("-2\nsystem::" + fs1 + "\n--\n", readAll(runs)) << daemon.text;

    ASSERT_EQ(0, kill(daemon.pid, SIGTERM));
    ASSERT_TRUE(daemon.waitMs(15000)) << daemon.text;
    EXPECT_EQ(1, daemon.code()) << daemon.text;
    EXPECT_EQ(0u, sessionNamed("mon1")) << "the session went with the daemon";
    EXPECT_FALSE(HsmDaemonLock::IsDaemonLocked("vudmonitord"));
    EXPECT_FALSE(fs::exists("/etc/pelk/Tarnwell/vudmonitord.pid"));
    dm_destroy_session(mine);
    optionsP = nullptr;
}

TEST(MonitorDaemonKernel, FilledPastTheHighThresholdStartsTheAutomigration) {
    if (const char *base = std::getenv(kInner)) {
        inner(base);
        return;
    }
    char tmpl[] = "/tmp/vudmondaemonXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string base = tmpl;
    vudtest::MadeDirs made(kPrivateDirs);
    vudtest::runKernelInner(kInner, base,
                            "MonitorDaemonKernel.FilledPastTheHighThresholdStartsTheAutomigration",
                            kPrivateDirs);
    std::error_code ec;
    fs::remove_all(base, ec);
}

} // namespace
