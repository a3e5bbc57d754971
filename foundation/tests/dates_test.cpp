// Packed dates: byte layout, conversions, time of day and display texts.
#include "foundation/dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "messages/display_formats.h"

namespace {

// Restores the process-wide date and time patterns a test changes.
class DatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        memcpy(savedDate, date_fmt_str, sizeof savedDate);
        memcpy(savedTime, time_fmt_str, sizeof savedTime);
        savedDateFmt = date_fmt;
        savedTimeFmt = time_fmt;
        setDateFmt(1);
        setTimeFmt(1);
    }
    void TearDown() override {
        date_fmt = savedDateFmt;
        time_fmt = savedTimeFmt;
        setDateFmt();
        setTimeFmt();
        memcpy(date_fmt_str, savedDate, sizeof savedDate);
        memcpy(time_fmt_str, savedTime, sizeof savedTime);
    }

    // February 29, 2024, 13:05:09.
    static nfDate leapDay() {
        struct tm tm = {};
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

    char savedDate[sizeof date_fmt_str];
    char savedTime[sizeof time_fmt_str];
    uint32_t savedDateFmt = 0, savedTimeFmt = 0;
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
    EXPECT_EQ(58, dateConvert(&tm, &d));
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
    for (int attempt = 0; attempt < 2; ++attempt) {
        time_t before = time(nullptr);
        nfDate viaTimeOfDay, viaLocal;
        long micros = -1;
        GetTimeOfDay(&viaTimeOfDay, &micros);
        dateLocal(&viaLocal);
        time_t after = time(nullptr);
        if (before != after)
            continue; // a second boundary passed; try once more
        nfDate expected = localDate(before);
        EXPECT_EQ(0, memcmp(&expected, &viaTimeOfDay, sizeof expected));
        EXPECT_EQ(0, memcmp(&expected, &viaLocal, sizeof expected));
        EXPECT_GE(micros, 0);
        EXPECT_LT(micros, 1000000);
        return;
    }
    FAIL() << "the clock crossed a second boundary twice";
}

TEST_F(DatesTest, DateFmtFollowsTheCurrentFormats) {
    nfDate d = leapDay();
    char dateText[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
    dateFmt(&d, dateText, timeText);
    EXPECT_STREQ("02/29/2024", dateText);
    EXPECT_STREQ("13:05:09", timeText);

    setDateFmt(4);
    setTimeFmt(4);
    dateFmt(&d, dateText, timeText);
    EXPECT_STREQ("29.02.2024", dateText);
    EXPECT_STREQ("01:05:09PM", timeText);

    char both[2 * DATE_TEXT_SIZE];
    EXPECT_EQ(both, dateNfDateToString(&d, both));
    EXPECT_STREQ("29.02.2024 01:05:09PM", both);
}

TEST_F(DatesTest, DateFmtPadsShortDatesAndAcceptsNullOutputs) {
    nfDate d = leapDay();
    strcpy(date_fmt_str, "%d/%m/%y");
    char dateText[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
    dateFmt(&d, dateText, nullptr);
    EXPECT_STREQ("29/02/24  ", dateText);
    dateFmt(&d, nullptr, timeText);
    EXPECT_STREQ("13:05:09", timeText);
}

TEST_F(DatesTest, DateFmtNeverWritesMoreThanFourteenCharacters) {
    nfDate d = leapDay();
    strcpy(date_fmt_str, "%Y%Y%Y%Y%Y");
    strcpy(time_fmt_str, "%T%T%T");
    char dateText[DATE_TEXT_SIZE + 4], timeText[DATE_TEXT_SIZE + 4];
    memset(dateText, 'x', sizeof dateText);
    memset(timeText, 'x', sizeof timeText);
    dateFmt(&d, dateText, timeText);
    EXPECT_STREQ("20242024202420", dateText);
    EXPECT_STREQ("13:05:0913:05:", timeText);
    EXPECT_EQ(std::string(4, 'x'), std::string(dateText + DATE_TEXT_SIZE, 4));
    EXPECT_EQ(std::string(4, 'x'), std::string(timeText + DATE_TEXT_SIZE, 4));
}

} // namespace
