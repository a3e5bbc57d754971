// The seconds timer, the sleep loop driven by its step callback, and the
// microsecond time of day.
#include "foundation/dates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// Moves a timer's start back, as if that many seconds had passed.
void pretendElapsed(void *timer, time_t seconds) {
    static_cast<dsTimer_t *>(timer)->start -= seconds;
}

TEST(Timer, NullTimerDoesNothing) {
    EXPECT_EQ(0u, dsStartTimer(nullptr, 5));
    dsStopTimer(nullptr);
    dsAdjustTime(nullptr, 5);
    EXPECT_EQ(0, dsElapsedTime(nullptr));
    EXPECT_EQ(0, dsTimeRemaining(nullptr));
    EXPECT_EQ(0, dsHasTimerPopped(nullptr));
    dsDestroyTimer(nullptr);
}

TEST(Timer, NewTimerIsInactiveUntilStarted) {
    void *timer = dsCreateTimer();
    ASSERT_NE(nullptr, timer);
    pretendElapsed(timer, 100);
    EXPECT_EQ(0, dsTimeRemaining(timer));
    EXPECT_EQ(0, dsHasTimerPopped(timer));
    EXPECT_GE(dsElapsedTime(timer), 100);

    EXPECT_EQ(30u, dsStartTimer(timer, 30));
    EXPECT_LE(dsElapsedTime(timer), 1);
    EXPECT_GE(dsTimeRemaining(timer), 29);
    EXPECT_LE(dsTimeRemaining(timer), 30);
    dsDestroyTimer(timer);
}

TEST(Timer, PopsOnceAPeriodAndStartsAgain) {
    void *timer = dsCreateTimer();
    ASSERT_NE(nullptr, timer);
    dsStartTimer(timer, 10);
    pretendElapsed(timer, 9);
    EXPECT_EQ(0, dsHasTimerPopped(timer));
    EXPECT_GE(dsTimeRemaining(timer), 0);
    EXPECT_LE(dsTimeRemaining(timer), 1);

    pretendElapsed(timer, 1);
    EXPECT_EQ(1, dsHasTimerPopped(timer));
    // The pop restarted the period from now.
    EXPECT_EQ(0, dsHasTimerPopped(timer));
    EXPECT_GE(dsTimeRemaining(timer), 9);

    // Long overdue: one pop, and the remaining time never goes negative.
    pretendElapsed(timer, 1000);
    EXPECT_EQ(0, dsTimeRemaining(timer));
    EXPECT_EQ(1, dsHasTimerPopped(timer));
    EXPECT_EQ(0, dsHasTimerPopped(timer));

    // A stopped timer neither pops nor has time left.
    pretendElapsed(timer, 1000);
    dsStopTimer(timer);
    EXPECT_EQ(0, dsHasTimerPopped(timer));
    EXPECT_EQ(0, dsTimeRemaining(timer));
    dsDestroyTimer(timer);
}

TEST(Timer, ZeroSecondTimerNeverPopsAndAdjustingStopsAtZero) {
    void *timer = dsCreateTimer();
    ASSERT_NE(nullptr, timer);
    dsStartTimer(timer, 0);
    pretendElapsed(timer, 5);
    EXPECT_EQ(0, dsHasTimerPopped(timer));

    dsStartTimer(timer, 10);
    dsAdjustTime(timer, -25);
    EXPECT_EQ(0, static_cast<dsTimer_t *>(timer)->duration);
    EXPECT_EQ(0, dsTimeRemaining(timer));
    dsAdjustTime(timer, 20);
    EXPECT_EQ(20, static_cast<dsTimer_t *>(timer)->duration);
    pretendElapsed(timer, 19);
    EXPECT_EQ(0, dsHasTimerPopped(timer));
    pretendElapsed(timer, 1);
    EXPECT_EQ(1, dsHasTimerPopped(timer));
    dsDestroyTimer(timer);
}

// A step callback that records the phases and answers phase 1 by a rule.
struct Steps {
    std::vector<short> phases;
    int stopAtWait = 0;        // answer 101 to this wait (1 = the first); 0 never
    time_t secondsPerWait = 0; // pretend each wait took this long
    int sleepMillis = 0;       // or really wait this long
    int waits = 0;
    void *timerAtStart = nullptr;

    static int step(short phase, void *timer, void *data) {
        Steps *s = static_cast<Steps *>(data);
        s->phases.push_back(phase);
        if (phase == VUD_SLEEP_BEFORE_START)
            s->timerAtStart = timer;
        EXPECT_EQ(s->timerAtStart, timer) << "phase " << phase;
        if (phase != VUD_SLEEP_WAIT_STEP)
            return 101; // only the answer to a wait counts
        ++s->waits;
        if (s->stopAtWait == s->waits)
            return VUD_SLEEP_STOP;
        if (s->secondsPerWait)
            pretendElapsed(timer, s->secondsPerWait);
        if (s->sleepMillis)
            std::this_thread::sleep_for(std::chrono::milliseconds(s->sleepMillis));
        return 0;
    }
};

TEST(VudSleep, PhasesOfEachWayTheSleepEnds) {
    struct Case {
        const char *what;
        unsigned seconds;
        int stopAtWait;
        time_t secondsPerWait;
        int result;
        std::vector<short> phases;
    };
    const Case cases[] = {
        {"stopped at once", 60, 1, 0, 0, {0, 1, 3}},
        {"stopped at the second wait", 60, 2, 0, 0, {0, 1, 2, 5, 1, 3}},
        {"ran out after three waits", 250, 0, 100, 1, {0, 1, 2, 5, 1, 2, 5, 1, 2, 5, 2, 4}},
        {"nothing to wait for", 0, 0, 0, 1, {0, 2, 4}},
    };
    for (const Case &c : cases) {
        Steps s;
        s.stopAtWait = c.stopAtWait;
        s.secondsPerWait = c.secondsPerWait;
        EXPECT_EQ(c.result, vudSleep(c.seconds, Steps::step, &s)) << c.what;
        EXPECT_EQ(c.phases, s.phases) << c.what;
        EXPECT_NE(nullptr, s.timerAtStart) << c.what;
    }
}

TEST(VudSleep, WaitsForTheRealClock) {
    Steps s;
    s.sleepMillis = 20;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(1, vudSleep(1, Steps::step, &s));
    auto took = std::chrono::steady_clock::now() - begin;
    // Whole seconds of the system clock: the time runs out at the next
    // second boundary, at most a second and a step later.
    EXPECT_LE(took, std::chrono::milliseconds(1500));
    EXPECT_GE(s.waits, 1);
    EXPECT_EQ(VUD_SLEEP_TIME_RAN_OUT, s.phases.back());
}

TEST(TimeOfDay, SubTodCountsMicrosecondsAndCrossesMidnight) {
    struct Case {
        timeval now, start;
        long double micros;
        time_t nowSecondsAfter;
    };
    const Case cases[] = {
        {{100, 500000}, {99, 700000}, 800000, 100},
        {{100, 0}, {100, 0}, 0, 100},
        {{5, 0}, {86395, 0}, 10000000, 86405}, // the clock passed midnight
        {{10, 500}, {86390, 400}, 20000100, 86410},
    };
    for (const Case &c : cases) {
        timeval now = c.now, start = c.start;
        EXPECT_EQ(c.micros, SubTod(&now, &start));
        EXPECT_EQ(c.nowSecondsAfter, now.tv_sec);
        EXPECT_EQ(c.start.tv_sec, start.tv_sec);
    }

    timeval a, b;
    EXPECT_EQ(0, GetTod(&a));
    EXPECT_EQ(0, GetTod(&b));
    EXPECT_GE(SubTod(&b, &a), 0);
    EXPECT_LT(SubTod(&b, &a), 1000000);
}

TEST(TimeOfDay, ElapsedTimeFillsOnlyTheTimeBytes) {
    struct Case {
        long ago;
        unsigned char hour, minute, second;
    };
    const Case cases[] = {
        {3723, 1, 2, 3}, {59, 0, 0, 59}, {257 * 3600 + 61, 1, 1, 1}, // hours held in a byte
    };
    for (const Case &c : cases) {
        timeval start, now;
        GetTod(&start);
        start.tv_sec -= c.ago;
        nfDate out;
        memset(&out, 0xAA, sizeof out);
        dsTimerCalcElapsedTime(&out, &now, &start);
        EXPECT_GE(now.tv_sec, start.tv_sec + c.ago);
        unsigned long shown = out.hour * 3600ul + out.minute * 60ul + out.second;
        unsigned long expected = c.hour * 3600ul + c.minute * 60ul + c.second;
        // A second may pass between the two readings of the clock.
        EXPECT_GE(shown, expected) << c.ago;
        EXPECT_LE(shown, expected + 1) << c.ago;
        const unsigned char untouched[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(0, memcmp(untouched, &out, 4));
    }
}

TEST(TimeOfDay, FormatTimeSplitsWholeSeconds) {
    struct Case {
        double seconds;
        unsigned h, m, s;
    };
    const Case cases[] = {
        {0, 0, 0, 0},    {59.9, 0, 0, 59},    {60, 0, 1, 0},
        {3661, 1, 1, 1}, {90061.5, 25, 1, 1}, {-5, 0, 0, 0},
    };
    for (const Case &c : cases) {
        unsigned h = 99, m = 99, s = 99;
        dsFormatTime(c.seconds, &h, &m, &s);
        EXPECT_EQ(c.h, h) << c.seconds;
        EXPECT_EQ(c.m, m) << c.seconds;
        EXPECT_EQ(c.s, s) << c.seconds;
    }
}

} // namespace
