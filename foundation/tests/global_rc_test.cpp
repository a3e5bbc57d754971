// The process return code: levels, the three maxima, clears, lock failure.
#include "foundation/global_rc.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/tests/global_rc_test_access.h"
#include "messages/message_catalogue.h"
#include "messages/trace.h"

namespace {

// Every test starts and ends with cleared codes and test flag AUDITLOGRC off.
class GlobalRCTest : public ::testing::Test {
protected:
    void SetUp() override {
        g = GlobalRC::Instance();
        g->clearAllRC();
        savedFlag = TEST_AUDITLOGRC;
        TEST_AUDITLOGRC = {0, 0, nullptr};
    }
    void TearDown() override {
        TEST_AUDITLOGRC = savedFlag;
        GlobalRC::Instance()->clearAllRC();
    }
    void expectCodes(int rc, int macroMax, int max) {
        EXPECT_EQ(rc, g->get());
        EXPECT_EQ(macroMax, g->getMacroMax());
        EXPECT_EQ(max, g->getMax());
    }
    void setAuditFlag(int number) { TEST_AUDITLOGRC = {1, number, nullptr}; }

    GlobalRC *g = nullptr;
    TestFlag savedFlag{};
};

// Outside the catalogue's range of numbers: its severity cannot be found.
constexpr int unknownMessage = 99998;

TEST_F(GlobalRCTest, InstanceIsOneObjectThatStartsAtZero) {
    EXPECT_EQ(g, GlobalRC::Instance());
    expectCodes(0, 0, 0);
}

TEST_F(GlobalRCTest, WarningMessageRaisesAllThreeOnceOnly) {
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
        g->clearAllRC();
        EXPECT_EQ(1, g->set(number)) << number;
        EXPECT_EQ(4, g->get()) << number;
    }
}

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
    // Asking the catalogue would give no severity (level 0) here.
    EXPECT_EQ(1, g->set(9999));
    expectCodes(12, 12, 12);
}

// With the product catalogue open, a number it does not hold has no severity.
class GlobalRCCatalogueTest : public GlobalRCTest {
protected:
    void SetUp() override {
        GlobalRCTest::SetUp();
        ASSERT_NE(nullptr, newNlsGlobalObject(nullptr, 0));
        nlsReturnInfo_t info;
        ASSERT_EQ(0, nlinit("AMENG", 10, VUD_BUILD_DIR "/messages/catalog", ctCLSpaceMGT, 1, 1, 1,
                            &info, nullptr));
    }
    void TearDown() override {
        nlterm();
        destroyNlsGlobalObject();
        GlobalRCTest::TearDown();
    }
};

TEST_F(GlobalRCCatalogueTest, MessageWithoutSeverityChangesNothing) {
    EXPECT_EQ(0, g->set(unknownMessage));
    expectCodes(0, 0, 0);
    g->set(1086);
    EXPECT_EQ(0, g->set(unknownMessage));
    expectCodes(4, 4, 4);
}

TEST_F(GlobalRCTest, LowerLevelAfterHigherOneLeavesTheCode) {
    g->set(9999);
    EXPECT_EQ(0, g->set(1086));
    expectCodes(12, 12, 12);
}

TEST_F(GlobalRCTest, ClearRCKeepsTheMaxima) {
    setAuditFlag(0);
    g->set(2046); // level 8
    EXPECT_EQ(1, g->clearRC());
    expectCodes(0, 8, 8);
    EXPECT_EQ(1, g->set(1086));
    expectCodes(4, 8, 8);
}

TEST_F(GlobalRCTest, ClearMacroRCKeepsOnlyTheProcessMaximum) {
    g->set(9999);
    EXPECT_EQ(1, g->clearMacroRC());
    expectCodes(0, 0, 12);
    g->set(1086);
    expectCodes(4, 4, 12);
    EXPECT_EQ(1, g->clearAllRC());
    expectCodes(0, 0, 0);
}

TEST_F(GlobalRCTest, DeletedObjectIsMadeAgainFresh) {
    g->set(9999);
    delete g;
    g = GlobalRC::Instance();
    expectCodes(0, 0, 0);
    EXPECT_EQ(1, g->set(1086));
    expectCodes(4, 4, 4);
}

// Without its mutex the object reports the failure (message 9999, which
// itself comes back through set) and must neither recurse nor raise.
TEST_F(GlobalRCTest, MissingMutexLeavesSetWithoutEffectAndClearsAnyway) {
    g->set(1086);
    MutexDesc *saved = GlobalRCTestAccess::mutexOf(g);
    GlobalRCTestAccess::mutexOf(g) = nullptr;

    EXPECT_EQ(0, g->set(9999));
    expectCodes(4, 4, 4); // the getters read without the lock
    EXPECT_EQ(1, g->clearRC());
    EXPECT_EQ(0, g->get());
    EXPECT_EQ(1, g->clearAllRC());
    EXPECT_EQ(0, g->getMax());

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

    delete GlobalRC::Instance();
    psSetThreadMode(0);
    g = GlobalRC::Instance();
}

} // namespace
