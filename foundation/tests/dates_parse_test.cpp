// Reading dates and times typed by users in the configured DATEFORMAT and
// TIMEFORMAT, and reading back every text the formatting gives.
#include "foundation/dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "foundation/tests/dates_test_support.h"
#include "messages/display_formats.h"

namespace {

using datetest::makeDate;
using datetest::sameBytes;
using datetest::show;

class DateParseTest : public datetest::DateFormatsTest {};

// What every failed parse must leave behind: the date as it was.
const nfDate untouched = makeDate(1999, 9, 9, 9, 9, 9);

// The pattern is an argument, but the separator comes from the global date_sep, so a row works
// only when both are set together. Rows with a non-zero result leave the date fields at 0, since
// nothing is read from them.
TEST_F(DateParseTest, StrpDateReadsTheFieldsInThePatternsOrder) {
    struct Case {
        const char *pattern;
        char sep;
        const char *text;
        int rc;
        unsigned year, month, day;
    };
    // The year rows fix the window: 0 to 89 become 2000 to 2089 and 90 to 99 become 1990 to 1999,
    // so "1/2/89" is 2089 and "1/2/90" is 1990. The full years 100 and 1989 are refused, while
    // 1990 and 65534 are taken as typed. February 29 passes in 2000 but not in 2100, by the
    // century rule.
    const Case cases[] = {
        {"%m/%d/%Y", '/', "02/29/2024", 0, 2024, 2, 29},
        {"%m/%d/%Y", '/', "02/29/2023", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "02/29/2000", 0, 2000, 2, 29},
        {"%m/%d/%Y", '/', "02/29/2100", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "1/2/89", 0, 2089, 1, 2},
        {"%m/%d/%Y", '/', "1/2/0", 0, 2000, 1, 2},
        {"%m/%d/%Y", '/', "1/2/90", 0, 1990, 1, 2},
        {"%m/%d/%Y", '/', "1/2/95", 0, 1995, 1, 2},
        {"%m/%d/%Y", '/', "1/2/99", 0, 1999, 1, 2},
        {"%m/%d/%Y", '/', "1/2/100", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "1/2/1989", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "1/2/1990", 0, 1990, 1, 2},
        {"%m/%d/%Y", '/', "1/2/65534", 0, 65534, 1, 2},
        {"%m/%d/%Y", '/', "1/2/65535", 2, 0, 0, 0}, // the year of plus infinity
        {"%m/%d/%Y", '/', "1/2/-5", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "13/1/2024", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "0/1/2024", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "4/31/2024", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "4/0/2024", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "12/31", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "12-31-2024", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "a/b/c", 2, 0, 0, 0},
        {"%m/%d/%Y", '/', "02/29/24  ", 0, 2024, 2, 29}, // a padded short text
        {"%d.%m.%Y", '.', "31.12.2009", 0, 2009, 12, 31},
        {"%d.%m.%Y", '.', "31/12/2009", 2, 0, 0, 0},
        {"%Y-%m-%d", '-', "2024-02-29", 0, 2024, 2, 29},
        {"%Y/%m/%d", '/', "24/2/29", 0, 2024, 2, 29},
        {"%d-%m-%y", '-', "29-02-24", 0, 2024, 2, 29},
        {"%d/%m/%Y", '/', "1/2/2024", 0, 2024, 2, 1},
    };
    for (const Case &c : cases) {
        date_sep = c.sep;
        nfDate d = untouched;
        EXPECT_EQ(c.rc, strpDate(c.text, c.pattern, &d)) << c.pattern << " " << c.text;
        // A successful parse replaces the year, month and day only, so the expected date carries
        // the 9:09:09 of the starting value.
        nfDate expected =
            c.rc == 0 ? makeDate(c.year, c.month, c.day, 9, 9, 9) : untouched; // time kept
        EXPECT_TRUE(sameBytes(expected, d)) << c.pattern << " " << c.text << " gave " << show(d);
    }
}

TEST_F(DateParseTest, EveryDateOfTheTwoDigitCenturyReadsBackInEveryFormat) {
    struct Format {
        const char *pattern;
        char sep;
    };
    const Format formats[] = {
        {"%m/%d/%Y", '/'}, {"%d-%m-%Y", '-'}, {"%Y-%m-%d", '-'},
        {"%d.%m.%Y", '.'}, {"%Y.%m.%d", '.'}, {"%Y/%m/%d", '/'},
        {"%d/%m/%Y", '/'}, {"%m/%d/%y", '/'}, {"%y.%m.%d", '.'},
    };
    // Numbers 1 to 7 select the first seven rows in order, hence the index n - 1. The last two
    // rows have no number here and are reached only by writing the globals, as the next loop does.
    for (int n = 1; n <= 7; ++n) {
        setDateFmt(n);
        EXPECT_STREQ(formats[n - 1].pattern, date_fmt_str);
        EXPECT_EQ(formats[n - 1].sep, date_sep);
    }
    // Two-digit years map 90-99 and 00-89 onto 1990-2089, so that century
    // reads back exactly, in the patterns DATEFORMAT offers and in two of
    // the locale's kind.
    const nfDate first = makeDate(1990, 1, 1, 4, 5, 6);
    for (const Format &f : formats) {
        strcpy(date_fmt_str, f.pattern);
        date_sep = f.sep;
        nfDate day = first;
        // Runs from 1 January 1990 to 31 December 2089. That is 100 years with 25 leap days, or
        // 36525 round trips for each pattern.
        while (datetest::yearOf(day) <= 2089) {
            char text[DATE_TEXT_SIZE];
            dateFmt(&day, text, nullptr);
            // The date differs from nearly every day tested, so the fields must come from the
            // text. The time must already be 4:05:06, because parsing a date leaves the time alone
            // and the comparison covers the whole value.
            nfDate back = makeDate(1, 1, 1, 4, 5, 6);
            ASSERT_EQ(0, dateParse(text, &back)) << f.pattern << " \"" << text << "\"";
            ASSERT_TRUE(sameBytes(day, back))
                << f.pattern << " \"" << text << "\" gave " << show(back);
            dateIncr(&day, 1, &day);
        }
    }
}

// Result 1 means the configured pattern itself cannot be used, and 2 means the text does not fit
// it. The pattern, separator and designators are global settings, so they are set for each row
// before the parse.
TEST_F(DateParseTest, TimeParseFollowsTheTimeFormat) {
    struct Case {
        const char *pattern;
        char sep;
        const char *am, *pm;
        const char *text;
        int rc;
        unsigned hour, minute, second;
    };
    const char *const h24 = "%H:%M:%S";
    const char *const h12 = "%I:%M:%S %p";
    // A 24-hour text may stop after the hour or the minute, with or without a trailing separator,
    // and the parts left out become 0. With a designator the hour must be 1 to 12: "12:00:00 AM"
    // gives hour 0, "12:30:00 PM" stays 12 and "01:00:00 PM" gives 13. Designators match in either
    // case, so "NACHM" fits "nachm".
    const Case cases[] = {
        {h24, ':', "", "", "13:05:09", 0, 13, 5, 9},
        {h24, ':', "", "", "13:05", 0, 13, 5, 0},
        {h24, ':', "", "", "13:05:", 0, 13, 5, 0},
        {h24, ':', "", "", "13", 0, 13, 0, 0},
        {h24, ':', "", "", "13:", 0, 13, 0, 0},
        {h24, ':', "", "", "00:00:00", 0, 0, 0, 0},
        {h24, ':', "", "", "23:59:59", 0, 23, 59, 59},
        {h24, ':', "", "", "24:00:00", 2, 0, 0, 0},
        {h24, ':', "", "", "12:60:00", 2, 0, 0, 0},
        {h24, ':', "", "", "12:00:60", 2, 0, 0, 0},
        {h24, ':', "", "", "-1:00:00", 2, 0, 0, 0},
        {h24, ':', "", "", "13 05", 2, 0, 0, 0},
        {h24, ':', "", "", "13.05.09", 2, 0, 0, 0},
        {h24, ':', "", "", "13::", 2, 0, 0, 0},
        {h24, ':', "", "", "13:05:09 PM", 2, 0, 0, 0},
        {h24, ':', "", "", "13:05:09x", 2, 0, 0, 0},
        {h24, ':', "", "", "", 2, 0, 0, 0},
        {h24, ':', "", "", "noon", 2, 0, 0, 0},
        {"%H,%M,%S", ',', "", "", "07,08,09", 0, 7, 8, 9},
        {"%H.%M.%S", '.', "", "", "7.8", 0, 7, 8, 0},
        {h12, ':', "AM", "PM", "12:00:00 AM", 0, 0, 0, 0},
        {h12, ':', "AM", "PM", "01:00:00 PM", 0, 13, 0, 0},
        {h12, ':', "AM", "PM", "12:30:00 PM", 0, 12, 30, 0},
        {h12, ':', "AM", "PM", "11:59:59 pm", 0, 23, 59, 59},
        {h12, ':', "AM", "PM", "01:00:00PM", 0, 13, 0, 0},
        {h12, ':', "AM", "PM", "01:00:00", 2, 0, 0, 0},
        {h12, ':', "AM", "PM", "01:00:00 XM", 2, 0, 0, 0},
        {h12, ':', "AM", "PM", "01:00:00 PMPMPM", 2, 0, 0, 0},
        {h12, ':', "AM", "PM", "01:00:00 PM extra", 2, 0, 0, 0},
        {h12, ':', "AM", "PM", "00:30:00 AM", 2, 0, 0, 0},
        {h12, ':', "AM", "PM", "13:00:00 PM", 2, 0, 0, 0},
        {h12, ':', "AM", "PM", "1PM", 0, 13, 0, 0},
        {h12, ':', "AM", "PM", "1:30pm", 0, 13, 30, 0},
        {h12, ':', "AM", "PM", "1:30:PM", 0, 13, 30, 0},
        {h12, ':', "AM", "PM", "1:30 PM", 2, 0, 0, 0}, // no blank before a short time's designator
        {h12, ':', "AM", "PM", "1:30", 2, 0, 0, 0},
        {"%I:%M:%S%p", ':', "AM", "PM", "12:00:01AM", 0, 0, 0, 1},
        {"%I:%M:%S%p", ':', "vorm.", "nachm", "3:04:05 NACHM", 0, 15, 4, 5},
        // The pattern must be consistent: a 12-hour hour with a designator.
        {"%I:%M:%S", ':', "AM", "PM", "01:00:00", 1, 0, 0, 0},
        {"%H:%M:%S%p", ':', "AM", "PM", "01:00:00PM", 1, 0, 0, 0},
        // Hours and minutes alone need them as the first two numbers.
        {"%M:%H:%S", ':', "", "", "10:20", 2, 0, 0, 0},
        {"%M:%H:%S", ':', "", "", "10:20:30", 0, 20, 10, 30},
        {"%S:%M:%H", ':', "", "", "10", 2, 0, 0, 0},
    };
    for (const Case &c : cases) {
        useTimePattern(c.pattern, c.sep, c.am, c.pm);
        nfDate d = untouched;
        EXPECT_EQ(c.rc, timeParse(c.text, &d)) << c.pattern << " \"" << c.text << "\"";
        // The mirror image of the date parse: the time is replaced and the date of the starting
        // value, 9 September 1999, has to survive.
        nfDate expected = c.rc == 0 ? makeDate(1999, 9, 9, c.hour, c.minute, c.second) : untouched;
        EXPECT_TRUE(sameBytes(expected, d))
            << c.pattern << " \"" << c.text << "\" gave " << show(d);
    }
}

TEST_F(DateParseTest, TimeParseRefusesAPatternWithoutASeparatorAndStopsAtTheTerminator) {
    // A kept pattern whose hour ends it gets no time separator.
    strcpy(time_fmt_str, "%M:%S)%H");
    // This call derives time_sep from the pattern copied above. The check after it is a
    // precondition for the rest: with a real separator set, the texts below would test ordinary
    // parsing instead.
    setTimeFmt(9);
    ASSERT_EQ('\0', time_sep);
    // The terminators here are followed by more digits, which a reader that
    // took the terminator for the separator would go on to read.
    const char afterTerminators[] = "10\0" "20\0" "05";
    for (const char *text : {afterTerminators, "10", "10:20:05", ""}) {
        nfDate d = untouched;
        // Without a separator the pattern is at fault, so even the empty text gives 1 here, where
        // the table above expects 2 for it under a usable pattern.
        EXPECT_EQ(1, timeParse(text, &d)) << "\"" << text << "\"";
        EXPECT_TRUE(sameBytes(untouched, d)) << show(d);
    }

    // A date separator of zero reads no further than the text either.
    date_sep = '\0';
    // The literal is split because a digit straight after \0 would join the escape: "\031" is one
    // octal character, not a terminator followed by 31. A reader that ran past the first
    // terminator would find the valid date 12/31/2009 and return 0, so the expected 2 shows that
    // it stopped after "12".
    const char dateText[] = "12\0" "31\0" "2009";
    nfDate d = untouched;
    EXPECT_EQ(2, strpDate(dateText, "%m/%d/%Y", &d));
    EXPECT_TRUE(sameBytes(untouched, d)) << show(d);
}

TEST_F(DateParseTest, EveryTimeOfDayReadsBackInTheTimeFormats) {
    // The TIMEFORMAT patterns whose designator follows the numbers, and a
    // 12-hour pattern with a blank before it.
    // Every step-th second of the day, shown in the current time format,
    // reads back as itself.
    auto secondsReadBack = [](unsigned step) {
        for (unsigned s = 0; s < 86400; s += step) {
            // Splits the second of the day into its fields: 45296 gives 12 hours, 34 minutes and
            // 56 seconds.
            nfDate d = makeDate(2024, 2, 29, s / 3600, s / 60 % 60, s % 60);
            char text[DATE_TEXT_SIZE];
            dateFmt(&d, nullptr, text);
            // Starts at midnight on the same date, because timeParse fills in the time only and
            // the date has to match beforehand.
            nfDate back = makeDate(2024, 2, 29);
            ASSERT_EQ(0, timeParse(text, &back)) << "\"" << text << "\"";
            ASSERT_TRUE(sameBytes(d, back)) << "\"" << text << "\" gave " << show(back);
        }
    };
    const int formats[] = {1, 2, 3, 4};
    for (int n : formats) {
        setTimeFmt(n);
        SCOPED_TRACE(time_fmt_str);
        // A failed ASSERT inside the lambda returns from the lambda alone. This wrapper is what
        // ends the test, instead of going on to the next format.
        ASSERT_NO_FATAL_FAILURE(secondsReadBack(1));
    }
    useTimePattern("%I:%M:%S %p", ':', "AM", "PM");
    // A step of 7 shares no factor with 60, so every value of the seconds field still occurs, in
    // 12343 round trips instead of 86400.
    ASSERT_NO_FATAL_FAILURE(secondsReadBack(7));
}

// The local date of now + days, by the C library, with now's time of day.
nfDate localDaysFromNow(time_t now, int days) {
    struct tm tm;
    localtime_r(&now, &tm);
    unsigned hour = tm.tm_hour, minute = tm.tm_min, second = tm.tm_sec;
    // The days are added on a separate value whose time is zero and which is converted as UTC. A
    // daylight saving change between the two dates therefore cannot shift the result, and the
    // local time of day is put back at the end.
    struct tm day = {};
    day.tm_year = tm.tm_year;
    day.tm_mon = tm.tm_mon;
    // May run past the end of the month: 31 January 2024 plus 31 is day 62 of January, which
    // timegm turns into 2 March.
    day.tm_mday = tm.tm_mday + days;
    time_t t = timegm(&day); // normalises the day count across months and years
    gmtime_r(&t, &day);
    return makeDate(static_cast<unsigned>(day.tm_year + 1900), day.tm_mon + 1, day.tm_mday, hour,
                    minute, second);
}

TEST_F(DateParseTest, PlusDaysCountsFromTheCurrentLocalTime) {
    // The zone is 12 hours ahead of UTC, 13 in summer, so a parse that used UTC would always get
    // the hour wrong and often the date too.
    datetest::ScopedTimeZone zone("NZST-12NZDT,M9.5.0,M4.1.0/3");
    const int counts[] = {0, 1, 31, 366, 10000};
    for (int days : counts) {
        // The expected value is exact to the second, so it counts only if the clock shows the same
        // second before and after the parse. Otherwise the round is repeated, up to three rounds
        // for each count.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 3) << "the clock kept crossing second boundaries";
            char text[16];
            snprintf(text, sizeof text, "+%d", days);
            time_t before = time(nullptr);
            nfDate d = untouched;
            ASSERT_EQ(0, dateParse(text, &d)) << text;
            if (time(nullptr) != before)
                continue;
            nfDate expected = localDaysFromNow(before, days);
            EXPECT_TRUE(sameBytes(expected, d))
                << text << " gave " << show(d) << ", expected " << show(expected);
            break;
        }
    }
}

TEST_F(DateParseTest, DateParseRefusesMalformedCountsAndReadsOtherTextsByDateFormat) {
    // A digit must follow the plus sign directly and nothing may follow the digits. The blank and
    // the minus sign are forms that strtol would accept. 2147483648 is one more than the largest
    // 32-bit int.
    const char *const refused[] = {"+", "+x", "+1x", "+ 1", "+-1", "+99999999999", "+2147483648"};
    for (const char *text : refused) {
        nfDate d = untouched;
        EXPECT_EQ(2, dateParse(text, &d)) << text;
        EXPECT_TRUE(sameBytes(untouched, d)) << text;
    }

    nfDate d = untouched;
    EXPECT_EQ(0, dateParse("12/31/2009", &d));
    EXPECT_TRUE(sameBytes(makeDate(2009, 12, 31, 9, 9, 9), d)) << show(d);

    // Format 4 is day first with dots, so the text accepted just before is now refused. That
    // refusal leaves the date untouched, and the parse after it relies on this for its 9:09:09.
    setDateFmt(4);
    d = untouched;
    EXPECT_EQ(2, dateParse("12/31/2009", &d));
    EXPECT_EQ(0, dateParse("31.12.2009", &d));
    EXPECT_TRUE(sameBytes(makeDate(2009, 12, 31, 9, 9, 9), d)) << show(d);
}

} // namespace
