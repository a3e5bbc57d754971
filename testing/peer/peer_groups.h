// The test peer's side of backup groups: backup objects that can be group
// leaders, the members of each group, and the handlers of the verbs the
// client's group code sends.
//
//   GroupHandler 0x3E00  BEGIN marks the transaction's insert as a new group
//                        leader (its id comes back in the EndTxnEnhanced
//                        answer's group-leader field); ASSIGNTO adds the
//                        listed members to the leader, REMOVE takes them out
//   BackInsEnhanced 0xC6 a new backup object (ids from 1 on, or from
//                        setNextId), active; an older active object of the
//                        same names and type becomes inactive
//   BackRenameEnhanced   renames the active object of the old names; an
//   0x97                 active object of the new names becomes inactive
//   BackRebind 0x90, BackUpd 0x91   class and attribute record of the
//                        active object of those names
//   ObjectDel 0x9A       deletes the object by id (and its memberships)
//   BackQry 0x47         one BackQryRespEnhanced3 per object of the file
//                        space with those names (type 255 any, 251 any type
//                        by name), state 1 active only; then EndTxn commit
//   BackQryGroups 0x4E   one BackQryRespEnhanced3 per member of the leader;
//                        then EndTxn commit
//
// Names are kept as the client has them (hl without, ll with its leading
// delimiter) and sent back in wire form.  Changes take effect when their
// transaction commits.  Names compare
// without regard to case.  Everything is under one mutex; the handlers run
// on the session threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

struct PeerGroupObject {
    uint64_t objId = 0;
    uint32_t fsID = 0;
    uint8_t objType = 0;
    std::string hl, ll, owner;
    uint32_t mgmtClass = 0;
    uint32_t copyGroup = 0;
    Bytes objInfo;
    bool active = true;
    bool leader = false; // a group leader (made under a BEGIN, or so seeded)
};

class PeerGroupStore {
public:
    // Seeding and inspection.
    uint64_t add(PeerGroupObject object); // the id given (object.objId when not 0)
    void addMember(uint64_t leader, uint64_t member);
    void setNextId(uint64_t id);
    std::optional<PeerGroupObject> find(uint64_t objId) const;
    std::vector<PeerGroupObject> objects() const;
    std::vector<uint64_t> membersOf(uint64_t leader) const;
    std::vector<uint64_t> deleted() const; // ids ObjectDel removed, in order

    // Handler work.
    void stage(int session, const ReceivedVerb &verb);
    std::vector<Bytes> query(const ReceivedVerb &verb) const;
    // Applies (committed) or drops the session's staged changes; the id of
    // a leader made under a BEGIN, else 0.
    uint64_t commit(int session, bool committed);

private:
    struct Pending {
        uint32_t code = 0;
        PeerGroupObject object;
        std::string newHl, newLl;
        uint16_t action = 0;
        uint64_t leader = 0;
        std::vector<uint64_t> members;
    };
    Bytes responseFor(const PeerGroupObject &o) const;
    PeerGroupObject *activeByName(uint32_t fsID, uint8_t type, const std::string &hl,
                                  const std::string &ll);

    mutable std::mutex mutex_;
    std::map<uint64_t, PeerGroupObject> objects_;
    std::map<uint64_t, std::vector<uint64_t>> members_;
    std::map<int, std::vector<Pending>> pending_;
    std::vector<uint64_t> deleted_;
    uint64_t nextId_ = 1;
};

// Installs the group handlers and wraps EndTxn and EndTxnEnhanced of
// installTxnHandlers (call that first).
void installGroupHandlers(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                          std::shared_ptr<PeerGroupStore> store);

} // namespace vudpeer
