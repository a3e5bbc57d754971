// The recall daemon's session with real processes on a loop-mounted ext4 in
// a private mount namespace: a process named vudrecalld with instance 3
// opens "rec3" and serves a reader of a stub; after it is killed with
// SIGKILL the next reader stays blocked until a new vudrecalld takes over
// "rec3" and aborts the READ, so the reader fails and the stub is kept.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "emulation/dmapi/tests/dmapi_fixture.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "foundation/memory_pools.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/build_paths.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"

using namespace dmtest;

namespace {

const char kInner[] = "VUD_DMI_DAEMON_KERNEL_INNER";

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 11 + i / 512) % 26);
    return s;
}

// The inner run: under testing/isolate with empty tmpfs over base and over
// the configuration directory, where the instance file is written.
void runInner(const char *test) {
    std::string base = makeTempDir("dmid");
    ASSERT_FALSE(base.empty());
    vudtest::MadeDirs made({"/etc/pelk/Tarnwell"});
    vudtest::runKernelInner(kInner, base, test, {"/etc/pelk/Tarnwell"});
}

class DaemonKernel : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        vudtest::startKernelBroker(base, "", &mnt, &brokerPid);
        if (HasFatalFailure())
            return;
        mounted = true;
        std::filesystem::create_directories("/etc/pelk/Tarnwell/config");
        int16_t three = 3;
        std::ofstream(INSTANCE_FILE, std::ios::binary)
            .write(reinterpret_cast<const char *>(&three), sizeof three);
        std::ofstream("/etc/pelk/Tarnwell/config/VUDNodeSet", std::ios::app); // the node set's private copy
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        // The test's own session, which makes the stubs.
        ASSERT_EQ(0, dm_create_session(0, const_cast<char *>("maker"), &maker));
    }
    void TearDown() override { stop(); }
    void stop() {
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
            brokerPid = 0;
        }
        if (mounted) {
            // The loop device goes with the last unmount (autoclear).
            std::string cmd = "umount '" + mnt + "'";
            if (std::system(cmd.c_str()) != 0)
                ADD_FAILURE() << cmd;
            mounted = false;
        }
    }
    bool inner() const { return !base.empty(); }

    // A stub: a region over the whole file, its data punched.
    void makeStub(const std::string &name, const std::string &data) {
        std::string p = mnt + "/" + name;
        writeFile(p, data);
        Handle h;
        ASSERT_EQ(0, dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len));
        dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
        dm_boolean_t exact;
        ASSERT_EQ(0, dm_set_region(maker, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact));
        dm_off_t roff;
        dm_size_t rlen;
        ASSERT_EQ(0, dm_probe_hole(maker, h.p, h.len, DM_NO_TOKEN, 0, 0, &roff, &rlen));
        ASSERT_EQ(0, dm_punch_hole(maker, h.p, h.len, DM_NO_TOKEN, roff, rlen));
    }
    struct stat statOf(const std::string &name) {
        struct stat st {};
        EXPECT_EQ(0, stat((mnt + "/" + name).c_str(), &st));
        return st;
    }

    std::string base, mnt;
    bool mounted = false;
    int brokerPid = 0;
    dm_sessid_t maker = 0;
};

// The recall daemon's start: DMAPI initialised, its session opened, the
// data events of the file system given to it.  The session, 0 on failure.
dm_sessid_t startRecallDaemon(const std::string &mnt) {
    hsmSetWhoAmI("vudrecalld");
    if (dmiInit(0) != 0)
        return 0;
    dm_sessid_t sid = dmiOpenSession(0);
    if (sid == 0)
        return 0;
    Handle fs;
    if (dm_path_to_fshandle(const_cast<char *>(mnt.c_str()), &fs.p, &fs.len) != 0)
        return 0;
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) |
                        DMEV_BIT(DM_EVENT_TRUNCATE);
    if (dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX) != 0)
        return 0;
    return sid;
}

// The next event through the facade, waiting: its token and handle.
int takeRead(dm_sessid_t sid, char *buf, size_t size, dm_token_t *token, xdsm_handle_t *h) {
    size_t rlen = 0;
    if (!XDSMAPI::getXDSMAPI()->getEvents(sid, 1, DM_EV_WAIT, size, buf, &rlen))
        return 30;
    const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
    if (m->ev_type != DM_EVENT_READ)
        return 31;
    const dm_data_event_t *d = dataOf(m);
    *token = m->ev_token;
    handleSet(h, DM_GET_VALUE(d, de_handle, void *), DM_GET_LEN(d, de_handle));
    return 0;
}

TEST_F(DaemonKernel, KilledRecallDaemonsReaderWaitsForTheTakeoverAndGetsEperm) {
    if (!inner())
        return runInner("DaemonKernel.KilledRecallDaemonsReaderWaitsForTheTakeoverAndGetsEperm");
    std::string data = pattern(20000);
    makeStub("first", data);
    makeStub("second", data);
    std::string ready = base + "/ready", taken = base + "/taken";

    // The first recall daemon serves the first reader, then takes the
    // second reader's event and is killed holding it.
    vudtest::KernelChild daemon;
    daemon.startFn([&] {
        dm_sessid_t sid = startRecallDaemon(mnt);
        if (sid == 0)
            return 10;
        char name[DMI_SESSION_NAME_SIZE];
        snprintf(name, sizeof name, "%s", vudWhoAmI(nullptr));
        if (strcmp(name, "rec3") != 0)
            return 11;
        writeFile(ready, "1");
        char buf[4096];
        dm_token_t token;
        xdsm_handle_t h;
        if (int rc = takeRead(sid, buf, sizeof buf, &token, &h))
            return rc;
        XDSMAPI *f = XDSMAPI::getXDSMAPI();
        if (f->writeInvis(sid, h, token, 0, 0, data.size(), data.data()) !=
            static_cast<int>(data.size()))
            return 32;
        dm_region_t none;
        dm_boolean_t exact;
        if (dm_set_region(sid, h.hanp, h.hlen, token, 0, &none, &exact) != 0)
            return 33;
        if (!f->respondEvent(sid, token, DM_RESP_CONTINUE, 0))
            return 34;
        if (int rc = takeRead(sid, buf, sizeof buf, &token, &h))
            return rc;
        writeFile(taken, "1");
        pause();
        return 35;
    });
    for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0 && !daemon.ended(); ++i)
        usleep(10000);
    ASSERT_EQ(0, access(ready.c_str(), F_OK)) << "the daemon ended with " << daemon.code();
    uint64_t rec3 = 0;
    ASSERT_EQ(0, dmiGetSidByName("rec3", rec3, 0));
    ASSERT_NE(0u, rec3);

    vudtest::KernelChild cat1;
    cat1.start({"cat", mnt + "/first"});
    ASSERT_TRUE(cat1.waitMs(10000));
    EXPECT_EQ(0, cat1.code());
    EXPECT_TRUE(cat1.text == data) << "cat printed " << cat1.text.size() << " bytes";

    vudtest::KernelChild cat2;
    cat2.start({"cat", mnt + "/second"});
    for (int i = 0; i < 1000 && access(taken.c_str(), F_OK) != 0; ++i)
        usleep(10000);
    ASSERT_EQ(0, access(taken.c_str(), F_OK));
    daemon.kill9();
    EXPECT_FALSE(cat2.waitMs(700)) << "the reader stays blocked: " << cat2.text.size();
    EXPECT_EQ("", cat2.text) << "no zeros";

    // Its successor takes "rec3" over and aborts the READ.
    vudtest::KernelChild successor;
    successor.startFn([&] {
        dm_sessid_t sid = startRecallDaemon(mnt);
        if (sid == 0)
            return 10;
        char info[256] = {};
        size_t rlen = 0;
        if (dm_query_session(sid, sizeof info, info, &rlen) != 0 || strcmp(info, "rec3") != 0)
            return 12;
        char text[64];
        dmiSessionIDToString(sid, text);
        writeFile(ready, text);
        return 0;
    });
    ASSERT_TRUE(successor.waitMs(20000));
    EXPECT_EQ(0, successor.code());
    ASSERT_TRUE(cat2.waitMs(10000));
    EXPECT_NE(0, cat2.code());
    EXPECT_NE(std::string::npos, cat2.text.find(strerror(EPERM))) << cat2.text;
    EXPECT_EQ(std::string::npos, cat2.text.find(std::string(16, '\0')));
    // The old session is gone; the new one carries the name.
    char info[256];
    size_t rlen;
    EXPECT_EQ(-1, dm_query_session(rec3, sizeof info, info, &rlen));
    uint64_t now = 0;
    ASSERT_EQ(0, dmiGetSidByName("rec3", now, 0));
    EXPECT_NE(0u, now);
    EXPECT_NE(rec3, now);
    // The stub is unchanged: its size, no data blocks, its region.
    struct stat st = statOf("second");
    EXPECT_EQ(static_cast<off_t>(data.size()), st.st_size);
    EXPECT_EQ(0, st.st_blocks);
    Handle h;
    std::string p = mnt + "/second";
    ASSERT_EQ(0, dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len));
    dm_region_t regions[4];
    unsigned n = 0;
    ASSERT_EQ(0, dm_get_region(maker, h.p, h.len, DM_NO_TOKEN, 4, regions, &n));
    EXPECT_EQ(1u, n);
}


// The same sessions under the broker without kernel events: a managed
// directory whose accesses the test raises itself, so it runs wherever the
// broker does.
class DaemonBroker : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        const char *files = std::getenv("VUD_DMI_DAEMON_FILES");
        ASSERT_NE(nullptr, files);
        dir = std::string(files) + "/files";
        mkdir(dir.c_str(), 0755);
        std::string store = std::string(files) + "/store";
        mkdir(store.c_str(), 0700);
        std::string sockDir = base + "/run";
        mkdir(sockDir.c_str(), 0700);
        std::string config = base + "/dmapi.conf";
        writeFile(config, "socket " + sockDir + "/broker.sock\nrrwait_ms 1000\n");
        setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
        setenv("VUD_DMAPI_BROKER",
               vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
        dm_fsid_t fsid = 0;
        ASSERT_EQ(0, dmemu_enable_fs(dir.c_str(), store.c_str(), 0, 0, &fsid)) << strerror(errno);
        brokerPid = dmemu_broker_pid();
        ASSERT_GT(brokerPid, 0);
        std::filesystem::create_directories("/etc/pelk/Tarnwell/config");
        int16_t three = 3;
        std::ofstream(INSTANCE_FILE, std::ios::binary)
            .write(reinterpret_cast<const char *>(&three), sizeof three);
        std::ofstream("/etc/pelk/Tarnwell/config/VUDNodeSet", std::ios::app); // the node set's private copy
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        std::string p = dir + "/stub";
        writeFile(p, "resident head");
        ASSERT_EQ(0, dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len))
            << strerror(errno);
    }
    void TearDown() override {
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    // A recall daemon in a child: opens its session, with progressive
    // daemon start when asked, and gives the stub its region; with take a
    // reader's access is raised once it runs, and it fetches that event and
    // is killed holding it (the access in *held).  Its exit code.
    int daemon(bool progressiveStart, bool take, dmemu_answer_t *held = nullptr) {
        std::string sidFile = base + "/sid";
        unlink(sidFile.c_str());
        vudtest::KernelChild child;
        child.startFn([&] {
            std::unique_ptr<clientOptions> opts;
            if (progressiveStart) {
                mpPoolInit();
                opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
                opts->hsmprogressivedaemonstart = 1;
                optionsP = opts.get();
            }
            dm_sessid_t sid = startRecallDaemon(dir);
            if (sid == 0)
                return 10;
            dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
            dm_boolean_t exact;
            if (dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact) != 0)
                return 11;
            char text[64];
            writeFile(sidFile, dmiSessionIDToString(sid, text));
            if (!take)
                _exit(0); // ends without closing its session
            char buf[4096];
            dm_token_t token;
            xdsm_handle_t fh;
            if (int rc = takeRead(sid, buf, sizeof buf, &token, &fh))
                return rc;
            kill(getpid(), SIGKILL);
            return 12;
        });
        if (take) {
            for (int i = 0; i < 2000 && access(sidFile.c_str(), F_OK) != 0 && !child.ended(); ++i)
                usleep(10000);
            if (dmemu_access(h.p, h.len, DM_EVENT_READ, 0, 5, 0, held) != 0 || !held->raised)
                return -2;
        }
        if (!child.waitMs(20000))
            return -1;
        return child.code();
    }
    uint64_t sidOfLastDaemon() {
        uint64_t sid = 0;
        return dmiSessionStringToID(vudtest::kernelReadFile(base + "/sid").c_str(), &sid);
    }
    std::string base, dir;
    int brokerPid = 0;
    Handle h;
};

TEST_F(DaemonBroker, SessionsOutliveTheirDaemonsAndAreTakenOverByName) {
    if (base.empty())
    {
        // The managed directory lies on the machine's disk, outside the
        // inner run's tmpfs, which gives no handles.
        std::string files = makeTempDir("dmidfiles");
        ASSERT_FALSE(files.empty());
        setenv("VUD_DMI_DAEMON_FILES", files.c_str(), 1);
        runInner("DaemonBroker.SessionsOutliveTheirDaemonsAndAreTakenOverByName");
        unsetenv("VUD_DMI_DAEMON_FILES");
        std::string cmd = "rm -rf '" + files + "'";
        EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
        return;
    }
    // The first daemon opens "rec3" and ends without closing it.
    ASSERT_EQ(0, daemon(false, false));
    uint64_t first = sidOfLastDaemon();
    ASSERT_NE(0u, first);
    uint64_t found = 0;
    ASSERT_EQ(0, dmiGetSidByName("rec3", found, 0));
    EXPECT_EQ(first, found) << "the session outlives its creator";
    // A reader's event waits in the orphan.
    dmemu_answer_t queued;
    ASSERT_EQ(0, dmemu_access(h.p, h.len, DM_EVENT_READ, 0, 5, 0, &queued));
    ASSERT_TRUE(queued.raised);

    // The second daemon takes "rec3" over: the queued READ is aborted, the
    // orphan destroyed.  It then takes a new reader's event and is killed.
    dmemu_answer_t held;
    EXPECT_EQ(100 + SIGKILL, daemon(false, true, &held));
    uint64_t second = sidOfLastDaemon();
    ASSERT_EQ(0, dmemu_answer_of(queued.id, 1, &queued));
    EXPECT_TRUE(queued.answered);
    EXPECT_EQ(DM_RESP_ABORT, queued.response);
    EXPECT_EQ(EACCES, queued.reterror);
    char info[256];
    size_t rlen;
    EXPECT_EQ(-1, dm_query_session(first, sizeof info, info, &rlen)) << "the orphan is gone";
    ASSERT_EQ(0, dmiGetSidByName("rec3", found, 0));
    EXPECT_EQ(second, found);
    usleep(300000);
    ASSERT_EQ(0, dmemu_answer_of(held.id, 0, &held));
    EXPECT_FALSE(held.answered) << "the reader waits for the dead daemon's successor";

    // With progressive start the successor aborts the held READ and keeps
    // the session it took over.
    EXPECT_EQ(0, daemon(true, false));
    uint64_t third = sidOfLastDaemon();
    ASSERT_EQ(0, dmemu_answer_of(held.id, 1, &held));
    EXPECT_TRUE(held.answered);
    EXPECT_EQ(DM_RESP_ABORT, held.response);
    EXPECT_EQ(EACCES, held.reterror);
    ASSERT_EQ(0, dmiGetSidByName("rec3", found, 0));
    EXPECT_EQ(third, found);
    unsigned sessions = 0;
    dm_sessid_t ids[8];
    ASSERT_EQ(0, dm_getall_sessions(8, ids, &sessions));
    EXPECT_EQ(1u, sessions) << "one session: the reused one";
    // A new access raises its event in the reused session.
    dmemu_answer_t again;
    ASSERT_EQ(0, dmemu_access(h.p, h.len, DM_EVENT_READ, 0, 5, 0, &again));
    EXPECT_TRUE(again.raised);
    char buf[1024];
    ASSERT_EQ(0, dm_get_events(third, 1, 0, sizeof buf, buf, &rlen));
    dm_token_t t = reinterpret_cast<dm_eventmsg_t *>(buf)->ev_token;
    ASSERT_EQ(0, dm_respond_event(third, t, DM_RESP_CONTINUE, 0, 0, nullptr));
}

} // namespace
