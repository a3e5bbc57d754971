// The verbs a client receives, on a stream of outside bytes: the session
// reads them through the socket framing (headers, receive limits, CRC
// verbs) and the parser chosen takes them apart.
//
// Input: byte 0 chooses the parser; byte 1 holds the session's settings
// (bit 0 large buffers, bits 1-2 the CRC level); bytes 2-17 are the
// server's function map; the rest is what the server sends.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "options/option_object.h"
#include "options/policy.h"
#include "options/server_options.h"
#include "testing/fuzz/verb_session.h"
#include "verbs/object_verbs.h"
#include "verbs/session_service_verbs.h"
#include "verbs/signon_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_services.h"

namespace {

constexpr size_t kPrefix = 18;

// Calls parser n on the session; whatever it hands out is only looked at
// within its bounds.
void runParser(unsigned n, Sess_o *s) {
    uint8_t vote = 0, deferredVote = 0, order = 0, number = 0, nodeType = 0;
    uint16_t reason = 0, deferredReason = 0, length = 0;
    uint64_t leader = 0, counters[4];
    nfDate date{}, other{};
    char name[65] = {}, platform[17] = {}, domain[31] = {};
    uint32_t days = 0, days2 = 0;
    int locked = 0, nodeResult = 0, userResult = 0;
    uint8_t *data = nullptr;
    uint8_t msg[SIGNON_AUTH_MSG_MAX + 1], userMsg[SIGNON_AUTH_MSG_MAX + 1], key[64];
    volatile uint8_t sink = 0;
    auto touch = [&](const uint8_t *p, uint16_t len) {
        for (uint16_t i = 0; p != nullptr && i < len; ++i)
            sink = sink ^ p[i];
    };
    switch (n) {
    case 0:
        cuIdentifyResp(s);
        break;
    case 1:
        cuSignOnResp(s);
        break;
    case 2:
        cuSignOnEResp(s);
        break;
    case 3:
        length = sizeof msg;
        cuGetSignOnAuth(s, msg, &length);
        break;
    case 4: {
        uint16_t userLength = sizeof userMsg;
        length = sizeof msg;
        cuGetSignOnAuthEx(s, msg, &length, userMsg, &userLength);
        break;
    }
    case 5:
        cuGetAuthResult(s, &date);
        break;
    case 6:
        length = sizeof key;
        cuGetAuthResultEx(s, &nodeResult, &userResult, &date, &other, key, &length);
        break;
    case 7:
        cuSignOnAsAdminResp(s);
        break;
    case 8:
        cuGetEndTxn(s, &vote, &reason);
        break;
    case 9:
        vote = 1;
        cuEndTxnEnhanced(s, &vote, &reason, &deferredVote, &deferredReason, &leader);
        break;
    case 10:
        cuConfirm(s);
        break;
    case 11:
        while (cuGetPSQryResp(s, &data, &length) == 0)
            touch(data, length);
        break;
    case 12:
        while (cuGetOptQryResp(s, &data, &length) == CU_RC_MORE_DATA)
            touch(data, length);
        break;
    case 13:
        cuGetDedupParmsQryResp(s);
        break;
    case 14:
        cuGetStatsRespVerb(s, &counters[0], &counters[1], &counters[2], &counters[3]);
        break;
    case 15:
        cuGetServerTime(s, &date, &other);
        break;
    case 16:
        while (cuGetQryNodesResp(s, name, &nodeType, platform, domain, &days, &days2, &locked) ==
               0) {
        }
        break;
    case 17:
        cuGetNewClientSession(s);
        break;
    case 18:
        cuGetVolumeInfoRequest(s, &order, &number);
        break;
    case 19: {
        uint8_t *verb = nullptr;
        if (s->sessRecvVerb(&verb) == 0)
            cuProcessSchedPing(s, verb);
        break;
    }
    case 20:
        cuFlushServer(s);
        break;
    case 21:
        cuFlushServerStream(s);
        break;
    case 22:
        cuSingleVerbTxnEnd(s);
        break;
    case 23:
        optSendQuery(s);
        break;
    case 24:
        psqSendQuery(s->policy, s, nullptr);
        break;
    default:
        break;
    }
}

constexpr unsigned kParsers = 25;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kPrefix || size > 128 * 1024)
        return 0;
    unsigned parser = data[0] % kParsers;
    clientOptions *opts = nullptr;
    if (parser >= 23) {
        opts = new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
        if (opts->constructed != 1)
            abort();
    }
    vudfuzz::withServerSession(data, size, kPrefix, opts, [&](Sess_o *s) { runParser(parser, s); });
    delete opts;
    return 0;
}
