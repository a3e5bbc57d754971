// The status block: the statistics formulas, the failed objects of the
// report, and the exchange with the plain record.
#include <gtest/gtest.h>

#include <string>

#include "foundation/linked_list.h"
#include "messages/message_catalogue.h"
#include "testing/test_catalogue.h"
#include "taskstatus/status_block.h"
#include "taskstatus/tasklet_status.h"

namespace {

// Percentages are whole numbers, while ratios are savings in hundredths of a percent: 300 left of
// 1000 is a saving of 70 %, written 7000. Each formula has its own result for a zero operand, and
// callers rely on it instead of checking first.
TEST(StatusFormulas, PercentRatioRateAndGauge) {
    EXPECT_EQ(zolPercent(0, 0), 100u); // a zero divisor comes first
    EXPECT_EQ(zolPercent(0, 5), 0u);
    EXPECT_EQ(zolPercent(250, 1000), 25u);
    EXPECT_EQ(zolRatio(0, 0), 0);
    EXPECT_EQ(zolRatio(1000, 300), 7000);
    EXPECT_EQ(zolRatio(5000, 1000), 8000);
    EXPECT_EQ(zolRatio(5000, 0), 10000);
    EXPECT_EQ(zolRatio(1000, 2000), 0); // never below 0
    // v * 100 does not fit in 64 bits: the second form.
    EXPECT_EQ(zolRatio(UINT64_MAX, UINT64_MAX / 2), 5001); // 10000 - 4999
    // The time is in microseconds and the result in units of 1024 bytes per second: 1024000 bytes
    // in one second give 1000. A time of 0 gives 0 instead of a division by zero.
    EXPECT_EQ(zolRate(1024 * 1000, 1000000.0), 1000.0);
    EXPECT_EQ(zolRate(12345, 0), 0.0);
    // The gauge stops at 99 from 5000 on at the latest, and zero or negative rates show 0. It is
    // not linear, as half of 5000 already shows 70.
    EXPECT_EQ(zolGauge(5000), 99);
    EXPECT_EQ(zolGauge(90000), 99);
    EXPECT_EQ(zolGauge(2500), 70);
    EXPECT_EQ(zolGauge(0), 0);
    EXPECT_EQ(zolGauge(-3), 0);
}

TEST(StatusBlock, DerivedFiguresFromTheCounters) {
    // Each row sets the raw counters and names the four derived figures. In the deduplication row
    // the first pair, 1000 to 300, gives the ratio 7000 and the second pair, 400 to 100, gives 75
    // % compression. The image row takes the 2000 compressed bytes against 8000 inspected, hence
    // 7500, and ignores the 4000 transferred.
    struct Case {
        const char *what;
        cliFuncState_t kind;
        uint64_t inspected, transferred, uncompressed, compressed, subfileBase;
        uint64_t dedup[4];
        int32_t compress, dedupRatio, reduction, subfile;
    } cases[] = {
        {"no data at all", 1, 0, 0, 0, 0, 0, {0, 0, 0, 0}, 0, 0, 0, 0},
        {"compressed to a quarter", 1, 0, 250, 1000, 250, 0, {0, 0, 0, 0}, 75, 0, 0, 0},
        {"deduplicated to 30 %", 1, 0, 0, 0, 0, 0, {1000, 300, 400, 100}, 75, 7000, 0, 0},
        {"inspected against sent", 1, 5000, 1000, 0, 0, 0, {0, 0, 0, 0}, 0, 0, 8000, 0},
        {"inspected, nothing sent", 1, 5000, 0, 0, 0, 0, {0, 0, 0, 0}, 0, 0, 10000, 0},
        {"nothing sent but compressed", 1, 5000, 0, 800, 0, 0, {0, 0, 0, 0}, 0, 0, 0, 0},
        {"image kinds use compressed bytes", 14, 8000, 4000, 0, 2000, 0, {0, 0, 0, 0}, 0, 0, 7500, 0},
        {"subfile reduction", 1, 0, 0, 250, 0, 1000, {0, 0, 0, 0}, 0, 0, 0, 75},
    };
    for (const Case &c : cases) {
        // A new block for each row keeps counters and results of the row before out of the
        // calculation.
        ZolStatusBlock b(c.kind, nullptr);
        b.bytesInspected = c.inspected;
        b.bytesTransferred = c.transferred;
        b.bytesUncompressed = c.uncompressed;
        b.bytesCompressed = c.compressed;
        b.bytesSubfileBase = c.subfileBase;
        for (int i = 0; i < 4; i++)
            b.dedupBytes[i] = c.dedup[i];
        b.ccCalcGeneralStats();
        EXPECT_EQ(b.compressPercent, c.compress) << c.what;
        EXPECT_EQ(b.dedupRatio, c.dedupRatio) << c.what;
        EXPECT_EQ(b.totalReductionRatio, c.reduction) << c.what;
        EXPECT_EQ(b.subfilePercent, c.subfile) << c.what;
        // Gauges depend on the time that really passed, so they are compared just where no bytes
        // were transferred and the result must be 0.
        if (c.transferred == 0) {
            EXPECT_EQ(b.networkGauge, 0) << c.what;
            EXPECT_EQ(b.aggregateGauge, 0) << c.what;
        }
    }
}

TEST(StatusBlock, ElapsedTimeLeavesPromptsOutAndSurvivesAClockSetBack) {
    ZolStatusBlock b(5, "nightly");
    EXPECT_STREQ(b.taskName, "nightly");
    // Moving the start back avoids a real wait. The 3725 seconds show on the clock as 1:02:05,
    // while the five seconds of prompt time come off elapsedTime alone, leaving 3720 seconds in
    // microseconds.
    b.startTime.tv_sec -= 3725; // 1 h 2 min 5 s ago
    b.promptTime = 5 * 1000000.0;
    b.ccCalcGeneralStats();
    EXPECT_EQ(b.elapsedClock.hour, 1);
    EXPECT_EQ(b.elapsedClock.minute, 2);
    EXPECT_EQ(b.elapsedClock.second, 5);
    EXPECT_NEAR(b.elapsedTime, 3720e6, 2e6);

    // The clock went back ten seconds: a day is added, never a negative time.
    ZolStatusBlock back(5, "");
    // An empty task name is kept as null, so code that prints the name has one case to test for.
    EXPECT_EQ(back.taskName, nullptr);
    back.startTime.tv_sec += 10;
    back.ccCalcGeneralStats();
    // Ten seconds before the start plus one day is 86390 seconds; the tolerance of two seconds
    // allows for the run time of the test.
    EXPECT_NEAR(back.elapsedTime, (24.0 * 3600 - 10) * 1e6, 2e6);
}

TEST(StatusBlock, DeltasOfATaskletAreAddedAndCleared) {
    ZolStatusBlock b(1, nullptr);
    // This tasklet belongs to no task, so its deltas reach the block just when the test adds them.
    ZolTaskletStatus t(nullptr, nullptr);
    t.objectsInspected = 7;
    t.objectsProcessed = 5;
    t.bytesTransferred = 0xFFFFFFFFull;
    t.dedupBytes[3] = 9;
    t.cacheAddState = 2;
    b.bytesTransferred = 1;
    b.ccAddDeltaStats(&t);
    EXPECT_EQ(b.objectsInspected, 7u);
    EXPECT_EQ(b.objectsProcessed, 5u);
    EXPECT_EQ(b.bytesTransferred, 0x100000000ull); // carried into the high half
    EXPECT_EQ(b.dedupBytes[3], 9u);
    EXPECT_EQ(b.cacheAddState, 2u);
    EXPECT_EQ(t.objectsInspected, 0u);
    // The cache state is not a counter: the block takes over the value 2, and the tasklet goes
    // back to 1 and not to 0.
    EXPECT_EQ(t.cacheAddState, 1u);

    // A counter lowered by a callback never takes the total below zero.
    t.objectsInspected = static_cast<uint32_t>(-10);
    // The 32-bit delta is read as signed. A total of 7 with a delta of -10 would be -3 and is held
    // at 0.
    b.ccAddDeltaStats(&t);
    EXPECT_EQ(b.objectsInspected, 0u);
    t.objectsProcessed = static_cast<uint32_t>(-1);
    // A small negative delta is subtracted as it stands, so 5 becomes 4.
    b.ccAddDeltaStats(&t);
    EXPECT_EQ(b.objectsProcessed, 4u);
}

// A failed object stores finished message text, so these tests need the message catalogue open
// before the first ccAddFailure.
class FailedObjects : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure inside a helper just leaves the helper; the wrapper makes it end SetUp
        // as well.
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    }
    void TearDown() override {
        nlterm();
        destroyNlsGlobalObject();
    }
    // The index starts at 0, and the returned object still belongs to the block's list.
    static ZolFailedObj *at(ZolStatusBlock &b, uint32_t i) {
        return static_cast<ZolFailedObj *>(llGetData(b.failedObjects, llGetItemAt(b.failedObjects, i)));
    }
};

TEST_F(FailedObjects, NamesCodesAndCuts) {
    ZolStatusBlock b(1, nullptr);
    // The codes 159, 153 and 185 add no entry to the list of failed objects, so a report does not
    // show these objects as failures.
    b.ccAddFailure(1, 159, 1654, "/fs", "/a/", "skipped");
    b.ccAddFailure(1, 153, 1654, "/fs", "/a/", "x");
    b.ccAddFailure(1, 185, 1654, "/fs", "/a/", "x");
    EXPECT_EQ(llGetNumItems(b.failedObjects), 0u);

    b.ccAddFailure(1, 106, 1654, "/fs", "/a/", "file");
    b.ccAddFailure(1, 106, 1654, "/", "/etc/", "passwd"); // root file space leaves no prefix
    b.ccAddFailure(14, 106, 1654, "/img", "/ignored/", "x"); // image kinds: the file space alone
    std::string longName(3000, 'n');
    // The full name has 3006 characters, six for "/fs/d/" and 3000 for the rest. It is cut to the
    // first 2300 and marked with three dots, 2303 in all.
    b.ccAddFailure(1, 104, 1654, "/fs", "/d/", longName.c_str());
    ASSERT_EQ(llGetNumItems(b.failedObjects), 4u);
    EXPECT_STREQ(at(b, 0)->objectName, "/fs/a/file");
    EXPECT_EQ(at(b, 0)->rc, 106u);
    EXPECT_EQ(std::string(at(b, 0)->messageText).find("/fs/a/file") != std::string::npos, true)
        << at(b, 0)->messageText;
    EXPECT_STREQ(at(b, 1)->objectName, "/etc/passwd");
    EXPECT_STREQ(at(b, 2)->objectName, "/img");
    std::string cut = at(b, 3)->objectName;
    EXPECT_EQ(cut.size(), 2303u);
    EXPECT_EQ(cut.substr(2300), "...");
}

TEST_F(FailedObjects, PlainRecordExchange) {
    ZolStatusBlock b(1, nullptr);
    b.ccAddFailure(1, 106, 1654, "/fs", "/a/", "one");
    b.objectsInspected = 12;
    b.bytesSent = 99;

    // The record starts zeroed, so its list pointer is null, which is the case ccGetStat has to
    // handle by creating a list.
    StatusBlock record{};
    b.ccGetStat(&record); // a record without a list gets one with copies
    ASSERT_NE(record.failedObjects, nullptr);
    EXPECT_EQ(llGetNumItems(record.failedObjects), 1u);
    EXPECT_EQ(record.objectsInspected, 12u);
    EXPECT_EQ(record.bytesSent, 99u);

    ZolStatusBlock other(1, nullptr);
    // A value changed between the two calls shows that ccSetStat takes its figures from the record
    // and not from the first block.
    record.objectsProcessed = 4;
    other.ccSetStat(&record); // takes the copies and deletes the record's list
    EXPECT_EQ(record.failedObjects, nullptr);
    EXPECT_EQ(other.objectsProcessed, 4u);
    EXPECT_EQ(other.objectsInspected, 12u);
    ASSERT_EQ(llGetNumItems(other.failedObjects), 1u);
    EXPECT_STREQ(at(other, 0)->objectName, "/fs/a/one");
}

TEST(StatusBlock, MiniStatisticsComeAndGo) {
    ZolStatusBlock b(5, nullptr);
    ZolMiniStat *one = b.ccAddMiniStat();
    ZolMiniStat *two = b.ccAddMiniStat();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(llGetNumItems(b.miniStats), 2u);
    b.ccDeleteMiniStat(one);
    EXPECT_EQ(llGetNumItems(b.miniStats), 1u);
    // Deletion goes by the pointer that ccAddMiniStat returned, so the second entry must have
    // moved up to the head.
    EXPECT_EQ(llGetData(b.miniStats, b.miniStats->head), two);
    b.ccSetErrMsgId("QRM1234E");
    EXPECT_STREQ(b.ccGetErrMsgId(), "QRM1234E");
    // Null clears the stored message id, so the getter gives null again and not an empty text.
    b.ccSetErrMsgId(nullptr);
    EXPECT_EQ(b.ccGetErrMsgId(), nullptr);
}

} // namespace
