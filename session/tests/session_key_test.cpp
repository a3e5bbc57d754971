// The session key table: one key per session, gone once cleared.
#include "session/session_key.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SessionKey, KeysArePerSessionAndGoneOnceCleared) {
    int a = 0, b = 0; // any two distinct addresses stand for two sessions
    Sess_o *s1 = reinterpret_cast<Sess_o *>(&a), *s2 = reinterpret_cast<Sess_o *>(&b);
    std::vector<uint8_t> k1(SESS_KEY_SIZE, 0x11), k2(SESS_KEY_SIZE, 0x22), out(SESS_KEY_SIZE, 9);
    EXPECT_EQ(sessGetSessKey(s1, out.data()), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(SESS_KEY_SIZE, 0));
    sessSetSessKey(s1, k1.data());
    sessSetSessKey(s2, k2.data());
    ASSERT_EQ(sessGetSessKey(s1, out.data()), 0);
    EXPECT_EQ(out, k1);
    sessSetSessKey(s1, k2.data()); // replaced
    ASSERT_EQ(sessGetSessKey(s1, out.data()), 0);
    EXPECT_EQ(out, k2);
    sessClearSessKey(s1);
    EXPECT_EQ(sessGetSessKey(s1, out.data()), -1);
    ASSERT_EQ(sessGetSessKey(s2, out.data()), 0);
    sessClearSessKey(s2);
    sessClearSessKey(s2); // twice is harmless
}

} // namespace
