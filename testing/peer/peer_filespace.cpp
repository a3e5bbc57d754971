// The test peer's file-space inventory and its verbs.
#include "testing/peer/peer_filespace.h"

#include <algorithm>

#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using bytes::get16;
using bytes::get32;
using bytes::upper7;
using bytes::varField;

namespace {

// Keeps an inventory of file spaces and backup sets by node and answers the client's queries and
// updates from it. Updates are staged per session and change the inventory at EndTxn: the
// installed handler asks objection first, then lets the transaction state decide, then has commit
// apply or drop them. Queries read the inventory, or a table of contents that onLoadToc has filed
// under a token. A backup set query can pass through a confirm and a volume exchange before its
// file spaces are sent. One mutex guards the store; apply and objectSetAnswers rely on their
// callers holding it.
constexpr uint32_t kFsAddVar = 35, kFsUpdVar = 39, kFsQryVar = 12, kFsQryEnhVar = 41;
constexpr uint32_t kFsRespVar = 53, kFsRespEnhVar = 76;
constexpr uint32_t kObjSetQryVar = 90, kObjSetInsNormVar = 122, kFsObjSetQryVar = 49;
constexpr uint32_t kLoadTocData = 55;
// Bits that combine in an FSUpd verb: 0x21 sets the name and the occupancy.
constexpr uint16_t kActName = 1, kActType = 2, kActInfo = 4, kActOccupancy = 0x20,
                   kActCapacity = 0x40, kActDelimiter = 0x80, kActRenameState = 0x200,
                   kActBackStart = 8, kActBackComplete = 16, kActIncrImage = 256;

// Wire names back to text: the wildcard bytes as '*' and '?'.
std::string nameOf(const Bytes &b) {
    std::string s(b.begin(), b.end());
    for (char &c : s) {
        if (uint8_t(c) == 0x18)
            c = '*';
        else if (uint8_t(c) == 0x19)
            c = '?';
    }
    return s;
}

// Matches the pattern from p against the name from n, both to their ends. A star tries each rest
// of the name, the empty one included: for /h* and /home it tries ome, me, e and then nothing,
// which succeeds since both strings are used up.
bool matches(const std::string &pattern, size_t p, const std::string &name, size_t n) {
    if (p == pattern.size())
        return n == name.size();
    if (pattern[p] == '*')
        for (size_t k = n; k <= name.size(); k++)
            if (matches(pattern, p + 1, name, k))
                return true;
    if (n < name.size() && (pattern[p] == '?' || pattern[p] == name[n]))
        return matches(pattern, p + 1, name, n + 1);
    return false;
}

// An empty pattern matches any name; the recursive form would let it match just an empty one.
bool matches(const std::string &pattern, const std::string &name) {
    return pattern.empty() || matches(pattern, 0, name, 0);
}

// The get32 used here does no bounds check, so this and u32At test the size first. A field that
// leaves the verb reads as 0.
uint64_t get64(const Bytes &b, size_t at) {
    return at + 8 <= b.size() ? uint64_t(get32(&b[at])) << 32 | get32(&b[at + 4]) : 0;
}

uint32_t u32At(const Bytes &b, size_t at) {
    return at + 4 <= b.size() ? get32(&b[at]) : 0;
}

uint8_t u8At(const Bytes &b, size_t at) {
    return at < b.size() ? b[at] : 0;
}

} // namespace

Bytes fsNameBytes(const std::string &name) {
    Bytes b(name.begin(), name.end());
    for (uint8_t &c : b) {
        if (c == '*')
            c = 0x18;
        else if (c == '?')
            c = 0x19;
    }
    return b;
}

uint32_t PeerFileSpaceStore::add(const std::string &node, PeerFileSpace fs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Id 0 asks for the next free one. A given id moves nextId_ past itself, so that later ones do
    // not collide: with nextId_ at 3, id 7 makes it 8 and id 2 leaves it at 3.
    if (fs.id == 0)
        fs.id = nextId_++;
    else
        nextId_ = std::max(nextId_, fs.id + 1);
    uint32_t id = fs.id;
    nodes_[upper7(node)].push_back(std::move(fs));
    return id;
}

std::vector<PeerFileSpace> PeerFileSpaceStore::all(const std::string &node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(upper7(node));
    return it != nodes_.end() ? it->second : std::vector<PeerFileSpace>{};
}

// Walks the copy that all returns. It takes no lock of its own, since all locks mutex_, which one
// thread must not lock twice; findId works alike.
std::optional<PeerFileSpace> PeerFileSpaceStore::find(const std::string &node,
                                                      const std::string &name) const {
    for (const PeerFileSpace &fs : all(node))
        if (fs.name == name)
            return fs;
    return std::nullopt;
}

std::optional<PeerFileSpace> PeerFileSpaceStore::findId(const std::string &node,
                                                        uint32_t id) const {
    for (const PeerFileSpace &fs : all(node))
        if (fs.id == id)
            return fs;
    return std::nullopt;
}

std::vector<PeerFsChange> PeerFileSpaceStore::changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

void PeerFileSpaceStore::addBackupSet(const std::string &node, PeerBackupSet set) {
    std::lock_guard<std::mutex> lock(mutex_);
    sets_[upper7(node)].push_back(std::move(set));
}

void PeerFileSpaceStore::setLoadToc(unsigned notReady, uint16_t waitSeconds,
                                    uint16_t abortReason) {
    std::lock_guard<std::mutex> lock(mutex_);
    notReady_ = notReadyLeft_ = notReady;
    waitSeconds_ = waitSeconds;
    tocAbort_ = abortReason;
}

unsigned PeerFileSpaceStore::loadTocVerbs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loadTocVerbs_;
}

void PeerFileSpaceStore::setVolumeRequest(uint8_t volumeOrder, bool confirm) {
    std::lock_guard<std::mutex> lock(mutex_);
    volumeOrder_ = volumeOrder;
    confirm_ = confirm;
}

void PeerFileSpaceStore::setPlainResponses(bool plain) {
    std::lock_guard<std::mutex> lock(mutex_);
    plain_ = plain;
}

void PeerFileSpaceStore::setQueryEnd(uint16_t abortReason) {
    std::lock_guard<std::mutex> lock(mutex_);
    queryAbort_ = abortReason;
}

void PeerFileSpaceStore::setServerDate(const Date7 &date) {
    std::lock_guard<std::mutex> lock(mutex_);
    serverDate_ = date;
}

void PeerFileSpaceStore::setSessionNode(const std::string &node) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored upper-cased like the keys of nodes_, because objection and apply use it as it stands.
    sessionNode_ = upper7(node);
}

std::vector<Bytes> PeerFileSpaceStore::onUpdate(int session, const ReceivedVerb &verb) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[session].push_back({verb.code, verb.bytes});
    return {};
}

// Gives the reason to refuse the session's staged updates, or 0. The first verb that fails
// decides: 19 for adding a name the node has, 2 for updating or deleting an id it lacks. The
// checks run against the inventory before the transaction, so updating a file space added in the
// same transaction gets 2.
uint16_t PeerFileSpaceStore::objection(int session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(session);
    if (it == pending_.end())
        return 0;
    // A node without an entry has no file spaces: adds pass, updates and deletes are refused.
    auto known = nodes_.find(sessionNode_);
    auto hasName = [&](const std::string &name) {
        if (known == nodes_.end())
            return false;
        for (const PeerFileSpace &fs : known->second)
            if (fs.name == name)
                return true;
        return false;
    };
    auto hasId = [&](uint32_t id) {
        if (known == nodes_.end())
            return false;
        for (const PeerFileSpace &fs : known->second)
            if (fs.id == id)
                return true;
        return false;
    };
    for (const Pending &p : it->second) {
        if (p.code == kFSAdd && hasName(nameOf(varField(p.verb, 4, kFsAddVar))))
            return 19;
        if ((p.code == kFSUpd || p.code == kFSDel) && !hasId(u32At(p.verb, 4)))
            return 2;
    }
    return 0;
}

void PeerFileSpaceStore::commit(int session, bool committed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out and erased before the verdict is looked at, so an abort leaves nothing for the
    // session's next transaction.
    std::vector<Pending> staged = std::move(pending_[session]);
    pending_.erase(session);
    if (!committed)
        return;
    for (const Pending &p : staged)
        apply(p);
}

// Needs mutex_ held. Carries out one staged verb on the session node's list and records it in
// changes_. The subscript creates the list when the node is new.
void PeerFileSpaceStore::apply(const Pending &p) {
    std::vector<PeerFileSpace> &list = nodes_[sessionNode_];
    const Bytes &v = p.verb;
    PeerFsChange change{p.code, 0, 0, v};
    if (p.code == kFSAdd) {
        PeerFileSpace fs;
        // The id is given out here and not when the verb is staged, so an aborted add uses up
        // none.
        fs.id = nextId_++;
        fs.name = nameOf(varField(v, 4, kFsAddVar));
        Bytes type = varField(v, 8, kFsAddVar);
        fs.type.assign(type.begin(), type.end());
        fs.info = varField(v, 12, kFsAddVar);
        fs.delimiter = u8At(v, 16);
        fs.codePage = get16(v, 17);
        fs.occupancy = get64(v, 19);
        fs.capacity = get64(v, 27);
        change.id = fs.id;
        list.push_back(std::move(fs));
    } else if (p.code == kFSUpd) {
        const uint32_t id = u32At(v, 4);
        const uint16_t actions = get16(v, 8);
        change.id = id;
        change.actions = actions;
        // Fields whose bit is not set keep their values. The three dates come from serverDate_,
        // not from the verb.
        for (PeerFileSpace &fs : list) {
            if (fs.id != id)
                continue;
            if (actions & kActName)
                fs.name = nameOf(varField(v, 10, kFsUpdVar));
            if (actions & kActType) {
                Bytes type = varField(v, 14, kFsUpdVar);
                fs.type.assign(type.begin(), type.end());
            }
            if (actions & kActInfo)
                fs.info = varField(v, 18, kFsUpdVar);
            if (actions & kActDelimiter)
                fs.delimiter = u8At(v, 22);
            if (actions & kActOccupancy)
                fs.occupancy = get64(v, 23);
            if (actions & kActCapacity)
                fs.capacity = get64(v, 31);
            if (actions & kActRenameState)
                fs.renameState = 2; // never prompt again
            if (actions & kActBackStart)
                fs.backStart = serverDate_;
            if (actions & kActBackComplete)
                fs.backComplete = serverDate_;
            if (actions & kActIncrImage)
                fs.incrImage = serverDate_;
        }
    } else if (p.code == kFSDel) {
        const uint32_t id = u32At(v, 4);
        change.id = id;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [id](const PeerFileSpace &fs) { return fs.id == id; }),
                   list.end());
    }
    // Recorded even when no entry matched. If one transaction deletes id 5 and then updates it,
    // objection passes both because 5 is still listed, the update finds nothing, and both appear
    // in changes_.
    changes_.push_back(change);
}

// Both forms share the fields up to offset 52; the enhanced one goes on at 53. The variable area
// follows the last fixed field: 45 + 8 = 53, or 72 + 4 = 76.
Bytes PeerFileSpaceStore::response(const PeerFileSpace &fs, bool enhanced) const {
    VerbBuilder b(enhanced ? kFSQryRespEnhanced : kFSQryResp,
                  enhanced ? kFsRespEnhVar : kFsRespVar);
    b.var(4, Bytes(fs.name.begin(), fs.name.end()))
        .u32(8, fs.id)
        .var(12, fs.type)
        .var(16, fs.info)
        .u8(20, fs.delimiter)
        .u16(21, fs.codePage)
        .raw(23, fs.backStart.data(), 7)
        .raw(30, fs.backComplete.data(), 7)
        .u64(37, fs.occupancy)
        .u64(45, fs.capacity);
    if (enhanced)
        b.raw(53, fs.incrImage.data(), 7)
            .u8(60, fs.renameState)
            .raw(61, fs.deleted.data(), 7)
            .u32(68, fs.maxPathLength)
            .u32(72, fs.objectCount);
    return b.bytes();
}

// Sends a response for each matching file space, then an EndTxn. The form of the responses depends
// on plain_, not on which query verb came. A scripted queryAbort_ replaces the closing answer but
// not the responses before it.
std::vector<Bytes> PeerFileSpaceStore::onQuery(int, const ReceivedVerb &verb) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool enhQuery = verb.code == kFSQryEnhanced;
    const Bytes &v = verb.bytes;
    std::string node, pattern;
    uint32_t token = 0;
    if (enhQuery) {
        Bytes n = varField(v, 13, kFsQryEnhVar);
        node.assign(n.begin(), n.end());
        pattern = nameOf(varField(v, 17, kFsQryEnhVar));
        token = u32At(v, 21);
    } else {
        Bytes n = varField(v, 4, kFsQryVar);
        node.assign(n.begin(), n.end());
        pattern = nameOf(varField(v, 8, kFsQryVar));
    }
    const std::vector<PeerFileSpace> *list = nullptr;
    // A token from onLoadToc selects the file spaces of that backup set, and the node is not
    // looked at. An unknown token or node leaves list null, which ends like a query without a
    // match.
    if (token != 0) {
        auto it = tocs_.find(token);
        if (it != tocs_.end())
            list = &it->second;
    } else {
        auto it = nodes_.find(upper7(node));
        if (it != nodes_.end())
            list = &it->second;
    }
    std::vector<Bytes> out;
    if (list != nullptr)
        for (const PeerFileSpace &fs : *list)
            if (matches(pattern, fs.name))
                out.push_back(response(fs, !plain_));
    // A query that finds nothing ends with the server's reason 2.
    if (queryAbort_ != 0)
        out.push_back(endTxnVerb(2, uint8_t(queryAbort_)));
    else if (out.empty())
        out.push_back(endTxnVerb(2, 2));
    else
        out.push_back(endTxnVerb(1, 0));
    return out;
}

std::vector<Bytes> PeerFileSpaceStore::onObjectSetQuery(int, const ReceivedVerb &verb) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Bytes &v = verb.bytes;
    Bytes n = varField(v, 13, kObjSetQryVar);
    std::string node(n.begin(), n.end());
    std::string pattern = nameOf(varField(v, 21, kObjSetQryVar));
    std::vector<Bytes> out;
    // The lookup upper-cases the node, while the answer carries it as the client sent it.
    auto it = sets_.find(upper7(node));
    if (it != sets_.end())
        for (const PeerBackupSet &s : it->second) {
            if (!matches(pattern, s.name))
                continue;
            out.push_back(VerbBuilder(kObjectSetInsNorm, kObjSetInsNormVar)
                              .u8(12, 1)
                              .var(13, node)
                              .var(21, std::string("STANDARD"))
                              .var(25, s.name)
                              .u8(29, 7)
                              .u8(30, s.tocExists)
                              .u64(58, s.id)
                              .u8(82, s.version)
                              .bytes());
        }
    // A query that finds nothing ends with the server's reason 2.
    out.push_back(out.empty() ? endTxnVerb(2, 2) : endTxnVerb(1, 0));
    return out;
}

// Answers one step of loading a set's table of contents. Action 5 names the set and obtains a new
// token; other actions bring the token back and ask again.
std::vector<Bytes> PeerFileSpaceStore::onLoadToc(int, const ReceivedVerb &verb) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++loadTocVerbs_;
    const Bytes &v = verb.bytes;
    const uint8_t action = u8At(v, 14);
    uint32_t token = u32At(v, 19);
    // The first request (kind 5) names the set by its id.
    if (action == 5) {
        Bytes ids = varField(v, 15, kLoadTocData);
        uint64_t id = get64(ids, 0);
        const PeerBackupSet *found = nullptr;
        for (const auto &entry : sets_)
            for (const PeerBackupSet &s : entry.second)
                if (s.id == id)
                    found = &s;
        if (found == nullptr)
            return {VerbBuilder(kLoadTocResp, 24).u16(12, 1).u16(19, 2).bytes()};
        token = nextToken_++;
        // onQuery reads this copy by its token later, so changes to the set afterwards do not
        // reach it.
        tocs_[token] = found->fileSpaces;
        notReadyLeft_ = notReady_;
    }
    VerbBuilder r(kLoadTocResp, 24);
    r.u16(12, 1).u32(14, token);
    // A scripted abort goes before the countdown. With notReady_ at 2, the first two verbs get 50
    // and the wait time, and the third gets 100.
    if (tocAbort_ != 0)
        r.u8(18, 1).u16(19, tocAbort_);
    else if (notReadyLeft_ > 0) {
        --notReadyLeft_;
        r.u8(18, 1).u8(21, 50).u16(22, waitSeconds_);
    } else
        r.u8(18, 2).u8(21, 100);
    return {r.bytes()};
}

// The file spaces of the backup set, then the end.
std::vector<Bytes> PeerFileSpaceStore::objectSetAnswers(int session) {
    // Needs mutex_ held. The enhanced form is used whatever plain_ says. Erasing both entries ends
    // the exchange, so a late confirm or volume response gets no answer.
    std::vector<Bytes> out;
    for (const PeerFileSpace &fs : objSetPending_[session].fileSpaces)
        out.push_back(response(fs, true));
    out.push_back(endTxnVerb(1, 0));
    objSetPending_.erase(session);
    objSetStage_.erase(session);
    return out;
}

// Finds the set by its exact name among those of all nodes and keeps a copy for the session, as
// the answers may follow in a later call. With both steps scripted the order is confirm, volume
// request, file spaces; a step that is not scripted is passed over.
std::vector<Bytes> PeerFileSpaceStore::onFSObjectSetQuery(int session, const ReceivedVerb &verb) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Bytes &v = verb.bytes;
    Bytes n = varField(v, 4, kFsObjSetQryVar);
    std::string node(n.begin(), n.end());
    Bytes setName = varField(v, 12, kFsObjSetQryVar);
    std::string name(setName.begin(), setName.end());
    PeerBackupSet found;
    bool have = false;
    for (const auto &entry : sets_)
        for (const PeerBackupSet &s : entry.second)
            if (s.name == name) {
                found = s;
                have = true;
            }
    if (!have)
        return {endTxnVerb(2, 2)};
    objSetPending_[session] = found;
    objSetStage_[session] = 0;
    if (confirm_) {
        objSetStage_[session] = 1;
        return {frameVerb(kServerConfirm, {})};
    }
    if (volumeOrder_ != 0) {
        objSetStage_[session] = 2;
        return {VerbBuilder(kGetVolumeInfo, 16).u8(12, 1).u8(13, volumeOrder_).bytes()};
    }
    return objectSetAnswers(session);
}

// Goes on after the client's confirm, whatever that says: the volume request if one is scripted,
// else the file spaces. Without a pending query the verb gets no answer.
std::vector<Bytes> PeerFileSpaceStore::onConfirmResp(int session, const ReceivedVerb &) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (objSetStage_.count(session) == 0)
        return {};
    if (volumeOrder_ != 0) {
        objSetStage_[session] = 2;
        return {VerbBuilder(kGetVolumeInfo, 16).u8(12, 1).u8(13, volumeOrder_).bytes()};
    }
    return objectSetAnswers(session);
}

std::vector<Bytes> PeerFileSpaceStore::onVolumeInfoResp(int session, const ReceivedVerb &) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (objSetStage_.count(session) == 0)
        return {};
    return objectSetAnswers(session);
}

// The handlers hold shared pointers to the store and the transaction state, so both live as long
// as the handlers do. The peer is held by plain pointer and must outlive their use.
void installFileSpaceHandlers(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                              std::shared_ptr<PeerFileSpaceStore> store) {
    auto stage = [store](int session, const ReceivedVerb &verb) {
        return store->onUpdate(session, verb);
    };
    for (uint32_t code : {kFSAdd, kFSUpd, kFSDel})
        peer.setHandler(code, stage);
    StoragePeer *p = &peer;
    auto end = [txn, store, p](int session, const ReceivedVerb &verb) {
        // The objection comes before the transaction's own verdict: the staged updates are
        // dropped, and the reason is sent in place of what onEnd answers.
        if (uint16_t reason = store->objection(session); reason != 0) {
            store->commit(session, false);
            txn->onEnd(*p, session, verb); // keeps the record of the transaction
            return std::vector<Bytes>{endTxnVerb(2, uint8_t(reason))};
        }
        std::vector<Bytes> answer = txn->onEnd(*p, session, verb);
        // Byte 4 is the vote, 1 for commit. The store follows the peer's answer, so a refused
        // commit drops the updates.
        bool committed = !answer.empty() && answer[0].size() > 4 && answer[0][4] == 1;
        store->commit(session, committed);
        return answer;
    };
    peer.setHandler(kEndTxn, end);
    auto query = [store](int session, const ReceivedVerb &verb) {
        return store->onQuery(session, verb);
    };
    peer.setHandler(kFSQry, query);
    peer.setHandler(kFSQryEnhanced, query);
    peer.setHandler(kObjectSetQuery, [store](int session, const ReceivedVerb &verb) {
        return store->onObjectSetQuery(session, verb);
    });
    peer.setHandler(kLoadToc, [store](int session, const ReceivedVerb &verb) {
        return store->onLoadToc(session, verb);
    });
    peer.setHandler(kFSObjectSetQry, [store](int session, const ReceivedVerb &verb) {
        return store->onFSObjectSetQuery(session, verb);
    });
    peer.setHandler(kGetVolumeInfoResp, [store](int session, const ReceivedVerb &verb) {
        return store->onVolumeInfoResp(session, verb);
    });
    peer.setHandler(kConfirmRespNum, [store](int session, const ReceivedVerb &verb) {
        return store->onConfirmResp(session, verb);
    });
}

} // namespace vudpeer
