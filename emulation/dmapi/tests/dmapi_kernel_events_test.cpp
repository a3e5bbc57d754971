// What the kernel raises for accesses beyond read, write and truncate, on a
// loop-mounted ext4 in a private mount namespace: shared mappings, the
// flags of openat2, a punch under a mapping or beside an open file and an
// open while a punch holds its file, the removal of a file's last link and
// writes that came without a pre-content event.
#include "emulation/dmapi/tests/dmapi_fixture.h"
#include "emulation/dmapi/kernel_events.h"
#include "emulation/dmapi/test_seam.h"
#include "emulation/dmapi/wire.h"
#include "testing/broker_hold.h"
#include "testing/kernel_rerun.h"

#include <atomic>
#include <functional>
#include <poll.h>
#include <sstream>
#include <thread>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>

using namespace dmtest;

namespace {

const char kInner[] = "VUD_DMAPI_KERNEL_EVENTS_INNER";

using Proc = vudtest::KernelChild;

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 11 + i / 4096) % 26);
    return s;
}

// Whether process pid maps the file at path.
bool kernelMaps(pid_t pid, const std::string &path) {
    return vudtest::kernelReadFile("/proc/" + std::to_string(pid) + "/maps").find(path) !=
           std::string::npos;
}

// The inner run: the broker manages the loop-mounted ext4, a session holds
// the data events of its file system.
class KernelEvents : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        vudtest::startKernelBroker(base, "", &mnt, &brokerPid);
        ASSERT_EQ(dm_path_to_fshandle(const_cast<char *>(mnt.c_str()), &fs.p, &fs.len), 0);
        ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec1"), &sid), 0);
        dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) |
                            DMEV_BIT(DM_EVENT_TRUNCATE);
        ASSERT_EQ(dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    }
    void TearDown() override {
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    bool inner() const { return !base.empty(); }
    void runInner(const char *test) { vudtest::runKernelInner(kInner, makeTempDir("kevents"), test); }

    // The broker's next leased punch waits: on reaching it the broker writes
    // a byte into hold/held, and it punches once a byte comes through hold/go.
    void holdPunches(const std::string &hold) { vudtest::holdInBroker(hold); }
    // Lets the held punch go on: true once a byte went through hold/go.
    bool releasePunch(const std::string &hold, bool held) {
        return held && vudtest::releaseBroker(hold, brokerPid);
    }
    // A file with a read/write/truncate region over all of it.
    void manage(const std::string &name, const std::string &data, Handle &h) {
        std::string p = mnt + "/" + name;
        writeFile(p, data);
        ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0);
        dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
        dm_boolean_t exact;
        ASSERT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0);
    }
    // A stub: managed, its data punched.
    void makeStub(const std::string &name, const std::string &data, Handle &h) {
        manage(name, data, h);
        ASSERT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0), 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(stat((mnt + "/" + name).c_str(), &st), 0);
        ASSERT_EQ(st.st_blocks, 0);
    }
    // The next event within ms, or nullptr; buf holds it.
    const dm_eventmsg_t *nextEvent(char *buf, size_t len, int ms) {
        for (int i = 0; i < ms / 10; i++) {
            size_t rlen = 0;
            if (dm_get_events(sid, 1, 0, len, buf, &rlen) == 0)
                return reinterpret_cast<const dm_eventmsg_t *>(buf);
            usleep(10000);
        }
        return nullptr;
    }
    // Writes the data back invisibly, clears the regions and continues.
    void recall(const dm_eventmsg_t *m, const std::string &data) {
        const dm_data_event_t *d = dataOf(m);
        void *hp = DM_GET_VALUE(d, de_handle, void *);
        size_t hl = DM_GET_LEN(d, de_handle);
        ASSERT_EQ(dm_write_invis(sid, hp, hl, m->ev_token, 0, 0, data.size(),
                                 const_cast<char *>(data.data())),
                  static_cast<dm_ssize_t>(data.size()));
        dm_region_t none;
        dm_boolean_t exact;
        ASSERT_EQ(dm_set_region(sid, hp, hl, m->ev_token, 0, &none, &exact), 0);
        ASSERT_EQ(dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    }

    std::string base, mnt;
    int brokerPid = 0;
    Handle fs;
    dm_sessid_t sid = 0;
};

// The kernel asks at the mmap, over the mapped range, and never at the page
// faults: a shared writable mapping of a stub raises WRITE and waits for
// the recall, so its stores land on the recalled data, never on holes the
// recall would write over afterwards.
TEST_F(KernelEvents, AMappingOfAStubRaisesItsEventAtTheMmapAndLandsOnRecalledData) {
    if (!inner())
        return runInner("KernelEvents.AMappingOfAStubRaisesItsEventAtTheMmapAndLandsOnRecalledData");
    std::string data = pattern(5 * 4096 + 123);
    struct Case {
        const char *what;
        int openFlags, prot, flags;
        dm_eventtype_t event;
        bool store;
    } cases[] = {
        {"shared writable", O_RDWR, PROT_READ | PROT_WRITE, MAP_SHARED, DM_EVENT_WRITE, true},
        {"shared read-only of a read-write descriptor", O_RDWR, PROT_READ, MAP_SHARED, DM_EVENT_READ,
         false},
        {"private writable", O_RDONLY, PROT_READ | PROT_WRITE, MAP_PRIVATE, DM_EVENT_READ, true},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string name = "map" + std::to_string(i++);
        Handle h;
        makeStub(name, data, h);
        std::string p = mnt + "/" + name;
        // The opener's own open is a reading open only for O_RDONLY: that
        // one raises READ at the open first, answered here the same way.
        Proc user;
        user.startFn([&] {
            int fd = open(p.c_str(), c.openFlags);
            if (fd < 0)
                return 1;
            size_t len = data.size();
            char *m = static_cast<char *>(mmap(nullptr, len, c.prot, c.flags, fd, 0));
            close(fd); // the mapping goes on without the descriptor
            if (m == MAP_FAILED)
                return 2;
            if (std::memcmp(m, data.data(), len) != 0)
                return 3; // holes or a torn recall through the mapping
            if (c.store) {
                std::memcpy(m + 5000, "STORED", 6);
                if ((c.flags & MAP_SHARED) && msync(m, len, MS_SYNC) != 0)
                    return 4;
            }
            munmap(m, len);
            return 0;
        });
        char buf[4096];
        const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 10000);
        ASSERT_NE(m, nullptr) << c.what << ": no event";
        const dm_data_event_t *d = dataOf(m);
        if (c.openFlags == O_RDONLY) {
            EXPECT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_READ)) << c.what << ": the open";
        } else {
            EXPECT_EQ(m->ev_type, static_cast<unsigned>(c.event)) << c.what;
            EXPECT_EQ(byValue(d->de_offset), 0) << c.what;
            EXPECT_GE(byValue(d->de_length), data.size()) << c.what << ": the mapped range";
        }
        EXPECT_FALSE(user.waitMs(100)) << c.what << ": the mapping waits for the recall";
        recall(m, data);
        ASSERT_TRUE(user.waitMs(10000)) << c.what;
        EXPECT_EQ(user.code(), 0) << c.what;
        std::string want = data;
        if (c.store && (c.flags & MAP_SHARED))
            want.replace(5000, 6, "STORED");
        EXPECT_TRUE(readFile(p) == want) << c.what << ": the file differs";
        size_t rlen = 0;
        EXPECT_EQ(dm_get_events(sid, 0, 0, sizeof buf, buf, &rlen), -1) << c.what << ": one event";
    }
}

// A reading open recalls the whole file, so that copy tools asking for data
// extents first never copy holes; a DMAPI application (connected to the
// broker) opens stubs for their attributes and recalls nothing by it.
TEST_F(KernelEvents, AReadingOpenByADmapiApplicationRecallsNothing) {
    if (!inner())
        return runInner("KernelEvents.AReadingOpenByADmapiApplicationRecallsNothing");
    std::string data = pattern(3 * 4096 + 7);
    Handle h;
    makeStub("attrs", data, h);
    std::string p = mnt + "/attrs";
    Proc app;
    app.startFn([&] {
        dm_sessid_t own = 0;
        if (dm_create_session(0, const_cast<char *>("app"), &own) != 0)
            return 5;
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 1;
        struct stat st;
        int rc = fstat(fd, &st) == 0 && st.st_blocks == 0 ? 0 : 2;
        close(fd);
        dm_destroy_session(own);
        return rc;
    });
    char buf[4096];
    EXPECT_EQ(nextEvent(buf, sizeof buf, 300), nullptr) << "the application's open raised an event";
    ASSERT_TRUE(app.waitMs(10000)) << "the application's open waits";
    EXPECT_EQ(app.code(), 0);
    // Any other reader's open asks for the whole file.
    Proc user;
    user.startFn([&] {
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 1;
        close(fd);
        return 0;
    });
    const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 10000);
    ASSERT_NE(m, nullptr) << "a reading open recalls";
    EXPECT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_READ));
    recall(m, data);
    ASSERT_TRUE(user.waitMs(10000));
    EXPECT_EQ(user.code(), 0);
    EXPECT_TRUE(readFile(p) == data);
}

// A mapping made while a file was resident raises nothing at its faults:
// the data is not punched under it.
TEST_F(KernelEvents, APunchUnderAMappingIsRefusedWithEbusy) {
    if (!inner())
        return runInner("KernelEvents.APunchUnderAMappingIsRefusedWithEbusy");
    std::string data = pattern(3 * 4096);
    Handle h;
    manage("mapped", data, h);
    std::string p = mnt + "/mapped";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    Proc user;
    user.startFn([&] {
        close(go[1]);
        int fd = open(p.c_str(), O_RDONLY);
        void *m = mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (m == MAP_FAILED)
            return 1;
        char c;
        return read(go[0], &c, 1) >= 0 && std::memcmp(m, data.data(), data.size()) == 0 ? 0 : 2;
    });
    close(go[0]);
    // Its open and mmap raised READ (a region is set): answered, regions kept.
    char buf[4096];
    for (int n = 0; n < 2; n++) {
        const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 30000);
        ASSERT_NE(m, nullptr) << (n == 0 ? "no event of the open" : "no event of the mmap")
                              << (user.ended() ? "; the user has ended" : "; the user waits");
        ASSERT_EQ(dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    }
    bool mapped = false;
    for (int n = 0; n < 500 && !mapped; n++) {
        mapped = kernelMaps(user.pid, p);
        if (!mapped)
            usleep(10000);
    }
    ASSERT_TRUE(mapped);
    EXPECT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    close(go[1]);
    ASSERT_TRUE(user.waitMs(10000));
    EXPECT_EQ(user.code(), 0) << "the mapping kept its data";
    EXPECT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0), 0) << "unmapped: punched";
}

long openat2Call(const char *path, uint64_t flags) {
    struct open_how how {};
    how.flags = flags;
    return syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
}

// openat2 carries its flags in a structure of the caller's: they count as
// open's and openat's do.
TEST_F(KernelEvents, Openat2FlagsAreToldApartLikeOpens) {
    if (!inner())
        return runInner("KernelEvents.Openat2FlagsAreToldApartLikeOpens");
    std::string data = pattern(20000);
    struct Case {
        const char *what;
        uint64_t flags;
        dm_eventtype_t event;
        dm_off_t offset;
        dm_size_t length;
    } cases[] = {
        {"O_RDONLY", O_RDONLY, DM_EVENT_READ, 0, 20000},
        {"O_WRONLY|O_TRUNC", O_WRONLY | O_TRUNC, DM_EVENT_TRUNCATE, 0, 0},
        {"O_RDWR|O_TRUNC|O_CLOEXEC", O_RDWR | O_TRUNC | O_CLOEXEC, DM_EVENT_TRUNCATE, 0, 0},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string name = "o2_" + std::to_string(i++);
        Handle h;
        makeStub(name, data, h);
        std::string p = mnt + "/" + name;
        Proc who;
        who.startFn([&] {
            long fd = openat2Call(p.c_str(), c.flags);
            return fd < 0 ? 1 : (close(static_cast<int>(fd)), 0);
        });
        char buf[4096];
        // Under a loaded disk the broker's syncs can hold the event up.
        const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 30000);
        ASSERT_NE(m, nullptr) << c.what << (who.ended() ? ": the open went through without an event"
                                                        : ": the open still waits");
        EXPECT_EQ(m->ev_type, static_cast<unsigned>(c.event)) << c.what;
        const dm_data_event_t *d = dataOf(m);
        EXPECT_EQ(byValue(d->de_offset), c.offset) << c.what;
        EXPECT_EQ(byValue(d->de_length), c.length) << c.what;
        recall(m, data);
        ASSERT_TRUE(who.waitMs(10000)) << c.what;
        EXPECT_EQ(who.code(), 0) << c.what;
    }
}

// The kernel's word of a removal: DESTROY comes when the last link goes and
// nothing holds the file open, without any call on its handle.
TEST_F(KernelEvents, TheLastLinkGoneRaisesDestroyWithTheAttributeCopy) {
    if (!inner())
        return runInner("KernelEvents.TheLastLinkGoneRaisesDestroyWithTheAttributeCopy");
    dm_eventset_t set = DMEV_BIT(DM_EVENT_DESTROY);
    ASSERT_EQ(dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    dm_attrname_t id = attrName("KIVexID");
    ASSERT_EQ(dm_set_return_on_destroy(sid, fs.p, fs.len, DM_NO_TOKEN, &id, DM_TRUE), 0);
    // A file that asks for DESTROY, with the attribute the message copies.
    auto makeFile = [&](const std::string &name, const std::string &value, Handle &h) {
        std::string p = mnt + "/" + name;
        writeFile(p, "data of " + name);
        ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0);
        ASSERT_EQ(dm_set_dmattr(sid, h.p, h.len, DM_NO_TOKEN, &id, 0, value.size(),
                                const_cast<char *>(value.data())),
                  0);
        dm_eventset_t list = DMEV_BIT(DM_EVENT_DESTROY);
        ASSERT_EQ(dm_set_eventlist(sid, h.p, h.len, DM_NO_TOKEN, &list, DM_EVENT_MAX), 0);
    };
    // The DESTROY of h (within ms), with its attribute copy; false if none.
    auto destroyed = [&](const Handle &h, const std::string &value, int ms) {
        char buf[4096];
        const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, ms);
        if (!m)
            return false;
        EXPECT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_DESTROY));
        const dm_destroy_event_t *d = DM_GET_VALUE(m, ev_data, const dm_destroy_event_t *);
        EXPECT_EQ(DM_GET_LEN(d, ds_handle), 32u);
        EXPECT_EQ(std::memcmp(DM_GET_VALUE(d, ds_handle, void *), h.p, 32), 0);
        EXPECT_EQ(std::string(DM_GET_VALUE(d, ds_attrcopy, char *), DM_GET_LEN(d, ds_attrcopy)), value);
        return true;
    };
    struct Case {
        const char *what;
        std::function<void(const std::string &p)> before; // the steps that are no removal yet
        std::function<void(const std::string &p)> last;   // the step that removes it
    } cases[] = {
        {"unlink", [](const std::string &) {}, [](const std::string &p) { unlink(p.c_str()); }},
        {"renamed over",
         [](const std::string &) {},
         [&](const std::string &p) {
             writeFile(p + ".new", "new");
             rename((p + ".new").c_str(), p.c_str());
         }},
        {"two links, the second removed while open, then closed",
         [](const std::string &p) {
             link(p.c_str(), (p + ".2").c_str());
             unlink(p.c_str());
         },
         [](const std::string &p) {
             int fd = open((p + ".2").c_str(), O_RDONLY);
             unlink((p + ".2").c_str());
             usleep(300000);
             close(fd);
         }},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string name = "gone" + std::to_string(i++);
        std::string value = "id-" + name;
        Handle h;
        makeFile(name, value, h);
        if (HasFatalFailure())
            return;
        std::string p = mnt + "/" + name;
        c.before(p);
        char buf[4096];
        size_t rlen = 0;
        usleep(200000);
        EXPECT_EQ(dm_get_events(sid, 1, 0, sizeof buf, buf, &rlen), -1) << c.what << ": not gone yet";
        c.last(p);
        EXPECT_TRUE(destroyed(h, value, 5000)) << c.what << ": no DESTROY";
    }
    // Nothing comes for a file that does not ask for it.
    Handle plain;
    std::string p = mnt + "/plain";
    writeFile(p, "x");
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &plain.p, &plain.len), 0);
    ASSERT_EQ(dm_set_dmattr(sid, plain.p, plain.len, DM_NO_TOKEN, &id, 0, 3, const_cast<char *>("abc")), 0);
    unlink(p.c_str());
    char buf[4096];
    EXPECT_EQ(nextEvent(buf, sizeof buf, 1000), nullptr) << "DESTROY for a file without it in its list";
}

// A premigrated file (its data resident, WRITE and TRUNCATE regions over
// all of it): the broker answers its reads by itself, telling each access
// of one process through one descriptor apart anew, so that a write or a
// truncate after reads still waits on its own event, and reads after them
// raise none.
TEST_F(KernelEvents, APremigratedFileIsReadWithoutEventsAndItsWritesStillRaiseThem) {
    if (!inner())
        return runInner("KernelEvents.APremigratedFileIsReadWithoutEventsAndItsWritesStillRaiseThem");
    std::string p = mnt + "/premigrated";
    std::string data = pattern(40000);
    Handle h;
    premigrate(sid, p, data, h);
    struct Step {
        const char *what;
        std::function<bool(int fd, std::string &want)> run; // in the child
        dm_eventtype_t event; // 0: none
        dm_off_t offset;
    } steps[] = {
        {"read",
         [](int fd, std::string &want) {
             std::string got(want.size(), 'x');
             return pread(fd, got.data(), got.size(), 0) == static_cast<ssize_t>(got.size()) && got == want;
         },
         static_cast<dm_eventtype_t>(0), 0},
        {"write",
         [](int fd, std::string &want) {
             want.replace(100, 5, "hello");
             return pwrite(fd, "hello", 5, 100) == 5;
         },
         DM_EVENT_WRITE, 0},
        {"read after the write",
         [](int fd, std::string &want) {
             char got[200];
             return pread(fd, got, sizeof got, 0) == static_cast<ssize_t>(sizeof got) &&
                    want.compare(0, sizeof got, got, sizeof got) == 0;
         },
         static_cast<dm_eventtype_t>(0), 0},
        {"ftruncate",
         [](int fd, std::string &want) {
             want.resize(30000);
             return ftruncate(fd, 30000) == 0;
         },
         DM_EVENT_TRUNCATE, 30000},
        {"read after the truncate",
         [](int fd, std::string &want) {
             std::string got(40000, 'x');
             ssize_t n = pread(fd, got.data(), got.size(), 0);
             return n == static_cast<ssize_t>(want.size()) && got.compare(0, want.size(), want) == 0;
         },
         static_cast<dm_eventtype_t>(0), 0},
    };
    const size_t n = sizeof steps / sizeof steps[0];
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    Proc user; // one process, one descriptor, the steps one by one
    user.startFn([&] {
        close(go[1]);
        close(done[0]);
        std::string want = data;
        int fd = open(p.c_str(), O_RDWR);
        for (size_t i = 0; i < n; i++) {
            char c;
            if (read(go[0], &c, 1) != 1)
                return 1;
            c = fd >= 0 && steps[i].run(fd, want) ? 'y' : 'n';
            if (write(done[1], &c, 1) != 1)
                return 1;
        }
        return 0;
    });
    close(go[0]);
    close(done[1]);
    // The step's result within ms, 0 when none came.
    auto result = [&](int ms) {
        struct pollfd q = {done[0], POLLIN, 0};
        char c = 0;
        if (poll(&q, 1, ms) == 1 && read(done[0], &c, 1) != 1)
            c = 0;
        return c;
    };
    char buf[4096];
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        if (st.event == 0) {
            EXPECT_EQ(result(5000), 'y') << "done without an event, with the file's bytes";
            EXPECT_EQ(nextEvent(buf, sizeof buf, 200), nullptr) << "no event";
            continue;
        }
        const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 5000);
        ASSERT_NE(m, nullptr) << "no event";
        EXPECT_EQ(m->ev_type, static_cast<unsigned>(st.event));
        EXPECT_EQ(byValue(dataOf(m)->de_offset), st.offset);
        EXPECT_EQ(result(100), 0) << "it waits for its event";
        // Continued with the regions kept: the file stays premigrated.
        ASSERT_EQ(dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        EXPECT_EQ(result(5000), 'y');
    }
    close(go[1]);
    ASSERT_TRUE(user.waitMs(5000));
    EXPECT_EQ(user.code(), 0);
    close(done[0]);
}

// The accesses the broker's kernel group has raised so far (its dump).
unsigned long long accessesRaised() {
    std::string d = dmemu_dump();
    size_t at = d.find("\"accesses\":");
    return at == std::string::npos ? 0 : std::strtoull(d.c_str() + at + 11, nullptr, 10);
}

// A premigrated file read again and again raises nothing once its reads
// are let through unseen (the broker holds a read lease on it), and every
// way of changing it still waits on its own event before a byte changes:
// the lease breaks first, its mark goes, the access raises its event.  A
// file some process holds open for writing is never read unseen.
TEST_F(KernelEvents, APremigratedFileReadOftenRaisesNothingUntilSomethingMayChangeIt) {
    if (!inner())
        return runInner("KernelEvents.APremigratedFileReadOftenRaisesNothingUntilSomethingMayChangeIt");
    const std::string data = pattern(256 * 1024);
    const size_t reads = data.size() / 4096;
    struct Case {
        const char *name;
        bool heldForWriting; // a descriptor open for writing before the reads
        std::function<bool(const std::string &path, std::string &want)> change; // in a child
        dm_eventtype_t event;
        dm_off_t offset; // of a TRUNCATE
    } cases[] = {
        {"write through a new descriptor", false,
         [](const std::string &path, std::string &want) {
             int fd = open(path.c_str(), O_WRONLY);
             want.replace(100, 5, "hello");
             return fd >= 0 && pwrite(fd, "hello", 5, 100) == 5 && close(fd) == 0;
         },
         DM_EVENT_WRITE, 0},
        {"truncate by path", false,
         [](const std::string &path, std::string &want) {
             want.resize(10000);
             return truncate(path.c_str(), 10000) == 0;
         },
         DM_EVENT_TRUNCATE, 10000},
        {"open with O_TRUNC", false,
         [](const std::string &path, std::string &want) {
             want.clear();
             int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
             return fd >= 0 && close(fd) == 0;
         },
         DM_EVENT_TRUNCATE, 0},
        {"shared writable mapping", false,
         [](const std::string &path, std::string &want) {
             int fd = open(path.c_str(), O_RDWR);
             if (fd < 0)
                 return false;
             void *a = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             if (a == MAP_FAILED)
                 return false;
             std::memcpy(a, "mapped", 6);
             want.replace(0, 6, "mapped");
             return msync(a, 4096, MS_SYNC) == 0 && munmap(a, 4096) == 0 && close(fd) == 0;
         },
         DM_EVENT_WRITE, 0},
        {"write through a descriptor opened before the reads", true, nullptr, DM_EVENT_WRITE, 0},
    };
    char buf[4096];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = mnt + "/quiet-" + std::to_string(&c - cases);
        Handle h;
        premigrate(sid, p, data, h);
        int early = c.heldForWriting ? open(p.c_str(), O_WRONLY) : -1;
        if (c.heldForWriting) {
            ASSERT_GE(early, 0);
        }
        // A reader that reads the whole file in 4 KiB reads on each command.
        int go[2], done[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(done), 0);
        Proc reader;
        reader.startFn([&] {
            close(go[1]);
            close(done[0]);
            int fd = open(p.c_str(), O_RDONLY);
            char c1;
            while (read(go[0], &c1, 1) == 1) {
                std::string got(data.size(), 0);
                bool ok = fd >= 0;
                for (size_t at = 0; ok && at < data.size(); at += 4096)
                    ok = pread(fd, &got[at], 4096, static_cast<off_t>(at)) == 4096;
                char r = ok && got == data ? 'y' : 'n';
                if (write(done[1], &r, 1) != 1)
                    return 1;
            }
            return 0;
        });
        close(go[0]);
        close(done[1]);
        auto round = [&] {
            char r = 0;
            struct pollfd q = {done[0], POLLIN, 0};
            if (write(go[1], "r", 1) != 1 || poll(&q, 1, 10000) != 1 || read(done[0], &r, 1) != 1)
                return false;
            return r == 'y';
        };
        // Rounds of reads until one raises nothing (the lease is taken after
        // the first read that raised an event), within two seconds.
        unsigned long long quietRound = ~0ull;
        for (int i = 0; i < 20 && quietRound != 0; i++) {
            unsigned long long before = accessesRaised();
            ASSERT_TRUE(round()) << "a round of reads failed or read other bytes";
            quietRound = accessesRaised() - before;
            if (quietRound != 0)
                usleep(100000);
        }
        if (c.heldForWriting) {
            EXPECT_GE(quietRound, reads) << "reads went unseen while the file was open for writing";
            int fd = early;
            Proc w;
            w.startFn([fd] { return pwrite(fd, "early", 5, 100) == 5 ? 0 : 1; });
            const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 5000);
            ASSERT_NE(m, nullptr) << "the write raised no event";
            EXPECT_EQ(m->ev_type, static_cast<unsigned>(c.event));
            EXPECT_TRUE(readFile(p) == data) << "the file changed before its event was answered";
            ASSERT_EQ(dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
            ASSERT_TRUE(w.waitMs(5000));
            EXPECT_EQ(w.code(), 0);
            close(early);
        } else {
            EXPECT_EQ(quietRound, 0u) << "every round of " << reads << " reads raised accesses";
            Proc w;
            std::string want = data;
            w.startFn([&] { return c.change(p, want) ? 0 : 1; });
            const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 5000);
            ASSERT_NE(m, nullptr) << "the change raised no event";
            EXPECT_EQ(m->ev_type, static_cast<unsigned>(c.event));
            if (c.event == DM_EVENT_TRUNCATE) {
                EXPECT_EQ(byValue(dataOf(m)->de_offset), c.offset);
            }
            EXPECT_FALSE(w.waitMs(100)) << "the change did not wait for its event";
            EXPECT_TRUE(readFile(p) == data) << "the file changed before its event was answered";
            ASSERT_EQ(dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
            ASSERT_TRUE(w.waitMs(5000));
            EXPECT_EQ(w.code(), 0);
        }
        close(go[1]);
        ASSERT_TRUE(reader.waitMs(5000));
        close(done[0]);
        EXPECT_EQ(nextEvent(buf, sizeof buf, 200), nullptr) << "one event for the change";
    }
}

// Stubs read at once while other callers keep the engine busy (regions set
// and cleared on another file, whose store commits hold the engine's lock
// over I/O): the reader posts an event itself only where the engine's lock
// is free and leaves the others to the worker; every reader gets its bytes.
TEST_F(KernelEvents, StubsReadWhileTheEngineIsBusyAllGetTheirData) {
    if (!inner())
        return runInner("KernelEvents.StubsReadWhileTheEngineIsBusyAllGetTheirData");
    const int files = 12;
    std::string data = pattern(30000);
    std::vector<Handle> hs(files);
    for (int i = 0; i < files; i++)
        makeStub("busy" + std::to_string(i), data, hs[i]);
    std::string other = mnt + "/other";
    writeFile(other, data);
    Handle oh;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(other.c_str()), &oh.p, &oh.len), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
        dm_region_t r = {0, 0, DM_REGION_WRITE, 0};
        dm_boolean_t exact;
        for (unsigned n = 0; !stop.load(); n++)
            dm_set_region(sid, oh.p, oh.len, DM_NO_TOKEN, n % 2, &r, &exact);
    });
    for (int t = 0; t < 2; t++)
        callers.emplace_back([&] {
            char b[256];
            size_t rl = 0;
            while (!stop.load())
                dm_query_session(sid, sizeof b, b, &rl);
        });
    std::vector<Proc> cats(files);
    for (int i = 0; i < files; i++)
        cats[i].start({"cat", mnt + "/busy" + std::to_string(i)});
    char buf[4096];
    int recalled = 0;
    for (; recalled < files; recalled++) {
        const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 10000);
        if (m == nullptr)
            break;
        EXPECT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_READ));
        recall(m, data);
    }
    stop = true;
    for (std::thread &t : callers)
        t.join();
    EXPECT_EQ(recalled, files) << "READ events";
    for (int i = 0; i < files; i++) {
        ASSERT_TRUE(cats[i].waitMs(10000)) << "cat " << i << " was left waiting";
        EXPECT_EQ(cats[i].code(), 0) << i;
        EXPECT_TRUE(cats[i].text == data) << "cat " << i << " printed " << cats[i].text.size() << " bytes";
    }
    EXPECT_EQ(nextEvent(buf, sizeof buf, 200), nullptr) << "one event a file";
}

// The HSM's transaction logs (made, written, renamed, opened again and
// removed in the log tree of the managed file system, a spare of the log
// directory itself too) raise no event the broker must answer once the
// tree's first log was seen; a stub anywhere else, one in a directory
// named like the log tree below the mount's root among them, still raises
// READ and is read with its bytes.
TEST_F(KernelEvents, TheLogTreesFilesRaiseNoEventsAndStubsElsewhereStillRecall) {
    if (!inner())
        return runInner("KernelEvents.TheLogTreesFilesRaiseNoEventsAndStubsElsewhereStillRecall");
    const std::string logDir = mnt + "/.Tarnwell/logdir", trans = logDir + "/translog0";
    for (const std::string &d : {mnt + "/.Tarnwell", logDir, trans, mnt + "/data",
                                 mnt + "/data/.Tarnwell", mnt + "/data/.Tarnwell/logdir",
                                 mnt + "/data/.Tarnwell/logdir/translog0", mnt + "/other"})
        ASSERT_EQ(mkdir(d.c_str(), 02770), 0) << d;
    // One log of each directory shows the broker its log tree.
    for (const std::string &first : {trans + "/first.mig", logDir + "/.mig1"}) {
        int fd = open(first.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << first;
        close(fd);
    }
    const unsigned long long before = accessesRaised();
    Proc migrator; // as a migrator makes its logs: another process than the session's
    migrator.startFn([&] {
        for (int i = 0; i < 20; i++) {
            std::string made = trans + "/" + std::to_string(i) + "-1.new";
            std::string log = trans + "/" + std::to_string(i) + ".mig";
            int fd = open(made.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 || renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, log.c_str(), RENAME_NOREPLACE) != 0)
                return 1;
            close(fd);
            fd = open(log.c_str(), O_RDWR | O_CLOEXEC);
            char b[16];
            if (fd < 0 || pwrite(fd, "logged", 6, 0) != 6 || pread(fd, b, sizeof b, 0) != 6)
                return 2;
            close(fd);
            if (unlink(log.c_str()) != 0)
                return 3;
        }
        // The spare of the log directory taken as a log and put back.
        int fd = open((logDir + "/.mig1").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || rename((logDir + "/.mig1").c_str(), (trans + "/spare.mig").c_str()) != 0 ||
            rename((trans + "/spare.mig").c_str(), (logDir + "/.mig1").c_str()) != 0)
            return 4;
        close(fd);
        return 0;
    });
    ASSERT_TRUE(migrator.waitMs(20000));
    EXPECT_EQ(migrator.code(), 0);
    EXPECT_EQ(accessesRaised() - before, 0u) << "events of the logs";

    std::string data = pattern(30000);
    const std::vector<std::string> stubs = {"data/.Tarnwell/logdir/translog0/stub", "other/stub",
                                            ".Tarnwell/stub"};
    std::vector<Handle> hs(stubs.size());
    for (size_t i = 0; i < stubs.size(); i++)
        makeStub(stubs[i], data, hs[i]);
    char buf[4096];
    for (const std::string &name : stubs) {
        SCOPED_TRACE(name);
        Proc cat;
        cat.start({"cat", mnt + "/" + name});
        const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 10000);
        ASSERT_NE(m, nullptr) << "no READ";
        EXPECT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_READ));
        recall(m, data);
        ASSERT_TRUE(cat.waitMs(10000));
        EXPECT_EQ(cat.code(), 0);
        EXPECT_TRUE(cat.text == data) << cat.text.size() << " bytes";
    }
}

// Which directories are the log tree's, of a file system at a mount point.
TEST(LogTreeDir, OnlyTheMountsLogDirectoryAndItsTranslogDirectories) {
    struct Case {
        const char *mount, *dir;
        bool tree;
    } cases[] = {
        {"/mnt/fs", "/mnt/fs/.Tarnwell/logdir", true},
        {"/mnt/fs", "/mnt/fs/.Tarnwell/logdir/translog0", true},
        {"/mnt/fs", "/mnt/fs/.Tarnwell/logdir/translog17", true},
        {"/mnt/fs", "/mnt/fs/.Tarnwell/logdir/translog-1", true},
        {"/", "/.Tarnwell/logdir/translog3", true},
        {"/mnt/fs", "/mnt/fs/.Tarnwell", false},
        {"/mnt/fs", "/mnt/fs/.Tarnwell/logdir/translog", false},
        {"/mnt/fs", "/mnt/fs/.Tarnwell/logdir/translog-", false},
        {"/mnt/fs", "/mnt/fs/.Tarnwell/logdir/translog0x", false},
        {"/mnt/fs", "/mnt/fs/.Tarnwell/logdir/translog0/sub", false},
        {"/mnt/fs", "/mnt/fs/.Tarnwell/logdir/other", false},
        {"/mnt/fs", "/mnt/fs/.Tarnwell/logdirx", false},
        {"/mnt/fs", "/mnt/fs/data/.Tarnwell/logdir/translog0", false},
        {"/mnt/fs", "/mnt/fs2/.Tarnwell/logdir/translog0", false},
        {"/mnt/fs", "/mnt/.Tarnwell/logdir", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dmemu::logTreeDir(c.mount, c.dir), c.tree) << c.mount << " " << c.dir;
}

// A descriptor opened while no group marked the file system raises no
// pre-content events: its write to a file with a WRITE region is noticed
// afterwards and raises WRITE; a write that went through its own event
// raises no second one.
TEST_F(KernelEvents, AWriteWithoutAPreContentEventRaisesALateWrite) {
    if (!inner())
        return runInner("KernelEvents.AWriteWithoutAPreContentEventRaisesALateWrite");
    std::string p = mnt + "/premigrated";
    writeFile(p, pattern(10000));
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0);
    dm_region_t r = {0, 0, DM_REGION_WRITE, 0};
    dm_boolean_t exact;
    ASSERT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0);
    // Opened while no broker (and no group) runs.
    dmemu_stop_broker();
    for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
        usleep(10000);
    int early = open(p.c_str(), O_WRONLY);
    ASSERT_GE(early, 0);
    brokerPid = dmemu_broker_pid();
    ASSERT_GT(brokerPid, 0);
    std::printf("broker pid %d\n", brokerPid);
    std::fflush(stdout);
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec2"), &sid), 0);
    dm_eventset_t set = DMEV_BIT(DM_EVENT_WRITE);
    ASSERT_EQ(dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);

    // Written by a process that is no DMAPI application.
    Proc user;
    user.startFn([&] { return pwrite(early, "late", 4, 100) == 4 ? 0 : 1; });
    ASSERT_TRUE(user.waitMs(5000)) << "the write does not wait";
    EXPECT_EQ(user.code(), 0);
    close(early);
    char buf[4096];
    const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 5000);
    ASSERT_NE(m, nullptr) << "the write was not noticed";
    EXPECT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_WRITE));
    const dm_data_event_t *d = dataOf(m);
    EXPECT_EQ(std::memcmp(DM_GET_VALUE(d, de_handle, void *), h.p, 32), 0);
    EXPECT_EQ(dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);

    // A write through a new descriptor waits on its own WRITE, answered
    // with the region kept: one event only.
    Proc writer;
    writer.startFn([&] {
        int fd = open(p.c_str(), O_WRONLY);
        return fd >= 0 && pwrite(fd, "again", 5, 200) == 5 ? 0 : 1;
    });
    m = nextEvent(buf, sizeof buf, 5000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_WRITE));
    EXPECT_FALSE(writer.waitMs(100)) << "the writer waits for its event";
    ASSERT_EQ(dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    ASSERT_TRUE(writer.waitMs(5000));
    EXPECT_EQ(writer.code(), 0);
    EXPECT_EQ(nextEvent(buf, sizeof buf, 1000), nullptr) << "a second, late WRITE";
}

// A file open for reading elsewhere, with no mapping, denies the lease: the
// punch reads every process's maps instead, finds none and goes ahead.
TEST_F(KernelEvents, AFileMerelyOpenElsewhereIsStillPunched) {
    if (!inner())
        return runInner("KernelEvents.AFileMerelyOpenElsewhereIsStillPunched");
    std::string data = pattern(2 * 4096);
    Handle h;
    manage("open", data, h);
    std::string p = mnt + "/open";
    int go[2], opened[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(opened), 0);
    Proc user;
    user.startFn([&] {
        close(go[1]);
        close(opened[0]);
        int fd = open(p.c_str(), O_RDONLY);
        char c = fd >= 0 ? 'o' : 'x';
        if (write(opened[1], &c, 1) != 1)
            return 1;
        return read(go[0], &c, 1) >= 0 && fd >= 0 ? 0 : 2;
    });
    close(go[0]);
    close(opened[1]);
    char buf[4096];
    const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 10000);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    char c = 0;
    ASSERT_EQ(read(opened[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    EXPECT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0), 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, 0);
    close(go[1]);
    close(opened[0]);
    ASSERT_TRUE(user.waitMs(10000));
    EXPECT_EQ(user.code(), 0);
}

// A program being run cannot be opened for writing (nor leased): its punch
// is refused, and the broker's group goes on serving events.
TEST_F(KernelEvents, APunchOfARunningProgramIsRefusedAndEventsGoOn) {
    if (!inner())
        return runInner("KernelEvents.APunchOfARunningProgramIsRefusedAndEventsGoOn");
    std::string prog = mnt + "/prog";
    writeFile(prog, readFile("/bin/sleep"));
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    Proc running;
    running.startFn([&] {
        execl(prog.c_str(), "prog", "30", static_cast<char *>(nullptr));
        return 127;
    });
    bool mapped = false;
    for (int n = 0; n < 500 && !mapped; n++) {
        mapped = kernelMaps(running.pid, prog);
        if (!mapped)
            usleep(10000);
    }
    ASSERT_TRUE(mapped) << "the program does not run";
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(prog.c_str()), &h.p, &h.len), 0);
    EXPECT_EQ(dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0), -1);
    EXPECT_TRUE(errno == ETXTBSY || errno == EBUSY) << strerror(errno);
    running.kill9();
    std::string data = pattern(4096);
    Handle after;
    manage("after", data, after);
    Proc reader;
    std::string p = mnt + "/after";
    reader.startFn([&] { return readFile(p) == data ? 0 : 1; });
    char buf[4096];
    const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 10000);
    ASSERT_NE(m, nullptr) << "the group serves no events any more";
    recall(m, data);
    ASSERT_TRUE(reader.waitMs(10000));
    EXPECT_EQ(reader.code(), 0);
}

// Whether /proc/locks shows a lease of inode ino being broken.
bool leaseBreaking(uint64_t ino) {
    std::istringstream locks(vudtest::kernelReadFile("/proc/locks"));
    std::string tag = ":" + std::to_string(ino) + " ", line;
    while (std::getline(locks, line))
        if (line.find("LEASE") != std::string::npos && line.find("BREAK") != std::string::npos &&
            line.find(tag) != std::string::npos)
            return true;
    return false;
}

// The stub step in one request: when its punch starts, the file's record
// and regions are in the store and synced (one sync, and no other after
// it), and its data is still whole; after it the stub is punched, and a
// reader gets its bytes back through the recall, never holes.
TEST_F(KernelEvents, TheStubStepInOneRequestSyncsItsRecordsBeforeItsPunch) {
    if (!inner())
        return runInner("KernelEvents.TheStubStepInOneRequestSyncsItsRecordsBeforeItsPunch");
    std::string data = pattern(3 * 4096);
    std::string p = mnt + "/onecall";
    writeFile(p, data);
    Handle h;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0);
    const std::string hold = base + "/hold";
    ASSERT_NO_FATAL_FAILURE(holdPunches(hold));
    auto syncs = [] {
        std::string d = dmemu_dump();
        size_t at = d.rfind("\"syncs\":");
        return at == std::string::npos ? 0ull : std::strtoull(d.c_str() + at + 8, nullptr, 10);
    };
    dm_attrname_t name = {{'K', 'I', 'V', 'O', 'b', 'j'}};
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    int held = open((hold + "/held").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    unsigned long long before = syncs();
    int made = -1, madeErr = 0, failed = -1;
    std::thread step([&] {
        made = dm_make_stub(sid, h.p, h.len, DM_NO_TOKEN, nullptr, &name, 6,
                            const_cast<char *>("record"), 1, &stub, 0, 0, &failed);
        madeErr = errno;
    });
    struct pollfd q = {held, POLLIN, 0};
    char c = 0;
    bool inHold = poll(&q, 1, 10000) == 1 && read(held, &c, 1) == 1;
    EXPECT_TRUE(inHold) << "the punch took no lease";
    if (inHold) {
        EXPECT_EQ(syncs() - before, 1u) << "the records synced before the punch";
        char buf[16];
        size_t rlen = 0;
        ASSERT_EQ(dm_get_dmattr(sid, h.p, h.len, DM_NO_TOKEN, &name, sizeof buf, buf, &rlen), 0);
        EXPECT_EQ(std::string(buf, rlen), "record");
        dm_region_t r[2];
        unsigned n = 0;
        ASSERT_EQ(dm_get_region(sid, h.p, h.len, DM_NO_TOKEN, 2, r, &n), 0);
        EXPECT_EQ(n, 1u);
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_GT(st.st_blocks, 0) << "nothing punched before the records";
    }
    EXPECT_EQ(releasePunch(hold, inHold), inHold);
    close(held);
    step.join();
    ASSERT_EQ(made, 0) << strerror(madeErr) << " at step " << failed;
    EXPECT_EQ(syncs() - before, 1u) << "one sync for the whole step";
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, 0) << "punched";
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    Proc reader;
    reader.startFn([&] { return readFile(p) == data ? 0 : 1; });
    char buf[4096];
    const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 10000);
    ASSERT_NE(m, nullptr) << "the stub raised no event";
    recall(m, data);
    ASSERT_TRUE(reader.waitMs(10000));
    EXPECT_EQ(reader.code(), 0) << "the reader got the stub's bytes";
}

// The stub step split for many files: their records set without a sync,
// then their punches, of which the first syncs every record before its
// data goes and the later ones sync nothing; the punch form refuses a file
// without regions and punches nothing of it; the whole step, as old callers
// ask for it, still takes its one sync.
TEST_F(KernelEvents, TheSplitStubStepSyncsTheRecordsOfAllItsFilesOnce) {
    if (!inner())
        return runInner("KernelEvents.TheSplitStubStepSyncsTheRecordsOfAllItsFilesOnce");
    std::string data = pattern(3 * 4096);
    std::vector<std::string> paths;
    std::vector<Handle> h(4);
    for (int i = 0; i < 4; i++) {
        paths.push_back(mnt + "/split" + std::to_string(i));
        writeFile(paths[i], data);
        ASSERT_EQ(dm_path_to_handle(const_cast<char *>(paths[i].c_str()), &h[i].p, &h[i].len), 0);
    }
    auto syncs = [] {
        std::string d = dmemu_dump();
        size_t at = d.rfind("\"syncs\":");
        return at == std::string::npos ? 0ull : std::strtoull(d.c_str() + at + 8, nullptr, 10);
    };
    auto blocks = [](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_blocks : -1;
    };
    dm_attrname_t name = {{'K', 'I', 'V', 'O', 'b', 'j'}};
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    int failed = -1;
    unsigned long long before = syncs();
    ASSERT_EQ(dm_make_stub(sid, h[3].p, h[3].len, DM_NO_TOKEN, nullptr, &name, 6,
                           const_cast<char *>("record"), 1, &stub, 0, 0, &failed),
              0)
        << strerror(errno) << " at step " << failed;
    EXPECT_EQ(syncs() - before, 1u) << "the whole step";
    EXPECT_EQ(blocks(paths[3]), 0);

    before = syncs();
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(dm_make_stub_records(sid, h[i].p, h[i].len, DM_NO_TOKEN, nullptr, &name, 6,
                                       const_cast<char *>("record"), 1, &stub, &failed),
                  0)
            << strerror(errno) << " at step " << failed;
    EXPECT_EQ(syncs(), before) << "the records alone sync nothing";
    // No regions: refused before anything is punched.
    EXPECT_EQ(dm_make_stub_punch(sid, h[2].p, h[2].len, DM_NO_TOKEN, 0, 0, 0, &failed), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(failed, 2);
    EXPECT_GT(blocks(paths[2]), 0) << "a file without regions was punched";

    const std::string hold = base + "/splithold";
    ASSERT_NO_FATAL_FAILURE(holdPunches(hold));
    int held = open((hold + "/held").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    int made = -1, madeErr = 0;
    std::thread first([&] {
        int f = -1;
        made = dm_make_stub_punch(sid, h[0].p, h[0].len, DM_NO_TOKEN, 0, 0, 0, &f);
        madeErr = errno;
    });
    struct pollfd q = {held, POLLIN, 0};
    char c = 0;
    bool inHold = poll(&q, 1, 10000) == 1 && read(held, &c, 1) == 1;
    EXPECT_TRUE(inHold) << "the punch took no lease";
    if (inHold) {
        EXPECT_EQ(syncs() - before, 1u) << "the records of both files synced before the punch";
        EXPECT_GT(blocks(paths[0]), 0) << "nothing punched before the records";
        EXPECT_GT(blocks(paths[1]), 0);
    }
    EXPECT_EQ(releasePunch(hold, inHold), inHold);
    close(held);
    first.join();
    ASSERT_EQ(made, 0) << strerror(madeErr);
    ASSERT_EQ(dm_make_stub_punch(sid, h[1].p, h[1].len, DM_NO_TOKEN, 0, 0, 0, &failed), 0)
        << strerror(errno) << " at step " << failed;
    EXPECT_EQ(syncs() - before, 1u) << "one sync for both files";
    EXPECT_EQ(blocks(paths[0]), 0);
    EXPECT_EQ(blocks(paths[1]), 0);
    // A stub of the split step reads its bytes back through the recall.
    Proc reader;
    reader.startFn([&] { return readFile(paths[1]) == data ? 0 : 1; });
    char buf[4096];
    const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 10000);
    ASSERT_NE(m, nullptr) << "the stub raised no event";
    recall(m, data);
    ASSERT_TRUE(reader.waitMs(10000));
    EXPECT_EQ(reader.code(), 0) << "the reader got the stub's bytes";
}

// An open that starts while the punch holds its file's lease waits: its
// event is raised once the data is gone and the stub is whole, so the
// recall writes the data back after the punch and the reader sees it,
// never holes.  The broker, told of the open by SIGIO, lives on.
TEST_F(KernelEvents, AnOpenDuringAPunchWaitsAndReadsTheRecalledData) {
    if (!inner())
        return runInner("KernelEvents.AnOpenDuringAPunchWaitsAndReadsTheRecalledData");
    std::string data = pattern(3 * 4096);
    Handle h;
    manage("held", data, h);
    std::string p = mnt + "/held";
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    const std::string hold = base + "/hold";
    ASSERT_NO_FATAL_FAILURE(holdPunches(hold));
    // Read invisibly first, as a migration does: the descriptor this
    // process keeps for that must not deny the punch its lease.
    std::string got(data.size(), 0);
    ASSERT_EQ(dm_read_invis(sid, h.p, h.len, DM_NO_TOKEN, 0, data.size(), &got[0]),
              static_cast<dm_ssize_t>(data.size()));
    int held = open((hold + "/held").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    int punched = -1, punchErr = 0;
    std::thread punch([&] {
        punched = dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0);
        punchErr = errno;
    });
    struct pollfd q = {held, POLLIN, 0};
    char c = 0;
    bool inHold = poll(&q, 1, 10000) == 1 && read(held, &c, 1) == 1;
    EXPECT_TRUE(inHold) << "the punch took no lease";
    Proc user;
    user.startFn([&] {
        int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0)
            return 1;
        std::string got(data.size(), 0);
        ssize_t n = pread(fd, &got[0], got.size(), 0);
        return n == static_cast<ssize_t>(data.size()) && got == data ? 0 : 2;
    });
    bool breaking = false;
    for (int i = 0; inHold && i < 1000 && !breaking; i++) {
        breaking = leaseBreaking(static_cast<uint64_t>(st.st_ino));
        if (!breaking)
            usleep(10000);
    }
    EXPECT_TRUE(breaking) << "the open did not wait for the lease";
    char buf[4096];
    EXPECT_EQ(nextEvent(buf, sizeof buf, 100), nullptr)
        << "an event while the punch holds the file";
    EXPECT_EQ(releasePunch(hold, inHold), inHold);
    close(held);
    punch.join();
    EXPECT_EQ(punched, 0) << strerror(punchErr);
    ASSERT_EQ(kill(brokerPid, 0), 0) << "the broker died of the lease break";
    const dm_eventmsg_t *m = nextEvent(buf, sizeof buf, 10000);
    ASSERT_NE(m, nullptr) << "no event of the waiting open";
    EXPECT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_READ));
    struct stat stub;
    ASSERT_EQ(stat(p.c_str(), &stub), 0);
    EXPECT_EQ(stub.st_blocks, 0) << "the punch came after the open's event";
    recall(m, data);
    ASSERT_TRUE(user.waitMs(10000));
    EXPECT_EQ(user.code(), 0) << "the reader saw holes";
    EXPECT_EQ(readFile(p), data);
}

} // namespace

// The lease the punch takes: granted only while no other open file of the
// inode exists, a mapping whose descriptor was closed included, and never
// while a lease break would kill the process.
TEST(PunchLease, GrantedOnlyToTheOneOpenFile) {
    std::string dir = makeTempDir("lease");
    ASSERT_FALSE(dir.empty());
    std::string p = dir + "/f";
    writeFile(p, pattern(8192));
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGIO, &ignore, &old), 0);
    {
        int probe = open(p.c_str(), O_RDWR);
        ASSERT_GE(probe, 0);
        bool leases = fcntl(probe, F_SETLEASE, F_WRLCK) == 0;
        close(probe);
        if (!leases) {
            sigaction(SIGIO, &old, nullptr);
            GTEST_SKIP() << "no leases on " << dir << ": " << strerror(errno);
        }
    }
    struct Case {
        const char *other; // what else holds the file
        bool granted;
    };
    const Case cases[] = {
        {"nothing", true},
        {"a descriptor for reading", false},
        {"a descriptor for writing", false},
        {"a mapping, its descriptor closed", false},
        {"a private mapping, its descriptor closed", false},
        {"an O_PATH descriptor", true},
        {"a mapping since unmapped", true},
    };
    for (const Case &k : cases) {
        std::string what = k.other;
        int other = -1;
        void *map = MAP_FAILED;
        if (what == "a descriptor for reading")
            other = open(p.c_str(), O_RDONLY);
        else if (what == "a descriptor for writing")
            other = open(p.c_str(), O_WRONLY);
        else if (what == "an O_PATH descriptor")
            other = open(p.c_str(), O_PATH);
        else if (what.find("mapping") != std::string::npos) {
            int fd = open(p.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            map = mmap(nullptr, 8192, PROT_READ,
                       what.find("private") != std::string::npos ? MAP_PRIVATE : MAP_SHARED, fd, 0);
            close(fd);
            ASSERT_NE(map, MAP_FAILED);
            if (what == "a mapping since unmapped") {
                munmap(map, 8192);
                map = MAP_FAILED;
            }
        }
        int fd = open(p.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        bool granted = dmemu::leaseAlone(fd);
        EXPECT_EQ(granted, k.granted) << what;
        if (granted)
            dmemu::leaseRelease(fd);
        close(fd);
        if (other >= 0)
            close(other);
        if (map != MAP_FAILED)
            munmap(map, 8192);
    }
    // SIGIO at its default: a lease break would end the process.
    ASSERT_EQ(sigaction(SIGIO, &old, nullptr), 0);
    if (old.sa_handler != SIG_IGN) {
        int fd = open(p.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(dmemu::leaseAlone(fd)) << "a lease while SIGIO would kill";
        close(fd);
    }
}

// What a process is doing, read as an event's access is told apart: one
// still on its processor (as an opener can be for a moment after it raised
// its permission event) is read once it blocks in its call, not taken for
// one in no call at all.
TEST(SyscallOf, AProcessStillOnItsProcessorIsReadOnceItBlocks) {
    int started[2], hold[2];
    ASSERT_EQ(pipe(started), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(started[0]);
        close(hold[1]);
        if (write(started[1], "s", 1) != 1)
            _exit(1);
        // On the processor for 20 ms, then asleep in read().
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        do
            clock_gettime(CLOCK_MONOTONIC, &b);
        while ((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec) < 20000000L);
        char c;
        _exit(read(hold[0], &c, 1) == 1 ? 0 : 1);
    }
    close(started[1]);
    close(hold[0]);
    char c = 0;
    ASSERT_EQ(read(started[0], &c, 1), 1);
    dmemu::SyscallNow call = dmemu::syscallOf(pid);
    EXPECT_EQ(call.nr, SYS_read);
    EXPECT_EQ(call.a[0], static_cast<unsigned long long>(hold[0]));
    EXPECT_EQ(write(hold[1], "h", 1), 1);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(started[0]);
    close(hold[1]);
}
