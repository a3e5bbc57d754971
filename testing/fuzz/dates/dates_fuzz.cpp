// Dates and times typed by users, read in the date and time patterns in
// force, and packed dates shown in those patterns.
//
// Input: one byte choosing the patterns (bits 0-2 the date format, bits
// 3-5 the time format; 0 takes a pattern from the input as a locale's),
// for a locale date pattern its text and a zero byte, for a locale time
// pattern its text, the before-noon and the after-noon designator, each
// with a zero byte; then seven bytes of a packed date; the rest is the
// text typed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/dates.h"
#include "messages/display_formats.h"

namespace {

// The next zero-terminated text of the input, at most max characters kept.
std::string takeText(const uint8_t *&p, const uint8_t *end, size_t max) {
    std::string text;
    while (p < end && *p != 0) {
        if (text.size() < max)
            text.push_back(static_cast<char>(*p));
        ++p;
    }
    if (p < end)
        ++p;
    return text;
}

void copyField(char *field, size_t size, const std::string &text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Whether the text names the date's day in the date pattern (built-in
// patterns only: a locale's may carry more after its three fields).
void checkDateReadsBack(nfDate date, const char *dateText) {
    unsigned year = date.year[0] << 8 | date.year[1];
    if (year < 1990 || year > 2089 || date.month < 1 || date.month > 12 || date.day < 1 ||
        date.day > 28)
        return;
    nfDate back{};
    if (strpDate(dateText, date_fmt_str, &back) != 0 || memcmp(back.year, date.year, 2) != 0 ||
        back.month != date.month || back.day != date.day) {
        fprintf(stderr, "\"%s\" in \"%s\" does not read back as %u-%u-%u\n", dateText,
                date_fmt_str, year, date.month, date.day);
        abort();
    }
}

void checkTimeReadsBack(nfDate date, const char *timeText) {
    if (date.hour > 23 || date.minute > 59 || date.second > 59)
        return;
    nfDate back{};
    if (timeParse(timeText, &back) != 0 || back.hour != date.hour ||
        back.minute != date.minute || back.second != date.second) {
        fprintf(stderr, "\"%s\" in \"%s\" does not read back as %u:%u:%u\n", timeText,
                time_fmt_str, date.hour, date.minute, date.second);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t *p = data, *end = data + size;
    unsigned dateFormat = *p & 7, timeFormat = (*p >> 3) & 7;
    ++p;
    bool builtIn = dateFormat != 0;

    // The patterns, as the display formats set them; a locale pattern that
    // cannot stand is replaced by format 1, as at start-up.
    if (dateFormat == 0) {
        std::string pattern = takeText(p, end, 64);
        if (dfLocaleDateFmtAcceptable(pattern.c_str())) {
            copyField(date_fmt_str, sizeof date_fmt_str, pattern);
            date_fmt = 99; // keeps the pattern, sets the separator
            setDateFmt();
        } else {
            setDateFmt(1);
            builtIn = true;
        }
    } else {
        setDateFmt(static_cast<int>(dateFormat));
    }
    // Time format 5 puts the designator first, where the reader does not
    // take it; the read-back is checked for the others.
    bool timeBuiltIn = timeFormat != 0 && timeFormat <= 4;
    if (timeFormat == 0) {
        std::string pattern = takeText(p, end, 64);
        std::string am = takeText(p, end, 5), pm = takeText(p, end, 5);
        if (dfLocaleTimeFmtAcceptable(pattern.c_str())) {
            copyField(time_fmt_str, sizeof time_fmt_str, pattern);
            copyField(am_str, sizeof am_str, am);
            copyField(pm_str, sizeof pm_str, pm);
            time_fmt = 99;
            setTimeFmt();
        } else {
            setTimeFmt(1);
            timeBuiltIn = true;
        }
    } else {
        setTimeFmt(timeFormat <= 5 ? static_cast<int>(timeFormat) : 1);
        timeBuiltIn = timeFormat != 5;
    }

    // A packed date as a server or a local database hands it over.
    nfDate date{};
    if (end - p >= 7) {
        memcpy(&date, p, 7);
        p += 7;
    }
    char dateText[DATE_TEXT_SIZE], timeText[DATE_TEXT_SIZE];
    dateFmt(&date, dateText, timeText);
    if (builtIn)
        checkDateReadsBack(date, dateText);
    if (timeBuiltIn)
        checkTimeReadsBack(date, timeText);
    char both[2 * DATE_TEXT_SIZE];
    dateNfDateToString(&date, both);
    dsDate_t unpacked;
    dateNfdateToDsdate(&date, &unpacked);
    dateValidateDsDate(&unpacked);

    // The text typed.
    std::string text(reinterpret_cast<const char *>(p), static_cast<size_t>(end - p));
    nfDate parsed = date;
    dateParse(text.c_str(), &parsed);
    strpDate(text.c_str(), date_fmt_str, &parsed);
    timeParse(text.c_str(), &parsed);
    return 0;
}
