// The content-defined chunker: the fingerprint arithmetic, where chunks end
// and that this does not depend on how the stream is cut into buffers
// (beyond the seam rule), tier selection.
#include "transforms/rabin_chunker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/delta_files.h"

namespace {

using vudtest::Bytes;

constexpr uint64_t MOD = 0x3FFFFFFFFFFFFFFFull;

// The fingerprint of the 64 bytes that end at data[end - 1], from scratch.
uint64_t windowHash(const uint8_t *data, size_t end) {
    uint64_t h = 0;
    for (size_t i = end - 64; i < end; ++i)
        h = ((h * 1048583u) + data[i]) & MOD;
    return h;
}

struct Tier {
    uint64_t mask;
    uint32_t min, max;
};

// Chunk ends (stream offsets) when the stream is handed over in pieces of
// piece bytes (0: one call), following the callers' protocol.
std::vector<size_t> chunkEnds(const Bytes &data, size_t piece, Tier t) {
    RabinInit(t.mask, t.min, t.max);
    _FingerPrintCtlDesc ctl{};
    RabinReset(&ctl);
    EXPECT_EQ(0, RabinSetMask(&ctl, data.size()));
    std::vector<size_t> ends;
    size_t step = piece == 0 ? data.size() : piece;
    for (size_t at = 0; at < data.size(); at += step) {
        const uint8_t *cur = data.data() + at;
        int left = static_cast<int>(std::min(step, data.size() - at));
        while (left > 0) {
            int found = -1, offset = -1;
            int rc = RabinLocateFP(&ctl, cur, left, &found, &offset);
            EXPECT_TRUE(rc == 0 || rc == RABIN_RC_TOO_SMALL) << rc;
            if (!found)
                break;
            ends.push_back(static_cast<size_t>(cur - data.data()) + offset);
            RabinReset(&ctl);
            cur += offset;
            left -= offset;
        }
    }
    return ends;
}

// The same ends, from the definition: the byte with chunk index k >= 64
// ends a chunk when the masked fingerprint of the 64 bytes up to it is zero
// and k is above the minimum (at least the minimum in the first 64 bytes
// of a piece when the chunk began in an earlier piece), or when k reaches
// the maximum - 1.
// hashes[q] is the fingerprint of the window that ends with byte q.
std::vector<uint64_t> windowHashes(const Bytes &data) {
    std::vector<uint64_t> h(data.size(), 0);
    for (size_t q = 63; q < data.size(); ++q)
        h[q] = windowHash(data.data(), q + 1);
    return h;
}

std::vector<size_t> modelEnds(const std::vector<uint64_t> &hashes, size_t piece, Tier t) {
    std::vector<size_t> ends;
    size_t start = 0;
    for (size_t q = 0; q < hashes.size(); ++q) {
        uint64_t k = q - start;
        if (k < 64)
            continue;
        bool seam = piece != 0 && q % piece < 64 && start < q - q % piece;
        bool zero = (hashes[q] & t.mask) == 0;
        if ((zero && (seam ? k >= t.min : k > t.min)) || k >= uint64_t(t.max) - 1) {
            ends.push_back(q + 1);
            start = q + 1;
        }
    }
    return ends;
}

TEST(RabinChunker, RollingStepEqualsTheFingerprintOfTheShiftedWindow) {
    RabinInit(0xFFF, 64, 8192);
    Bytes data = vudtest::randomBytes(4096, 7);
    data[100] = 0xFF; // the largest outgoing byte
    data[164] = 0;
    uint64_t fp = ComputeInitialFP(data.data());
    EXPECT_EQ(windowHash(data.data(), 64), fp);
    for (size_t i = 64; i < data.size(); ++i) {
        fp = ComputeNextFP(fp, data[i - 64], data[i]);
        ASSERT_EQ(windowHash(data.data(), i + 1), fp & MOD) << i;
    }
    // The outgoing weight is 1048583^64 modulo 2^62.
    uint64_t p = 1;
    for (int i = 0; i < 64; ++i)
        p = (p * 1048583u) & MOD;
    EXPECT_EQ(p, p_to_ws);
    EXPECT_EQ((255 * p) & MOD, outgoingByteMap[255]);
}

// Every piece size gives the boundaries of the definition; away from the
// seam rule they are those of one call.
TEST(RabinChunker, BoundariesDoNotDependOnThePieces) {
    Bytes data = vudtest::repetitiveBytes(2u << 20, 0.5, 11);
    memset(data.data() + 100000, 0, 50000); // a zero run: cuts at the minimum
    std::vector<uint64_t> hashes = windowHashes(data);
    struct Case {
        Tier tier;
        const char *what;
    } cases[] = {
        {{0x3FF, 256, 4096}, "average 1 KiB"},
        {{0x1FFF, 2048, 16384}, "average 8 KiB"},
        {{0xFF, 32, 300}, "minimum below the window"},
        {{0x7F, 100, 1000}, "minimum just above the window"},
    };
    for (const Case &c : cases) {
        std::vector<size_t> whole = chunkEnds(data, 0, c.tier);
        ASSERT_EQ(modelEnds(hashes, 0, c.tier), whole) << c.what;
        ASSERT_GT(whole.size(), 100u) << c.what;
        for (size_t piece : {size_t(64), size_t(1000), size_t(4099), size_t(65536)}) {
            std::vector<size_t> cut = chunkEnds(data, piece, c.tier);
            EXPECT_EQ(modelEnds(hashes, piece, c.tier), cut) << c.what << ", pieces of " << piece;
        }
    }
}

// A mask of 0 makes every fingerprint a boundary candidate: in one call a
// chunk ends after minimum + 2 bytes, in 64-byte pieces the seam rule ends
// it one byte earlier.
TEST(RabinChunker, SeamRuleIsTheOneDifference) {
    Bytes data = vudtest::randomBytes(64 * 1000, 3);
    Tier t{0, 100, 100000};
    std::vector<size_t> whole = chunkEnds(data, 0, t);
    std::vector<size_t> pieces = chunkEnds(data, 64, t);
    ASSERT_FALSE(whole.empty());
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(102u, whole[0]);
    EXPECT_EQ(204u, whole[1]);
    EXPECT_EQ(101u, pieces[0]);
    EXPECT_EQ(202u, pieces[1]);
}

TEST(RabinChunker, ChunkLengthsOfZerosAndOfForcedCuts) {
    Bytes zeros(100000, 0);
    struct Case {
        Tier tier;
        size_t length; // of every chunk but the last
    } cases[] = {
        {{0xFFF, 10, 65536}, 65},   // minimum below 64
        {{0xFFF, 63, 65536}, 65},
        {{0xFFF, 64, 65536}, 66},   // minimum + 2
        {{0xFFF, 1000, 65536}, 1002},
        {{0xFFF, 4095, 4096}, 4096}, // minimum >= maximum - 1: the maximum
        {{0xFFF, 5000, 4096}, 4096},
    };
    for (const Case &c : cases) {
        std::vector<size_t> ends = chunkEnds(zeros, 0, c.tier);
        ASSERT_GT(ends.size(), 2u) << c.tier.min;
        size_t prev = 0;
        for (size_t e : ends) {
            EXPECT_EQ(c.length, e - prev) << "min " << c.tier.min << " max " << c.tier.max;
            prev = e;
        }
    }
    // Random data with a minimum at the maximum is cut at the maximum too.
    Bytes data = vudtest::randomBytes(50000, 5);
    std::vector<size_t> ends = chunkEnds(data, 1000, {0xFF, 2047, 2048});
    for (size_t i = 0; i < ends.size(); ++i)
        EXPECT_EQ(2048 * (i + 1), ends[i]);
}

TEST(RabinChunker, ShortBuffersAreHeldUntilTheWindowIsFull) {
    RabinInit(0xFFF, 64, 8192);
    Bytes data = vudtest::randomBytes(200, 9);
    int found = -1, offset = -1;

    _FingerPrintCtlDesc a{};
    RabinReset(&a);
    RabinSetMask(&a, 200);
    EXPECT_EQ(0, RabinLocateFP(&a, data.data(), 64, &found, &offset));
    EXPECT_EQ(0, found);
    EXPECT_EQ(0, a.restartFlag);
    EXPECT_EQ(windowHash(data.data(), 64), a.fingerprint);
    EXPECT_EQ(0, memcmp(a.residual, data.data(), 64));

    _FingerPrintCtlDesc b{};
    RabinReset(&b);
    RabinSetMask(&b, 200);
    EXPECT_EQ(RABIN_RC_TOO_SMALL, RabinLocateFP(&b, data.data(), 63, &found, &offset));
    EXPECT_EQ(0, found);
    EXPECT_EQ(1, b.restartFlag);
    EXPECT_EQ(63, b.numResidual);
    EXPECT_EQ(0, memcmp(b.residual, data.data(), 63));
    // The next buffer supplies the missing byte first.
    EXPECT_EQ(0, RabinLocateFP(&b, data.data() + 63, 100, &found, &offset));
    EXPECT_EQ(0, found);
    EXPECT_EQ(windowHash(data.data(), 163), b.fingerprint & MOD);
    EXPECT_EQ(163u, b.windowSize); // bytes of the chunk rolled in

    // Still too few together: nothing is lost and no boundary is reported.
    _FingerPrintCtlDesc c{};
    RabinReset(&c);
    RabinSetMask(&c, 200);
    EXPECT_EQ(RABIN_RC_TOO_SMALL, RabinLocateFP(&c, data.data(), 20, &found, &offset));
    EXPECT_EQ(RABIN_RC_TOO_SMALL, RabinLocateFP(&c, data.data() + 20, 30, &found, &offset));
    EXPECT_EQ(0, found);
    EXPECT_EQ(50, c.numResidual);
    EXPECT_EQ(0, memcmp(c.residual, data.data(), 50));
}

// Random data and data with long runs (constant bytes, a period of 64 that
// keeps the window's fingerprint fixed, short periods) are cut as the
// byte-by-byte definition says, in each of the three tiers chosen by the
// file size, with a mask wider than 16 bits in the third.
TEST(RabinChunker, EveryTierCutsAsTheDefinitionOverRandomDataAndRuns) {
    Bytes random = vudtest::randomBytes(6u << 20, 21);
    Bytes runs;
    Bytes noise = vudtest::randomBytes(1u << 20, 22);
    size_t take = 0;
    auto addNoise = [&](size_t n) {
        for (size_t i = 0; i < n; ++i)
            runs.push_back(noise[take++ % noise.size()]);
    };
    auto addPeriod = [&](size_t n, const Bytes &pattern) {
        for (size_t i = 0; i < n; ++i)
            runs.push_back(pattern[i % pattern.size()]);
    };
    Bytes period64 = vudtest::randomBytes(64, 23), period16 = vudtest::randomBytes(16, 24),
          period3 = {'a', 'b', 'c'};
    for (size_t len : {size_t(100), size_t(5000), size_t(70000), size_t(300000), size_t(1100000)}) {
        addNoise(len / 3 + 777);
        addPeriod(len, Bytes{0});
        addNoise(333);
        addPeriod(len, Bytes{0xFF});
        addNoise(len / 2 + 1);
        addPeriod(len, period64);
        addNoise(4097);
        addPeriod(len, period16);
        addNoise(65);
        addPeriod(len, period3);
    }
    // A period of 64 whose fixed fingerprint is a candidate in every tier.
    Bytes candidate(64, 0);
    for (unsigned v = 0; v < 1u << 24; ++v) {
        memcpy(candidate.data(), &v, sizeof v);
        if ((windowHash(candidate.data(), 64) & 0x3FFFF) == 0)
            break;
    }
    ASSERT_EQ(0u, windowHash(candidate.data(), 64) & 0x3FFFF);
    addNoise(1000);
    addPeriod(3000000, candidate);
    addNoise(1000);

    struct TierCase {
        Tier tier;
        uint64_t fileSize; // picks the tier
    } tiers[] = {
        {{0x1FFF, 2048, 65536}, 1},
        {{0x7FFF, 8192, 262144}, 100 * 1048576ull},
        {{0x3FFFF, 65536, 1048576}, 1000 * 1048576ull},
    };
    for (const Bytes *data : {&random, &runs}) {
        std::vector<uint64_t> hashes = windowHashes(*data);
        for (const TierCase &c : tiers) {
            RabinInit(tiers[0].tier.mask, tiers[0].tier.min, tiers[0].tier.max);
            RabinSetTiers(100, tiers[1].tier.mask, tiers[1].tier.min, tiers[1].tier.max, 1000,
                          tiers[2].tier.mask, tiers[2].tier.min, tiers[2].tier.max);
            for (size_t piece : {size_t(0), size_t(1) << 20, size_t(4099)}) {
                _FingerPrintCtlDesc ctl{};
                RabinReset(&ctl);
                ASSERT_EQ(0, RabinSetMask(&ctl, c.fileSize));
                ASSERT_EQ(c.tier.mask, ctl.fpMask);
                std::vector<size_t> ends;
                size_t step = piece == 0 ? data->size() : piece;
                for (size_t at = 0; at < data->size(); at += step) {
                    const uint8_t *cur = data->data() + at;
                    int left = static_cast<int>(std::min(step, data->size() - at));
                    while (left > 0) {
                        int found = 0, offset = 0;
                        RabinLocateFP(&ctl, cur, left, &found, &offset);
                        if (!found)
                            break;
                        ends.push_back(static_cast<size_t>(cur - data->data()) + offset);
                        RabinReset(&ctl);
                        cur += offset;
                        left -= offset;
                    }
                }
                std::vector<size_t> want = modelEnds(hashes, piece, c.tier);
                ASSERT_GT(want.size(), 5u);
                EXPECT_EQ(want, ends)
                    << (data == &random ? "random" : "runs") << ", mask " << std::hex << c.tier.mask
                    << std::dec << ", pieces of " << piece;
            }
        }
    }
}

TEST(RabinChunker, TierFollowsTheFileSize) {
    RabinInit(0x1, 1, 2);
    _FingerPrintCtlDesc ctl{};
    EXPECT_EQ(RABIN_RC_NOT_INITIALIZED, RabinSetMask(&ctl, 10)); // zeroed block
    EXPECT_EQ(0u, ctl.fpMask);
    RabinReset(&ctl);
    ASSERT_EQ(0, RabinSetMask(&ctl, 1ull << 49)); // only tier 1 so far
    EXPECT_EQ(0x1u, ctl.fpMask);

    RabinSetTiers(10, 0x3, 3, 4, 20, 0x7, 5, 6);
    struct Case {
        uint64_t size;
        uint64_t mask;
        uint32_t min, max;
    } cases[] = {
        {0, 0x1, 1, 2},
        {10 * 1048576ull - 1, 0x1, 1, 2},
        {10 * 1048576ull, 0x3, 3, 4}, // exactly tier 2's size
        {20 * 1048576ull - 1, 0x3, 3, 4},
        {20 * 1048576ull, 0x7, 5, 6}, // exactly tier 3's size
        {1ull << 40, 0x7, 5, 6},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, RabinSetMask(&ctl, c.size));
        EXPECT_EQ(c.mask, ctl.fpMask) << c.size;
        EXPECT_EQ(c.min, ctl.minChunkSize) << c.size;
        EXPECT_EQ(c.max, ctl.maxChunkSize) << c.size;
    }
    // A reset keeps the tier.
    RabinReset(&ctl);
    EXPECT_EQ(0x7u, ctl.fpMask);
}

} // namespace
