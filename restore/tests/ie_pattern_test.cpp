// The pattern compiler and matcher: the programs it writes, its refusals,
// matching and the prefix test, display, and a randomised comparison with
// fnmatch where the two pattern languages mean the same.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings.h"
#include "restore/incl_excl.h"

namespace {

using Words = std::vector<uint32_t>;

// First word of a program: the minimum subject length in the low 16 bits and the number of "*" and
// "..." elements in the high 16. header(4, 1) is 0x00010004.
constexpr uint32_t header(int minLength, int closures) {
    return (static_cast<uint32_t>(minLength) & 0xFFFFu) | (static_cast<uint32_t>(closures) << 16);
}

// The any-depth prefix of a relative pattern.
const Words kPrefix = {128, 1, '/', 4, 128, 1, '/'};

Words cat(std::initializer_list<Words> parts) {
    Words out;
    for (const Words &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Compiles pattern; the program's words, or empty with *rc set.
Words compile(const char *pattern, uint8_t kind = MX_KIND_PLAIN, int *rc = nullptr,
              int size = 2048) {
    std::vector<uint32_t> buf(static_cast<size_t>(size) / 4 + 1, 0xDEADBEEFu);
    int used = -1;
    int r = mxCompile(pattern, buf.data(), size, &used, nullptr, kind);
    if (rc != nullptr)
        *rc = r;
    // An empty result stands for a refusal: a compiled program has at least its header and end
    // word, so callers may test empty() alone.
    if (r != 0)
        return {};
    EXPECT_EQ(used % 4, 0);
    return Words(buf.begin(), buf.begin() + used / 4);
}

// Rows give the dialect asked for and the one stored: 11 ends as 21 and 18 as 12, the others as
// themselves. Fields missing from the table have one value for all eight rows.
TEST(IePattern, DialectsFillTheCharacterSet) {
    struct Row {
        int32_t asked;
        int32_t single, sep, drive, dirWild, relative, stored;
    } rows[] = {
        {11, '%', 0, 0, 0, 77, 21},      {21, '%', 0, 0, 0, 77, 21},
        {12, '?', '/', 0, '.', 1, 12},   {18, '?', '/', 0, '.', 1, 12},
        {20, '?', '/', ':', '.', 1, 20}, {22, '?', '\\', ':', '.', 1, 22},
        {23, '?', '/', 0, '.', 1, 23},   {24, '?', '/', 0, '.', 0, 24},
    };
    for (const Row &r : rows) {
        specialchars sc;
        memset(&sc, 0, sizeof sc);
        sc.relativeAnywhere = 77; // dialect 21 leaves it alone
        ASSERT_EQ(mxSetSpecialChars(r.asked, &sc), 0) << r.asked;
        EXPECT_EQ(sc.singleWild, r.single) << r.asked;
        EXPECT_EQ(sc.multiWild, '*');
        EXPECT_EQ(sc.dirSep, r.sep) << r.asked;
        EXPECT_EQ(sc.driveSep, r.drive) << r.asked;
        EXPECT_EQ(sc.classOpen, '[');
        EXPECT_EQ(sc.classRange, '-');
        EXPECT_EQ(sc.classClose, ']');
        EXPECT_EQ(sc.escape, '\\');
        EXPECT_EQ(sc.dirWildChar, r.dirWild) << r.asked;
        EXPECT_EQ(sc.uncLead1, '\\');
        EXPECT_EQ(sc.uncLead2, '\\');
        EXPECT_EQ(sc.prefixWild, '*');
        EXPECT_EQ(sc.relativeAnywhere, r.relative) << r.asked;
        EXPECT_EQ(sc.dialect, r.stored) << r.asked;
    }
    specialchars sc;
    mxSetSpecialChars(12, &sc);
    specialchars before = sc;
    for (int32_t unknown : {0, 13, 19, 25, -12})
        EXPECT_EQ(mxSetSpecialChars(unknown, &sc), 109) << unknown;
    EXPECT_EQ(memcmp(&before, &sc, sizeof sc), 0);
}

// In the expected words, 128 starts literal text (count, characters), 64 a class (count, mask,
// members), 32 is "?", 8 is "*", 4 is "..." and 0 the end. A "..." between separators takes one
// off the minimum length, since both separators may be the same one: "/a/.../b" has five literal
// characters but can match "/a/b", hence 4. The any-depth prefix adds nothing to the length, but
// its "..." counts as a closure, so "*.o" has length 2 and two closures.
TEST(IePattern, ProgramsHoldTheElementsInOrder) {
    struct Case {
        const char *pattern;
        uint8_t kind;
        // The class mask marks the members that begin a range, the top bit standing for the first
        // member. In "/[xa-cm-p]" the members are x, a, c, m, p; a and m are at positions 1 and 3
        // counted from 0, giving 0x40000000 and 0x10000000. A separator is left out of the
        // members, so "[/a]" holds one.
        Words words;
    } cases[] = {
        {"/a/.../b", MX_KIND_PLAIN, {header(4, 1), 128, 3, '/', 'a', '/', 4, 128, 2, '/', 'b', 0}},
        {"*.o", MX_KIND_PLAIN, cat({{header(2, 2)}, kPrefix, {8, 128, 2, '.', 'o', 0}})},
        {"[a-c]x", MX_KIND_PLAIN,
         cat({{header(2, 1)}, kPrefix, {64, 2, 0x80000000u, 'a', 'c', 128, 1, 'x', 0}})},
        // Bounds given high first are stored low first.
        {"[c-a]x", MX_KIND_PLAIN,
         cat({{header(2, 1)}, kPrefix, {64, 2, 0x80000000u, 'a', 'c', 128, 1, 'x', 0}})},
        // A second range marks its own low bound (member 2: bit 29).
        {"/[xa-cm-p]",
         MX_KIND_PLAIN,
         {header(2, 0), 128, 1, '/', 64, 5, 0x40000000u | 0x10000000u, 'x', 'a', 'c', 'm', 'p', 0}},
        {"[]]", MX_KIND_PLAIN, cat({{header(1, 1)}, kPrefix, {64, 1, 0, ']', 0}})},
        {"[-a]", MX_KIND_PLAIN, cat({{header(1, 1)}, kPrefix, {64, 2, 0, '-', 'a', 0}})},
        {"[/a]", MX_KIND_PLAIN, cat({{header(1, 1)}, kPrefix, {64, 1, 0, 'a', 0}})},
        {"[a\\]b]", MX_KIND_PLAIN, cat({{header(1, 1)}, kPrefix, {64, 3, 0, 'a', ']', 'b', 0}})},
        {"/x?*", MX_KIND_PLAIN, {header(3, 1), 128, 2, '/', 'x', 32, 8, 0}},
        // Outside a class "\", "-", "]" and single dots are plain characters.
        {"/a\\-].", MX_KIND_PLAIN, {header(6, 0), 128, 6, '/', 'a', '\\', '-', ']', '.', 0}},
        // A relative pattern may begin with "...": the any-depth prefix ends
        // in the separator it needs.
        {".../x", MX_KIND_PLAIN, cat({{header(1, 2)}, kPrefix, {4, 128, 2, '/', 'x', 0}})},
        // NAS statements: no any-depth prefix; a leading "..." is allowed.
        {".../x", MX_KIND_NAS, {header(2, 1), 4, 128, 2, '/', 'x', 0}},
        {"a*", MX_KIND_NAS, {header(1, 1), 128, 1, 'a', 8, 0}},
        // DFS form: four dots are the directory wildcard, three are text.
        {"/a/..../b", MX_KIND_DFS, {header(4, 1), 128, 3, '/', 'a', '/', 4, 128, 2, '/', 'b', 0}},
        {"/a/...", MX_KIND_DFS, {header(6, 0), 128, 6, '/', 'a', '/', '.', '.', '.', 0}},
        {"/a/....", MX_KIND_DFS, {header(2, 1), 128, 3, '/', 'a', '/', 4, 0}},
    };
    for (const Case &c : cases) {
        int rc = -1;
        EXPECT_EQ(compile(c.pattern, c.kind, &rc), c.words) << c.pattern;
        EXPECT_EQ(rc, 0) << c.pattern;
    }
}

// In these rows 147 means that the pattern ends too early, after "..." or inside a class; 148 that
// something other than a separator follows "..."; 149 that no separator stands before it. 149 wins
// where 147 would apply too, as in "/home...".
TEST(IePattern, BadPatternsAreRefused) {
    struct Case {
        const char *pattern;
        uint8_t kind;
        int rc;
    } cases[] = {
        {"/home/...", MX_KIND_PLAIN, 147}, {"/home/...x", MX_KIND_PLAIN, 148},
        {"/home...", MX_KIND_PLAIN, 149},  {"/a*...", MX_KIND_PLAIN, 149},
        {"[ab", MX_KIND_PLAIN, 147},       {"/[a\\", MX_KIND_PLAIN, 147},
        {"/[a-", MX_KIND_PLAIN, 147},      {"/[", MX_KIND_PLAIN, 147},
        {"/....", MX_KIND_PLAIN, 148},     {"/a/..../", MX_KIND_PLAIN, 148},
        {"x.../y", MX_KIND_NAS, 149},      {"...", MX_KIND_PLAIN, 147},
        {"...x", MX_KIND_PLAIN, 148},      {"a...", MX_KIND_PLAIN, 149},
    };
    for (const Case &c : cases) {
        int rc = -1;
        compile(c.pattern, c.kind, &rc);
        EXPECT_EQ(rc, c.rc) << c.pattern;
    }

    // The exact size fits; one word less is refused without writing past it.
    const char *pattern = "/a/.../b*[xy]";
    Words full = compile(pattern);
    // The program has 18 words: header 1, "/a/" 5, "..." 1, "/b" 4, "*" 1, "[xy]" 5 and end 1. So
    // 72 bytes are enough and 68 are not.
    int size = static_cast<int>(full.size() * 4);
    int rc = -1;
    EXPECT_EQ(compile(pattern, MX_KIND_PLAIN, &rc, size), full);
    std::vector<uint32_t> buf(full.size(), 0xDEADBEEFu);
    int used = 0;
    EXPECT_EQ(mxCompile(pattern, buf.data(), size - 4, &used, nullptr, MX_KIND_PLAIN), 146);
    EXPECT_EQ(buf.back(), 0xDEADBEEFu);

    // A range can only be marked on the first 32 members of a class.
    std::string many = "/[" + std::string(33, 'a') + "-c]";
    // The 33 letters take positions 0 to 32. The last of them is the low bound of the range, and
    // the 32-bit mask has no bit for position 32.
    compile(many.c_str(), MX_KIND_PLAIN, &rc);
    EXPECT_EQ(rc, 146);
}

struct MatchCase {
    const char *pattern;
    const char *subject;
    // 1 compares case; 0 ignores it, which in dialect 12 needs APIcaseInSensitive to be on.
    int exact;
    int result;
};

int match(const char *pattern, const char *subject, int exact, int dialect = 12,
          uint8_t kind = MX_KIND_PLAIN) {
    // A pattern that does not compile fails the test here and gives -1, which equals neither
    // expected result, instead of handing an empty program to mxMatch.
    Words w = compile(pattern, kind);
    EXPECT_FALSE(w.empty()) << pattern;
    specialchars sc;
    mxSetSpecialChars(dialect, &sc);
    return w.empty() ? -1 : mxMatch(w.data(), subject, &sc, exact);
}

TEST(IePattern, PathsMatchWholeDirectoryLevels) {
    const MatchCase cases[] = {
        {"/home/*/core", "/home/u1/core", 1, 1},
        {"/home/*/core", "/home/u1/x/core", 1, 0},
        {"/home/*/core", "/home/core", 1, 0},
        {"/home/.../core", "/home/core", 1, 1},
        {"/home/.../core", "/home/a/core", 1, 1},
        {"/home/.../core", "/home/a/b/core", 1, 1},
        {"/home/.../core", "/homex/core", 1, 0},
        {"/home/.../core", "/home/acore", 1, 0},
        {"/a/.../", "/a/", 1, 1},
        {"/a/.../", "/a/b/c/", 1, 1},
        {"/a/.../", "/a/b", 1, 0},
        {"/.../x", "/x", 1, 1},
        {"/.../x", "/p/q/x", 1, 1},
        {".../x", "/x", 1, 1},
        {".../x", "/p/q/x", 1, 1},
        {".../x", "/px", 1, 0},
        {"*.o", "/src/a.o", 1, 1},
        {"*.o", "/a.o", 1, 1},
        {"*.o", "/src/a.c", 1, 0},
        {"core", "/a/b/core", 1, 1},
        {"core", "/a/bcore", 1, 0},
        {"[a-c]x", "/ax", 1, 1},
        {"[a-c]x", "/bx", 1, 1},
        {"[a-c]x", "/cx", 1, 1},
        {"[a-c]x", "/dx", 1, 0},
        {"[c-a]x", "/bx", 1, 1},
        {"[]]", "/]", 1, 1},
        {"[/a]", "/a", 1, 1},
        {"/[/a]", "//", 1, 0},
        {"/a?", "/ab", 1, 1},
        {"/a?", "/a", 1, 0},
        {"/a?/b", "/a//b", 1, 0},
        {"/a/?", "/a/", 1, 0},
        {"/*a*b", "/xaxxb", 1, 1},
        {"/*a*b", "/xaxxc", 1, 0},
        {"/a*a", "/aaa", 1, 1},
        {"/*.txt", "/a.b.txt", 1, 1},
        {"/*[0-9]", "/abc5", 1, 1},
        {"/*[0-9]", "/ab/5", 1, 0},
        {"/fs/*", "/fs/x", 1, 1},
        {"/fs/*", "/fs/x/y", 1, 0},
        {"/fs/*", "/fs/", 1, 1},
        {"/a/b", "/A/B", 0, 1},
        {"/a/b", "/A/B", 1, 0},
        {"/[a-c]", "/B", 0, 1},
        {"/[a-c]", "/B", 1, 0},
        {"/a\\b", "/a\\b", 1, 1},
    };
    for (const MatchCase &c : cases)
        EXPECT_EQ(match(c.pattern, c.subject, c.exact), c.result)
            << c.pattern << " ~ " << c.subject << " exact " << c.exact;
}

TEST(IePattern, CaseRule) {
    // The switch is on: without exact case, case is ignored in every dialect.
    EXPECT_EQ(match("/VOL/*", "/vol/f", 0, 12), 1);
    EXPECT_EQ(match("/VOL/*", "/vol/f", 1, 24, MX_KIND_NAS), 0);
    // The switch is a global that other tests count on being on. The ASSERT stands before the
    // change and only EXPECTs follow it, so a failed comparison cannot skip the line that sets it
    // back.
    ASSERT_EQ(APIcaseInSensitive, 1);
    APIcaseInSensitive = 0;
    EXPECT_EQ(match("/VOL/*", "/vol/f", 0, 12), 0);
    EXPECT_EQ(match("/VOL/*", "/vol/f", 0, 24, MX_KIND_NAS), 1); // NAS ignores case anyway
    APIcaseInSensitive = 1;
}

TEST(IePattern, ShortSubjectsFailOnLengthAndLongOnesAreNeverCut) {
    Words w = compile("a?");
    ASSERT_FALSE(w.empty());
    // One for the "a" and one for the "?"; the any-depth prefix is not counted.
    EXPECT_EQ(w[0] & 0xFFFF, 2u);
    specialchars sc;
    mxSetSpecialChars(12, &sc);
    EXPECT_EQ(mxMatch(w.data(), "a", &sc, 1), 0);

    // Subjects longer than the usual conversion buffer keep their tail.
    std::string longName = "/data/" + std::string(3000, 'x') + ".tmp";
    EXPECT_EQ(match("/data/*.tmp", longName.c_str(), 1), 1);
    // The name has 3010 characters and this pattern differs from the one above only in its last,
    // so the tail is shown to be compared and not merely accepted.
    EXPECT_EQ(match("/data/*.tmq", longName.c_str(), 1), 0);
    std::string deep = "/data";
    for (int i = 0; i < 400; i++)
        deep += "/d";
    deep += "/core";
    EXPECT_EQ(match("/data/.../core", deep.c_str(), 1), 1);
}

// A directory passes if it runs out before the pattern does: "/a/" is used up inside "/a/b".
// "/a/b/c" fails because text is left after the pattern's end, and the empty name passes because
// nothing in it contradicts the pattern.
TEST(IePattern, APrefixTellsWhetherSomethingBelowCanMatch) {
    const MatchCase cases[] = {
        {"/home/*/core", "/home/", 1, 1},
        {"/home/*/core", "/tmp/", 1, 0},
        {"/home/.../core", "/home/a/b/", 1, 1},
        {"/a/b", "/a/", 1, 1},
        {"/a/b", "/a/c/", 1, 0},
        {"/a/b", "/a/b/c", 1, 0},
        {"/a/b", "/A/", 0, 1},
        {"/a/b", "/A/", 1, 0},
        {"/a/b", "", 1, 1},
    };
    specialchars sc;
    mxSetSpecialChars(12, &sc);
    for (const MatchCase &c : cases) {
        Words w = compile(c.pattern);
        EXPECT_EQ(partialMatch(w.data(), c.subject, &sc, c.exact), c.result)
            << c.pattern << " ~ " << c.subject;
    }
}

// The text is made from the program, not from the source pattern. The any-depth prefix therefore
// shows as "/.../", and a range is written out member by member though only its bounds are stored,
// so "[c-a]" comes back as "[abc]".
TEST(IePattern, ProgramsReadBackAsPatterns) {
    const struct {
        const char *pattern;
        const char *text;
    } cases[] = {
        {"*.o", "/.../*.o"},      {"[a-e]x", "/.../[abcde]x"}, {"[c-a]", "/.../[abc]"},
        {"/a/.../b", "/a/.../b"}, {"/x?[]]", "/x?[]]"},        {"/a/b*", "/a/b*"},
    };
    for (const auto &c : cases) {
        Words w = compile(c.pattern);
        char text[256];
        ASSERT_EQ(mxDisplayPattern(w.data(), text, sizeof text), 0) << c.pattern;
        EXPECT_STREQ(text, c.text);
    }

    // A quarter of the buffer, terminator included, is the limit; on
    // failure the buffer is left alone.
    Words w = compile("/abcdefgh");
    char text[64];
    memset(text, 'Z', sizeof text);
    // "/abcdefgh" needs 10 bytes with its terminator: a quarter of 40 is just enough, a quarter of
    // 39 is not.
    EXPECT_EQ(mxDisplayPattern(w.data(), text, 40), 0);
    EXPECT_STREQ(text, "/abcdefgh");
    memset(text, 'Z', sizeof text);
    EXPECT_EQ(mxDisplayPattern(w.data(), text, 39), 146);
    EXPECT_EQ(text[0], 'Z');

    // A corrupt program is refused by display and never matches.
    const uint32_t corrupt[] = {0, 99, 0};
    EXPECT_EQ(mxDisplayPattern(corrupt, text, sizeof text), 109);
    specialchars sc;
    mxSetSpecialChars(12, &sc);
    // The header word 0 gives a minimum length of 0, so it is the unknown element 99 that stops
    // the match and not the length test.
    EXPECT_EQ(mxMatch(corrupt, "/x", &sc, 1), 0);
}

// Where both languages mean the same ("*", "?", classes of ordered ranges,
// no "..." and absolute patterns), the matcher agrees with fnmatch.
TEST(IePattern, AgreesWithFnmatchOnRandomPatterns) {
    std::mt19937 rng(20261217);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char *const atoms[] = {"a", "b",  "c",    "/",     "*",    "?",    "-",
                                 "]", "\\", "[ab]", "[a-c]", "[]a]", "[-b]", "[b-cx]"};
    const char subjectChars[] = "abcABC/-]\\x";
    specialchars sc;
    mxSetSpecialChars(12, &sc);
    int compared = 0, matched = 0;
    for (int i = 0; i < 3000; i++) {
        // The leading separator keeps the compiler from adding the any-depth prefix, which has no
        // counterpart in fnmatch. With no dot among the atoms, "..." cannot arise either.
        std::string pattern = "/";
        for (int n = pick(6) + 1; n > 0; n--)
            pattern += atoms[pick(sizeof atoms / sizeof atoms[0])];
        Words w = compile(pattern.c_str());
        ASSERT_FALSE(w.empty()) << pattern;
        for (int j = 0; j < 20; j++) {
            std::string subject = "/";
            for (int n = pick(8); n > 0; n--)
                subject += subjectChars[pick(sizeof subjectChars - 1)];
            for (int exact : {1, 0}) {
                // FNM_PATHNAME keeps wildcards off the separator, and FNM_NOESCAPE makes the
                // backslash a plain character, as it is outside a class in the compiled language.
                // Folding stands for exact 0 because APIcaseInSensitive is on.
                int flags = FNM_PATHNAME | FNM_NOESCAPE | (exact ? 0 : FNM_CASEFOLD);
                int expected = fnmatch(pattern.c_str(), subject.c_str(), flags) == 0 ? 1 : 0;
                ASSERT_EQ(mxMatch(w.data(), subject.c_str(), &sc, exact), expected)
                    << "pattern '" << pattern << "' subject '" << subject << "' exact " << exact;
                compared++;
                matched += expected;
            }
        }
    }
    EXPECT_GT(matched, compared / 50); // the pairs are not all misses
}

// A reference matcher over compiled programs: every extent that the rules
// of "*" and "..." admit is tried in turn by plain recursion (exponential,
// for small cases only).
struct Reference {
    // Borrowed: points into the caller's compiled words, which must outlive this object.
    const uint32_t *prog;
    std::wstring subj;
    bool fold;
    bool partial;
    static constexpr wchar_t sep = L'/';

    bool same(uint32_t a, wchar_t b) const {
        wchar_t w = static_cast<wchar_t>(a);
        return w == b || (fold && ToUpper(w) == ToUpper(b));
    }
    // Bounds and character are brought to one case before they are ordered; otherwise 'B' would
    // not lie between 'a' and 'c' when case is ignored.
    wchar_t key(wchar_t c) const { return fold ? ToUpper(c) : c; }
    // p is the position of the class element: the member count is at p + 1, the range mask at p +
    // 2 and the members from p + 3.
    bool admits(int p, wchar_t c) const {
        if (c == sep)
            return false;
        const uint32_t m = prog[p + 1], mask = prog[p + 2];
        for (uint32_t j = 0; j < m; j++) {
            if (same(prog[p + 3 + j], c))
                return true;
            // Both bounds are members and get the equality test, so only the inside is left: for
            // "[a-c]" and 'b', member 0 is marked and 'a' < 'b' < 'c'. j < 32 keeps the shift in
            // range, and j + 1 < m keeps the read of the high bound inside the class.
            if (j < 32 && j + 1 < m && (mask & (0x80000000u >> j)) != 0 &&
                key(static_cast<wchar_t>(prog[p + 3 + j])) < key(c) &&
                key(c) < key(static_cast<wchar_t>(prog[p + 4 + j])))
                return true;
        }
        return false;
    }
    int size(int p) const {
        switch (prog[p]) {
        case MX_OP_LITERAL:
            return 2 + static_cast<int>(prog[p + 1]);
        case MX_OP_CLASS:
            return 3 + static_cast<int>(prog[p + 1]);
        default:
            return 1;
        }
    }
    // True if the program from word p on matches the subject from character s on. An element
    // settles its own extent and asks at() for the rest; those of variable length try one extent
    // after another until a call succeeds.
    bool at(int p, size_t s) const {
        const size_t len = subj.size();
        // Stands before the switch, so a prefix that ends exactly between two elements passes
        // whatever comes next in the program.
        if (partial && s >= len)
            return true;
        switch (prog[p]) {
        case MX_OP_LITERAL: {
            // For a prefix only the part still in the subject is compared: "/a/b" against "/a/"
            // takes min(4, 3) = 3 characters, and the next call finds the subject used up.
            size_t n = prog[p + 1], take = partial ? std::min(n, len - s) : n;
            if (s + take > len)
                return false;
            for (size_t i = 0; i < take; i++)
                if (!same(prog[p + 2 + i], subj[s + i]))
                    return false;
            return at(p + size(p), s + take);
        }
        case MX_OP_ANY:
            return s < len && subj[s] != sep && at(p + 1, s + 1);
        case MX_OP_CLASS:
            return s < len && admits(p, subj[s]) && at(p + size(p), s + 1);
        case MX_OP_STAR: {
            const uint32_t next = prog[p + 1];
            if (next == MX_OP_LITERAL || next == MX_OP_CLASS) {
                // A run without separators, up to a character that can begin
                // what follows.
                for (size_t e = s; e < len; e++) {
                    bool hit = next == MX_OP_LITERAL ? same(prog[p + 3], subj[e])
                                                     : admits(p + 1, subj[e]);
                    if (hit && at(p + 1, e))
                        return true;
                    if (subj[e] == sep)
                        return false;
                }
                return false;
            }
            if (next == MX_OP_ANY || next == MX_OP_STAR) {
                // "?" and "*" offer no first character to look for, so the lengths are tried one
                // by one. The loop has no end condition of its own because e == len must be tried
                // too: a further "*" may match nothing at the end of the subject.
                for (size_t e = s;; e++) {
                    if (at(p + 1, e))
                        return true;
                    if (e >= len || subj[e] == sep)
                        return false;
                }
            }
            if (next == MX_OP_END)
                return subj.find(sep, s) == std::wstring::npos && at(p + 1, len);
            // Reached for "..." straight after "*", a sequence the compiler refuses with 149.
            return false;
        }
        case MX_OP_DIRWILD:
            // Whole levels: what follows starts at any separator from the
            // one that ended the text before.
            if (prog[p + 1] != MX_OP_LITERAL)
                return false;
            // Starting one back lets the wildcard cover no level: for "/home/.../core" and
            // "/home/core", s is 6 and the '/' at 5 begins "/core". At s == 0, as in a NAS program
            // that begins with "...", there is nothing to step back to.
            for (size_t e = s > 0 ? s - 1 : s; e < len; e++)
                if (subj[e] == sep && at(p + 1, e))
                    return true;
            return false;
        case MX_OP_END:
            return s == len;
        default:
            return false;
        }
    }
    int run() const {
        int16_t minLength = static_cast<int16_t>(prog[0] & 0xFFFFu);
        // The length test is for whole names only; a prefix may well be shorter than the pattern's
        // minimum.
        if (!partial && static_cast<long>(subj.size()) < minLength)
            return 0;
        return at(1, 0) ? 1 : 0;
    }
};

// Patterns of every element, relative and absolute, NAS and plain, against
// names of the same few characters: the matcher and the prefix test decide
// as the reference does, in both case rules.
TEST(IePattern, DecidesAsTheReferenceOnRandomPatterns) {
    std::mt19937 rng(20261218);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char *const atoms[] = {"a", "B",  "/",    "*",     "**",     "?",    "/.../",
                                 "x", "\\", "[ab]", "[a-c]", "[]a]",  "[-b]", "[b-cx]"};
    const wchar_t subjectChars[] = L"aAbBcx/]-";
    int compared = 0, matched = 0, partials = 0;
    for (int i = 0; i < 4000; i++) {
        const uint8_t kind = pick(5) == 0 ? MX_KIND_NAS : MX_KIND_PLAIN;
        std::string pattern = pick(3) == 0 ? "" : "/";
        for (int n = pick(7) + 1; n > 0; n--)
            pattern += atoms[pick(sizeof atoms / sizeof atoms[0])];
        int rc = -1;
        Words w = compile(pattern.c_str(), kind, &rc);
        if (rc != 0)
            continue; // "..." in a place the compiler refuses
        specialchars sc;
        mxSetSpecialChars(kind == MX_KIND_NAS ? 24 : 12, &sc);
        for (int j = 0; j < 25; j++) {
            // Wide names, so this test goes through the wide-character forms of mxMatch and
            // partialMatch, while the other tests pass char strings. At most nine characters keep
            // the reference's recursion affordable.
            std::wstring subject = L"/";
            for (int n = pick(9); n > 0; n--)
                subject += subjectChars[pick(sizeof subjectChars / sizeof(wchar_t) - 1)];
            for (int exact : {1, 0}) {
                bool fold = exact != 1; // the switch is on
                Reference full{w.data(), subject, fold, false};
                Reference prefix{w.data(), subject, fold, true};
                const int expected = full.run(), expectedPrefix = prefix.run();
                ASSERT_EQ(mxMatch(w.data(), subject.c_str(), &sc, exact), expected)
                    << "pattern '" << pattern << "' kind " << int(kind) << " exact " << exact;
                ASSERT_EQ(partialMatch(w.data(), subject.c_str(), &sc, exact), expectedPrefix)
                    << "prefix: pattern '" << pattern << "' kind " << int(kind) << " exact "
                    << exact;
                compared++;
                matched += expected;
                partials += expectedPrefix;
            }
        }
    }
    EXPECT_GT(matched, compared / 50); // the pairs are not all misses
    // Holds only if the run met names that pass as prefixes but not as whole names.
    EXPECT_GT(partials, matched);
}

// Runs of "*" and repeated "*x" against long names that almost match: the
// work grows with pattern and name, not with the ways to split the name.
TEST(IePattern, PathologicalPatternsMatchQuickly) {
    const std::string letters(40, 'a');
    struct Case {
        std::string pattern, subject;
        int result;
        int below; // the prefix test of the subject as a directory
    } const cases[] = {
        {"/********x", "/" + letters, 0, 0},
        {"/********x", "/" + letters + "x", 1, 0},
        {"/*a*a*a*a*a*a*a*a*a*b", "/" + letters, 0, 0},
        {"/*a*a*a*a*a*a*a*a*a*b", "/" + letters + "b", 1, 0},
        {"/.../.../.../.../.../.../x", std::string(60, '/') + "y", 0, 1},
        {"/*?*?*?*?*?*?*?*?*/x", "/" + letters + "/y", 0, 0},
    };
    specialchars sc;
    mxSetSpecialChars(12, &sc);
    const auto begin = std::chrono::steady_clock::now();
    for (const Case &c : cases) {
        Words w = compile(c.pattern.c_str());
        ASSERT_FALSE(w.empty()) << c.pattern;
        for (int exact : {1, 0}) {
            EXPECT_EQ(mxMatch(w.data(), c.subject.c_str(), &sc, exact), c.result) << c.pattern;
            EXPECT_EQ(partialMatch(w.data(), (c.subject + "/").c_str(), &sc, exact), c.below)
                << c.pattern;
        }
    }
    // One limit covers the whole table: six cases, two case rules and two functions make 24
    // decisions, besides the compiling.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 0.5) << "backtracking without bound";
}

// Matching keeps its state on the caller's stack: programs are shared by
// any number of threads.
TEST(IePattern, SharedProgramsMatchFromManyThreads) {
    Words star = compile("/data/.../*.log");
    Words nas = compile("/VOL/*", MX_KIND_NAS);
    specialchars unix, nasChars;
    mxSetSpecialChars(12, &unix);
    mxSetSpecialChars(24, &nasChars);
    std::vector<std::thread> threads;
    // One counter for each thread, so the threads write to different elements and need no lock;
    // the totals are read only after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                wrong[t] += mxMatch(star.data(), "/data/a/b/x.log", &unix, 1) != 1;
                wrong[t] += mxMatch(star.data(), "/data/a/b/x.txt", &unix, 1) != 0;
                wrong[t] += mxMatch(nas.data(), "/vol/f", &nasChars, 0) != 1;
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (int w : wrong)
        EXPECT_EQ(w, 0);
}

} // namespace
