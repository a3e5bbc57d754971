// The generated encryption-key password.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "messages/trace.h"
#include "session/generated_passwords.h"

namespace {

// Generates passwords into caller-owned buffers and checks their length, alphabet and bounds,
// first with the length flag untouched, then with TEST_MINPWLENGTH set by hand.
TEST(GeneratedPasswords, SixtyThreeCharactersOfTheAlphabetEachTimeNew) {
    char first[PSWD_GENERATED_SIZE + 1], second[PSWD_GENERATED_SIZE + 1];
    // Lowercase x lies outside the alphabet, so filler left inside the password would fail the
    // alphabet check below.
    memset(first, 'x', sizeof first);
    memset(second, 'x', sizeof second);
    ASSERT_EQ(pswdFGeneratePswd(first), 0);
    ASSERT_EQ(pswdFGeneratePswd(second), 0);
    EXPECT_EQ(strlen(first), 63u);
    EXPECT_EQ(first[PSWD_GENERATED_SIZE], 'x'); // nothing written past the 64 bytes
    EXPECT_EQ(std::string(first).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+&"),
              std::string::npos)
        << first;
    EXPECT_STRNE(first, second);
    EXPECT_EQ(psEncryptionSupported(), 1);
}

} // namespace

namespace {

TEST(GeneratedPasswords, TestFlagShortensOnlyWithinItsRange) {
    // 8 and 63 are both honoured; 5 and 70 fall back to 63, as does 12 while set is 0.
    struct Case {
        unsigned char set;
        int32_t number;
        size_t expect;
    } cases[] = {{1, 12, 12}, {1, 8, 8}, {1, 63, 63}, {1, 5, 63}, {1, 70, 63}, {0, 12, 63}};
    // The generator reads this shared flag, so its old value must return for later tests expecting
    // 63 characters.
    TestFlag saved = TEST_MINPWLENGTH;
    for (const Case &c : cases) {
        TEST_MINPWLENGTH.set = c.set;
        TEST_MINPWLENGTH.number = c.number;
        char out[PSWD_GENERATED_SIZE];
        ASSERT_EQ(0, pswdFGeneratePswd(out));
        EXPECT_EQ(c.expect, strlen(out)) << c.number;
    }
    TEST_MINPWLENGTH = saved;
}

} // namespace
