// The mount helper on the real kernel, in a private mount namespace: a
// managed file system mounted through it is marked before any process can
// open a file on it; one mounted plainly while no group marked it, with a
// file opened meanwhile, is reported and gets no new stubs while that file
// stays open.
#include "emulation/dmapi/tests/dmapi_fixture.h"
#include "testing/kernel_rerun.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>

using namespace dmtest;

namespace {

const char kInner[] = "VUD_DMAPI_MOUNT_HELPER_INNER";

#ifndef FAN_MNT_ATTACH
#define FAN_MNT_ATTACH 0x01000000
#endif
#ifndef FAN_REPORT_MNT
#define FAN_REPORT_MNT 0x00004000
#endif
#ifndef FAN_MARK_MNTNS
#define FAN_MARK_MNTNS 0x00000110
#endif

using Proc = vudtest::KernelChild;

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('A' + (i * 5 + i / 4096) % 26);
    return s;
}

// The inner run: a broker whose only managed path, base/late, is not
// mounted at its start; the ext4 image for it.
class MountHelper : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        late = base + "/late";
        img = base + "/late.img";
        mkdir(late.c_str(), 0755);
        mkdir((base + "/run").c_str(), 0700);
        std::string cmd = "truncate -s 32M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                          "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            skip("no ext4 image can be made here");
        config = base + "/dmapi.conf";
        // openrecall=no: an open for reading raises nothing, its reads do.
        writeFile(config, "socket " + base + "/run/broker.sock\nmanaged " + late + " store=" + late +
                              "/.vuddmapi openrecall=no\n");
        setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
        setenv("VUD_DMAPI_BROKER", vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
        startBroker();
    }
    void TearDown() override {
        if (base.empty())
            return;
        stopBroker();
        umount2(late.c_str(), MNT_DETACH);
    }
    bool inner() const { return !base.empty(); }
    void runInner(const char *test) { vudtest::runKernelInner(kInner, makeTempDir("mhelper"), test); }
    [[noreturn]] void skip(const std::string &why) {
        std::printf("SKIP: %s\n", why.c_str());
        std::fflush(stdout);
        _exit(125);
    }
    void startBroker() {
        brokerPid = dmemu_broker_pid();
        ASSERT_GT(brokerPid, 0);
        std::printf("broker pid %d\n", brokerPid);
        std::fflush(stdout);
    }
    void stopBroker() {
        if (brokerPid <= 0)
            return;
        dmemu_stop_broker();
        for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
            usleep(10000);
        brokerPid = 0;
    }
    // Waits (3 s at most) until the broker manages late and has it marked
    // for new stubs: 1; 0 when it manages it without; -1 when not at all.
    int managedLate() {
        std::string key = "\"mount\":\"" + late + "\",\"kernel\":";
        int seen = -1;
        for (int i = 0; i < 300 && seen < 1; i++) {
            std::string d = dmemu_dump();
            size_t at = d.find(key);
            if (at != std::string::npos)
                seen = d.compare(at + key.size(), 4, "true") == 0 ? 1 : 0;
            if (seen < 1)
                usleep(10000);
        }
        return seen;
    }
    int helper(const std::string &target, const std::string &options = "noatime") {
        Proc h;
        h.start({vudtest::buildPath("/emulation/dmapi/mount_helper/mount.vudmanaged"), img, target,
                 "-o", options + ",x-vud.config=" + config, "-t", "vudmanaged.ext4"});
        if (!h.waitMs(20000))
            return -1;
        helperText = h.text;
        return h.code();
    }
    // The per-mount options of the mount at dir, from mountinfo, with a
    // comma before and after each ("," when nothing is mounted there).
    std::string mountOptions(const std::string &dir) {
        std::ifstream in("/proc/self/mountinfo");
        std::string line, found = ",";
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string id, parent, dev, root, point, options;
            f >> id >> parent >> dev >> root >> point >> options;
            if (point == dir)
                found = "," + options + ","; // the last one is on top
        }
        return found;
    }
    void holdRead(dm_sessid_t sid) {
        ASSERT_EQ(dm_path_to_fshandle(const_cast<char *>(late.c_str()), &fs.p, &fs.len), 0);
        dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) |
                            DMEV_BIT(DM_EVENT_TRUNCATE);
        ASSERT_EQ(dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    }

    std::string base, late, img, config, helperText;
    int brokerPid = 0;
    Handle fs;
};

// Serves one READ: the data written back invisibly, regions cleared,
// continue.  0 or a code.
int serveRead(dm_sessid_t sid, const std::string &data) {
    char buf[4096];
    size_t rlen = 0;
    if (dm_get_events(sid, 1, DM_EV_WAIT, sizeof buf, buf, &rlen) != 0)
        return 20;
    const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
    if (m->ev_type != DM_EVENT_READ)
        return 21;
    const dm_data_event_t *d = dataOf(m);
    void *h = DM_GET_VALUE(d, de_handle, void *);
    size_t hl = DM_GET_LEN(d, de_handle);
    if (dm_write_invis(sid, h, hl, m->ev_token, 0, 0, data.size(), const_cast<char *>(data.data())) !=
        static_cast<dm_ssize_t>(data.size()))
        return 22;
    dm_region_t none;
    dm_boolean_t exact;
    if (dm_set_region(sid, h, hl, m->ev_token, 0, &none, &exact) != 0)
        return 23;
    return dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr) == 0 ? 0 : 24;
}

TEST_F(MountHelper, AFileSystemMountedThroughTheHelperIsMarkedBeforeItsFirstOpen) {
    if (!inner())
        return runInner("MountHelper.AFileSystemMountedThroughTheHelperIsMarkedBeforeItsFirstOpen");
    // A stub on the image, made while it was mounted and managed; then the
    // broker stops and the file system goes.
    std::string mount = "mount -o loop '" + img + "' '" + late + "'";
    ASSERT_EQ(std::system(mount.c_str()), 0);
    int k = managedLate();
    if (k != 1)
        skip("no pre-content events or mount notifications for ext4 here");
    dm_sessid_t sid;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec1"), &sid), 0);
    std::string data = pattern(30000);
    std::string stub = late + "/stub";
    writeFile(stub, data);
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(stub.c_str()), &h.p, &h.len), 0);
    dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    ASSERT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0);
    ASSERT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0), 0);
    stopBroker();
    ASSERT_EQ(umount2(late.c_str(), 0), 0) << strerror(errno);
    startBroker();

    // A reader that opens the stub the moment a mount appears, and reads
    // once told to.
    int ready[2], opened[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(go), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Proc reader; // its output comes through out
    reader.out = out[0];
    reader.pid = fork();
    if (reader.pid == 0) {
        close(out[0]);
        int g = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_MNT | FAN_CLOEXEC, 0);
        if (g < 0 || fanotify_mark(g, FAN_MARK_ADD | FAN_MARK_MNTNS, FAN_MNT_ATTACH, AT_FDCWD,
                                   "/proc/self/ns/mnt") != 0)
            _exit(30);
        if (write(ready[1], "r", 1) != 1)
            _exit(31);
        int fd = -1;
        for (int i = 0; i < 1000 && fd < 0; i++) {
            char ev[4096];
            if (read(g, ev, sizeof ev) <= 0)
                _exit(32);
            fd = open(stub.c_str(), O_RDONLY); // another mount first: the next one
        }
        if (fd < 0 || write(opened[1], "o", 1) != 1)
            _exit(33);
        char c;
        if (read(go[0], &c, 1) != 1)
            _exit(34);
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        if (n < 0)
            _exit(35);
        _exit(write(out[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 36);
    }
    close(out[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    ASSERT_EQ(helper(late), 0) << helperText;
    ASSERT_EQ(read(opened[0], &c, 1), 1) << "the reader opened the stub at the attach";
    EXPECT_EQ(managedLate(), 1) << "managed and marked";
    // Only now does a session take the events: the reader's descriptor,
    // opened at the attach, raises them.
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec2"), &sid), 0);
    holdRead(sid);
    Proc handler;
    handler.startFn([&] { return serveRead(sid, data); });
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_TRUE(handler.waitMs(20000));
    EXPECT_EQ(handler.code(), 0) << "the read raised READ";
    ASSERT_TRUE(reader.waitMs(20000));
    EXPECT_EQ(reader.code(), 0);
    EXPECT_TRUE(reader.text == data) << "read " << reader.text.size() << " bytes, zeros: "
                                     << (reader.text.find('\0') != std::string::npos);
}

TEST_F(MountHelper, AManagedFileSystemMountedUnmarkedWithAFileOpenGetsNoNewStubs) {
    if (!inner())
        return runInner("MountHelper.AManagedFileSystemMountedUnmarkedWithAFileOpenGetsNoNewStubs");
    // Paths the configuration does not manage are not mounted at all.
    EXPECT_EQ(helper(base + "/run"), 32) << helperText;
    EXPECT_NE(helperText.find("not a managed file system"), std::string::npos) << helperText;
    // While no group marks it (the broker is stopped), the file system is
    // mounted plainly and a file on it opened.
    ASSERT_EQ(kill(brokerPid, SIGSTOP), 0);
    std::string mount = "mount -o loop '" + img + "' '" + late + "'";
    int rc = std::system(mount.c_str());
    std::string file = late + "/early";
    writeFile(file, pattern(9000));
    int early = open(file.c_str(), O_RDONLY);
    ASSERT_EQ(kill(brokerPid, SIGCONT), 0);
    ASSERT_EQ(rc, 0);
    ASSERT_GE(early, 0);
    int k = managedLate();
    if (k < 0)
        skip("no mount notifications here");
    EXPECT_EQ(k, 0) << "reported: a file was opened before the mark";
    dm_sessid_t sid;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec1"), &sid), 0);
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(file.c_str()), &h.p, &h.len), 0);
    dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    EXPECT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(readFile(file) == pattern(9000)) << "nothing punched";
    // Once that file is closed, the file system gets stubs again.
    close(early);
    bool again = false;
    for (int i = 0; i < 10 && !again; i++)
        again = managedLate() == 1;
    ASSERT_TRUE(again) << "still refused after the early file was closed";
    EXPECT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0) << strerror(errno);
}

// FAN_PRE_ACCESS, which older kernel headers lack.
constexpr unsigned kPreAccess = 0x00100000;

// The inode marks of the broker's fanotify groups that ignore any of bits
// (all: anything), as "sdev:ino" of its fdinfo (both hexadecimal).
std::vector<std::string> ignoredInodes(int pid, unsigned bits = ~0u) {
    std::vector<std::string> found;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        char link[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        if (std::strcmp(link, "anon_inode:[fanotify]") != 0)
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        std::string line;
        while (std::getline(info, line)) {
            unsigned long ino = 0;
            unsigned sdev = 0, mflags = 0, mask = 0, ignored = 0;
            if (std::sscanf(line.c_str(), "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x",
                            &ino, &sdev, &mflags, &mask, &ignored) == 5 &&
                (ignored & bits) != 0) {
                char key[64];
                std::snprintf(key, sizeof key, "%x:%lx", sdev, ino);
                found.push_back(key);
            }
        }
    }
    closedir(d);
    return found;
}

// Through the helper the file system is marked before the broker opens its
// store there, so the store's writes raise the broker's own events: its
// log and database get the ignore mark of a file without regions, and its
// next writes wait for no answer of the reader.  A stub keeps its events.
TEST_F(MountHelper, TheBrokersOwnStoreOpenedAfterTheMarkIsIgnoredAndAStubIsNot) {
    if (!inner())
        return runInner("MountHelper.TheBrokersOwnStoreOpenedAfterTheMarkIsIgnoredAndAStubIsNot");
    ASSERT_EQ(helper(late), 0) << helperText;
    if (managedLate() != 1)
        skip("no pre-content events or mount notifications for ext4 here");
    dm_sessid_t sid;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("own"), &sid), 0);
    std::string stub = late + "/stub";
    writeFile(stub, pattern(20000));
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(stub.c_str()), &h.p, &h.len), 0);
    dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    // Commits of the store (each region set is one, synced): its log is
    // written several times.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0) << strerror(errno);
    }
    ASSERT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0), 0) << strerror(errno);
    ASSERT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0) << strerror(errno);
    // fdinfo shows the kernel's device number (major above bit 20).
    auto keyOf = [](const std::string &path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return std::string("none");
        char k[64];
        std::snprintf(k, sizeof k, "%x:%lx",
                      static_cast<unsigned>((major(st.st_dev) << 20) | minor(st.st_dev)),
                      static_cast<unsigned long>(st.st_ino));
        return std::string(k);
    };
    std::string stubKey = keyOf(stub);
    std::vector<std::string> storeFiles;
    std::string storeDir = late + "/.vuddmapi";
    DIR *d = opendir(storeDir.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "-wal") == 0)
            storeFiles.push_back(storeDir + "/" + name);
    }
    closedir(d);
    ASSERT_EQ(storeFiles.size(), 1u) << "the store's log";
    std::string walKey = keyOf(storeFiles[0]);
    // The pre-content group's marks (its open and access events).
    std::vector<std::string> ignored = ignoredInodes(brokerPid, FAN_OPEN_PERM | kPreAccess);
    auto has = [&](const std::string &k) {
        return std::find(ignored.begin(), ignored.end(), k) != ignored.end();
    };
    EXPECT_TRUE(has(walKey)) << "the store's log " << walKey << " raises the broker's own events";
    EXPECT_FALSE(has(stubKey)) << "the stub's accesses would go unseen";
    // The notification group's: the store's writes notify nothing (each
    // woke its reader for a write of the broker's own), a stub's do (the
    // late-write backstop).
    std::vector<std::string> quietWrites = ignoredInodes(brokerPid, FAN_MODIFY);
    auto writesIgnored = [&](const std::string &k) {
        return std::find(quietWrites.begin(), quietWrites.end(), k) != quietWrites.end();
    };
    EXPECT_TRUE(writesIgnored(walKey)) << "the store's log " << walKey << " notifies its writes";
    EXPECT_TRUE(writesIgnored(keyOf(storeFiles[0].substr(0, storeFiles[0].size() - 4))))
        << "the store's database notifies its writes";
    EXPECT_FALSE(writesIgnored(stubKey)) << "a late write of the stub would go unseen";
    // And the stub still raises its READ.
    holdRead(sid);
    Proc handler;
    handler.startFn([&] { return serveRead(sid, pattern(20000)); });
    EXPECT_TRUE(readFile(stub) == pattern(20000)) << "the stub read back";
    ASSERT_TRUE(handler.waitMs(20000));
    EXPECT_EQ(handler.code(), 0) << "the read raised READ";
}

// A resident file read by another process carries the broker's ignore
// mark; an invisible read of it goes through an event-free descriptor that
// the broker takes from a notification group of its own (the mark kept its
// first open from raising an event), so the mark stays: the file's other
// readers still raise nothing.  The bytes are the file's.  Regions set on
// the file take the mark off as ever, so its accesses are seen.
TEST_F(MountHelper, AnInvisibleReadOfAnIgnoredFileKeepsItsMarkUntilItsRegions) {
    if (!inner())
        return runInner("MountHelper.AnInvisibleReadOfAnIgnoredFileKeepsItsMarkUntilItsRegions");
    ASSERT_EQ(helper(late), 0) << helperText;
    if (managedLate() != 1)
        skip("no pre-content events or mount notifications for ext4 here");
    dm_sessid_t sid;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("unmark"), &sid), 0);
    std::string file = late + "/resident";
    writeFile(file, pattern(12000));
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(readFile(file) == pattern(12000));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    char key[64];
    std::snprintf(key, sizeof key, "%x:%lx",
                  static_cast<unsigned>((major(st.st_dev) << 20) | minor(st.st_dev)),
                  static_cast<unsigned long>(st.st_ino));
    auto marked = [&] {
        std::vector<std::string> ignored = ignoredInodes(brokerPid);
        return std::find(ignored.begin(), ignored.end(), std::string(key)) != ignored.end();
    };
    ASSERT_TRUE(marked()) << "a resident file read by another process gets the ignore mark";
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(file.c_str()), &h.p, &h.len), 0);
    std::string back(12000, 'x');
    ASSERT_EQ(dm_read_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, back.size(), back.data()),
              static_cast<int>(back.size()))
        << strerror(errno);
    EXPECT_TRUE(back == pattern(12000));
    EXPECT_TRUE(marked()) << "the invisible read's open took the ignore mark off";
    dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    ASSERT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0) << strerror(errno);
    EXPECT_FALSE(marked()) << "a file with regions kept its ignore mark";
    // The descriptor the read went through raises nothing with regions set.
    std::fill(back.begin(), back.end(), 'x');
    ASSERT_EQ(dm_read_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, back.size(), back.data()),
              static_cast<int>(back.size()))
        << strerror(errno);
    EXPECT_TRUE(back == pattern(12000));
}

// The options of mount(8) itself, as an fstab line or a remount hands them
// to the helper, are taken as mount(8) takes them and never reach the file
// system (which would refuse them).
TEST_F(MountHelper, TheOptionsOfMountItselfAreTakenAsMountTakesThem) {
    if (!inner())
        return runInner("MountHelper.TheOptionsOfMountItselfAreTakenAsMountTakesThem");
    // The broker keeps its store open for writing: kept off the file
    // system here, so that it can be remounted read-only.
    stopBroker();
    mkdir((base + "/store").c_str(), 0700);
    writeFile(config, "socket " + base + "/run/broker.sock\nmanaged " + late + " store=" + base +
                          "/store openrecall=no\n");
    startBroker();
    struct Case {
        const char *options;
        std::vector<std::string> shown, notShown; // in the mount's options
    } cases[] = {
        {"atime,diratime,norelatime,nostrictatime,iversion,noiversion,owner,group",
         {"rw", "relatime"},
         {"noatime", "nodiratime"}},
        {"noatime,atime", {"relatime"}, {"noatime"}},
        {"strictatime,nostrictatime", {"relatime"}, {}},
        {"noatime,relatime", {"relatime"}, {"noatime"}},
        {"nodiratime,diratime", {}, {"nodiratime"}},
        {"nosymfollow,nosuid", {"nosymfollow", "nosuid"}, {}},
    };
    bool checkedMark = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(helper(late, c.options), 0) << helperText;
        std::string shown = mountOptions(late);
        for (const std::string &o : c.shown)
            EXPECT_NE(shown.find("," + o + ","), std::string::npos) << o << " in " << shown;
        for (const std::string &o : c.notShown)
            EXPECT_EQ(shown.find("," + o + ","), std::string::npos) << o << " in " << shown;
        if (!checkedMark) {
            if (managedLate() != 1)
                skip("no pre-content events or mount notifications for ext4 here");
            checkedMark = true;
        }
        // mount -o remount,ro and back, as mount(8) calls the helper.
        ASSERT_EQ(helper(late, std::string("remount,ro,") + c.options), 0) << helperText;
        EXPECT_EQ(0u, mountOptions(late).find(",ro,")) << mountOptions(late);
        EXPECT_EQ(-1, open((late + "/new").c_str(), O_CREAT | O_WRONLY, 0644));
        EXPECT_EQ(EROFS, errno);
        ASSERT_EQ(helper(late, std::string("remount,rw,") + c.options), 0) << helperText;
        EXPECT_EQ(0u, mountOptions(late).find(",rw,")) << mountOptions(late);
        for (const std::string &o : c.shown)
            EXPECT_NE(mountOptions(late).find("," + o + ","), std::string::npos)
                << o << " after the remount";
        EXPECT_EQ(managedLate(), 1) << "still managed after the remounts";
        stopBroker(); // it has the file system open
        ASSERT_EQ(umount2(late.c_str(), 0), 0) << strerror(errno);
        startBroker();
    }
    // A remount of a directory with nothing mounted fails as mount(8)'s.
    EXPECT_EQ(helper(late, "remount,ro"), 32) << helperText;
}

} // namespace
