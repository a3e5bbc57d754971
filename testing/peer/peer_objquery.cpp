// The test peer's answers to one-object queries over versioned objects.
#include "testing/peer/peer_objquery.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

// Answers a client's object queries from a list of versions that a test fills in, and records what
// was asked. answer() serves four verbs: migrated-object queries go to the object store and its
// replies are reshaped, active-version queries filter on file space and type, and backup and
// archive queries share one path that reads their fields, filters the versions and hands the
// matches to replyFor(). Each path closes its list with an EndTxn verb. One mutex guards versions,
// settings and record, so a test may change them between queries.
constexpr uint32_t kBackQry = 0x47, kArchQry = 0x46, kMigrQryItem = 0x35;
constexpr uint32_t kBackQryResp = 0x0E, kBackQryRespEnh3 = 0x4D, kArchQryResp = 0x0D;
constexpr uint32_t kBackActiveQry = 0x60, kBackActiveQryResp = 0x61;
// Where the variable data starts in the two queries. varField() takes this together with a
// descriptor's offset, so the value must belong to the same verb as the descriptor.
constexpr size_t kBackQryVarArea = 43, kArchQryVarArea = 67;
constexpr uint8_t kAnyType = 255, kAnyState = 255;

std::string textOf(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// Copies all seven bytes or none: a date that would run past the end comes back as zeros, which
// the filters take as no date given.
PeerDate dateAt(const Bytes &v, size_t at) {
    PeerDate d{};
    if (at + d.size() <= v.size())
        std::copy(v.begin() + long(at), v.begin() + long(at + d.size()), d.begin());
    return d;
}

bool isZero(const PeerDate &d) {
    return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

// Folds ASCII letters only and ignores the locale, so the bytes of multibyte UTF-8 characters pass
// unchanged.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// The names on the wire: the delimiter that begins ll travels at the end of
// hl.
std::pair<std::string, std::string> wireNames(const std::string &hl, const std::string &ll) {
    if (!ll.empty() && ll[0] == '/')
        return {hl + "/", ll.substr(1)};
    return {hl, ll};
}

} // namespace

// The year goes high byte first, so comparing two arrays orders them by time, which the filters in
// answer() rely on. 2023 is 7, 231 and 2024 is 7, 232, so 31 December 2023 sorts before 1 January
// 2024.
PeerDate peerDate(int year, int month, int day, int hour, int minute, int second) {
    return {uint8_t(year >> 8), uint8_t(year), uint8_t(month), uint8_t(day),
            uint8_t(hour),      uint8_t(minute), uint8_t(second)};
}

uint64_t PeerObjQuery::add(PeerVersion v) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An id given by the caller does not move nextId_ on. A test that mixes both kinds must keep
    // its own ids clear of those handed out from 1000 up, as duplicates are not checked.
    if (v.objId == 0)
        v.objId = nextId_++;
    uint64_t id = v.objId;
    versions_.push_back(std::move(v));
    return id;
}

void PeerObjQuery::setDefaultObjInfo(Bytes info) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultInfo_ = std::move(info);
}

void PeerObjQuery::setMigrReplyCount(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    migrCount_ = count;
}

void PeerObjQuery::setMigrMissingReason(uint8_t reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    missingReason_ = reason;
}

void PeerObjQuery::setCaseInsensitive(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    caseInsensitive_ = on;
}

void PeerObjQuery::setGroupReplies(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    groupReplies_ = on;
}

std::vector<PeerQueryAsked> PeerObjQuery::asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

// Reads caseInsensitive_ without locking because answer() already holds mutex_, and a std::mutex
// must not be locked twice by one thread.
bool PeerObjQuery::nameMatches(const std::string &pattern, const std::string &name) const {
    return caseInsensitive_ ? peerNameMatches(lower(pattern), lower(name))
                            : peerNameMatches(pattern, name);
}

// Needs mutex_ held by the caller, since info may refer straight to defaultInfo_. Archive copies
// are dealt with first, so groupReplies_ changes backup replies only. The plain backup reply has a
// state byte at 46, which puts its date at 47 and not at 46 as in the archive reply.
Bytes PeerObjQuery::replyFor(const PeerVersion &v) const {
    const Bytes &info = v.objInfo.empty() ? defaultInfo_ : v.objInfo;
    const Bytes inserted(v.inserted.begin(), v.inserted.end());
    const auto [hl, ll] = wireNames(v.hl, v.ll);
    if (v.kind == 'A')
        return VerbBuilder(kArchQryResp, 69)
            .u32(4, v.fsID)
            .u8(8, v.objType)
            .var(9, hl)
            .var(13, ll)
            .var(25, v.owner)
            .u64(29, v.objId)
            .u64(37, 0x0000000100000002ull)
            .raw(46, inserted)
            .var(60, v.descr)
            .var(65, info)
            .bytes();
    if (!groupReplies_)
        return VerbBuilder(kBackQryResp, 66)
            .u32(4, v.fsID)
            .u8(8, v.objType)
            .var(9, hl)
            .var(13, ll)
            .var(25, v.owner)
            .u64(29, v.objId)
            .u64(37, 0x0000000100000002ull)
            .u8(46, v.state)
            .raw(47, inserted)
            .var(62, info)
            .bytes();
    // Nine bytes per group, a type byte and the id high byte first: group 1001 becomes 01 00 00 00
    // 00 00 00 03 E9.
    Bytes groupEntries;
    for (uint64_t g : v.groups) {
        groupEntries.push_back(1);
        for (int s = 56; s >= 0; s -= 8)
            groupEntries.push_back(uint8_t(g >> s));
    }
    // The group type at 78 follows from the leader: 2 when one is set, otherwise 0 with a zero
    // leader id at 79.
    return VerbBuilder(kBackQryRespEnh3, 131)
        .u32(4, v.fsID)
        .u8(8, v.objType)
        .var(9, hl)
        .var(13, ll)
        .var(25, v.owner)
        .u64(29, v.objId)
        .u32(53, 2)
        .u8(58, v.state)
        .raw(59, inserted)
        .var(74, info)
        .u8(78, v.groupLeader != 0 ? 2 : 0)
        .u64(79, v.groupLeader)
        .var(113, groupEntries)
        .bytes();
}

std::vector<Bytes> PeerObjQuery::answer(const ReceivedVerb &verb) {
    const Bytes &q = verb.bytes;
    if (verb.code == kMigrQryItem) {
        // The store is asked before mutex_ is taken, so its work is not done under this lock.
        std::vector<Bytes> fromStore = store_->query(verb);
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back({verb.code, 0, 0, q.size() > 8 ? q[8] : uint8_t(0), "", ""});
        // The store's replies, then its end of the list.
        std::vector<Bytes> out;
        // The last entry is the store's own end of list, which is left out because a new one is
        // added below. Writing i + 1 < size() also copes with an empty vector, where size() - 1
        // would wrap around.
        for (size_t i = 0; i + 1 < fromStore.size(); ++i)
            for (int n = 0; n < migrCount_; ++n)
                out.push_back(fromStore[i]);
        // Tests what is being sent, not what the store found: with a reply count of 0 an existing
        // object is treated as missing too.
        if (out.empty() && missingReason_ != 0)
            out.push_back(endTxnVerb(2, missingReason_));
        else
            out.push_back(endTxnVerb(1, 0));
        return out;
    }
    if (verb.code == kBackActiveQry) {
        // The active backup versions of the file space of the type asked
        // for (the answer carries no object id).
        const uint32_t fsID = q.size() >= 8 ? get32(q.data() + 4) : 0;
        // A query too short to hold the type byte matches all types here, whereas the backup and
        // archive path below falls back to type 0.
        const uint8_t type = q.size() > 8 ? q[8] : kAnyType;
        std::lock_guard<std::mutex> lock(mutex_);
        // The verb implies the active state, so 1 is recorded although the query has no such field
        // read from it.
        asked_.push_back({verb.code, type, 1, 0, "", ""});
        std::vector<Bytes> out;
        for (const PeerVersion &v : versions_) {
            if (v.kind != 'B' || v.fsID != fsID || v.state != 1 ||
                (type != kAnyType && v.objType != type))
                continue;
            const Bytes &info = v.objInfo.empty() ? defaultInfo_ : v.objInfo;
            const Bytes inserted(v.inserted.begin(), v.inserted.end());
            const auto [hl, ll] = wireNames(v.hl, v.ll);
            out.push_back(VerbBuilder(kBackActiveQryResp, 36)
                              .var(4, hl)
                              .var(8, ll)
                              .var(20, v.owner)
                              .raw(24, inserted)
                              .var(32, info)
                              .bytes());
        }
        out.push_back(endTxnVerb(1, 0));
        return out;
    }
    const bool archive = verb.code == kArchQry;
    const size_t va = archive ? kArchQryVarArea : kBackQryVarArea;
    const uint32_t fsID = q.size() >= 12 ? get32(q.data() + 8) : 0;
    const uint8_t type = q.size() > 12 ? q[12] : 0;
    const std::string hl = textOf(varField(q, 13, va)), ll = textOf(varField(q, 17, va));
    // Byte 33 is the state in a backup query but the ordering in an archive query, so the kind
    // must be checked before it is read. Archive queries get kAnyState.
    const uint8_t state = !archive && q.size() > 33 ? q[33] : kAnyState;
    const uint8_t ordering = archive ? (q.size() > 33 ? q[33] : 0) : (q.size() > 35 ? q[35] : 0);
    // Dates that do not belong to the kind of query stay zero, and a zero date switches its filter
    // off below.
    const PeerDate pit = archive ? PeerDate{} : dateAt(q, 36);
    const PeerDate insFrom = archive ? dateAt(q, 34) : PeerDate{};
    const PeerDate insTo = archive ? dateAt(q, 41) : PeerDate{};
    const std::string descr = archive ? textOf(varField(q, 62, va)) : "";

    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back({verb.code, type, state, ordering, hl, ll});
    std::vector<Bytes> out;
    for (const PeerVersion &v : versions_) {
        if (v.kind != (archive ? 'A' : 'B') || v.fsID != fsID)
            continue;
        if (type != kAnyType && v.objType != type)
            continue;
        // The query's patterns arrive in wire form, so the stored names are converted before
        // matching: a pattern "/home/u/" has to meet "/home/u/", not the stored "/home/u".
        const auto [vhl, vll] = wireNames(v.hl, v.ll);
        if (!nameMatches(hl, vhl) || !nameMatches(ll, vll))
            continue;
        if (archive) {
            // The description is compared with its case as it stands, whatever
            // setCaseInsensitive() says.
            if (!peerNameMatches(descr, v.descr))
                continue;
            // Both ends of the range are included. A zero upper date turns off the whole check,
            // the lower date with it.
            if (!isZero(insTo) && (v.inserted < insFrom || v.inserted > insTo))
                continue;
        } else if (state == kAnyState) {
            // Versions inserted exactly at pit still pass, and older ones of the same name are
            // sent as well, not just the newest. The date counts only when the query asks for any
            // state.
            if (!isZero(pit) && v.inserted > pit)
                continue;
        } else if ((state == 1) != (v.state == 1)) {
            // Only state 1 means active; another value short of 255 selects whatever is not
            // active, so 0 and 2 pick the same versions.
            continue;
        }
        out.push_back(replyFor(v));
    }
    out.push_back(endTxnVerb(1, 0));
    return out;
}

void installObjQueryHandlers(StoragePeer &peer, std::shared_ptr<PeerObjQuery> q) {
    // The four handlers share q, so they keep it alive and add to one record of queries.
    auto handler = [q](int, const ReceivedVerb &verb) { return q->answer(verb); };
    peer.setHandler(kBackQry, handler);
    peer.setHandler(kBackActiveQry, handler);
    peer.setHandler(kArchQry, handler);
    peer.setHandler(kMigrQryItem, handler);
}

} // namespace vudpeer
