// The broker with real processes: sessions outlive their creators, a
// successor assumes them, rights conflict across processes, peers are
// checked, and the persistent state outlives the broker.
#include "emulation/dmapi/tests/dmapi_fixture.h"
#include "emulation/dmapi/test_seam.h"
#include "emulation/dmapi/wire.h"
#include "testing/broker_hold.h"
#include "testing/child_run.h"
#include "testing/open_descriptors.h"

#include <chrono>
#include <sstream>
#include <atomic>
#include <functional>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace dmtest;

namespace {

// Runs fn in a forked child; its exit code.
// How many tokens session s still holds; the call failing counts as a
// token left.
unsigned tokensLeft(dm_sessid_t s) {
    unsigned left = 0;
    dm_token_t tokens[4];
    EXPECT_EQ(dm_getall_tokens(s, 4, tokens, &left), 0) << strerror(errno);
    return left;
}

// The event of token t of session s answered, where one was made.
void answerIfMade(dm_sessid_t s, dm_token_t t) {
    if (t.lo != 0 || t.hi != 0) {
        EXPECT_EQ(dm_respond_event(s, t, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    }
}

int inChild(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

using Broker = BrokerTest;

TEST_F(Broker, SessionOutlivesItsCreatorAndIsAssumedByName) {
    Handle f, fs;
    file("stub", "data", f);
    ASSERT_EQ(dm_path_to_fshandle(const_cast<char *>(dir.c_str()), &fs.p, &fs.len), 0);
    std::string fsBytes = fs.bytes(), fBytes = f.bytes();
    // A daemon makes its session, takes the recall events, gets a token with
    // a right, and dies.
    int rc = inChild([&] {
        dm_sessid_t s;
        if (dm_create_session(0, const_cast<char *>("rec5"), &s) != 0)
            return 1;
        dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE);
        if (dm_set_disp(s, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX) != 0)
            return 2;
        dm_region_t r = {0, 0, 7, 0};
        dm_boolean_t exact;
        if (dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 1, &r, &exact) != 0)
            return 3;
        dm_token_t t;
        unsigned char msg[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        if (dm_create_userevent(s, 8, msg, &t) != 0)
            return 4;
        if (dm_request_right(s, f.p, f.len, t, DM_RR_WAIT, DM_RIGHT_EXCL) != 0)
            return 5;
        kill(getpid(), SIGKILL);
        return 6;
    });
    ASSERT_EQ(rc, 100 + SIGKILL);
    // Accesses keep reaching the dead daemon's session.
    dmemu_answer_t a;
    ASSERT_EQ(dmemu_access(f.p, f.len, DM_EVENT_READ, 0, 4, 0, &a), 0);
    ASSERT_TRUE(a.raised);

    // The successor, another process, finds it by name and assumes it.
    rc = inChild([&] {
        dm_sessid_t old = findSession("rec5");
        if (old == 0)
            return 10;
        dm_sessid_t s;
        if (dm_create_session(old, const_cast<char *>("rec5"), &s) != 0)
            return 11;
        if (dm_destroy_session(s) == 0 || errno != EBUSY)
            return 12; // outstanding and queued events refuse the destroy
        char buf[1024];
        size_t rlen;
        if (dm_get_events(s, 0, 0, sizeof buf, buf, &rlen) != 0)
            return 13;
        dm_token_t toks[8];
        unsigned n;
        if (dm_getall_tokens(s, 8, toks, &n) != 0 || n != 2)
            return 14;
        for (unsigned i = 0; i < n; i++) {
            if (dm_find_eventmsg(s, toks[i], sizeof buf, buf, &rlen) != 0)
                return 15;
            if (dm_respond_event(s, toks[i], DM_RESP_CONTINUE, 0, 0, nullptr) != 0)
                return 16;
        }
        dm_eventset_t none = 0;
        if (dm_set_disp(s, fs.p, fs.len, DM_NO_TOKEN, &none, DM_EVENT_MAX) != 0)
            return 17;
        return dm_destroy_session(s) == 0 ? 0 : 18;
    });
    EXPECT_EQ(rc, 0);
    dmemu_answer_t w;
    ASSERT_EQ(dmemu_answer_of(a.id, 1, &w), 0);
    EXPECT_EQ(w.response, DM_RESP_CONTINUE);
    EXPECT_EQ(findSession("rec5"), 0u);
}

TEST_F(Broker, RightsConflictAcrossProcessesAndWaitsAreBounded) {
    Handle f;
    file("a", "x", f);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("mig"), &s), 0);
    dm_token_t holder;
    ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &holder), 0);
    ASSERT_EQ(dm_request_right(s, f.p, f.len, holder, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
    // Another process asks for the same file under its own token: the wait
    // ends after the cap with EAGAIN.
    int rc = inChild([&] {
        dm_token_t t;
        if (dm_create_userevent(s, 0, nullptr, &t) != 0)
            return 1;
        auto t0 = std::chrono::steady_clock::now();
        int r = dm_request_right(s, f.p, f.len, t, DM_RR_WAIT, DM_RIGHT_SHARED);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        if (r == 0 || errno != EAGAIN)
            return 2;
        if (ms < 800 || ms > 3000)
            return 3;
        dm_respond_event(s, t, DM_RESP_CONTINUE, 0, 0, nullptr);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // Released in this process, granted in the other while it waits.
    pid_t pid = fork();
    if (pid == 0) {
        dm_token_t t;
        if (dm_create_userevent(s, 0, nullptr, &t) != 0)
            _exit(1);
        for (int i = 0; i < 16; i++) {
            if (dm_request_right(s, f.p, f.len, t, DM_RR_WAIT, DM_RIGHT_EXCL) == 0)
                _exit(dm_respond_event(s, t, DM_RESP_CONTINUE, 0, 0, nullptr) == 0 ? 0 : 3);
            if (errno != EAGAIN)
                _exit(2);
        }
        _exit(4);
    }
    usleep(300000);
    ASSERT_EQ(dm_respond_event(s, holder, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// A file system managed again while the broker runs keeps its store (the
// broker holds each database locked for its own use, so a second opening
// beside the first would wait and fail): at once, with its records, the
// attribute sets of the batch not yet committed among them.
TEST_F(Broker, AFileSystemManagedAgainKeepsItsStoreAndItsRecords) {
    Handle f;
    file("again", "x", f);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("again"), &s), 0);
    dm_attrname_t n = attrName("KIVObj");
    dm_region_t r = {0, 0, 6, 0};
    dm_boolean_t exact;
    ASSERT_EQ(dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 1, &r, &exact), 0);
    ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, 0, 4, const_cast<char *>("held")), 0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        auto t0 = std::chrono::steady_clock::now();
        uint64_t again = 0;
        ASSERT_EQ(dmemu_enable_fs(dir.c_str(), store.c_str(), 0, 0, &again), 0) << strerror(errno);
        EXPECT_EQ(again, fsid);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "it waited for the store";
        char buf[16];
        size_t rlen = 0;
        ASSERT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, sizeof buf, buf, &rlen), 0);
        EXPECT_EQ(std::string(buf, rlen), round == 0 ? "held" : "more");
        dm_region_t got[2];
        unsigned cnt = 0;
        ASSERT_EQ(dm_get_region(s, f.p, f.len, DM_NO_TOKEN, 2, got, &cnt), 0);
        EXPECT_EQ(cnt, 1u);
        ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, 0, 4, const_cast<char *>("more")), 0);
    }
    // And the broker's next start finds them all.
    stopBroker();
    startAndEnable();
    dm_sessid_t s2;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("again"), &s2), 0);
    char buf[16];
    size_t rlen = 0;
    ASSERT_EQ(dm_get_dmattr(s2, f.p, f.len, DM_NO_TOKEN, &n, sizeof buf, buf, &rlen), 0);
    EXPECT_EQ(std::string(buf, rlen), "more");
}

TEST_F(Broker, PersistentStateOutlivesTheBrokerSessionsDoNot) {
    Handle f;
    file("a", "x", f);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec"), &s), 0);
    dm_attrname_t n = attrName("KIVObj");
    ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, 0, 6, const_cast<char *>("kept!!")), 0);
    dm_region_t r = {0, 0, 6, 0};
    dm_boolean_t exact;
    ASSERT_EQ(dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 1, &r, &exact), 0);
    int oldPid = brokerPid;
    stopBroker();
    startAndEnable(); // the next call starts a new broker
    EXPECT_NE(brokerPid, oldPid);
    EXPECT_EQ(findSession("rec"), 0u) << "the broker's end is a node crash";
    dm_sessid_t s2;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec"), &s2), 0);
    EXPECT_NE(s2, s) << "ids of the old broker are not reissued";
    char buf[16];
    size_t rlen;
    ASSERT_EQ(dm_get_dmattr(s2, f.p, f.len, DM_NO_TOKEN, &n, sizeof buf, buf, &rlen), 0);
    EXPECT_EQ(std::string(buf, rlen), "kept!!");
    dm_region_t got[2];
    unsigned cnt;
    ASSERT_EQ(dm_get_region(s2, f.p, f.len, DM_NO_TOKEN, 2, got, &cnt), 0);
    EXPECT_EQ(cnt, 1u);
    // The store is root-only.
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((sockDir + "/broker.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(sockDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A change of regions is answered once it is on the disk (a sync with
// nothing new since syncs the store no more), and sessions
// that set regions at once all get their answers, each on the disk: their
// syncs of the store's log are shared (never more than one a request).
TEST_F(Broker, RegionsAreOnTheDiskWhenAnsweredAlsoFromConcurrentSessions) {
    char fsname[64];
    std::snprintf(fsname, sizeof fsname, "/fs-%016llx.db-wal", static_cast<unsigned long long>(fsid));
    std::string wal = store + fsname;
    const int threads = 6, rounds = 30;
    std::vector<Handle> files(threads);
    for (int t = 0; t < threads; t++)
        file("r" + std::to_string(t), std::string(8192, 'x'), files[t]);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("alone"), &s), 0);
    for (int r = 0; r < 3; r++) {
        dm_region_t reg = {0, static_cast<dm_size_t>(4096 * (r + 1)), DM_REGION_READ, 0};
        dm_boolean_t exact;
        ASSERT_EQ(dm_set_region(s, files[0].p, files[0].len, DM_NO_TOKEN, 1, &reg, &exact), 0);
        long long left = unsyncedPages(wal);
        if (left < 0)
            GTEST_SKIP() << "no cachestat here: " << strerror(errno);
        EXPECT_EQ(left, 0) << "round " << r << ": answered before the log was synced";
    }
    auto countNow = [](const char *name) {
        std::string d = dmemu_dump(), key = std::string("\"") + name + "\":";
        size_t at = d.rfind(key);
        return at == std::string::npos ? 0ull
                                       : strtoull(d.c_str() + at + key.size(), nullptr, 10);
    };
    auto syncsNow = [&] { return countNow("syncs"); };
    // A sync of the file with nothing committed since the region set: the
    // store's log is on the disk already and is not synced again, and no
    // time is counted in a sync.
    unsigned long long before = syncsNow(), syncNanos0 = countNow("syncNanos");
    ASSERT_EQ(dm_sync_by_handle(s, files[0].p, files[0].len, DM_NO_TOKEN), 0) << strerror(errno);
    EXPECT_EQ(syncsNow() - before, 0u);
    EXPECT_EQ(countNow("syncNanos"), syncNanos0);
    before = syncsNow();
    syncNanos0 = countNow("syncNanos");
    unsigned long long waitNanos0 = countNow("durableWaitNanos");
    std::atomic<int> failed{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            dm_sessid_t mine;
            std::string name = "setter" + std::to_string(t);
            if (dm_create_session(0, const_cast<char *>(name.c_str()), &mine) != 0) {
                failed++;
                return;
            }
            for (int r = 0; r < rounds; r++) {
                dm_region_t reg = {0, static_cast<dm_size_t>(4096 * (1 + r % 2)), DM_REGION_READ, 0};
                dm_boolean_t exact;
                if (dm_set_region(mine, files[t].p, files[t].len, DM_NO_TOKEN, 1, &reg, &exact) != 0)
                    failed++;
            }
            dm_destroy_session(mine);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(unsyncedPages(wal), 0);
    unsigned long long syncs = syncsNow() - before;
    EXPECT_GE(syncs, 1u);
    EXPECT_LE(syncs, static_cast<unsigned long long>(threads * rounds));
    // The time of the syncs is counted, and the requests' waits for them
    // hold it: every sync was made while a request waited for it.
    unsigned long long synced = countNow("syncNanos") - syncNanos0,
                       waited = countNow("durableWaitNanos") - waitNanos0;
    EXPECT_GT(synced, 0u);
    EXPECT_GE(waited, synced);
    std::printf("%d concurrent region sets: %llu syncs of the store's log, %.2f ms in them, "
                "%.2f ms waited for them\n",
                threads * rounds, syncs, synced / 1e6, waited / 1e6);
    for (int t = 0; t < threads; t++) {
        dm_region_t got[2];
        unsigned cnt = 0;
        ASSERT_EQ(dm_get_region(s, files[t].p, files[t].len, DM_NO_TOKEN, 2, got, &cnt), 0);
        ASSERT_EQ(cnt, 1u);
        EXPECT_EQ(got[0].rg_size, static_cast<dm_size_t>(4096 * (1 + (rounds - 1) % 2)));
    }
}

// The requests the broker served so far, from its dump.
uint64_t servedRequests() {
    std::string d = dmemu_dump();
    size_t at = d.rfind("\"requests\":");
    return at == std::string::npos ? 0 : strtoull(d.c_str() + at + 11, nullptr, 10);
}

// A path to handle asks the broker whether the file system is managed once
// for as long as the answer stands; an unmanaged one is refused every time,
// and the end of the broker is not outlived by a kept answer.
TEST_F(Broker, PathToHandleKeepsTheManagedAnswerWhileTheBrokerLasts) {
    Handle f;
    file("a", "x", f);
    std::string path = dir + "/a";
    // A path of another file system that gives handles.
    std::string other;
    for (const char *p : {"/dev/shm", "/run", "/var/tmp", "/"}) {
        void *h = nullptr;
        size_t hl = 0;
        if (dm_path_to_handle(const_cast<char *>(p), &h, &hl) == 0) {
            dm_handle_free(h, hl);
            continue;
        }
        if (errno == EINVAL) {
            other = p;
            break;
        }
    }
    struct Case {
        const char *what;
        std::string path;
        int err; // 0: a handle
    } cases[] = {{"managed", path, 0}, {"unmanaged", other, EINVAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.path.empty()) {
            ADD_FAILURE() << "no unmanaged file system that gives handles";
            continue;
        }
        uint64_t before = servedRequests();
        for (int i = 0; i < 20; i++) {
            void *h = nullptr;
            size_t hl = 0;
            int rc = dm_path_to_handle(const_cast<char *>(c.path.c_str()), &h, &hl);
            if (c.err == 0) {
                ASSERT_EQ(rc, 0) << strerror(errno);
                dm_handle_free(h, hl);
            } else {
                ASSERT_EQ(rc, -1);
                EXPECT_EQ(errno, c.err);
            }
        }
        uint64_t asked = servedRequests() - before;
        if (c.err == 0)
            EXPECT_LE(asked, 2u) << "20 handles of a managed file system";
        else
            EXPECT_EQ(asked, 20u) << "an unmanaged file system is asked about every time";
    }

    void *h = nullptr;
    size_t hl = 0;
    // The next broker (started by the next call) manages nothing yet.
    stopBroker();
    EXPECT_EQ(dm_path_to_handle(const_cast<char *>(path.c_str()), &h, &hl), -1);
    EXPECT_EQ(errno, EINVAL);
    brokerPid = dmemu_broker_pid();
}

TEST_F(Broker, OneConnectionPerThreadAndAfterFork) {
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("parent"), &s), 0);
    unsigned char msg[76] = {1};
    // Children of this process and threads of a child each speak on their own.
    int rc = inChild([&] {
        std::vector<std::thread> ts;
        std::atomic<int> bad{0};
        for (int i = 0; i < 8; i++)
            ts.emplace_back([&] {
                for (int k = 0; k < 50; k++)
                    if (dm_send_msg(s, DM_MSGTYPE_ASYNC, sizeof msg, msg) != 0)
                        bad++;
            });
        for (auto &t : ts)
            t.join();
        return bad.load();
    });
    ASSERT_EQ(rc, 0);
    std::vector<char> buf(102400);
    size_t rlen;
    size_t total = 0;
    while (dm_get_events(s, 0, 0, buf.size(), buf.data(), &rlen) == 0)
        total += messages(buf.data(), rlen).size();
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(total, 400u);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// A child made by fork after its parent spoke to the broker, and that
// child's own child, each ask on a connection of their own while the parent
// goes on asking on its: every answer reaches the process that asked (on a
// shared connection the three would read one another's replies or wait for
// ever).
TEST_F(Broker, AForkedChildAndItsChildAskBesideTheParentOnConnectionsOfTheirOwn) {
    Handle f;
    file("asked", "x", f);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("forks"), &s), 0);
    const char *names[] = {"Parent", "Child", "Grand"};
    for (const char *n : names) {
        dm_attrname_t a = attrName(n);
        ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &a, 0, strlen(n),
                                const_cast<char *>(n)), 0);
    }
    // Asks for its own attribute again and again: 0, or the round that
    // read another value.
    auto ask = [&](const char *n) {
        dm_attrname_t a = attrName(n);
        for (int i = 1; i <= 300; i++) {
            char value[16] = {};
            size_t len = 0;
            if (dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &a, sizeof value, value, &len) != 0 ||
                std::string(value, len) != n)
                return i;
        }
        return 0;
    };
    ASSERT_EQ(ask(names[0]), 0); // the parent's connection is made
    pid_t child = fork();
    if (child == 0) {
        alarm(30);
        pid_t grand = fork();
        if (grand == 0) {
            alarm(30);
            _exit(ask(names[2]) == 0 ? 0 : 1);
        }
        int bad = ask(names[1]) == 0 ? 0 : 2;
        int st = 0;
        waitpid(grand, &st, 0);
        _exit(bad != 0 ? bad : WIFEXITED(st) ? WEXITSTATUS(st) : 3);
    }
    int parentBad = ask(names[0]);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_EQ(parentBad, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// The broker answers a waiting dm_get_events from the thread that queues its
// event, straight to the caller: the same ends as in-process.  A waiter whose
// connection ends, or takes no reply any more, leaves the event to the next
// caller: the reply is sent before its events count as delivered.
TEST_F(Broker, AWaitForEventsEndsWithAnEventOfItsSessionOrItsEnd) {
    checkWaitsForEvents();
    if (HasFatalFailure())
        return;
    struct Case {
        const char *what;
        int how; // shutdown(2)'s, or -1: closed
    } cases[] = {
        {"its connection closed", -1},
        {"its connection reads no more", SHUT_RD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dm_sessid_t s = 0;
        ASSERT_EQ(dm_create_session(0, const_cast<char *>("orphan"), &s), 0);
        int fd = rawConnect(sockDir + "/broker.sock");
        ASSERT_GE(fd, 0);
        dmemu::Writer w;
        w.u32(dmemu::kRequestMagic);
        w.u32(dmemu::OP_GET_EVENTS);
        w.u32(24);
        w.u64(s);
        w.u32(1);
        w.u32(DM_EV_WAIT);
        w.u64(4096);
        ASSERT_EQ(send(fd, w.data().data(), w.data().size(), 0), static_cast<ssize_t>(w.data().size()));
        usleep(200000); // waiting
        if (c.how < 0)
            close(fd);
        else
            shutdown(fd, c.how);
        usleep(100000);
        char msg[76] = "after";
        ASSERT_EQ(dm_send_msg(s, DM_MSGTYPE_ASYNC, sizeof msg, msg), 0);
        char buf[4096];
        size_t rlen = 0;
        ASSERT_EQ(dm_get_events(s, 1, 0, sizeof buf, buf, &rlen), 0) << "the event went to the gone waiter";
        EXPECT_STREQ(DM_GET_VALUE(messages(buf, rlen)[0], ev_data, const char *), "after");
        if (c.how >= 0)
            close(fd);
    }
}

TEST_F(Broker, MalformedMessagesCloseOnlyTheirConnection) {
    std::string path = sockDir + "/broker.sock";
    struct Bad {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    auto header = [](uint32_t magic, uint32_t op, uint32_t len, size_t body) {
        std::vector<uint8_t> b(12 + body, 0);
        std::memcpy(&b[0], &magic, 4);
        std::memcpy(&b[4], &op, 4);
        std::memcpy(&b[8], &len, 4);
        return b;
    };
    Bad bad[] = {
        {"short header", {1, 2, 3}},
        {"wrong magic", header(0x12345678, dmemu::OP_GETALL_SESSIONS, 4, 4)},
        {"length says more", header(dmemu::kRequestMagic, dmemu::OP_GETALL_SESSIONS, 400, 4)},
        {"length says less", header(dmemu::kRequestMagic, dmemu::OP_GETALL_SESSIONS, 0, 4)},
        {"unknown op", header(dmemu::kRequestMagic, 9999, 0, 0)},
    };
    for (const Bad &b : bad) {
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, b.bytes.data(), b.bytes.size(), 0), static_cast<ssize_t>(b.bytes.size()));
        char r[64];
        EXPECT_EQ(recv(fd, r, sizeof r, 0), 0) << b.what << ": closed without a reply";
        close(fd);
    }
    // A well-formed header whose body runs short gets EINVAL and the
    // connection lives on.
    int fd = rawConnect(path);
    auto req = header(dmemu::kRequestMagic, dmemu::OP_QUERY_SESSION, 3, 3);
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    uint32_t reply[4];
    ASSERT_GE(recv(fd, reply, sizeof reply, 0), 16);
    EXPECT_EQ(reply[0], dmemu::kReplyMagic);
    EXPECT_EQ(static_cast<int32_t>(reply[2]), EINVAL);
    close(fd);
    // The others are served as before.
    dm_sessid_t s;
    EXPECT_EQ(dm_create_session(0, const_cast<char *>("still here"), &s), 0);
}

TEST_F(Broker, NonRootPeersAreNotServed) {
    Handle f;
    file("theirs", "data", f);
    dm_attrname_t name = {};
    std::memcpy(name.an_chars, "intrude", 7);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec"), &s), 0);
    // The socket is root-only: an ordinary user cannot connect at all.
    int rc = inChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 90;
        unsigned n;
        dm_sessid_t sids[8];
        return dm_getall_sessions(8, sids, &n) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    // Opened up, the broker still serves root alone: no session listed, no
    // event list read, nothing changed.
    ASSERT_EQ(chmod(sockDir.c_str(), 0711), 0);
    ASSERT_EQ(chmod((sockDir + "/broker.sock").c_str(), 0666), 0);
    rc = inChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 90;
        unsigned n = 0;
        dm_sessid_t sids[8];
        if (dm_getall_sessions(8, sids, &n) == 0)
            return 1;
        char buf[256];
        size_t rlen;
        if (dm_query_session(s, sizeof buf, buf, &rlen) == 0)
            return 2;
        dm_sessid_t mine;
        if (dm_create_session(0, const_cast<char *>("intruder"), &mine) == 0)
            return 3;
        if (dm_destroy_session(s) == 0)
            return 4;
        // The requests of many files, under root's session: refused whole
        // (the file's rights and attributes untouched).
        vud_userevent_many_t take = {};
        take.ue_hanp = f.p;
        take.ue_hlen = f.len;
        take.ue_right = DM_RIGHT_EXCL;
        if (dm_create_userevent_reads_many(s, 1, &take) == 0 && take.ue_err == 0)
            return 5;
        vud_set_respond_t set = {f.p, f.len, DM_NO_TOKEN, &name, 4, const_cast<char *>("mine"), 0, 0};
        if (dm_set_dmattr_respond_many(s, 1, &set) == 0 && set.sa_err == 0)
            return 6;
        return 0;
    });
    chmod(sockDir.c_str(), 0700);
    EXPECT_EQ(rc, 0);
    char value[16];
    size_t vlen = 0;
    EXPECT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &name, sizeof value, value, &vlen), -1)
        << "an ordinary user set an attribute";
    EXPECT_EQ(tokensLeft(s), 0u) << "an ordinary user made a token in root's session";
    EXPECT_EQ(dm_destroy_session(s), 0);
}

TEST_F(Broker, OrderlyStopDeniesPendingAccessesWithEio) {
    Handle f, fs;
    file("stub", "data", f);
    ASSERT_EQ(dm_path_to_fshandle(const_cast<char *>(dir.c_str()), &fs.p, &fs.len), 0);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("rec"), &s), 0);
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ);
    ASSERT_EQ(dm_set_disp(s, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    dm_region_t r = {0, 0, 7, 0};
    dm_boolean_t exact;
    ASSERT_EQ(dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 1, &r, &exact), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dmemu_answer_t a;
        if (dmemu_access(f.p, f.len, DM_EVENT_READ, 0, 4, 1, &a) != 0)
            _exit(1);
        int out[2] = {a.response, a.reterror};
        _exit(write(fds[1], out, sizeof out) == sizeof out ? 0 : 2);
    }
    close(fds[1]);
    // The reader waits on its event.
    char buf[512];
    size_t rlen;
    for (int i = 0; i < 200 && dm_get_events(s, 0, 0, sizeof buf, buf, &rlen) != 0; i++)
        usleep(10000);
    stopBroker();
    int got[2] = {0, 0};
    EXPECT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got[0], DM_RESP_ABORT);
    EXPECT_EQ(got[1], EIO);
    close(fds[0]);
    int st;
    waitpid(pid, &st, 0);
    startAndEnable();
}

} // namespace

// A dump larger than a reply can be is refused with E2BIG, never cut or
// left unanswered (beyond the socket's buffer the caller waited for good),
// and the broker goes on serving.
TEST_F(Broker, ADumpTooLargeForOneReplyIsRefusedNotLost) {
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("big"), &s), 0);
    dm_attrname_t n = attrName("KIVBig");
    const std::string value(4096, 'v');
    std::vector<Handle> files(700);
    for (size_t i = 0; i < files.size(); i++) {
        file("f" + std::to_string(i), "x", files[i]);
        ASSERT_EQ(dm_set_dmattr(s, files[i].p, files[i].len, DM_NO_TOKEN, &n, 0, value.size(),
                                const_cast<char *>(value.data())),
                  0);
    }
    // In a child with an alarm: a dump left unanswered ends it by signal.
    int rc = inChild([] {
        alarm(20);
        return dmemu_dump().empty() ? 0 : 1;
    });
    EXPECT_EQ(0, rc) << "the dump must be refused (0), not cut (1) or left unanswered (114)";
    for (Handle &f : files)
        ASSERT_EQ(dm_remove_dmattr(s, f.p, f.len, DM_NO_TOKEN, 0, &n), 0);
    EXPECT_GT(servedRequests(), 0u) << "a small dump is answered again";
}

// The broker holds a file it checked for a moment, so that the next call on
// it costs no new open of its handle.  A file removed since is not vouched
// for by what is held: its next call fails with EBADF as before, a file
// renamed or still open elsewhere is still served, and the inode of a
// removed file is let go soon even when no call comes (its space and its
// DESTROY are not kept).
TEST_F(Broker, AFileCheckedLatelyIsNotVouchedForOnceRemoved) {
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("held"), &s), 0);
    dm_attrname_t n = attrName("held");
    int mountFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(mountFd, 0);
    struct Case {
        const char *what;
        bool keepOpen, rename, askAgain;
        int setErrno; // of the set after the change, 0 success
    } cases[] = {
        {"removed", false, false, true, EBADF},
        {"removed, still open elsewhere", true, false, true, 0},
        {"renamed", false, true, true, 0},
        {"removed, and no call comes", false, false, false, 0},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "held" + std::to_string(k++), path = dir + "/" + name;
        Handle f;
        file(name, "data", f);
        struct {
            struct file_handle fh;
            unsigned char room[128];
        } kh;
        kh.fh.handle_bytes = sizeof kh.room;
        int mountId = 0;
        ASSERT_EQ(name_to_handle_at(AT_FDCWD, path.c_str(), &kh.fh, &mountId, 0), 0) << strerror(errno);
        ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, 0, 4, const_cast<char *>("one!")), 0);
        int open_ = c.keepOpen ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (c.rename) {
            ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
        } else {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        if (c.askAgain) {
            // The status of a file held: the file's as it is now (written
            // to since), or EBADF once it is gone.
            if (c.setErrno == 0) {
                std::string now = c.rename ? path + ".moved" : path;
                if (c.keepOpen) // by the open descriptor's link: the removed file
                    now = "/proc/self/fd/" + std::to_string(open_);
                int w = open(now.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(w, 0) << strerror(errno);
                ASSERT_EQ(write(w, "more", 4), 4);
                close(w);
            }
            dm_stat_t st{};
            int got = dm_get_fileattr(s, f.p, f.len, DM_NO_TOKEN, DM_AT_STAT, &st);
            EXPECT_EQ(got == 0 ? 0 : errno, c.setErrno);
            if (got == 0) {
                // Copied out: the status's fields are packed.
                const dm_off_t size = st.dt_size;
                const auto nlink = st.dt_nlink;
                EXPECT_EQ(size, 8) << "a status of before the write";
                EXPECT_EQ(nlink, c.keepOpen ? 0u : 1u);
            }
            int rc = dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, 0, 4, const_cast<char *>("two!"));
            EXPECT_EQ(rc == 0 ? 0 : errno, c.setErrno);
        }
        if (!c.askAgain) {
            // No call of ours holds the inode: it ends once the broker lets
            // it go (within its hold and a tick).
            int fd = -1, e = 0;
            for (int i = 0; i < 300; i++) {
                fd = open_by_handle_at(mountFd, &kh.fh, O_PATH | O_CLOEXEC);
                e = errno;
                if (fd < 0)
                    break;
                close(fd);
                usleep(10000);
            }
            EXPECT_LT(fd, 0) << "the removed file's inode is still held after 3 s";
            EXPECT_EQ(e, ESTALE);
        }
        if (open_ >= 0)
            close(open_);
    }
    close(mountFd);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

namespace {

// Processor time a process has used, in clock ticks.
long cpuTicks(int pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t p = s.rfind(')');
    if (p == std::string::npos)
        return -1;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

int threadsOf(int pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("Threads:");
    return p == std::string::npos ? -1 : std::atoi(s.c_str() + p + 8);
}

double threadCpuSeconds() {
    struct rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

// Caller and broker poll their sockets a little before they sleep, while
// the answers and requests come soon.  The poll is brief: an idle
// connection and a caller waiting long for an event burn no processor; a
// caller killed in a stream of sets leaves every set it was answered, and
// its connection's thread ends.
TEST_F(Broker, PollingForTheNextMessageIsBriefAndEndsWithTheCaller) {
    Handle f;
    file("polled", "data", f);
    dm_sessid_t s;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("poller"), &s), 0);
    dm_attrname_t n = attrName("polled");
    char v[32], back[32];
    for (int i = 0; i < 300; i++) {
        int len = std::snprintf(v, sizeof v, "value %d", i);
        ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, 0, static_cast<size_t>(len), v), 0);
        size_t rl = 0;
        ASSERT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, sizeof back, back, &rl), 0);
        ASSERT_EQ(std::string(back, rl), std::string(v, static_cast<size_t>(len)));
    }
    long hz = sysconf(_SC_CLK_TCK);
    // An idle connection right after a stream of requests.
    long before = cpuTicks(brokerPid);
    usleep(600000);
    long idle = cpuTicks(brokerPid) - before;
    EXPECT_LT(static_cast<double>(idle) / static_cast<double>(hz), 0.2)
        << "the broker kept polling an idle connection";
    // A caller waiting for an event that comes late.
    std::thread late([&] {
        usleep(500000);
        char msg[8] = "late";
        EXPECT_EQ(dm_send_msg(s, DM_MSGTYPE_ASYNC, sizeof msg, msg), 0);
    });
    double cpu = threadCpuSeconds();
    char buf[4096];
    size_t rlen = 0;
    EXPECT_EQ(dm_get_events(s, 1, DM_EV_WAIT, sizeof buf, buf, &rlen), 0) << strerror(errno);
    cpu = threadCpuSeconds() - cpu;
    late.join();
    EXPECT_LT(cpu, 0.2) << "the caller kept polling for an answer that came late";

    // A caller killed among its sets.  (The thread that sent the message
    // took its connection along when it ended, maybe not yet.)
    int threads = threadsOf(brokerPid);
    dm_attrname_t killed = attrName("killed");
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFd[0]);
        for (int i = 1;; i++) {
            char cv[16];
            int len = std::snprintf(cv, sizeof cv, "%d", i);
            if (dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &killed, 0, static_cast<size_t>(len), cv) != 0)
                _exit(1);
            if (write(pipeFd[1], &i, sizeof i) != sizeof i)
                _exit(2);
        }
    }
    close(pipeFd[1]);
    int answered = 0, got = 0;
    while (answered < 200 && read(pipeFd[0], &got, sizeof got) == sizeof got)
        answered = got;
    kill(child, SIGKILL);
    while (read(pipeFd[0], &got, sizeof got) == sizeof got)
        answered = got;
    close(pipeFd[0]);
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the child's set failed: " << WEXITSTATUS(st);
    size_t rl = 0;
    ASSERT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &killed, sizeof back, back, &rl), 0);
    int stored = std::atoi(std::string(back, rl).c_str());
    EXPECT_GE(stored, answered) << "an answered set is missing";
    EXPECT_LE(stored, answered + 1) << "at most the set in flight is there beyond the answered";
    int now = -1;
    for (int i = 0; i < 200 && (now = threadsOf(brokerPid)) > threads; i++)
        usleep(10000);
    EXPECT_LE(now, threads) << "the killed caller's connection still has its thread";
    EXPECT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &killed, 0, 4, const_cast<char *>("next")), 0);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

namespace {

// The requests the broker served so far, beside the library's takes of the
// lease page (OP_LEASE): its own upkeep, made by whichever call comes once
// its page has run out, as after a test that took seconds.
uint64_t brokerRequests() {
    std::string d = dmemu_dump();
    size_t at = d.rfind("\"requests\":");
    uint64_t n = at == std::string::npos ? 0 : std::strtoull(d.c_str() + at + 11, nullptr, 10);
    size_t ops = d.rfind("\"requestsByOp\":{");
    if (ops == std::string::npos)
        return n;
    const std::string key = "\"" + std::to_string(dmemu::OP_LEASE) + "\":";
    size_t end = d.find('}', ops), lease = d.find(key, ops);
    if (lease != std::string::npos && lease < end)
        n -= std::strtoull(d.c_str() + lease + key.size(), nullptr, 10);
    return n;
}

// The value of name in a dm_getall_dmattr list; "<none>" when absent.
std::string listValue(const void *buf, size_t rlen, const char *name) {
    dm_attrname_t want = attrName(name);
    const dm_attrlist_t *at = rlen ? static_cast<const dm_attrlist_t *>(buf) : nullptr;
    for (; at != nullptr; at = DM_STEP_TO_NEXT(at, const dm_attrlist_t *)) {
        if (std::memcmp(at->al_name.an_chars, want.an_chars, DM_ATTR_NAME_SIZE) == 0)
            return std::string(DM_GET_VALUE(at, al_data, const char *), DM_GET_LEN(at, al_data));
    }
    return "<none>";
}

} // namespace

// A user event, its right and the reads under it in one request: each read
// answers what its own call under the token answers; the check of
// invisible reads without a token holds after the token's answer and an
// attribute set (the send after a prepare reads without a request) and
// not after a session ends.
TEST_F(Broker, AUserEventWithItsReadsAnswersAsTheCallsAndKeepsTheSendsCheck) {
    const std::string data(5000, 'q');
    Handle f;
    file("f", data, f);
    dm_sessid_t s = 0, other = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("other"), &other), 0);
    dm_attrname_t rec = attrName("rec");
    ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &rec, 0, 3, const_cast<char *>("abc")), 0);
    // An mtime with nanoseconds of its own: the status's whole seconds
    // alone cannot tell it from a change within the same second.
    const std::string path = dir + "/f";
    struct timespec times[2] = {{1700000000, 0}, {1700000001, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat seen;
    ASSERT_EQ(stat(path.c_str(), &seen), 0);

    alignas(8) char list[512];
    vud_userevent_reads_t r;
    std::memset(&r, 0, sizeof r);
    r.ur_what = VUD_UR_ATTRS | VUD_UR_STAT | VUD_UR_PROBE | VUD_UR_QUIET;
    r.ur_attrbuflen = sizeof list;
    r.ur_attrbuf = list;
    r.ur_statmask = DM_AT_STAT;
    r.ur_probeoff = 4096;
    dm_token_t tok = DM_NO_TOKEN;
    int rightErr = -1;
    uint64_t before = brokerRequests();
    ASSERT_EQ(dm_create_userevent_reads(s, 0, nullptr, f.p, f.len, DM_RIGHT_EXCL, &tok, &rightErr,
                                        &r),
              0)
        << strerror(errno);
    EXPECT_EQ(brokerRequests() - before, 1u) << "one request";
    ASSERT_EQ(rightErr, 0);
    dm_right_t held = DM_RIGHT_NULL;
    ASSERT_EQ(dm_query_right(s, f.p, f.len, tok, &held), 0);
    EXPECT_EQ(held, DM_RIGHT_EXCL);
    ASSERT_EQ(r.ur_attrerr, 0);
    EXPECT_EQ(listValue(list, r.ur_attrrlen, "rec"), "abc");
    ASSERT_EQ(r.ur_staterr, 0);
    EXPECT_EQ(byValue(r.ur_stat.dt_size), 5000);
    dm_stat_t own;
    ASSERT_EQ(dm_get_fileattr(s, f.p, f.len, tok, DM_AT_STAT, &own), 0);
    EXPECT_EQ(byValue(own.dt_ino), byValue(r.ur_stat.dt_ino));
    EXPECT_EQ(byValue(own.dt_mtime), byValue(r.ur_stat.dt_mtime));
    EXPECT_EQ(byValue(r.ur_stat.dt_mtime), 1700000001);
    EXPECT_EQ(r.ur_statnsec.un_mtime, 123456789u);
    EXPECT_EQ(byValue(r.ur_stat.dt_ctime), seen.st_ctim.tv_sec);
    EXPECT_EQ(r.ur_statnsec.un_ctime, static_cast<uint32_t>(seen.st_ctim.tv_nsec));
    ASSERT_EQ(r.ur_probeerr, 0);
    dm_off_t roff = -1;
    dm_size_t rlen = 1;
    ASSERT_EQ(dm_probe_hole(s, f.p, f.len, tok, 4096, 0, &roff, &rlen), 0);
    EXPECT_EQ(r.ur_roff, roff);
    EXPECT_EQ(r.ur_rlen, rlen);
    EXPECT_EQ(r.ur_quieterr, 0);

    // The prepare's end: a record set and the event answered.
    int failed = -1;
    ASSERT_EQ(dm_set_dmattr_respond(s, f.p, f.len, tok, &rec, 0, 3, const_cast<char *>("def"),
                                    &failed),
              0);
    std::vector<char> buf(data.size());
    before = brokerRequests();
    ASSERT_EQ(dm_read_invis(s, f.p, f.len, DM_NO_TOKEN, 0, buf.size(), buf.data()),
              static_cast<dm_ssize_t>(data.size()));
    EXPECT_EQ(std::string(buf.data(), buf.size()), data);
    EXPECT_EQ(brokerRequests() - before, 0u) << "the read made no request";

    // A session ended: the check is made again.
    ASSERT_EQ(dm_destroy_session(other), 0);
    before = brokerRequests();
    ASSERT_EQ(dm_read_invis(s, f.p, f.len, DM_NO_TOKEN, 0, buf.size(), buf.data()),
              static_cast<dm_ssize_t>(data.size()));
    EXPECT_EQ(brokerRequests() - before, 1u) << "the read asked again";
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// The status read of a user event's request on the wire: a request of the
// form older callers send (no nanoseconds asked) gets the status alone, as
// it always did; one that asks gets the nanoseconds of the same fstat
// after it; the nanoseconds without the status are refused.
TEST_F(Broker, AUserEventsStatusReadAddsItsNanosecondsOnlyWhenAsked) {
    Handle f;
    file("f", "data", f);
    const std::string path = dir + "/f";
    struct timespec times[2] = {{1700000000, 0}, {1700000005, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat seen;
    ASSERT_EQ(stat(path.c_str(), &seen), 0);
    dm_sessid_t s = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("wire"), &s), 0);
    struct Case {
        const char *what;
        uint32_t steps;
        int err;         // the request's errno
        size_t extra;    // bytes after the status
    } cases[] = {
        {"the older form", 2 | dmemu::kUserEventStat, 0, 0},
        {"with the nanoseconds", 2 | dmemu::kUserEventStat | dmemu::kUserEventStatNsec, 0, 8},
        {"the nanoseconds alone", 2 | dmemu::kUserEventStatNsec, EINVAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dmemu::Writer body;
        body.u64(s);
        body.bytes("", 0);
        body.bytes(f.p, f.len);
        body.i32(DM_RIGHT_EXCL);
        body.u32(c.steps);
        body.u32(DM_AT_STAT);
        dmemu::Writer w;
        w.u32(dmemu::kRequestMagic);
        w.u32(dmemu::OP_USEREVENT_RIGHT);
        w.u32(static_cast<uint32_t>(body.data().size()));
        w.raw(body.data().data(), body.data().size());
        int fd = rawConnect(sockDir + "/broker.sock");
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, w.data().data(), w.data().size(), 0),
                  static_cast<ssize_t>(w.data().size()));
        std::vector<uint8_t> reply;
        uint8_t chunk[4096];
        for (;;) {
            if (reply.size() >= dmemu::kReplyHeader) {
                uint32_t len;
                std::memcpy(&len, &reply[12], 4);
                if (reply.size() >= dmemu::kReplyHeader + len)
                    break;
            }
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            ASSERT_GT(n, 0) << "the reply was cut";
            reply.insert(reply.end(), chunk, chunk + n);
        }
        close(fd);
        dmemu::Reader head(reply.data(), dmemu::kReplyHeader);
        EXPECT_EQ(head.u32(), dmemu::kReplyMagic);
        head.u32();
        EXPECT_EQ(head.i32(), c.err);
        uint32_t len = head.u32();
        if (c.err != 0)
            continue;
        ASSERT_EQ(len, 16 + 4 + 4 + sizeof(dm_stat_t) + c.extra);
        dmemu::Reader in(reply.data() + dmemu::kReplyHeader, len);
        dm_token_t tok;
        tok.lo = in.u64();
        tok.hi = in.u64();
        EXPECT_EQ(in.i32(), 0) << "the right";
        EXPECT_EQ(in.i32(), 0) << "the status";
        dm_stat_t st;
        uint8_t *to = reinterpret_cast<uint8_t *>(&st);
        for (size_t i = 0; i < sizeof st; i++)
            to[i] = in.u8();
        EXPECT_EQ(byValue(st.dt_mtime), 1700000005);
        EXPECT_EQ(byValue(st.dt_size), 4);
        if (c.extra != 0) {
            EXPECT_EQ(in.u32(), 987654321u);
            EXPECT_EQ(in.u32(), static_cast<uint32_t>(seen.st_ctim.tv_nsec));
        }
        EXPECT_TRUE(in.done());
        EXPECT_EQ(dm_respond_event(s, tok, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    }
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// What the reads of such a request answer where a call of their own is
// refused: nothing is read without the right (a removed file has none), a
// read failed by a test fails alone; every token is answerable.
TEST_F(Broker, AUserEventsReadsAreRefusedAsTheirOwnCallsWouldBe) {
    ASSERT_EQ(dmemu_set_rrwait_ms(50), 0);
    dm_sessid_t s = 0, holder = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("holder"), &holder), 0);
    struct Case {
        const char *what;
        int rc, rightErr;
        int attrErr, statErr, probeErr; // ECANCELED: not made
    } cases[] = {
        {"an unknown session", -1, 0, 0, 0, 0},
        {"a handle of no managed file system", 0, EINVAL, ECANCELED, ECANCELED, ECANCELED},
        {"a right another session holds", 0, EAGAIN, ECANCELED, ECANCELED, ECANCELED},
        {"a removed file", 0, EBADF, ECANCELED, ECANCELED, ECANCELED},
        {"the list's own call failed", 0, 0, EIO, 0, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Handle f;
        std::string name = "r" + std::to_string(n++);
        file(name, "data", f);
        std::string bytes = f.bytes();
        dm_sessid_t sid = s;
        dm_token_t theirs = DM_NO_TOKEN;
        if (std::string(c.what) == "an unknown session")
            sid = s ^ 0x5a5a;
        if (std::string(c.what) == "a handle of no managed file system")
            bytes[0] ^= 0x55; // another fsid
        if (std::string(c.what) == "a right another session holds") {
            ASSERT_EQ(dm_create_userevent(holder, 0, nullptr, &theirs), 0);
            ASSERT_EQ(dm_request_right(holder, f.p, f.len, theirs, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
        }
        if (std::string(c.what) == "a removed file") {
            ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
        }
        if (std::string(c.what) == "the list's own call failed") {
            ASSERT_EQ(dmemu_fail("getall_dmattr", EIO, 1, 0, 0), 0);
        }
        alignas(8) char list[256];
        vud_userevent_reads_t r;
        std::memset(&r, 0, sizeof r);
        r.ur_what = VUD_UR_ATTRS | VUD_UR_STAT | VUD_UR_PROBE;
        r.ur_attrbuflen = sizeof list;
        r.ur_attrbuf = list;
        r.ur_statmask = DM_AT_STAT;
        dm_token_t tok = DM_NO_TOKEN;
        int rightErr = -1;
        int rc = dm_create_userevent_reads(sid, 0, nullptr, bytes.data(), bytes.size(),
                                           DM_RIGHT_EXCL, &tok, &rightErr, &r);
        int err = errno;
        dmemu_clear_failures();
        ASSERT_EQ(rc, c.rc) << strerror(err);
        if (rc != 0) {
            EXPECT_EQ(err, EINVAL);
            continue;
        }
        EXPECT_EQ(rightErr, c.rightErr) << strerror(rightErr);
        EXPECT_EQ(r.ur_attrerr, c.attrErr) << strerror(r.ur_attrerr);
        EXPECT_EQ(r.ur_staterr, c.statErr) << strerror(r.ur_staterr);
        EXPECT_EQ(r.ur_probeerr, c.probeErr) << strerror(r.ur_probeerr);
        if (c.statErr == 0) {
            EXPECT_EQ(byValue(r.ur_stat.dt_size), 4);
        }
        EXPECT_EQ(dm_respond_event(s, tok, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        answerIfMade(holder, theirs);
        EXPECT_EQ(tokensLeft(s), 0u) << "no token left behind";
    }
    EXPECT_EQ(dm_destroy_session(holder), 0);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// The stub records of several files, each under its own token, in one
// request: each file's record and region set as dm_make_stub_records sets
// them, nothing punched; a file that cannot be served fails alone, with its
// errno and step, and the file beside it is served.  The punch of the split
// step then finds the records (and syncs them).
TEST_F(Broker, TheStubRecordsOfSeveralFilesComeInOneRequestEachAsItsOwnCall) {
    ASSERT_EQ(dmemu_set_rrwait_ms(50), 0);
    dm_sessid_t s = 0, holder = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("holder"), &holder), 0);
    dm_attrname_t pmig = attrName("pmig"), obj = attrName("obj");
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    struct Case {
        const char *what;
        int err, failed; // of the case's file (0: its records set)
        bool besideSet;  // the file beside it in the request is served
    } cases[] = {
        {"a file under its own right", 0, 0, true},
        {"an unknown session", EINVAL, 0, false},
        {"a token never made", EINVAL, 0, true},
        {"a handle of no managed file system", EINVAL, 0, true},
        // A file another session holds exclusively is not changed under a
        // token without a right: its first change (the marker's removal,
        // step 0) is refused, nothing of it is set.
        {"a right another session holds", EACCES, 0, true},
        {"a removed file", EBADF, 0, true},
        {"the regions' own call failed", EIO, 2, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Handle f, beside;
        std::string name = "m" + std::to_string(n), other = "b" + std::to_string(n);
        n++;
        file(name, "data", f);
        file(other, "next", beside);
        ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &pmig, 0, 2, const_cast<char *>("pm")),
                  0);
        std::string bytes = f.bytes();
        dm_sessid_t sid = s;
        const std::string what = c.what;
        if (what == "an unknown session")
            sid = s ^ 0x5a5a;
        if (what == "a handle of no managed file system")
            bytes[0] ^= 0x55;
        dm_token_t theirs = DM_NO_TOKEN, mine = DM_NO_TOKEN, next = DM_NO_TOKEN;
        ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &mine), 0);
        ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &next), 0);
        ASSERT_EQ(dm_request_right(s, beside.p, beside.len, next, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
        if (what == "a right another session holds") {
            ASSERT_EQ(dm_create_userevent(holder, 0, nullptr, &theirs), 0);
            ASSERT_EQ(dm_request_right(holder, f.p, f.len, theirs, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
        } else if (what != "a handle of no managed file system" && what != "an unknown session" &&
                   what != "a removed file") {
            ASSERT_EQ(dm_request_right(s, f.p, f.len, mine, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
        }
        dm_token_t used = mine;
        if (what == "a token never made")
            used = dm_token_t{mine.lo + 1000, mine.hi};
        if (what == "a removed file") {
            ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
        }
        if (what == "the regions' own call failed") {
            ASSERT_EQ(dmemu_fail("set_region", EIO, 1, 0, 0), 0);
        }
        vud_stub_records_t files[2];
        std::memset(files, 0, sizeof files);
        const char record[] = "record", nextRecord[] = "record2";
        files[0] = {bytes.data(), bytes.size(), used, &pmig, &obj, 6,
                    const_cast<char *>(record), 1, &stub, -1, -1};
        files[1] = {beside.p, beside.len, next, nullptr, &obj, 7,
                    const_cast<char *>(nextRecord), 1, &stub, -1, -1};
        uint64_t before = brokerRequests();
        int rc = dm_make_stub_records_many(sid, 2, files);
        int err = errno;
        dmemu_clear_failures();
        ASSERT_EQ(rc, 0) << strerror(err);
        EXPECT_EQ(brokerRequests() - before, 1u) << "one request";
        EXPECT_EQ(files[0].sr_err, c.err) << strerror(files[0].sr_err);
        EXPECT_EQ(files[0].sr_failed, c.failed);
        EXPECT_EQ(files[1].sr_err, c.besideSet ? 0 : EINVAL) << strerror(files[1].sr_err);
        char back[16];
        size_t rl = 0;
        if (c.err == 0 || c.failed == 2) {
            // Its record is set (the regions' failure leaves the steps
            // before it done), its marker removed.
            ASSERT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, sizeof back, back, &rl), 0);
            EXPECT_EQ(std::string(back, rl), "record");
            EXPECT_NE(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &pmig, sizeof back, back, &rl), 0);
        } else if (what != "a removed file") {
            EXPECT_NE(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, sizeof back, back, &rl), 0)
                << "a refused file has no record";
        }
        if (c.besideSet) {
            ASSERT_EQ(
                dm_get_dmattr(s, beside.p, beside.len, DM_NO_TOKEN, &obj, sizeof back, back, &rl), 0);
            EXPECT_EQ(std::string(back, rl), "record2");
            dm_region_t got[2];
            unsigned nreg = 0;
            ASSERT_EQ(dm_get_region(s, beside.p, beside.len, DM_NO_TOKEN, 2, got, &nreg), 0);
            ASSERT_EQ(nreg, 1u);
            EXPECT_EQ(got[0].rg_flags, stub.rg_flags);
            EXPECT_EQ(readFile(dir + "/" + other), "next") << "nothing punched";
            // The split step's punch finds its records and answers the event.
            int failed = -1;
            EXPECT_EQ(dm_make_stub_punch(s, beside.p, beside.len, next, 0, 0, 1, &failed), 0)
                << strerror(errno) << " at step " << failed;
            next = DM_NO_TOKEN;
        }
        EXPECT_EQ(dm_respond_event(s, mine, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        answerIfMade(s, next);
        answerIfMade(holder, theirs);
        EXPECT_EQ(tokensLeft(s), 0u) << "no token left behind";
    }

    // Refused whole, nothing served: no file, too many, a body of another
    // form than the records (sent as it is, past the library).
    Handle f;
    file("whole", "data", f);
    std::vector<vud_stub_records_t> many(65);
    for (auto &m : many)
        m = {f.p, f.len, DM_NO_TOKEN, nullptr, &obj, 6, const_cast<char *>("record"), 1, &stub, 0, 0};
    for (unsigned count : {0u, 65u}) {
        SCOPED_TRACE(count);
        errno = 0;
        EXPECT_EQ(dm_make_stub_records_many(s, count, many.data()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    for (uint32_t form : {0u, dmemu::kMakeStubFromPunch, dmemu::kMakeStubRecordsOnly |
                                                              dmemu::kMakeStubFromPunch}) {
        SCOPED_TRACE(form);
        dmemu::Writer one;
        one.u64(s);
        one.bytes(f.p, f.len);
        one.u64(0);
        one.u64(0);
        one.u8(0);
        one.bytes(obj.an_chars, DM_ATTR_NAME_SIZE);
        one.bytes("record", 6);
        one.u32(1);
        one.bytes(&stub, sizeof stub);
        one.i64(0);
        one.u64(0);
        one.u32(4 | form);
        dmemu::Writer w;
        w.u32(1);
        w.bytes(one.data().data(), one.data().size());
        std::vector<uint8_t> body = w.data(), reply;
        errno = 0;
        EXPECT_EQ(dmemu::hookRequest(dmemu::OP_MAKE_STUB_RECORDS_MANY, body, reply), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    char back[16];
    size_t rl = 0;
    EXPECT_NE(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, sizeof back, back, &rl), 0)
        << "a refused request set nothing";
    EXPECT_EQ(readFile(dir + "/whole"), "data");
    EXPECT_EQ(dm_destroy_session(holder), 0);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// The events, rights and reads of several files in one request: each
// file's token, right and reads as its own dm_create_userevent_reads gives
// them; a file that cannot be served fails alone and the file beside it is
// served.  A request of no file or too many fails whole with no token
// made.
TEST_F(Broker, TheEventsAndRightsOfSeveralFilesComeInOneRequestEachAsItsOwnCall) {
    ASSERT_EQ(dmemu_set_rrwait_ms(50), 0);
    dm_sessid_t s = 0, holder = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("holder"), &holder), 0);
    dm_attrname_t rec = attrName("rec");
    struct Case {
        const char *what;
        int err;      // the file's ue_err (0: its token made)
        int rightErr; // with a token: its right's errno
        bool reads;   // its reads were made
    } cases[] = {
        {"a file nobody holds", 0, 0, true},
        {"a handle of no managed file system", 0, EINVAL, false},
        {"a right another session holds", 0, EAGAIN, false},
        {"a removed file", 0, EBADF, false},
        {"the event's own call failed", EIO, 0, false},
        {"the right's own call failed", 0, EPERM, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        Handle f, beside;
        std::string name = "e" + std::to_string(n), other = "n" + std::to_string(n);
        n++;
        file(name, "data", f);
        file(other, std::string(5000, 'b'), beside);
        ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &rec, 0, 3, const_cast<char *>("abc")),
                  0);
        ASSERT_EQ(
            dm_set_dmattr(s, beside.p, beside.len, DM_NO_TOKEN, &rec, 0, 3, const_cast<char *>("xyz")),
            0);
        std::string bytes = f.bytes();
        if (what == "a handle of no managed file system")
            bytes[0] ^= 0x55;
        dm_token_t theirs = DM_NO_TOKEN;
        if (what == "a right another session holds") {
            ASSERT_EQ(dm_create_userevent(holder, 0, nullptr, &theirs), 0);
            ASSERT_EQ(dm_request_right(holder, f.p, f.len, theirs, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
        }
        if (what == "a removed file") {
            ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
        }
        // The seam's counts are per call: the case's file is asked first.
        if (what == "the event's own call failed") {
            ASSERT_EQ(dmemu_fail("create_userevent", EIO, 1, 0, 0), 0);
        }
        if (what == "the right's own call failed") {
            ASSERT_EQ(dmemu_fail("request_right", EPERM, 1, 0, 0), 0);
        }
        alignas(8) char lists[2][256];
        vud_userevent_reads_t reads[2];
        vud_userevent_many_t files[2];
        const char msg[] = "take";
        for (int i = 0; i < 2; i++) {
            std::memset(&reads[i], 0, sizeof reads[i]);
            reads[i].ur_what = VUD_UR_ATTRS | VUD_UR_STAT | VUD_UR_PROBE;
            reads[i].ur_attrbuflen = sizeof lists[i];
            reads[i].ur_attrbuf = lists[i];
            reads[i].ur_statmask = DM_AT_STAT;
            reads[i].ur_probeoff = 4096;
            std::memset(&files[i], 0, sizeof files[i]);
            files[i].ue_msglen = 4;
            files[i].ue_msgdatap = const_cast<char *>(msg);
            files[i].ue_right = DM_RIGHT_EXCL;
            files[i].ue_reads = &reads[i];
        }
        files[0].ue_hanp = bytes.data();
        files[0].ue_hlen = bytes.size();
        files[1].ue_hanp = beside.p;
        files[1].ue_hlen = beside.len;
        uint64_t before = brokerRequests();
        int rc = dm_create_userevent_reads_many(s, 2, files);
        int err = errno;
        dmemu_clear_failures();
        ASSERT_EQ(rc, 0) << strerror(err);
        EXPECT_EQ(brokerRequests() - before, 1u) << "one request";
        EXPECT_EQ(files[0].ue_err, c.err) << strerror(files[0].ue_err);
        if (c.err == 0) {
            EXPECT_EQ(files[0].ue_righterr, c.rightErr) << strerror(files[0].ue_righterr);
            EXPECT_NE(files[0].ue_token.lo | files[0].ue_token.hi, 0u) << "its token made";
        }
        if (c.reads) {
            ASSERT_EQ(reads[0].ur_attrerr, 0);
            EXPECT_EQ(listValue(lists[0], reads[0].ur_attrrlen, "rec"), "abc");
            ASSERT_EQ(reads[0].ur_staterr, 0);
            EXPECT_EQ(byValue(reads[0].ur_stat.dt_size), 4);
        } else {
            EXPECT_EQ(reads[0].ur_attrerr, ECANCELED);
            EXPECT_EQ(reads[0].ur_staterr, ECANCELED);
            EXPECT_EQ(reads[0].ur_probeerr, ECANCELED);
        }
        // The file beside it: its token, its right held, its own reads.
        ASSERT_EQ(files[1].ue_err, 0) << strerror(files[1].ue_err);
        ASSERT_EQ(files[1].ue_righterr, 0) << strerror(files[1].ue_righterr);
        dm_right_t held = DM_RIGHT_NULL;
        ASSERT_EQ(dm_query_right(s, beside.p, beside.len, files[1].ue_token, &held), 0);
        EXPECT_EQ(held, DM_RIGHT_EXCL);
        ASSERT_EQ(reads[1].ur_attrerr, 0);
        EXPECT_EQ(listValue(lists[1], reads[1].ur_attrrlen, "rec"), "xyz");
        ASSERT_EQ(reads[1].ur_staterr, 0);
        EXPECT_EQ(byValue(reads[1].ur_stat.dt_size), 5000);
        ASSERT_EQ(reads[1].ur_probeerr, 0);
        dm_off_t roff = -1;
        dm_size_t rlen = 1;
        ASSERT_EQ(dm_probe_hole(s, beside.p, beside.len, files[1].ue_token, 4096, 0, &roff, &rlen),
                  0);
        EXPECT_EQ(reads[1].ur_roff, roff);
        EXPECT_EQ(reads[1].ur_rlen, rlen);
        for (const vud_userevent_many_t &m : files)
            if (m.ue_err == 0) {
                EXPECT_EQ(dm_respond_event(s, m.ue_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
            }
        answerIfMade(holder, theirs);
        EXPECT_EQ(tokensLeft(s), 0u) << "no token left behind";
    }

    // Refused whole, no token made: no file, too many.
    Handle f;
    file("whole", "data", f);
    std::vector<vud_userevent_many_t> many(65);
    for (auto &m : many) {
        std::memset(&m, 0, sizeof m);
        m.ue_hanp = f.p;
        m.ue_hlen = f.len;
        m.ue_right = DM_RIGHT_EXCL;
    }
    for (unsigned count : {0u, 65u}) {
        SCOPED_TRACE(count);
        errno = 0;
        EXPECT_EQ(dm_create_userevent_reads_many(s, count, many.data()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    {
        // Steps the single form refuses: each file refused alone.
        dmemu::Writer one;
        one.u64(s);
        one.bytes("", 0);
        one.bytes(f.p, f.len);
        one.i32(DM_RIGHT_EXCL);
        one.u32(7);
        dmemu::Writer w;
        w.u32(2);
        for (int i = 0; i < 2; i++)
            w.bytes(one.data().data(), one.data().size());
        std::vector<uint8_t> body = w.data(), reply;
        errno = 0;
        ASSERT_EQ(dmemu::hookRequest(dmemu::OP_USEREVENT_RIGHT_MANY, body, reply), 0)
            << strerror(errno);
        dmemu::Reader in(reply.data(), reply.size());
        ASSERT_EQ(in.u32(), 2u);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(in.i32(), EINVAL);
            std::vector<uint8_t> sub;
            in.bytes(sub);
        }
        EXPECT_TRUE(in.done());
    }
    EXPECT_EQ(tokensLeft(s), 0u) << "a refused request made no token";
    EXPECT_EQ(dm_destroy_session(holder), 0);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// The takes of several files with the check of their sends' invisible
// reads: each file whose check passes gets its own descriptor with its
// take (read-only, close-on-exec, its own file), all of them in the one
// reply; a file whose check fails, or that did not ask, gets none.  Kept
// for the file's reads (vud_quiet_keep), the descriptor serves them with
// no request of their own; closed, or given up with its file, none is left.
TEST_F(Broker, TheDescriptorsOfSeveralFilesSendsComeWithTheirTakesEachItsOwnFiles) {
    ASSERT_EQ(dmemu_set_rrwait_ms(50), 0);
    dm_sessid_t s = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
    // The removed file first: the broker's finding it gone ends every
    // check made before.
    const char *names[] = {"qgone", "qa", "qb", "qplain", "qinj"};
    const std::string bytes[] = {"gone", "first", "second file", "plain", "injected"};
    const bool asks[] = {true, true, true, false, true};
    const int kFiles = 5;
    Handle h[kFiles];
    for (int i = 0; i < kFiles; i++)
        file(names[i], bytes[i], h[i]);
    ASSERT_EQ(unlink((dir + "/qgone").c_str()), 0);
    // Warm the connection and the lease page with a read of a file of its
    // own: what the call itself opens is counted below.
    Handle warm;
    file("qwarm", "warm", warm);
    char w4[4];
    ASSERT_EQ(dm_read_invis(s, warm.p, warm.len, DM_NO_TOKEN, 0, 4, w4), 4);
    vud_invis_done(warm.p, warm.len);
    const size_t open0 = vudtest::openDescriptorCount();
    alignas(8) char lists[kFiles][256];
    vud_userevent_reads_t reads[kFiles];
    vud_userevent_many_t files[kFiles];
    for (int i = 0; i < kFiles; i++) {
        std::memset(&reads[i], 0, sizeof reads[i]);
        reads[i].ur_what = VUD_UR_ATTRS | VUD_UR_STAT | (asks[i] ? VUD_UR_QUIET : 0u);
        reads[i].ur_attrbuflen = sizeof lists[i];
        reads[i].ur_attrbuf = lists[i];
        reads[i].ur_statmask = DM_AT_STAT;
        std::memset(&files[i], 0, sizeof files[i]);
        files[i].ue_hanp = h[i].p;
        files[i].ue_hlen = h[i].len;
        files[i].ue_right = DM_RIGHT_EXCL;
        files[i].ue_reads = &reads[i];
    }
    // The last file's check fails at the seam: it asks none of the broker.
    ASSERT_EQ(dmemu_fail("invis_fd", EIO, 1, 3, 0), 0);
    uint64_t before = brokerRequests();
    ASSERT_EQ(dm_create_userevent_reads_many(s, kFiles, files), 0) << strerror(errno);
    dmemu_clear_failures();
    EXPECT_EQ(brokerRequests() - before, 1u) << "one request";
    size_t given = 0;
    for (int i = 0; i < kFiles; i++) {
        SCOPED_TRACE(names[i]);
        ASSERT_EQ(files[i].ue_err, 0);
        const std::string what = names[i];
        if (what == "qa" || what == "qb") {
            ASSERT_EQ(files[i].ue_righterr, 0);
            ASSERT_EQ(reads[i].ur_quieterr, 0) << strerror(reads[i].ur_quieterr);
            int fd = files[i].ue_quiet.qf_fd;
            ASSERT_GE(fd, 0);
            given++;
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_NE(fcntl(fd, F_GETFL) & O_NOATIME, 0) << "its reads leave the atime";
            struct stat st, want;
            ASSERT_EQ(fstat(fd, &st), 0);
            ASSERT_EQ(stat((dir + "/" + what).c_str(), &want), 0);
            EXPECT_EQ(st.st_ino, want.st_ino) << "its own file";
            std::string got(bytes[i].size(), '\0');
            EXPECT_EQ(pread(fd, &got[0], got.size(), 0), static_cast<ssize_t>(got.size()));
            EXPECT_EQ(got, bytes[i]);
        } else {
            EXPECT_EQ(files[i].ue_quiet.qf_fd, -1) << "no descriptor";
            if (what == "qplain" || what == "qinj") {
                EXPECT_EQ(reads[i].ur_quieterr, ECANCELED) << "not checked";
            }
        }
    }
    EXPECT_EQ(given, 2u);
    EXPECT_EQ(vudtest::openDescriptorCount(), open0 + given) << "only the files' own";
    for (int i = 0; i < kFiles; i++)
        if (files[i].ue_err == 0) {
            EXPECT_EQ(dm_respond_event(s, files[i].ue_token, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        }
    // Kept for the first file's reads: they make no request.
    ASSERT_EQ(vud_quiet_keep(s, h[1].p, h[1].len, &files[1].ue_quiet), 0) << strerror(errno);
    EXPECT_EQ(files[1].ue_quiet.qf_fd, -1);
    char buf[16] = {};
    before = brokerRequests();
    EXPECT_EQ(dm_read_invis(s, h[1].p, h[1].len, DM_NO_TOKEN, 0, 5, buf), 5);
    EXPECT_EQ(std::string(buf, 5), "first");
    EXPECT_EQ(brokerRequests() - before, 0u) << "the read went through the kept descriptor";
    vud_invis_done(h[1].p, h[1].len);
    // The second given up: closed.
    vud_quiet_close(&files[2].ue_quiet);
    EXPECT_EQ(files[2].ue_quiet.qf_fd, -1);
    EXPECT_EQ(vud_quiet_keep(s, h[2].p, h[2].len, &files[2].ue_quiet), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(vudtest::openDescriptorCount(), open0) << "no descriptor left open";
    EXPECT_EQ(tokensLeft(s), 0u);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// A take of several files held after its first file, its caller killed
// there: once the broker goes on, the token it made for the first file is
// answered and no further file is taken, so no right is left held by a
// caller nobody will hear from again.
TEST_F(Broker, ATakeOfSeveralFilesWhoseCallerIsKilledLeavesNoRightHeld) {
    ASSERT_EQ(dmemu_set_rrwait_ms(50), 0);
    dm_sessid_t s = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("gone"), &s), 0);
    Handle f[3];
    for (int i = 0; i < 3; i++)
        file("g" + std::to_string(i), "data", f[i]);
    const std::string hold = dir + "/../hold-gone";
    mkdir(hold.c_str(), 0700);
    unlink((hold + "/held").c_str());
    unlink((hold + "/go").c_str());
    ASSERT_EQ(mkfifo((hold + "/held").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((hold + "/go").c_str(), 0600), 0);
    dmemu::Writer w;
    w.str(hold);
    w.u8(3); // the next take of several files, after its first
    w.u32(1);
    std::vector<uint8_t> body = w.data(), reply;
    ASSERT_EQ(dmemu::hookRequest(dmemu::OP_EMU_HOLD_PUNCH, body, reply), 0) << strerror(errno);
    int held = open((hold + "/held").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    pid_t pid = fork();
    if (pid == 0) {
        vud_userevent_many_t files[3];
        for (int i = 0; i < 3; i++) {
            std::memset(&files[i], 0, sizeof files[i]);
            files[i].ue_hanp = f[i].p;
            files[i].ue_hlen = f[i].len;
            files[i].ue_right = DM_RIGHT_EXCL;
        }
        dm_create_userevent_reads_many(s, 3, files);
        _exit(0);
    }
    struct pollfd q = {held, POLLIN, 0};
    char c = 0;
    bool inHold = poll(&q, 1, 20000) == 1 && read(held, &c, 1) == 1;
    close(held);
    EXPECT_TRUE(inHold) << "the request was not held";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    int go = open((hold + "/go").c_str(), O_WRONLY);
    ASSERT_GE(go, 0);
    EXPECT_EQ(write(go, "g", 1), 1);
    close(go);
    // Every file's exclusive right free for a new token, and none of the
    // dead caller's tokens left in the session.
    unsigned left = 1;
    for (int i = 0; i < 200 && left != 0; i++) {
        dm_token_t tokens[4];
        ASSERT_EQ(dm_getall_tokens(s, 4, tokens, &left), 0);
        if (left != 0)
            usleep(10000);
    }
    EXPECT_EQ(left, 0u) << "a token of the dead caller left behind";
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        dm_token_t mine = DM_NO_TOKEN;
        ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &mine), 0);
        EXPECT_EQ(dm_request_right(s, f[i].p, f[i].len, mine, DM_RR_WAIT, DM_RIGHT_EXCL), 0)
            << strerror(errno);
        EXPECT_EQ(dm_respond_event(s, mine, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    }
}

// The records of several files are set in one transaction, under one hold
// of the engine's lock: while the request is held inside it (after its
// second file of three), another caller's region set is not answered, so
// nothing is answered from inside a transaction a kill could still take
// away.  Then the broker is killed there, or the request's caller (the
// broker finishing the request).  Afterwards every file has both its
// record and its regions or neither, and what was answered as set is in
// the store.
TEST_F(Broker, TheRecordsOfSeveralFilesAreOneTransactionNoOtherCallAnsweredInside) {
    dm_attrname_t obj = attrName("obj");
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    enum class Victim { Broker, Caller };
    int round = 0;
    for (Victim victim : {Victim::Broker, Victim::Caller}) {
        SCOPED_TRACE(victim == Victim::Broker ? "the broker killed" : "the caller killed");
        const std::string tag = std::to_string(round++);
        dm_sessid_t s = 0;
        ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
        Handle f[3], other;
        dm_token_t tok[3];
        for (int i = 0; i < 3; i++) {
            file("t" + tag + std::to_string(i), "data", f[i]);
            ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &tok[i]), 0);
            ASSERT_EQ(dm_request_right(s, f[i].p, f[i].len, tok[i], DM_RR_WAIT, DM_RIGHT_EXCL), 0);
        }
        file("o" + tag, "other", other);
        const std::string hold = dir + "/../hold-together" + tag;
        mkdir(hold.c_str(), 0700);
        unlink((hold + "/held").c_str());
        unlink((hold + "/go").c_str());
        ASSERT_EQ(mkfifo((hold + "/held").c_str(), 0600), 0);
        ASSERT_EQ(mkfifo((hold + "/go").c_str(), 0600), 0);
        dmemu::Writer w;
        w.str(hold);
        w.u8(7); // the next records request of several files, after its second
        w.u32(2);
        std::vector<uint8_t> body = w.data(), reply;
        ASSERT_EQ(dmemu::hookRequest(dmemu::OP_EMU_HOLD_PUNCH, body, reply), 0) << strerror(errno);
        int held = open((hold + "/held").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(held, 0);
        pid_t caller = fork();
        if (caller == 0) {
            vud_stub_records_t files[3];
            const char record[] = "record";
            for (int i = 0; i < 3; i++)
                files[i] = {f[i].p, f[i].len, tok[i], nullptr, &obj, 6,
                            const_cast<char *>(record), 1, &stub, -1, -1};
            dm_make_stub_records_many(s, 3, files);
            _exit(0);
        }
        struct pollfd q = {held, POLLIN, 0};
        char c = 0;
        bool inHold = poll(&q, 1, 20000) == 1 && read(held, &c, 1) == 1;
        close(held);
        ASSERT_TRUE(inHold) << "the request was not held";
        // Another caller's change, with its own sync and answer.
        int answer[2];
        ASSERT_EQ(pipe(answer), 0);
        pid_t setter = fork();
        if (setter == 0) {
            close(answer[0]);
            dm_boolean_t exact;
            int rc = dm_set_region(s, other.p, other.len, DM_NO_TOKEN, 1, &stub, &exact);
            int e = rc == 0 ? 0 : errno ? errno : EIO;
            _exit(write(answer[1], &e, sizeof e) == sizeof e ? 0 : 1);
        }
        close(answer[1]);
        struct pollfd a = {answer[0], POLLIN, 0};
        EXPECT_EQ(poll(&a, 1, 300), 0) << "another call answered inside the open transaction";
        int st = 0;
        if (victim == Victim::Broker) {
            ASSERT_EQ(kill(brokerPid, SIGKILL), 0);
            for (int i = 0; i < 500 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        } else {
            ASSERT_EQ(kill(caller, SIGKILL), 0);
            int go = open((hold + "/go").c_str(), O_WRONLY);
            ASSERT_GE(go, 0);
            EXPECT_EQ(write(go, "g", 1), 1);
            close(go);
        }
        ASSERT_EQ(waitpid(caller, &st, 0), caller);
        int setErr = -1;
        EXPECT_EQ(poll(&a, 1, 20000), 1) << "the other call never came back";
        if (read(answer[0], &setErr, sizeof setErr) != sizeof setErr)
            setErr = -1;
        close(answer[0]);
        ASSERT_EQ(waitpid(setter, &st, 0), setter);
        if (victim == Victim::Broker) {
            EXPECT_NE(setErr, 0) << "answered by a broker killed before it served it";
            brokerPid = 0;
            startAndEnable(); // a new broker, the store as the kill left it
        } else {
            EXPECT_EQ(setErr, 0) << strerror(setErr);
        }
        dm_sessid_t look = 0;
        ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("look"), &look), 0);
        auto recorded = [&](const Handle &h, bool *regions) {
            char back[16];
            size_t rl = 0;
            dm_region_t got[2];
            unsigned n = 0;
            EXPECT_EQ(dm_get_region(look, h.p, h.len, DM_NO_TOKEN, 2, got, &n), 0);
            *regions = n > 0;
            return dm_get_dmattr(look, h.p, h.len, DM_NO_TOKEN, &obj, sizeof back, back, &rl) == 0;
        };
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            bool regions = false;
            bool record = recorded(f[i], &regions);
            EXPECT_EQ(record, regions) << "a record without its regions, or regions without it";
            if (victim == Victim::Caller) {
                EXPECT_TRUE(record) << "the request finished once let go";
            }
        }
        bool otherRegions = false;
        recorded(other, &otherRegions);
        if (setErr == 0) {
            EXPECT_TRUE(otherRegions) << "a region set answered is not in the store";
        }
        if (victim == Victim::Caller)
            for (int i = 0; i < 3; i++)
                dm_respond_event(s, tok[i], DM_RESP_CONTINUE, 0, 0, nullptr);
        dm_destroy_session(look);
    }
}

TEST_F(Broker, TheRecordsAndAnswersOfSeveralFilesComeInOneRequestEachAsItsOwnCall) {
    dm_sessid_t s = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
    dm_attrname_t rec = attrName("rec");
    // The event of a file and its exclusive right, as a migration's
    // prepare holds them before its record.
    auto take = [&](const Handle &h, dm_token_t *tok) {
        ASSERT_EQ(dm_create_userevent(s, 0, nullptr, tok), 0);
        ASSERT_EQ(dm_request_right(s, h.p, h.len, *tok, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
    };
    auto tokensLeft = [&] {
        unsigned left = 0;
        dm_token_t tokens[8];
        EXPECT_EQ(dm_getall_tokens(s, 8, tokens, &left), 0);
        return left;
    };
    struct Case {
        const char *what;
        int err;      // the file's sa_err
        int failed;   // its sa_failed
        bool set;     // its attribute set
        bool answered; // its event answered (its token gone)
    } cases[] = {
        {"a file under its token", 0, 0, true, true},
        {"a token never made", EINVAL, 0, false, false},
        {"a removed file", EBADF, 0, false, false},
        {"the set's own call failed", EIO, 0, false, false},
        {"the answer's own call failed", EIO, 1, true, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        Handle f, beside;
        std::string name = "r" + std::to_string(n), other = "q" + std::to_string(n);
        n++;
        file(name, "data", f);
        file(other, "more", beside);
        dm_token_t tok = DM_NO_TOKEN, besideTok = DM_NO_TOKEN;
        ASSERT_NO_FATAL_FAILURE(take(beside, &besideTok));
        if (what == "a token never made") {
            tok.lo = 0x7777;
            tok.hi = 0x1;
        } else {
            ASSERT_NO_FATAL_FAILURE(take(f, &tok));
        }
        if (what == "a removed file") {
            ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
        }
        // The seam's counts are per call: the case's file is asked first.
        if (what == "the set's own call failed") {
            ASSERT_EQ(dmemu_fail("set_dmattr", EIO, 1, 0, 0), 0);
        }
        if (what == "the answer's own call failed") {
            ASSERT_EQ(dmemu_fail("respond_event", EIO, 1, 0, 0), 0);
        }
        char v0[] = "mine", v1[] = "next";
        vud_set_respond_t files[2];
        std::memset(files, 0, sizeof files);
        files[0] = {f.p, f.len, tok, &rec, 4, v0, -1, -1};
        files[1] = {beside.p, beside.len, besideTok, &rec, 4, v1, -1, -1};
        uint64_t before = brokerRequests();
        int rc = dm_set_dmattr_respond_many(s, 2, files);
        int err = errno;
        dmemu_clear_failures();
        ASSERT_EQ(rc, 0) << strerror(err);
        if (what != "the answer's own call failed") {
            EXPECT_EQ(brokerRequests() - before, 1u) << "one request";
        }
        EXPECT_EQ(files[0].sa_err, c.err) << strerror(files[0].sa_err);
        EXPECT_EQ(files[0].sa_failed, c.failed);
        if (what != "a removed file") {
            char got[16] = {};
            size_t rlen = 0;
            int gotRc = dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &rec, sizeof got, got, &rlen);
            EXPECT_EQ(gotRc == 0 && std::string(got, rlen) == "mine", c.set);
        }
        // The file beside it: set and answered whatever the first did.
        ASSERT_EQ(files[1].sa_err, 0) << strerror(files[1].sa_err);
        char got[16] = {};
        size_t rlen = 0;
        ASSERT_EQ(dm_get_dmattr(s, beside.p, beside.len, DM_NO_TOKEN, &rec, sizeof got, got, &rlen),
                  0);
        EXPECT_EQ(std::string(got, rlen), "next");
        const bool mineLeft = c.err != 0 && what != "a token never made" && !c.answered;
        EXPECT_EQ(tokensLeft(), mineLeft ? 1u : 0u) << "each answered token gone";
        if (mineLeft) {
            EXPECT_EQ(dm_respond_event(s, tok, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        }
    }

    // Refused whole before any file: no file, too many (through the
    // library); on the wire, a body cut short, a name of the wrong size,
    // bytes after the last file.  The valid file before them is not set.
    Handle f;
    file("whole", "data", f);
    dm_token_t tok = DM_NO_TOKEN;
    ASSERT_NO_FATAL_FAILURE(take(f, &tok));
    std::vector<vud_set_respond_t> many(65);
    char v[] = "none";
    for (auto &m : many)
        m = {f.p, f.len, tok, &rec, 4, v, 0, 0};
    for (unsigned count : {0u, 65u}) {
        SCOPED_TRACE(count);
        errno = 0;
        EXPECT_EQ(dm_set_dmattr_respond_many(s, count, many.data()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    auto body = [&](size_t nameLen) {
        dmemu::Writer one;
        one.u64(s);
        one.bytes(f.p, f.len);
        one.u64(tok.lo);
        one.u64(tok.hi);
        one.bytes(rec.an_chars, nameLen);
        one.i32(0);
        one.bytes("none", 4);
        return one;
    };
    for (const char *form : {"cut", "short name", "trailing"}) {
        SCOPED_TRACE(form);
        const std::string what = form;
        dmemu::Writer w;
        w.u32(2);
        dmemu::Writer good = body(DM_ATTR_NAME_SIZE);
        w.bytes(good.data().data(), good.data().size());
        dmemu::Writer second = body(what == "short name" ? 4 : DM_ATTR_NAME_SIZE);
        std::vector<uint8_t> b = second.data();
        if (what == "cut")
            b.resize(b.size() - 2);
        w.bytes(b.data(), b.size());
        if (what == "trailing")
            w.u8(0);
        std::vector<uint8_t> raw = w.data(), reply;
        errno = 0;
        EXPECT_EQ(dmemu::hookRequest(dmemu::OP_SET_DMATTR_RESPOND_MANY, raw, reply), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    char got[16];
    size_t rlen = 0;
    EXPECT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &rec, sizeof got, got, &rlen), -1)
        << "nothing set by a refused request";
    EXPECT_EQ(tokensLeft(), 1u) << "its event still unanswered";
    EXPECT_EQ(dm_respond_event(s, tok, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
}

// The punches of several files, each under its own token and right, in one
// request: each file punched and its event answered as its own
// dm_make_stub_punch(respond) would; a file that cannot be served fails
// alone, with its errno and step, and keeps its data; the file beside it is
// punched.  A file whose status is no longer the one named is not punched
// (ECONNABORTED at step 3).  A request of no file, too many, or a body of
// another form fails whole before any file is served.
TEST_F(Broker, ThePunchesOfSeveralFilesComeInOneRequestEachAsItsOwnCall) {
    dm_sessid_t s = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
    dm_attrname_t obj = attrName("obj");
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    struct Case {
        const char *what;
        int err, failed; // of the case's file (0: punched and answered)
    } cases[] = {
        {"a file under its own right, its status as named", 0, 0},
        {"a file whose mtime changed", ECONNABORTED, 3},
        {"a file whose mtime's nanoseconds changed", ECONNABORTED, 3},
        {"a file whose size changed", ECONNABORTED, 3},
        {"a file whose ctime changed", ECONNABORTED, 3},
        {"a file with no records", EINVAL, 2},
        // Its status is asked under it before its punch.
        {"a token never made", EINVAL, 3},
        {"the punch's own call failed", EIO, 3},
        {"the answer's own call failed", EIO, 4},
    };
    int n = 0;
    const std::string data(8192, 'd');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        Handle f, beside;
        std::string name = "p" + std::to_string(n), other = "q" + std::to_string(n);
        n++;
        file(name, data, f);
        file(other, data, beside);
        const std::string path = dir + "/" + name;
        struct timespec times[2] = {{1700000000, 0}, {1700000002, 222}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        struct stat seen;
        ASSERT_EQ(stat(path.c_str(), &seen), 0);
        dm_token_t mine = DM_NO_TOKEN, next = DM_NO_TOKEN;
        ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &mine), 0);
        ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &next), 0);
        ASSERT_EQ(dm_request_right(s, f.p, f.len, mine, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
        ASSERT_EQ(dm_request_right(s, beside.p, beside.len, next, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
        int failed = -1;
        if (what != "a file with no records") {
            ASSERT_EQ(dm_make_stub_records(s, f.p, f.len, mine, nullptr, &obj, 6,
                                           const_cast<char *>("record"), 1, &stub, &failed),
                      0);
        }
        ASSERT_EQ(dm_make_stub_records(s, beside.p, beside.len, next, nullptr, &obj, 6,
                                       const_cast<char *>("record"), 1, &stub, &failed),
                  0);
        if (what == "a file whose mtime changed") {
            struct timespec later[2] = {{0, UTIME_OMIT}, {1700000003, 222}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
        }
        if (what == "a file whose mtime's nanoseconds changed") {
            struct timespec later[2] = {{0, UTIME_OMIT}, {1700000002, 333}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
        }
        if (what == "a file whose size changed") {
            ASSERT_EQ(truncate(path.c_str(), 9000), 0);
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        if (what == "a file whose ctime changed") {
            ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        }
        if (what == "the punch's own call failed") {
            ASSERT_EQ(dmemu_fail("punch_hole", EIO, 1, 0, 0), 0);
        }
        if (what == "the answer's own call failed") {
            ASSERT_EQ(dmemu_fail("respond_event", EIO, 1, 0, 0), 0);
        }
        vud_stub_punch_t files[2];
        std::memset(files, 0, sizeof files);
        files[0].sp_hanp = f.p;
        files[0].sp_hlen = f.len;
        files[0].sp_token = mine;
        if (what == "a token never made")
            files[0].sp_token = dm_token_t{mine.lo + 1000, mine.hi};
        files[0].sp_respond = 1;
        files[0].sp_check = VUD_SP_CHECK | VUD_SP_NSEC | VUD_SP_CTIME;
        files[0].sp_mtime = seen.st_mtim.tv_sec;
        files[0].sp_mtimensec = static_cast<uint32_t>(seen.st_mtim.tv_nsec);
        files[0].sp_ctime = seen.st_ctim.tv_sec;
        files[0].sp_ctimensec = static_cast<uint32_t>(seen.st_ctim.tv_nsec);
        files[0].sp_size = seen.st_size;
        files[1].sp_hanp = beside.p;
        files[1].sp_hlen = beside.len;
        files[1].sp_token = next;
        files[1].sp_respond = 1;
        uint64_t before = brokerRequests();
        int rc = dm_make_stub_punch_many(s, 2, files);
        int err = errno;
        dmemu_clear_failures();
        ASSERT_EQ(rc, 0) << strerror(err);
        EXPECT_LE(brokerRequests() - before, 1u) << "one request at most";
        EXPECT_EQ(files[0].sp_err, c.err) << strerror(files[0].sp_err);
        EXPECT_EQ(files[0].sp_failed, c.failed);
        EXPECT_EQ(files[1].sp_err, 0) << strerror(files[1].sp_err);
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + other).c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks, 0) << "the file beside it punched";
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (c.err == 0 || c.failed == 4) {
            EXPECT_EQ(st.st_blocks, 0) << "punched";
        } else {
            EXPECT_GT(st.st_blocks, 0) << "a refused file keeps its data";
            EXPECT_EQ(readFile(path).substr(0, 8192), data);
        }
        // An answered event's token is gone; a failed file's (its answer's
        // failure too) is still to be answered.
        if (c.err != 0) {
            EXPECT_EQ(dm_respond_event(s, mine, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        }
        EXPECT_EQ(tokensLeft(s), 0u) << "no token left behind";
    }

    // Refused whole, nothing served: no file, too many, a body of another
    // form than the punch, a check of unknown bits (sent as it is, past the
    // library).
    Handle f;
    file("whole", data, f);
    dm_token_t tok = DM_NO_TOKEN;
    ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &tok), 0);
    ASSERT_EQ(dm_request_right(s, f.p, f.len, tok, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
    int failed = -1;
    ASSERT_EQ(dm_make_stub_records(s, f.p, f.len, tok, nullptr, &obj, 6,
                                   const_cast<char *>("record"), 1, &stub, &failed),
              0);
    std::vector<vud_stub_punch_t> many(65);
    for (auto &m : many) {
        std::memset(&m, 0, sizeof m);
        m.sp_hanp = f.p;
        m.sp_hlen = f.len;
        m.sp_token = tok;
    }
    for (unsigned count : {0u, 65u}) {
        SCOPED_TRACE(count);
        errno = 0;
        EXPECT_EQ(dm_make_stub_punch_many(s, count, many.data()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    struct Bad {
        uint32_t form;
        uint8_t check;
    } bad[] = {{0u, 0},
               {dmemu::kMakeStubRecordsOnly, 0},
               {dmemu::kMakeStubRecordsOnly | dmemu::kMakeStubFromPunch, 0},
               {dmemu::kMakeStubFromPunch, 0x80}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.form);
        dmemu::Writer one;
        one.u64(s);
        one.bytes(f.p, f.len);
        one.u64(tok.lo);
        one.u64(tok.hi);
        one.u8(0);
        one.bytes(obj.an_chars, DM_ATTR_NAME_SIZE);
        one.bytes("", 0);
        one.u32(0);
        one.bytes("", 0);
        one.i64(0);
        one.u64(0);
        one.u32(4 | b.form);
        dmemu::Writer w;
        w.u32(1);
        w.u8(b.check);
        if (b.check != 0) {
            w.i64(0);
            w.u32(0);
            w.i64(0);
            w.u32(0);
            w.i64(0);
        }
        w.bytes(one.data().data(), one.data().size());
        std::vector<uint8_t> body = w.data(), reply;
        errno = 0;
        EXPECT_EQ(dmemu::hookRequest(dmemu::OP_MAKE_STUB_PUNCH_MANY, body, reply), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(readFile(dir + "/whole"), data) << "a refused request punched nothing";
    EXPECT_EQ(dm_respond_event(s, tok, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// The attribute lists of several files in one request: each file's list or
// errno as its own dm_getall_dmattr gives it; a request of no file, too
// many or too large a buffer fails whole.
// The steps of one file within a request of several files share one look
// at the file; the next request looks again.  After each kind of such
// request, a write to one of its files and the removal of another are seen
// by the next call at once, and what the request itself reported of a file
// (its status, its probe) is the file's as it was.
TEST_F(Broker, AFilesStepsInARequestOfSeveralShareALookTheNextCallLooksAgain) {
    dm_sessid_t s = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
    dm_attrname_t obj = attrName("obj");
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    const std::string data(8192, 'd');
    auto take = [&](const Handle &h, dm_token_t *tok) {
        ASSERT_EQ(dm_create_userevent(s, 0, nullptr, tok), 0);
        ASSERT_EQ(dm_request_right(s, h.p, h.len, *tok, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
    };
    auto records = [&](const Handle &h, const dm_token_t &tok) {
        int failed = -1;
        ASSERT_EQ(dm_make_stub_records(s, h.p, h.len, tok, nullptr, &obj, 6,
                                       const_cast<char *>("record"), 1, &stub, &failed),
                  0);
    };
    const char *kinds[] = {"the takes with their statuses and probes", "the sets and answers",
                           "the records", "the punches"};
    int n = 0;
    for (const std::string kind : kinds) {
        SCOPED_TRACE(kind);
        Handle written, removed;
        const std::string wname = "w" + std::to_string(n), rname = "x" + std::to_string(n);
        n++;
        file(wname, data, written);
        file(rname, data, removed);
        const std::string wpath = dir + "/" + wname, rpath = dir + "/" + rname;
        Handle *both[2] = {&written, &removed};
        dm_token_t tok[2] = {DM_NO_TOKEN, DM_NO_TOKEN};
        bool open_[2] = {true, true}; // the token's event still to answer
        if (kind == "the takes with their statuses and probes") {
            vud_userevent_reads_t reads[2];
            vud_userevent_many_t files[2];
            for (int i = 0; i < 2; i++) {
                reads[i] = vud_userevent_reads_t{};
                reads[i].ur_what = VUD_UR_STAT | VUD_UR_PROBE;
                reads[i].ur_statmask = DM_AT_STAT;
                reads[i].ur_probeoff = 0;
                reads[i].ur_probelen = 0;
                files[i] = vud_userevent_many_t{};
                files[i].ue_hanp = both[i]->p;
                files[i].ue_hlen = both[i]->len;
                files[i].ue_right = DM_RIGHT_EXCL;
                files[i].ue_reads = &reads[i];
            }
            ASSERT_EQ(dm_create_userevent_reads_many(s, 2, files), 0) << strerror(errno);
            for (int i = 0; i < 2; i++) {
                ASSERT_EQ(files[i].ue_err, 0) << strerror(files[i].ue_err);
                ASSERT_EQ(files[i].ue_righterr, 0);
                EXPECT_EQ(reads[i].ur_staterr, 0);
                const dm_off_t size = reads[i].ur_stat.dt_size;
                EXPECT_EQ(size, dm_off_t(data.size()));
                EXPECT_EQ(reads[i].ur_probeerr, 0);
                EXPECT_EQ(reads[i].ur_roff, 0);
                EXPECT_EQ(reads[i].ur_rlen, 0u) << "to the end of the file";
                tok[i] = files[i].ue_token;
            }
        } else {
            for (int i = 0; i < 2; i++)
                take(*both[i], &tok[i]);
        }
        if (kind == "the sets and answers") {
            vud_set_respond_t files[2];
            std::memset(files, 0, sizeof files);
            for (int i = 0; i < 2; i++) {
                files[i].sa_hanp = both[i]->p;
                files[i].sa_hlen = both[i]->len;
                files[i].sa_token = tok[i];
                files[i].sa_name = &obj;
                files[i].sa_buflen = 6;
                files[i].sa_bufp = const_cast<char *>("record");
            }
            ASSERT_EQ(dm_set_dmattr_respond_many(s, 2, files), 0) << strerror(errno);
            for (int i = 0; i < 2; i++) {
                EXPECT_EQ(files[i].sa_err, 0) << strerror(files[i].sa_err);
                open_[i] = false; // answered
            }
        }
        if (kind == "the records") {
            vud_stub_records_t files[2];
            std::memset(files, 0, sizeof files);
            for (int i = 0; i < 2; i++) {
                files[i].sr_hanp = both[i]->p;
                files[i].sr_hlen = both[i]->len;
                files[i].sr_token = tok[i];
                files[i].sr_name = &obj;
                files[i].sr_buflen = 6;
                files[i].sr_bufp = const_cast<char *>("record");
                files[i].sr_nelem = 1;
                files[i].sr_regbufp = &stub;
            }
            ASSERT_EQ(dm_make_stub_records_many(s, 2, files), 0) << strerror(errno);
            for (int i = 0; i < 2; i++)
                EXPECT_EQ(files[i].sr_err, 0) << strerror(files[i].sr_err);
        }
        if (kind == "the punches") {
            vud_stub_punch_t files[2];
            std::memset(files, 0, sizeof files);
            for (int i = 0; i < 2; i++) {
                records(*both[i], tok[i]);
                struct stat seen;
                ASSERT_EQ(stat(i == 0 ? wpath.c_str() : rpath.c_str(), &seen), 0);
                files[i].sp_hanp = both[i]->p;
                files[i].sp_hlen = both[i]->len;
                files[i].sp_token = tok[i];
                files[i].sp_respond = 1;
                files[i].sp_check = VUD_SP_CHECK | VUD_SP_NSEC | VUD_SP_CTIME;
                files[i].sp_mtime = seen.st_mtim.tv_sec;
                files[i].sp_mtimensec = static_cast<uint32_t>(seen.st_mtim.tv_nsec);
                files[i].sp_ctime = seen.st_ctim.tv_sec;
                files[i].sp_ctimensec = static_cast<uint32_t>(seen.st_ctim.tv_nsec);
                files[i].sp_size = seen.st_size;
            }
            ASSERT_EQ(dm_make_stub_punch_many(s, 2, files), 0) << strerror(errno);
            for (int i = 0; i < 2; i++) {
                EXPECT_EQ(files[i].sp_err, 0) << strerror(files[i].sp_err);
                open_[i] = false; // answered
            }
            struct stat st;
            ASSERT_EQ(stat(wpath.c_str(), &st), 0);
            EXPECT_EQ(st.st_blocks, 0) << "punched";
            // The punch's own change of the file (its blocks) is what the
            // next call sees, not the status its change check read.
            dm_stat_t after{};
            ASSERT_EQ(dm_get_fileattr(s, written.p, written.len, DM_NO_TOKEN, DM_AT_STAT, &after), 0);
            const auto blocks = after.dt_blocks;
            EXPECT_EQ(blocks, 0u);
        }
        // Written to and removed right after the request: the next calls
        // see both.
        int w = open(wpath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(w, 0) << strerror(errno);
        ASSERT_EQ(write(w, "more", 4), 4);
        close(w);
        ASSERT_EQ(unlink(rpath.c_str()), 0);
        dm_stat_t st{};
        ASSERT_EQ(dm_get_fileattr(s, written.p, written.len, DM_NO_TOKEN, DM_AT_STAT, &st), 0)
            << strerror(errno);
        const dm_off_t size = st.dt_size;
        EXPECT_EQ(size, dm_off_t(data.size() + 4)) << "a status of before the write";
        dm_off_t roff = -1;
        dm_size_t rlen = 1;
        EXPECT_EQ(dm_probe_hole(s, written.p, written.len, DM_NO_TOKEN, 0, 0, &roff, &rlen), 0);
        EXPECT_EQ(dm_get_fileattr(s, removed.p, removed.len, DM_NO_TOKEN, DM_AT_STAT, &st), -1);
        EXPECT_EQ(errno, EBADF) << "the removed file is vouched for still";
        EXPECT_EQ(dm_probe_hole(s, removed.p, removed.len, DM_NO_TOKEN, 0, 0, &roff, &rlen), -1);
        EXPECT_EQ(errno, EBADF);
        for (int i = 0; i < 2; i++) {
            if (open_[i]) {
                EXPECT_EQ(dm_respond_event(s, tok[i], DM_RESP_CONTINUE, 0, 0, nullptr), 0);
            }
        }
        unlink(wpath.c_str());
    }
    EXPECT_EQ(dm_destroy_session(s), 0);
}

TEST_F(Broker, TheListsOfSeveralFilesComeInOneRequestEachAsItsOwnCall) {
    dm_sessid_t s = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("scan"), &s), 0);
    dm_attrname_t rec = attrName("rec");
    Handle with, none, big, gone;
    file("with", "a", with);
    file("none", "b", none);
    file("big", "c", big);
    file("gone", "d", gone);
    ASSERT_EQ(dm_set_dmattr(s, with.p, with.len, DM_NO_TOKEN, &rec, 0, 3, const_cast<char *>("abc")),
              0);
    const std::string large(300, 'L');
    ASSERT_EQ(dm_set_dmattr(s, big.p, big.len, DM_NO_TOKEN, &rec, 0, large.size(),
                            const_cast<char *>(large.data())),
              0);
    ASSERT_EQ(unlink((dir + "/gone").c_str()), 0);
    std::string foreign = with.bytes();
    foreign[0] ^= 0x55; // another fsid
    struct Row {
        const char *what;
        void *hanp;
        size_t hlen;
    } rows[] = {
        {"a file with a record", with.p, with.len},
        {"a file without attributes", none.p, none.len},
        {"a list larger than the buffer", big.p, big.len},
        {"a removed file", gone.p, gone.len},
        {"a handle of no managed file system", foreign.data(), foreign.size()},
    };
    const unsigned n = sizeof rows / sizeof rows[0];
    void *hanps[n];
    size_t hlens[n];
    for (unsigned i = 0; i < n; i++) {
        hanps[i] = rows[i].hanp;
        hlens[i] = rows[i].hlen;
    }
    constexpr size_t kBuf = 128;
    alignas(8) char bufs[n * kBuf];
    size_t rlens[n];
    int errs[n];
    uint64_t before = brokerRequests();
    ASSERT_EQ(dm_getall_dmattr_many(s, n, hanps, hlens, DM_NO_TOKEN, kBuf, bufs, rlens, errs), 0)
        << strerror(errno);
    EXPECT_EQ(brokerRequests() - before, 1u) << "one request";
    for (unsigned i = 0; i < n; i++) {
        SCOPED_TRACE(rows[i].what);
        alignas(8) char own[kBuf];
        size_t ownLen = 0;
        int rc = dm_getall_dmattr(s, hanps[i], hlens[i], DM_NO_TOKEN, kBuf, own, &ownLen);
        int ownErr = rc == 0 ? 0 : errno;
        EXPECT_EQ(errs[i], ownErr) << strerror(errs[i]);
        if (ownErr == 0 || ownErr == E2BIG) {
            EXPECT_EQ(rlens[i], ownLen);
        }
        if (ownErr == 0) {
            EXPECT_EQ(std::string(bufs + i * kBuf, rlens[i]), std::string(own, ownLen));
        }
    }
    EXPECT_EQ(errs[0], 0);
    EXPECT_EQ(listValue(bufs, rlens[0], "rec"), "abc");
    EXPECT_EQ(errs[1], 0);
    EXPECT_EQ(rlens[1], 0u);
    EXPECT_EQ(errs[2], E2BIG);
    EXPECT_EQ(errs[3], EBADF);
    EXPECT_EQ(errs[4], EINVAL);

    // Refused whole.
    struct Whole {
        const char *what;
        unsigned files;
        size_t buflen;
    } whole[] = {{"no file", 0, kBuf}, {"too many files", 65, kBuf}, {"too large a buffer", 1, 8193}};
    std::vector<void *> many(65, with.p);
    std::vector<size_t> manyLens(65, with.len);
    std::vector<char> space(65 * 8193);
    std::vector<size_t> manyRlens(65);
    std::vector<int> manyErrs(65);
    for (const Whole &w : whole) {
        SCOPED_TRACE(w.what);
        errno = 0;
        EXPECT_EQ(dm_getall_dmattr_many(s, w.files, many.data(), manyLens.data(), DM_NO_TOKEN,
                                        w.buflen, space.data(), manyRlens.data(), manyErrs.data()),
                  -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(dm_destroy_session(s), 0);
}

namespace {

// The files of a request of several files, each of its own size and
// record, so that an answer in another file's place shows.
struct ManyFile {
    std::string name, data, record;
    Handle h;
    struct stat seen {};
    bool gone = false, bigRecord = false, changed = false, noRecords = false;
    dm_token_t take = DM_NO_TOKEN, stub = DM_NO_TOKEN;
};

} // namespace

// A migration's requests of several files (the takes, the records and
// answers, the attribute lists, the punches) over 40 files: a file
// removed after its handle was made, a
// file whose record is too large to be set, files changed before their
// punch and one without records fail alone, in their own places of the
// reply, and every other file gets its own status, list, record and punch.
TEST_F(Broker, TheFilesOfARequestOfSeveralFailAloneAndAnswerInTheirPlaces) {
    dm_sessid_t s = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
    const unsigned kFiles = 40;
    std::vector<ManyFile> files(kFiles);
    for (unsigned i = 0; i < kFiles; i++) {
        ManyFile &m = files[i];
        char name[8];
        std::snprintf(name, sizeof name, "m%02u", i);
        m.name = name;
        m.record = "rec-" + m.name;
        m.data.assign(4096 + 512 * i, static_cast<char>('a' + i % 26));
        file(m.name, m.data, m.h);
        ASSERT_EQ(stat((dir + "/" + m.name).c_str(), &m.seen), 0);
        m.gone = i == 7 || i == 23;
        m.bigRecord = i == 5 || i == 30;
        m.changed = i == 11 || i == 36;
        m.noRecords = i == 17;
    }
    for (ManyFile &m : files)
        if (m.gone) {
            ASSERT_EQ(unlink((dir + "/" + m.name).c_str()), 0);
        }

    // The takes: each file's token, right and status.
    std::vector<vud_userevent_reads_t> reads(kFiles);
    std::vector<vud_userevent_many_t> takes(kFiles);
    for (unsigned i = 0; i < kFiles; i++) {
        std::memset(&reads[i], 0, sizeof reads[i]);
        reads[i].ur_what = VUD_UR_STAT;
        reads[i].ur_statmask = DM_AT_STAT;
        std::memset(&takes[i], 0, sizeof takes[i]);
        takes[i].ue_hanp = files[i].h.p;
        takes[i].ue_hlen = files[i].h.len;
        takes[i].ue_right = DM_RIGHT_EXCL;
        takes[i].ue_reads = &reads[i];
    }
    ASSERT_EQ(dm_create_userevent_reads_many(s, kFiles, takes.data()), 0) << strerror(errno);
    for (unsigned i = 0; i < kFiles; i++) {
        ManyFile &m = files[i];
        SCOPED_TRACE(m.name);
        ASSERT_EQ(takes[i].ue_err, 0) << "its token made";
        m.take = takes[i].ue_token;
        if (m.gone) {
            EXPECT_EQ(takes[i].ue_righterr, EBADF);
            EXPECT_EQ(reads[i].ur_staterr, ECANCELED);
            continue;
        }
        ASSERT_EQ(takes[i].ue_righterr, 0);
        ASSERT_EQ(reads[i].ur_staterr, 0);
        EXPECT_EQ(byValue(reads[i].ur_stat.dt_ino), m.seen.st_ino) << "its own status";
        EXPECT_EQ(byValue(reads[i].ur_stat.dt_size), m.seen.st_size);
    }

    // The records and answers of the prepare.
    dm_attrname_t mark = attrName("mark");
    std::vector<vud_set_respond_t> sets;
    std::vector<unsigned> setOf;
    const std::string tooLarge(4097, 'x');
    for (unsigned i = 0; i < kFiles; i++) {
        ManyFile &m = files[i];
        if (m.gone)
            continue;
        const std::string &value = m.bigRecord ? tooLarge : m.record;
        vud_set_respond_t a;
        std::memset(&a, 0, sizeof a);
        a.sa_hanp = m.h.p;
        a.sa_hlen = m.h.len;
        a.sa_token = m.take;
        a.sa_name = &mark;
        a.sa_buflen = value.size();
        a.sa_bufp = const_cast<char *>(value.data()); // the file's own, or tooLarge
        sets.push_back(a);
        setOf.push_back(i);
    }
    ASSERT_EQ(dm_set_dmattr_respond_many(s, static_cast<unsigned>(sets.size()), sets.data()), 0)
        << strerror(errno);
    for (size_t k = 0; k < sets.size(); k++) {
        ManyFile &m = files[setOf[k]];
        SCOPED_TRACE(m.name);
        if (m.bigRecord) {
            EXPECT_EQ(sets[k].sa_err, E2BIG);
            EXPECT_EQ(sets[k].sa_failed, 0) << "nothing set, its event unanswered";
        } else {
            EXPECT_EQ(sets[k].sa_err, 0) << strerror(sets[k].sa_err);
        }
    }
    for (ManyFile &m : files)
        if (m.gone || m.bigRecord) {
            EXPECT_EQ(dm_respond_event(s, m.take, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        }
    EXPECT_EQ(tokensLeft(s), 0u) << "every prepare's event answered once";

    // The attribute lists of all, the removed ones too.
    std::vector<void *> hanps;
    std::vector<size_t> hlens;
    for (ManyFile &m : files) {
        hanps.push_back(m.h.p);
        hlens.push_back(m.h.len);
    }
    const size_t kList = 256;
    std::vector<char> lists(kFiles * kList);
    std::vector<size_t> rlens(kFiles);
    std::vector<int> errs(kFiles);
    ASSERT_EQ(dm_getall_dmattr_many(s, kFiles, hanps.data(), hlens.data(), DM_NO_TOKEN, kList,
                                    lists.data(), rlens.data(), errs.data()),
              0)
        << strerror(errno);
    for (unsigned i = 0; i < kFiles; i++) {
        const ManyFile &m = files[i];
        SCOPED_TRACE(m.name);
        if (m.gone) {
            EXPECT_EQ(errs[i], EBADF);
            continue;
        }
        ASSERT_EQ(errs[i], 0) << strerror(errs[i]);
        const std::string list(&lists[i * kList], rlens[i]);
        if (m.bigRecord) {
            EXPECT_EQ(rlens[i], 0u) << "no attribute";
        } else {
            EXPECT_NE(list.find(m.record), std::string::npos) << "its own list";
        }
    }

    // The stub steps: a take each (the removed files' too: a token without
    // the right), the records of those that have them, two files touched,
    // then the punches, each checked against the status seen at the take.
    std::vector<vud_userevent_many_t> stubTakes(kFiles);
    for (unsigned i = 0; i < kFiles; i++) {
        std::memset(&stubTakes[i], 0, sizeof stubTakes[i]);
        stubTakes[i].ue_hanp = files[i].h.p;
        stubTakes[i].ue_hlen = files[i].h.len;
        stubTakes[i].ue_right = DM_RIGHT_EXCL;
    }
    ASSERT_EQ(dm_create_userevent_reads_many(s, kFiles, stubTakes.data()), 0) << strerror(errno);
    for (unsigned i = 0; i < kFiles; i++) {
        ASSERT_EQ(stubTakes[i].ue_err, 0) << files[i].name;
        EXPECT_EQ(stubTakes[i].ue_righterr, files[i].gone ? EBADF : 0) << files[i].name;
        files[i].stub = stubTakes[i].ue_token;
    }
    dm_attrname_t obj = attrName("obj");
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    std::vector<vud_stub_records_t> records;
    for (ManyFile &m : files) {
        if (m.gone || m.noRecords)
            continue;
        vud_stub_records_t r;
        std::memset(&r, 0, sizeof r);
        r.sr_hanp = m.h.p;
        r.sr_hlen = m.h.len;
        r.sr_token = m.stub;
        r.sr_name = &obj;
        r.sr_buflen = m.record.size();
        r.sr_bufp = &m.record[0];
        r.sr_nelem = 1;
        r.sr_regbufp = &stub;
        records.push_back(r);
    }
    ASSERT_EQ(dm_make_stub_records_many(s, static_cast<unsigned>(records.size()), records.data()),
              0)
        << strerror(errno);
    for (const auto &r : records)
        EXPECT_EQ(r.sr_err, 0) << strerror(r.sr_err);
    for (ManyFile &m : files)
        if (m.changed) {
            struct timespec later[2] = {{0, UTIME_OMIT}, {m.seen.st_mtim.tv_sec + 5, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/" + m.name).c_str(), later, 0), 0);
        }
    std::vector<vud_stub_punch_t> punches(kFiles);
    for (unsigned i = 0; i < kFiles; i++) {
        const ManyFile &m = files[i];
        vud_stub_punch_t &p = punches[i];
        std::memset(&p, 0, sizeof p);
        p.sp_hanp = m.h.p;
        p.sp_hlen = m.h.len;
        p.sp_token = m.stub;
        p.sp_respond = 1;
        p.sp_check = VUD_SP_CHECK | VUD_SP_NSEC | VUD_SP_CTIME;
        p.sp_mtime = m.seen.st_mtim.tv_sec;
        p.sp_mtimensec = static_cast<uint32_t>(m.seen.st_mtim.tv_nsec);
        p.sp_ctime = m.seen.st_ctim.tv_sec;
        p.sp_ctimensec = static_cast<uint32_t>(m.seen.st_ctim.tv_nsec);
        p.sp_size = m.seen.st_size;
    }
    uint64_t before = brokerRequests();
    ASSERT_EQ(dm_make_stub_punch_many(s, kFiles, punches.data()), 0) << strerror(errno);
    EXPECT_EQ(brokerRequests() - before, 1u) << "one request";
    for (unsigned i = 0; i < kFiles; i++) {
        const ManyFile &m = files[i];
        SCOPED_TRACE(m.name);
        const vud_stub_punch_t &p = punches[i];
        if (m.gone) {
            EXPECT_EQ(p.sp_err, EBADF) << strerror(p.sp_err);
            EXPECT_EQ(p.sp_failed, 3) << "its status asked before its punch";
            EXPECT_EQ(dm_respond_event(s, m.stub, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
            continue;
        }
        const std::string path = dir + "/" + m.name;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (m.changed || m.noRecords) {
            EXPECT_EQ(p.sp_err, m.changed ? ECONNABORTED : EINVAL) << strerror(p.sp_err);
            EXPECT_EQ(p.sp_failed, m.changed ? 3 : 2);
            EXPECT_GT(st.st_blocks, 0) << "a refused file keeps its data";
            EXPECT_EQ(readFile(path), m.data);
            EXPECT_EQ(dm_respond_event(s, m.stub, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
            continue;
        }
        EXPECT_EQ(p.sp_err, 0) << strerror(p.sp_err);
        EXPECT_EQ(st.st_blocks, 0) << "punched";
        EXPECT_EQ(st.st_size, m.seen.st_size) << "its size kept";
        char got[64] = {};
        size_t rlen = 0;
        ASSERT_EQ(dm_get_dmattr(s, m.h.p, m.h.len, DM_NO_TOKEN, &obj, sizeof got, got, &rlen), 0)
            << strerror(errno);
        EXPECT_EQ(std::string(got, rlen), m.record) << "its own record";
    }
    EXPECT_EQ(tokensLeft(s), 0u) << "every stub step's event answered once";
    EXPECT_EQ(dm_destroy_session(s), 0);
}

namespace {

// ext4's shutdown without a flush of its journal: what was not synced is
// lost as at a power cut (the file system refuses everything after it).
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t kShutdownNoLogFlush = 2;

// The broker's store on an ext4 image of its own, loop-mounted in this
// test's private mount namespace, so that the store alone can lose what
// was not synced, as at a power cut, while the managed files stay as they
// are.
class BrokerStoreOwnFs : public BrokerTest {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a mount namespace";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        BrokerTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        stopBroker();
        image = sockDir + "/store.img";
        ASSERT_EQ(vudtest::runCaptured({"truncate", "-s", "64M", image}), 0);
        ASSERT_EQ(vudtest::runCaptured({"mkfs.ext4", "-q", "-F", image}), 0);
        ASSERT_NO_FATAL_FAILURE(mountStore());
        startAndEnable();
        // The store as it stands is on the disk: only what comes after
        // can be lost.
        int fd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(syncfs(fd), 0);
        close(fd);
    }
    void TearDown() override {
        if (!sockDir.empty())
            stopBroker();
        if (mounted)
            umount2(store.c_str(), MNT_DETACH);
        mounted = false;
        BrokerTest::TearDown();
    }
    void mountStore() {
        ASSERT_EQ(vudtest::runCaptured({"mount", "-o", "loop", image, store}), 0);
        mounted = true;
    }
    // The store's file system cut off as by a power loss, the broker
    // killed, the file system mounted again (its journal replayed) and a
    // broker started on it.
    void powerLossOfTheStore() {
        int fd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint32_t how = kShutdownNoLogFlush;
        ASSERT_EQ(ioctl(fd, kExt4Shutdown, &how), 0) << strerror(errno);
        close(fd);
        ASSERT_EQ(kill(brokerPid, SIGKILL), 0);
        for (int i = 0; i < 500 && kill(brokerPid, 0) == 0; i++)
            usleep(10000);
        ASSERT_NE(kill(brokerPid, 0), 0) << "the broker is gone";
        brokerPid = 0;
        dmemu::dropBrokerConnection();
        ASSERT_EQ(umount2(store.c_str(), 0), 0) << strerror(errno);
        mounted = false;
        ASSERT_NO_FATAL_FAILURE(mountStore());
        startAndEnable();
    }
    std::string image;
    bool mounted = false;
};

} // namespace

// Each punch of a request of several files waits for the sync of the
// records set before it: the store cut off as by a power loss (and the
// broker killed) in the middle of the request, after its first half,
// leaves every punched file a stub whose records and regions are there
// after the restart, and every other file whole.
TEST_F(BrokerStoreOwnFs, APowerLossInThePunchesOfSeveralFilesLeavesEveryPunchedFileItsRecords) {
    dm_sessid_t s = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("mig"), &s), 0);
    const unsigned kFiles = 24, kHeldAfter = 12;
    std::vector<std::string> names, data, records;
    std::vector<Handle> h(kFiles);
    for (unsigned i = 0; i < kFiles; i++) {
        names.push_back("w" + std::to_string(i));
        data.emplace_back(8192 + 1024 * i, static_cast<char>('A' + i % 26));
        records.push_back("record of " + names.back());
        file(names[i], data[i], h[i]);
    }
    std::vector<vud_userevent_many_t> takes(kFiles);
    for (unsigned i = 0; i < kFiles; i++) {
        std::memset(&takes[i], 0, sizeof takes[i]);
        takes[i].ue_hanp = h[i].p;
        takes[i].ue_hlen = h[i].len;
        takes[i].ue_right = DM_RIGHT_EXCL;
    }
    ASSERT_EQ(dm_create_userevent_reads_many(s, kFiles, takes.data()), 0) << strerror(errno);
    dm_attrname_t obj = attrName("obj");
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    std::vector<vud_stub_records_t> rec(kFiles);
    for (unsigned i = 0; i < kFiles; i++) {
        ASSERT_EQ(takes[i].ue_err, 0);
        ASSERT_EQ(takes[i].ue_righterr, 0);
        std::memset(&rec[i], 0, sizeof rec[i]);
        rec[i].sr_hanp = h[i].p;
        rec[i].sr_hlen = h[i].len;
        rec[i].sr_token = takes[i].ue_token;
        rec[i].sr_name = &obj;
        rec[i].sr_buflen = records[i].size();
        rec[i].sr_bufp = &records[i][0];
        rec[i].sr_nelem = 1;
        rec[i].sr_regbufp = &stub;
    }
    // The records of all, committed and not yet synced.
    ASSERT_EQ(dm_make_stub_records_many(s, kFiles, rec.data()), 0) << strerror(errno);
    for (const auto &r : rec)
        ASSERT_EQ(r.sr_err, 0) << strerror(r.sr_err);
    std::vector<vud_stub_punch_t> punches(kFiles);
    for (unsigned i = 0; i < kFiles; i++) {
        std::memset(&punches[i], 0, sizeof punches[i]);
        punches[i].sp_hanp = h[i].p;
        punches[i].sp_hlen = h[i].len;
        punches[i].sp_token = takes[i].ue_token;
    }
    const std::string hold = sockDir + "/hold";
    ASSERT_NO_FATAL_FAILURE(vudtest::holdInBroker(hold, 4, kHeldAfter));
    std::thread punching([&] { dm_make_stub_punch_many(s, kFiles, punches.data()); });
    const bool held = vudtest::brokerHeld(hold, 30000);
    if (held) {
        ASSERT_NO_FATAL_FAILURE(powerLossOfTheStore());
    }
    punching.join();
    ASSERT_TRUE(held) << "the request was not held";

    dm_sessid_t again = 0;
    ASSERT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>("after"), &again), 0);
    unsigned punched = 0;
    for (unsigned i = 0; i < kFiles; i++) {
        SCOPED_TRACE(names[i]);
        const std::string path = dir + "/" + names[i];
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (st.st_blocks > 0) {
            EXPECT_EQ(readFile(path), data[i]) << "a file not punched is whole";
            continue;
        }
        punched++;
        char got[64] = {};
        size_t rlen = 0;
        ASSERT_EQ(dm_get_dmattr(again, h[i].p, h[i].len, DM_NO_TOKEN, &obj, sizeof got, got, &rlen),
                  0)
            << "a punched file without its record after the power loss: " << strerror(errno);
        EXPECT_EQ(std::string(got, rlen), records[i]);
        dm_region_t regs[2];
        unsigned nregs = 0;
        ASSERT_EQ(dm_get_region(again, h[i].p, h[i].len, DM_NO_TOKEN, 2, regs, &nregs), 0)
            << strerror(errno);
        EXPECT_EQ(nregs, 1u) << "its regions";
    }
    EXPECT_EQ(punched, kHeldAfter) << "the files before the hold punched, none after it";
    EXPECT_EQ(dm_destroy_session(again), 0);
}
