// Number, size and rate formatting for statistics and the option display.
//
// Numbers are shown with the process-wide separators thousand_sep and
// decimal_sep (messages/locale.h, set by NUMBERFORMAT in
// messages/display_formats.h), read at the moment of each call.
//
// Every formatter writes only inside the buffer it is given: a number that
// does not fit is refused with a null result and is never cut.  A refused
// char or wide output is left as an empty text (numStrFormat instead keeps
// its error bits in out[0], and numFormatUint64ToString leaves out alone).
#pragma once

#include <cwchar>

// Error bits numStrFormat stores in out[0] when it fails.
constexpr unsigned char NUM_ERR_NO_DIGITS = 1;    // digits is null
constexpr unsigned char NUM_ERR_TOO_LONG = 2;     // digits longer than 35 characters
constexpr unsigned char NUM_ERR_WIDTH = 4;        // width below 2
constexpr unsigned char NUM_ERR_FIELD_SMALL = 16; // the number does not fit the field
constexpr unsigned NUM_MAX_DIGITS = 35;

// Unit messages of numFormatUint64ToMegKB.
constexpr unsigned NUM_MSG_BYTES = 15016;
constexpr unsigned NUM_MSG_KB = 15017;
constexpr unsigned NUM_MSG_MB = 15018;
constexpr unsigned NUM_MSG_GB = 15019;
constexpr unsigned NUM_MSG_TB = 15178;
constexpr unsigned NUM_MSG_PB = 15179;

// Formats the digit text (an optional leading "-", then digits) right-aligned
// in out, a field of width bytes: out[0 .. width-2] blanks, out[width-1] the
// terminator.  With decimals > 0 the text is padded with zeros to at least
// decimals + 1 digits and decimal_sep stands before the last decimals digits;
// thousand_sep separates every three digits of the whole part.  Returns the
// first written character in out, or null: out null; or the error bits
// (NUM_ERR_*) stored in out[0] (nothing is written when width is 0).
char *numStrFormat(const char *digits, char *out, unsigned char width, unsigned char decimals);

// The value formatted by numStrFormat into out (width bytes, so at most
// width - 1 characters), right-aligned.  Returns the number's first character
// in out; null when out is null, width < 2 or the number does not fit.
char *numFormatUint32ToString(unsigned value, char *out, unsigned char width,
                              unsigned char decimals);
char *numFormatInt32ToString(int value, char *out, unsigned char width, unsigned char decimals);
wchar_t *numFormatUint32ToString(unsigned value, wchar_t *out, unsigned char width,
                                 unsigned char decimals);
wchar_t *numFormatInt32ToString(int value, wchar_t *out, unsigned char width,
                                unsigned char decimals);

// The decimal value with thousand_sep after every three digits from the
// right, from out[0] on; size is the buffer size in units.  Returns out, or
// null (out untouched) when out is null or size is below digits + separators
// + 1.
char *numFormatUint64ToString(unsigned long long value, char *out, unsigned char size);
wchar_t *numFormatUint64ToString(unsigned long long value, wchar_t *out, unsigned char size);

// The byte count scaled to bytes, KB, MB, GB, TB or PB (two decimals from KB
// on, truncated) followed by a blank and the unit text, right-aligned so that
// the whole text takes width - 1 units of out (width units).  Returns the
// first non-blank character in out; null when out is null or the text does
// not fit.  A unit message missing from the catalogue shows as an empty unit.
char *numFormatUint64ToMegKB(unsigned long long bytes, char *out, unsigned char width);
wchar_t *numFormatUint64ToMegKB(unsigned long long bytes, wchar_t *out, unsigned char width);

// KB per second: (bytes / 1024) / (microseconds / 1000000); 0 when the time
// is 0.
double numCalcOnlyXferRate(unsigned long long bytes, double microseconds);

// That rate with two decimals (truncated) and separators, from out[0] on;
// size is the buffer size in units.  "0" decimal_sep "00" when the time is
// 0.  Returns out; null when out is null, size < 1, the rate is not a finite
// number of at most 35 digits, or the text does not fit in size - 1 units.
char *numCalcXferRate(unsigned long long bytes, double microseconds, char *out, int size);
wchar_t *numCalcXferRate(unsigned long long bytes, double microseconds, wchar_t *out, int size);

// A progress percentage on a quarter sine wave: done is clamped to
// 0 .. total and the result is the whole part of sin(done / total * 1.57) *
// 100.  0 when total is 0.
int numCalcXferPercentage(double done, unsigned total);

// The share saved in hundredths of a percent, 10000 - reduced * 10000 /
// total (integer division, computed without overflow for every size); 0 when
// total is 0 or reduced is not below total.
unsigned long long numReductionRatioX10k(unsigned long long total, unsigned long long reduced);

// Parses a size: an unsigned number in C's automatic base (0x hexadecimal,
// a leading 0 octal), then an optional unit letter in either case, B (bytes),
// K, M, G, T, P or E (powers of 1024); what follows the letter is not read.
// Returns 0 with *out set, or 109: null or empty text, null out, no digits, a
// sign, a number out of range or another unit character; a product that
// does not fit in 64 bits also sets *out to 0.  The wide form returns 102
// when the text cannot be copied to multibyte.
int numFormatStringToUint64(const char *text, unsigned long long *out);
int numFormatStringToUint64(const wchar_t *text, unsigned long long *out);
