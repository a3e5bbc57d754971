// Text forms of DMAPI ids, and sessions found by their information text in
// the DMAPI layer's in-process mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "testing/dmapi_hooks/dmemu.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/xdsm_handle.h"

namespace {

// Checks the text forms of session ids, tokens and rights, and the lookup of sessions by their
// information text. The session tests run on an emulation that the fixture resets before and after
// each of them; make creates sessions there, with a chosen id where the order matters, and the
// lookups then go through the listing. Injected failures show which errors a lookup passes over
// and which end it. The last tests cover the session id of the process and the requests that take
// a file system state.
TEST(DmiIdText, SessionTokenRight) {
    char buf[DMI_ID_TEXT_SIZE];
    EXPECT_STREQ("0", dmiSessionIDToString(0, buf));
    EXPECT_STREQ("FFFFFFFFFFFFFFFF", dmiSessionIDToString(~0ull, buf));
    uint64_t back = 0;
    EXPECT_EQ(~0ull, dmiSessionStringToID(buf, &back));
    EXPECT_EQ(~0ull, back);
    EXPECT_STREQ("8A0B", dmiSessionIDToString(0x8A0B, buf));
    // Reading takes hexadecimal digits up to the first other character, so 8A0B.sess gives 0x8A0B.
    // Leading blanks, a 0x prefix and small letters are accepted.
    EXPECT_EQ(0x8A0Bu, dmiSessionStringToID("8A0B.sess", &back));
    EXPECT_EQ(0x1Fu, dmiSessionStringToID("  0x1f", &back));
    // Text without a leading digit gives 0 in both the result and the output, the same as a real
    // id of 0.
    EXPECT_EQ(0u, dmiSessionStringToID("zz", &back));
    EXPECT_EQ(0u, back);
    dm_token_t token{0, 1};
    EXPECT_STREQ("0-1", dmiTokenToString(token, buf));
    token = {0xABCull, ~0ull};
    EXPECT_STREQ("ABC-FFFFFFFFFFFFFFFF", dmiTokenToString(token, buf));
    EXPECT_STREQ("DM_RIGHT_NULL", dmiRightToString(DM_RIGHT_NULL, buf));
    EXPECT_STREQ("DM_RIGHT_SHARED", dmiRightToString(DM_RIGHT_SHARED, buf));
    EXPECT_STREQ("DM_RIGHT_EXCL", dmiRightToString(DM_RIGHT_EXCL, buf));
    // 3 is outside the known rights and gets a text of its own instead of an error.
    EXPECT_STREQ("DM_RIGHT_UNKNOWN", dmiRightToString(static_cast<dm_right_t>(3), buf));
}

TEST(DmiIdText, FileSystemHooks) {
    int mode = 0;
    EXPECT_EQ(0, dmiGetFSMode(0, "/srv/hsmvol1", &mode));
    EXPECT_EQ(1, mode);
    EXPECT_EQ(1, dmiIsApiEnabled("/srv/hsmvol1"));
    EXPECT_EQ(0, dmiAddFS("/srv/hsmvol1"));
    EXPECT_EQ(0, dmiCheckFS("/srv/hsmvol1"));
    EXPECT_EQ(0, dmiRemoveFS("/srv/hsmvol1"));
}

class DmiSessions : public ::testing::Test {
protected:
    void SetUp() override {
        dmemu_set_mode(DMEMU_INPROCESS);
        ASSERT_EQ(0, dmemu_reset());
        dmiSetSid(0);
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService());
    }
    void TearDown() override {
        dmemu_clear_failures();
        dmemu_reset();
        dmiSetSid(0);
    }
    dm_sessid_t make(const char *info, dm_sessid_t id = 0) {
        // With id 0 the emulation picks the next session id by itself.
        if (id != 0)
            dmemu_set_next_sid(id);
        dm_sessid_t sid = 0;
        // dm_create_session takes a writable char pointer, so the constant text is copied first.
        std::string text = info;
        EXPECT_EQ(0, dm_create_session(DM_NO_SESSION, text.data(), &sid)) << strerror(errno);
        return sid;
    }
};

TEST_F(DmiSessions, FirstMatchInListingOrderOrTheWantedOne) {
    ASSERT_EQ(5u, make("rec1", 5));
    ASSERT_EQ(9u, make("rec1", 9));
    ASSERT_EQ(12u, make("mon1", 12));
    // A value that no session has, so a lookup that leaves its output alone would be noticed.
    uint64_t found = 77;
    EXPECT_EQ(0, dmiGetSidByName("rec1", found, 0));
    EXPECT_EQ(5u, found);
    EXPECT_EQ(0, dmiGetSidByName("rec1", found, 9));
    EXPECT_EQ(9u, found);
    // No session 7 carries this text. That is not an error: the call returns 0 and reports the
    // miss through found being 0.
    EXPECT_EQ(0, dmiGetSidByName("rec1", found, 7));
    EXPECT_EQ(0u, found);
    EXPECT_EQ(0, dmiGetSidByName("mon1", found, 0));
    EXPECT_EQ(12u, found);
    // A prefix of a name is not the name.
    EXPECT_EQ(0, dmiGetSidByName("rec", found, 0));
    EXPECT_EQ(0u, found);
    EXPECT_EQ(0, dmiGetSidByName("rec12", found, 0));
    EXPECT_EQ(0u, found);
}

TEST_F(DmiSessions, ManySessionsGrowTheListing) {
    for (int i = 0; i < 249; i++)
        make("other");
    dm_sessid_t last = make("wat1");
    // Drops the calls counted so far, so the number below belongs to this one lookup.
    dmemu_clear_calls();
    uint64_t found = 0;
    EXPECT_EQ(0, dmiGetSidByName("wat1", found, 0));
    EXPECT_EQ(last, found);
    // The first listing has too little room for the 250 sessions, and the second, with more room,
    // takes them all.
    EXPECT_EQ(2u, dmemu_calls("getall_sessions"));
}

TEST_F(DmiSessions, FiveTooSmallListingsGiveUp) {
    make("rec1");
    // The -1 makes every listing fail, so the lookup ends only because its retries are limited.
    // The old value of found is cleared even on failure.
    dmemu_fail("getall_sessions", E2BIG, -1, 0, 0);
    uint64_t found = 3;
    EXPECT_EQ(-1, dmiGetSidByName("rec1", found, 0));
    EXPECT_EQ(0u, found);
}

TEST_F(DmiSessions, SessionGoneMeanwhileIsSkippedOtherErrorsEnd) {
    dm_sessid_t first = make("rec1");
    dm_sessid_t second = make("rec1");
    uint64_t found = 0;
    ASSERT_EQ(0, dmiGetSidByName("rec1", found, 0));
    ASSERT_EQ(first, found);
    // EINVAL for the first session counts as a session that has ended since the listing, so the
    // search goes on to the second one.
    dmemu_fail("query_session", EINVAL, 1, 0, 0);
    EXPECT_EQ(0, dmiGetSidByName("rec1", found, 0));
    EXPECT_EQ(second, found);
    dmemu_clear_failures();
    dmemu_fail("query_session", EIO, 1, 0, 0);
    errno = 0;
    // EIO stops the search at the first session although the second would match, and errno is kept
    // for the caller.
    EXPECT_EQ(-1, dmiGetSidByName("rec1", found, 0));
    EXPECT_EQ(EIO, errno);
}

TEST_F(DmiSessions, ListingByInformationLeavesOutTheCaller) {
    dm_sessid_t own = make("rec1");
    dm_sessid_t other = make("rec1");
    make("mon1");
    uint64_t ids[4] = {};
    unsigned count = 0;
    EXPECT_EQ(0, dmiGetSessionID(own, 4, "rec1", ids, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(other, ids[0]);
    errno = 0;
    // With room for no ids the call fails with E2BIG but still sets count to 1, which tells the
    // caller how much room is needed.
    EXPECT_EQ(-1, dmiGetSessionID(0, 0, "mon1", ids, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(E2BIG, errno);
}

TEST_F(DmiSessions, ProcessSessionIsTheFacadeOne) {
    EXPECT_EQ(0u, dmiGetSid());
    XDSMAPI::getXDSMAPI()->setSID(0x42);
    EXPECT_EQ(0x42u, dmiGetSid());
    char info[XDSM_SESSION_INFO_SIZE];
    size_t length = 0;
    errno = 0;
    // Here 0 is the failure result, and errno holds the reason.
    EXPECT_EQ(0, XDSMAPI::getXDSMAPI()->querySession(0, info, &length));
    EXPECT_EQ(EINVAL, errno);
}

TEST(DmiFileState, RequestsNotKeptYetFailAndMasterPidIsRecordedOnce) {
    fsmState state{};
    errno = 0;
    EXPECT_EQ(-1, dmiEntryGetFSState(1, &state)); // no file system named
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, dmiEntrySetGlobalState(1, nullptr));
    EXPECT_EQ(0, dmiSessionCreateInfo(1)); // not the migrate command
    // Asking with 0 gives -1 until a call with 1 has recorded the process id. The check therefore
    // needs a process in which that has not happened yet.
    EXPECT_EQ(-1, dmiMasterPid(0));
    EXPECT_EQ(getpid(), dmiMasterPid(1));
    EXPECT_EQ(getpid(), dmiMasterPid(0));
}

} // namespace
