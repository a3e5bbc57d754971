// The server's side of client-side deduplication in the test peer, and a
// client-side driver that sends an object's data through a DedupMT the way
// the object data sender does.
//
// PeerChunkStore keeps the chunks the server holds, one file per chunk in a
// directory of the test's ("<sha1 hex>_<length>.chunk", written to a
// temporary name and renamed), and answers:
//   DedupChunkQry (0x4600) with DedupChunkQryResp (0x4700): 12 u8 version 1,
//     13 u16 dataOffset 28, 15 u32 chunkLength, 19 vbin SHAvalue, 23 u8 found,
//     24 vchar storagePoolName; found is 1 for a chunk of that digest and
//     length committed before (the pool name is not part of the key).
//   DistDedupChunk (0x600) after an insert: with sendData the next Data
//     verbs carry the chunk's bytes (they go into the object as ever, and the
//     chunk is checked against its digest and kept for the transaction);
//     without it the verb is a reference, and the bytes of the chunk it names
//     (committed, or sent earlier in the same transaction) are appended to the
//     object's data, so the stored object is the file's bytes again.
// A transaction's chunks are kept when it commits and dropped when it
// aborts.  References to chunks the store does not hold and chunk data that
// does not match its digest are counted (stats()).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

struct Sess_o;
class DedupMT;

namespace vudpeer {

constexpr uint32_t kDistDedupChunk = 0x600;
constexpr uint32_t kDedupChunkQry = 0x4600;
constexpr uint32_t kDedupChunkQryResp = 0x4700;

class PeerChunkStore {
public:
    // The chunks live in dir, which must exist.
    explicit PeerChunkStore(std::string dir) : dir_(std::move(dir)) {}

    struct Stats {
        uint64_t chunksWithData = 0; // DistDedupChunk verbs with data following
        uint64_t references = 0;     // DistDedupChunk verbs without
        uint64_t dataBytes = 0;      // chunk bytes that came as data
        uint64_t referencedBytes = 0;
        uint64_t queries = 0;
        uint64_t queriesFound = 0;
        uint64_t unresolved = 0; // references to chunks the store does not hold
        uint64_t badDigests = 0; // chunk data that does not match its digest
        uint64_t repeatedData = 0; // data sent for a chunk the store already held
    };
    Stats stats() const;
    // Committed chunks.
    size_t size() const;
    bool holds(const Bytes &digest, uint32_t length) const;

    // Handler work (on the session threads).  onChunk gives the bytes of a
    // referenced chunk in *resolved (empty for data that follows).
    void onChunk(int session, const ReceivedVerb &verb, Bytes *resolved);
    void onData(int session, const ReceivedVerb &verb);
    Bytes onQuery(const ReceivedVerb &verb);
    void commit(int session, bool committed);

private:
    struct Incoming {
        std::string key;
        Bytes digest;
        uint32_t length = 0;
        Bytes data;
    };
    struct Session {
        bool receiving = false;
        Incoming incoming;
        std::map<std::string, Bytes> pending; // this transaction's chunks
    };
    static std::string keyOf(const Bytes &digest, uint32_t length);
    std::string path(const std::string &key) const;
    void finishIncoming(Session &s);

    std::string dir_;
    mutable std::mutex mutex_;
    std::set<std::string> committed_;
    std::map<int, Session> sessions_;
    Stats stats_;
};

// Installs DedupChunkQry, DistDedupChunk and the Data verbs that carry chunk
// bytes.  With an object store (installObjectHandlers first) chunks and
// references go into the object inserted last and the store's commits
// commit the chunks; without one (null) the EndTxn handlers of
// installTxnHandlers are wrapped to do that.
void installDedupHandlers(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                          std::shared_ptr<PeerChunkStore> chunks,
                          std::shared_ptr<PeerObjectStore> objects);

// What one object's deduplicated send did, by the sender's count.
struct DedupSendResult {
    uint64_t chunks = 0;
    uint64_t byFound[4] = {}; // chunks by found code
    uint64_t dataBytes = 0;   // chunk bytes sent as data
    uint64_t refBytes = 0;    // chunk bytes sent as references
    uint64_t buffers = 0;     // buffers posted
};

// Sends size bytes read from fd through the deduplicator on session (after
// the object's insert; the caller ends the transaction): the tier for size,
// buffers of the tier's size posted, and after each post the output queue
// drained while it holds objects, no buffer is free or the data has ended;
// a new chunk is DistDedupChunk with its data in Data verbs of at most
// 32 KiB, a known one DistDedupChunk alone.  0, the deduplicator's failure,
// 6302 for an unexpected object, or a read or send failure.
int sendDedupData(DedupMT &dedup, Sess_o *session, int fd, uint64_t size, const char *pool,
                  DedupSendResult *result);

} // namespace vudpeer
