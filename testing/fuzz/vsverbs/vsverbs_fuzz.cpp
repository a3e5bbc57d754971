// The virtual server's transaction, query, file-space, policy-set,
// registration, LAN-free and proxy-node verb readers on verbs of outside
// bytes, and the two operations the LAN-free proxy runs on verbs it
// forwards (restore information, management class).
//
// Input: byte 0 chooses the reader; the rest is the verbs, each as long as
// its header says (the last takes what is left), each in a buffer of its
// own as long as the verb (at least a header), so that a read past a verb
// is a read past its buffer.  The readers that receive take the verbs in
// order; the others read the first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "options/policy.h"
#include "platform/wire_fields.h"
#include "vserver/core/vs_session.h"
#include "vserver/lanfree/lanfree_verbs.h"

namespace {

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
    uint8_t *getSessionBuffer() override { return nullptr; }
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
    std::deque<uint32_t> sizes;
};

S_mclass *anyClass(policyObject_t *, const char *name, psqCallType) {
    static baCopyGroup backup{};
    static S_mclass mc{};
    mc.baCG = &backup;
    return name[0] == 'A' ? &mc : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        mpPoolInit();
        return true;
    }();
    (void)ready;
    if (size < 2)
        return 0;
    FeedSession s;
    size_t at = 1;
    while (at < size) {
        size_t left = size - at;
        size_t length = left;
        if (left >= 4)
            length = data[at + 2] == 8 ? (left >= 12 ? GetFour(data + at + 8) : left)
                                       : GetTwo(data + at);
        size_t take = length == 0 || length > left ? left : length;
        size_t room = take < 12 ? 12 : take;
        auto *b = static_cast<uint8_t *>(calloc(1, room));
        memcpy(b, data + at, take);
        // The header never claims more than the buffer holds (the session's
        // framing refuses such a verb before any reader sees it).
        if (b[2] == 8)
            SetFour(b + 8, (uint32_t)take < GetFour(b + 8) ? (uint32_t)take : GetFour(b + 8));
        else if ((size_t)GetTwo(b) > take)
            SetTwo(b, (unsigned short)take);
        s.verbs.push_back(b);
        s.sizes.push_back((uint32_t)room);
        at += take;
    }
    ZolVirtualServerLanFreeCU cu;
    uint8_t *verb = s.verbs.front();
    uint32_t room = s.sizes.front();
    s.verbs.pop_front();
    DString a, b, c, d;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    uint64_t u64 = 0;
    int32_t i32 = 0;
    JyxccBuffer *bytes = nullptr;
    bool kept = true; // the verb stays with the test
    switch (data[0] % 22) {
    case 0:
        kept = false;
        cu.vscuGetBackDel(&s, verb, &u32, &u8, &a, &b, &u32);
        break;
    case 1:
        kept = false;
        cu.vscuGetBackUpd(&s, verb, &u32, &u8, &a, &b, &u32, &u16, &c, &bytes);
        break;
    case 2:
        kept = false;
        cu.vscuGetBackRenameEnhanced(&s, verb, &u32, &u8, &a, &b, &c, &d, &u8, &u8);
        break;
    case 3: {
        kept = false;
        vsBackInsNormEnh_t out{};
        cu.vscuGetBackInsNormEnhanced(&s, verb, &out);
        delete out.objInfo;
        break;
    }
    case 4: {
        kept = false;
        LinkedList_t *ids = new_LinkedList(StandardFreeDestructor, 0);
        cu.vscuGetGroupHandler(&s, verb, &u16, &u8, &u64, &u32, ids);
        delete_LinkedList(ids);
        break;
    }
    case 5: {
        kept = false;
        vsBackQry_t q{};
        cu.vscuGetBackQry(&s, verb, &q);
        break;
    }
    case 6: {
        kept = false;
        vsBackQry_t q{};
        cu.vscuGetBackQryEnhanced3(&s, verb, &q);
        break;
    }
    case 7: {
        kept = false;
        vsBackQry_t q{};
        cu.vscuGetBackQryGroups(&s, verb, &q);
        break;
    }
    case 8: {
        kept = false;
        vsFileSpace_t fs{};
        cu.vscuGetFSAdd(&s, verb, &fs);
        delete fs.fsInfo;
        break;
    }
    case 9: {
        kept = false;
        vsFileSpace_t fs{};
        cu.vscuGetFSUpd(&s, verb, &fs);
        delete fs.fsInfo;
        break;
    }
    case 10:
        kept = false;
        cu.vscuGetFSQry(&s, verb, &a, &b);
        break;
    case 11:
        cu.vscuGetPSQry(&s, 21, verb, &a);
        break;
    case 12: {
        JyxccBuffer dest(VS_PSDATA_MAX);
        cu.vscuGetPSQryResp(&s, verb, &dest);
        break;
    }
    case 13:
        kept = false;
        cu.vscuGetRegisterCad(&s, verb, &a, &b);
        break;
    case 14: {
        nfDate stamp{};
        cu.vscuReadRestInfoFromVerb(verb, &u8, &u8, &stamp);
        DString name("agent");
        cu.vscuInsertRestInfoIntoVerb(verb, room, 21, &u8, &name, data[size - 1] & 1);
        break;
    }
    case 15: {
        policyObject_t policy{};
        policy.psqGetMC = anyClass;
        int flag = 0;
        cu.vscuReadMCFromVerb(verb, 21, &policy, &u32, &u32, &flag);
        break;
    }
    case 16: {
        std::vector<uint8_t> block(VS_LANFREE_OPTIONS_LEN);
        cu.vscuGetGetClientInfoResp(&s, verb, 21, &a, block.data());
        break;
    }
    case 17:
        s.verbs.push_front(verb);
        kept = false;
        cu.vscuGetQueryConfigResp(&s, 21, &a, &b, &c);
        break;
    case 18:
        cu.vscuGetCSQryPending(&s, 21, verb, &a, &u32, &b, &c, &i32);
        break;
    case 19:
        kept = false;
        cu.vscuGetProxyNodeBegin(&s, verb, &a, &b, &u16);
        break;
    case 20:
        cu.vscuGetProxyNodeQry(&s, verb, &a);
        break;
    default:
        cu.vscuGetProxyNodeOpResp(&s, verb, 21, &u16);
        break;
    }
    delete bytes;
    if (kept)
        free(verb);
    return 0;
}
