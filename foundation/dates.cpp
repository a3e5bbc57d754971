// Packed dates: conversions, parsing, day arithmetic and display texts; the
// seconds timer, the sleep loop and the microsecond time of day.
#include "foundation/dates.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "foundation/guarded_memory.h"
#include "foundation/platform_hooks.h"
#include "messages/display_formats.h"
#include "platform/date_time.h"
#include "platform/wire_fields.h"

// ---------------------------------------------------------------------------
// Calendar

// The last year a real date may have: year 0xFFFF belongs to plus infinity.
static constexpr unsigned lastYear = 0xFFFE;

// Days before each month, for months 1 to 13, in common and in leap years.
static const unsigned short daysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

static bool isLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static unsigned daysInMonth(unsigned year, unsigned month) {
    const unsigned short *table = daysBeforeMonth[isLeapYear(year)];
    return table[month] - table[month - 1];
}

// Days from January 1 of year 0 to January 1 of year (year 0 is a leap year
// by the 400-year rule).
static long long daysBeforeYear(long long year) {
    return 365 * year + (year + 3) / 4 - (year + 99) / 100 + (year + 399) / 400;
}

static unsigned getYear(const nfDate *date) {
    return static_cast<unsigned>(GetTwo(date->year));
}

static void setYear(nfDate *date, unsigned year) {
    SetTwo(date->year, static_cast<unsigned short>(year));
}

// Day of year: day plus the days before the month.  The reserved values have
// month 0, which counts no days before it; months above 12 count the whole
// year, so no month reads outside the table.
static unsigned dayOfYear(const nfDate *date) {
    unsigned month = date->month;
    if (month == 0)
        return date->day;
    if (month > 13)
        month = 13;
    return daysBeforeMonth[isLeapYear(getYear(date))][month - 1] + date->day;
}

// Days from January 1 of year 0 (day 1) to the date.
static long long dayNumber(const nfDate *date) {
    return daysBeforeYear(getYear(date)) + dayOfYear(date);
}

static bool isMinusInfinite(const nfDate *date) {
    static const nfDate minus = {};
    return memcmp(date, &minus, sizeof minus) == 0;
}

static bool isPlusInfinite(const nfDate *date) {
    nfDate plus;
    dateSetPlusInfinite(&plus);
    return memcmp(date, &plus, sizeof plus) == 0;
}

void dateSetMinusInfinite(nfDate *date) {
    memset(date, 0, sizeof *date);
}

void dateSetPlusInfinite(nfDate *date) {
    memset(date, 0, sizeof *date);
    setYear(date, 0xFFFF);
}

int dateCmp(const nfDate *a, const nfDate *b) {
    unsigned ya = getYear(a), yb = getYear(b);
    if (ya != yb)
        return ya < yb ? -1 : 1;
    const unsigned char *pa = &a->month, *pb = &b->month;
    for (int i = 0; i < 5; ++i)
        if (pa[i] != pb[i])
            return pa[i] < pb[i] ? -1 : 1;
    return 0;
}

unsigned short dateSub(const nfDate *later, const nfDate *earlier) {
    // (year, day of year) compared as one number, the year above.
    unsigned long keyLater = (static_cast<unsigned long>(getYear(later)) << 16) | dayOfYear(later);
    unsigned long keyEarlier =
        (static_cast<unsigned long>(getYear(earlier)) << 16) | dayOfYear(earlier);
    if (keyLater < keyEarlier)
        return 0;
    long long days = dayNumber(later) - dayNumber(earlier);
    if (days <= 0)
        return 0;
    return days >= 0xFFFF ? 0xFFFF : static_cast<unsigned short>(days);
}

void dateIncr(const nfDate *date, int days, nfDate *out) {
    if (isMinusInfinite(date) || isPlusInfinite(date)) {
        *out = *date;
        return;
    }
    nfDate result = *date; // keeps the time of day
    long long n = dayNumber(date) + days;
    if (n < 1) {
        dateSetMinusInfinite(out);
        return;
    }
    // The year that holds day n: estimate by the 400-year cycle, then settle.
    long long year = (n - 1) * 400 / 146097;
    while (daysBeforeYear(year + 1) < n)
        ++year;
    while (year > 0 && daysBeforeYear(year) >= n)
        --year;
    if (year > static_cast<long long>(lastYear)) {
        dateSetPlusInfinite(out);
        return;
    }
    unsigned total = static_cast<unsigned>(n - daysBeforeYear(year));
    const unsigned short *table = daysBeforeMonth[isLeapYear(static_cast<unsigned>(year))];
    unsigned month = 1;
    while (month < 12 && table[month] < total)
        ++month;
    setYear(&result, static_cast<unsigned>(year));
    result.month = static_cast<unsigned char>(month);
    result.day = static_cast<unsigned char>(total - table[month - 1]);
    *out = result;
}

// ---------------------------------------------------------------------------
// Conversions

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

void dateDsdateToNfdate(const dsDate_t *in, nfDate *out) {
    setYear(out, in->year);
    out->month = in->month;
    out->day = in->day;
    out->hour = in->hour;
    out->minute = in->minute;
    out->second = in->second;
}

void dateNfdateToDsdate(const nfDate *in, dsDate_t *out) {
    out->year = static_cast<uint16_t>(getYear(in));
    out->month = in->month;
    out->day = in->day;
    out->hour = in->hour;
    out->minute = in->minute;
    out->second = in->second;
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

// ---------------------------------------------------------------------------
// Parsing

// A decimal number as scanf's %d reads one: white space, a sign, digits.
// Values beyond the int range are held at its ends.  False when no digit
// stands there; p is left behind the number.
static bool readNumber(const char *&p, long &value) {
    const char *q = p;
    while (isspace(static_cast<unsigned char>(*q)))
        ++q;
    bool negative = false;
    if (*q == '+' || *q == '-')
        negative = *q++ == '-';
    if (!isdigit(static_cast<unsigned char>(*q)))
        return false;
    long v = 0;
    for (; isdigit(static_cast<unsigned char>(*q)); ++q)
        if (v <= INT_MAX)
            v = v * 10 + (*q - '0');
    value = negative ? -v : v;
    p = q;
    return true;
}

int strpDate(const char *text, const char *pattern, nfDate *date) {
    if (!text || !pattern || !date)
        return 2;

    // The order of the fields: the first three conversions of the pattern.
    int yearAt = 0, monthAt = 0, dayAt = 0;
    int conversion = 0;
    for (const char *p = pattern; *p && conversion < 3; ++p) {
        if (*p != '%' || !isalpha(static_cast<unsigned char>(p[1])))
            continue;
        char c = *++p;
        if (c == 'Y' || c == 'y')
            yearAt = conversion;
        else if (c == 'm')
            monthAt = conversion;
        else if (c == 'd')
            dayAt = conversion;
        ++conversion;
    }

    long number[3];
    const char *p = text;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*p == '\0' || *p != date_sep)
                return 2;
            ++p;
        }
        if (!readNumber(p, number[i]))
            return 2;
    }

    long year = number[yearAt], month = number[monthAt], day = number[dayAt];
    if (year < 0 || (year >= 100 && year <= 1989) || year > static_cast<long>(lastYear))
        return 2;
    if (year < 90)
        year += 2000;
    else if (year < 100)
        year += 1900;
    if (month < 1 || month > 12)
        return 2;
    if (day < 1 || day > static_cast<long>(daysInMonth(static_cast<unsigned>(year),
                                                       static_cast<unsigned>(month))))
        return 2;

    setYear(date, static_cast<unsigned>(year));
    date->month = static_cast<unsigned char>(month);
    date->day = static_cast<unsigned char>(day);
    return 0;
}

int dateParse(const char *text, nfDate *date) {
    if (!text || !date)
        return 2;
    if (text[0] != '+')
        return strpDate(text, date_fmt_str, date);

    // "+N": N days from now.
    const char *p = text + 1;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return 2;
    long days = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        days = days * 10 + (*p - '0');
        if (days > INT_MAX)
            return 2;
    }
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p)
        return 2;
    nfDate now;
    dateLocal(&now);
    dateIncr(&now, static_cast<int>(days), date);
    return 0;
}

// Longest AM/PM designator a text may carry.
static constexpr size_t maxDesignator = sizeof am_str - 1;

// True when the designator of len characters at text is one of the two
// texts; pm tells which.
static bool matchDesignator(const char *text, size_t len, bool &pm) {
    if (len == 0 || len > maxDesignator)
        return false;
    if (strlen(pm_str) == len && strncasecmp(text, pm_str, len) == 0) {
        pm = true;
        return true;
    }
    if (strlen(am_str) == len && strncasecmp(text, am_str, len) == 0) {
        pm = false;
        return true;
    }
    return false;
}

int timeParse(const char *text, nfDate *date) {
    if (!text || !date)
        return 2;

    // The pattern: where the hour, minute and second stand among the numbers
    // and whether the clock has twelve hours with a designator.
    int hourAt = 0, minuteAt = 0, secondAt = 0;
    int numeric = 0;
    bool twelveHour = false, designator = false;
    int conversion = 0;
    for (const char *p = time_fmt_str; *p && conversion < 4; ++p) {
        if (*p != '%' || !isalpha(static_cast<unsigned char>(p[1])))
            continue;
        switch (*++p) {
        case 'I':
            twelveHour = true;
            [[fallthrough]];
        case 'H':
            hourAt = numeric++;
            break;
        case 'M':
            minuteAt = numeric++;
            break;
        case 'S':
            secondAt = numeric++;
            break;
        case 'p':
            designator = true;
            break;
        default:
            break;
        }
        ++conversion;
    }
    if (twelveHour != designator)
        return 1;
    if (hourAt > 2 || minuteAt > 2 || secondAt > 2)
        return 1;
    // The numbers are separated by the character after the hour conversion;
    // a pattern that ends with its hour gives none to read them by.
    if (numeric > 0 && time_sep == '\0')
        return 1;

    // Up to three numbers separated by the time separator.
    long number[3] = {0, 0, 0};
    int count = 0;
    bool trailingSeparator = false;
    const char *p = text;
    while (count < 3) {
        if (count > 0) {
            if (*p == '\0' || *p != time_sep)
                break;
            ++p;
        }
        if (!readNumber(p, number[count])) {
            trailingSeparator = count > 0;
            break;
        }
        ++count;
    }
    if (count == 0)
        return 2;

    long hour, minute = 0, second = 0;
    bool pm = false;
    if (count < 3) {
        // Hours only, or hours and minutes; a separator may end the numbers.
        if (count == 1 && hourAt != 0)
            return 2;
        if (count == 2 && (hourAt != 0 || minuteAt != 1))
            return 2;
        if (!trailingSeparator && *p != '\0' && *p == time_sep)
            ++p;
        if (twelveHour) {
            if (!matchDesignator(p, strlen(p), pm))
                return 2;
        } else if (*p) {
            return 2;
        }
        hour = number[0];
        if (count == 2)
            minute = number[1];
    } else {
        // Three numbers, then (after optional white space) the designator.
        while (isspace(static_cast<unsigned char>(*p)))
            ++p;
        const char *word = p;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            ++p;
        size_t wordLen = static_cast<size_t>(p - word);
        while (isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p)
            return 2;
        if (twelveHour) {
            if (!matchDesignator(word, wordLen, pm))
                return 2;
        } else if (wordLen) {
            return 2;
        }
        hour = number[hourAt];
        minute = number[minuteAt];
        second = number[secondAt];
    }

    if (twelveHour ? (hour < 1 || hour > 12) : (hour < 0 || hour > 23))
        return 2;
    if (minute < 0 || minute > 59 || second < 0 || second > 59)
        return 2;
    if (twelveHour) {
        if (pm && hour < 12)
            hour += 12;
        else if (!pm && hour == 12)
            hour = 0;
    }
    date->hour = static_cast<unsigned char>(hour);
    date->minute = static_cast<unsigned char>(minute);
    date->second = static_cast<unsigned char>(second);
    return 0;
}

// ---------------------------------------------------------------------------
// Display texts

void dateFmt(nfDate *date, char *dateText, char *timeText) {
    psDateFormat(date, dateText, timeText);
}

char *dateNfDateToString(nfDate *date, char *out) {
    char dateText[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
    dateFmt(date, dateText, timeText);
    snprintf(out, 2 * DATE_TEXT_SIZE, "%s %s", dateText, timeText);
    return out;
}

char *dateDsdateToString(const dsDate_t *date, char *out) {
    nfDate packed;
    dateDsdateToNfdate(date, &packed);
    return dateNfDateToString(&packed, out);
}

int dateValidateDsDate(const dsDate_t *date) {
    nfDate packed;
    dateDsdateToNfdate(date, &packed);
    char text[DATE_TEXT_SIZE];
    dateFmt(&packed, text, nullptr);
    nfDate back = packed;
    if (strpDate(text, date_fmt_str, &back) != 0)
        return 0;
    return date->hour <= 23 && date->minute < 60 && date->second < 60 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Timers and sleeping

void *dsCreateTimer() {
    dsTimer_t *timer = static_cast<dsTimer_t *>(VUD_MALLOC(sizeof(dsTimer_t)));
    if (!timer)
        return nullptr;
    timer->duration = 0;
    timer->start = time(nullptr);
    timer->active = 0;
    return timer;
}

void dsDestroyTimer(void *timer) {
    if (timer)
        VUD_FREE(timer);
}

unsigned dsStartTimer(void *timer, unsigned seconds) {
    if (!timer)
        return 0;
    dsTimer_t *t = static_cast<dsTimer_t *>(timer);
    t->start = time(nullptr);
    t->duration = seconds;
    t->active = 1;
    return seconds;
}

void dsStopTimer(void *timer) {
    if (timer)
        static_cast<dsTimer_t *>(timer)->active = 0;
}

double dsElapsedTime(void *timer) {
    if (!timer)
        return 0;
    return difftime(time(nullptr), static_cast<dsTimer_t *>(timer)->start);
}

double dsTimeRemaining(void *timer) {
    if (!timer || !static_cast<dsTimer_t *>(timer)->active)
        return 0;
    double left = static_cast<dsTimer_t *>(timer)->duration - dsElapsedTime(timer);
    return left > 0 ? left : 0;
}

int dsHasTimerPopped(void *timer) {
    if (!timer)
        return 0;
    dsTimer_t *t = static_cast<dsTimer_t *>(timer);
    if (!t->active || t->duration <= 0 || dsElapsedTime(timer) < t->duration)
        return 0;
    t->start = time(nullptr);
    return 1;
}

void dsAdjustTime(void *timer, int seconds) {
    if (!timer)
        return;
    dsTimer_t *t = static_cast<dsTimer_t *>(timer);
    t->duration += seconds;
    if (t->duration < 0)
        t->duration = 0;
}

// The sleep is over when the timer has popped or has nothing left to wait
// for: a timer of 0 seconds never pops, and would keep the loop going.
static bool sleepIsOver(void *timer) {
    return static_cast<dsTimer_t *>(timer)->duration <= 0 || dsHasTimerPopped(timer);
}

// Without a timer there is no step to drive: sleep the whole time at once.
static void plainSleep(unsigned seconds) {
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int vudSleep(unsigned seconds, int (*step)(short phase, void *timer, void *data), void *data) {
    void *timer = dsCreateTimer();
    if (!timer) {
        plainSleep(seconds);
        return 1;
    }
    step(VUD_SLEEP_BEFORE_START, timer, data);
    dsStartTimer(timer, seconds);

    bool popped = false;
    int rc = 0;
    for (;;) {
        if (psSupportsPowerMgmt() == 1) {
            int extra = psPwrMgmtGetVudSleepTime();
            if (extra != 0)
                dsAdjustTime(timer, extra);
        }
        popped = sleepIsOver(timer);
        if (!popped)
            rc = step(VUD_SLEEP_WAIT_STEP, timer, data);
        if (rc == VUD_SLEEP_STOP)
            break;
        step(VUD_SLEEP_AFTER_STEP, timer, data);
        if (popped) {
            step(VUD_SLEEP_TIME_RAN_OUT, timer, data);
            dsDestroyTimer(timer);
            return 1;
        }
        step(VUD_SLEEP_BEFORE_NEXT_STEP, timer, data);
    }

    int result;
    if (popped) {
        step(VUD_SLEEP_TIME_RAN_OUT, timer, data);
        result = 1;
    } else {
        step(VUD_SLEEP_ENDED_EARLY, timer, data);
        result = 0;
    }
    dsDestroyTimer(timer);
    return result;
}

// ---------------------------------------------------------------------------
// Microsecond time of day

int GetTod(struct timeval *tv) {
    return gettimeofday(tv, nullptr);
}

long double SubTod(struct timeval *now, struct timeval *start) {
    if (now->tv_sec < start->tv_sec)
        now->tv_sec += 86400;
    return static_cast<long double>(now->tv_sec - start->tv_sec) * 1000000.0L +
           static_cast<long double>(now->tv_usec - start->tv_usec);
}

void dsTimerCalcElapsedTime(nfDate *out, struct timeval *now, struct timeval *start) {
    GetTod(now);
    long double micros = SubTod(now, start);
    unsigned long long seconds =
        micros > 0 ? static_cast<unsigned long long>(micros / 1000000.0L) : 0;
    out->hour = static_cast<unsigned char>((seconds / 3600) & 0xFF);
    out->minute = static_cast<unsigned char>(seconds / 60 % 60);
    out->second = static_cast<unsigned char>(seconds % 60);
}

void dsFormatTime(double seconds, unsigned *hours, unsigned *minutes, unsigned *secs) {
    // Whole seconds; a negative or unmeasurable time counts as none.
    unsigned long long whole = 0;
    if (seconds >= 1e18)
        whole = 1000000000000000000ULL;
    else if (seconds > 0)
        whole = static_cast<unsigned long long>(seconds);
    *hours = static_cast<unsigned>(whole / 3600);
    *minutes = static_cast<unsigned>(whole / 60 % 60);
    *secs = static_cast<unsigned>(whole % 60);
}
