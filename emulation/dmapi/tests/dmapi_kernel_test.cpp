// Real accesses on a loop-mounted ext4 in a private mount namespace: an
// ordinary cat of a stub blocks until a handler answers its READ event,
// writes raise WRITE and truncates TRUNCATE, a killed handler is replaced,
// and the broker's orderly stop denies what waits.
#include "testing/build_paths.h"
#include "emulation/dmapi/tests/dmapi_fixture.h"
#include "testing/kernel_rerun.h"

#include <chrono>
#include <dirent.h>
#include <set>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <sys/wait.h>

using namespace dmtest;

namespace {

const char kInner[] = "VUD_DMAPI_KERNEL_INNER";

// Runs this test again inside testing/isolate (a private mount namespace,
// a tmpfs over its base directory), showing the inner run's output on failure.
void runInner(const char *test) { vudtest::runKernelInner(kInner, makeTempDir("kernel"), test); }

using Proc = vudtest::KernelChild;

// Fills the file system of path with the file path.
void fillUp(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    struct statvfs sv;
    ASSERT_EQ(fstatvfs(fd, &sv), 0);
    off_t left = static_cast<off_t>(sv.f_bavail) * static_cast<off_t>(sv.f_frsize);
    while (left > 0 && fallocate(fd, 0, 0, left) != 0)
        left -= 1 << 20;
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
}

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('A' + (i * 7 + i / 4096) % 26);
    return s;
}

// The fixture of the inner run: the ext4 image mounted, the broker told to
// manage it, a recall session holding the data events.
class Kernel : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return; // the outer run
        base = b;
        mnt = base + "/mnt";
        std::string img = base + "/ext4.img";
        mkdir(mnt.c_str(), 0755);
        std::string cmd = "truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                          "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + mnt + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::printf("SKIP: no loop-mounted ext4 here\n");
            std::fflush(stdout);
            _exit(125);
        }
        sockDir = base + "/run";
        mkdir(sockDir.c_str(), 0700);
        // A tmpfs beside it, which gives no pre-content events.
        tmpfs = base + "/tmpfs";
        mkdir(tmpfs.c_str(), 0755);
        std::string tcmd = "mount -t tmpfs vudtmp '" + tmpfs + "'";
        if (std::system(tcmd.c_str()) != 0)
            tmpfs.clear();
        std::string config = base + "/dmapi.conf";
        writeFile(config, "socket " + sockDir + "/broker.sock\nmanaged " + mnt + " store=" + mnt +
                              "/.vuddmapi  # the test's ext4\n" +
                              (tmpfs.empty() ? "" : "managed " + tmpfs + "\n") +
                              "managed " + base + "/late\n");
        mkdir((base + "/late").c_str(), 0755);
        setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
        setenv("VUD_DMAPI_BROKER", vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
        brokerPid = dmemu_broker_pid();
        ASSERT_GT(brokerPid, 0);
        std::printf("broker pid %d\n", brokerPid);
        std::fflush(stdout);
        std::string dump = dmemu_dump();
        if (dump.find("\"kernel\":true") == std::string::npos) {
            dmemu_stop_broker();
            std::printf("SKIP: the kernel gives no pre-content events for ext4 here\n");
            std::fflush(stdout);
            _exit(125);
        }
        ASSERT_EQ(dm_path_to_fshandle(const_cast<char *>(mnt.c_str()), &fs.p, &fs.len), 0);
        ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec1"), &sid), 0);
        dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) |
                            DMEV_BIT(DM_EVENT_TRUNCATE);
        ASSERT_EQ(dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    }
    void TearDown() override {
        if (base.empty())
            return;
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    bool inner() const { return !base.empty(); }

    // A stub: attributes written, a read/write/truncate region over the
    // whole file, its data punched.
    void makeStub(const std::string &name, const std::string &data, Handle &h) {
        std::string p = mnt + "/" + name;
        writeFile(p, data);
        ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0);
        dm_attrname_t obj = attrName("KIVObj");
        std::string rec(124, 'o');
        ASSERT_EQ(dm_set_dmattr(sid, h.p, h.len, DM_NO_TOKEN, &obj, 0, rec.size(), rec.data()), 0);
        dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
        dm_boolean_t exact;
        ASSERT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0);
        dm_off_t roff;
        dm_size_t rlen;
        ASSERT_EQ(dm_probe_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0, &roff, &rlen), 0);
        ASSERT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, roff, rlen), 0);
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        ASSERT_EQ(st.st_blocks, 0) << "the data is punched";
        ASSERT_EQ(st.st_size, static_cast<off_t>(data.size()));
    }

    std::string base, mnt, sockDir, tmpfs;
    int brokerPid = 0;
    Handle fs;
    dm_sessid_t sid = 0;
};

// The end of a recall: the data written back invisibly, the regions
// cleared, continue.  0 or a code saying which step failed.
int finishRecall(dm_sessid_t sid, void *h, size_t hl, dm_token_t tok, const std::string &data) {
    if (dm_write_invis(sid, h, hl, tok, 0, 0, data.size(), const_cast<char *>(data.data())) !=
        static_cast<dm_ssize_t>(data.size()))
        return 23;
    dm_region_t none;
    dm_boolean_t exact;
    if (dm_set_region(sid, h, hl, tok, 0, &none, &exact) != 0)
        return 24;
    return dm_respond_event(sid, tok, DM_RESP_CONTINUE, 0, 0, nullptr) == 0 ? 0 : 25;
}

// The handler's side of a recall: the next event (waiting for it), checked
// as a READ of the stub, the data written back invisibly, the regions
// cleared, and continue.  0 or a code saying what went wrong.
int recallOne(dm_sessid_t sid, const std::string &data, dm_token_t *tokOut = nullptr,
              bool answer = true) {
    char buf[4096];
    size_t rlen = 0;
    if (dm_get_events(sid, 1, DM_EV_WAIT, sizeof buf, buf, &rlen) != 0)
        return 20;
    const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
    if (m->ev_type != DM_EVENT_READ)
        return 21;
    const dm_data_event_t *d = dataOf(m);
    if (d->de_offset != 0 || d->de_length == 0 || d->de_length > 1u << 20)
        return 22;
    void *h = DM_GET_VALUE(d, de_handle, void *);
    size_t hl = DM_GET_LEN(d, de_handle);
    if (tokOut)
        *tokOut = m->ev_token;
    if (!answer)
        return 0;
    return finishRecall(sid, h, hl, m->ev_token, data);
}

TEST_F(Kernel, CatOfAStubBlocksUntilTheHandlerRecalls) {
    if (!inner())
        return runInner("Kernel.CatOfAStubBlocksUntilTheHandlerRecalls");
    std::string data = pattern(10000);
    Handle h;
    makeStub("stub", data, h);
    std::string p = mnt + "/stub";
    struct stat before;
    ASSERT_EQ(stat(p.c_str(), &before), 0);

    Proc cat;
    cat.start({"cat", p});
    EXPECT_FALSE(cat.waitMs(300)) << "cat must wait for the recall: " << cat.text;
    EXPECT_EQ(cat.text, "");
    Proc handler;
    handler.startFn([&] { return recallOne(sid, data); });
    ASSERT_TRUE(handler.waitMs(10000));
    EXPECT_EQ(handler.code(), 0);
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_EQ(cat.code(), 0);
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size() << " bytes";
    struct stat after;
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the recall kept mtime";

    // The attribute is on the store, not the file: no ctime change, no xattr.
    Proc getfattr;
    getfattr.start({"getfattr", "-d", "-m-", p});
    ASSERT_TRUE(getfattr.waitMs(5000));
    EXPECT_EQ(getfattr.text, "");
    // dm_get_fileattr agrees with stat.
    dm_stat_t d;
    ASSERT_EQ(dm_get_fileattr(sid, h.p, h.len, DM_NO_TOKEN, DM_AT_STAT, &d), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(byValue(d.dt_size), st.st_size);
    EXPECT_EQ(byValue(d.dt_mode), st.st_mode);
    EXPECT_EQ(byValue(d.dt_uid), st.st_uid);
    EXPECT_EQ(byValue(d.dt_mtime), st.st_mtime);
    EXPECT_EQ(byValue(d.dt_ctime), st.st_ctime);
    EXPECT_EQ(d.dt_blocks * d.dt_blksize, static_cast<uint64_t>(st.st_blocks) * 512);
}

// Invisible I/O goes through a descriptor the broker hands over once per
// file: it raises no event even while a session holds READ and WRITE over a
// region, and every call is still checked by the broker.
TEST_F(Kernel, InvisibleDataRaisesNoEventsAndEveryCallIsChecked) {
    if (!inner())
        return runInner("Kernel.InvisibleDataRaisesNoEventsAndEveryCallIsChecked");
    std::string data = pattern(3 << 20);
    Handle h;
    makeStub("stub", data, h);
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE);
    ASSERT_EQ(dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    std::string p = mnt + "/stub";
    Proc io; // in a child, so that an event raised by the I/O fails the test instead of hanging it
    io.startFn([&] {
        if (dm_write_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, 0, data.size(),
                           const_cast<char *>(data.data())) != static_cast<dm_ssize_t>(data.size()))
            return 1;
        std::string back(data.size() + 100, 'x');
        if (dm_read_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, back.size(), back.data()) !=
                static_cast<dm_ssize_t>(data.size()) ||
            back.compare(0, data.size(), data) != 0)
            return 2;
        char buf[4096];
        size_t rlen = 0;
        if (dm_get_events(sid, 1, 0, sizeof buf, buf, &rlen) == 0 || errno != EAGAIN)
            return 3; // an event was raised
        // A descriptor is at hand now, and still a token the broker does not
        // know, or another session's, is refused.
        dm_token_t bogus = {12345, 0};
        if (dm_read_invis(sid, h.p, h.len, bogus, 0, 10, buf) != -1 || errno != EINVAL)
            return 4;
        if (dm_write_invis(sid + 1000, h.p, h.len, DM_NO_TOKEN, 0, 0, 10, buf) != -1 || errno != EINVAL)
            return 5;
        // A removed file is not served from a kept descriptor.
        if (unlink(p.c_str()) != 0)
            return 6;
        if (dm_read_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, 10, buf) != -1 || errno != EBADF)
            return 7;
        return 0;
    });
    ASSERT_TRUE(io.waitMs(20000)) << "invisible I/O waited on an event";
    EXPECT_EQ(io.code(), 0) << io.text;
}

TEST_F(Kernel, AbortGivesTheReaderTheMappedErrno) {
    if (!inner())
        return runInner("Kernel.AbortGivesTheReaderTheMappedErrno");
    Handle h;
    makeStub("stub", pattern(5000), h);
    Proc cat;
    cat.start({"cat", mnt + "/stub"});
    Proc handler;
    handler.startFn([&] {
        dm_token_t t;
        if (int rc = recallOne(sid, "", &t, false))
            return rc;
        return dm_respond_event(sid, t, DM_RESP_ABORT, EACCES, 0, nullptr) == 0 ? 0 : 30;
    });
    ASSERT_TRUE(handler.waitMs(10000));
    EXPECT_EQ(handler.code(), 0);
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_NE(cat.code(), 0);
    EXPECT_NE(cat.text.find("Operation not permitted"), std::string::npos) << cat.text;
}

TEST_F(Kernel, WritesAndTruncatesRaiseTheirOwnEventsNeverRead) {
    if (!inner())
        return runInner("Kernel.WritesAndTruncatesRaiseTheirOwnEventsNeverRead");
    std::string data = pattern(20000);
    struct Case {
        const char *what;
        std::function<int(const std::string &)> access;
        dm_eventtype_t event;
        dm_off_t offset;
        dm_size_t length; // 0: any non-zero length
    } cases[] = {
        {"open with O_TRUNC",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_WRONLY | O_TRUNC);
             return fd < 0 ? errno : (close(fd), 0);
         },
         DM_EVENT_TRUNCATE, 0, 0},
        {"write",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_WRONLY);
             if (fd < 0)
                 return errno;
             int rc = pwrite(fd, "hello", 5, 100) == 5 ? 0 : errno;
             close(fd);
             return rc;
         },
         DM_EVENT_WRITE, 0, 4096},
        {"truncate", [](const std::string &p) { return truncate(p.c_str(), 30000) == 0 ? 0 : errno; },
         DM_EVENT_TRUNCATE, 30000, 0},
        {"ftruncate",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_RDWR);
             if (fd < 0)
                 return errno;
             int rc = ftruncate(fd, 7000) == 0 ? 0 : errno;
             close(fd);
             return rc;
         },
         DM_EVENT_TRUNCATE, 7000, 0},
    };
    int i = 0;
    for (const Case &c : cases) {
        Handle h;
        std::string name = "stub" + std::to_string(i++);
        makeStub(name, data, h);
        std::string p = mnt + "/" + name;
        Proc who;
        who.startFn([&] { return c.access(p); });
        char buf[4096];
        size_t rlen = 0;
        ASSERT_EQ(dm_get_events(sid, 1, DM_EV_WAIT, sizeof buf, buf, &rlen), 0) << c.what;
        const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
        EXPECT_EQ(m->ev_type, static_cast<unsigned>(c.event)) << c.what;
        const dm_data_event_t *d = dataOf(m);
        EXPECT_EQ(byValue(d->de_offset), c.offset) << c.what;
        if (c.event == DM_EVENT_TRUNCATE)
            EXPECT_EQ(byValue(d->de_length), 0u) << c.what;
        else
            EXPECT_EQ(byValue(d->de_length), c.length) << c.what;
        EXPECT_EQ(std::memcmp(DM_GET_VALUE(d, de_handle, void *), h.p, 32), 0) << c.what;
        EXPECT_FALSE(who.waitMs(100)) << c.what << " must wait for the answer";
        // Made resident: the access goes on.
        dm_region_t none;
        dm_boolean_t exact;
        ASSERT_EQ(dm_set_region(sid, h.p, h.len, m->ev_token, 0, &none, &exact), 0);
        ASSERT_EQ(dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        ASSERT_TRUE(who.waitMs(10000)) << c.what;
        EXPECT_EQ(who.code(), 0) << c.what;
        EXPECT_EQ(dm_get_events(sid, 0, 0, sizeof buf, buf, &rlen), -1) << c.what << ": one event";
    }
}

TEST_F(Kernel, KilledHandlerIsReplacedAndTheReaderCompletes) {
    if (!inner())
        return runInner("Kernel.KilledHandlerIsReplacedAndTheReaderCompletes");
    std::string data = pattern(12345);
    Handle h;
    makeStub("stub", data, h);
    Proc cat;
    cat.start({"cat", mnt + "/stub"});
    // The first handler takes the event and dies with it.
    Proc first;
    first.startFn([&] {
        dm_token_t t;
        if (int rc = recallOne(sid, data, &t, false))
            return rc;
        kill(getpid(), SIGKILL);
        return 0;
    });
    ASSERT_TRUE(first.waitMs(10000));
    EXPECT_EQ(first.code(), 100 + SIGKILL);
    EXPECT_FALSE(cat.waitMs(500)) << "cat stays blocked: " << cat.text;
    // A successor assumes the session by its name and answers what waits.
    Proc second;
    second.startFn([&] {
        dm_sessid_t old = findSession("rec1");
        unsigned n;
        dm_sessid_t s;
        if (old == 0 || dm_create_session(old, const_cast<char *>("rec1"), &s) != 0)
            return 41;
        dm_token_t toks[8];
        if (dm_getall_tokens(s, 8, toks, &n) != 0 || n != 1)
            return 42;
        char buf[4096];
        size_t rlen;
        if (dm_find_eventmsg(s, toks[0], sizeof buf, buf, &rlen) != 0)
            return 43;
        const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
        if (m->ev_type != DM_EVENT_READ)
            return 44;
        const dm_data_event_t *d = dataOf(m);
        void *hp = DM_GET_VALUE(d, de_handle, void *);
        size_t hl = DM_GET_LEN(d, de_handle);
        return finishRecall(s, hp, hl, toks[0], data);
    });
    ASSERT_TRUE(second.waitMs(10000));
    EXPECT_EQ(second.code(), 0);
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_EQ(cat.code(), 0);
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size() << " bytes";
}

// Answers READ events with the data until n were answered or one is not a
// READ; 0 or a code.
int serveRecalls(dm_sessid_t sid, const std::string &data, int n) {
    for (int i = 0; i < n; i++)
        if (int rc = recallOne(sid, data))
            return rc;
    return 0;
}

TEST_F(Kernel, SparseAwareCopiesOfAStubGetItsBytes) {
    if (!inner())
        return runInner("Kernel.SparseAwareCopiesOfAStubGetItsBytes");
    // Data with a run of zeros in the middle, as a sparse original might have.
    std::string data = pattern(70000) + std::string(40000, '\0') + pattern(30000);
    std::string out = base + "/out"; // on the tmpfs: another file system
    mkdir(out.c_str(), 0755);
    struct Case {
        const char *what;
        const char *tool;
        std::string cmd; // %s: the stub, the copy lands in out/copy
    } cases[] = {
        {"cp", "cp", "cp '%s' '" + out + "/copy'"},
        {"cp --sparse=never", "cp", "cp --sparse=never '%s' '" + out + "/copy'"},
        {"cp --sparse=always", "cp", "cp --sparse=always '%s' '" + out + "/copy'"},
        {"tar --sparse", "tar",
         "cd '" + mnt + "' && tar --sparse -cf '" + out + "/t.tar' \"$(basename '%s')\" && cd '" +
             out + "' && tar -xf t.tar && mv \"$(basename '%s')\" copy"},
        {"rsync --sparse", "rsync", "rsync --sparse '%s' '" + out + "/copy'"},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string which = std::string("command -v ") + c.tool + " >/dev/null";
        if (std::system(which.c_str()) != 0) {
            std::printf("%s: not installed here, not tried\n", c.tool);
            continue;
        }
        Handle h;
        std::string name = "stub" + std::to_string(i++);
        makeStub(name, data, h);
        std::string p = mnt + "/" + name;
        std::string cmd = c.cmd;
        for (size_t at; (at = cmd.find("%s")) != std::string::npos;)
            cmd.replace(at, 2, p);
        unlink((out + "/copy").c_str());
        Proc handler;
        handler.startFn([&] { return serveRecalls(sid, data, 1); });
        Proc copy;
        copy.start({"sh", "-c", cmd});
        ASSERT_TRUE(copy.waitMs(20000)) << c.what;
        EXPECT_EQ(copy.code(), 0) << c.what << ": " << copy.text;
        ASSERT_TRUE(handler.waitMs(10000)) << c.what;
        EXPECT_EQ(handler.code(), 0) << c.what << ": the copy raised one READ";
        EXPECT_TRUE(readFile(out + "/copy") == data) << c.what << ": the copy differs";
        EXPECT_TRUE(readFile(p) == data) << c.what << ": the stub was recalled";
    }
}

TEST_F(Kernel, TmpfsIsRefusedRegionsAndHoles) {
    if (!inner())
        return runInner("Kernel.TmpfsIsRefusedRegionsAndHoles");
    if (tmpfs.empty())
        GTEST_SKIP() << "no tmpfs";
    std::string p = tmpfs + "/file";
    writeFile(p, pattern(9000));
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0);
    dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    EXPECT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(readFile(p) == pattern(9000)) << "nothing punched";
    // The ext4 beside it is managed as before.
    Handle s;
    makeStub("stub", pattern(5000), s);
}

TEST_F(Kernel, AManagedPathMountedLaterIsMarkedAndRaisesMountAndUnmount) {
    if (!inner())
        return runInner("Kernel.AManagedPathMountedLaterIsMarkedAndRaisesMountAndUnmount");
    std::string late = base + "/late", img = base + "/late.img";
    dm_eventset_t mountSet = DMEV_BIT(DM_EVENT_MOUNT);
    ASSERT_EQ(dm_set_disp(sid, DM_GLOBAL_HANP, DM_GLOBAL_HLEN, DM_NO_TOKEN, &mountSet, DM_EVENT_MAX), 0);
    // The first event of the given type within 3 s (others are answered).
    auto nextEvent = [&](int type) {
        alignas(8) char buf[8192];
        for (int i = 0; i < 300; i++) {
            size_t rlen = 0;
            if (dm_get_events(sid, 8, 0, sizeof buf, buf, &rlen) == 0)
                for (const dm_eventmsg_t *m = reinterpret_cast<dm_eventmsg_t *>(buf); m;
                     m = DM_STEP_TO_NEXT(m, const dm_eventmsg_t *)) {
                    if (m->ev_type == DM_EVENT_MOUNT)
                        dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr);
                    if (static_cast<int>(m->ev_type) == type)
                        return true;
                }
            usleep(10000);
        }
        return false;
    };
    std::string cmd = "truncate -s 32M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                      "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + late + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string want = "\"mount\":\"" + late + "\",\"kernel\":true";
    bool marked = false;
    for (int i = 0; i < 300 && !marked; i++) {
        marked = dmemu_dump().find(want) != std::string::npos;
        if (!marked)
            usleep(10000);
    }
    ASSERT_TRUE(marked) << "not managed after its mount: " << dmemu_dump().substr(0, 2000);
    EXPECT_TRUE(nextEvent(DM_EVENT_MOUNT)) << "the mount raises MOUNT";
    // A stub there is recalled like any other.
    Handle lfs;
    ASSERT_EQ(dm_path_to_fshandle(const_cast<char *>(late.c_str()), &lfs.p, &lfs.len), 0);
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) |
                        DMEV_BIT(DM_EVENT_TRUNCATE) | DMEV_BIT(DM_EVENT_UNMOUNT);
    ASSERT_EQ(dm_set_disp(sid, lfs.p, lfs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    std::string data = pattern(9000);
    std::string saved = mnt;
    mnt = late;
    Handle h;
    makeStub("stub", data, h);
    mnt = saved;
    Proc cat;
    cat.start({"cat", late + "/stub"});
    EXPECT_FALSE(cat.waitMs(300)) << "cat waits for the recall";
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 1); });
    ASSERT_TRUE(handler.waitMs(10000));
    EXPECT_EQ(handler.code(), 0);
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size();
    // Its unmount raises UNMOUNT.
    ASSERT_EQ(umount2(late.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(nextEvent(DM_EVENT_UNMOUNT)) << "the unmount raises UNMOUNT";
    dmemu_stop_broker();
    for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
        usleep(10000);
    brokerPid = 0;
}

TEST_F(Kernel, AResidentFileThatBecomesAStubRaisesEventsAgain) {
    if (!inner())
        return runInner("Kernel.AResidentFileThatBecomesAStubRaisesEventsAgain");
    // Read often while resident: the broker leaves it an ignore mark.
    std::string data = pattern(10000);
    std::string p = mnt + "/file";
    writeFile(p, data);
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(readFile(p) == data);
    // Then migrated: regions, holes; an open reader (opened while resident)
    // and a new one both get the data, never zeros.
    int early = open(p.c_str(), O_RDONLY);
    ASSERT_GE(early, 0);
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0);
    dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    ASSERT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0);
    ASSERT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0), 0);
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 1); });
    std::string got(data.size(), 'x');
    ASSERT_EQ(pread(early, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    close(early);
    ASSERT_TRUE(handler.waitMs(10000));
    EXPECT_EQ(handler.code(), 0) << "the read raised READ";
    EXPECT_TRUE(got == data) << "no zeros";
    EXPECT_TRUE(readFile(p) == data);
}

// The broker under the keeper, which keeps its fanotify group in a
// descriptor store and starts it again when it ends.
// A process that opens path for reading now and reads size bytes of it
// once told to (a byte written to the descriptor returned, -1 when it could
// not be started); its output is what it read.  Returns once it has the
// file open.
int startLateReader(Proc &reader, const std::string &path, size_t size) {
    int go[2], out[2];
    if (pipe(go) != 0)
        return -1;
    if (pipe(out) != 0) {
        close(go[0]);
        close(go[1]);
        return -1;
    }
    std::string got(size, 'x'); // made before the fork
    reader.pid = fork();
    if (reader.pid == 0) {
        close(out[0]);
        close(go[1]);
        int fd = open(path.c_str(), O_RDONLY);
        char c;
        if (fd < 0 || write(out[1], "o", 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(1);
        ssize_t n = pread(fd, got.data(), got.size(), 0);
        _exit(n == static_cast<ssize_t>(got.size()) &&
                      write(out[1], got.data(), got.size()) == static_cast<ssize_t>(got.size())
                  ? 0
                  : 2);
    }
    close(out[1]);
    close(go[0]);
    char opened = 0;
    if (reader.pid < 0 || read(out[0], &opened, 1) != 1) {
        close(out[0]);
        close(go[1]);
        return -1;
    }
    reader.out = out[0];
    return go[1];
}

class Takeover : public Kernel {
protected:
    void startKeeper(const std::vector<std::string> &extra = {}, bool stopOwn = true) {
        // The fixture's own broker goes (or steps down by itself for the
        // keeper's); the library starts none of its own.
        int own = brokerPid;
        if (brokerPid > 0 && stopOwn) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
        brokerPid = 0;
        setenv("VUD_DMAPI_BROKER", "/bin/false", 1);
        std::vector<std::string> argv = {vudtest::buildPath("/testing/fdstore_keeper/vud_fdstore_keeper"),
                                         notifySocket.empty() ? base + "/notify.sock" : notifySocket, "--",
                                         vudtest::buildPath("/emulation/dmapi/broker/vuddmapid"),
                                         "--config", base + "/dmapi.conf", "--test-hooks"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        keeper.start(argv);
        current = nextBroker(stopOwn ? 0 : own);
        ASSERT_GT(current, 0) << keeper.text;
        newSession();
    }
    // The broker that answers after old, once it does.
    int nextBroker(int old) {
        for (int i = 0; i < 1000; i++) {
            if (keeper.status >= 0 || keeper.ended())
                return -1; // no keeper, no next broker
            int pid = dmemu_broker_pid();
            if (pid > 0 && pid != old)
                return pid;
            usleep(10000);
        }
        return -1;
    }
    void newSession() {
        ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec1"), &sid), 0);
        dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) |
                            DMEV_BIT(DM_EVENT_TRUNCATE);
        ASSERT_EQ(dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    }
    // kill -9 of the broker (or an orderly stop: SIGTERM, a stopped broker
    // let go on); the keeper starts the next, whose daemons make their
    // sessions again.
    void killBroker(int sig = SIGKILL) {
        ASSERT_GT(current, 0) << "no broker to signal";
        ASSERT_EQ(kill(current, sig), 0);
        if (sig != SIGKILL)
            kill(current, SIGCONT);
        int next = nextBroker(current);
        ASSERT_GT(next, 0) << keeper.text;
        current = next;
        newSession();
    }
    void TearDown() override {
        if (keeper.pid > 0 && keeper.status < 0) {
            kill(keeper.pid, SIGTERM);
            if (!keeper.waitMs(10000))
                ADD_FAILURE() << "the keeper did not stop: " << keeper.text;
        }
        Kernel::TearDown();
    }
    Proc keeper;
    int current = 0;
    std::string notifySocket; // the keeper's socket, base/notify.sock if empty
};

TEST_F(Takeover, AKilledBrokerAtEachPointOfARecallLeavesNoZeros) {
    if (!inner())
        return runInner("Takeover.AKilledBrokerAtEachPointOfARecallLeavesNoZeros");
    startKeeper();
    if (HasFatalFailure())
        return;
    std::string data = pattern(50000);
    struct Case {
        const char *what;
        std::function<void()> before; // runs while cat waits
    } cases[] = {
        {"event queued, not read",
         [&] {
             // A stopped broker reads nothing: the event stays in the group.
             ASSERT_EQ(kill(current, SIGSTOP), 0);
         }},
        {"event read, in the session's queue", [] {}},
        {"event handed to a session",
         [&] {
             Proc h;
             h.startFn([&] {
                 dm_token_t tok;
                 return recallOne(sid, data, &tok, false);
             });
             ASSERT_TRUE(h.waitMs(10000));
             ASSERT_EQ(h.code(), 0);
         }},
        {"data half written",
         [&] {
             Proc h;
             h.startFn([&] {
                 char buf[4096];
                 size_t rlen = 0;
                 if (dm_get_events(sid, 1, DM_EV_WAIT, sizeof buf, buf, &rlen) != 0)
                     return 20;
                 const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
                 const dm_data_event_t *d = dataOf(m);
                 void *hp = DM_GET_VALUE(d, de_handle, void *);
                 size_t hl = DM_GET_LEN(d, de_handle);
                 size_t half = data.size() / 2;
                 return dm_write_invis(sid, hp, hl, m->ev_token, 0, 0, half,
                                       const_cast<char *>(data.data())) ==
                                static_cast<dm_ssize_t>(half)
                            ? 0
                            : 21;
             });
             ASSERT_TRUE(h.waitMs(10000));
             ASSERT_EQ(h.code(), 0);
         }},
    };
    int i = 0;
    // Each point with kill -9, then with an orderly stop and start.
    for (int sig : {SIGKILL, SIGTERM})
    for (const Case &c : cases) {
        Handle h;
        std::string name = "stub" + std::to_string(i++);
        makeStub(name, data, h);
        Proc cat;
        cat.start({"cat", mnt + "/" + name});
        EXPECT_FALSE(cat.waitMs(300)) << c.what << ": cat waits";
        c.before();
        if (HasFatalFailure())
            return;
        killBroker(sig);
        if (HasFatalFailure())
            return;
        EXPECT_FALSE(cat.waitMs(300)) << c.what << " (signal " << sig << "): cat still waits: "
                                      << cat.text.size();
        Proc handler;
        handler.startFn([&] { return serveRecalls(sid, data, 1); });
        ASSERT_TRUE(handler.waitMs(20000)) << c.what;
        EXPECT_EQ(handler.code(), 0) << c.what << ": the successor raised READ again";
        ASSERT_TRUE(cat.waitMs(10000)) << c.what;
        EXPECT_EQ(cat.code(), 0) << c.what << ": " << cat.text.substr(0, 200);
        EXPECT_TRUE(cat.text == data) << c.what << " (signal " << sig << "): cat printed " << cat.text.size()
                                      << " bytes, zeros: " << (cat.text.find('\0') != std::string::npos);
    }
    // An orderly stop with the file system mounted hands the group over too.
    Handle h;
    makeStub("stopped", data, h);
    Proc cat;
    cat.start({"cat", mnt + "/stopped"});
    EXPECT_FALSE(cat.waitMs(300));
    ASSERT_EQ(kill(current, SIGTERM), 0);
    int next = nextBroker(current);
    ASSERT_GT(next, 0);
    current = next;
    newSession();
    EXPECT_FALSE(cat.waitMs(300)) << "cat waits for the successor: " << cat.text.size();
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 1); });
    ASSERT_TRUE(handler.waitMs(20000));
    EXPECT_EQ(handler.code(), 0);
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_TRUE(cat.text == data) << "after the orderly stop cat printed " << cat.text.size();
}

// A stop that keeps the descriptor store (a unit with
// FileDescriptorStorePreserve=yes) and a later start: what waited, waits
// for the start, and gets its bytes.
TEST_F(Takeover, AStopThatKeepsTheStoreAndALaterStartLeaveNoZeros) {
    if (!inner())
        return runInner("Takeover.AStopThatKeepsTheStoreAndALaterStartLeaveNoZeros");
    startKeeper();
    if (HasFatalFailure())
        return;
    std::string data = pattern(30000);
    Handle h;
    makeStub("stub", data, h);
    Proc cat;
    cat.start({"cat", mnt + "/stub"});
    EXPECT_FALSE(cat.waitMs(300)) << "cat waits";
    ASSERT_EQ(kill(keeper.pid, SIGUSR1), 0);
    for (int i = 0; i < 500 && keeper.text.find("stopped, store kept") == std::string::npos; i++) {
        keeper.drain(10);
    }
    ASSERT_NE(keeper.text.find("stopped, store kept"), std::string::npos) << keeper.text;
    EXPECT_FALSE(cat.waitMs(1000)) << "while stopped, cat waits: " << cat.text.size();
    ASSERT_EQ(kill(keeper.pid, SIGUSR2), 0);
    int next = nextBroker(current);
    ASSERT_GT(next, 0) << keeper.text;
    current = next;
    newSession();
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 1); });
    ASSERT_TRUE(handler.waitMs(20000));
    EXPECT_EQ(handler.code(), 0) << "the started broker raised READ again";
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_EQ(cat.code(), 0);
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size()
                                  << " bytes, zeros: " << (cat.text.find('\0') != std::string::npos);
}

// $NOTIFY_SOCKET may name a socket in the abstract namespace ("@NAME"):
// the broker stores its group there and tells it READY, and its successor
// after a kill -9 gets the group back and serves what waited.
TEST_F(Takeover, AnAbstractNotifySocketKeepsTheGroupsAcrossAKill) {
    if (!inner())
        return runInner("Takeover.AnAbstractNotifySocketKeepsTheGroupsAcrossAKill");
    notifySocket = "@vud-dmapi-test-notify-" + std::to_string(getpid());
    startKeeper();
    if (HasFatalFailure())
        return;
    for (int i = 0; i < 500 && keeper.text.find("keeper: ready") == std::string::npos; i++)
        keeper.drain(10);
    for (const char *line : {"keeper: stored fanotify\n", "keeper: ready"})
        EXPECT_NE(keeper.text.find(line), std::string::npos) << line << ": " << keeper.text;
    std::string data = pattern(30000);
    Handle h;
    makeStub("stub", data, h);
    Proc cat;
    cat.start({"cat", mnt + "/stub"});
    EXPECT_FALSE(cat.waitMs(300)) << "cat waits";
    killBroker();
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(cat.waitMs(300)) << "cat waits for the successor: " << cat.text.size();
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 1); });
    ASSERT_TRUE(handler.waitMs(20000));
    EXPECT_EQ(handler.code(), 0) << "the successor raised READ again";
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_EQ(cat.code(), 0);
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size()
                                  << " bytes, zeros: " << (cat.text.find('\0') != std::string::npos);
}

// Whether pid has ended (a zombie counts: its descriptors are closed).
bool gone(int pid) {
    std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = st.rfind(')');
    return st.empty() || (paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'Z');
}

// While the keeper runs the node's broker, nothing else starts one: a
// client that finds no broker between a kill and the keeper's restart
// waits for it instead of starting its own (whose new group would leave the
// stored one, and what waits on it, to nobody), and a broker started by
// hand refuses.  The reader waiting meanwhile gets its bytes.
TEST_F(Takeover, NothingButTheKeeperStartsABrokerWhileItRunsOne) {
    if (!inner())
        return runInner("Takeover.NothingButTheKeeperStartsABrokerWhileItRunsOne");
    startKeeper();
    if (HasFatalFailure())
        return;
    std::string broker = vudtest::buildPath("/emulation/dmapi/broker/vuddmapid");
    setenv("VUD_DMAPI_BROKER", broker.c_str(), 1); // the library may start it now
    std::string data = pattern(40000);
    Handle h;
    makeStub("stub", data, h);
    Proc cat;
    cat.start({"cat", mnt + "/stub"});
    EXPECT_FALSE(cat.waitMs(300)) << "cat waits";
    // The keeper held back: the broker killed stays gone for a while.
    ASSERT_EQ(kill(keeper.pid, SIGSTOP), 0);
    ASSERT_EQ(kill(current, SIGKILL), 0);
    for (int i = 0; i < 500 && !gone(current); i++)
        usleep(10000);
    ASSERT_TRUE(gone(current));
    Proc client;
    client.startFn([] {
        dm_sessid_t s = 0;
        return dm_create_session(0, const_cast<char *>("stray"), &s) == 0 ? 1 : 0;
    });
    ASSERT_TRUE(client.waitMs(20000));
    EXPECT_EQ(client.code(), 0) << "a client started a broker of its own";
    Proc byHand;
    byHand.start({broker, "--config", base + "/dmapi.conf", "--test-hooks"});
    ASSERT_TRUE(byHand.waitMs(10000)) << "a broker started by hand runs: " << byHand.text;
    EXPECT_EQ(byHand.code(), 1) << byHand.text;
    EXPECT_NE(byHand.text.find("service manager runs this node's broker"), std::string::npos)
        << byHand.text;
    EXPECT_FALSE(cat.ended()) << "cat still waits: " << cat.text.size();
    ASSERT_EQ(kill(keeper.pid, SIGCONT), 0);
    int next = nextBroker(current);
    ASSERT_GT(next, 0) << keeper.text;
    current = next;
    EXPECT_EQ(keeper.text.find("another broker runs"), std::string::npos) << keeper.text;
    newSession();
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 1); });
    ASSERT_TRUE(handler.waitMs(20000));
    EXPECT_EQ(handler.code(), 0) << "the keeper's broker raised READ again";
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_EQ(cat.code(), 0);
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size()
                                  << " bytes, zeros: " << (cat.text.find('\0') != std::string::npos);
}

// A broker the library started before the keeper ran one steps down when
// the keeper's starts, and the keeper's waits for its lock instead of
// failing: one broker, the keeper's, serves the node.
TEST_F(Takeover, ABrokerStartedBeforeTheKeepersStepsDownForIt) {
    if (!inner())
        return runInner("Takeover.ABrokerStartedBeforeTheKeepersStepsDownForIt");
    int own = brokerPid;
    ASSERT_GT(own, 0);
    startKeeper({}, false);
    if (HasFatalFailure())
        return;
    EXPECT_NE(current, own);
    for (int i = 0; i < 1000 && !gone(own); i++)
        usleep(10000);
    EXPECT_TRUE(gone(own)) << "the library's broker still runs";
    EXPECT_EQ(keeper.text.find("another broker runs"), std::string::npos) << keeper.text;
    std::string data = pattern(20000);
    Handle h;
    makeStub("stub", data, h);
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 1); });
    Proc cat;
    cat.start({"cat", mnt + "/stub"});
    ASSERT_TRUE(cat.waitMs(20000));
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size();
    ASSERT_TRUE(handler.waitMs(10000));
    EXPECT_EQ(handler.code(), 0);
}

TEST_F(Takeover, AnAnswerSentButNotClearedIsNotAnsweredTwice) {
    if (!inner())
        return runInner("Takeover.AnAnswerSentButNotClearedIsNotAnsweredTwice");
    // The broker dies between the kernel answer and the clearing of its
    // journal record.
    startKeeper({"--crash-at", "answered"});
    if (HasFatalFailure())
        return;
    std::string data = pattern(30000);
    Handle h;
    makeStub("stub", data, h);
    Proc cat;
    cat.start({"cat", mnt + "/stub"});
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 1); });
    ASSERT_TRUE(cat.waitMs(20000));
    EXPECT_EQ(cat.code(), 0);
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size();
    handler.waitMs(5000);
    // The successor finds the record, the file resident: nothing to raise.
    int next = nextBroker(current);
    ASSERT_GT(next, 0) << keeper.text;
    current = next;
    newSession();
    char buf[4096];
    size_t rlen = 0;
    EXPECT_EQ(dm_get_events(sid, 0, 0, sizeof buf, buf, &rlen), -1) << "no event raised again";
    EXPECT_TRUE(readFile(mnt + "/stub") == data);
}

// The broker dies after answering an access and before clearing its record,
// while the next access is journaled: that one never shares the answered
// one's descriptor number, so the successor's replay of the answered record
// cannot let it through to the holes.  The next access is a read through a
// descriptor opened while the file was resident: let through, it would read
// zeros.
TEST_F(Takeover, AnAnsweredRecordLeftStandingAnswersNoOtherAccess) {
    if (!inner())
        return runInner("Takeover.AnAnsweredRecordLeftStandingAnswersNoOtherAccess");
    startKeeper({"--crash-at", "answered-then-next"});
    if (HasFatalFailure())
        return;
    std::string data = pattern(40000);
    std::string second = mnt + "/second";
    writeFile(second, data);
    Proc reader; // opens the file while resident, reads it once told to
    int go = startLateReader(reader, second, data.size());
    ASSERT_GE(go, 0);
    Handle h1, h2;
    makeStub("first", data, h1);
    makeStub("second", data, h2);
    Proc cat1;
    cat1.start({"cat", mnt + "/first"});
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 1); });
    ASSERT_TRUE(handler.waitMs(20000));
    EXPECT_EQ(handler.code(), 0);
    ASSERT_TRUE(cat1.waitMs(20000));
    EXPECT_TRUE(cat1.text == data) << "cat printed " << cat1.text.size();
    // The answered record stands (the broker waits to be killed until the
    // next access is journaled): its descriptor number is still taken, so
    // no new event can get it.
    std::string journal = vudtest::kernelReadFile(sockDir + "/inflight.journal");
    int standing = 0;
    for (size_t at = 0; at + 64 <= journal.size(); at += 64) {
        uint32_t magic;
        int32_t fd;
        std::memcpy(&magic, journal.data() + at, 4);
        std::memcpy(&fd, journal.data() + at + 4, 4);
        if (magic != 0x31464c49)
            continue;
        standing++;
        struct stat st;
        EXPECT_EQ(stat(("/proc/" + std::to_string(current) + "/fd/" + std::to_string(fd)).c_str(), &st), 0)
            << "the number " << fd << " of a standing record was given up";
    }
    EXPECT_EQ(standing, 1) << "the answered record stands";
    // The next read; the broker is killed once it is journaled.
    ASSERT_EQ(write(go, "g", 1), 1);
    close(go);
    int next = nextBroker(current);
    ASSERT_GT(next, 0) << keeper.text;
    current = next;
    newSession();
    EXPECT_FALSE(reader.waitMs(300)) << "the read waits for the successor";
    Proc again;
    again.startFn([&] { return serveRecalls(sid, data, 1); });
    ASSERT_TRUE(again.waitMs(20000));
    EXPECT_EQ(again.code(), 0) << "the successor raised READ again";
    ASSERT_TRUE(reader.waitMs(10000));
    EXPECT_EQ(reader.code(), 0);
    EXPECT_TRUE(reader.text == data) << "read " << reader.text.size() << " bytes, zeros: "
                                     << (reader.text.find('\0') != std::string::npos);
}

// The broker is killed right after it has read an access from the group and
// before it has journaled anything of it: the kernel does not queue such an
// access again, and answers it only by the number the dead reader saw (or
// lets it through to the holes when the group closes).  The successor finds
// the waiting thread, raises its access again, and answers the lost number.
TEST_F(Takeover, AnAccessReadButNotJournaledWhenTheBrokerIsKilledIsRaisedAgain) {
    if (!inner())
        return runInner("Takeover.AnAccessReadButNotJournaledWhenTheBrokerIsKilledIsRaisedAgain");
    std::string data = pattern(50000);
    // A premigrated file's reads are allowed without a journal record: lost
    // the same way, they are found and allowed by the successor, and
    // nothing is raised for them.
    enum Kind { Stub, Premigrated, Resident };
    struct Case {
        const char *name;
        Kind kind;
        std::vector<std::string> argv; // none: a read through a descriptor opened before
        dm_eventtype_t event; // raised again (stubs)
        dm_off_t offset;
        std::string after; // the file's bytes afterwards
        std::string printed;
    } cases[] = {
        // First: opened while the fixture's broker marks the file system
        // (once a keeper has stopped, no group does until the next starts).
        {"lost-premigrated-read", Premigrated, {}, DM_EVENT_READ, 0, data, data},
        {"lost-cat", Stub, {"cat", mnt + "/lost-cat"}, DM_EVENT_READ, 0, data, data},
        {"lost-resident", Resident, {"cat", mnt + "/lost-resident"}, DM_EVENT_READ, 0, data, data},
        {"lost-premigrated", Premigrated, {"cat", mnt + "/lost-premigrated"}, DM_EVENT_READ, 0, data, data},
        {"lost-truncate", Stub, {"truncate", "-s", "1000", mnt + "/lost-truncate"}, DM_EVENT_TRUNCATE, 1000,
         data.substr(0, 1000), ""},
    };
    // Made under the fixture's broker: each keeper's broker has a group of
    // its own, which has seen no access of these files yet.
    for (const Case &c : cases) {
        Handle h;
        if (c.kind == Stub) {
            makeStub(c.name, data, h);
            continue;
        }
        if (c.kind == Premigrated)
            premigrate(sid, mnt + "/" + c.name, data, h);
        else
            writeFile(mnt + "/" + c.name, data);
    }
    for (const char *name : {"lost-pair-a", "lost-pair-b"}) {
        Handle h;
        makeStub(name, data, h);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Proc access;
        int go = -1;
        if (c.argv.empty()) {
            go = startLateReader(access, mnt + "/" + c.name, data.size());
            ASSERT_GE(go, 0);
        }
        startKeeper({"--crash-at", std::string("read:") + c.name});
        if (HasFatalFailure())
            return;
        int first = current;
        if (go >= 0) {
            ASSERT_EQ(write(go, "g", 1), 1);
            close(go);
        } else {
            access.start(c.argv);
        }
        int next = nextBroker(first);
        ASSERT_GT(next, 0) << "the broker was not killed at the read: " << keeper.text;
        current = next;
        newSession();
        if (c.kind == Stub) {
            EXPECT_FALSE(access.waitMs(300)) << "the access waits for the successor: " << access.text;
            Proc handler;
            handler.startFn([&] {
                char buf[4096];
                size_t rlen = 0;
                if (dm_get_events(sid, 1, DM_EV_WAIT, sizeof buf, buf, &rlen) != 0)
                    return 20;
                const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
                if (m->ev_type != static_cast<unsigned>(c.event))
                    return 21;
                const dm_data_event_t *d = dataOf(m);
                if (byValue(d->de_offset) != c.offset)
                    return 22;
                return finishRecall(sid, DM_GET_VALUE(d, de_handle, void *), DM_GET_LEN(d, de_handle),
                                    m->ev_token, data);
            });
            ASSERT_TRUE(handler.waitMs(20000)) << "the successor raised nothing";
            EXPECT_EQ(handler.code(), 0) << "the access raised again";
        }
        ASSERT_TRUE(access.waitMs(20000)) << "the access was left waiting";
        EXPECT_EQ(access.code(), 0) << access.text.substr(0, 200);
        EXPECT_TRUE(access.text == c.printed)
            << "printed " << access.text.size() << " bytes, zeros: " << (access.text.find('\0') != std::string::npos);
        EXPECT_TRUE(readFile(mnt + "/" + c.name) == c.after);
        char buf[4096];
        size_t rlen = 0;
        EXPECT_EQ(dm_get_events(sid, 0, 0, sizeof buf, buf, &rlen), -1) << "raised once";
        kill(keeper.pid, SIGTERM);
        ASSERT_TRUE(keeper.waitMs(10000)) << keeper.text;
        keeper = Proc();
    }
    // Two accesses read in one go, the broker killed at the first: both
    // numbers are lost, both accesses raised again.
    startKeeper({"--crash-at", "read:lost-pair-a"});
    if (HasFatalFailure())
        return;
    ASSERT_EQ(kill(current, SIGSTOP), 0); // both queue up before the read
    Proc a, b;
    a.start({"cat", mnt + "/lost-pair-a"});
    b.start({"cat", mnt + "/lost-pair-b"});
    EXPECT_FALSE(a.waitMs(300));
    kill(current, SIGCONT);
    int next = nextBroker(current);
    ASSERT_GT(next, 0) << keeper.text;
    current = next;
    newSession();
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 2); });
    ASSERT_TRUE(handler.waitMs(20000)) << "the successor raised fewer than two";
    EXPECT_EQ(handler.code(), 0);
    for (Proc *cat : {&a, &b}) {
        ASSERT_TRUE(cat->waitMs(20000));
        EXPECT_EQ(cat->code(), 0);
        EXPECT_TRUE(cat->text == data) << "printed " << cat->text.size() << " bytes";
    }
    // While a ring of io_uring does I/O of its own (its thread shows no
    // system call), a lost access may hide from the search: the lost
    // numbers are denied, an error rather than a stub's holes.
    {
        Handle h;
        makeStub("lost-ring", data, h); // under this keeper's group, before the next
    }
    kill(keeper.pid, SIGTERM);
    ASSERT_TRUE(keeper.waitMs(10000)) << keeper.text;
    keeper = Proc();
    struct io_uring_params prm;
    std::memset(&prm, 0, sizeof prm);
    prm.flags = IORING_SETUP_SQPOLL;
    prm.sq_thread_idle = 60000;
    int ring = static_cast<int>(syscall(__NR_io_uring_setup, 4, &prm));
    if (ring < 0) {
        std::printf("note: no io_uring here (%s): lost accesses beside a ring not shown\n", strerror(errno));
        return;
    }
    startKeeper({"--crash-at", "read:lost-ring"});
    if (HasFatalFailure()) {
        close(ring);
        return;
    }
    Proc cat;
    cat.start({"cat", mnt + "/lost-ring"});
    next = nextBroker(current);
    ASSERT_GT(next, 0) << keeper.text;
    current = next;
    newSession();
    Proc again;
    again.startFn([&] { return serveRecalls(sid, data, 1); });
    ASSERT_TRUE(again.waitMs(20000)) << "the successor raised nothing";
    EXPECT_EQ(again.code(), 0);
    ASSERT_TRUE(cat.waitMs(20000)) << "cat was left waiting";
    close(ring);
    EXPECT_NE(cat.code(), 0);
    EXPECT_NE(cat.text.find("Input/output error"), std::string::npos) << cat.text.substr(0, 200);
    EXPECT_EQ(cat.text.find('\0'), std::string::npos) << "no holes read as zeros";
}

// The machine's systemd as PID 1 of new PID, mount, network, UTS and IPC
// namespaces, with a /proc, /run and cgroup2 of its own and no units but
// the empty targets a service's default dependencies name: what a test
// runs in where the machine's PID 1 is not systemd.  Killing it ends
// everything in its namespaces, its mounts included.
struct PrivateSystemd {
    pid_t pid1 = 0;   // systemd, as this process sees it
    int pidfd = -1;   // of pid1: signals never reach a process that took its number over
    pid_t middle = 0; // the child that made the namespaces and waits for systemd
    std::string dir;

    bool alive() const { return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

    // Whether it runs and answers systemctl; why not otherwise.
    bool start(std::string *why) {
        const char *bin = "/lib/systemd/systemd";
        if (access(bin, X_OK) != 0) {
            *why = "no systemd installed";
            return false;
        }
        dir = makeTempDir("systemd-units");
        if (dir.empty()) {
            *why = "no directory for its units";
            return false;
        }
        for (const char *t : {"default", "sysinit", "basic", "shutdown"})
            writeFile(dir + "/" + t + ".target", std::string("[Unit]\nDescription=") + t + "\n");
        std::string unitPath = "SYSTEMD_UNIT_PATH=" + dir, log = dir + "/log";
        char *env[] = {const_cast<char *>("container=vudtest"), const_cast<char *>(unitPath.c_str()), nullptr};
        char *argv[] = {const_cast<char *>("systemd"), const_cast<char *>("--system"),
                        const_cast<char *>("--log-target=console"), nullptr};
        int p[2];
        if (pipe(p) != 0) {
            *why = "no pipe";
            return false;
        }
        middle = fork();
        if (middle == 0) {
            close(p[0]);
            if (unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0)
                _exit(1);
            pid_t child = fork();
            if (child == 0) {
                int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) {
                    dup2(fd, 1);
                    dup2(fd, 2);
                }
                if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("proc", "/proc", "proc", 0, nullptr) != 0 ||
                    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
                    mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
                    dprintf(2, "mount: %s\n", strerror(errno));
                    _exit(2);
                }
                execve(bin, argv, env);
                _exit(127);
            }
            ssize_t w = write(p[1], &child, sizeof child);
            int st = 0;
            waitpid(child, &st, 0);
            _exit(w == sizeof child ? 0 : 1);
        }
        close(p[1]);
        ssize_t n = middle > 0 ? read(p[0], &pid1, sizeof pid1) : -1;
        close(p[0]);
        if (n != sizeof pid1) {
            pid1 = 0;
            *why = "no PID namespace here";
            return false;
        }
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid1, 0));
        std::string state;
        for (int i = 0; i < 100; i++) {
            Proc q;
            q.start({"nsenter", "-t", std::to_string(pid1), "-m", "-p", "systemctl", "is-system-running"},
                    false);
            q.waitMs(5000);
            state = q.text.substr(0, q.text.find('\n'));
            if (state == "running" || state == "degraded")
                return true;
            if (!alive())
                break;
            usleep(100000);
        }
        std::string out = vudtest::kernelReadFile(log);
        *why = "systemd did not come up as PID 1 of a PID namespace (" + state + "): " + out.substr(0, 300);
        return false;
    }
    ~PrivateSystemd() {
        if (pidfd >= 0) {
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            close(pidfd);
        }
        if (middle > 0)
            waitpid(middle, nullptr, 0);
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// The same under the real service manager: the broker a transient unit of
// Type=notify with a descriptor store, killed with kill -9 while cat waits
// on a stub; systemd starts it again with the group, and cat prints the
// bytes.  The unit's broker runs in systemd's mount namespace, so the image
// is mounted there (below /tmp) for this test.  Where PID 1 is not systemd,
// the test runs again under a systemd of its own as PID 1 of a PID
// namespace (skipped where none can be started).
TEST(RealSystemd, AKilledBrokerUnderSystemdLeavesNoZeros) {
    std::string comm = vudtest::kernelReadFile("/proc/1/comm");
    struct stat sd;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    if (comm != "systemd\n" || stat("/run/systemd/system", &sd) != 0) {
        PrivateSystemd sys;
        std::string why;
        if (!sys.start(&why))
            GTEST_SKIP() << "no systemd as PID 1 here (PID 1 is " << comm.substr(0, comm.find('\n')) << "), "
                         << why << ": the descriptor store is tested under testing/fdstore_keeper";
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        exe[n] = 0;
        Proc inner;
        inner.start({"nsenter", "-t", std::to_string(sys.pid1), "-m", "-p", exe,
                     "--gtest_filter=RealSystemd.AKilledBrokerUnderSystemdLeavesNoZeros"});
        ASSERT_TRUE(inner.waitMs(60000)) << "the run under systemd did not end: " << inner.text;
        size_t skip = inner.text.find("Skipped\n");
        if (skip != std::string::npos && inner.text.find("[  SKIPPED ] 1 test") != std::string::npos)
            GTEST_SKIP() << inner.text.substr(skip + 8, inner.text.find('\n', skip + 8) - skip - 8);
        EXPECT_EQ(inner.code(), 0) << inner.text;
        EXPECT_NE(inner.text.find("[  PASSED  ] 1 test."), std::string::npos) << inner.text;
        return;
    }
    std::string base = makeTempDir("systemd");
    ASSERT_FALSE(base.empty());
    std::string mnt = base + "/mnt", img = base + "/ext4.img", run = base + "/run";
    mkdir(mnt.c_str(), 0755);
    mkdir(run.c_str(), 0700);
    std::string cmd = "truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                      "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + mnt + "'";
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "no loop-mounted ext4 here";
    std::string config = base + "/dmapi.conf";
    writeFile(config, "socket " + run + "/broker.sock\nmanaged " + mnt + "\n");
    std::string unit = "vud-dmapi-test-" + std::to_string(getpid());
    std::string broker = vudtest::buildPath("/emulation/dmapi/broker/vuddmapid");
    cmd = "systemd-run --quiet --unit=" + unit +
          " -p Type=notify -p NotifyAccess=main -p FileDescriptorStoreMax=16 -p Restart=always"
          " -p RestartSec=100ms '" + broker + "' --config '" + config + "' --test-hooks";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto cleanup = [&] {
        std::system(("systemctl stop " + unit + " >/dev/null 2>&1").c_str());
        umount2(mnt.c_str(), MNT_DETACH);
        std::system(("rm -rf '" + base + "'").c_str());
        unsetenv("VUD_DMAPI_CONFIG");
        unsetenv("VUD_DMAPI_BROKER");
    };
    auto mainPid = [&] {
        Proc p;
        p.start({"systemctl", "show", "-p", "MainPID", "--value", unit}, false);
        p.waitMs(5000);
        return std::atoi(p.text.c_str());
    };
    setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
    setenv("VUD_DMAPI_BROKER", "/bin/false", 1);
    dmemu_set_mode(DMEMU_BROKER);
    int first = 0;
    for (int i = 0; i < 500 && (first = dmemu_broker_pid()) <= 0; i++)
        usleep(10000);
    if (first <= 0) {
        cleanup();
        FAIL() << "the unit's broker does not answer";
    }
    Handle fs;
    dm_sessid_t sid = 0;
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) | DMEV_BIT(DM_EVENT_TRUNCATE);
    auto session = [&] {
        return dm_create_session(0, const_cast<char *>("rec1"), &sid) == 0 &&
               dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX) == 0;
    };
    std::string data = pattern(40000), p = mnt + "/stub";
    Handle h;
    dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    writeFile(p, data);
    bool made = dm_path_to_fshandle(const_cast<char *>(mnt.c_str()), &fs.p, &fs.len) == 0 && session() &&
                dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len) == 0 &&
                dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact) == 0 &&
                dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0) == 0;
    if (!made) {
        cleanup();
        FAIL() << "no stub: " << strerror(errno);
    }
    Proc cat;
    cat.start({"cat", p});
    EXPECT_FALSE(cat.waitMs(300)) << "cat waits";
    int pid = mainPid();
    EXPECT_EQ(pid, first);
    kill(pid, SIGKILL);
    int next = 0;
    for (int i = 0; i < 1000 && ((next = dmemu_broker_pid()) <= 0 || next == first); i++)
        usleep(10000);
    EXPECT_GT(next, 0);
    EXPECT_NE(next, first) << "systemd started the broker again";
    EXPECT_TRUE(session());
    EXPECT_FALSE(cat.waitMs(300)) << "cat still waits: " << cat.text.size();
    Proc handler;
    handler.startFn([&] { return serveRecalls(sid, data, 1); });
    bool served = handler.waitMs(20000);
    EXPECT_TRUE(served) << "the successor raised READ again";
    bool done = cat.waitMs(10000);
    EXPECT_TRUE(done);
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size()
                                  << " bytes, zeros: " << (cat.text.find('\0') != std::string::npos);
    if (!served)
        kill(handler.pid, SIGKILL);
    if (!done)
        kill(cat.pid, SIGKILL);
    cleanup();
}

TEST_F(Kernel, NoZerosWhileTheBrokerRunsAndEioAtItsOrderlyStop) {
    if (!inner())
        return runInner("Kernel.NoZerosWhileTheBrokerRunsAndEioAtItsOrderlyStop");
    Handle h;
    makeStub("stub", pattern(8000), h);
    // Nobody holds READ: refused at once.
    dm_eventset_t none = 0;
    ASSERT_EQ(dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &none, DM_EVENT_MAX), 0);
    Proc cat;
    cat.start({"cat", mnt + "/stub"});
    ASSERT_TRUE(cat.waitMs(5000));
    EXPECT_NE(cat.code(), 0);
    EXPECT_NE(cat.text.find("Input/output error"), std::string::npos) << cat.text;
    EXPECT_EQ(cat.text.find('\0'), std::string::npos) << "no holes read as zeros";

    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ);
    ASSERT_EQ(dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    Proc waiting;
    waiting.start({"cat", mnt + "/stub"});
    EXPECT_FALSE(waiting.waitMs(300));
    dmemu_stop_broker();
    ASSERT_TRUE(waiting.waitMs(5000));
    EXPECT_NE(waiting.code(), 0);
    EXPECT_NE(waiting.text.find("Input/output error"), std::string::npos) << waiting.text;
    EXPECT_EQ(waiting.text.find('\0'), std::string::npos);
    for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
        usleep(10000);
    brokerPid = 0;
}

// The lowest descriptor number process pid has free.
int lowestFreeFd(int pid) {
    std::set<int> used;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                used.insert(std::atoi(e->d_name));
        closedir(d);
    }
    int n = 0;
    while (used.count(n))
        n++;
    return n;
}

// A read of the group makes a descriptor for each event; when the broker's
// table is full the kernel denies that access and the read fails (EMFILE).
// The reader reads on: the accesses after it, another process's and the
// broker's own open of a file for invisible I/O, are answered as before
// rather than waiting for good on a reader that is gone.
TEST_F(Kernel, TheReaderOutlivesAFullDescriptorTable) {
    if (!inner())
        return runInner("Kernel.TheReaderOutlivesAFullDescriptorTable");
    // Premigrated (a WRITE region, its data there): no ignore mark, so a
    // read of it and the broker's own open of it raise events.
    std::string data = pattern(6000);
    std::string p = mnt + "/premigrated";
    writeFile(p, data);
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0);
    dm_region_t r = {0, 0, DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    ASSERT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0);

    // The broker's table full: its descriptor limit at its lowest free
    // number.  A new file's open raises an event the reader cannot take.
    struct rlimit old {};
    ASSERT_EQ(prlimit(brokerPid, RLIMIT_NOFILE, nullptr, &old), 0);
    bool denied = false;
    for (int attempt = 0; attempt < 5 && !denied; attempt++) {
        struct rlimit full = old;
        full.rlim_cur = static_cast<rlim_t>(lowestFreeFd(brokerPid));
        ASSERT_EQ(prlimit(brokerPid, RLIMIT_NOFILE, &full, nullptr), 0);
        std::string fresh = mnt + "/fresh" + std::to_string(attempt);
        Proc open1;
        open1.startFn([fresh] {
            int fd = open(fresh.c_str(), O_WRONLY | O_CREAT, 0644);
            return fd >= 0 ? 0 : errno == EPERM ? 1 : 2;
        });
        bool ended = open1.waitMs(5000);
        ASSERT_EQ(prlimit(brokerPid, RLIMIT_NOFILE, &old, nullptr), 0);
        ASSERT_TRUE(ended) << "an open waited while the broker's table was full";
        denied = open1.code() == 1; // the kernel denied it: the read failed
    }
    ASSERT_TRUE(denied) << "the broker's reader never met a full table";

    Proc cat; // another process's access
    cat.start({"cat", p});
    ASSERT_TRUE(cat.waitMs(5000)) << "cat waits on a reader that is gone";
    EXPECT_EQ(cat.code(), 0);
    EXPECT_EQ(cat.text, data);
    Proc io; // the broker's own open of the file, for the invisible read
    io.startFn([&] {
        std::string back(data.size(), 'x');
        return dm_read_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, back.size(), back.data()) ==
                           static_cast<dm_ssize_t>(data.size()) && back == data
                   ? 0
                   : 1;
    });
    ASSERT_TRUE(io.waitMs(5000)) << "the broker waits on its own open of the file";
    EXPECT_EQ(io.code(), 0);
}

// The event reader writes the journal of accesses in flight beside the
// socket: on a managed file system each write would raise an event only
// that reader could answer.  Such a socket is refused at the start.
TEST_F(Kernel, ASocketOnAManagedFileSystemIsRefused) {
    if (!inner())
        return runInner("Kernel.ASocketOnAManagedFileSystemIsRefused");
    std::string conf = base + "/onmanaged.conf";
    writeFile(conf, "socket " + mnt + "/run/broker.sock\nmanaged " + mnt + " store=" + mnt + "/.vuddmapi\n");
    std::string out = base + "/onmanaged.out";
    std::string cmd = "timeout 5 '" + vudtest::buildPath("/emulation/dmapi/broker/vuddmapid") +
                      "' --config '" + conf + "' >'" + out + "' 2>&1";
    int st = std::system(cmd.c_str());
    std::string said = readFile(out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << said;
    EXPECT_NE(said.find("the socket's directory is on managed " + mnt), std::string::npos) << said;
}

TEST_F(Kernel, FullFileSystemGivesEnospcAndNospaceEvents) {
    if (!inner())
        return runInner("Kernel.FullFileSystemGivesEnospcAndNospaceEvents");
    std::string data = pattern(1 << 20);
    Handle h;
    makeStub("stub", data, h);
    // The monitor's list is stored while there is room; its disposition
    // comes after the fill (this process fills, it would wait on itself).
    dm_sessid_t mon;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("mon"), &mon), 0);
    dm_eventset_t list = DMEV_BIT(DM_EVENT_NOSPACE);
    ASSERT_EQ(dm_set_eventlist(mon, fs.p, fs.len, DM_NO_TOKEN, &list, DM_EVENT_MAX), 0);
    writeFile(mnt + "/small", "");
    fillUp(mnt + "/filler");
    errno = 0;
    EXPECT_EQ(dm_write_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, 0, data.size(),
                             const_cast<char *>(data.data())),
              -1);
    EXPECT_EQ(errno, ENOSPC);
    // An attribute meets the same full file system, and fits again once a
    // reserved file is cut back.
    dm_attrname_t stat = attrName("KIVStat");
    std::string big(1020, 's');
    errno = 0;
    int attrRc = dm_set_dmattr(sid, h.p, h.len, DM_NO_TOKEN, &stat, 0, big.size(), big.data());
    if (attrRc != 0)
        EXPECT_EQ(errno, ENOSPC);
    else
        std::printf("note: the store still had room for the attribute\n");
    ASSERT_EQ(truncate((mnt + "/filler").c_str(), 0), 0);
    EXPECT_EQ(dm_set_dmattr(sid, h.p, h.len, DM_NO_TOKEN, &stat, 0, big.size(), big.data()), 0)
        << strerror(errno);
    fillUp(mnt + "/filler"); // full again for the writer below

    // A writer short of space waits on NOSPACE for the monitor's answer.
    ASSERT_EQ(dm_set_disp(mon, fs.p, fs.len, DM_NO_TOKEN, &list, DM_EVENT_MAX), 0);
    std::string small = mnt + "/small";
    Proc writer;
    writer.startFn([&] {
        int wfd = open(small.c_str(), O_WRONLY);
        std::string block(65536, 'w');
        ssize_t n = write(wfd, block.data(), block.size());
        return n < 0 && errno == ENOSPC ? 0 : 1;
    });
    char buf[1024];
    size_t rlen;
    ASSERT_EQ(dm_get_events(mon, 1, DM_EV_WAIT, sizeof buf, buf, &rlen), 0);
    const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
    EXPECT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_NOSPACE));
    const dm_namesp_event_t *ne = DM_GET_VALUE(m, ev_data, const dm_namesp_event_t *);
    EXPECT_EQ(std::memcmp(DM_GET_VALUE(ne, ne_handle1, void *), fs.p, 32), 0);
    EXPECT_FALSE(writer.waitMs(200)) << "the writer waits for the answer";
    ASSERT_EQ(dm_respond_event(mon, m->ev_token, DM_RESP_ABORT, ENOSPC, 0, nullptr), 0);
    ASSERT_TRUE(writer.waitMs(5000));
    EXPECT_EQ(writer.code(), 0) << "the abort gives the writer ENOSPC";
}

// How many of the files (dev, inodes) the broker holds a descriptor of.
size_t brokerDescriptorsOf(int pid, dev_t dev, const std::vector<ino_t> &inos) {
    std::set<ino_t> held;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] == '.' || stat((dir + "/" + e->d_name).c_str(), &st) != 0)
            continue;
        if (st.st_dev == dev && std::find(inos.begin(), inos.end(), st.st_ino) != inos.end())
            held.insert(st.st_ino);
    }
    closedir(d);
    return held.size();
}

// A migration prepares the files of one server transaction (hundreds, in
// several takes of many files) before any of their stub steps: the broker
// keeps each prepare's event-free descriptor for that file's punch, not
// only those of the last take, so that no punch opens its file again.
TEST_F(Kernel, ThePreparesOfATransactionsFilesEachKeepTheirDescriptorForThePunch) {
    if (!inner())
        return runInner("Kernel.ThePreparesOfATransactionsFilesEachKeepTheirDescriptorForThePunch");
    const unsigned kFiles = 150; // three takes: 64, 64 and 22
    dm_sessid_t mig = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &mig), 0);
    std::vector<Handle> h(kFiles);
    std::vector<ino_t> inos;
    dev_t dev = 0;
    for (unsigned i = 0; i < kFiles; i++) {
        std::string p = mnt + "/t" + std::to_string(i);
        writeFile(p, "file " + std::to_string(i));
        ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h[i].p, &h[i].len), 0);
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        inos.push_back(st.st_ino);
        dev = st.st_dev;
    }
    std::vector<vud_userevent_reads_t> reads(kFiles);
    std::vector<vud_userevent_many_t> files(kFiles);
    for (unsigned i = 0; i < kFiles; i++) {
        reads[i] = vud_userevent_reads_t{};
        reads[i].ur_what = VUD_UR_STAT | VUD_UR_QUIET;
        reads[i].ur_statmask = DM_AT_STAT;
        files[i] = vud_userevent_many_t{};
        files[i].ue_hanp = h[i].p;
        files[i].ue_hlen = h[i].len;
        files[i].ue_right = DM_RIGHT_EXCL;
        files[i].ue_reads = &reads[i];
    }
    for (unsigned at = 0; at < kFiles; at += 64) {
        unsigned n = std::min(64u, kFiles - at);
        ASSERT_EQ(dm_create_userevent_reads_many(mig, n, &files[at]), 0) << strerror(errno);
    }
    for (unsigned i = 0; i < kFiles; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(files[i].ue_err, 0);
        ASSERT_EQ(reads[i].ur_quieterr, 0) << strerror(reads[i].ur_quieterr);
        vud_quiet_close(&files[i].ue_quiet);
        EXPECT_EQ(dm_respond_event(mig, files[i].ue_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    }
    EXPECT_EQ(brokerDescriptorsOf(brokerPid, dev, inos), kFiles)
        << "a prepare's descriptor gave way to a later file's before its punch";
    // Removed, they are let go soon all the same (the broker's ticks).
    for (unsigned i = 0; i < kFiles; i++)
        ASSERT_EQ(unlink((mnt + "/t" + std::to_string(i)).c_str()), 0);
    size_t left = kFiles;
    for (int i = 0; i < 400 && (left = brokerDescriptorsOf(brokerPid, dev, inos)) > 0; i++)
        usleep(10000);
    EXPECT_EQ(left, 0u) << "the descriptors of removed files are still held";
    EXPECT_EQ(dm_destroy_session(mig), 0);
}

TEST_F(Kernel, AttributesSurviveARestartAndARenameAndDieWithTheInode) {
    if (!inner())
        return runInner("Kernel.AttributesSurviveARestartAndARenameAndDieWithTheInode");
    std::string p = mnt + "/file";
    writeFile(p, "resident data");
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0);
    struct stat before;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    usleep(20000);
    dm_attrname_t n = attrName("KIVPMig");
    ASSERT_EQ(dm_set_dmattr(sid, h.p, h.len, DM_NO_TOKEN, &n, 0, 4, const_cast<char *>("pmig")), 0);
    struct stat after;
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(rename(p.c_str(), (mnt + "/renamed").c_str()), 0);

    dmemu_stop_broker();
    for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
        usleep(10000);
    brokerPid = dmemu_broker_pid(); // started again by the next call
    ASSERT_GT(brokerPid, 0);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("after"), &s), 0);
    char buf[16];
    size_t rlen;
    ASSERT_EQ(dm_get_dmattr(s, h.p, h.len, DM_NO_TOKEN, &n, sizeof buf, buf, &rlen), 0);
    EXPECT_EQ(std::string(buf, rlen), "pmig");
    Proc getfattr;
    getfattr.start({"getfattr", "-d", "-m-", mnt + "/renamed"});
    ASSERT_TRUE(getfattr.waitMs(5000));
    EXPECT_EQ(getfattr.text, "");

    ASSERT_EQ(unlink((mnt + "/renamed").c_str()), 0);
    EXPECT_EQ(dm_get_dmattr(s, h.p, h.len, DM_NO_TOKEN, &n, sizeof buf, buf, &rlen), -1);
    EXPECT_EQ(errno, EBADF);
}

// Invisible calls after the first one on a file go without a request while
// nothing they were checked against changed: an answered token, a destroyed
// or assumed session and a killed broker each end that at once.
TEST_F(Kernel, InvisibleIoEndsWithItsTokenItsSessionAndTheBroker) {
    if (!inner())
        return runInner("Kernel.InvisibleIoEndsWithItsTokenItsSessionAndTheBroker");
    std::string data = pattern(1 << 20);
    Handle h;
    makeStub("stub", data, h);
    std::string p = mnt + "/stub";
    Proc cat;
    cat.start({"cat", p});
    Proc io;
    io.startFn([&] {
        char buf[4096];
        size_t rlen = 0;
        if (dm_get_events(sid, 1, DM_EV_WAIT, sizeof buf, buf, &rlen) != 0)
            return 1;
        dm_token_t tok = reinterpret_cast<const dm_eventmsg_t *>(buf)->ev_token;
        size_t half = data.size() / 2;
        char *d = const_cast<char *>(data.data());
        if (dm_write_invis(sid, h.p, h.len, tok, 0, 0, half, d) != static_cast<dm_ssize_t>(half) ||
            dm_write_invis(sid, h.p, h.len, tok, 0, static_cast<dm_off_t>(half), data.size() - half,
                           d + half) != static_cast<dm_ssize_t>(data.size() - half))
            return 2;
        dm_region_t none;
        dm_boolean_t exact;
        if (dm_set_region(sid, h.p, h.len, tok, 0, &none, &exact) != 0 ||
            dm_respond_event(sid, tok, DM_RESP_CONTINUE, 0, 0, nullptr) != 0)
            return 3;
        if (dm_write_invis(sid, h.p, h.len, tok, 0, 0, 10, buf) != -1 || errno != EINVAL ||
            dm_read_invis(sid, h.p, h.len, tok, 0, 10, buf) != -1 || errno != EINVAL)
            return 4; // the answered token
        dm_sessid_t other = 0, succ = 0;
        if (dm_create_session(0, const_cast<char *>("other"), &other) != 0 ||
            dm_read_invis(other, h.p, h.len, DM_NO_TOKEN, 0, 10, buf) != 10 ||
            dm_read_invis(other, h.p, h.len, DM_NO_TOKEN, 0, 10, buf) != 10)
            return 5;
        if (dm_create_session(other, const_cast<char *>("succ"), &succ) != 0)
            return 6;
        if (dm_read_invis(other, h.p, h.len, DM_NO_TOKEN, 0, 10, buf) != -1 || errno != EINVAL)
            return 7; // the assumed session
        if (dm_read_invis(succ, h.p, h.len, DM_NO_TOKEN, 0, 10, buf) != 10 ||
            dm_destroy_session(succ) != 0)
            return 8;
        if (dm_write_invis(succ, h.p, h.len, DM_NO_TOKEN, 0, 0, 10, buf) != -1 || errno != EINVAL)
            return 9; // the destroyed session
        return 0;
    });
    ASSERT_TRUE(io.waitMs(20000)) << "the handler waited";
    EXPECT_EQ(io.code(), 0) << io.text;
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size() << " bytes";

    // The broker killed: its sessions went with it, and an attribute set
    // before reads back as it was committed.
    dm_attrname_t n = attrName("KIVexID");
    ASSERT_EQ(dm_set_dmattr(sid, h.p, h.len, DM_NO_TOKEN, &n, 0, 6, const_cast<char *>("leased")), 0);
    char buf[16];
    ASSERT_EQ(dm_read_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, 10, buf), 10);
    ASSERT_EQ(dm_read_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, 10, buf), 10);
    ASSERT_EQ(kill(brokerPid, SIGKILL), 0);
    // Gone once reaped: a zombie leader may still have threads holding its
    // descriptors.
    std::string proc = "/proc/" + std::to_string(brokerPid);
    for (int i = 0; i < 500 && access(proc.c_str(), F_OK) == 0; i++)
        usleep(10000);
    ASSERT_NE(access(proc.c_str(), F_OK), 0) << "the killed broker was not reaped";
    EXPECT_EQ(dm_read_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, 10, buf), -1);
    EXPECT_EQ(errno, EINVAL) << "a session of the killed broker";
    brokerPid = dmemu_broker_pid(); // the one the call above started
    ASSERT_GT(brokerPid, 0);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("after"), &s), 0);
    size_t rlen = 0;
    ASSERT_EQ(dm_get_dmattr(s, h.p, h.len, DM_NO_TOKEN, &n, sizeof buf, buf, &rlen), 0);
    EXPECT_EQ(std::string(buf, rlen), "leased");
    ASSERT_EQ(dm_read_invis(s, h.p, h.len, DM_NO_TOKEN, 0, 10, buf), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
}

// A process reads its attributes from its own copies while nothing
// changed: a change by another process, a removal, an ended session and a
// removed file are each seen at the next read.
TEST_F(Kernel, AttributeReadsSeeEveryChangeFromAnotherProcess) {
    if (!inner())
        return runInner("Kernel.AttributeReadsSeeEveryChangeFromAnotherProcess");
    std::string p = mnt + "/file";
    writeFile(p, "resident data");
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0);
    dm_attrname_t n = attrName("KIVObj"), m = attrName("KIVServ");
    auto get = [&](dm_sessid_t s, dm_attrname_t &name, std::string *out) {
        char buf[64];
        size_t rlen = 0;
        int rc = dm_get_dmattr(s, h.p, h.len, DM_NO_TOKEN, &name, sizeof buf, buf, &rlen);
        if (rc == 0)
            *out = std::string(buf, rlen);
        return rc;
    };
    auto setIn = [&](const char *value, dm_attrname_t name) {
        Proc other;
        other.startFn([&] {
            return dm_set_dmattr(sid, h.p, h.len, DM_NO_TOKEN, &name, 0, std::strlen(value),
                                 const_cast<char *>(value)) == 0 ? 0 : 1;
        });
        return other.waitMs(10000) && other.code() == 0;
    };
    ASSERT_EQ(dm_set_dmattr(sid, h.p, h.len, DM_NO_TOKEN, &n, 0, 3, const_cast<char *>("one")), 0);
    ASSERT_EQ(dm_set_dmattr(sid, h.p, h.len, DM_NO_TOKEN, &m, 0, 3, const_cast<char *>("srv")), 0);
    std::string v;
    ASSERT_EQ(get(sid, n, &v), 0);
    EXPECT_EQ(v, "one");
    ASSERT_EQ(get(sid, n, &v), 0);
    EXPECT_EQ(v, "one");
    ASSERT_TRUE(setIn("two", n));
    ASSERT_EQ(get(sid, n, &v), 0);
    EXPECT_EQ(v, "two") << "a change by another process";
    ASSERT_EQ(get(sid, m, &v), 0);
    EXPECT_EQ(v, "srv");
    ASSERT_TRUE(setIn("new", m));
    ASSERT_EQ(get(sid, m, &v), 0);
    EXPECT_EQ(v, "new") << "another name of the same file";
    Proc remover;
    remover.startFn([&] { return dm_remove_dmattr(sid, h.p, h.len, DM_NO_TOKEN, 0, &n); });
    ASSERT_TRUE(remover.waitMs(10000));
    ASSERT_EQ(remover.code(), 0);
    EXPECT_EQ(get(sid, n, &v), -1);
    EXPECT_EQ(errno, ENOENT) << "a removal by another process";

    dm_sessid_t s2;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("attrs"), &s2), 0);
    ASSERT_EQ(get(s2, m, &v), 0);
    ASSERT_EQ(get(s2, m, &v), 0);
    ASSERT_EQ(dm_destroy_session(s2), 0);
    EXPECT_EQ(get(s2, m, &v), -1);
    EXPECT_EQ(errno, EINVAL) << "an ended session";

    ASSERT_EQ(get(sid, m, &v), 0);
    ASSERT_EQ(unlink(p.c_str()), 0);
    EXPECT_EQ(get(sid, m, &v), -1);
    EXPECT_EQ(errno, EBADF) << "a removed file";
}

} // namespace
