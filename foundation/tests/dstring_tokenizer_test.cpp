/*
 * Checks how DStringTokenizer splits a text at any character of a delimiter set, with or without
 * giving back the delimiters. Tokens are drawn one by one with nextToken() while hasMoreTokens()
 * is non-zero, so what a check sees depends on how many tokens were taken before it. countTokens()
 * ignores that position.
 */
#include "foundation/dstring_tokenizer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

// Uses the tokenizer up. The characters are copied into a std::string at once, so the result does
// not depend on later calls.
std::vector<std::string> allTokens(DStringTokenizer &t) {
    std::vector<std::string> out;
    while (t.hasMoreTokens())
        out.emplace_back(t.nextToken().getAsString());
    return out;
}

TEST(DStringTokenizerTest, TokensAndCounts) {
    using V = std::vector<std::string>;
    // With returnDelims 0 a run of delimiters yields nothing, so "::a:b::" gives a and b; with 1
    // each delimiter is a token, so "a::b" gives four. A space outside the set stays in its token,
    // as in " x".
    const struct {
        const char *text, *delims;
        int returnDelims;
        V want;
    } cases[] = {
        {"a::b", ":", 0, V{"a", "b"}},
        {"a::b", ":", 1, V{"a", ":", ":", "b"}},
        {":::", ":", 0, V{}},
        {":::", ":", 1, V{":", ":", ":"}},
        {"", ":", 0, V{}},
        {"", ":", 1, V{}},
        {"::a:b::", ":", 0, V{"a", "b"}},
        {"one", ":", 0, V{"one"}},
        {"name:\tvalue\nnext: x", ":\t\n", 0, V{"name", "value", "next", " x"}},
        {"  QUERY  NODE\tx\r\n", " \t\n\r\f", 0, V{"QUERY", "NODE", "x"}},
        {"a b", "", 0, V{"a b"}},
    };
    for (const auto &c : cases) {
        DStringTokenizer t(c.text, c.delims, c.returnDelims);
        EXPECT_EQ(static_cast<int>(c.want.size()), t.countTokens()) << c.text;
        EXPECT_EQ(c.want, allTokens(t)) << c.text;
        EXPECT_EQ(0, t.hasMoreTokens());
        EXPECT_TRUE(t.nextToken().isEmpty()) << "past the end of " << c.text;
    }
}

TEST(DStringTokenizerTest, CountTokensCountsFromTheBeginning) {
    DStringTokenizer t("x y z", " ", 0);
    EXPECT_STREQ("x", t.nextToken().getAsString());
    EXPECT_STREQ("y", t.nextToken().getAsString());
    // Two of three tokens are gone, yet the result is 3 and not the 1 that is left.
    EXPECT_EQ(3, t.countTokens());
    // Counting does not move this tokenizer.
    EXPECT_STREQ("z", t.nextToken().getAsString());
    EXPECT_EQ(0, t.hasMoreTokens());
}

TEST(DStringTokenizerTest, DelimitersOnlyHasNoTokensAtOnce) {
    DStringTokenizer t(" \t ", " \t", 0);
    // Characters remain here but no token does, so the answer must already look past leading
    // delimiters.
    EXPECT_EQ(0, t.hasMoreTokens());
    EXPECT_EQ(0, t.countTokens());
}

TEST(DStringTokenizerTest, CallerMayChangeItsStringMeanwhile) {
    DString line("a:b:c");
    DStringTokenizer t(line, ":", 0);
    EXPECT_STREQ("a", t.nextToken().getAsString());
    // Both edits come after construction; b and c must still come from the text as it was then.
    line.replace(":", "-");
    line.concat(" and a much longer tail that moves the text");
    EXPECT_STREQ("b", t.nextToken().getAsString());
    EXPECT_STREQ("c", t.nextToken().getAsString());
    EXPECT_EQ(3, t.countTokens());
}

TEST(DStringTokenizerTest, IsDelimComparesFirstBytes) {
    DString text("a;b");
    DStringTokenizer t(text, ",;", 1);
    const char *p = text.getAsString(); // the tokenizer shares this buffer
    EXPECT_EQ(0, t.isDelim(p));
    EXPECT_EQ(1, t.isDelim(p + 1));
    EXPECT_EQ(0, t.isDelim(p + 3)); // the terminator is never a delimiter
}

TEST(DStringTokenizerTest, MultibyteTokens) {
    setlocale(LC_ALL, "en_US.UTF-8");
    // A failed setlocale leaves the locale as it was, which shows here as single-byte characters.
    if (MB_CUR_MAX == 1) {
        setlocale(LC_ALL, "C");
        GTEST_SKIP() << "locale en_US.UTF-8 is not installed";
    }
    const std::string e = "\xc3\xa9", u = "\xc3\xbc";
    DString text((e + ":" + u + u + "::x").c_str());
    DStringTokenizer t(text, ":", 0);
    DString second;
    EXPECT_EQ(e, t.nextToken().getAsString());
    second = t.nextToken();
    // The length counts characters: two of them, held in four bytes.
    EXPECT_EQ(2, second.length());
    EXPECT_EQ(u + u, second.getAsString());
    EXPECT_STREQ("x", t.nextToken().getAsString());
    // The locale belongs to the whole process, so later tests need it put back.
    setlocale(LC_ALL, "C");
}

} // namespace
