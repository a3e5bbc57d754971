// The test peer's accounts for whole sign-ons: the nodes it knows with
// their passwords, expired and locked flags, the sign-on result each
// session gets from them, and password changes (VerUpd) that the peer
// checks and applies.  Built over a SignOnServer, whose challenge exchange
// then uses the password of the node that signed on.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"

namespace vudpeer {

// One node the peer knows.
struct PeerAccount {
    std::string password;
    bool expired = false; // sign-ons other than a password update get 52
    bool locked = false;  // sign-ons get 61
};

class LogonServer {
public:
    // The sign-on server must outlive the peer's sessions, like this object.
    explicit LogonServer(SignOnServer &signOn) : signOn_(signOn) {}

    // Accounts; names are kept upper-cased.  A node without an account gets
    // 53 (not registered).
    void setAccount(const std::string &node, const PeerAccount &account);
    PeerAccount account(const std::string &node) const;

    // What the peer saw.
    int passwordChanges() const;      // VerUpd verbs that changed a password
    int refusedChanges() const;       // VerUpd verbs whose old verifier was wrong
    int registrations() const;        // nodes that OpenReg added
    std::string lastNode(int session) const;
    uint8_t lastSessionType(int session) const;

    // Installs SignOn, SignOnEnhanced(2), VerUpd and OpenReg handlers over those of
    // installSignOnHandlers (call that first) and a verdict on the
    // transactions that aborts a refused VerUpd.  A VerUpd is taken when
    // its old verifier is the node's password, or when it has none on a
    // session that proved a password.
    void install(StoragePeer &peer, PeerTxnState &txn);

    // The sign-on result code (0, 2 expired, 3 not registered, 11 locked)
    // for a node signing on with a session type; an open-registration
    // session (type 2) of an unknown node is taken.
    uint8_t resultFor(const std::string &node, uint8_t sessionType) const;

private:
    std::vector<Bytes> onSignOn(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onSignOnEnhanced(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onVerUpd(int session, const ReceivedVerb &verb);
    // Adds the node of the session with the verifier as its password.
    std::vector<Bytes> onOpenReg(int session, const ReceivedVerb &verb);
    // The SignOnResp among the verbs gets this session's result.
    void patchResult(int session, std::vector<Bytes> &verbs) const;

    SignOnServer &signOn_;
    mutable std::mutex mutex_;
    std::map<std::string, PeerAccount> accounts_;
    std::map<int, std::string> nodes_;
    std::map<int, uint8_t> types_;
    std::map<int, bool> changeRefused_;
    int changes_ = 0;
    int refused_ = 0;
    int registered_ = 0;
};

} // namespace vudpeer
