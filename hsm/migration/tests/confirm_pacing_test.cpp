// Confirm pacing: the intervals computed from the server's time-out and the
// test flags, and the confirm step against the recording verb peer with the
// transaction timer's clock moved by the test.
#include "hsm/migration/confirm_pacing.h"

#include <gtest/gtest.h>

#include "foundation/dates.h"
#include "messages/trace.h"
#include "verbs/tests/verb_fixtures.h"

using verbtest::Bytes;
using verbtest::shortVerb;

namespace {

// Moves the set's transaction timer seconds into the past.
void age(dsConfirmSet *set, int seconds) {
    // Only the start moves, so successive calls add up while the timer is not restarted: 19 and
    // then 1 make an age of 20 seconds without any sleeping.
    static_cast<dsTimer_t *>(set->txnTimer)->start -= seconds;
}

// Holds a test flag set for one scope. The destructor clears the flag instead of restoring earlier
// values, so guards on the same flag must not be nested.
struct FlagGuard {
    explicit FlagGuard(TestFlag &f, int number) : flag(f) {
        flag.set = 1;
        flag.number = number;
    }
    ~FlagGuard() {
        flag.set = 0;
        flag.number = 0;
    }
    TestFlag &flag;
};

// Builds a fresh set for each call, so a flag guard has to be in place before the call to affect
// the result.
int steadyFor(uint32_t timeout) {
    dsConfirmSet *set = dsCreateConfirmSettings(0, timeout, 0, nullptr);
    dsSetupConfirmThresholds(set);
    int steady = set->steadyInterval;
    dsDestroyConfirmSettings(set);
    return steady;
}

TEST(ConfirmPacing, SteadyIntervalFromTheServerTimeout) {
    // The expected value is the time-out less 10, kept between 1 and 45: 54 gives 44, 10 gives 1
    // and 3600 gives 45. A time-out of 0 gives 45. Below 10 an unsigned subtraction would wrap,
    // and the upper bound would then yield 45 instead of 1.
    struct {
        uint32_t timeout;
        int steady;
    } cases[] = {
        {54, 44}, {55, 45}, {10, 1}, {0, 45}, {11, 1}, {20, 10}, {3600, 45},
        // Time-outs below ten seconds still confirm every second.
        {1, 1}, {9, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(steadyFor(c.timeout), c.steady) << c.timeout;
}

TEST(ConfirmPacing, TestFlagsOverrideTheIntervals) {
    {
        // A set flag with number 0 selects 45 whatever the time-out is; without it 20 would give
        // 10 and 54 would give 44.
        FlagGuard g(TEST_CONFIRMTXNTIME, 0);
        EXPECT_EQ(steadyFor(20), 45);
        EXPECT_EQ(steadyFor(54), 45);
    }
    {
        FlagGuard g(TEST_CONFIRMTXNTIME, 7);
        EXPECT_EQ(steadyFor(20), 7);
    }
    // The guards on the other flag ended with their blocks, so the steady interval comes from the
    // time-out again: 30 - 10 = 20.
    FlagGuard g(TEST_CONFIRMINIT, 3);
    dsConfirmSet *set = dsCreateConfirmSettings(1, 30, 1, nullptr);
    dsSetupConfirmThresholds(set);
    EXPECT_EQ(set->initialInterval, 3u);
    EXPECT_EQ(set->steadyInterval, 20);
    dsDestroyConfirmSettings(set);
}

TEST(ConfirmPacing, ANullSetDoesNothing) {
    dsSetupConfirmThresholds(nullptr);
    dsStartTxnConfirmTimer(nullptr);
    dsIncrNumberOfConfirmsDone(nullptr);
    EXPECT_EQ(dsHasTxnConfirmTimerPopped(nullptr), 0);
    EXPECT_EQ(dsHasObjConfirmTimerPopped(nullptr), 0);
    EXPECT_EQ(dsGetNumberOfConfirmsDone(nullptr), 0);
    EXPECT_EQ(dsGetTotalConfirmsDone(nullptr), 0);
    EXPECT_EQ(dsConfirmStep(nullptr, nullptr, "test"), 0);
    dsDestroyConfirmSettings(nullptr);
}

class ConfirmStep : public verbtest::CannedFixture {};

TEST_F(ConfirmStep, FirstAfterTheInitialIntervalThenAfterTheSteadyOne) {
    dsConfirmSet *set = dsCreateConfirmSettings(0, 30, 0, nullptr);
    dsSetupConfirmThresholds(set);
    dsStartTxnConfirmTimer(set);
    EXPECT_EQ(static_cast<dsTimer_t *>(set->txnTimer)->duration, 1.0);

    // Nothing before the second has passed.
    EXPECT_EQ(dsConfirmStep(session, set, "test"), 0);
    EXPECT_TRUE(peer.sent.empty());

    age(set, 1);
    // The answer must be queued before the step, which sends the confirm and reads its reply in
    // the same call.
    peer.addVerb(shortVerb(0x0A, {1}));
    EXPECT_EQ(dsConfirmStep(session, set, "test"), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], (Bytes{0x00, 0x04, 0x09, 0xA5}));
    EXPECT_EQ(dsGetNumberOfConfirmsDone(set), 1);
    // The timer runs again, now with the steady interval.
    EXPECT_EQ(static_cast<dsTimer_t *>(set->txnTimer)->duration, 20.0);
    // One second short of the 20, so no answer is queued and the count of sent verbs must stay at
    // 1.
    age(set, 19);
    EXPECT_EQ(dsConfirmStep(session, set, "test"), 0);
    EXPECT_EQ(peer.sent.size(), 1u);
    age(set, 1);
    peer.addVerb(shortVerb(0x0A, {1}));
    EXPECT_EQ(dsConfirmStep(session, set, "test"), 0);
    EXPECT_EQ(peer.sent.size(), 2u);

    // A new transaction of the same object starts with the steady interval.
    dsInitNumberOfConfirmsDone(set);
    dsStartTxnConfirmTimer(set);
    EXPECT_EQ(static_cast<dsTimer_t *>(set->txnTimer)->duration, 20.0);
    EXPECT_EQ(dsGetNumberOfConfirmsDone(set), 0);
    // Resetting the transaction's count leaves the total alone, so both earlier confirms still
    // show here.
    EXPECT_EQ(dsGetTotalConfirmsDone(set), 2);
    dsDestroyConfirmSettings(set);
}

TEST_F(ConfirmStep, ARefusedConfirmEndsTheSendWithItsCode) {
    dsConfirmSet *set = dsCreateConfirmSettings(0, 0, 0, nullptr);
    dsSetupConfirmThresholds(set);
    dsStartTxnConfirmTimer(set);
    age(set, 2);
    // An answer byte of 2 instead of 1 makes the step return 157, yet the confirm still counts in
    // the total.
    peer.addVerb(shortVerb(0x0A, {2}));
    EXPECT_EQ(dsConfirmStep(session, set, "test"), 157);
    EXPECT_EQ(dsGetTotalConfirmsDone(set), 1);
    dsDestroyConfirmSettings(set);
}

TEST_F(ConfirmStep, ASetWithoutASteadyIntervalNeverConfirms) {
    FlagGuard g(TEST_CONFIRMTXNTIME, -1);
    dsConfirmSet *set = dsCreateConfirmSettings(0, 30, 0, nullptr);
    dsSetupConfirmThresholds(set);
    set->steadyInterval = 0;
    dsStartTxnConfirmTimer(set);
    // 100 seconds exceeds both the initial interval and the largest computed steady one, so only
    // the zero interval can hold back the confirm, even the first.
    age(set, 100);
    EXPECT_EQ(dsConfirmStep(session, set, "test"), 0);
    EXPECT_TRUE(peer.sent.empty());
    dsDestroyConfirmSettings(set);
}

} // namespace
