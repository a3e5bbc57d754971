// The di verbs a client receives from another client's acceptor daemon or
// agent, on a stream of outside bytes: the session reads them through the
// socket framing and the parser chosen takes each verb apart.
//
// Input: byte 0 chooses the parser; byte 1 holds the session's settings
// (bit 0 large buffers, bits 1-2 the CRC level); bytes 2-17 are the
// server's function map; the rest is what the peer sends.  Every verb
// received is handed to the parser until the stream ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "session/c2c/c2c_backup_verbs.h"
#include "session/c2c/c2c_fields.h"
#include "session/c2c/c2c_verbs.h"
#include "testing/fuzz/verb_session.h"

namespace {

constexpr size_t kPrefix = 18;
constexpr unsigned kParsers = 11;

// What the parsers write into, large enough for every text they cut.
struct Outputs {
    char texts[8][C2C_TEXT_OUT_SIZE];
    char port[C2C_AGENT_PORT_SIZE];
    diIdentifyResp_t identify;
    diStatsNew_t stats;
    miniStatList mini[8];
    uint8_t nodeMsg[512], userMsg[512];
};

void parse(unsigned n, const uint8_t *verb, Outputs *o, unsigned room) {
    short result = 0;
    uint16_t code16 = 0, authority = 0, type16 = 0, group = 0;
    uint8_t b[16] = {};
    int flags[8] = {};
    uint32_t u[4] = {};
    uint64_t size = 0;
    nfDate d1{}, d2{};
    switch (n) {
    case 0:
        iccuUnpackConnectionResp(verb, &result, o->port);
        break;
    case 1:
        iccuUnpackIdentifyResp(verb, &o->identify);
        break;
    case 2:
        iccuUnpackSignOnResp(verb, o->texts[0], &code16, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                             &authority, &flags[0]);
        break;
    case 3: {
        uint16_t nodeLength = static_cast<uint16_t>(room % (sizeof o->nodeMsg + 1));
        uint16_t userLength = static_cast<uint16_t>(sizeof o->userMsg);
        if (iccuUnPackSignOnAuthEx(verb, o->nodeMsg, &nodeLength, o->userMsg, &userLength) == 0 &&
            (nodeLength > room % (sizeof o->nodeMsg + 1) || userLength > sizeof o->userMsg))
            abort(); // a message longer than its buffer must be refused
        break;
    }
    case 4:
        iccuUnpackAuthResultEx(verb, &d1, &d2, &b[0], &b[1]);
        break;
    case 5:
        iccuUnpackEndTxn(verb, &b[0], &flags[0]);
        break;
    case 6:
        iccuUnpackDiBackupResp(verb, o->texts[0], o->texts[1], o->texts[2], &size, &b[0], &result,
                               &b[1], o->texts[3]);
        break;
    case 7:
        iccuUnpackDiBeginRestoreResp(verb, &b[0], &b[1], &b[2], &flags[0], &flags[1], &b[3], &b[4],
                                     &b[5], &b[6], &b[7], &flags[2], o->texts[0], &flags[3],
                                     &flags[4]);
        break;
    case 8:
        iccuUnpackDiRestoreResp(verb, &u[0], o->texts[0], o->texts[1], o->texts[2], o->texts[3],
                                o->texts[4], &u[1], &u[2], &type16, &result, &b[0], o->texts[5],
                                &group, o->texts[6]);
        break;
    case 9:
        iccuUnpackDiStatsNew(verb, &o->stats, o->mini, room % 9);
        break;
    default:
        // Every parser in turn on the same verb.
        for (unsigned i = 0; i + 1 < kParsers; i++)
            parse(i, verb, o, room);
        break;
    }
    for (auto &t : o->texts)
        if (memchr(t, 0, sizeof t) == nullptr)
            abort(); // a text cut to its destination is still terminated
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kPrefix)
        return 0;
    unsigned parser = data[0] % kParsers;
    unsigned room = data[0] / kParsers;
    static std::unique_ptr<Outputs> out(new Outputs);
    vudfuzz::withServerSession(data, size, kPrefix, nullptr, [&](Sess_o *s) {
        for (int verbs = 0; verbs < 64; verbs++) {
            uint8_t *verb = nullptr;
            if (s->sessRecvVerb(&verb) != 0 || verb == nullptr)
                break;
            memset(out->texts, 0, sizeof out->texts);
            parse(parser, verb, out.get(), room);
        }
    });
    return 0;
}
