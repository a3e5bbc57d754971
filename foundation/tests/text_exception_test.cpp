/*
 * Tests exceptions whose text is built from a printf format and its arguments, then held in a
 * buffer of limited length. The cases cover the formatting, the cut of long text, the independence
 * of copies, and which handlers catch the read and write error types.
 */
#include "foundation/text_exception.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextException, FormatsLikePrintf) {
    cTextException e("%d:%d - Error in identifier\n", 3, 7);
    EXPECT_STREQ("3:7 - Error in identifier\n", e.what());

    cTextException mixed("%s - Element closing \"%s\" expected found \"%s\"!", "STRINGMODE: 9", "r",
                         "R");
    EXPECT_STREQ("STRINGMODE: 9 - Element closing \"r\" expected found \"R\"!", mixed.what());
}

TEST(TextException, LongMessagesAreCutAt254Characters) {
    struct Case {
        size_t length;
        size_t kept;
    };
    for (Case c : {Case{253, 253}, Case{254, 254}, Case{255, 254}, Case{300, 254}}) {
        std::string text;
        // The cycling letters make a kept piece differ from one that starts a few characters off.
        for (size_t i = 0; i < c.length; ++i)
            text += static_cast<char>('a' + i % 26);
        // The long text comes in as an argument, so the limit applies to the formatted result and
        // not to the format.
        cTextException e("%s", text.c_str());
        EXPECT_EQ(text.substr(0, c.kept), e.what()) << "length " << c.length;
    }
}

TEST(TextException, DerivedTypeIsCaughtByEveryBaseWithTheSameText) {
    const char *expected = "Error while parsing xml file: Could not parse xml config file";
    try {
        throw XMLReadException("Error while parsing xml file: %s",
                               "Could not parse xml config file");
    } catch (const XMLReadException &e) {
        EXPECT_STREQ(expected, e.what());
    }
    try {
        throw XMLReadException("Error while parsing xml file: %s",
                               "Could not parse xml config file");
    } catch (const cTextException &e) {
        cTextException copy(e); // the copy carries its own buffer
        EXPECT_STREQ(expected, copy.what());
        // If both shared one buffer, the copy's text would depend on the lifetime of the caught
        // exception.
        EXPECT_NE(e.what(), copy.what());
    }
    try {
        throw XMLWriteException("Error while writing xml file: %s", "x");
    } catch (const std::exception &e) {
        EXPECT_STREQ("Error while writing xml file: x", e.what());
    }
    // A write error is not a read error.
    bool caughtAsRead = false;
    // The outer try takes the write error that passes the inner handler; otherwise it would leave
    // the test body and fail the test.
    try {
        try {
            throw XMLWriteException("w");
        } catch (const XMLReadException &) {
            caughtAsRead = true;
        }
    } catch (const cTextException &) {
    }
    EXPECT_FALSE(caughtAsRead);
}

} // namespace
