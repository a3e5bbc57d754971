// The 256-bit block hash against a second formulation: the tail handled as
// a zero-padded 32-byte group whose last word starts one byte up.
#include "transforms/block_hash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "testing/delta_files.h"

namespace {

using Words = std::array<uint32_t, 8>;

// The comma expressions run strictly from left to right and each line works on words the earlier
// lines changed, so no step can be moved. The words are unsigned, so sums wrap and right shifts
// bring in zeros.
void mix(Words &w) {
    uint32_t &a = w[0], &b = w[1], &c = w[2], &d = w[3], &e = w[4], &f = w[5], &g = w[6],
             &h = w[7];
    a ^= b << 11, d += a, b += c;
    b ^= c >> 2, e += b, c += d;
    c ^= d << 8, f += c, d += e;
    d ^= e >> 16, g += d, e += f;
    e ^= f << 10, h += e, f += g;
    f ^= g >> 4, a += f, g += h;
    g ^= h << 8, b += g, h += a;
    h ^= a >> 9, c += h, a += b;
}

// Builds each word from its lowest byte up, whatever the byte order of the host: bytes 1, 2, 3, 4
// give 0x04030201.
void addGroup(Words &w, const uint8_t g[32]) {
    for (int i = 0; i < 8; ++i)
        w[i] += uint32_t(g[4 * i]) | uint32_t(g[4 * i + 1]) << 8 | uint32_t(g[4 * i + 2]) << 16 |
                uint32_t(g[4 * i + 3]) << 24;
}

Words reference(const uint8_t *k, size_t n) {
    Words w;
    w.fill(DS_HASH_INIT);
    size_t full = n / 32 * 32;
    for (size_t at = 0; at < full; at += 32) {
        addGroup(w, k + at);
        for (int i = 0; i < 4; ++i)
            mix(w);
    }
    // Tail: bytes 0-27 in place, bytes 28-30 one byte up (byte 28 of the
    // group is the length's).
    uint8_t g[32] = {};
    // With n = 70 two full groups take 64 bytes and m is 6. When n is a multiple of 32, m is 0 and
    // a group of zeros is still mixed in.
    size_t m = n - full;
    memcpy(g, k + full, m < 28 ? m : 28);
    // With m = 31, bytes 28 to 30 land at 29 to 31 and leave g[28], the low byte of the last word,
    // zero for the length.
    for (size_t i = 28; i < m; ++i)
        g[i + 1] = k[full + i];
    addGroup(w, g);
    w[7] += static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i)
        mix(w);
    return w;
}

Words ours32(const uint8_t *k, uint32_t n) {
    Words w;
    w.fill(DS_HASH_INIT);
    dsHash32(k, n, w.data());
    return w;
}

TEST(BlockHash, EveryTailLengthAndMultipleGroups) {
    vudtest::Bytes data = vudtest::randomBytes(300, 21);
    // Up to 300 bytes covers each tail length from 0 to 31 behind none and behind several full
    // groups.
    for (uint32_t n = 0; n <= 300; ++n)
        ASSERT_EQ(reference(data.data(), n), ours32(data.data(), n)) << n;
}

TEST(BlockHash, WideLengthGivesTheSameWords) {
    // 65536 is the first length that does not fit in 16 bits.
    vudtest::Bytes block = vudtest::randomBytes(65536, 4);
    Words w32 = ours32(block.data(), 65536);
    Words w64;
    dsHashInitState(w64.data());
    dsHash64(block.data(), 65536, w64.data());
    EXPECT_EQ(w32, w64);
    EXPECT_EQ(reference(block.data(), 65536), w64);
}

} // namespace
