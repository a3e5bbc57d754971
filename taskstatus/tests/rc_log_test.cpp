// The return-code map and the return-code log: the rows of the map, codes
// without a message of their own, and the inserts that reach the server's
// event log through the session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "foundation/global_rc.h"
#include "messages/log_file.h"
#include "messages/messages.h"
#include "session/session_object.h"
#include "taskstatus/rc_log.h"
#include "verbs/verb_services.h"
#include "testing/peer/verb_test_peer.h"
#include "testing/test_catalogue.h"
#include "testing/error_log.h"

namespace {

TEST(RcMap, CodesGiveTheirMessages) {
    const struct {
        int rc;
        uint16_t message;
    } rows[] = {
        {1, 1301},     {18, 1318},    {23, 1323},    {27, 1353},    {53, 1353},    {940, 1353},
        {40, 11575},   {-1, 5283},    {-50, 1017},   {-51, 1031},   {-54, 1034},   {101, 1074},
        {102, 1030},   {4102, 1030},  {4169, 1030},  {104, 14005},  {106, 14007},  {124, 14000},
        {133, 14001},  {600, 14003},  {601, 14002},  {139, 14014},  {157, 14014},  {111, 14009},
        {4175, 14009}, {287, 14020},  {185, 1115},   {2006, 214},   {2008, 216},   {2011, 219},
        {2014, 221},   {2020, 227},   {4009, 1611},  {4189, 1064},  {4183, 1067},  {4300, 1912},
        {4314, 1926},  {4341, 1949},  {4344, 1948},  {4345, 1950},  {4349, 1976},  {4401, 24401},
        {4403, 24409}, {4405, 24404}, {4408, 24408}, {4422, 24421}, {4433, 24430}, {4436, 24436},
        {4437, 24407}, {4358, 14081}, {5601, 1619},  {6300, 1376},  {6302, 9379},
    };
    for (const auto &r : rows)
        EXPECT_EQ(ZolRCMap::ccMap(r.rc), r.message) << "rc " << r.rc;
}

// A catalogue with messages whose inserts show what ccLog passes, and a
// session whose server takes those events.
class RcLogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rc_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_NO_FATAL_FAILURE(vudtest::openTestCatalogue(
            dir, "11573 \"QRM11573W \\001No message for return code %d.\\n\"\n"
                 "14003 \"QRM14003E \\001[%s]\"\n"
                 "14014 \"QRM14014E \\001[%s][%s][%s][%d]\"\n"
                 "14015 \"QRM14015E \\001[%s][%d]\"\n"
                 "14020 \"QRM14020E \\001[%s][%s][%s]\"\n"));

        session = new_SessionObject(nullptr, 0);
        ASSERT_NE(session, nullptr);
        session->sessSetVerbLink(&peer);
        uint8_t map[16] = {};
        map[0] = 0x02; // the server serves event logging
        session->sessCopyFuncMap(map);
        uint8_t vector[125] = {};
        for (unsigned number : {14003u, 14014u, 14015u, 14020u}) {
            unsigned n = number - 14000;
            vector[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
        }
        session->sessSetEventVector(vector, sizeof vector);
    }
    void TearDown() override {
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
        vudtest::closeErrorLog();
        nlterm();
        destroyNlsGlobalObject();
        GlobalRC::Instance()->clearAllRC();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The text of every event sent so far.
    std::vector<std::string> sentTexts() const {
        std::vector<std::string> texts;
        for (const auto &verb : peer.sent) {
            unsigned txtOff = (verb[14] << 8) | verb[15];
            texts.emplace_back(verb.begin() + 30 + txtOff, verb.end());
        }
        return texts;
    }

    int log(uint32_t number, int rc, const char *name, const char *t2, const char *t3,
            int cache = 0) {
        return ZolRCLog::ccLog(session, CU_EVENT_TO_SERVER, number, rc, name, t2, t3, cache, 1);
    }

    std::string dir;
    VerbTestPeer peer;
    Sess_o *session = nullptr;
};

TEST_F(RcLogFixture, ACodeWithoutAMessageIsLoggedAndGetsTheFallback) {
    std::string logPath = dir + "/vuderror.log";
    errorLogFile.stream = fopen(logPath.c_str(), "a");
    ASSERT_NE(errorLogFile.stream, nullptr);
    errorLogFile.opened = 1;
    for (int rc : {0, 159, 99999})
        EXPECT_EQ(ZolRCMap::ccMap(rc), RCMAP_FALLBACK_MESSAGE) << rc;
    fflush(errorLogFile.stream);
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    for (const char *rc : {"code 0.", "code 159.", "code 99999."})
        EXPECT_NE(text.str().find(rc), std::string::npos) << text.str();
}

// Every code of the map has its message, also those between the runs with
// a fixed offset, and none of them is reported as unknown; the codes just
// beside them are.
TEST_F(RcLogFixture, EveryMappedCodeHasItsMessage) {
    std::string logPath = dir + "/vuderror.log";
    errorLogFile.stream = fopen(logPath.c_str(), "a");
    ASSERT_NE(errorLogFile.stream, nullptr);
    errorLogFile.opened = 1;
    const struct {
        int rc;
        uint16_t message;
    } own[] = {
        {24, 1324},  {80, 1380},  {147, 1040}, {148, 1041}, {149, 1042},
        {400, 1038}, {402, 1043}, {411, 1039}, {412, 1040}, {144, RCMAP_FALLBACK_MESSAGE},
    };
    for (const auto &o : own)
        EXPECT_EQ(ZolRCMap::ccMap(o.rc), o.message) << o.rc;
    for (int rc : {-452, -361, -190, -71,  108,  120,  158,  298,  703,  998, 2000,
                   2405, 3031, 4011, 4199, 4359, 4661, 5618, 5850, 6054, 6111})
        ZolRCMap::ccMap(rc);
    fflush(errorLogFile.stream);
    EXPECT_EQ(std::filesystem::file_size(logPath), 0u);

    for (int rc : {-453, -360, -2, 19, 28, 60, 103, 159, 169, 401, 2003, 4191, 4438, 6112, 6303})
        EXPECT_EQ(ZolRCMap::ccMap(rc), RCMAP_FALLBACK_MESSAGE) << rc;
    fflush(errorLogFile.stream);
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    for (const char *rc : {"code -453.", "code 19.", "code 2003.", "code 6303."})
        EXPECT_NE(text.str().find(rc), std::string::npos) << text.str();
}

TEST_F(RcLogFixture, InsertsFollowTheCodeAndTheMessage) {
    std::string longName(3000, 'n');
    std::string cut(2303, 'n');
    const struct {
        const char *name;
        uint32_t number;
        int rc;
        std::string object;
        const char *t2;
        const char *t3;
        std::string text;
    } cases[] = {
        {"NameAndTexts", 14020, 5, "/fs/f", "-a", "-b", "QRM4020E [/fs/f][-a][-b]"},
        {"MissingTextsAreEmpty", 14020, 5, "/fs/f", nullptr, nullptr, "QRM4020E [/fs/f][][]"},
        {"ReturnCodeByteFor14014", 14014, 139, "/fs/f", "-a", "-b",
         "QRM4014E [/fs/f][-a][-b][139]"},
        {"LowByteOfTheCode", 14014, 0x1FF, "/x", "", "", "QRM4014E [/x][][][255]"},
        {"NameOnlyCodeDropsTheTexts", 14003, 600, "/fs/g", "-a", "-b", "QRM4003E [/fs/g]"},
        {"NameOnlyWithCodeByte", 14015, 600, "/fs/g", "-a", "-b", "QRM4015E [/fs/g][88]"},
        {"RootNameOfCode185IsEmpty", 14020, 185, "/", "-a", "-b", "QRM4020E [][-a][-b]"},
        {"LongNameIsCut", 14020, 5, longName, "", "", "QRM4020E [" + cut + "][][]"},
        {"NameOnlyKeepsTheWholeName", 14003, 919, longName, nullptr, nullptr,
         "QRM4003E [" + longName + "]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer.sent.clear();
        EXPECT_EQ(log(c.number, c.rc, c.object.c_str(), c.t2, c.t3), 0);
        std::vector<std::string> texts = sentTexts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.text);
    }
}

TEST_F(RcLogFixture, MessageZeroLogsNothing) {
    EXPECT_EQ(log(0, 5, "/fs/f", "a", "b"), 0);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(session->eventCache, nullptr);
}

TEST_F(RcLogFixture, TheCacheFlagKeepsTheEventForLater) {
    EXPECT_EQ(log(14020, 5, "/fs/f", "a", "b", 1), 0);
    EXPECT_TRUE(peer.sent.empty());
    ASSERT_NE(session->eventCache, nullptr);
    ASSERT_EQ(session->sessFlushEvent(), 0);
    EXPECT_EQ(sentTexts(), std::vector<std::string>{"QRM4020E [/fs/f][a][b]"});
}

TEST_F(RcLogFixture, WithoutASessionTheLogCallsResultComesBack) {
    // Nothing can go to a server; the message formats, so the result is 0.
    EXPECT_EQ(ZolRCLog::ccLog(nullptr, CU_EVENT_TO_SERVER, 14020, 5, "/f", "", "", 0, 1), 0);
    // A message the catalogue does not have formats to nothing.
    EXPECT_EQ(ZolRCLog::ccLog(nullptr, CU_EVENT_TO_SERVER, 14999, 5, "/f", "", "", 0, 1),
              CU_RC_EMPTY_EVENT);
    EXPECT_TRUE(peer.sent.empty());
}

} // namespace
