// Number, size and rate formatting; see number_format.h.
#include "foundation/number_format.h"

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/locale.h"
#include "messages/messages.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// A separator or digit as a wide character; a byte the locale cannot map is
// taken as its own code.
wchar_t widenChar(char c) {
    // The cast to unsigned char matters: where char is signed, a byte such as 0xFF would reach
    // btowc as -1, which is EOF, and be reported as unmappable.
    wint_t w = btowc(static_cast<unsigned char>(c));
    return w == WEOF ? static_cast<wchar_t>(static_cast<unsigned char>(c))
                     : static_cast<wchar_t>(w);
}

// Copies count narrow units (the terminator among them) into wide out.
void widen(const char *in, wchar_t *out, size_t count) {
    for (size_t i = 0; i < count; i++)
        out[i] = widenChar(in[i]);
}

// The two overloads let formatMegKB measure a unit text of either character kind with the same
// code.
size_t textLength(const char *text) {
    return strlen(text);
}
size_t textLength(const wchar_t *text) {
    return wcslen(text);
}

// Puts the narrow text, terminator included, into out of either kind.
void putText(const char *in, char *out, size_t count) {
    memcpy(out, in, count);
}
void putText(const char *in, wchar_t *out, size_t count) {
    widen(in, out, count);
}

// numStrFormat into out of either kind; a refused number leaves an empty
// text.  width is at most 255, so the narrow work field always suffices.
template <typename C>
C *formatDigits(const char *digits, C *out, unsigned char width, unsigned char decimals) {
    if (out == nullptr)
        return nullptr;
    // The number is built in a narrow field first, so the error code that numStrFormat leaves in
    // its first byte on refusal lands here and never reaches out.
    char field[256];
    char *first = numStrFormat(digits, field, width, decimals);
    if (first == nullptr) {
        if (width > 0)
            out[0] = 0;
        return nullptr;
    }
    // The whole field is copied, leading blanks included, so the offset of the first character in
    // field is also its offset in out.
    putText(field, out, width);
    return out + (first - field);
}

// The byte count as its number text (in numberField, 40 bytes) and the
// message number of its unit.
const char *scaleBytes(unsigned long long bytes, char *numberField, unsigned *unitMsg) {
    char digits[32];
    unsigned char decimals = 2;
    unsigned long long value;
    if (bytes < (1ULL << 10)) {
        value = bytes;
        decimals = 0;
        *unitMsg = NUM_MSG_BYTES;
    } else if (bytes < (1ULL << 20)) {
        // From here on value counts hundredths of the unit, truncated: 1536 bytes give 150, shown
        // with two decimals as 1.50. The product cannot overflow, since bytes is below 2^20 here
        // and below 2^30 in the next branch.
        value = bytes * 100 / (1ULL << 10);
        *unitMsg = NUM_MSG_KB;
    } else if (bytes < (1ULL << 30)) {
        value = bytes * 100 / (1ULL << 20);
        *unitMsg = NUM_MSG_MB;
    } else {
        int shift = bytes < (1ULL << 40) ? 30 : bytes < (1ULL << 50) ? 40 : 50;
        *unitMsg = shift == 30 ? NUM_MSG_GB : shift == 40 ? NUM_MSG_TB : NUM_MSG_PB;
        // Past this size bytes * 100 could exceed 64 bits, so the division is done in double
        // before scaling to hundredths.
        double quotient = static_cast<double>(bytes) / static_cast<double>(1ULL << shift);
        value = static_cast<unsigned long long>(quotient * 100.0);
        if (value == 0) // cannot happen above 2^30; the integer quotient then
            return numFormatUint64ToString(bytes >> shift, numberField, 40);
    }
    snprintf(digits, sizeof digits, "%llu", value);
    // The result points at the first character of the right-aligned number, usually somewhere
    // inside numberField, so it lives only as long as the caller's buffer.
    return numStrFormat(digits, numberField, 40, decimals);
}

template <typename C> C *formatMegKB(unsigned long long bytes, C *out, unsigned char width) {
    if (out == nullptr)
        return nullptr;
    char numberField[40];
    unsigned unitMsg = 0;
    const char *number = scaleBytes(bytes, numberField, &unitMsg);
    C *unit = nullptr;
    // The unit text belongs to this function once fetched and is released below on both the
    // success and the failure path. If it stays null, the unit counts as empty.
    nlMessage(&unit, unitMsg);
    size_t unitLen = unit ? textLength(unit) : 0;
    size_t numberLen = number ? strlen(number) : 0;

    // "%*s %s": the number right-aligned in width - unitLen - 2 columns.
    long columns = static_cast<long>(width) - static_cast<long>(unitLen) - 2;
    // columns is signed because a narrow width makes it negative; pad is then 0. With width 20, a
    // 2-character unit and the number 1.50, columns is 16 and pad 12, giving 19 characters plus
    // the terminator.
    size_t pad = columns > static_cast<long>(numberLen) ? columns - numberLen : 0;
    size_t total = pad + numberLen + 1 + unitLen;
    C *result = nullptr;
    // The strict comparison keeps one place for the terminator. A text that does not fit is not
    // cut short: out becomes empty and the result is null.
    if (number != nullptr && total < width) {
        for (size_t i = 0; i < pad; i++)
            out[i] = ' ';
        // The number goes in without its terminator, because the blank and the unit follow it
        // directly.
        putText(number, out + pad, numberLen);
        out[pad + numberLen] = ' ';
        for (size_t i = 0; i < unitLen; i++)
            out[pad + numberLen + 1 + i] = unit[i];
        out[total] = 0;
        // The result skips the padding, while out itself starts with the blanks, so a caller can
        // use either the aligned or the bare text.
        result = out + pad;
    } else if (width > 0) {
        out[0] = 0;
    }
    if (unit)
        VUD_FREE(unit);
    return result;
}

template <typename C>
C *formatXferRate(unsigned long long bytes, double microseconds, C *out, int size) {
    if (out == nullptr || size < 1)
        return nullptr;
    // Emptying out first means every later refusal leaves an empty text behind.
    out[0] = 0;
    // The rate is cut, not rounded, to hundredths: 1048576 bytes in 2000000 microseconds is 512 KB
    // per second, so 51200 goes to numStrFormat and comes back as 512 with two decimals.
    double hundredths = std::trunc(numCalcOnlyXferRate(bytes, microseconds) * 100.0);
    if (!std::isfinite(hundredths))
        return nullptr;
    if (hundredths == 0)
        hundredths = 0; // no "-0" for a negative rate that truncates to zero
    char digits[320];   // any finite double; numStrFormat refuses more than 35 digits
    snprintf(digits, sizeof digits, "%.0f", hundredths);
    char field[36];
    char *first = numStrFormat(digits, field, sizeof field, 2);
    if (first == nullptr)
        return nullptr;
    size_t len = strlen(first);
    if (len > static_cast<size_t>(size) - 1)
        return nullptr;
    // Copying from first drops the padding, so unlike the fixed-width formatters the text starts
    // at out itself.
    putText(first, out, len + 1);
    return out;
}

} // namespace

// Right-aligns a digit string in width - 1 columns, taking its last decimals digits as the
// fraction, and returns the first character used. "1234567" with 2 decimals and width 12 needs 7
// digits, a decimal and a thousands separator, so 9 characters, and the result is out + 2. On
// failure the result is null and out[0] holds an error code, not text. The characters are not
// checked to be digits.
char *numStrFormat(const char *digits, char *out, unsigned char width, unsigned char decimals) {
    if (out == nullptr)
        return nullptr;
    unsigned char errors = 0;
    size_t len = 0;
    if (digits == nullptr) {
        errors |= NUM_ERR_NO_DIGITS;
    } else {
        // The bounded scan stops one past the limit, which is enough to tell that the text is too
        // long.
        len = strnlen(digits, NUM_MAX_DIGITS + 1);
        if (len > NUM_MAX_DIGITS)
            errors |= NUM_ERR_TOO_LONG;
    }
    if (width < 2)
        errors |= NUM_ERR_WIDTH;
    if (errors) {
        // The flags are combined, so one code can report several causes; with width 0 there is no
        // byte to put it in.
        if (width > 0)
            out[0] = static_cast<char>(errors);
        return nullptr;
    }

    memset(out, ' ', width - 1);
    out[width - 1] = '\0';

    size_t negative = digits[0] == '-' ? 1 : 0;
    const char *body = digits + negative;
    size_t bodyLen = len - negative;
    size_t shown = bodyLen;
    // Short numbers are filled up with zeros so that at least one digit stands before the decimal
    // separator: "5" with 2 decimals is shown as three digits, 0.05.
    if (decimals > 0 && shown < static_cast<size_t>(decimals) + 1)
        shown = static_cast<size_t>(decimals) + 1;
    size_t whole = shown - (shown < decimals ? shown : decimals);
    // This must count exactly what the loop below writes, since the loop moves p down without
    // checking against out. The test on whole keeps whole - 1 from wrapping when the digit string
    // is empty and decimals is 0.
    size_t total = shown + (decimals > 0 ? 1 : 0) + (whole > 0 ? (whole - 1) / 3 : 0) + negative;
    if (total > static_cast<size_t>(width) - 1) {
        out[0] = static_cast<char>(NUM_ERR_FIELD_SMALL);
        return nullptr;
    }

    // From the right: the i-th digit, preceded (to its right) by the decimal
    // separator after exactly decimals digits and by a thousands separator
    // after every third digit of the whole part.
    char *p = out + width - 1;
    // Positions beyond the given digits yield the filling zeros. The test i > decimals keeps a
    // thousands separator from landing after the last digit when decimals is 0.
    for (size_t i = 0; i < shown; i++) {
        if (decimals > 0 && i == decimals)
            *--p = decimal_sep;
        else if (i > decimals && (i - decimals) % 3 == 0)
            *--p = thousand_sep;
        *--p = i < bodyLen ? body[bodyLen - 1 - i] : '0';
    }
    if (negative)
        *--p = '-';
    return p;
}

char *numFormatUint32ToString(unsigned value, char *out, unsigned char width,
                              unsigned char decimals) {
    char digits[16];
    snprintf(digits, sizeof digits, "%u", value);
    return formatDigits(digits, out, width, decimals);
}

char *numFormatInt32ToString(int value, char *out, unsigned char width, unsigned char decimals) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", value);
    return formatDigits(digits, out, width, decimals);
}

wchar_t *numFormatUint32ToString(unsigned value, wchar_t *out, unsigned char width,
                                 unsigned char decimals) {
    char digits[16];
    snprintf(digits, sizeof digits, "%u", value);
    return formatDigits(digits, out, width, decimals);
}

wchar_t *numFormatInt32ToString(int value, wchar_t *out, unsigned char width,
                                unsigned char decimals) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", value);
    return formatDigits(digits, out, width, decimals);
}

// Left-aligned, unlike the 32-bit formatters: the text starts at out, and size is only an upper
// limit.
char *numFormatUint64ToString(unsigned long long value, char *out, unsigned char size) {
    if (out == nullptr)
        return nullptr;
    char digits[24];
    size_t n = static_cast<size_t>(snprintf(digits, sizeof digits, "%llu", value));
    // n is at least 1, as zero prints as "0", so n - 1 cannot wrap. 1234567 needs 7 digits, 2
    // separators and the terminator, 10 in all. Knowing the exact length lets the loop fill
    // backwards and end at out. Too small a size leaves out untouched.
    size_t needed = n + (n - 1) / 3 + 1;
    if (size < needed)
        return nullptr;
    char *p = out + needed - 1;
    *p = '\0';
    for (size_t i = 0; i < n; i++) {
        if (i > 0 && i % 3 == 0)
            *--p = thousand_sep;
        *--p = digits[n - 1 - i];
    }
    return out;
}

wchar_t *numFormatUint64ToString(unsigned long long value, wchar_t *out, unsigned char size) {
    if (out == nullptr)
        return nullptr;
    char text[32]; // 20 digits, 6 separators and the terminator
    numFormatUint64ToString(value, text, sizeof text);
    size_t len = strlen(text);
    if (size < len + 1)
        return nullptr;
    widen(text, out, len + 1);
    return out;
}

char *numFormatUint64ToMegKB(unsigned long long bytes, char *out, unsigned char width) {
    return formatMegKB(bytes, out, width);
}

wchar_t *numFormatUint64ToMegKB(unsigned long long bytes, wchar_t *out, unsigned char width) {
    return formatMegKB(bytes, out, width);
}

double numCalcOnlyXferRate(unsigned long long bytes, double microseconds) {
    // A zero duration yields a rate of 0 instead of a division by zero.
    if (microseconds == 0)
        return 0;
    // The unit is 1024 bytes per second.
    return (static_cast<double>(bytes) / 1024.0) / (microseconds / 1000000.0);
}

char *numCalcXferRate(unsigned long long bytes, double microseconds, char *out, int size) {
    return formatXferRate(bytes, microseconds, out, size);
}

wchar_t *numCalcXferRate(unsigned long long bytes, double microseconds, wchar_t *out, int size) {
    return formatXferRate(bytes, microseconds, out, size);
}

int numCalcXferPercentage(double done, unsigned total) {
    if (total == 0)
        return 0;
    if (!(done >= 0)) // also a NaN
        done = 0;
    if (done > total)
        done = total;
    // Progress follows a sine curve, fast at first and slow near the end: half done gives 70. As
    // 1.57 is just under a quarter turn and the cast truncates, a complete transfer gives 99.
    return static_cast<int>(std::sin(done / total * 1.57) * 100);
}

unsigned long long numReductionRatioX10k(unsigned long long total, unsigned long long reduced) {
    // Returning early for reduced >= total keeps the result from going below zero; otherwise it
    // lies between 1 and 10000.
    if (total == 0 || reduced >= total)
        return 0;
    // reduced * 10000 needs up to 78 bits.
    unsigned __int128 used = static_cast<unsigned __int128>(reduced) * 10000 / total;
    // The used share was truncated, so the saving rounds up: 1 left of 3 gives 10000 - 3333 =
    // 6667.
    return 10000 - static_cast<unsigned long long>(used);
}

int numFormatStringToUint64(const char *text, unsigned long long *out) {
    if (text == nullptr || text[0] == '\0' || out == nullptr)
        return 109;
    const char *start = text;
    while (isspace(static_cast<unsigned char>(*start)))
        start++;
    // strtoull would take "-5" as 2^64 - 5.
    if (*start == '-')
        return 109;
    char *end = nullptr;
    int savedErrno = errno;
    // errno is cleared so that an old ERANGE is not mistaken for one from this conversion, then
    // put back so the caller's value survives.
    errno = 0;
    unsigned long long value = psStrToUll(text, &end, 0);
    bool outOfRange = errno == ERANGE;
    errno = savedErrno;
    if (end == text || outOfRange)
        return 109;

    unsigned shift;
    // Only the first character after the number decides the scale, so "10K" and "10KB" both give
    // 10240, while "10 K" is refused because of the blank.
    switch (*end) {
    case '\0':
    case 'B':
    case 'b':
        shift = 0;
        break;
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    case 'P':
    case 'p':
        shift = 50;
        break;
    case 'E':
    case 'e':
        shift = 60;
        break;
    default:
        return 109;
    }
    // Testing before the shift catches bits that would be lost: "15E" passes, while "16E" exceeds
    // the limit of 15 and is refused with *out set to 0. The earlier refusals leave *out as it
    // was.
    if (value > (ULLONG_MAX >> shift)) {
        *out = 0;
        return 109;
    }
    *out = value << shift;
    return 0;
}

int numFormatStringToUint64(const wchar_t *text, unsigned long long *out) {
    if (text == nullptr || text[0] == L'\0' || out == nullptr)
        return 109;
    // The wide form parses a narrow copy, so both forms follow the same rules; the copy is freed
    // here whatever the outcome, and a failed copy has its own code, 102.
    char *narrow = StrDup(static_cast<char *>(nullptr), text);
    if (narrow == nullptr)
        return 102;
    int rc = numFormatStringToUint64(narrow, out);
    VUD_FREE(narrow);
    return rc;
}
