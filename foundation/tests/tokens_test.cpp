/*
 * Tests the text helpers: cutting quoted and plain tokens, keyword abbreviations, wildcard
 * matching, yes and no words, and rendering bytes as text or hex. Most tests walk a case table,
 * and the token and abbreviation tables run through both the char and the wchar_t overloads by way
 * of wide and narrow. Tests that depend on character boundaries or printability first set the
 * process locale with LocaleGuard. The buffer and stream renderings are tied together by rendered,
 * which gives the text expected in the stream.
 */
#include "foundation/tokens.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Switches the character type of the process to a locale for one test.
class LocaleGuard {
public:
    explicit LocaleGuard(const char *name) {
        // A null name only asks for the current locale. The answer is copied because a later
        // setlocale call may overwrite the string it points to.
        const char *old = setlocale(LC_CTYPE, nullptr);
        saved = old ? old : "C";
        // A failed setlocale changes nothing, so a test may skip on ok being false and the
        // destructor still restores correctly.
        ok = setlocale(LC_CTYPE, name) != nullptr;
    }
    // Runs also when an ASSERT or a skip returns early, so the locale does not leak into later
    // tests.
    ~LocaleGuard() { setlocale(LC_CTYPE, saved.c_str()); }
    bool ok;

private:
    std::string saved;
};

// Widens byte by byte without decoding, so it suits only ASCII text such as the tables that use
// it.
std::wstring wide(const std::string &s) {
    return std::wstring(s.begin(), s.end());
}

// The reverse of wide, again for ASCII only. Passing a wchar_t buffer builds the wstring up to its
// terminator.
std::string narrow(const std::wstring &s) {
    return std::string(s.begin(), s.end());
}

// One input for both character widths. In the table, 177 answers faulty quoting, such as a quote
// left open or text directly behind a closing quote, and 937 answers a token that is too long.
struct QuotedCase {
    std::string text;
    int rc;
    std::string token; // when rc is 0
    std::string next;  // the token a second call gives, when rc is 0
};

// The longest token accepted is 1279 characters, and enclosing quotes do not count towards it. A
// quote opens a quoted part only at the start of a token or behind '=': "it's" and a"b are plain
// tokens, while key="x y" keeps its quotes in the result.
const QuotedCase quotedCases[] = {
    {"\"a b\" c", 0, "a b", "c"},
    {"  'it is'  next", 0, "it is", "next"},
    {"\"\" x", 0, "", "x"},
    {"\"a b\"", 0, "a b", ""},
    {"key=\"x y\" z", 0, "key=\"x y\"", "z"},
    {"key='x \"y\"' z", 0, "key='x \"y\"'", "z"},
    {"key=\"x y\"", 0, "key=\"x y\"", ""},
    {"plain\tnext", 0, "plain", "next"},
    {"it's fine", 0, "it's", "fine"},
    {"a\"b c", 0, "a\"b", "c"},
    {"", 0, "", ""},
    {"   ", 0, "", ""},
    {"\"a b\"c", 177, "", ""},
    {"\"abc", 177, "", ""},
    {"\"", 177, "", ""},
    {"abc\"", 177, "", ""},
    {"key=\"x y\"z", 177, "", ""},
    {"key=\"x y", 177, "", ""},
    {"key=\"", 177, "", ""},
    {std::string(1279, 'a') + " b", 0, std::string(1279, 'a'), "b"},
    {"\"" + std::string(1279, 'a') + "\"", 0, std::string(1279, 'a'), ""},
    {std::string(1280, 'a'), 937, "", ""},
    {"\"" + std::string(1280, 'a'), 937, "", ""}, // the length is reported before the quote
    {"k=\"" + std::string(1280, 'a'), 937, "", ""},
};

} // namespace

TEST(Tokens, QuotedTokensNarrow) {
    for (const QuotedCase &c : quotedCases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // The function moves a char pointer through the text, so each case gets a writable,
        // terminated copy.
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        char *cursor = text.data();
        char out[MAX_QUOTED_TOKEN + 1];
        // The filler makes sure that an empty result was really written and not just found there.
        memset(out, 'Q', sizeof out);
        ASSERT_EQ(c.rc, GetQuotedToken(&cursor, out));
        // A failure empties the output and leaves the cursor at the start of the text, so nothing
        // counts as consumed.
        if (c.rc != 0) {
            EXPECT_STREQ("", out);
            EXPECT_EQ(text.data(), cursor);
            continue;
        }
        EXPECT_EQ(c.token, std::string(out));
        // The second call continues from the cursor the first one left. At the end of the text it
        // still succeeds, with an empty token.
        ASSERT_EQ(0, GetQuotedToken(&cursor, out));
        EXPECT_EQ(c.next, std::string(out));
    }
}

TEST(Tokens, QuotedTokensWide) {
    for (const QuotedCase &c : quotedCases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::wstring w = wide(c.text);
        std::vector<wchar_t> text(w.begin(), w.end());
        text.push_back(L'\0');
        wchar_t *cursor = text.data();
        wchar_t out[MAX_QUOTED_TOKEN + 1];
        // Marking the first character is enough here, since the failure check looks only at that
        // one.
        out[0] = L'Q';
        ASSERT_EQ(c.rc, GetQuotedToken(&cursor, out));
        if (c.rc != 0) {
            EXPECT_EQ(L'\0', out[0]);
            EXPECT_EQ(text.data(), cursor);
            continue;
        }
        EXPECT_EQ(c.token, narrow(out));
        ASSERT_EQ(0, GetQuotedToken(&cursor, out));
        EXPECT_EQ(c.next, narrow(out));
    }
}

// Exactly one ending character is consumed: the closing quote of a token that began with a quote,
// otherwise the blank. Further blanks are left for the next call to skip.
TEST(Tokens, QuotedTokenCursorStopsBehindTheCharacterThatEndedIt) {
    char text[] = "\"a b\" c key=\"x\" z plain  w";
    char *cursor = text;
    char out[MAX_QUOTED_TOKEN + 1];
    ASSERT_EQ(0, GetQuotedToken(&cursor, out));
    EXPECT_STREQ(" c key=\"x\" z plain  w", cursor); // behind the closing quote
    ASSERT_EQ(0, GetQuotedToken(&cursor, out));
    EXPECT_STREQ("key=\"x\" z plain  w", cursor); // behind the blank
    ASSERT_EQ(0, GetQuotedToken(&cursor, out));
    EXPECT_STREQ("z plain  w", cursor);
    // This call takes "z" and the next takes "plain", which eats one of the two blanks before "w".
    ASSERT_EQ(0, GetQuotedToken(&cursor, out));
    ASSERT_EQ(0, GetQuotedToken(&cursor, out));
    EXPECT_STREQ(" w", cursor);
}

// The size includes the terminator, so "abcdef" with size 4 gives "abc" and leaves "def", and size
// 1 consumes nothing of "ab". Unlike the quoted form, quotes are ordinary characters and the blank
// that ends a token stays in the text. Leading blanks are skipped even when no token follows.
TEST(Tokens, PlainTokensNarrowAndWide) {
    struct Case {
        std::string text;
        unsigned size;
        std::string token;
        std::string rest;
    } cases[] = {
        {"abcdef", 4, "abc", "def"},
        {"  ab  cd", 10, "ab", "  cd"},
        {"\tab\n", 10, "ab", "\n"},
        {"\"a b\"", 10, "\"a", " b\""},
        {"", 10, "", ""},
        {"   ", 10, "", ""},
        {"ab", 1, "", "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        char *cursor = text.data();
        char out[16];
        GetToken(&cursor, out, c.size);
        EXPECT_EQ(c.token, std::string(out));
        EXPECT_EQ(c.rest, std::string(cursor));

        std::wstring w = wide(c.text);
        std::vector<wchar_t> wtext(w.begin(), w.end());
        wtext.push_back(L'\0');
        wchar_t *wcursor = wtext.data();
        wchar_t wout[16];
        GetToken(&wcursor, wout, c.size);
        EXPECT_EQ(c.token, narrow(wout));
        EXPECT_EQ(c.rest, narrow(wcursor));
    }
}

TEST(Tokens, MultibyteCharactersAreNeverCut) {
    LocaleGuard utf8("en_US.UTF-8");
    if (!utf8.ok)
        GTEST_SKIP() << "no UTF-8 locale";
    char text[] = "a\xC3\xA9z";
    char *cursor = text;
    char out[8];
    GetToken(&cursor, out, 3); // room for "a" and one byte of the e acute
    EXPECT_STREQ("a", out);
    EXPECT_STREQ("\xC3\xA9z", cursor);

    // The blank between the two characters belongs to the token, and their bytes must come through
    // unchanged.
    char quoted[] = "\"\xC3\xA9 \xC3\xBC\" x";
    cursor = quoted;
    char qout[MAX_QUOTED_TOKEN + 1];
    ASSERT_EQ(0, GetQuotedToken(&cursor, qout));
    EXPECT_STREQ("\xC3\xA9 \xC3\xBC", qout);
}

// A word matches when it is a prefix of the keyword in the same case and has at least the minimum
// length. With minimum 3, "DEF" passes and "DE" does not. An empty word fails even with minimum 0.
TEST(Tokens, Abbreviations) {
    struct Case {
        const char *word;
        const char *keyword;
        int minimum;
        int expected;
    } cases[] = {
        {"DEF", "DEFAULTSERVER", 3, 1},
        {"DE", "DEFAULTSERVER", 3, 0},
        {"DEFAULTSERVER", "DEFAULTSERVER", 3, 1},
        {"DEFAULTSERVERX", "DEFAULTSERVER", 3, 0},
        {"DEFA", "DEFAULTSERVER", 3, 1},
        {"DEFX", "DEFAULTSERVER", 3, 0},
        {"def", "DEFAULTSERVER", 3, 0},
        {"", "DEFAULTSERVER", 0, 0},
        {"D", "DEFAULTSERVER", 0, 1},
        {"D", "DEFAULTSERVER", 1, 1},
        {"X", "DEFAULTSERVER", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.minimum));
        EXPECT_EQ(c.expected, Abbrev(c.word, c.keyword, c.minimum));
        EXPECT_EQ(c.expected, Abbrev(wide(c.word).c_str(), wide(c.keyword).c_str(), c.minimum));
    }
    // The cast picks the char overload; a bare nullptr would fit the wchar_t one as well.
    EXPECT_EQ(0, Abbrev(static_cast<const char *>(nullptr), "A", 0));
}

// The multi wildcard stands for zero or more characters, the single one for exactly one. The
// harder cases need the first to stretch: in "abcbd" against "a*b?" it must take "bc", because
// stopping at the first b would leave "bd" for a single "?".
TEST(Tokens, WildcardMatching) {
    struct Case {
        std::string name;
        std::string pattern;
        int ignoreCase;
        int expected;
    } cases[] = {
        {"", "*", 0, 1},
        {"", "**", 0, 1},
        {"", "", 0, 1},
        {"a", "", 0, 0},
        {"", "?", 0, 0},
        {"a", "a*", 0, 1},
        {"ac", "a?c", 0, 0},
        {"abc", "a?c", 0, 1},
        {"x.c", "**.c", 0, 1},
        {"x.c", "*.c", 0, 1},
        {".c", "*.c", 0, 1},
        {"x.cc", "*.c", 0, 0},
        {"a", "a*b", 0, 0},
        {"ab", "a*b", 0, 1},
        {"abab", "*ab", 0, 1},
        {"abcbd", "a*b?", 0, 1},
        {"aXbYc", "a*b*c", 0, 1},
        {"aXbY", "a*b*c", 0, 0},
        {"abc", "ABC", 1, 1},
        {"abc", "ABC", 0, 0},
        {"ABC", "a*", 1, 1},
        {"abc", "abcd", 0, 0},
        {"abcd", "abc", 0, 0},
        {"mississippi", "*sip*", 0, 1},
        {"mississippi", "*s?p*i", 0, 1},
        {"mississippi", "m*iss*iss*ppi", 0, 1},
        {"mississippi", "m*iss*iss*iss*", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " ~ " + c.pattern);
        EXPECT_EQ(c.expected, Match(c.name.c_str(), (unsigned)c.name.size(), c.pattern.c_str(),
                                    (unsigned)c.pattern.size(), '*', '?', c.ignoreCase));
    }
}

TEST(Tokens, WildcardMatchingWithOtherWildcardsAndLengths) {
    // The space-management commands use the control characters 24 and 25.
    const char multi = 24, single = 25;
    // Reads as f, one character, "le", then anything. In "file.txt" the i fills the single
    // wildcard; in "fle.txt" the l does, and "e." is then no "le".
    std::string pattern = std::string("f") + single + "le" + multi;
    EXPECT_EQ(1, Match("file.txt", 8, pattern.c_str(), (unsigned)pattern.size(), multi, single, 0));
    EXPECT_EQ(0, Match("fle.txt", 7, pattern.c_str(), (unsigned)pattern.size(), multi, single, 0));
    // "*" is an ordinary character then.
    EXPECT_EQ(0, Match("abc", 3, "*", 1, multi, single, 0));
    EXPECT_EQ(1, Match("*", 1, "*", 1, multi, single, 0));

    // Only the given lengths take part.
    EXPECT_EQ(1, Match("abcdef", 3, "abc", 3, '*', '?', 0));
    // A pattern length of 3 leaves "ab*", so the z is not asked for.
    EXPECT_EQ(1, Match("abc", 3, "ab*z", 3, '*', '?', 0));
}

TEST(Tokens, WildcardMatchingOnWholeCharacters) {
    LocaleGuard utf8("en_US.UTF-8");
    if (!utf8.ok)
        GTEST_SKIP() << "no UTF-8 locale";
    // Lengths are passed in bytes, yet a single wildcard takes a whole character: "r?sum?" covers
    // all 8 bytes. The pattern with doubled wildcards would match only if each took one byte.
    const char name[] = "r\xC3\xA9sum\xC3\xA9";  // 6 characters, 8 bytes
    const char upper[] = "R\xC3\x89SUM\xC3\x89"; // the same in capitals
    EXPECT_EQ(1, Match(name, 8, "r?sum?", 6, '*', '?', 0));
    EXPECT_EQ(0, Match(name, 8, "r??sum??", 8, '*', '?', 0));
    EXPECT_EQ(1, Match(name, 8, upper, 8, '*', '?', 1));
    EXPECT_EQ(0, Match(name, 8, upper, 8, '*', '?', 0));
    EXPECT_EQ(1, Match(name, 8, "*\xC3\xA9", 3, '*', '?', 0));
}

// Many multi wildcards against a long name that almost matches: a plain
// backtracking search takes exponential time here.
TEST(Tokens, WildcardMatchingStaysFastOnManyWildcards) {
    std::string name(200, 'a');
    std::string pattern;
    for (int i = 0; i < 20; i++)
        pattern += "*a";
    pattern += "*b";
    EXPECT_EQ(0, Match(name.c_str(), (unsigned)name.size(), pattern.c_str(),
                       (unsigned)pattern.size(), '*', '?', 0));
    // The final b satisfies "*b", and the twenty "*a" pieces find enough among the 200 letters
    // before it.
    name += "b";
    EXPECT_EQ(1, Match(name.c_str(), (unsigned)name.size(), pattern.c_str(),
                       (unsigned)pattern.size(), '*', '?', 0));
}

// Case is ignored and a word may be shortened, as in "Ye" or "of". "o" could begin both "on" and
// "off", so it stays unknown, as do words with extra letters such as "yess".
TEST(Tokens, YesAndNoWords) {
    struct Case {
        const char *word;
        int expected;
    } cases[] = {
        {"yes", 1},
        {"YES", 1},
        {"Ye", 1},
        {"y", 1},
        {"On", 1},
        {"1", 1},
        {"10-4", 1},
        {"sure", 1},
        {"no", 0},
        {"Off", 0},
        {"of", 0},
        {"0", 0},
        {"nein", 0},
        {"bogus", 0},
        {"maybe", TOGGLE_UNKNOWN},
        {"", TOGGLE_UNKNOWN},
        {"o", TOGGLE_UNKNOWN},
        {"yess", TOGGLE_UNKNOWN},
        {"es", TOGGLE_UNKNOWN},
        {"affirmativeaffirmativeaffirmative", TOGGLE_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(c.expected, utilParseToggle(c.word, 1, 0));
    }
    // The caller supplies the two answers; 7 and 9 show that they are handed back as given.
    EXPECT_EQ(7, utilParseToggle("true", 7, 9));
    EXPECT_EQ(9, utilParseToggle("false", 7, 9));
    EXPECT_EQ(TOGGLE_UNKNOWN, utilParseToggle(nullptr, 1, 0));
}

namespace {

std::string rendered(const std::vector<unsigned char> &bytes, CharForm form) {
    // Hex takes two characters a byte and grouping adds less than one more, so three per byte plus
    // a few for the terminator is enough.
    std::vector<char> out(3 * bytes.size() + 8, 'Q');
    std::vector<unsigned char> copy(bytes);
    int n = PrintStrToBuf(out.data(), copy.data(), (int)copy.size(), form);
    std::string s(out.data());
    // The returned count leaves out the terminator. Equality also shows that a zero byte in the
    // input does not end the text early.
    EXPECT_EQ((int)s.size(), n);
    return s;
}

// Builds the expected grouped layout for the bytes 0, 1, 2 and so on. The separator goes before a
// group, not after it, so the last group has nothing behind it.
std::string groupedHex(int count) {
    std::string s;
    for (int i = 0; i < count; i++) {
        if (i && i % 4 == 0)
            s += (i % 32 == 0) ? " \n" : " ";
        char h[3];
        snprintf(h, sizeof h, "%.2X", static_cast<unsigned char>(i));
        s += h;
    }
    return s;
}

} // namespace

TEST(Tokens, ByteRenderingInEachForm) {
    // Which bytes count as printable depends on the locale; in "C" the byte 0xFF shows as a dot.
    LocaleGuard c("C");
    std::vector<unsigned char> mixed = {'a', 0x01, 'Z', 0xFF, ' ', 0x00};
    // The same bytes are rendered in two forms below: 0x40 is a blank in EBCDIC but '@' in ASCII.
    std::vector<unsigned char> ebcdic = {0xC1, 0x81, 0xF1, 0x40, 0x4B, 0x15, 0x00};
    std::vector<unsigned char> seventy(70);
    for (int i = 0; i < 70; i++)
        seventy[i] = (unsigned char)i;
    struct Case {
        std::vector<unsigned char> bytes;
        CharForm form;
        std::string expected;
    } cases[] = {
        {mixed, cfASCII, "a.Z. ."},
        {mixed, cfHex, "61015AFF2000"},
        {{}, cfHex, ""},
        {ebcdic, cfEBCDIC, "Aa1 ..."},
        {ebcdic, cfASCII, "...@K.."},
        {{1, 2, 3, 4}, cfHexGroup, "01020304"},
        {{1, 2, 3, 4, 5}, cfHexGroup, "01020304 05"},
        {seventy, cfHexGroup, groupedHex(70)},
        {{'o', 'k'}, cfSBCS, "ok"},
        {mixed, static_cast<CharForm>(7), "a.Z. ."}, // the type holds 0 to 7: 7 is no form
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, rendered(c.bytes, c.form));
    }
    // Two full lines of grouped hex end in a blank and a newline each.
    std::string two = groupedHex(65);
    // Checks the helper itself: a line holds 8 groups of 8 digits with 7 blanks between them, 71
    // characters, so the blank sits at index 71 and the newline at 72.
    EXPECT_EQ(72u, two.find('\n'));
    EXPECT_EQ(std::string(" \n"), two.substr(71, 2));
}

TEST(Tokens, SingleByteFormFallsBackToHexForMultibyteText) {
    LocaleGuard utf8("en_US.UTF-8");
    if (!utf8.ok)
        GTEST_SKIP() << "no UTF-8 locale";
    // One multibyte character turns the whole text to hex, including the plain 'o'. A zero byte
    // does not, and shows as a dot.
    EXPECT_EQ("6FC3A9", rendered({'o', 0xC3, 0xA9}, cfSBCS));
    EXPECT_EQ("o.k", rendered({'o', 0x00, 'k'}, cfSBCS));
}

TEST(Tokens, ByteRenderingToAStreamEqualsTheBuffer) {
    LocaleGuard c("C");
    std::vector<unsigned char> bytes(100);
    // The product wraps at 256, for example 37 * 7 = 259 becomes 3, which mixes printable and
    // unprintable bytes.
    for (int i = 0; i < 100; i++)
        bytes[i] = (unsigned char)(i * 7);
    for (CharForm form : {cfEBCDIC, cfASCII, cfHex, cfHexGroup, cfSBCS}) {
        SCOPED_TRACE((int)form);
        FILE *f = tmpfile();
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(0, PrintStr(f, bytes.data(), (int)bytes.size(), form));
        // The position after writing is the length of the output. The rewind is also needed before
        // a stream may change from writing to reading.
        long size = ftell(f);
        rewind(f);
        std::string written((size_t)size, '\0');
        ASSERT_EQ((size_t)size, fread(written.data(), 1, (size_t)size, f));
        fclose(f);
        EXPECT_EQ(rendered(bytes, form), written);
    }
    EXPECT_EQ(-1, PrintStr(nullptr, bytes.data(), 1, cfHex));
}
