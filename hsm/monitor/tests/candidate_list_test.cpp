// The candidate list: lines as the scout writes them, the lines the engine
// passes over, the unread rest handed back to the pool (compared with
// tail -n +K of the same file), and the checks on a candidate's path.
#include "hsm/monitor/candidate_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/candidate_pool.h"
#include "testing/child_run.h"
#include "testing/isolated_rerun.h"

namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The ways a list is read: as the lines are taken, and ahead on the
// reader's thread, in pieces of the full read size or of a few bytes (lines
// carried on across many pieces).  manyPieces: also pieces of 61 bytes (not
// for lists with lines of megabytes, which each piece would copy again).
struct ReadMode {
    const char *name;
    size_t from;
    size_t piece;
};

std::vector<ReadMode> readModes(bool manyPieces = true) {
    std::vector<ReadMode> modes = {{"read as taken", SIZE_MAX, 0},
                                   {"read ahead", 0, 0},
                                   {"read ahead, pieces of 4093 bytes", 0, 4093}};
    if (manyPieces)
        modes.push_back({"read ahead, pieces of 61 bytes", 0, 61});
    return modes;
}

// Lists opened in its scope are read the mode's way.
class ReadModeScope {
public:
    explicit ReadModeScope(const ReadMode &mode) : trace_(__FILE__, __LINE__, mode.name) {
        candidateListSetReadAhead(mode.from, mode.piece);
    }
    ~ReadModeScope() { candidateListSetReadAhead(CANDIDATE_READ_AHEAD_FROM, 0); }

private:
    ::testing::ScopedTrace trace_;
};

// The threads of this process.
size_t threadCount() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
        n += e->d_name[0] != '.';
    if (d != nullptr)
        closedir(d);
    return n;
}

// The thread count once threads already joined have left the task list: a
// joined thread can still be listed for a moment after its join returns, so
// the least count seen over a short while.
size_t settledThreadCount() {
    size_t least = threadCount();
    for (int i = 0; i < 20; i++) {
        usleep(10000);
        least = std::min(least, threadCount());
    }
    return least;
}

// Waits (up to five seconds) for the process to have n threads.
bool threadsBecome(size_t n) {
    for (int i = 0; i < 500 && threadCount() != n; i++)
        usleep(10000);
    return threadCount() == n;
}

class CandidateDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/candlistXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
        candidatesPoolSetDir(dir_.c_str());
    }
    void TearDown() override {
        candidatesPoolSetDir(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.c_str());
        for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        if (d != nullptr)
            closedir(d);
        return names;
    }
    std::string pool() const { return dir_ + "/APool.srv.hsmvol1"; }
    std::string dir_;
};

TEST(CandidateLineParse, WhatALineMustHold) {
    struct Case {
        std::string line;
        bool ok;
        const char *path;
        unsigned long long size;
        int value;
    };
    const std::string longest(CANDIDATE_PATH_MAX, 'p');
    const std::vector<Case> cases = {
        {"12.500000 4096 3 dir/file", true, "dir/file", 4096, 3},
        {"  1e3\t18446744073709551615 -2   a b ", true, "a b ", 18446744073709551615ULL, -2},
        {"-0.5 +7 0 x", true, "x", 7, 0},
        {"inf 1 1 y", true, "y", 1, 1},
        {".5 1 1 z", true, "z", 1, 1},
        {"1.0 2 3 " + longest, true, nullptr, 2, 3},
        {"1.0 2 3 " + longest + "q", false, nullptr, 0, 0}, // fills the line read
        {"1.0 2 3", false, nullptr, 0, 0},                   // no path
        {"1.0 2 3   ", false, nullptr, 0, 0},
        {"1.0 2 path", false, nullptr, 0, 0},                // two numbers
        {"x 2 3 path", false, nullptr, 0, 0},
        {"1.0 -2 3 path", false, nullptr, 0, 0},             // a negative size
        {"1.0 18446744073709551616 3 path", false, nullptr, 0, 0},
        {"1.0 2 99999999999 path", false, nullptr, 0, 0},
        {"", false, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        CandidateLine out;
        EXPECT_EQ(c.ok, parseCandidateLine(c.line.data(), c.line.size(), out)) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(c.size, out.size) << c.line;
        EXPECT_EQ(c.value, out.value) << c.line;
        if (c.path != nullptr)
            EXPECT_EQ(std::string(c.path), std::string(out.path, out.pathLength)) << c.line;
        else
            EXPECT_EQ(CANDIDATE_PATH_MAX, out.pathLength);
    }
    CandidateLine w;
    ASSERT_TRUE(parseCandidateLine("12.25 1 1 a", 11, w));
    EXPECT_FLOAT_EQ(12.25f, w.weight);
    // A NUL byte in a path is no path the scout wrote.
    const char nul[] = "1 1 1 a\0b";
    EXPECT_FALSE(parseCandidateLine(nul, sizeof nul - 1, w));
}

TEST(CandidateLineParse, FormatReadsBack) {
    std::string line = formatCandidateLine(3.5f, 123456789012ULL, 42, "sub dir/f");
    EXPECT_EQ("3.500000 123456789012 42 sub dir/f\n", line);
    CandidateLine out;
    ASSERT_TRUE(parseCandidateLine(line.data(), line.size() - 1, out));
    EXPECT_EQ("sub dir/f", std::string(out.path, out.pathLength));
}

TEST_F(CandidateDir, InvalidLinesArePassedOverToTheirNewline) {
    std::string huge(3 << 20, 'h'); // longer than the reader's buffer
    writeFile(pool(), "1 1 1 first\n"
                      "1 1 bad\n"
                      "\n"
                      "1 1 1 " + huge + "\n"
                      "2 2 2 second\n"
                      "3 3 3 no-newline");
    for (const ReadMode &mode : readModes(false))
    for (bool numbers : {true, false}) {
        ReadModeScope scope(mode);
        SCOPED_TRACE(numbers ? "numbers converted" : "numbers checked");
        CandidateList list;
        list.setNumbersWanted(numbers);
        ASSERT_EQ(0, list.open(pool().c_str()));
        EXPECT_EQ(mode.from == 0, list.readingAhead());
        CandidateLine line;
        std::vector<std::string> seen;
        for (;;) {
            CandidateList::Result r = list.next(line);
            if (r == CandidateList::END)
                break;
            seen.push_back(r == CandidateList::CANDIDATE ? line.path : "-");
        }
        EXPECT_EQ((std::vector<std::string>{"first", "-", "-", "-", "second"}), seen);
        EXPECT_EQ(CandidateList::END, list.next(line));
    }
}

// The reader takes a line as the line parse does, whether it converts the
// numbers or only checks them, and converts them to the same values.
TEST_F(CandidateDir, TheReaderAgreesWithTheLineParse) {
    const std::vector<std::string> lines = {
        "142857.140625 4096 0 dir1/file1",
        "12 4096 3 plain",
        "12345678.87654321 1234567890123456 123456789 eight and sixteen digits",
        "000000001.5 0000000000000009 -000000001 leading zeros",
        "0.000000 1 -7 zero weight",
        "1.5e3 2 3 exponent",
        "+1.0 2 3 signed",
        "-0.5 2 3 negative",
        ".5 1 1 point first",
        "7. 1 1 point last",
        "inf 1 1 y",
        "123456789012345678901234.5 1 1 long weight",
        "0.0000000000000000012345 1 1 long fraction",
        "1 18446744073709551615 -2147483648 widest",
        "1 18446744073709551616 3 size too wide",
        "1 1234567890123456789 2147483647 nineteen digits",
        "1 1 2147483648 int too wide",
        "1 1 9999999999 ten digits",
        "1 2-3 p",
        "1.0 2 3abc",
        "1.0 2x 3 p",
        "1\t2\v3\fp",
        "  3 4 5   spaced path ",
        "1 2 3",
        "1 2 3    ",
        "1 2 path",
        "x 2 3 path",
        "1 +2 3 plus size",
        std::string("1 1 1 a\0b", 9),
        std::string("1 1 1 \0", 7),
        "1 1 1 after two NUL lines",
        std::string("2 2 2 c\0d\0e", 11),
        "1 1 1 " + std::string(CANDIDATE_PATH_MAX, 'p'),
        "1 1 1 " + std::string(CANDIDATE_PATH_MAX + 1, 'q'),
    };
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    writeFile(pool(), text);
    for (const ReadMode &mode : readModes())
    for (bool numbers : {false, true}) {
        ReadModeScope scope(mode);
        SCOPED_TRACE(numbers ? "numbers converted" : "numbers checked");
        CandidateList list;
        list.setNumbersWanted(numbers);
        ASSERT_EQ(0, list.open(pool().c_str()));
        for (const std::string &l : lines) {
            CandidateLine want, got;
            bool ok = parseCandidateLine(l.data(), l.size(), want);
            CandidateList::Result r = list.next(got);
            ASSERT_NE(CandidateList::END, r) << l;
            EXPECT_EQ(ok ? CandidateList::CANDIDATE : CandidateList::INVALID, r) << l;
            if (!ok || r != CandidateList::CANDIDATE)
                continue;
            EXPECT_EQ(std::string(want.path, want.pathLength), std::string(got.path, got.pathLength))
                << l;
            if (!numbers)
                continue;
            EXPECT_EQ(0, memcmp(&want.weight, &got.weight, sizeof want.weight)) << l;
            EXPECT_EQ(want.size, got.size) << l;
            EXPECT_EQ(want.value, got.value) << l;
        }
        CandidateLine rest;
        EXPECT_EQ(CandidateList::END, list.next(rest));
    }
}

// The kinds of the batch check this processor runs.
std::vector<CandidateScanKind> scanKinds() {
    std::vector<CandidateScanKind> kinds;
    for (CandidateScanKind k :
         {CandidateScanKind::BYTES, CandidateScanKind::SSE2, CandidateScanKind::AVX2})
        if (candidateScanAvailable(k))
            kinds.push_back(k);
    return kinds;
}

const char *kindName(CandidateScanKind k) {
    return k == CandidateScanKind::AVX2 ? "AVX2" : k == CandidateScanKind::SSE2 ? "SSE2" : "bytes";
}

// What the batch check said of a line must be what the full parse says:
// a candidate with the same path, or no candidate; PARSE leaves it to the
// full parse.
void expectSlotAgrees(const CandidateSlot &slot, const std::string &line) {
    CandidateLine want;
    bool ok = parseCandidateLine(line.data(), line.size(), want);
    if (slot.pathAt == CandidateSlot::PARSE)
        return;
    if (slot.pathAt == CandidateSlot::INVALID) {
        EXPECT_FALSE(ok) << "taken as no candidate: " << line;
        return;
    }
    ASSERT_TRUE(ok) << "taken as a candidate: " << line;
    EXPECT_EQ((size_t)(want.path - line.data()), (size_t)slot.pathAt) << line;
}

// A buffer holding text at offset, the bytes behind it (up to the slack
// and past it) filled with digits and spaces that would change a verdict
// if they were read as part of a line.
std::vector<char> bufferWith(const std::string &text, size_t offset) {
    std::vector<char> buffer(offset + text.size() + CANDIDATE_SCAN_SLACK + 64);
    for (size_t i = 0; i < buffer.size(); i++)
        buffer[i] = i % 2 != 0 ? ' ' : (char)('1' + (i / 2) % 3);
    memcpy(buffer.data() + offset, text.data(), text.size());
    return buffer;
}

size_t firstNul(const std::vector<char> &buffer, size_t from, size_t len) {
    const void *nul = memchr(buffer.data() + from, '\0', len - from);
    return nul != nullptr ? (size_t)(static_cast<const char *>(nul) - buffer.data()) : len;
}

TEST(CandidateScan, EdgeLinesAgreeWithTheFullParse) {
    const std::string longest(CANDIDATE_PATH_MAX, 'p');
    // The forms the scout writes: the batch check must take them itself.
    const std::vector<std::string> common = {
        "12.500000 4096 3 dir/file",
        "142857.140625 4096 0 dir1/file1",
        "12 4096 3 no fraction",
        "7. 1 1 point last",
        "000000001.5 0000000000000009 -000000001 leading zeros",
        "0.000000 0 0 zeros",
        "1 1844674407370955161 999999999 nineteen and nine digits",
        "1 2 -3 minus value",
        " 1  2   3    spaced",
        "1 1 1 a b ",
        "1 2 3abc",
        "1 2 3 -",
        "1 2 3 p\r",
        "1 2 3 \xff\xfe",
        "1 2 3 " + longest,
        "1 2 3 " + std::string(200, 'q'),
        std::string(40, ' ') + "1 2 3 p",
        "12.500000 4096 -3 p",
        "1.000000 1234567890123456789 123456789 widest",
        "1.000000 1 -123456789 p",
        std::string(51, '7') + ".000000 1 1 p",
    };
    std::vector<std::string> lines = common;
    for (const std::string &l : std::vector<std::string>{
             ".5 1 1 point first", "1.5e3 2 3 exponent", "1e3 2 3 e", "1E-3 2 3 e",
             "+1.0 2 3 signed",
             "-0.5 2 3 negative", "inf 1 1 y", "nan 1 1 y", "1 +2 3 plus size", "1 -2 3 minus size",
             "1 2 +3 plus value", "1 2 - 3 lone minus", "1 2 --3 p", "1 2 3- p", "1 2 -x",
             "1 18446744073709551615 2147483647 widest", "1 18446744073709551616 1 one past",
             "1 1 2147483648 one past", "1 1 -2147483648 least", "1 1 -2147483649 one past",
             "1 1 1234567890 ten digits", "1 2 3", "1 2 3 ", "1 2 3   ", "1 2 path", "", " ", "\t",
             "x 2 3 p", "1.2.3 4 5 p", "1..2 4 5 p", "1.0 2x 3 p", "1.0 2. 3 p", "1\t2 3 p",
             "1 2\t3 p", "1 2 3\tp", "1 2 3 \tp", "1 2 3 \vp", "1 2 3 \fp", "1 2 3 \rp",
             "\t1 2 3 p",
             "\r1 2 3 p", "1\r 2 3 p", "\xb1 2 3 p", "1 2 3 " + longest + "q",
             "1 2 3 " + std::string(CANDIDATE_PATH_MAX + 40, 'q'), std::string(1, '\0'),
             std::string("1 1 1 a\0b", 9), std::string("1 1 1 \0", 7), std::string("\0 1 1 a", 7),
             std::string("1\0 1 1 a", 8), std::string(70, '7') + " 1 1 long weight",
             "1 2 3" + std::string(80, ' ') + "p"})
        lines.push_back(l);
    // The scout's own form ("%f %llu %d ") with each byte of its numbers
    // changed, taken out or doubled; its numbers one digit too wide; and
    // its three spaces moved across the end of the 64 bytes.
    const std::string scout = "12.500000 4096 -3 ";
    for (size_t i = 0; i < scout.size(); i++) {
        for (char c : {'x', '.', '-', '+', ' ', '\t', '0', '\0'}) {
            std::string changed = scout;
            changed[i] = c;
            lines.push_back(changed + "p");
        }
        lines.push_back(scout.substr(0, i) + scout.substr(i + 1) + "p");
        lines.push_back(scout.substr(0, i + 1) + scout.substr(i) + "p");
    }
    for (const std::string &l : std::vector<std::string>{
             "1.000000 12345678901234567890 1 p", "1.000000 1 1234567890 p",
             "1.000000 1 -1234567890 p", "1.000000 1 1 ", "1.000000 1 1  p", "1.000000 1 1 \tp",
             "1.000000 1 1 \rp", "1.000000 1 1 " + longest, "1.000000 1 1 " + longest + "q",
             ".000000 1 1 p", "-1.000000 1 1 p", "1.00000 1 1 p", "1.0000000 1 1 p"})
        lines.push_back(l);
    for (size_t whole = 44; whole <= 54; whole++) {
        lines.push_back(std::string(whole, '7') + ".000000 1 1 p");
        lines.push_back(std::string(whole, '7') + ".000000 1 1  p");
    }
    // The numbers ending on each byte around the 64 the check looks at.
    for (size_t pad = 50; pad <= 66; pad++) {
        lines.push_back(std::string(pad, ' ') + "1 2 3 p");
        lines.push_back(std::string(pad, '1') + ".5 2 3 p");
        lines.push_back("1 2 " + std::string(pad, ' ') + "3 p");
    }
    const std::vector<std::string> behind = {"", "9 9 9 next\n", "\n", "  7"};
    for (CandidateScanKind kind : scanKinds()) {
        SCOPED_TRACE(kindName(kind));
        for (const std::string &line : lines)
            for (size_t offset : {0, 1, 31, 63})
                for (const std::string &after : behind) {
                    SCOPED_TRACE("at " + std::to_string(offset) + ", behind '" + after + "'");
                    const std::string text = line + "\n" + after;
                    std::vector<char> buffer = bufferWith(text, offset);
                    // The line's newline the last byte of the range, or the
                    // line before another (ending in the range or not).
                    for (size_t len : {offset + line.size() + 1, offset + text.size()}) {
                        const size_t nulAt = firstNul(buffer, offset, len);
                        CandidateSlot slots[4];
                        size_t n = candidateScanLines(kind, buffer.data(), offset, len, nulAt,
                                                      slots, 4);
                        if (line.find('\0') != std::string::npos) {
                            EXPECT_EQ(0u, n) << "a line that holds a NUL";
                            continue;
                        }
                        ASSERT_LE(1u, n) << line;
                        EXPECT_EQ(offset, slots[0].start);
                        ASSERT_EQ(line.size(), slots[0].length) << line;
                        expectSlotAgrees(slots[0], line);
                        if (std::find(common.begin(), common.end(), line) != common.end()) {
                            EXPECT_LT(slots[0].pathAt, CandidateSlot::PARSE) << line;
                        }
                    }
                }
    }
}

// Lines of random pieces (blanks of every kind, numbers of every width,
// signs, points, exponents, stray bytes, NULs and CRs in paths, paths up to
// past the limit): the batch check and the full parse agree on every line,
// and the reader, with and without the numbers, takes the lines as the
// full parse does.
TEST_F(CandidateDir, RandomLinesAgreeWithTheFullParse) {
    std::mt19937 rng(20261220);
    auto pick = [&](size_t n) { return (size_t)(rng() % n); };
    auto digits = [&](size_t most) {
        std::string d;
        for (size_t n = pick(most + 1); n > 0; n--)
            d += (char)('0' + pick(10));
        return d;
    };
    auto blank = [&] {
        static const char *const blanks[] = {" ", " ", " ", " ", "  ", "", "\t", " \r", "\v", "\f"};
        return std::string(blanks[pick(10)]);
    };
    auto weight = [&] {
        std::string w = pick(8) == 0 ? std::string(1, "+-"[pick(2)]) : "";
        switch (pick(8)) {
        case 0: return w + "." + digits(6);
        case 1: return w + digits(3) + "e" + (pick(2) ? "-" : "") + digits(2);
        case 2: return w + (pick(2) ? "inf" : "x");
        case 3: return w + digits(40) + "." + digits(30);
        default: return w + digits(8) + (pick(3) ? "." + digits(7) : "");
        }
    };
    auto number = [&](size_t most) {
        std::string n = pick(10) == 0 ? std::string(1, "+-x"[pick(3)]) : "";
        return n + digits(most);
    };
    auto path = [&] {
        static const char chars[] = "abc/ .-_019\t\r\xe9";
        std::string p;
        size_t n = pick(20) == 0 ? CANDIDATE_PATH_MAX - 2 + pick(5) : pick(70);
        for (size_t i = 0; i < n; i++)
            p += pick(400) == 0 ? '\0' : chars[pick(sizeof chars - 1)];
        return p;
    };
    std::vector<std::string> lines;
    for (int i = 0; i < 6000; i++) {
        std::string line;
        if (pick(30) == 0) {
            for (size_t n = pick(90); n > 0; n--) {
                char c = (char)pick(256);
                line += c == '\n' ? ' ' : c;
            }
        } else {
            line = blank() + weight() + blank() + number(pick(4) == 0 ? 22 : 12) + blank() +
                   number(pick(4) == 0 ? 12 : 4) + blank() + path();
        }
        lines.push_back(line);
    }
    std::string text;
    std::vector<size_t> starts;
    for (const std::string &l : lines) {
        starts.push_back(text.size());
        text += l + "\n";
    }

    for (CandidateScanKind kind : scanKinds()) {
        SCOPED_TRACE(kindName(kind));
        std::vector<char> buffer = bufferWith(text, 0);
        const size_t len = text.size();
        size_t pos = 0, index = 0;
        CandidateSlot slots[64];
        while (pos < len) {
            size_t n = candidateScanLines(kind, buffer.data(), pos, len, firstNul(buffer, pos, len),
                                          slots, 64);
            if (n == 0) {
                // Stopped before a line holding a NUL: the caller's to check.
                ASSERT_LT(index, lines.size());
                ASSERT_NE(std::string::npos, lines[index].find('\0')) << lines[index];
                pos += lines[index++].size() + 1;
                continue;
            }
            for (size_t i = 0; i < n; i++, index++) {
                ASSERT_LT(index, lines.size());
                ASSERT_EQ(starts[index], slots[i].start);
                ASSERT_EQ(lines[index].size(), slots[i].length);
                expectSlotAgrees(slots[i], lines[index]);
            }
            pos = slots[n - 1].start + slots[n - 1].length + 1;
        }
        EXPECT_EQ(lines.size(), index);
    }

    writeFile(pool(), text);
    for (const ReadMode &mode : readModes())
    for (bool numbers : {false, true}) {
        ReadModeScope scope(mode);
        SCOPED_TRACE(numbers ? "numbers converted" : "numbers checked");
        CandidateList list;
        list.setNumbersWanted(numbers);
        ASSERT_EQ(0, list.open(pool().c_str()));
        for (const std::string &l : lines) {
            CandidateLine want, got;
            bool ok = parseCandidateLine(l.data(), l.size(), want);
            ASSERT_EQ(ok ? CandidateList::CANDIDATE : CandidateList::INVALID, list.next(got)) << l;
            if (ok) {
                EXPECT_EQ(std::string(want.path, want.pathLength),
                          std::string(got.path, got.pathLength));
            }
        }
        CandidateLine rest;
        EXPECT_EQ(CandidateList::END, list.next(rest));
    }
}

// A line that one read of the reader's ends inside, split at each of its
// bytes: it is taken whole, as the full parse takes it, and so are the lines
// around it.
TEST_F(CandidateDir, LinesSplitAcrossReadsAtEachByte) {
    const std::vector<std::string> split = {
        "142857.140625 4096 0 dir1/file1",
        "1.5e3 2 3 taken by the full parse",
        "1 2 3",
        "1 1 1 " + std::string(100, 'p'),
    };
    // Filler lines of 64 bytes, the last one longer to end where wanted.
    auto filler = [](size_t bytes) {
        std::string f;
        const std::string line = "1 1 1 " + std::string(57, 'f') + "\n";
        while (bytes - f.size() >= 2 * line.size())
            f += line;
        f += "1 1 1 " + std::string(bytes - f.size() - 7, 'g') + "\n";
        return f;
    };
    for (const std::string &line : split)
        for (size_t cut = 0; cut <= line.size(); cut++) {
            // The read ends after cut bytes of the line (cut = its length:
            // the read ends before its newline).
            std::string text = filler(CANDIDATE_READ_SIZE - cut) + line + "\n2 2 2 after\n";
            writeFile(pool(), text);
            for (const ReadMode &mode : {readModes()[0], readModes()[1]})
            for (bool numbers : {false, true}) {
                ReadModeScope scope(mode);
                SCOPED_TRACE(std::string(numbers ? "numbers converted" : "numbers checked") +
                             ", cut " + std::to_string(cut) + " of " + line);
                CandidateList list;
                list.setNumbersWanted(numbers);
                ASSERT_EQ(0, list.open(pool().c_str()));
                CandidateLine got;
                size_t fillers = 0;
                CandidateList::Result r;
                while ((r = list.next(got)) == CandidateList::CANDIDATE &&
                       (got.path[0] == 'f' || got.path[0] == 'g'))
                    fillers++;
                EXPECT_GT(fillers, 0u);
                CandidateLine want;
                bool ok = parseCandidateLine(line.data(), line.size(), want);
                ASSERT_EQ(ok ? CandidateList::CANDIDATE : CandidateList::INVALID, r);
                if (ok) {
                    EXPECT_EQ(std::string(want.path, want.pathLength), std::string(got.path));
                }
                ASSERT_EQ(CandidateList::CANDIDATE, list.next(got));
                EXPECT_STREQ("after", got.path);
                EXPECT_EQ(CandidateList::END, list.next(got));
            }
        }
}

TEST_F(CandidateDir, RewriteLeavesWhatTailGives) {
    // More than one read of the reader's.
    std::string text;
    for (int i = 1; i <= 20000; i++)
        text += formatCandidateLine((float)i, (unsigned long long)i * 4096, i % 7,
                                    "d" + std::to_string(i % 13) + "/f" + std::to_string(i));
    ASSERT_GT(text.size(), 2 * CANDIDATE_READ_SIZE);
    writeFile(pool(), text);
    std::string original = dir_ + "/original";
    writeFile(original, text);

    for (const ReadMode &mode : readModes())
    for (int k : {1, 2, 4000, 6789, 20000, 20001}) {
        for (bool numbers : {true, false}) {
            ReadModeScope scope(mode);
            SCOPED_TRACE(numbers ? "numbers converted" : "numbers checked");
            writeFile(pool(), text);
            CandidateList list;
            list.setNumbersWanted(numbers);
            ASSERT_EQ(0, list.open(pool().c_str()));
            CandidateLine line;
            for (int i = 1; i < k; i++)
                ASSERT_EQ(CandidateList::CANDIDATE, list.next(line));
            ASSERT_EQ(0, candidateListRewrite(list, "/srv/hsmvol1"));
            EXPECT_FALSE(list.isOpen());
            std::string tail;
            ASSERT_EQ(0, vudtest::runCaptured({"tail", "-n", "+" + std::to_string(k), original},
                                              &tail));
            EXPECT_EQ(tail, readFile(pool())) << "K=" << k;
            struct stat st{};
            ASSERT_EQ(0, stat(pool().c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 07777);
            // No new file is left beside the pool file.
            EXPECT_EQ(2u, entries().size());
        }
    }
}

// A list as the scout writes it of n lines (line i: size 4096 i, value
// i % 1000, path "d<i % 13>/f<i>"), more than a megabyte from 40 000 lines.
std::string scoutList(int n, std::vector<std::string> *paths) {
    std::string text;
    for (int i = 0; i < n; i++) {
        std::string path = "d" + std::to_string(i % 13) + "/f" + std::to_string(i);
        text += formatCandidateLine((float)(n - i) / 7.0f, 4096ULL * (unsigned)i, i % 1000, path);
        paths->push_back(path);
    }
    return text;
}

// The read-ahead thread is started for a list larger than the threshold
// only, and is gone when the reader is closed or destroyed at any point of
// the list; the reader opened again reads the whole list.
TEST_F(CandidateDir, TheReadAheadThreadEndsWithTheReader) {
    std::vector<std::string> paths;
    const std::string text = scoutList(60000, &paths);
    ASSERT_GT(text.size(), CANDIDATE_READ_AHEAD_FROM + 3 * CANDIDATE_READ_SIZE);
    writeFile(pool(), text);
    const std::string shortList = dir_ + "/short";
    writeFile(shortList, "1 1 1 a\n2 2 2 b\n");
    {
        // A thread started once first: the thread sanitizer starts one of
        // its own with the first and keeps it.
        CandidateList list;
        ASSERT_EQ(0, list.open(pool().c_str()));
    }
    const size_t before = settledThreadCount();
    {
        CandidateList list;
        ASSERT_EQ(0, list.open(shortList.c_str()));
        EXPECT_FALSE(list.readingAhead());
        EXPECT_EQ(before, threadCount());
    }
    for (size_t k : {0, 1, 1000, 59999, 60000})
        for (bool destroy : {false, true}) {
            SCOPED_TRACE(std::string(destroy ? "destroyed" : "closed") + " after " +
                         std::to_string(k) + " lines");
            // The last row's reader, destroyed at the end of its row, is
            // joined; its thread can still be listed for a moment.
            ASSERT_TRUE(threadsBecome(before)) << "the last row's thread is gone";
            auto list = std::make_unique<CandidateList>();
            list->setNumbersWanted(false);
            ASSERT_EQ(0, list->open(pool().c_str()));
            EXPECT_TRUE(list->readingAhead());
            EXPECT_EQ(before + 1, threadCount());
            CandidateLine line;
            for (size_t i = 0; i < k; i++) {
                ASSERT_EQ(CandidateList::CANDIDATE, list->next(line));
                ASSERT_EQ(paths[i], line.path);
            }
            if (destroy) {
                list.reset();
                EXPECT_TRUE(threadsBecome(before));
                continue;
            }
            list->close();
            EXPECT_TRUE(threadsBecome(before));
            ASSERT_EQ(0, list->open(pool().c_str()));
            for (const std::string &path : paths) {
                ASSERT_EQ(CandidateList::CANDIDATE, list->next(line));
                ASSERT_EQ(path, line.path);
            }
            EXPECT_EQ(CandidateList::END, list->next(line));
        }
    EXPECT_TRUE(threadsBecome(before));
}

// A list cut short or replaced while the reader is in its middle: the
// reader hands out the lines it reads of the file, each once and in order,
// and ends; a replaced list is read to its end as it was opened.
TEST_F(CandidateDir, AListCutOrReplacedUnderTheReader) {
    std::vector<std::string> paths;
    const std::string text = scoutList(120000, &paths);
    const std::string other = dir_ + "/other";
    const size_t cut = text.size() / 2 + 5;
    ASSERT_NE('\n', text[cut - 1]);
    for (const ReadMode &mode : readModes(false))
        for (const char *change : {"cut to nothing", "cut inside a line", "replaced"}) {
            ReadModeScope scope(mode);
            SCOPED_TRACE(change);
            writeFile(pool(), text);
            CandidateList list;
            list.setNumbersWanted(false);
            ASSERT_EQ(0, list.open(pool().c_str()));
            CandidateLine line;
            size_t i = 0;
            for (; i < 1000; i++) {
                ASSERT_EQ(CandidateList::CANDIDATE, list.next(line));
                ASSERT_EQ(paths[i], line.path);
            }
            const std::string change_ = change;
            if (change_ == "cut to nothing") {
                ASSERT_EQ(0, truncate(pool().c_str(), 0));
            } else if (change_ == "cut inside a line") {
                ASSERT_EQ(0, truncate(pool().c_str(), (off_t)cut));
            } else {
                writeFile(other, "1 1 1 another list\n");
                ASSERT_EQ(0, rename(other.c_str(), pool().c_str()));
            }
            CandidateList::Result r;
            while ((r = list.next(line)) == CandidateList::CANDIDATE) {
                ASSERT_LT(i, paths.size());
                ASSERT_EQ(paths[i], line.path);
                i++;
            }
            EXPECT_EQ(CandidateList::END, r);
            if (change_ == "replaced") {
                EXPECT_EQ(paths.size(), i);
            } else if (change_ == "cut inside a line") {
                // Not the line the cut ends, nor any behind it.
                EXPECT_LE(i, (size_t)std::count(text.begin(), text.begin() + cut, '\n'));
            }
        }
}

// The numbers wanted from the middle of a list on, then no longer: each
// line is still handed out once, with its numbers while they are wanted,
// and the unread rest rewritten is the rest of the list.
TEST_F(CandidateDir, NumbersWantedFromTheMiddleOfAList) {
    std::vector<std::string> paths;
    const std::string text = scoutList(50000, &paths);
    ASSERT_GT(text.size(), CANDIDATE_READ_AHEAD_FROM);
    const int rest = 30000; // the rewrite keeps the lines from this one on
    const std::string original = dir_ + "/original";
    writeFile(original, text);
    std::string tail;
    ASSERT_EQ(0, vudtest::runCaptured({"tail", "-n", "+" + std::to_string(rest + 1), original},
                                      &tail));
    for (const ReadMode &mode : readModes())
        for (bool startWith : {false, true}) {
            ReadModeScope scope(mode);
            SCOPED_TRACE(startWith ? "numbers wanted first" : "numbers not wanted first");
            writeFile(pool(), text);
            CandidateList list;
            list.setNumbersWanted(startWith);
            ASSERT_EQ(0, list.open(pool().c_str()));
            bool numbers = startWith;
            CandidateLine line;
            for (int i = 0; i < rest; i++) {
                if (i == 7 || i == 12345) {
                    numbers = !numbers;
                    list.setNumbersWanted(numbers);
                }
                ASSERT_EQ(CandidateList::CANDIDATE, list.next(line)) << i;
                ASSERT_EQ(paths[i], line.path);
                if (numbers) {
                    EXPECT_EQ(4096ULL * (unsigned)i, line.size);
                    EXPECT_EQ(i % 1000, line.value);
                }
            }
            list.setNumbersWanted(!numbers);
            ASSERT_EQ(0, candidateListRewrite(list, "/srv/hsmvol1"));
            EXPECT_EQ(tail, readFile(pool()));
        }
}

// A read of the list that fails: an ext4 image whose loop device is cut
// short under the list (which is dropped from the page cache), so that its
// second half no longer reads.  Run in a private mount namespace.
const char *kReadErrorVar = "VUD_CANDIDATE_READ_ERROR_INNER";

void readErrorInner(const std::string &root) {
    const std::string image = root + "/list.img", mnt = root + "/mnt";
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
    ASSERT_EQ(0, vudtest::runCaptured({"truncate", "-s", "32M", image}));
    std::string device;
    ASSERT_EQ(0, vudtest::runCaptured({"losetup", "-f", "--show", image}, &device));
    device = vudtest::trimmed(device);
    struct Detach {
        std::string device, mnt;
        ~Detach() {
            umount2(mnt.c_str(), MNT_DETACH);
            vudtest::runCaptured({"losetup", "-d", device});
        }
    } detach{device, mnt};
    ASSERT_EQ(0, vudtest::runCaptured({"mkfs.ext4", "-q", "-F", "-O", "^has_journal", device}));
    ASSERT_EQ(0, mount(device.c_str(), mnt.c_str(), "ext4", 0, nullptr));
    std::vector<std::string> paths;
    const std::string text = scoutList(120000, &paths);
    const std::string list = mnt + "/list";
    {
        int fd = open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
        ASSERT_EQ(0, fsync(fd));
        ASSERT_EQ(0, posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED));
        // Where the list lies on the device: one extent, or no test.
        alignas(struct fiemap) char space[sizeof(struct fiemap) + 2 * sizeof(struct fiemap_extent)] = {};
        auto *map = reinterpret_cast<struct fiemap *>(space);
        map->fm_length = ~0ULL;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = 2;
        ASSERT_EQ(0, ioctl(fd, FS_IOC_FIEMAP, map));
        close(fd);
        if (map->fm_mapped_extents != 1 || map->fm_extents[0].fe_length < text.size())
            GTEST_SKIP() << "the list is not one extent";
        // The device ends in the middle of the list.
        const off_t cut = (off_t)((map->fm_extents[0].fe_physical + text.size() / 2) & ~4095ULL);
        ASSERT_EQ(0, truncate(image.c_str(), cut));
        ASSERT_EQ(0, vudtest::runCaptured({"losetup", "-c", device}));
    }
    for (const ReadMode &mode : readModes(false)) {
        ReadModeScope scope(mode);
        int drop = open(list.c_str(), O_RDONLY);
        ASSERT_GE(drop, 0);
        posix_fadvise(drop, 0, 0, POSIX_FADV_DONTNEED);
        close(drop);
        CandidateList reader;
        reader.setNumbersWanted(false);
        ASSERT_EQ(0, reader.open(list.c_str()));
        CandidateLine line;
        size_t i = 0;
        CandidateList::Result r;
        while ((r = reader.next(line)) == CandidateList::CANDIDATE) {
            ASSERT_LT(i, paths.size());
            ASSERT_EQ(paths[i], line.path);
            i++;
        }
        EXPECT_EQ(CandidateList::END, r);
        EXPECT_LT(i, paths.size());
        // The rest cannot be handed back: the rewrite would lose it.
        char rest[] = "/tmp/candrestXXXXXX";
        int fd = mkstemp(rest);
        ASSERT_GE(fd, 0);
        unlink(rest);
        unsigned writeErrors = 0;
        errno = 0;
        EXPECT_EQ(-1, reader.copyRest(fd, &writeErrors));
        EXPECT_EQ(EIO, errno);
        close(fd);
    }
}

TEST(CandidateReadError, TheListEndsAndItsRestIsNotHandedBack) {
    if (const char *root = getenv(kReadErrorVar))
        return readErrorInner(root);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for loop devices";
    char tmpl[] = "/tmp/candreaderrXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string root = tmpl;
    int rc = vudtest::runIsolatedShowing({root}, {{kReadErrorVar, root}},
                                         "CandidateReadError.TheListEndsAndItsRestIsNotHandedBack");
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

TEST_F(CandidateDir, RewriteWithoutRoomLeavesThePoolFile) {
    writeFile(pool(), "1 1 1 a\n2 2 2 b\n");
    CandidateList list;
    ASSERT_EQ(0, list.open(pool().c_str()));
    CandidateLine line;
    ASSERT_EQ(CandidateList::CANDIDATE, list.next(line));
    // The new file cannot be made in a directory that is gone.
    candidatesPoolSetDir((dir_ + "/missing").c_str());
    EXPECT_EQ(-1, candidateListRewrite(list, "/srv/hsmvol1"));
    candidatesPoolSetDir(dir_.c_str());
    EXPECT_EQ("1 1 1 a\n2 2 2 b\n", readFile(pool()));
}

TEST_F(CandidateDir, CandidatePathChecks) {
    struct stat dirStat{};
    ASSERT_EQ(0, stat(dir_.c_str(), &dirStat));
    const dev_t dev = dirStat.st_dev;
    std::string file = dir_ + "/file";
    writeFile(file, "data");
    ASSERT_EQ(0, mkdir((dir_ + "/sub").c_str(), 0755));
    ASSERT_EQ(0, symlink(file.c_str(), (dir_ + "/link").c_str()));
    ASSERT_EQ(0, symlink("/proc/self", (dir_ + "/proclink").c_str()));

    EXPECT_TRUE(candidatePathAcceptable(file.c_str(), dev));
    EXPECT_TRUE(candidatePathAcceptable((dir_ + "/./file").c_str(), dev));
    EXPECT_FALSE(candidatePathAcceptable((dir_ + "/sub/../file").c_str(), dev));
    EXPECT_FALSE(candidatePathAcceptable((dir_ + "/..").c_str(), dev));
    EXPECT_FALSE(candidatePathAcceptable((dir_ + "/link").c_str(), dev));
    EXPECT_FALSE(candidatePathAcceptable((dir_ + "/sub").c_str(), dev));
    EXPECT_FALSE(candidatePathAcceptable((dir_ + "/missing").c_str(), dev));
    // A file reached through a linked directory lies on another device.
    EXPECT_FALSE(candidatePathAcceptable((dir_ + "/proclink/status").c_str(), dev));
    EXPECT_FALSE(candidatePathAcceptable("/proc/self/status", dev));
    // "..." and names that begin with two dots are names like any other.
    writeFile(dir_ + "/..x", "");
    EXPECT_TRUE(candidatePathAcceptable((dir_ + "/..x").c_str(), dev));
}

} // namespace
