// The candidate list: lines as the scout writes them, the lines the engine
// passes over, the unread rest handed back to the pool (compared with
// tail -n +K of the same file), and the checks on a candidate's path.
#include "hsm/monitor/candidate_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/candidate_pool.h"
#include "testing/child_run.h"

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
    CandidateList list;
    ASSERT_EQ(0, list.open(pool().c_str()));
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
    for (bool numbers : {false, true}) {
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

TEST_F(CandidateDir, RewriteLeavesWhatTailGives) {
    std::string text;
    for (int i = 1; i <= 5000; i++)
        text += formatCandidateLine((float)i, (unsigned long long)i * 4096, i % 7,
                                    "d" + std::to_string(i % 13) + "/f" + std::to_string(i));
    writeFile(pool(), text);
    std::string original = dir_ + "/original";
    writeFile(original, text);

    for (int k : {1, 2, 4000, 5000, 5001}) {
        writeFile(pool(), text);
        CandidateList list;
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
