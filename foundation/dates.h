// Packed dates: the 7-byte nfDate that travels to the server and into the
// local databases, its conversions, parsing, day arithmetic and display
// texts; the seconds timer, the sleep loop and the microsecond time of day.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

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

// The unpacked date of the plug-in and interface records: the year in
// native order.
struct dsDate_t {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};

// Room a caller gives each of the date and time texts of dateFmt.
constexpr unsigned DATE_TEXT_SIZE = 15;

// The two reserved values, before and after every real date.
void dateSetMinusInfinite(nfDate *date);
void dateSetPlusInfinite(nfDate *date);
// -1, 0 or 1 as a lies before, equals or lies after b.
int dateCmp(const nfDate *a, const nfDate *b);

// The current local time.
void dateLocal(nfDate *date);
// The current local time and the microseconds of the current second.
void GetTimeOfDay(nfDate *date, long *microseconds);
// Broken-down time into a packed date; returns tm_sec.
int dateConvert(struct tm *tm, nfDate *date);
// Packed date into a broken-down time (weekday and day of year 0, DST flag 1).
struct tm dateNFDate2Tm(nfDate *date);
// Field-by-field copies between the packed and the unpacked date.
void dateDsdateToNfdate(const dsDate_t *in, nfDate *out);
void dateNfdateToDsdate(const nfDate *in, dsDate_t *out);

// Calendar days from earlier to later, times of day ignored; 0 when later
// lies before earlier.  The count is 16 bits wide: a difference of 65535 days
// or more gives 65535.
unsigned short dateSub(const nfDate *later, const nfDate *earlier);
// out = date moved by days calendar days, its time of day kept (out may be
// date).  A negative count moves backwards.  The reserved values stay what
// they are; a result after year 65534 is plus infinity, one before year 0
// minus infinity.
void dateIncr(const nfDate *date, int days, nfDate *out);

// A date typed by a user: "+N" is N days from now with the current time of
// day; anything else is read with the DATEFORMAT pattern (strpDate).  0, or
// 2 for a text that is not a date; date is changed only on success.
int dateParse(const char *text, nfDate *date);
// Three numbers separated by date_sep, in the order of the pattern's first
// three conversions (Y or y, m, d).  Years 0-89 are 2000-2089, 90-99 are
// 1990-1999, 100-1989 are refused.  Sets year, month and day only; 0 or 2.
int strpDate(const char *text, const char *pattern, nfDate *date);
// A time of day in the TIMEFORMAT pattern: hours, or hours and minutes, or
// all three, separated by time_sep, with the AM/PM designator on a 12-hour
// clock.  Sets hour, minute and second only; 0, 1 for an inconsistent
// pattern, 2 for a text that does not fit it.
int timeParse(const char *text, nfDate *date);

// The date and time texts in the current DATEFORMAT and TIMEFORMAT; each
// output holds up to 14 characters and may be null.
void dateFmt(nfDate *date, char *dateText, char *timeText);
// "date time" in the current formats; out must hold 2 * DATE_TEXT_SIZE bytes.
char *dateNfDateToString(nfDate *date, char *out);
char *dateDsdateToString(const dsDate_t *date, char *out);
// 1 when the date's text in the current DATEFORMAT reads back as a valid
// date and the time of day is valid, else 0.
int dateValidateDsDate(const dsDate_t *date);

// A seconds timer, handed out as an untyped pointer; its fields are shown
// here for the code that measures with it.
struct dsTimer_t {
    double duration; // seconds
    time_t start;
    int active;
};

// A new inactive timer (duration 0, start now) or null when memory is short.
void *dsCreateTimer();
void dsDestroyTimer(void *timer);
// Starts the timer now for seconds; returns seconds (0 for a null timer).
unsigned dsStartTimer(void *timer, unsigned seconds);
void dsStopTimer(void *timer);
// Seconds since the start; 0 for null.
double dsElapsedTime(void *timer);
// Seconds left of an active timer, never below 0; 0 for null or inactive.
double dsTimeRemaining(void *timer);
// 1 when an active timer with a duration above 0 has run its duration; it
// then starts again from now.  Else 0.
int dsHasTimerPopped(void *timer);
// Adds seconds to the duration; a result below 0 becomes 0.
void dsAdjustTime(void *timer, int seconds);

// Phases of the step callback of vudSleep.
enum {
    VUD_SLEEP_BEFORE_START = 0,
    VUD_SLEEP_WAIT_STEP = 1,
    VUD_SLEEP_AFTER_STEP = 2,
    VUD_SLEEP_ENDED_EARLY = 3,
    VUD_SLEEP_TIME_RAN_OUT = 4,
    VUD_SLEEP_BEFORE_NEXT_STEP = 5,
};
// The step answer to phase 1 that ends the sleep early.
constexpr int VUD_SLEEP_STOP = 101;
// Sleeps seconds by calling step(1, timer, data) for each waiting step until
// the timer runs out (result 1) or step answers 101 (result 0).  The other
// phases tell step where the loop stands.
int vudSleep(unsigned seconds, int (*step)(short phase, void *timer, void *data), void *data);

// The time of day; the result of gettimeofday.
int GetTod(struct timeval *tv);
// Microseconds from start to now.  When now's seconds are below start's,
// one day (86400 seconds) is first added to now's seconds, in now itself.
long double SubTod(struct timeval *now, struct timeval *start);
// Reads the time of day into now and stores the whole seconds since start as
// hours (modulo 256), minutes and seconds in bytes 4 to 6 of out.
void dsTimerCalcElapsedTime(nfDate *out, struct timeval *now, struct timeval *start);
// Whole seconds into hours, minutes and seconds.
void dsFormatTime(double seconds, unsigned *hours, unsigned *minutes, unsigned *secs);
