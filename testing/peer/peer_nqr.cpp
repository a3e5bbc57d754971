// The test peer's no-query restore streams.
#include "testing/peer/peer_nqr.h"

#include <algorithm>

#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

// Plays the server's part in no-query restores as streams that stop and go on. A request is parsed
// and its matching objects are put in a Held list; run then builds replies until the client has to
// answer, the list ends or a planned cut is reached. The answer handlers check that the session's
// stream waits for their kind of answer and call run again, which picks up from the flags in the
// Stream. Sessions that join a restore share its Held and claim objects from it. One mutex guards
// this state, and select, header, newTimeStamp, startStream and run expect it held.
constexpr uint32_t kData = 0x07;
constexpr uint32_t kExtData = 0x100;
constexpr uint32_t kConfirmVerb = 0x09;
constexpr uint32_t kEndObjDataVerb = 0x51;
constexpr uint8_t kRestartHeld = 1;
constexpr uint8_t kRestartEnd = 2;
constexpr uint8_t kConfirmSkip = 3;

// Where a no-query restore request keeps its fields.
struct Layout {
    uint32_t varArea, node, fsID, objType, owner, pit, confirms, mountWait, qualStart, topDir,
        restart, maxTxn, minSize, options, processLAN, timeStamp;
};
const Layout kPlain = {58, 4, 8, 12, 13, 17, 25, 27, 30, 32, 33, 34, 38, 42, 46, 47};
// From node to timeStamp each field lies nine bytes later than in kPlain, for example fsID at 17
// instead of 8, while the variable area moves from 58 to 91.
const Layout kEnh = {91, 13, 17, 21, 22, 26, 34, 36, 39, 41, 42, 43, 47, 51, 55, 56};

std::string textOf(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

uint32_t word(const Bytes &b, size_t at) {
    // A field beyond the end of a short verb reads as 0, so parse needs no length checks for its
    // fixed fields.
    return at + 4 <= b.size() ? get32(b.data() + at) : 0;
}

uint8_t byteAt(const Bytes &b, size_t at) {
    return at < b.size() ? b[at] : 0;
}

Bytes slice(const Bytes &b, size_t at, size_t n) {
    // The result has n bytes in either case, zeros when the verb is too short.
    if (at + n > b.size())
        return Bytes(n, 0);
    return Bytes(b.begin() + long(at), b.begin() + long(at + n));
}

// The names on the wire: the delimiter that begins ll travels at the end of hl.
std::pair<std::string, std::string> wireNames(const std::string &hl, const std::string &ll) {
    // For example hl "/a" and ll "/b" become "/a/" and "b"; an ll without a leading slash leaves
    // both unchanged.
    if (!ll.empty() && ll[0] == '/')
        return {hl + "/", ll.substr(1)};
    return {hl, ll};
}

Bytes dataVerb(const uint8_t *p, size_t n) {
    return frameVerb(n <= kNqrDataPiece ? kData : kExtData, Bytes(p, p + n));
}

Bytes endObjData(uint64_t objId, uint8_t reason) {
    return VerbBuilder(kEndObjDataVerb, 13)
        .u32(4, uint32_t(objId >> 32))
        .u32(8, uint32_t(objId))
        .u8(12, reason)
        .bytes();
}

Bytes endNqr(bool objectSet, uint8_t reason) {
    // The two end verbs keep the reason at different places, 12 for an object set and 4 otherwise.
    if (objectSet)
        return VerbBuilder(kEndObjectNoQueryRestore, 13).u8(12, reason).bytes();
    return VerbBuilder(kEndNoQueryRestore, 5).u8(4, reason).bytes();
}

} // namespace

void PeerNqr::setFileSpaceName(uint32_t fsID, const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    fsNames_[fsID] = name;
}

void PeerNqr::setClassName(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    className_ = name;
}

void PeerNqr::setEnhancedHeaders(bool enhanced) {
    std::lock_guard<std::mutex> lock(mutex_);
    enhanced_ = enhanced;
}

void PeerNqr::setLimitsInKilobytes(bool kilobytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    kilobytes_ = kilobytes;
}

void PeerNqr::setObjectsPerTxn(size_t objects) {
    std::lock_guard<std::mutex> lock(mutex_);
    perTxn_ = objects;
}

void PeerNqr::setDataPiece(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lower bound matters to run, whose data loop advances by piece_ and would never end with
    // 0. The upper bound keeps a piece 20 bytes below kReceiveBuffer.
    piece_ = std::max<size_t>(1, std::min<size_t>(bytes, kReceiveBuffer - 8 - 12));
}

void PeerNqr::addMediaMount(const std::string &name, const std::string &devClass,
                            const std::string &volume) {
    std::lock_guard<std::mutex> lock(mutex_);
    mounts_[name] = {devClass, volume};
}

void PeerNqr::addSessionOffer(const std::string &name, uint16_t lanFree, uint16_t lan) {
    std::lock_guard<std::mutex> lock(mutex_);
    offers_[name] = {lanFree, lan};
}

void PeerNqr::setJoinWait(size_t sessions, std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    joinWait_ = sessions;
    joinTimeout_ = timeout;
}

void PeerNqr::addCut(const NqrCut &cut) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cuts are used up in the order added, one for each stream that starts.
    cuts_.push_back(cut);
}

NqrRequest PeerNqr::parse(int session, const ReceivedVerb &verb) const {
    const Bytes &v = verb.bytes;
    NqrRequest r;
    r.session = session;
    r.code = verb.code;
    // An object-set item names its file space by name and has a layout of its own, so it returns
    // before the tables below are used. Fields it does not set, such as fsID and timeStamp, keep
    // their defaults.
    if (verb.code == kObjectNoQueryRestore) {
        const uint32_t va = 105;
        r.node = textOf(varField(v, 26, va));
        r.owner = textOf(varField(v, 30, va));
        r.objType = byteAt(v, 34);
        r.fsName = textOf(varField(v, 35, va));
        r.hl = textOf(varField(v, 39, va));
        r.ll = textOf(varField(v, 43, va));
        r.includeTopDir = byteAt(v, 54);
        r.confirms = byteAt(v, 55);
        r.minFileSize = word(v, 56);
        r.byteLimit = word(v, 60);
        r.lastRequested = byteAt(v, 64);
        return r;
    }
    const Layout &l = verb.code == kNoQueryRestoreEnh ? kEnh : kPlain;
    r.node = textOf(varField(v, l.node, l.varArea));
    r.fsID = word(v, l.fsID);
    r.objType = byteAt(v, l.objType);
    r.owner = textOf(varField(v, l.owner, l.varArea));
    r.pitDate = slice(v, l.pit, 7);
    r.confirms = byteAt(v, l.confirms);
    r.mountWait = byteAt(v, l.mountWait);
    r.includeTopDir = byteAt(v, l.topDir);
    r.restart = byteAt(v, l.restart);
    r.byteLimit = word(v, l.maxTxn);
    r.minFileSize = word(v, l.minSize);
    r.options = varField(v, l.options, l.varArea);
    r.processLAN = byteAt(v, l.processLAN);
    r.timeStamp = slice(v, l.timeStamp, 7);
    // The qualifier: {u16 length, hl, u16 length, ll} in the variable area.
    size_t at = l.varArea + get16(v, l.qualStart);
    size_t n = get16(v, at);
    // With the qualifier at 58 and hl "/a/", the length is at 58, the text at 60 to 62 and the
    // length of ll at 63. A length that runs past the verb leaves its name empty, and a bad hl
    // also keeps ll from being read.
    if (at + 2 + n <= v.size()) {
        r.hl.assign(v.begin() + long(at + 2), v.begin() + long(at + 2 + n));
        at += 2 + n;
        n = get16(v, at);
        if (at + 2 + n <= v.size())
            r.ll.assign(v.begin() + long(at + 2), v.begin() + long(at + 2 + n));
    }
    return r;
}

// The backup copies under the request's names, in name order (a directory
// before what it holds).
std::vector<PeerObject> PeerNqr::select(const NqrRequest &r) const {
    std::vector<PeerObject> out;
    for (const PeerObject &o : store_->all()) {
        if (o.kind != 'B')
            continue;
        if (r.code == kObjectNoQueryRestore) {
            auto fs = fsNames_.find(o.fsID);
            // Objects in a file space that setFileSpaceName never named cannot be selected by an
            // object set.
            if (fs == fsNames_.end() || fs->second != r.fsName)
                continue;
        } else if (o.fsID != r.fsID) {
            continue;
        }
        // Stored names are brought to wire form first, because the request's hl and ll arrive in
        // that form.
        const auto [hl, ll] = wireNames(o.hl, o.ll);
        if (peerNameMatches(r.hl, hl) && peerNameMatches(r.ll, ll))
            out.push_back(o);
    }
    // The order also gives the claim and resume indexes their meaning. Copies with the same full
    // name compare equal and may come in either order.
    std::sort(out.begin(), out.end(), [](const PeerObject &a, const PeerObject &b) {
        return fullName(a) < fullName(b);
    });
    return out;
}

Bytes PeerNqr::header(const PeerObject &o) const {
    const auto [hl, ll] = wireNames(o.hl, o.ll);
    auto fs = fsNames_.find(o.fsID);
    const std::string fsName = fs != fsNames_.end() ? fs->second : "";
    // The size is taken from the stored data, the same bytes run sends afterwards.
    const uint64_t size = store_->data(o.id).size();
    VerbBuilder b(enhanced_ ? kBackInsNormEnhanced : kBackInsNorm, enhanced_ ? 104 : 66);
    b.var(5, std::string("PEERNODE"))
        .var(9, std::string("Linux"))
        .var(13, std::string("STANDARD"))
        .var(17, fsName)
        .u8(21, o.objType)
        .var(22, hl)
        .var(26, ll)
        .var(30, std::string("STANDARD"))
        .var(34, className_)
        .var(38, o.owner)
        .var(42, o.objInfo)
        .u64(46, size);
    if (enhanced_)
        b.u8(72, 1);
    return b.bytes();
}

Bytes PeerNqr::newTimeStamp() {
    // A counter rather than a clock makes the stamps, so restores started close together still
    // differ. With stamps_ at 3675 the last three bytes are 11, 1 and 15; the values repeat after
    // 36000 stamps.
    ++stamps_;
    return {0x07, 0xEA, 12, 17, uint8_t(10 + stamps_ / 3600 % 10), uint8_t(stamps_ / 60 % 60),
            uint8_t(stamps_ % 60)};
}

// Starts the stream of a held restore on the session (mutex_ held).
std::vector<Bytes> PeerNqr::startStream(int session, const NqrRequest &r,
                                        std::shared_ptr<Held> held, long from,
                                        std::unique_lock<std::mutex> &lock) {
    Stream s;
    s.held = std::move(held);
    // A new or restarted restore sets the shared claim index. A joining session passes -1 and
    // takes whatever the others have not claimed yet.
    if (from >= 0)
        s.held->claim = size_t(from);
    s.confirms = r.confirms;
    s.mountWait = r.mountWait;
    // The cast comes before the multiplication: a limit of 4194304 kilobytes would wrap to 0 in 32
    // bits, and 0 means no limit.
    s.byteLimit = kilobytes_ ? uint64_t(r.byteLimit) * 1024 : r.byteLimit;
    // The cut leaves the queue here, so a restart runs to its end unless another cut is queued.
    if (!cuts_.empty()) {
        s.haveCut = true;
        s.cut = cuts_.front();
        cuts_.pop_front();
    }
    Stream &st = streams_[session] = s;
    return run(session, st, lock);
}

std::vector<Bytes> PeerNqr::request(int session, const ReceivedVerb &verb) {
    NqrRequest r = parse(session, verb);
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before anything is decided, so that waitForRequests also counts requests that are
    // refused or only end a restore.
    requests_.push_back(r);
    changed_.notify_all();
    // A session has at most one stream; a new request drops the one it had.
    streams_.erase(session);
    if (r.restart == kRestartEnd) {
        // Streams on other sessions keep their list through their shared_ptr; only later restarts
        // and joins stop finding it.
        held_.erase(r.node);
        return {endNqr(false, 0)};
    }
    if (r.restart == kRestartHeld) {
        auto h = held_.find(r.node);
        if (h == held_.end())
            return {endNqr(false, kNqrCannotRestart)};
        std::shared_ptr<Held> held = h->second;
        // Starts at the last object whose header went out, not after it, so that object is sent
        // again from its header.
        return startStream(session, r, held, long(held->resume), lock);
    }
    auto h = held_.find(r.node);
    // The stamp must be the one sent in the RestoreObjectInfo offer. The joiner is counted before
    // its stream starts, which wakes a session waiting in run.
    if (h != held_.end() && !h->second->objectSet && r.timeStamp == h->second->timeStamp) {
        h->second->joined++;
        changed_.notify_all();
        return startStream(session, r, h->second, -1, lock);
    }
    auto held = std::make_shared<Held>();
    held->objects = select(r);
    held->timeStamp = newTimeStamp();
    // Replaces a restore already held for the node, which can then no longer be restarted or
    // joined.
    held_[r.node] = held;
    return startStream(session, r, held, 0, lock);
}

std::vector<Bytes> PeerNqr::objectSetRequest(int session, const ReceivedVerb &verb) {
    NqrRequest r = parse(session, verb);
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(r);
    changed_.notify_all();
    setItems_[session].push_back(r);
    // Items pile up per session without an answer until one is marked as the last.
    if (r.lastRequested != 1)
        return {};
    // This list is not entered in held_, so an object set cannot be restarted or joined; only its
    // stream keeps it alive.
    auto held = std::make_shared<Held>();
    held->objectSet = true;
    held->timeStamp = newTimeStamp();
    for (const NqrRequest &item : setItems_[session]) {
        std::vector<PeerObject> more = select(item);
        // The items keep their order of arrival, and an object matched by two items is sent twice.
        held->objects.insert(held->objects.end(), more.begin(), more.end());
    }
    setItems_.erase(session);
    return startStream(session, r, held, 0, lock);
}

// Sends on from where the stream stands until the client must answer, the
// stream ends or the attempt is cut (mutex_ held).  A cut ends the replies
// with an empty verb, on which the session closes the connection.
std::vector<Bytes> PeerNqr::run(int session, Stream &s, std::unique_lock<std::mutex> &lock) {
    std::vector<Bytes> out;
    Held &h = *s.held;
    s.wait = Wait::None;
    for (;;) {
        if (!s.haveObject) {
            // Once every offer of the restore went out (and reached the
            // client: nothing is pending in out), the objects wait for the
            // sessions that take them up (or the time-out).
            if (out.empty() && joinWait_ > 0 && !offers_.empty() && !h.joinWaited &&
                h.offered.size() >= offers_.size() && h.joined < joinWait_) {
                // Set before waiting so that one restore waits once at most. The wait releases
                // mutex_, which lets the joining sessions' requests in.
                h.joinWaited = true;
                changed_.wait_for(lock, joinTimeout_, [&] { return h.joined >= joinWait_; });
            }
            // Sessions sharing the list never claim the same index in one pass over it. Past the
            // end, next equals the list's size, which the check below takes as finished.
            s.next = h.claim < h.objects.size() ? h.claim++ : h.objects.size();
            s.haveObject = true;
        }
        if (s.next >= h.objects.size()) {
            // An open transaction is closed first and its answer awaited. txnAnswer then calls run
            // again, which finds next still past the end and sends the end verb.
            if (s.inTxn) {
                s.inTxn = false;
                out.push_back(endTxnVerb(1, 0));
                s.wait = Wait::Txn;
                return out;
            }
            h.resume = h.objects.size();
            out.push_back(endNqr(h.objectSet, 0));
            // This destroys s and may free the Held of an object set, so neither is touched
            // afterwards.
            streams_.erase(session);
            return out;
        }
        const PeerObject &o = h.objects[s.next];
        const std::string name = fullName(o);
        if (!s.headerSent) {
            // A negative dataVerbs cuts before a header. With objects 2 and dataVerbs -1, two
            // objects go out whole and the cut falls before the third.
            if (s.haveCut && s.cut.dataVerbs < 0 && s.attemptObjects == s.cut.objects) {
                out.push_back({});
                streams_.erase(session);
                return out;
            }
            // Opened only when an object is ready to go, so a restore that matches nothing sends
            // no transaction.
            if (!s.inTxn) {
                out.push_back(frameVerb(kBeginTxnVerb, {}));
                s.inTxn = true;
                s.txnBytes = 0;
                s.txnObjects = 0;
            }
            auto m = mounts_.find(name);
            // mountSent keeps the mount from being sent again when run resumes after the client's
            // answer, with the header still unsent.
            if (m != mounts_.end() && !s.mountSent) {
                s.mountSent = true;
                const auto [hl, ll] = wireNames(o.hl, o.ll);
                out.push_back(VerbBuilder(kMediaMount, 20)
                                  .var(4, m->second.first)
                                  .var(8, m->second.second)
                                  .var(12, hl)
                                  .var(16, ll)
                                  .bytes());
                if (s.mountWait == 1) {
                    s.wait = Wait::Mount;
                    return out;
                }
            }
            auto offer = offers_.find(name);
            // The offered marks live in the Held, so a restart or a joined session does not repeat
            // an offer. Their number is what the join wait above compares with offers_.
            if (offer != offers_.end() && !h.offered[name]) {
                h.offered[name] = true;
                out.push_back(VerbBuilder(kRestoreObjectInfo, 24)
                                  .u8(12, 1)
                                  .u16(13, offer->second.first)
                                  .u16(15, offer->second.second)
                                  .raw(17, h.timeStamp)
                                  .bytes());
            }
            out.push_back(header(o));
            ++headers_[name];
            // Noted when the header goes out, so a cut during the data makes a restart repeat this
            // object.
            h.resume = s.next;
            // After the confirm answer run comes back with this flag set and goes straight on to
            // the data.
            s.headerSent = true;
            s.skipData = false;
            if (s.confirms == 1) {
                out.push_back(frameVerb(kConfirmVerb, {}));
                s.wait = Wait::Confirm;
                return out;
            }
        }
        const Bytes data = s.skipData ? Bytes() : store_->data(o.id);
        // From here on a cut counts data verbs within the object numbered cut.objects, counted
        // from 0 in this attempt.
        const bool cutHere = s.haveCut && s.cut.dataVerbs >= 0 && s.attemptObjects == s.cut.objects;
        int verbs = 0;
        for (size_t at = 0; at < data.size(); at += piece_) {
            Bytes verb = dataVerb(data.data() + at, std::min(piece_, data.size() - at));
            // With pieces of 100 bytes, 250 bytes of data and dataVerbs 1, the first 100 bytes go
            // out, then half of the second verb if halfVerb is set, then the empty verb.
            if (cutHere && verbs == s.cut.dataVerbs) {
                if (s.cut.halfVerb)
                    out.push_back(Bytes(verb.begin(), verb.begin() + long(verb.size() / 2)));
                out.push_back({});
                streams_.erase(session);
                return out;
            }
            out.push_back(std::move(verb));
            ++verbs;
        }
        // Reached when the object has no more pieces than dataVerbs: all its data went out, but
        // the cut still comes before its EndObjData.
        if (cutHere) {
            out.push_back({});
            streams_.erase(session);
            return out;
        }
        // Only data sent to its end is counted, so a cut or skipped object shows in headersSent
        // but not in dataSent.
        if (!s.skipData) {
            ++data_[name];
            ++bySession_[session];
        }
        // Reason 5 marks an object stored without any data; one whose data was skipped ends with
        // 0.
        out.push_back(endObjData(o.objId, data.empty() && !s.skipData ? 5 : 0));
        s.txnBytes += data.size();
        ++s.txnObjects;
        ++s.attemptObjects;
        // Without this reset the next pass would send the same object again instead of claiming
        // another.
        s.haveObject = false;
        s.headerSent = s.mountSent = s.skipData = false;
        // Checked after a whole object, so a transaction may pass the limit: with 1000 bytes and
        // objects of 600 it closes after the second, at 1200. A limit of 0 is off.
        if ((s.byteLimit != 0 && s.txnBytes >= s.byteLimit) ||
            (perTxn_ != 0 && s.txnObjects >= perTxn_)) {
            s.inTxn = false;
            out.push_back(endTxnVerb(1, 0));
            s.wait = Wait::Txn;
            return out;
        }
    }
}

std::vector<Bytes> PeerNqr::confirmAnswer(int session, const ReceivedVerb &verb) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = streams_.find(session);
    // An answer the stream is not waiting for gets no reply and is not recorded.
    if (it == streams_.end() || it->second.wait != Wait::Confirm)
        return {};
    Stream &s = it->second;
    const uint8_t resp = byteAt(verb.bytes, 4);
    confirmAnswers_.emplace_back(fullName(s.held->objects[s.next]), resp);
    // Answers 2 and 3 both leave out the data; the object still gets its EndObjData and counts
    // towards the transaction.
    s.skipData = resp == kConfirmSkip || resp == 2;
    return run(session, s, lock);
}

std::vector<Bytes> PeerNqr::txnAnswer(int session, const ReceivedVerb &verb) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The vote is recorded even when no stream waits for it, and its value does not change how the
    // stream goes on.
    txnVotes_.push_back(byteAt(verb.bytes, 4));
    auto it = streams_.find(session);
    if (it == streams_.end() || it->second.wait != Wait::Txn)
        return {};
    return run(session, it->second, lock);
}

std::vector<Bytes> PeerNqr::mountAnswer(int session, const ReceivedVerb &verb) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = streams_.find(session);
    if (it == streams_.end() || it->second.wait != Wait::Mount)
        return {};
    Stream &s = it->second;
    const uint8_t resp = byteAt(verb.bytes, 4);
    mountAnswers_.emplace_back(fullName(s.held->objects[s.next]), resp);
    // Only the stream is dropped. The restore stays in held_ unless it is an object set, so the
    // node can still restart it from its resume index.
    if (resp == 2) {
        // The client stopped the restore.
        std::vector<Bytes> out;
        if (s.inTxn)
            out.push_back(endTxnVerb(2, 3));
        out.push_back(endNqr(s.held->objectSet, 3));
        streams_.erase(it);
        return out;
    }
    return run(session, s, lock);
}

std::vector<NqrRequest> PeerNqr::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool PeerNqr::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting releases mutex_, so requests can still arrive; false means the time ran out first.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

int PeerNqr::headersSent(const std::string &name) const {
    // The count runs over all sessions and attempts, so an object repeated after a cut shows 2.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = headers_.find(name);
    return it == headers_.end() ? 0 : it->second;
}

int PeerNqr::objectsSentOn(int session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = bySession_.find(session);
    return it == bySession_.end() ? 0 : it->second;
}

int PeerNqr::dataSent(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = data_.find(name);
    return it == data_.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, uint8_t>> PeerNqr::confirmAnswers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return confirmAnswers_;
}

std::vector<std::pair<std::string, uint8_t>> PeerNqr::mountAnswers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mountAnswers_;
}

std::vector<uint8_t> PeerNqr::txnVotes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return txnVotes_;
}

bool PeerNqr::holds(const std::string &node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.count(node) != 0;
}

Bytes PeerNqr::timeStampOf(const std::string &node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(node);
    return it == held_.end() ? Bytes() : it->second->timeStamp;
}

std::shared_ptr<PeerNqr> installNqrHandlers(StoragePeer &peer,
                                            std::shared_ptr<PeerObjectStore> store) {
    auto n = std::make_shared<PeerNqr>(std::move(store));
    // One handler serves both request verbs, since parse picks the layout by verb code. Each
    // handler captures n by value and so shares its ownership with the caller.
    auto request = [n](int session, const ReceivedVerb &verb) {
        return n->request(session, verb);
    };
    peer.setHandler(kNoQueryRestore, request);
    peer.setHandler(kNoQueryRestoreEnh, request);
    peer.setHandler(kObjectNoQueryRestore, [n](int session, const ReceivedVerb &verb) {
        return n->objectSetRequest(session, verb);
    });
    peer.setHandler(kConfirmRespNum, [n](int session, const ReceivedVerb &verb) {
        return n->confirmAnswer(session, verb);
    });
    peer.setHandler(kEndTxnResp, [n](int session, const ReceivedVerb &verb) {
        return n->txnAnswer(session, verb);
    });
    peer.setHandler(kMediaMountResp, [n](int session, const ReceivedVerb &verb) {
        return n->mountAnswer(session, verb);
    });
    return n;
}

} // namespace vudpeer
