// The query and event verbs against canned replies: the bytes they send,
// how they read the replies, and how an event reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/global_rc.h"
#include "foundation/memory_pools.h"
#include "messages/message_catalogue.h"
#include "verbs/tests/catalogue_dir.h"
#include "messages/messages.h"
#include "session/session_object.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_services.h"
#include "testing/error_log.h"
#include "testing/peer/verb_test_peer.h"

// Runs the query, response and event calls against a canned peer that records the verbs sent and
// plays back queued replies. One group compares the bytes of the queries and the results for each
// kind of reply, and a table test checks row offsets. The event group logs messages from a small
// catalogue of its own. An event is formatted and then sent, cached in the session or kept local,
// depending on the flags, the session, its function map and its event vector. A test that expects
// the server to take a number has to enable it first.
extern char **environ;

namespace {

using Bytes = std::vector<uint8_t>;

using verbtest::shortVerb;

class VerbFixture : public verbtest::CannedFixture {};

TEST_F(VerbFixture, QueriesOpenATransactionAndSendTheirVerb) {
    const Bytes beginTxn = {0x00, 0x04, 0x12, 0xA5};
    // The node name is given in lower case and expected in upper case on the wire; a null name is
    // allowed and sends an empty one.
    ASSERT_EQ(cuPSQry(session, "node_a1"), 0);
    ASSERT_EQ(cuPSQry(session, nullptr), 0);
    ASSERT_EQ(cuOptQry(session), 0);
    ASSERT_EQ(peer.sent.size(), 6u);
    EXPECT_EQ(peer.sent[0], beginTxn);
    // The length 0x0F is 8 fixed bytes and 7 of name. The descriptor in bytes 4 to 7 says offset
    // 0, length 7, with the offset counted from the variable area at byte 8.
    EXPECT_EQ(peer.sent[1],
              (Bytes{0x00, 0x0F, 0xA0, 0xA5, 0, 0, 0, 7, 'N', 'O', 'D', 'E', '_', 'A', '1'}));
    EXPECT_EQ(peer.sent[2], beginTxn);
    EXPECT_EQ(peer.sent[3], (Bytes{0x00, 0x08, 0xA0, 0xA5, 0, 0, 0, 0}));
    EXPECT_EQ(peer.sent[4], beginTxn);
    Bytes optQry(16, 0);
    optQry[1] = 16;
    optQry[2] = 0xA2;
    optQry[3] = 0xA5;
    EXPECT_EQ(peer.sent[5], optQry);

    // A failing BeginTxn ends the query before the query verb.
    peer.sent.clear();
    peer.failNextSend(-50);
    EXPECT_EQ(cuPSQry(session, "N"), -50);
    peer.failNextSend(-58);
    EXPECT_EQ(cuOptQry(session), -58);
    EXPECT_TRUE(peer.sent.empty());
    // Without a connection.
    session->sessSetVerbLink(nullptr);
    EXPECT_EQ(cuPSQry(session, "N"), -72);
    EXPECT_EQ(cuOptQry(session), -72);
}

// One reply is put to both response calls. They signal data differently: cuGetPSQryResp returns 0
// with data and 121 at the committed end, cuGetOptQryResp 140 with data and 0 at the committed
// end.
struct ReplyCase {
    const char *what;
    Bytes verb; // empty: the receive fails with -50
    int psRc;   // cuGetPSQryResp
    int optRc;  // cuGetOptQryResp
    Bytes data; // what the data pointer covers on success
};

TEST_F(VerbFixture, RepliesOfTheTwoQueries) {
    // The descriptor says offset 2, length 3, so x and y are skipped and ABC is the data. A reader
    // that ignored the offset would return xyA.
    Bytes psResp = shortVerb(0xA1, {0, 2, 0, 3, 'x', 'y', 'A', 'B', 'C'});
    // Here the descriptor claims 9 bytes where 4 follow, which has to give 136 and no data.
    Bytes psPastEnd = shortVerb(0xA1, {0, 0, 0, 9, 'A', 'B', 'C', 'D'});
    // With the 4-byte header these 16 bytes make the fixed part of 20. Byte 3 of the body is the
    // low byte of the descriptor's length, so the data is the 2 bytes that follow.
    Bytes optBody(16, 0);
    optBody[3] = 2;
    optBody.push_back('o');
    optBody.push_back('k');
    Bytes optResp = shortVerb(0xA3, optBody);
    Bytes optShort = shortVerb(0xA3, {0, 0, 0, 0});
    // An EndTxn body is the vote, 1 for commit or 2 for abort, and then the reason. Reason 41
    // comes back unchanged from both calls, while reason 2 becomes 188 for the policy set. An
    // abort without a reason gives 136, so the option query cannot mistake it for the 0 of a
    // committed end.
    const ReplyCase cases[] = {
        {"policy-set data", psResp, 0, 136, {'A', 'B', 'C'}},
        {"policy-set data past the verb", psPastEnd, 136, 136, {}},
        {"option data", optResp, 136, 140, {'o', 'k'}},
        {"option reply shorter than its fixed part", optShort, 136, 136, {}},
        {"committed end", shortVerb(0x13, {1, 0}), 121, 0, {}},
        {"abort with reason 2", shortVerb(0x13, {2, 2}), 188, 2, {}},
        {"abort with reason 41", shortVerb(0x13, {2, 41}), 41, 41, {}},
        {"abort without a reason", shortVerb(0x13, {2, 0}), 136, 136, {}},
        {"EndTxn too short", shortVerb(0x13, {1}), 136, 136, {}},
        {"another verb", shortVerb(0x09, {}), 136, 136, {}},
        {"receive failure", {}, -50, -50, {}},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each call uses up one reply, so the reply or the failure is queued again for the second
        // one.
        for (int which = 0; which < 2; which++) {
            if (c.verb.empty())
                peer.failNextRecv(-50);
            else
                peer.addVerb(c.verb);
            // Values that are neither null nor 0 go in, so that a failing call which leaves them
            // untouched is caught below.
            uint8_t *data = reinterpret_cast<uint8_t *>(1);
            uint16_t length = 99;
            int rc = which == 0 ? cuGetPSQryResp(session, &data, &length)
                                : cuGetOptQryResp(session, &data, &length);
            int expected = which == 0 ? c.psRc : c.optRc;
            EXPECT_EQ(rc, expected) << (which == 0 ? "policy set" : "options");
            bool success = expected == (which == 0 ? 0 : 140);
            if (success) {
                ASSERT_NE(data, nullptr);
                EXPECT_EQ(Bytes(data, data + length), c.data);
            } else {
                EXPECT_EQ(data, nullptr);
                EXPECT_EQ(length, 0);
            }
        }
    }
    session->sessSetVerbLink(nullptr);
    uint8_t *data = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(cuGetPSQryResp(session, &data, &length), -72);
}

// Only an overlap fails: a row may leave bytes between its last field and its variable area, but
// fields that run into the area would not.
TEST(VerbTable, RowsDescribeTheVerbsLaidOut) {
    // Fixed widths of the field types.
    auto width = [](const verbFieldDesc &f) -> uint32_t {
        switch (f.type) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
        case 6:
        case 7:
        case 8:
        case 11:
        case 12:
            return 4;
        case 4:
            return 8;
        case 5:
            return 7;
        case 9:
            return 16;
        default:
            return f.length;
        }
    };
    struct {
        uint32_t code;
        const char *name;
        uint32_t varOffset;
    } const expected[] = {{0xA0, "PSQry", 8},       {0xA1, "PSQryResp", 8}, {0xA2, "OptQry", 16},
                          {0xA3, "OptQryResp", 20}, {0x12, "BeginTxn", 4},  {0x13, "EndTxn", 6},
                          {0xE0, "EventLog", 30}};
    for (const auto &e : expected) {
        const verbTableEntry *row = cuFindVerb(e.code);
        ASSERT_NE(row, nullptr) << e.name;
        EXPECT_STREQ(row->name, e.name);
        EXPECT_EQ(row->varOffset, e.varOffset);
    }
    // No row's fields reach past its variable area.
    for (const verbTableEntry *row = verbTable; row->name != nullptr; row++) {
        uint32_t end = row->code < 0x100 ? 4 : 12;
        for (const verbFieldDesc *f = row->fields; f->type != 0; f++)
            end += width(*f);
        EXPECT_LE(end, row->varOffset) << row->name;
    }
}

// Events: a test catalogue with message 14900 (an event number) and a
// session whose server serves event logging for it.
class EventFixture : public VerbFixture {
protected:
    void SetUp() override {
        // The base set-up comes first because the function map and the event vector go into its
        // session.
        VerbFixture::SetUp();
        char tmpl[] = "/tmp/verb_event_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_NO_FATAL_FAILURE(
            verbtest::openCatalogue(dir, "$set 1\n$quote \"\n"
                                         "14900 \"QRM14900W \\001Event %d.\\n\"\n"
                                         "14901 \"QRM14901W \\001Long event %s.\\n\"\n"
                                         "14999 \"QRM14999W \\001Too long: %s\\n\"\n"));

        uint8_t map[16] = {};
        map[0] = 0x02; // function 6: event logging
        session->sessCopyFuncMap(map);
        enable(14900);
        enable(14901);
    }
    void TearDown() override {
        ASSERT_NO_FATAL_FAILURE(verbtest::closeCatalogue(dir));
        VerbFixture::TearDown();
    }
    // Takes numbers from 14000 to 14999, as nothing checks the index into the 125 bytes. 14900 is
    // bit 900, 0x08 in byte 112. Bits add up over several calls, and the whole vector is handed to
    // the session each time.
    void enable(unsigned number) {
        unsigned n = number - 14000;
        vector[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
        session->sessSetEventVector(vector, sizeof vector);
    }

    uint8_t vector[125] = {};
    std::string dir;
};

// The event makes a verb of 57 bytes: 30 fixed, 8 for the insert item and 19 of text. The item
// comes first, so the text offset equals the item's length. The text travels without the first
// digit of the number and without the \001 of the catalogue source.
TEST_F(EventFixture, AnEventTravelsAsAnEventLogVerb) {
    ASSERT_EQ(cuLogEvent(CU_EVENT_TO_SERVER, session, 14900, 42), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    const Bytes &v = peer.sent[0];
    ASSERT_GE(v.size(), 30u);
    EXPECT_EQ(static_cast<size_t>((v[0] << 8) | v[1]), v.size());
    EXPECT_EQ(v[2], 0xE0);
    EXPECT_EQ(v[3], 0xA5);
    EXPECT_EQ((v[4] << 8) | v[5], 14900);
    EXPECT_EQ((v[7] << 8) | v[8], 1); // one insert
    EXPECT_EQ(v[9], 21);              // ASCII
    unsigned insOff = (v[10] << 8) | v[11], insLen = (v[12] << 8) | v[13];
    unsigned txtOff = (v[14] << 8) | v[15], txtLen = (v[16] << 8) | v[17];
    EXPECT_EQ(insOff, 0u);
    EXPECT_EQ(txtOff, insLen);
    EXPECT_EQ(30 + insLen + txtLen, v.size());
    EXPECT_EQ(Bytes(v.begin() + 18, v.begin() + 30), Bytes(12, 0));
    // The insert item: {length, type 3, the number}.
    EXPECT_EQ(Bytes(v.begin() + 30, v.begin() + 30 + insLen), (Bytes{0, 8, 0, 3, 0, 0, 0, 42}));
    std::string textPart(v.begin() + 30 + txtOff, v.end());
    EXPECT_EQ(textPart, "QRM4900W Event 42.\n");
}

// Not being taken by the server is no error, so each of these calls returns 0. Every step leaves
// one obstacle in place.
TEST_F(EventFixture, EventsTheServerDoesNotTakeStayLocal) {
    // No session at all.
    EXPECT_EQ(cuLogEvent(CU_EVENT_TO_SERVER, nullptr, 14900, 1), 0);
    // A number the event vector does not enable.
    memset(vector, 0, sizeof vector);
    session->sessSetEventVector(vector, sizeof vector);
    // 14901 has the bit next to that of 14900, so a lookup that is one bit off would send the
    // event.
    enable(14901);
    EXPECT_EQ(cuLogEvent(CU_EVENT_TO_SERVER, session, 14900, 1), 0);
    // A server without event logging.
    enable(14900);
    uint8_t none[16] = {};
    session->sessCopyFuncMap(none);
    EXPECT_EQ(cuLogEvent(CU_EVENT_TO_SERVER, session, 14900, 1), 0);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(session->eventCache, nullptr);
}

TEST_F(EventFixture, CachedEventsWaitForTheFlush) {
    uint8_t *buffer = session->sessGetBufferP();
    // The pattern shows whether caching writes into the session's buffer; cached events have to be
    // held elsewhere until the flush, which sends them in the order they were logged.
    memset(buffer, 0xEE, 64);
    char insert[] = "fs2";
    ASSERT_EQ(cuLogEvent(CU_EVENT_TO_SERVER | CU_EVENT_CACHE, session, 14900, 7), 0);
    ASSERT_EQ(cuLogEvent(CU_EVENT_TO_SERVER | CU_EVENT_CACHE, session, 14901, insert), 0);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(Bytes(buffer, buffer + 64), Bytes(64, 0xEE));
    ASSERT_NE(session->eventCache, nullptr);

    ASSERT_EQ(session->sessFlushEvent(), 0);
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ((peer.sent[0][4] << 8) | peer.sent[0][5], 14900);
    EXPECT_EQ((peer.sent[1][4] << 8) | peer.sent[1][5], 14901);
    EXPECT_EQ(session->eventCache, nullptr);
}

TEST_F(EventFixture, EventsThatCannotBeFormattedOrSent) {
    // 14950 is not enabled in the vector either, yet the result is 616 and not 0: a message that
    // cannot be formatted is reported before the server's choice counts.
    EXPECT_EQ(cuLogEvent(CU_EVENT_TO_SERVER, session, 14950), 616); // not in the catalogue
    EXPECT_TRUE(peer.sent.empty());
    // The send failure comes back.
    peer.failNextSend(-50);
    EXPECT_EQ(cuLogEvent(CU_EVENT_TO_SERVER, session, 14900, 3), -50);
}

// An event too long for the verb gives 623 on every way it can take, the
// local logs included, and message 14999 goes the same way in its place.
TEST_F(EventFixture, AnOverlongEventIsReplacedOnEveryWay) {
    // The replacement needs its own bit, or it would not go to the server.
    enable(14999);
    const std::string log = dir + "/error.log";
    ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(log));
    const std::string big(4000, 'z');
    // sent counts the verbs that leave during the call, cached the entries waiting in the session
    // afterwards.
    const struct {
        const char *way;
        uint8_t flags;
        bool withSession;
        size_t sent, cached;
    } ways[] = {
        {"to the server", CU_EVENT_TO_SERVER | CU_EVENT_SYSLOG, true, 1, 0},
        {"into the event cache", CU_EVENT_TO_SERVER | CU_EVENT_CACHE | CU_EVENT_SYSLOG, true, 0, 1},
        {"error log only", CU_EVENT_SYSLOG, true, 0, 0},
        {"no session", CU_EVENT_TO_SERVER | CU_EVENT_SYSLOG, false, 0, 0},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.way);
        peer.sent.clear();
        // Emptying the log each time ensures that the text found below comes from this way; the
        // flush then brings buffered output to the file before it is read.
        ASSERT_EQ(truncate(log.c_str(), 0), 0);
        EXPECT_EQ(cuLogEvent(w.flags, w.withSession ? session : nullptr, 14901, big.c_str()), 623);
        fflush(errorLogFile.stream);
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("Too long: QRM4901W Long event zzz"), std::string::npos)
            << text.str();
        ASSERT_EQ(peer.sent.size(), w.sent);
        if (w.sent == 1) {
            EXPECT_EQ((peer.sent[0][4] << 8) | peer.sent[0][5], 14999);
        }
        size_t cached = 0;
        for (sessEventEntry *e = session->eventCache; e != nullptr; e = e->next)
            cached++;
        EXPECT_EQ(cached, w.cached);
        // The flush shows what was cached and also empties the cache, so that the next way counts
        // from zero.
        if (cached > 0) {
            ASSERT_EQ(session->sessFlushEvent(), 0);
            ASSERT_EQ(peer.sent.size(), 1u);
            EXPECT_EQ((peer.sent[0][4] << 8) | peer.sent[0][5], 14999);
        }
    }
    vudtest::closeErrorLog();
}

// The server takes events of up to 3512 formatted bytes (a 3542-byte
// verb); a longer one is replaced by message 14999 and gives 623.
TEST_F(EventFixture, TheLongestEventAndOneByteMore) {
    enable(14999);
    // The formatted size of the message with a text insert of n bytes is
    // the size of its text, which is n and a fixed part (a text insert of
    // this catalogue's form makes no item).
    peer.sent.clear();
    ASSERT_EQ(cuLogEvent(CU_EVENT_TO_SERVER, session, 14901, "x"), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    // The text "QRM4901W Long event x." with its newline has 23 bytes, so the fixed part is 22. A
    // total of 3512 then needs an insert of 3490 bytes, and 3513 one of 3491.
    int fixed = static_cast<int>(peer.sent.back().size()) - 30 - 1;
    for (int total : {3512, 3513}) {
        SCOPED_TRACE(total);
        int number = 14901;
        std::string insert(static_cast<size_t>(total - fixed), 'a');
        insert.back() = 'E'; // the end of the event
        peer.sent.clear();
        int rc = cuLogEvent(CU_EVENT_TO_SERVER, session, number, insert.c_str());
        if (total == 3512) {
            EXPECT_EQ(rc, 0);
            ASSERT_EQ(peer.sent.size(), 1u);
            EXPECT_EQ(peer.sent[0].size(), 3542u);
            EXPECT_EQ((peer.sent[0][0] << 8) | peer.sent[0][1], 3542);
        } else {
            EXPECT_EQ(rc, 623);
            ASSERT_EQ(peer.sent.size(), 1u);
            const Bytes &v = peer.sent[0];
            EXPECT_EQ((v[4] << 8) | v[5], 14999);
            std::string text(v.begin() + 30, v.end());
            EXPECT_NE(text.find("Too long: QRM4901W Long event aaa"), std::string::npos) << text;
            // The dots join the kept start of the event to its kept end, and the E shows that the
            // end is the real one.
            EXPECT_NE(text.find("...aaa"), std::string::npos);
            EXPECT_NE(text.find("E."), std::string::npos);
            EXPECT_LT(v.size(), 30u + 1600u + 16u);
        }
    }
}

} // namespace
