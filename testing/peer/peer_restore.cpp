// The test peer's answers to the retrieve verbs of restore and recall.
#include "testing/peer/peer_restore.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/peer/peer_bytes.h"
#include "transforms/crypto.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

constexpr uint32_t kData = 0x07;
constexpr uint32_t kExtData = 0x100;
constexpr uint32_t kMigrRtrvPartial = 0x40;
constexpr size_t kShortDataMax = 32768 - 4;

uint32_t word(const Bytes &b, size_t at) {
    return at + 4 <= b.size() ? get32(b.data() + at) : 0;
}

// A data verb of up to n bytes of fd at offset at, read straight behind its
// header (an object of a GiB is framed without copying it twice); empty
// when nothing could be read.
Bytes readDataVerb(int fd, size_t n, off_t at) {
    const bool extended = n > kShortDataMax;
    Bytes verb = frameVerb(extended ? kExtData : kData, {});
    const size_t header = verb.size();
    verb.resize(header + n);
    ssize_t got = pread(fd, verb.data() + header, n, at);
    if (got <= 0)
        return {};
    verb.resize(header + size_t(got));
    if (extended)
        put32(verb, 8, uint32_t(verb.size()));
    else
        put16(verb, 0, uint32_t(verb.size()));
    return verb;
}

} // namespace

void PeerRestore::setDataPiece(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    const Bytes &v = verb.bytes;
    const bool enhanced = verb.code == kObjRtrvEnhanced;
    const uint8_t repository = enhanced ? (v.size() > 14 ? v[14] : 0) : (v.size() > 4 ? v[4] : 0);
    Bytes list = enhanced ? varField(v, 20, 40) : varField(v, 6, 10);
    Batch batch;
    const char kind = repository == 10 ? 'A' : 'B';
    for (size_t at = 0; at + 8 <= list.size(); at += 8)
        batch.ids.emplace_back(kind, uint64_t(get32(&list[at])) << 32 | get32(&list[at + 4]));
    std::lock_guard<std::mutex> lock(mutex_);
    Batch &b = batches_[session] = batch;
    return run(b);
}

std::vector<Bytes> PeerRestore::confirmed(int session, const ReceivedVerb &verb) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = batches_.find(session);
    if (it == batches_.end() || it->second.ids.empty())
        return {};
    if (verb.bytes.size() < 5 || verb.bytes[4] != 1) {
        // The client said no: the rest of the batch is dropped.
        batches_.erase(it);
        return {endTxnVerb(2, 1)};
    }
    return run(it->second);
}

// Sends on from where the batch stands until a Confirm is due or the batch
// is done (mutex_ held).
std::vector<Bytes> PeerRestore::run(Batch &b) {
    std::vector<Bytes> out;
    while (b.next < b.ids.size()) {
        const uint64_t objId = b.ids[b.next].second;
        const Bytes key = copyKey(b.ids[b.next].first, objId);
        const bool known = store_->find(key).has_value();
        if (!b.begun) {
            auto k = keys_.find(key);
            if (known && k != keys_.end()) {
                Bytes field(4);
                put32(field, 0, kTransparentKeyMarker);
                field.insert(field.end(), k->second.begin(), k->second.end());
                if (!sessionKey_.empty()) {
                    int rc = 0;
                    Crypto *c = new_Crypto(sessionCipher_, &rc);
                    Bytes key = sessionKey_, enc(field.size() + 32);
                    unsigned n = 0;
                    if (c != nullptr &&
                        c->cipherData(CRYPTO_ENCRYPT, key.data(), field.data(),
                                      unsigned(field.size()), enc.data(), &n) == 0)
                        field.assign(enc.begin(), enc.begin() + n);
                    delete_Crypto(c);
                }
                out.push_back(VerbBuilder(kBeginObjDataEnhanced, 24)
                                  .u32(12, uint32_t(objId >> 32))
                                  .u32(16, uint32_t(objId))
                                  .var(20, field)
                                  .bytes());
            } else {
                out.push_back(VerbBuilder(kBeginObjData, 12)
                                  .u32(4, uint32_t(objId >> 32))
                                  .u32(8, uint32_t(objId))
                                  .bytes());
            }
            b.begun = true;
            b.offset = 0;
        }
        bool ended = true;
        if (known) {
            int fd = open(store_->dataPath(key).c_str(), O_RDONLY);
            if (fd >= 0) {
                struct stat st {};
                fstat(fd, &st);
                const uint64_t size = uint64_t(st.st_size);
                while (b.offset < size) {
                    if (confirmEvery_ != 0 && b.sinceConfirm >= confirmEvery_) {
                        b.sinceConfirm = 0;
                        out.push_back(frameVerb(kConfirm, {}));
                        ended = false;
                        break;
                    }
                    size_t n = size_t(std::min<uint64_t>(piece_, size - b.offset));
                    if (confirmEvery_ != 0)
                        n = size_t(std::min<uint64_t>(n, confirmEvery_ - b.sinceConfirm));
                    Bytes verb = readDataVerb(fd, n, off_t(b.offset));
                    if (verb.empty())
                        break;
                    const uint64_t got = verb.size() - (n > kShortDataMax ? 12 : 4);
                    out.push_back(std::move(verb));
                    b.offset += got;
                    b.sinceConfirm += got;
                }
                close(fd);
            }
        }
        if (!ended)
            return out;
        out.push_back(VerbBuilder(kEndObjData, 13)
                          .u32(4, uint32_t(objId >> 32))
                          .u32(8, uint32_t(objId))
                          .u8(12, known ? 0 : 2)
                          .bytes());
        b.begun = false;
        ++b.next;
    }
    out.push_back(endTxnVerb(1, 0));
    b = Batch{};
    return out;
}

std::vector<Bytes> PeerRestore::partial(const ReceivedVerb &verb) {
    const Bytes &v = verb.bytes;
    const Bytes id = varField(v, 4, 46);
    if (!store_->find(id))
        return {endTxnVerb(2, 2)};
    const uint64_t offset = uint64_t(word(v, 14)) << 32 | word(v, 18);
    const uint64_t length = uint64_t(word(v, 22)) << 32 | word(v, 26);
    std::vector<Bytes> out;
    out.push_back(VerbBuilder(kMigrBeginData, 8).var(4, id).bytes());
    size_t piece;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        piece = std::min(piece_, kShortDataMax);
    }
    int fd = open(store_->dataPath(id).c_str(), O_RDONLY);
    if (fd >= 0) {
        struct stat st {};
        fstat(fd, &st);
        const uint64_t size = uint64_t(st.st_size);
        const uint64_t end = offset < size ? offset + std::min(length, size - offset) : offset;
        Bytes chunk(piece);
        for (uint64_t at = offset; at < end;) {
            size_t n = size_t(std::min<uint64_t>(piece, end - at));
            ssize_t got = pread(fd, chunk.data(), n, off_t(at));
            if (got <= 0)
                break;
            out.push_back(frameVerb(kPartialObjData, Bytes(chunk.begin(), chunk.begin() + got)));
            at += uint64_t(got);
        }
        close(fd);
    }
    out.push_back(VerbBuilder(kMigrEndData, 9).var(4, id).u8(8, 0).bytes());
    out.push_back(endTxnVerb(1, 0));
    return out;
}

std::shared_ptr<PeerRestore> installRestoreHandlers(StoragePeer &peer,
                                                    std::shared_ptr<PeerObjectStore> store) {
    auto r = std::make_shared<PeerRestore>(std::move(store));
    auto retrieve = [r](int session, const ReceivedVerb &verb) {
        return r->retrieve(session, verb);
    };
    peer.setHandler(kObjRtrv, retrieve);
    peer.setHandler(kObjRtrvEnhanced, retrieve);
    peer.setHandler(kConfirmResp, [r](int session, const ReceivedVerb &verb) {
        return r->confirmed(session, verb);
    });
    peer.setHandler(kMigrRtrvPartial,
                    [r](int, const ReceivedVerb &verb) { return r->partial(verb); });
    return r;
}

} // namespace vudpeer
