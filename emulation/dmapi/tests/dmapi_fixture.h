// Shared pieces of the DMAPI layer's tests: a private directory with a
// store of its own, file helpers, event-message readers.
#ifndef EMULATION_DMAPI_TESTS_DMAPI_FIXTURE_H
#define EMULATION_DMAPI_TESTS_DMAPI_FIXTURE_H

#include "testing/build_paths.h"
#include "emulation/dmapi/dmapi.h"
#include "testing/dmapi_hooks/dmemu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace dmtest {

// A field of a record of the interface's packing, copied out: such a field
// may lie off its natural alignment, where no reference may bind to it.
template <class T> T byValue(T value) { return value; }

inline std::string makeTempDir(const char *tag) {
    std::string t = std::string("/tmp/dmapi-") + tag + "-XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    if (!mkdtemp(b.data()))
        return "";
    return b.data();
}

inline void writeFile(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

inline std::string readFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<" + std::string(strerror(errno)) + ">";
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0)
        s.append(b, static_cast<size_t>(n));
    close(fd);
    return s;
}

// A handle that frees itself.
struct Handle {
    void *p = nullptr;
    size_t len = 0;
    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { dm_handle_free(p, len); }
    std::string bytes() const { return std::string(static_cast<char *>(p), len); }
};

// A premigrated file at path: data written, WRITE and TRUNCATE regions
// over all of it (its reads need no event).
inline void premigrate(dm_sessid_t sid, const std::string &path, const std::string &data, Handle &h) {
    writeFile(path, data);
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(path.c_str()), &h.p, &h.len), 0);
    dm_region_t r = {0, 0, DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    ASSERT_EQ(dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &r, &exact), 0);
}

inline dm_attrname_t attrName(const char *n) {
    dm_attrname_t a;
    std::memset(&a, 0, sizeof a);
    std::memcpy(a.an_chars, n, std::min<size_t>(std::strlen(n), 8));
    return a;
}

// The messages of a dm_get_events buffer.
inline std::vector<const dm_eventmsg_t *> messages(const void *buf, size_t rlen) {
    std::vector<const dm_eventmsg_t *> out;
    if (rlen == 0)
        return out;
    const dm_eventmsg_t *m = static_cast<const dm_eventmsg_t *>(buf);
    while (m) {
        out.push_back(m);
        m = DM_STEP_TO_NEXT(m, const dm_eventmsg_t *);
    }
    return out;
}

// The session with this info text, as the daemons find theirs: the text
// and its NUL compared over the returned length.  0 when none.
inline dm_sessid_t findSession(const char *info) {
    dm_sessid_t sids[64];
    unsigned n = 0;
    if (dm_getall_sessions(64, sids, &n) != 0)
        return 0;
    for (unsigned i = 0; i < n; i++) {
        char buf[256] = {};
        size_t rlen = 0;
        if (dm_query_session(sids[i], sizeof buf, buf, &rlen) == 0 && rlen == strlen(info) + 1 &&
            std::memcmp(buf, info, rlen) == 0)
            return sids[i];
    }
    return 0;
}

inline const dm_data_event_t *dataOf(const dm_eventmsg_t *m) {
    return DM_GET_VALUE(m, ev_data, const dm_data_event_t *);
}

// A thread waiting in dm_get_events (DM_EV_WAIT, buflen bytes) on sid.
struct EventWait {
    std::thread t;
    std::atomic<bool> done{false};
    int rc = 0, err = 0;
    size_t rlen = 0;
    std::string text; // the first message's data
    void start(dm_sessid_t sid, size_t buflen = 4096) {
        t = std::thread([this, sid, buflen] {
            std::vector<char> buf(buflen);
            rc = dm_get_events(sid, 1, DM_EV_WAIT, buflen, buf.data(), &rlen);
            err = errno;
            if (rc == 0) {
                auto m = messages(buf.data(), rlen);
                if (!m.empty())
                    text.assign(DM_GET_VALUE(m[0], ev_data, const char *), DM_GET_LEN(m[0], ev_data));
            }
            done = true;
        });
    }
    // Whether it ended within ms.
    bool endsWithin(int ms) {
        for (int i = 0; i < ms / 10 && !done; i++)
            usleep(10000);
        if (done && t.joinable())
            t.join();
        return done;
    }
    ~EventWait() {
        if (t.joinable())
            t.join();
    }
};

// What ends a dm_get_events that waits, the same in every mode: an event of
// its own session (never one of another; the waiters of a session get one
// each, in turn), an event too big for its buffer (E2BIG with the size,
// the event kept), its session destroyed, the volatile state dropped.
inline void checkWaitsForEvents() {
    dm_sessid_t mine = 0, other = 0, small = 0;
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("waiter"), &mine), 0);
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("other"), &other), 0);
    ASSERT_EQ(dm_create_session(0, const_cast<char *>("small"), &small), 0);
    auto send = [](dm_sessid_t s, const char *text) {
        char msg[76] = {};
        std::strncpy(msg, text, sizeof msg - 1);
        return dm_send_msg(s, DM_MSGTYPE_ASYNC, sizeof msg, msg);
    };
    EventWait a1, a2, b, c;
    a1.start(mine);
    a2.start(mine);
    b.start(other);
    c.start(small, 16);
    usleep(100000); // all waiting
    ASSERT_EQ(send(mine, "one"), 0);
    for (int i = 0; i < 500 && !a1.done && !a2.done; i++)
        usleep(10000);
    usleep(300000);
    EXPECT_NE(a1.done.load(), a2.done.load()) << "one waiter takes the event, the other waits on";
    EXPECT_FALSE(b.done) << "an event of another session ends no wait";
    EventWait &first = a1.done ? a1 : a2, &second = a1.done ? a2 : a1;
    ASSERT_TRUE(first.endsWithin(10));
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(std::string(first.text.c_str()), "one");
    ASSERT_EQ(send(mine, "two"), 0);
    ASSERT_TRUE(second.endsWithin(5000)) << "the second waiter gets the next";
    EXPECT_EQ(second.rc, 0);
    EXPECT_EQ(std::string(second.text.c_str()), "two");

    ASSERT_EQ(send(small, "big"), 0);
    ASSERT_TRUE(c.endsWithin(5000));
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.err, E2BIG);
    EXPECT_EQ(c.rlen, 112u);
    char buf[4096];
    size_t rlen = 0;
    EXPECT_EQ(dm_get_events(small, 1, 0, sizeof buf, buf, &rlen), 0) << "the event stays";

    ASSERT_EQ(dm_destroy_session(other), 0);
    ASSERT_TRUE(b.endsWithin(5000)) << "the session's end ends its wait";
    EXPECT_EQ(b.rc, -1);
    EXPECT_EQ(b.err, EINVAL);

    EventWait d;
    d.start(mine);
    usleep(100000);
    ASSERT_EQ(dmemu_crash(), 0);
    ASSERT_TRUE(d.endsWithin(5000)) << "dropped with the volatile state";
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.err, EINVAL);
}

// The kernel's count of a file's pages in the page cache that are dirty or
// under writeback (cachestat, Linux 6.5: the same number on every
// architecture); -1 without it.
inline long long unsyncedPages(const std::string &path) {
    struct {
        uint64_t off, len;
    } range = {0, 0};
    struct {
        uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } stat = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long rc = syscall(451, fd, &range, &stat, 0);
    close(fd);
    return rc == 0 ? static_cast<long long>(stat.dirty + stat.writeback) : -1;
}

// A directory of the machine's disk managed in-process, with a store of
// its own: no kernel events, so nothing of the machine is marked.
class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        dir = makeTempDir("files");
        store = makeTempDir("store");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(dmemu_enable_fs(dir.c_str(), store.c_str(), 0, 0, &fsid), 0) << strerror(errno);
        ASSERT_EQ(dmemu_reset(), 0);
    }
    void TearDown() override {
        if (dir.empty())
            return;
        dmemu_reset();
        std::string cmd = "rm -rf '" + dir + "' '" + store + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    // A file with content and its handle.
    void file(const std::string &name, const std::string &data, Handle &h) {
        writeFile(dir + "/" + name, data);
        std::string p = dir + "/" + name;
        ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0)
            << strerror(errno);
    }
    dm_sessid_t session(const char *info) {
        dm_sessid_t s = 0;
        EXPECT_EQ(dm_create_session(DM_NO_SESSION, const_cast<char *>(info), &s), 0);
        return s;
    }
    void fsHandle(Handle &h) {
        ASSERT_EQ(dm_path_to_fshandle(const_cast<char *>(dir.c_str()), &h.p, &h.len), 0);
    }
    std::string dir, store;
    dm_fsid_t fsid = 0;
};


// The broker of a test: its own socket directory, configuration and store,
// started by the library on first use and stopped by the test.
// A raw connection to the broker's socket.
inline int rawConnect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the broker runs as root";
        sockDir = makeTempDir("sock");
        dir = makeTempDir("files");
        store = makeTempDir("store");
        ASSERT_FALSE(sockDir.empty() || dir.empty() || store.empty());
        config = sockDir + "/dmapi.conf";
        writeConfig("");
        setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
        setenv("VUD_DMAPI_BROKER", vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        unsetenv("VUD_DMAPI_SOCKET");
        dmemu_set_mode(DMEMU_BROKER);
        startAndEnable();
    }
    void TearDown() override {
        if (sockDir.empty())
            return;
        stopBroker();
        dmemu_set_mode(DMEMU_INPROCESS);
        unsetenv("VUD_DMAPI_CONFIG");
        std::string cmd = "rm -rf '" + dir + "' '" + store + "' '" + sockDir + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    void writeConfig(const std::string &extra) {
        std::string text = "# test broker\nsocket " + sockDir + "/broker.sock\nrrwait_ms 1000\n" + extra;
        writeFile(config, text);
    }
    // Starts the broker (through the first call) and manages the test's directory.
    void startAndEnable() {
        ASSERT_EQ(dmemu_enable_fs(dir.c_str(), store.c_str(), 0, 0, &fsid), 0) << strerror(errno);
        brokerPid = dmemu_broker_pid();
        ASSERT_GT(brokerPid, 0);
    }
    void stopBroker() {
        if (brokerPid <= 0)
            return;
        dmemu_stop_broker();
        for (int i = 0; i < 500 && kill(brokerPid, 0) == 0; i++)
            usleep(10000);
        if (kill(brokerPid, 0) == 0) {
            ADD_FAILURE() << "the broker did not stop";
            kill(brokerPid, SIGKILL);
        }
        brokerPid = 0;
    }
    void file(const std::string &name, const std::string &data, Handle &h) {
        writeFile(dir + "/" + name, data);
        std::string p = dir + "/" + name;
        ASSERT_EQ(dm_path_to_handle(const_cast<char *>(p.c_str()), &h.p, &h.len), 0)
            << strerror(errno);
    }
    std::string sockDir, dir, store, config;
    dm_fsid_t fsid = 0;
    int brokerPid = 0;
};

} // namespace dmtest

#endif
