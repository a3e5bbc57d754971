// Server answers cut short or of another kind: every parser refuses them
// with 136 instead of reading past the verb it received.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "verbs/object_verbs.h"
#include "verbs/session_service_verbs.h"
#include "verbs/signon_verbs.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_services.h"

namespace {

using verbtest::Bytes;
using verbtest::shortVerb;

// An extended-header verb of the given total length, zero-filled.
Bytes extendedVerb(uint32_t code, uint32_t length) {
    Bytes v(length, 0);
    // Byte 2 set to 8 marks the extended header. The code then stands big-endian in bytes 4 to 7
    // and the total length in bytes 8 to 11, so 0x22600 is stored as 00 02 26 00. The loop writes
    // up to v[11], so length must be at least 12.
    v[2] = 8;
    v[3] = 0xA5;
    for (int i = 0; i < 4; i++) {
        v[4 + i] = static_cast<uint8_t>(code >> (24 - 8 * i));
        v[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
    return v;
}

// A data answer whose descriptor (at 4) names 10 bytes that are not there.
Bytes dataPastItsEnd(uint8_t code, uint32_t varArea) {
    // The verb ends exactly where its variable area would begin: 4 header bytes plus varArea - 4.
    // body[3] is byte 7 of the verb, the low byte of the descriptor's length, so the field reads
    // as offset 0, length 10, with nothing behind it.
    Bytes body(varArea - 4, 0);
    body[3] = 10;
    return shortVerb(code, body);
}

class VerbBounds : public verbtest::CannedFixture {};

TEST_F(VerbBounds, AnswersCutShortOrOfAnotherKindGive136) {
    struct Case {
        const char *what;
        Bytes answer;
        std::function<int(Sess_o *)> parse;
    };
    // The lambdas below capture these outputs by reference, so they have to stay in scope until
    // the loop over the cases is done.
    uint8_t vote = 0, order = 0, number = 0;
    uint16_t reason = 0;
    uint64_t counters[4];
    nfDate date{};
    char name[65], platform[17], domain[31];
    uint8_t nodeType = 0;
    uint32_t days = 0;
    int locked = 0;
    uint8_t *data = nullptr;
    uint16_t dataLength = 0;
    auto endTxn = [&](Sess_o *s) { return cuGetEndTxn(s, &vote, &reason); };
    auto endTxnEnhanced = [&](Sess_o *s) {
        uint8_t deferredVote;
        uint16_t deferredReason;
        uint64_t leader;
        vote = 1;
        reason = 0;
        return cuEndTxnEnhanced(s, &vote, &reason, &deferredVote, &deferredReason, &leader);
    };
    auto stats = [&](Sess_o *s) {
        return cuGetStatsRespVerb(s, &counters[0], &counters[1], &counters[2], &counters[3]);
    };
    auto time = [&](Sess_o *s) { return cuGetServerTime(s, &date, &date); };
    auto nodes = [&](Sess_o *s) {
        return cuGetQryNodesResp(s, name, &nodeType, platform, domain, &days, &days, &locked);
    };
    auto volume = [&](Sess_o *s) { return cuGetVolumeInfoRequest(s, &order, &number); };
    Bytes nodesCut = extendedVerb(0x22600, 30);
    nodesCut[13] = 1; // verb version 1
    // A "cut" answer has the code the parser expects but too few bytes. An "other" answer carries
    // a different code: {1, 0} under 0x0A is as long as a full EndTxn, so the code alone must
    // cause the refusal.
    Case cases[] = {
        {"EndTxn cut", shortVerb(0x13, {1}), endTxn},
        {"EndTxn other", shortVerb(0x0A, {1, 0}), endTxn},
        {"EndTxnEnhanced cut", extendedVerb(0x3C, 20), endTxnEnhanced},
        {"EndTxnEnhanced other", shortVerb(0x13, {1, 0}), endTxnEnhanced},
        {"ConfirmResp cut", shortVerb(0x0A, {}), cuConfirm},
        {"GetStatsResp cut", extendedVerb(0x10005, 40), stats},
        {"TimeQryResp cut", shortVerb(0xB7, Bytes(13, 0)), time},
        {"TimeQryResp other", shortVerb(0x13, {1, 0}), time},
        {"QryNodesResp cut", nodesCut, nodes},
        {"GetVolumeInfo cut", extendedVerb(0x10000, 14), volume},
        {"GetVolumeInfo other", extendedVerb(0x10005, 81), volume},
        {"SignOnResp cut", shortVerb(0x1C, Bytes(6, 0)), cuSignOnResp},
        {"SignOnAsAdminResp cut", shortVerb(0x28, {0, 8}), cuSignOnAsAdminResp},
        {"AuthResult cut", shortVerb(0x11, Bytes(6, 0)),
         [](Sess_o *s) { return cuGetAuthResult(s, nullptr); }},
        {"PSQryResp past its end", dataPastItsEnd(0xA1, PS_QRY_RESP_VAR_AREA),
         [&](Sess_o *s) { return cuGetPSQryResp(s, &data, &dataLength); }},
        {"OptQryResp past its end", dataPastItsEnd(0xA3, OPT_QRY_RESP_VAR_AREA),
         [&](Sess_o *s) { return cuGetOptQryResp(s, &data, &dataLength); }},
    };
    // Function 23 becomes bit 0x01 of map byte 2 (23 / 8 = 2, 0x80 >> 7). The map starts zeroed,
    // so the other functions are off.
    verbtest::giveFunctions(session, {23});
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer.addVerb(c.answer);
        EXPECT_EQ(c.parse(session), 136);
        // A refused answer must still have been taken from the peer. One left behind would be read
        // by the next case, which would then test the wrong verb.
        EXPECT_EQ(peer.pending(), 0u);
    }
}

} // namespace
