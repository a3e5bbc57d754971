// Time of day, local time and the display texts of a packed date.
#include "platform/date_time.h"

#include <cstring>
#include <sys/time.h>

#include "foundation/dates.h"
#include "messages/display_formats.h"

// Longest date or time text handed out, without its terminator.
static constexpr size_t maxDisplayText = DATE_TEXT_SIZE - 1;

void psGetTimeOfDay(long *seconds, long *microseconds) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    if (seconds)
        *seconds = static_cast<long>(tv.tv_sec);
    if (microseconds)
        *microseconds = static_cast<long>(tv.tv_usec);
}

struct tm *psLocalTime(const long *time, struct tm &out) {
    time_t t = static_cast<time_t>(*time);
    return localtime_r(&t, &out);
}

// strftime into a roomy buffer, then at most maxDisplayText characters of it,
// so that no pattern can overrun the caller's 15 bytes.
static size_t formatPart(const struct tm &tm, const char *pattern, char *out) {
    char text[64];
    size_t n = pattern[0] ? strftime(text, sizeof text, pattern, &tm) : 0;
    if (n > maxDisplayText)
        n = maxDisplayText;
    memcpy(out, text, n);
    out[n] = '\0';
    return n;
}

void psDateFormat(nfDate *date, char *dateOut, char *timeOut) {
    struct tm tm = dateNFDate2Tm(date);
    if (dateOut) {
        size_t n = formatPart(tm, date_fmt_str, dateOut);
        if (n <= 8)
            strcpy(dateOut + n, "  ");
    }
    if (timeOut)
        formatPart(tm, time_fmt_str, timeOut);
}

int64_t psMonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
