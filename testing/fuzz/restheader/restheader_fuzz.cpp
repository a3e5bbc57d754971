// What a restore reads at the head of an object: the data header in front
// of the object's data, gathered across the data verbs it is split over and
// set up for expansion and decryption; and the header verbs of restores
// and object sets a client receives from a server (the object entries of a
// table of contents and its header entry, the object sets, their
// descriptions and file spaces, the restartable restores and the progress
// of a table-of-contents load), each through the session's socket framing.
//
// Input: byte 0 chooses the reader; byte 1 holds the session's settings
// (bit 0 large buffers, bits 1-2 the CRC level, bit 3 Unicode names asked
// for); bytes 2-17 are the server's function map; byte 18 chooses the room
// of the caller's text buffers (even: ample, odd: a few bytes).  The rest is
// what the server sends; for the data header, a run of data verbs, each a
// length byte and that many bytes (bit 0 of byte 1: the key came with the
// object, so an encrypted header sets up its cipher).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "restore/rest_write.h"
#include "restore/restore_obj.h"
#include "testing/fuzz/verb_session.h"
#include "transforms/crypto.h"
#include "verbs/object_set_verbs.h"
#include "verbs/server_attrib.h"
#include "verbs/restore_query_verbs.h"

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

volatile uint8_t gSink;

void touch(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; b != nullptr && i < n; ++i)
        gSink = static_cast<uint8_t>(gSink + b[i]);
}

// A text handed out must end inside its buffer.
void checkText(const Text &t) {
    if (memchr(t.bytes.data(), 0, t.room) == nullptr)
        abort();
}

// The data header of one object, fed verb by verb as the receive loop
// does, until it is read, refused or the verbs end.
void readDataHeader(const uint8_t *data, size_t size, bool keyGiven) {
    static RestorePrivObject_t *rObj = [] {
        RestorePrivObject_t *o = new_RestoreObj(nullptr, rpType_t(0), nullptr, nullptr);
        if (o == nullptr)
            abort();
        return o;
    }();
    RestoreData_t d;
    d.verbCode = 0;
    d.headerLen = 0;
    if (keyGiven) {
        d.transparentKey = 1;
        snprintf(d.keyText, sizeof d.keyText, "%s", "fuzz-key");
    }
    Crypto *crypto = nullptr;
    size_t at = 0;
    while (at < size) {
        size_t len = data[at++];
        if (len > size - at)
            len = size - at;
        // Exactly the verb's bytes, so that a read past them is seen.
        std::vector<uint8_t> verb(data + at, data + at + len);
        at += len;
        d.verb = verb.data();
        d.verbLen = static_cast<uint32_t>(len);
        int rc = rcInitDataTransformer(&d, rObj, &crypto, nullptr);
        if (d.hdrConsumed > len)
            abort();
        if (rc != 0 || (len != 0 && !d.partialFdb))
            break;
    }
    if (d.fdb != nullptr) {
        // What was read writes back to the same bytes and reads back the same.
        uint8_t out[16];
        unsigned n = rcPutDataHeader(out, *d.fdb);
        if (n != 1 + rcDataHeaderLen(d.fdb->version) || n > sizeof out)
            abort();
        rcDataHeader_t back{};
        rcParseDataHeader(out, &back);
        if (back.version != d.fdb->version || back.compType != d.fdb->compType ||
            back.encrType != d.fdb->encrType || back.checksum != d.fdb->checksum ||
            back.build != d.fdb->build || back.mod != d.fdb->mod ||
            back.clientDedup != d.fdb->clientDedup)
            abort();
    }
    if (crypto != nullptr)
        delete_Crypto(crypto);
}

// Calls reader n on the session until it ends; whatever it hands out is
// only looked at within its bounds.
void runReader(unsigned n, Sess_o *s, uint32_t room, uint8_t unicode) {
    Text fs(room), hl(room), ll(room);
    switch (n) {
    case 1: {
        Attrib attrib{};
        ServerAttrib serverAttrib{};
        int rc;
        while ((rc = cuGetObjectSetTOCResp(s, fs.p(), fs.room, hl.p(), hl.room, ll.p(), ll.room,
                                           &attrib, &serverAttrib, unicode)) == 0 ||
               rc == OBJSET_RC_CONFIRM) {
            checkText(fs);
            checkText(hl);
            checkText(ll);
        }
        break;
    }
    case 2: {
        objectSetInfo info;
        char owner[65] = {};
        int rc;
        while ((rc = cuGetObjectSetQryResp(s, &info, owner)) == 0 || rc == OBJSET_RC_CONFIRM) {
            if (info.fsNameList != nullptr) {
                touch(info.fsNameList, strlen(info.fsNameList));
                VUD_FREE(info.fsNameList);
            }
            info.fsNameList = nullptr;
        }
        break;
    }
    case 3: {
        RestartOpts_t opts{};
        const uint8_t *options = nullptr;
        uint16_t optionsLength = 0;
        while (cuGetRestQryResp(s, hl.p(), hl.room, ll.p(), ll.room, &opts, &options,
                                &optionsLength) == 0) {
            checkText(hl);
            checkText(ll);
            touch(options, optionsLength);
        }
        break;
    }
    case 4: {
        uint32_t token = 0;
        uint8_t status = 0, percent = 0;
        uint16_t reason = 0, delay = 0;
        while (cuGetLoadTocResp(s, &token, &status, &reason, &percent, &delay) == 0) {
        }
        break;
    }
    case 5: {
        nfDate insDate{};
        uint8_t version = 0, setType = 0;
        while (cuGetObjectDescQryResp(s, hl.p(), hl.room, ll.p(), ll.room, &insDate, &version,
                                      &setType) == 0) {
            checkText(hl);
            checkText(ll);
        }
        break;
    }
    case 6: {
        uint32_t fsID = 0;
        std::vector<uint8_t> info(room);
        uint16_t infoSize = 0;
        char delimiter = 0;
        uint16_t codePage = 0;
        nfDate dates[3] = {};
        uint8_t renameState = 0;
        for (;;) {
            infoSize = static_cast<uint16_t>(info.size());
            if (cuGetFSObjSetQryResp(s, fs.p(), fs.room, &fsID, hl.p(), hl.room, info.data(),
                                     &infoSize, &delimiter, &codePage, &dates[0], &dates[1],
                                     &dates[2], &renameState) != 0)
                break;
            if (infoSize > info.size())
                abort();
            checkText(fs);
            checkText(hl);
        }
        break;
    }
    default:
        break;
    }
}

constexpr unsigned kReaders = 7; // 0 is the data header

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kPrefix || size > 128 * 1024)
        return 0;
    static const bool pools = [] {
        mpPoolInit();
        return true;
    }();
    (void)pools;
    unsigned reader = data[0] % kReaders;
    if (reader == 0) {
        readDataHeader(data + kPrefix, size - kPrefix, data[1] & 1);
        return 0;
    }
    uint32_t room = (data[18] & 1) ? 1 + data[18] % 16 : 1025;
    uint8_t unicode = (data[1] >> 3) & 1;
    vudfuzz::withServerSession(data, size, kPrefix, nullptr,
                               [&](Sess_o *s) { runReader(reader, s, room, unicode); });
    return 0;
}
