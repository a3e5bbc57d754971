// Packed dates: byte layout, conversions, time of day and display texts.
#include "foundation/dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "foundation/tests/dates_test_support.h"
#include "messages/display_formats.h"

namespace {

using datetest::DateFormatsTest;
using datetest::makeDate;
using datetest::sameBytes;
using datetest::show;

// Adds a sample date to the shared fixture. The base class selects format 1 for dates and times
// before each test and restores the process-wide patterns and separators afterwards, so a test
// here may overwrite them directly.
class DatesTest : public DateFormatsTest {
protected:
    // February 29, 2024, 13:05:09.
    static nfDate leapDay() {
        // The members not set below stay zero instead of holding stack garbage.
        struct tm tm = {};
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 1 stand for February 2024.
        tm.tm_year = 124;
        tm.tm_mon = 1;
        tm.tm_mday = 29;
        tm.tm_hour = 13;
        tm.tm_min = 5;
        tm.tm_sec = 9;
        nfDate d;
        dateConvert(&tm, &d);
        return d;
    }
};

TEST_F(DatesTest, ConvertPacksTheSevenBytesWithABigEndianYear) {
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
    nfDate d;
    // The call returns the seconds it packed, here 58.
    EXPECT_EQ(58, dateConvert(&tm, &d));
    // 2024 is 7 * 256 + 232, so the bytes are 0x07 then 0xE8 whatever the byte order of the
    // machine. The month is stored from 1: tm_mon 11 becomes 12.
    const unsigned char expected[7] = {0x07, 0xE8, 12, 31, 23, 59, 58};
    EXPECT_EQ(0, memcmp(expected, &d, sizeof expected));
}

TEST_F(DatesTest, NFDate2TmReversesConvertAndFixesTheOtherMembers) {
    nfDate d = leapDay();
    struct tm tm = dateNFDate2Tm(&d);
    EXPECT_EQ(124, tm.tm_year);
    EXPECT_EQ(1, tm.tm_mon);
    EXPECT_EQ(29, tm.tm_mday);
    EXPECT_EQ(13, tm.tm_hour);
    EXPECT_EQ(5, tm.tm_min);
    EXPECT_EQ(9, tm.tm_sec);
    // The packed form has no weekday, day of the year or daylight flag, so the conversion fills in
    // constants. They are not computed: February 29, 2024 was a Thursday (4) and day 59, yet both
    // members read 0, and tm_isdst reads 1 in winter too.
    EXPECT_EQ(0, tm.tm_wday);
    EXPECT_EQ(0, tm.tm_yday);
    EXPECT_EQ(1, tm.tm_isdst);
}

// The packed local time of t.
static nfDate localDate(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    nfDate d;
    dateConvert(&tm, &d);
    return d;
}

TEST_F(DatesTest, TimeOfDayAndLocalDateGiveTheCurrentLocalTime) {
    // A fixed zone keeps the host's setting out of the test, and since it is never at UTC, a
    // result left in UTC would not match.
    datetest::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    for (int attempt = 0; attempt < 5; ++attempt) {
        // dateLocal reads the coarse clock (time()), GetTimeOfDay the precise
        // one, and the coarse clock lags by up to a tick.  A coarse reading
        // before and a precise one after bracket both calls.
        time_t before = time(nullptr);
        nfDate viaTimeOfDay, viaLocal;
        // -1 lies outside the range checked below, so a call that leaves micros unset fails the
        // test.
        long micros = -1;
        GetTimeOfDay(&viaTimeOfDay, &micros);
        dateLocal(&viaLocal);
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        time_t after = ts.tv_sec;
        // Equal seconds on both sides mean that both calls read that same second, so one expected
        // date serves for the two results.
        if (before != after)
            continue; // a second boundary passed; try once more
        nfDate expected = localDate(before);
        EXPECT_EQ(0, memcmp(&expected, &viaTimeOfDay, sizeof expected));
        EXPECT_EQ(0, memcmp(&expected, &viaLocal, sizeof expected));
        EXPECT_GE(micros, 0);
        EXPECT_LT(micros, 1000000);
        return;
    }
    // Reached only when all five attempts saw the second change, because a completed attempt
    // returns from inside the loop.
    FAIL() << "the clock crossed a second boundary at every attempt";
}

TEST_F(DatesTest, DateFmtFollowsTheCurrentFormats) {
    nfDate d = leapDay();
    char dateText[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
    dateFmt(&d, dateText, timeText);
    EXPECT_STREQ("02/29/2024", dateText);
    EXPECT_STREQ("13:05:09", timeText);

    // Format 4 puts the day first with dots for dates, and uses a 12-hour clock with a designator
    // for times, so hour 13 prints as 01 and PM.
    setDateFmt(4);
    setTimeFmt(4);
    dateFmt(&d, dateText, timeText);
    EXPECT_STREQ("29.02.2024", dateText);
    EXPECT_STREQ("01:05:09PM", timeText);

    // The joined text needs room for both parts and the blank between them. The function returns
    // the buffer it was given.
    char both[2 * DATE_TEXT_SIZE];
    EXPECT_EQ(both, dateNfDateToString(&d, both));
    EXPECT_STREQ("29.02.2024 01:05:09PM", both);
}

TEST_F(DatesTest, DateFmtPadsShortDatesAndAcceptsNullOutputs) {
    nfDate d = leapDay();
    // Two-digit years make a text of 8 characters, which dateFmt fills with blanks to 10.
    strcpy(date_fmt_str, "%d/%m/%y");
    char dateText[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
    dateFmt(&d, dateText, nullptr);
    EXPECT_STREQ("29/02/24  ", dateText);
    dateFmt(&d, nullptr, timeText);
    EXPECT_STREQ("13:05:09", timeText);
}

TEST_F(DatesTest, DateFmtNeverWritesMoreThanFourteenCharacters) {
    nfDate d = leapDay();
    // Five years would take 20 characters and three times 24. Each text is cut at 14, in the
    // middle of a field: three and a half years, and one time plus "13:05:".
    strcpy(date_fmt_str, "%Y%Y%Y%Y%Y");
    strcpy(time_fmt_str, "%T%T%T");
    // The four extra bytes are guards: they must still hold 'x' after the call.
    char dateText[DATE_TEXT_SIZE + 4], timeText[DATE_TEXT_SIZE + 4];
    memset(dateText, 'x', sizeof dateText);
    memset(timeText, 'x', sizeof timeText);
    dateFmt(&d, dateText, timeText);
    EXPECT_STREQ("20242024202420", dateText);
    EXPECT_STREQ("13:05:0913:05:", timeText);
    EXPECT_EQ(std::string(4, 'x'), std::string(dateText + DATE_TEXT_SIZE, 4));
    EXPECT_EQ(std::string(4, 'x'), std::string(timeText + DATE_TEXT_SIZE, 4));
}

TEST_F(DatesTest, CompareOrdersByYearThenTheFiveBytesWithTheReservedValuesOutside) {
    nfDate minus, plus;
    dateSetMinusInfinite(&minus);
    dateSetPlusInfinite(&plus);
    const unsigned char minusBytes[7] = {0, 0, 0, 0, 0, 0, 0};
    const unsigned char plusBytes[7] = {0xFF, 0xFF, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(minusBytes, &minus, 7));
    EXPECT_EQ(0, memcmp(plusBytes, &plus, 7));

    // Each date lies just after the one before it; the year 0x0100 shows
    // the two year bytes compared as one unsigned number.
    const nfDate ascending[] = {
        minus,
        makeDate(0, 1, 1),
        makeDate(0x00FF, 12, 31, 23, 59, 59),
        makeDate(0x0100, 1, 1),
        makeDate(2024, 2, 29, 23, 59, 59),
        makeDate(2024, 3, 1),
        makeDate(2024, 3, 1, 0, 0, 1),
        makeDate(2024, 3, 1, 0, 1, 0),
        makeDate(2024, 3, 1, 1, 0, 0),
        makeDate(2024, 3, 2),
        makeDate(2024, 4, 1),
        makeDate(0xFF00, 1, 1),
        makeDate(0xFFFE, 12, 31, 23, 59, 59),
        plus,
    };
    const size_t n = sizeof ascending / sizeof ascending[0];
    // Every pair is compared in both directions and each date with itself, 14 * 14 calls, and the
    // result must be exactly -1, 0 or 1, not just have the right sign.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            int expected = i < j ? -1 : i > j ? 1 : 0;
            EXPECT_EQ(expected, dateCmp(&ascending[i], &ascending[j]))
                << show(ascending[i]) << " against " << show(ascending[j]);
        }
}

TEST_F(DatesTest, UnpackedDateCarriesANativeYear) {
    const dsDate_t in = {0x07E8, 2, 29, 13, 5, 9};
    nfDate packed;
    dateDsdateToNfdate(&in, &packed);
    const unsigned char expected[7] = {0x07, 0xE8, 2, 29, 13, 5, 9};
    EXPECT_EQ(0, memcmp(expected, &packed, 7));

    dsDate_t out;
    // The 0xAA fill makes a member that the conversion forgets show up as a wrong value.
    memset(&out, 0xAA, sizeof out);
    dateNfdateToDsdate(&packed, &out);
    EXPECT_EQ(0x07E8, out.year);
    EXPECT_EQ(2, out.month);
    EXPECT_EQ(29, out.day);
    EXPECT_EQ(13, out.hour);
    EXPECT_EQ(5, out.minute);
    EXPECT_EQ(9, out.second);

    char text[2 * DATE_TEXT_SIZE];
    EXPECT_EQ(text, dateDsdateToString(&in, text));
    EXPECT_STREQ("02/29/2024 13:05:09", text);
}

TEST_F(DatesTest, ValidateAcceptsWhatTheDateFormatReadsBack) {
    struct Case {
        dsDate_t date;
        int valid;
    };
    // Each rejected entry breaks one limit, such as hour 24 or minute 60. The outcome depends on
    // the pattern as well, here the four-digit year of format 1.
    const Case cases[] = {
        {{2024, 2, 29, 23, 59, 59}, 1}, {{2023, 2, 29, 12, 0, 0}, 0}, // not a leap year
        {{1900, 2, 29, 12, 0, 0}, 0}, // a century that is not a leap year
        {{2000, 2, 29, 12, 0, 0}, 1},   {{2024, 4, 31, 12, 0, 0}, 0}, {{2024, 13, 1, 12, 0, 0}, 0},
        {{2024, 0, 1, 12, 0, 0}, 0},    {{2024, 1, 0, 12, 0, 0}, 0},  {{2024, 1, 1, 24, 0, 0}, 0},
        {{2024, 1, 1, 0, 60, 0}, 0},    {{2024, 1, 1, 0, 0, 60}, 0},  {{1990, 1, 1, 0, 0, 0}, 1},
        {{1989, 12, 31, 0, 0, 0}, 0}, // a four-digit year before 1990 does not read back
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.valid, dateValidateDsDate(&c.date))
            << c.date.year << "-" << int(c.date.month) << "-" << int(c.date.day) << " "
            << int(c.date.hour) << ":" << int(c.date.minute) << ":" << int(c.date.second);

    // With a two-digit year the text of 1985 reads back as 2085, a valid date.
    strcpy(date_fmt_str, "%y-%m-%d");
    // The separator is kept in a variable of its own, so it has to be changed along with the
    // pattern.
    date_sep = '-';
    const dsDate_t twoDigits = {1985, 6, 1, 0, 0, 0};
    EXPECT_EQ(1, dateValidateDsDate(&twoDigits));
}

} // namespace
