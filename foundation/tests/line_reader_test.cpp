/*
 * Writes small text files to a fresh temporary directory and reads them back through utFileOpen
 * and utGetNextLine, checking which lines come back and how the line counter moves. The fixture's
 * write and readAll share one path, so a test has to write before it reads. Tests that need the
 * counter at end of file, or a failing open, call the functions directly instead of through
 * readAll.
 */
#include "foundation/line_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class LineReader : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/line_reader_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/list.opt";
    }
    // The file goes first because rmdir removes only an empty directory; a test that wrote nothing
    // just has its unlink fail, which is ignored.
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    void write(const std::string &text) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // Every line utGetNextLine gives, with the line number after it.
    std::vector<std::pair<std::string, int>> readAll(unsigned size) {
        std::vector<std::pair<std::string, int>> lines;
        // Starts at a nonzero value so that the check for 0 proves utFileOpen stored it.
        int rc = 5;
        FILE *f = utFileOpen(path.c_str(), "r", &rc, nullptr);
        EXPECT_NE(nullptr, f);
        EXPECT_EQ(0, rc);
        if (!f)
            return lines;
        std::vector<char> buf(size);
        int number = 0;
        while (utGetNextLine(buf.data(), size, f, &number, 0, 0))
            lines.emplace_back(buf.data(), number);
        fclose(f);
        return lines;
    }
    std::string dir, path;
};

} // namespace

TEST_F(LineReader, SkipsBlankAndCommentLinesAndCountsEveryLine) {
    write("first value\n"
          "   \t \n"
          "  * a comment\n"
          "\n"
          "*\n"
          "second \r\n"
          "  indented * star\n"
          "last\r");
    std::vector<std::pair<std::string, int>> expected = {
        {"first value", 1}, {"second \r", 6}, {"  indented * star", 7}, {"last", 8}};
    EXPECT_EQ(expected, readAll(256));
}

TEST_F(LineReader, EndOfFileAfterOnlyComments) {
    write("* one\n\n   \n");
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, f);
    char buf[64];
    int number = 0;
    EXPECT_EQ(nullptr, utGetNextLine(buf, sizeof buf, f, &number, 0, 0));
    EXPECT_EQ(3, number);
    EXPECT_EQ(nullptr, utGetNextLine(buf, sizeof buf, f, &number, 0, 0));
    // A further call at end of file must not advance the counter past the three lines read.
    EXPECT_EQ(3, number);
    // A buffer too small to hold any text reads nothing.
    rewind(f);
    EXPECT_EQ(nullptr, utGetNextLine(buf, 1, f, &number, 0, 0));
    fclose(f);
}

TEST_F(LineReader, OpenFailureLeavesTheCodeAlone) {
    int rc = 42;
    EXPECT_EQ(nullptr, utFileOpen((dir + "/missing").c_str(), "r", &rc, nullptr));
    EXPECT_EQ(42, rc);
}
