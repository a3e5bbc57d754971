// The facade through the real kernel: on a loop-mounted ext4 in a private
// mount namespace, under the DMAPI layer's broker, a stub made through the
// facade blocks cat in another process until a handler process takes the
// READ event, writes the data invisibly and lets the read go on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "testing/build_paths.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/kernel_rerun.h"

namespace {

// With the environment variable named here unset, the test is the outer run: it only makes a
// temporary directory and passes the variable, the directory and its own name to runKernelInner.
// With it set, the fixture takes the value as its base directory, starts the broker, opens a
// session and registers it for read, write and truncate events. The body then punches a file, lets
// cat block on it and has recallOne answer from a second child, which uses the session the fixture
// opened.
const char kInner[] = "VUD_XDSM_KERNEL_INNER";

std::string tempDir() {
    char d[] = "/tmp/xdsm-kernel-XXXXXX";
    return mkdtemp(d) != nullptr ? std::string(d) : std::string();
}

void writeFile(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    close(fd);
}

class XdsmKernel : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return; // the outer run
        base = b;
        vudtest::startKernelBroker(base, "", &mnt, &brokerPid);
        // A fatal assertion inside startKernelBroker returns only from that function, so the
        // failure has to be checked here before the mount is used.
        if (HasFatalFailure())
            return;
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService()) << strerror(errno);
        sid = facade->createSession(0, "rec3", 0);
        ASSERT_NE(0u, sid) << strerror(errno);
        ASSERT_EQ(1, handleSetFsWithPath(&fs, mnt.c_str())) << strerror(errno);
        // The bits are numbered by the XDSM event types; the facade translates them to the
        // library's own numbers.
        xdsm_eventset_t set = (1u << XDSM_EVENT_READ) | (1u << XDSM_EVENT_WRITE) |
                              (1u << XDSM_EVENT_TRUNCATE);
        ASSERT_EQ(1, facade->setDisp(sid, fs, DM_NO_TOKEN, &set, XDSM_EVENT_MAX))
            << strerror(errno);
    }
    void TearDown() override {
        if (base.empty())
            return;
        handleFree(&fs);
        if (sid != 0)
            facade->destroySession(sid, 1);
        if (brokerPid > 0) {
            dmemu_stop_broker();
            // Signal 0 only asks whether the broker still exists; the wait ends after 300 steps of
            // 10 ms, about 3 s.
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    bool inner() const { return !base.empty(); }

    std::string base, mnt;
    int brokerPid = 0;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    xdsm_handle_t fs{};
};

// The handler: one READ event, the data written invisibly, continue.
int recallOne(XDSMAPI *facade, dm_sessid_t sid, const std::string &data) {
    // Each failing step returns its own number from 10 to 18, which the test sees as the handler's
    // exit code.
    std::vector<char> buf(65536);
    size_t rlen = 0;
    if (!facade->getEvents(sid, 1, DM_EV_WAIT, buf.size(), buf.data(), &rlen))
        return 10;
    dm_eventmsg_t msg;
    if (rlen < sizeof msg)
        return 11;
    memcpy(&msg, buf.data(), sizeof msg);
    if (XDSMAPI::EventTypeNativeToOpen(msg.ev_type) !=
        XDSM_EVENT_READ)
        return 12;
    dm_data_event_t de;
    if (msg.ev_data.vd_offset + sizeof de > rlen)
        return 13;
    memcpy(&de, buf.data() + msg.ev_data.vd_offset, sizeof de);
    // Offsets nest: the handle's counts from the event data, whose own offset counts from the
    // message start, so both are added before the check against rlen.
    if (de.de_handle.vd_length == 0 ||
        msg.ev_data.vd_offset + de.de_handle.vd_offset + de.de_handle.vd_length > rlen)
        return 14;
    // The handle points into buf and owns nothing, so it must not be freed and is valid only while
    // buf lives.
    xdsm_handle_t h{buf.data() + msg.ev_data.vd_offset + de.de_handle.vd_offset,
                    de.de_handle.vd_length};
    if (!facade->requestRight(sid, h, msg.ev_token, DM_RR_WAIT, DM_RIGHT_EXCL))
        return 15;
    int n = facade->writeInvis(sid, h, msg.ev_token, 0, 0, data.size(),
                               const_cast<char *>(data.data()));
    if (n != static_cast<int>(data.size()))
        return 16;
    // The region goes before the reply, while the right is still held: this handler takes a single
    // event, so another one raised by cat's later reads would stay unanswered.
    if (dmiClrMngRegion(sid, h, msg.ev_token) != 0)
        return 17;
    facade->releaseRight(sid, h, msg.ev_token);
    if (!facade->respondEvent(sid, msg.ev_token, DM_RESP_CONTINUE, 0))
        return 18;
    return 0;
}

TEST_F(XdsmKernel, StubMadeThroughTheFacadeIsRecalledByAnotherProcess) {
    if (!inner()) {
        std::string b = tempDir();
        ASSERT_FALSE(b.empty());
        return vudtest::runKernelInner(
            kInner, b, "XdsmKernel.StubMadeThroughTheFacadeIsRecalledByAnotherProcess");
    }
    std::string data;
    for (size_t i = 0; i < 20000; i++)
        data.push_back(static_cast<char>('a' + (i * 7 + i / 4096) % 26));
    std::string path = mnt + "/stub";
    writeFile(path, data);

    xdsm_handle_t h{};
    ASSERT_EQ(1, handleSetWithPath(&h, path.c_str())) << strerror(errno);
    dm_token_t token = DM_NO_TOKEN;
    ASSERT_EQ(1, facade->createUserEvent(sid, 0, nullptr, &token));
    ASSERT_EQ(1, facade->requestRight(sid, h, token, DM_RR_WAIT, DM_RIGHT_EXCL));
    // The region is set before the hole is punched, both under the exclusive right of one token,
    // so no reader can meet the hole unguarded.
    ASSERT_EQ(0, dmiSetMngRegion(sid, h, token, 0, 7)) << strerror(errno);
    ASSERT_EQ(1, facade->punchHole(sid, h, token, 0, 0)) << strerror(errno);
    ASSERT_EQ(1, facade->releaseRight(sid, h, token));
    ASSERT_EQ(1, facade->respondEvent(sid, token, DM_RESP_CONTINUE, 0));
    char probe[16] = {};
    // An invisible read raises no event, so it returns the zeros of the hole at once where cat
    // will block.
    ASSERT_EQ(16, facade->readInvis(sid, h, DM_NO_TOKEN, 0, nullptr, 16, probe));
    EXPECT_EQ(std::string(16, '\0'), std::string(probe, 16)) << "the data is punched";

    vudtest::KernelChild cat;
    cat.start({"cat", path});
    EXPECT_FALSE(cat.waitMs(300)) << "cat must wait for the recall: " << cat.text;
    EXPECT_EQ("", cat.text);
    vudtest::KernelChild handler;
    handler.startFn([&] { return recallOne(facade, sid, data); });
    ASSERT_TRUE(handler.waitMs(10000));
    EXPECT_EQ(0, handler.code());
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_EQ(0, cat.code());
    // Compared as a truth value, so a mismatch reports the size and not 20000 bytes of text.
    EXPECT_TRUE(cat.text == data) << "cat printed " << cat.text.size() << " bytes";
    handleFree(&h);
}

} // namespace
