// Event answers, rights with their back-off, the ping, the clearing of a
// session and the takeover of an orphaned session, in the DMAPI layer's
// in-process mode with its injected failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_clear.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_takeover.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_file.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"

namespace {

// Filled by recordSleep in place of real waiting. A full back-off of 1 to 32768 ms adds up to
// 65535 ms, over a minute per case, so the tests check the recorded steps instead. It is a global,
// so SetUp and the loops inside the tests have to clear it before counting.
std::vector<unsigned> sleeps;
void recordSleep(unsigned ms) { sleeps.push_back(ms); }

// mkdtemp overwrites the Xs in place and so needs a writable, NUL-terminated buffer, not the
// string's c_str(). An empty result reports failure.
std::string tempDir(const char *tag) {
    std::string t = std::string("/tmp/dmi-") + tag + "-XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    return mkdtemp(b.data()) != nullptr ? std::string(b.data()) : std::string();
}

// A directory managed in-process: handles, dispositions and accesses
// without the kernel.
class DmiEvents : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, but TearDown still runs. dir is then still empty,
        // which is how TearDown knows that there is nothing to undo.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        dir = tempDir("files");
        store = tempDir("store");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(0, dmemu_enable_fs(dir.c_str(), store.c_str(), 0, 0, &fsid)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        // The facade is one object for the whole process, so a session id remembered by an earlier
        // test would otherwise be seen by this one.
        XDSMAPI::getXDSMAPI()->setSID(0);
        // progressive() points the global optionsP at an object owned by the fixture. The former
        // pointer is kept here so that TearDown can put it back before that object is destroyed.
        savedOptions = optionsP;
        hsmSetWhoAmI("vudtest");
        sleeps.clear();
        dmiSetRightSleep(recordSleep);
    }
    void TearDown() override {
        dmiSetRightSleep(nullptr);
        optionsP = savedOptions;
        // No directory was made, so there is no emulated file system to reset and nothing to
        // delete.
        if (dir.empty())
            return;
        dmemu_clear_failures();
        dmemu_reset();
        XDSMAPI::getXDSMAPI()->setSID(0);
        hsmSetWhoAmI("vudtest");
        std::string cmd = "rm -rf '" + dir + "' '" + store + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    // DM_NO_SESSION asks for a new session; passing an existing id instead would assume that
    // session. The text is copied because the library takes a non-const pointer.
    dm_sessid_t session(const char *info) {
        dm_sessid_t s = 0;
        std::string text = info;
        EXPECT_EQ(0, dm_create_session(DM_NO_SESSION, text.data(), &s)) << strerror(errno);
        return s;
    }
    // Creates or truncates a five-byte file in the managed directory and returns its handle. The
    // handle is also recorded in handles, which the fixture's destructor frees, so tests use the
    // returned value without freeing it.
    xdsm_handle_t file(const char *name) {
        std::string p = dir + "/" + name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(5, write(fd, "stub.", 5));
        close(fd);
        xdsm_handle_t h;
        EXPECT_EQ(1, handleSetWithPath(&h, p.c_str())) << strerror(errno);
        handles.push_back(h);
        return h;
    }
    // The recall daemon's share of a file system: READ, WRITE, TRUNCATE,
    // PREUNMOUNT, and MOUNT on the global handle; a stub region on h.
    void recallDispositions(dm_sessid_t s, const xdsm_handle_t *h) {
        void *fs = nullptr;
        size_t fslen = 0;
        ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(dir.c_str()), &fs, &fslen));
        dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) |
                            DMEV_BIT(DM_EVENT_TRUNCATE) | DMEV_BIT(DM_EVENT_PREUNMOUNT);
        ASSERT_EQ(0, dm_set_disp(s, fs, fslen, DM_NO_TOKEN, &set, DM_EVENT_MAX));
        // Mount is registered on the global handle because the event belongs to a file system that
        // is not mounted yet and so has no handle of its own to register on.
        dm_eventset_t mount = DMEV_BIT(DM_EVENT_MOUNT);
        ASSERT_EQ(0, dm_set_disp(s, DM_GLOBAL_HANP, DM_GLOBAL_HLEN, DM_NO_TOKEN, &mount,
                                 DM_EVENT_MAX));
        // A disposition names the session that receives an event; the event list makes the file
        // system raise it. NOSPACE is enabled here but gets no receiver, so a test that wants it
        // must add the disposition itself. Read, write and truncate are raised by the managed
        // region below instead.
        dm_eventset_t list = DMEV_BIT(DM_EVENT_PREUNMOUNT) | DMEV_BIT(DM_EVENT_NOSPACE);
        ASSERT_EQ(0, dm_set_eventlist(s, fs, fslen, DM_NO_TOKEN, &list, DM_EVENT_MAX));
        dm_handle_free(fs, fslen);
        if (h != nullptr) {
            // Offset 0 with size 0 covers the file from its start to its end, so any read, write
            // or truncate of it raises an event.
            dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
            dm_boolean_t exact;
            ASSERT_EQ(0, dm_set_region(s, h->hanp, h->hlen, DM_NO_TOKEN, 1, &stub, &exact));
        }
    }
    // Progressive daemon start on or off in a client option object.
    void progressive(int on) {
        // The option object is built on the first call in a test and kept, so a later
        // progressive(0) after progressive(1) only changes the flag in the same object.
        if (!opts) {
            mpPoolInit();
            opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        }
        opts->hsmprogressivedaemonstart = on;
        optionsP = opts.get();
    }
    ~DmiEvents() override {
        for (xdsm_handle_t &h : handles)
            handleFree(&h);
    }
    std::string dir, store;
    dm_fsid_t fsid = 0;
    std::vector<xdsm_handle_t> handles;
    clientOptions *savedOptions = nullptr;
    // Owns the object that optionsP points at after progressive(); it lives until the fixture is
    // destroyed, which is after TearDown has restored the pointer.
    std::unique_ptr<clientOptions> opts;
};

// The token stays outstanding until somebody answers it. A session that holds one cannot be
// destroyed and reports EBUSY, which several tests use to build a busy session.
dm_token_t userToken(dm_sessid_t s) {
    dm_token_t t = DM_NO_TOKEN;
    EXPECT_EQ(0, dm_create_userevent(s, 0, nullptr, &t)) << strerror(errno);
    return t;
}

// The mode word is read only where the message holds it.
TEST(DmiEventData, ModeWordOnlyWithinTheMessage) {
    struct Case {
        // The offset counts from the start of the message, and the four-byte word must end within
        // it: 36 + 4 = 40 fits a message of 40 bytes but not one of 39. The last offset, read as a
        // signed number, is -16; its end at -12 would slip past a check of the end alone.
        uint32_t offset, length;
        size_t msgLength;
        bool readable;
    } cases[] = {
        {36, 4, 40, true},
        {36, 36, 72, true},
        {36, 4, 39, false},   // the word runs past the message
        {36, 3, 40, false},   // data shorter than the word
        {0, 4, 40, false},    // no data
        {1, 4, 40, false},    // the global handle's marker
        {20, 4, 40, false},   // inside the header
        {4000, 4, 40, false}, // far outside
        {0xFFFFFFF0u, 4, 40, false},
    };
    // Aligned because it is read as a dm_eventmsg_t. Offsets such as 4000 point outside these 128
    // bytes, so the function has to refuse them before it touches the word.
    alignas(8) char buf[128] = {};
    uint32_t word = 8;
    memcpy(buf + 36, &word, sizeof word);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        auto *m = reinterpret_cast<dm_eventmsg_t *>(buf);
        m->ev_data.vd_offset = c.offset;
        m->ev_data.vd_length = c.length;
        // 77 is a marker: after a refusal it must still be there, which shows that the output is
        // written only on success.
        uint32_t mode = 77;
        EXPECT_EQ(c.readable, dmiEventModeWord(m, c.msgLength, &mode));
        EXPECT_EQ(c.readable ? 8u : 77u, mode);
    }
    EXPECT_FALSE(dmiEventModeWord(nullptr, 40, nullptr));
    auto *m = reinterpret_cast<dm_eventmsg_t *>(buf);
    uint32_t mode = 0;
    EXPECT_FALSE(dmiEventModeWord(m, 20, &mode)); // not even a header
}

TEST_F(DmiEvents, RightOfABusyFileIsRetriedWithDoublingSleepsThenEBUSY) {
    xdsm_handle_t h = file("busy");
    dm_sessid_t s = session("rec1");
    dm_token_t t = userToken(s);
    // EBUSY and EAGAIN are retried, and a sleep follows each failed try, the last one included: 16
    // tries give 16 sleeps. The doubling runs from 1 to 32768 ms and then starts over, so tries 17
    // and 18 sleep 1 and 2 ms. EINVAL and ENOENT end it after one request without a sleep, and
    // zero tries send no request at all.
    struct Case {
        int tries;
        int err;
        unsigned requests;
        std::vector<unsigned> sleeps;
    } cases[] = {
        {16, EBUSY, 16, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                         32768}},
        {18, EAGAIN, 18, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                          32768, 1, 2}},
        {16, EINVAL, 1, {}},
        {16, ENOENT, 1, {}},
        {0, EBUSY, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tries);
        SCOPED_TRACE(c.err);
        dmemu_clear_failures();
        dmemu_clear_calls();
        sleeps.clear();
        // The count -1 keeps the failure in force until dmemu_clear_failures; a positive count
        // fails that many calls and lets the next ones through.
        ASSERT_EQ(0, dmemu_fail("request_right", c.err, -1, 0, 0));
        // A stale errno shows that the call sets it itself: with zero tries it has to become 0,
        // not stay at 12345.
        errno = 12345;
        EXPECT_EQ(-1, dmiRequestRight(s, h, t, DM_RIGHT_EXCL, c.tries, "test"));
        EXPECT_EQ(c.tries <= 0 ? 0 : c.err, errno);
        EXPECT_EQ(c.requests, dmemu_calls("request_right"));
        EXPECT_EQ(c.sleeps, sleeps);
    }
    // A busy file that frees itself after three tries.
    dmemu_clear_failures();
    dmemu_clear_calls();
    sleeps.clear();
    // EINTR is retried like EBUSY. Three failures are followed by sleeps of 1, 2 and 4 ms, and the
    // fourth request succeeds without a further sleep.
    ASSERT_EQ(0, dmemu_fail("request_right", EINTR, 3, 0, 0));
    EXPECT_EQ(0, dmiRequestRight(s, h, t, DM_RIGHT_EXCL, 16, "test"));
    EXPECT_EQ(4u, dmemu_calls("request_right"));
    EXPECT_EQ((std::vector<unsigned>{1, 2, 4}), sleeps);
    // The return value alone would not prove that the right is held, so the library is asked as
    // well.
    dm_right_t held = DM_RIGHT_NULL;
    ASSERT_EQ(0, dm_query_right(s, h.hanp, h.hlen, t, &held));
    EXPECT_EQ(DM_RIGHT_EXCL, held);
}

// dmiRequestRight first queries the right that the token holds, releases it if it is not NULL, and
// then requests the wanted one unless that is NULL. The call counters separate these steps.
TEST_F(DmiEvents, HeldRightIsGivenBackFirst) {
    xdsm_handle_t h = file("f");
    dm_sessid_t s = session("rec1");
    dm_token_t t = userToken(s);
    dm_right_t held = DM_RIGHT_NULL;
    // Nothing held, nothing wanted: no release, no request.
    EXPECT_EQ(0, dmiRequestRight(s, h, t, DM_RIGHT_NULL, 1, "test"));
    EXPECT_EQ(0u, dmemu_calls("release_right"));
    EXPECT_EQ(0u, dmemu_calls("request_right"));

    // Taken directly from the library to set the scene; the counters are cleared afterwards so
    // that only the calls made by dmiRequestRight are counted.
    ASSERT_EQ(0, dm_request_right(s, h.hanp, h.hlen, t, 0, DM_RIGHT_SHARED));
    dmemu_clear_calls();
    EXPECT_EQ(0, dmiRequestRight(s, h, t, DM_RIGHT_EXCL, 16, "test"));
    EXPECT_EQ(1u, dmemu_calls("release_right"));
    EXPECT_EQ(1u, dmemu_calls("request_right"));
    ASSERT_EQ(0, dm_query_right(s, h.hanp, h.hlen, t, &held));
    EXPECT_EQ(DM_RIGHT_EXCL, held);
    // EXCL again: given back and asked for again.
    dmemu_clear_calls();
    EXPECT_EQ(0, dmiRequestRight(s, h, t, DM_RIGHT_EXCL, 16, "test"));
    EXPECT_EQ(1u, dmemu_calls("release_right"));
    EXPECT_EQ(1u, dmemu_calls("request_right"));
    // A failed query does not stop the request.
    dmemu_clear_calls();
    ASSERT_EQ(0, dmemu_fail("query_right", EIO, 1, 0, 0));
    EXPECT_EQ(0, dmiRequestRight(s, h, t, DM_RIGHT_EXCL, 16, "test"));
    EXPECT_EQ(1u, dmemu_calls("request_right"));
    // NULL gives it back without a request.
    dmemu_clear_calls();
    EXPECT_EQ(0, dmiRequestRight(s, h, t, DM_RIGHT_NULL, 1, "test"));
    EXPECT_EQ(1u, dmemu_calls("release_right"));
    EXPECT_EQ(0u, dmemu_calls("request_right"));
    ASSERT_EQ(0, dm_query_right(s, h.hanp, h.hlen, t, &held));
    EXPECT_EQ(DM_RIGHT_NULL, held);
}

TEST_F(DmiEvents, AnswersReachTheBlockedAccess) {
    xdsm_handle_t h = file("stub");
    dm_sessid_t s = session("rec1");
    recallDispositions(s, &h);
    struct Case {
        // The abort takes the errno as a third argument, so a lambda without captures wraps it and
        // converts to the same function pointer type as the other two.
        int (*answer)(uint64_t, dm_token_t);
        int response;
        int reterror;
    } cases[] = {
        {dmiRespondEventOk, DM_RESP_CONTINUE, 0},
        {[](uint64_t sid, dm_token_t t) { return dmiRespondEventAbort(sid, t, EIO); },
         DM_RESP_ABORT, EIO},
        {dmiRespondEventDontCare, DM_RESP_DONTCARE, 0},
    };
    for (const Case &c : cases) {
        dmemu_answer_t a;
        // The emulated access returns without waiting for its answer, so a single thread can play
        // both the reader and the daemon. a.id is the key for looking up the answer later.
        ASSERT_EQ(0, dmemu_access(h.hanp, h.hlen, DM_EVENT_READ, 0, 5, 0, &a));
        ASSERT_TRUE(a.raised);
        char buf[1024];
        size_t rlen = 0;
        // Asks for one message without the wait flag, so the event must already be queued when the
        // access returns.
        ASSERT_EQ(0, dm_get_events(s, 1, 0, sizeof buf, buf, &rlen));
        dm_token_t t = reinterpret_cast<dm_eventmsg_t *>(buf)->ev_token;
        ASSERT_EQ(0, c.answer(s, t));
        ASSERT_EQ(0, dmemu_answer_of(a.id, 1, &a));
        EXPECT_TRUE(a.answered);
        EXPECT_EQ(c.response, a.response);
        EXPECT_EQ(c.reterror, a.reterror);
        // A token answered once is gone: the second answer fails.
        errno = 0;
        EXPECT_EQ(-1, c.answer(s, t));
        EXPECT_NE(0, errno);
    }
}

TEST_F(DmiEvents, PingCarriesKindSenderAndText) {
    dm_sessid_t mon = session("mon1");
    dm_sessid_t rec = session("rec1");
    dmemu_clear_calls();
    // Session 0 is refused before anything is sent, which the counter on the next line confirms.
    EXPECT_EQ(-1, dmiSendPing(rec, 0, "VUDRECD_OK"));
    EXPECT_EQ(0u, dmemu_calls("send_msg"));
    ASSERT_EQ(0, dmiSendPing(rec, mon, "VUDRECD_OK"));
    // Longer than the text field: of the 100 characters 63 arrive, followed by the terminating NUL
    // at index 63.
    std::string longText(100, 'x');
    ASSERT_EQ(0, dmiSendPing(rec, mon, longText.c_str()));
    char buf[1024];
    size_t rlen = 0;
    // A maximum of 0 sets no limit on the number of messages, so both pings arrive in one buffer
    // and are walked with DM_STEP_TO_NEXT, which yields null after the last.
    ASSERT_EQ(0, dm_get_events(mon, 0, 0, sizeof buf, buf, &rlen));
    auto *m = reinterpret_cast<dm_eventmsg_t *>(buf);
    std::vector<std::string> texts;
    for (; m != nullptr; m = DM_STEP_TO_NEXT(m, dm_eventmsg_t *)) {
        EXPECT_EQ(static_cast<unsigned>(DM_EVENT_USER), m->ev_type);
        // A ping is asynchronous: it carries the invalid token, and its receiver has nothing to
        // answer.
        EXPECT_EQ(0, memcmp(&m->ev_token, &DM_INVALID_TOKEN, sizeof(dm_token_t)));
        ASSERT_EQ(sizeof(xdsm_usermsg_t), DM_GET_LEN(m, ev_data));
        xdsm_usermsg_t u;
        memcpy(&u, DM_GET_VALUE(m, ev_data, void *), sizeof u);
        uint32_t kind = u.kind;
        EXPECT_EQ(static_cast<uint32_t>(XDSM_EVENT_USER_PING), kind);
        uint64_t sender = u.sid;
        EXPECT_EQ(rec, sender);
        // An ASSERT, because building the string below reads up to the NUL.
        ASSERT_EQ('\0', u.text[63]);
        texts.push_back(u.text);
    }
    EXPECT_EQ((std::vector<std::string>{"VUDRECD_OK", std::string(63, 'x')}), texts);
}

// One pending event of each kind that the clearing rules tell apart.
struct Pending {
    dm_eventtype_t type;
    unsigned mode;
    unsigned long long id; // the access, 0 for a user event
    dm_token_t token;      // of a user event
};

TEST_F(DmiEvents, ClearingRulesPerEventAndReuseMode) {
    // Mount mode 8 gets "don't care" in and out of reuse mode. The mode is compared as a whole: 12
    // contains the bit 8 and is still handled as an ordinary mount, continued in reuse mode and
    // otherwise aborted with EACCES. Preunmount continues for 0 and 2 but is aborted for 4. Read
    // and nospace are aborted, read even in reuse mode.
    struct Case {
        const char *what;
        dm_eventtype_t type;
        unsigned mode;
        bool reuse;
        int response; // 0: no answer
        int reterror;
    } cases[] = {
        {"remote mount", DM_EVENT_MOUNT, 8, false, DM_RESP_DONTCARE, 0},
        {"remote mount, reuse", DM_EVENT_MOUNT, 8, true, DM_RESP_DONTCARE, 0},
        {"mount 12", DM_EVENT_MOUNT, 12, false, DM_RESP_ABORT, EACCES},
        {"mount 12, reuse", DM_EVENT_MOUNT, 12, true, DM_RESP_CONTINUE, 0},
        {"mount 0", DM_EVENT_MOUNT, 0, false, DM_RESP_ABORT, EACCES},
        {"forced preunmount", DM_EVENT_PREUNMOUNT, 4, false, DM_RESP_ABORT, EACCES},
        {"preunmount 0", DM_EVENT_PREUNMOUNT, 0, false, DM_RESP_CONTINUE, 0},
        {"preunmount 2", DM_EVENT_PREUNMOUNT, 2, true, DM_RESP_CONTINUE, 0},
        {"read", DM_EVENT_READ, 0, true, DM_RESP_ABORT, EACCES},
        {"nospace", DM_EVENT_NOSPACE, 0, false, DM_RESP_ABORT, EACCES},
    };
    xdsm_handle_t h = file("stub");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, dmemu_reset());
        dm_sessid_t s = session("rec1");
        recallDispositions(s, &h);
        void *fs = nullptr;
        size_t fslen = 0;
        ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(dir.c_str()), &fs, &fslen));
        // dm_set_disp replaces the session's dispositions on the handle, so the four events of
        // recallDispositions are listed again beside NOSPACE.
        dm_eventset_t nospace = DMEV_BIT(DM_EVENT_NOSPACE) | DMEV_BIT(DM_EVENT_READ) |
                                DMEV_BIT(DM_EVENT_WRITE) | DMEV_BIT(DM_EVENT_TRUNCATE) |
                                DMEV_BIT(DM_EVENT_PREUNMOUNT);
        ASSERT_EQ(0, dm_set_disp(s, fs, fslen, DM_NO_TOKEN, &nospace, DM_EVENT_MAX));
        dm_handle_free(fs, fslen);
        progressive(c.reuse ? 1 : 0);
        // Reuse mode needs both the progressive option and the identity of the recall daemon. The
        // identity is fixed here, so the option alone decides.
        hsmSetWhoAmI("vudrecalld");
        EXPECT_EQ(c.reuse, dmiSessionReuseMode());
        dmemu_answer_t a;
        switch (c.type) {
        case DM_EVENT_MOUNT:
            ASSERT_EQ(0, dmemu_mount(fsid, c.mode, 0, &a));
            break;
        case DM_EVENT_PREUNMOUNT:
            ASSERT_EQ(0, dmemu_preunmount(fsid, c.mode, 0, &a));
            break;
        case DM_EVENT_NOSPACE:
            ASSERT_EQ(0, dmemu_nospace(fsid, 0, &a));
            break;
        default:
            ASSERT_EQ(0, dmemu_access(h.hanp, h.hlen, c.type, 0, 5, 0, &a));
        }
        ASSERT_TRUE(a.raised);
        // Starts at a wrong value to show that the function sets the count and does not add to it.
        unsigned count = 99;
        ASSERT_EQ(0, dmiClearUndeliveredEvents(s, count));
        EXPECT_EQ(1u, count);
        ASSERT_EQ(0, dmemu_answer_of(a.id, 1, &a));
        EXPECT_TRUE(a.answered);
        EXPECT_EQ(c.response, a.response);
        EXPECT_EQ(c.reterror, a.reterror);
        // The destroy is a check too: with a token left unanswered it would fail with EBUSY.
        EXPECT_EQ(0, dm_destroy_session(s)) << strerror(errno);
    }
    // Nothing pending: EAGAIN at once, count 0.
    dm_sessid_t s = session("rec1");
    unsigned count = 7;
    EXPECT_EQ(0, dmiClearUndeliveredEvents(s, count));
    EXPECT_EQ(0u, count);
    // A user event without token is cleared without an answer; a
    // synchronous one, whose sender waits, is aborted with EACCES.
    char msg[8] = "hello";
    ASSERT_EQ(0, dm_send_msg(s, DM_MSGTYPE_ASYNC, sizeof msg, msg));
    dmemu_clear_calls();
    EXPECT_EQ(0, dmiClearUndeliveredEvents(s, count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(0u, dmemu_calls("respond_event"));
    int sent = 0, sentErr = 0;
    // A synchronous send blocks until its message is answered, so it needs a thread of its own.
    // errno belongs to the thread and is therefore copied out before the thread ends.
    std::thread sender([&] {
        char m[8] = "sync";
        sent = dm_send_msg(s, DM_MSGTYPE_SYNC, sizeof m, m);
        sentErr = errno;
    });
    unsigned total = 0;
    // The message may not have arrived when the first clearing runs; that clearing then reports 0
    // events. The loop tries up to 500 times with pauses of 10 ms, about five seconds in all.
    for (int i = 0; i < 500 && total == 0; ++i) {
        ASSERT_EQ(0, dmiClearUndeliveredEvents(s, count));
        total += count;
        if (total == 0)
            usleep(10000);
    }
    sender.join();
    EXPECT_EQ(1u, total);
    // The EACCES given with the abort comes back to the blocked sender as the errno of its failed
    // call.
    EXPECT_EQ(-1, sent);
    EXPECT_EQ(EACCES, sentErr);
    EXPECT_EQ(0, dm_destroy_session(s)) << strerror(errno);
}

TEST_F(DmiEvents, UndeliveredEventLargerThanTheBuffer) {
    dm_sessid_t s = session("rec1");
    // With its header each message is larger than the buffer that the clearing starts with. Two
    // are sent to show that the enlarged buffer is kept for the second.
    std::string big(4096, 'b');
    ASSERT_EQ(0, dm_send_msg(s, DM_MSGTYPE_ASYNC, big.size(), big.data())) << strerror(errno);
    ASSERT_EQ(0, dm_send_msg(s, DM_MSGTYPE_ASYNC, big.size(), big.data()));
    unsigned count = 0;
    dmemu_clear_calls();
    ASSERT_EQ(0, dmiClearUndeliveredEvents(s, count));
    EXPECT_EQ(2u, count);
    // One E2BIG, then the larger buffer serves the second event and the
    // EAGAIN that ends the clearing.
    EXPECT_EQ(4u, dmemu_calls("get_events"));
    EXPECT_EQ(0, dm_destroy_session(s)) << strerror(errno);
    // Any other failure of the fetch ends the clearing.
    s = session("rec1");
    ASSERT_EQ(0, dmemu_fail("get_events", EPERM, 1, 0, 0));
    errno = 0;
    // Only EAGAIN counts as the normal end; the EPERM is passed on to the caller in errno.
    EXPECT_EQ(-1, dmiClearUndeliveredEvents(s, count));
    EXPECT_EQ(EPERM, errno);
}

TEST_F(DmiEvents, AllTokensAbortedOutsideReuseModeListingGrownOnce) {
    dm_sessid_t s = session("mon1");
    // More tokens than the first listing has room for, so dm_getall_tokens is called a second time
    // with a larger array, and then all 150 are answered.
    for (int i = 0; i < 150; ++i)
        userToken(s);
    dmemu_clear_calls();
    unsigned count = 0;
    ASSERT_EQ(0, dmiClearAllEvents(s, 0, count));
    EXPECT_EQ(150u, count);
    EXPECT_EQ(2u, dmemu_calls("getall_tokens"));
    EXPECT_EQ(150u, dmemu_calls("respond_event"));
    // Outside reuse mode the answer does not depend on the event, so no message is looked up.
    EXPECT_EQ(0u, dmemu_calls("find_eventmsg"));
    EXPECT_EQ(0, dm_destroy_session(s)) << strerror(errno);
    // A failed abort is not counted and does not stop the clearing.
    s = session("mon1");
    for (int i = 0; i < 3; ++i)
        userToken(s);
    // One of three answers fails, so two are counted. The token that is left is what makes the
    // destroy below report EBUSY.
    ASSERT_EQ(0, dmemu_fail("respond_event", EIO, 1, 0, 0));
    ASSERT_EQ(0, dmiClearAllEvents(s, 1, count));
    EXPECT_EQ(2u, count);
    errno = 0;
    EXPECT_EQ(-1, dm_destroy_session(s));
    EXPECT_EQ(EBUSY, errno);
}

TEST_F(DmiEvents, ReuseModeAnswersTokensByTheirMessages) {
    xdsm_handle_t h = file("stub");
    dm_sessid_t s = session("rec1");
    recallDispositions(s, &h);
    progressive(1);
    hsmSetWhoAmI("vudrecalld");
    dmemu_answer_t mount, read;
    ASSERT_EQ(0, dmemu_mount(fsid, 0, 0, &mount));
    ASSERT_EQ(0, dmemu_access(h.hanp, h.hlen, DM_EVENT_READ, 0, 5, 0, &read));
    char buf[4096];
    size_t rlen;
    // Fetches both events without answering them, as a daemon would leave them that died while
    // handling them. The clearing then has only their tokens and must look up the messages to tell
    // mount from read.
    ASSERT_EQ(0, dm_get_events(s, 0, 0, sizeof buf, buf, &rlen));
    unsigned count = 0;
    ASSERT_EQ(0, dmiClearAllEvents(s, 0, count));
    EXPECT_EQ(2u, count);
    ASSERT_EQ(0, dmemu_answer_of(mount.id, 1, &mount));
    EXPECT_EQ(DM_RESP_CONTINUE, mount.response);
    ASSERT_EQ(0, dmemu_answer_of(read.id, 1, &read));
    EXPECT_EQ(DM_RESP_ABORT, read.response);
    EXPECT_EQ(EACCES, read.reterror);
    // The monitor never answers a mount ok.
    hsmSetWhoAmI("vudmonitord");
    ASSERT_EQ(0, dmemu_mount(fsid, 0, 0, &mount));
    ASSERT_EQ(0, dmiClearAllEvents(s, 1, count));
    ASSERT_EQ(0, dmemu_answer_of(mount.id, 1, &mount));
    EXPECT_EQ(DM_RESP_ABORT, mount.response);
}

// The orphan "rec3" of a dead recall daemon with five pending events.
class DmiTakeover : public DmiEvents {
protected:
    // Builds the session that the takeover tests recover. Four of its events carry a token and the
    // user message does not, so a complete recovery gives four answers. The answers are read back
    // later through the ids kept in read, remote, local and forced.
    void orphan(bool deliverSome) {
        h = file("stub");
        old = session("rec3");
        recallDispositions(old, &h);
        // The order matters: the read and the remote mount are raised first, so the fetch of two
        // events below takes exactly these. The read is aborted either way, which leaves the
        // remote mount as the one whose answer can show a difference.
        ASSERT_EQ(0, dmemu_access(h.hanp, h.hlen, DM_EVENT_READ, 0, 5, 0, &read));
        ASSERT_EQ(0, dmemu_mount(fsid, 8, 0, &remote));
        ASSERT_EQ(0, dmemu_mount(fsid, 0, 0, &local));
        ASSERT_EQ(0, dmemu_preunmount(fsid, 4, 0, &forced));
        char msg[4] = "usr";
        ASSERT_EQ(0, dm_send_msg(old, DM_MSGTYPE_ASYNC, sizeof msg, msg));
        if (deliverSome) {
            // The dead daemon had taken the first two already.
            char buf[4096];
            size_t rlen;
            ASSERT_EQ(0, dm_get_events(old, 2, 0, sizeof buf, buf, &rlen));
        }
    }
    // Read and forced preunmount are aborted in every variant, so only the answers to the two
    // mounts are parameters. The expected error follows from the response: EACCES for an abort,
    // otherwise 0.
    void expectAnswers(int localResponse, int remoteResponse = DM_RESP_DONTCARE) {
        struct Want {
            dmemu_answer_t *a;
            int response;
            int reterror;
        } wants[] = {
            {&read, DM_RESP_ABORT, EACCES},
            {&remote, remoteResponse, remoteResponse == DM_RESP_ABORT ? EACCES : 0},
            {&local, localResponse, localResponse == DM_RESP_ABORT ? EACCES : 0},
            {&forced, DM_RESP_ABORT, EACCES},
        };
        for (const Want &w : wants) {
            ASSERT_EQ(0, dmemu_answer_of(w.a->id, 1, w.a));
            EXPECT_TRUE(w.a->answered);
            EXPECT_EQ(w.response, w.a->response);
            EXPECT_EQ(w.reterror, w.a->reterror);
        }
    }
    bool exists(dm_sessid_t sid) {
        char info[256];
        size_t rlen;
        return dm_query_session(sid, sizeof info, info, &rlen) == 0;
    }
    xdsm_handle_t h{};
    // The id from before the takeover. Assuming a session gives it a new id, so this one ends even
    // when the session is reused.
    dm_sessid_t old = 0;
    dmemu_answer_t read{}, remote{}, local{}, forced{};
};

TEST_F(DmiTakeover, NothingToRecoverLeavesTheFacadeAlone) {
    // No session is named "rec3" here. Both variants then return 0 without creating one and leave
    // the remembered id at 77.
    XDSMAPI::getXDSMAPI()->setSID(77);
    dmemu_clear_calls();
    EXPECT_EQ(0, dmiRecoverObsoletedSession_62(77, "rec3", 0));
    EXPECT_EQ(0, dmiRecoverObsoletedSession_63(77, "rec3", 1));
    EXPECT_EQ(0u, dmemu_calls("create_session"));
    EXPECT_EQ(77u, XDSMAPI::getXDSMAPI()->getSID());
}

TEST_F(DmiTakeover, OlderVariantAnswersOneByOneAndDestroys) {
    for (bool deliverSome : {false, true}) {
        SCOPED_TRACE(deliverSome);
        ASSERT_EQ(0, dmemu_reset());
        orphan(deliverSome);
        dmemu_clear_calls();
        // The last argument asks for reuse, yet this variant still destroys the session; the
        // facade is left with the caller's id 5.
        EXPECT_EQ(0, dmiRecoverObsoletedSession_62(5, "rec3", 1));
        // Tokens the dead daemon had taken are aborted, whatever their event.
        expectAnswers(DM_RESP_ABORT, deliverSome ? DM_RESP_ABORT : DM_RESP_DONTCARE);
        // Four answers: the user event without token gets none.
        EXPECT_EQ(4u, dmemu_calls("respond_event"));
        EXPECT_EQ(5u, XDSMAPI::getXDSMAPI()->getSID());
        // Starts at 1 so that the 0 must come from the lookup. The lookup by name is needed
        // because the old id would also be gone after a takeover that kept the session.
        uint64_t found = 1;
        ASSERT_EQ(0, dmiGetSidByName("rec3", found, 0));
        EXPECT_EQ(0u, found);
        EXPECT_FALSE(exists(old));
    }
}

TEST_F(DmiTakeover, ProgressiveVariantReusesOrDestroys) {
    // Two separate switches: reuse is the argument of the call, deciding whether the session is
    // kept and an undelivered local mount continued; recallDaemon puts the process into reuse
    // mode, deciding how delivered tokens are answered. In the third row the delivered remote
    // mount is therefore aborted although the session is reused; in the fourth its message is
    // looked up and it gets "don't care".
    struct Case {
        bool reuse;
        bool recallDaemon; // in session reuse mode
        bool deliverSome;
        int localResponse;
        int remoteResponse;
    } cases[] = {
        {false, false, false, DM_RESP_ABORT, DM_RESP_DONTCARE},
        {true, false, false, DM_RESP_CONTINUE, DM_RESP_DONTCARE},
        // Delivered tokens: aborted outside reuse mode, answered by their
        // messages in it.
        {true, false, true, DM_RESP_CONTINUE, DM_RESP_ABORT},
        {true, true, true, DM_RESP_CONTINUE, DM_RESP_DONTCARE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reuse);
        SCOPED_TRACE(c.recallDaemon);
        SCOPED_TRACE(c.deliverSome);
        ASSERT_EQ(0, dmemu_reset());
        // A row with reuse leaves its session id in the facade, and a row with recallDaemon
        // changes the identity and the options, so each round sets all three back.
        XDSMAPI::getXDSMAPI()->setSID(0);
        hsmSetWhoAmI("vudtest");
        optionsP = savedOptions;
        orphan(c.deliverSome);
        if (c.recallDaemon) {
            progressive(1);
            hsmSetWhoAmI("vudrecalld");
        }
        EXPECT_EQ(0, dmiRecoverObsoletedSession_63(0, "rec3", c.reuse ? 1 : 0));
        expectAnswers(c.localResponse, c.remoteResponse);
        uint64_t found = 0;
        ASSERT_EQ(0, dmiGetSidByName("rec3", found, 0));
        if (c.reuse) {
            EXPECT_NE(0u, found);
            EXPECT_EQ(found, XDSMAPI::getXDSMAPI()->getSID());
            dm_token_t tokens[8];
            // 9 cannot come from a list of 8 slots, so the 0 below must have been written by the
            // call.
            unsigned n = 9;
            ASSERT_EQ(0, dm_getall_tokens(found, 8, tokens, &n));
            EXPECT_EQ(0u, n);
            // The reused session still holds the recall dispositions.
            dmemu_answer_t again;
            ASSERT_EQ(0, dmemu_access(h.hanp, h.hlen, DM_EVENT_READ, 0, 5, 0, &again));
            EXPECT_TRUE(again.raised);
        } else {
            EXPECT_EQ(0u, found);
            EXPECT_EQ(0u, XDSMAPI::getXDSMAPI()->getSID());
        }
    }
}

TEST_F(DmiTakeover, ProgressiveFailuresTurnReuseOff) {
    // An empty orphan is reused.
    old = session("rec3");
    EXPECT_EQ(0, dmiRecoverObsoletedSession_63(0, "rec3", 1));
    uint64_t found = 0;
    ASSERT_EQ(0, dmiGetSidByName("rec3", found, 0));
    EXPECT_NE(0u, found);
    EXPECT_EQ(found, XDSMAPI::getXDSMAPI()->getSID());
    // A fetch refused with EPERM: cleared and destroyed, not reused.
    XDSMAPI::getXDSMAPI()->setSID(0);
    // The session reused above still bears the name "rec3" and serves as the orphan of this step.
    ASSERT_EQ(0, dmemu_fail("get_events", EPERM, 1, 0, 0));
    EXPECT_EQ(0, dmiRecoverObsoletedSession_63(0, "rec3", 1));
    ASSERT_EQ(0, dmiGetSidByName("rec3", found, 0));
    EXPECT_EQ(0u, found);
    EXPECT_EQ(0u, XDSMAPI::getXDSMAPI()->getSID());
    // A destroy that fails: -1, the caller's session remembered again.
    dmemu_clear_failures();
    old = session("rec3");
    // The failure leaves the session in place, so the next step finds it by its name without
    // creating another.
    ASSERT_EQ(0, dmemu_fail("destroy_session", EIO, 1, 0, 0));
    EXPECT_EQ(-1, dmiRecoverObsoletedSession_63(42, "rec3", 0));
    EXPECT_EQ(42u, XDSMAPI::getXDSMAPI()->getSID());
    // The old session cannot be assumed.
    ASSERT_EQ(0, dmemu_fail("create_session", EIO, 1, 0, 0));
    EXPECT_EQ(-1, dmiRecoverObsoletedSession_62(43, "rec3", 0));
    EXPECT_EQ(43u, XDSMAPI::getXDSMAPI()->getSID());
}

TEST_F(DmiTakeover, ThreeMegabytesPendingDoubleTheBufferFiveTimes) {
    old = session("rec3");
    // 770 messages of 4000 bytes are 3,080,000 bytes. Five doublings take the buffer from 100 KiB
    // through 200, 400, 800 and 1600 to 3200 KiB, or 3,276,800 bytes, which leaves about 255 bytes
    // per message for its header.
    std::string chunk(4000, 'm');
    // About 3 MB of pending asynchronous messages; the library refuses the
    // 100 KiB buffer five times as one that hands out all or nothing would.
    for (int i = 0; i < 770; ++i)
        ASSERT_EQ(0, dm_send_msg(old, DM_MSGTYPE_ASYNC, chunk.size(), chunk.data()));
    ASSERT_EQ(0, dmemu_fail("get_events", E2BIG, 5, 0, 0));
    dmemu_clear_calls();
    EXPECT_EQ(0, dmiRecoverObsoletedSession_63(0, "rec3", 1));
    // The fetches after the fifth refusal use 3200 KiB.
    EXPECT_NE(std::string::npos,
              dmemu_last_args("get_events").find("buflen=" + std::to_string(3200 * 1024)))
        << dmemu_last_args("get_events");
    // Asynchronous messages carry no token, so reading them is enough to clear them.
    EXPECT_EQ(0u, dmemu_calls("respond_event"));
    // Every event was read: none is left on the reused session.
    uint64_t sid = XDSMAPI::getXDSMAPI()->getSID();
    ASSERT_NE(0u, sid);
    // 64 bytes are enough for the check: an empty queue gives EAGAIN, while a message left behind
    // would not fit and give E2BIG.
    char buf[64];
    size_t rlen;
    EXPECT_EQ(-1, dm_get_events(sid, 0, 0, sizeof buf, buf, &rlen));
    EXPECT_EQ(EAGAIN, errno);
}


// "<gone>" keeps a destroyed session apart from one whose text is empty.
std::string sessionInfo(dm_sessid_t sid) {
    char info[256] = {};
    size_t rlen = 0;
    if (dm_query_session(sid, sizeof info, info, &rlen) != 0)
        return "<gone>";
    return info;
}

void writeInstance(int16_t n) {
    std::filesystem::create_directories("/etc/pelk/Tarnwell/config");
    // Writes the number as two raw bytes in the machine's own byte order. The stream is a
    // temporary and is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(INSTANCE_FILE, std::ios::binary)
        .write(reinterpret_cast<const char *>(&n), sizeof n);
    // Opening for append creates the file empty if it is missing and leaves an existing one as it
    // is.
    std::ofstream("/etc/pelk/Tarnwell/config/VUDNodeSet", std::ios::app); // the node set's private copy
}

// The daemons' sessions, in a child over an empty /etc/pelk/Tarnwell where
// the node's instance file is written (the number is kept for the life of
// the process, so one child walks through the cases in order).
TEST_F(DmiTakeover, DaemonSessionsOpenTakeOverAndClose) {
    // Without the variable this is the parent: it runs this same test again in a child that sees a
    // private /etc/pelk/Tarnwell, and passes on the result. Exit code 125 means that no private
    // mount could be made and becomes a skip; any other code but 0 is a failure.
    if (getenv("VUD_DAEMON_SESSION_CHILD") == nullptr) {
        vudtest::MadeDirs made({"/etc/pelk/Tarnwell"});
        int rc = vudtest::runIsolatedShowing({"/etc/pelk/Tarnwell"},
                                             {{"VUD_DAEMON_SESSION_CHILD", "1"}},
                                             "DmiTakeover.DaemonSessionsOpenTakeOverAndClose");
        if (rc == 125)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(0, rc);
        return;
    }
    // No instance number: no session, no message, the names untouched.
    hsmSetWhoAmI("vudrecalld");
    dmemu_clear_calls();
    EXPECT_EQ(0u, dmiOpenSession(0));
    EXPECT_EQ(0u, dmemu_calls("create_session"));
    // The session names are built from the instance number, so they stay empty until it can be
    // read.
    EXPECT_STREQ("", VUDDMRECALLD);
    EXPECT_STREQ("vudtest", (hsmSetWhoAmI("vudtest"), vudWhoAmI(nullptr)));

    // From here on the number 3 is the suffix of the session names: "rec3", "mon3" and so on.
    writeInstance(3);
    // The monitor's orphan is answered and destroyed; a new "mon3" opens.
    hsmSetWhoAmI("vudrecalld");
    // The orphan bears the recall daemon's name "rec3". The monitor opens its own "mon3" first and
    // leaves this one pending for the recall daemon's opening further down.
    orphan(false);
    hsmSetWhoAmI("vudmonitord");
    uint64_t sid = dmiOpenSession(0);
    ASSERT_NE(0u, sid);
    EXPECT_STREQ("rec3", VUDDMRECALLD);
    EXPECT_STREQ("mon3", VUDDMMONITORD);
    EXPECT_STREQ("sct3", VUDDMSCOUTD);
    EXPECT_STREQ("roo3", VUDDMROOTD);
    EXPECT_STREQ("wat3", VUDDMWATCHD);
    // Opening the session has also changed the program's identity from the daemon's name to the
    // session's name.
    EXPECT_STREQ("mon3", vudWhoAmI(nullptr));
    EXPECT_EQ("mon3", sessionInfo(sid));
    EXPECT_EQ(0, dmiCloseSession(sid, 0));

    // The recall daemon's orphan "rec3" with its five events: abort 13,
    // don't care, abort, abort, nothing; destroyed; the new session "rec3".
    hsmSetWhoAmI("vudrecalld");
    EXPECT_STREQ("rec3", vudWhoAmI(nullptr));
    dmemu_clear_calls();
    sid = dmiOpenSession(0);
    ASSERT_NE(0u, sid);
    expectAnswers(DM_RESP_ABORT);
    // Counted from just before this opening, so the four answers also show that the monitor had
    // not answered any of them.
    EXPECT_EQ(4u, dmemu_calls("respond_event"));
    EXPECT_EQ("<gone>", sessionInfo(old));
    EXPECT_EQ("rec3", sessionInfo(sid));
    EXPECT_EQ(sid, dmiGetSid());
    EXPECT_EQ(0, dmiCloseSession(sid, 0));
    EXPECT_EQ(0u, dmiGetSid());

    // Progressive start, an orphan without events: reused, no new session.
    progressive(1);
    old = session("rec3");
    dmemu_clear_calls();
    sid = dmiOpenSession(0);
    ASSERT_NE(0u, sid);
    // Assuming an existing session goes through dm_create_session as well. One call is the
    // takeover; a second would mean a new session.
    EXPECT_EQ(1u, dmemu_calls("create_session")); // the takeover only
    EXPECT_EQ(sid, optionsP->dmSessionId);
    uint64_t found = 0;
    ASSERT_EQ(0, dmiGetSidByName("rec3", found, 0));
    EXPECT_EQ(sid, found);

    // Closing a session that still holds tokens: the first destroy finds it
    // busy, the tokens are answered, the second destroy succeeds.
    userToken(sid);
    userToken(sid);
    dmemu_clear_calls();
    EXPECT_EQ(0, dmiCloseSession(sid, 0));
    EXPECT_EQ(2u, dmemu_calls("destroy_session"));
    EXPECT_EQ(2u, dmemu_calls("respond_event"));
    EXPECT_EQ("<gone>", sessionInfo(sid));
    EXPECT_EQ(0u, dmiGetSid());
    EXPECT_EQ(0u, optionsP->dmSessionId);
    dmemu_clear_calls();
    // 0 and the id with all bits set both stand for no session: closing them succeeds without
    // calling the library's destroy.
    EXPECT_EQ(0, dmiCloseSession(0, 0));
    EXPECT_EQ(0, dmiCloseSession(~0ull, 0));
    EXPECT_EQ(0u, dmemu_calls("destroy_session"));

    // A failed takeover: the new session takes over the orphan by its id.
    progressive(0);
    old = session("rec3");
    userToken(old);
    // Only the first create_session fails, the one of the recovery. The second, which opens the
    // daemon's own session, goes through and brings the orphan's token with it.
    ASSERT_EQ(0, dmemu_fail("create_session", EIO, 1, 0, 0));
    sid = dmiOpenSession(0);
    ASSERT_NE(0u, sid);
    EXPECT_EQ("<gone>", sessionInfo(old));
    dm_token_t tokens[4];
    unsigned n = 0;
    ASSERT_EQ(0, dm_getall_tokens(sid, 4, tokens, &n));
    EXPECT_EQ(1u, n); // moved with the session
    EXPECT_EQ(0, dmiCloseSession(sid, 0));

    // Any other program opens under its own identity without recovery.
    hsmSetWhoAmI("vudmigrate");
    dmemu_clear_calls();
    sid = dmiOpenSession(0);
    ASSERT_NE(0u, sid);
    EXPECT_EQ("vudmigrate", sessionInfo(sid));
    EXPECT_EQ(0u, dmemu_calls("getall_sessions"));
    EXPECT_EQ(0, dmiCloseSession(sid, 0));

    // A destroy that keeps failing: -1 with its errno, the session kept.
    sid = dmiOpenSession(0);
    // Fails each destroy until it is cleared. The id stays remembered, so the caller still knows
    // which session is open and can close it later.
    ASSERT_EQ(0, dmemu_fail("destroy_session", EIO, -1, 0, 0));
    errno = 0;
    EXPECT_EQ(-1, dmiCloseSession(sid, 0));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(sid, dmiGetSid());
    dmemu_clear_failures();

    // Initialisation through the facade.
    EXPECT_EQ(0, dmiInit(1));
}

} // namespace
