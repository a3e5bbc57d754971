// The process return code: levels, the three maxima, clears, lock failure.
#include "foundation/global_rc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "foundation/tests/global_rc_test_access.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "testing/gencat.h"

namespace {

// Messages of every severity letter, a listed number given severity E so the
// list must win over the catalogue, and the internal-error message given
// severity I so its level cannot come from the catalogue.
const char testCatalogue[] = R"($set 1
$quote "
1086 "QRM1086E listed number with an error severity\n"
2046 "QRM2046E \001Error writing to the audit log: %s (errno = %d). Audit logging to '%s' has been stopped.\n"
6001 "QRM6001Z z\n"
6002 "QRM6002T t\n"
6003 "QRM6003R r\n"
6004 "QRM6004K k\n"
6005 "QRM6005I i\n"
6006 "QRM6006W w\n"
6007 "QRM6007E e\n"
6008 "QRM6008S s\n"
6009 "QRM6009L l\n"
9999 "QRM9999I \001%s(%u): %s"
)";

// The output functions receive only the text, so the captured messages go into a variable at file
// level. SetUp empties it for each test.
std::vector<std::string> shownTexts;
int captureText(const char *text) {
    shownTexts.push_back(text);
    return 0;
}
// The same function fills every slot, so a message is captured whichever output function it is
// sent to.
nlsOutFunc captureAll[NLS_OUT_FUNCS] = {captureText, captureText, captureText,
                                        captureText, captureText, captureText,
                                        captureText, captureText, captureText};

// A message object over a catalogue compiled for the test, cleared codes and
// test flag AUDITLOGRC off; all of it undone afterwards.
class GlobalRCTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedFlag = TEST_AUDITLOGRC;
        // With the flag off, message 2046 has its default level; tests that need another one set
        // the flag themselves.
        TEST_AUDITLOGRC = {0, 0, nullptr};
        char dirTemplate[] = "/tmp/global_rc_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dirTemplate));
        dir = dirTemplate;
        compileCatalogue();
        // Keeps the language settings and catalogue path of the machine running the test from
        // influencing which catalogue is opened.
        setenv("LANG", "C", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        unsetenv("NLSPATH");
        shownTexts.clear();
        ASSERT_NE(nullptr, newNlsGlobalObject(captureAll, 1));
        nlsReturnInfo_t info;
        ASSERT_EQ(0, nlinit("AMENG", 10, dir.c_str(), ctCLSpaceMGT, 1, 1, 1, &info, nullptr));
        // The object outlives a single test, so codes raised earlier have to be cleared before the
        // first check.
        g = GlobalRC::Instance();
        g->clearAllRC();
    }
    void TearDown() override {
        nlterm();
        destroyNlsGlobalObject();
        TEST_AUDITLOGRC = savedFlag;
        // Fetched anew and not taken from g, because tests may delete the object and have it made
        // again.
        GlobalRC::Instance()->clearAllRC();
        std::filesystem::remove_all(dir);
    }

    void compileCatalogue() {
        std::string sub = dir + "/EN_US";
        std::filesystem::create_directory(sub);
        std::string source = sub + "/vudclientV3.cat.msg";
        // The unnamed stream is destroyed at the end of this statement, which closes the file
        // before gencat reads it.
        std::ofstream(source) << testCatalogue;
        std::string out = sub + "/vudclientV3.cat";
        ASSERT_NO_FATAL_FAILURE(vudtest::gencat(out, source));
    }
    // Checks the current code, the maximum since the last macro clear and the maximum of the
    // process, in that order. Each getter is called once, which the report count in the
    // missing-mutex test relies on.
    void expectCodes(int rc, int macroMax, int max) {
        EXPECT_EQ(rc, g->get());
        EXPECT_EQ(macroMax, g->getMacroMax());
        EXPECT_EQ(max, g->getMax());
    }
    void setAuditFlag(int number) { TEST_AUDITLOGRC = {1, number, nullptr}; }

    std::string dir;
    GlobalRC *g = nullptr;
    TestFlag savedFlag{};
};

// Not in the test catalogue: its severity cannot be found.
constexpr int unknownMessage = 6100;

TEST_F(GlobalRCTest, InstanceIsOneObjectThatStartsAtZero) {
    EXPECT_EQ(g, GlobalRC::Instance());
    expectCodes(0, 0, 0);
}

TEST_F(GlobalRCTest, WarningMessageRaisesAllThreeOnceOnly) {
    // set returns 1 only when it raises the current code. The second call with the same level
    // finds 4 already there and returns 0.
    EXPECT_EQ(1, g->set(1086));
    expectCodes(4, 4, 4);
    EXPECT_EQ(0, g->set(1086));
    expectCodes(4, 4, 4);
}

TEST_F(GlobalRCTest, EachListedNumberGivesLevelFour) {
    const int listed[] = {326,   1086,  1115,  1136,  1147,  1154,  1159,  1228,  1242,  1243,
                          1269,  1413,  1469,  1753,  1754,  1802,  1803,  1804,  1946,  1947,
                          3008,  5154,  5279,  5823,  14005, 14007, 14008, 14017, 14018, 14025,
                          14037, 14042, 14044, 14045, 14084, 14973, 14987};
    for (int number : listed) {
        // Without the clear, only the first number would raise the code from 0 to 4, and set would
        // return 0 for the rest.
        g->clearAllRC();
        EXPECT_EQ(1, g->set(number)) << number;
        EXPECT_EQ(4, g->get()) << number;
    }
}

// With the flag off the level is 12. With it on, the flag's number is used if it is 4, 8 or 12;
// the other values tried here, 0 and -3, give 8.
TEST_F(GlobalRCTest, AuditLogFailureLevelFollowsTestFlag) {
    struct Case {
        bool flagSet;
        int number;
        int level;
    } cases[] = {
        {false, 0, 12}, {true, 0, 8}, {true, -3, 8}, {true, 4, 4}, {true, 8, 8}, {true, 12, 12},
    };
    for (const Case &c : cases) {
        g->clearAllRC();
        TEST_AUDITLOGRC = {static_cast<unsigned char>(c.flagSet), c.number, nullptr};
        g->set(2046);
        EXPECT_EQ(c.level, g->get()) << "flag set " << c.flagSet << " value " << c.number;
    }
}

TEST_F(GlobalRCTest, InternalErrorGivesTwelveWithoutTheCatalogue) {
    EXPECT_EQ(1, g->set(9999));
    expectCodes(12, 12, 12);
}

TEST_F(GlobalRCTest, OtherNumbersGetTheirLevelFromTheSeverity) {
    struct Case {
        int number;
        char letter;
        int level;
    } cases[] = {
        {6001, 'Z', 0}, {6002, 'T', 0},  {6003, 'R', 0},  {6004, 'K', 12}, {6005, 'I', 0},
        {6006, 'W', 8}, {6007, 'E', 12}, {6008, 'S', 12}, {6009, 'L', 0},
    };
    for (const Case &c : cases) {
        g->clearAllRC();
        // Level 0 cannot raise a cleared code, so set returns 0 for those letters.
        EXPECT_EQ(c.level > 0 ? 1 : 0, g->set(c.number)) << c.letter;
        EXPECT_EQ(c.level, g->get()) << c.letter;
    }
}

TEST_F(GlobalRCTest, MessageWithoutSeverityChangesNothing) {
    // Tried once from a cleared state and once at level 4, since a message without a severity must
    // neither raise the code nor lower it.
    EXPECT_EQ(0, g->set(unknownMessage));
    expectCodes(0, 0, 0);
    g->set(1086);
    EXPECT_EQ(0, g->set(unknownMessage));
    expectCodes(4, 4, 4);
}

TEST_F(GlobalRCTest, WarningAfterAnErrorLeavesTheCode) {
    // The code only rises: after 12, neither a level 8 nor a level 4 message changes it.
    g->set(6007);
    EXPECT_EQ(0, g->set(6006));
    expectCodes(12, 12, 12);
    EXPECT_EQ(0, g->set(1086));
    expectCodes(12, 12, 12);
}

TEST_F(GlobalRCTest, ClearRCKeepsTheMaxima) {
    setAuditFlag(0);
    g->set(2046); // level 8
    EXPECT_EQ(1, g->clearRC());
    expectCodes(0, 8, 8);
    // The result of set follows the current code and not the maxima: going from 0 to 4 counts as a
    // raise although both maxima stay at 8.
    EXPECT_EQ(1, g->set(1086));
    expectCodes(4, 8, 8);
}

TEST_F(GlobalRCTest, ClearMacroRCKeepsOnlyTheProcessMaximum) {
    g->set(9999);
    // Resets the current code and the macro maximum together. The process maximum stays at 12
    // until clearAllRC.
    EXPECT_EQ(1, g->clearMacroRC());
    expectCodes(0, 0, 12);
    g->set(1086);
    expectCodes(4, 4, 12);
    EXPECT_EQ(1, g->clearAllRC());
    expectCodes(0, 0, 0);
}

TEST_F(GlobalRCTest, DeletedObjectIsMadeAgainFresh) {
    g->set(9999);
    // Instance must notice the deletion and build a new object, with the 12 raised before gone
    // from all three values.
    delete g;
    g = GlobalRC::Instance();
    expectCodes(0, 0, 0);
    EXPECT_EQ(1, g->set(1086));
    expectCodes(4, 4, 4);
}

// Without its mutex the object shows message 9999 for each failing
// operation; showing it comes back through set, which must neither recurse
// nor show it again.
TEST_F(GlobalRCTest, MissingMutexIsShownOnceAndLeavesSetWithoutEffect) {
    g->set(1086);
    // mutexOf returns a reference to the pointer inside the object, so the assignment below really
    // takes the mutex away. The saved pointer is put back before the last check.
    MutexDesc *saved = GlobalRCTestAccess::mutexOf(g);
    GlobalRCTestAccess::mutexOf(g) = nullptr;

    EXPECT_EQ(0, g->set(6007));
    ASSERT_EQ(1u, shownTexts.size());
    const std::string &text = shownTexts[0];
    // Only the text before and after the source line number is compared, so edits to global_rc.cpp
    // do not break the test.
    EXPECT_EQ(0u, text.find("QRM9999I global_rc.cpp(")) << text;
    EXPECT_NE(std::string::npos, text.find("): Unable to acquire global rc mutex\n")) << text;

    expectCodes(4, 4, 4); // the getters read without the lock
    EXPECT_EQ(1, g->clearRC());
    EXPECT_EQ(0, g->get());
    EXPECT_EQ(1, g->clearAllRC());
    EXPECT_EQ(0, g->getMax());
    // One from set, three from the getters in expectCodes, then one each from clearRC, get,
    // clearAllRC and getMax: 1 + 3 + 4 = 8.
    EXPECT_EQ(8u, shownTexts.size()); // one report per operation

    GlobalRCTestAccess::mutexOf(g) = saved;
    EXPECT_EQ(1, g->set(1086));
}

TEST_F(GlobalRCTest, ConcurrentRaisesAndClearsKeepTheHighestLevel) {
    // A fresh object after the switch, so its mutex is a real one.
    delete GlobalRC::Instance();
    psSetThreadMode(1);
    g = GlobalRC::Instance();
    setAuditFlag(0);

    std::vector<std::thread> threads;
    // With the audit flag at 0 these give levels 4, 8, 12 and 4. clearRC leaves the maxima alone,
    // so both must end at 12 in whatever order the threads run. The current code depends on which
    // call came last and can only be bounded.
    const int numbers[] = {1086, 2046, 9999, 1086};
    for (int number : numbers)
        threads.emplace_back([this, number] {
            for (int i = 0; i < 2000; ++i) {
                g->set(number);
                if (i % 7 == 0)
                    g->clearRC();
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(12, g->getMacroMax());
    EXPECT_EQ(12, g->getMax());
    EXPECT_LE(g->get(), 12);

    // The object made in thread mode goes before the mode is switched back, so the next one gets a
    // mutex that fits the mode later tests run in.
    delete GlobalRC::Instance();
    psSetThreadMode(0);
    g = GlobalRC::Instance();
}

} // namespace
