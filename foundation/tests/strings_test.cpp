/*
 * Pins down how the string helpers treat narrow and wide text, both in UTF-8 and in a single-byte
 * locale. Tests whose result depends on the encoding select their locale first, because the same
 * bytes form different characters under another one. Two rules recur: positions and replacements
 * respect whole characters, and text that cannot be decoded or converted gives an error or a
 * mismatch instead of a partial result. StrTok keeps its place between calls, so the order of
 * calls matters in its tests. Allocated copies are checked with chkSnake and released with
 * vudFree.
 */
#include "foundation/strings.h"

#include "foundation/guarded_memory.h"

#include "foundation/tests/locale_scope.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace {

// The bytes C3 A9 are one character (é) under the first locale and two under the second, so a
// literal with high bytes is only right together with the locale its test selects.
const char *const kUtf8 = "en_US.UTF-8";
const char *const kLatin1 = "en_US"; // ISO-8859-1

// Reduces a compare result to -1, 0 or 1, so that a table can state the order without fixing the
// size of the difference: -5 gives 0 - 1 = -1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// ---- Null and empty arguments --------------------------------------------

TEST(StrNullArguments, LengthCopyAndAppend) {
    // The casts pick the overload; a bare nullptr would fit the narrow and the wide form equally
    // well.
    EXPECT_EQ(0u, StrLen(static_cast<const char *>(nullptr)));
    EXPECT_EQ(0u, StrLen(static_cast<const wchar_t *>(nullptr)));

    // The preset text proves that a null source leaves the destination untouched. A source that
    // fails to convert behaves differently: it empties the destination.
    char out[8] = "keep";
    EXPECT_EQ(nullptr, StrCpy(out, static_cast<const char *>(nullptr)));
    EXPECT_STREQ("keep", out);
    EXPECT_EQ(nullptr, StrCpy(out, static_cast<const wchar_t *>(nullptr)));
    EXPECT_STREQ("keep", out);

    EXPECT_EQ(nullptr, StrDup(static_cast<const char *>(nullptr)));
    // In the two-argument form the typed first argument selects the kind of the result, here a
    // wide copy of narrow text.
    EXPECT_EQ(nullptr, StrDup(static_cast<wchar_t *>(nullptr), static_cast<const char *>(nullptr)));
}

TEST(StrNullArguments, SearchesGiveNullOrZero) {
    EXPECT_EQ(nullptr, StrpBrk("abc", ""));
    EXPECT_EQ(nullptr, StrpBrk(static_cast<const char *>(nullptr), "a"));
    EXPECT_EQ(nullptr, StrpBrk(L"", L"a"));
    EXPECT_EQ(0u, StrSpn("abc", ""));
    EXPECT_EQ(0u, StrcSpn("abc", "")); // not 3 as strcspn would give
    EXPECT_EQ(0u, StrcSpn(static_cast<const char *>(nullptr), "x"));
    EXPECT_EQ(0u, StrcSpn(L"abc", L""));
    // An empty search text is not found, whereas strstr would return the start of the searched
    // text.
    EXPECT_EQ(nullptr, StrStr("abc", ""));
    EXPECT_EQ(nullptr, StrStr(L"", L"a"));
    EXPECT_EQ(nullptr, CharAdv(static_cast<const char *>(nullptr)));
    EXPECT_EQ(nullptr, CharAdv(""));
    EXPECT_EQ(nullptr, CharAdv(L""));
    // A null text counts as upper and as lower case alike, but not as single-byte text. The
    // in-place changers below report 0 for null, not the -1 they give for invalid text.
    EXPECT_EQ(1, IsStrUpper(static_cast<const char *>(nullptr)));
    EXPECT_EQ(1, IsStrLower(static_cast<const wchar_t *>(nullptr)));
    EXPECT_EQ(0, IsSBCSStr(static_cast<const char *>(nullptr)));
    EXPECT_EQ(0, ReplaceChar(static_cast<char *>(nullptr), 'a', 'b'));
    EXPECT_EQ(0, StrUpper(static_cast<char *>(nullptr)));
}

// ---- Case-insensitive and collating compares ------------------------------

struct ICase {
    const char *a; // null stands for a null argument
    const char *b;
    // Limit handed to StrniCmp. Zero means no limit, not an empty compare: "abc" against "ABD"
    // with 0 must still give -1.
    unsigned n;
    int expectSign;
};

// Widens byte by byte without consulting the locale, which is correct for the ASCII rows of the
// table only. Going through unsigned char keeps high bytes from turning negative. The argument
// must not be null; the caller checks that.
std::wstring widen(const char *s) {
    std::wstring w;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p)
        w += static_cast<wchar_t>(*p);
    return w;
}

TEST(StriCmp, AllArgumentKindsAgree) {
    const ICase cases[] = {
        {nullptr, "x", 0, -1},  {"x", nullptr, 0, 1},    {nullptr, nullptr, 0, 0},
        {"abc", "ABD", 0, -1},  {"abc", "ABC", 0, 0},    {"ABC", "abb", 0, 1},
        {"abcd", "ABCE", 3, 0}, {"abcd", "ABCE", 0, -1}, {"ab", "ABC", 0, -1},
        {"abc", "AB", 0, 1},    {"", "", 0, 0},          {"abc", "ABCD", 3, 0},
    };
    for (const ICase &c : cases) {
        // The wide strings have to outlive the pointers taken from them, so they are named locals.
        // Null stays null instead of becoming an empty text, since the two compare differently.
        std::wstring wa = c.a ? widen(c.a) : L"", wb = c.b ? widen(c.b) : L"";
        const wchar_t *pa = c.a ? wa.c_str() : nullptr;
        const wchar_t *pb = c.b ? wb.c_str() : nullptr;
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)") +
                     " n=" + std::to_string(c.n));
        EXPECT_EQ(c.expectSign, sign(StrniCmp(c.a, c.b, c.n)));
        EXPECT_EQ(c.expectSign, sign(StrniCmp(pa, c.b, c.n)));
        EXPECT_EQ(c.expectSign, sign(StrniCmp(pa, pb, c.n)));
        // StriCmp takes no limit, so rows with one do not apply to it: "abcd" and "ABCE" are equal
        // for 3 characters but differ as whole texts.
        if (c.n == 0) {
            EXPECT_EQ(c.expectSign, sign(StriCmp(c.a, c.b)));
            EXPECT_EQ(c.expectSign, sign(StriCmp(c.a, pb)));
            EXPECT_EQ(c.expectSign, sign(StriCmp(pa, c.b)));
            EXPECT_EQ(c.expectSign, sign(StriCmp(pa, pb)));
        }
    }
}

TEST(StriCmp, DifferenceOfUpperCaseForms) {
    EXPECT_EQ('C' - 'D', StriCmp("abc", "ABD"));
    // A plain difference against the terminator would be 0 - 'C' = -67.
    EXPECT_EQ(-1, StriCmp("ab", "abc")); // the first ends first: exactly -1
}

TEST(StriCmp, FoldsMultibyteLettersAndKeepsInvalidBytesApart) {
    USE_LOCALE(loc, kUtf8);
    EXPECT_EQ(0, StriCmp("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89")); // été / ÉTÉ
    EXPECT_EQ(0, StriCmp("\xC3\xA9t\xC3\xA9", L"\u00C9T\u00C9"));
    // The limit of 1 covers é as a whole although it takes two bytes in the narrow text; x and y
    // lie beyond it.
    EXPECT_EQ(0, StrniCmp(L"\u00E9x", "\xC3\x89y", 1));
    // An invalid byte equals only itself and is not taken for a letter.
    EXPECT_EQ(0, StriCmp("a\xFF", "A\xFF"));
    // Both bytes are invalid, and they must not collapse into one common "bad character" that
    // would make them equal.
    EXPECT_NE(0, StriCmp("a\xFF", "a\xFE"));
    EXPECT_NE(0, StriCmp("\xE9", "\xC3\x89")); // Latin-1 é is not É in UTF-8
    // An invalid byte still needs a place in the order; this one sorts after the ASCII letters.
    EXPECT_GT(StriCmp("\xFF", "z"), 0);
}

TEST(StrColl, NullOrderAndLocaleOrder) {
    // Null sorts before text and equals null, with exact results of 1, 0 and -1. For real text
    // only the sign is checked, because the size of a collation result carries no meaning.
    EXPECT_EQ(1, StrColl("a", static_cast<const char *>(nullptr)));
    EXPECT_EQ(0, StrColl(static_cast<const char *>(nullptr), static_cast<const char *>(nullptr)));
    EXPECT_EQ(-1, StrColl(static_cast<const char *>(nullptr), "a"));
    EXPECT_EQ(-1, StrColl(static_cast<const wchar_t *>(nullptr), L"a"));
    EXPECT_LT(StrColl("a", "b"), 0);
    EXPECT_GT(StrColl(L"b", L"a"), 0);
}

TEST(StrCmp, MixedKindsConvertTheSecondArgument) {
    USE_LOCALE(loc, kUtf8);
    EXPECT_EQ(0, StrCmp("\xC3\xA9", L"\u00E9"));
    EXPECT_EQ(0, StrCmp(L"\u00E9", "\xC3\xA9"));
    EXPECT_LT(StrCmp("a", L"b"), 0);
    EXPECT_GT(StrCmp(L"b", "a"), 0);
    // The second literal is split because a hex escape swallows all hex digits after it: \xA9ac
    // would be read as one escape.
    EXPECT_EQ(0, StrnCmp(L"\u00E9ab",
                         "\xC3\xA9"
                         "ac",
                         2));
    // With a limit of 3 characters the compare reaches b against c. If the limit counted bytes, it
    // would end after é and a, and the texts would look equal.
    EXPECT_NE(0, StrnCmp(L"\u00E9ab",
                         "\xC3\xA9"
                         "ac",
                         3));
    // A second argument that cannot be converted is never equal.
    EXPECT_NE(0, StrCmp(L"\u00E9", "\xE9"));
    EXPECT_NE(0, StrnCmp(L"x", "\xFF", 1));
}

TEST(StrCmp, UnrepresentableWideTextIsNeverEqual) {
    USE_LOCALE(loc, kLatin1);
    // A question mark is a common substitute in lossy conversions; were the euro sign replaced by
    // one, these texts would wrongly match.
    EXPECT_NE(0, StrCmp("?", L"\u20AC")); // the euro sign has no Latin-1 byte
    EXPECT_EQ(0, StrCmp("\xE9", L"\u00E9"));
}

// ---- Multibyte-aware searches -------------------------------------------

TEST(StrSearch, PositionsAreBytesOfWholeCharacters) {
    USE_LOCALE(loc, kUtf8);
    // Byte offsets: é at 0 and 1, slash at 2, a at 3, é at 4 and 5, slash at 6, b at 7, terminator
    // at 8.
    char text[] = "\xC3\xA9/a\xC3\xA9/b"; // é/aé/b
    EXPECT_EQ(text + 2, StrChr(text, '/'));
    EXPECT_EQ(text + 6, StrrChr(text, '/'));
    // The terminator can be searched for, as with strchr, and is found at its own position.
    EXPECT_EQ(text + strlen(text), StrChr(text, '\0'));
    EXPECT_EQ(nullptr, StrChr(text, 'z'));
    // 0xA9 is the second byte of é, never a character of its own.
    EXPECT_EQ(nullptr, StrChr(text, 0xA9));
    EXPECT_EQ(nullptr, StrrChr(text, 0xA9));
    EXPECT_EQ(text + 3, StrpBrk(text, "ab"));
    EXPECT_EQ(text + 4, StrpBrk(text + 3, "\xC3\xA9"));
    // The set itself is invalid text here, so it matches nothing, not even the second byte of é.
    EXPECT_EQ(nullptr, StrpBrk(text, "\xA9"));
    // Matching goes by character but the result counts bytes: two for é and one for the slash.
    EXPECT_EQ(3u, StrSpn(text, "/\xC3\xA9"));
    EXPECT_EQ(2u, StrcSpn(text, "/"));
    // When nothing from a non-empty set occurs, the result is the whole length, here 8; an empty
    // set gives 0 instead.
    EXPECT_EQ(strlen(text), StrcSpn(text, "xyz"));
    EXPECT_EQ(text + 3, StriChr(text, 'A'));
    EXPECT_EQ(text + 7, StriChr(text, 'B'));
}

TEST(StrSearch, InvalidTextIsNotSearched) {
    USE_LOCALE(loc, kUtf8);
    const char bad[] = "a/\xFF/";
    // Starts at a value that neither outcome below produces, so the checks prove that the search
    // wrote it.
    int err = -1;
    // The slash at offset 1 stands before the invalid byte and is still not reported: one bad byte
    // makes the whole text unsearchable.
    EXPECT_EQ(nullptr, StrChr(bad, '/'));
    EXPECT_EQ(nullptr, StrrChr(bad, '/', &err));
    EXPECT_EQ(207, err);
    // Null alone is ambiguous; the error value separates an absent character (0) from a text that
    // could not be searched (207).
    EXPECT_EQ(nullptr, StrrChr("a/b", 'z', &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(nullptr, StrpBrk(bad, "/"));
    EXPECT_EQ(0u, StrSpn(bad, "a"));
}

TEST(StrSearch, SingleByteLocaleFindsHighBytes) {
    USE_LOCALE(loc, kLatin1);
    const char text[] = "caf\xE9 \xC9t\xE9";
    EXPECT_EQ(text + 3, StrChr(text, 0xE9));
    EXPECT_EQ(text + 7, StrrChr(text, 0xE9));
    // The search ignores case, so É finds the é at offset 3 before its exact match at offset 5.
    EXPECT_EQ(text + 3, StriChr(text, 0xC9));
}

TEST(StrSearch, WideForms) {
    const wchar_t text[] = L"a/b/c";
    EXPECT_EQ(text + 1, StrChr(text, L'/'));
    EXPECT_EQ(text + 3, StrrChr(text, L'/'));
    EXPECT_EQ(text + 2, StriChr(text, L'B'));
    EXPECT_EQ(2u, StrSpn(text, L"/a"));
    EXPECT_EQ(text + 2, StrStr(text, L"b/"));
}

// ---- Tokenizer -----------------------------------------------------------

std::vector<std::string> tokens(char *text, const char *delims) {
    // Only the first call passes the text; null then asks StrTok to continue where it stopped. The
    // tokens are copied out, but the text itself is cut up by terminators and cannot be tokenized
    // again. A scan left unfinished by the caller is lost.
    std::vector<std::string> out;
    for (char *t = StrTok(text, delims); t != nullptr; t = StrTok(nullptr, delims))
        out.emplace_back(t);
    return out;
}

TEST(StrTok, SplitsMultibyteTextInPlace) {
    USE_LOCALE(loc, kUtf8);
    // Byte offsets: the first token fills 2 to 6, the semicolons are at 7 and 8, and the second
    // token starts at 9. Runs of delimiters, also at either end, produce no empty tokens.
    char text[] = ",,\xC3\xA9t\xC3\xA9;;na\xC3\xAFve,x,";
    char *first = StrTok(text, ",;");
    ASSERT_EQ(text + 2, first);
    EXPECT_STREQ("\xC3\xA9t\xC3\xA9", first);
    EXPECT_EQ('\0', text[7]); // the terminator sits on the first ';'
    char *second = StrTok(nullptr, ",;");
    EXPECT_EQ(text + 9, second);
    EXPECT_STREQ("na\xC3\xAFve", second);
    EXPECT_STREQ("x", StrTok(nullptr, ",;"));
    EXPECT_EQ(nullptr, StrTok(nullptr, ",;"));
    // A finished scan stays finished; asking again neither restarts it nor reads past the end.
    EXPECT_EQ(nullptr, StrTok(nullptr, ",;"));
}

TEST(StrTok, NewTextRestartsAndBadTextGivesNull) {
    USE_LOCALE(loc, kUtf8);
    char a[] = "a b c";
    EXPECT_STREQ("a", StrTok(a, " "));
    char b[] = "x:y";
    // The scan of the first text still had b and c to deliver; passing a new text drops them.
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), tokens(b, ":"));
    char empty[] = "";
    EXPECT_EQ(nullptr, StrTok(empty, " "));
    // An empty text also replaces the earlier scan, so continuing must not return to older text.
    EXPECT_EQ(nullptr, StrTok(nullptr, " "));
    char bad[] = "a \xFF b";
    // Not even the valid token "a" in front of the invalid byte is delivered, and the next call
    // has nothing to continue.
    EXPECT_EQ(nullptr, StrTok(bad, " "));
    EXPECT_EQ(nullptr, StrTok(nullptr, " "));
    char only[] = "   ";
    EXPECT_EQ(nullptr, StrTok(only, " "));
    char none[] = "abc";
    EXPECT_EQ(nullptr, StrTok(none, nullptr));
}

TEST(StrTok, LongTextIsTokenizedToTheEnd) {
    std::string s;
    // Builds 10 * 5 + 90 * 6 + 900 * 7 = 6890 characters. The trailing space must not add a token
    // to the thousand.
    for (int i = 0; i < 1000; ++i)
        s += "tok" + std::to_string(i) + ' ';
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    std::vector<std::string> t = tokens(buf.data(), " ");
    ASSERT_EQ(1000u, t.size());
    EXPECT_EQ("tok999", t.back());
}

TEST(StrTok, WideText) {
    wchar_t text[] = L"a,,b,c";
    EXPECT_STREQ(L"a", StrTok(text, L","));
    EXPECT_STREQ(L"b", StrTok(nullptr, L","));
    // An empty delimiter set gives null without using up the rest of the text: the next call still
    // finds c.
    EXPECT_EQ(nullptr, StrTok(nullptr, L""));
    EXPECT_STREQ(L"c", StrTok(nullptr, L","));
    EXPECT_EQ(nullptr, StrTok(nullptr, L","));
    wchar_t empty[] = L"";
    EXPECT_EQ(nullptr, StrTok(empty, L","));
    EXPECT_EQ(nullptr, StrTok(nullptr, L","));
}

// ---- Conversions: errors instead of cut or invented text ------------------

TEST(StrConversion, InvalidSourceGivesErrorNotASentence) {
    USE_LOCALE(loc, kUtf8);
    wchar_t wout[64];
    // The preset text shows that a failed copy empties the destination; neither the old content
    // nor the valid start "ab" may remain.
    wcscpy(wout, L"old");
    EXPECT_EQ(nullptr, StrCpy(wout, "ab\xFF"
                                    "cd"));
    EXPECT_STREQ(L"", wout);

    char out[64] = "old";
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'}; // a lone surrogate
    EXPECT_EQ(nullptr, StrCpy(out, bad));
    EXPECT_STREQ("", out);

    wcscpy(wout, L"old");
    EXPECT_EQ(nullptr, StrnCpy(wout, "\xFF", 10));
    EXPECT_STREQ(L"", wout);

    // A failed append leaves the destination as it was, unlike a failed copy, which empties it.
    char dest[16] = "keep";
    EXPECT_EQ(nullptr, StrCat(dest, bad));
    EXPECT_EQ(nullptr, StrnCat(dest, bad, 3));
    EXPECT_STREQ("keep", dest);
    wchar_t wdest[16] = L"keep";
    // A lead byte at the very end is an incomplete character and fails like any other invalid
    // text.
    EXPECT_EQ(nullptr, StrCat(wdest, "\xC3"));
    EXPECT_STREQ(L"keep", wdest);

    EXPECT_EQ(nullptr, StrDup(static_cast<char *>(nullptr), bad));
    EXPECT_EQ(nullptr, StrDup(static_cast<wchar_t *>(nullptr), "\xC3("));
}

TEST(StrConversion, CopyBetweenKindsFailsRatherThanCut) {
    USE_LOCALE(loc, kUtf8);
    // The buffers are larger than the limit, so a refusal comes from STR_CONV_MAX and not from
    // lack of room.
    std::vector<char> out(STR_CONV_MAX + 64, 'x');
    std::vector<wchar_t> wout(STR_CONV_MAX + 64, L'x');

    // 1151 two-byte characters and one byte: exactly the limit.
    std::wstring fits(1151, L'\u00E9');
    // 1151 * 2 + 1 = 2303 bytes, the terminator not counted.
    fits += L'a';
    ASSERT_EQ(out.data(), StrCpy(out.data(), fits.c_str()));
    EXPECT_EQ(STR_CONV_MAX, strlen(out.data()));

    // One byte over the limit. The copy is refused as a whole instead of being cut at the last
    // character that fits.
    std::wstring tooLong(1152, L'\u00E9'); // 2304 bytes
    EXPECT_EQ(nullptr, StrCpy(out.data(), tooLong.c_str()));
    EXPECT_STREQ("", out.data());

    // Towards wide text the same limit applies; with ASCII, each byte becomes one wide character,
    // so the length stays equal.
    std::string narrow(STR_CONV_MAX, 'a');
    ASSERT_EQ(wout.data(), StrCpy(wout.data(), narrow.c_str()));
    EXPECT_EQ(STR_CONV_MAX, wcslen(wout.data()));
    narrow += 'a';
    EXPECT_EQ(nullptr, StrCpy(wout.data(), narrow.c_str()));
    EXPECT_STREQ(L"", wout.data());

    // The round trip of a valid text is exact.
    const char src[] = "gr\xC3\xBC\xC3\x9F"
                       "e";
    wchar_t w[16];
    char back[16];
    ASSERT_NE(nullptr, StrCpy(w, src));
    EXPECT_STREQ(L"gr\u00FC\u00DFe", w);
    ASSERT_NE(nullptr, StrCpy(back, w));
    EXPECT_STREQ(src, back);
}

TEST(StrConversion, UnrepresentableCharacterInSingleByteLocale) {
    USE_LOCALE(loc, kLatin1);
    char out[16] = "old";
    EXPECT_EQ(nullptr, StrCpy(out, L"5\u20AC"));
    EXPECT_STREQ("", out);
    ASSERT_EQ(out, StrCpy(out, L"\u00E9"));
    EXPECT_STREQ("\xE9", out);
    char *first = StrDup("a");
    ASSERT_NE(nullptr, first);
    // A failed append does not take over the first text: the caller still owns it and has to free
    // it, as happens below.
    EXPECT_EQ(nullptr, StrApp(first, L"\u20AC"));
    EXPECT_EQ(0, chkSnake(first, "t", 1)); // still ours, not freed
    EXPECT_STREQ("a", first);
    vudFree(first, "t", 2);
}

TEST(StrConversion, LongTextsAreConvertedWhole) {
    USE_LOCALE(loc, kUtf8);
    // Far beyond every stack copy: 5000 two-byte characters.
    std::wstring wide(5000, L'\u00E9');
    // Appending and duplicating are not bound by STR_CONV_MAX, unlike the copies between kinds
    // above. The result needs 1 + 5000 * 2 bytes and a terminator.
    std::vector<char> dest(20000, '\0');
    strcpy(dest.data(), "x");
    ASSERT_NE(nullptr, StrCat(dest.data(), wide.c_str()));
    EXPECT_EQ(1u + 10000u, strlen(dest.data()));

    char *dup = StrDup(static_cast<char *>(nullptr), wide.c_str());
    ASSERT_NE(nullptr, dup);
    EXPECT_EQ(10000u, strlen(dup));
    wchar_t *wdup = StrDup(static_cast<wchar_t *>(nullptr), dup);
    ASSERT_NE(nullptr, wdup);
    EXPECT_EQ(wide, std::wstring(wdup));
    EXPECT_EQ(0, StriCmp(dup, wdup));
    EXPECT_EQ(0, StrCmp(dup, wdup));
    vudFree(dup, "t", 1);
    vudFree(wdup, "t", 2);
}

TEST(StrConversion, BoundedAppendKeepsWholeCharacters) {
    USE_LOCALE(loc, kUtf8);
    char dest[16] = ">";
    // The limit counts units of the destination, here bytes: one é takes 2 of the 3, and a second
    // would need 4.
    ASSERT_NE(nullptr, StrnCat(dest, L"\u00E9\u00E9\u00E9", 3)); // room for one and a half
    EXPECT_STREQ(">\xC3\xA9", dest);
    wchar_t wdest[16] = L">";
    // For a wide destination the limit of 1 means one wide character, although its source takes
    // two bytes.
    ASSERT_NE(nullptr, StrnCat(wdest, "\xC3\xA9\xC3\xA9", 1));
    EXPECT_STREQ(L">\u00E9", wdest);
    char out[8];
    // The fill shows what is left alone: the third byte stays x, so neither half a character nor a
    // terminator was written there.
    memset(out, 'x', sizeof out);
    ASSERT_NE(nullptr, StrnCpy(out, L"\u00E9\u00E9", 3)); // like wcstombs: no half character
    EXPECT_EQ(0, memcmp(out, "\xC3\xA9x", 3));
}

// ---- Allocated copies ----------------------------------------------------

TEST(StrDupApp, CopiesComeFromTheGuardedAllocator) {
    USE_LOCALE(loc, kUtf8);
    char *c = StrDup("abc");
    wchar_t *w = StrDup(L"xyz");
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(0, chkSnake(c, "t", 1));
    EXPECT_EQ(0, chkSnake(w, "t", 2));

    // On success the returned text replaces the one passed in, so the pointer has to be
    // reassigned. The appended text is converted to the kind of the first argument.
    c = StrApp(c, "def");
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("abcdef", c);
    c = StrApp(c, L"\u00E9");
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("abcdef\xC3\xA9", c);
    w = StrApp(w, "\xC3\xBC");
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ(L"xyz\u00FC", w);
    w = StrApp(w, L"!");
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ(L"xyz\u00FC!", w);
    EXPECT_EQ(0, chkSnake(c, "t", 3));
    EXPECT_EQ(0, chkSnake(w, "t", 4));

    // Failures leave the first text allocated and unchanged.
    EXPECT_EQ(nullptr, StrApp(c, static_cast<const char *>(nullptr)));
    EXPECT_EQ(nullptr, StrApp(w, ""));     // wide + empty char text
    EXPECT_EQ(nullptr, StrApp(w, "\xFF")); // not convertible
    EXPECT_EQ(nullptr, StrApp(static_cast<char *>(nullptr), "x"));
    EXPECT_EQ(0, chkSnake(c, "t", 5));
    EXPECT_STREQ("abcdef\xC3\xA9", c);
    EXPECT_STREQ(L"xyz\u00FC!", w);
    EXPECT_EQ(0, vudFree(c, "t", 6));
    EXPECT_EQ(0, vudFree(w, "t", 7));
}

// ---- Case ----------------------------------------------------------------

TEST(StrCase, MultibyteUpperAndLowerInPlace) {
    USE_LOCALE(loc, kUtf8);
    char t[] = "\xC3\xA9t\xC3\xA9 ok";
    EXPECT_EQ(0, StrUpper(t));
    EXPECT_STREQ("\xC3\x89T\xC3\x89 OK", t);
    EXPECT_EQ(0, StrLower(t));
    EXPECT_STREQ("\xC3\xA9t\xC3\xA9 ok", t);
    char n[] = "\xC3\xA9\xC3\xA9"
               "ab";
    // The limit counts characters: é, é and a are changed and b is not. Three bytes would have
    // ended inside the second é.
    EXPECT_EQ(0, StrnUpper(n, 3));
    EXPECT_STREQ("\xC3\x89\xC3\x89"
                 "Ab",
                 n);
    // Dotless i shrinks from two bytes to one when upper-cased.
    char dotless[] = "\xC4\xB1x";
    // C4 B1 becomes the single byte I, so what follows has to move down and the text ends one byte
    // earlier.
    EXPECT_EQ(0, StrUpper(dotless));
    EXPECT_STREQ("IX", dotless);
    wchar_t w[] = L"\u00E9a";
    EXPECT_EQ(0, StrUpper(w));
    EXPECT_STREQ(L"\u00C9A", w);
}

TEST(StrCase, UpperCaseThatWouldOutgrowTheTextIsRefused) {
    USE_LOCALE(loc, kUtf8);
    // The case tables belong to the C library, so the test is skipped where this pair is not
    // known.
    if (towupper(0x0250) != 0x2C6F)
        GTEST_SKIP() << "the C library has no upper case for U+0250";
    char t[] = "a\xC9\x90"; // a, U+0250 (two bytes); its upper case needs three
    // In place there is no room to grow: the result would need 4 bytes and a terminator in an
    // array of 4. The refusal covers the whole text, so the a stays lower case too.
    EXPECT_EQ(-1, StrUpper(t));
    EXPECT_STREQ("a\xC9\x90", t);
    char bad[] = "ab\xFF";
    EXPECT_EQ(-1, StrUpper(bad));
    EXPECT_STREQ("ab\xFF", bad);
}

TEST(StrCase, SingleByteLocaleKeepsLettersWithoutUpperForm) {
    USE_LOCALE(loc, kLatin1);
    char t[] = "\xE9\xFF"
               "a"; // é ÿ a; Ÿ is not in ISO-8859-1
    // A letter whose upper form the locale cannot represent is kept and the call still succeeds,
    // in contrast to the refusal in UTF-8 above.
    EXPECT_EQ(0, StrUpper(t));
    EXPECT_STREQ("\xC9\xFF"
                 "A",
                 t);
}

TEST(StrCase, LongTextIsMappedWhole) {
    USE_LOCALE(loc, kUtf8);
    std::string s(5000, 'a');
    // The two-byte letter at the very end shows that the mapping reaches the last character of a
    // long text.
    s += "\xC3\xA9";
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    ASSERT_EQ(0, StrUpper(buf.data()));
    EXPECT_EQ(std::string(5000, 'A') + "\xC3\x89", buf.data());
}

TEST(StrCase, SevenBitFormsTouchOnlyPlainLetters) {
    char t[] = "ab\xC3\xA9z-Q";
    EXPECT_STREQ("AB\xC3\xA9Z-Q", StrUpper7Bit(t));
    // Works on the array the call above has already changed, so the Q that was upper case from the
    // start is lowered as well.
    EXPECT_STREQ("ab\xC3\xA9z-q", StrLower7Bit(t));
    wchar_t w[] = L"a\u00E9z";
    EXPECT_STREQ(L"A\u00E9Z", StrUpper7Bit(w));
    EXPECT_STREQ(L"a\u00E9z", StrLower7Bit(w));
    // Digits and punctuation have no case and do not spoil the answer; one letter of the other
    // case does.
    EXPECT_EQ(1, IsStrUpper("AB1-"));
    EXPECT_EQ(0, IsStrUpper("ABc"));
    EXPECT_EQ(1, IsStrLower(L"ab1"));
    EXPECT_EQ(0, IsStrLower(L"aB"));
}

// ---- ReplaceChar ---------------------------------------------------------

TEST(ReplaceChar, LongTextIsReplacedWholeAndNotCut) {
    std::string s(1300, 'a');
    // Marks the first and the last position, so that a text processed only in part, or cut, would
    // be noticed.
    s[0] = s[1299] = '/';
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    EXPECT_EQ(0, ReplaceChar(buf.data(), '/', '\\'));
    EXPECT_EQ(1300u, strlen(buf.data()));
    EXPECT_EQ('\\', buf[0]);
    EXPECT_EQ('\\', buf[1299]);

    std::wstring w(1300, L'a');
    w[1299] = L'/';
    std::vector<wchar_t> wbuf(w.begin(), w.end());
    wbuf.push_back(L'\0');
    EXPECT_EQ(0, ReplaceChar(wbuf.data(), L'/', L'\\'));
    EXPECT_EQ(1300u, wcslen(wbuf.data()));
    EXPECT_EQ(L'\\', wbuf[1299]);
}

TEST(ReplaceChar, NeverTouchesBytesInsideCharacters) {
    USE_LOCALE(loc, kUtf8);
    char t[] = "\xC3\xA9/\xC3\xA9";
    EXPECT_EQ(0, ReplaceChar(t, '\xA9', 'x'));
    EXPECT_STREQ("\xC3\xA9/\xC3\xA9", t);
    EXPECT_EQ(0, ReplaceChar(t, '/', '_'));
    EXPECT_STREQ("\xC3\xA9_\xC3\xA9", t);
    // A lead byte is no character to write, an invalid text is left alone.
    EXPECT_EQ(-1, ReplaceChar(t, '_', '\xC3'));
    EXPECT_STREQ("\xC3\xA9_\xC3\xA9", t);
    char bad[] = "a_\xFF";
    // The underscore precedes the invalid byte, yet it is not replaced: the change applies to the
    // whole text or not at all.
    EXPECT_EQ(-1, ReplaceChar(bad, '_', '-'));
    EXPECT_STREQ("a_\xFF", bad);
}

// ---- Characters and small helpers -----------------------------------------

TEST(StrChars, StepsAndSizesInUtf8) {
    USE_LOCALE(loc, kUtf8);
    // Byte offsets: é at 0 and 1, the invalid byte at 2, a at 3, the euro sign at 4 to 6,
    // terminator at 7.
    const char t[] = "\xC3\xA9\xFF"
                     "a\xE2\x82\xAC";
    EXPECT_EQ(4u, StrLenInChar(t)); // é, the invalid byte, a, €
    EXPECT_EQ(7u, StrLenInByte(t));
    EXPECT_EQ(3u, StrLenInChar(L"abc"));
    // Three characters of four bytes each; this relies on a platform whose wchar_t has that size.
    EXPECT_EQ(12u, StrLenInByte(L"abc"));
    EXPECT_EQ(t + 2, CharAdv(t));
    EXPECT_EQ(t + 3, CharAdv(t + 2)); // an invalid byte counts as one
    EXPECT_EQ(2, CharSize(t));
    // CharAdv steps over an invalid byte, but CharSize reports -1 for it, so its result cannot be
    // added to a pointer unchecked. At the terminator it gives 0.
    EXPECT_EQ(-1, CharSize(t + 2));
    EXPECT_EQ(3, CharSize(t + 4));
    EXPECT_EQ(0, CharSize(t + 7));
    EXPECT_EQ(1, CharSize(L"x"));
    EXPECT_EQ(0, IsSBCSStr(t));
    EXPECT_EQ(1, IsSBCSStr("plain"));
    // Wide text is never counted as single-byte text here, even when it is plain ASCII.
    EXPECT_EQ(0, IsSBCSStr(L"plain"));

    wchar_t wc = 0;
    EXPECT_EQ(1, CharConv(&wc, 'A'));
    EXPECT_EQ(L'A', wc);
    // A single char can only be converted if it is a complete character by itself; a UTF-8 lead
    // byte is not.
    EXPECT_EQ(-1, CharConv(&wc, '\xC3'));
    char mb[MB_LEN_MAX];
    EXPECT_EQ(2, CharConv(mb, L'\u00E9'));
    EXPECT_EQ(0, memcmp(mb, "\xC3\xA9", 2));
    char c = 0;
    EXPECT_EQ(1, CharConv(&c, 'z'));
    EXPECT_EQ('z', c);
}

TEST(StrChars, SingleByteLocaleCountsEveryByte) {
    USE_LOCALE(loc, kLatin1);
    EXPECT_EQ(1, IsSBCSStr("caf\xE9"));
    // The bytes that form one é in UTF-8 are two characters here, which makes three with the x.
    EXPECT_EQ(3u, StrLenInChar("\xC3\xA9x"));
}

TEST(StrChars, DigitsAreOnlyZeroToNine) {
    USE_LOCALE(loc, kLatin1);
    // Covers all byte values; where char is signed, those from 128 up arrive as negative numbers
    // and must still give a clean no.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(b >= '0' && b <= '9', IsDigit(static_cast<char>(b))) << b;
    EXPECT_TRUE(IsAlpha('\xE9')); // é is a letter in ISO-8859-1
    EXPECT_TRUE(IsSpace(L'\t'));
}

TEST(Hex2String, UpperCaseHexPairs) {
    // The count sets the length, so the zero byte is printed as 00 and does not end the output.
    // Each byte takes two characters plus one terminator for the whole: 4 bytes need 9.
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x5c};
    char out[16];
    EXPECT_STREQ("0AFF", hex2String(out, bytes, 2));
    EXPECT_STREQ("0AFF005C", hex2String(out, bytes, 4));
    EXPECT_STREQ("", hex2String(out, bytes, 0));
    wchar_t wout[16];
    EXPECT_STREQ(L"0AFF005C", hex2String(wout, bytes, 4));
}

TEST(StrNumbers, ParsersFollowTheCLibrary) {
    wchar_t *wend = nullptr;
    // The largest 64-bit value, 2 to the power 64 minus 1, has to pass without overflow.
    EXPECT_EQ(18446744073709551615ull, StrToUll(L"18446744073709551615", &wend, 10));
    EXPECT_EQ(L'\0', *wend);
    char *end = nullptr;
    // Parsing stops at the first character that is no digit and leaves the end pointer on it; a
    // caller that does not need the position may pass null.
    EXPECT_EQ(-42ll, StrToLL("-42x", &end, 10));
    EXPECT_EQ('x', *end);
    EXPECT_EQ(255ul, StrToUl("ff", nullptr, 16));
    EXPECT_DOUBLE_EQ(2.5, StrToD(L"2.5", nullptr));
}

} // namespace
