// Shared pieces of the packed-date tests: a fixture that restores the
// process-wide date and time patterns, a scoped time zone, and building and
// reading packed dates by their fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/dates.h"
#include "messages/display_formats.h"

namespace datetest {

// Sets TZ for the life of the object and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *zone) {
        const char *old = getenv("TZ");
        hadZone = old != nullptr;
        if (old)
            saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (hadZone)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    bool hadZone = false;
    std::string saved;
};

// Starts every test with DATEFORMAT 1 and TIMEFORMAT 1 and restores the
// patterns, separators and designators a test changes.
class DateFormatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        memcpy(savedDate, date_fmt_str, sizeof savedDate);
        memcpy(savedTime, time_fmt_str, sizeof savedTime);
        memcpy(savedAm, am_str, sizeof savedAm);
        memcpy(savedPm, pm_str, sizeof savedPm);
        savedDateSep = date_sep;
        savedTimeSep = time_sep;
        savedDateFmt = date_fmt;
        savedTimeFmt = time_fmt;
        setDateFmt(1);
        setTimeFmt(1);
    }
    void TearDown() override {
        date_fmt = savedDateFmt;
        time_fmt = savedTimeFmt;
        memcpy(date_fmt_str, savedDate, sizeof savedDate);
        memcpy(time_fmt_str, savedTime, sizeof savedTime);
        memcpy(am_str, savedAm, sizeof savedAm);
        memcpy(pm_str, savedPm, sizeof savedPm);
        date_sep = savedDateSep;
        time_sep = savedTimeSep;
    }

    // A time pattern of our own with its separator and designators.
    static void useTimePattern(const char *pattern, char sep, const char *am, const char *pm) {
        strcpy(time_fmt_str, pattern);
        time_sep = sep;
        strcpy(am_str, am);
        strcpy(pm_str, pm);
    }

private:
    char savedDate[sizeof date_fmt_str];
    char savedTime[sizeof time_fmt_str];
    char savedAm[sizeof am_str];
    char savedPm[sizeof pm_str];
    char savedDateSep = 0, savedTimeSep = 0;
    uint32_t savedDateFmt = 0, savedTimeFmt = 0;
};

inline nfDate makeDate(unsigned year, unsigned month, unsigned day, unsigned hour = 0,
                       unsigned minute = 0, unsigned second = 0) {
    nfDate d;
    d.year[0] = static_cast<unsigned char>(year >> 8);
    d.year[1] = static_cast<unsigned char>(year);
    d.month = static_cast<unsigned char>(month);
    d.day = static_cast<unsigned char>(day);
    d.hour = static_cast<unsigned char>(hour);
    d.minute = static_cast<unsigned char>(minute);
    d.second = static_cast<unsigned char>(second);
    return d;
}

inline unsigned yearOf(const nfDate &d) {
    return (static_cast<unsigned>(d.year[0]) << 8) | d.year[1];
}

// "YYYY-MM-DD hh:mm:ss" of the seven bytes, for readable failures.
inline std::string show(const nfDate &d) {
    char text[40];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", yearOf(d), d.month, d.day, d.hour,
             d.minute, d.second);
    return text;
}

inline bool sameBytes(const nfDate &a, const nfDate &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

} // namespace datetest
