// The call page of a connection: an attribute set goes through shared
// memory, served and answered exactly as on the socket.  The page itself
// (forged and torn records, its mapping's checks, the wait), and the broker
// with real processes: refused sets, records a caller forged, a broker
// killed before it answered, and the bells of a side that sleeps.
#include "emulation/dmapi/call_page.h"
#include "emulation/dmapi/tests/dmapi_fixture.h"
#include "emulation/dmapi/wire.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <dirent.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>

using namespace dmtest;
using dmemu::CallPage;

namespace {

std::vector<uint8_t> message(uint32_t op, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> m(dmemu::kRequestHeader + body.size());
    uint32_t h[3] = {dmemu::kRequestMagic, op, static_cast<uint32_t>(body.size())};
    std::memcpy(m.data(), h, sizeof h);
    if (!body.empty())
        std::memcpy(m.data() + dmemu::kRequestHeader, body.data(), body.size());
    return m;
}

std::vector<uint8_t> setBody(dm_sessid_t sid, const Handle &h, const std::string &name,
                             const std::string &value) {
    dmemu::Writer w;
    w.u64(sid);
    w.bytes(h.p, h.len);
    w.u64(DM_NO_TOKEN.lo);
    w.u64(DM_NO_TOKEN.hi);
    std::string n = name;
    n.resize(DM_ATTR_NAME_SIZE, '\0');
    w.bytes(n.data(), n.size());
    w.i32(0);
    w.bytes(value.data(), value.size());
    return w.data();
}

// Another view of the page's bytes, where a test writes what a caller
// could: the message posted is found by its bytes, its length and CRC are
// the two words before it.
struct RawView {
    uint8_t *base = nullptr;
    size_t size = 0;
    explicit RawView(int fd) {
        struct stat st;
        if (fstat(fd, &st) == 0) {
            size = static_cast<size_t>(st.st_size);
            void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            base = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
        }
    }
    ~RawView() {
        if (base)
            munmap(base, size);
    }
    uint8_t *find(const std::vector<uint8_t> &m) {
        void *at = base ? memmem(base, size, m.data(), m.size()) : nullptr;
        return static_cast<uint8_t *>(at);
    }
};

// Each way a record can be other than its caller's intact one.
struct Forgery {
    const char *what;
    std::function<void(uint8_t *at, size_t len)> apply;
};
const Forgery kForgeries[] = {
    {"a byte changed after the CRC (a torn record)",
     [](uint8_t *at, size_t len) { at[len - 1] ^= 0x5a; }},
    {"a length beyond the page",
     [](uint8_t *at, size_t) {
         uint32_t big = 0x7fffffff;
         std::memcpy(at - 8, &big, 4);
     }},
    {"a length below a header", [](uint8_t *at, size_t) {
         uint32_t small = 4;
         std::memcpy(at - 8, &small, 4);
     }},
};

TEST(CallPageTest, ARecordIsServedOnlyAsItsCallerWroteIt) {
    CallPage broker, caller;
    ASSERT_TRUE(broker.make()) << strerror(errno);
    int fd = broker.share();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(caller.map(fd));
    RawView raw(fd);
    close(fd);
    ASSERT_NE(raw.base, nullptr);

    std::vector<uint8_t> m = message(dmemu::OP_QUERY_SESSION, std::vector<uint8_t>(40, 7)), got;
    uint64_t served = 0, seq = 0;
    EXPECT_FALSE(broker.pending(served, &seq));
    uint64_t posted = caller.post(m.data(), m.size());
    ASSERT_TRUE(broker.pending(served, &seq));
    EXPECT_EQ(seq, posted);
    ASSERT_EQ(broker.takeRequest(seq, got), 0);
    EXPECT_EQ(got, m);
    std::vector<uint8_t> r(dmemu::kReplyHeader + 5, 3);
    EXPECT_FALSE(caller.answered(posted));
    broker.reply(seq, r.data(), r.size());
    served = seq;
    EXPECT_FALSE(broker.pending(served, &seq));
    ASSERT_TRUE(caller.answered(posted));
    ASSERT_TRUE(caller.takeReply(got));
    EXPECT_EQ(got, r);
    // A reply the page cannot hold becomes a failure, not a cut one.
    std::vector<uint8_t> huge(CallPage::kReplyRoom + 1, 1);
    broker.reply(seq, huge.data(), huge.size());
    ASSERT_TRUE(caller.takeReply(got));
    ASSERT_EQ(got.size(), dmemu::kReplyHeader);
    uint32_t h[4];
    std::memcpy(h, got.data(), sizeof h);
    EXPECT_EQ(h[0], dmemu::kReplyMagic);
    EXPECT_EQ(static_cast<int32_t>(h[2]), EPROTO);

    for (const Forgery &f : kForgeries) {
        m = message(dmemu::OP_SET_DMATTR, std::vector<uint8_t>(100, 9));
        caller.post(m.data(), m.size());
        uint8_t *at = raw.find(m);
        ASSERT_NE(at, nullptr) << f.what;
        f.apply(at, m.size());
        ASSERT_TRUE(broker.pending(served, &seq)) << f.what;
        EXPECT_EQ(broker.takeRequest(seq, got), EPROTO) << f.what;
        served = seq;
    }
}

TEST(CallPageTest, OnlyASealedPageOfItsSizeAndMagicIsMapped) {
    struct Case {
        const char *what;
        off_t size;
        unsigned seals;
        bool magic;
    };
    CallPage good;
    ASSERT_TRUE(good.make());
    int goodFd = good.share();
    struct stat st;
    ASSERT_EQ(fstat(goodFd, &st), 0);
    const Case cases[] = {
        {"no seals: its size could be pulled from under the mapping", st.st_size, 0, true},
        {"another size", st.st_size / 2, F_SEAL_SHRINK | F_SEAL_GROW, true},
        {"no magic", st.st_size, F_SEAL_SHRINK | F_SEAL_GROW, false},
    };
    for (const Case &c : cases) {
        int fd = memfd_create("test-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        if (c.magic) {
            RawView from(goodFd), to(fd);
            std::memcpy(to.base, from.base, 64);
        }
        if (c.seals) {
            ASSERT_EQ(fcntl(fd, F_ADD_SEALS, c.seals), 0);
        }
        CallPage p;
        EXPECT_FALSE(p.map(fd)) << c.what;
        close(fd);
    }
    CallPage p;
    EXPECT_TRUE(p.map(goodFd));
    close(goodFd);
}

TEST(CallPageTest, AWaitEndsWhenReadyOrTheSocketHasSomethingOrItsTimeIsUp) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "no wait on one processor";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    std::atomic<bool> flag{false};
    std::thread later([&] {
        usleep(2000);
        flag = true;
    });
    EXPECT_TRUE(dmemu::spinFor(2000000, -1, [&] { return flag.load(); }));
    later.join();
    std::thread sender([&] {
        usleep(2000);
        char c = 1;
        EXPECT_EQ(send(sv[1], &c, 1, 0), 1);
    });
    EXPECT_TRUE(dmemu::spinFor(2000000, sv[0], [] { return false; }));
    sender.join();
    char c;
    EXPECT_EQ(recv(sv[0], &c, 1, 0), 1) << "the wait reads nothing itself";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(dmemu::spinFor(3000, sv[0], [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(3000))
        << "the wait ended before its time";
    close(sv[0]);
    close(sv[1]);
}

// The choice between looking and sleeping follows what each took: looking
// while its waits are short, sleeping while looking took longer than a
// sleep (more runnable threads than processors), the other way tried now
// and then, and a rare long wait does not turn it.
TEST(CallPageTest, AWaitLooksOrSleepsByWhatEachTookLately) {
    struct Case {
        const char *what;
        uint64_t look, sleep; // the waits of each way
        uint64_t rareLook;    // every 256th look takes this long (0: none)
        bool looks;           // what most waits do
    };
    const Case cases[] = {
        {"both sides on a processor: looking is quick", 5, 80, 0, true},
        {"more runnable threads than processors: sleeping is quicker", 50, 14, 0, false},
        {"a batch commit now and then", 5, 80, 20000, true},
    };
    for (const Case &c : cases) {
        dmemu::WaitChoice w;
        int looks = 0, sleeps = 0, lookedAt = 0;
        for (int i = 0; i < 3200; i++) {
            bool look = w.look();
            (look ? looks : sleeps)++;
            uint64_t took = look ? c.look : c.sleep;
            if (look && c.rareLook && ++lookedAt % 256 == 0)
                took = c.rareLook;
            w.took(look, took);
        }
        if (c.looks) {
            EXPECT_GT(looks, 3000) << c.what;
            EXPECT_GT(sleeps, 50) << c.what << ": the other way is tried now and then";
        } else {
            EXPECT_GT(sleeps, 3000) << c.what;
            EXPECT_GT(looks, 50) << c.what << ": the other way is tried now and then";
        }
    }
}

// The library against a broker of the test's own on its socket, which
// says it sleeps (so every posted set must be rung for), answers each set
// in the page late enough for the caller to sleep and rings it, and rings
// it once more, late, before its reply to the next request on the socket:
// a late bell must never be taken for that reply.
TEST(CallPageLibrary, TheCallerRingsASleepingBrokerSleepsItselfAndSkipsLateBells) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the library's broker mode serves root";
    std::string dir = makeTempDir("fakebroker");
    ASSERT_FALSE(dir.empty());
    std::string sock = dir + "/broker.sock", conf = dir + "/dmapi.conf";
    writeFile(conf, "socket " + sock + "\n");
    int l = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    setenv("VUD_DMAPI_CONFIG", conf.c_str(), 1);
    dmemu_set_mode(DMEMU_BROKER);

    std::atomic<int> rungRight{0}, setsServed{0}, callerSlept{0};
    std::thread fake([&] {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        CallPage page;
        uint64_t served = 0, rungFor = 0;
        auto bell = [&](uint64_t seq) {
            uint8_t b[dmemu::kBellSize] = {};
            uint32_t h[4] = {dmemu::kBellMagic, 0, 0, 8};
            std::memcpy(b, h, sizeof h);
            std::memcpy(b + sizeof h, &seq, 8);
            send(c, b, sizeof b, MSG_NOSIGNAL);
        };
        // Takes a bell waiting on the connection (within ms), leaving any
        // other message for the loop below.
        auto takeBell = [&](int ms) {
            struct pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, ms) <= 0)
                return;
            uint8_t b[dmemu::kRequestHeader + 8];
            ssize_t n = recv(c, b, sizeof b, MSG_PEEK);
            uint32_t h[3];
            if (n != static_cast<ssize_t>(sizeof b))
                return;
            std::memcpy(h, b, sizeof h);
            if (h[1] != dmemu::OP_CALL_BELL || recv(c, b, sizeof b, 0) != n)
                return;
            std::memcpy(&rungFor, b + dmemu::kRequestHeader, 8);
        };
        for (;;) {
            uint64_t seq = 0;
            if (page.mapped() && page.pending(served, &seq)) {
                served = seq;
                // The caller rings once it has posted: its bell may come
                // just after the post is seen.
                for (int i = 0; i < 100 && rungFor != seq; i++)
                    takeBell(5);
                if (rungFor == seq)
                    rungRight++;
                usleep(20000); // the caller goes to sleep meanwhile
                if (page.isAsleep(CallPage::kCaller))
                    callerSlept++;
                uint32_t r[4 + 6] = {dmemu::kReplyMagic, 0, 0, 24};
                page.reply(seq, reinterpret_cast<uint8_t *>(r), sizeof r);
                setsServed++;
                bell(seq);
                continue;
            }
            struct pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, 1) == 0)
                continue;
            uint8_t buf[8192];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n < static_cast<ssize_t>(dmemu::kRequestHeader))
                break;
            uint32_t h[3];
            std::memcpy(h, buf, sizeof h);
            dmemu::Writer w;
            struct msghdr mh = {};
            alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            int fd = -1;
            if (h[1] == dmemu::OP_CALL_BELL) {
                if (n == static_cast<ssize_t>(dmemu::kRequestHeader + 8))
                    std::memcpy(&rungFor, buf + dmemu::kRequestHeader, 8);
                continue;
            } else if (h[1] == dmemu::OP_CALL_PAGE && page.make()) {
                page.asleep(CallPage::kBroker, true);
                fd = page.share();
                mh.msg_control = control;
                mh.msg_controllen = sizeof control;
                struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
                cm->cmsg_level = SOL_SOCKET;
                cm->cmsg_type = SCM_RIGHTS;
                cm->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
            } else if (h[1] == dmemu::OP_QUERY_SESSION) {
                bell(served); // late, and before the reply
                w.u64(5);
                w.bytes("fake", 5);
            }
            std::vector<uint8_t> out(dmemu::kReplyHeader + w.data().size());
            uint32_t rh[4] = {dmemu::kReplyMagic, 0, 0, static_cast<uint32_t>(w.data().size())};
            std::memcpy(out.data(), rh, sizeof rh);
            if (!w.data().empty())
                std::memcpy(out.data() + dmemu::kReplyHeader, w.data().data(), w.data().size());
            struct iovec iov = {out.data(), out.size()};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            sendmsg(c, &mh, MSG_NOSIGNAL);
            if (fd >= 0)
                close(fd);
        }
        close(c);
    });

    uint8_t handle[32] = {1, 2, 3};
    dm_attrname_t n = attrName("fake");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dm_set_dmattr(7, handle, sizeof handle, DM_NO_TOKEN, &n, 0, 5,
                                const_cast<char *>("value")),
                  0)
            << i << ": " << strerror(errno);
        char info[16] = {};
        size_t rl = 0;
        EXPECT_EQ(dm_query_session(7, sizeof info, info, &rl), 0) << i << ": " << strerror(errno);
        EXPECT_EQ(std::string(info), "fake") << i;
    }
    EXPECT_EQ(setsServed.load(), 3);
    EXPECT_EQ(rungRight.load(), 3) << "a set posted to a sleeping broker was not rung for";
    EXPECT_EQ(callerSlept.load(), 3) << "the caller did not say it sleeps";
    shutdown(l, SHUT_RDWR);
    dmemu_set_mode(DMEMU_INPROCESS); // the connection to the fake goes
    close(l);
    unsetenv("VUD_DMAPI_CONFIG");
    fake.join();
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// A reply of the test's own broker on its socket, with a descriptor (or -1).
void fakeReply(int c, const std::vector<uint8_t> &body, int fd) {
    std::vector<uint8_t> out(dmemu::kReplyHeader + body.size());
    uint32_t rh[4] = {dmemu::kReplyMagic, 0, 0, static_cast<uint32_t>(body.size())};
    std::memcpy(out.data(), rh, sizeof rh);
    if (!body.empty())
        std::memcpy(out.data() + dmemu::kReplyHeader, body.data(), body.size());
    struct iovec iov = {out.data(), out.size()};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    }
    sendmsg(c, &mh, MSG_NOSIGNAL);
}

// The library in broker mode against a socket of the test's own: made in
// a directory of its own, with its configuration; the mode goes back at
// the end.
struct FakeSocket {
    std::string dir, sock;
    int listener = -1;
    FakeSocket() {
        dir = makeTempDir("fakebroker");
        sock = dir + "/broker.sock";
        writeFile(dir + "/dmapi.conf", "socket " + sock + "\n");
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
        if (bind(listener, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 4) != 0) {
            close(listener);
            listener = -1;
        }
        setenv("VUD_DMAPI_CONFIG", (dir + "/dmapi.conf").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
    }
    ~FakeSocket() {
        dmemu_set_mode(DMEMU_INPROCESS); // the connection to the fake goes
        unsetenv("VUD_DMAPI_CONFIG");
        if (listener >= 0)
            close(listener);
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    // The next connection's requests up to its request for a page, which
    // gets page; -1 when none came.
    int acceptWithPage(CallPage &page) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        uint8_t buf[256];
        uint32_t h[3] = {0, 0, 0};
        while (c >= 0 && recv(c, buf, sizeof buf, 0) >= static_cast<ssize_t>(sizeof h)) {
            std::memcpy(h, buf, sizeof h);
            if (h[1] == dmemu::OP_CALL_PAGE && page.make()) {
                int fd = page.share();
                fakeReply(c, {}, fd);
                close(fd);
                return c;
            }
            fakeReply(c, {}, -1);
        }
        if (c >= 0)
            close(c);
        return -1;
    }
};

// A set the broker never took out of the page goes again on a new
// connection; one it took and left unanswered is reported as EIO and not
// sent again (it may be done).
TEST(CallPageLibrary, ASetTheBrokerNeverTookGoesAgainOneItTookIsNot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the library's broker mode serves root";
    FakeSocket fake;
    ASSERT_GE(fake.listener, 0);
    std::atomic<int> posted{0};
    std::thread broker([&] {
        for (int conn = 0; conn < 3; conn++) {
            CallPage page;
            int c = fake.acceptWithPage(page);
            if (c < 0)
                return;
            uint64_t seq = 0;
            for (int i = 0; i < 5000 && !page.pending(0, &seq); i++)
                usleep(1000);
            posted++;
            std::vector<uint8_t> m;
            if (conn >= 1)
                page.takeRequest(seq, m);
            if (conn == 2) {
                uint32_t r[4 + 6] = {dmemu::kReplyMagic, 0, 0, 24};
                page.reply(seq, reinterpret_cast<uint8_t *>(r), sizeof r);
                if (page.isAsleep(CallPage::kCaller)) {
                    uint32_t bell[6] = {dmemu::kBellMagic, 0, 0, 8};
                    std::memcpy(&bell[4], &seq, 8);
                    send(c, bell, sizeof bell, MSG_NOSIGNAL);
                }
                uint8_t b[64];
                while (recv(c, b, sizeof b, 0) > 0) { // until the library lets go
                }
            }
            close(c); // the broker ends (conn 0 before it took the set)
        }
    });
    uint8_t handle[32] = {4, 5, 6};
    dm_attrname_t n = attrName("fake");
    errno = 0;
    EXPECT_EQ(dm_set_dmattr(9, handle, sizeof handle, DM_NO_TOKEN, &n, 0, 1, const_cast<char *>("a")),
              -1);
    EXPECT_EQ(errno, EIO) << strerror(errno);
    EXPECT_EQ(posted.load(), 2) << "posted once to the broker that did not take it, once to the next";
    EXPECT_EQ(dm_set_dmattr(9, handle, sizeof handle, DM_NO_TOKEN, &n, 0, 1, const_cast<char *>("b")),
              0)
        << strerror(errno);
    EXPECT_EQ(posted.load(), 3);
    dmemu_set_mode(DMEMU_INPROCESS);
    broker.join();
}

// A broker that gives the connection no page has its sets on the socket,
// each answered there as before.
TEST(CallPageLibrary, WithoutAPageSetsGoOnTheSocket) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the library's broker mode serves root";
    FakeSocket fake;
    ASSERT_GE(fake.listener, 0);
    std::atomic<int> asked{0}, onSocket{0};
    std::thread broker([&] {
        int c = accept4(fake.listener, nullptr, nullptr, SOCK_CLOEXEC);
        uint8_t buf[512];
        ssize_t n;
        while (c >= 0 && (n = recv(c, buf, sizeof buf, 0)) >= static_cast<ssize_t>(dmemu::kRequestHeader)) {
            uint32_t h[3];
            std::memcpy(h, buf, sizeof h);
            uint32_t rh[4] = {dmemu::kReplyMagic, 0, 0, 0};
            std::vector<uint8_t> body;
            if (h[1] == dmemu::OP_CALL_PAGE) {
                asked++;
                rh[1] = static_cast<uint32_t>(-1);
                rh[2] = ENOMEM;
            } else if (h[1] == dmemu::OP_SET_DMATTR) {
                onSocket++;
                body.assign(24, 0);
                rh[3] = 24;
            }
            std::vector<uint8_t> out(sizeof rh + body.size());
            std::memcpy(out.data(), rh, sizeof rh);
            if (!body.empty())
                std::memcpy(out.data() + sizeof rh, body.data(), body.size());
            send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
        if (c >= 0)
            close(c);
    });
    uint8_t handle[32] = {7, 8, 9};
    dm_attrname_t n = attrName("fake");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(dm_set_dmattr(9, handle, sizeof handle, DM_NO_TOKEN, &n, 0, 1,
                                const_cast<char *>("c")),
                  0)
            << i << ": " << strerror(errno);
    EXPECT_EQ(asked.load(), 1) << "a connection asks for its page once";
    EXPECT_EQ(onSocket.load(), 3);
    dmemu_set_mode(DMEMU_INPROCESS);
    broker.join();
}

// A raw connection with its call page, writing what a caller could.
struct RawCaller {
    int sock = -1;
    int pageFd = -1;
    CallPage page;
    explicit RawCaller(const std::string &path) {
        sock = rawConnect(path);
        if (sock < 0)
            return;
        std::vector<uint8_t> ask = message(dmemu::OP_CALL_PAGE, {});
        if (send(sock, ask.data(), ask.size(), 0) != static_cast<ssize_t>(ask.size()))
            return;
        uint8_t buf[64];
        struct iovec iov = {buf, sizeof buf};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        if (recvmsg(sock, &mh, MSG_CMSG_CLOEXEC) < static_cast<ssize_t>(dmemu::kReplyHeader))
            return;
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        if (c && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&pageFd, CMSG_DATA(c), sizeof pageFd);
        if (pageFd >= 0 && !page.map(pageFd)) {
            close(pageFd);
            pageFd = -1;
        }
    }
    ~RawCaller() {
        if (pageFd >= 0)
            close(pageFd);
        if (sock >= 0)
            close(sock);
    }
    bool ready() const { return page.mapped(); }
    // Rings when the broker's thread sleeps, as the library does.
    void ring(uint64_t seq) {
        if (!page.isAsleep(CallPage::kBroker))
            return;
        std::vector<uint8_t> body(8);
        std::memcpy(body.data(), &seq, 8);
        std::vector<uint8_t> bell = message(dmemu::OP_CALL_BELL, body);
        EXPECT_EQ(send(sock, bell.data(), bell.size(), 0), static_cast<ssize_t>(bell.size()));
    }
    // The reply of seq: its errno (0: done); -2 when none came in 5 s.
    int await(uint64_t seq) {
        for (int i = 0; i < 50000 && !page.answered(seq); i++)
            usleep(100);
        std::vector<uint8_t> r;
        if (!page.answered(seq) || !page.takeReply(r))
            return -2;
        uint32_t h[4];
        std::memcpy(h, r.data(), sizeof h);
        return h[1] == 0 ? 0 : static_cast<int>(h[2]);
    }
    int call(const std::vector<uint8_t> &m) {
        uint64_t seq = page.post(m.data(), m.size());
        ring(seq);
        return await(seq);
    }
};

// Stops pid and returns once every thread of it is stopped (kill returns
// before they are): false when they are not within 2 s.
bool stopAll(int pid) {
    if (kill(pid, SIGSTOP) != 0)
        return false;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 2000; i++) {
        bool all = true;
        DIR *d = opendir(tasks.c_str());
        if (d == nullptr)
            return false;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string stat = readFile(tasks + "/" + e->d_name + "/stat");
            size_t paren = stat.rfind(')');
            char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
            if (state != 'T' && state != 't')
                all = false;
        }
        closedir(d);
        if (all)
            return true;
        usleep(1000);
    }
    return false;
}

std::string valueOf(dm_sessid_t s, const Handle &f, const char *name) {
    dm_attrname_t n = attrName(name);
    char buf[64];
    size_t rl = 0;
    if (dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, sizeof buf, buf, &rl) != 0)
        return std::string("error ") + strerror(errno);
    return std::string(buf, rl);
}

uint64_t pagedRequests() {
    std::string d = dmemu_dump();
    size_t at = d.find("\"paged\":");
    return at == std::string::npos ? 0 : std::strtoull(d.c_str() + at + 8, nullptr, 10);
}

int setValue(dm_sessid_t s, const Handle &f, const char *name, const std::string &v) {
    dm_attrname_t n = attrName(name);
    return dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, 0, v.size(), const_cast<char *>(v.data()));
}

using CallPageBroker = BrokerTest;

// What the broker refuses on the socket it refuses through the page, and
// the value stays the one set before.
TEST_F(CallPageBroker, ARefusedSetIsRefusedAndLeavesTheValue) {
    Handle f, gone, other;
    file("kept", "data", f);
    file("removed", "data", gone);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("pager"), &s), 0);
    uint64_t paged = pagedRequests();
    ASSERT_EQ(setValue(s, f, "page", "before"), 0);
    ASSERT_EQ(setValue(s, gone, "page", "before"), 0);
    EXPECT_GT(pagedRequests(), paged) << "the sets did not go through the page";
    ASSERT_EQ(unlink((dir + "/removed").c_str()), 0);
    // A handle of a file system nobody manages: another fsid.
    std::string forged = f.bytes();
    forged[0] ^= 0x11;
    dm_attrname_t n = attrName("page");
    dm_token_t never = {0x77, 0x77};
    std::string big(4097, 'b');
    struct Case {
        const char *what;
        dm_sessid_t sid;
        const void *h;
        size_t hl;
        dm_token_t tok;
        const std::string *value;
        int err;
    };
    std::string next = "next";
    const Case cases[] = {
        {"a session that is not", s ^ 0x5555, f.p, f.len, DM_NO_TOKEN, &next, EINVAL},
        {"a token never given", s, f.p, f.len, never, &next, EINVAL},
        {"a handle of no managed file system", s, forged.data(), forged.size(), DM_NO_TOKEN, &next,
         EINVAL},
        {"a value beyond the largest", s, f.p, f.len, DM_NO_TOKEN, &big, E2BIG},
        {"a removed file", s, gone.p, gone.len, DM_NO_TOKEN, &next, EBADF},
    };
    for (const Case &c : cases) {
        paged = pagedRequests();
        errno = 0;
        EXPECT_EQ(dm_set_dmattr(c.sid, const_cast<void *>(c.h), c.hl, c.tok, &n, 0, c.value->size(),
                                const_cast<char *>(c.value->data())),
                  -1)
            << c.what;
        EXPECT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
        EXPECT_GT(pagedRequests(), paged) << c.what << ": not through the page";
        EXPECT_EQ(valueOf(s, f, "page"), "before") << c.what;
    }
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// A caller writes what it likes into its page: a record that is not the
// one it posted, or another operation than a set, is refused and changes
// nothing; its connection is served on; and a set through a page is seen
// at once by another process's read.
TEST_F(CallPageBroker, AForgedOrTornRecordIsRefusedAndTheConnectionLivesOn) {
    Handle f;
    file("forged", "data", f);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("forger"), &s), 0);
    ASSERT_EQ(setValue(s, f, "forged", "before"), 0);
    ASSERT_EQ(valueOf(s, f, "forged"), "before"); // a copy this process keeps
    RawCaller raw(sockDir + "/broker.sock");
    ASSERT_TRUE(raw.ready());
    RawView view(raw.pageFd);
    ASSERT_NE(view.base, nullptr);
    for (const Forgery &g : kForgeries) {
        // Forged while the broker cannot look, so that it sees only the
        // forged record.
        std::vector<uint8_t> m = message(dmemu::OP_SET_DMATTR, setBody(s, f, "forged", "forged!"));
        ASSERT_TRUE(stopAll(brokerPid));
        uint64_t seq = raw.page.post(m.data(), m.size());
        uint8_t *at = view.find(m);
        if (at)
            g.apply(at, m.size());
        ASSERT_EQ(kill(brokerPid, SIGCONT), 0);
        ASSERT_NE(at, nullptr);
        raw.ring(seq);
        EXPECT_EQ(raw.await(seq), EPROTO) << g.what;
        EXPECT_EQ(valueOf(s, f, "forged"), "before") << g.what;
    }
    // Another operation, however well formed, is not served from a page.
    std::vector<uint8_t> sidBody(8);
    std::memcpy(sidBody.data(), &s, 8);
    EXPECT_EQ(raw.call(message(dmemu::OP_DESTROY_SESSION, sidBody)), EPROTO);
    char info[64];
    size_t rl = 0;
    EXPECT_EQ(dm_query_session(s, sizeof info, info, &rl), 0) << "the session went";
    // A well-formed set of a session that is not is refused as on the socket.
    EXPECT_EQ(raw.call(message(dmemu::OP_SET_DMATTR, setBody(s ^ 0x99, f, "forged", "x"))), EINVAL);
    // A set of its own through the page is served, and seen by this process
    // at once (its kept copy is of a generation gone).
    EXPECT_EQ(raw.call(message(dmemu::OP_SET_DMATTR, setBody(s, f, "forged", "raw set"))), 0);
    EXPECT_EQ(valueOf(s, f, "forged"), "raw set");
    // The socket of the same connection is served as before.
    std::vector<uint8_t> q = message(dmemu::OP_GETALL_SESSIONS, std::vector<uint8_t>{8, 0, 0, 0});
    ASSERT_EQ(send(raw.sock, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
    uint32_t reply[8];
    ssize_t n;
    do { // bells of the page are no replies
        n = recv(raw.sock, reply, sizeof reply, 0);
    } while (n == static_cast<ssize_t>(dmemu::kBellSize) && reply[0] == dmemu::kBellMagic);
    ASSERT_GE(n, 16);
    EXPECT_EQ(reply[0], dmemu::kReplyMagic);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// A thread of its own with its connection and page made before the test
// stops the broker: it runs each step given to it, one at a time.
class Worker {
public:
    Worker() : t_([this] { loop(); }) {}
    ~Worker() {
        run(nullptr);
        t_.join();
    }
    // Gives the thread step and returns at once; wait() for its end.
    void start(std::function<void()> step) {
        std::lock_guard<std::mutex> g(mu_);
        step_ = std::move(step);
        have_ = true;
        done_ = false;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return done_; });
    }
    // false when the step has not ended within limit.
    bool waitFor(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, limit, [&] { return done_; });
    }
    void run(std::function<void()> step) {
        start(std::move(step));
        wait();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> step;
            {
                std::unique_lock<std::mutex> g(mu_);
                cv_.wait(g, [&] { return have_; });
                have_ = false;
                step = step_;
            }
            if (step)
                step();
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
            cv_.notify_all();
            if (!step)
                return;
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> step_;
    bool have_ = false, done_ = false;
    std::thread t_;
};

// A set posted to a broker that is killed before it takes it is never
// reported done: the broker never took it out of the page, so the library
// sends it again on a new connection, to the successor it starts, which
// refuses it (the session went with the broker) and leaves the value; the
// successor serves the next sets through a page of its own.
TEST_F(CallPageBroker, ABrokerKilledBeforeItAnswersLeavesTheSetUnreported) {
    Handle f;
    file("killed", "data", f);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("victim"), &s), 0);
    Worker w;
    int rc = 0, err = 0;
    w.run([&] { rc = setValue(s, f, "killed", "answered"); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(stopAll(brokerPid));
    w.start([&] {
        rc = setValue(s, f, "killed", "in flight");
        err = errno;
    });
    usleep(200000); // posted; the caller sleeps on its socket
    int oldPid = brokerPid;
    ASSERT_EQ(kill(brokerPid, SIGKILL), 0);
    w.wait();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINVAL) << strerror(err);
    brokerPid = 0;
    startAndEnable();
    EXPECT_NE(brokerPid, oldPid);
    dm_sessid_t s2;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("successor"), &s2), 0);
    EXPECT_EQ(valueOf(s2, f, "killed"), "answered");
    uint64_t paged = pagedRequests();
    w.run([&] { rc = setValue(s2, f, "killed", "after"); });
    EXPECT_EQ(rc, 0);
    EXPECT_GT(pagedRequests(), paged);
    EXPECT_EQ(valueOf(s2, f, "killed"), "after");
    EXPECT_EQ(dm_destroy_session(s2), 0);
}

// Either side that went to sleep on the socket is rung, and the bells that
// come late are never taken for the reply of a request on the socket.
TEST_F(CallPageBroker, ASleepingSideIsRungAndLateBellsAreNoReplies) {
    Handle f;
    file("rung", "data", f);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("sleeper"), &s), 0);
    Worker w;
    int rc = -1;
    w.run([&] { rc = setValue(s, f, "rung", "first"); });
    ASSERT_EQ(rc, 0);
    // The broker's thread sleeps after an idle moment: the next set rings it.
    usleep(300000);
    auto t0 = std::chrono::steady_clock::now();
    w.run([&] { rc = setValue(s, f, "rung", "second"); });
    ASSERT_EQ(rc, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(valueOf(s, f, "rung"), "second");
    // The caller sleeps while the broker cannot answer: the answer rings it.
    // Then its requests on the socket get their own replies, whatever bells
    // came after it found its answer in the page.
    for (int i = 0; i < 30; i++) {
        std::string v = "slept " + std::to_string(i), info, got;
        ASSERT_TRUE(stopAll(brokerPid));
        w.start([&] { rc = setValue(s, f, "rung", v); });
        usleep(i % 2 ? 20000 : 200);
        ASSERT_EQ(kill(brokerPid, SIGCONT), 0);
        if (!w.waitFor(std::chrono::seconds(20))) {
            kill(brokerPid, SIGKILL); // ends the worker's wait on its socket
            w.wait();
            FAIL() << i << ": the caller was never woken by its answer";
        }
        ASSERT_EQ(rc, 0) << i;
        w.run([&] {
            char buf[64];
            size_t rl = 0;
            info = dm_query_session(s, sizeof buf, buf, &rl) == 0 ? std::string(buf) : "failed";
            got = valueOf(s, f, "rung");
        });
        EXPECT_EQ(info, "sleeper") << i;
        EXPECT_EQ(got, v) << i;
    }
    EXPECT_EQ(dm_destroy_session(s), 0);
}

} // namespace
