// Number, size and rate formatting under every NUMBERFORMAT, the size
// parser, and that no formatter writes past the buffer it is given.
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include "foundation/number_format.h"
#include "foundation/perf_counters.h"
#include "foundation/dates.h"
#include "messages/display_formats.h"
#include "messages/message_catalogue.h"

#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The separators each NUMBERFORMAT must give; 0 is taken in the C numeric
// locale, which has no thousands separator and the radix ".".
struct Separators {
    int format;
    // The character that setNumberFmt must leave in thousand_sep for this format. Format 0 expects
    // a comma although the C locale supplies no separator.
    char thousands;
    char decimal;
};
// The rows stand in order of format number, so kFormats[1] is format 1, whose separators are the
// ones the expected texts are written with. Tests that check only widths use that row and compare
// literally. Format 2 has a comma in both roles, so it alone cannot show that the two were
// swapped.
const Separators kFormats[] = {{0, ',', '.'}, {1, ',', '.'}, {2, ',', ','}, {3, ' ', ','},
                               {4, ' ', '.'}, {5, '.', ','}, {6, '\'', ','}};

// Expected texts are written with "," and "." and translated per format.
std::string inFormat(const std::string &text, const Separators &f) {
    // Each character is translated once, in a single pass. Two successive replacements would go
    // wrong for format 5, where the separators trade places: "1,234.56" has to become "1.234,56",
    // and a second pass would change the characters the first one had just written.
    std::string out = text;
    for (char &c : out)
        c = c == ',' ? f.thousands : c == '.' ? f.decimal : c;
    return out;
}

std::wstring widened(const std::string &text) {
    // Copies char by char without any locale conversion, which is enough because the expected
    // texts are plain ASCII.
    return std::wstring(text.begin(), text.end());
}

// Fill byte for output buffers: '~', which occurs in no expected text, so a changed byte shows
// that a formatter wrote there. The wide buffers use L'~' for the same purpose.
constexpr char kGuard = '\x7e';

// Saves the number format, its separators and the numeric locale, and
// brings them back after each test.
class NumberFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedFormat = number_fmt;
        savedThousands = thousand_sep;
        savedDecimal = decimal_sep;
        savedSubsecond = subsecond_sep;
        const char *numeric = setlocale(LC_NUMERIC, nullptr);
        // Kept as a std::string because the text setlocale returns may be overwritten by the next
        // setlocale call, which follows at once.
        savedNumeric = numeric ? numeric : "C";
        // Fixes the locale before a test selects format 0, whose separators depend on it. Without
        // this the result would vary with the environment of the test run.
        setlocale(LC_NUMERIC, "C");
    }
    void TearDown() override {
        setlocale(LC_NUMERIC, savedNumeric.c_str());
        number_fmt = savedFormat;
        thousand_sep = savedThousands;
        decimal_sep = savedDecimal;
        subsecond_sep = savedSubsecond;
    }
    // Selects a format and confirms its separators before any text is compared, so a wrong table
    // entry is reported as such and not as a string of formatting mismatches. A failed ASSERT
    // leaves only this helper, not the test that called it.
    void use(const Separators &f) {
        setNumberFmt(f.format);
        ASSERT_EQ(f.thousands, thousand_sep) << "NUMBERFORMAT " << f.format;
        ASSERT_EQ(f.decimal, decimal_sep) << "NUMBERFORMAT " << f.format;
    }

    uint32_t savedFormat = 0;
    char savedThousands = 0, savedDecimal = 0, savedSubsecond = 0;
    std::string savedNumeric;
};

// ---- numStrFormat ---------------------------------------------------------

TEST_F(NumberFormatTest, StrFormatGroupsDigitsAndPlacesDecimalsInEveryFormat) {
    struct Case {
        const char *digits;
        // How many of the rightmost digits go behind the decimal separator. Missing places are
        // filled with zeros, so "5" with 2 gives "0.05".
        unsigned char decimals;
        const char *expected;
    } cases[] = {
        {"0", 0, "0"},
        {"123", 0, "123"},
        {"1234", 0, "1,234"},
        {"1234567", 0, "1,234,567"},
        {"5", 2, "0.05"},
        {"50", 2, "0.50"},
        {"100", 2, "1.00"},
        {"123456", 2, "1,234.56"},
        {"12345678", 3, "12,345.678"},
        {"7", 1, "0.7"},
        {"-5", 2, "-0.05"},
        {"-123", 0, "-123"},        // no separator before the sign
        {"-123456", 0, "-123,456"}, // nor here
        {"-1234567", 2, "-12,345.67"},
        {"12345678901234567890123456789012345", 0,
         "12,345,678,901,234,567,890,123,456,789,012,345"},
    };
    for (const Separators &f : kFormats) {
        use(f);
        for (const Case &c : cases) {
            const unsigned char width = 60;
            // Four bytes more than the formatter is told about. They must still hold the guard
            // value afterwards.
            char out[width + 4];
            memset(out, kGuard, sizeof out);
            char *first = numStrFormat(c.digits, out, width, c.decimals);
            std::string expected = inFormat(c.expected, f);
            ASSERT_NE(nullptr, first) << c.digits << " format " << f.format;
            EXPECT_EQ(expected, first) << c.digits << " format " << f.format;
            // Right-aligned in the field: blanks before, the terminator at
            // out[width - 1], nothing touched after it.
            EXPECT_EQ(out + width - 1 - expected.size(), first);
            // With width 60, "1,234" starts at out + 54: 54 blanks, 5 characters, and the
            // terminator at out[59].
            EXPECT_EQ(std::string(width - 1 - expected.size(), ' '), std::string(out, first));
            EXPECT_EQ(std::string(4, kGuard), std::string(out + width, 4));
        }
    }
}

TEST_F(NumberFormatTest, StrFormatRefusesWithErrorBits) {
    use(kFormats[1]);
    // One digit more than the 35-digit number accepted in the test above. With its 11 separators
    // it would take 47 characters, so width 60 has room for it and the refusal is for the digit
    // count alone.
    const std::string tooLong(36, '9');
    struct Case {
        const char *digits;
        unsigned char width;
        unsigned char decimals;
        // The error code expected in out[0]: 1 for null digits, 2 for too many digits, 4 for a
        // width below 2, 16 for a text that does not fit. The first three combine, so null digits
        // with width 1 give 1 + 4 = 5. Zero stands for success and -1 for a refusal that writes
        // nothing.
        int bits;
    } cases[] = {
        {nullptr, 10, 0, 1},
        {tooLong.c_str(), 60, 0, 2},
        {"1", 1, 0, 4},
        {nullptr, 1, 0, 5},
        {tooLong.c_str(), 1, 0, 6},
        {nullptr, 0, 0, -1}, // width 0: the error bits have no room
        {"1234", 5, 0, 16},  // "1,234" needs 5 characters and the terminator
        {"1234", 6, 0, 0},
        {"-123", 4, 0, 16},
        {"5", 5, 2, 0}, // "0.05"
        {"5", 4, 2, 16},
    };
    for (const Case &c : cases) {
        char out[70];
        memset(out, kGuard, sizeof out);
        char *first = numStrFormat(c.digits, out, c.width, c.decimals);
        if (c.bits == 0) {
            // The accepted widths here are exact fits, such as 6 for "1,234" and its terminator,
            // so there are no leading blanks and the text starts at out itself.
            EXPECT_EQ(out, first) << "width " << int(c.width);
            continue;
        }
        EXPECT_EQ(nullptr, first) << "width " << int(c.width);
        if (c.bits > 0)
            EXPECT_EQ(c.bits, out[0]) << "width " << int(c.width);
        else
            EXPECT_EQ(kGuard, out[0]);
        // Starts at the stated width, so for width 0 it covers the whole buffer.
        for (size_t i = c.width; i < sizeof out; i++)
            ASSERT_EQ(kGuard, out[i]) << "written past width " << int(c.width);
    }
    // With no buffer there is nowhere to put error bits, so the null return is the only sign of
    // refusal.
    EXPECT_EQ(nullptr, numStrFormat("1", nullptr, 10, 0));
}

// ---- numFormatUint32ToString, numFormatInt32ToString ----------------------

TEST_F(NumberFormatTest, Int32FormattingInEveryFormat) {
    struct Case {
        // Wide enough to hold both UINT_MAX and INT_MIN in one table. The sign and size of the
        // value decide below which formatter is called.
        long long value; // unsigned case when not negative
        unsigned char decimals;
        const char *expected;
    } cases[] = {
        {0, 0, "0"},
        {5, 2, "0.05"},
        {123456, 2, "1,234.56"},
        {1000, 0, "1,000"},
        {UINT_MAX, 0, "4,294,967,295"},
        {UINT_MAX, 2, "42,949,672.95"},
        {-1, 0, "-1"},
        {-999, 0, "-999"},
        {-1000, 0, "-1,000"},
        {INT_MIN, 0, "-2,147,483,648"},
        {INT_MIN, 2, "-21,474,836.48"},
    };
    for (const Separators &f : kFormats) {
        use(f);
        for (const Case &c : cases) {
            const unsigned char width = 36;
            char out[width];
            wchar_t wout[width];
            char *first;
            wchar_t *wfirst;
            // Values up to INT_MAX go through both the signed and the unsigned form, larger ones
            // only through the unsigned form, and negative ones only through the signed form.
            if (c.value >= 0 && c.value <= INT_MAX) {
                // Both forms give the same text for a value both can hold.
                char other[width];
                ASSERT_NE(nullptr, numFormatInt32ToString(int(c.value), other, width, c.decimals));
                first = numFormatUint32ToString(unsigned(c.value), out, width, c.decimals);
                wfirst = numFormatUint32ToString(unsigned(c.value), wout, width, c.decimals);
                EXPECT_STREQ(other, out);
            } else if (c.value > INT_MAX) {
                first = numFormatUint32ToString(unsigned(c.value), out, width, c.decimals);
                wfirst = numFormatUint32ToString(unsigned(c.value), wout, width, c.decimals);
            } else {
                first = numFormatInt32ToString(int(c.value), out, width, c.decimals);
                wfirst = numFormatInt32ToString(int(c.value), wout, width, c.decimals);
            }
            std::string expected = inFormat(c.expected, f);
            ASSERT_NE(nullptr, first) << c.value;
            EXPECT_EQ(expected, first) << c.value << " format " << f.format;
            // A length of 35 also shows that the padding holds no stray terminator and that the
            // real one is at out[35].
            EXPECT_EQ(size_t(width - 1), strlen(out)); // right-aligned in width - 1
            ASSERT_NE(nullptr, wfirst) << c.value;
            EXPECT_EQ(widened(expected), wfirst);
            // The narrow and wide forms must pad by the same number of characters. Pointer
            // differences count elements, so the size of wchar_t does not matter.
            EXPECT_EQ(first - out, wfirst - wout);
        }
    }
}

// The width counts the terminator. "1,234.56" has 8 characters, so 9 is accepted and 8 refused. A
// refusal for lack of room leaves an empty string, so a caller that ignores the null return still
// finds terminated text.
TEST_F(NumberFormatTest, Int32FormattingRefusesANarrowField) {
    use(kFormats[1]);
    char out[16];
    wchar_t wout[16];

    memset(out, kGuard, sizeof out);
    EXPECT_EQ(out, numFormatUint32ToString(123456, out, 9, 2)); // "1,234.56" exactly
    memset(out, kGuard, sizeof out);
    EXPECT_EQ(nullptr, numFormatUint32ToString(123456, out, 8, 2));
    EXPECT_STREQ("", out); // refused: an empty text, nothing cut
    EXPECT_EQ(kGuard, out[8]);
    wmemset(wout, L'~', 16);
    // "-1,000" has 6 characters and needs width 7, the sign being counted like any other
    // character.
    EXPECT_EQ(nullptr, numFormatInt32ToString(-1000, wout, 6, 0));
    EXPECT_EQ(L'\0', wout[0]);
    EXPECT_EQ(L'~', wout[6]);

    // Width 1 has room for the terminator only, and width 0 not even for that. Width 2, tried
    // below, is the least that holds a single digit.
    EXPECT_EQ(nullptr, numFormatUint32ToString(5, out, 1, 0));
    EXPECT_EQ(nullptr, numFormatInt32ToString(5, out, 0, 0));
    EXPECT_EQ(nullptr, numFormatUint32ToString(5, static_cast<char *>(nullptr), 10, 0));
    EXPECT_EQ(nullptr, numFormatInt32ToString(5, static_cast<wchar_t *>(nullptr), 10, 0));
    EXPECT_EQ(out, numFormatUint32ToString(5, out, 2, 0));
    EXPECT_STREQ("5", out);
}

// ---- numFormatUint64ToString ----------------------------------------------

TEST_F(NumberFormatTest, Uint64ToStringInEveryFormatAndItsExactSize) {
    struct Case {
        unsigned long long value;
        const char *expected;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234567, "1,234,567"},
        {100000000000ULL, "100,000,000,000"},
        {ULLONG_MAX, "18,446,744,073,709,551,615"},
    };
    for (const Separators &f : kFormats) {
        use(f);
        for (const Case &c : cases) {
            std::string expected = inFormat(c.expected, f);
            // Characters plus terminator: the largest value has 20 digits and 6 separators, so its
            // exact size is 27.
            unsigned char exact = static_cast<unsigned char>(expected.size() + 1);
            char out[40];
            wchar_t wout[40];
            memset(out, kGuard, sizeof out);
            EXPECT_EQ(out, numFormatUint64ToString(c.value, out, exact));
            EXPECT_EQ(expected, out);
            EXPECT_EQ(kGuard, out[exact]);
            EXPECT_EQ(wout, numFormatUint64ToString(c.value, wout, exact));
            EXPECT_EQ(widened(expected), wout);

            // One unit less is refused and leaves the buffer alone.
            memset(out, kGuard, sizeof out);
            // This differs from the 32-bit formatters, which store an empty string when the text
            // does not fit. Here the first character must keep its old value, so a caller has to
            // check the returned pointer before reading the buffer.
            EXPECT_EQ(nullptr, numFormatUint64ToString(c.value, out, exact - 1));
            EXPECT_EQ(kGuard, out[0]);
            wout[0] = L'~';
            EXPECT_EQ(nullptr, numFormatUint64ToString(c.value, wout, exact - 1));
            EXPECT_EQ(L'~', wout[0]);
        }
    }
    EXPECT_EQ(nullptr, numFormatUint64ToString(1, static_cast<char *>(nullptr), 10));
    EXPECT_EQ(nullptr, numFormatUint64ToString(1, static_cast<wchar_t *>(nullptr), 10));
}

// ---- numFormatUint64ToMegKB -----------------------------------------------

// The unit words come from the catalogue built with the product.
class MegKBTest : public NumberFormatTest {
protected:
    // The base class runs first so that number format and locale are saved before the catalogue is
    // set up. If an ASSERT fails here, GoogleTest skips the test body but still calls TearDown.
    void SetUp() override {
        NumberFormatTest::SetUp();
        ASSERT_NE(nullptr, newNlsGlobalObject(nullptr, 0));
        nlsReturnInfo_t info;
        ASSERT_EQ(0, nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1,
                            &info, nullptr));
    }
    // Undoes SetUp in reverse order: the catalogue is closed, then the global object it was opened
    // under is destroyed, and the saved format comes back last.
    void TearDown() override {
        nlterm();
        destroyNlsGlobalObject();
        NumberFormatTest::TearDown();
    }
};

// The unit is the largest one that gives at least 1, and hundredths are cut off: MB - 1 is
// 1,023.999 KB and prints as 1,023.99, not as 1,024.00. Values below 1 KB are printed as whole
// bytes without decimals.
TEST_F(MegKBTest, ScalesToTheUnitWithTruncatedHundredthsInEveryFormat) {
    const unsigned long long KB = 1ULL << 10, MB = 1ULL << 20, GB = 1ULL << 30, TB = 1ULL << 40,
                             PB = 1ULL << 50;
    struct Case {
        unsigned long long bytes;
        const char *expected;
    } cases[] = {
        {0, "0 bytes"},           {1023, "1,023 bytes"},
        {KB, "1.00 KB"},          {1536, "1.50 KB"},
        {MB - 1, "1,023.99 KB"},  {MB, "1.00 MB"},
        {GB - 1, "1,023.99 MB"},  {GB, "1.00 GB"},
        {TB - 1, "1,023.99 GB"},  {TB, "1.00 TB"},
        {TB + TB / 2, "1.50 TB"}, {PB - 1, "1,023.99 TB"},
        {PB, "1.00 PB"},          {ULLONG_MAX, "16,384.00 PB"},
    };
    for (const Separators &f : kFormats) {
        use(f);
        // The last case is the exception to look out for. Cutting the exact quotient of 2^64 - 1
        // and 2^50 would give 16,383.99. The expected 16,384.00 is what comes out when the value
        // is first rounded to the nearest double, 2^64.
        for (const Case &c : cases) {
            std::string expected = inFormat(c.expected, f);
            const unsigned char width = 24;
            char out[width + 2];
            wchar_t wout[width];
            memset(out, kGuard, sizeof out);
            char *first = numFormatUint64ToMegKB(c.bytes, out, width);
            ASSERT_NE(nullptr, first) << c.bytes;
            EXPECT_EQ(expected, first) << c.bytes << " format " << f.format;
            // The longest text, "16,384.00 PB", has 12 characters, so every case has leading
            // blanks in a field of 24.
            EXPECT_EQ(out + (width - 1 - expected.size()), first); // right-aligned
            EXPECT_EQ(std::string(2, kGuard), std::string(out + width, 2));
            wchar_t *wfirst = numFormatUint64ToMegKB(c.bytes, wout, width);
            ASSERT_NE(nullptr, wfirst) << c.bytes;
            EXPECT_EQ(widened(expected), wfirst);
            EXPECT_EQ(first - out, wfirst - wout);
        }
    }
}

TEST_F(MegKBTest, RefusesAFieldTooNarrowForNumberAndUnit) {
    use(kFormats[1]);
    char out[16];
    wchar_t wout[16];
    memset(out, kGuard, sizeof out);
    // Seven characters and the terminator make 8. Number, blank and unit are measured together, so
    // width 7 is refused and the unit is not dropped to make the number fit.
    EXPECT_EQ(out, numFormatUint64ToMegKB(1536, out, 8)); // "1.50 KB" fills it
    EXPECT_STREQ("1.50 KB", out);
    memset(out, kGuard, sizeof out);
    EXPECT_EQ(nullptr, numFormatUint64ToMegKB(1536, out, 7));
    EXPECT_STREQ("", out);
    EXPECT_EQ(kGuard, out[7]);
    wmemset(wout, L'~', 16);
    // The terminator needs a twelfth position, so width 11 is refused.
    EXPECT_EQ(nullptr, numFormatUint64ToMegKB(1023, wout, 11)); // "1,023 bytes" is 11
    EXPECT_EQ(L'\0', wout[0]);
    EXPECT_EQ(L'~', wout[11]);
    EXPECT_EQ(nullptr, numFormatUint64ToMegKB(1, out, 0));
    EXPECT_EQ(nullptr, numFormatUint64ToMegKB(1, static_cast<char *>(nullptr), 20));
}

// ---- rates and ratios -----------------------------------------------------

TEST_F(NumberFormatTest, TransferRateInKBPerSecond) {
    EXPECT_DOUBLE_EQ(1.0, numCalcOnlyXferRate(1024, 1000000));
    EXPECT_DOUBLE_EQ(2048.0, numCalcOnlyXferRate(1ULL << 20, 500000));
    EXPECT_DOUBLE_EQ(0.5, numCalcOnlyXferRate(512, 1000000)); // no integer KB
    // Zero time gives a rate of zero where a plain division would give infinity.
    EXPECT_EQ(0.0, numCalcOnlyXferRate(1ULL << 40, 0));
}

TEST_F(NumberFormatTest, FormattedTransferRateInEveryFormat) {
    struct Case {
        unsigned long long bytes;
        double microseconds;
        const char *expected;
    } cases[] = {
        {0, 0, "0.00"},
        {1ULL << 30, 0, "0.00"}, // no time: a zero rate
        {1536, 1000000, "1.50"},
        {2047, 1000000, "1.99"}, // 1.999 is truncated
        {1024ULL * 1234567, 1000000, "1,234,567.00"},
        {1024, 4000000, "0.25"},
    };
    for (const Separators &f : kFormats) {
        use(f);
        for (const Case &c : cases) {
            std::string expected = inFormat(c.expected, f);
            char out[40];
            wchar_t wout[40];
            // The text starts at the beginning of the buffer. Unlike the size formatter, which
            // pads on the left, this one returns out itself even when the buffer is much wider
            // than the text.
            EXPECT_EQ(out, numCalcXferRate(c.bytes, c.microseconds, out, 40));
            EXPECT_EQ(expected, out) << c.bytes << " format " << f.format;
            EXPECT_EQ(wout, numCalcXferRate(c.bytes, c.microseconds, wout, 40));
            EXPECT_EQ(widened(expected), wout);
        }
    }
}

TEST_F(NumberFormatTest, FormattedTransferRateIsRefusedRatherThanCut) {
    use(kFormats[1]);
    char out[8];
    memset(out, kGuard, sizeof out);
    EXPECT_EQ(out, numCalcXferRate(1536, 1000000, out, 5)); // "1.50"
    EXPECT_STREQ("1.50", out);
    memset(out, kGuard, sizeof out);
    // "1.50" needs 5 positions. At width 4 the result is an empty string and not a shortened
    // "1.5", which would look like a valid rate.
    EXPECT_EQ(nullptr, numCalcXferRate(1536, 1000000, out, 4));
    EXPECT_STREQ("", out);
    EXPECT_EQ(kGuard, out[4]);
    wchar_t wout[4] = {L'~', L'~', L'~', L'~'};
    EXPECT_EQ(nullptr, numCalcXferRate(1024ULL * 1234567, 1000000, wout, 3));
    EXPECT_EQ(L'\0', wout[0]);
    EXPECT_EQ(L'~', wout[3]);
    // A rate of more digits than a field holds, and a rate that is no number.
    char big[64];
    // The quotient is about 1.8e322 KB per second, beyond the largest double of about 1.8e308.
    EXPECT_EQ(nullptr, numCalcXferRate(ULLONG_MAX, 1e-300, big, sizeof big));
    // NAN does not compare equal to zero, so a check for zero time alone would let it through.
    EXPECT_EQ(nullptr, numCalcXferRate(1, NAN, big, sizeof big));
    EXPECT_EQ(nullptr, numCalcXferRate(1, 1, big, 0));
    EXPECT_EQ(nullptr, numCalcXferRate(1, 1, static_cast<char *>(nullptr), 10));
}

// The result is 100 * sin(done / total * pi / 2) with the fraction cut off: half done gives sin
// 45° = 0.707 and so 70, a quarter gives sin 22.5° = 0.383 and so 38. It stops at 99 even when the
// work is complete or overshoots. Negative or NAN progress and a zero total give 0.
TEST(NumberRatios, ProgressPercentageFollowsAQuarterSine) {
    struct Case {
        double done;
        unsigned total;
        int expected;
    } cases[] = {
        {50, 100, 70}, {150, 100, 99}, {100, 100, 99}, {0, 100, 0}, {-5, 100, 0},
        {25, 100, 38}, {1, 1, 99},     {NAN, 100, 0},  {5, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, numCalcXferPercentage(c.done, c.total))
            << c.done << " of " << c.total;
}

// The expected values match 10000 minus the truncated share that is left, reduced * 10000 / total.
// For 3 and 1 the share is 3333, hence 6667. For the last case it is 9999, hence 1, although the
// true reduction is almost nothing. Truncating the reduction itself would give 6666 and 0.
TEST(NumberRatios, ReductionRatioInHundredthsOfAPercent) {
    struct Case {
        unsigned long long total, reduced, expected;
    } cases[] = {
        {1000, 250, 7500},
        {1000, 2000, 0}, // grown, not reduced
        {1000, 1000, 0},
        {0, 5, 0},
        {1000, 0, 10000},
        {3, 1, 6667},
        // Sizes where reduced * 10000 no longer fits in 64 bits.
        {1ULL << 63, 1ULL << 62, 5000},
        {ULLONG_MAX, ULLONG_MAX / 3, 6667},
        {ULLONG_MAX, ULLONG_MAX - 1, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, numReductionRatioX10k(c.total, c.reduced))
            << c.total << ", " << c.reduced;
}

// ---- numFormatStringToUint64 ----------------------------------------------

TEST(SizeParser, ReadsNumberAndUnitLetter) {
    // Prefixes select the base as in C, so "0x10" is 16 and "010" is 8. One unit letter in either
    // case may follow directly and multiplies by a power of 1024. The value column is not used for
    // refused texts.
    struct Case {
        const char *text;
        int rc;
        unsigned long long value;
    } cases[] = {
        {"10K", 0, 10240},
        {"10k", 0, 10240},
        {"5", 0, 5},
        {"5B", 0, 5},
        {"5b", 0, 5},
        {"2m", 0, 2ULL << 20},
        {"3G", 0, 3ULL << 30},
        {"1t", 0, 1ULL << 40},
        {"1P", 0, 1ULL << 50},
        {"1e", 0, 1ULL << 60},
        {"15E", 0, 15ULL << 60},
        {"0x10", 0, 16},
        {"0x10K", 0, 16ULL << 10},
        {"010", 0, 8},
        {"1Kilobyte", 0, 1024}, // after the unit letter nothing is read
        {"18446744073709551615", 0, ULLONG_MAX},
        {" 7", 0, 7},
        {"12X", 109, 0},
        {"12 K", 109, 0},
        {"", 109, 0},
        {"K", 109, 0},  // no digits
        {"-5", 109, 0}, // no sign: it would wrap to 2^64 - 5
        {" -5K", 109, 0},
        {"0x", 109, 0},
        {"18446744073709551616", 109, 0}, // out of range
    };
    for (const Case &c : cases) {
        // A start value that no case yields, so the check below can tell an untouched output from
        // one set to 0. A number that by itself exceeds 64 bits also leaves it untouched.
        unsigned long long value = 12345;
        EXPECT_EQ(c.rc, numFormatStringToUint64(c.text, &value)) << c.text;
        if (c.rc == 0)
            EXPECT_EQ(c.value, value) << c.text;
        else
            EXPECT_EQ(12345u, value) << c.text; // only an overflow clears out
    }
}

// The first three texts are each exactly 2^64, the smallest product that no longer fits: 16 *
// 2^60, 16384 * 2^50 and 2^54 * 2^10. Unchecked multiplication would wrap them to 0 and report
// success, so the return code matters as much as the cleared value.
TEST(SizeParser, ProductBeyond64BitsIsRefusedAndClearsOut) {
    for (const char *text : {"16E", "16384P", "18014398509481984K", "18446744073709551615k"}) {
        unsigned long long value = 12345;
        EXPECT_EQ(109, numFormatStringToUint64(text, &value)) << text;
        EXPECT_EQ(0u, value) << text;
    }
    unsigned long long value = 0;
    EXPECT_EQ(109, numFormatStringToUint64(static_cast<const char *>(nullptr), &value));
    EXPECT_EQ(109, numFormatStringToUint64("1K", nullptr));
}

TEST(SizeParser, WideTextIsConvertedFirst) {
    unsigned long long value = 0;
    EXPECT_EQ(0, numFormatStringToUint64(L"10K", &value));
    EXPECT_EQ(10240u, value);
    EXPECT_EQ(109, numFormatStringToUint64(L"16E", &value));
    // The wide form passes on the clearing as well: the 10240 from the call before is gone.
    EXPECT_EQ(0u, value);
    EXPECT_EQ(109, numFormatStringToUint64(L"", &value));
    EXPECT_EQ(109, numFormatStringToUint64(static_cast<const wchar_t *>(nullptr), &value));
    EXPECT_EQ(109, numFormatStringToUint64(L"1K", nullptr));

    // A character the C locale cannot write as multibyte text: the copy fails.
    std::string saved = setlocale(LC_CTYPE, nullptr);
    // The C locale is set so that the conversion of U+263A fails whatever locale the process runs
    // in. The caller's locale is put back after the check.
    setlocale(LC_CTYPE, "C");
    // A failed conversion has its own code, 102, distinct from the 109 for text that was converted
    // but is not a valid size.
    EXPECT_EQ(102, numFormatStringToUint64(L"1\x263a", &value));
    setlocale(LC_CTYPE, saved.c_str());
}

// ---- performance counters -------------------------------------------------

PerformanceCounterData_t filledRecord() {
    PerformanceCounterData_t data;
    // Every byte is made nonzero, padding included, so anything that the initialiser does not
    // clear shows up in the comparison with a zeroed record.
    memset(&data, 0x5a, sizeof data);
    return data;
}

TEST(PerformanceCounters, InitClearsTheRecordAndThisPlatformLeavesItInactive) {
    PerformanceCounterData_t data = filledRecord();
    EXPECT_EQ(1, initPerformanceCounterData(&data));
    PerformanceCounterData_t zero;
    memset(&zero, 0, sizeof zero);
    // Compares whole records, so the initialiser must clear padding bytes too. Clearing member by
    // member could leave some of them at 0x5a.
    EXPECT_EQ(0, memcmp(&zero, &data, sizeof data));
    EXPECT_EQ(0, initPerformanceCounterData(nullptr));

    // Inactive: reporting computes nothing, cleaning up touches nothing.
    data.bytesTransferred = 1000;
    // The record's own address serves as a timer that was never created. Cleanup of an inactive
    // record must leave the pointer as it is and not try to release it.
    data.timer = &data;
    reportPerformanceCounterData(&data);
    cleanupPerformanceCounterData(&data);
    EXPECT_EQ(0.0, data.rates[0]);
    EXPECT_EQ(static_cast<void *>(&data), data.timer);
    reportPerformanceCounterData(nullptr);
    cleanupPerformanceCounterData(nullptr);
}

// An active record (as a platform that counts would leave it) whose timer
// started secondsAgo seconds before now; false when the second changed
// while the report ran, so that the elapsed time was not exact.
bool reportAfter(PerformanceCounterData_t *data, time_t secondsAgo) {
    // The timer must already exist, as only its start is set here. The clock has whole seconds, so
    // if it reads the same before and after the report, the report saw an elapsed time of exactly
    // secondsAgo.
    time_t now = time(nullptr);
    static_cast<dsTimer_t *>(data->timer)->start = now - secondsAgo;
    reportPerformanceCounterData(data);
    return time(nullptr) == now;
}

TEST(PerformanceCounters, ActiveRecordGetsRatesPerWholeSecond) {
    PerformanceCounterData_t data;
    ASSERT_EQ(1, initPerformanceCounterData(&data));
    // Set by hand because the initialiser leaves the record inactive, and reporting on an inactive
    // record computes nothing.
    data.active = 1;
    data.timer = dsCreateTimer();
    ASSERT_NE(nullptr, data.timer);
    data.bytesTransferred = 1000;
    data.bytesBeforeCompression = 3000;
    data.objectsProcessed = 10;
    // Needs more than 32 bits: cut to 32 bits it would be 0. The 4000000000 below exceeds INT_MAX
    // and would turn negative if it were read as a signed 32-bit number.
    data.counter4 = 1ULL << 40;
    data.counter5 = 1;
    data.counter6 = 4000000000u;

    // An attempt fails only if the clock moves on to the next second during the report, so a few
    // repetitions are enough to get an exact one.
    bool exact = false;
    for (int attempt = 0; attempt < 5 && !exact; attempt++)
        exact = reportAfter(&data, 0);
    ASSERT_TRUE(exact);
    for (double rate : data.rates)
        EXPECT_EQ(0.0, rate); // no whole second yet: the rates stay

    exact = false;
    for (int attempt = 0; attempt < 5 && !exact; attempt++)
        exact = reportAfter(&data, 4);
    ASSERT_TRUE(exact);
    // Each counter divided by 4 seconds, in the order in which the counters are set above: 1000 /
    // 4 = 250, 3000 / 4 = 750, 10 / 4 = 2.5 and so on. The quotients keep their fractions.
    const double expected[6] = {250, 750, 2.5, double(1ULL << 40) / 4, 0.25, 1e9};
    for (int i = 0; i < 6; i++)
        EXPECT_DOUBLE_EQ(expected[i], data.rates[i]) << "rate " << i;

    // For an active record cleanup takes care of the timer from dsCreateTimer, so the test does
    // not release it. The flag and the pointer are both reset, which leaves the record inactive.
    cleanupPerformanceCounterData(&data);
    EXPECT_EQ(0, data.active);
    EXPECT_EQ(nullptr, data.timer);
}

} // namespace
