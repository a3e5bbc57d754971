#include "transforms/rabin_chunker.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define RABIN_AVX2 1
#endif

#include "messages/instrumentation.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

uint64_t maskT1 = 0;
uint32_t minChunkSizeT1 = 0, maxChunkSizeT1 = 0;
uint32_t tier2FileSize = RABIN_TIER_NEVER;
uint64_t maskT2 = 0;
uint32_t minChunkSizeT2 = 0, maxChunkSizeT2 = 0;
uint32_t tier3FileSize = RABIN_TIER_NEVER;
uint64_t maskT3 = 0;
uint32_t minChunkSizeT3 = 0, maxChunkSizeT3 = 0;
uint64_t p_to_ws = 0;
uint64_t outgoingByteMap[256];

namespace {

constexpr uint64_t MOD_MASK = 0x3FFFFFFFFFFFFFFFull; // modulo 2^62

inline uint64_t reduce(uint64_t v) {
    return v & MOD_MASK;
}

inline uint64_t roll(uint64_t fp, uint8_t outgoing, uint8_t incoming) {
    fp = reduce(reduce(fp * RABIN_MULTIPLIER) + incoming);
    // Left unreduced: the boundary test reads only masked low bits.
    return fp - outgoingByteMap[outgoing];
}

// Powers of the multiplier modulo 2^64, for steps over several bytes.
constexpr uint64_t kM1 = RABIN_MULTIPLIER, kM2 = kM1 * kM1, kM3 = kM2 * kM1, kM4 = kM3 * kM1;

struct WindowPowers {
    uint64_t v[RABIN_WINDOW]; // v[i] = multiplier^(63 - i) modulo 2^64
    constexpr WindowPowers() : v() {
        uint64_t p = 1;
        for (unsigned i = RABIN_WINDOW; i-- > 0;) {
            v[i] = p;
            p *= RABIN_MULTIPLIER;
        }
    }
};
constexpr WindowPowers kWindowPowers;

// The fingerprint of the 64 bytes at w, modulo 2^64 (its low 62 bits are the
// reduced fingerprint): the products are independent, unlike a roll over
// the bytes before them.
inline uint64_t windowFP(const uint8_t *w) {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (unsigned i = 0; i < RABIN_WINDOW; i += 4) {
        a += w[i] * kWindowPowers.v[i];
        b += w[i + 1] * kWindowPowers.v[i + 1];
        c += w[i + 2] * kWindowPowers.v[i + 2];
        d += w[i + 3] * kWindowPowers.v[i + 3];
    }
    return a + b + c + d;
}

#if defined(__SSE2__)
// The low 16 bits of the fingerprint depend only on the low 16 bits of the
// terms, so a mask within them is tested on 16 positions at once in two
// vectors of 16-bit lanes: lane i holds the fingerprint after byte j + i
// (j + 8 + i in the second).  Each vector takes its eight incoming bytes
// less the outgoing ones times the outgoing weight and sums them with their
// powers of the multiplier (three doubling steps); the fingerprint before
// the step times multiplier^(i + 1), and for the second vector the first
// one's last sum times multiplier^(i + 1) and the fingerprint times
// multiplier^(i + 9), complete them.  Only the last addition waits on the
// step before.
inline __m128i bytesLow16(const uint8_t *at) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(at)),
                             _mm_setzero_si128());
}

inline __m128i lastLane16(__m128i v) {
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(v, 0xFF), 0xFF);
}

// Scans from j in steps of 16 while a step lies before end and none of its
// positions is a candidate; *fp16 is the low half of the fingerprint before
// j and after the return value (the start of the step with a candidate, or
// of the bytes after the last whole step).
unsigned scanLow16(const uint8_t *buf, unsigned j, unsigned end, uint16_t *fp16, uint16_t mask16) {
    uint16_t pow[16];
    uint64_t p = 1;
    for (unsigned i = 0; i < 16; ++i) {
        p *= RABIN_MULTIPLIER;
        pow[i] = static_cast<uint16_t>(p);
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i outWeight = _mm_set1_epi16(static_cast<short>(outgoingByteMap[1]));
    const __m128i vm1 = _mm_set1_epi16(static_cast<short>(kM1));
    const __m128i vm2 = _mm_set1_epi16(static_cast<short>(kM2));
    const __m128i vm4 = _mm_set1_epi16(static_cast<short>(kM4));
    const __m128i pow1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pow));
    const __m128i pow9 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pow + 8));
    const __m128i mask = _mm_set1_epi16(static_cast<short>(mask16));
    auto sums = [&](const uint8_t *at) {
        __m128i s = _mm_sub_epi16(bytesLow16(at),
                                  _mm_mullo_epi16(bytesLow16(at - RABIN_WINDOW), outWeight));
        s = _mm_add_epi16(s, _mm_mullo_epi16(_mm_slli_si128(s, 2), vm1));
        s = _mm_add_epi16(s, _mm_mullo_epi16(_mm_slli_si128(s, 4), vm2));
        return _mm_add_epi16(s, _mm_mullo_epi16(_mm_slli_si128(s, 8), vm4));
    };
    __m128i before = _mm_set1_epi16(static_cast<short>(*fp16));
    while (end - j >= 16) {
        __m128i lo = sums(buf + j);
        __m128i hi = _mm_add_epi16(sums(buf + j + 8), _mm_mullo_epi16(lastLane16(lo), pow1));
        __m128i flo = _mm_add_epi16(lo, _mm_mullo_epi16(before, pow1));
        __m128i fhi = _mm_add_epi16(hi, _mm_mullo_epi16(before, pow9));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi16(_mm_and_si128(flo, mask), zero),
                                   _mm_cmpeq_epi16(_mm_and_si128(fhi, mask), zero));
        if (_mm_movemask_epi8(hit) != 0)
            break;
        before = lastLane16(fhi);
        j += 16;
    }
    *fp16 = static_cast<uint16_t>(_mm_cvtsi128_si32(before));
    return j;
}
#endif

#if defined(RABIN_AVX2)
// The same in 16 lanes of 16 bits: a vector holds 16 positions, its halves
// summed on their own, the first half's last sum carried into the second;
// two vectors a step of 32 bytes.
__attribute__((target("avx2"))) inline __m256i bytesLow16x16(const uint8_t *at) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)));
}

// Each half's last lane in every lane of that half.
__attribute__((target("avx2"))) inline __m256i lastLanes16x16(__m256i v) {
    return _mm256_shuffle_epi32(_mm256_shufflehi_epi16(v, 0xFF), 0xFF);
}

__attribute__((target("avx2"))) unsigned scanLow16Avx2(const uint8_t *buf, unsigned j, unsigned end,
                                                       uint16_t *fp16, uint16_t mask16) {
    alignas(32) uint16_t pow[32];
    uint64_t p = 1;
    for (unsigned i = 0; i < 32; ++i) {
        p *= RABIN_MULTIPLIER;
        pow[i] = static_cast<uint16_t>(p);
    }
    alignas(32) uint16_t carryPow[16] = {};
    for (unsigned i = 8; i < 16; ++i)
        carryPow[i] = pow[i - 8];
    const __m256i zero = _mm256_setzero_si256();
    const __m256i outWeight = _mm256_set1_epi16(static_cast<short>(outgoingByteMap[1]));
    const __m256i vm1 = _mm256_set1_epi16(static_cast<short>(kM1));
    const __m256i vm2 = _mm256_set1_epi16(static_cast<short>(kM2));
    const __m256i vm4 = _mm256_set1_epi16(static_cast<short>(kM4));
    const __m256i pow1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(pow));
    const __m256i pow17 = _mm256_load_si256(reinterpret_cast<const __m256i *>(pow + 16));
    const __m256i halfPow = _mm256_load_si256(reinterpret_cast<const __m256i *>(carryPow));
    const __m256i mask = _mm256_set1_epi16(static_cast<short>(mask16));
    // The sums of 16 positions without the fingerprint before them.
    auto sums = [&](const uint8_t *at) __attribute__((target("avx2"))) {
        __m256i s = _mm256_sub_epi16(
            bytesLow16x16(at), _mm256_mullo_epi16(bytesLow16x16(at - RABIN_WINDOW), outWeight));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(_mm256_slli_si256(s, 2), vm1));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(_mm256_slli_si256(s, 4), vm2));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(_mm256_slli_si256(s, 8), vm4));
        // The first half's last sum, times multiplier^(i + 1), into the second.
        __m256i carry = lastLanes16x16(_mm256_permute2x128_si256(s, s, 0x08));
        return _mm256_add_epi16(s, _mm256_mullo_epi16(carry, halfPow));
    };
    __m256i before = _mm256_set1_epi16(static_cast<short>(*fp16));
    while (end - j >= 32) {
        __m256i a = sums(buf + j);
        __m256i last = lastLanes16x16(_mm256_permute2x128_si256(a, a, 0x11));
        __m256i b = _mm256_add_epi16(sums(buf + j + 16), _mm256_mullo_epi16(last, pow1));
        __m256i fa = _mm256_add_epi16(a, _mm256_mullo_epi16(before, pow1));
        __m256i fb = _mm256_add_epi16(b, _mm256_mullo_epi16(before, pow17));
        __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_and_si256(fa, mask), zero),
                                      _mm256_cmpeq_epi16(_mm256_and_si256(fb, mask), zero));
        if (_mm256_movemask_epi8(hit) != 0)
            break;
        before = lastLanes16x16(_mm256_permute2x128_si256(fb, fb, 0x11));
        j += 32;
    }
    *fp16 = static_cast<uint16_t>(_mm256_cvtsi256_si32(before));
    return j;
}

bool haveAvx2() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return have;
}
#endif

// The instrumentation sections of one call, closed on every way out.
struct FingerprintSections {
    FingerprintSections() {
        instrObj.beginCategory(instrDedupFingerprint);
        instrObj.beginCategory(instrAPIDedupFingerprint);
    }
    ~FingerprintSections() {
        instrObj.endCategory(instrAPIDedupFingerprint);
        instrObj.endCategory(instrDedupFingerprint);
    }
};

} // namespace

uint64_t ComputeInitialFP(const uint8_t *window) {
    uint64_t fp = 0;
    for (unsigned i = 0; i < RABIN_WINDOW; ++i)
        fp = reduce(reduce(fp * RABIN_MULTIPLIER) + window[i]);
    TRACE(TR_FPDETAIL1, "Returning FP %016llx\n", static_cast<unsigned long long>(fp));
    return fp;
}

uint64_t ComputeNextFP(uint64_t fingerprint, uint8_t outgoing, uint8_t incoming) {
    return roll(fingerprint, outgoing, incoming);
}

void RabinInit(uint64_t mask, uint32_t minChunk, uint32_t maxChunk) {
    maskT1 = mask;
    minChunkSizeT1 = minChunk;
    maxChunkSizeT1 = maxChunk;
    tier2FileSize = RABIN_TIER_NEVER;
    tier3FileSize = RABIN_TIER_NEVER;
    uint64_t p = 1;
    for (unsigned i = 0; i < RABIN_WINDOW; ++i)
        p = reduce(p * RABIN_MULTIPLIER);
    p_to_ws = p;
    uint64_t entry = 0;
    outgoingByteMap[0] = 0;
    for (unsigned b = 1; b < 256; ++b) {
        entry = reduce(entry + p_to_ws);
        outgoingByteMap[b] = entry;
    }
}

void RabinSetTiers(uint32_t tier2SizeMB, uint64_t mask2, uint32_t min2, uint32_t max2,
                   uint32_t tier3SizeMB, uint64_t mask3, uint32_t min3, uint32_t max3) {
    tier2FileSize = tier2SizeMB;
    maskT2 = mask2;
    minChunkSizeT2 = min2;
    maxChunkSizeT2 = max2;
    tier3FileSize = tier3SizeMB;
    maskT3 = mask3;
    minChunkSizeT3 = min3;
    maxChunkSizeT3 = max3;
    TRACE(TR_FPDETAIL1,
          "Tier 2 file size set at %uMB, avgChunkSize: %u, minChunkSize: %u, maxChunkSize: %u\n",
          tier2SizeMB, static_cast<uint32_t>(mask2) + 1, min2, max2);
    TRACE(TR_FPDETAIL1,
          "Tier 3 file size set at %uMB, avgChunkSize: %u, minChunkSize: %u, maxChunkSize: %u\n",
          tier3SizeMB, static_cast<uint32_t>(mask3) + 1, min3, max3);
}

void RabinReset(_FingerPrintCtlDesc *ctl) {
    memcpy(ctl->magic, RABIN_MAGIC, RABIN_MAGIC_SIZE);
    ctl->restartFlag = 1;
    ctl->fingerprint = 0;
    ctl->windowSize = 0;
    ctl->numResidual = 0;
    memset(ctl->residual, 0, sizeof ctl->residual);
}

int RabinSetMask(_FingerPrintCtlDesc *ctl, uint64_t fileSize) {
    if (memcmp(ctl->magic, RABIN_MAGIC, RABIN_MAGIC_SIZE) != 0) {
        TRACE(TR_FPDETAIL1, "Control block at %p not initialized\n", static_cast<void *>(ctl));
        return RABIN_RC_NOT_INITIALIZED;
    }
    unsigned long long size = fileSize;
    if (fileSize < uint64_t(tier2FileSize) * 1048576u) {
        TRACE(TR_FPDETAIL1, "Using Tier 1 for file of size %llu\n", size);
        ctl->fpMask = maskT1;
        ctl->minChunkSize = minChunkSizeT1;
        ctl->maxChunkSize = maxChunkSizeT1;
    } else if (fileSize >= uint64_t(tier3FileSize) * 1048576u) {
        TRACE(TR_FPDETAIL1, "Using Tier 3 for file of size %llu\n", size);
        ctl->fpMask = maskT3;
        ctl->minChunkSize = minChunkSizeT3;
        ctl->maxChunkSize = maxChunkSizeT3;
    } else {
        TRACE(TR_FPDETAIL1, "Using Tier 2 for file of size %llu\n", size);
        ctl->fpMask = maskT2;
        ctl->minChunkSize = minChunkSizeT2;
        ctl->maxChunkSize = maxChunkSizeT2;
    }
    return 0;
}

int RabinLocateFP(_FingerPrintCtlDesc *ctl, const uint8_t *bufP, int numBytes, int *found,
                  int *offset) {
    *found = 0;
    *offset = 0;
    FingerprintSections sections;
    if (numBytes < 0)
        numBytes = 0;
    const unsigned count = static_cast<unsigned>(numBytes);
    TRACE(TR_FPDETAIL1, "Entry, bufP is %p for %d bytes, windowSize %d\n",
          static_cast<const void *>(bufP), numBytes, ctl->windowSize);

    unsigned start = 0;
    if (ctl->restartFlag == 1) {
        TRACE(TR_FPDETAIL1, "Restart flag is true, num residual %d\n", ctl->numResidual);
        unsigned held = ctl->numResidual > 0 ? static_cast<unsigned>(ctl->numResidual) : 0;
        if (held + count < RABIN_WINDOW) {
            // Not enough for a window yet: keep every byte for the next call.
            memcpy(ctl->residual + held, bufP, count);
            ctl->numResidual = static_cast<int>(held + count);
            TRACE(TR_FPDETAIL1, "numBytes too small: %d\n", numBytes);
            TRACE(TR_FPDETAIL1, "Exiting, rc: %d, found: %s, buffer offset: %u\n",
                  RABIN_RC_TOO_SMALL, "bFalse", 0u);
            return RABIN_RC_TOO_SMALL;
        }
        if (held == 0) {
            TRACE(TR_FPDETAIL1, "Starting new fingerprint\n");
            ctl->fingerprint = reduce(windowFP(bufP));
            start = RABIN_WINDOW;
        } else {
            start = RABIN_WINDOW - held;
            TRACE(TR_FPDETAIL1, "Finishing initial rabin with %d bytes from new buffer\n", start);
            memcpy(ctl->residual + held, bufP, start);
            ctl->fingerprint = reduce(windowFP(ctl->residual));
            // The residual is now the whole window that ends at start.
            ctl->numResidual = RABIN_WINDOW;
        }
        ctl->windowSize = RABIN_WINDOW;
        ctl->restartFlag = 0;
    }

    const uint64_t mask = ctl->fpMask;
    const uint32_t minChunk = ctl->minChunkSize;
    const uint32_t cutAt = ctl->maxChunkSize - 1;
    uint64_t fp = ctl->fingerprint;
    uint32_t windowSize = ctl->windowSize;
    bool boundary = false;

    // Seam pass: the window still reaches back into the residual, which
    // holds the window that ends at buffer position start.
    const unsigned n = count < RABIN_WINDOW ? count : RABIN_WINDOW;
    const unsigned held = ctl->numResidual > 0 ? static_cast<unsigned>(ctl->numResidual) : 0;
    unsigned pos = start;
    if (start < n && held > 0) {
        TRACE(TR_FPDETAIL1, "Processing %d bytes of residual, numBytes is %d, windowSize is %d\n",
              held, numBytes, windowSize);
        for (unsigned j = start; j < n && j - start < held; ++j) {
            fp = roll(fp, ctl->residual[j - start], bufP[j]);
            TRACE(TR_FPDETAIL2, "FP at window offset %d is %llx, windowSize: %u, residualOffset: %d\n",
                  j, static_cast<unsigned long long>(fp), windowSize, j - start);
            if (((fp & mask) == 0 && windowSize >= minChunk) || windowSize >= cutAt) {
                boundary = true;
                *found = 1;
                *offset = static_cast<int>(j + 1);
            }
            ++windowSize;
            pos = j + 1;
            if (boundary)
                break;
        }
    }

    // Main pass: the whole window lies in this buffer.  The step is kept
    // modulo 2^64 here: its low 62 bits, all that the mask reads, are those
    // of the reduced fingerprint.
    TRACE(TR_FPDETAIL1, "A - windowOffset is %d, windowSize is %d\n", pos, windowSize);
    unsigned j = pos;
    if (!boundary && TR_FPDETAIL2) {
        for (; j < count; ++j) {
            fp = roll(fp, bufP[j - RABIN_WINDOW], bufP[j]);
            TRACE(TR_FPDETAIL2,
                  "Computing next, windowOffset is %d, numBytes is %d, windowSize is %d\n", j,
                  numBytes, windowSize);
            if (((fp & mask) == 0 && windowSize > minChunk) || windowSize >= cutAt)
                break;
            ++windowSize;
        }
    } else if (!boundary) {
        // In stretches: up to the minimum only the rolling step, then the
        // mask test, and the forced cut where the stretch ends.
        while (j < count) {
            if (windowSize >= cutAt) {
                fp = fp * RABIN_MULTIPLIER + bufP[j] - outgoingByteMap[bufP[j - RABIN_WINDOW]];
                break;
            }
            uint64_t beforeCut = uint64_t(cutAt) - windowSize;
            unsigned end = count - j < beforeCut ? count : j + static_cast<unsigned>(beforeCut);
            if (windowSize <= minChunk) {
                uint64_t quiet = uint64_t(minChunk) - windowSize + 1;
                unsigned stop = end - j < quiet ? end : j + static_cast<unsigned>(quiet);
                windowSize += stop - j;
                if (stop - j > RABIN_WINDOW) {
                    // Nothing is tested here: the fingerprint at the end is
                    // that of the last 64 bytes alone.
                    fp = windowFP(bufP + stop - RABIN_WINDOW);
                    j = stop;
                }
                for (; j < stop; ++j)
                    fp = fp * RABIN_MULTIPLIER + bufP[j] - outgoingByteMap[bufP[j - RABIN_WINDOW]];
                continue;
            }
#if defined(__SSE2__)
            if (mask <= 0xFFFF && end - j >= 64) {
                uint16_t fp16 = static_cast<uint16_t>(fp);
                unsigned to;
#if defined(RABIN_AVX2)
                if (haveAvx2())
                    to = scanLow16Avx2(bufP, j, end, &fp16, static_cast<uint16_t>(mask));
                else
#endif
                    to = scanLow16(bufP, j, end, &fp16, static_cast<uint16_t>(mask));
                if (to != j) {
                    windowSize += to - j;
                    j = to;
                    // The whole fingerprint again, of the 64 bytes before j.
                    fp = windowFP(bufP + j - RABIN_WINDOW);
                }
            }
#endif
            // Four bytes a step: each fingerprint from the one before the
            // step, so that the products do not wait on each other; a step
            // with a boundary in it is taken again byte by byte below.
            while (end - j >= 4) {
                uint64_t d0 = bufP[j] - outgoingByteMap[bufP[j - RABIN_WINDOW]];
                uint64_t d1 = bufP[j + 1] - outgoingByteMap[bufP[j + 1 - RABIN_WINDOW]];
                uint64_t d2 = bufP[j + 2] - outgoingByteMap[bufP[j + 2 - RABIN_WINDOW]];
                uint64_t d3 = bufP[j + 3] - outgoingByteMap[bufP[j + 3 - RABIN_WINDOW]];
                uint64_t e2 = d0 * kM1 + d1, e3 = e2 * kM1 + d2, e4 = e3 * kM1 + d3;
                uint64_t f1 = fp * kM1 + d0, f2 = fp * kM2 + e2, f3 = fp * kM3 + e3,
                         f4 = fp * kM4 + e4;
                if (((f1 & mask) == 0) | ((f2 & mask) == 0) | ((f3 & mask) == 0) |
                    ((f4 & mask) == 0))
                    break;
                fp = f4;
                j += 4;
                windowSize += 4;
            }
            for (; j < end; ++j) {
                fp = fp * RABIN_MULTIPLIER + bufP[j] - outgoingByteMap[bufP[j - RABIN_WINDOW]];
                if ((fp & mask) == 0)
                    break;
                ++windowSize;
            }
            if (j < end)
                break;
        }
    }
    if (!boundary && j < count) {
        boundary = true;
        *found = 1;
        *offset = static_cast<int>(j + 1);
        TRACE(TR_FPDETAIL1, "Found fingerprint at offset %d, windowSize: %d\n", *offset,
              windowSize);
        ++windowSize;
    }
    TRACE(TR_FPDETAIL1, "B - windowOffset is %d, windowSize is %d\n", pos, windowSize);

    ctl->fingerprint = reduce(fp);
    ctl->windowSize = windowSize;
    ctl->numResidual = 0;
    if (!boundary) {
        if (count >= RABIN_WINDOW) {
            memcpy(ctl->residual, bufP + count - RABIN_WINDOW, RABIN_WINDOW);
        } else {
            // A short buffer: the window is the end of the old one followed
            // by this buffer's bytes after start.
            unsigned fresh = count - start;
            memmove(ctl->residual, ctl->residual + fresh, RABIN_WINDOW - fresh);
            memcpy(ctl->residual + RABIN_WINDOW - fresh, bufP + start, fresh);
        }
        ctl->numResidual = RABIN_WINDOW;
        TRACE(TR_FPDETAIL1, "Saving %d bytes of residual data\n", n);
    }
    TRACE(TR_FPDETAIL1, "Exiting, rc: %d, found: %s, buffer offset: %u\n", 0,
          *found ? "bTrue" : "bFalse", static_cast<unsigned>(*offset));
    return 0;
}
