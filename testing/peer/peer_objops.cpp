// The test peer's side of object deletion and retention events.
#include "testing/peer/peer_objops.h"

#include "testing/peer/peer_bytes.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

// Scripts how the test peer votes on transactions that carry deletion and retention verbs, and
// decodes afterwards what they carried; a second part answers point-in-time queries from names a
// test adds. The verbs themselves get empty replies: they stay in the transaction record, and the
// verdict hung on the transaction state decodes them with parse() when it is asked for a vote.
// Decoded operations are not stored, so transactions() and applied() parse the records again. A
// rejection has to be set before the vote it should affect.
constexpr uint32_t kObjectDel = 0x9A, kArchDel = 0x88, kBackDel = 0x8C,
                   kObjectSignal = 0x50000;

// Big-endian: bytes 00 00 00 00 00 00 03 E9 give 1001. A field that would run past the end reads
// as 0, which a caller cannot tell from a real 0.
uint64_t u64at(const Bytes &b, size_t at) {
    if (at + 8 > b.size())
        return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | b[at + i];
    return v;
}

uint32_t u32at(const Bytes &b, size_t at) {
    return at + 4 <= b.size() ? get32(b.data() + at) : 0;
}

std::string text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

bool isOpVerb(uint32_t code) {
    return code == kObjectDel || code == kArchDel || code == kBackDel || code == kObjectSignal;
}

} // namespace

void PeerObjOps::reject(uint64_t objId, uint16_t reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    rejectedIds_[objId] = reason;
}

void PeerObjOps::rejectName(const std::string &ll, uint16_t reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    rejectedNames_[ll] = reason;
}

// Works on the verb alone and takes no lock, so verdict() can call it with mutex_ held. A verb of
// another kind gives an empty list, so a whole transaction can be passed through unfiltered.
std::vector<PeerObjOp> PeerObjOps::parse(const ReceivedVerb &verb) {
    const Bytes &v = verb.bytes;
    std::vector<PeerObjOp> out;
    PeerObjOp op;
    op.code = verb.code;
    switch (verb.code) {
    case kObjectDel:
        op.repository = v.size() > 5 ? v[5] : 0;
        op.objId = u64at(v, 6);
        out.push_back(op);
        break;
    case kArchDel:
        op.objId = u64at(v, 4);
        out.push_back(op);
        break;
    case kBackDel:
        op.fsID = u32at(v, 4);
        op.objType = v.size() > 8 ? v[8] : 0;
        op.hl = text(varField(v, 9, 21));
        op.ll = text(varField(v, 13, 21));
        op.copyGroup = u32at(v, 17);
        out.push_back(op);
        break;
    case kObjectSignal: {
        op.eventKind = v.size() > 13 ? v[13] : 0;
        Bytes list = varField(v, 14, 38);
        // op is reused, so the copies share code and eventKind and differ in objId. A tail shorter
        // than 8 bytes is dropped: a 20-byte list gives the ids at 0 and 8, then 16 + 8 > 20 ends
        // the loop.
        for (size_t at = 0; at + 8 <= list.size(); at += 8) {
            op.objId = u64at(list, at);
            out.push_back(op);
        }
        break;
    }
    default:
        break;
    }
    return out;
}

TxnVote PeerObjOps::verdict(const PeerTxnRecord &record) const {
    TxnVote vote;
    // A client that did not vote commit gets vote 2 with its own reason, before the rejection
    // tables are looked at.
    if (record.clientVote != 1) {
        vote.vote = 2;
        vote.reason = record.clientReason;
        return vote;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ReceivedVerb &verb : record.verbs)
        for (const PeerObjOp &op : parse(verb)) {
            // BackDel parses with objId 0, so it is kept out of the id check; otherwise reject(0,
            // ...) would hit it. The first match in verb order decides the reason.
            auto id = rejectedIds_.find(op.objId);
            if (op.code != kBackDel && id != rejectedIds_.end())
                return TxnVote{2, id->second};
            // The low-level name travels without its leading delimiter and
            // may be upper-cased by the client.
            for (const auto &n : rejectedNames_) {
                // A name set as "/c" is cut to "c" before the compare. The table is keyed by the
                // spelling the test gave, so it is scanned, not looked up; if "/c" and "C" are
                // both set, "/c" sorts first and its reason wins.
                std::string want = n.first.empty() || n.first[0] != '/' ? n.first
                                                                         : n.first.substr(1);
                if (op.code == kBackDel && upper7(op.ll) == upper7(want))
                    return TxnVote{2, n.second};
            }
        }
    return vote;
}

std::vector<PeerObjOpTxn> PeerObjOps::transactions(const PeerTxnState &txn) const {
    std::vector<PeerObjOpTxn> out;
    for (const PeerTxnRecord &r : txn.transactions()) {
        PeerObjOpTxn t;
        bool any = false;
        for (const ReceivedVerb &verb : r.verbs) {
            if (!isOpVerb(verb.code))
                continue;
            any = true;
            std::vector<PeerObjOp> ops = parse(verb);
            // t.ops loses the borders between verbs, so the counts keep them: signals with 3 and 2
            // ids give five ops and the counts 3, 2.
            if (verb.code == kObjectSignal)
                t.signalCounts.push_back(uint32_t(ops.size()));
            t.ops.insert(t.ops.end(), ops.begin(), ops.end());
        }
        // The recorded answer decides, not the client's own vote, so a transaction that verdict()
        // turned down is not committed.
        t.committed = r.answer.vote == 1;
        // A record with no verbs is kept as an entry without ops, while one that carried only
        // other verbs is dropped.
        if (any || r.verbs.empty())
            out.push_back(std::move(t));
    }
    return out;
}

std::vector<PeerObjOp> PeerObjOps::applied(const PeerTxnState &txn) const {
    std::vector<PeerObjOp> out;
    for (const PeerObjOpTxn &t : transactions(txn))
        if (t.committed)
            out.insert(out.end(), t.ops.begin(), t.ops.end());
    return out;
}

std::shared_ptr<PeerObjOps> installObjOpsHandlers(StoragePeer &peer,
                                                  std::shared_ptr<PeerTxnState> txn) {
    auto ops = std::make_shared<PeerObjOps>();
    auto none = [](int, const ReceivedVerb &) { return std::vector<Bytes>{}; };
    for (uint32_t code : {kObjectDel, kArchDel, kBackDel, kObjectSignal})
        peer.setHandler(code, none);
    // The verdict holds a weak pointer, so the caller must keep the returned object alive. Once it
    // is gone, votes are a default TxnVote and the rejections no longer count.
    std::weak_ptr<PeerObjOps> weak = ops;
    txn->setVerdict([weak](const PeerTxnRecord &record) {
        auto o = weak.lock();
        return o ? o->verdict(record) : TxnVote{};
    });
    return ops;
}

} // namespace vudpeer

namespace vudpeer {

void PeerPitRecon::add(uint8_t objKind, uint8_t pass, PeerPitName name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_[{objKind, pass}].push_back(std::move(name));
}

std::vector<std::pair<uint8_t, uint8_t>> PeerPitRecon::queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
}

std::vector<Bytes> PeerPitRecon::answer(const ReceivedVerb &verb) const {
    const Bytes &v = verb.bytes;
    const uint8_t kind = v.size() > 12 ? v[12] : 0, pass = v.size() > 13 ? v[13] : 0;
    std::vector<Bytes> out;
    std::lock_guard<std::mutex> lock(mutex_);
    // Noted before the lookup, so a query without scripted names shows up in queries() too.
    queries_.push_back({kind, pass});
    auto it = names_.find({kind, pass});
    if (it != names_.end())
        for (const PeerPitName &n : it->second) {
            // The delimiter moves over to hl: "/a/b" and "/c" go out as "/a/b/" and "c". hl gets
            // its "/" even when ll has none to give up.
            std::string ll = !n.ll.empty() && n.ll[0] == '/' ? n.ll.substr(1) : n.ll;
            out.push_back(VerbBuilder(0x4B, 61)
                              .u8(4, 1)
                              .var(5, n.hl + "/")
                              .var(9, ll)
                              .u64(13, n.objId)
                              .bytes());
        }
    out.push_back(endTxnVerb(1, 0));
    return out;
}

std::shared_ptr<PeerPitRecon> installPitReconHandlers(StoragePeer &peer) {
    auto pit = std::make_shared<PeerPitRecon>();
    // The handler shares ownership, so here the scripted names stay in use even if the caller
    // drops the returned pointer.
    peer.setHandler(0x4A, [pit](int, const ReceivedVerb &verb) { return pit->answer(verb); });
    return pit;
}

} // namespace vudpeer
