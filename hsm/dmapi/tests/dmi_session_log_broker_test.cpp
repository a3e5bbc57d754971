// The session of a migrate command that died: a real process opens a
// "vudmigrate" session under the DMAPI layer's broker, logs it and is
// killed with an event waiting in its session; the clean-up of the node's
// session logs takes the orphan over, which answers the event, and removes
// the log.  Runs in a private mount namespace (testing/isolate).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "emulation/dmapi/tests/dmapi_fixture.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_session_log.h"
#include "hsm/dmapi/xdsmapi.h"
#include "testing/build_paths.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"

using namespace dmtest;

namespace {

// Tells the two runs of the test apart. It is unset in the outer run; in the inner one it holds
// the base directory, so the test body starts over from the top and takes the other branch.
const char kInner[] = "VUD_DMI_SESSION_LOG_INNER";

TEST(SessionLogOfADeadMigrateCommand, OrphanIsTakenOverAndItsEventAnswered) {
    const char *b = std::getenv(kInner);
    if (b == nullptr) {
        // The managed directory lies on the machine's disk, outside the
        // inner run's tmpfs, which gives no handles.
        std::string files = makeTempDir("dmislfiles");
        ASSERT_FALSE(files.empty());
        // The path crosses to the inner run through the environment, so it has to be set before
        // runKernelInner and is dropped again once that run is over.
        setenv("VUD_DMI_SESSION_LOG_FILES", files.c_str(), 1);
        std::string base = makeTempDir("dmisl");
        ASSERT_FALSE(base.empty());
        {
            vudtest::MadeDirs made({"/etc/pelk/Tarnwell"});
            vudtest::runKernelInner(kInner, base,
                                    "SessionLogOfADeadMigrateCommand."
                                    "OrphanIsTakenOverAndItsEventAnswered",
                                    {"/etc/pelk/Tarnwell"});
        }
        unsetenv("VUD_DMI_SESSION_LOG_FILES");
        std::filesystem::remove_all(files);
        return;
    }
    std::string base = b;
    const char *files = std::getenv("VUD_DMI_SESSION_LOG_FILES");
    ASSERT_NE(nullptr, files);
    std::string fsName = std::string(files) + "/fs";
    std::string store = std::string(files) + "/store";
    // The 3 at the end is the node number that the clean-up is given further down; the same 3 goes
    // into INSTANCE_FILE as a raw two-byte integer, not as text.
    std::string logDir = fsName + "/.Tarnwell/logdir/sessionlog3";
    std::filesystem::create_directories(logDir);
    mkdir(store.c_str(), 0700);
    std::string sockDir = base + "/run";
    mkdir(sockDir.c_str(), 0700);
    std::string config = base + "/dmapi.conf";
    writeFile(config, "socket " + sockDir + "/broker.sock\nrrwait_ms 1000\n");
    setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
    setenv("VUD_DMAPI_BROKER", vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
    dmemu_set_mode(DMEMU_BROKER);
    dm_fsid_t fsid = 0;
    ASSERT_EQ(0, dmemu_enable_fs(fsName.c_str(), store.c_str(), 0, 0, &fsid)) << strerror(errno);
    int brokerPid = dmemu_broker_pid();
    ASSERT_GT(brokerPid, 0);
    std::filesystem::create_directories("/etc/pelk/Tarnwell/config");
    int16_t three = 3;
    std::ofstream(INSTANCE_FILE, std::ios::binary)
        .write(reinterpret_cast<const char *>(&three), sizeof three);
    std::ofstream("/etc/pelk/Tarnwell/config/VUDNodeSet", std::ios::app); // the node set's private copy
    ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
    std::string file = fsName + "/data";
    writeFile(file, "resident data");
    // Taken before the child starts: the child sets its managed region through this handle, and
    // the parent later raises the read event through it.
    Handle h;
    ASSERT_EQ(0, dm_path_to_handle(const_cast<char *>(file.c_str()), &h.p, &h.len));

    // The migrate command: its session holds the file's read events and
    // its log names it; it dies without closing anything.
    std::string sidFile = base + "/sid";
    vudtest::KernelChild child;
    // Each step that fails returns a number of its own, 10 to 14, so the exit code names the step.
    // 15 would mean that the kill did not end the process.
    child.startFn([&] {
        hsmSetWhoAmI("vudmigrate");
        if (XDSMAPI::getXDSMAPI()->initService() != 1)
            return 10;
        dm_sessid_t sid = XDSMAPI::getXDSMAPI()->createSession(0, "vudmigrate", 0);
        if (sid == 0)
            return 11;
        Handle fs;
        if (dm_path_to_fshandle(const_cast<char *>(fsName.c_str()), &fs.p, &fs.len) != 0)
            return 12;
        dm_eventset_t set = DMEV_BIT(DM_EVENT_READ);
        // The disposition sends read events of this file system to the child's session, and the
        // region below makes a read of this one file raise such an event. Without either of them
        // there would be no event to orphan.
        if (dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX) != 0)
            return 13;
        dm_region_t r = {0, 0, DM_REGION_READ, 0};
        dm_boolean_t exact;
        if (dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact) != 0)
            return 14;
        char text[64];
        dmiSessionIDToString(sid, text);
        // The log is empty because its name alone carries the session id. The id also goes to
        // sidFile, from which the parent learns which session to look for.
        writeFile(logDir + "/" + text + ".sess", "");
        writeFile(sidFile, text);
        kill(getpid(), SIGKILL);
        return 15;
    });
    ASSERT_TRUE(child.waitMs(20000));
    // A death by signal is reported as 100 plus the signal number, so 109 for SIGKILL. One of the
    // codes 10 to 15 would show here instead if the child had ended by itself.
    ASSERT_EQ(100 + SIGKILL, child.code());
    uint64_t orphan = 0;
    dmiSessionStringToID(vudtest::kernelReadFile(sidFile).c_str(), &orphan);
    ASSERT_NE(0u, orphan);
    char info[256];
    size_t rlen = 0;
    ASSERT_EQ(0, dm_query_session(orphan, sizeof info, info, &rlen)) << "the session outlives it";
    dmemu_answer_t queued;
    ASSERT_EQ(0, dmemu_access(h.p, h.len, DM_EVENT_READ, 0, 5, 0, &queued));
    ASSERT_TRUE(queued.raised);
    // Leaves time for an unexpected answer to arrive, so that the check below does not pass merely
    // because it looked too early.
    usleep(200000);
    ASSERT_EQ(0, dmemu_answer_of(queued.id, 0, &queued));
    EXPECT_FALSE(queued.answered) << "nobody answers the dead command's event";

    // This node's daemon cleans up the logs of node 3.
    hsmSetWhoAmI("vudrecalld");
    dm_sessid_t own = 0;
    ASSERT_EQ(0, dm_create_session(0, const_cast<char *>("rec3"), &own));
    // Gives the facade a session of this process before the clean-up, so that the later checks can
    // tell whether the same id is still set there and still alive.
    XDSMAPI::getXDSMAPI()->setSID(own);
    writeFile(logDir + "/notes.txt", "kept");
    EXPECT_EQ(0, dmiSessionLogCleanup(3, fsName.c_str(), nullptr)) << strerror(errno);
    ASSERT_EQ(0, dmemu_answer_of(queued.id, 1, &queued));
    EXPECT_TRUE(queued.answered);
    EXPECT_EQ(-1, dm_query_session(orphan, sizeof info, info, &rlen)) << "the orphan is gone";
    EXPECT_EQ(own, XDSMAPI::getXDSMAPI()->getSID());
    EXPECT_EQ(0, dm_query_session(own, sizeof info, info, &rlen));
    // The log goes and notes.txt beside it stays: the clean-up picks its files by name and does
    // not empty the directory.
    EXPECT_FALSE(std::filesystem::exists(logDir + "/" +
                                         vudtest::kernelReadFile(sidFile) + ".sess"));
    EXPECT_TRUE(std::filesystem::exists(logDir + "/notes.txt"));

    dmemu_stop_broker();
    // Waits at most 300 times 10 ms, about three seconds, for the broker to go. Signal 0 only asks
    // whether the process exists, which is why its pid was noted at the start.
    for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
        usleep(10000);
}

} // namespace
