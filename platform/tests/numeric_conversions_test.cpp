/*
 * Checks integer helpers and number-to-text conversions at their edges: zero divisors, products
 * that pass 64 bits, refused bases and the widest value a base has to print. Tables of cases drive
 * the percentage and text checks, and each text row is converted in both directions so that
 * printing and parsing must agree. The tests share no state.
 */
#include "platform/numeric_conversions.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(Arithmetic, PercentDivideMultiply) {
    struct Case {
        unsigned long long part, whole, percent;
    } cases[] = {
        {5, 0, 100},
        {0, 5, 0},
        {1, 3, 33},
        {2, 3, 66},
        {3, 3, 100},
        {6, 3, 200},
        {0, 0, 100},
        {ULLONG_MAX / 2, ULLONG_MAX, 49}, // part x 100 does not fit in 64 bits
        {ULLONG_MAX, ULLONG_MAX, 100},
    };
    // Quotients are cut, not rounded: 2 of 3 gives 66. A whole of 0 counts as 100, even for 0 of
    // 0.
    for (const Case &c : cases)
        EXPECT_EQ(c.percent, Percent64(c.part, c.whole)) << c.part << "/" << c.whole;

    // The preset 99 shows that the remainder is written even when the divisor is 0.
    unsigned long long r = 99;
    EXPECT_EQ(0u, Div64(7, 0, &r));
    EXPECT_EQ(0u, r);
    r = 99;
    EXPECT_EQ(0u, Div64(0, 7, &r));
    EXPECT_EQ(0u, r);
    EXPECT_EQ(3u, Div64(17, 5, &r));
    EXPECT_EQ(2u, r);
    EXPECT_EQ(3u, Div64(17, 5, nullptr));

    EXPECT_DOUBLE_EQ(3.5, Div64byU32(7, 2));
    EXPECT_DOUBLE_EQ(0, Div64byU32(7, 0));
    EXPECT_DOUBLE_EQ(0.25, Div64byU64(1, 4));
    EXPECT_DOUBLE_EQ(0, Div64byU64(0, 4));

    unsigned short overflow = 7;
    EXPECT_EQ(6u, Mul64(2, 3, &overflow));
    EXPECT_EQ(0, overflow);
    EXPECT_EQ(0u, Mul64(1ull << 32, 1ull << 32, nullptr)); // modulo 2^64
}

TEST(Arithmetic, Values160) {
    // A single value lands in word[4], the last word.
    dsUint160_t v = Make160(0x12345678);
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0, 0x12345678}),
              std::vector<uint32_t>(v.word, v.word + 5));
    v = Set160(1, 2, 3, 4, 5);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), std::vector<uint32_t>(v.word, v.word + 5));
}

TEST(NumberText, BasesEightTenSixteen) {
    struct Case {
        unsigned long long value;
        unsigned short base;
        const char *text;
    } cases[] = {
        {255, 16, "FF"},
        {15, 8, "17"},
        {18446744073709551615ull, 10, "18446744073709551615"},
        {18446744073709551615ull, 8, "1777777777777777777777"},
        {0, 10, "0"},
    };
    for (const Case &c : cases) {
        // The longest text is 2^64-1 in base 8, 22 digits, plus the terminator.
        char out[23];
        EXPECT_EQ(out, I64toCh(c.value, out, c.base));
        EXPECT_STREQ(c.text, out);
        EXPECT_EQ(c.value, ChtoI64(c.text, c.base)) << c.text;
    }
    char out[23];
    EXPECT_EQ(nullptr, I64toCh(5, out, 2));
    EXPECT_EQ(0u, ChtoI64("101", 2));
    EXPECT_EQ(0u, ChtoI64("zz", 10));
    EXPECT_EQ(255u, ChtoI64("ff", 16));
    EXPECT_EQ(0u, ChtoI64(nullptr, 10));
}

} // namespace
