// The return-code map and the return-code log: the rows of the map, codes
// without a message of their own, and the inserts that reach the server's
// event log through the session.
#include <gtest/gtest.h>

#include <nl_types.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <set>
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
#include "testing/build_paths.h"

namespace {

// Several rows overlap on purpose or by chance without conflict: 53 lies in the run from 51 to 59,
// where it gives 1351 + 2 = 1353, and also has a row of its own with 1353. A changed row must
// still agree with every other row that covers its code.
TEST(RcMap, CodesGiveTheirMessages) {
    // Every row of the map's published description, code by code.
    const struct {
        // Both ends are inclusive. With step 1 the messages climb with the codes, with step 0 the
        // whole run shares one message, and with step -1 they fall: -54 gives 1034 and -51 gives
        // 1034 - 3 = 1031.
        int first;
        int last;
        uint16_t message; // of first
        int step;         // message of first + k is message + step * k
    } rows[] = {
        {1, 18, 1301, 1},       {20, 23, 1320, 1},      {51, 59, 1351, 1},
        {61, 63, 1361, 1},      {27, 27, 1353, 0},      {53, 53, 1353, 0},
        {940, 940, 1353, 0},    {40, 40, 11575, 0},     {-1, -1, 5283, 0},
        {-50, -50, 1017, 0},    {-54, -51, 1034, -1},   {101, 101, 1074, 0},
        {102, 102, 1030, 0},    {4102, 4102, 1030, 0},  {4169, 4169, 1030, 0},
        {104, 106, 14005, 1},   {124, 124, 14000, 0},   {133, 133, 14001, 0},
        {600, 600, 14003, 0},   {601, 601, 14002, 0},   {139, 139, 14014, 0},
        {145, 146, 14014, 0},   {151, 151, 14014, 0},   {157, 157, 14014, 0},
        {111, 111, 14009, 0},   {117, 117, 14009, 0},   {4175, 4175, 14009, 0},
        {122, 122, 14020, 0},   {150, 150, 14020, 0},   {287, 287, 14020, 0},
        {185, 185, 1115, 0},    {2006, 2011, 214, 1},   {2014, 2020, 221, 1},
        {4001, 4001, 1611, 0},  {4006, 4007, 1611, 0},  {4009, 4009, 1611, 0},
        {4100, 4101, 1064, 0},  {4103, 4103, 1064, 0},  {4105, 4106, 1064, 0},
        {4120, 4121, 1064, 0},  {4136, 4136, 1064, 0},  {4150, 4150, 1064, 0},
        {4156, 4156, 1064, 0},  {4189, 4189, 1064, 0},  {4135, 4135, 1067, 0},
        {4157, 4157, 1067, 0},  {4167, 4168, 1067, 0},  {4170, 4174, 1067, 0},
        {4176, 4181, 1067, 0},  {4183, 4183, 1067, 0},  {4300, 4314, 1912, 1},
        {4341, 4341, 1949, 0},  {4342, 4343, 1950, 0},  {4345, 4345, 1950, 0},
        {4344, 4344, 1948, 0},  {4346, 4347, 1951, 0},  {4348, 4348, 1973, 0},
        {4349, 4349, 1976, 0},  {4401, 4401, 24401, 0}, {4402, 4403, 24409, 0},
        {4404, 4405, 24404, 0}, {4406, 4407, 24407, 0}, {4408, 4414, 24408, 1},
        {4415, 4415, 24407, 0}, {4416, 4421, 24416, 1}, {4422, 4422, 24421, 0},
        {4423, 4425, 24423, 1}, {4426, 4426, 24407, 0}, {4427, 4431, 24427, 1},
        {4432, 4433, 24430, 0}, {4434, 4436, 24434, 1}, {4437, 4437, 24407, 0},
        {4358, 4358, 14081, 0}, {5601, 5601, 1619, 0},  {6300, 6300, 1376, 0},
        {6301, 6302, 9378, 1},
    };
    // The failing code is printed because one row can stand for many codes and the row alone would
    // not tell which one broke.
    for (const auto &r : rows)
        for (int rc = r.first; rc <= r.last; rc++)
            EXPECT_EQ(ZolRCMap::ccMap(rc), r.message + r.step * (rc - r.first)) << "rc " << rc;
}

// The codes of the map, as closed runs in ascending order.
const struct {
    // Only membership is kept here, not messages. The tests below compare this table with the map
    // in both directions, so a code added to or removed from the map needs the same change here,
    // and the counts 643 and 566 may change with it.
    int first;
    int last;
} mapKeys[] = {
    {-452, -450}, {-370, -361}, {-304, -303}, {-254, -254}, {-191, -190}, {-72, -71},
    {-54, -50},   {-1, -1},     {1, 18},      {20, 27},     {29, 30},     {32, 34},
    {36, 36},     {38, 38},     {40, 43},     {45, 59},     {61, 71},     {73, 75},
    {78, 80},     {101, 102},   {104, 120},   {122, 122},   {124, 133},   {135, 139},
    {144, 158},   {160, 168},   {170, 171},   {173, 176},   {178, 179},   {184, 192},
    {197, 199},   {203, 204},   {207, 211},   {231, 245},   {247, 250},   {253, 255},
    {257, 257},   {264, 271},   {274, 274},   {280, 282},   {285, 285},   {287, 289},
    {291, 292},   {295, 295},   {297, 298},   {400, 400},   {402, 402},   {404, 406},
    {408, 412},   {419, 421},   {424, 428},   {430, 430},   {433, 433},   {435, 435},
    {438, 439},   {500, 500},   {600, 601},   {612, 612},   {645, 646},   {654, 663},
    {665, 665},   {668, 668},   {670, 674},   {682, 682},   {700, 703},   {811, 811},
    {816, 816},   {821, 821},   {828, 828},   {863, 867},   {918, 920},   {924, 924},
    {928, 928},   {930, 930},   {933, 935},   {940, 940},   {950, 950},   {958, 958},
    {960, 961},   {963, 963},   {965, 965},   {980, 981},   {986, 987},   {990, 990},
    {992, 993},   {996, 998},   {2000, 2002}, {2004, 2004}, {2006, 2012}, {2014, 2035},
    {2041, 2041}, {2050, 2050}, {2060, 2065}, {2070, 2070}, {2080, 2082}, {2090, 2090},
    {2100, 2107}, {2110, 2114}, {2120, 2120}, {2200, 2200}, {2210, 2210}, {2228, 2231},
    {2300, 2302}, {2400, 2405}, {3006, 3008}, {3018, 3021}, {3024, 3024}, {3026, 3026},
    {3030, 3031}, {4001, 4001}, {4004, 4007}, {4009, 4009}, {4011, 4011}, {4050, 4050},
    {4100, 4110}, {4119, 4121}, {4130, 4130}, {4132, 4133}, {4135, 4136}, {4140, 4142},
    {4144, 4144}, {4149, 4150}, {4152, 4154}, {4156, 4159}, {4161, 4163}, {4165, 4190},
    {4192, 4199}, {4212, 4213}, {4218, 4218}, {4221, 4222}, {4300, 4321}, {4323, 4325},
    {4328, 4333}, {4336, 4339}, {4341, 4351}, {4353, 4354}, {4358, 4359}, {4401, 4437},
    {4580, 4584}, {4600, 4607}, {4651, 4651}, {4654, 4655}, {4657, 4661}, {5601, 5618},
    {5702, 5702}, {5705, 5705}, {5710, 5710}, {5717, 5717}, {5722, 5722}, {5748, 5751},
    {5801, 5805}, {5821, 5822}, {5824, 5825}, {5827, 5832}, {5850, 5850}, {6000, 6000},
    {6004, 6004}, {6006, 6007}, {6050, 6054}, {6111, 6111}, {6300, 6302},
};

// A linear scan with both ends included: 18 is found in the run 1 to 18, while 19 falls between
// that run and the one starting at 20 and gives false.
bool isMapKey(int rc) {
    for (const auto &k : mapKeys)
        if (rc >= k.first && rc <= k.last)
            return true;
    return false;
}

// Exactly the codes of the map are in it, 643 of them with 566 messages,
// and the codes without a published row have messages of their own: the
// option layer's for patterns and option values, runs after the published
// runs, none the general message of an unknown code.
TEST(RcMap, TheMapHoldsItsCodesWithTheirOwnMessages) {
    size_t codes = 0;
    std::set<uint16_t> messages;
    // The sweep reaches far past the lowest key, -452, and the highest, 6302, so a stray code
    // outside the listed runs is noticed as well as a lost one.
    for (int rc = -100000; rc <= 100000; rc++) {
        // Reset for each code, so that a lookup that reports success without writing a message
        // fails the check against 0 instead of passing with the previous code's value.
        uint16_t message = 0;
        // ccLookUp tells by its return value whether a code is mapped; ccMap would answer an
        // unmapped code with the fallback message and log it.
        bool found = ZolRCMap::ccLookUp(rc, &message);
        // Fatal, so a mismatch ends the sweep at the first wrong code instead of repeating for up
        // to 200001 of them.
        ASSERT_EQ(found, isMapKey(rc)) << "rc " << rc;
        if (!found)
            continue;
        codes++;
        messages.insert(message);
        // A mapped code with the fallback message could not be told from an unknown one by callers
        // of ccMap.
        EXPECT_NE(message, RCMAP_FALLBACK_MESSAGE) << "rc " << rc;
        EXPECT_NE(message, 0) << "rc " << rc;
    }
    EXPECT_EQ(codes, 643u);
    // Fewer messages than codes, because codes may share one: 102, 4102 and 4169 all give 1030.
    EXPECT_EQ(messages.size(), 566u);

    // Several of these carry on a published run: 20 to 23 give 1320 to 1323, so 24 gives 1324, and
    // 2006 to 2011 give 214 to 219, so 2012 gives 220. A message may still serve two codes, as
    // 1040 does for 147 and 412.
    const struct {
        int rc;
        uint16_t message;
    } own[] = {
        {24, 1324},   {80, 1380},   {147, 1040},  {148, 1041},   {149, 1042},   {400, 1038},
        {402, 1043},  {411, 1039},  {412, 1040},  {996, 1978},   {998, 1980},   {144, 14144},
        {2012, 220},  {2021, 228},  {2035, 242},  {4315, 1927},  {4336, 1948},  {4339, 1951},
        {4359, 1971}, {5602, 1620}, {5618, 1636}, {4184, 24184}, {5702, 25702}, {-363, 5292},
    };
    for (const auto &o : own)
        EXPECT_EQ(ZolRCMap::ccMap(o.rc), o.message) << o.rc;
}

// Every message the map gives stands in the compiled catalogue, under its
// own number.
TEST(RcMap, EveryMappedMessageIsInTheCatalogue) {
    nl_catd catalogue = catopen(vudtest::catalogPath().c_str(), 0);
    // catopen reports failure with the value -1 cast to nl_catd, not with a null pointer.
    ASSERT_NE(reinterpret_cast<nl_catd>(-1), catalogue) << vudtest::catalogPath();
    // catgets returns this very pointer when the message is absent, so comparing addresses below
    // is enough to detect a gap.
    const char *missing = "\x01";
    std::set<uint16_t> checked;
    for (const auto &k : mapKeys) {
        for (int rc = k.first; rc <= k.last; rc++) {
            uint16_t message = 0;
            ASSERT_TRUE(ZolRCMap::ccLookUp(rc, &message)) << rc;
            // insert gives false in second when the message was already seen, so a message shared
            // by several codes is looked up once, and the set ends up holding the distinct
            // messages for the final count.
            if (!checked.insert(message).second)
                continue;
            const char *text = catgets(catalogue, 1, message, missing);
            ASSERT_NE(text, missing) << "message " << message << " of rc " << rc;
            // Room for QRM, the at most five digits of a uint16_t and the terminator, nine bytes
            // in all. The number is padded to at least four digits: 214 becomes QRM0214, 14005
            // becomes QRM14005.
            char prefix[16];
            snprintf(prefix, sizeof prefix, "QRM%04u", static_cast<unsigned>(message));
            EXPECT_EQ(strncmp(text, prefix, strlen(prefix)), 0) << text;
        }
    }
    // Closed only after the loop, since the texts returned by catgets belong to the open
    // catalogue.
    catclose(catalogue);
    EXPECT_EQ(checked.size(), 566u);
}

// A catalogue with messages whose inserts show what ccLog passes, and a
// session whose server takes those events.
class RcLogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/rc_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // A fatal failure inside a helper only leaves the helper; this macro makes SetUp stop too.
        // The brackets around each insert make empty ones visible, and 11573 is the text the error
        // log tests search for.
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
        // One bit per event number from 14000 on, highest bit first: 14020 gives n = 20, so byte 2
        // and mask 0x80 >> 4 = 0x08. The 125 bytes hold n from 0 to 999, so a number added to the
        // loop must lie between 14000 and 14999.
        uint8_t vector[125] = {};
        for (unsigned number : {14003u, 14014u, 14015u, 14020u}) {
            unsigned n = number - 14000;
            // Or-ed in, because numbers can share a byte: 14014 and 14015 set 0x02 and 0x01 of
            // byte 1.
            vector[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
        }
        session->sessSetEventVector(vector, sizeof vector);
    }
    void TearDown() override {
        // The session is unlinked from the peer before it is destroyed; the peer is a fixture
        // member and is not the session's to free.
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
        // The log file of some tests lies in dir, so it is closed before the directory is removed.
        vudtest::closeErrorLog();
        nlterm();
        destroyNlsGlobalObject();
        // GlobalRC is a single instance shared by the process, so codes left in it would carry
        // over into the next test.
        GlobalRC::Instance()->clearAllRC();
        // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The text of every event sent so far.
    std::vector<std::string> sentTexts() const {
        // Bytes 14 and 15 hold the text's offset, high byte first, counted from byte 30: 0x01 0x02
        // means 258, so the text starts at byte 288. It is read to the end of the verb, which
        // requires the text to be the last field.
        std::vector<std::string> texts;
        for (const auto &verb : peer.sent) {
            unsigned txtOff = (verb[14] << 8) | verb[15];
            texts.emplace_back(verb.begin() + 30 + txtOff, verb.end());
        }
        return texts;
    }

    // Fixes the session, the server as target and the last argument, so that tests vary only the
    // message, the code and the inserts. With cache left at 0 the event is sent during the call.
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
    // One code from the gap between -1 and 1, one from the gap between 158 and 160, and one above
    // the highest key.
    for (int rc : {0, 159, 99999})
        EXPECT_EQ(ZolRCMap::ccMap(rc), RCMAP_FALLBACK_MESSAGE) << rc;
    // The stream is buffered, and the file is read back through a separate ifstream that would
    // miss unflushed text.
    fflush(errorLogFile.stream);
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    // The final period pins the whole number, so a longer code starting with the same digits does
    // not match.
    for (const char *rc : {"code 0.", "code 159.", "code 99999."})
        EXPECT_NE(text.str().find(rc), std::string::npos) << text.str();
}

// The codes of the map are never reported as unknown; the codes just beside
// them are.
TEST_F(RcLogFixture, OnlyCodesOutsideTheMapAreReported) {
    std::string logPath = dir + "/vuderror.log";
    errorLogFile.stream = fopen(logPath.c_str(), "a");
    ASSERT_NE(errorLogFile.stream, nullptr);
    errorLogFile.opened = 1;
    // Apart from 108, which lies inside 104 to 120, these are first or last codes of their runs,
    // where a wrong bound would show.
    for (int rc : {-452, -361, -190, -71,  108,  120,  144,  158,  298,  703,  998,
                   2000, 2405, 3031, 4011, 4199, 4359, 4661, 5618, 5850, 6054, 6111})
        ZolRCMap::ccMap(rc);
    fflush(errorLogFile.stream);
    // Must be checked before the next loop, whose unmapped codes write to the same file.
    EXPECT_EQ(std::filesystem::file_size(logPath), 0u);

    // Each lies directly outside a run, for example 4191 between the runs ending at 4190 and
    // starting at 4192.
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
    // The expected length of a name once ccLog has cut it, against the 3000 characters passed in.
    std::string cut(2303, 'n');
    const struct {
        const char *name;
        uint32_t number;
        // Chooses how the inserts are built, independently of number: 600 and 919 drop both texts,
        // and 185 turns the name "/" into an empty one. Where the code is an insert only its low
        // byte appears: 0x1FF gives 255, and 600, which is 0x258, gives 0x58 = 88.
        int rc;
        std::string object;
        const char *t2;
        const char *t3;
        // The sent text is not the catalogue text as it stands: QRM14020E arrives as QRM4020E, and
        // the \001 byte is gone.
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
        // The cases share one peer, so events of the previous case must go before the count of one
        // below can hold.
        peer.sent.clear();
        EXPECT_EQ(log(c.number, c.rc, c.object.c_str(), c.t2, c.t3), 0);
        std::vector<std::string> texts = sentTexts();
        // Fatal, because texts[0] must not be read when nothing was sent.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.text);
    }
}

// Number 0 counts as success. The cache is checked as well as the peer, since an event merely held
// back would also leave sent empty.
TEST_F(RcLogFixture, MessageZeroLogsNothing) {
    EXPECT_EQ(log(0, 5, "/fs/f", "a", "b"), 0);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(session->eventCache, nullptr);
}

TEST_F(RcLogFixture, TheCacheFlagKeepsTheEventForLater) {
    EXPECT_EQ(log(14020, 5, "/fs/f", "a", "b", 1), 0);
    EXPECT_TRUE(peer.sent.empty());
    ASSERT_NE(session->eventCache, nullptr);
    // The flush sends the held event, and its text has the same form as that of an event sent at
    // once.
    ASSERT_EQ(session->sessFlushEvent(), 0);
    EXPECT_EQ(sentTexts(), std::vector<std::string>{"QRM4020E [/fs/f][a][b]"});
}

// A null session is accepted, and the result then depends on formatting alone: the catalogue
// opened in SetUp has 14020 but not 14999.
TEST_F(RcLogFixture, WithoutASessionTheLogCallsResultComesBack) {
    // Nothing can go to a server; the message formats, so the result is 0.
    EXPECT_EQ(ZolRCLog::ccLog(nullptr, CU_EVENT_TO_SERVER, 14020, 5, "/f", "", "", 0, 1), 0);
    // A message the catalogue does not have formats to nothing.
    EXPECT_EQ(ZolRCLog::ccLog(nullptr, CU_EVENT_TO_SERVER, 14999, 5, "/f", "", "", 0, 1),
              CU_RC_EMPTY_EVENT);
    EXPECT_TRUE(peer.sent.empty());
}

} // namespace
