// Date, time and number display formats.
#include "messages/display_formats.h"

#include <cstring>
#include <cwchar>
#include <langinfo.h>

uint32_t date_fmt = 1;
uint32_t time_fmt = 1;
uint32_t number_fmt = 1;

char date_fmt_str[12] = "%m/%d/%Y";
char date_sep = '/';
char time_fmt_str[12] = "%H:%M:%S";
char time_sep = ':';
char am_str[6] = "";
char pm_str[6] = "";

// thousand_sep, decimal_sep and subsecond_sep are defined by the locale
// layer, which gives them the locale's values at start-up.

static const char *const datePatterns[] = {
    nullptr, "%m/%d/%Y", "%d-%m-%Y", "%Y-%m-%d", "%d.%m.%Y", "%Y.%m.%d", "%Y/%m/%d", "%d/%m/%Y",
};
static constexpr uint32_t lastDateFmt = 7;

static const char *const timePatterns[] = {
    nullptr, "%H:%M:%S", "%H,%M,%S", "%H.%M.%S", "%I:%M:%S%p", "%p%I:%M:%S",
};
static constexpr uint32_t lastTimeFmt = 5;
static constexpr uint32_t firstTwelveHourFmt = 4;

// Longest pattern the 12-byte pattern fields hold.
static constexpr size_t maxPatternLen = sizeof date_fmt_str - 1;

static void copyText(char *out, size_t size, const char *text) {
    strncpy(out, text, size - 1);
    out[size - 1] = '\0';
}

// A locale text cut to fit a field of size bytes, never in the middle of a
// multibyte character.
static void copyLocaleText(char *out, size_t size, const char *text) {
    size_t used = 0;
    mbstate_t state{};
    while (text[used]) {
        size_t n = mbrlen(text + used, strlen(text + used), &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2))
            n = 1;
        if (used + n > size - 1)
            break;
        used += n;
    }
    memcpy(out, text, used);
    out[used] = '\0';
}

bool dfLocaleDateFmtAcceptable(const char *pattern) {
    if (!pattern || strlen(pattern) > maxPatternLen || pattern[0] != '%')
        return false;
    bool month = false, day = false, year = false;
    const char *p = pattern;
    for (int conversion = 0; conversion < 3; ++conversion) {
        if (p[0] != '%')
            return false;
        bool *field = nullptr;
        switch (p[1]) {
        case 'm':
            field = &month;
            break;
        case 'd':
            field = &day;
            break;
        case 'y':
        case 'Y':
            field = &year;
            break;
        default:
            return false;
        }
        if (*field)
            return false;
        *field = true;
        p += 2;
        if (conversion == 2)
            break; // what follows the third conversion is not examined
        if (*p == '\0')
            return false;
        ++p; // the one-character separator; a longer one leaves no '%' next
    }
    return true;
}

bool dfLocaleTimeFmtAcceptable(const char *pattern) {
    if (!pattern || strlen(pattern) > maxPatternLen || pattern[0] != '%')
        return false;
    bool hour = false, twelveHour = false, minute = false, second = false, designator = false;
    int passed = 0;
    const char *p = pattern;
    while (passed < 4 && p[0] == '%') {
        char c = p[1];
        if (c == 'H' || c == 'I') {
            // The character after the hour is the time separator: an hour
            // that ends the pattern leaves the times without one.
            if (hour || p[2] == '\0')
                return false;
            hour = true;
            twelveHour = c == 'I';
        } else if (c == 'M') {
            if (minute)
                return false;
            minute = true;
        } else if (c == 'S') {
            if (second)
                return false;
            second = true;
        } else if (c == 'p') {
            if (passed != 3 || !twelveHour)
                return false;
            designator = true;
        } else {
            break; // another conversion ends the scan where it stands
        }
        ++passed;
        p += 2;
        if (*p == '\0')
            break;
        ++p; // one separator character
    }
    return passed == 3 || (passed == 4 && designator);
}

// The character after the hour conversion; the third character of the
// pattern when it has none.
static char timeSeparatorOf(const char *pattern) {
    for (const char *p = pattern; p[0]; ++p) {
        if (p[0] != '%' || !p[1])
            continue;
        if (p[1] == 'H' || p[1] == 'I')
            return p[2];
        ++p; // skip the conversion letter, so "%%" is not read as a '%'
    }
    return strlen(pattern) > 2 ? pattern[2] : '\0';
}

void setDateFmt() {
    if (date_fmt == 0) {
        const char *locale = nl_langinfo(D_FMT);
        copyText(date_fmt_str, sizeof date_fmt_str,
                 dfLocaleDateFmtAcceptable(locale) ? locale : datePatterns[1]);
    } else if (date_fmt <= lastDateFmt) {
        copyText(date_fmt_str, sizeof date_fmt_str, datePatterns[date_fmt]);
    }
    date_sep = date_fmt_str[0] && date_fmt_str[1] ? date_fmt_str[2] : '\0';
}

void setTimeFmt() {
    if (time_fmt == 0) {
        const char *locale = nl_langinfo(T_FMT);
        if (dfLocaleTimeFmtAcceptable(locale)) {
            copyText(time_fmt_str, sizeof time_fmt_str, locale);
            copyLocaleText(am_str, sizeof am_str, nl_langinfo(AM_STR));
            copyLocaleText(pm_str, sizeof pm_str, nl_langinfo(PM_STR));
        } else {
            copyText(time_fmt_str, sizeof time_fmt_str, timePatterns[1]);
            am_str[0] = pm_str[0] = '\0';
        }
    } else if (time_fmt <= lastTimeFmt) {
        copyText(time_fmt_str, sizeof time_fmt_str, timePatterns[time_fmt]);
        if (time_fmt >= firstTwelveHourFmt) {
            copyText(am_str, sizeof am_str, "AM");
            copyText(pm_str, sizeof pm_str, "PM");
        } else {
            am_str[0] = pm_str[0] = '\0';
        }
    }
    // A kept pattern keeps its designators: emptying them would leave a
    // 12-hour pattern whose times can no longer be read back.
    time_sep = timeSeparatorOf(time_fmt_str);
}

// The locale's separator when it is one single-byte character, else the
// fallback (a lone byte of a multibyte character would corrupt the text).
static char localeSeparator(const char *text, char fallback) {
    if (!text || !text[0])
        return fallback;
    mbstate_t state{};
    size_t n = mbrlen(text, strlen(text), &state);
    return n == 1 ? text[0] : fallback;
}

void setNumberFmt() {
    switch (number_fmt) {
    case 1:
        thousand_sep = ',';
        decimal_sep = '.';
        break;
    case 2:
        thousand_sep = ',';
        decimal_sep = ',';
        break;
    case 3:
        thousand_sep = ' ';
        decimal_sep = ',';
        break;
    case 4:
        thousand_sep = ' ';
        decimal_sep = '.';
        break;
    case 5:
        thousand_sep = '.';
        decimal_sep = ',';
        break;
    case 6:
        thousand_sep = '\'';
        decimal_sep = ',';
        break;
    default:
        thousand_sep = localeSeparator(nl_langinfo(THOUSEP), ',');
        decimal_sep = localeSeparator(nl_langinfo(RADIXCHAR), '.');
        break;
    }
    subsecond_sep = decimal_sep;
}

void setDateFmt(int format) {
    date_fmt = static_cast<uint32_t>(format);
    setDateFmt();
}

void setTimeFmt(int format) {
    time_fmt = static_cast<uint32_t>(format);
    setTimeFmt();
}

void setNumberFmt(int format) {
    number_fmt = static_cast<uint32_t>(format);
    setNumberFmt();
}
