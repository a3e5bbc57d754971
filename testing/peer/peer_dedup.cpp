// The test peer's chunk store and the deduplicated sender used by tests and
// the benchmark.
#include "testing/peer/peer_dedup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <openssl/evp.h>
#include <unistd.h>

#include "session/session_object.h"
#include "testing/peer/peer_bytes.h"
#include "testing/peer/verb_builder.h"
#include "transforms/dedup_worker.h"
#include "verbs/object_verbs.h"
#include "verbs/verb_fields.h"

namespace vudpeer {

using namespace bytes;

namespace {

// Plays both ends of a deduplicated send. The chunk store collects a session's chunk data into
// pending chunks, checks them by SHA-1 and writes them to files when the transaction commits;
// references are answered from pending or committed chunks. One mutex guards its sessions, key set
// and counters, since handlers run on session threads. The sender reads a file into buffers, posts
// them to the deduplicator and drains its output queue into DistDedupChunk and Data verbs.
// installDedupHandlers ties the store to the peer's verbs and to the end of transactions.
constexpr uint32_t kData = 0x07;
constexpr uint32_t kEndTxn = 0x13;
constexpr uint32_t kEndTxnEnhanced = 0x3C;
constexpr size_t kDataPiece = 32768 - 4; // a Data verb of at most 32 KiB, header included

std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

Bytes sha1(const Bytes &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr) != 1)
        return {};
    return Bytes(out, out + n);
}

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string &path, const Bytes &data) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        if (!out)
            return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

// The same string is the map key and the stem of the file name. Digest bytes 0A FF with length 300
// give 0AFF_300.
std::string PeerChunkStore::keyOf(const Bytes &digest, uint32_t length) {
    return hex(digest) + "_" + std::to_string(length);
}

std::string PeerChunkStore::path(const std::string &key) const {
    return dir_ + "/" + key + ".chunk";
}

PeerChunkStore::Stats PeerChunkStore::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

size_t PeerChunkStore::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return committed_.size();
}

bool PeerChunkStore::holds(const Bytes &digest, uint32_t length) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return committed_.count(keyOf(digest, length)) != 0;
}

// Needs mutex_ held. Closes the chunk being received: a wrong digest drops it, a key already
// committed or pending counts as repeated, and otherwise the data moves to the transaction's
// pending chunks. The reset at the end clears the moved-from data for the next chunk.
void PeerChunkStore::finishIncoming(Session &s) {
    s.receiving = false;
    Incoming &in = s.incoming;
    if (sha1(in.data) != in.digest)
        ++stats_.badDigests;
    else if (committed_.count(in.key) != 0 || s.pending.count(in.key) != 0)
        ++stats_.repeatedData;
    else
        s.pending[in.key] = std::move(in.data);
    in = Incoming{};
}

void PeerChunkStore::onChunk(int session, const ReceivedVerb &verb, Bytes *resolved) {
    resolved->clear();
    const Bytes &v = verb.bytes;
    if (v.size() < 30)
        return;
    const uint32_t length = get32(v.data() + 15);
    const Bytes digest = varField(v, 19, 30);
    const bool dataFollows = v[28] != 0;
    const std::string key = keyOf(digest, length);
    std::lock_guard<std::mutex> lock(mutex_);
    Session &s = sessions_[session];
    if (s.receiving) // the previous chunk's data ended short
        finishIncoming(s);
    if (dataFollows) {
        ++stats_.chunksWithData;
        s.receiving = true;
        s.incoming.key = key;
        s.incoming.digest = digest;
        s.incoming.length = length;
        // An empty chunk is complete without a Data verb, so it is closed at once.
        if (length == 0)
            finishIncoming(s);
        return;
    }
    ++stats_.references;
    // Pending comes first because a chunk sent earlier in this transaction has no file until the
    // commit.
    auto p = s.pending.find(key);
    if (p != s.pending.end()) {
        *resolved = p->second;
    } else if (committed_.count(key) != 0) {
        *resolved = readFile(path(key));
    }
    // A missing file reads as empty, so one size test covers an unknown chunk and a file of the
    // wrong length. The caller then gets no bytes to append.
    if (resolved->size() != length) {
        ++stats_.unresolved;
        resolved->clear();
        return;
    }
    stats_.referencedBytes += length;
}

void PeerChunkStore::onData(int session, const ReceivedVerb &verb) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || !it->second.receiving)
        return;
    Session &s = it->second;
    const Bytes &v = verb.bytes;
    const size_t header = verb.extended ? 12 : 4;
    if (v.size() <= header)
        return;
    // Bytes beyond the chunk's length are left out. A chunk of 40000 bytes that comes as 32764 and
    // 7236 wants 40000, then 7236, and is closed by the second verb.
    size_t want = s.incoming.length - s.incoming.data.size();
    size_t n = std::min(want, v.size() - header);
    s.incoming.data.insert(s.incoming.data.end(), v.begin() + long(header),
                           v.begin() + long(header + n));
    stats_.dataBytes += n;
    if (s.incoming.data.size() == s.incoming.length)
        finishIncoming(s);
}

// Answers from committed chunks alone, so a chunk pending in a transaction is reported as not
// found. A verb too short for a field gives length 0 or an empty field.
Bytes PeerChunkStore::onQuery(const ReceivedVerb &verb) {
    const Bytes &v = verb.bytes;
    uint32_t length = v.size() >= 23 ? get32(v.data() + 19) : 0;
    Bytes digest = v.size() >= 27 ? varField(v, 23, 27) : Bytes{};
    Bytes pool = v.size() >= 27 ? varField(v, 15, 27) : Bytes{};
    bool found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.queries;
        found = committed_.count(keyOf(digest, length)) != 0;
        if (found)
            ++stats_.queriesFound;
    }
    return VerbBuilder(kDedupChunkQryResp, 28)
        .u8(12, 1)
        .u16(13, 28)
        .u32(15, length)
        .var(19, digest)
        .u8(23, found ? 1 : 0)
        .var(24, pool)
        .bytes();
}

void PeerChunkStore::commit(int session, bool committed) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end())
        return;
    // A key enters committed_ after its file is in place, so a failed write leaves the chunk
    // unknown rather than listed without data.
    if (committed)
        for (auto &c : it->second.pending)
            if (committed_.count(c.first) == 0 && writeFile(path(c.first), c.second))
                committed_.insert(c.first);
    // Ends the session's state on commit and abort alike, including a chunk received in part.
    sessions_.erase(it);
}

void installDedupHandlers(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                          std::shared_ptr<PeerChunkStore> chunks,
                          std::shared_ptr<PeerObjectStore> objects) {
    peer.setHandler(kDedupChunkQry, [chunks](int, const ReceivedVerb &verb) {
        return std::vector<Bytes>{chunks->onQuery(verb)};
    });
    peer.setHandler(kDistDedupChunk, [chunks, objects](int session, const ReceivedVerb &verb) {
        Bytes resolved;
        chunks->onChunk(session, verb, &resolved);
        if (objects && !resolved.empty())
            objects->appendData(session, resolved);
        return std::vector<Bytes>{};
    });
    peer.setHandler(kData, [chunks, objects](int session, const ReceivedVerb &verb) {
        if (objects)
            objects->stage(session, verb);
        chunks->onData(session, verb);
        return std::vector<Bytes>{};
    });
    if (objects) {
        objects->setCommitListener(
            [chunks](int session, bool committed) { chunks->commit(session, committed); });
        return;
    }
    StoragePeer *p = &peer;
    auto end = [txn, chunks, p](int session, const ReceivedVerb &verb) {
        std::vector<Bytes> answer = txn->onEnd(*p, session, verb);
        // Byte 4, the first after the short header, is the vote; 1 means commit. Chunks follow the
        // vote in the peer's answer, not the one the client sent.
        bool committed = !answer.empty() && answer[0].size() > 4 && answer[0][4] == 1;
        chunks->commit(session, committed);
        return answer;
    };
    peer.setHandler(kEndTxn, end);
    peer.setHandler(kEndTxnEnhanced, end);
}

// ---------------------------------------------------------------------------
// The sender

namespace {

int sendData(Sess_o *session, const uint8_t *data, uint32_t size) {
    for (uint32_t at = 0; at < size;) {
        // A new buffer is taken for each verb and the payload goes behind its 4 header bytes:
        // 70000 bytes go out as 32764, 32764 and 4472.
        uint32_t n = std::min<uint32_t>(uint32_t(kDataPiece), size - at);
        uint8_t *verb = session->sessGetBufferP();
        if (verb == nullptr)
            return 136;
        memcpy(verb + 4, data + at, n);
        cuSetVerbHeader(verb, kData, 4 + n);
        int rc = session->sessSendVerb(verb);
        if (rc != 0)
            return rc;
        at += n;
    }
    return 0;
}

// Announces the chunk, then sends its bytes if it is new, in up to two parts that follow each
// other. The counters go up even when a send fails.
int sendChunk(Sess_o *session, DataChunk *chunk, DedupSendResult *r) {
    const bool isNew = chunk->found == CHUNK_NEW;
    int rc = cuDistDedupChunk(session, chunk->digest, DEDUP_DIGEST_LEN, chunk->length(), 0,
                              isNew ? 1 : 0, chunk->found);
    if (rc == 0 && isNew)
        rc = sendData(session, chunk->part1.dataP, chunk->part1.size);
    if (rc == 0 && isNew && chunk->part2.size != 0)
        rc = sendData(session, chunk->part2.dataP, chunk->part2.size);
    ++r->chunks;
    if (chunk->found < 4)
        ++r->byFound[chunk->found];
    (isNew ? r->dataBytes : r->refBytes) += chunk->length();
    return rc;
}

// Reads up to n bytes (fewer only at the end of the file).
ssize_t readFull(int fd, uint8_t *to, size_t n) {
    // read may return less than asked, so the loop goes on until the buffer is full or the file
    // ends.
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, to + got, n - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return -1;
        if (k == 0)
            break;
        got += size_t(k);
    }
    return ssize_t(got);
}

} // namespace

// Alternates on the calling thread between posting one buffer and draining the output. size goes
// to setRabinMask alone; reading stops at the end of the file.
int sendDedupData(DedupMT &dedup, Sess_o *session, int fd, uint64_t size, const char *pool,
                  DedupSendResult *result) {
    DedupSendResult local;
    DedupSendResult &r = result != nullptr ? *result : local;
    int rc = dedup.setRabinMask(size);
    if (rc != 0)
        return rc;
    const uint32_t bufferSize = dedup.bufferSize();
    bool ended = false;
    int sequence = 0;
    for (;;) {
        if ((rc = dedup.rc()) != 0)
            return rc;
        if (!ended) {
            DataBuffer *b = nullptr;
            if ((rc = dedup.getDataBuffer(&b, bufferSize)) != 0)
                return rc;
            ssize_t n = readFull(fd, b->dataP, bufferSize);
            if (n < 0) {
                dedup.returnDataBuffer(b);
                return 131;
            }
            // flush is called once, at the end of the file; from then on the loop below drains
            // until the QO_FLUSH object comes out, which ends the send.
            if (n == 0) {
                dedup.returnDataBuffer(b);
                if ((rc = dedup.flush(pool)) != 0)
                    return rc;
                ended = true;
            } else {
                b->sequence = ++sequence;
                b->bytesInBuff = int(n);
                b->setStgPoolName(pool);
                // After a successful post the buffer comes back through the output queue; a
                // refused one has to be returned here.
                if ((rc = dedup.postInQueueObj(b)) != 0) {
                    dedup.returnDataBuffer(b);
                    return rc;
                }
                ++r.buffers;
            }
        }
        // Buffers are given back in this loop, so with none free the queue must be drained before
        // the next getDataBuffer. While data remains and a buffer is free, the loop stops at an
        // empty queue and goes back to reading.
        while (ended || dedup.getOutQueueNumObj() > 0 || dedup.freeBuffers() == 0) {
            if ((rc = dedup.rc()) != 0)
                return rc;
            QueueObj *o = nullptr;
            if ((rc = dedup.getNextOutQueueObj(&o)) != 0)
                return rc;
            switch (o->getType()) {
            case QO_DATA_BUFFER:
                dedup.returnDataBuffer(static_cast<DataBuffer *>(o));
                break;
            case QO_DATA_CHUNK:
                rc = sendChunk(session, static_cast<DataChunk *>(o), &r);
                // Deleted before rc is tested, so that a failed send frees the chunk as well.
                deleteQueueObj(o);
                if (rc != 0)
                    return rc;
                break;
            case QO_FLUSH:
                deleteQueueObj(o);
                return 0;
            default:
                deleteQueueObj(o);
                rc = dedup.rc();
                return rc != 0 ? rc : DEDUP_RC_INCONSISTENT;
            }
        }
    }
}

} // namespace vudpeer
