// Verbs at the limits of their fields: variable data too long for a short
// header, and the buffers the parsers fill.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/session_key.h"
#include "session/session_object.h"
#include "verbs/session_service_verbs.h"
#include "verbs/signon_verbs.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_fields.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ReviewVerbs : public verbtest::CannedFixture {};

// A short-header verb cannot be longer than 0xFFFF bytes: a builder whose
// variable data would take it past that refuses it and sends nothing.
TEST_F(ReviewVerbs, ShortVerbsTooLongForTheirHeaderAreRefused) {
    Bytes big(0xFFFF, 0x5A);
    // The largest message that still fits: 0xFFFF - 8 bytes.
    EXPECT_EQ(cuSignOnAuth(session, big.data(), 0xFFFF - SIGNON_AUTH_VAR), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0].size(), 0xFFFFu);
    EXPECT_EQ(cuGetVerbLength(peer.sent[0].data()), 0xFFFFu);
    peer.sent.clear();

    struct Case {
        const char *what;
        int (*send)(Sess_o *, const Bytes &);
    } cases[] = {
        {"SignOnAuth",
         [](Sess_o *s, const Bytes &b) {
             return cuSignOnAuth(s, b.data(), static_cast<uint16_t>(b.size()));
         }},
        {"SignOnAuthEx",
         [](Sess_o *s, const Bytes &b) {
             return cuSignOnAuthEx(s, b.data(), static_cast<uint16_t>(b.size()), nullptr, 0);
         }},
        {"VerUpd",
         [](Sess_o *s, const Bytes &b) {
             return cuSendVerUpdVerb(s, b.data(), static_cast<uint32_t>(b.size()), nullptr, 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peer.sent.clear();
        EXPECT_EQ(c.send(session, big), CU_RC_TOO_BIG);
        // At most the BeginTxn of VerUpd went out, never a verb without a
        // header.
        for (const auto &v : peer.sent)
            EXPECT_EQ(v, (Bytes{0x00, 0x04, 0x12, 0xA5}));
    }
}

} // namespace
