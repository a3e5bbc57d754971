// The virtual server's verb codec on verbs of outside bytes: the session
// frames each one as it comes out of the connection's pool and the parser
// chosen takes it apart.
//
// Input: byte 0 chooses the parser; the rest is a run of verbs, each as
// long as its header says (the last one takes what is left).  Every verb
// lies in a buffer of its own as long as the verb, so a read past a verb's
// end is a read past its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "foundation/dates.h"
#include "foundation/memory_pools.h"
#include "platform/wire_fields.h"
#include "vserver/core/virtual_server_cu.h"
#include "vserver/core/vs_session.h"

namespace {

// A session whose connection hands out the input's verbs.
class FeedSession : public ZolVirtualServerSession {
public:
    FeedSession() : ZolVirtualServerSession(nullptr, 0) {
        sharedQueue = 1;
        curRecvSlot = &recvBuffer;
    }
    ~FeedSession() override {
        if (recvBuffer != nullptr)
            free(recvBuffer);
        for (uint8_t *b : verbs)
            free(b);
    }
    int sessGetData(uint8_t **buffer) override {
        if (recvBuffer != nullptr)
            returnSessionBuffer(recvBuffer);
        if (verbs.empty()) {
            *buffer = nullptr;
            return -72;
        }
        *buffer = verbs.front();
        verbs.pop_front();
        recvBuffer = *buffer;
        return 0;
    }
    uint8_t *getSessionBuffer() override { return static_cast<uint8_t *>(calloc(1, 256)); }
    void returnSessionBuffer(uint8_t *buffer) override {
        if (recvBuffer == buffer)
            recvBuffer = nullptr;
        free(buffer);
    }
    int sessSend(uint8_t *buffer, uint32_t) override {
        free(buffer);
        return 0;
    }
    std::deque<uint8_t *> verbs;
};

uint32_t headerLength(const uint8_t *p, size_t left) {
    if (left < 4)
        return (uint32_t)left;
    if (p[2] == 8)
        return left < 12 ? (uint32_t)left : (uint32_t)GetFour(p + 8);
    return (uint32_t)GetTwo(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        mpPoolInit();
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    FeedSession s;
    size_t at = 1;
    while (at < size) {
        size_t left = size - at;
        uint32_t length = headerLength(data + at, left);
        // A verb longer than what is left takes the rest of the input.  Its
        // buffer, zero behind the input, is as long as its header (read as
        // the session reads it) says, but never longer than a pool buffer,
        // whose capacity the framing checks, and never shorter than a
        // header.
        size_t take = length == 0 || length > left ? left : length;
        uint8_t head[12] = {};
        memcpy(head, data + at, take < 12 ? take : 12);
        size_t declared = head[2] == 8 ? GetFour(head + 8) : GetTwo(head);
        size_t room = declared > JyxccSession::poolBufferSize() ? JyxccSession::poolBufferSize()
                                                               : declared;
        if (room < take)
            room = take;
        if (room < 12)
            room = 12;
        auto *b = static_cast<uint8_t *>(calloc(1, room));
        memcpy(b, data + at, take);
        s.verbs.push_back(b);
        at += take;
    }
    ZolVirtualServerCU cu;
    JyxccBuffer a(VS_AUTH_MSG_MAX), b(VS_AUTH_MSG_MAX);
    nfDate d1{}, d2{};
    int r1 = 0, r2 = 0;
    uint8_t *verb = nullptr;
    switch (data[0] % 8) {
    case 0:
        cu.vscuGetAuthResultEx(&s, 1, &d1, &d2, &r1, &r2, &a);
        break;
    case 1:
        cu.vscuGetAuthResult(&s, 1, &d1, &r1);
        break;
    case 2:
        cu.vscuGetSignOnAuth(&s, 1, &a);
        break;
    case 3:
        cu.vscuGetSignOnAuthEx(&s, 1, &a, &b);
        break;
    case 4: {
        vsIdentifyResp_t id{};
        cu.vscuGetIdentifyResp(&s, nullptr, &id);
        break;
    }
    case 5:
    case 6:
        if (s.sessRecvVerb(&verb) == 0) {
            s.clearCurRecvBufferP(verb);
            if (data[0] % 8 == 5) {
                vsSignOn_t on{};
                cu.vscuGetSignOn(&s, verb, 21, &on);
            } else {
                vsSignOnEnhanced_t enh{};
                cu.vscuGetSignOnEnhanced(&s, verb, 21, &enh);
            }
            free(verb);
        }
        break;
    default: {
        JyxccBuffer *current = s.getSessionBufferObject();
        if (s.sessRecvVerb(&verb) == 0) {
            s.clearCurRecvBufferP(verb);
            current->Attach(verb, (uint32_t)0);
            cu.vscuGetBeginTxnRequest(&s);
        }
        break;
    }
    }
    return 0;
}
