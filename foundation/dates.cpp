// Packed dates: conversions between nfDate, struct tm and display texts.
#include "foundation/dates.h"

#include <cstdio>

#include "platform/date_time.h"

static void setYear(nfDate *date, unsigned year) {
    date->year[0] = static_cast<unsigned char>((year >> 8) & 0xFF);
    date->year[1] = static_cast<unsigned char>(year & 0xFF);
}

static unsigned getYear(const nfDate *date) {
    return (static_cast<unsigned>(date->year[0]) << 8) | date->year[1];
}

int dateConvert(struct tm *tm, nfDate *date) {
    setYear(date, static_cast<unsigned>(tm->tm_year + 1900));
    date->month = static_cast<unsigned char>(tm->tm_mon + 1);
    date->day = static_cast<unsigned char>(tm->tm_mday);
    date->hour = static_cast<unsigned char>(tm->tm_hour);
    date->minute = static_cast<unsigned char>(tm->tm_min);
    date->second = static_cast<unsigned char>(tm->tm_sec);
    return tm->tm_sec;
}

struct tm dateNFDate2Tm(nfDate *date) {
    struct tm tm = {};
    tm.tm_sec = date->second;
    tm.tm_min = date->minute;
    tm.tm_hour = date->hour;
    tm.tm_mday = date->day;
    tm.tm_mon = date->month - 1;
    tm.tm_year = static_cast<int>(getYear(date)) - 1900;
    tm.tm_wday = 0;
    tm.tm_yday = 0;
    tm.tm_isdst = 1;
    return tm;
}

void dateLocal(nfDate *date) {
    long now = static_cast<long>(time(nullptr));
    struct tm tm;
    if (psLocalTime(&now, tm))
        dateConvert(&tm, date);
    else
        *date = nfDate{};
}

void GetTimeOfDay(nfDate *date, long *microseconds) {
    long seconds = 0, micros = 0;
    psGetTimeOfDay(&seconds, &micros);
    struct tm tm;
    if (psLocalTime(&seconds, tm))
        dateConvert(&tm, date);
    else
        *date = nfDate{};
    if (microseconds)
        *microseconds = micros;
}

void dateFmt(nfDate *date, char *dateText, char *timeText) {
    psDateFormat(date, dateText, timeText);
}

char *dateNfDateToString(nfDate *date, char *out) {
    char dateText[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
    dateFmt(date, dateText, timeText);
    snprintf(out, 2 * DATE_TEXT_SIZE, "%s %s", dateText, timeText);
    return out;
}
