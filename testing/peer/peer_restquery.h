// The test peer's answers to the queries a restore sends while it builds
// its list: BackQry with the version selection of a storage server (active
// versions, inactive versions, any version, or the versions that were
// current at a point in time) and the object-type filter, each backup copy
// of the object store reported with its own state and insertion date.
//
// Versions are kept beside the object store: a copy the store holds but
// that was never described here is active and was inserted at the date
// the store reports for every copy.  Thread-safe (one mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "testing/peer/peer_objects.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

constexpr uint32_t kBackQryVerb = 0x47;

// A date as the verbs carry it: year (big-endian), month, day, hour,
// minute, second.
Bytes peerDate(unsigned year, unsigned month, unsigned day, unsigned hour = 0,
               unsigned minute = 0, unsigned second = 0);

class PeerRestQuery {
public:
    explicit PeerRestQuery(std::shared_ptr<PeerObjectStore> store) : store_(std::move(store)) {}

    // The version state of a backup copy: inserted at insDate; inactive
    // since deactDate (empty: still active).
    void setVersion(uint64_t objId, const Bytes &insDate, const Bytes &deactDate = {});

    // What a query asked for, in the order the queries came.
    struct Seen {
        std::string hl, ll; // in wire form (0x18 any text, 0x19 any one character)
        uint8_t objType = 0;
        uint8_t state = 0;
        bool pointInTime = false;
    };
    std::vector<Seen> seen() const;

    std::vector<Bytes> backQuery(const ReceivedVerb &verb);

private:
    struct Version {
        Bytes ins, deact;
    };
    std::shared_ptr<PeerObjectStore> store_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Version> versions_;
    std::vector<Seen> seen_;
};

// Replaces the object store's BackQry answer (installObjectHandlers must
// have been called first).
std::shared_ptr<PeerRestQuery> installRestQueryHandlers(StoragePeer &peer,
                                                        std::shared_ptr<PeerObjectStore> store);

class PeerRestore;

// Retrieve requests of more than one object that the peer aborts as a
// whole (EndTxn abort with the reason) before it answers any data; single
// objects and later batches go to the restore handlers as before.  Counts
// the requests it saw by their number of ids.
class PeerRetrieveFaults {
public:
    void failBatches(int count, uint8_t reason);
    // Number of retrieve requests that asked for n objects.
    int requests(size_t n) const;

    std::vector<Bytes> retrieve(int session, const ReceivedVerb &verb);

private:
    friend std::shared_ptr<PeerRetrieveFaults> installRetrieveFaults(
        StoragePeer &, std::shared_ptr<PeerRestore>);
    std::shared_ptr<PeerRestore> restore_;
    mutable std::mutex mutex_;
    int failing_ = 0;
    uint8_t reason_ = 0;
    std::map<size_t, int> sizes_;
};

// Wraps the ObjRtrv answer of installRestoreHandlers (call that first).
std::shared_ptr<PeerRetrieveFaults> installRetrieveFaults(StoragePeer &peer,
                                                          std::shared_ptr<PeerRestore> restore);

} // namespace vudpeer
