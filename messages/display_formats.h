// Date, time and number display formats: the DATEFORMAT, TIMEFORMAT and
// NUMBERFORMAT numbers turned into the process-wide patterns and separators
// that date formatting and parsing and number formatting read.
#pragma once

#include <cstdint>

// The selected format numbers.
extern uint32_t date_fmt;
extern uint32_t time_fmt;
extern uint32_t number_fmt;

// The date pattern in strftime syntax (at most 11 characters) and its
// separator, the third character of the pattern.
extern char date_fmt_str[12];
extern char date_sep;
// The time pattern (at most 11 characters) and its separator, the character
// after the hour conversion.
extern char time_fmt_str[12];
extern char time_sep;
// Before-noon and after-noon designators, at most 5 characters; empty for
// 24-hour patterns.
extern char am_str[6];
extern char pm_str[6];

// Number separators; defined and first set by the locale layer
// (messages/locale.h), overridden here by NUMBERFORMAT.
extern char thousand_sep;
extern char decimal_sep;
extern char subsecond_sep;

// Apply the current date_fmt, time_fmt and number_fmt.
void setDateFmt();
void setTimeFmt();
void setNumberFmt();
// Store a new format number and apply it.
void setDateFmt(int format);
void setTimeFmt(int format);
void setNumberFmt(int format);

// Whether a locale's date pattern (D_FMT) or time pattern (T_FMT) can stand
// as format 0; setDateFmt and setTimeFmt use them on the locale's patterns.
bool dfLocaleDateFmtAcceptable(const char *pattern);
bool dfLocaleTimeFmtAcceptable(const char *pattern);
