// 64-bit arithmetic, 160-bit values and 64-bit numbers as text.
#pragma once

#include <cstdint>

// a x b modulo 2^64; *overflow (when given) is set to 0.
unsigned long long Mul64(unsigned long long a, unsigned long long b, unsigned short *overflow);
// a / b with the remainder in *remainder (when given); 0 and remainder 0
// when a or b is 0.
unsigned long long Div64(unsigned long long a, unsigned long long b, unsigned long long *remainder);
// a / b in floating point; 0 when a or b is 0.
double Div64byU64(unsigned long long a, unsigned long long b);
double Div64byU32(unsigned long long a, uint32_t b);
// part x 100 / whole, rounded down; 100 when whole is 0, 0 when part is 0.
// The product never overflows.
unsigned long long Percent64(unsigned long long part, unsigned long long whole);

// A 160-bit value as five 32-bit words, the most significant first.
struct dsUint160_t {
    uint32_t word[5];
};
// First four words 0, the last one low.
dsUint160_t Make160(uint32_t low);
dsUint160_t Set160(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4);

// The text as an unsigned 64-bit number in base 8, 10 or 16; 0 for another
// base and when nothing can be read.
unsigned long long ChtoI64(const char *text, unsigned short base);
// value as text in base 8, 10 or 16 (hexadecimal in upper case); out holds
// 23 bytes.  Returns out, or null for another base.
char *I64toCh(unsigned long long value, char *out, unsigned short base);
