// A stand-in for another client's acceptor daemon and agent, for the tests
// of client-to-client sessions: two StoragePeer listeners on loopback.  The
// acceptor answers diRequestConnection with the agent's port (or a refusal);
// the agent identifies itself, signs on, runs its side of the challenge
// exchange for real (it knows the passwords of the identities it accepts),
// answers pings with pings, and plays a backup or a restore: diBackup is
// answered by a scripted list of verbs (by default a diBackupResp, a
// diStatsNew and a diConfirm), a diResponse by diEndTxn.  Everything it
// receives is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/peer/storage_peer.h"

namespace vudpeer {

// UCS-2 big-endian bytes of an ASCII text.
Bytes ucs2(const std::string &text);
// The ASCII text of UCS-2 big-endian bytes.
std::string fromUcs2(const Bytes &bytes);

// What the stand-in says and does; change it before the client connects.
struct C2CPeerScript {
    uint16_t cadResult = 0;          // non-zero: the acceptor refuses
    std::string agentPortText;       // empty: the agent's real port
    uint8_t agentBuild = 30;         // version row of the agent (30: 6.2.2)
    uint8_t agentMod = 7;            // any sublevel
    uint8_t authentication = 1;      // 0: the agent says it does not authenticate
    uint16_t identifyResult = 0;     // non-zero: the agent refuses the client
    std::string serverName = "AGENTSRV";
    uint16_t signOnResult = 0;       // non-zero: the agent's server refused the sign-on
    bool wrongProof = false;         // answer the challenge with a spoilt B
    uint8_t authResult = 0;          // the verdict in diAuthResultEx (besides the proof)
    std::map<std::string, std::string> passwords = {{"NODEA", "SECRET1"}};
    bool answerPings = true;
    // Verbs sent after a diBackup; empty: the default three.
    std::vector<Bytes> backupReplies;
    // A diPing sent in front of the backup's first answer.
    bool pingBeforeBackupAnswer = false;
};

class C2CPeer {
public:
    C2CPeer();
    ~C2CPeer();
    C2CPeer(const C2CPeer &) = delete;
    C2CPeer &operator=(const C2CPeer &) = delete;

    bool start();
    void stop();
    uint16_t cadPort() const { return cad_.port4(); }
    uint16_t agentPort() const { return agent_.port4(); }
    std::string cadPortText() const { return std::to_string(cadPort()); }

    void setScript(const C2CPeerScript &script);
    // The identity of the last diSignOn, and whether its proof was right.
    std::string signedOnAs() const;
    int authenticatedSessions() const;
    // The session key A the agent learned in its last exchange.
    Bytes lastSessionKey() const;

    StoragePeer &cad() { return cad_; }
    StoragePeer &agent() { return agent_; }
    // The agent's verbs of one code, in order.
    std::vector<ReceivedVerb> agentVerbs(uint32_t code) const;

    // Replies the agent can send, for scripts.
    static Bytes backupResp(const std::string &fs, uint64_t fileSize, uint16_t resultCode);
    static Bytes statsNew(uint32_t examined, uint32_t completed, const std::string &status);
    static Bytes confirm();
    static Bytes ping();
    static Bytes endTxn(uint8_t vote, uint16_t reason);

private:
    std::vector<Bytes> onAuth(int session, const ReceivedVerb &v);
    void install();

    StoragePeer cad_, agent_;
    mutable std::mutex mutex_;
    C2CPeerScript script_;
    std::string identity_;
    int authenticated_ = 0;
    struct Exchange {
        Bytes a, d;
        bool userSlot = false;
        bool proofSent = false;
    };
    std::map<int, Exchange> exchanges_;
    Bytes lastKey_;
};

} // namespace vudpeer
