/*
 * Tests a string class whose copies share one buffer until one of them is changed, from the
 * growable arrays underneath up to searching, editing and formatting. A buffer can give its text
 * as multibyte chars or as wide characters, and view objects open either form for reading or
 * writing. Equal pointers from getAsString show that two strings share a buffer, which comparing
 * texts could not. Conversions and character positions depend on the process locale, so tests with
 * two-byte characters switch to UTF-8 first. The threaded tests count mismatches in an atomic and
 * check the total after joining.
 */
#include "foundation/dstring.h"

#include "foundation/tests/locale_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stands at the top of tests that convert or count characters beyond ASCII. Without it the
// multibyte functions would use whatever locale is current.
#define USE_UTF8(var) USE_LOCALE(var, "en_US.UTF-8")

// "é" and "ü" in UTF-8: one character, two bytes each.
const char *const kE = "\xc3\xa9";
const char *const kU = "\xc3\xbc";

// Joins the pieces at run time because a hex escape in a literal takes every hex digit that
// follows: "\xa9b" would be read as one escape and not as the byte 0xa9 and a b.
std::string cat(std::initializer_list<const char *> parts) {
    std::string s;
    for (const char *p : parts)
        s += p;
    return s;
}

// ---- Buffers ---------------------------------------------------------------

TEST(DBufferTest, CapacityIsPowerOfTwoFromSixteen) {
    // Requests are rounded up to a power of two, so 17 gives 32 and 1025 gives 2048, and 16 is the
    // smallest size even for a request of 0.
    const struct {
        int requested, capacity;
    } cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {33, 64}, {1000, 1024}, {1025, 2048}};
    for (const auto &c : cases)
        EXPECT_EQ(c.capacity, DBuffer::calcNewCapacity(c.requested)) << c.requested;
}

TEST(DBufferTest, GrowKeepsContentsOnlyWhenAsked) {
    DCharBuffer b;
    // A count of -1 takes the whole text. "hello" and its terminator need 6 elements and get the
    // minimum of 16.
    b.assign("hello", -1, 0);
    EXPECT_EQ(16, b.getCapacity());
    b.grow(10, 1); // already large enough: nothing happens
    EXPECT_EQ(16, b.getCapacity());
    // 40 rounds up to 64, and the second argument, 1, carries the old text over to the new array.
    b.grow(40, 1);
    EXPECT_EQ(64, b.getCapacity());
    EXPECT_STREQ("hello", b.get());
    // With 0 the text is dropped, and the larger buffer must read as empty, not as garbage.
    b.grow(100, 0);
    EXPECT_EQ(128, b.getCapacity());
    EXPECT_STREQ("", b.get());
}

TEST(DBufferTest, AssignExactCopiesPrefixAndConvertsAcrossKinds) {
    USE_UTF8(loc);
    std::string text = cat({"a", kE, "b", kU});
    DCharBuffer c;
    c.assign(text.c_str(), 3, 1); // three bytes: a and the two of é
    EXPECT_EQ(cat({"a", kE}), c.get());
    c.assign("xy", 40, 0); // not exact: the whole text, room for 40
    EXPECT_STREQ("xy", c.get());
    EXPECT_GE(c.getCapacity(), 41);

    DWCharBuffer w;
    // The count is in characters when the target is wide, so 3 covers four bytes here, while the
    // same count on the char buffer above covered three.
    w.assign(text.c_str(), 3, 1); // three characters of the char text
    EXPECT_STREQ(L"a\u00e9b", w.get());
    w.assign(text.c_str(), -1, 1);
    EXPECT_STREQ(L"a\u00e9b\u00fc", w.get());

    c.assign(L"\u00fcz", 1, 1); // one wide character
    EXPECT_EQ(std::string(kU), c.get());

    DCharBuffer back;
    back = w; // converting assignment of the whole text
    EXPECT_EQ(text, back.get());
}

TEST(DBufferTest, AssignFromOwnTextWhileGrowing) {
    DCharBuffer c;
    c.assign("0123456789abcde", -1, 0); // 15 bytes fill the 16
    // Asking for 60 forces a larger array, so the old one has to stay allocated until the copy out
    // of it is done.
    c.assign(c.get() + 5, 60, 0);       // the source lies in the array being replaced
    EXPECT_STREQ("56789abcde", c.get());
}

TEST(DBufferTest, UnconvertibleWideCharacterEndsTheText) {
    // In the C locale only ASCII converts.
    DCharBuffer c;
    // Conversion stops for good at the third character, so the convertible "cd" behind it is lost
    // too.
    c.assign(L"ab\u00e9cd", -1, 0);
    EXPECT_STREQ("ab", c.get());
}

// ---- Sharing and copy-on-write ---------------------------------------------

TEST(DStringShare, CopySharesUntilWritten) {
    DString a("hello");
    DString b(a);
    EXPECT_EQ(a.getAsString(), b.getAsString()); // one buffer
    EXPECT_EQ(0, a.compareTo(b));

    // The append needs a buffer of its own first; written in place, it would change a as well.
    b.concat(" world");
    EXPECT_STREQ("hello", a.getAsString());
    EXPECT_STREQ("hello world", b.getAsString());
    EXPECT_NE(a.getAsString(), b.getAsString());

    DString c(a);
    c.setCharAt(0, 'j');
    DString d(a);
    {
        // The string cannot see a write made through the raw pointer, so the view has to separate
        // d from a before it hands the pointer out.
        DChar edit(d);
        static_cast<char *>(edit)[1] = 'a';
    }
    EXPECT_STREQ("hello", a.getAsString());
    EXPECT_STREQ("jello", c.getAsString());
    EXPECT_STREQ("hallo", d.getAsString());
}

// Applies each kind of change to a fresh copy and checks that the source keeps its text. The
// sample has both cases, outer blanks and a lower-case b, so the case, trim, remove and replace
// entries really do change something.
TEST(DStringShare, EveryModifyingMemberLeavesTheSourceAlone) {
    using Edit = void (*)(DString &);
    const Edit edits[] = {
        [](DString &s) { s.toUpper(); },
        [](DString &s) { s.toLower(); },
        [](DString &s) { s.trim(); },
        [](DString &s) { s.concat("!"); },
        [](DString &s) { s.setCharAt(2, '*'); },
        [](DString &s) { s.remove("b"); },
        [](DString &s) { s.replace("b", "BBBBBBBBBBBBBBBBBBBB"); },
        [](DString &s) { s.ensureCapacity(200); },
        [](DString &s) { s = "other"; },
        [](DString &s) { s.clear(); },
        [](DString &s) {
            // The write goes to the wide form, so this entry covers separation through the other
            // kind of view.
            DWChar w(s);
            static_cast<wchar_t *>(w)[0] = L'Z';
        },
    };
    for (size_t i = 0; i < sizeof edits / sizeof edits[0]; ++i) {
        DString source(" aBc b ");
        DString copy(source);
        edits[i](copy);
        EXPECT_STREQ(" aBc b ", source.getAsString()) << "edit " << i;
    }
}

TEST(DStringShare, CopyTakenDuringAnEditIsSeparate) {
    DString s("abc");
    DString during;
    {
        // While this view is open p may write at any time. A copy that shared the buffer would
        // pick up the later 'y', so it would read "xyc" and not "xbc".
        DChar edit(s);
        char *p = edit;
        p[0] = 'x';
        DString copy(s); // s is being edited: the copy gets its own buffer
        p[1] = 'y';
        during = copy;
        EXPECT_NE(copy.getAsString(), s.getAsString());
    }
    EXPECT_STREQ("xbc", during.getAsString());
    EXPECT_STREQ("xyc", s.getAsString());
}

TEST(DStringShare, AssignmentCopiesTheText) {
    DString a("text");
    DString b("other");
    // Unlike copy construction, assignment gives b a buffer of its own, as the differing pointers
    // show.
    b = a;
    EXPECT_STREQ("text", b.getAsString());
    EXPECT_NE(a.getAsString(), b.getAsString());
    DString &same = b;
    b = same; // self-assignment keeps the text
    EXPECT_STREQ("text", b.getAsString());
    // The source points into the very buffer being assigned to, so it must not be overwritten or
    // freed before it is read.
    b = b.getAsString() + 1; // from its own text
    EXPECT_STREQ("ext", b.getAsString());
}

TEST(DStringShare, EmptyStringsShareTheProcessBuffer) {
    DString a;
    DString b;
    DString c("x");
    // Clearing returns c to the common empty buffer, so its pointer equals that of a string that
    // never held text.
    c.clear();
    EXPECT_EQ(a.getAsString(), b.getAsString());
    EXPECT_EQ(a.getAsString(), c.getAsString());
    // Writing into the common buffer would fill every empty string in the process, so a has to
    // leave it first.
    a.concat("filled");
    EXPECT_TRUE(b.isEmpty());
    EXPECT_STREQ("filled", a.getAsString());
}

TEST(DStringShare, ReleasingTheNullBufferLeavesHoldersValid) {
    DString held;
    // The argument 1 asks for the release of the common empty buffer, and the call then returns
    // null.
    EXPECT_EQ(nullptr, getNullBuffer(1));
    // The holder keeps the old empty buffer; a new one is made for later strings.
    EXPECT_TRUE(held.isEmpty());
    DString later;
    EXPECT_TRUE(later.isEmpty());
    held.concat("x");
    EXPECT_STREQ("x", held.getAsString());
    EXPECT_TRUE(later.isEmpty());
}

// Many threads take copies of one shared string, change their copies and
// check both texts while the others do the same.
TEST(DStringShare, CopiesChangedInThreadsLeaveTheOthersAlone) {
    const DString source("shared text");
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop counter is captured by value because it moves on while the thread runs. The
        // references stay valid because the threads are joined before source and failures go out
        // of scope.
        threads.emplace_back([&source, &failures, t] {
            const std::string mark = "#" + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                DString mine(source);
                // This handle must still read the original text after mine has been changed.
                DString second(mine); // a second handle on the shared buffer
                mine.concat(mark.c_str());
                // Odd rounds write a second time, when mine already has a buffer of its own.
                // Thread 3 then expects "Shared text#3", and "shared text#3" in even rounds.
                if (r % 2)
                    mine.setCharAt(0, 'S');
                std::string want = (r % 2 ? "Shared text" : "shared text") + mark;
                if (want != mine.getAsString() ||
                    strcmp("shared text", second.getAsString()) != 0 ||
                    strcmp("shared text", source.getAsString()) != 0)
                    failures.fetch_add(1);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_STREQ("shared text", source.getAsString());
}

// Handles of one buffer, held only by threads that all write at once: each
// gets its own copy and the buffer goes when the last handle lets go of it.
TEST(DStringShare, LastHandlesWritingInThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    for (int r = 0; r < kRounds; ++r) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        {
            DString source("a text shared by the threads only");
            for (int t = 0; t < kThreads; ++t) {
                DString mine(source);
                // The lambda owns a handle by value, and it is mutable because setCharAt changes
                // that captured copy.
                threads.emplace_back([mine, t, &ready, &failures]() mutable {
                    ready.fetch_add(1);
                    // Waits for five counts: one from each of the four threads and one from the
                    // main thread, so that the writes start as close together as possible.
                    while (ready.load() < kThreads + 1)
                        std::this_thread::yield();
                    mine.setCharAt(0, static_cast<char>('0' + t));
                    if (mine.charAt(0) != '0' + t ||
                        strcmp(mine.getAsString() + 1, " text shared by the threads only") != 0)
                        failures.fetch_add(1);
                });
            }
        } // the threads hold the only handles now
        // The fifth count comes only after source is destroyed. Given earlier, it would let the
        // threads write while the main thread still held a handle, and the release of the last
        // handle would not be put to the test.
        ready.fetch_add(1);
        for (auto &th : threads)
            th.join();
    }
    EXPECT_EQ(0, failures.load());
}

// The first wide read of a shared buffer rebuilds its wide text; readers in
// other threads must all see the whole text.
TEST(DStringShare, WideReadsOfOneBufferFromThreads) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    for (int r = 0; r < kRounds; ++r) {
        DString source("a wide text that is long enough to need a bigger array");
        // Without this change the wide text might already be up to date, and the threads would
        // have nothing to rebuild.
        source.concat("!"); // the wide text is now stale
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            DString mine(source);
            threads.emplace_back([mine, &failures, &go] {
                while (!go.load())
                    std::this_thread::yield();
                // Whichever thread comes first does the conversion, and the others must not see a
                // half-filled or replaced array.
                DWCharConst w(mine);
                if (wcscmp(L"a wide text that is long enough to need a bigger array!", w) != 0)
                    failures.fetch_add(1);
            });
        }
        // Released only after every thread has been created, so that the first reads overlap.
        go = true;
        for (auto &th : threads)
            th.join();
    }
    EXPECT_EQ(0, failures.load());
}

// ---- Views ------------------------------------------------------------------

TEST(DStringViews, WideEditComesBackAsCharText) {
    USE_UTF8(loc);
    DString s("abc");
    {
        // The inner scope closes the view before the char text is read.
        DWChar w(s);
        wchar_t *p = w;
        p[1] = L'\u00e9';
    }
    EXPECT_EQ(cat({"a", kE, "c"}), s.getAsString());
    // length counts characters: é is one of the three but takes two of the four bytes.
    EXPECT_EQ(3, s.length());
    EXPECT_EQ(4, static_cast<int>(strlen(s.getAsString())));
}

TEST(DStringViews, WideViewFollowsCharEdits) {
    USE_UTF8(loc);
    DString s(cat({"x", kU}).c_str());
    EXPECT_STREQ(L"x\u00fc", DWCharConst(s));
    // The wide text was already built by the line above, so the append has to mark it stale, or
    // the next view would still show two characters.
    s.concat(kE);
    EXPECT_STREQ(L"x\u00fc\u00e9", DWCharConst(s));
    s.toUpper();
    EXPECT_STREQ(L"X\u00dc\u00c9", DWCharConst(s));
    EXPECT_STREQ(s.getAsString(), DCharConst(s));
}

TEST(DStringViews, ConstViewKeepsItsTextWhenTheStringChanges) {
    DString s("before");
    // The view holds on to the buffer it was opened on, so the assignment below has to leave that
    // buffer's text as it is.
    DCharConst view(s);
    s = "after";
    EXPECT_STREQ("before", static_cast<const char *>(view));
    EXPECT_STREQ("after", s.getAsString());
}

TEST(DStringViews, WideConstruction) {
    USE_UTF8(loc);
    EXPECT_EQ(cat({"a", kE, "b"}), DString(L"a\u00e9b").getAsString());
    // Start and count are in wide characters. A count of -1 takes the rest, a count past the end
    // is cut, and a start past the end gives an empty string.
    const struct {
        int begin, count;
        const char *want;
    } cases[] = {{1, 1, "\xc3\xa9"},
                 {1, -1,
                  "\xc3\xa9"
                  "b"},
                 {2, 10, "b"},
                 {5, 1, ""}};
    for (const auto &c : cases)
        EXPECT_STREQ(c.want, DString(L"a\u00e9b", c.begin, c.count).getAsString())
            << c.begin << "," << c.count;
}

// ---- Characters and positions -----------------------------------------------

TEST(DStringChars, PositionsCountCharactersNotBytes) {
    USE_UTF8(loc);
    std::string text = cat({kE, "/", kU, "lo"}); // 5 characters, 7 bytes
    DString s(text.c_str());
    EXPECT_EQ(5, s.length());
    EXPECT_EQ('/', s.charAt(1));
    // The position counts characters but the result is a single byte: character 2 starts at byte
    // 3, after the two bytes of é and the slash.
    EXPECT_EQ(0xc3, s.charAt(2)); // the first byte of ü
    EXPECT_EQ(0, s.charAt(5));
    EXPECT_EQ(3, s.indexOf("lo"));
    EXPECT_EQ(2, s.indexOf(kU));
    // The result is the earliest position in the string that holds any of the listed characters,
    // whatever their order in the list: the slash at 1 comes before ü at 2.
    EXPECT_EQ(1, s.indexOfOneOf(cat({"x/", kU}).c_str()));
    EXPECT_EQ(2, s.indexOfOneOf(kU, 2));
    // The second argument is a count, not an end position: two characters from position 1, which
    // are three bytes.
    EXPECT_EQ(cat({"/", kU}), s.substring(1, 2).getAsString());
    EXPECT_EQ(std::string(kE), s.left(1).getAsString());
    EXPECT_EQ(cat({kU, "lo"}), s.right(3).getAsString());
    EXPECT_EQ(1, s.startsWith(cat({"/", kU}).c_str(), 1));
    EXPECT_EQ(1, s.endsWith(cat({kU, "lo"}).c_str()));
    EXPECT_EQ(cat({kU, "lo"}), DString(text.c_str(), 2, -1).getAsString());
}

TEST(DStringChars, IndexOfOneOfComparesWholeCharacters) {
    USE_UTF8(loc);
    // "é" and "è" share their first byte; only the whole character matches.
    DString s(cat({"a", "\xc3\xa8", "b"}).c_str());
    // No match gives the length, 3, where indexOf would give -1, so callers must not test for a
    // negative result.
    EXPECT_EQ(3, s.indexOfOneOf(kE)); // none: the length
    EXPECT_EQ(1, s.indexOfOneOf("\xc3\xa8"));
}

TEST(DStringChars, CharAtAndSetCharAt) {
    DString s("abc");
    // Position 3 is the terminator. A write there is refused with 0, because it would leave the
    // text without an end.
    EXPECT_EQ(0, s.setCharAt(3, 'x'));
    EXPECT_EQ(0, s.setCharAt(-1, 'x'));
    EXPECT_EQ(1, s.setCharAt(2, 'Z'));
    EXPECT_STREQ("abZ", s.getAsString());
    EXPECT_EQ('Z', s.charAt(2));
    EXPECT_EQ(0, s.charAt(3));
    EXPECT_EQ(0, s.charAt(99));
    // The byte comes back as an unsigned value, 255, even where plain char is signed and would
    // give -1.
    DString high("\xff");
    EXPECT_EQ(255, high.charAt(0));
}

TEST(DStringChars, SubstringLeftRight) {
    DString abc("abc");
    // A start past the end or a count of 0 gives an empty string, a count of -1 takes the rest,
    // and counts that are too large are cut at the end.
    const struct {
        DString got;
        const char *want;
    } cases[] = {
        {abc.substring(5, 2), ""},
        {abc.substring(1, -1), "bc"},
        {abc.substring(1, 10), "bc"},
        {abc.substring(0, 0), ""},
        {abc.left(2), "ab"},
        {abc.left(10), "abc"},
        {abc.left(0), ""},
        {abc.right(10), "abc"},
        {abc.right(1), "c"},
        {abc.right(0), ""},
        {DString("abcdef", 2, 3), "cde"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.want, c.got.getAsString());
    // The whole string comes back shared.
    EXPECT_EQ(abc.getAsString(), abc.left(3).getAsString());
}

// ---- Searching and comparing ---------------------------------------------------

TEST(DStringSearch, IndexOfAndLastIndexOf) {
    DString s("hello hello");
    // The second argument of lastIndexOf is the position where a match must have ended: the
    // "hello" at 6 ends at 11, so a limit of 10 falls back to the one at 0, and 4 leaves no room
    // for five characters. An empty pattern is never found, and indexOfOneOf reports a miss as the
    // length, 11.
    const struct {
        int got, want;
    } cases[] = {
        {s.indexOf("lo"), 3},
        {s.indexOf("lo", 4), 9},
        {s.indexOf(""), -1},
        {s.indexOf("x"), -1},
        {s.indexOf("h", 11), -1},
        {s.indexOf("h", 40), -1},
        {s.indexOf("hello"), 0},
        {s.lastIndexOf("hello"), 6},
        {s.lastIndexOf("hello", 11), 6},
        {s.lastIndexOf("hello", 10), 0},
        {s.lastIndexOf("hello", 4), -1},
        {s.lastIndexOf("x"), -1},
        {s.indexOfOneOf("oe"), 1},
        {s.indexOfOneOf("oe", 5), 7},
        {s.indexOfOneOf("xyz"), 11},
        {s.indexOfOneOf("h", 20), 11},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].want, cases[i].got) << "case " << i;
}

TEST(DStringSearch, StartsEndsAndRegions) {
    DString s("Hello World");
    EXPECT_EQ(1, s.startsWith("Hello"));
    EXPECT_EQ(1, s.startsWith("World", 6));
    EXPECT_EQ(0, s.startsWith("Hello World!"));
    EXPECT_EQ(1, s.startsWith(""));
    EXPECT_EQ(1, s.endsWith("World"));
    // The pattern is one character longer than the string, so a check that did not compare lengths
    // first would read before the start of the text.
    EXPECT_EQ(0, s.endsWith("xHello World"));
    EXPECT_EQ(0, s.endsWith("Worl"));

    // Compares five characters from position 6 of s with five from position 2 of the other text,
    // "World" on both sides.
    EXPECT_EQ(1, s.regionMatches(6, "a World", 2, 5));
    EXPECT_EQ(0, s.regionMatches(6, "a world", 2, 5));
    // The extra leading argument, 1, makes the comparison ignore case.
    EXPECT_EQ(1, s.regionMatches(1, 6, "a world", 2, 5));
    EXPECT_EQ(0, s.regionMatches(1, 6, "a worl", 2, 5)); // the other runs out
    EXPECT_EQ(0, s.regionMatches(8, "rld", 0, 4));       // this one runs out
    EXPECT_EQ(1, s.regionMatches(0, "", 0, 0));
}

TEST(DStringSearch, CompareAndCompareNoCase) {
    DString a("abc");
    EXPECT_EQ(0, a.compareTo(DString(a)));
    // The macro reads as 0 > result: "abc" sorts before "abd", so the result is negative. Only the
    // sign is checked, not the size.
    EXPECT_GT(0, a.compareTo("abd"));
    EXPECT_LT(0, a.compareTo("ab"));
    EXPECT_EQ(0, a.compareNoCase("ABC"));
    EXPECT_GT(0, a.compareNoCase("ABD"));
    EXPECT_NE(0, a.compareTo("ABC"));
}

TEST(DStringSearch, CompareNoCaseThroughWideCharacters) {
    USE_UTF8(loc);
    // é and É differ in their second byte, which is not an ASCII letter, so folding case byte by
    // byte could not match them.
    EXPECT_EQ(0, DString(cat({"x", kE}).c_str()).compareNoCase("X\xc3\x89"));
}

// ---- Editing ----------------------------------------------------------------------

TEST(DStringEdit, Trim) {
    // Tabs, carriage returns and line feeds count as blanks, and a text of nothing but blanks
    // becomes empty from either side.
    const struct {
        const char *text, *left, *right, *both;
    } cases[] = {
        {"   ", "", "", ""}, {"  a b  ", "a b  ", "  a b", "a b"},   {"abc", "abc", "abc", "abc"},
        {"", "", "", ""},    {"\t\n x\r\n", "x\r\n", "\t\n x", "x"},
    };
    // Each call gets a new string because trimming changes the string itself.
    for (const auto &c : cases) {
        EXPECT_STREQ(c.left, DString(c.text).trimLeft().getAsString()) << c.text;
        EXPECT_STREQ(c.right, DString(c.text).trimRight().getAsString()) << c.text;
        EXPECT_STREQ(c.both, DString(c.text).trim().getAsString()) << c.text;
    }
}

TEST(DStringEdit, TrimRightKeepsWholeLastCharacter) {
    USE_UTF8(loc);
    std::string text = cat({" a", kE, "  "});
    // The last character kept is two bytes long, so the new end has to come after its second byte
    // and not after its first.
    EXPECT_EQ(cat({" a", kE}), DString(text.c_str()).trimRight().getAsString());
    EXPECT_EQ(cat({"a", kE}), DString(text.c_str()).trim().getAsString());
}

TEST(DStringEdit, ReplaceAndRemove) {
    // Matches are taken from left to right without overlap, so "aaaa" holds "aa" twice and gives
    // "bb". An empty pattern matches nothing.
    const struct {
        const char *text, *from, *to, *want;
    } cases[] = {
        {"aba", "a", "aa", "aabaa"}, // resumes after the inserted text
        {"abab", "ab", "", ""},
        {"aaaa", "aa", "b", "bb"},
        {"abc", "x", "y", "abc"},
        {"abc", "", "y", "abc"},
        {"a.b.c", ".", "--::--::--", "a--::--::--b--::--::--c"}, // grows past 16 bytes
        {"xyz", "xyz", "", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.want, DString(c.text).replace(c.from, c.to).getAsString())
            << c.text << " " << c.from << " -> " << c.to;

    // Only the whole pattern is removed: in a''"b the first quote is followed by another quote and
    // stays, while the second goes together with the double quote.
    const struct {
        const char *text, *pat, *want;
    } removals[] = {
        {"a''\"b''\"c", "'\"", "a'b'c"}, {"aaa", "a", ""},
        {"abcabc", "bc", "aa"},          {"abc", "", "abc"},
        {"abc", "abcd", "abc"},
    };
    for (const auto &c : removals)
        EXPECT_STREQ(c.want, DString(c.text).remove(c.pat).getAsString()) << c.text;
}

TEST(DStringEdit, ReplaceMatchesWholeCharactersOnly) {
    USE_UTF8(loc);
    // The trail byte of é (0xa9) is not a character of its own.
    DString s(cat({"a", kE}).c_str());
    // A plain byte search would find 0xa9 inside é and leave a lone lead byte behind.
    s.replace("\xa9", "X");
    EXPECT_EQ(cat({"a", kE}), s.getAsString());
}

TEST(DStringEdit, ConcatIncludingItsOwnText) {
    DString s("abc");
    s.concat(s); // the appended text is the string itself
    EXPECT_STREQ("abcabc", s.getAsString());
    s.concat(s.getAsString() + 3); // a C text inside its own buffer, which grows
    // Doubling 9 characters to 18 needs more than the smallest capacity of 16. If the array is
    // replaced, the old one must outlive the copy, because the argument points into it.
    s.concat(s.getAsString());
    EXPECT_STREQ("abcabcabcabcabcabc", s.getAsString());
    s.concat("").concat(DString());
    EXPECT_EQ(18, s.length());
}

// An append finds the end of the text whatever changed it before: every
// modifying member, writes through the views (also while one is open) and
// the sharing of the buffer.
TEST(DStringEdit, AppendFindsTheEndAfterEveryKindOfChange) {
    // One way of changing a string that starts as "abc", with the text expected once "!" has been
    // appended.
    struct Case {
        const char *what;
        void (*change)(DString &);
        const char *expected; // the text after the change and an appended "!"
    };
    const Case cases[] = {
        {"assigned", [](DString &s) { s = "longer text"; }, "longer text!"},
        {"cut through a view",
         [](DString &s) {
             DChar view(s);
             static_cast<char *>(view)[1] = '\0';
         },
         "a!"},
        {"lengthened through a view after ensureCapacity",
         [](DString &s) {
             // The room has to be made before the view is opened, because strcpy through a raw
             // pointer cannot enlarge the array.
             s.ensureCapacity(32);
             DChar view(s);
             strcpy(view, "abcdefghij");
         },
         "abcdefghij!"},
        {"appended to while a view is open and writes",
         [](DString &s) {
             DChar view(s);
             static_cast<char *>(view)[1] = '\0';
             EXPECT_EQ(1, s.length());
             // Overwrites the terminator set above, so the untouched c belongs to the text again:
             // "axc". The length of 1 measured a moment ago must not be reused, or the append
             // would land right after the a.
             static_cast<char *>(view)[1] = 'x';
             s.concat("d");
         },
         "axcd!"},
        {"edited wide",
         [](DString &s) {
             // Ends the text in its wide form, so the end of the char text has to be found anew
             // after the conversion.
             DWChar view(s);
             static_cast<wchar_t *>(view)[2] = L'\0';
         },
         "ab!"},
        {"trimmed", [](DString &s) { s = "  ab  "; s.trim(); }, "ab!"},
        {"replaced", [](DString &s) { s.replace(DString("b"), DString("xyz")); }, "axyzc!"},
        {"removed", [](DString &s) { s.remove(DString("b")); }, "ac!"},
        {"cleared", [](DString &s) { s.clear(); }, "!"},
        {"upper-cased", [](DString &s) { s.toUpper(); }, "ABC!"},
        {"copied from", [](DString &s) { s = DString("copied"); }, "copied!"},
    };
    for (const Case &c : cases) {
        DString s("abc");
        // A second handle makes every change start from a shared buffer, and it is checked
        // afterwards to show that the change stayed in s.
        DString shared(s);
        c.change(s);
        s.concat("!");
        EXPECT_STREQ(c.expected, s.getAsString()) << c.what;
        EXPECT_EQ(static_cast<int>(strlen(c.expected)), s.length()) << c.what;
        EXPECT_STREQ("abc", shared.getAsString()) << c.what;
        shared.concat("d"); // the other handle's buffer keeps its own length
        EXPECT_STREQ("abcd", shared.getAsString()) << c.what;
    }
}

TEST(DStringEdit, CaseMapping) {
    DString s("MiXeD 1");
    EXPECT_STREQ("mixed 1", s.toLower().getAsString());
    // Works on the result of the line above, since toLower changed s itself: every letter is
    // mapped and the digit stays.
    EXPECT_STREQ("MIXED 1", s.toUpper().getAsString());
}

TEST(DStringEdit, EnsureCapacityKeepsText) {
    DString s("keep");
    s.ensureCapacity(300);
    EXPECT_STREQ("keep", s.getAsString());
    // A number given to the constructor is a capacity and not a value to print, so the string
    // starts out empty.
    DString sized(100);
    EXPECT_TRUE(sized.isEmpty());
    sized.concat("x");
    EXPECT_STREQ("x", sized.getAsString());
}

// ---- Copying out ---------------------------------------------------------------------

TEST(DStringCopyTo, CharBuffer) {
    DString s("hello");
    // The size includes the terminator: "hello" needs 6, and with 5 it is cut to "hell" and the
    // result is 0. A size of 1 leaves room for the terminator alone.
    const struct {
        int size, result;
        const char *want;
    } cases[] = {{6, 1, "hello"}, {5, 0, "hell"}, {20, 1, "hello"}, {1, 0, ""}};
    for (const auto &c : cases) {
        char out[32];
        // The fill shows whether anything was written past the given size.
        memset(out, '#', sizeof out);
        EXPECT_EQ(c.result, s.copyTo(out, c.size)) << c.size;
        EXPECT_STREQ(c.want, out) << c.size;
        EXPECT_EQ('#', out[c.size]) << "written beyond " << c.size;
    }
    // With a size of 0 not even a terminator may be written.
    char untouched = '#';
    EXPECT_EQ(0, s.copyTo(&untouched, 0));
    EXPECT_EQ('#', untouched);
}

TEST(DStringCopyTo, CutKeepsWholeCharacters) {
    USE_UTF8(loc);
    DString s(cat({"ab", kE}).c_str()); // 4 bytes
    char out[8];
    EXPECT_EQ(0, s.copyTo(out, 4)); // room for 3 bytes: é would be split
    EXPECT_STREQ("ab", out);
}

TEST(DStringCopyTo, WideBuffer) {
    USE_UTF8(loc);
    DString s(cat({"a", kE, "c"}).c_str());
    wchar_t out[8];
    wmemset(out, L'#', 8);
    // The size is in wide characters: three and the terminator fill the 4 exactly, although the
    // text has four bytes as chars.
    EXPECT_EQ(1, s.copyTo(out, 4));
    EXPECT_STREQ(L"a\u00e9c", out);
    wmemset(out, L'#', 8);
    // Room for two characters and the terminator, so the c is cut and 0 reports it.
    EXPECT_EQ(0, s.copyTo(out, 3));
    EXPECT_STREQ(L"a\u00e9", out);
    EXPECT_EQ(L'#', out[3]);
}

// ---- Formatting ---------------------------------------------------------------------

TEST(DStringFormat, ValueOf) {
    // The unsigned entries are the largest 32-bit and 64-bit values, which would print as negative
    // if they went through a signed type. Floating values print without trailing zeros, and
    // character arguments give the character and not its code.
    const struct {
        DString got;
        const char *want;
    } cases[] = {
        {DString::valueOf(-42), "-42"},
        {DString::valueOf(4294967295u), "4294967295"},
        {DString::valueOf(-9000000000L), "-9000000000"},
        {DString::valueOf(18446744073709551615UL), "18446744073709551615"},
        {DString::valueOf(0.5), "0.5"},
        {DString::valueOf(1e20), "1e+20"},
        {DString::valueOf(2.25f), "2.25"},
        {DString::valueOf('q'), "q"},
        {DString::valueOf(L'w'), "w"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.want, c.got.getAsString());
}

TEST(DStringFormat, ResultMustStayBelowTheBuffer) {
    // 1023 characters and the terminator make 1024, the most that fits. One more gives an empty
    // string instead of a shortened text, so a caller cannot mistake a cut result for a full one.
    std::string fits(1023, 'x');
    EXPECT_EQ(fits, DString::format("%s", fits.c_str()).getAsString());
    std::string tooLong(1024, 'y');
    EXPECT_TRUE(DString::format("%s", tooLong.c_str()).isEmpty());
    EXPECT_TRUE(DString::format("%05000d", 7).isEmpty());

    // The overload that takes its pattern from a DString has the same limit.
    DString fmt("%s=%d");
    EXPECT_STREQ("a=1", DString::format(&fmt, "a", 1).getAsString());
    EXPECT_TRUE(DString::format(&fmt, tooLong.c_str(), 1).isEmpty());
}

TEST(DStringFormat, ThreadsFormatAtOnce) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t, &failures] {
            for (int r = 0; r < 2000; ++r) {
                // Every thread and round has a text of its own, so output mixed up between threads
                // would show as a mismatch.
                std::string want = std::to_string(t) + ":" + std::to_string(r);
                if (want != DString::format("%d:%d", t, r).getAsString())
                    failures.fetch_add(1);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
}

// ---- Misuse ends the process -----------------------------------------------------

TEST(DStringDeathTest, PreconditionsOfTheBuffers) {
    // In this style the child process runs the test binary afresh up to the death statement
    // instead of going on from a bare fork, which is unreliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DSharedBuffer(0), "minCapacity > 0");
    // One string cannot be open for char and wide writing at once, since each view could change
    // the text behind the other's pointer.
    EXPECT_DEATH(
        {
            DString s("x");
            DChar c(s);
            DWChar w(s);
        },
        "current == type");
    // The data may be asked for only while the buffer is locked. The parentheses are escaped
    // because the expected message is a regular expression.
    EXPECT_DEATH(
        {
            DSharedBuffer b("x", 1, 1);
            b.getData();
        },
        "isLocked \\(\\)");
}

} // namespace
