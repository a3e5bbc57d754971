// The caller token: made by a client, accepted and refreshed by the daemon,
// the refreshed one accepted by the client; every refusal by its check.
#include <gtest/gtest.h>

#include <cstring>

#include "hsm/rootd/caller_token.h"

namespace {

const ConfirmIdentity kHere{0x1234567, 0x7f000101};
constexpr int64_t kNow = 1'800'000'000;

} // namespace

TEST(CallerToken, RoundTripOfACall) {
    confirm_t t = mkConfirmAt(CONFIRM_MODULE_DMAPI_CLIENT, kNow, kHere);
    confirm_t sent = t;
    // The daemon accepts it and refreshes it in place.
    ASSERT_EQ(ckConfirmAt(&t, CONFIRM_MODULE_PROC, kNow + 1, kHere), 0);
    EXPECT_EQ(t.cf_build, sent.cf_build);
    EXPECT_EQ(t.cf_host, sent.cf_host);
    EXPECT_EQ(t.cf_time, sent.cf_time);
    EXPECT_NE(t.cf_module, sent.cf_module);
    // The client accepts the refreshed token, and refuses its own one sent
    // back unchanged.
    confirm_t back = t;
    EXPECT_EQ(ckConfirmAt(&back, CONFIRM_MODULE_DMAPI_CLIENT, kNow + 2, kHere), 0);
    confirm_t echo = sent;
    EXPECT_EQ(ckConfirmAt(&echo, CONFIRM_MODULE_DMAPI_CLIENT, kNow + 2, kHere), CONFIRM_OWN_TOKEN);
    EXPECT_EQ(echo.cf_module, sent.cf_module) << "a refused token is left unchanged";
    // The words carry no plain time, build or host.
    EXPECT_NE(sent.cf_time, kNow);
    EXPECT_NE(sent.cf_build, kHere.build);
    EXPECT_NE(sent.cf_host, kHere.host);
}

TEST(CallerToken, RefusalsByTheirChecks) {
    const ConfirmIdentity otherBuild{kHere.build + 1, kHere.host};
    const ConfirmIdentity otherHost{kHere.build, kHere.host ^ 0x100};
    struct Case {
        const char *what;
        confirm_t token;
        const char *checker;
        int64_t at;
        ConfirmIdentity checkerId;
        int expected;
    } cases[] = {
        {"made now", mkConfirmAt(CONFIRM_MODULE_FILE_CLIENT, kNow, kHere), CONFIRM_MODULE_PROC, kNow,
         kHere, 0},
        {"at the end of the window", mkConfirmAt(CONFIRM_MODULE_FILE_CLIENT, kNow, kHere),
         CONFIRM_MODULE_PROC, kNow + CONFIRM_WINDOW, kHere, 0},
        {"replayed after the window", mkConfirmAt(CONFIRM_MODULE_FILE_CLIENT, kNow, kHere),
         CONFIRM_MODULE_PROC, kNow + CONFIRM_WINDOW + 1, kHere, CONFIRM_BAD_TIME},
        {"from the future", mkConfirmAt(CONFIRM_MODULE_FILE_CLIENT, kNow + 5, kHere),
         CONFIRM_MODULE_PROC, kNow, kHere, CONFIRM_BAD_TIME},
        {"another build", mkConfirmAt(CONFIRM_MODULE_FILE_CLIENT, kNow, otherBuild),
         CONFIRM_MODULE_PROC, kNow, kHere, CONFIRM_BAD_BUILD},
        {"another host", mkConfirmAt(CONFIRM_MODULE_FILE_CLIENT, kNow, otherHost),
         CONFIRM_MODULE_PROC, kNow, kHere, CONFIRM_BAD_HOST},
        {"made by the checker", mkConfirmAt(CONFIRM_MODULE_PROC, kNow, kHere), CONFIRM_MODULE_PROC,
         kNow, kHere, CONFIRM_OWN_TOKEN},
        {"checked outside the set", mkConfirmAt(CONFIRM_MODULE_FILE_CLIENT, kNow, kHere),
         "somemodule", kNow, kHere, CONFIRM_BAD_CHECKER},
        {"checked under the token module", mkConfirmAt(CONFIRM_MODULE_FILE_CLIENT, kNow, kHere),
         CONFIRM_MODULE_TOKEN, kNow, kHere, CONFIRM_BAD_CHECKER},
        {"all zeros", confirm_t{0, 0, 0, 0}, CONFIRM_MODULE_PROC, kNow, kHere, CONFIRM_BAD_TIME},
        {"a time word far from now", confirm_t{1, 2, 3, INT64_MIN}, CONFIRM_MODULE_PROC, kNow,
         kHere, CONFIRM_BAD_TIME},
    };
    for (Case &c : cases) {
        confirm_t before = c.token;
        EXPECT_EQ(ckConfirmAt(&c.token, c.checker, c.at, c.checkerId), c.expected) << c.what;
        if (c.expected != 0) {
            EXPECT_EQ(0, std::memcmp(&before, &c.token, sizeof before)) << c.what;
        }
    }
}

TEST(CallerToken, AReplyThatOutlivesTheWindowIsRefusedByTheClient) {
    // A call of the whole 600-second time-out still passes; one whose reply
    // arrives after the window does not, though the daemon served it.
    confirm_t t = mkConfirmAt(CONFIRM_MODULE_DMAPI_CLIENT, kNow, kHere);
    ASSERT_EQ(ckConfirmAt(&t, CONFIRM_MODULE_PROC, kNow, kHere), 0);
    confirm_t late = t;
    EXPECT_EQ(ckConfirmAt(&t, CONFIRM_MODULE_DMAPI_CLIENT, kNow + 600, kHere), 0);
    EXPECT_EQ(ckConfirmAt(&late, CONFIRM_MODULE_DMAPI_CLIENT, kNow + CONFIRM_WINDOW + 1, kHere),
              CONFIRM_BAD_TIME);
}

TEST(CallerToken, ATokenMadeNowIsAcceptedNow) {
    confirm_t t = mkConfirm(CONFIRM_MODULE_FILE_OBJECT);
    EXPECT_EQ(ckConfirm(&t, CONFIRM_MODULE_PROC), 0);
    EXPECT_EQ(ckConfirm(&t, CONFIRM_MODULE_FILE_OBJECT), 0);
}
