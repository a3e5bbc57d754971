// The test peer's file-space inventory: the file spaces of each node that a
// test fills and reads, the backup sets of a node with the file spaces in
// each (their tables of contents), and the server's side of the
// file-space verbs:
//   FSAdd, FSUpd (name, type, information, delimiter, sizes, rename state)
//   and FSDel, staged in their transaction and applied when its EndTxn is
//   answered with commit (an update of the backup dates stores the
//   server's date, setServerDate); an FSAdd of a name the node has already, or an
//   FSUpd or FSDel of an id it does not have, is answered with abort
//   (reason 19 and 2);
//   FSQry and FSQryEnhanced, answered from the inventory (one FSQryResp or
//   FSQryRespEnhanced per matching file space, then EndTxn with commit, or
//   with abort and reason 2 when none matches; an
//   enhanced query with a token lists the file spaces of that loaded table
//   of contents);
//   ObjectSetQuery, answered with one ObjectSetInsNorm per backup set of the
//   node whose name matches, then EndTxn;
//   LoadToc, answered with LoadTocResp: a scriptable number of "not ready
//   yet" answers (state 1 with a wait time) before the set is loaded (state
//   2 and its token), or an abort reason;
//   FSObjectSetQry, answered with FSQryRespEnhanced per file space of the
//   backup set, optionally after asking for a volume (GetVolumeInfo, the
//   rest once GetVolumeInfoResp arrives) and a confirmation (Confirm).
//
// Install after installTxnHandlers: the EndTxn handler is replaced by one
// that applies the staged changes and then answers through the
// transaction state (it cannot be combined with installObjectHandlers on
// one peer).  Names are kept as they arrive, with the wildcard bytes 0x18
// and 0x19 read back as '*' and '?'.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

constexpr uint32_t kFSAdd = 0xB0, kFSUpd = 0xB1, kFSDel = 0xB2, kFSQry = 0xB3;
constexpr uint32_t kFSQryResp = 0xB4, kFSQryRespEnhanced = 0xB5;
constexpr uint32_t kFSQryEnhanced = 0x2F100;
constexpr uint32_t kFSObjectSetQry = 0xBA;
constexpr uint32_t kObjectSetQuery = 0x1400, kObjectSetInsNorm = 0x1100;
constexpr uint32_t kLoadToc = 0x22200, kLoadTocResp = 0x22300;
constexpr uint32_t kGetVolumeInfo = 0x10000, kGetVolumeInfoResp = 0x10001;
constexpr uint32_t kServerConfirm = 0x9;

// A 7-byte packed date as the verbs carry it.
using Date7 = std::array<uint8_t, 7>;

struct PeerFileSpace {
    uint32_t id = 0;
    std::string name;
    std::string type = "EXT4";
    Bytes info; // the information block as sent
    uint8_t delimiter = '/';
    uint16_t codePage = 0;
    uint64_t capacity = 0;
    uint64_t occupancy = 0;
    Date7 backStart{};
    Date7 backComplete{};
    Date7 incrImage{};
    Date7 deleted{};
    uint8_t renameState = 0;
    uint32_t maxPathLength = 0;
    uint32_t objectCount = 0;
};

struct PeerBackupSet {
    std::string name; // upper case, as the client names it
    uint64_t id = 0;
    uint8_t tocExists = 1;
    uint8_t version = 7;
    std::vector<PeerFileSpace> fileSpaces;
};

// One change as the peer applied it, for tests that follow the steps.
struct PeerFsChange {
    uint32_t code = 0; // kFSAdd, kFSUpd or kFSDel
    uint32_t id = 0;
    uint16_t actions = 0;
    Bytes verb; // the verb as received
};

class PeerFileSpaceStore {
public:
    // The inventory; nodes are kept in upper case.  add gives the file
    // space an id when it has none and returns it.
    uint32_t add(const std::string &node, PeerFileSpace fs);
    std::vector<PeerFileSpace> all(const std::string &node) const;
    std::optional<PeerFileSpace> find(const std::string &node, const std::string &name) const;
    std::optional<PeerFileSpace> findId(const std::string &node, uint32_t id) const;
    std::vector<PeerFsChange> changes() const;

    // Backup sets of a node.
    void addBackupSet(const std::string &node, PeerBackupSet set);
    // LoadToc answers: notReady answers of state 1 with the wait time
    // before the set is loaded; with an abort reason the first answer
    // carries it instead.
    void setLoadToc(unsigned notReady, uint16_t waitSeconds, uint16_t abortReason = 0);
    // The number of LoadToc verbs seen.
    unsigned loadTocVerbs() const;
    // FSObjectSetQry: ask for a volume of this order (1 first, 3, other)
    // before the answers (0: none), and for a confirmation (Confirm).
    void setVolumeRequest(uint8_t volumeOrder, bool confirm);
    // Answer queries with FSQryResp instead of FSQryRespEnhanced.
    void setPlainResponses(bool plain);
    // The answers to FSQry and FSQryEnhanced end with an abort and this
    // reason (0: commit).
    void setQueryEnd(uint16_t abortReason);

    // Handler work (on the session threads).
    std::vector<Bytes> onUpdate(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onQuery(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onObjectSetQuery(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onLoadToc(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onFSObjectSetQuery(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onVolumeInfoResp(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onConfirmResp(int session, const ReceivedVerb &verb);
    // The abort reason the staged changes of the session call for (0: none).
    uint16_t objection(int session) const;
    void commit(int session, bool committed);

    // The node whose file spaces FSAdd, FSUpd and FSDel change (NODE1
    // unless set).
    void setSessionNode(const std::string &node);
    // The date an FSUpd with action 8, 16 or 256 stores as the backup
    // start, backup completion or incremental image date.
    void setServerDate(const Date7 &date);

private:
    struct Pending {
        uint32_t code;
        Bytes verb;
    };
    Bytes response(const PeerFileSpace &fs, bool enhanced) const;
    void apply(const Pending &p);
    std::vector<Bytes> objectSetAnswers(int session);

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<PeerFileSpace>> nodes_;
    std::map<std::string, std::vector<PeerBackupSet>> sets_;
    std::map<uint32_t, std::vector<PeerFileSpace>> tocs_; // by token
    std::map<int, std::vector<Pending>> pending_;
    std::map<int, PeerBackupSet> objSetPending_; // per session: the set being listed
    std::map<int, int> objSetStage_;
    std::vector<PeerFsChange> changes_;
    std::string sessionNode_ = "NODE1";
    Date7 serverDate_{0x07, 0xEA, 12, 17, 10, 0, 0};
    uint32_t nextId_ = 1;
    uint32_t nextToken_ = 100;
    unsigned notReady_ = 0, notReadyLeft_ = 0, loadTocVerbs_ = 0;
    uint16_t waitSeconds_ = 0, tocAbort_ = 0;
    uint8_t volumeOrder_ = 0;
    bool confirm_ = false;
    bool plain_ = false;
    uint16_t queryAbort_ = 0;
};

// Installs the file-space handlers; see the head of this file.
void installFileSpaceHandlers(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                              std::shared_ptr<PeerFileSpaceStore> store);

// A name as the client sends it in a file-space verb (wildcards as 0x18
// and 0x19).
Bytes fsNameBytes(const std::string &name);

} // namespace vudpeer
