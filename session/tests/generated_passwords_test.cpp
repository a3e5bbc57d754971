// The generated encryption-key password.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/generated_passwords.h"

namespace {

TEST(GeneratedPasswords, SixtyThreeCharactersOfTheAlphabetEachTimeNew) {
    char first[PSWD_GENERATED_SIZE + 1], second[PSWD_GENERATED_SIZE + 1];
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
