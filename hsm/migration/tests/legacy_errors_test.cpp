// The error-number facility and the small text helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hsm/migration/legacy_errors.h"
#include "testing/captured_output.h"

namespace {

// Checks how the global vyrerrno becomes text through vyrstrerr, vyrsperror and vyrperror, and
// what the small line and number helpers return. The error tests walk tables, setting vyrerrno
// right before each call, and errno too where number 1 borrows its text. Because vyrerrno outlasts
// a test, ErrnoKeeper sets it back to 0 in its destructor, which also runs when a test is left
// early.
struct ErrnoKeeper {
    ~ErrnoKeeper() { vyrerrno = 0; }
};

TEST(LegacyErrors, TextOfEachKindOfNumber) {
    ErrnoKeeper keep;
    // Number 2 has no fixed text: it yields whatever this buffer holds.
    snprintf(vistaerror, sizeof vistaerror, "record not found");
    struct Case {
        int number;
        const char *text;
    } cases[] = {
        {0, "vyrok"},
        {2, "record not found"},
        {8, "invalid arguments"},
        {99, "invalid file system id"},
        {229, "not mounted as migrating file system"},
        {230, "file removed recently"},
        {231, ""},
        {232, "unknown error"},
        {-1, "unknown error"},
    };
    for (const Case &c : cases) {
        vyrerrno = c.number;
        EXPECT_STREQ(c.text, vyrstrerr()) << c.number;
    }
    errno = ENOENT;
    vyrerrno = 1;
    EXPECT_STREQ(strerror(ENOENT), vyrstrerr());
    // The highest number already reads "unknown error", the same text as numbers outside the
    // range, such as -1.
    EXPECT_EQ(232, maxvyrerrno);
}

TEST(LegacyErrors, FormattedMessageWithAndWithoutPrefix) {
    ErrnoKeeper keep;
    struct Case {
        int number;
        const char *prefix;
        std::string want;
    } cases[] = {
        {72, "vudmigrate", "vudmigrate: insufficient memory"},
        {72, "", "insufficient memory"},
        {72, nullptr, "insufficient memory"},
        {500, "vudmigrate", "vudmigrate: unknown error 500"},
        {-3, nullptr, "unknown error -3"},
        {1, "p", std::string("p: ") + strerror(EACCES)},
    };
    for (const Case &c : cases) {
        vyrerrno = c.number;
        // Set again in every pass, since calls in between may change errno; only the case with
        // number 1 depends on it. Unlike vyrstrerr, vyrsperror adds a number out of range to the
        // text, as in "unknown error 500".
        errno = EACCES;
        EXPECT_EQ(c.want, vyrsperror(c.prefix)) << c.number;
    }
    // A prefix longer than the buffer is cut, never written past it.
    std::string longPrefix(600, 'p');
    vyrerrno = 8;
    // One byte of the buffer is left for the NUL, and the prefix alone fills the rest, so nothing
    // of the message remains.
    EXPECT_EQ(VYR_TEXT_SIZE - 1, strlen(vyrsperror(longPrefix.c_str())));
}

TEST(LegacyErrors, LineOnStandardError) {
    ErrnoKeeper keep;
    struct Case {
        int number;
        const char *prefix;
        const char *want;
    } cases[] = {
        {8, "cmd", "cmd: invalid arguments\n"},
        {8, nullptr, "invalid arguments\n"},
        {300, "cmd", "cmd: unknown error\n"},
        {300, "", "unknown error\n"},
    };
    for (const Case &c : cases) {
        vyrerrno = c.number;
        // vyrperror leaves the number out: 300 gives plain "unknown error". A null and an empty
        // prefix both drop the colon as well.
        EXPECT_EQ(c.want, vudtest::messagesOf([&] { vyrperror(c.prefix); })) << c.number;
    }
}

TEST(LegacyErrors, RestOfLine) {
    struct Case {
        const char *line;
        int rc;
        const char *rest;
    } cases[] = {
        {"  \tvalue with blanks # kept", 1, "value with blanks # kept"},
        {"   # a comment", 0, nullptr},
        {"   ", 0, nullptr},
        {"x", 1, "x"},
    };
    for (const Case &c : cases) {
        // The function takes a cursor to writable text, so each literal is copied first. A '#'
        // makes the line empty only as its first non-blank character; after a value it is kept.
        std::string buf = c.line;
        char *cursor = buf.data();
        char *rest = nullptr;
        EXPECT_EQ(c.rc, getRestAsString(&cursor, &rest)) << c.line;
        if (c.rc == 1) {
            EXPECT_STREQ(c.rest, rest);
            EXPECT_EQ('\0', *cursor) << "the cursor is at the end";
        }
    }
}

TEST(LegacyErrors, UnsignedToDecimal) {
    char buf[16];
    // The filler exposes a missing NUL: "0" would read on into the z's, and "1000" written over
    // the ten digits before it would read "1000967295".
    memset(buf, 'z', sizeof buf);
    EXPECT_STREQ("0", hsmUl2a(buf, 0));
    EXPECT_STREQ("4294967295", hsmUl2a(buf, 4294967295u));
    EXPECT_STREQ("1000", hsmUl2a(buf, 1000));
    EXPECT_EQ(stderr, getStderr());
    EXPECT_EQ(stdout, getStdout());
}

} // namespace
