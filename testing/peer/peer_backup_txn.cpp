// The test peer's side of backup transactions.
#include "testing/peer/peer_backup_txn.h"

#include "testing/peer/peer_bytes.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

// Lets a test script how the peer ends backup transactions, and read back what the client sent.
// installBackupTxnHandlers ties the transaction and object handlers to one PeerBackupTxn, whose
// answer() gives the verdict on each transaction. Restores added as pending make those verdicts
// negative until a matching CancelRestore removes them. The scripted answers, pending restores and
// cancels are shared by the handlers and the test under mutex_, while the call log is rebuilt from
// the peer's own record.
struct VerbName {
    uint32_t code;
    const char *name;
};

constexpr uint32_t kBeginTxn = 0x12, kBeginTxnEnhanced = 0xC4, kEndTxn = 0x13,
                   kEndTxnEnhanced = 0x3C, kPing = 0x18, kGroupHandler = 0x3E00,
                   kCancelRestore = 0x64;
constexpr uint16_t kReasonRestorePending = 38, kReasonNoSuchRestore = 7;

// The table is also the filter for calls(): a verb whose code is missing here is left out of the
// log.
constexpr VerbName kNames[] = {
    {kBeginTxn, "BeginTxn"},   {kBeginTxnEnhanced, "BeginTxnEnhanced"},
    {0x8D, "BackIns"},         {0xC6, "BackInsEnhanced"},
    {0x89, "ArchIns"},         {0x8C, "BackDel"},
    {0x90, "BackRebind"},      {0x91, "BackUpd"},
    {0x88, "ArchDel"},         {0x33, "MigrDel"},
    {kGroupHandler, "GroupHandler"}, {0xB1, "FSUpd"},
    {0x10006, "VsTxnMcSetting"}, {kPing, "Ping"},
    {kCancelRestore, "CancelRestore"},
    {kEndTxn, "EndTxn"},       {kEndTxnEnhanced, "EndTxnEnhanced"},
};

const char *nameOf(uint32_t code) {
    for (const VerbName &v : kNames)
        if (v.code == code)
            return v.name;
    return nullptr;
}

uint32_t u32At(const Bytes &b, size_t at) {
    // A field that doesn't fit in the verb reads as 0 rather than past its end: four bytes at 4
    // need a verb of at least 8.
    if (at + 4 > b.size())
        return 0;
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

} // namespace

PeerBackupTxn::PeerBackupTxn(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                             std::shared_ptr<PeerObjectStore> store)
    : peer_(peer), txn_(std::move(txn)), store_(std::move(store)) {}

void PeerBackupTxn::scriptEnds(std::vector<TxnVote> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new list replaces answers left over from an earlier script.
    answers_.assign(answers.begin(), answers.end());
}

size_t PeerBackupTxn::endsLeft() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
}

void PeerBackupTxn::addPendingRestore(uint32_t sessionNum, Bytes startDate) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.emplace_back(sessionNum, std::move(startDate));
}

size_t PeerBackupTxn::pendingRestores() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

std::vector<std::pair<uint32_t, Bytes>> PeerBackupTxn::cancels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
}

TxnVote PeerBackupTxn::answer(const PeerTxnRecord &record) {
    // The order of these checks matters. A client's own vote of 2 is echoed with its reason, and a
    // pending restore gives reason 38, both without using up a scripted answer. With {2, 5}
    // scripted and one restore pending, the first end gets {2, 38}, the next after a cancel {2,
    // 5}, and later ones {1, 0}.
    if (record.clientVote == 2)
        return {2, record.clientReason};
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_.empty())
        return {2, kReasonRestorePending};
    if (answers_.empty())
        return {1, 0};
    TxnVote v = answers_.front();
    answers_.pop_front();
    return v;
}

std::vector<Bytes> PeerBackupTxn::onCancelRestore(const ReceivedVerb &verb) {
    // CancelRestore: session number at 4, start date (7 bytes) at 8.  The
    // server ends the transaction itself.
    uint32_t number = u32At(verb.bytes, 4);
    // The date ends at byte 15, so a shorter verb yields an empty date, which can't equal a
    // pending entry that has a real one.
    Bytes date = verb.bytes.size() >= 15 ? Bytes(verb.bytes.begin() + 8, verb.bytes.begin() + 15)
                                         : Bytes{};
    // Refusal is the starting point, and only a match of both number and date turns it into vote
    // 1.
    uint8_t vote = 2, reason = kReasonNoSuchRestore;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The cancel is recorded before the search, so cancels() also lists those that matched
        // nothing.
        cancels_.emplace_back(number, date);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->first == number && it->second == date) {
                pending_.erase(it);
                vote = 1;
                reason = 0;
                // One cancel removes one entry, even among duplicates. The loop also has to end
                // here because the erase has invalidated the iterator.
                break;
            }
        }
    }
    return {VerbBuilder(kEndTxn, 6).u8(4, vote).u8(5, reason).bytes()};
}

std::vector<PeerBackupCall> PeerBackupTxn::calls() const {
    std::vector<PeerBackupCall> out;
    for (const ReceivedVerb &r : peer_.received()) {
        const char *name = nameOf(r.code);
        if (name == nullptr)
            continue;
        PeerBackupCall c;
        c.session = r.session;
        c.code = r.code;
        c.name = name;
        // The verb's fields follow its header (12 bytes extended, else 4).
        if (r.code == kEndTxn || r.code == kEndTxnEnhanced)
            c.clientVote = r.bytes.size() > 4 ? r.bytes[4] : 0;
        if (r.code == kGroupHandler) {
            // This verb has an extended header, so its fields start at 12, with the member count
            // at 24.
            c.groupAction = uint16_t(get16(r.bytes, 12));
            c.groupMembers = u32At(r.bytes, 24);
        }
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> PeerBackupTxn::callNames() const {
    std::vector<std::string> out;
    for (const PeerBackupCall &c : calls())
        out.push_back(c.name);
    return out;
}

std::unique_ptr<PeerBackupTxn> installBackupTxnHandlers(StoragePeer &peer,
                                                        const std::string &storeDir) {
    auto txn = installTxnHandlers(peer);
    auto store = std::make_shared<PeerObjectStore>(storeDir);
    installObjectHandlers(peer, txn, store);
    auto out = std::make_unique<PeerBackupTxn>(peer, txn, store);
    // The verdict and the cancel handler keep this raw pointer. Moving the unique_ptr leaves it
    // valid, but the caller must keep the object alive for as long as the peer may handle verbs.
    PeerBackupTxn *self = out.get();
    txn->setVerdict([self](const PeerTxnRecord &r) { return self->answer(r); });
    peer.setReply(kPing, {frameVerb(kPing, {})});
    peer.setHandler(kCancelRestore,
                    [self](int, const ReceivedVerb &verb) { return self->onCancelRestore(verb); });
    return out;
}

} // namespace vudpeer
