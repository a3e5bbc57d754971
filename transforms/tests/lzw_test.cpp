#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "transforms/lzw.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

Bytes randomBytes(size_t n, unsigned seed) {
    Bytes v(n);
    std::mt19937 gen(seed);
    for (auto &b : v)
        b = static_cast<unsigned char>(gen());
    return v;
}

// Words drawn from a small vocabulary: compresses well, fills the table
// slowly, so widths and clears come at varied points.
Bytes wordy(size_t n, unsigned seed) {
    static const char *words[] = {"space ", "managed ", "file ", "stub ", "recall ",
                                  "migrate ", "server ", "\n", "0123456789", "zz"};
    std::mt19937 gen(seed);
    Bytes v;
    while (v.size() < n) {
        const char *w = words[gen() % 10];
        v.insert(v.end(), w, w + strlen(w));
    }
    v.resize(n);
    return v;
}

struct Result {
    int rc = 0; // the first rc other than 0 and 121, else 0
    Bytes data;
};

// A whole stream through one data call (compressor or expander): input in
// pieces of inChunk bytes, output buffers of outChunk bytes, every answer
// checked against the buffer contract.
template <typename DataCall>
Result drive(const Bytes &in, size_t inChunk, size_t outChunk, DataCall call) {
    Result r;
    Bytes out(outChunk);
    size_t pos = 0;
    for (size_t calls = 0; calls < 40 * (in.size() + 100) + 4 * (1u << 20); ++calls) {
        size_t n = std::min(inChunk, in.size() - pos);
        unsigned char *ip = n ? const_cast<unsigned char *>(in.data()) + pos : nullptr;
        unsigned act = 12345;
        int status = 0;
        int rc = call(ip, static_cast<unsigned>(n), out.data(), static_cast<unsigned>(outChunk),
                      &act, &status);
        if (rc == 121) {
            EXPECT_EQ(CM_FINISHED, status);
            EXPECT_EQ(0u, act);
            return r;
        }
        if (rc != 0) {
            r.rc = rc;
            return r;
        }
        if (status == CM_OUTPUT_FULL) {
            EXPECT_LE(act, outChunk);
            r.data.insert(r.data.end(), out.begin(), out.begin() + act);
        } else {
            EXPECT_EQ(CM_NEED_INPUT, status);
            if (n == 0) {
                ADD_FAILURE() << "need input after the end of the input";
                return r;
            }
            pos += n;
        }
    }
    ADD_FAILURE() << "the stream never finished";
    return r;
}

Result compressAll(const Bytes &in, size_t inChunk, size_t outChunk, unsigned short maxBits = 12,
                   cmCompress_t *reuse = nullptr) {
    cmCompress_t *c = reuse ? reuse : cmNewCompression();
    EXPECT_EQ(0, c->cmInitCompress(c, maxBits));
    Result r = drive(in, inChunk, outChunk, [c](auto... args) { return c->cmCompressData(c, args...); });
    if (!reuse)
        cmDeleteCompression(c);
    return r;
}

Result expandAll(const Bytes &in, size_t inChunk, size_t outChunk, unsigned short maxBits = 12,
                 cmExpand_t *reuse = nullptr) {
    cmExpand_t *e = reuse ? reuse : cmNewExpansion();
    EXPECT_EQ(0, e->cmInitExpand(e, maxBits));
    Result r = drive(in, inChunk, outChunk, [e](auto... args) { return e->cmExpandData(e, args...); });
    if (!reuse)
        cmDeleteExpansion(e);
    return r;
}

std::string hex(const Bytes &b) {
    std::string s;
    char t[4];
    for (unsigned char x : b) {
        snprintf(t, sizeof t, "%02X ", x);
        s += t;
    }
    return s;
}

// The code of width bits at bit offset bit of data, least significant bit first.
unsigned codeAt(const Bytes &data, size_t byteOffset, unsigned bit, unsigned width) {
    unsigned v = 0;
    for (unsigned i = 0; i < width; ++i) {
        unsigned at = bit + i;
        v |= ((data[byteOffset + at / 8] >> (at % 8)) & 1u) << i;
    }
    return v;
}

// The stream layout at 12 bits: 32 groups of 9 bytes, 64 of 10, 128 of 11 and
// 256 of 12 before the group that holds the clear code.
constexpr size_t kClearGroupOffset = 3 + 32 * 9 + 64 * 10 + 128 * 11 + 256 * 12;

TEST(Lzw, KnownStreams) {
    struct Case {
        const char *name;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"one byte", text("a"), {0xF1, 0xD9, 0xCC, 0x61, 0x00}},
        {"abc", text("abc"), {0xF1, 0xD9, 0xCC, 0x61, 0xC4, 0x8C, 0x01}},
        {"aaaa", text("aaaa"), {0xF1, 0xD9, 0xCC, 0x61, 0x02, 0x86, 0x01}},
    };
    for (const auto &c : cases) {
        for (size_t outChunk : {size_t(1), size_t(12), size_t(4096)}) {
            Result r = compressAll(c.in, 1, outChunk);
            EXPECT_EQ(0, r.rc) << c.name;
            EXPECT_EQ(hex(c.out), hex(r.data)) << c.name << ", output buffers of " << outChunk;
        }
        Result back = expandAll(c.out, 1, 1);
        EXPECT_EQ(0, back.rc) << c.name;
        EXPECT_EQ(c.in, back.data) << c.name;
    }
}

// FNV-1a of a stream, to pin long ones.
uint64_t fnv(const Bytes &b) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char x : b)
        h = (h ^ x) * 1099511628211ull;
    return h;
}

// Long streams at every width, with many clears, keep the codes they have
// always had: the same length and digest, and they expand back.
TEST(Lzw, LongStreamsKeepTheirCodes) {
    Bytes mixed = wordy(1500000, 11);
    Bytes rnd = randomBytes(300000, 12);
    mixed.insert(mixed.end(), rnd.begin(), rnd.end());
    Bytes binary(800000);
    std::mt19937 gen(13);
    for (auto &b : binary)
        b = gen() % 3 == 0 ? 0x00 : 0xFF;
    struct Case {
        const Bytes *in;
        unsigned short bits;
        size_t size;
        uint64_t digest;
    } cases[] = {
        {&mixed, 12, 673233, 6436395629535385147ull},
        {&mixed, 11, 696501, 5721903062919352683ull},
        {&mixed, 10, 734739, 13344494274102688727ull},
        {&mixed, 9, 990568, 1637636361543876852ull},
        {&binary, 12, 113525, 9520204310252274437ull},
        {&binary, 9, 160441, 16273087635012387349ull},
    };
    for (const Case &c : cases) {
        Result z = compressAll(*c.in, 65536, 65536, c.bits);
        ASSERT_EQ(0, z.rc);
        EXPECT_EQ(c.size, z.data.size()) << c.bits << " bits";
        EXPECT_EQ(c.digest, fnv(z.data)) << c.bits << " bits, " << z.data.size() << " bytes";
        Result back = expandAll(z.data, 65536, 65536);
        ASSERT_EQ(0, back.rc);
        EXPECT_TRUE(back.data == *c.in) << c.bits << " bits";
    }
}

// The codes do not depend on how input and output are cut into buffers:
// text, runs, random bytes and a zero run, with clears and width changes at
// varied points against buffer ends, give the stream they have always had
// through every pair of buffer sizes.
TEST(Lzw, BuffersOfAnySizeGiveTheSameCodes) {
    Bytes in = wordy(400000, 31);
    Bytes rnd = randomBytes(70000, 32);
    in.insert(in.end(), rnd.begin(), rnd.end());
    in.insert(in.end(), 150000, 0);
    Bytes more = wordy(90001, 33);
    in.insert(in.end(), more.begin(), more.end());
    const size_t kSize = 183173;
    const uint64_t kDigest = 1167217668793049264ull;
    struct Buffers {
        size_t in, out;
    } cases[] = {{65536, 65536}, {1, 1},     {7, 12},     {4099, 13},
                 {65536, 11},    {3, 65536}, {1000, 4096}};
    for (const Buffers &b : cases) {
        Result z = compressAll(in, b.in, b.out);
        ASSERT_EQ(0, z.rc);
        EXPECT_EQ(kSize, z.data.size()) << "input " << b.in << ", output " << b.out;
        EXPECT_EQ(kDigest, fnv(z.data)) << "input " << b.in << ", output " << b.out;
    }
}

TEST(Lzw, EmptyInputEndsAtOnceWithoutHeader) {
    cmCompress_t *c = cmNewCompression();
    ASSERT_EQ(0, cmInitCompress(c, 12));
    unsigned char out[16];
    unsigned act = 99;
    int status = 0;
    EXPECT_EQ(121, cmCompressData(c, nullptr, 0, out, sizeof out, &act, &status));
    EXPECT_EQ(CM_FINISHED, status);
    EXPECT_EQ(0u, act);
    EXPECT_EQ(121, cmCompressData(c, nullptr, 0, out, sizeof out, &act, &status));
    cmDeleteCompression(c);

    // And the expander takes the empty stream as empty data.
    Result r = expandAll({}, 1, 1);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(r.data.empty());
}

// Round trips over data of every kind and buffer sizes down to one byte on
// both sides, in both directions.
TEST(Lzw, RoundTripsThroughAnyBufferSizes) {
    struct Data {
        const char *name;
        Bytes bytes;
    } data[] = {
        {"random 200 KiB", randomBytes(200 << 10, 7)},
        {"words 300 KiB", wordy(300 << 10, 3)},
        {"zeros 1 MiB", Bytes(1 << 20, 0)},
        {"two bytes", text("ab")},
        {"all byte values", [] {
             Bytes b;
             for (int r = 0; r < 40; ++r)
                 for (int i = 0; i < 256; ++i)
                     b.push_back(static_cast<unsigned char>(r % 2 ? 255 - i : i));
             return b;
         }()},
    };
    struct Sizes {
        size_t cin, cout, ein, eout;
    } sizes[] = {{1, 1, 1, 1}, {7, 13, 5, 3}, {4096, 12, 12, 4096}, {1 << 16, 1 << 16, 1 << 16, 1 << 16}};
    for (const auto &d : data) {
        Bytes reference;
        for (const auto &s : sizes) {
            Result z = compressAll(d.bytes, s.cin, s.cout);
            ASSERT_EQ(0, z.rc) << d.name;
            // The stream does not depend on how it was cut into buffers.
            if (reference.empty())
                reference = z.data;
            else
                EXPECT_EQ(reference, z.data) << d.name << ", in " << s.cin << " out " << s.cout;
            Result x = expandAll(z.data, s.ein, s.eout);
            ASSERT_EQ(0, x.rc) << d.name;
            EXPECT_TRUE(d.bytes == x.data) << d.name << ": " << x.data.size() << " of "
                                           << d.bytes.size() << " bytes came back";
        }
    }
}

TEST(Lzw, RandomLengthsAndWidths) {
    std::mt19937 gen(11);
    for (int round = 0; round < 60; ++round) {
        size_t n = gen() % 20000;
        Bytes in = round % 2 ? randomBytes(n, round) : wordy(n, round);
        unsigned short bits = static_cast<unsigned short>(9 + gen() % 4);
        Result z = compressAll(in, 1 + gen() % 300, 12 + gen() % 200, bits);
        ASSERT_EQ(0, z.rc);
        if (n > 0) {
            EXPECT_EQ(0xC0 | bits, z.data[2]);
        }
        Result x = expandAll(z.data, 1 + gen() % 300, 1 + gen() % 300, 16);
        ASSERT_EQ(0, x.rc) << "round " << round << ", " << n << " bytes at " << bits << " bits";
        EXPECT_TRUE(in == x.data) << "round " << round;
    }
}

TEST(Lzw, TableFullClearsAtAGroupBoundary) {
    Bytes in = randomBytes(64 << 10, 5);
    Result z = compressAll(in, 1000, 512);
    ASSERT_EQ(0, z.rc);
    ASSERT_GT(z.data.size(), kClearGroupOffset + 24);
    // The last code before the clear completes the 256th 12-bit group.
    EXPECT_NE(256u, codeAt(z.data, kClearGroupOffset - 12, 84, 12));
    EXPECT_EQ(256u, codeAt(z.data, kClearGroupOffset, 0, 12)) << "clear code";
    // The rest of its group is filler; the next group holds 9-bit codes
    // again, the first a single byte and each at most the next free entry.
    size_t next = kClearGroupOffset + 12;
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_LE(codeAt(z.data, next, 9 * i, 9), i == 0 ? 255u : 256u + i) << "code " << i;
    Result x = expandAll(z.data, 333, 777);
    EXPECT_EQ(0, x.rc);
    EXPECT_TRUE(in == x.data);
}

TEST(Lzw, HeaderSplitOverCalls) {
    Result z = compressAll(text("header split"), 100, 100);
    cmExpand_t *e = cmNewExpansion();
    ASSERT_EQ(0, cmInitExpand(e, 12));
    unsigned char out[64];
    unsigned act = 0;
    int status = 0;
    EXPECT_EQ(0, cmExpandData(e, z.data.data(), 1, out, sizeof out, &act, &status));
    EXPECT_EQ(CM_NEED_INPUT, status);
    EXPECT_EQ(0, cmExpandData(e, z.data.data() + 1, 2, out, sizeof out, &act, &status));
    EXPECT_EQ(CM_NEED_INPUT, status) << "a buffer that ends with the header asks for more";
    EXPECT_EQ(0, cmExpandData(e, z.data.data() + 3, static_cast<unsigned>(z.data.size() - 3), out,
                              sizeof out, &act, &status));
    EXPECT_EQ(CM_NEED_INPUT, status);
    EXPECT_EQ(0, cmExpandData(e, nullptr, 0, out, sizeof out, &act, &status));
    EXPECT_EQ(CM_OUTPUT_FULL, status);
    EXPECT_EQ("header split", std::string(reinterpret_cast<char *>(out), act));
    EXPECT_EQ(121, cmExpandData(e, nullptr, 0, out, sizeof out, &act, &status));
    EXPECT_EQ(CM_FINISHED, status);
    cmDeleteExpansion(e);
}

TEST(Lzw, HeaderChecks) {
    Bytes abc = compressAll(text("abc"), 3, 64).data;
    struct Case {
        const char *name;
        unsigned char b0, b1, flag;
        unsigned short initBits;
        int rc;
    } cases[] = {
        {"foreign magic", 0x1F, 0x9D, 0xCC, 12, CM_RC_NOT_LZW},
        {"second byte", 0xF1, 0xD8, 0xCC, 12, CM_RC_NOT_LZW},
        {"13 bits to a 12-bit expander", 0xF1, 0xD9, 0xCD, 12, CM_RC_TOO_WIDE},
        {"13 bits to a 16-bit expander", 0xF1, 0xD9, 0xCD, 16, 0},
        {"16 bits, clamped from 20", 0xF1, 0xD9, 0xD0, 20, 0},
        {"17 bits", 0xF1, 0xD9, 0xD1, 16, CM_RC_TOO_WIDE},
        {"bits 5 and 7 are ignored", 0xF1, 0xD9, 0x6C, 12, 0},
        {"fewer than 9 bits", 0xF1, 0xD9, 0xC8, 12, CM_RC_NOT_LZW},
    };
    for (const auto &c : cases) {
        Bytes s = abc;
        s[0] = c.b0;
        s[1] = c.b1;
        s[2] = c.flag;
        Result r = expandAll(s, 64, 64, c.initBits);
        EXPECT_EQ(c.rc, r.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(text("abc"), r.data) << c.name;
        }
    }
    // A header cut short is no stream of this format either.
    EXPECT_EQ(CM_RC_NOT_LZW, expandAll({0xF1, 0xD9}, 1, 1).rc);
}

// Corrupt code streams are refused; nothing is handed back as if it were the
// data, and the refusal stays.
TEST(Lzw, CorruptStreamsAreRefused) {
    // "abc" with its second code (98) replaced by 300, beyond the next free
    // table entry 257.
    Bytes outOfSequence = {0xF1, 0xD9, 0xCC, 0x61, 0x58, 0x8E, 0x01};
    ASSERT_EQ(300u, codeAt(outOfSequence, 3, 9, 9));
    // A first code that is no single byte.
    Bytes badFirst = {0xF1, 0xD9, 0xCC, 0x01, 0x01};
    ASSERT_EQ(257u, codeAt(badFirst, 3, 0, 9));
    for (const Bytes *s : {&outOfSequence, &badFirst}) {
        for (size_t chunk : {size_t(1), size_t(64)}) {
            Result r = expandAll(*s, chunk, chunk);
            EXPECT_EQ(CM_RC_CORRUPT, r.rc) << hex(*s);
        }
    }

    cmExpand_t *e = cmNewExpansion();
    ASSERT_EQ(0, cmInitExpand(e, 12));
    unsigned char out[64];
    unsigned act = 0;
    int status = 0;
    // The group is read whole, so the code is seen once the input ends.
    EXPECT_EQ(0, cmExpandData(e, outOfSequence.data(), static_cast<unsigned>(outOfSequence.size()),
                              out, sizeof out, &act, &status));
    EXPECT_EQ(CM_NEED_INPUT, status);
    EXPECT_EQ(CM_RC_CORRUPT, cmExpandData(e, nullptr, 0, out, sizeof out, &act, &status));
    EXPECT_EQ(0u, act);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(CM_RC_CORRUPT, cmExpandData(e, nullptr, 0, out, sizeof out, &act, &status))
            << "a refused stream never turns into a finished one";
    // A new init makes the object usable again.
    ASSERT_EQ(0, cmInitExpand(e, 12));
    Bytes good = {0xF1, 0xD9, 0xCC, 0x61, 0xC4, 0x8C, 0x01};
    EXPECT_EQ(text("abc"), expandAll(good, 7, 7, 12, e).data);
    cmDeleteExpansion(e);
}

// Damaged copies of a real stream never overrun the expander; each ends in a
// refusal or in some output, never in a hang.
TEST(Lzw, DamagedStreamsStayInBounds) {
    Bytes in = wordy(60000, 9);
    Bytes z = compressAll(in, 4096, 4096).data;
    std::mt19937 gen(17);
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes s = z;
        for (int k = 0; k < 1 + round % 4; ++k)
            s[3 + gen() % (s.size() - 3)] ^= static_cast<unsigned char>(1 + gen() % 255);
        Result r = expandAll(s, 1 + gen() % 500, 1 + gen() % 500);
        EXPECT_TRUE(r.rc == 0 || r.rc == CM_RC_CORRUPT) << r.rc;
        refused += r.rc == CM_RC_CORRUPT;
    }
    EXPECT_GT(refused, 0);
}

// Version 1 streams: the group of the clear code was written short, so the
// bytes read with it beyond the code may belong to the following groups.
TEST(Lzw, VersionOneClearGroup) {
    // Data whose stream holds exactly one clear, some way before its end.
    Bytes in, v2;
    for (size_t n = 4000; v2.size() < kClearGroupOffset + 400; n += 250) {
        in = randomBytes(n, 21);
        v2 = compressAll(in, 4096, 4096).data;
    }
    ASSERT_LT(v2.size(), 2 * kClearGroupOffset - 100);
    ASSERT_EQ(256u, codeAt(v2, kClearGroupOffset, 0, 12));

    // Filler of the clear group equal to the saved (256th) group: no replay.
    Bytes stale = v2;
    stale[2] = 0x8C;
    for (size_t i = 2; i < 12; ++i)
        stale[kClearGroupOffset + i] = stale[kClearGroupOffset - 12 + i];
    Result r = expandAll(stale, 100, 100);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(in == r.data) << "stale bytes were replayed";

    // The clear group cut to the two bytes that hold the clear code: what
    // follows is read with it and replayed.
    Bytes cut = v2;
    cut[2] = 0x8C;
    cut.erase(cut.begin() + kClearGroupOffset + 2, cut.begin() + kClearGroupOffset + 12);
    r = expandAll(cut, 100, 100);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(in == r.data) << "the bytes after a short clear group were lost";

    // The same cut stream read as version 2 comes out wrong or refused.
    cut[2] = 0xCC;
    r = expandAll(cut, 100, 100);
    EXPECT_FALSE(r.rc == 0 && r.data == in);
}

// Where our compressor puts the clear groups of a stream of random data: a
// table takes 32 groups of 9 bytes, 64 of 10 and so on up to the widest
// width, then the clear code opens a group of its own (of 10 bytes in a
// 9-bit stream, whose width grows once more before the clear).
struct ClearLayout {
    size_t table;    // bytes of the groups of one table
    size_t clearLen; // bytes of the clear group
};

ClearLayout clearLayout(unsigned maxBits) {
    ClearLayout l{0, maxBits == 9 ? 10u : maxBits};
    for (unsigned w = 9; w <= maxBits; ++w)
        l.table += (size_t(1) << (w - 4)) * w;
    return l;
}

// A stream of our compressor as a version 1 compressor wrote it: the
// version flag cleared and each clear group cut to the two bytes of the
// clear code.  Counts the clears in *clears.
Bytes asVersionOne(const Bytes &v2, unsigned maxBits, size_t *clears) {
    ClearLayout l = clearLayout(maxBits);
    Bytes v1(v2.begin(), v2.begin() + 3);
    v1[2] = static_cast<unsigned char>(0x80 | maxBits);
    size_t at = 3;
    *clears = 0;
    while (at + l.table + l.clearLen < v2.size()) {
        size_t clear = at + l.table;
        EXPECT_EQ(256u, codeAt(v2, clear, 0, maxBits == 9 ? 10 : maxBits)) << "clear " << *clears;
        v1.insert(v1.end(), v2.begin() + static_cast<long>(at), v2.begin() + static_cast<long>(clear + 2));
        at = clear + l.clearLen;
        ++*clears;
    }
    v1.insert(v1.end(), v2.begin() + static_cast<long>(at), v2.end());
    return v1;
}

// Version 1 streams of every width with one clear after another, and ones
// that end a few bytes after a clear: the bytes read with a short clear group
// are replayed, nothing that was not in the stream is.
TEST(Lzw, VersionOneStreamsWithManyClears) {
    struct Sizes {
        size_t in, out;
    } sizes[] = {{1, 1}, {7, 33}, {100, 100}, {4096, 4096}};
    for (unsigned bits = 9; bits <= 12; ++bits) {
        ClearLayout l = clearLayout(bits);
        Bytes in = randomBytes(12 * l.table, bits);
        Bytes v2 = compressAll(in, 4096, 4096, static_cast<unsigned short>(bits)).data;
        size_t clears = 0;
        Bytes v1 = asVersionOne(v2, bits, &clears);
        ASSERT_GE(clears, 8u) << bits << " bits";
        for (const auto &s : sizes) {
            Result r = expandAll(v1, s.in, s.out);
            EXPECT_EQ(0, r.rc) << bits << " bits";
            EXPECT_TRUE(in == r.data) << bits << " bits, " << clears << " clears, in " << s.in
                                      << " out " << s.out << ": " << r.data.size() << " of "
                                      << in.size() << " bytes";
        }

        // The shortest data whose stream holds a clear: one code follows it.
        size_t clearEnd = 3 + l.table + l.clearLen;
        size_t lo = 1, hi = in.size();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            Bytes part(in.begin(), in.begin() + static_cast<long>(mid));
            if (compressAll(part, 4096, 4096, static_cast<unsigned short>(bits)).data.size() > clearEnd)
                hi = mid;
            else
                lo = mid + 1;
        }
        for (size_t n = lo; n < lo + 12; ++n) {
            Bytes part(in.begin(), in.begin() + static_cast<long>(n));
            Bytes z = compressAll(part, 4096, 4096, static_cast<unsigned short>(bits)).data;
            Bytes cut = asVersionOne(z, bits, &clears);
            ASSERT_EQ(1u, clears) << bits << " bits, " << n << " bytes";
            for (const auto &s : sizes) {
                Result r = expandAll(cut, s.in, s.out);
                EXPECT_EQ(0, r.rc);
                EXPECT_TRUE(part == r.data)
                    << bits << " bits, the stream ends " << z.size() - clearEnd
                    << " bytes after the clear group: " << r.data.size() << " of " << n << " bytes";
            }
        }
    }
}

// A clear code where no version 1 compressor writes one (here the second
// code of the stream, in a group cut short by the end of the input) has a
// whole group: nothing is replayed, and the stream reads as the same bytes
// in version 2 do.  Replayed bytes holding such a clear code used to be
// replayed again without end.
TEST(Lzw, VersionOneClearCodeOutsideAFullTable) {
    const Bytes v1 = {0xF1, 0xD9, 0x29, 0x41, 0x00, 0x12, 0x00, 0x0A, 0x00, 0x00, 0x30};
    ASSERT_EQ(256u, codeAt(v1, 3, 9, 9));
    Bytes v2 = v1;
    v2[2] = 0x69;
    for (size_t inChunk : {size_t(1), size_t(3), size_t(64)}) {
        for (size_t outChunk : {size_t(1), size_t(33), size_t(4096)}) {
            Result one = expandAll(v1, inChunk, outChunk);
            Result two = expandAll(v2, inChunk, outChunk);
            EXPECT_TRUE(one.rc == 0 || one.rc == CM_RC_CORRUPT) << one.rc;
            EXPECT_EQ(two.rc, one.rc) << "in " << inChunk << " out " << outChunk;
            EXPECT_EQ(hex(two.data), hex(one.data)) << "in " << inChunk << " out " << outChunk;
        }
    }
}

// Objects keep their tables between streams; an init for a wider stream than
// the tables were made for makes them anew.
TEST(Lzw, ReinitWithWiderTables) {
    Bytes in = randomBytes(30000, 4);
    cmCompress_t *c = cmNewCompression();
    cmExpand_t *e = cmNewExpansion();
    Bytes z9 = compressAll(in, 999, 999, 9, c).data;
    EXPECT_EQ(0xC9, z9[2]);
    EXPECT_TRUE(in == expandAll(z9, 999, 999, 9, e).data);
    Bytes z12 = compressAll(in, 999, 999, 12, c).data;
    EXPECT_EQ(0xCC, z12[2]);
    Result x = expandAll(z12, 999, 999, 12, e);
    EXPECT_EQ(0, x.rc);
    EXPECT_TRUE(in == x.data);
    // The same object again for a small stream after the wide one.
    EXPECT_TRUE(in == expandAll(z9, 999, 999, 9, e).data);
    cmDeleteCompression(c);
    cmDeleteExpansion(e);
    cmDeleteExpansion(nullptr);
    cmDeleteCompression(nullptr);
}

TEST(Lzw, StateAndArgumentChecks) {
    unsigned act = 0;
    int status = 0;
    unsigned char out[16];
    unsigned char in[1] = {'x'};
    cmCompress_t *c = cmNewCompression();
    EXPECT_EQ(CM_RC_INVALID_STATE, cmCompressData(c, in, 1, out, sizeof out, &act, &status))
        << "used before init";
    EXPECT_EQ(109, cmCompressData(c, in, 1, out, sizeof out, nullptr, &status));
    cmDeleteCompression(c);
    cmExpand_t *e = cmNewExpansion();
    EXPECT_EQ(CM_RC_INVALID_STATE, cmExpandData(e, in, 1, out, sizeof out, &act, &status));
    EXPECT_EQ(109, cmExpandData(e, in, 1, out, sizeof out, &act, nullptr));
    cmDeleteExpansion(e);
}

// The standard LZW tool reads our code stream behind its own header: an
// independent check of widths, groups, clears and the last group.
TEST(Lzw, StandardToolReadsOurCodes) {
    if (access("/usr/bin/compress", X_OK) != 0)
        GTEST_SKIP() << "the ncompress package is not installed";
    Bytes in = wordy(500000, 2);
    Bytes rnd = randomBytes(100000, 3);
    in.insert(in.end(), rnd.begin(), rnd.end());
    Bytes z = compressAll(in, 65536, 65536).data;
    z[0] = 0x1F;
    z[1] = 0x9D;
    z[2] = 0x8C;
    char dir[] = "/tmp/lzwtestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string zpath = std::string(dir) + "/data.Z", outPath = std::string(dir) + "/data";
    {
        std::ofstream f(zpath, std::ios::binary);
        f.write(reinterpret_cast<const char *>(z.data()), static_cast<std::streamsize>(z.size()));
    }
    std::string cmd = "/usr/bin/compress -d -c " + zpath + " > " + outPath;
    int rc = system(cmd.c_str());
    EXPECT_EQ(0, WEXITSTATUS(rc));
    std::ifstream f(outPath, std::ios::binary);
    Bytes back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(in.size(), back.size());
    EXPECT_TRUE(in == back);
    unlink(zpath.c_str());
    unlink(outPath.c_str());
    rmdir(dir);
}

// The standard LZW tool's streams behind our header, read as version 2 and
// as version 1: the tool clears where its compression ratio falls, with the
// clear group whole, so a version 1 reader must not replay there either.
TEST(Lzw, StandardToolStreamsExpandAsEitherVersion) {
    if (access("/usr/bin/compress", X_OK) != 0)
        GTEST_SKIP() << "the ncompress package is not installed";
    Bytes mixed = wordy(300000, 5);
    for (int i = 0; i < 4; ++i) {
        Bytes rnd = randomBytes(30000, 40 + i);
        mixed.insert(mixed.end(), rnd.begin(), rnd.end());
        Bytes w = wordy(60000, 50 + i);
        mixed.insert(mixed.end(), w.begin(), w.end());
    }
    struct Data {
        const char *name;
        Bytes bytes;
    } data[] = {{"words and random runs", mixed},
                {"random 150 KiB", randomBytes(150 << 10, 6)},
                {"short text", text("a short text, a short text")}};
    char dir[] = "/tmp/lzwtestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string inPath = std::string(dir) + "/data", zpath = std::string(dir) + "/data.Z";
    for (const auto &d : data) {
        {
            std::ofstream f(inPath, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char *>(d.bytes.data()),
                    static_cast<std::streamsize>(d.bytes.size()));
        }
        // At 9 bits the tool keeps 9-bit codes where our format widens them
        // once more before the clear: no stream of this format.
        for (unsigned bits = 10; bits <= 12; ++bits) {
            std::string cmd = "/usr/bin/compress -b " + std::to_string(bits) + " -c " + inPath +
                              " > " + zpath;
            ASSERT_EQ(0, WEXITSTATUS(system(cmd.c_str())));
            std::ifstream f(zpath, std::ios::binary);
            Bytes z((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            ASSERT_GT(z.size(), 3u);
            ASSERT_EQ(0x80 | bits, z[2]);
            z[0] = 0xF1;
            z[1] = 0xD9;
            for (unsigned char version : {0xC0, 0x80}) {
                z[2] = static_cast<unsigned char>(version | bits);
                Result r = expandAll(z, 777, 333);
                EXPECT_EQ(0, r.rc);
                EXPECT_TRUE(d.bytes == r.data)
                    << d.name << " at " << bits << " bits, flag " << int(z[2]) << ": "
                    << r.data.size() << " of " << d.bytes.size() << " bytes";
            }
        }
    }
    unlink(inPath.c_str());
    unlink(zpath.c_str());
    rmdir(dir);
}

} // namespace
