// The session key lives in its session: per session, gone once cleared,
// and never found by a later session.
#include "session/session_key.h"

#include <gtest/gtest.h>

#include <vector>

#include "session/session_object.h"

namespace {

using Key = std::vector<uint8_t>;

TEST(SessionKey, KeysArePerSessionAndGoneOnceCleared) {
    Sess_o *s1 = new_SessionObject(nullptr, 0);
    Sess_o *s2 = new_SessionObject(nullptr, 0);
    ASSERT_NE(nullptr, s1);
    ASSERT_NE(nullptr, s2);
    Key k1(SESS_KEY_SIZE, 0x11), k2(SESS_KEY_SIZE, 0x22), out(SESS_KEY_SIZE, 9);
    EXPECT_EQ(sessGetSessKey(s1, out.data()), -1); // a new session has none
    EXPECT_EQ(out, Key(SESS_KEY_SIZE, 0));
    sessSetSessKey(s1, k1.data());
    sessSetSessKey(s2, k2.data());
    ASSERT_EQ(sessGetSessKey(s1, out.data()), 0);
    EXPECT_EQ(out, k1);
    sessSetSessKey(s1, k2.data()); // replaced in place
    ASSERT_EQ(sessGetSessKey(s1, out.data()), 0);
    EXPECT_EQ(out, k2);
    sessClearSessKey(s1);
    EXPECT_EQ(sessGetSessKey(s1, out.data()), -1);
    EXPECT_EQ(Key(s1->sessKey, s1->sessKey + SESS_KEY_SIZE), Key(SESS_KEY_SIZE, 0)); // wiped
    ASSERT_EQ(sessGetSessKey(s2, out.data()), 0);
    sessClearSessKey(s2);
    sessClearSessKey(s2); // twice is harmless
    EXPECT_EQ(sessGetSessKey(nullptr, out.data()), -1);
    delete_SessionObject(s1);
    delete_SessionObject(s2);
}

TEST(SessionKey, DeletedSessionLeavesNoKeyForTheNextOne) {
    // Sessions made and freed in turn often reuse the same memory; none of
    // them may find the key of one before it.
    Key key(SESS_KEY_SIZE, 0x5C), out(SESS_KEY_SIZE);
    for (int round = 0; round < 8; round++) {
        Sess_o *s = new_SessionObject(nullptr, 0);
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(sessGetSessKey(s, out.data()), -1) << "round " << round;
        EXPECT_EQ(Key(s->sessKey, s->sessKey + SESS_KEY_SIZE), Key(SESS_KEY_SIZE, 0));
        sessSetSessKey(s, key.data());
        delete_SessionObject(s);
        EXPECT_EQ(nullptr, s);
    }
}

TEST(SessionKey, SharedSessionKeepsItsKeyUntilTheLastDelete) {
    Sess_o *s = new_SessionObject(nullptr, 0);
    ASSERT_NE(nullptr, s);
    Key key(SESS_KEY_SIZE, 0x77), out(SESS_KEY_SIZE);
    sessSetSessKey(s, key.data());
    ASSERT_EQ(0, s->sessRequestToShare());
    Sess_o *other = s;
    delete_SessionObject(other); // one reference left: the key stays
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(sessGetSessKey(s, out.data()), 0);
    EXPECT_EQ(out, key);
    delete_SessionObject(s);
}

} // namespace
