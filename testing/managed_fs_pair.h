// Test support: a node with two file systems that space management can
// take on, for the management library and the agent that wraps it.  In the
// inner run of a test (testing/isolate over the base directory and
// kPrivateDirs): two loop-mounted ext4 images base/fs1 and base/fs2 named
// in the emulated cluster configuration as this node's (instance 1), a
// DMAPI broker of the build at the node's default socket managing both,
// the recall daemon's and the monitor's DMAPI sessions (rec1, mon1) held by
// this process, and an installation directory base/inst with the
// catalogue, options files naming SRV1 and the built vudmigfs and
// vudreconcile, set in this process's environment (VUD_DIR, VUD_CONFIG,
// VUD_LOG, LANG, LD_LIBRARY_PATH for the cluster library).  The process
// ends with 125 and a "SKIP:" line where no loop-mounted ext4 can be made
// or the kernel gives no pre-content events.
#pragma once

#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hsm/dmapi/xdsmapi.h"
#include "platform/mount_vrex.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"
#include "testing/managed_node.h"

namespace vudtest {

struct ManagedFsPair {
    static constexpr const char *kSocketDir = "/run/vuddmapi";
    static std::vector<std::string> privateDirs() {
        return {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs", kSocketDir};
    }

    static void writeFile(const std::string &path, const std::string &data) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    }

    // Runs test again in its inner run (base made under /tmp).
    static void rerun(const char *innerVar, const char *test) {
        std::string t = "/tmp/vudfspairXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t.data()));
        MadeDirs made(privateDirs());
        runKernelInner(innerVar, t, test, privateDirs());
    }

    // In the inner run.
    void setUp(const std::string &baseDir) {
        namespace fs = std::filesystem;
        base = baseDir;
        fs1 = base + "/fs1";
        fs2 = base + "/fs2";
        for (const std::string &m : {fs1, fs2}) {
            mkdir(m.c_str(), 0755);
            std::string img = m + ".img";
            std::string cmd = "truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                              "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + m + "'";
            if (std::system(cmd.c_str()) != 0) {
                std::printf("SKIP: no loop-mounted ext4 here\n");
                std::fflush(stdout);
                _exit(125);
            }
            mounted.push_back(m);
        }
        std::string config = base + "/dmapi.conf";
        writeFile(config, std::string("socket ") + kSocketDir + "/broker.sock\nmanaged " + fs1 +
                              " store=" + fs1 + "/.vuddmapi\nmanaged " + fs2 + " store=" + fs2 +
                              "/.vuddmapi\n");
        setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
        setenv("VUD_DMAPI_BROKER", buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
        brokerPid = dmemu_broker_pid();
        ASSERT_GT(brokerPid, 0);
        std::printf("broker pid %d\n", brokerPid);
        std::fflush(stdout);
        if (dmemu_dump().find("\"kernel\":true") == std::string::npos) {
            dmemu_stop_broker();
            std::printf("SKIP: the kernel gives no pre-content events for ext4 here\n");
            std::fflush(stdout);
            _exit(125);
        }
        prepareNodeInstance();
        writeFile(VREX_FS_CONFIG,
                  fs1 + " vrexfs1 " + hostName() + "\n" + fs2 + " vrexfs2 " + hostName() + "\n");
        dir = base + "/inst";
        fs::create_directories(dir + "/EN_US");
        fs::copy_file(buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      dir + "/EN_US/vudclientV3.cat");
        writeFile(dir + "/vud.sys", "MIGRATESERVER SRV1\nSERVERNAME SRV1\n   NODENAME NODEA\n"
                                    "   TCPSERVERADDRESS 127.0.0.1\n   PASSWORDDIR " +
                                        dir + "\n");
        writeFile(dir + "/vud.opt", "");
        for (const char *p : {"vudmigfs", "vudreconcile"})
            fs::create_symlink(buildPath(std::string("/programs/") + p), dir + "/" + p);
        setenv("VUD_DIR", dir.c_str(), 1);
        setenv("VUD_CONFIG", (dir + "/vud.opt").c_str(), 1);
        setenv("VUD_LOG", dir.c_str(), 1);
        setenv("LANG", "C", 1);
        setenv("LD_LIBRARY_PATH", buildPath("/emulation/vrex").c_str(), 1);
        // The recall daemon's and the monitor's sessions, to which adding a
        // file system gives its events.
        ASSERT_NE(nullptr,
                  dlopen(buildPath("/emulation/vrex/libvrex.so").c_str(), RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("rec1"), &recall));
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("mon1"), &monitor));
    }

    void tearDown() {
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
        for (const std::string &m : mounted)
            if (umount2(m.c_str(), MNT_DETACH) != 0)
                ADD_FAILURE() << "umount " << m << ": " << strerror(errno);
        mounted.clear();
    }

    // A recording stand-in of vudautomig in the installation directory: it
    // writes its arguments to base/automig.args and a progress record as
    // the engine does (pid, 4 and 2 migrators, 7 and 5 files, 70000 and
    // 50000 bytes, threshold 85, premigration 10, not in ENOSPC, start
    // 1700000000, update -1, result 100), then waits for base/automig.go and
    // ends with 100. It gives up (1) once base is gone or after two minutes,
    // so that a failed test leaves no stand-in behind.
    void installAutomigStandIn() {
        std::string record = base + "/automig.args";
        std::string go = base + "/automig.go";
        writeFile(
            dir + "/vudautomig",
            "#!/usr/bin/python3\n"
            "import os, struct, sys, time\n"
            "open('" +
                record +
                "', 'w').write(' '.join(sys.argv[1:]))\n"
                "fs = sys.argv[-1].split('::', 1)[1]\n"
                "r = struct.pack('=iiiqqqqiiiiii', os.getpid(), 4, 2, 7, 5, 70000, 50000, 85, "
                "10, 0, 1700000000, -1, 100)\n"
                "open(fs + '/.Tarnwell/progress.automig', 'wb').write(r)\n"
                "end = time.time() + 120\n"
                "while not os.path.exists('" +
                go +
                "'):\n"
                "    if time.time() > end or not os.path.isdir('" +
                base +
                "'): sys.exit(1)\n"
                "    time.sleep(0.02)\n"
                "sys.exit(100)\n");
        chmod((dir + "/vudautomig").c_str(), 0755);
    }

    // What the administration command reports for fs ("active", ...).
    std::string queried(const std::string &fs) {
        std::string out;
        runCaptured({buildPath("/programs/vudmigfs"), "query", fs}, &out);
        size_t at = out.find(fs + ": ");
        if (at == std::string::npos)
            return out;
        size_t start = at + fs.size() + 2;
        return trimmed(out.substr(start, out.find('\n', start) - start));
    }

    std::string base, fs1, fs2, dir;
    std::vector<std::string> mounted;
    int brokerPid = 0;
    dm_sessid_t recall = 0, monitor = 0;
};

} // namespace vudtest
