/*
 * Exercises the path, quoting, comparison, blank, character-pair and case-map helpers with literal
 * inputs and expected results, and ends with the check for files already handled. Several of the
 * functions under test rewrite their argument in place, so small helpers copy each input into a
 * writable, terminated buffer and hand back the result as a string. The case-map tests run
 * UpperCase and then MixCase through one shared helper, because the second call needs the map the
 * first one produced.
 */
#include "foundation/path_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fileio/file_spec.h"
#include "foundation/linked_list.h"

namespace {

// DoCanon edits its argument in place, so the text goes into a writable buffer with its own
// terminator. The returned string ends at the first null, which makes a shortened path compare
// correctly.
std::string canon(const std::string &path, char sep = '/') {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    DoCanon(buf.data(), sep);
    return buf.data();
}

TEST(DoCanon, ResolvesDotsAndKeepsPrefixesAndTrailingSeparator) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/a/b/../c/./d/", "/a/c/d/"},
        {"/..", "/"},
        {"//srv/x/../y", "//srv/y"},
        {"a/./b", "a/b"},
        {"a/..", ""},
        {"/a/..", "/"},
        {"/a/b/", "/a/b/"},
        {"/a//b///c", "/a/b/c"},
        {"../../a", "a"},       // never above the start
        {"/a/b/../../..", "/"}, // nor above the root
        {"///a//b", "///a/b"},  // up to three leading separators stay
        {"////a", "///a"},
        {"/", "/"},
        {"", ""},
        {"{//a/../b", "{//b"}, // name prefix
        {"{\"//x/./y", "{\"//x/y"},
        {"{//{\"//a/../b/", "{//{\"//b/"},
        {"/a/../", "/"},          // the trailing separator is not doubled
        {"a/../", ""},            // an emptied relative path does not become the root
        {"/a/.../b", "/a/.../b"}, // only "." and ".." are special
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.out, canon(c.in)) << c.in;
    // With the backslash as separator, ".", "x" and ".." are resolved and the trailing separator
    // stays.
    EXPECT_EQ("\\a\\b\\", canon("\\a\\.\\x\\..\\b\\", '\\'));
    EXPECT_EQ("a/../b", canon("a/../b", '\\')); // "/" is no separator here
}

TEST(ParseUncName, SplitsServerShareAndRest) {
    char name[] = "SRV1/Share/Dir/File";
    char server[32], share[32];
    char *rest = nullptr;
    parseUncName(name, server, share, &rest);
    EXPECT_STREQ("srv1", server);
    EXPECT_STREQ("share", share);
    ASSERT_NE(nullptr, rest);
    EXPECT_STREQ("/Dir/File", rest);
    // The rest is a pointer into the caller's buffer, not a copy: "SRV1/Share" takes 4 + 1 + 5 =
    // 10 characters. That is also why it keeps its upper case while server and share are lowered.
    EXPECT_EQ(name + 10, rest);

    // Without a rest pointer, everything behind the first slash goes to share. The second parse
    // also depends on the first having left name whole.
    parseUncName(name, server, share, nullptr);
    EXPECT_STREQ("srv1", server);
    EXPECT_STREQ("share/dir/file", share);

    char onlyShare[] = "Srv/Share";
    parseUncName(onlyShare, server, share, &rest);
    EXPECT_STREQ("share", share);
    EXPECT_STREQ("", rest);

    char noSlash[] = "SERVER";
    // With no slash in the name share gets no new text but is still lowered, so it must hold a
    // terminated string before the call.
    strcpy(share, "KEPT");
    parseUncName(noSlash, server, share, &rest);
    EXPECT_STREQ("server", server);
    EXPECT_STREQ("kept", share); // not written, only folded
}

std::string compress(const std::string &path, unsigned short max) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    strCompressPathName(buf.data(), max);
    return buf.data();
}

// The sample path has 34 characters. Head, "/..." and "/file.txt" make 5 + 4 + 9 = 18; "/alpha"
// raises that to 24 and "/projects" to 33. The limits 24 and 33 therefore hit exact fits, and 20
// leaves "/alpha" out.
TEST(StrCompressPathName, KeepsHeadAndAsMuchOfTheEndAsFits) {
    const std::string p = "/home/user/projects/alpha/file.txt";
    EXPECT_EQ("/home/.../file.txt", compress(p, 20));
    EXPECT_EQ("/home/.../alpha/file.txt", compress(p, 24));
    EXPECT_EQ("/home/.../projects/alpha/file.txt", compress(p, 33));
    EXPECT_EQ(p, compress(p, static_cast<unsigned short>(p.size())));
    // Still longer than max: head, "..." and the last component.
    EXPECT_EQ("/home/.../file.txt", compress(p, 5));
    EXPECT_EQ("home/.../file.txt", compress("home/user/projects/alpha/file.txt", 20));
    // Nothing to leave out, or nothing gained.
    EXPECT_EQ("/averyveryverylongname", compress("/averyveryverylongname", 5));
    EXPECT_EQ("/a/b", compress("/a/b", 2));
    // Here "/a/.../c" would need 8 characters against the 6 of the original, so the path stays as
    // it is although it exceeds the limit.
    EXPECT_EQ("/a/b/c", compress("/a/b/c", 3));
}

// A blank or tab brings on the quotes, and a text already quoted at both ends stays as it is. A
// quote at the front alone does not count, so that text gets a full pair around it. The buffer
// needs room for two more characters.
TEST(InQuotes, QuotesTextsWithBlanksOnce) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"a b", "\"a b\""}, {"a\tb", "\"a\tb\""},   {"ab", "ab"}, {"\"a b\"", "\"a b\""},
        {"", ""},           {"\"a b", "\"\"a b\""},
    };
    for (const Case &c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        InQuotes(buf);
        EXPECT_STREQ(c.out, buf) << c.in;
    }
    wchar_t wide[16] = L"x y";
    InQuotes(wide);
    EXPECT_STREQ(L"\"x y\"", wide);

    // One character above the limit, with a blank that would otherwise call for quotes: the text
    // must come back unchanged. The three extra bytes hold the terminator and the two quotes,
    // should they be added.
    std::string longText(IN_QUOTES_MAX_LEN + 1, 'a');
    longText[5] = ' ';
    std::vector<char> buf(longText.begin(), longText.end());
    buf.resize(buf.size() + 3, '\0');
    InQuotes(buf.data());
    EXPECT_EQ(longText, buf.data());
}

// The result is the root to put in front of the name. A null or empty argument gives an empty text
// rather than null, and so does "/" before "/etc", which would otherwise become "//etc". "/home"
// before "/x" stays, since the join has just one separator.
TEST(StrCheckRoot, NoSecondSeparatorBeforeAName) {
    EXPECT_STREQ("", strCheckRoot(nullptr, "x"));
    EXPECT_STREQ("", strCheckRoot("/", nullptr));
    EXPECT_STREQ("", strCheckRoot("/", ""));
    EXPECT_STREQ("", strCheckRoot("/", "/etc"));
    EXPECT_STREQ("/", strCheckRoot("/", "etc"));
    EXPECT_STREQ("/home", strCheckRoot("/home", "/x"));
}

TEST(StrCmpFS, CaseAndPrefixComparisons) {
    // A third argument of 0 ignores case and 1 respects it; leaving it out respects case too.
    EXPECT_EQ(0, strStrCmpFS("ABC", "abc", 0));
    EXPECT_NE(0, strStrCmpFS("ABC", "abc", 1));
    EXPECT_EQ(0, strStrCmpFS("abc", "abc"));
    EXPECT_NE(0, strStrCmpFS("abc", "ABC"));
    EXPECT_EQ(0, strStrCmpFS("abc", L"abc"));
    EXPECT_EQ(0, strStrnCmpFS("/home/user", "/home", 5));
    // The first five characters agree, yet the result is not 0: the count does not simply cut both
    // texts off. The second text has six characters here, while the matching call above passes
    // exactly five.
    EXPECT_NE(0, strStrnCmpFS("/home/user", "/home/", 5));
    EXPECT_NE(0, strStrnCmpFS("/ho", "/home", 5));
}

TEST(Blanks, StripAndConvert) {
    char lead[] = " \t x y ";
    EXPECT_STREQ("x y ", strStripLeadingSpaces(lead));
    EXPECT_EQ(nullptr, strStripLeadingSpaces(nullptr));
    char trail[] = " x y \t\n ";
    strStripTrailingSpaces(trail);
    EXPECT_STREQ(" x y", trail);
    char white[] = " \t";
    strStripTrailingSpaces(white);
    EXPECT_STREQ("", white);

    char path[] = "a/b/c/d";
    // The 4 limits the characters looked at, not the replacements: the slashes at offsets 1 and 3
    // change, the one at offset 5 does not.
    strConvertChar(path, '/', '\\', 4);
    EXPECT_STREQ("a\\b\\c/d", path);
}

TEST(Ucs, BigEndianPairsBothWays) {
    char ucs[8];
    // The fill value makes a stray write visible: byte 4 must still hold it after two characters
    // have become four bytes.
    memset(ucs, 0x7F, sizeof ucs);
    unsigned len = 99;
    strLocalToUcs("AB", 2, ucs, sizeof ucs, &len);
    EXPECT_EQ(4u, len);
    EXPECT_EQ(0, memcmp("\0A\0B", ucs, 4));
    EXPECT_EQ(0x7F, ucs[4]); // no terminator
    // Five characters would need ten bytes. Five bytes of room hold two pairs, and the odd byte is
    // not counted.
    strLocalToUcs("ABCDE", 5, ucs, 5, &len);
    EXPECT_EQ(4u, len); // only whole pairs that fit

    char local[8];
    memset(local, 'x', sizeof local);
    strUcsToLocal("\0H\0i\0!", 6, local, sizeof local, &len);
    EXPECT_EQ(3u, len);
    EXPECT_STREQ("Hi!", local);
    strUcsToLocal("\0H\0i\0!", 6, local, 3, &len); // room for two and the terminator
    EXPECT_EQ(2u, len);
    EXPECT_STREQ("Hi", local);
}

// UpperCase into a map followed by a guard byte, then MixCase back.
struct CaseResult {
    std::string upper;
    std::vector<unsigned char> map;
    std::string restored;
};

// The byte behind the map must keep its fill value, which shows that UpperCase stays within
// caseMapSize. The length starts at -1 so that one left unset fails the check. Both calls get the
// same asciiOnly, since they must agree on which characters take a bit. The checks are EXPECT
// because a fatal assertion cannot be used in a function that returns a value.
CaseResult roundTrip(const std::string &name, int asciiOnly = 0) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    unsigned size = caseMapSize(static_cast<unsigned>(name.size()));
    std::vector<unsigned char> map(size + 1, 0xA5);
    int mapLen = -1;
    UpperCase(buf.data(), map.data(), &mapLen, asciiOnly);
    EXPECT_EQ(0xA5, map[size]) << "map overrun for " << name;
    EXPECT_GE(mapLen, 1);
    EXPECT_LE(static_cast<unsigned>(mapLen), size);
    CaseResult r;
    r.upper = buf.data();
    r.map.assign(map.begin(), map.begin() + mapLen);
    MixCase(buf.data(), map.data(), mapLen, asciiOnly);
    r.restored = buf.data();
    return r;
}

TEST(CaseMap, ModesAndBits) {
    CaseResult r = roundTrip("abc");
    EXPECT_EQ("ABC", r.upper);
    // The low two bits of the first byte tell the mode: 2 for all lower case, 0 for all upper
    // case, 1 when single bits follow.
    EXPECT_EQ(std::vector<unsigned char>{0x02}, r.map);
    EXPECT_EQ("abc", r.restored);

    r = roundTrip("aBc");
    EXPECT_EQ("ABC", r.upper);
    // From bit 2 on, each letter has one bit, set for lower case: a sets bit 2, B leaves bit 3
    // clear, c sets bit 4, giving 0x15.
    EXPECT_EQ(std::vector<unsigned char>{0x01 | 1 << 2 | 1 << 4}, r.map);
    EXPECT_EQ("aBc", r.restored);

    r = roundTrip("ABC");
    EXPECT_EQ(std::vector<unsigned char>{0x00}, r.map);
    EXPECT_EQ("ABC", r.restored);

    r = roundTrip("123");
    EXPECT_EQ(std::vector<unsigned char>{0x01}, r.map);
    EXPECT_EQ("123", r.restored);

    // Characters without case take no bit; bits run on into the next byte.
    r = roundTrip("a.b-cdefghiJ");
    EXPECT_EQ("A.B-CDEFGHIJ", r.upper);
    // Ten letters take a bit. The six from a to f fill bits 2 to 7, which with mode 1 gives 0xFD;
    // g, h and i set bits 0 to 2 of the next byte, and J leaves bit 3 clear.
    EXPECT_EQ((std::vector<unsigned char>{0xFD, 0x07}), r.map);
    EXPECT_EQ("a.b-cdefghiJ", r.restored);
}

TEST(CaseMap, RoundTripsAndMapSizes) {
    // Six letters just fill the first byte and seven spill into a second; sixteen reach a third.
    // The empty name still yields a map of at least one byte.
    for (const char *name : {"abcdeF", "abcdefG", "ABCDEFGHIJKLMNOp", "aBcDeFgHiJkLmNoPqRsT",
                             "/Usr/Local/Bin/x", "x", "", "Mixed Case Name.TXT"}) {
        CaseResult r = roundTrip(name);
        EXPECT_EQ(name, r.restored);
        std::string upper = name;
        for (char &c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(upper, r.upper);
    }
}

TEST(CaseMap, AsciiOnlyLeavesHighBytesAlone) {
    CaseResult r = roundTrip("a\xE9z", 1);
    EXPECT_EQ("A\xE9Z", r.upper);
    // The high byte does not count as a letter, so the name is still all lower case and needs no
    // single bits.
    EXPECT_EQ(std::vector<unsigned char>{0x02}, r.map);
    EXPECT_EQ("a\xE9z", r.restored);
}

TEST(CheckRedundancy, SkipsFilesAlreadyHandled) {
    LinkedList_t *done = new_LinkedList(nullptr, 0);
    ASSERT_NE(nullptr, done);
    char handled[] = "/data/dir/file1";
    done->InsertAtBottom(done, handled);

    char hl[] = "/data/dir", ll1[] = "/file1", ll2[] = "/file2";
    fileSpec_t spec{};
    spec.hl = hl;
    spec.ll = ll1;
    // The name looked up is hl followed by ll: "/data/dir" and "/file1" give the entry in the
    // list, hence 144. With "/file2" there is no match and the result is 0.
    EXPECT_EQ(144, CheckRedundancy(&spec, done));
    spec.ll = ll2;
    EXPECT_EQ(0, CheckRedundancy(&spec, done));
    delete_LinkedList(done);
}

} // namespace
