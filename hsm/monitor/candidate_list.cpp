#include "hsm/monitor/candidate_list.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "messages/messages.h"
#include "hsm/common/candidate_pool.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr size_t kBufferSize = 1 << 20;
// Readable bytes behind the buffer: the number scanner of the reader loads
// eight bytes at a time and the batch check 64, both past a line's end.
constexpr size_t kBufferSlack = CANDIDATE_SCAN_SLACK;
static_assert(kBufferSlack >= 16, "the number scanner reads 16 bytes past a line");
// Lines checked in one batch.
constexpr size_t kSlots = 512;
// Where reads land: a read into a destination off this alignment copies
// at a third of the speed on some processors, so the unread rest of the
// buffer is moved to end on it (it then begins up to kAlign - 1 bytes into
// the buffer, which holds kBufferSize bytes from there).
constexpr size_t kAlign = 64;
constexpr size_t kBlockSize = kAlign + kAlign + kBufferSize + kBufferSlack;
// Pieces of a list read ahead: the one the caller takes lines from and up
// to three read (and checked) ahead of it.
constexpr size_t kPieces = 4;
// Lines the thread checks in one piece (16 bytes a line fill a read); the
// caller checks those past them itself.
constexpr size_t kPieceSlots = CANDIDATE_READ_SIZE / 16;
// The bytes of one read ahead.
constexpr size_t kPieceRead = CANDIDATE_READ_SIZE;
// The part of a piece's lines (in sixteenths) the thread checks at first:
// it also reads the piece, and the caller hands out the lines and checks
// the rest.  It moves by a sixteenth towards the side that waits less.
constexpr unsigned kShareStart = 6;
constexpr unsigned kShareAll = 16;
// How long a side of the read ahead spins for the other before it sleeps
// (about 100 microseconds).
constexpr int kSpins = 4096;

size_t g_readAheadFrom = CANDIDATE_READ_AHEAD_FROM;
size_t g_pieceRead = kPieceRead;

inline bool isBlank(char c) {
    if ((unsigned char)c > ' ')
        return false;
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Runs of decimal digits.  The scalar forms stop at end; the padded forms
// (Padded true) read eight bytes at a time and need readable bytes up to
// eight past any digit of the run, which the reader's buffer has: a run
// always ends at the line's terminator or before it.
inline uint64_t load8(const char *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The number of leading digits of the eight bytes (machine order).
inline unsigned digitsOf8(uint64_t v) {
    uint64_t notDigit = ((v - 0x3030303030303030ULL) | (v + 0x4646464646464646ULL)) &
                        0x8080808080808080ULL;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return notDigit != 0 ? (unsigned)__builtin_ctzll(notDigit) >> 3 : 8;
#else
    return notDigit != 0 ? (unsigned)__builtin_clzll(notDigit) >> 3 : 8;
#endif
}

template <bool Padded> inline size_t digitRun(const char *p, const char *end) {
    if (!Padded) {
        const char *s = p;
        while (s < end && isDigit(*s))
            ++s;
        return (size_t)(s - p);
    }
    size_t n = 0;
    for (;;) {
        unsigned k = digitsOf8(load8(p + n));
        n += k;
        if (k < 8)
            return n;
    }
}

// The value of n (1..8) digits at p.
template <bool Padded> inline uint32_t digitsValue(const char *p, size_t n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (Padded) {
        // The digits moved to the high bytes (leading zeros below them),
        // then the pairs, fours and eights combined.
        unsigned shift = (unsigned)(8 - n) * 8;
        uint64_t v = shift < 64 ? load8(p) << shift : 0;
        v -= 0x3030303030303030ULL & (~0ULL << shift);
        v = v * 10 + (v >> 8);
        v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
             (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
            32;
        return (uint32_t)v;
    }
#endif
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v * 10 + (uint32_t)(p[i] - '0');
    return v;
}

// The value of n (1..16) digits at p.
template <bool Padded> inline uint64_t digitsValue16(const char *p, size_t n) {
    if (n <= 8)
        return digitsValue<Padded>(p, n);
    return (uint64_t)digitsValue<Padded>(p, n - 8) * 100000000ULL +
           digitsValue<Padded>(p + (n - 8), 8);
}

// A decimal floating-point number as scanf's %f takes it; also "inf",
// "nan" and hexadecimal forms through strtof.
template <bool Padded>
inline __attribute__((always_inline)) bool parseFloat(const char *&p, const char *end,
                                                      float &out) {
    const char *s = p;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) {
        negative = *s == '-';
        ++s;
    }
    if (s < end && !isDigit(*s) && *s != '.') {
        // The rare forms: strtof on a terminated copy of the token.
        char token[64];
        size_t n = 0;
        const char *t = p;
        while (t < end && !isBlank(*t) && n + 1 < sizeof token)
            token[n++] = *t++;
        token[n] = '\0';
        char *stop = nullptr;
        errno = 0;
        float v = strtof(token, &stop);
        if (stop == token)
            return false;
        out = v;
        p += stop - token;
        return true;
    }
    unsigned long long mantissa = 0;
    int scale = 0;
    int digits = 0;
    // The common form, at most 17 digits: the runs of the whole and the
    // fraction digits taken at once (the value the digit loops below give).
    {
        size_t whole = digitRun<Padded>(s, end);
        size_t fraction = 0;
        const char *f = s + whole;
        bool point = f < end && *f == '.';
        if (point)
            fraction = digitRun<Padded>(f + 1, end);
        if (whole + fraction <= 17 && whole <= 16 && fraction <= 15) {
            static const uint64_t tens[] = {1ULL,
                                            10ULL,
                                            100ULL,
                                            1000ULL,
                                            10000ULL,
                                            100000ULL,
                                            1000000ULL,
                                            10000000ULL,
                                            100000000ULL,
                                            1000000000ULL,
                                            10000000000ULL,
                                            100000000000ULL,
                                            1000000000000ULL,
                                            10000000000000ULL,
                                            100000000000000ULL,
                                            1000000000000000ULL};
            if (whole > 0)
                mantissa = digitsValue16<Padded>(s, whole);
            if (fraction > 0)
                mantissa = mantissa * tens[fraction] + digitsValue16<Padded>(f + 1, fraction);
            digits = (int)(whole + fraction);
            scale = -(int)fraction;
            s = point ? f + 1 + fraction : f;
            goto exponent;
        }
    }
    while (s < end && isDigit(*s)) {
        if (mantissa < 100000000000000000ULL)
            mantissa = mantissa * 10 + (unsigned)(*s - '0');
        else
            ++scale;
        ++s;
        ++digits;
    }
    if (s < end && *s == '.') {
        ++s;
        while (s < end && isDigit(*s)) {
            if (mantissa < 100000000000000000ULL) {
                mantissa = mantissa * 10 + (unsigned)(*s - '0');
                --scale;
            }
            ++s;
            ++digits;
        }
    }
exponent:
    if (digits == 0)
        return false;
    if (s < end && (*s == 'e' || *s == 'E')) {
        const char *e = s + 1;
        bool eNeg = false;
        if (e < end && (*e == '+' || *e == '-')) {
            eNeg = *e == '-';
            ++e;
        }
        if (e < end && isDigit(*e)) {
            int exponent = 0;
            while (e < end && isDigit(*e)) {
                if (exponent < 10000)
                    exponent = exponent * 10 + (*e - '0');
                ++e;
            }
            scale += eNeg ? -exponent : exponent;
            s = e;
        }
    }
    double v = (double)mantissa;
    if (scale != 0) {
        static const double up[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        static const double down[] = {1e-0, 1e-1, 1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                      1e-8, 1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15};
        int a = scale < 0 ? -scale : scale;
        const double *table = scale < 0 ? down : up;
        while (a >= 15 && v != 0 && v < 1e300 && v > 1e-300) {
            v *= table[15];
            a -= 15;
        }
        if (a >= 15)
            v = scale < 0 ? 0 : v * 1e300 * 1e300; // out of a float's range
        else
            v *= table[a];
    }
    out = (float)(negative ? -v : v);
    p = s;
    return true;
}

template <bool Padded>
inline __attribute__((always_inline)) bool parseUnsigned(const char *&p, const char *end,
                                                         unsigned long long &out) {
    const char *s = p;
    if (s < end && *s == '+')
        ++s;
    if (s >= end || !isDigit(*s))
        return false;
    size_t run = digitRun<Padded>(s, end);
    if (run <= 16) {
        out = digitsValue16<Padded>(s, run);
        p = s + run;
        return true;
    }
    unsigned long long v = 0;
    int digits = 0;
    while (s < end && isDigit(*s)) {
        unsigned d = (unsigned)(*s - '0');
        // Only a number of 20 digits or more can leave 64 bits.
        if (++digits >= 20 && v > (ULLONG_MAX - d) / 10)
            return false;
        v = v * 10 + d;
        ++s;
    }
    out = v;
    p = s;
    return true;
}

template <bool Padded>
inline __attribute__((always_inline)) bool parseInt(const char *&p, const char *end, int &out) {
    const char *s = p;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) {
        negative = *s == '-';
        ++s;
    }
    if (s >= end || !isDigit(*s))
        return false;
    size_t run = digitRun<Padded>(s, end);
    if (run <= 9) {
        int v = (int)digitsValue<Padded>(s, run < 8 ? run : 8);
        if (run == 9)
            v = v * 10 + (s[8] - '0');
        out = negative ? -v : v;
        p = s + run;
        return true;
    }
    long long v = 0;
    while (s < end && isDigit(*s)) {
        v = v * 10 + (*s - '0');
        if (v > (long long)INT_MAX + 1)
            return false;
        ++s;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    out = (int)v;
    p = s;
    return true;
}

inline __attribute__((always_inline)) void skipBlanks(const char *&p, const char *end) {
    while (p < end && isBlank(*p))
        ++p;
}

} // namespace

namespace {

// The common form of a line as the scout writes it, checked without
// converting its numbers: digits with an optional fraction, a blank, at
// most 19 digits, a blank, an integer of at most 9 digits.  1 with the path
// set when the line is a candidate, 0 when it is not, -1 when the line has
// another form (the full parse decides).  The line is padded (see
// parseLine).
int checkCommonLine(const char *line, size_t length, bool mayHoldNul, CandidateLine &out) {
    const char *p = line;
    const char *end = line + length;
    skipBlanks(p, end);
    size_t whole = digitRun<true>(p, end);
    if (whole == 0)
        return -1;
    p += whole;
    if (*p == '.')
        p += 1 + digitRun<true>(p + 1, end);
    if (!isBlank(*p))
        return -1;
    skipBlanks(p, end);
    size_t size = digitRun<true>(p, end);
    if (size == 0 || size > 19)
        return -1;
    p += size;
    if (!isBlank(*p))
        return -1;
    skipBlanks(p, end);
    if (*p == '-')
        ++p;
    size_t value = digitRun<true>(p, end);
    if (value == 0 || value > 9)
        return -1;
    p += value;
    skipBlanks(p, end);
    size_t rest = (size_t)(end - p);
    if (rest == 0 || rest > CANDIDATE_PATH_MAX || (mayHoldNul && memchr(p, '\0', rest) != nullptr))
        return 0;
    out.path = p;
    out.pathLength = rest;
    return 1;
}

// Padded: line[length] is the line's terminator and the buffer readable
// well past it (the reader's own buffer).
template <bool Padded>
bool parseLine(const char *line, size_t length, bool mayHoldNul, CandidateLine &out) {
    const char *p = line;
    const char *end = line + length;
    skipBlanks(p, end);
    if (!parseFloat<Padded>(p, end, out.weight))
        return false;
    skipBlanks(p, end);
    if (!parseUnsigned<Padded>(p, end, out.size))
        return false;
    skipBlanks(p, end);
    if (!parseInt<Padded>(p, end, out.value))
        return false;
    skipBlanks(p, end);
    size_t rest = (size_t)(end - p);
    // Without a path the line names nothing; a path longer than the line
    // read is no candidate either.
    if (rest == 0 || rest > CANDIDATE_PATH_MAX)
        return false;
    // A path holding a NUL byte is not the path written.
    if (mayHoldNul && memchr(p, '\0', rest) != nullptr)
        return false;
    out.path = p;
    out.pathLength = rest;
    return true;
}

} // namespace

namespace {

// The byte classes of the first 64 bytes of a line, one bit a byte (bit
// i: byte i): newlines, digits and spaces.
struct LineClasses {
    uint64_t newline;
    uint64_t digit;
    uint64_t space;
};

template <CandidateScanKind Kind> struct Classify;

template <> struct Classify<CandidateScanKind::BYTES> {
    static inline __attribute__((always_inline)) LineClasses of(const char *p) {
        LineClasses c{0, 0, 0};
        for (unsigned i = 0; i < 64; i++) {
            c.newline |= (uint64_t)(p[i] == '\n') << i;
            c.digit |= (uint64_t)((unsigned)(p[i] - '0') < 10u) << i;
            c.space |= (uint64_t)(p[i] == ' ') << i;
        }
        return c;
    }
};

#if defined(__x86_64__)
// A digit is a byte that moved by 0x80 - '0' lands on -128 .. -119.
template <> struct Classify<CandidateScanKind::SSE2> {
    static inline __attribute__((always_inline)) LineClasses of(const char *p) {
        const __m128i newline = _mm_set1_epi8('\n'), space = _mm_set1_epi8(' '),
                      shift = _mm_set1_epi8((char)(0x80 - '0')), above = _mm_set1_epi8(-118);
        LineClasses c{0, 0, 0};
        for (unsigned k = 0; k < 4; k++) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
            __m128i digit = _mm_cmpgt_epi8(above, _mm_add_epi8(v, shift));
            c.newline |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline))
                         << (16 * k);
            c.digit |= (uint64_t)(unsigned)_mm_movemask_epi8(digit) << (16 * k);
            c.space |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, space))
                       << (16 * k);
        }
        return c;
    }
};

#define CANDIDATE_AVX2 __attribute__((target("avx2,bmi,bmi2")))

// Inlined by the flattened scan below (always_inline would be refused in
// the scan template, which is compiled for the plain target).
template <> struct Classify<CandidateScanKind::AVX2> {
    static inline CANDIDATE_AVX2 LineClasses of(const char *p) {
        const __m256i newline = _mm256_set1_epi8('\n'), space = _mm256_set1_epi8(' '),
                      shift = _mm256_set1_epi8((char)(0x80 - '0')),
                      above = _mm256_set1_epi8(-118);
        __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        auto bits = [](__m256i l, __m256i h) CANDIDATE_AVX2 {
            return (uint64_t)(uint32_t)_mm256_movemask_epi8(l) |
                   (uint64_t)(uint32_t)_mm256_movemask_epi8(h) << 32;
        };
        return LineClasses{
            bits(_mm256_cmpeq_epi8(lo, newline), _mm256_cmpeq_epi8(hi, newline)),
            bits(_mm256_cmpgt_epi8(above, _mm256_add_epi8(lo, shift)),
                 _mm256_cmpgt_epi8(above, _mm256_add_epi8(hi, shift))),
            bits(_mm256_cmpeq_epi8(lo, space), _mm256_cmpeq_epi8(hi, space))};
    }
};
#endif

// The lowest set bit's index; 64 for none.
inline unsigned lowBit(uint64_t m) {
    return m != 0 ? (unsigned)__builtin_ctzll(m) : 64;
}

// The number of set bits of m from bit i on before the first clear one
// (i < 64).
inline unsigned runFrom(uint64_t m, unsigned i) {
    return lowBit(~(m >> i));
}

// The verdict on a line of length bytes at p whose path, if it has one,
// begins at its byte at (at < 64): the path's offset, CandidateSlot::INVALID
// (no path, or a path over CANDIDATE_PATH_MAX), or CandidateSlot::PARSE for
// a tab, vertical tab, form feed or carriage return there, which the full
// parse would pass over before the path.
inline uint32_t pathVerdict(const char *p, size_t length, unsigned at) {
    size_t rest = length - at;
    if (rest == 0 || rest > CANDIDATE_PATH_MAX)
        return CandidateSlot::INVALID;
    if ((unsigned)(p[at] - '\t') < 5u)
        return CandidateSlot::PARSE;
    return at;
}

// Whether the line at p is of the form the scout writes ("%f %llu %d "
// before the path): the weight's digits, a point and six digits, then one
// space, the size (1 to 19 digits), one space, the value (a minus or none,
// then 1 to 9 digits), one space, and a byte other than a space, the path's
// first, among the first 64 bytes.  Judged from the first three spaces
// alone; at is then the path's offset, the one lineVerdict finds for such a
// line by its runs.
inline __attribute__((always_inline)) bool scoutForm(const char *p, uint64_t digit,
                                                     uint64_t space, unsigned &at) {
    // The spaces' offsets, 63 for one that is not there (s3 < 63 then
    // holds all three).  Each check below is taken the same way for every
    // line the scout wrote.
    constexpr uint64_t none = 1ULL << 63;
    const uint64_t second = space & (space - 1);
    const unsigned s1 = (unsigned)__builtin_ctzll(space | none);
    const unsigned s2 = (unsigned)__builtin_ctzll(second | none);
    const unsigned s3 = (unsigned)__builtin_ctzll((second & (second - 1)) | none);
    if (s3 >= 63 || s1 < 8)
        return false;
    // Every byte before the third space a digit but the two spaces, the
    // weight's point and the value's minus; no other byte, so no newline,
    // comes before it.
    const unsigned minus = p[s2 + 1] == '-';
    const uint64_t head = (1ULL << s3) - 1;
    const uint64_t others = head & ~(digit | space);
    if (others != ((1ULL << (s1 - 7)) | ((uint64_t)minus << (s2 + 1))))
        return false;
    if (p[s1 - 7] != '.' || s2 - s1 - 2 >= 19u || s3 - s2 - 2 - minus >= 9u ||
        ((space >> (s3 + 1)) & 1) != 0)
        return false;
    at = s3 + 1;
    return true;
}

// The verdict on a line of length bytes at p from the classes of its first
// 64 bytes: the path's offset, CandidateSlot::INVALID, or
// CandidateSlot::PARSE when the line is not of the common form or its
// numbers reach past the 64 bytes.  The common form is one the full parse
// takes with the same path.  Only spaces count as blanks here: another
// blank among the numbers makes the line one of another form, and one
// before the path is met below.
//
// The first three runs of non-spaces are found at once: the weight (a
// digit, then digits with at most one point), the size (1 to 19 digits)
// and the value (an optional minus and 1 to 9 digits, which the path may
// follow without a blank).  Few branches, each taken the same way for
// every line of the common form.
inline __attribute__((always_inline)) uint32_t lineVerdict(const char *p, size_t length,
                                                          uint64_t digit, uint64_t space) {
    unsigned scoutAt;
    if (scoutForm(p, digit, space, scoutAt))
        return pathVerdict(p, length, scoutAt);
    // The bytes past the line need no mask: runs of digits and spaces stop
    // at its newline, which is neither, and a run of non-spaces that takes
    // the newline in holds a byte other than a digit or a point.
    const uint64_t word = ~space;
    const uint64_t starts = word & ~(word << 1);
    const uint64_t second = starts & (starts - 1);
    const uint64_t third = second & (second - 1);
    // A run touching the last of the 64 bytes may go on past them: then
    // the third run is not among them, or the path's start is not.
    if (third == 0)
        return CandidateSlot::PARSE;
    const unsigned t0 = lowBit(starts);
    const unsigned t1 = lowBit(second);
    const unsigned t2 = lowBit(third);
    // The bytes of the weight and the size that are neither digits nor
    // spaces: none, or one point inside the weight after its first digit.
    const uint64_t other = word & ~digit & (~0ULL << t0) & ((1ULL << t2) - 1);
    const unsigned otherAt = lowBit(other | (1ULL << 63));
    bool ok = ((digit >> t0) & 1) != 0;
    ok &= (other & (other - 1)) == 0;
    ok &= other == 0 || (otherAt < t1 && p[otherAt] == '.');
    ok &= runFrom(digit, t1) <= 19;
    const unsigned v0 = t2 + (p[t2] == '-');
    ok &= v0 < 64;
    if (!ok)
        return CandidateSlot::PARSE;
    const unsigned n = runFrom(digit, v0);
    const unsigned pathAt = v0 + n;
    if (n - 1 >= 9 || pathAt >= 64)
        return CandidateSlot::PARSE;
    const unsigned at = pathAt + runFrom(space, pathAt);
    if (at >= 64)
        return CandidateSlot::PARSE;
    return pathVerdict(p, length, at);
}

template <CandidateScanKind Kind>
inline __attribute__((always_inline)) size_t scanLines(const char *buffer, size_t pos, size_t len,
                                                       size_t nulAt, CandidateSlot *slots,
                                                       size_t maxSlots) {
    size_t n = 0;
    while (n < maxSlots && pos < len) {
        const char *p = buffer + pos;
        const size_t avail = len - pos;
        LineClasses c = Classify<Kind>::of(p);
        uint64_t newline = c.newline;
        if (avail < 64)
            newline &= (1ULL << avail) - 1;
        size_t length;
        if (newline != 0) {
            length = (size_t)__builtin_ctzll(newline);
        } else {
            // A line of 64 bytes or more: its newline found past them.
            if (avail <= 64)
                break;
            const void *nl = memchr(p + 64, '\n', avail - 64);
            if (nl == nullptr)
                break;
            length = (size_t)(static_cast<const char *>(nl) - p);
        }
        if (pos + length > nulAt)
            break;
        slots[n].start = (uint32_t)pos;
        slots[n].length = (uint32_t)length;
        slots[n].pathAt = lineVerdict(p, length, c.digit, c.space);
        ++n;
        pos += length + 1;
    }
    return n;
}

size_t scanBytes(const char *buffer, size_t pos, size_t len, size_t nulAt, CandidateSlot *slots,
                 size_t maxSlots) {
    return scanLines<CandidateScanKind::BYTES>(buffer, pos, len, nulAt, slots, maxSlots);
}

#if defined(__x86_64__)
size_t scanSse2(const char *buffer, size_t pos, size_t len, size_t nulAt, CandidateSlot *slots,
                size_t maxSlots) {
    return scanLines<CandidateScanKind::SSE2>(buffer, pos, len, nulAt, slots, maxSlots);
}

CANDIDATE_AVX2 __attribute__((flatten)) size_t scanAvx2(const char *buffer, size_t pos,
                                                        size_t len, size_t nulAt,
                                                        CandidateSlot *slots, size_t maxSlots) {
    return scanLines<CandidateScanKind::AVX2>(buffer, pos, len, nulAt, slots, maxSlots);
}
#endif

using ScanFunction = size_t (*)(const char *, size_t, size_t, size_t, CandidateSlot *, size_t);

ScanFunction scanFunction(CandidateScanKind kind) {
    switch (kind) {
#if defined(__x86_64__)
    case CandidateScanKind::AVX2:
        return scanAvx2;
    case CandidateScanKind::SSE2:
        return scanSse2;
#endif
    default:
        return scanBytes;
    }
}

// The scan the reader runs, chosen once.
ScanFunction bestScan() {
    static const ScanFunction best = scanFunction(candidateScanBest());
    return best;
}

// The candidates of a batch ended with a NUL over their newlines, so that
// their paths stand terminated in the buffer (next hands them out as they
// are); restoreLines puts the newlines back (every line of a batch ends
// with one) before the bytes are written out or parsed again.
inline void terminateLines(char *buffer, const CandidateSlot *slots, size_t n) {
    for (size_t i = 0; i < n; i++)
        buffer[slots[i].start + slots[i].length] =
            slots[i].pathAt < CandidateSlot::PARSE ? '\0' : '\n';
}

inline void restoreLines(char *buffer, const CandidateSlot *slots, size_t n) {
    for (size_t i = 0; i < n; i++)
        buffer[slots[i].start + slots[i].length] = '\n';
}

} // namespace

void candidateListSetReadAhead(size_t from, size_t pieceSize) {
    g_readAheadFrom = from;
    g_pieceRead = pieceSize == 0 ? kPieceRead : std::min(pieceSize, CANDIDATE_READ_SIZE);
}

bool candidateScanAvailable(CandidateScanKind kind) {
    switch (kind) {
    case CandidateScanKind::BYTES:
        return true;
#if defined(__x86_64__)
    case CandidateScanKind::SSE2:
        return true;
    case CandidateScanKind::AVX2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2");
#endif
    default:
        return false;
    }
}

CandidateScanKind candidateScanBest() {
    if (candidateScanAvailable(CandidateScanKind::AVX2))
        return CandidateScanKind::AVX2;
    if (candidateScanAvailable(CandidateScanKind::SSE2))
        return CandidateScanKind::SSE2;
    return CandidateScanKind::BYTES;
}

size_t candidateScanLines(CandidateScanKind kind, const char *buffer, size_t pos, size_t len,
                          size_t nulAt, CandidateSlot *slots, size_t maxSlots) {
    if (!candidateScanAvailable(kind))
        kind = CandidateScanKind::BYTES;
    return scanFunction(kind)(buffer, pos, len, nulAt, slots, maxSlots);
}

bool parseCandidateLine(const char *line, size_t length, CandidateLine &out) {
    return parseLine<false>(line, length, true, out);
}

std::string formatCandidateLine(float weight, unsigned long long size, int value,
                                const std::string &relativePath) {
    char head[96];
    int n = snprintf(head, sizeof head, "%f %llu %d ", (double)weight, size, value);
    std::string line(head, (size_t)n);
    line += relativePath;
    line += '\n';
    return line;
}

// The list read ahead: a thread reads the list piece by piece into
// buffers of its own, as fill() would read it into the reader's one (the
// unfinished line of the piece before moved in front of the bytes read, so
// that the read lands aligned), finds the first NUL byte, checks the first
// part of the lines in a batch (the caller checks the rest) and hands each
// piece over complete.  The caller takes
// pieces in order and gives back the one before when it takes the next, so
// at most kPieces are in use.  A piece the thread has read is always
// handed over, even when it is asked to stop: the list's offset has moved
// past its bytes, and the rewrite of the unread rest needs them.
//
// The thread writes nothing the caller reads until it has handed the piece
// over, and reads of a piece the caller holds only its unfinished last
// line, which the caller does not change (it writes only over newlines).
struct CandidateList::ReadAhead {
    struct Piece {
        char *block = nullptr;  // the allocation
        char *buffer = nullptr; // its aligned start
        CandidateSlot *slots = nullptr;
        size_t begin = 0;   // where the lines begin (the carried line first)
        size_t carried = 0; // the unfinished line of the piece before
        size_t len = 0;     // the bytes read end here
        size_t nulAt = 0;   // the first NUL byte from begin on (len: none)
        size_t tailAt = 0;  // after the last newline: the line carried on
        size_t slotCount = 0;
        int end = 0; // 0: bytes read; 1: the end of the list; -1: a read error
        int err = 0; // its errno
    };

    Piece pieces[kPieces];
    int fd = -1;
    size_t pieceRead = g_pieceRead;
    // Whether to check the lines (the caller does not want the numbers).
    std::atomic<bool> scan{false};
    // Pieces are numbered in list order from 0; piece i is in
    // pieces[i % kPieces].
    std::atomic<size_t> produced{0}; // handed over by the thread
    std::atomic<size_t> taken{0};    // taken by the caller, which holds the last one
    std::atomic<bool> stop{false};
    // Each side waits for the other by spinning a while (a piece takes the
    // other side tens of microseconds, and a sleep and wake-up between two
    // processors costs as much), then asleep on changed.  A side that sleeps
    // says so first, and the other wakes it only then: a side that changed
    // a count and sees no sleeper has been seen by it (both sequentially
    // consistent).
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> callerWaited{false}; // for a piece, since the thread last looked
    std::atomic<bool> callerAsleep{false};
    std::atomic<bool> threadAsleep{false};
    bool running = false; // the thread is not joined yet
    pthread_t thread{};

    template <typename Ready> static void await(std::atomic<bool> &asleep, std::mutex &lock,
                                                std::condition_variable &changed, Ready ready) {
        for (int i = 0; i < kSpins; i++) {
            if (ready())
                return;
#if defined(__x86_64__)
            _mm_pause();
#endif
        }
        std::unique_lock<std::mutex> g(lock);
        asleep.store(true);
        while (!ready())
            changed.wait(g);
        asleep.store(false);
    }

    static void wake(std::atomic<bool> &asleep, std::mutex &lock,
                     std::condition_variable &changed) {
        if (!asleep.load())
            return;
        { std::lock_guard<std::mutex> g(lock); }
        changed.notify_all();
    }

    ~ReadAhead() {
        for (Piece &p : pieces) {
            if (p.block != nullptr)
                VUD_FREE(p.block);
            if (p.slots != nullptr)
                VUD_FREE(p.slots);
        }
    }

    bool allocate() {
        for (Piece &p : pieces) {
            p.block = static_cast<char *>(VUD_CALLOC(1, kBlockSize));
            p.slots = static_cast<CandidateSlot *>(VUD_CALLOC(kPieceSlots, sizeof(CandidateSlot)));
            if (p.block == nullptr || p.slots == nullptr)
                return false;
            p.buffer = p.block + (kAlign - (reinterpret_cast<uintptr_t>(p.block) % kAlign));
        }
        return true;
    }

    // Pieces before the one the caller holds are free.
    size_t held() const {
        const size_t t = taken.load();
        return t > 0 ? t - 1 : 0;
    }

    static void *threadMain(void *self) {
        static_cast<ReadAhead *>(self)->run();
        return nullptr;
    }

    void run() {
        // Passing over a line longer than the buffer: nothing is carried.
        bool skipping = false;
        for (size_t i = 0;; i++) {
            // The caller is slower: the thread checks more; the thread is
            // slower (the caller waited for a piece): it checks less.
            auto room = [&] { return stop.load() || i < held() + kPieces; };
            if (!room()) {
                share += share < kShareAll;
                await(threadAsleep, lock, changed, room);
            } else if (callerWaited.exchange(false, std::memory_order_relaxed)) {
                share -= share > 0;
            }
            if (stop.load())
                return;
            readPiece(i, skipping);
            const bool last = pieces[i % kPieces].end != 0;
            produced.store(i + 1);
            wake(callerAsleep, lock, changed);
            if (last)
                return;
        }
    }

    // The thread's part of the checks (sixteenths of a piece's lines).
    unsigned share = kShareStart;

    void readPiece(size_t i, bool &skipping) {
        Piece &p = pieces[i % kPieces];
        const Piece *before = i > 0 ? &pieces[(i - 1) % kPieces] : nullptr;
        const size_t rest = before != nullptr && !skipping ? before->len - before->tailAt : 0;
        const size_t to = (kAlign - rest % kAlign) % kAlign;
        if (rest > 0)
            memcpy(p.buffer + to, before->buffer + before->tailAt, rest);
        p.begin = to;
        p.carried = rest;
        p.len = to + rest;
        p.slotCount = 0;
        p.end = 0;
        p.err = 0;
        ssize_t n;
        do
            n = read(fd, p.buffer + p.len, std::min(kBufferSize - rest, pieceRead));
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            p.end = n < 0 ? -1 : 1;
            p.err = n < 0 ? errno : 0;
            p.tailAt = p.len;
            return;
        }
        p.len += (size_t)n;
        const void *nul = memchr(p.buffer + p.begin, '\0', p.len - p.begin);
        p.nulAt = nul != nullptr ? (size_t)(static_cast<const char *>(nul) - p.buffer) : p.len;
        size_t from = p.begin;
        if (skipping) {
            // The caller passes over the long line up to its newline.
            const void *nl = memchr(p.buffer + p.begin, '\n', p.len - p.begin);
            if (nl == nullptr) {
                p.tailAt = p.len;
                return;
            }
            skipping = false;
            from = (size_t)(static_cast<const char *>(nl) - p.buffer) + 1;
        }
        const void *last = memrchr(p.buffer + from, '\n', p.len - from);
        p.tailAt = last != nullptr ? (size_t)(static_cast<const char *>(last) - p.buffer) + 1 : from;
        if (last == nullptr && from == p.begin && p.len - p.begin == kBufferSize) {
            // A line as long as the buffer: it is passed over.
            skipping = true;
            return;
        }
        if (scan.load(std::memory_order_relaxed)) {
            // The lines of the first part; the caller checks the rest.
            size_t upTo = from + (p.tailAt - from) * share / kShareAll;
            const void *nl = memchr(p.buffer + upTo, '\n', p.tailAt - upTo);
            upTo = nl != nullptr ? (size_t)(static_cast<const char *>(nl) - p.buffer) + 1 : p.tailAt;
            p.slotCount = bestScan()(p.buffer, from, upTo, p.nulAt, p.slots, kPieceSlots);
            terminateLines(p.buffer, p.slots, p.slotCount);
        }
    }
};

CandidateList::~CandidateList() {
    close();
}

void CandidateList::setNumbersWanted(bool wanted) {
    m_numbers = wanted;
    // Lines checked ahead without the numbers are checked again.
    restoreSlots();
    if (m_ahead != nullptr)
        m_ahead->scan.store(!wanted, std::memory_order_relaxed);
}

int CandidateList::open(const char *path) {
    close();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    m_fd = fd;
    m_pos = m_len = 0;
    m_slotNext = m_slotCount = 0;
    m_eof = false;
    m_readErrno = 0;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (unsigned long long)st.st_size > g_readAheadFrom)
        startReadAhead();
    if (m_ahead == nullptr) {
        m_block = static_cast<char *>(VUD_CALLOC(1, kBlockSize));
        m_slots = static_cast<CandidateSlot *>(VUD_CALLOC(kSlots, sizeof(CandidateSlot)));
        if (m_block == nullptr || m_slots == nullptr) {
            close();
            errno = ENOMEM;
            return -1;
        }
        m_buffer = m_block + (kAlign - (reinterpret_cast<uintptr_t>(m_block) % kAlign));
    }
    return 0;
}

// The thread started on the open list; without memory or a thread the
// list is read without it.  The thread takes no signal: they stay the
// caller's.
void CandidateList::startReadAhead() {
    ReadAhead *a = new (std::nothrow) ReadAhead;
    if (a == nullptr)
        return;
    if (!a->allocate()) {
        delete a;
        return;
    }
    a->fd = m_fd;
    a->scan.store(!m_numbers, std::memory_order_relaxed);
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const int rc = pthread_create(&a->thread, nullptr, &ReadAhead::threadMain, a);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        TRACE(TR_SM, "the candidate list is read without a thread: %s\n", strerror(rc));
        delete a;
        return;
    }
    a->running = true;
    m_ahead = a;
    m_buffer = a->pieces[0].buffer;
    m_slots = a->pieces[0].slots;
}

// The thread asked to stop and joined; the pieces it handed over stay.
void CandidateList::stopReadAhead() {
    ReadAhead &a = *m_ahead;
    if (!a.running)
        return;
    a.stop.store(true);
    ReadAhead::wake(a.threadAsleep, a.lock, a.changed);
    pthread_join(a.thread, nullptr);
    a.running = false;
}

void CandidateList::close() {
    if (m_ahead != nullptr) {
        stopReadAhead();
        delete m_ahead;
        m_ahead = nullptr;
        m_buffer = nullptr;
        m_slots = nullptr;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pos = m_len = 0;
    m_slotNext = m_slotCount = 0;
    m_eof = false;
    m_readErrno = 0;
    if (m_block != nullptr) {
        VUD_FREE(m_block);
        m_block = nullptr;
    }
    m_buffer = nullptr;
    if (m_slots != nullptr) {
        VUD_FREE(m_slots);
        m_slots = nullptr;
    }
}

int CandidateList::stat(struct stat *st) const {
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return fstat(m_fd, st);
}

// The lines checked ahead and not handed out given back their newlines
// and dropped.
void CandidateList::restoreSlots() {
    if (m_slotNext < m_slotCount)
        restoreLines(m_buffer, m_slots + m_slotNext, m_slotCount - m_slotNext);
    m_slotNext = m_slotCount = 0;
}

void CandidateList::readFailed(int err) {
    TRACE(TR_SM, "reading the candidate list failed: errno(%d), reason(%s)\n", err,
          strerror(err));
    m_readErrno = err;
}

// Moves the unread bytes to the front (to end on an aligned offset) and
// reads more behind them (at most CANDIDATE_READ_SIZE); false at the end of
// the file, on a read error or with a full buffer.  Read ahead, the next
// piece is taken instead: it begins with the same unread bytes.
bool CandidateList::fill() {
    restoreSlots();
    if (m_ahead != nullptr)
        return m_len - m_pos != kBufferSize && nextPiece();
    if (m_eof)
        return false;
    const size_t rest = m_len - m_pos;
    const size_t to = (kAlign - rest % kAlign) % kAlign;
    if (m_pos != to) {
        memmove(m_buffer + to, m_buffer + m_pos, rest);
        m_pos = to;
        m_len = to + rest;
    }
    if (rest == kBufferSize)
        return false;
    for (;;) {
        ssize_t n = read(m_fd, m_buffer + m_len, std::min(kBufferSize - rest, CANDIDATE_READ_SIZE));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                readFailed(errno);
            m_eof = true;
            return false;
        }
        m_len += (size_t)n;
        findNul(m_pos);
        return true;
    }
}

// The next piece read ahead, waited for, in place of the one held (whose
// unread bytes, its last line without a newline, the next one begins
// with); false at the end of the list or on a read error, the piece held
// then kept.
bool CandidateList::nextPiece() {
    restoreSlots();
    if (m_eof)
        return false;
    ReadAhead &a = *m_ahead;
    const size_t next = a.taken.load(std::memory_order_relaxed);
    auto ready = [&] { return a.produced.load() > next; };
    if (!ready()) {
        a.callerWaited.store(true, std::memory_order_relaxed);
        ReadAhead::await(a.callerAsleep, a.lock, a.changed, ready);
    }
    const ReadAhead::Piece &p = a.pieces[next % kPieces];
    if (p.end != 0) {
        m_eof = true;
        if (p.end < 0)
            readFailed(p.err);
        return false;
    }
    a.taken.store(next + 1);
    ReadAhead::wake(a.threadAsleep, a.lock, a.changed);
    m_buffer = p.buffer;
    m_slots = p.slots;
    m_pos = p.begin;
    m_len = p.len;
    m_nulAt = p.nulAt;
    m_slotCount = p.slotCount;
    if (m_numbers)
        restoreSlots(); // checked before the numbers were wanted
    return true;
}

// Where the first NUL byte at or after from lies in the buffer (m_len when
// there is none): lines before it need no NUL test of their own.  One scan
// of the buffer instead of one a line.
void CandidateList::findNul(size_t from) {
    const void *nul = memchr(m_buffer + from, '\0', m_len - from);
    m_nulAt = nul != nullptr ? (size_t)(static_cast<const char *>(nul) - m_buffer) : m_len;
}

CandidateList::Result CandidateList::nextLine(CandidateLine &out) {
    if (m_fd < 0)
        return END;
    for (;;) {
        if (m_slotNext < m_slotCount) {
            const CandidateSlot &slot = m_slots[m_slotNext++];
            char *start = m_buffer + slot.start;
            m_pos = (size_t)slot.start + slot.length + 1;
            // The line's newline ends its path in place.
            start[slot.length] = '\0';
            if (slot.pathAt < CandidateSlot::PARSE) {
                out.path = start + slot.pathAt;
                out.pathLength = slot.length - slot.pathAt;
                return CANDIDATE;
            }
            if (slot.pathAt == CandidateSlot::PARSE &&
                parseLine<true>(start, slot.length, false, out))
                return CANDIDATE;
            TRACE(TR_SM, "GetNewCandidate(): an invalid line found: %.*s\n",
                  (int)std::min<size_t>(slot.length, 1024), start);
            TRACE(TR_SM, "GetNewCandidate(): skipping the rest of the invalid line!\n");
            return INVALID;
        }
        if (!m_numbers) {
            // The lines ahead checked in a batch; a line that may hold a
            // NUL byte and the end of the buffer are met below.
            m_slotNext = 0;
            m_slotCount = bestScan()(m_buffer, m_pos, m_len, m_nulAt, m_slots, kSlots);
            terminateLines(m_buffer, m_slots, m_slotCount);
            if (m_slotCount > 0)
                continue;
        }
        char *start = m_buffer + m_pos;
        char *nl = static_cast<char *>(memchr(start, '\n', m_len - m_pos));
        if (nl != nullptr) {
            size_t length = (size_t)(nl - start);
            const bool mayHoldNul = m_nulAt < (size_t)(nl - m_buffer);
            m_pos += length + 1;
            // The line's newline ends its path in place.
            *nl = '\0';
            if (mayHoldNul)
                findNul(m_pos);
            int common = m_numbers ? -1 : checkCommonLine(start, length, mayHoldNul, out);
            if (common == 1 || (common < 0 && parseLine<true>(start, length, mayHoldNul, out)))
                return CANDIDATE;
            TRACE(TR_SM, "GetNewCandidate(): an invalid line found: %.*s\n", (int)std::min<size_t>(length, 1024), start);
            TRACE(TR_SM, "GetNewCandidate(): skipping the rest of the invalid line!\n");
            return INVALID;
        }
        if (fill())
            continue;
        if (m_len - m_pos == 0)
            return END;
        if (m_len - m_pos == kBufferSize) {
            // A line longer than the buffer: passed over up to its newline.
            TRACE(TR_SM, "GetNewCandidate(): skipping the rest of the invalid line!\n");
            for (;;) {
                if (m_ahead == nullptr) {
                    m_pos = m_len = 0;
                    if (!fill())
                        return END;
                } else if (!nextPiece()) {
                    m_pos = m_len;
                    return END;
                }
                char *p = static_cast<char *>(memchr(m_buffer + m_pos, '\n', m_len - m_pos));
                if (p != nullptr) {
                    m_pos = (size_t)(p - m_buffer) + 1;
                    return INVALID;
                }
            }
        }
        // The last line has no newline: it is not taken, and the list ends.
        TRACE(TR_SM, "GetNewCandidate(): an invalid line found: %.*s\n",
              (int)std::min<size_t>(m_len - m_pos, 1024), start);
        m_pos = m_len;
        return END;
    }
}

int CandidateList::copyRest(int fd, unsigned *writeErrors) {
    auto put = [&](const char *data, size_t length) {
        while (length > 0) {
            ssize_t n = write(fd, data, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ++*writeErrors;
                return;
            }
            data += n;
            length -= (size_t)n;
        }
    };
    if (m_fd < 0)
        return 0;
    if (m_ahead != nullptr)
        stopReadAhead();
    restoreSlots();
    if (m_len > m_pos)
        put(m_buffer + m_pos, m_len - m_pos);
    m_pos = m_len = 0;
    if (m_ahead != nullptr) {
        // The pieces read ahead, each without the line it carries from the
        // one before (written with that one).
        ReadAhead &a = *m_ahead;
        for (size_t i = a.taken.load(); i < a.produced.load() && !m_eof; i++) {
            const ReadAhead::Piece &p = a.pieces[i % kPieces];
            if (p.end != 0) {
                m_eof = true;
                if (p.end < 0)
                    readFailed(p.err);
                break;
            }
            restoreLines(p.buffer, p.slots, p.slotCount);
            put(p.buffer + p.begin + p.carried, p.len - p.begin - p.carried);
        }
        m_buffer = a.pieces[0].buffer;
        m_slots = a.pieces[0].slots;
    }
    if (!m_eof) {
        for (;;) {
            ssize_t n = read(m_fd, m_buffer, kBufferSize);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                readFailed(errno);
                break;
            }
            if (n == 0)
                break;
            put(m_buffer, (size_t)n);
        }
        m_eof = true;
    }
    if (m_readErrno != 0) {
        errno = m_readErrno;
        return -1;
    }
    return 0;
}

int candidateListRewrite(CandidateList &list, const char *fsName) {
    std::string id(fsName != nullptr ? fsName : "");
    std::replace(id.begin(), id.end(), '/', '.');
    std::string dir = candidatesPoolDir();
    std::string pool = dir + "/APool" + id;
    std::string temp = dir + "/Update" + id + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST || err == EINVAL)
            nlfprintf(stderr, 9093, hsmWhoAmI(nullptr), pool.c_str());
        else
            nlfprintf(stderr, 9918, temp.c_str());
        errno = err;
        return -1;
    }
    temp = name.data();
    // The names and sizes of files of any directory: root's alone.
    fchmod(fd, 0600);
    unsigned writeErrors = 0;
    int rc = list.copyRest(fd, &writeErrors);
    if (writeErrors != 0)
        TRACE(TR_SM, "Error updating the candidates list file %s.\n", temp.c_str());
    list.close();
    if (rc != 0) {
        // The rest could not be read: the pool file stays as it was.
        ::close(fd);
        unlink(temp.c_str());
        return -1;
    }
    fsync(fd);
    ::close(fd);
    if (rename(temp.c_str(), pool.c_str()) != 0) {
        TRACE(TR_SM, "Cannot rename temp candidates list %s, errno %d\n", temp.c_str(), errno);
        unlink(pool.c_str());
        if (link(temp.c_str(), pool.c_str()) == 0)
            unlink(temp.c_str());
    }
    return 0;
}

bool candidatePathAcceptable(const char *fullPath, dev_t fsDev) {
    const char *p = fullPath;
    while (*p != '\0') {
        const char *slash = strchr(p, '/');
        size_t n = slash != nullptr ? (size_t)(slash - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            TRACE(TR_SM, "candidate '%s' refused: it names a parent directory\n", fullPath);
            return false;
        }
        if (slash == nullptr)
            break;
        p = slash + 1;
    }
    int fd = ::open(fullPath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        TRACE(TR_SM, "candidate '%s' refused: errno %d\n", fullPath, errno);
        return false;
    }
    struct stat st{};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == fsDev;
    ::close(fd);
    if (!ok)
        TRACE(TR_SM, "candidate '%s' refused: not a regular file of the file system\n", fullPath);
    return ok;
}
