// The stand-in acceptor daemon and agent of another client.
#include "testing/peer/c2c_peer.h"

#include <algorithm>

#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_cipher.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

namespace {

// Plays the far end of a client-to-client session by hanging handlers on two listeners and
// answering each verb from a script. A connection request to cad_ returns the port of agent_,
// where identify, sign-on and the two challenge rounds follow, then backup or restore verbs.
// Sign-on stores the identity whose password the challenge looks up, and the challenge keeps its
// progress per session number. The script, identity, exchanges and results are shared by the
// handlers and the test's accessors under mutex_.
constexpr uint32_t kRequestConnection = 0x10200, kRequestConnectionResp = 0x10300;
constexpr uint32_t kIdentify = 0x10400, kIdentifyResp = 0x10500;
constexpr uint32_t kSignOn = 0x10600, kSignOnResp = 0x10700;
constexpr uint32_t kPing = 0x10A00, kEndTxn = 0x10C00, kConfirm = 0x10D00;
constexpr uint32_t kResponse = 0x12000, kBackup = 0x12500, kBackupResp = 0x12600;
constexpr uint32_t kBeginRestore = 0x11700, kBeginRestoreResp = 0x11800;
constexpr uint32_t kRestore = 0x11900, kRestoreResp = 0x11A00;
constexpr uint32_t kStatsNew = 0x13A00;
constexpr uint32_t kSignOnAuthEx = 0x14000, kAuthResultEx = 0x14100;
constexpr uint8_t kDes = 1;

} // namespace

// Each character becomes a zero byte and then its own byte, so "AB" gives 00 41 00 42. Only ASCII
// comes out as the right text.
Bytes ucs2(const std::string &text) {
    Bytes b;
    for (unsigned char c : text) {
        b.push_back(0);
        b.push_back(c);
    }
    return b;
}

std::string fromUcs2(const Bytes &bytes) {
    std::string s;
    // Only the low byte of each pair is kept, and an odd byte at the end is ignored: five bytes
    // give two characters.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        s.push_back(char(bytes[i + 1]));
    return s;
}

Bytes C2CPeer::backupResp(const std::string &fs, uint64_t fileSize, uint16_t resultCode) {
    return VerbBuilder(kBackupResp, 66)
        .u16(12, 1)
        .var(14, ucs2(fs))
        .u64(26, fileSize)
        .u8(34, 1)
        .u16(35, resultCode)
        .bytes();
}

Bytes C2CPeer::statsNew(uint32_t examined, uint32_t completed, const std::string &status) {
    return VerbBuilder(kStatsNew, 502)
        .u16(12, 1)
        .u32(19, examined)
        .u32(23, completed)
        .var(78, ucs2(status))
        .u8(86, 1)
        .bytes();
}

Bytes C2CPeer::confirm() {
    return VerbBuilder(kConfirm, 30).u16(12, 1).bytes();
}

Bytes C2CPeer::ping() {
    return VerbBuilder(kPing, 30).u16(12, 1).bytes();
}

Bytes C2CPeer::endTxn(uint8_t vote, uint16_t reason) {
    return VerbBuilder(kEndTxn, 33).u16(12, 1).u8(14, vote).u16(15, reason).bytes();
}

C2CPeer::C2CPeer() = default;

C2CPeer::~C2CPeer() {
    // The handlers use mutex_ and script_, which are declared after the listeners and so destroyed
    // before them. The listeners therefore have to be stopped while those members still exist.
    stop();
}

bool C2CPeer::start() {
    if (!agent_.start() || !cad_.start())
        return false;
    // Handlers are registered once both listeners are up, so a client should connect only after
    // start() has returned true.
    install();
    return true;
}

void C2CPeer::stop() {
    cad_.stop();
    agent_.stop();
}

void C2CPeer::setScript(const C2CPeerScript &script) {
    std::lock_guard<std::mutex> g(mutex_);
    script_ = script;
}

std::string C2CPeer::signedOnAs() const {
    std::lock_guard<std::mutex> g(mutex_);
    return identity_;
}

int C2CPeer::authenticatedSessions() const {
    std::lock_guard<std::mutex> g(mutex_);
    return authenticated_;
}

Bytes C2CPeer::lastSessionKey() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lastKey_;
}

std::vector<ReceivedVerb> C2CPeer::agentVerbs(uint32_t code) const {
    std::vector<ReceivedVerb> out;
    for (ReceivedVerb &v : agent_.received())
        if (v.code == code)
            out.push_back(std::move(v));
    return out;
}

// The two rounds of the challenge: E_pw(A || B) in, E_A(B || D) out; then
// E_A(D) in and the verdict out.
std::vector<Bytes> C2CPeer::onAuth(int session, const ReceivedVerb &v) {
    using bytes::varField;
    std::lock_guard<std::mutex> g(mutex_);
    // The client's message comes in one of two fields, at 14 or at 18. Data at 18 selects the user
    // slot, and the reply goes back in the same field.
    Bytes node = varField(v.bytes, 14, 38), user = varField(v.bytes, 18, 38);
    // A session without an entry gets a fresh one with proofSent false, which makes its first
    // message round one. The entry is erased after the verdict, so a later message starts over.
    Exchange &ex = exchanges_[session];
    bool userSlot = !user.empty();
    const Bytes &msg = userSlot ? user : node;
    if (!ex.proofSent) {
        auto it = script_.passwords.find(identity_);
        std::string pw = it != script_.passwords.end() ? it->second : "";
        Bytes plain;
        Bytes key = peerPasswordKey(kDes, bytes::upper7(pw), 21);
        // An unknown identity, a failed decryption or a short message still gets an answer, made
        // from filler. The filler also guarantees the 16 bytes that the two slices below need.
        if (pw.empty() || !peerCipher(kDes, false, key, msg, plain) || plain.size() < 16)
            plain.assign(16, 0);
        ex.a.assign(plain.begin(), plain.begin() + 8);
        Bytes b(plain.begin() + 8, plain.begin() + 16);
        // XOR with a non-zero value changes the byte whatever it was, so the B sent back can't
        // match the client's.
        if (script_.wrongProof)
            b[0] ^= 0x5A;
        ex.d = peerRandom(8);
        ex.userSlot = userSlot;
        ex.proofSent = true;
        // B fills bytes 0 to 7 and the fresh D bytes 8 to 15. D is kept in the exchange to check
        // round two.
        Bytes answerPlain(16, 0);
        std::copy(b.begin(), b.end(), answerPlain.begin());
        std::copy(ex.d.begin(), ex.d.begin() + 8, answerPlain.begin() + 8);
        Bytes answer;
        peerCipher(kDes, true, ex.a, answerPlain, answer);
        VerbBuilder reply(kSignOnAuthEx, 38);
        reply.var(userSlot ? 18 : 14, answer);
        return {reply.bytes()};
    }
    Bytes token;
    // The message must decrypt under A to exactly the eight bytes of D, and must arrive in the
    // slot used in round one.
    bool proved = peerCipher(kDes, false, ex.a, msg, token) && token == ex.d &&
                  userSlot == ex.userSlot;
    // The scripted verdict counts only after a right proof, so a test can refuse a correct client,
    // but a wrong proof gets 137 whatever the script says.
    uint8_t verdict = proved ? script_.authResult : 137;
    if (proved && verdict == 0) {
        ++authenticated_;
        lastKey_ = ex.a;
    }
    // ex refers into the map and dangles after the erase, so the slot is copied out first.
    bool slot = ex.userSlot;
    exchanges_.erase(session);
    VerbBuilder result(kAuthResultEx, 46);
    result.u8(slot ? 29 : 28, verdict);
    return {result.bytes()};
}

void C2CPeer::install() {
    cad_.setHandler(kRequestConnection, [this](int, const ReceivedVerb &) {
        std::lock_guard<std::mutex> g(mutex_);
        VerbBuilder resp(kRequestConnectionResp, 36);
        resp.u16(12, 1).u16(18, script_.cadResult);
        if (script_.cadResult == 0) {
            // The port is read when the request arrives, by which time the agent is listening. A
            // refusal carries no port field at all.
            std::string port = script_.agentPortText.empty() ? std::to_string(agent_.port4())
                                                             : script_.agentPortText;
            resp.var(14, ucs2(port));
        }
        return std::vector<Bytes>{resp.bytes()};
    });
    agent_.setHandler(kIdentify, [this](int, const ReceivedVerb &) {
        std::lock_guard<std::mutex> g(mutex_);
        VerbBuilder resp(kIdentifyResp, 208);
        resp.u16(12, 1)
            .var(22, ucs2(script_.serverName))
            .var(26, ucs2("AGENT"))
            .u16(102, 21)
            .u8(116, script_.authentication)
            .u16(117, script_.identifyResult)
            .u8(155, script_.agentBuild)
            .u8(156, script_.agentMod);
        return std::vector<Bytes>{resp.bytes()};
    });
    agent_.setHandler(kSignOn, [this](int session, const ReceivedVerb &v) {
        std::lock_guard<std::mutex> g(mutex_);
        identity_ = fromUcs2(bytes::varField(v.bytes, 14, 72));
        // A new sign-on drops a half-finished exchange of this session, which would otherwise take
        // the next challenge for round two.
        exchanges_.erase(session);
        VerbBuilder resp(kSignOnResp, 46);
        resp.u16(12, 1).var(14, ucs2("Linux86")).u16(18, script_.signOnResult);
        return std::vector<Bytes>{resp.bytes()};
    });
    // onAuth locks mutex_ itself. Locking it here as well would deadlock, since std::mutex is not
    // recursive.
    agent_.setHandler(kSignOnAuthEx,
                      [this](int session, const ReceivedVerb &v) { return onAuth(session, v); });
    agent_.setHandler(kPing, [this](int, const ReceivedVerb &) {
        std::lock_guard<std::mutex> g(mutex_);
        return script_.answerPings ? std::vector<Bytes>{ping()} : std::vector<Bytes>{};
    });
    agent_.setHandler(kBackup, [this](int, const ReceivedVerb &v) {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<Bytes> out;
        if (script_.pingBeforeBackupAnswer)
            out.push_back(ping());
        // Scripted replies replace all three default verbs, but the optional ping above still goes
        // out in front of them.
        if (!script_.backupReplies.empty()) {
            out.insert(out.end(), script_.backupReplies.begin(), script_.backupReplies.end());
            return out;
        }
        std::string fs = fromUcs2(bytes::varField(v.bytes, 20, 186));
        out.push_back(backupResp(fs, 4096, 0));
        out.push_back(statsNew(3, 3, "done"));
        out.push_back(confirm());
        return out;
    });
    agent_.setHandler(kResponse, [](int, const ReceivedVerb &) {
        return std::vector<Bytes>{endTxn(1, 0)};
    });
    agent_.setHandler(kBeginRestore, [](int, const ReceivedVerb &) {
        return std::vector<Bytes>{
            VerbBuilder(kBeginRestoreResp, 54).u16(12, 1).u8(14, 2).var(25, ucs2("/dest")).bytes()};
    });
    agent_.setHandler(kRestore, [](int, const ReceivedVerb &v) {
        Bytes hl = bytes::varField(v.bytes, 24, 313);
        // The field at 24 of the request is echoed at 18 of the answer, and the EndTxn follows in
        // the same list without waiting for another verb.
        return std::vector<Bytes>{VerbBuilder(kRestoreResp, 73)
                                      .u16(12, 1)
                                      .u32(14, 70000)
                                      .var(18, hl)
                                      .u32(42, 512)
                                      .bytes(),
                                  endTxn(1, 0)};
    });
}

} // namespace vudpeer
