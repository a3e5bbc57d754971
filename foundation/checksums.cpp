// CRC-32 tables and routines.
//
// The attribute checksum is the CRC of zlib, which computes it.  The verb CRC
// (most significant bit first) has no such library: long buffers are folded
// sixteen bytes at a time with carry-less multiplication where the processor
// has it, and everything else goes eight bytes at a time through eight
// derived tables.
#include "foundation/checksums.h"

#include <cstring>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::array<uint32_t, 256> msbFirstTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; bit++)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
    }
    return t;
}

constexpr std::array<uint32_t, 256> reflectedTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; bit++)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[i] = r;
    }
    return t;
}

constexpr std::array<uint32_t, 256> msbTable = msbFirstTable();

// The byte table split into its low and high nibble parts, entries i and
// 16 * i: the CRC is linear, so T[x] = T[x & 0xF] ^ T[(x >> 4) * 16].
constexpr std::array<uint32_t, 16> nibbleTable(int stride) {
    std::array<uint32_t, 16> t{};
    for (int i = 0; i < 16; i++)
        t[i] = msbTable[i * stride];
    return t;
}
constexpr std::array<uint32_t, 16> lowNibble = nibbleTable(1);
constexpr std::array<uint32_t, 16> highNibble = nibbleTable(16);

constexpr unsigned HASHED_NAME_INPUT = 64;

// slice[k][b]: the register after the byte b followed by k zero bytes, so
// that eight bytes are taken by eight independent lookups.
using SliceTables = std::array<std::array<uint32_t, 256>, 8>;
constexpr SliceTables msbSliceTables() {
    SliceTables t{};
    t[0] = msbTable;
    for (int k = 1; k < 8; k++)
        for (int b = 0; b < 256; b++)
            t[k][b] = (t[k - 1][b] << 8) ^ msbTable[t[k - 1][b] >> 24];
    return t;
}
constexpr SliceTables msbSlices = msbSliceTables();

inline uint32_t loadBigEndian32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint32_t msbCrcBytes(uint32_t r, const unsigned char *p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t a = r ^ loadBigEndian32(p);
        r = msbSlices[7][a >> 24] ^ msbSlices[6][(a >> 16) & 0xFF] ^ msbSlices[5][(a >> 8) & 0xFF] ^
            msbSlices[4][a & 0xFF] ^ msbSlices[3][p[4]] ^ msbSlices[2][p[5]] ^
            msbSlices[1][p[6]] ^ msbSlices[0][p[7]];
    }
    for (; n > 0; ++p, --n)
        r = (r << 8) ^ msbTable[(r >> 24) ^ *p];
    return r;
}

#if defined(__x86_64__)

// x^n mod P for the most-significant-bit-first polynomial, as the folding
// constants: a 64-bit half standing n bits before the data it is added to
// becomes its product with x^n mod P (at most 95 bits).
constexpr uint64_t xPowerModP(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if (r & 0x100000000ull)
            r ^= 0x104C11DB7ull;
    }
    return r;
}

// Blocks of 16 bytes are read as 128-bit numbers with the first byte on top
// (the first bit the highest power).  A block B followed, d bits later, by
// the data D adds B * x^d to it; with B = H * x^64 + L that is
// H * (x^(d+64) mod P) + L * (x^d mod P), congruent modulo P and no wider
// than 128 bits.  Four blocks are carried side by side (d = 512), then
// folded into one (d = 128); the last block and the tail go through the
// tables, which finish the division.
#define CRC_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

CRC_FOLD_TARGET inline __m128i byteReversed(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

CRC_FOLD_TARGET inline __m128i load(const unsigned char *q) {
    return byteReversed(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)));
}

CRC_FOLD_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

CRC_FOLD_TARGET uint32_t msbCrcFolded(uint32_t r, const unsigned char *p, size_t n) {
    const __m128i k512 = _mm_set_epi64x((long long)xPowerModP(576), (long long)xPowerModP(512));
    const __m128i k128 = _mm_set_epi64x((long long)xPowerModP(192), (long long)xPowerModP(128));

    // The running value enters as the first 32 bits of the data.
    __m128i x0 = _mm_xor_si128(load(p), _mm_set_epi32((int)r, 0, 0, 0));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x0 = fold(x0, k512, load(p));
        x1 = fold(x1, k512, load(p + 16));
        x2 = fold(x2, k512, load(p + 32));
        x3 = fold(x3, k512, load(p + 48));
    }
    x1 = fold(x0, k128, x1);
    x2 = fold(x1, k128, x2);
    x3 = fold(x2, k128, x3);
    for (; n >= 16; p += 16, n -= 16)
        x3 = fold(x3, k128, load(p));

    unsigned char last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(last), byteReversed(x3));
    return msbCrcBytes(msbCrcBytes(0, last, sizeof last), p, n);
}

const bool haveCarryLessMultiply = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}();

#endif

uint32_t msbCrc(uint32_t r, const unsigned char *p, size_t n) {
#if defined(__x86_64__)
    if (n >= 128 && haveCarryLessMultiply)
        return msbCrcFolded(r, p, n);
#endif
    return msbCrcBytes(r, p, n);
}

} // namespace

constinit const std::array<uint32_t, 256> zim_crctab = msbTable;
constinit const std::array<uint32_t, 256> checksum_table = reflectedTable();

int zim_crc_32(const unsigned char *data, int length, unsigned *crc) {
    if (data == nullptr)
        return 1;
    if (length <= 0)
        return 2;
    if (crc == nullptr)
        return 3;
    *crc = msbCrc(*crc, data, (size_t)length);
    return 0;
}

// zlib inverts the value before and after its steps; inverting around it
// leaves the plain steps from start.
int CheckSumBuff(void *data, unsigned length, unsigned *out, unsigned start) {
    uint32_t r = start;
    if (data != nullptr && length > 0)
        r = ~(uint32_t)crc32(~start & 0xFFFFFFFFul, static_cast<const Bytef *>(data), length);
    if (out != nullptr)
        *out = r;
    return 0;
}

void utGenerateCRC(unsigned long *crc, char byte) {
    uint32_t r = (uint32_t)*crc;
    uint32_t x = ((r >> 24) ^ (unsigned char)byte) & 0xFF;
    *crc = (uint32_t)(r << 8) ^ lowNibble[x & 0xF] ^ highNibble[x >> 4];
}

void utGenerateHashedName(char *path, char *out) {
    unsigned long crc = 0xFFFFFFFFul;
    bool ended = false;
    for (unsigned i = 0; i < HASHED_NAME_INPUT; i++) {
        if (!ended && path[i] == '\0')
            ended = true;
        utGenerateCRC(&crc, ended ? '\0' : path[i]);
    }
    uint32_t value = ~(uint32_t)crc;
    for (int i = 0; i < 8; i++) {
        out[i] = (char)('0' + value % 10);
        value /= 10;
    }
    out[8] = '\0';
}
