// The test peer's side of backup groups.
#include "testing/peer/peer_groups.h"

#include <algorithm>
#include <strings.h>

#include "testing/peer/peer_bytes.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

namespace {

using bytes::get16;
using bytes::get32;
using bytes::varField;

// Keeps an in-memory inventory of objects and group membership for a test, and plays the server
// for the group verbs. Change verbs get no answer: stage parses each one and queues it for its
// session. When an EndTxn verb arrives, the transaction state decides the outcome first, and
// commit then applies the session's queue in order or drops it. Queries read the inventory itself,
// so staged changes stay invisible until they are committed. The public store methods lock mutex_
// themselves, while activeByName and responseFor leave that to their callers.
constexpr uint32_t kGrpBackIns = 0xC6, kGrpRenameEnh = 0x97, kGrpRebind = 0x90, kGrpUpd = 0x91,
                   kGrpObjectDel = 0x9A, kGrpBackQry = 0x47, kGrpQryGroups = 0x4E,
                   kGrpHandler = 0x3E00, kGrpRespEnh3 = 0x4D, kGrpEndTxn = 0x13,
                   kGrpEndTxnEnh = 0x3C;
constexpr uint16_t kBegin = 1, kAssignTo = 5, kRemove = 6;
constexpr uint8_t kAnyType = 255, kTempLeaderType = 251;

std::string text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// The high word comes first. A field that runs past the end of the verb reads as 0 instead of
// failing.
uint64_t get64(const Bytes &v, size_t at) {
    if (at + 8 > v.size())
        return 0;
    return uint64_t(get32(v.data() + at)) << 32 | get32(v.data() + at + 4);
}

uint32_t u32at(const Bytes &v, size_t at) {
    return at + 4 <= v.size() ? get32(v.data() + at) : 0;
}

// Names travel with the delimiter at the end of hl instead of the front of
// ll; the store keeps them the client's way.
std::string clientHl(std::string hl) {
    // Only one trailing slash goes: "/home/" becomes "/home", and "/" becomes empty.
    if (!hl.empty() && hl.back() == '/')
        hl.pop_back();
    return hl;
}
// Takes hl as it arrived, because its trailing slash is what shows that the delimiter has to move:
// "/home/" with "a" gives "/a". An ll that already starts with a slash stays as it is.
std::string clientLl(const std::string &wireHl, std::string ll) {
    if (!wireHl.empty() && wireHl.back() == '/' && (ll.empty() || ll[0] != '/'))
        ll.insert(0, 1, '/');
    return ll;
}
std::string wireHl(const std::string &hl) {
    return hl + "/";
}
std::string wireLl(const std::string &ll) {
    return !ll.empty() && ll[0] == '/' ? ll.substr(1) : ll;
}

bool sameName(const std::string &a, const std::string &b) {
    // The sizes are compared first because strncasecmp looks at a.size() characters only and would
    // accept "ab" against "abc".
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

} // namespace

uint64_t PeerGroupStore::add(PeerGroupObject object) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (object.objId == 0)
        object.objId = nextId_++;
    // Keeps the counter above ids chosen by the test: adding id 50 while the counter is 7 moves it
    // to 51, and adding id 3 leaves it at 7.
    nextId_ = std::max(nextId_, object.objId + 1);
    objects_[object.objId] = object;
    return object.objId;
}

void PeerGroupStore::addMember(uint64_t leader, uint64_t member) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Neither id is checked against the inventory, so membership can be set up before the objects
    // are added. Duplicates are kept.
    members_[leader].push_back(member);
}

void PeerGroupStore::setNextId(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The value is taken as given, even if it is lower than before. It must not lead onto ids in
    // use, since a committed insert overwrites whatever is stored under its id.
    nextId_ = id;
}

std::optional<PeerGroupObject> PeerGroupStore::find(uint64_t objId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(objId);
    if (it == objects_.end())
        return std::nullopt;
    // Hands out a copy, so the caller can use it after the lock is released and sees no later
    // changes.
    return it->second;
}

std::vector<PeerGroupObject> PeerGroupStore::objects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PeerGroupObject> out;
    for (const auto &o : objects_)
        out.push_back(o.second);
    return out;
}

std::vector<uint64_t> PeerGroupStore::membersOf(uint64_t leader) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = members_.find(leader);
    return it != members_.end() ? it->second : std::vector<uint64_t>{};
}

std::vector<uint64_t> PeerGroupStore::deleted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deleted_;
}

// Turns one change verb into a Pending entry without touching the inventory. Parsing needs no
// lock, as it works on the verb and a local entry only.
void PeerGroupStore::stage(int session, const ReceivedVerb &verb) {
    const Bytes &v = verb.bytes;
    Pending p;
    p.code = verb.code;
    switch (verb.code) {
    case kGrpBackIns:
        p.object.fsID = u32at(v, 4);
        p.object.objType = v.size() > 8 ? v[8] : 0;
        p.object.hl = text(varField(v, 9, 79));
        p.object.ll = text(varField(v, 13, 79));
        p.object.copyGroup = u32at(v, 17);
        p.object.mgmtClass = u32at(v, 21);
        p.object.owner = text(varField(v, 25, 79));
        p.object.objInfo = varField(v, 29, 79);
        break;
    case kGrpRenameEnh:
        // The fixed fields of this verb sit one byte later than in the insert, rebind and update
        // verbs.
        p.object.fsID = u32at(v, 5);
        p.object.objType = v.size() > 9 ? v[9] : 0;
        p.object.hl = text(varField(v, 10, 43));
        p.object.ll = text(varField(v, 14, 43));
        p.newHl = text(varField(v, 18, 43));
        p.newLl = text(varField(v, 22, 43));
        break;
    case kGrpRebind:
        p.object.fsID = u32at(v, 4);
        p.object.objType = v.size() > 8 ? v[8] : 0;
        p.object.hl = text(varField(v, 9, 25));
        p.object.ll = text(varField(v, 13, 25));
        p.object.mgmtClass = u32at(v, 21);
        break;
    case kGrpUpd:
        p.object.fsID = u32at(v, 4);
        p.object.objType = v.size() > 8 ? v[8] : 0;
        p.object.hl = text(varField(v, 9, 31));
        p.object.ll = text(varField(v, 13, 31));
        p.object.objInfo = varField(v, 27, 31);
        break;
    case kGrpObjectDel:
        // A delete names its object by id alone, so the name fields stay empty.
        p.object.objId = get64(v, 6);
        break;
    case kGrpHandler: {
        p.action = get16(v, 12);
        p.leader = get64(v, 16);
        Bytes list = varField(v, 28, 47);
        // Ids are 8 bytes each, and an incomplete one at the end is ignored: 20 bytes give two
        // ids.
        for (size_t at = 0; at + 8 <= list.size(); at += 8)
            p.members.push_back(get64(list, at));
        break;
    }
    default:
        return;
    }
    // ll has to be converted before hl, because clientLl looks for the trailing slash that
    // clientHl removes. "/home/" and "a" end up as "/home" and "/a".
    p.object.ll = clientLl(p.object.hl, p.object.ll);
    p.object.hl = clientHl(p.object.hl);
    p.newLl = clientLl(p.newHl, p.newLl);
    p.newHl = clientHl(p.newHl);
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[session].push_back(std::move(p));
}

// The caller must hold mutex_ and use the result only while holding it, since the pointer leads
// into objects_. Inactive objects are passed over, and type 255 matches any stored type.
PeerGroupObject *PeerGroupStore::activeByName(uint32_t fsID, uint8_t type, const std::string &hl,
                                              const std::string &ll) {
    for (auto &o : objects_)
        if (o.second.active && o.second.fsID == fsID &&
            (type == kAnyType || o.second.objType == type) && sameName(o.second.hl, hl) &&
            sameName(o.second.ll, ll))
            return &o.second;
    return nullptr;
}

uint64_t PeerGroupStore::commit(int session, bool committed) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(session);
    if (it == pending_.end())
        return 0;
    // The queue is taken out before the outcome is looked at, so an aborted transaction leaves
    // nothing behind for the session's next one.
    std::vector<Pending> list = std::move(it->second);
    pending_.erase(it);
    if (!committed)
        return 0;
    // Local to this call, so a begin affects only inserts that follow it in the same transaction.
    bool begun = false;
    uint64_t newLeader = 0;
    for (Pending &p : list) {
        switch (p.code) {
        case kGrpHandler:
            if (p.action == kBegin) {
                begun = true;
            } else if (p.action == kAssignTo) {
                auto &m = members_[p.leader];
                m.insert(m.end(), p.members.begin(), p.members.end());
            } else if (p.action == kRemove) {
                auto &m = members_[p.leader];
                // Removes every copy of the id, as the list may hold duplicates.
                for (uint64_t id : p.members)
                    m.erase(std::remove(m.begin(), m.end(), id), m.end());
            }
            break;
        case kGrpBackIns: {
            // An active object of the same file space, type and name becomes inactive but keeps
            // its id and stays in the inventory. This lookup has to come before the new object is
            // stored, or it could find that one.
            if (PeerGroupObject *old = activeByName(p.object.fsID, p.object.objType, p.object.hl,
                                                    p.object.ll))
                old->active = false;
            p.object.objId = nextId_++;
            p.object.leader = begun;
            // Only the first insert after a begin supplies the returned id: with the counter at
            // 10, a begin and two inserts store 10 and 11 and return 10.
            if (begun && newLeader == 0)
                newLeader = p.object.objId;
            objects_[p.object.objId] = p.object;
            break;
        }
        case kGrpRenameEnh:
            if (PeerGroupObject *o =
                    activeByName(p.object.fsID, p.object.objType, p.object.hl, p.object.ll)) {
                // An active object already holding the target name gives way. The test against o
                // covers a rename to the same name or to one differing only in case, where the
                // lookup finds the object being renamed.
                if (PeerGroupObject *in = activeByName(p.object.fsID, p.object.objType, p.newHl,
                                                       p.newLl);
                    in != nullptr && in != o)
                    in->active = false;
                o->hl = p.newHl;
                o->ll = p.newLl;
            }
            break;
        case kGrpRebind:
            if (PeerGroupObject *o =
                    activeByName(p.object.fsID, p.object.objType, p.object.hl, p.object.ll))
                o->mgmtClass = p.object.mgmtClass;
            break;
        case kGrpUpd:
            if (PeerGroupObject *o =
                    activeByName(p.object.fsID, p.object.objType, p.object.hl, p.object.ll))
                o->objInfo = p.object.objInfo;
            break;
        case kGrpObjectDel:
            // An unknown id erases nothing and so is not recorded as deleted.
            if (objects_.erase(p.object.objId) > 0) {
                deleted_.push_back(p.object.objId);
                // Drops the object's own member list and its entry in other lists. Its former
                // members remain in the inventory.
                members_.erase(p.object.objId);
                for (auto &m : members_)
                    m.second.erase(std::remove(m.second.begin(), m.second.end(), p.object.objId),
                                   m.second.end());
            }
            break;
        }
    }
    return newLeader;
}

// Builds the answer for one object, with names turned back to their wire form. The dates are
// fixed, so answers do not depend on when the test runs.
Bytes PeerGroupStore::responseFor(const PeerGroupObject &o) const {
    const Bytes date = {0x07, 0xEA, 12, 17, 4, 5, 6};
    const Bytes never = {0x0F, 0xFF, 12, 31, 23, 59, 59};
    return VerbBuilder(kGrpRespEnh3, 131)
        .u32(4, o.fsID)
        .u8(8, o.objType)
        .var(9, wireHl(o.hl))
        .var(13, wireLl(o.ll))
        .u32(17, o.copyGroup)
        .u32(21, o.mgmtClass)
        .var(25, o.owner)
        .u64(29, o.objId)
        .u32(37, 1)
        .u32(41, uint32_t(o.objId))
        .u8(58, o.active ? 1 : 2)
        .raw(59, date)
        .raw(66, never)
        .var(74, o.objInfo)
        .u8(78, o.leader ? 2 : 0)
        .u8(111, o.leader ? 1 : 0)
        .bytes();
}

std::vector<Bytes> PeerGroupStore::query(const ReceivedVerb &verb) const {
    const Bytes &v = verb.bytes;
    std::vector<Bytes> out;
    std::lock_guard<std::mutex> lock(mutex_);
    if (verb.code == kGrpBackQry) {
        const uint32_t fsID = u32at(v, 8);
        const uint8_t type = v.size() > 12 ? v[12] : 0;
        // The unconverted hl is kept because clientLl needs its trailing slash.
        const std::string rawHl = text(varField(v, 13, 43));
        const std::string hl = clientHl(rawHl), ll = clientLl(rawHl, text(varField(v, 17, 43)));
        const uint8_t state = v.size() > 33 ? v[33] : 0;
        for (const auto &e : objects_) {
            const PeerGroupObject &o = e.second;
            if (o.fsID != fsID || !sameName(o.hl, hl) || !sameName(o.ll, ll))
                continue;
            // Types 255 and 251 both switch the type filter off.
            if (type != kAnyType && type != kTempLeaderType && o.objType != type)
                continue;
            // State 1 limits the answer to active objects; other values let inactive ones through
            // too.
            if (state == 1 && !o.active)
                continue;
            out.push_back(responseFor(o));
        }
    } else {
        // The other query code lists a leader's members by id. An unknown leader yields no
        // objects, and member ids without a stored object are skipped.
        auto it = members_.find(get64(v, 18));
        if (it != members_.end())
            for (uint64_t id : it->second)
                if (auto o = objects_.find(id); o != objects_.end())
                    out.push_back(responseFor(o->second));
    }
    // Closes the answer even when nothing matched.
    out.push_back(endTxnVerb(1, 0));
    return out;
}

void installGroupHandlers(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                          std::shared_ptr<PeerGroupStore> store) {
    auto stage = [store](int session, const ReceivedVerb &verb) {
        store->stage(session, verb);
        return std::vector<Bytes>{};
    };
    for (uint32_t code :
         {kGrpBackIns, kGrpRenameEnh, kGrpRebind, kGrpUpd, kGrpObjectDel, kGrpHandler})
        peer.setHandler(code, stage);
    auto query = [store](int, const ReceivedVerb &verb) { return store->query(verb); };
    peer.setHandler(kGrpBackQry, query);
    peer.setHandler(kGrpQryGroups, query);
    StoragePeer *p = &peer;
    auto end = [txn, store, p](int session, const ReceivedVerb &verb) {
        // Must run before commit, because its answer tells whether the staged changes count.
        std::vector<Bytes> answer = txn->onEnd(*p, session, verb);
        // Byte 4 of the first answer is 1 for a commit. A missing or short answer counts as not
        // committed.
        bool committed = !answer.empty() && answer[0].size() > 4 && answer[0][4] == 1;
        // Called after an abort as well, so that the session's queue is emptied.
        uint64_t leader = store->commit(session, committed);
        // The new leader's id travels in the enhanced answer.
        if (leader != 0 && verb.code == kGrpEndTxnEnh && answer[0].size() >= 22) {
            // Writes the id high byte first into bytes 14 to 21, hence the size check of 22. For
            // leader 0x0102, byte 20 becomes 1 and byte 21 becomes 2. A nonzero leader implies a
            // commit, so answer[0] exists here.
            for (int i = 0; i < 8; ++i)
                answer[0][14 + i] = uint8_t(leader >> (56 - 8 * i));
        }
        return answer;
    };
    peer.setHandler(kGrpEndTxn, end);
    peer.setHandler(kGrpEndTxnEnh, end);
}

} // namespace vudpeer
