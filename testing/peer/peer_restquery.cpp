// The test peer's version selection for restore queries.
#include "testing/peer/peer_restquery.h"

#include <algorithm>

#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_restore.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

// Chooses which backup versions a BackQry gets to see, and can make retrieve requests for several
// objects fail. PeerRestQuery takes the copies from the object store, joins them with the dates
// given to setVersion(), filters them and answers name by name. PeerRetrieveFaults stands in front
// of a PeerRestore, counts each request by size and either aborts it or passes it on. Each class
// has its own mutex for its own records.
constexpr uint32_t kBackQryResp = 0x0E;
constexpr size_t kBackQryVarArea = 43;
const Bytes kStoreDate = {0x07, 0xEA, 12, 17, 4, 5, 6};

bool wildMatch(const std::string &p, size_t i, const std::string &n, size_t j) {
    if (i == p.size())
        return j == n.size();
    if (uint8_t(p[i]) == 0x18) {
        // Tries every length for the wildcard, none included: 0x18 then "c" against "bbc" fails
        // after skipping 0 and 1 characters and matches after 2.
        for (size_t k = j; k <= n.size(); k++)
            if (wildMatch(p, i + 1, n, k))
                return true;
        return false;
    }
    return j < n.size() && (uint8_t(p[i]) == 0x19 || p[i] == n[j]) && wildMatch(p, i + 1, n, j + 1);
}

bool nameMatches(const std::string &pattern, const std::string &name) {
    // An empty pattern matches every name, whereas wildMatch alone would accept only an empty one.
    return pattern.empty() || wildMatch(pattern, 0, name, 0);
}

bool allZero(const Bytes &b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

} // namespace

Bytes peerDate(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
               unsigned second) {
    return {uint8_t(year >> 8), uint8_t(year), uint8_t(month), uint8_t(day),
            uint8_t(hour),      uint8_t(minute), uint8_t(second)};
}

void PeerRestQuery::setVersion(uint64_t objId, const Bytes &insDate, const Bytes &deactDate) {
    std::lock_guard<std::mutex> lock(mutex_);
    versions_[objId] = Version{insDate, deactDate};
}

std::vector<PeerRestQuery::Seen> PeerRestQuery::seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::vector<Bytes> PeerRestQuery::backQuery(const ReceivedVerb &verb) {
    const Bytes &v = verb.bytes;
    // This covers all the fixed offsets read below, the last being the date at 36 to 42. A verb
    // cut short is aborted and does not appear in seen().
    if (v.size() < kBackQryVarArea)
        return {endTxnVerb(2, 2)};
    const uint32_t fsID = get32(v.data() + 8);
    Seen q;
    q.objType = v[12];
    Bytes hl = varField(v, 13, kBackQryVarArea), ll = varField(v, 17, kBackQryVarArea);
    q.hl.assign(hl.begin(), hl.end());
    q.ll.assign(ll.begin(), ll.end());
    q.state = v[33];
    const Bytes pit(v.begin() + 36, v.begin() + 43);
    // State 255 with an all-zero date is no point in time; it passes neither test on state below,
    // so active and inactive versions are both listed.
    q.pointInTime = q.state == 255 && !allZero(pit);

    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(q);
    // The versions of each name that the selection keeps, newest first.
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<Bytes, PeerObject>>> byName;
    for (const PeerObject &o : store_->all()) {
        if (o.kind != 'B' || o.fsID != fsID || !nameMatches(q.hl, o.hl) ||
            !nameMatches(q.ll, o.ll))
            continue;
        // 255 and 251 both switch the type filter off.
        if (q.objType != 255 && q.objType != 251 && q.objType != o.objType)
            continue;
        auto it = versions_.find(o.objId);
        const Bytes ins = it != versions_.end() ? it->second.ins : kStoreDate;
        const Bytes deact = it != versions_.end() ? it->second.deact : Bytes{};
        const bool active = deact.empty();
        // Dates compare byte by byte, which is time order because the year comes first, high byte
        // first. A version inserted on day 10 and replaced on day 20 is listed for day 10 or 15,
        // but not for day 20, when its successor is current.
        if (q.pointInTime) {
            // Current at the date: inserted by then and not yet replaced.
            if (ins > pit || (!active && deact <= pit))
                continue;
        } else if ((q.state == 1 && !active) || (q.state == 2 && active)) {
            continue;
        }
        // The map orders the answer by hl and then ll, whatever order the store returns.
        byName[{o.hl, o.ll}].push_back({ins, o});
    }
    std::vector<Bytes> out;
    for (auto &[name, list] : byName) {
        // Newest first is needed by the break below, which keeps only the first version. Versions
        // with equal dates come in no fixed order.
        std::sort(list.begin(), list.end(),
                  [](const auto &a, const auto &b) { return a.first > b.first; });
        for (const auto &[ins, o] : list) {
            auto it = versions_.find(o.objId);
            const bool active = it == versions_.end() || it->second.deact.empty();
            out.push_back(VerbBuilder(kBackQryResp, 66)
                              .u32(4, o.fsID)
                              .u8(8, o.objType)
                              .var(9, o.hl)
                              .var(13, o.ll)
                              .u32(17, o.copyGroup)
                              .u32(21, o.mgmtClass)
                              .var(25, o.owner)
                              .u64(29, o.objId)
                              .u64(37, o.objId)
                              .u8(45, 0)
                              .u8(46, active ? 1 : 2)
                              .raw(47, ins)
                              .var(62, o.objInfo)
                              .bytes());
            if (q.pointInTime)
                break; // one version per name
        }
    }
    // A query that matches nothing gets this commit alone, not an abort.
    out.push_back(endTxnVerb(1, 0));
    return out;
}

std::shared_ptr<PeerRestQuery> installRestQueryHandlers(StoragePeer &peer,
                                                        std::shared_ptr<PeerObjectStore> store) {
    auto q = std::make_shared<PeerRestQuery>(std::move(store));
    peer.setHandler(kBackQryVerb, [q](int, const ReceivedVerb &verb) { return q->backQuery(verb); });
    return q;
}

void PeerRetrieveFaults::failBatches(int count, uint8_t reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces what is left of an earlier count instead of adding to it.
    failing_ = count;
    reason_ = reason;
}

int PeerRetrieveFaults::requests(size_t n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sizes_.find(n);
    return it == sizes_.end() ? 0 : it->second;
}

std::vector<Bytes> PeerRetrieveFaults::retrieve(int session, const ReceivedVerb &verb) {
    // ObjRtrv: 4 u8 repository, 5 u8 mount wait, 6 id list; variable area at 10.
    const size_t ids = varField(verb.bytes, 6, 10).size() / 8;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the fault is decided, so requests() includes the aborted ones.
        sizes_[ids]++;
        // Single objects neither fail nor use up the count. After failBatches(1, r), a batch of 5
        // is aborted, 5 single requests pass, and the next batch passes too.
        if (ids > 1 && failing_ > 0) {
            failing_--;
            return {endTxnVerb(2, reason_)};
        }
    }
    // Called after the lock is released. This overload collects the whole answer first, so the
    // data is no longer streamed.
    return restore_->retrieve(session, verb);
}

std::shared_ptr<PeerRetrieveFaults> installRetrieveFaults(StoragePeer &peer,
                                                          std::shared_ptr<PeerRestore> restore) {
    auto f = std::make_shared<PeerRetrieveFaults>();
    f->restore_ = std::move(restore);
    // Only ObjRtrv is wrapped; ObjRtrvEnhanced and ConfirmResp keep their handlers, so a batch
    // paused at a Confirm goes on as before.
    peer.setHandler(kObjRtrv, [f](int session, const ReceivedVerb &verb) {
        return f->retrieve(session, verb);
    });
    return f;
}

} // namespace vudpeer
