// The data verbs of the peer's retrieve answers.
#include "testing/peer/peer_data_verbs.h"

#include <algorithm>
#include <sys/uio.h>

namespace vudpeer {

namespace {

constexpr uint32_t kData = 0x07;
constexpr uint32_t kExtData = 0x100;

void set32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The header of a data verb of payload bytes (ExtData when the piece asked
// for was over the Data verb's most).
size_t dataHeader(uint8_t *at, uint32_t code, size_t payload) {
    if (code == kExtData) {
        at[0] = at[1] = 0;
        at[2] = uint8_t(kExtendedMark);
        at[3] = kMagic;
        set32(at + 4, code);
        set32(at + 8, uint32_t(12 + payload));
        return 12;
    }
    at[0] = uint8_t((4 + payload) >> 8);
    at[1] = uint8_t(4 + payload);
    at[2] = uint8_t(code);
    at[3] = kMagic;
    return 4;
}

// Most bytes of the file read into one layout of data verbs.
constexpr size_t kReadAtOnce = 1 << 20;
constexpr int kMostPieces = 256;

} // namespace

uint64_t sendDataVerbs(ReplySink &out, int fd, uint64_t at, uint64_t count, size_t piece) {
    struct Piece {
        size_t verbAt, payload;
        uint32_t code;
        bool crc;
    };
    Piece pieces[kMostPieces];
    iovec iov[kMostPieces];
    int n = 0;
    size_t layout = 0;
    uint64_t planned = 0;
    // Room for the CRC verb and the longest header in front of each piece.
    const size_t most = std::max<uint64_t>(piece, std::min<uint64_t>(count, kReadAtOnce));
    const size_t slots = std::min<size_t>(kMostPieces, most / piece + 1);
    uint8_t *base = out.room(most + slots * (kCrcVerbLength + 12));
    while (n < kMostPieces && planned < count) {
        Piece &p = pieces[n];
        p.payload = size_t(std::min<uint64_t>(piece, count - planned));
        if (planned > 0 && planned + p.payload > most)
            break;
        p.code = p.payload > kShortDataMax ? kExtData : kData;
        p.crc = out.crcDue(p.code);
        p.verbAt = layout + (p.crc ? kCrcVerbLength : 0);
        const size_t header = p.code == kExtData ? 12 : 4;
        iov[n].iov_base = base + p.verbAt + header;
        iov[n].iov_len = p.payload;
        layout = p.verbAt + header + p.payload;
        planned += p.payload;
        ++n;
    }
    ssize_t got = preadv(fd, iov, n, off_t(at));
    if (got <= 0)
        return 0;
    uint64_t left = uint64_t(got), sent = 0;
    size_t end = 0;
    for (int i = 0; i < n && left > 0; ++i) {
        Piece &p = pieces[i];
        const size_t payload = size_t(std::min<uint64_t>(p.payload, left));
        uint8_t *verb = base + p.verbAt;
        const size_t header = dataHeader(verb, p.code, payload);
        if (p.crc) {
            Bytes whole(verb, verb + header + payload);
            Bytes crc = crcVerbFor(whole);
            std::copy(crc.begin(), crc.end(), verb - kCrcVerbLength);
        }
        end = p.verbAt + header + payload;
        left -= payload;
        sent += payload;
        if (payload < p.payload)
            break;
    }
    out.wrote(end);
    return sent;
}

} // namespace vudpeer
