// Packed dates: the 7-byte nfDate that travels to the server and into the
// local databases, its conversions and its display texts.
#pragma once

#include <ctime>

// Seven bytes, compared byte by byte: year (big-endian u16), month 1-12,
// day 1-31, hour 0-23, minute 0-59, second 0-59, all local time.  Minus
// infinity is all bytes 0, plus infinity year 0xFFFF and the rest 0.
struct nfDate {
    unsigned char year[2];
    unsigned char month;
    unsigned char day;
    unsigned char hour;
    unsigned char minute;
    unsigned char second;
};
static_assert(sizeof(nfDate) == 7, "nfDate is a 7-byte record");

// Room a caller gives each of the date and time texts of dateFmt.
constexpr unsigned DATE_TEXT_SIZE = 15;

// The current local time.
void dateLocal(nfDate *date);
// The current local time and the microseconds of the current second.
void GetTimeOfDay(nfDate *date, long *microseconds);
// Broken-down time into a packed date; returns tm_sec.
int dateConvert(struct tm *tm, nfDate *date);
// Packed date into a broken-down time (weekday and day of year 0, DST flag 1).
struct tm dateNFDate2Tm(nfDate *date);
// The date and time texts in the current DATEFORMAT and TIMEFORMAT; each
// output holds up to 14 characters and may be null.
void dateFmt(nfDate *date, char *dateText, char *timeText);
// "date time" in the current formats; out must hold 2 * DATE_TEXT_SIZE bytes.
char *dateNfDateToString(nfDate *date, char *out);
