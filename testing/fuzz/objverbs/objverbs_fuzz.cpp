// The object, file-space and authorisation verbs a client receives, on a
// stream of outside bytes: the session reads them through the socket
// framing and the query-response parser chosen takes them apart; and the
// attribute record of a received objInfo, read by the file client's and the
// programming interface's readers.
//
// Input: byte 0 chooses the parser; byte 1 holds the session's settings
// (bit 0 large buffers, bits 1-2 the CRC level); bytes 2-17 are the
// server's function map; byte 18 chooses the room of the caller's text
// buffers (even: ample, odd: a few bytes); the rest is what the server sends
// (for the attribute readers: the objInfo itself).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "testing/fuzz/verb_session.h"
#include "verbs/auth_verbs.h"
#include "verbs/backup_resp_verbs.h"
#include "verbs/filespace_verbs.h"
#include "verbs/query_resp_verbs.h"

namespace {

constexpr size_t kPrefix = 19;

// A caller's text buffer of exactly its stated size, so that a write past
// it is seen.
struct Text {
    explicit Text(uint32_t n) : room(n), bytes(n) {}
    char *p() { return bytes.data(); }
    uint32_t room;
    std::vector<char> bytes;
};

// The group information a backup record hands to its caller.
void freeGroups(ServerAttrib *sa) {
    if (sa->groupInfo != nullptr)
        VUD_FREE(sa->groupInfo);
    sa->groupInfo = nullptr;
    sa->groupInfoCount = 0;
}

// Calls parser n on the session until it ends; whatever it hands out is
// only looked at within its bounds.
void runParser(unsigned n, Sess_o *s, uint32_t room) {
    Text hl(room), ll(room), descr(room), other(room), more(room), last(room);
    uint32_t fsID = 0;
    Attrib attrib{}, baseAttrib{};
    ServerAttrib serverAttrib{};
    ApiReturnAttrib ret{}, baseRet{};
    ApiQueryResp resp{};
    std::vector<unsigned char> objInfo(room);
    ret.objInfo = objInfo.data();
    ret.objInfoSize = static_cast<uint16_t>(room);
    uint8_t mediaClass = 0, caseSensitive = 0, groupLeader = 0, tocStatus = 0, action = 0;
    uint8_t extObjId[28] = {}, depAttrs[256] = {};
    switch (n) {
    case 0:
    case 1: {
        int16_t depLength = static_cast<int16_t>(n == 0 ? sizeof depAttrs : 8);
        backQryExtra extra{&caseSensitive, &groupLeader, n == 0, depAttrs, &depLength,
                           &mediaClass};
        while (cuGetBackQryResp(s, &fsID, hl.p(), hl.room, ll.p(), ll.room, &attrib,
                                &baseAttrib, &serverAttrib, 0, extra) == 0)
            freeGroups(&serverAttrib);
        break;
    }
    case 2:
        while (cuGetArchQryResp(s, &fsID, hl.p(), hl.room, ll.p(), ll.room, &attrib,
                                &serverAttrib, descr.p(), descr.room, 0, &mediaClass) == 0) {
        }
        break;
    case 3:
        while (apicuGetBackQryResp(s, &fsID, hl.p(), hl.room, ll.p(), ll.room, &ret,
                                   &serverAttrib, &resp, 0, &baseRet, &groupLeader, &tocStatus,
                                   true) == 0)
            freeGroups(&serverAttrib);
        break;
    case 4:
        while (apicuGetArchQryResp(s, &fsID, hl.p(), hl.room, ll.p(), ll.room, &ret,
                                   &serverAttrib, descr.p(), descr.room, &resp, 0) == 0) {
        }
        break;
    case 5:
        while (cuGetMigrQryResp(s, &fsID, extObjId, hl.p(), hl.room, &attrib, &serverAttrib) ==
               0) {
        }
        break;
    case 6:
        while (cuGetPitReconQryResp(s, 1, hl.p(), hl.room, ll.p(), ll.room, &attrib,
                                    &baseAttrib, &serverAttrib, &action, 0, &caseSensitive,
                                    false) == 0) {
        }
        break;
    case 7: {
        nfDate insDate{};
        uint8_t version = 0, codeSet = 0;
        while (cuGetArchDescQryResp(s, descr.p(), descr.room, hl.p(), hl.room, &fsID, ll.p(),
                                    ll.room, &insDate, &version, 1, &codeSet) == 0) {
        }
        break;
    }
    case 8: {
        uint8_t digest[20] = {}, found = 0;
        uint32_t chunkLength = 0;
        while (cuGetDedupChunkQryResp(s, digest, sizeof digest, &chunkLength, &found) == 0) {
        }
        break;
    }
    case 9:
    case 10: {
        uint8_t info[FS_INFO_MAX];
        uint16_t infoLength = 0, codePage = 0;
        char delimiter = 0;
        nfDate dates[5] = {};
        uint8_t renameState = 0;
        uint32_t maxPath = 0, objects = 0;
        uint64_t capacity = 0, occupancy = 0;
        int unicode = 0;
        fsQryResult out{hl.p(),     hl.room,   &fsID,         ll.p(),    ll.room,
                        info,       &infoLength, &delimiter,  &codePage, &dates[0],
                        &dates[1],  &dates[2], &renameState,  &dates[3], &maxPath,
                        &objects,   &capacity, &occupancy,    &unicode};
        if (n == 9)
            while (cuGetFSQryResp(s, out) == 0) {
            }
        else
            while (apicuGetFSQryResp(s, out) == 0) {
            }
        break;
    }
    case 11: {
        uint32_t rule = 0;
        uint8_t repository = 0;
        fileSpec_t *spec = fmNewFileSpec("/fs", "/dir", "/file");
        if (spec == nullptr)
            abort();
        while (cuGetAuthQryResp(s, &rule, &repository, hl.p(), hl.room, ll.p(), ll.room,
                                spec) == 0) {
        }
        fmDeleteFileSpec(spec);
        break;
    }
    case 12:
        cuGetProxyNodeOpResp(s);
        break;
    case 13:
        while (cuProxyNodeQryResp(s, hl.p(), hl.room, ll.p(), ll.room, other.p(), other.room,
                                  more.p(), more.room) == 0) {
        }
        break;
    case 14: {
        uint32_t opRc = 0;
        cuRegisterCad(s, "127.0.0.1", "1501", &opRc);
        break;
    }
    case 15:
        cuAuthDel(s, 7);
        break;
    default:
        break;
    }
    freeGroups(&serverAttrib);
}

constexpr unsigned kParsers = 18; // 16 and 17 read the objInfo directly

// The attribute readers on the bytes as one objInfo.
void readAttrib(unsigned n, const uint8_t *data, size_t size, uint32_t room) {
    // A copy of exactly the bytes, so that a read past the record is seen.
    std::vector<unsigned char> objInfo(data, data + size);
    if (n == 16) {
        Attrib attrib{};
        NetToAttrib(&attrib, objInfo.data(), static_cast<unsigned>(objInfo.size()));
        return;
    }
    std::vector<unsigned char> appInfo(room);
    ApiReturnAttrib ret{};
    ret.objInfo = appInfo.data();
    ret.objInfoSize = static_cast<uint16_t>(room);
    ApiNetToAttrib(&ret, objInfo.data(), static_cast<unsigned>(objInfo.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kPrefix || size > 128 * 1024)
        return 0;
    unsigned parser = data[0] % kParsers;
    uint32_t room = (data[18] & 1) ? 1 + data[18] % 16 : 1025;
    if (parser >= 16) {
        static const bool pools = [] {
            mpPoolInit();
            return true;
        }();
        (void)pools;
        readAttrib(parser, data + kPrefix, size - kPrefix, room);
        return 0;
    }
    vudfuzz::withServerSession(data, size, kPrefix, nullptr,
                               [&](Sess_o *s) { runParser(parser, s, room); });
    return 0;
}
