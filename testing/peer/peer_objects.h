// The test peer's object store: migrated, backed-up and archived objects
// kept byte for byte in a directory, the way a storage server keeps them,
// and the handlers that insert, update, rebind, delete, query and retrieve
// them.
//
// Each object is three files named by the hexadecimal form of its key (a
// migrated object's 28-byte external object id; for a backup or archive
// copy the letter 'B' or 'A' and its 64-bit object id, which the store
// assigns from 1 on): "<key>.data" (its data as the Data and ExtData verbs
// after its insert carried it), "<key>.info" (its objInfo as sent) and
// "<key>.meta" (file-space id, management class, names).  Files are written
// to a temporary name and renamed.
//
// Backup and archive copies come in with BackIns and ArchIns; BackDel (4
// u32 fsID, 8 u8 object type, 9 and 13 the names; variable area at 21)
// expires the file space's backup copies of that name, every version of
// them, so that queries no longer answer them; BackUpd (4 fsID, 8 type, 9
// and 13 the names, 21 u16 action vector: 0x0001 owner at 23, 0x0002
// objInfo at 27; variable area at 31) replaces the owner and attributes of
// the active (newest) version of that name, and BackRebind (21 u32 the new
// class; variable area at 25) its management class; BackQry and
// ArchQry are answered with one BackQryResp or ArchQryResp per copy of the
// file space whose names match the query's patterns (0x18 any text, 0x19
// any one character), then EndTxn with commit.
//
// Changes take effect when the transaction that carried them commits (the
// EndTxn answer of installTxnHandlers votes commit); an abort drops them.
// Queries (MigrQryItem, MigrQryAll) are answered with one MigrQryRespEnhanced2
// per object (or MigrQryResp, see setPlainResponses) and EndTxn with commit.
// A retrieval (MigrRtrv, MigrRtrvPartial) is answered with MigrBeginData, the
// data in Data verbs of at most 32 KiB (header included, sent as the data file
// is read), MigrEndData and EndTxn with commit;
// an id the store does not hold gets EndTxn with abort, reason 2.
//
//   MigrBeginData  0x38  4 nfVchar id; variable area at 8
//   MigrEndData    0x39  4 nfVchar id, 8 u8 reason; variable area at 9
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

constexpr uint32_t kMigrBeginData = 0x38;
constexpr uint32_t kMigrEndData = 0x39;
constexpr size_t kObjIdLen = 28;

// One stored object.
struct PeerObject {
    Bytes id; // its key
    char kind = 'M'; // 'M' migrated, 'B' backup, 'A' archive
    uint32_t fsID = 0;
    uint32_t mgmtClass = 0;
    uint32_t copyGroup = 0;
    uint64_t objId = 0; // backup and archive copies
    std::string alias; // migrated objects
    std::string hl, ll, owner, descr;
    uint8_t objType = 0; // 0: put without one, listed for every type asked
    Bytes objInfo;
};

// The key of a backup or archive copy.
Bytes copyKey(char kind, uint64_t objId);

class PeerObjectStore {
public:
    // The objects live in dir, which must exist.
    explicit PeerObjectStore(std::string dir) : dir_(std::move(dir)) {}
    // Staged data of transactions that never ended is removed.
    ~PeerObjectStore();
    PeerObjectStore(const PeerObjectStore &) = delete;
    PeerObjectStore &operator=(const PeerObjectStore &) = delete;

    // What is stored under the id; nothing when the store has no such object.
    std::optional<PeerObject> find(const Bytes &id) const;
    // Whether find would give the object, without reading it.
    bool has(const Bytes &id) const;
    std::vector<PeerObject> all() const;
    // The file that holds the object's data (it may be extended by a test,
    // sparse, to reach offsets beyond 4 GiB).
    std::string dataPath(const Bytes &id) const;
    // The stored data of the object, whole.
    Bytes data(const Bytes &id) const;

    // Stores an object as a committed insert would (for tests that make
    // stored objects without sending them); its data file is left alone
    // when data is null (the caller writes dataPath(o.id) itself).
    void put(const PeerObject &o, const Bytes *data);

    // Answers queries with MigrQryResp instead of MigrQryRespEnhanced2.
    void setPlainResponses(bool plain);
    // Sets the restore order and media class the responses report.
    void setResponseDetails(uint64_t restoreOrder, uint8_t mediaClass);

    // Handler work (on the session threads).
    void stage(int session, const ReceivedVerb &verb);
    // The same, allowed to take the verb's bytes: a large Data or ExtData
    // verb's buffer goes to the object's writer as it is, without a copy
    // (the verb is left with a buffer the writer is done with, or none).
    void stageTaking(int session, ReceivedVerb &verb);
    // Before a commit: every insert of the session's transaction written
    // out in full (its data, information and record in files of their own,
    // renamed into place by the commit, or under their own names, the
    // record last, where no other object or change has the id); false when
    // the disk cannot take them, with nothing of them left.
    bool prepare(int session);
    void commit(int session, bool committed);
    // Bytes that belong to the object inserted last in the session's
    // transaction, as if a Data verb had carried them (a deduplicated
    // object's referenced chunks, peer_dedup.h).
    void appendData(int session, const Bytes &data);
    // Called after each commit or abort of a session's transaction.
    void setCommitListener(std::function<void(int session, bool committed)> listener);
    // Objects the store did not hold before that committed inserts created
    // (counted as they are applied; put and deletes do not count).
    size_t objectsCreated() const;
    std::vector<Bytes> query(const ReceivedVerb &verb) const;
    // A retrieval's answer, sent while the data file is read.
    void retrieve(const ReceivedVerb &verb, ReplySink &out) const;

private:
    class StageWriter;
    struct Pending {
        uint32_t code = 0;
        PeerObject object;  // MigrIns: the new object; others: the fields sent
        uint16_t actions = 0;
        Bytes data;
        // A small insert's data is held here and written once, when the
        // transaction commits.  A large one's goes to a file of its own in
        // the directory from its first megabyte on (renamed into place at
        // the commit, removed at an abort), so that it is neither held in
        // memory nor written out while the client waits for the commit.
        // Bytes that could not be written there stay in data too.
        std::string stagePath;
        int stageFd = -1;
        // The data file could not be opened or written: the data stays here.
        bool inMemory = false;
        // What came for the file since its last write, written when it
        // reaches a megabyte; the writes of a large object are made by a
        // thread of its own (writer), so that receiving the next verbs and
        // writing the earlier ones overlap.  settle() waits for them.
        Bytes chunk;
        std::shared_ptr<StageWriter> writer;
        // A backup or archive copy under an id the store has just assigned
        // and holds no object of: nobody can know the id before the commit
        // answer and the record (.meta) is what makes an object exist, so
        // its files are written under their own names, the record last,
        // and nothing is renamed at the commit.  So is a migrated object
        // held in memory whose id the store holds no object of and no
        // other change of any open transaction names (prepare decides it).
        bool direct = false;
        // The information and the record prepare wrote (empty before).
        std::string infoPath, metaPath;
        bool prepared = false;
    };
    static bool isInsert(uint32_t code);
    // The keys of every stored object, sorted.
    std::vector<Bytes> storedKeys() const;
    // The active version of the backup copy named (file space, names, object
    // type when both know one): the newest of that name.
    std::optional<PeerObject> activeCopy(const PeerObject &named) const;
    static std::string metaText(const PeerObject &o);
    std::string path(const Bytes &id, const char *suffix) const;
    std::optional<PeerObject> readMeta(const Bytes &id) const;
    void writeMeta(const PeerObject &o);
    void addData(int session, Pending &p, const uint8_t *from, size_t n);
    // A whole data verb whose payload starts at from, taken without a copy.
    void addVerb(int session, Pending &p, Bytes &verb, size_t from);
    // The data file of p, opened at its first data; false when it cannot be.
    bool openStage(int session, Pending &p);
    static void settle(Pending &p);
    void dropStage(Pending &p);
    void apply(Pending &p);
    Bytes responseFor(const PeerObject &o) const;
    Bytes copyResponseFor(const PeerObject &o) const;

    std::string dir_;
    mutable std::mutex mutex_;
    std::map<int, std::vector<Pending>> pending_;
    bool plain_ = false;
    uint64_t restoreOrder_ = 0x0000000100000002ull;
    uint8_t mediaClass_ = 0;
    uint64_t nextObjId_ = 1;
    uint64_t nextStage_ = 1;
    size_t objectsCreated_ = 0;
    std::function<void(int, bool)> commitListener_;
};

// Installs the space-management handlers on the peer and wraps the EndTxn
// and EndTxnEnhanced handlers of installTxnHandlers (call that first) so that
// a commit stores what the transaction carried.
void installObjectHandlers(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                           std::shared_ptr<PeerObjectStore> store);

// The external object ids of the MigrIns verbs of a transaction, in order.
std::vector<Bytes> migrInsIds(const PeerTxnRecord &txn);

// The hexadecimal form of an id.
std::string objIdHex(const Bytes &id);

// A name against a query pattern in wire form (0x18 any text, 0x19 any one
// character); an empty pattern matches every name.
bool peerNameMatches(const std::string &pattern, const std::string &name);

} // namespace vudpeer
