/*
 * Stateless helpers for wide arithmetic and number text, each working on its arguments alone. The
 * divisions and the percentage settle zero operands before dividing, and the text conversions
 * share one table of formats, so reading and writing accept the same bases.
 */
#include "platform/numeric_conversions.h"

#include <cstdio>

unsigned long long Mul64(unsigned long long a, unsigned long long b, unsigned short *overflow) {
    if (overflow)
        *overflow = 0;
    return a * b;
}

unsigned long long Div64(unsigned long long a, unsigned long long b,
                         unsigned long long *remainder) {
    if (a == 0 || b == 0) {
        if (remainder)
            *remainder = 0;
        return 0;
    }
    if (remainder)
        *remainder = a % b;
    return a / b;
}

double Div64byU64(unsigned long long a, unsigned long long b) {
    if (a == 0 || b == 0)
        return 0;
    // A double holds 53 significant bits, so larger operands are rounded before the division.
    return static_cast<double>(a) / static_cast<double>(b);
}

double Div64byU32(unsigned long long a, uint32_t b) {
    if (a == 0 || b == 0)
        return 0;
    return static_cast<double>(a) / static_cast<double>(b);
}

unsigned long long Percent64(unsigned long long part, unsigned long long whole) {
    if (whole == 0)
        return 100;
    if (part == 0)
        return 0;
    // 128 bits are needed because part x 100 can exceed 64. Part 2 of whole 3 gives 200 / 3 = 66.
    unsigned __int128 product = static_cast<unsigned __int128>(part) * 100;
    return static_cast<unsigned long long>(product / whole);
}

dsUint160_t Make160(uint32_t low) {
    return dsUint160_t{{0, 0, 0, 0, low}};
}

dsUint160_t Set160(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
    return dsUint160_t{{w0, w1, w2, w3, w4}};
}

static const char *formatOf(unsigned short base) {
    switch (base) {
    case 8:
        return "%llo";
    case 10:
        return "%llu";
    case 16:
        return "%llX";
    default:
        return nullptr;
    }
}

unsigned long long ChtoI64(const char *text, unsigned short base) {
    const char *format = formatOf(base);
    unsigned long long value = 0;
    // Reading stops at the first character that is no digit of the base: "12ab" in base 10 gives
    // 12.
    if (text == nullptr || format == nullptr || sscanf(text, format, &value) != 1)
        return 0;
    return value;
}

char *I64toCh(unsigned long long value, char *out, unsigned short base) {
    const char *format = formatOf(base);
    if (out == nullptr || format == nullptr)
        return nullptr;
    // The longest result is 2^64 - 1 in octal, 22 digits plus the terminator.
    snprintf(out, 23, format, value);
    return out;
}
