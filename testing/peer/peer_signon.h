// The test peer's side of identification, sign-on, the challenge exchange,
// the administrative sign-on, password changes and the session service
// verbs.  A SignOnServer holds what the peer answers (its identity, its
// sign-on results, the passwords it knows, the service answers) and what it
// learned from the client (the session keys agreed, the verifiers it
// deciphered, the client information it was sent); installSignOnHandlers
// puts its handlers on a StoragePeer.  The script may be changed between
// sessions; the record is read under the object's own lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/peer/storage_peer.h"

namespace vudpeer {

// Codes of the verbs handled here.
constexpr uint32_t kIdentify = 0x1D;
constexpr uint32_t kIdentifyResp = 0x1E;
constexpr uint32_t kSAIdentifyResp = 0xBB;
constexpr uint32_t kSignOn = 0x1A;
constexpr uint32_t kSignOnEnhanced = 0x1B;
constexpr uint32_t kSignOnEnhanced2 = 0x2A;
constexpr uint32_t kSignOnResp = 0x1C;
constexpr uint32_t kSignOnEResp = 0x1F;
constexpr uint32_t kSignOnAuth = 0x16;
constexpr uint32_t kSignOnAuthEx = 0x3A;
constexpr uint32_t kAuthResult = 0x11;
constexpr uint32_t kAuthResultEx = 0x3B;
constexpr uint32_t kVerUpd = 0xDA;
constexpr uint32_t kSignOnAsAdmin = 0x27;
constexpr uint32_t kSignOnAsAdminResp = 0x28;
constexpr uint32_t kPing = 0x18;
constexpr uint32_t kEndTxn = 0x13;
constexpr uint32_t kGetClientInfo = 0x10002;
constexpr uint32_t kGetClientInfoResp = 0x10003;
constexpr uint32_t kDedupParmsQry = 0x4400;
constexpr uint32_t kDedupParmsQryResp = 0x4500;
constexpr uint32_t kGetStats = 0x10004;
constexpr uint32_t kGetStatsResp = 0x10005;
constexpr uint32_t kTimeQry = 0xB6;
constexpr uint32_t kTimeQryResp = 0xB7;
constexpr uint32_t kQryNodes = 0x22500;
constexpr uint32_t kQryNodesResp = 0x22600;
constexpr uint32_t kCSSchedPing = 0x26;
constexpr uint32_t kNewClientSession = 0xA5;

using Date7 = std::array<uint8_t, 7>;

// What the peer says about itself in IdentifyResp (and, for a storage
// agent, in SAIdentifyResp).
struct PeerIdentity {
    uint8_t version = 1;
    uint8_t charSet = 21;
    Date7 date = {0x07, 0xEA, 12, 16, 23, 59, 30}; // 2026-12-16 23:59:30
    Bytes name;                                    // sent as they stand
    Bytes type;
    std::array<uint16_t, 4> level = {6, 2, 0, 0};
    std::array<uint8_t, 16> funcMap = {};
};

// One node of a node query's answer.
struct PeerNode {
    std::string name;
    uint8_t type = 1;
    std::string platform;
    std::string domain;
    uint32_t daysSinceAccess = 0;
    uint32_t daysSincePassword = 0;
    bool locked = false;
};

// Sets capability bit n (most significant bit of byte 0 is bit 0).
void setCapability(std::array<uint8_t, 16> &map, unsigned bit);

class SignOnServer {
public:
    SignOnServer();

    // --- Script (set before the client talks) ---
    PeerIdentity server;
    // Ask for the client information before IdentifyResp.
    bool askClientInfo = false;
    // Answer Identify as a storage agent first (SAIdentifyResp before the
    // server's IdentifyResp).
    bool storageAgent = false;
    PeerIdentity agent;

    // SignOnResp.
    std::string platform = "Linux86";
    uint8_t signOnResult = 0;
    uint8_t regMethod = 2;
    uint8_t compression = 3;
    uint8_t encryption = 3;
    uint8_t archDel = 1;
    uint8_t backDel = 1;
    uint8_t disasterBackDel = 2;
    uint8_t authentication = 1; // 0 none, 1 enciphered challenge
    uint16_t txnGroupLimit = 256;
    // SignOnEResp, sent with SignOnResp after an enhanced sign-on.
    uint8_t eResult = 0;
    Bytes eventVector = Bytes(125, 0);
    uint32_t commTimeout = 60;
    uint16_t useridAuths = 2;
    uint16_t serverAffinityID = 0;
    uint8_t subfileBackup = 2;
    uint8_t protocol = 0;
    uint16_t maxNumMP = 8;
    uint8_t eVersion = 0;
    uint32_t parentAffinityID = 0;

    // The challenge exchange.  cipherType 1 DES-56, 2 AES-128: the cipher
    // the client uses for its authentication.  The node's password (and a
    // user id's, for the double form) as the peer knows it; upper-cased
    // before use.
    uint8_t cipherType = 1;
    std::string nodePassword;
    std::string userPassword;
    // nodePassword changed while sessions may run: under the lock their
    // challenges read it with.
    void setNodePassword(const std::string &pw) {
        std::lock_guard<std::mutex> lock(mutex_);
        nodePassword = pw;
    }
    // When set, the node's password for a session instead of nodePassword
    // (a server that keeps its nodes' passwords itself).
    std::function<std::string(int session)> passwordOf;
    // Answer the client's challenge with a wrong proof (C differs from B).
    bool wrongProof = false;
    // AuthResult: the result when the Y token checks out (1 success).
    uint8_t authResult = 1;
    // AuthResultEx: results of the node and the user message when the
    // client proved them (a message it did not send or whose proof failed
    // gives 2).
    uint8_t nodeResult = 1;
    uint8_t userResult = 1;
    Date7 lastAccess = {0x07, 0xEA, 12, 1, 8, 0, 0};
    Date7 lastAccessUser = {0x07, 0xEA, 11, 30, 9, 0, 0};
    Bytes remoteSessKey;

    // SignOnAsAdminResp.
    uint16_t adminAuthority = 8;
    uint8_t adminAuthentication = 1;
    uint8_t adminResult = 0;

    // Session services.
    Bytes dedupParms; // the DedupParmsQryResp body after its header (73 bytes)
    std::array<uint64_t, 4> stats = {};
    Date7 serverTime = {0x07, 0xEA, 12, 17, 1, 2, 3};
    Date7 gmtTime = {0x07, 0xEA, 12, 17, 0, 2, 3};
    std::vector<PeerNode> nodes;
    // The EndTxn after the node list: vote and reason.
    uint8_t nodesVote = 1;
    uint8_t nodesReason = 0;

    // --- Record ---
    struct SessionRecord {
        Bytes sessionKey;        // A of the last successful challenge
        std::string oldVerifier; // deciphered from VerUpd
        std::string newVerifier;
        bool verUpdEnciphered = false; // VerUpd came after a session key
        Bytes clientInfo;              // the last GetClientInfoResp as received
        std::string adminName;
        std::string adminToken; // deciphered
        bool yTokenOk = false;  // the client's answer to our D checked out
    };
    SessionRecord record(int session) const;

    // Builds a DedupParmsQryResp body (after the 12-byte header) of the
    // given version from its fields; the tier fields are written only
    // from version 2.
    static Bytes dedupBody(uint8_t version, uint8_t distDedup, uint8_t hashAlg, uint64_t rabin,
                           uint32_t minFile, uint32_t minChunk, uint32_t maxChunk, uint64_t maxTxn,
                           const std::array<uint32_t, 8> &tiers = {},
                           const std::array<uint64_t, 2> &tierMasks = {});

    // The server verbs, as the handlers send them; public for tests that
    // script replies by hand.
    Bytes identifyResp(const PeerIdentity &id, bool asAgent) const;
    Bytes signOnResp() const;
    Bytes signOnEResp() const;
    Bytes getClientInfo() const;
    // What a server sends first on a session it opens to the client.
    static Bytes schedPing(const std::string &node);
    static Bytes newClientSession();

    // Handlers (installed by installSignOnHandlers).
    std::vector<Bytes> onIdentify(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onSignOn(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onSignOnEnhanced(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onSignOnAuth(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onSignOnAuthEx(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onVerUpd(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onSignOnAsAdmin(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onGetClientInfoResp(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onDedupParmsQry(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onGetStats(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onTimeQry(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onQryNodes(int session, const ReceivedVerb &verb);

private:
    struct Challenge {
        int phase = 0; // 0 none, 1 proof sent, waiting for the Y token
        Bytes a, b, d; // single form
        Bytes aNode, aUser, dNode, dUser;
        bool nodeSent = false, userSent = false;
        bool nodeOk = false, userOk = false;
    };
    mutable std::mutex mutex_;
    std::map<int, SessionRecord> records_;
    std::map<int, Challenge> challenges_;
};

// Installs the handlers of Identify, SignOn, SignOnEnhanced(2), SignOnAuth,
// SignOnAuthEx, VerUpd, SignOnAsAdmin, Ping, GetClientInfoResp and the
// session service queries on the peer.  The server object must outlive the
// peer's sessions.  EndTxn is left to the transaction handlers.
void installSignOnHandlers(StoragePeer &peer, SignOnServer &server);

} // namespace vudpeer
