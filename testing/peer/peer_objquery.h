// The test peer's answers to one-object queries over versioned objects.
//
// A test fills a PeerObjQuery with backup and archive versions (several
// versions of one name, active or inactive, each with its insert date,
// object id, group leader and group memberships) and installs its handlers;
// BackQry and ArchQry are then answered from those versions, in the order
// they were added, followed by EndTxn with commit.  MigrQryItem is answered
// from the PeerObjectStore (its migrated objects) with each object's reply
// repeated as often as the test asks, and a missing object either with the
// plain end of the list or with EndTxn abort and a chosen reason.
//
// Backup replies are BackQryResp, or BackQryRespEnhanced3 with the group
// leader and the membership list when setGroupReplies is on:
//   BackQryRespEnhanced3  0x4D  4 fsID, 8 type, 9 hl, 13 ll, 17 copy group,
//                               21 class, 25 owner, 29/33 id, 37..53 restore
//                               order, 57 media, 58 state, 59 date7
//                               inserted, 66 date7 expires, 73 defunct, 74
//                               objInfo, 78 u8 group type, 79/83 leader, 111
//                               u8 leader flag, 113 group entries (u8 type,
//                               u64 id each); at 131
// Names are kept as the client names them (hl "/home/u", ll "/f"); on the
// wire the delimiter that begins ll travels at the end of hl, both in the
// queries' patterns and in the replies.
// Queries select by file-space id, the hl and ll patterns (case-blind when
// setCaseInsensitive is on), the object type (255 any), the object state
// (1 active, 2 inactive, 255 any; with a point-in-time date only versions
// inserted by then) and, for archive copies, the description pattern and
// the insert-date range.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/peer/peer_objects.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

using PeerDate = std::array<uint8_t, 7>; // year (big-endian), month, day, hour, minute, second

PeerDate peerDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// One stored version.
struct PeerVersion {
    char kind = 'B'; // 'B' backup, 'A' archive
    uint32_t fsID = 0;
    std::string hl, ll, owner, descr;
    uint8_t objType = 1; // 1 file, 2 directory
    uint8_t state = 1;   // 1 active, 2 inactive
    PeerDate inserted{};
    uint64_t objId = 0; // 0: the next id from 1000 on
    uint64_t groupLeader = 0;
    std::vector<uint64_t> groups; // ids of the groups it belongs to
    Bytes objInfo;                // empty: the default record
};

// What a query asked.
struct PeerQueryAsked {
    uint32_t code = 0;
    uint8_t objType = 0, objState = 0, ordering = 0;
    std::string hl, ll;
};

class PeerObjQuery {
public:
    explicit PeerObjQuery(std::shared_ptr<PeerObjectStore> store) : store_(std::move(store)) {}

    // Adds a version; its object id.
    uint64_t add(PeerVersion v);
    // The attribute record of versions added without one.
    void setDefaultObjInfo(Bytes info);
    // MigrQryItem: every reply sent this many times.
    void setMigrReplyCount(int count);
    // MigrQryItem of a missing object: EndTxn abort with this reason (0:
    // the plain end of the list).
    void setMigrMissingReason(uint8_t reason);
    void setCaseInsensitive(bool on);
    void setGroupReplies(bool on);

    std::vector<PeerQueryAsked> asked() const;

    // Handler work (on the session threads).
    std::vector<Bytes> answer(const ReceivedVerb &verb);

private:
    bool nameMatches(const std::string &pattern, const std::string &name) const;
    Bytes replyFor(const PeerVersion &v) const;

    std::shared_ptr<PeerObjectStore> store_;
    mutable std::mutex mutex_;
    std::vector<PeerVersion> versions_;
    std::vector<PeerQueryAsked> asked_;
    Bytes defaultInfo_;
    int migrCount_ = 1;
    uint8_t missingReason_ = 0;
    bool caseInsensitive_ = false;
    bool groupReplies_ = false;
    uint64_t nextId_ = 1000;
};

// Installs BackQry, ArchQry and MigrQryItem handlers that answer from q
// (after installObjectHandlers, whose query handlers they replace).
void installObjQueryHandlers(StoragePeer &peer, std::shared_ptr<PeerObjQuery> q);

} // namespace vudpeer
