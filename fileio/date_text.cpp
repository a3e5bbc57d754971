/*
 * Formats a date's time of day as two-digit fields joined by time_sep; the wide form widens the
 * narrow text, terminator included, so both need nine characters.
 */
#include "fileio/date_text.h"

#include <cstdio>

#include "foundation/dates.h"
#include "messages/display_formats.h"

char *dateNfTimeToString(const nfDate *date, char *out) {
    snprintf(out, 9, "%02u%c%02u%c%02u", date->hour % 100u, time_sep, date->minute % 100u, time_sep,
             date->second % 100u);
    return out;
}

wchar_t *dateNfTimeToString(const nfDate *date, wchar_t *out) {
    char narrow[9];
    dateNfTimeToString(date, narrow);
    for (unsigned i = 0; i < sizeof narrow; ++i)
        out[i] = static_cast<unsigned char>(narrow[i]);
    return out;
}
