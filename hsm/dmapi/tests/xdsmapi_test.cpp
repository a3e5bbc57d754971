// The DMAPI facade against the DMAPI layer's in-process mode: the service
// start and its version check, the numbering, handles in both text forms,
// sessions, refusals before any call, injected failures of the library.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/program_identity.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "messages/messages.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/test_catalogue.h"

namespace {

// Checks the facade by what it returns, what it leaves in errno and lastErrno, and how many
// library calls it makes, counted by function name. The Facade fixture puts the library in its
// in-process mode and resets it around each test; FacadeFile adds a managed directory, a file, a
// session and a handle, and clears the call counts last. Failures are injected with dmemu_fail
// just before the call that should meet them. The numbering, text and event buffer tests use plain
// TEST and work on values in memory.
std::string tempDir(const char *tag) {
    std::string pattern = std::string("/tmp/xdsm_") + tag + "_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

class Facade : public ::testing::Test {
protected:
    // The mode is chosen before the reset, and the counters are cleared last so that a test counts
    // only its own calls.
    void SetUp() override {
        dmemu_set_mode(DMEMU_INPROCESS);
        ASSERT_EQ(0, dmemu_reset());
        dmemu_clear_calls();
    }
    // An injected failure that a test did not use up would otherwise hit the next test.
    void TearDown() override {
        dmemu_clear_failures();
        dmemu_reset();
    }
};

TEST_F(Facade, OnlyTheThreeImplementationStringsPassTheVersionCheck) {
    std::string dir = tempDir("cat");
    ASSERT_FALSE(dir.empty());
    // The catalogue holds only message 2171, so the text expected on stderr is known exactly.
    ASSERT_NO_FATAL_FAILURE(vudtest::openTestCatalogue(dir, "2171 \"QRM2171E \\001UNSUPPORTED '%s'\\n\"\n"));
    // The match is exact: a shortened number, a trailing blank, lower case, an empty string and no
    // version at all are all refused.
    struct Case {
        const char *version; // null: none
        int ok;
    } cases[] = {{"VREX DMAPI 3.20", 1}, {"VREX DMAPI 3.30", 1}, {"VREX DMAPI 3.40", 1},
                 {"VREX DMAPI 3.4", 0},  {"VREX DMAPI 3.40 ", 0}, {"vrex dmapi 3.40", 0},
                 {"", 0},                {nullptr, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version != nullptr ? c.version : "(none)");
        ASSERT_EQ(0, dmemu_set_version(c.version, 0));
        // A new object for each case, because a successful start is remembered in the object and
        // would hide the next version.
        RXDSMAPI facade(DM_TRUE);
        testing::internal::CaptureStderr();
        errno = 0;
        int rc = facade.initService();
        // errno is saved at once, since fetching the captured stderr does file work that may
        // change it.
        int err = errno;
        std::string shown = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.ok, rc);
        EXPECT_EQ(c.ok, facade.isInitialized());
        if (c.ok) {
            EXPECT_EQ("", shown);
        } else {
            EXPECT_EQ(EINVAL, err);
            EXPECT_EQ(EINVAL, facade.getLastErrno());
            // A missing version is printed as the word NULL.
            std::string expected = std::string("UNSUPPORTED '") +
                                   (c.version != nullptr ? c.version : "NULL") + "'";
            EXPECT_NE(std::string::npos, shown.find(expected)) << shown;
            // The gate stays closed.
            unsigned n = 0;
            dm_sessid_t ids[4];
            errno = 0;
            // After a refused start the calls fail with ENXIO, which tells a closed facade from
            // the EINVAL of a bad argument.
            EXPECT_EQ(0, facade.getAllSessions(4, ids, &n));
            EXPECT_EQ(ENXIO, errno);
        }
    }
    // The catalogue is closed before the directory that holds it is removed.
    nlterm();
    destroyNlsGlobalObject();
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
}

TEST_F(Facade, SecondStartMakesNoCallAndRefusedAccessIsPermission) {
    ASSERT_EQ(0, dmemu_set_version("VREX DMAPI 3.30", 0));
    RXDSMAPI facade(DM_TRUE);
    EXPECT_EQ(1, facade.initService());
    EXPECT_EQ(1u, dmemu_calls("init_service"));
    EXPECT_EQ(1, facade.initService());
    EXPECT_EQ(1u, dmemu_calls("init_service"));

    ASSERT_EQ(0, dmemu_set_version("VREX DMAPI 3.30", EACCES));
    // A second object is needed, as the first is already started and would return 1 without asking
    // the library.
    RXDSMAPI refused(DM_TRUE);
    errno = 0;
    EXPECT_EQ(0, refused.initService());
    // The library's EACCES reaches the caller as EPERM, in errno and in lastErrno alike.
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(EPERM, refused.getLastErrno());
    EXPECT_EQ(0, refused.isInitialized());
}

TEST_F(Facade, RootDaemonStartsInitialisedAndUserVariantCannotReachIt) {
    // The name is copied into a string because the next call replaces it.
    std::string saved = hsmWhoAmI(nullptr);
    hsmSetWhoAmI("vudrootd");
    // The program name counts at construction: an object made under the name vudrootd is
    // initialised from the start and never calls init_service, even after the old name is
    // restored.
    RXDSMAPI daemon(DM_TRUE);
    hsmSetWhoAmI(saved.c_str());
    EXPECT_EQ(1, daemon.isInitialized());
    unsigned n = 0;
    dm_sessid_t ids[4];
    EXPECT_EQ(1, daemon.getAllSessions(4, ids, &n)) << strerror(errno);
    EXPECT_EQ(0u, dmemu_calls("init_service"));

    UXDSMAPI user(DM_FALSE);
    EXPECT_EQ(DM_FALSE, user.getRoot());
    errno = 0;
    hsmSetWhoAmI("vudc"); // one connection attempt to the absent daemon
    EXPECT_EQ(0, user.initService());
    hsmSetWhoAmI(saved.c_str());
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(EPERM, user.getLastErrno());
    // With the start refused, createSession returns 0, the value for no session, and the counts
    // below show that the library was not asked.
    EXPECT_EQ(0u, user.createSession(0, "rec3", 0));
    EXPECT_EQ(0u, dmemu_calls("init_service"));
    EXPECT_EQ(0u, dmemu_calls("create_session"));
}

TEST(FacadeNumbering, EventTypesSetsAndNames) {
    // The two numberings differ at the end of the list: the maximum is 26 in the library and 24 in
    // the facade. A number without a partner becomes 0 or XDSM_EVENT_INVALID.
    EXPECT_EQ(DM_EVENT_MAX, XDSMAPI::EventTypeOpenToNative(XDSM_EVENT_MAX));
    EXPECT_EQ(26, static_cast<int>(XDSMAPI::EventTypeOpenToNative(XDSM_EVENT_MAX)));
    EXPECT_EQ(0, static_cast<int>(XDSMAPI::EventTypeOpenToNative(static_cast<xdsm_eventtype_t>(25))));
    EXPECT_EQ(XDSM_EVENT_INVALID, XDSMAPI::EventTypeNativeToOpen(24));
    EXPECT_EQ(XDSM_EVENT_INVALID, XDSMAPI::EventTypeNativeToOpen(25));
    EXPECT_EQ(XDSM_EVENT_INVALID, XDSMAPI::EventTypeNativeToOpen(3014657)); // any number a buffer holds
    EXPECT_EQ(XDSM_EVENT_MAX, XDSMAPI::EventTypeNativeToOpen(DM_EVENT_MAX));
    EXPECT_EQ(XDSM_EVENT_READ, XDSMAPI::EventTypeNativeToOpen(DM_EVENT_READ));

    // All bits are set beforehand to show that the result is overwritten and not merged into what
    // was there.
    dm_eventset_t native = 0xFFFFFFFF;
    XDSMAPI::EventSetOpenToNative(0xE0008, &native);
    // 0xE0008 has bits 3, 17, 18 and 19; each of these events is numbered one lower in the
    // library, giving 2, 16, 17 and 18.
    EXPECT_EQ((1u << 2) | (1u << 16) | (1u << 17) | (1u << 18), native);
    XDSMAPI::EventSetOpenToNative(1u << XDSM_EVENT_MAX, &native);
    // The maximum is a limit and no event, so its bit is dropped from a set.
    EXPECT_EQ(0u, native);
    xdsm_eventset_t open = 0;
    XDSMAPI::EventSetNativeToOpen(1u << 23, &open);
    // Library bit 23 maps to facade bit 0.
    EXPECT_EQ(1u, open);
    XDSMAPI::EventSetNativeToOpen((1u << 2) | (1u << 16), &open);
    // The way back adds one: bits 2 and 16 become 3 and 17, which is 0x20008.
    EXPECT_EQ(0x20008u, open);

    EXPECT_STREQ("DM_EVENT_INVALID", XDSMAPI::EventTypeToString(25));
    EXPECT_STREQ("DM_EVENT_MAX", XDSMAPI::EventTypeToString(24));
    EXPECT_STREQ("DM_CONFIG_INVALID", XDSMAPI::ConfigToString(21));
    EXPECT_STREQ("DM_CONFIG_MAX_MANAGED_REGIONS", XDSMAPI::ConfigToString(9));
    EXPECT_EQ(9u, XDSMAPI::mapConfig(DM_CONFIG_MAX_MANAGED_REGIONS));
    // DM_CONFIG_MAX is the end of the list and no option, so it maps to 0.
    EXPECT_EQ(0u, XDSMAPI::mapConfig(DM_CONFIG_MAX));
}

TEST(FacadeNumbering, RightTextIsPerThread) {
    // 3 is the one value of the type's range that names no right.
    const dm_right_t unknown = static_cast<dm_right_t>(3);
    // Building the text must leave errno alone, as callers format a right while reporting an
    // error.
    errno = 42;
    const char *mine = XDSMAPI::RightToString(unknown);
    EXPECT_EQ(42, errno);
    EXPECT_STREQ("unknown 3", mine);
    std::string other;
    const void *theirs = nullptr;
    std::thread t([&] {
        const char *text = XDSMAPI::RightToString(unknown);
        // The thread's text may be gone once the thread ends, so its content is copied here; the
        // pointer is later compared only as an address.
        theirs = text;
        other = text;
    });
    t.join();
    EXPECT_EQ("unknown 3", other);
    EXPECT_NE(static_cast<const void *>(mine), theirs) << "each thread writes a text of its own";
    // The first thread's text still stands after the other thread has written its own.
    EXPECT_STREQ("unknown 3", mine);
    EXPECT_STREQ("DM_RIGHT_EXCL", XDSMAPI::RightToString(DM_RIGHT_EXCL));
}

TEST(FacadeHandles, TextForms) {
    unsigned char bytes[40];
    for (int i = 0; i < 40; i++)
        bytes[i] = static_cast<unsigned char>(i);
    xdsm_handle_t h{bytes, 16};
    // Digits come in upper case, with a dash after every 8 bytes.
    EXPECT_STREQ("0001020304050607-08090A0B0C0D0E0F", handleHexString(&h));
    h.hlen = 40;
    // The text is capped at 32 bytes: 64 digits and 3 dashes make 67, where all 40 bytes would
    // need 84.
    EXPECT_EQ(67u, strlen(handleHexString(&h)));
    xdsm_handle_t empty{};
    EXPECT_STREQ("", handleHexString(&empty));

    // The grouped text is the calling thread's own.
    h.hlen = 16;
    // The pointer is kept across the other thread's call, so a buffer shared between threads would
    // show 0102 in the last check.
    const char *mine = handleHexString(&h);
    std::string theirs;
    std::thread t([&] {
        xdsm_handle_t o{bytes + 1, 2};
        theirs = handleHexString(&o);
    });
    t.join();
    EXPECT_EQ("0102", theirs);
    EXPECT_STREQ("0001020304050607-08090A0B0C0D0E0F", mine);

    char text[80];
    memset(text, 'x', sizeof text);
    // The size must be at least 69 even for a short handle: these 16 bytes need only 33 with the
    // terminator, yet 68 gives an empty text. This form has no dashes.
    handleToHexString(h, text, 68);
    EXPECT_STREQ("", text);
    handleToHexString(h, text, 69);
    EXPECT_STREQ("000102030405060708090A0B0C0D0E0F", text);

    struct Case {
        const char *text;
        size_t size;
        // Digits are taken in pairs. A bad pair ends the conversion but keeps the bytes before it,
        // as 0AZ1 leaves 0A. An odd number of digits, or an output size below 32, writes nothing.
        std::vector<int> want; // the bytes written (-1: untouched)
    } cases[] = {
        {"0A1b", 32, {0x0A, 0x1B, -1}},
        {"0AZ1", 32, {0x0A, -1}},
        {"0A1", 32, {-1}},
        {"0A1b", 31, {-1}},
        {"0", 32, {-1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[40];
        // The filler 0xEE marks untouched bytes, which is what -1 in the table stands for.
        memset(out, 0xEE, sizeof out);
        hexStringToBuff(c.text, out, c.size);
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_EQ(c.want[i] < 0 ? 0xEE : c.want[i], out[i]) << i;
    }
    // 66 digits are 33 bytes. They would fit the 40 bytes of out, but the text is over the 32-byte
    // limit and nothing is converted.
    std::string longText(66, 'A');
    unsigned char out[40];
    memset(out, 0xEE, sizeof out);
    hexStringToBuff(longText.c_str(), out, sizeof out);
    EXPECT_EQ(0xEE, out[0]);

    unsigned char copy[16] = {};
    // The result is the number of bytes copied, so an empty handle and a missing target both give
    // 0.
    EXPECT_EQ(0u, handleCopy(&empty, copy));
    EXPECT_EQ(0u, handleCopy(&h, nullptr));
    EXPECT_EQ(16u, handleCopy(&h, copy));
    EXPECT_EQ(0, memcmp(copy, bytes, 16));

    xdsm_handle_t owned{};
    ASSERT_EQ(1, handleSetWithString(&owned, bytes, 16));
    // The handle gets memory of its own, so the caller's bytes may change or go away, and
    // handleFree must release it.
    EXPECT_NE(static_cast<void *>(bytes), owned.hanp);
    EXPECT_STREQ("0001020304050607-08090A0B0C0D0E0F", handleHexString(&owned));
    handleFree(&owned);
    EXPECT_EQ(1, handleIsNull(&owned));
    // The first handleFree left a null handle, so a second call has nothing to release.
    handleFree(&owned);
}

TEST(FacadeHandles, ValidityWithoutCallsForSpecialValues) {
    // This test has no fixture, so it chooses the mode and clears the counters itself.
    dmemu_set_mode(DMEMU_INPROCESS);
    dmemu_clear_calls();
    xdsm_handle_t global{DM_GLOBAL_HANP, 0};
    xdsm_handle_t invalid{DM_INVALID_HANP, 16};
    xdsm_handle_t null{nullptr, 0};
    // The special pointer decides and not the length: the global handle is valid with length 0,
    // the invalid one is refused with length 16.
    EXPECT_EQ(1, handleIsValid(&global));
    EXPECT_EQ(0, handleIsValid(&invalid));
    EXPECT_EQ(0, handleIsValid(&null));
    EXPECT_EQ(0, handleIsValid(nullptr));
    EXPECT_EQ(0u, dmemu_calls("handle_is_valid"));
}

// A managed directory with one file for the file operations.
class FacadeFile : public Facade {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        Facade::SetUp();
        dir = tempDir("fs");
        store = tempDir("store");
        ASSERT_FALSE(dir.empty() || store.empty());
        dm_fsid_t fsid = 0;
        ASSERT_EQ(0, dmemu_enable_fs(dir.c_str(), store.c_str(), 262144, 0, &fsid))
            << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        path = dir + "/f";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(8, write(fd, "abcdefgh", 8));
        close(fd);
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService());
        // getXDSMAPI hands out an object that outlives the test. A session id left in it would
        // make createSession return that id and open nothing.
        facade->setSID(0);
        // Ids of their own, apart from the small ones other suites choose.
        static dm_sessid_t nextId = 0x7B000000;
        // The id base grows by 0x100 for each test, starting with 0x7B000100, so tests in one
        // process do not reuse each other's session ids.
        ASSERT_EQ(0, dmemu_set_next_sid(nextId += 0x100));
        sid = facade->createSession(0, "facade test", 0);
        ASSERT_NE(0u, sid) << strerror(errno);
        ASSERT_EQ(1, handleSetWithPath(&handle, path.c_str())) << strerror(errno);
        // The counters start after the setup, so its create_session is not part of what a test
        // counts.
        dmemu_clear_calls();
    }
    // TearDown runs even when SetUp skipped the test; an empty dir then means there is nothing to
    // undo.
    void TearDown() override {
        if (dir.empty())
            return;
        handleFree(&handle);
        facade->setSID(0);
        Facade::TearDown();
        std::string cmd = "rm -rf '" + dir + "' '" + store + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    std::string dir, store, path;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    xdsm_handle_t handle{};
};

TEST_F(FacadeFile, CreateSessionOnceAndItsInformation) {
    // While the facade remembers a session, createSession returns it, ignores the new text and
    // makes no call.
    EXPECT_EQ(sid, facade->createSession(0, "another", 0));
    EXPECT_EQ(0u, dmemu_calls("create_session"));

    // Forgetting the id makes the next call open a new session; with no text given, its
    // information is the process id.
    facade->setSID(0);
    dm_sessid_t byPid = facade->createSession(0, nullptr, 0);
    ASSERT_NE(0u, byPid);
    char info[XDSM_SESSION_INFO_SIZE];
    size_t length = 0;
    ASSERT_EQ(1, facade->querySession(byPid, info, &length));
    EXPECT_EQ(std::to_string(getpid()), std::string(info));

    std::string longInfo(300, 'q');
    // The last argument 1 asks for a new session although one is remembered, and the new id
    // replaces the old.
    dm_sessid_t cut = facade->createSession(0, longInfo.c_str(), 1);
    ASSERT_NE(0u, cut);
    EXPECT_EQ(cut, facade->getSID());
    ASSERT_EQ(1, facade->querySession(cut, info, &length));
    // The information is cut to 255 characters, without an error.
    EXPECT_EQ(std::string(255, 'q'), std::string(info));
    EXPECT_EQ(2u, dmemu_calls("create_session"));
}

TEST_F(FacadeFile, ForkedChildLeavesTheParentsSession) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In the child, destroySession reports success but makes no call and keeps the id, because
        // the session belongs to the parent.
        int ok = facade->destroySession(sid, 0) == 1 && dmemu_calls("destroy_session") == 0 &&
                 facade->getSID() == sid;
        // _exit ends the child without running the exit handlers and buffered output it inherited
        // from the test program.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char info[XDSM_SESSION_INFO_SIZE];
    size_t length = 0;
    // The parent can still query the session, so the child did not end it.
    EXPECT_EQ(1, facade->querySession(sid, info, &length));

    errno = 0;
    // Destroying session 0 counts as done and returns 1, yet sets errno to EINVAL.
    EXPECT_EQ(1, facade->destroySession(0, 0));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(1, facade->destroySession(sid, 0));
    EXPECT_EQ(0u, facade->getSID());
    EXPECT_EQ(1u, dmemu_calls("destroy_session"));
}

// Refusals come before any call, with EINVAL and lastErrno untouched.
TEST_F(FacadeFile, RefusalsMakeNoCall) {
    // An arbitrary marker: it must still be there after all the refusals.
    facade->setLastErrno(1234);
    char buf[16];
    size_t rlen = 0;
    dm_attrname_t name{};
    memcpy(name.an_chars, "KIVObj", 6);
    xdsm_handle_t invalid{DM_INVALID_HANP, 16};
    struct Case {
        const char *what;
        const char *fn;
        std::function<long long()> call;
        // The failure value depends on the method: -1 where a count is returned, 0 where the
        // result is a yes or no.
        long long fail;
    } cases[] = {
        {"readInvis without session", "read_invis",
         [&] { return facade->readInvis(0, handle, DM_NO_TOKEN, 0, nullptr, 8, buf); }, -1},
        {"readInvis without buffer", "read_invis",
         [&] { return facade->readInvis(sid, handle, DM_NO_TOKEN, 0, nullptr, 8, nullptr); }, -1},
        {"readInvis invalid handle", "read_invis",
         [&] { return facade->readInvis(sid, invalid, DM_NO_TOKEN, 0, nullptr, 8, buf); }, -1},
        {"writeInvis without session", "write_invis",
         [&] { return facade->writeInvis(0, handle, DM_NO_TOKEN, 0, 0, 8, buf); }, -1},
        {"writeInvis without buffer", "write_invis",
         [&] { return facade->writeInvis(sid, handle, DM_NO_TOKEN, 0, 0, 8, nullptr); }, -1},
        {"getDmattr session before pointers", "get_dmattr",
         [&] { return facade->getDmattr(0, handle, DM_NO_TOKEN, &name, 16, buf, nullptr); }, 0},
        {"setDmattr invalid handle", "set_dmattr",
         [&] { return facade->setDmattr(sid, invalid, DM_NO_TOKEN, &name, 0, 4, buf); }, 0},
        {"sendMsg to no session", "send_msg",
         [&] { return facade->sendMsg(0, DM_MSGTYPE_ASYNC, 4, buf); }, -1},
        {"sendMsg length without buffer", "send_msg",
         [&] { return facade->sendMsg(sid, DM_MSGTYPE_ASYNC, 4, nullptr); }, -1},
        {"getEvents without session", "get_events",
         [&] { return facade->getEvents(0, 1, 0, sizeof buf, buf, &rlen); }, 0},
        {"respondEvent without session", "respond_event",
         [&] { return facade->respondEvent(0, DM_NO_TOKEN, DM_RESP_CONTINUE, 0); }, 0},
        {"getBulkAttr session first", "get_bulkattr",
         [&] {
             return facade->getBulkAttr(0, invalid, DM_NO_TOKEN, 0, nullptr, 0, nullptr, nullptr);
         },
         -1},
        {"setRegion without regions", "set_region",
         [&] { return facade->setRegion(sid, handle, DM_NO_TOKEN, 1, nullptr, nullptr, 0); }, 0},
    };
    // Each case resets errno, so an EINVAL left by the case before cannot pass for its own.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.fail, c.call());
        EXPECT_EQ(EINVAL, errno);
        EXPECT_EQ(0u, dmemu_calls(c.fn));
    }
    EXPECT_EQ(1234, facade->getLastErrno());
    // queryEvent is not supported, whatever the state.
    uint64_t v = 0;
    errno = 0;
    EXPECT_EQ(0, facade->queryEvent(sid, DM_NO_TOKEN, 8, &v));
    EXPECT_EQ(ENXIO, errno);
    // A zero-length message without a buffer reaches the library.
    facade->sendMsg(sid, DM_MSGTYPE_ASYNC, 0, nullptr);
    EXPECT_EQ(1u, dmemu_calls("send_msg"));
}

TEST_F(FacadeFile, InvisibleReadAndShortWrite) {
    char buf[16] = {};
    // Asking 16 bytes of an 8-byte file returns 8; at offset 8, the end of the file, the read
    // returns 0.
    EXPECT_EQ(8, facade->readInvis(sid, handle, DM_NO_TOKEN, 0, nullptr, 16, buf));
    EXPECT_EQ(0, memcmp(buf, "abcdefgh", 8));
    EXPECT_EQ(0, facade->readInvis(sid, handle, DM_NO_TOKEN, 8, nullptr, 16, buf));

    // The third argument is the number of calls that will fail, here one, so later reads work
    // again.
    ASSERT_EQ(0, dmemu_fail("read_invis", EIO, 1, 0, 0));
    errno = 0;
    EXPECT_EQ(-1, facade->readInvis(sid, handle, DM_NO_TOKEN, 0, nullptr, 16, buf));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(EIO, facade->getLastErrno());

    // A short count without an error of its own is lack of space, also
    // with a stale errno before the call.
    ASSERT_EQ(0, dmemu_fail("write_invis", 0, 1, 0, 0));
    errno = EAGAIN;
    // The stale EAGAIN must not be reported: the call wrote less than asked and gave no reason,
    // which becomes ENOSPC in both places.
    EXPECT_EQ(-1, facade->writeInvis(sid, handle, DM_NO_TOKEN, 0, 0, 8, buf));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(ENOSPC, facade->getLastErrno());
    ASSERT_EQ(0, dmemu_fail("write_invis", EACCES, 1, 0, 0));
    EXPECT_EQ(-1, facade->writeInvis(sid, handle, DM_NO_TOKEN, 0, 0, 8, buf));
    // When the library does name an error, that one is kept and not turned into ENOSPC.
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(EACCES, facade->getLastErrno());
    // Four bytes at offset 2 replace cdef and leave both ends, so the file reads abWXYZgh.
    EXPECT_EQ(4, facade->writeInvis(sid, handle, DM_NO_TOKEN, 0, 2, 4, const_cast<char *>("WXYZ")));
    EXPECT_EQ(8, facade->readInvis(sid, handle, DM_NO_TOKEN, 0, nullptr, 16, buf));
    EXPECT_EQ(0, memcmp(buf, "abWXYZgh", 8));
}

TEST_F(FacadeFile, AttributesRightsAndTheLockTest) {
    dm_attrname_t name{};
    memcpy(name.an_chars, "KIVObj", 6);
    char value[] = "v1";
    ASSERT_EQ(1, facade->setDmattr(sid, handle, DM_NO_TOKEN, &name, 0, 2, value));
    char back[8] = {};
    size_t rlen = 0;
    ASSERT_EQ(1, facade->getDmattr(sid, handle, DM_NO_TOKEN, &name, sizeof back, back, &rlen));
    EXPECT_EQ(2u, rlen);
    // A size of 0 asks how much room is needed: the call fails with E2BIG, and rlen gives the 2
    // bytes of the value.
    EXPECT_EQ(0, facade->getDmattr(sid, handle, DM_NO_TOKEN, &name, 0, back, &rlen));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(2u, rlen);
    EXPECT_EQ(1, facade->removeDmattr(sid, handle, DM_NO_TOKEN, 0, &name));
    // Removing the attribute again fails, and lastErrno agrees with errno.
    EXPECT_EQ(0, facade->removeDmattr(sid, handle, DM_NO_TOKEN, 0, &name));
    EXPECT_EQ(errno, facade->getLastErrno());

    EXPECT_EQ(0, facade->handleIsLocked(sid, handle));
    // Another token holds the exclusive right: locked, after a bounded wait.
    ASSERT_EQ(0, dmemu_set_rrwait_ms(50));
    dm_token_t holder = DM_NO_TOKEN;
    // A right is held by a token, so the test needs a user event to be the other holder.
    ASSERT_EQ(1, facade->createUserEvent(sid, 0, nullptr, &holder));
    ASSERT_EQ(1, facade->requestRight(sid, handle, holder, 0, DM_RIGHT_EXCL));
    EXPECT_EQ(1, facade->handleIsLocked(sid, handle));
    EXPECT_EQ(1, facade->releaseRight(sid, handle, holder));
    // The event is answered after its right is released, so it does not stay pending in the
    // session.
    EXPECT_EQ(1, facade->respondEvent(sid, holder, DM_RESP_CONTINUE, 0));
    // No user event: counted as locked.
    ASSERT_EQ(0, dmemu_fail("create_userevent", EAGAIN, 1, 0, 0));
    // handleIsLocked needs a user event for its own attempt; without one it cannot tell and takes
    // the careful answer.
    EXPECT_EQ(1, facade->handleIsLocked(sid, handle));
}

TEST_F(FacadeFile, AbortAllTokensGrowsOnceAndAnswersEvery) {
    // 1500 events are more than the first listing has room for, which forces a second listing with
    // a larger buffer.
    for (int i = 0; i < 1500; i++) {
        dm_token_t t = DM_NO_TOKEN;
        ASSERT_EQ(1, facade->createUserEvent(sid, 0, nullptr, &t)) << i;
    }
    dmemu_clear_calls();
    EXPECT_EQ(1, facade->abortAllTokens(sid));
    // One listing fails for lack of room, the second succeeds, and each of the 1500 tokens then
    // gets one answer.
    EXPECT_EQ(2u, dmemu_calls("getall_tokens"));
    EXPECT_EQ(1500u, dmemu_calls("respond_event"));
    dm_token_t rest[4];
    // The start value 99 shows that the count is really written when no token is left.
    unsigned n = 99;
    EXPECT_EQ(1, facade->getAllTokens(sid, 4, rest, &n));
    EXPECT_EQ(0u, n);

    // More events arrive between the two listings: E2BIG again, no third.
    dmemu_clear_calls();
    // Both listings fail, so the method gives up with E2BIG after the second instead of trying
    // until the events stop coming.
    ASSERT_EQ(0, dmemu_fail("getall_tokens", E2BIG, 2, 0, 0));
    errno = 0;
    EXPECT_EQ(0, facade->abortAllTokens(sid));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(E2BIG, facade->getLastErrno());
    EXPECT_EQ(2u, dmemu_calls("getall_tokens"));
}

TEST_F(FacadeFile, PathOfAHandleGrowsItsBufferThreeTimes) {
    xdsm_handle_t dirHandle{};
    ASSERT_EQ(1, handleSetWithPath(&dirHandle, dir.c_str()));
    uint32_t length = 99;
    // The path comes in a new array that the caller releases with delete[]; length is set by the
    // call, at least the size of the path.
    char *p = handleToPath(&dirHandle, &handle, length);
    ASSERT_NE(nullptr, p) << strerror(errno);
    EXPECT_EQ(path, std::string(p));
    EXPECT_GE(length, path.size());
    delete[] p;

    dmemu_clear_calls();
    // Four failures cover the first try and the three repeats with a larger buffer; after the
    // fourth, E2BIG goes to the caller and length is 0.
    ASSERT_EQ(0, dmemu_fail("handle_to_path", E2BIG, 4, 0, 0));
    errno = 0;
    EXPECT_EQ(nullptr, handleToPath(&dirHandle, &handle, length));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(0u, length);
    EXPECT_EQ(4u, dmemu_calls("handle_to_path"));
    ASSERT_EQ(0, dmemu_fail("handle_to_path", EBADF, 1, 0, 0));
    EXPECT_EQ(nullptr, handleToPath(&dirHandle, &handle, length));
    EXPECT_EQ(EBADF, errno);
    xdsm_handle_t none{};
    // An empty directory handle gives no path.
    EXPECT_EQ(nullptr, handleToPath(&none, &handle, length));
    handleFree(&dirHandle);
}

TEST_F(FacadeFile, ConfigurationAndEventLists) {
    xdsm_handle_t fs{};
    ASSERT_EQ(1, handleSetFsHandle(&fs, handle));
    dm_fsid_t fsid = handleGetFsID(&handle);
    ASSERT_NE(0u, fsid);
    ASSERT_EQ(0, dmemu_set_config(fsid, DM_CONFIG_MAX_MANAGED_REGIONS, 7));
    xdsm_configResult_t result{};
    ASSERT_EQ(1, facade->getConfig(fs, &result));
    // Each item has its own valid flag, so a caller must test it before using the value; item 0 is
    // never filled.
    EXPECT_EQ(7u, result.item[DM_CONFIG_MAX_MANAGED_REGIONS].value);
    EXPECT_EQ(1u, result.item[DM_CONFIG_MAX_MANAGED_REGIONS].valid);
    EXPECT_EQ(0u, result.item[0].valid);

    // One option that cannot be read fails the whole query, and the 7 set above is then not marked
    // valid either.
    ASSERT_EQ(0, dmemu_fail_config(fsid, DM_CONFIG_MAX_ATTRIBUTE_SIZE));
    xdsm_configResult_t after{};
    errno = 0;
    EXPECT_EQ(0, facade->getConfig(fs, &after));
    EXPECT_NE(0, errno);
    EXPECT_EQ(0u, after.item[DM_CONFIG_MAX_MANAGED_REGIONS].valid);

    xdsm_eventset_t supported = 0;
    // The result pointer may be null; the call still succeeds.
    EXPECT_EQ(1, facade->getConfigEvents(fs, nullptr));
    EXPECT_EQ(1, facade->getConfigEvents(fs, &supported));
    EXPECT_NE(0u, supported & (1u << XDSM_EVENT_READ));

    xdsm_eventset_t set = 1u << XDSM_EVENT_DESTROY;
    ASSERT_EQ(1, facade->setEventList(sid, handle, DM_NO_TOKEN, &set, XDSM_EVENT_MAX))
        << strerror(errno);
    // The limit is translated as well: XDSM_EVENT_MAX must reach the library as its own 26.
    EXPECT_NE(std::string::npos, dmemu_last_args("set_eventlist").find("26"))
        << dmemu_last_args("set_eventlist");
    xdsm_eventset_t got = 0;
    unsigned n = 0;
    ASSERT_EQ(1, facade->getEventList(sid, handle, DM_NO_TOKEN, 32, &got, &n));
    // The set is translated on the way in and back on the way out, so it must return unchanged.
    EXPECT_EQ(set, got);
    handleFree(&fs);
}

} // namespace

namespace {

// An event message at the start of buf: type, token, and the event data at
// dataOffset of dataLength bytes.
void putMessage(std::vector<unsigned char> &buf, uint32_t type, uint32_t dataOffset,
                uint32_t dataLength) {
    dm_eventmsg_t msg{};
    msg.ev_type = type;
    msg.ev_token = {9, 0};
    msg.ev_sequence = 3;
    msg.ev_data.vd_offset = dataOffset;
    msg.ev_data.vd_length = dataLength;
    // The buffer only grows. Bytes behind the header stay as they were, so event data can be
    // placed before or after this call.
    if (buf.size() < sizeof msg)
        buf.resize(sizeof msg);
    memcpy(buf.data(), &msg, sizeof msg);
}

TEST(FacadeEvents, EventBufferIndexAndReadsWithinTheLength) {
    xdsm_eventIndex_t index[XDSM_EVENT_INDEX_SIZE];
    std::vector<unsigned char> buf;
    putMessage(buf, DM_EVENT_CLOSE, 0, 0);
    // The filler makes sure that the zeros expected below were written by the call.
    memset(index, 0x55, sizeof index);
    errno = 33;
    EXPECT_EQ(1, XDSMAPI::analyzeEventBuffer(buf.data(), buf.size(), index, 1));
    EXPECT_EQ(33, errno);
    EXPECT_EQ(0, index[0].offset);
    EXPECT_EQ(0, index[0].length);
    EXPECT_EQ(1u, index[0].type);

    // A READ whose handle ends 70 bytes after the message start: 72.
    buf.assign(70, 0);
    // The data starts at 36 and the handle lies 24 bytes into it with 10 bytes, so it ends at 36 +
    // 24 + 10 = 70; the index rounds this up to 72.
    putMessage(buf, DM_EVENT_READ, 36, 24 + 10);
    dm_data_event_t de{};
    de.de_handle.vd_offset = 24;
    de.de_handle.vd_length = 10;
    de.de_offset = 4096;
    de.de_length = 100;
    memcpy(buf.data() + 36, &de, sizeof de);
    EXPECT_EQ(1, XDSMAPI::analyzeEventBuffer(buf.data(), buf.size(), index, 1));
    EXPECT_EQ(72, index[0].length);
    EXPECT_EQ(static_cast<uint32_t>(XDSM_EVENT_READ), index[0].type);

    // The same message cut short: nothing is read past the length, and the
    // handle that does not fit counts as absent.
    std::vector<unsigned char> cut(buf.begin(), buf.begin() + 65);
    EXPECT_EQ(1, XDSMAPI::analyzeEventBuffer(cut.data(), cut.size(), index, 1));
    // The handle ends at 70, beyond the 65 bytes given, so it adds no length, while the call still
    // succeeds.
    EXPECT_EQ(0, index[0].length);
    std::vector<unsigned char> tiny(buf.begin(), buf.begin() + 10);
    // Ten bytes do not hold a whole message header, so the type is left 0 rather than read from
    // beyond the end.
    EXPECT_EQ(1, XDSMAPI::analyzeEventBuffer(tiny.data(), tiny.size(), index, 1));
    EXPECT_EQ(0u, index[0].type);
    // Only a missing buffer is a failure, whatever length is claimed for it.
    EXPECT_EQ(0, XDSMAPI::analyzeEventBuffer(nullptr, 100, index, 1));
}

} // namespace
