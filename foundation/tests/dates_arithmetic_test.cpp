// Day arithmetic on packed dates, checked against the C library's calendar
// (timegm and gmtime_r, which count the proleptic Gregorian calendar).
#include "foundation/dates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "foundation/tests/dates_test_support.h"

namespace {

using datetest::makeDate;
using datetest::sameBytes;
using datetest::show;

constexpr long long secondsPerDay = 86400;

// Midnight UTC of the date, as the C library counts it.
time_t referenceSeconds(unsigned year, unsigned month, unsigned day) {
    struct tm tm = {};
    tm.tm_year = static_cast<int>(year) - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    return timegm(&tm);
}

// The packed date of t (UTC) with the given time of day.
nfDate referenceDate(time_t t, unsigned hour, unsigned minute, unsigned second) {
    struct tm tm;
    gmtime_r(&t, &tm);
    return makeDate(static_cast<unsigned>(tm.tm_year + 1900), tm.tm_mon + 1, tm.tm_mday, hour,
                    minute, second);
}

TEST(DateArithmetic, EveryDayOfTwoCenturiesAgreesWithTheCalendar) {
    // From late 1899 (1900 is no leap year) past 2100 (neither), through 2000
    // (a leap year); the count passes 65535 on the way.
    const nfDate base = makeDate(1899, 12, 25, 13, 5, 9);
    const time_t baseSeconds = referenceSeconds(1899, 12, 25);
    const time_t endSeconds = referenceSeconds(2101, 1, 5);
    for (long long k = 0; baseSeconds + k * secondsPerDay <= endSeconds; ++k) {
        nfDate moved;
        dateIncr(&base, static_cast<int>(k), &moved);
        nfDate expected = referenceDate(baseSeconds + k * secondsPerDay, 13, 5, 9);
        ASSERT_TRUE(sameBytes(expected, moved))
            << "+" << k << " gave " << show(moved) << ", expected " << show(expected);
        ASSERT_EQ(std::min<long long>(k, 65535), dateSub(&moved, &base)) << show(moved);
        if (k > 0) {
            ASSERT_EQ(0, dateSub(&base, &moved)) << show(moved);
        }
    }
}

TEST(DateArithmetic, RandomPairsAcrossTenThousandYearsAgreeWithTheCalendar) {
    std::mt19937 random(20240229);
    std::uniform_int_distribution<unsigned> years(1, 9999), months(1, 12), days(1, 31),
        near(0, 70000);
    for (int i = 0; i < 20000; ++i) {
        unsigned y = years(random), m = months(random), d = days(random);
        time_t earlierSeconds = referenceSeconds(y, m, d);
        // Normalise invalid days (April 31) the way the calendar does.
        nfDate earlier = referenceDate(earlierSeconds, 7, 8, 9);
        long long span = near(random);
        nfDate later = referenceDate(earlierSeconds + span * secondsPerDay, 1, 2, 3);

        EXPECT_EQ(std::min<long long>(span, 65535), dateSub(&later, &earlier))
            << show(later) << " - " << show(earlier);
        if (span > 0) {
            EXPECT_EQ(0, dateSub(&earlier, &later));
        }

        nfDate moved;
        dateIncr(&earlier, static_cast<int>(span), &moved);
        EXPECT_TRUE(sameBytes(referenceDate(earlierSeconds + span * secondsPerDay, 7, 8, 9), moved))
            << show(earlier) << " + " << span << " gave " << show(moved);

        nfDate back;
        dateIncr(&moved, -static_cast<int>(span), &back);
        EXPECT_TRUE(sameBytes(earlier, back)) << show(moved) << " - " << span;
    }
}

TEST(DateArithmetic, MonthYearAndCenturyEdges) {
    struct Case {
        nfDate from;
        int days;
        nfDate to;
    };
    const Case cases[] = {
        {makeDate(2023, 12, 31), 1, makeDate(2024, 1, 1)},
        {makeDate(2024, 2, 28), 1, makeDate(2024, 2, 29)},
        {makeDate(2023, 2, 28), 1, makeDate(2023, 3, 1)},
        {makeDate(1900, 2, 28), 1, makeDate(1900, 3, 1)},
        {makeDate(2000, 2, 28), 1, makeDate(2000, 2, 29)},
        {makeDate(2100, 2, 28), 1, makeDate(2100, 3, 1)},
        {makeDate(2024, 1, 31), 29, makeDate(2024, 2, 29)},
        {makeDate(2024, 1, 31), 30, makeDate(2024, 3, 1)},
        {makeDate(2024, 12, 31), 365, makeDate(2025, 12, 31)},
        {makeDate(2024, 1, 1), 366, makeDate(2025, 1, 1)},
        {makeDate(2000, 1, 1), 146097, makeDate(2400, 1, 1)},
        {makeDate(2024, 3, 1), -1, makeDate(2024, 2, 29)},
        {makeDate(2024, 1, 1), -1, makeDate(2023, 12, 31)},
        {makeDate(0, 1, 1), 365, makeDate(0, 12, 31)}, // year 0 is a leap year
        {makeDate(0xFFFE, 12, 31), 0, makeDate(0xFFFE, 12, 31)},
    };
    for (const Case &c : cases) {
        nfDate out;
        dateIncr(&c.from, c.days, &out);
        EXPECT_TRUE(sameBytes(c.to, out))
            << show(c.from) << " + " << c.days << " gave " << show(out);
        if (c.days >= 0) {
            EXPECT_EQ(std::min(c.days, 65535), dateSub(&c.to, &c.from))
                << show(c.to) << " - " << show(c.from);
        }
    }

    // Leap-year March 1 less February 28: two days, whatever the times.
    nfDate march = makeDate(2024, 3, 1, 0, 0, 0), february = makeDate(2024, 2, 28, 23, 59, 59);
    EXPECT_EQ(2, dateSub(&march, &february));
    EXPECT_EQ(0, dateSub(&february, &march));
    // The same day at different times is 0 days apart both ways.
    nfDate late = makeDate(2024, 3, 1, 23, 0, 0);
    EXPECT_EQ(0, dateSub(&march, &late));
    EXPECT_EQ(0, dateSub(&late, &march));
}

TEST(DateArithmetic, IncrementKeepsTheTimeAndMayWriteOverItsInput) {
    nfDate d = makeDate(2024, 12, 31, 23, 59, 58);
    dateIncr(&d, 1, &d);
    EXPECT_TRUE(sameBytes(makeDate(2025, 1, 1, 23, 59, 58), d)) << show(d);
}

TEST(DateArithmetic, ReservedValuesAndTheEndsOfTheYearRange) {
    nfDate minus, plus, out;
    dateSetMinusInfinite(&minus);
    dateSetPlusInfinite(&plus);

    // The reserved values do not move.
    dateIncr(&plus, 10, &out);
    EXPECT_TRUE(sameBytes(plus, out)) << show(out);
    dateIncr(&minus, 10, &out);
    EXPECT_TRUE(sameBytes(minus, out)) << show(out);

    // Moving past the last real year gives plus infinity, before year 0
    // minus infinity, never a wrapped year.
    nfDate last = makeDate(0xFFFE, 12, 31, 12, 0, 0);
    dateIncr(&last, 1, &out);
    EXPECT_TRUE(sameBytes(plus, out)) << show(out);
    nfDate today = makeDate(2024, 6, 1);
    dateIncr(&today, 0x7FFFFFFF, &out);
    EXPECT_TRUE(sameBytes(plus, out)) << show(out);
    nfDate first = makeDate(0, 1, 1, 12, 0, 0);
    dateIncr(&first, -1, &out);
    EXPECT_TRUE(sameBytes(minus, out)) << show(out);

    // Day counts that do not fit 16 bits stay at the largest count.
    EXPECT_EQ(65535, dateSub(&plus, &minus));
    EXPECT_EQ(65535, dateSub(&plus, &today));
    EXPECT_EQ(65535, dateSub(&today, &minus));
    EXPECT_EQ(0, dateSub(&minus, &today));
    EXPECT_EQ(0, dateSub(&today, &plus));
    EXPECT_EQ(0, dateSub(&plus, &plus));
}

} // namespace
