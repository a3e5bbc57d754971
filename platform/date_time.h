// Time of day, a monotonic clock, local time and the display texts of a
// packed date.
#pragma once

#include <cstdint>
#include <ctime>

struct nfDate;

// The current time of day since the epoch; either output may be null.
void psGetTimeOfDay(long *seconds, long *microseconds);
// Nanoseconds of the monotonic clock, for intervals within a process.
int64_t psMonotonicNs();
// localtime_r of *time into out; null when the time cannot be broken down.
struct tm *psLocalTime(const long *time, struct tm &out);
// The date in date_fmt_str and the time in time_fmt_str, each at most 14
// characters (so each output needs 15 bytes); a date text of 8 characters or
// fewer gets two blanks appended.  Either output may be null.
void psDateFormat(nfDate *date, char *dateOut, char *timeOut);
