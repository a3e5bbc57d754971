// Verbs in the trace: the verb-detail dump of verbs built here follows the
// table's field lists, and the registration verifier never shows.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "foundation/memory_pools.h"
#include "messages/tests/trace_fixture.h"
#include "messages/verb_dump.h"
#include "platform/system_info.h"
#include "session/session_object.h"
#include "verbs/signon_verbs.h"
#include "verbs/object_verbs.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/txn_verbs.h"

namespace {

// Checks the text the trace writes when real senders build verbs. A test prepares the canned
// session, calls a sender and searches the trace file through body(), printing the whole text when
// a search disappoints. SetUp turns the verb flags on before the canned session opens, and
// TearDown closes the session before the trace fixture goes.
class VerbTrace : public TraceFixture, protected verbtest::CannedSession {
protected:
    void SetUp() override {
        TraceFixture::SetUp();
        mpPoolInit();
        trReset(1);
        ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
        ASSERT_EQ(trEnable("-ALL -PREFIX -TIMESTAMP VERBINFO VERBDETAIL TXN", 0), 0);
        openCanned();
    }
    void TearDown() override {
        closeCanned();
        TraceFixture::TearDown();
    }
    std::string body() {
        // The trace goes through a buffered stream, so text not yet flushed would be missing when
        // the file is read by its path.
        fflush(traceObj->stream);
        return readFile(path("t.out"));
    }
};

TEST_F(VerbTrace, BuiltVerbsAreDumpedByTheirFields) {
    // cuEndTxnEnhanced tests function 23 first; without it the call returns 58 before anything is
    // dumped.
    verbtest::giveFunctions(session, {23});
    // The answer is queued beforehand, because the call below both sends and receives.
    peer.addVerb(vudpeer::endTxnEnhancedVerb(1, 0, 0, 0, 0));
    uint8_t vote = 1, deferredVote = 0;
    uint16_t reason = 0x0102, deferredReason = 0;
    uint64_t leader = 0;
    ASSERT_EQ(cuEndTxnEnhanced(session, &vote, &reason, &deferredVote, &deferredReason, &leader),
              0);
    std::string t = body();
    EXPECT_NE(t.find("EndTxnEnhanced"), std::string::npos) << t;
    EXPECT_NE(t.find("abortReasonCode"), std::string::npos) << t;
    EXPECT_NE(t.find("grpLeaderLo"), std::string::npos) << t;
}

TEST_F(VerbTrace, TheVerifierNeverShows) {
    peer.addEndTxn(1, 0);
    ASSERT_EQ(cuOpenReg(session, "hushhush", "Contact Person"), 0);
    ASSERT_EQ(peer.sent.size(), 3u);
    trPrintVerb(__FILE_NAME__, __LINE__, peer.sent[1].data());
    std::string t = body();
    EXPECT_NE(t.find("OpenReg"), std::string::npos) << t;
    EXPECT_NE(t.find("Contact Person"), std::string::npos) << t;
    // Both cases are searched, so a change of case on the way into the verb cannot hide the text.
    EXPECT_EQ(t.find("HUSHHUSH"), std::string::npos) << t;
    EXPECT_EQ(t.find("hushhush"), std::string::npos) << t;
    // Not as hexadecimal bytes either.
    EXPECT_EQ(t.find("4855"), std::string::npos) << t;
    // 48 and 55 are the ASCII codes of H and U, the first two letters in upper case.
    EXPECT_EQ(t.find("48 55"), std::string::npos) << t;
}

// The sign-on verbs print by their own layout: the texts of SignOnEnhanced2
// are found behind its 53 fixed bytes.
TEST_F(VerbTrace, SignOnVerbsAreDumpedByTheirFields) {
    verbtest::giveFunctions(session, {26});
    // 0x0203 is 2 * 256 + 3 = 515, the number looked for in the dump below.
    session->sessSetUint16(59, 0x0203);
    ASSERT_EQ(cuSignOnEnhanced(session), 0);
    dsSystemInfo_t *info = dsGetSystemInfo();
    ASSERT_NE(info, nullptr);
    char host[PS_HOST_NAME_SIZE];
    psGetComputerName(host);
    std::string t = body();
    EXPECT_NE(t.find("SignOnEnhanced2"), std::string::npos) << t;
    EXPECT_NE(t.find("dataOffset          : 53\n"), std::string::npos) << t;
    EXPECT_NE(t.find("serverAffinityID    : 515\n"), std::string::npos) << t;
    EXPECT_NE(t.find(std::string("clntOSLevel         : ") + info->osLevel + "\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find(std::string("tcpipName           : ") + host + "\n"), std::string::npos) << t;
}

// The challenge messages of the sign-on show as their descriptors only.
TEST_F(VerbTrace, TheChallengeMessageNeverShows) {
    const uint8_t message[] = {0xDE, 0xAD, 0xBE, 0xEF, 0xCA, 0xFE, 0x13, 0x57};
    ASSERT_EQ(cuSignOnAuth(session, message, sizeof message), 0);
    std::string t = body();
    EXPECT_NE(t.find("SignOnAuth"), std::string::npos) << t;
    // The field's name must be there, so an empty dump cannot satisfy the searches for absent
    // bytes.
    EXPECT_NE(t.find("authMsg"), std::string::npos) << t;
    std::string squeezed;
    // With blanks dropped and case lowered, one search matches DE AD BE EF as well as deadbeef.
    for (char c : t)
        if (c != ' ')
            squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(squeezed.find("deadbeef"), std::string::npos) << t;
    EXPECT_EQ(squeezed.find("cafe1357"), std::string::npos) << t;
}

} // namespace
