// The peer's accounts: sign-on results from the node's account and
// password changes checked against it.
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_bytes.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

// Decides sign-on results and password changes from a table of accounts keyed by upper-cased node
// name. The wrapped SignOnServer handles the sign-on and VerUpd verbs first; the code here then
// overwrites the result in its answer or checks the verifiers it recorded. A SignOn must come
// first on a session, because it stores the node and session type that the later handlers look up.
// One mutex guards the accounts and the per-session maps, and it is released before calls into the
// SignOnServer, whose passwordOf callback locks it again.
constexpr size_t kSignOnVar = 42;       // SignOn: variable area
constexpr size_t kSignOnTypeAt = 9;     // session type
constexpr size_t kSignOnIdDesc = 11;    // node (or administrator) name
constexpr size_t kSignOnRespResult = 8; // SignOnResp: result code
constexpr uint16_t kRefusedReason = 137;
constexpr uint32_t kOpenReg = 0xDD;
constexpr size_t kOpenRegVar = 12; // OpenReg: variable area; verifier at 4

std::string text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

} // namespace

void LogonServer::setAccount(const std::string &node, const PeerAccount &account) {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_[upper7(node)] = account;
}

PeerAccount LogonServer::account(const std::string &node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accounts_.find(upper7(node));
    // A default account stands for an unknown node, so the caller cannot tell it from one stored
    // with default values.
    return it == accounts_.end() ? PeerAccount{} : it->second;
}

int LogonServer::passwordChanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

int LogonServer::refusedChanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

int LogonServer::registrations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registered_;
}

std::string LogonServer::lastNode(int session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(session);
    return it == nodes_.end() ? std::string() : it->second;
}

uint8_t LogonServer::lastSessionType(int session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = types_.find(session);
    return it == types_.end() ? 0 : it->second;
}

uint8_t LogonServer::resultFor(const std::string &node, uint8_t sessionType) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accounts_.find(upper7(node));
    // The lock check comes before the expiry check, so an account with both flags gets 11 even for
    // a password update.
    if (it == accounts_.end())
        return sessionType == 2 ? 0 : 3;
    if (it->second.locked)
        return 11;
    // A password update (session types 3 and 8) signs on with the expired
    // password so that it can be replaced.
    if (it->second.expired && sessionType != 3 && sessionType != 8)
        return 2;
    return 0;
}

void LogonServer::patchResult(int session, std::vector<Bytes> &verbs) const {
    std::string node;
    uint8_t type = 0;
    {
        // Node and type are copied out in a block of their own because resultFor locks the same
        // mutex, which is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        auto n = nodes_.find(session);
        auto t = types_.find(session);
        node = n != nodes_.end() ? n->second : std::string();
        type = t != types_.end() ? t->second : 0;
    }
    uint8_t result = resultFor(node, type);
    bool signOnResp = false;
    for (Bytes &v : verbs)
        if (v.size() > kSignOnRespResult && v[2] == kSignOnResp) {
            v[kSignOnRespResult] = result;
            signOnResp = true;
        }
    // A server that asks for no authentication gives its verdict at once.
    if (signOnResp && result == 0 && signOn_.authentication == 0) {
        VerbBuilder o(kAuthResult, 12);
        o.raw(4, signOn_.lastAccess.data(), 7);
        o.u8(11, 1);
        verbs.push_back(o.bytes());
    }
}

std::vector<Bytes> LogonServer::onSignOn(int session, const ReceivedVerb &verb) {
    const Bytes &v = verb.bytes;
    {
        // Node and type are stored before the answer is built, since patchResult reads both. The
        // block ends the lock before signOn_ runs.
        std::lock_guard<std::mutex> lock(mutex_);
        nodes_[session] = upper7(text(varField(v, kSignOnIdDesc, kSignOnVar)));
        types_[session] = v.size() > kSignOnTypeAt ? v[kSignOnTypeAt] : 0;
    }
    std::vector<Bytes> out = signOn_.onSignOn(session, verb);
    patchResult(session, out);
    return out;
}

std::vector<Bytes> LogonServer::onSignOnEnhanced(int session, const ReceivedVerb &verb) {
    // The node and type are not taken from this verb; patchResult uses those of the session's last
    // SignOn.
    std::vector<Bytes> out = signOn_.onSignOnEnhanced(session, verb);
    patchResult(session, out);
    return out;
}

// The change is applied when the old verifier is the node's password; the
// transaction's verdict then commits it, else aborts it.
std::vector<Bytes> LogonServer::onVerUpd(int session, const ReceivedVerb &verb) {
    // The verb goes to signOn_ first, so that the record read next holds the verifiers of this
    // change.
    signOn_.onVerUpd(session, verb);
    SignOnServer::SessionRecord rec = signOn_.record(session);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accounts_.find(nodes_[session]);
    // Without an old verifier only a session that proved a password may
    // set one (a user id setting its node's password).
    bool oldOk = it != accounts_.end() &&
                 (upper7(rec.oldVerifier) == upper7(it->second.password) ||
                  (rec.oldVerifier.empty() && rec.yTokenOk));
    // A correct old verifier is not enough: the update must also have come enciphered and carry a
    // new verifier.
    bool ok = oldOk && rec.verUpdEnciphered && !rec.newVerifier.empty();
    if (ok) {
        // Clearing the expired flag lets the next ordinary sign-on get 0 instead of 2.
        it->second.password = upper7(rec.newVerifier);
        it->second.expired = false;
        ++changes_;
    } else {
        ++refused_;
    }
    // No verb answers the VerUpd itself; the verdict set in install reads this flag when the
    // transaction ends. The session's next VerUpd overwrites it.
    changeRefused_[session] = !ok;
    return {};
}

std::vector<Bytes> LogonServer::onOpenReg(int session, const ReceivedVerb &verb) {
    std::string verifier = text(varField(verb.bytes, 4, kOpenRegVar));
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string &node = nodes_[session];
    // A node that already has an account keeps its password, and the repeated registration is not
    // counted.
    if (!node.empty() && !verifier.empty() && accounts_.count(node) == 0) {
        accounts_[node] = PeerAccount{upper7(verifier), false, false};
        ++registered_;
    }
    return {};
}

void LogonServer::install(StoragePeer &peer, PeerTxnState &txn) {
    peer.setHandler(kSignOn, [this](int s, const ReceivedVerb &v) { return onSignOn(s, v); });
    auto enhanced = [this](int s, const ReceivedVerb &v) { return onSignOnEnhanced(s, v); };
    peer.setHandler(kSignOnEnhanced, enhanced);
    peer.setHandler(kSignOnEnhanced2, enhanced);
    peer.setHandler(kVerUpd, [this](int s, const ReceivedVerb &v) { return onVerUpd(s, v); });
    peer.setHandler(kOpenReg, [this](int s, const ReceivedVerb &v) { return onOpenReg(s, v); });
    // Looks the node up at each call, so a changed password counts from the next challenge on.
    signOn_.passwordOf = [this](int session) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = accounts_.find(nodes_[session]);
        return it == accounts_.end() ? std::string() : it->second.password;
    };
    txn.setVerdict([this](const PeerTxnRecord &t) {
        TxnVote vote;
        bool hasVerUpd = false;
        for (const ReceivedVerb &v : t.verbs)
            hasVerUpd = hasVerUpd || v.code == kVerUpd;
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag outlives its transaction, so it counts only when this one holds a VerUpd;
        // otherwise an old refusal would abort later, unrelated work. When the client itself voted
        // 2, its own reason is kept in place of 137.
        if (t.clientVote == 2 || (hasVerUpd && changeRefused_[t.session])) {
            vote.vote = 2;
            vote.reason = t.clientVote == 2 ? t.clientReason : kRefusedReason;
        }
        return vote;
    });
}

} // namespace vudpeer
