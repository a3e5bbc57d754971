// The test peer's answers to the retrieve verbs of restore and recall.
#include "testing/peer/peer_restore.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_data_verbs.h"
#include "transforms/crypto.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

// Sends stored objects back in answer to retrieve requests, pausing where the client has to
// confirm. retrieve() turns the id list into a Batch and run() sends it; when a Confirm is due,
// run() parks the batch in batches_ under its session, and confirmed() takes it out and calls
// run() again. partial() sends one byte range of one object and never pauses. The overloads that
// return vectors run the same code into a collector.
constexpr uint32_t kMigrRtrvPartial = 0x40;

// A verb too short to hold the word reads as 0 instead of running past its end.
uint32_t word(const Bytes &b, size_t at) {
    return at + 4 <= b.size() ? get32(b.data() + at) : 0;
}

} // namespace

void PeerRestore::setDataPiece(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At least 1, because with a piece of 0 partial() would read nothing and send no data; the
    // upper limit keeps 20 bytes of the receive buffer free.
    piece_ = std::max<size_t>(1, std::min<size_t>(bytes, kReceiveBuffer - 8 - 12));
}

void PeerRestore::setConfirmEvery(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    confirmEvery_ = bytes;
}

void PeerRestore::setTransparentKey(const Bytes &key, const std::string &keyText) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_[key] = keyText;
}

void PeerRestore::setSessionKey(const Bytes &sessionKey, uint8_t cipherType) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionKey_ = sessionKey;
    sessionCipher_ = cipherType;
}

std::vector<Bytes> PeerRestore::retrieve(int session, const ReceivedVerb &verb) {
    ReplyCollector out;
    retrieve(session, verb, out);
    // out.verbs is a member of a local, which a plain return would copy, hence the move.
    return std::move(out.verbs);
}

std::vector<Bytes> PeerRestore::confirmed(int session, const ReceivedVerb &verb) {
    ReplyCollector out;
    confirmed(session, verb, out);
    return std::move(out.verbs);
}

std::vector<Bytes> PeerRestore::partial(const ReceivedVerb &verb) {
    ReplyCollector out;
    partial(verb, out);
    return std::move(out.verbs);
}

void PeerRestore::retrieve(int session, const ReceivedVerb &verb, ReplySink &out) {
    const Bytes &v = verb.bytes;
    const bool enhanced = verb.code == kObjRtrvEnhanced;
    // The two verbs keep the repository byte and the id list at different offsets; a verb too
    // short for the byte counts as repository 0 and so as backup.
    const uint8_t repository = enhanced ? (v.size() > 14 ? v[14] : 0) : (v.size() > 4 ? v[4] : 0);
    Bytes list = enhanced ? varField(v, 20, 40) : varField(v, 6, 10);
    Batch batch;
    const char kind = repository == 10 ? 'A' : 'B';
    // Each id is eight bytes, high word first: 00 00 00 01 00 00 00 02 gives 4294967298. A tail
    // shorter than eight bytes is ignored, and an empty list leaves run() only the EndTxn to send.
    for (size_t at = 0; at + 8 <= list.size(); at += 8)
        batch.ids.emplace_back(kind, uint64_t(get32(&list[at])) << 32 | get32(&list[at + 4]));
    {
        // A new request replaces a batch still waiting for its ConfirmResp.
        std::lock_guard<std::mutex> lock(mutex_);
        batches_.erase(session);
    }
    run(session, std::move(batch), out);
}

void PeerRestore::confirmed(int session, const ReceivedVerb &verb, ReplySink &out) {
    Batch batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = batches_.find(session);
        // A ConfirmResp with no batch waiting gets no answer at all.
        if (it == batches_.end() || it->second.ids.empty())
            return;
        if (verb.bytes.size() < 5 || verb.bytes[4] != 1) {
            // The client said no: the rest of the batch is dropped.
            batches_.erase(it);
            out.put(endTxnVerb(2, 1));
            return;
        }
        // The batch leaves the map before it is sent, so a repeated ConfirmResp cannot send it
        // twice. The lock must be released before run(), which takes the same non-recursive mutex.
        batch = std::move(it->second);
        batches_.erase(it);
    }
    run(session, std::move(batch), out);
}

// Sends on from where the batch stands until a Confirm is due (the batch is
// then kept for the session's ConfirmResp) or the batch is done.  The
// settings are taken under the lock, the objects are read and sent without
// it.
void PeerRestore::run(int session, Batch b, ReplySink &out) {
    size_t piece;
    uint64_t confirmEvery;
    std::map<Bytes, std::string> keys;
    Bytes sessionKey;
    uint8_t sessionCipher;
    {
        // Copied anew at each call, so a setting changed while a batch waits for its ConfirmResp
        // applies to the rest of that batch.
        std::lock_guard<std::mutex> lock(mutex_);
        piece = piece_;
        confirmEvery = confirmEvery_;
        keys = keys_;
        sessionKey = sessionKey_;
        sessionCipher = sessionCipher_;
    }
    while (b.next < b.ids.size() && out.ok()) {
        const uint64_t objId = b.ids[b.next].second;
        const Bytes key = copyKey(b.ids[b.next].first, objId);
        const bool known = store_->has(key);
        // False only when an object is new; after a Confirm in the middle of an object the begin
        // verb must not go out again.
        if (!b.begun) {
            auto k = keys.find(key);
            if (known && k != keys.end()) {
                Bytes field(4 + k->second.size());
                put32(field, 0, kTransparentKeyMarker);
                std::copy(k->second.begin(), k->second.end(), field.begin() + 4);
                if (!sessionKey.empty()) {
                    int rc = 0;
                    Crypto *c = new_Crypto(sessionCipher, &rc);
                    // This key is the session key and hides the object's key from here to the end
                    // of the block. The output gets 32 bytes more than the input, as room for what
                    // the cipher adds.
                    Bytes key = sessionKey, enc(field.size() + 32);
                    unsigned n = 0;
                    if (c != nullptr &&
                        c->cipherData(CRYPTO_ENCRYPT, key.data(), field.data(),
                                      unsigned(field.size()), enc.data(), &n) == 0)
                        field.assign(enc.begin(), enc.begin() + n);
                    delete_Crypto(c);
                }
                out.put(VerbBuilder(kBeginObjDataEnhanced, 24)
                            .u32(12, uint32_t(objId >> 32))
                            .u32(16, uint32_t(objId))
                            .var(20, field)
                            .bytes());
            } else {
                out.put(VerbBuilder(kBeginObjData, 12)
                            .u32(4, uint32_t(objId >> 32))
                            .u32(8, uint32_t(objId))
                            .bytes());
            }
            b.begun = true;
            b.offset = 0;
        }
        // Turns false only when a Confirm interrupts the object; an id the store lacks stays true
        // and goes straight to EndObjData.
        bool ended = true;
        if (known) {
            int fd = open(store_->dataPath(key).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st {};
                fstat(fd, &st);
                const uint64_t size = uint64_t(st.st_size);
                while (b.offset < size && out.ok()) {
                    // Checked only while bytes remain, so no Confirm follows an object's last
                    // byte, but the count carries over to the next object. With an interval of
                    // 1000 and objects of 1500 and 800 bytes, 1000 go out, then a Confirm, the
                    // other 500, 500 of the second object, a Confirm, and the last 300.
                    if (confirmEvery != 0 && b.sinceConfirm >= confirmEvery) {
                        b.sinceConfirm = 0;
                        out.put(frameVerb(kConfirm, {}));
                        ended = false;
                        break;
                    }
                    uint64_t count = size - b.offset;
                    // Stops the data exactly at the interval. The subtraction cannot wrap, since
                    // the check above has left sinceConfirm below confirmEvery.
                    if (confirmEvery != 0)
                        count = std::min(count, confirmEvery - b.sinceConfirm);
                    const uint64_t got = sendDataVerbs(out, fd, b.offset, count, piece);
                    // No progress means the file cannot give more; without this exit the loop
                    // would never end.
                    if (got == 0)
                        break;
                    b.offset += got;
                    b.sinceConfirm += got;
                }
                close(fd);
            }
        }
        if (!ended) {
            std::lock_guard<std::mutex> lock(mutex_);
            // next, offset and begun are kept as they stand, so the next run() reopens the file
            // and goes on at the same byte.
            batches_[session] = std::move(b);
            return;
        }
        out.put(VerbBuilder(kEndObjData, 13)
                    .u32(4, uint32_t(objId >> 32))
                    .u32(8, uint32_t(objId))
                    .u8(12, known ? 0 : 2)
                    .bytes());
        // offset is reset when the next object begins; sinceConfirm is left alone because the
        // interval counts over the whole batch.
        b.begun = false;
        ++b.next;
    }
    out.put(endTxnVerb(1, 0));
}

void PeerRestore::partial(const ReceivedVerb &verb, ReplySink &out) {
    const Bytes &v = verb.bytes;
    const Bytes id = varField(v, 4, 46);
    if (!store_->has(id)) {
        out.put(endTxnVerb(2, 2));
        return;
    }
    const uint64_t offset = uint64_t(word(v, 14)) << 32 | word(v, 18);
    const uint64_t length = uint64_t(word(v, 22)) << 32 | word(v, 26);
    out.put(VerbBuilder(kMigrBeginData, 8).var(4, id).bytes());
    size_t piece;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // PartialObjData has only the short header with its two-byte length, so a larger piece
        // chosen for ExtData is cut down here.
        piece = std::min(piece_, kShortDataMax);
    }
    int fd = open(store_->dataPath(id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        fstat(fd, &st);
        const uint64_t size = uint64_t(st.st_size);
        // Compares with what is left instead of adding offset and length, which could overflow.
        // For a size of 100, offset 90 and length 50 end at 100; offset 120 gives an empty range.
        const uint64_t end = offset < size ? offset + std::min(length, size - offset) : offset;
        for (uint64_t at = offset; at < end && out.ok();) {
            const size_t n = size_t(std::min<uint64_t>(piece, end - at));
            const bool crc = out.crcDue(kPartialObjData);
            // The verb is built in place in the sink's buffer, with a gap in front for the CRC
            // verb when one is due.
            uint8_t *verb = out.room(n + 4 + (crc ? kCrcVerbLength : 0)) + (crc ? kCrcVerbLength : 0);
            ssize_t got = pread(fd, verb + 4, n, off_t(at));
            if (got <= 0)
                break;
            // Written after the read, because the length depends on the bytes really read and
            // includes the header: 1000 bytes give 1004, or 03 EC.
            verb[0] = uint8_t((4 + got) >> 8);
            verb[1] = uint8_t(4 + got);
            verb[2] = uint8_t(kPartialObjData);
            verb[3] = kMagic;
            if (crc) {
                // The CRC verb is made from the finished header and data, so it has to come last
                // although it is sent first.
                Bytes crcVerb = crcVerbFor(Bytes(verb, verb + 4 + got));
                std::copy(crcVerb.begin(), crcVerb.end(), verb - kCrcVerbLength);
            }
            out.wrote(size_t(got) + 4 + (crc ? kCrcVerbLength : 0));
            at += uint64_t(got);
        }
        close(fd);
    }
    out.put(VerbBuilder(kMigrEndData, 9).var(4, id).u8(8, 0).bytes());
    out.put(endTxnVerb(1, 0));
}

std::shared_ptr<PeerRestore> installRestoreHandlers(StoragePeer &peer,
                                                    std::shared_ptr<PeerObjectStore> store) {
    auto r = std::make_shared<PeerRestore>(std::move(store));
    // One handler serves both verbs, since retrieve() tells them apart by their code.
    auto retrieve = [r](int session, const ReceivedVerb &verb, ReplySink &out) {
        r->retrieve(session, verb, out);
    };
    peer.setStreamHandler(kObjRtrv, retrieve);
    peer.setStreamHandler(kObjRtrvEnhanced, retrieve);
    peer.setStreamHandler(kConfirmResp, [r](int session, const ReceivedVerb &verb,
                                            ReplySink &out) { r->confirmed(session, verb, out); });
    peer.setStreamHandler(kMigrRtrvPartial, [r](int, const ReceivedVerb &verb, ReplySink &out) {
        r->partial(verb, out);
    });
    return r;
}

} // namespace vudpeer
